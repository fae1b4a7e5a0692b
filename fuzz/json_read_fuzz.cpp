// The JSON text reader and the record reader on arbitrary bytes: never a crash, a hang or an
// unbounded recursion; failures always carry a position; whatever reads back is written so that
// it reads back the same.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plimo/base/json_record.hpp"

namespace {

using namespace plimo::base;

enum class Mode { Auto, Manual, Off };
// Kept in the order of Mode's enumerators, since json::enumeration gets only this array and no
// pairing of names with values.
constexpr std::string_view kModeNames[] = {"auto", "manual", "off"};

struct Target {
  std::optional<std::string> host;
  std::uint16_t port = 0;
};
// An unset host is left out when written, while port has to be present when read.
constexpr auto kTarget =
    json::record<Target>("Target", json::field("host", &Target::host).omit_when(&json::is_none<std::string>),
                         json::required("port", &Target::port));

struct Rec {
  std::uint32_t id = 0;
  std::string name = "Rec";
  bool on = true;
  float gain = 1.0f;
  double scale = 0.5;
  std::optional<std::int64_t> offset;
  // With one entry as the default, an empty list differs from the default and the two cannot stand
  // in for each other.
  std::vector<Target> targets = {Target{std::nullopt, 39539}};
  std::map<std::string, float> gains;
  std::array<double, 3> pos{};
  Mode mode = Mode::Auto;
  json::Value extra;
  std::pair<std::uint8_t, std::array<float, 2>> pair{};
  std::map<std::uint32_t, bool> slots;
  std::optional<Target> main;
};
constexpr auto kRec = json::record<Rec>(
    "Rec", json::field("id", &Rec::id), json::field("name", &Rec::name), json::field("on", &Rec::on),
    json::field("gain", &Rec::gain), json::field("scale", &Rec::scale), json::field("offset", &Rec::offset),
    json::field("targets", &Rec::targets, json::list(kTarget)), json::field("gains", &Rec::gains),
    json::field("pos", &Rec::pos), json::field("mode", &Rec::mode, json::enumeration<Mode>(kModeNames)),
    json::field("extra", &Rec::extra),
    json::field("pair", &Rec::pair,
                json::pair_of(json::IntCodec<std::uint8_t>{}, json::ArrayCodec<json::F32Codec, 2>{})),
    json::field("slots", &Rec::slots, json::int_key_map_of<std::uint32_t>(json::BoolCodec{})),
    json::field("main", &Rec::main, json::optional(kTarget)));

[[noreturn]] void fault() { __builtin_trap(); }

void check_value_round_trip(const json::Value& v) {
  // The braced list keeps both strings alive for the whole loop. Values are compared, not text, so
  // the two layouts may differ.
  for (const std::string& text : {json::to_compact(v), json::to_pretty(v)}) {
    auto back = json::parse(text);
    if (!back || !(*back == v)) fault();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = json::parse(text);
  if (value) {
    check_value_round_trip(*value);
    // The owned and borrowed forms give the same result.
    auto borrowed = json::from_value_ref(*value, kRec);
    // The reader is given a copy to consume, so value itself stays intact.
    auto owned = json::from_value(json::Value(*value), kRec);
    // Once both agree on success, the next two checks can read the error or the record from either
    // one.
    if (borrowed.has_value() != owned.has_value()) fault();
    if (!borrowed && borrowed.error().text() != owned.error().text()) fault();
    // Rec defines no equality operator, so records are compared through their compact text.
    if (borrowed && json::to_json(kRec, *borrowed) != json::to_json(kRec, *owned)) fault();
  } else if (!value.error().has_position()) {
    // Only a failed parse is held to a position here; errors from the two value readers above are
    // compared by text alone.
    fault();
  }

  auto rec = json::from_text(text, kRec);
  if (rec) {
    // The first output is the yardstick, not the input, whose spacing or key order may differ from
    // what the writer gives. The compact, pretty and value routes below must each lead back to
    // exactly this text.
    std::string out = json::to_json(kRec, *rec);
    auto again = json::from_text(out, kRec);
    if (!again || json::to_json(kRec, *again) != out) fault();
    auto pretty = json::from_text(json::to_json_pretty(kRec, *rec), kRec);
    if (!pretty || json::to_json(kRec, *pretty) != out) fault();
    auto as_value = json::from_value(json::to_value(kRec, *rec), kRec);
    if (!as_value || json::to_json(kRec, *as_value) != out) fault();
  } else if (!rec.error().has_position()) {
    fault();
  }
  return 0;
}

// The player command reader: the object form walks its keys once, the tag wherever it stands;
// the array form takes the tag first and the fields by position.
#include "plimo/app/runtime/views/player_cmd.hpp"

#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "plimo/base/json_read.hpp"
#include "plimo/base/json_record.hpp"

namespace plimo::app::views {

namespace {

namespace pc = core::player_cmd;

// A command's position in this list is its number throughout: the lookup returns the index, Tag
// gives the indexes names, and kVariantNames supplies the spelling for error texts. "seek" is at
// 2, which is kSeek and "Seek". A new command must take the same position in all three.
constexpr std::string_view kTags[] = {"play", "pause", "seek", "speed", "loop", "loop_range", "fx", "mute"};
constexpr std::string_view kVariantNames[] = {"Play", "Pause", "Seek", "Speed", "Loop", "LoopRange", "Fx", "Mute"};

enum Tag : std::size_t { kPlay, kPause, kSeek, kSpeed, kLoop, kLoopRange, kFx, kMute };

// Field names of each variant in declaration order.
std::span<const std::string_view> fields_of(std::size_t tag) {
  // The arrays are static because the returned span only points at them; plain locals would be
  // gone once the function returns.
  static constexpr std::string_view kMs[] = {"ms"};
  static constexpr std::string_view kSpeedField[] = {"speed"};
  static constexpr std::string_view kOn[] = {"on"};
  static constexpr std::string_view kRange[] = {"range"};
  static constexpr std::string_view kFxField[] = {"fx"};
  static constexpr std::string_view kMuteFields[] = {"track", "muted"};
  switch (tag) {
    case kSeek:
      return kMs;
    case kSpeed:
      return kSpeedField;
    case kLoop:
      return kOn;
    case kLoopRange:
      return kRange;
    case kFx:
      return kFxField;
    case kMute:
      return kMuteFields;
    // Play and pause carry no fields, so the readers get an empty span and their field loops do
    // nothing.
    default:
      return {};
  }
}

// A page's command is a caller's write: its records refuse unknown keys and the array form.
json::ReadOptions reader_options() {
  json::ReadOptions o = json::write_options();
  // Sets how a number too large for a 32-bit float is handled, which matters for speed: read_field
  // reads it with the F32 codec, while seek times and loop ranges go through the 64-bit one.
  o.f32_overflow = json::F32Overflow::Infinity;
  return o;
}

bool read_f64(json::ValueReader& r, const json::Value& v, double& out) { return json::F64Codec{}.read(r, v, out); }

// null: no range; otherwise exactly two numbers.
bool read_range(json::ValueReader& r, const json::Value& v, std::optional<core::PlayerLoopRange>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  const json::Array* a = v.if_array();
  // Elements are checked one after the other, so the first problem met decides the message: ["x"]
  // fails on the type of its element, [1] on the length 1, and [1, 2, 3] on the length 3, after
  // both numbers have been read.
  if (a == nullptr) return r.fail(json::invalid_type(json::describe(v), "a tuple of size 2"));
  core::PlayerLoopRange range;
  if (a->empty()) return r.fail(json::invalid_length(0, "a tuple of size 2"));
  if (!read_f64(r, (*a)[0], range.first)) return false;
  if (a->size() < 2) return r.fail(json::invalid_length(a->size(), "a tuple of size 2"));
  if (!read_f64(r, (*a)[1], range.second)) return false;
  if (a->size() > 2) return r.fail(json::invalid_length(a->size(), "2 elements in sequence"));
  // Assigned only after every check has passed, so a failed read leaves out as it was.
  out = range;
  return true;
}

// The command being built, one field at a time.
struct Building {
  // Has one slot for each command that carries fields. read_field fills the slot of the current
  // tag, finish takes that same slot, and the others keep their initial values and are ignored.
  pc::Seek seek;
  pc::Speed speed;
  pc::Loop loop;
  pc::LoopRange loop_range;
  pc::Fx fx;
  pc::Mute mute;
};

// The index field counts within fields_of(tag). Only mute has two fields, so only that case looks
// at it: 0 is the track, anything else the muted flag. The order of kMuteFields must therefore
// match.
bool read_field(json::ValueReader& r, std::size_t tag, std::size_t field, const json::Value& v, Building& b) {
  switch (tag) {
    case kSeek:
      return read_f64(r, v, b.seek.ms);
    case kSpeed:
      return json::F32Codec{}.read(r, v, b.speed.speed);
    case kLoop:
      return json::BoolCodec{}.read(r, v, b.loop.on);
    case kLoopRange:
      return read_range(r, v, b.loop_range.range);
    case kFx:
      return fx_settings_read(r, v, FxForm::Command, b.fx.fx);
    case kMute:
      if (field == 0) {
        // Read at a fixed 64-bit width and then converted to size_t; "usize" is the type name
        // given to the codec.
        std::uint64_t track = 0;
        if (!json::uint_named<std::uint64_t>("usize").read(r, v, track)) return false;
        b.mute.track = static_cast<std::size_t>(track);
        return true;
      }
      return json::BoolCodec{}.read(r, v, b.mute.muted);
    default:
      return true;
  }
}

// Call it only after a reader has succeeded, with the tag that reader set; it does not check that
// the slot was filled. Mute is the default branch, so a new command needs its own case above it.
PlayerCmdDto finish(std::size_t tag, Building&& b) {
  switch (tag) {
    case kPlay:
      return pc::Play{};
    case kPause:
      return pc::Pause{};
    case kSeek:
      return b.seek;
    case kSpeed:
      return b.speed;
    case kLoop:
      return b.loop;
    case kLoopRange:
      return std::move(b.loop_range);
    case kFx:
      return b.fx;
    default:
      return b.mute;
  }
}

std::string element_count_text(std::size_t n) { return n == 1 ? "1 element" : std::to_string(n) + " elements"; }

bool read_object(json::ValueReader& r, const json::Object& o, std::size_t& tag, Building& b) {
  bool have_tag = false;
  // The tag decides which fields are valid, yet it may stand last, as in {"ms": 100, "cmd":
  // "seek"}. The other members are therefore set aside first and read once the tag is known. The
  // pointers stay valid because o is const and outlives this call.
  std::vector<const json::Member*> body;
  body.reserve(o.size());
  for (const json::Member& m : o) {
    if (m.key == "cmd") {
      auto t = player_cmd_dto_variant_from_value(m.value);
      if (!t) return r.fail(std::move(t).error());
      tag = *t;
      have_tag = true;
    } else {
      body.push_back(&m);
    }
  }
  if (!have_tag) return r.fail(json::missing_field("cmd"));
  const auto fields = fields_of(tag);
  // One bit per field index. For mute, track sets bit 0 and muted sets bit 1, so a complete
  // command ends with seen equal to 3. A bit that is already set means the key came twice.
  std::uint32_t seen = 0;
  for (const json::Member* m : body) {
    // A key that matches no field of the command falls through this loop and is ignored, so
    // {"cmd": "play", "x": 1} reads as play.
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (fields[f] != m->key) continue;
      if ((seen & (1u << f)) != 0) return r.fail(json::duplicate_field(fields[f]));
      seen |= 1u << f;
      if (!read_field(r, tag, f, m->value, b)) return false;
    }
  }
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if ((seen & (1u << f)) != 0) continue;
    // The range in Building is left unset, so the command carries no range, the same result as an
    // explicit null.
    if (tag == kLoopRange) continue;  // no range given: none
    return r.fail(json::missing_field(fields[f]));
  }
  return true;
}

// Position 0 holds the tag, so field f sits at a[f + 1] and n counts the fields without the tag.
// ["mute", 2, true] gives n = 2, track 2 and muted true.
bool read_array(json::ValueReader& r, const json::Array& a, std::size_t& tag, Building& b) {
  if (a.empty()) return r.fail(json::missing_field("cmd"));
  auto t = player_cmd_dto_variant_from_value(a[0]);
  if (!t) return r.fail(std::move(t).error());
  tag = *t;
  const std::size_t n = a.size() - 1;
  const auto fields = fields_of(tag);
  if (fields.empty()) {
    if (n > 0) return r.fail(json::invalid_length(n, "0 elements in sequence"));
    return true;
  }
  for (std::size_t f = 0; f < fields.size(); ++f) {
    // Reached when the array ends early. ["mute", 2] reads the track, then stops at f = 1 with n =
    // 1 and reports that the Mute variant needs 2 elements. The object form's exception for
    // loop_range does not apply: ["loop_range"] fails here.
    if (f >= n) {
      std::string what = "struct variant PlayerCmdDto::";
      what += kVariantNames[tag];
      what += " with ";
      what += element_count_text(fields.size());
      return r.fail(json::invalid_length(n, what));
    }
    if (!read_field(r, tag, f, a[f + 1], b)) return false;
  }
  // Surplus elements are reported only after the expected ones have been read, so a wrong type
  // among those is named first.
  if (n > fields.size()) return r.fail(json::invalid_length(n, element_count_text(fields.size()) + " in sequence"));
  return true;
}

}  // namespace

// Compares the whole string, case included: "seek" gives 2, "Seek" is an unknown variant. The
// returned index is used directly as a Tag by both readers.
base::Result<std::size_t, std::string> player_cmd_dto_variant_from_value(const json::Value& tag) {
  const std::string* s = tag.if_string();
  if (s == nullptr) return base::unexpected(json::invalid_type(json::describe(tag), "variant identifier"));
  for (std::size_t i = 0; i < std::size(kTags); ++i) {
    if (kTags[i] == *s) return i;
  }
  return base::unexpected(json::unknown_variant(*s, kTags));
}

base::Result<PlayerCmdDto, std::string> player_cmd_dto_from_value_ref(const json::Value& v) {
  json::ValueReader r(reader_options());
  // Only a starting value; both readers set the tag before they return true, and finish is not
  // reached otherwise.
  std::size_t tag = kPlay;
  Building b;
  bool ok = false;
  if (const json::Object* o = v.if_object()) {
    ok = read_object(r, *o, tag, b);
  } else if (const json::Array* a = v.if_array()) {
    ok = read_array(r, *a, tag, b);
  } else {
    // The result of fail is not needed, since ok is still false here and the recorded message is
    // returned below.
    r.fail(json::invalid_type(json::describe(v), "internally tagged enum PlayerCmdDto"));
  }
  if (!ok) return base::unexpected(r.error().message);
  return finish(tag, std::move(b));
}

core::PlayerCommand player_command_from_dto(PlayerCmdDto dto) {
  // Every alternative of the DTO has to convert to core::PlayerCommand, or this does not compile.
  // The argument is held by value, so its contents can be moved out.
  return std::visit([](auto&& c) -> core::PlayerCommand { return std::move(c); }, std::move(dto));
}

}  // namespace plimo::app::views

// Datagrams as the phone face-app source receives them, from several senders over time. The
// input is a series of lines: the first byte of each picks the sender (a phone at a configured
// address, one waiting for a free device id, or one of many strangers) or moves the clock on and
// sweeps; the rest is the datagram. Whatever comes, every Face event must belong to a configured
// device and hold 52 clean values, one datagram gives at most one event, and the sender tables
// must stay consistent and bounded.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <variant>

#include "plimo/base/log.hpp"
#include "plimo/sources/face.hpp"

namespace {

namespace core = plimo::core;
namespace sources = plimo::sources;
using namespace std::chrono_literals;

struct Checks final : sources::EventSink {
  std::size_t faces = 0;
  plimo::base::MonoTime now{};
  void send(sources::SourceEvent&& e) override {
    const auto* f = std::get_if<sources::ev::Face>(&e);
    if (f == nullptr) __builtin_trap();
    ++faces;
    if (f->slot != 1 && f->slot != 2 && f->slot != 3) __builtin_trap();
    if (f->received != now || f->frame.head_pose) __builtin_trap();
    for (float v : f->frame.values) {
      if (!(v >= 0.0f && v <= 1.0f)) __builtin_trap();
    }
  }
};

core::FaceDevice device(std::uint32_t id, const char* ip) {
  core::FaceDevice d;
  d.id = id;
  d.ip = ip;
  return d;
}

void check_tables(const sources::FaceAppsState& s) {
  std::size_t unmatched = 0;
  std::set<std::uint32_t> given_free;
  for (const auto& [ip, e] : s.senders) {
    if (!e.device) {
      ++unmatched;
      continue;
    }
    const auto at = s.ip_devices.find(ip);
    if (at == s.ip_devices.end() || at->second != *e.device) __builtin_trap();
    if (e.from_free && !given_free.insert(*e.device).second) __builtin_trap();  // one id, two phones
    if (e.dropped_logged > e.dropped) __builtin_trap();  // the log never names more than were refused
  }
  if (unmatched != s.unmatched || unmatched > sources::kFaceMaxUnmatchedSenders) __builtin_trap();
  // Two configured addresses, and at most the two free ids handed out.
  if (s.ip_devices.size() > 4) __builtin_trap();
  const std::set<std::uint32_t> free(s.free_ids.begin(), s.free_ids.end());
  if (free.size() != s.free_ids.size()) __builtin_trap();
  for (std::uint32_t id : free) {
    if ((id != 2 && id != 3) || given_free.contains(id)) __builtin_trap();
  }
  if (free.size() + given_free.size() != 2) __builtin_trap();  // no id lost or doubled
  const auto items = sources::face_sender_items(s.senders);
  if (items.size() != s.senders.size()) __builtin_trap();
  for (const auto& item : items) {
    const auto& e = s.senders.at(item.name);
    if ((item.id == sources::kFaceNoDevice) != !e.device) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The drop and stranger warnings would only fill the terminal.
  static const bool quiet = (plimo::base::set_log_level(plimo::base::LogLevel::Error), true);
  (void)quiet;
  core::FaceSettings settings;
  settings.devices = {device(1, "192.168.0.10"), device(2, ""), device(3, " "), device(4, "::1")};
  settings.devices[3].id = 1;  // a second address for device 1
  sources::FaceAppsState state(settings);
  Checks sink;
  sink.now = plimo::base::MonoTime{} + std::chrono::hours(1);

  const std::span<const std::uint8_t> input(data, size);
  std::size_t pos = 0;
  while (pos < input.size()) {
    std::size_t end = pos;
    while (end < input.size() && input[end] != '\n') ++end;
    const auto line = input.subspan(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    const std::uint8_t sel = line[0];
    const auto datagram = line.subspan(1);
    sink.now += 16ms;

    std::string ip;
    switch (sel % 4) {
      case 0:
        ip = sel & 4 ? "::1" : "192.168.0.10";
        break;
      case 1:
        ip = "192.168.1." + std::to_string(sel >> 2);  // takes a free id while one is left
        break;
      case 2:
        ip = "10.0." + std::to_string(sel >> 2) + "." + std::to_string(datagram.empty() ? 0 : datagram[0]);
        break;
      default:
        sink.now += std::chrono::seconds(sel >> 2);
        sources::face_apps_sweep(state, sink.now);
        check_tables(state);
        continue;
    }
    const std::size_t before = sink.faces;
    const auto outcome = sources::face_apps_handle_datagram(state, ip, datagram, sink.now, sink);
    if (sink.faces - before != (outcome == sources::FaceDatagram::Sent ? 1u : 0u)) __builtin_trap();
  }
  check_tables(state);
  return 0;
}

#pragma once
// The VMC receive report: what the receive monitor saw, as the window's monitor command (compact
// text) and the capture route (a JSON value) answer it. Members in this order: "port", "error",
// "datagrams", "bytes", "max_datagram", "malformed", "pps", "frame_gap_ms", "frame_gap_max_ms",
// "stutters", "bones", "blends", "trackers", "addresses", "last_packet_ms", "packets".
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plimo/app/common/monitor.hpp"
#include "plimo/base/clock.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/json_write.hpp"

namespace plimo::app::views {

namespace json = base::json;

// One datagram of the monitor's packet log (the monitor keeps the last 500).
using PacketLogEntry = app::PacketInfo;

// Datagrams of the packet log a report shows, the newest ones.
inline constexpr std::size_t kReportPackets = 300;

// One datagram as the report shows it.
struct PacketInfo {
  float t = 0.0f;  // seconds from the report's reference instant; 0 when it came before it
  std::string from;
  std::uint64_t size = 0;
  std::uint64_t messages = 0;
  std::string first;  // address of its first OSC message; empty when none was decoded
  bool operator==(const PacketInfo&) const = default;
};

struct MonitorReport {
  std::uint16_t port = 0;
  std::optional<std::string> error;
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
  std::uint64_t max_datagram = 0;
  std::uint64_t malformed = 0;
  float pps = 0.0f;
  float frame_gap_ms = 0.0f;
  float frame_gap_max_ms = 0.0f;
  std::uint64_t stutters = 0;
  std::map<std::string, BoneSample> bones;
  std::map<std::string, float> blends;
  std::map<std::string, std::array<float, 3>> trackers;
  std::map<std::string, std::uint64_t> addresses;
  std::optional<std::uint64_t> last_packet_ms;
  std::vector<PacketInfo> packets;  // oldest first
};

// One log entry against the reference instant: t is the time from it in 32-bit arithmetic
// (the nanosecond part over 1e9 plus the whole seconds), 0 for an arrival before it.
PacketInfo packet_info_from_log(const PacketLogEntry& entry, base::MonoTime reference);

// Appends one PacketInfo per entry of [first, last), in order.
template <class It>
void packet_infos_from_log(It first, It last, base::MonoTime reference, std::vector<PacketInfo>& out) {
  for (; first != last; ++first) out.push_back(packet_info_from_log(*first, reference));
}

// The report of a copy of the monitor's statistics: counters and tables as they are, the last
// 300 datagrams of the log (oldest first) timed from `reference`, and the whole milliseconds
// from the last datagram to `now` (0 when the clock reads earlier; none before any datagram).
MonitorReport monitor_report_build(const MonitorStats& stats, base::MonoTime reference, base::MonoTime now);

// "packets": [{"t", "from", "size", "messages", "first"}].
void packet_infos_to_value(json::Object& report, const std::vector<PacketInfo>& packets);
void packet_infos_to_json(json::Writer& w, const std::vector<PacketInfo>& packets);
// "bones": {"<name>": [count, [px, py, pz, rx, ry, rz, rw]]}, names in byte order.
void vmc_bones_to_value(json::Object& report, const std::map<std::string, BoneSample>& bones);
void vmc_bones_to_json(json::Writer& w, const std::map<std::string, BoneSample>& bones);
// "trackers": {"<name>": [x, y, z]}.
void vmc_trackers_to_value(json::Object& report, const std::map<std::string, std::array<float, 3>>& trackers);
void vmc_trackers_to_json(json::Writer& w, const std::map<std::string, std::array<float, 3>>& trackers);
// "addresses": {"<address>": count}.
void vmc_addresses_to_value(json::Object& report, const std::map<std::string, std::uint64_t>& addresses);
void vmc_addresses_to_json(json::Writer& w, const std::map<std::string, std::uint64_t>& addresses);

// The whole report, every member in the order above.
json::Value monitor_report_to_value(const MonitorReport& report);
std::string monitor_report_to_json(const MonitorReport& report);

}  // namespace plimo::app::views

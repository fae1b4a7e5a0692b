// Datagrams as the VMC receive monitor takes them in, from anyone who sends to its port. The
// input is cut into datagrams, each after a made-up gap; whatever they hold, the monitor's
// totals must add up, its tables and packet ring must stay within their caps and the status
// line must come out.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "plimo/app/common/monitor.hpp"
#include "plimo/app/tasks/monitor_task.hpp"

namespace {

namespace app = plimo::app;
namespace base = plimo::base;
namespace osc = plimo::osc;
namespace platform = plimo::platform;

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>((u8() << 8) | u8()); }
};

template <class Table>
void check_table(const Table& t) {
  if (t.size() > app::kMonitorMaxNames) __builtin_trap();
  for (const auto& [name, v] : t) {
    if (name.size() > app::kMonitorMaxNameBytes) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  app::MonitorState state;
  app::MonitorRunState run;
  base::MonoTime now = base::MonoTime{} + std::chrono::hours(1);
  run.window_start = now;
  const platform::SocketAddr from = platform::SocketAddr::v4_loopback(40000);
  std::uint64_t count = 0, bytes = 0;

  while (in.n > 0) {
    const std::uint8_t control = in.u8();
    // Now and then a reset, as the user asks for one while datagrams keep coming.
    if (control == 0xff) {
      app::monitor_state_clear(state);
      count = bytes = 0;
      continue;
    }
    now += std::chrono::microseconds(static_cast<std::uint64_t>(control) * 500);
    const std::size_t len = in.u16() % (in.n + 1);
    const osc::ByteView datagram(in.p, len);
    in.p += len;
    in.n -= len;

    app::MonitorStats& s = state.stats;
    const std::uint64_t malformed_before = s.malformed;
    app::monitor_take_datagram(s, run, datagram, from, now);
    count += 1;
    bytes += len;

    if (s.datagrams != count || s.bytes != bytes || s.max_datagram < len) __builtin_trap();
    if (s.malformed > s.datagrams || s.malformed - malformed_before > 1) __builtin_trap();
    if (s.packets.empty() || s.packets.size() > app::kMonitorPacketRing) __builtin_trap();
    const app::PacketInfo& last = s.packets.back();
    if (last.size != len || last.t != now || !(last.from == from)) __builtin_trap();
    if (last.messages == 0 && !last.first.empty()) __builtin_trap();
    if (last.messages > len) __builtin_trap();  // every message takes at least a byte
    if (s.last_packet != now) __builtin_trap();
    check_table(s.bones);
    check_table(s.blends);
    check_table(s.trackers);
    check_table(s.addresses);
    for (float v : {s.pps, s.frame_gap_ms, s.frame_gap_max_ms}) {
      if (!std::isfinite(v) || v < 0) __builtin_trap();
    }
  }
  const std::string line = app::monitor_status_line(app::monitor_stats_view(state));
  if (line.empty()) __builtin_trap();
  return 0;
}

#pragma once
// The VMC receive monitor: listens on one UDP port and keeps, for whoever looks, what arrives
// there: counts, sizes, rate, malformed datagrams, the regularity of the Hips stream, the last
// value of every bone, blendshape and tracker, a count per address and the last 500 datagrams.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/base/clock.hpp"
#include "plimo/base/result.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/platform/udp.hpp"

namespace plimo::app {

inline constexpr std::size_t kMonitorPacketRing = 500;
inline constexpr std::size_t kMonitorBufferBytes = 65536;
// The name tables grow with what senders make up, so they are capped: each of bones, blends,
// trackers and addresses holds at most this many names, each at most kMonitorMaxNameBytes
// long. Names beyond that still count in the totals, just not in the tables.
inline constexpr std::size_t kMonitorMaxNames = 1024;
inline constexpr std::size_t kMonitorMaxNameBytes = 256;

struct PacketInfo {
  std::string first;  // address of the first message; empty when none was read
  base::MonoTime t{};
  platform::SocketAddr from;
  std::uint64_t size = 0;
  std::uint64_t messages = 0;
};

struct BoneSample {
  std::uint64_t count = 0;
  float px = 0, py = 0, pz = 0;
  float rx = 0, ry = 0, rz = 0, rw = 1;
};

// Everything the monitor shows. A plain value: readers copy it out under the lock.
struct MonitorStats {
  std::deque<PacketInfo> packets;  // oldest first, at most kMonitorPacketRing
  std::optional<std::string> error;
  std::optional<base::MonoTime> last_packet;
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
  std::uint64_t max_datagram = 0;
  std::uint64_t malformed = 0;
  std::uint64_t stutters = 0;
  std::map<std::string, BoneSample> bones;
  std::map<std::string, float> blends;
  std::map<std::string, std::array<float, 3>> trackers;
  std::map<std::string, std::uint64_t> addresses;
  float pps = 0;
  float frame_gap_ms = 0;
  float frame_gap_max_ms = 0;
  std::uint16_t port = 0;
};

// Shared between the monitor thread (the only writer) and its readers.
struct MonitorState {
  std::mutex mutex;
  MonitorStats stats;
};

// What the monitor thread keeps for itself; a reset of the shared record leaves it alone, so
// the Hips gap statistics cover the whole run.
struct MonitorRunState {
  base::MonoTime window_start{};
  std::uint64_t window_count = 0;
  std::optional<base::MonoTime> last_hips;
  double gap_sum_ms = 0;
  std::uint64_t gap_count = 0;
  bool table_full_logged = false;
};

// Walks one datagram: counts its messages, notes the first address and updates the tables and
// the Hips gap measurement. Gives the walk's failure; messages before it have been taken in.
base::Status<osc::OscError> monitor_walk_packet(osc::ByteView datagram, MonitorStats& stats, MonitorRunState& run,
                                                base::MonoTime now, std::uint64_t& messages, std::string& first);

// Takes in one received datagram: totals, rate window, walk, malformed count and packet ring.
// The caller holds the state's lock.
void monitor_take_datagram(MonitorStats& stats, MonitorRunState& run, osc::ByteView datagram,
                           const platform::SocketAddr& from, base::MonoTime now);

// Body of the "plimo-monitor" thread: takes in datagrams on the bound socket until `stop` is set
// or a socket failure ends it (the failure's text then lands in stats.error).
void monitor_run(const std::atomic<bool>& stop, MonitorState& state, platform::UdpSocket& socket,
                 base::Clock& clock = base::system_clock());

// Puts the shared record back to its start, keeping the port and the error.
void monitor_state_clear(MonitorState& state);

// A copy of the statistics, taken under the lock.
MonitorStats monitor_stats_view(MonitorState& state);

// A running monitor. Dropping it stops the thread (within one receive time-out).
class MonitorHandle {
 public:
  MonitorHandle(MonitorHandle&&) noexcept = default;
  MonitorHandle& operator=(MonitorHandle&&) noexcept;
  ~MonitorHandle();
  void stop();
  MonitorState& state() const { return *state_; }
  const std::shared_ptr<MonitorState>& shared_state() const { return state_; }
  bool has_thread() const { return thread_.joinable(); }

 private:
  friend MonitorHandle spawn_monitor(std::uint16_t, base::Clock&, base::ThreadPriority);
  MonitorHandle() = default;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<MonitorState> state_;
  base::NamedThread thread_;
};

// Port 0 would listen where the system picks and nothing sends: the window and the command line
// refuse it with this text.
inline constexpr std::string_view kMonitorPortZero = "받을 포트는 1부터 65535 사이로 적어 주세요.";

// Never fails: the port is bound before this returns, and when it cannot be the statistics carry
// the error at once (and no thread runs); when the thread cannot start, the handle has none and
// the statistics stay at zero.
// `priority`: Background where the monitor serves a check beside the live path (self-test,
// capture).
MonitorHandle spawn_monitor(std::uint16_t port, base::Clock& clock = base::system_clock(),
                            base::ThreadPriority priority = base::ThreadPriority::Normal);

}  // namespace plimo::app

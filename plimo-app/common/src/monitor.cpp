/*
 * Receives datagrams on a thread of its own and turns them into statistics that others read as
 * copies. spawn_monitor binds the socket first and then starts monitor_run, which passes each
 * datagram to monitor_take_datagram; that updates the totals and lets an OSC walk fill the name
 * tables through MonitorWalk. The shared record is touched under its mutex once the thread runs,
 * while the rate window and the gap sums stay private to the thread. Stopping sets a flag that the
 * loop sees between receives, and then joins the thread.
 */
#include "plimo/app/common/monitor.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>

#include "plimo/base/log.hpp"
#include "plimo/platform/interrupt.hpp"
#include "plimo/platform/udp_receiver.hpp"
#include "plimo/vmc/decode.hpp"

namespace plimo::app {
namespace {

constexpr std::string_view kLogTarget = "plimo_app::monitor";
constexpr double kStutterFactor = 2.5;
// The average needs this many gaps before a long one counts as a stutter, so the first few gaps
// cannot raise false ones.
constexpr std::uint64_t kStutterMinGaps = 11;

// The entry for `name`, created when the table has room for it; null when it has none.
template <class V>
V* table_entry(std::map<std::string, V>& table, std::string_view name, MonitorRunState& run) {
  // An over-long name is never stored, so it needs no lookup. A name already listed is found here
  // and keeps being updated even when the table is full.
  if (name.size() <= kMonitorMaxNameBytes) {
    if (auto it = table.find(std::string(name)); it != table.end()) return &it->second;
  }
  if (table.size() >= kMonitorMaxNames || name.size() > kMonitorMaxNameBytes) {
    // One flag serves the four tables, so a run logs this warning at most once however many names
    // are turned away.
    if (!run.table_full_logged) {
      run.table_full_logged = true;
      base::log_warn(
          kLogTarget, "name table full; further names are counted but not listed",
          {{"max_names", std::to_string(kMonitorMaxNames)}, {"max_name_bytes", std::to_string(kMonitorMaxNameBytes)}});
    }
    return nullptr;
  }
  return &table.emplace(std::string(name), V{}).first->second;
}

// The new gap enters the average before it is compared with it. After ten gaps of 10 ms, one of 40
// ms makes the average 140 / 11 = 12.7 ms; 40 exceeds 2.5 times that (31.8) and the eleventh gap
// is enough to count, so it is a stutter. The first Hips only sets the starting time.
void measure_hips_gap(MonitorStats& stats, MonitorRunState& run, base::MonoTime now) {
  if (run.last_hips) {
    const double gap = std::chrono::duration<double, std::milli>(now - *run.last_hips).count();
    run.gap_sum_ms += gap;
    run.gap_count += 1;
    stats.frame_gap_ms = static_cast<float>(run.gap_sum_ms / static_cast<double>(run.gap_count));
    if (gap > static_cast<double>(stats.frame_gap_max_ms)) stats.frame_gap_max_ms = static_cast<float>(gap);
    if (gap > kStutterFactor * static_cast<double>(stats.frame_gap_ms) && run.gap_count >= kStutterMinGaps) {
      stats.stutters += 1;
    }
  }
  run.last_hips = now;
}

// Takes the messages of one datagram as the walk reports them. It holds references to the caller's
// records, so it must not outlive the call, and the caller must hold the lock on the statistics.
// Messages of one datagram share a single time, so a second Hips in it measures a gap of 0.
class MonitorWalk final : public osc::OscMessageHandler {
 public:
  MonitorWalk(MonitorStats& stats, MonitorRunState& run, base::MonoTime now, std::uint64_t& messages,
              std::string& first)
      : stats_(stats), run_(run), now_(now), messages_(messages), first_(first) {}

  void on_message(const osc::OscMessage& m) override {
    messages_ += 1;
    if (first_.empty()) first_.assign(m.address);
    if (auto* n = table_entry(stats_.addresses, m.address, run_)) *n += 1;
    // The decoded kind picks the take overload; kinds without one of their own fall to the empty
    // template and count only as messages and addresses.
    std::visit([&](const auto& msg) { take(msg); }, vmc::vmc_decode_message(m));
  }

 private:
  void take(const vmc::msg::BonePos& b) {
    // Measured before the table lookup, so the gap statistics go on even when the bone table has
    // no room for the name.
    if (b.name == "Hips") measure_hips_gap(stats_, run_, now_);
    if (auto* s = table_entry(stats_.bones, b.name, run_)) {
      s->count += 1;
      s->px = b.pose.px;
      s->py = b.pose.py;
      s->pz = b.pose.pz;
      s->rx = b.pose.rx;
      s->ry = b.pose.ry;
      s->rz = b.pose.rz;
      s->rw = b.pose.rw;
    }
  }
  void take(const vmc::msg::BlendVal& b) {
    if (auto* v = table_entry(stats_.blends, b.name, run_)) *v = b.value;
  }
  void take(const vmc::msg::DevicePos& d) {
    if (auto* p = table_entry(stats_.trackers, d.serial, run_)) *p = {d.pose.px, d.pose.py, d.pose.pz};
  }
  template <class M>
  void take(const M&) {}

  MonitorStats& stats_;
  MonitorRunState& run_;
  base::MonoTime now_;
  std::uint64_t& messages_;
  std::string& first_;
};

// Receive failures that only mean "nothing this time".
bool ignorable_receive_error(const platform::SysError& e) {
  // A receive time-out has to be among these: it is what brings the loop back to its stop flag
  // while nothing arrives.
  return e.timed_out() || e.code == ECONNREFUSED || e.code == ECONNRESET || e.code == EINTR || e.code == EMSGSIZE;
}

}  // namespace

base::Status<osc::OscError> monitor_walk_packet(osc::ByteView datagram, MonitorStats& stats, MonitorRunState& run,
                                                base::MonoTime now, std::uint64_t& messages, std::string& first) {
  MonitorWalk walk(stats, run, now, messages, first);
  return osc::osc_walk_packet(datagram, 0, walk);
}

void monitor_take_datagram(MonitorStats& stats, MonitorRunState& run, osc::ByteView datagram,
                           const platform::SocketAddr& from, base::MonoTime now) {
  const std::uint64_t n = datagram.size();
  stats.datagrams += 1;
  stats.bytes += n;
  if (n > stats.max_datagram) stats.max_datagram = n;
  stats.last_packet = now;

  run.window_count += 1;
  // The window closes on the first datagram at least one second after it opened, and the count is
  // divided by the real length: 60 datagrams in 1.2 s give 50 per second.
  const double elapsed = std::chrono::duration<double>(now - run.window_start).count();
  if (elapsed >= 1.0) {
    stats.pps = static_cast<float>(static_cast<double>(run.window_count) / elapsed);
    run.window_start = now;
    run.window_count = 0;
  }

  PacketInfo info;
  info.t = now;
  info.from = from;
  info.size = n;
  // The walk fills info as it goes, so a malformed datagram still enters the ring with the
  // messages read before the failure.
  if (!monitor_walk_packet(datagram, stats, run, now, info.messages, info.first)) stats.malformed += 1;
  if (stats.packets.size() >= kMonitorPacketRing) stats.packets.pop_front();
  stats.packets.push_back(std::move(info));
}

// The lock is not held while waiting in recv_from, so readers are not blocked by a quiet port. It
// is taken per datagram and covers the whole update, so a copy never shows half of one.
void monitor_run(const std::atomic<bool>& stop, MonitorState& state, platform::UdpSocket& sock, base::Clock& clock) {
  std::vector<std::uint8_t> buf(kMonitorBufferBytes);
  MonitorRunState run;
  run.window_start = clock.now();
  while (!stop.load()) {
    auto got = sock.recv_from(buf);
    if (!got) {
      if (ignorable_receive_error(got.error())) continue;
      base::log_warn(kLogTarget, "monitor receive failed", {{"error", got.error().message}});
      std::lock_guard lock(state.mutex);
      state.stats.error = got.error().message;
      break;
    }
    const base::MonoTime now = clock.now();
    std::lock_guard lock(state.mutex);
    monitor_take_datagram(state.stats, run, osc::ByteView(buf.data(), got->size), got->from, now);
  }
  sock.close();
}

// Port and error are carried over before the record is replaced, all under one lock. The thread's
// own window and gap sums are not reachable from here and run on.
void monitor_state_clear(MonitorState& state) {
  std::lock_guard lock(state.mutex);
  MonitorStats fresh;
  fresh.port = state.stats.port;
  fresh.error = std::move(state.stats.error);
  state.stats = std::move(fresh);
}

MonitorStats monitor_stats_view(MonitorState& state) {
  std::lock_guard lock(state.mutex);
  return state.stats;
}

MonitorHandle& MonitorHandle::operator=(MonitorHandle&& o) noexcept {
  if (this != &o) {
    // This handle's own thread is ended and joined before its members are replaced; the thread
    // taken over from the other handle keeps running.
    stop();
    stop_ = std::move(o.stop_);
    state_ = std::move(o.state_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

MonitorHandle::~MonitorHandle() { stop(); }

// Blocks until the thread has left its loop. A moved-from handle has no flag, and one whose bind
// failed has no thread; the two checks cover both, so calling it again does no harm.
void MonitorHandle::stop() {
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

MonitorHandle spawn_monitor(std::uint16_t port, base::Clock& clock, base::ThreadPriority priority) {
  MonitorHandle h;
  h.stop_ = std::make_shared<std::atomic<bool>>(false);
  h.state_ = std::make_shared<MonitorState>();
  h.state_->stats.port = port;
  // Bound before the thread exists: whoever starts the monitor knows at once whether it listens.
  auto bound = platform::udp_bind_receiver(std::nullopt, port);
  if (!bound) {
    // The caller reports the failure; the log keeps it for a look later.
    std::string text = platform::udp_bind_error_text(bound.error(), port);
    base::log_debug(kLogTarget, "monitor could not bind", {{"port", std::to_string(port)}, {"error", text}});
    h.state_->stats.error = std::move(text);
    return h;
  }
  // The thread's function owns shares of the flag, the state and the socket, so these last as long
  // as it does. The clock is held by reference only and must outlive the thread.
  auto sock = std::make_shared<platform::UdpSocket>(std::move(*bound));
  auto thread = base::NamedThread::spawn(
      "plimo-monitor", [stop = h.stop_, state = h.state_, sock, &clock] { monitor_run(*stop, *state, *sock, clock); },
      0, priority);
  if (thread) {
    h.thread_ = std::move(*thread);
  } else {
    base::log_warn(kLogTarget, "monitor thread did not start", {{"error", thread.error()}});
  }
  return h;
}

}  // namespace plimo::app

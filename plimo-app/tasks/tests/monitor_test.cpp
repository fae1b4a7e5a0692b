#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plimo/app/tasks/monitor_task.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/testsupport/collect.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/thread_nice.hpp"
#include "plimo/vmc/sender.hpp"
#include "plimo/vmc/test_signal.hpp"

extern char** environ;

using namespace plimo;
using namespace plimo::app;
using namespace std::chrono_literals;

namespace {

const base::MonoTime kT0 = base::MonoTime{} + 1h;
const platform::SocketAddr kFrom = platform::SocketAddr::v4_loopback(40000);

// Every test here binds loopback only.
class LoopbackOnly : public ::testing::Test {
 private:
  testsupport::LoopbackOnly loopback_only_;
};

osc::Bytes pose_message(std::string_view address, std::string_view name, float y) {
  osc::Bytes m;
  osc::osc_write_head(m, address, "sfffffff");
  osc::osc_write_string(m, name);
  for (float v : {0.0f, y, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f}) osc::osc_write_f32(m, v);
  return m;
}

osc::Bytes blend_message(std::string_view name, float v) {
  osc::Bytes m;
  osc::osc_write_head(m, "/VMC/Ext/Blend/Val", "sf");
  osc::osc_write_string(m, name);
  osc::osc_write_f32(m, v);
  return m;
}

void take(MonitorStats& s, MonitorRunState& run, const osc::Bytes& d, base::MonoTime at) {
  monitor_take_datagram(s, run, osc::ByteView(d.data(), d.size()), kFrom, at);
}

// Hips messages at the given gaps (milliseconds), the first at kT0.
void hips_at_gaps(MonitorStats& s, MonitorRunState& run, const std::vector<double>& gaps_ms,
                  base::MonoTime start = kT0) {
  const osc::Bytes hips = pose_message("/VMC/Ext/Bone/Pos", "Hips", 1.0f);
  base::MonoTime t = start;
  take(s, run, hips, t);
  for (double g : gaps_ms) {
    t += std::chrono::duration_cast<base::Nanos>(std::chrono::duration<double, std::milli>(g));
    take(s, run, hips, t);
  }
}

using testsupport::free_port;

// Polls the monitor until `done` holds for its statistics, for at most `limit`.
template <class F>
MonitorStats wait_for(MonitorState& st, F&& done, std::chrono::milliseconds limit = 60000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  MonitorStats v = monitor_stats_view(st);
  while (!done(v) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
    v = monitor_stats_view(st);
  }
  return v;
}

}  // namespace

TEST(MonitorDatagram, WholeTestSignalFrameInOneBundle) {
  osc::OscBundleWriter w(65000);
  testsupport::CollectDatagrams sink;
  vmc::test_signal_write_frame(w, sink, 0.5f);
  ASSERT_EQ(sink.datagrams.size(), 1u);

  MonitorStats s;
  MonitorRunState run;
  take(s, run, sink.datagrams[0], kT0);
  EXPECT_EQ(s.datagrams, 1u);
  EXPECT_EQ(s.bytes, sink.datagrams[0].size());
  EXPECT_EQ(s.max_datagram, sink.datagrams[0].size());
  EXPECT_EQ(s.malformed, 0u);
  EXPECT_EQ(s.last_packet, kT0);
  ASSERT_EQ(s.packets.size(), 1u);
  EXPECT_EQ(s.packets[0].messages, 75u);
  EXPECT_EQ(s.packets[0].first, "/VMC/Ext/OK");
  EXPECT_EQ(s.packets[0].from, kFrom);
  EXPECT_EQ(s.packets[0].size, sink.datagrams[0].size());
  EXPECT_EQ(s.bones.size(), 20u);
  EXPECT_EQ(s.bones["Hips"].count, 1u);
  EXPECT_FLOAT_EQ(s.bones["UpperChest"].py, 0.12f);
  EXPECT_EQ(s.blends.size(), 52u);
  EXPECT_FLOAT_EQ(s.blends["jawOpen"], vmc::test_signal_blends(0.5f)[24]);
  EXPECT_EQ(s.addresses["/VMC/Ext/Bone/Pos"], 20u);
  EXPECT_EQ(s.addresses["/VMC/Ext/Blend/Val"], 52u);
  EXPECT_EQ(s.addresses["/VMC/Ext/OK"], 1u);
  EXPECT_EQ(s.addresses.size(), 5u);
  EXPECT_TRUE(s.trackers.empty());
}

TEST(MonitorDatagram, MalformedBundleKeepsWhatCameBeforeTheFault) {
  const osc::Bytes hips = pose_message("/VMC/Ext/Bone/Pos", "Hips", 1.0f);
  osc::Bytes d = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1};
  auto element = [&](const osc::Bytes& e) {
    osc::osc_write_i32(d, static_cast<std::int32_t>(e.size()));
    d.insert(d.end(), e.begin(), e.end());
  };
  element(hips);
  element(blend_message("jawOpen", 0.25f));
  osc::osc_write_i32(d, 0);  // a zero-size element
  element(blend_message("mouthClose", 0.5f));

  MonitorStats s;
  MonitorRunState run;
  take(s, run, d, kT0);
  EXPECT_EQ(s.malformed, 1u);
  EXPECT_EQ(s.datagrams, 1u);
  EXPECT_EQ(s.bytes, d.size());
  ASSERT_EQ(s.packets.size(), 1u);
  EXPECT_EQ(s.packets[0].messages, 2u);
  EXPECT_EQ(s.packets[0].first, "/VMC/Ext/Bone/Pos");
  EXPECT_EQ(s.bones.count("Hips"), 1u);
  EXPECT_EQ(s.blends.count("jawOpen"), 1u);
  EXPECT_EQ(s.blends.count("mouthClose"), 0u);

  // Not OSC at all: counted, listed, nothing read.
  const osc::Bytes junk = {'h', 'e', 'l', 'l', 'o'};
  take(s, run, junk, kT0 + 1ms);
  EXPECT_EQ(s.malformed, 2u);
  EXPECT_EQ(s.packets.back().messages, 0u);
  EXPECT_EQ(s.packets.back().first, "");
  EXPECT_EQ(s.max_datagram, d.size());
}

TEST(MonitorDatagram, TablesOfBonesBlendsTrackersAndAddresses) {
  MonitorStats s;
  MonitorRunState run;
  take(s, run, pose_message("/VMC/Ext/Bone/Pos", "hips", 2.0f), kT0);  // not Hips: kept, not timed
  take(s, run, pose_message("/VMC/Ext/Bone/Pos", "hips", 3.0f), kT0 + 10ms);
  take(s, run, pose_message("/VMC/Ext/Tra/Pos", "LHR-1234", 1.5f), kT0 + 20ms);
  take(s, run, pose_message("/VMC/Ext/Hmd/Pos", "HMD", 1.7f), kT0 + 30ms);
  take(s, run, blend_message("Joy", 0.75f), kT0 + 40ms);
  osc::Bytes other;
  osc::osc_write_head(other, "/some/thing", "i");
  osc::osc_write_i32(other, 5);
  take(s, run, other, kT0 + 50ms);

  EXPECT_EQ(s.bones["hips"].count, 2u);
  EXPECT_FLOAT_EQ(s.bones["hips"].py, 3.0f);
  EXPECT_EQ(s.frame_gap_ms, 0.0f);
  EXPECT_EQ(s.trackers["LHR-1234"], (std::array<float, 3>{0, 1.5f, 0}));
  EXPECT_EQ(s.trackers["HMD"], (std::array<float, 3>{0, 1.7f, 0}));
  EXPECT_FLOAT_EQ(s.blends["Joy"], 0.75f);
  EXPECT_EQ(s.addresses["/some/thing"], 1u);
  EXPECT_EQ(s.addresses["/VMC/Ext/Bone/Pos"], 2u);
  EXPECT_EQ(s.packets.back().messages, 1u);
}

TEST(MonitorDatagram, RingKeepsTheLast500) {
  MonitorStats s;
  MonitorRunState run;
  for (int i = 0; i < 501; ++i) {
    osc::Bytes m;
    osc::osc_write_head(m, "/n/" + std::to_string(i), "");
    take(s, run, m, kT0 + i * 1ms);
  }
  EXPECT_EQ(s.datagrams, 501u);
  ASSERT_EQ(s.packets.size(), 500u);
  EXPECT_EQ(s.packets.front().first, "/n/1");
  EXPECT_EQ(s.packets.back().first, "/n/500");
}

TEST(MonitorDatagram, RateOverOneSecondWindows) {
  MonitorStats s;
  MonitorRunState run;
  run.window_start = kT0;
  const osc::Bytes m = blend_message("jawOpen", 0);
  for (int i = 1; i <= 99; ++i) take(s, run, m, kT0 + i * 10ms);
  EXPECT_EQ(s.pps, 0.0f);  // the first window is still open
  take(s, run, m, kT0 + 1000ms);
  EXPECT_FLOAT_EQ(s.pps, 100.0f);
  for (int i = 1; i <= 10; ++i) take(s, run, m, kT0 + 1000ms + i * 200ms);
  EXPECT_FLOAT_EQ(s.pps, 5.0f);  // 5 in the second second, then 5 more in the third
  // Silence keeps the last rate; last_packet tells how old it is.
  EXPECT_EQ(s.last_packet, kT0 + 3000ms);
}

TEST(MonitorDatagram, HipsGapsAndStutters) {
  {
    MonitorStats s;
    MonitorRunState run;
    std::vector<double> gaps(11, 16.7);
    gaps.push_back(50.0);
    hips_at_gaps(s, run, gaps);
    EXPECT_NEAR(s.frame_gap_max_ms, 50.0f, 1e-3f);
    EXPECT_NEAR(s.frame_gap_ms, (11 * 16.7 + 50) / 12, 1e-3);
    EXPECT_EQ(s.stutters, 1u);
    EXPECT_EQ(s.bones["Hips"].count, 13u);
  }
  {
    // The tenth gap is never a stutter, however long; the eleventh can be.
    MonitorStats s;
    MonitorRunState run;
    std::vector<double> gaps(9, 16.7);
    gaps.push_back(500.0);
    hips_at_gaps(s, run, gaps);
    EXPECT_EQ(s.stutters, 0u);
    hips_at_gaps(s, run, {}, kT0 + 1s);  // gap 11: 1000 - 650.3 ms
    EXPECT_EQ(s.stutters, 1u);
  }
  {
    // Steady streams never stutter.
    MonitorStats s;
    MonitorRunState run;
    hips_at_gaps(s, run, std::vector<double>(200, 16.7));
    EXPECT_EQ(s.stutters, 0u);
    EXPECT_NEAR(s.frame_gap_ms, 16.7f, 1e-3f);
  }
}

TEST(MonitorDatagram, ResetKeepsPortErrorAndTheGapHistory) {
  MonitorState st;
  st.stats.port = 39539;
  st.stats.error = "old";
  MonitorRunState run;
  hips_at_gaps(st.stats, run, {10.0, 20.0});
  monitor_state_clear(st);
  EXPECT_EQ(st.stats.port, 39539);
  EXPECT_EQ(st.stats.error, "old");
  EXPECT_EQ(st.stats.datagrams, 0u);
  EXPECT_TRUE(st.stats.bones.empty());
  EXPECT_TRUE(st.stats.packets.empty());
  EXPECT_FALSE(st.stats.last_packet);
  EXPECT_EQ(st.stats.frame_gap_ms, 0.0f);

  // The next gap is measured from the last Hips before the reset, and the mean covers the run.
  hips_at_gaps(st.stats, run, {}, kT0 + 30ms + 60ms);
  EXPECT_NEAR(st.stats.frame_gap_ms, 30.0f, 1e-4f);  // (10 + 20 + 60) / 3
  EXPECT_NEAR(st.stats.frame_gap_max_ms, 60.0f, 1e-4f);
}

TEST(MonitorDatagram, NameTablesAreBounded) {
  MonitorStats s;
  MonitorRunState run;
  for (std::size_t i = 0; i < kMonitorMaxNames + 500; ++i) {
    take(s, run, blend_message("b" + std::to_string(i), 1.0f), kT0);
    osc::Bytes m;
    osc::osc_write_head(m, "/a/" + std::to_string(i), "");
    take(s, run, m, kT0);
  }
  EXPECT_EQ(s.blends.size(), kMonitorMaxNames);
  EXPECT_EQ(s.addresses.size(), kMonitorMaxNames);
  EXPECT_EQ(s.datagrams, 2 * (kMonitorMaxNames + 500));
  // Names already listed keep updating.
  take(s, run, blend_message("b0", 0.5f), kT0);
  EXPECT_FLOAT_EQ(s.blends["b0"], 0.5f);
  EXPECT_EQ(s.addresses["/VMC/Ext/Blend/Val"], kMonitorMaxNames + 500 + 1);

  MonitorStats t;
  MonitorRunState run2;
  const std::string long_name(kMonitorMaxNameBytes + 1, 'x');
  take(t, run2, pose_message("/VMC/Ext/Bone/Pos", long_name, 1.0f), kT0);
  take(t, run2, pose_message("/VMC/Ext/Tra/Pos", long_name, 1.0f), kT0);
  EXPECT_TRUE(t.bones.empty());
  EXPECT_TRUE(t.trackers.empty());
  EXPECT_EQ(t.packets.size(), 2u);
}

TEST(MonitorStatus, LineLayout) {
  MonitorStats s;
  EXPECT_EQ(monitor_status_line(s),
            "   0.0 pkt/s  패킷        0  최대     0 B  프레임 간격   0.0 ms (최대   0.0)  본 0  블렌드 0  트래커 0  "
            "깨진 패킷 0");
  s.pps = 180.04f;
  s.datagrams = 123456;
  s.max_datagram = 1384;
  s.frame_gap_ms = 16.6667f;
  s.frame_gap_max_ms = 250.25f;
  s.bones["Hips"] = {};
  s.blends["a"] = 0;
  s.blends["b"] = 0;
  s.trackers["t"] = {};
  s.malformed = 7;
  EXPECT_EQ(monitor_status_line(s),
            " 180.0 pkt/s  패킷   123456  최대  1384 B  프레임 간격  16.7 ms (최대 250.2)  본 1  블렌드 2  트래커 1  "
            "깨진 패킷 7");
}

// ---- Over loopback ---------------------------------------------------------------------------

class MonitorLoopback : public LoopbackOnly {};

namespace {

int run_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// The self-test and the capture route run their monitor below the live path; the monitor task's
// own keeps the normal value.
TEST(MonitorThread, RunsAtTheAskedPriority) {
  const testsupport::RealBackgroundStep real_step;
  const int normal = testsupport::kernel_nice_here();
  if (normal >= 19) GTEST_SKIP() << "the process already runs at the highest nice value";
  for (auto priority : {base::ThreadPriority::Normal, base::ThreadPriority::Background}) {
    const bool background = priority == base::ThreadPriority::Background;
    SCOPED_TRACE(background ? "background" : "normal");
    const std::vector<pid_t> before = testsupport::kernel_thread_ids();
    MonitorHandle h = spawn_monitor(testsupport::free_port(), base::system_clock(), priority);
    ASSERT_TRUE(h.has_thread());
    const auto threads = testsupport::kernel_threads_named("plimo-monitor", before);
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0].nice, background ? std::min(19, normal + base::kBackgroundNiceStep) : normal);
    h.stop();
  }
}

// liblo's oscsend is a sender we did not write.
TEST_F(MonitorLoopback, OscsendReachesTheMonitor) {
  if (std::system("command -v oscsend >/dev/null 2>&1") != 0) GTEST_SKIP() << "oscsend not installed";
  const std::uint16_t port = free_port();
  // Bound before it returns: nothing sent from here on is lost.
  MonitorHandle h = spawn_monitor(port);
  ASSERT_TRUE(h.has_thread());
  const std::string p = std::to_string(port);
  ASSERT_EQ(run_child({"oscsend", "127.0.0.1", p, "/VMC/Ext/Bone/Pos", "sfffffff", "Hips", "0", "1.25", "0", "0", "0",
                       "0", "1"}),
            0);
  ASSERT_EQ(run_child({"oscsend", "127.0.0.1", p, "/VMC/Ext/Blend/Val", "sf", "jawOpen", "0.5"}), 0);
  ASSERT_EQ(
      run_child({"oscsend", "127.0.0.1", p, "/VMC/Ext/Tra/Pos", "sfffffff", "T1", "1", "2", "3", "0", "0", "0", "1"}),
      0);
  ASSERT_EQ(run_child({"oscsend", "127.0.0.1", p, "/custom", "is", "7", "x"}), 0);
  MonitorStats v = wait_for(h.state(), [&](const MonitorStats& s) { return s.datagrams >= 4; });
  ASSERT_EQ(v.datagrams, 4u);
  EXPECT_EQ(v.port, port);
  EXPECT_FALSE(v.error);
  EXPECT_FLOAT_EQ(v.bones["Hips"].py, 1.25f);
  EXPECT_EQ(v.bones["Hips"].count, 1u);
  EXPECT_FLOAT_EQ(v.blends["jawOpen"], 0.5f);
  EXPECT_EQ(v.trackers["T1"], (std::array<float, 3>{1, 2, 3}));
  EXPECT_EQ(v.addresses["/custom"], 1u);
  EXPECT_EQ(v.malformed, 0u);
  ASSERT_FALSE(v.packets.empty());
  EXPECT_EQ(v.packets.back().first, "/custom");
  EXPECT_EQ(v.packets.back().messages, 1u);
  EXPECT_EQ(v.packets.back().from.ip_string(), "127.0.0.1");
  EXPECT_TRUE(v.last_packet);

  // The receive time-out lets it see the flag: a receive without one would wait here for good.
  const auto t = std::chrono::steady_clock::now();
  h.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t, 30s);
}

// Our test signal and the monitor on one manual clock: exact frame times, so the rate and the
// gaps are known, and holding frames back must show as a stutter.
TEST_F(MonitorLoopback, TestSignalRatesAndAStutterWhenFramesAreHeldBack) {
  base::ManualClock clock;
  const std::uint16_t port = free_port();
  MonitorHandle monitor = spawn_monitor(port, clock);
  ASSERT_TRUE(monitor.has_thread());

  const base::Nanos period = vmc::test_signal_interval(60.0f);
  auto signal = vmc::spawn_test_signal(platform::SocketAddr::v4_loopback(port), 60.0f, clock);
  ASSERT_TRUE(signal);
  // The sender sleeps on the manual clock: keep time moving until it has seen the flag. Runs on
  // every exit, so a failed assertion ends the test instead of hanging it in the join.
  struct StopSignal {
    StopSignal(base::ManualClock& c, vmc::TestSignalHandle& h, base::Nanos p) : clock(c), handle(h), period(p) {}
    base::ManualClock& clock;
    vmc::TestSignalHandle& handle;
    base::Nanos period;
    ~StopSignal() {
      std::atomic<bool> stopped{false};
      std::thread stopper([&] {
        handle.stop();
        stopped = true;
      });
      while (!stopped) {
        clock.advance(period);
        std::this_thread::sleep_for(1ms);
      }
      stopper.join();
    }
  };
  std::optional<StopSignal> stop_signal;
  stop_signal.emplace(clock, *signal, period);
  // Waits until the sender sleeps for the `sleeps`-th time and the monitor holds `frames` frames.
  auto settle = [&](unsigned long sleeps, unsigned long frames) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (clock.sleeps() < sleeps && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    ASSERT_EQ(clock.sleeps(), sleeps);
    auto v = wait_for(monitor.state(), [&](const MonitorStats& s) { return s.datagrams >= 3 * frames; });
    ASSERT_EQ(v.datagrams, 3 * frames);
  };
  unsigned long sleeps = 1, frames = 1;
  settle(sleeps, frames);
  for (int i = 0; i < 70; ++i) {
    clock.advance(period);
    settle(++sleeps, ++frames);
  }
  MonitorStats v = monitor_stats_view(monitor.state());
  EXPECT_NEAR(v.pps, 180.0f, 4.0f);
  EXPECT_NEAR(v.frame_gap_ms, 16.6667f, 0.001f);
  EXPECT_NEAR(v.frame_gap_max_ms, 16.6667f, 0.001f);
  EXPECT_EQ(v.stutters, 0u);
  EXPECT_EQ(v.bones.size(), 20u);
  EXPECT_EQ(v.blends.size(), 52u);
  EXPECT_EQ(v.malformed, 0u);
  EXPECT_EQ(v.packets.back().size, 1384u);

  // Hold five frames back: the sender then sends the due frame and, to catch up, one more at
  // once, before it sleeps again.
  clock.advance(5 * period);
  frames += 2;
  settle(++sleeps, frames);
  v = monitor_stats_view(monitor.state());
  EXPECT_EQ(v.stutters, 1u);
  EXPECT_NEAR(v.frame_gap_max_ms, 83.3333f, 0.001f);

  stop_signal.reset();
  monitor.stop();
  EXPECT_FALSE(monitor_stats_view(monitor.state()).error);
}

// The same pair on the real clock: the rate the monitor reports is the one sent.
TEST_F(MonitorLoopback, RealTimeRateOfTheTestSignal) {
  const std::uint16_t port = free_port();
  MonitorHandle monitor = spawn_monitor(port);
  ASSERT_TRUE(monitor.has_thread());
  auto signal = vmc::spawn_test_signal(platform::SocketAddr::v4_loopback(port), 60.0f);
  ASSERT_TRUE(signal);
  auto v = wait_for(
      monitor.state(), [](const MonitorStats& s) { return s.pps > 0; }, 30000ms);
  ASSERT_GT(v.pps, 0.0f);
  // The first window also holds the time before the signal started: judge the rate by one that
  // opened after it, i.e. once well over a second of frames has come on top.
  const std::uint64_t seen = v.datagrams;
  v = wait_for(
      monitor.state(), [&](const MonitorStats& s) { return s.datagrams >= seen + 3 * 60 * 2; }, 30000ms);
  signal->stop();
  monitor.stop();
  // Loose bounds: a busy machine delays frames, but the order of magnitude must hold.
  EXPECT_GT(v.pps, 100.0f);
  EXPECT_LT(v.pps, 260.0f);
  EXPECT_GT(v.frame_gap_ms, 10.0f);
  EXPECT_LT(v.frame_gap_ms, 40.0f);
}

TEST_F(MonitorLoopback, PortInUseEndsWithTheBindText) {
  auto holder = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
  ASSERT_TRUE(holder);
  const std::uint16_t port = holder->local_addr()->port();
  MonitorHandle h = spawn_monitor(port);
  auto v = wait_for(h.state(), [](const MonitorStats& s) { return s.error.has_value(); });
  ASSERT_TRUE(v.error);
  EXPECT_EQ(*v.error, "포트 " + std::to_string(port) + "을(를) 다른 프로그램이 쓰고 있어요");
  EXPECT_EQ(v.port, port);
  // Refused before it returns: no thread listens.
  EXPECT_FALSE(h.has_thread());
  h.stop();

  std::ostringstream out;
  const auto start = std::chrono::steady_clock::now();
  auto r = run_monitor_task(port, out, [] { return false; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), *v.error);
  // It ends by itself: the stop request here never comes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Nothing said to listen: only the error comes back.
  EXPECT_EQ(out.str(), "");
}

TEST_F(MonitorLoopback, TaskPrintsALineEverySecondUntilStopped) {
  const std::uint16_t port = free_port();
  std::ostringstream out;
  int polls = 0;
  auto r = run_monitor_task(port, out, [&] { return ++polls > 2; });
  ASSERT_TRUE(r) << r.error();
  std::istringstream lines(out.str());
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "UDP " + std::to_string(port) + "에서 받는 중이에요. 멈추려면 Ctrl+C를 누르세요");
  EXPECT_EQ(got[1], monitor_status_line(MonitorStats{}));
  EXPECT_EQ(got[2], got[1]);
}

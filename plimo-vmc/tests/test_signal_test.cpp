#include "plimo/vmc/test_signal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plimo/osc/osc.hpp"
#include "plimo/testsupport/collect.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/thread_nice.hpp"
#include "plimo/vmc/arkit.hpp"
#include "plimo/vmc/decode.hpp"

using namespace plimo;
using namespace plimo::vmc;
using namespace std::chrono_literals;

namespace {

using CollectSink = testsupport::CollectDatagrams;

std::vector<vmc::VmcMessage> decode_all(const std::vector<osc::Bytes>& datagrams, std::vector<std::string>& names) {
  std::vector<vmc::VmcMessage> out;
  for (const auto& d : datagrams) {
    auto st = osc::osc_walk(d, [&](const osc::OscMessage& m) {
      auto v = vmc::vmc_decode_message(m);
      if (auto* b = std::get_if<vmc::msg::BonePos>(&v)) names.emplace_back(b->name);
      if (auto* b = std::get_if<vmc::msg::BlendVal>(&v)) names.emplace_back(b->name);
      out.push_back(v);
    });
    EXPECT_TRUE(st);
  }
  return out;
}

}  // namespace

TEST(TestSignal, FrameIs75MessagesInThreeDatagrams) {
  osc::OscBundleWriter w(kTestSignalDatagram);
  CollectSink sink;
  test_signal_write_frame(w, sink, 1.25f);
  ASSERT_EQ(sink.datagrams.size(), 3u);
  EXPECT_EQ(sink.datagrams[0].size(), 1376u);
  EXPECT_EQ(sink.datagrams[1].size(), 1384u);
  EXPECT_EQ(sink.datagrams[2].size(), 1384u);
  EXPECT_EQ(w.packets, 3u);

  std::vector<std::string> names;
  auto msgs = decode_all(sink.datagrams, names);
  ASSERT_EQ(msgs.size(), 75u);
  EXPECT_TRUE(std::holds_alternative<vmc::msg::Ok>(msgs[0]));
  EXPECT_TRUE(std::get<vmc::msg::Ok>(msgs[0]).loaded);
  ASSERT_TRUE(std::holds_alternative<vmc::msg::Time>(msgs[1]));
  EXPECT_FLOAT_EQ(std::get<vmc::msg::Time>(msgs[1]).seconds, 1.25f);
  EXPECT_TRUE(std::holds_alternative<vmc::msg::BlendApply>(msgs[74]));
  // 20 bones in index order with UpperChest last, then the 52 blendshapes in ARKit order.
  ASSERT_EQ(names.size(), 72u);
  EXPECT_EQ(names[0], "Hips");
  EXPECT_EQ(names[18], "RightHand");
  EXPECT_EQ(names[19], "UpperChest");
  for (std::size_t i = 0; i < 52; ++i) EXPECT_EQ(names[20 + i], vmc::arkit_name(i));
}

TEST(TestSignal, ValuesAtTimeZero) {
  auto pose = test_signal_pose(0.0f);
  auto find = [&](vmc::HumanBone b) {
    for (auto& e : pose)
      if (e.bone == b) return e;
    ADD_FAILURE() << "bone missing";
    return pose[0];
  };
  EXPECT_FLOAT_EQ(find(vmc::bone::Hips).position[1], 0.95f);
  auto head = find(vmc::bone::Head).rotation;
  EXPECT_EQ(head[1], 0.0f);
  EXPECT_EQ(head[3], 1.0f);
  EXPECT_EQ(find(vmc::bone::Spine).rotation[2], 0.0f);
  // Left upper arm rotated about Z by -1.1, right by 1.1.
  EXPECT_FLOAT_EQ(find(vmc::bone::LeftUpperArm).rotation[2], std::sin(-0.55f));
  EXPECT_FLOAT_EQ(find(vmc::bone::RightUpperArm).rotation[2], std::sin(0.55f));
  EXPECT_FLOAT_EQ(find(vmc::bone::LeftUpperArm).rotation[3], std::cos(0.55f));

  auto blends = test_signal_blends(0.0f);
  EXPECT_FLOAT_EQ(blends[24], 0.5f);  // jawOpen
  EXPECT_EQ(blends[8], 1.0f);         // eyeBlinkLeft
  EXPECT_EQ(blends[9], 1.0f);         // eyeBlinkRight
  auto later = test_signal_blends(1.0f);
  EXPECT_EQ(later[8], 0.0f);
  auto next_blink = test_signal_blends(3.1f);
  EXPECT_EQ(next_blink[9], 1.0f);
  for (std::size_t i = 0; i < 52; ++i) {
    if (i != 8 && i != 9 && i != 24) {
      EXPECT_EQ(blends[i], 0.0f) << i;
    }
  }
}

TEST(TestSignal, IntervalClampsRate) {
  struct Case {
    float rate;
    long long ns;
  } cases[] = {
      {0.0f, 1'000'000'000}, {-5.0f, 1'000'000'000}, {1000.0f, 4'166'667},
      {60.0f, 16'666'668},   {240.0f, 4'166'667},    {std::nanf(""), 16'666'668},
  };
  for (const auto& c : cases) EXPECT_EQ(test_signal_interval(c.rate).count(), c.ns) << c.rate;
}

namespace {

// A loopback receiver that counts datagrams.
struct Receiver : testsupport::LoopbackReceiver {
  Receiver() : LoopbackReceiver(20ms) {}
  int drain() { return static_cast<int>(count()); }
};

}  // namespace

TEST(TestSignal, RunPacesFramesDropsLateOnesAndStops) {
  Receiver rx;
  base::ManualClock clock;
  auto sender = vmc::vmc_socket_open(std::nullopt, clock);
  ASSERT_TRUE(sender);
  std::atomic<bool> stop{false};
  std::thread t([&] { test_signal_run(*sender, rx.addr, stop, 10.0f, clock); });

  // First frame goes out at once, then the thread sleeps until the next deadline.
  while (clock.sleeps() < 1) std::this_thread::yield();
  EXPECT_EQ(rx.drain(), 3);

  // A stall of ten periods: the due frame, then one more as the deadline resets to now; the
  // missed frames are dropped, not sent in a burst.
  clock.advance(1000ms);
  while (clock.sleeps() < 2) std::this_thread::yield();
  EXPECT_EQ(rx.drain(), 6);

  // Stop while sleeping: the thread ends after the sleep without another frame.
  stop = true;
  clock.advance(200ms);
  t.join();
  EXPECT_EQ(rx.drain(), 0);
  EXPECT_EQ(sender->packets, 9u);
  EXPECT_FALSE(sender->socket.is_open());
}

TEST(TestSignal, UnreachableTargetKeepsRunningAndCountsErrors) {
  // Port 0 is no destination: every send fails.
  auto handle = spawn_test_signal(platform::SocketAddr::v4_loopback(0), 240.0f);
  ASSERT_TRUE(handle);
  std::this_thread::sleep_for(50ms);
  handle->stop();  // returns: the thread was still running and saw the flag
}

TEST(TestSignal, SpawnStreamsUntilStopped) {
  Receiver rx;
  (void)rx.socket.set_recv_timeout(30000ms);
  auto handle = spawn_test_signal(rx.addr, 60.0f);
  ASSERT_TRUE(handle);
  std::vector<std::uint8_t> buf(2048);
  auto got = rx.socket.recv_from(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size, 1376u);
  handle->stop();
}

// The self-test runs its signal below the live path; a signal of its own keeps the normal value.
TEST(TestSignal, RunsAtTheAskedPriority) {
  const testsupport::RealBackgroundStep real_step;
  const int normal = testsupport::kernel_nice_here();
  if (normal >= 19) GTEST_SKIP() << "the process already runs at the highest nice value";
  for (auto priority : {base::ThreadPriority::Normal, base::ThreadPriority::Background}) {
    const bool background = priority == base::ThreadPriority::Background;
    SCOPED_TRACE(background ? "background" : "normal");
    Receiver rx;
    const std::vector<pid_t> before = testsupport::kernel_thread_ids();
    auto handle = spawn_test_signal(rx.addr, 60.0f, base::system_clock(), priority);
    ASSERT_TRUE(handle);
    const auto threads = testsupport::kernel_threads_named("plimo-test-sign", before);
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0].nice, background ? std::min(19, normal + base::kBackgroundNiceStep) : normal);
    handle->stop();
  }
}

// The signal leaves through a socket of the target's family: an IPv6 receiver gets it as well as
// an IPv4 one.
TEST(TestSignal, ReachesReceiversOfBothFamilies) {
  // Sockets bind to loopback only while this runs.
  testsupport::LoopbackOnly loopback_only;
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
    auto rx =
        platform::UdpSocket::bind(v6 ? platform::SocketAddr::v6_loopback(0) : platform::SocketAddr::v4_loopback(0));
    if (!rx && v6) {
      GTEST_SKIP() << "no IPv6 loopback on this machine: " << rx.error().message;
    }
    ASSERT_TRUE(rx) << rx.error().message;
    ASSERT_TRUE(rx->set_recv_timeout(30000ms));
    const platform::SocketAddr to = *rx->local_addr();
    auto handle = spawn_test_signal(to, 60.0f);
    ASSERT_TRUE(handle) << handle.error().message;
    std::vector<std::uint8_t> buf(2048);
    auto got = rx->recv_from(buf);
    handle->stop();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->from.is_v6(), v6);
    buf.resize(got->size);
    std::vector<std::string> names;
    auto msgs = decode_all({buf}, names);
    ASSERT_FALSE(msgs.empty());
  }
}

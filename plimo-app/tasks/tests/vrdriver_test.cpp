/*
 * Exercises the VR driver commands and the eye-height measurement over real loopback UDP. Commands
 * go to a socket that plays the driver, and the tests check what arrives there or, for refused
 * values, that nothing does. The measurement listens on a port that a feeder thread fills with VMC
 * frames. Where the measurement runs on a manual clock, the count of clock readings tells the test
 * when the queued datagrams have been taken in, and only then is time moved on. The eye task joins
 * both halves: it measures, divides the target by the height and sends the result as a scale.
 */
#include "plimo/app/tasks/vrdriver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/vmc/sender.hpp"

using namespace plimo;
using namespace plimo::app;
using namespace std::chrono_literals;

namespace {

// Gives each test its own socket in the driver's role, on a port the system picks, so that tests
// do not depend on a fixed port being free.
class VrDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
    ASSERT_TRUE(s);
    driver_ = std::move(*s);
    ASSERT_TRUE(driver_.set_recv_timeout(1000ms));
    driver_addr_ = *driver_.local_addr();
  }
  // The next datagram the stand-in driver gets, or none within `wait`.
  std::optional<osc::Bytes> receive(std::chrono::milliseconds wait = 1000ms) {
    (void)driver_.set_recv_timeout(wait);
    std::vector<std::uint8_t> buf(2048);
    auto got = driver_.recv_from(buf);
    // A timeout and a failed receive both come back as nothing. Tests that expect silence pass a
    // short wait, since they always sit it out in full.
    if (!got) return std::nullopt;
    EXPECT_EQ(got->from.ip_string(), "127.0.0.1");
    return osc::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size));
  }

  platform::UdpSocket driver_;
  platform::SocketAddr driver_addr_;

 private:
  testsupport::LoopbackOnly loopback_only_;
};

using testsupport::free_port;

// Sends VMC frames to a port every 10 ms until stopped: a stand-in for our own VMC output. It
// counts the frames and datagrams it sent.
class VmcFeeder {
 public:
  using Frame = std::function<void(osc::OscBundleWriter&, osc::DatagramSink&)>;
  // The thread opens its own socket and holds its own copy of frame, but whatever the frame
  // function captured by reference must outlive the feeder.
  VmcFeeder(std::uint16_t port, Frame frame) {
    thread_ = std::thread([this, port, frame] {
      auto sender = vmc::vmc_socket_open();
      // Without a socket no frame is ever counted, so the wait in measure runs into its time limit
      // and fails the test there.
      if (!sender) return;
      vmc::VmcTargetSink target(*sender, platform::SocketAddr::v4_loopback(port));
      // Counts datagrams apart from frames, because one frame may send several: the junk test
      // sends one of its own before the bundle goes out.
      Counting sink(target, datagrams_);
      osc::OscBundleWriter w(1400);
      while (!stop_) {
        w.begin_frame();
        frame(w, sink);
        w.end_frame(sink);
        // Raised only after end_frame, so a counted frame has been handed over completely.
        ++frames_;
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  // The thread uses this object's counters and stop flag, so it has to be joined before they are
  // destroyed.
  ~VmcFeeder() { stop(); }
  // May be called more than once, as measure does before the destructor runs. After it returns,
  // both counters are final.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t frames() const { return frames_.load(); }
  std::uint64_t datagrams() const { return datagrams_.load(); }

 private:
  struct Counting final : osc::DatagramSink {
    Counting(osc::DatagramSink& to, std::atomic<std::uint64_t>& n) : to(to), n(n) {}
    void send(osc::ByteView d) override {
      // Sends before counting: a datagram that shows in the count has already left.
      to.send(d);
      ++n;
    }
    osc::DatagramSink& to;
    std::atomic<std::uint64_t>& n;
  };
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> datagrams_{0};
  std::thread thread_;
};

// The default rotation is the identity quaternion in x, y, z, w order, so a bone without one
// merely shifts what hangs on it.
void bone(osc::OscBundleWriter& w, osc::DatagramSink& sink, std::string_view name, std::array<float, 3> p,
          std::array<float, 4> r = {0, 0, 0, 1}) {
  vmc::vmc_write_pose(w, vmc::kVmcBonePos, name, p, r, sink);
}

// The measurement's manual clock, counting its readings: the measurement reads it once before
// every receive.
class CountingClock final : public base::Clock {
 public:
  base::MonoTime now() const override {
    ++reads_;
    return inner_.now();
  }
  // Passed on without counting, because measure reasons about readings alone.
  void sleep_until(base::MonoTime deadline) override { inner_.sleep_until(deadline); }
  void advance(base::Nanos d) { inner_.advance(d); }
  std::uint64_t reads() const { return reads_.load(); }

 private:
  base::ManualClock inner_;
  // Mutable because now() is const, atomic because the measuring thread raises it while the test
  // thread polls it.
  mutable std::atomic<std::uint64_t> reads_{0};
};

// Runs the measurement on a manual clock, lets the feeder's frames reach it, then ends its window.
base::Result<float, std::string> measure(std::uint16_t port, VmcFeeder::Frame frame) {
  CountingClock clock;
  // Only a starting value. The thread overwrites it, and it is read after the join, so no lock is
  // needed.
  base::Result<float, std::string> result = base::unexpected(std::string("not run"));
  std::thread t([&] { result = vrdriver_eye_height(port, clock); });
  {
    VmcFeeder feed(port, frame);
    // The first reading comes once the port is bound: what is sent from then on waits for it.
    EXPECT_TRUE(testsupport::wait_until([&] { return clock.reads() > 0; }, 30s));
    // Frames sent before the port was bound are lost, so progress is counted from this point on.
    const std::uint64_t frames = feed.frames(), datagrams = feed.datagrams();
    // Two frames, not one: the next to finish may have begun before the count was taken, while the
    // second lies wholly after it. From 5, frame 6 may be half sent already, but frame 7 starts
    // later.
    EXPECT_TRUE(testsupport::wait_until([&] { return feed.frames() >= frames + 2; }, 30s));
    // Sending has to end before the sum below, otherwise the number of waiting datagrams would
    // keep growing.
    feed.stop();
    // Each receive takes one waiting datagram (or waits in vain once none is left) and is followed
    // by a reading: more readings than datagrams could wait, and every one was taken in.
    const std::uint64_t waiting = feed.datagrams() - datagrams + 1;
    const std::uint64_t reads = clock.reads();
    EXPECT_TRUE(testsupport::wait_until([&] { return clock.reads() >= reads + waiting + 2; }, 60s));
    // The manual clock has stood still until here, so the window cannot close early however slowly
    // the machine runs.
    clock.advance(1s);
    t.join();
  }
  return result;
}

}  // namespace

// Both ends of the range, 0.2 and 5, are themselves allowed.
TEST_F(VrDriver, ScaleSendsOneMessageWithinRange) {
  for (float v : {0.2f, 5.0f, 1.25f}) {
    ASSERT_TRUE(vrdriver_scale(driver_addr_, v));
    auto d = receive();
    ASSERT_TRUE(d);
    ASSERT_EQ(d->size(), 24u);  // 16 address, 4 tags, 4 value
    // OSC ends strings with a null and pads them to a multiple of four: 14 characters become 16
    // bytes, and the two of the tags become 4. The explicit lengths keep those nulls in the
    // expected strings.
    EXPECT_EQ(std::string(d->begin(), d->begin() + 16), std::string("/PlimoVR/Scale\0\0", 16));
    EXPECT_EQ(std::string(d->begin() + 16, d->begin() + 20), std::string(",f\0\0", 4));
    auto m = osc::osc_parse_message(*d);
    ASSERT_TRUE(m);
    osc::OscArgReader r(*m);
    auto a = osc::osc_next_arg(r);
    // Two layers: the outer one is empty when no argument is left, the inner one holds the
    // argument or a decoding error.
    ASSERT_TRUE(a && *a);
    EXPECT_EQ(std::get<osc::OscFloat>(**a).v, v);
  }
}

TEST_F(VrDriver, ScaleOutOfRangeSendsNothing) {
  // Just outside either end, then values a careless comparison lets through: NaN is neither below
  // 0.2 nor above 5.
  for (float v : {0.19f, 5.01f, std::nanf(""), -1.0f, INFINITY}) {
    auto st = vrdriver_scale(driver_addr_, v);
    ASSERT_FALSE(st) << v;
    EXPECT_EQ(st.error(), "배율은 0.2~5 사이여야 해요");
  }
  // One wait serves for the whole loop, as a datagram from an earlier round would still be queued.
  EXPECT_FALSE(receive(150ms));
}

// The first case has both names wrong and expects the text about the hand, which fixes the order
// of the checks. The others show that names must match exactly: letter case and a trailing space
// count.
TEST_F(VrDriver, ButtonChecksHandFirstThenButton) {
  struct Case {
    const char* hand;
    const char* button;
    const char* error;
  } cases[] = {
      {"Left", "nope", "손은 left, right, both 중 하나예요"},
      {"", "trigger", "손은 left, right, both 중 하나예요"},
      {"left ", "trigger", "손은 left, right, both 중 하나예요"},
      {"right", "Trigger", "버튼은 trigger, grip, menu, system, trackpad 중 하나예요"},
      {"both", "", "버튼은 trigger, grip, menu, system, trackpad 중 하나예요"},
  };
  for (const auto& c : cases) {
    auto st = vrdriver_button(driver_addr_, c.hand, c.button, true);
    ASSERT_FALSE(st) << c.hand << "/" << c.button;
    EXPECT_EQ(st.error(), c.error);
  }
  EXPECT_FALSE(receive(150ms));
}

TEST_F(VrDriver, ButtonMessage) {
  struct Case {
    const char* hand;
    const char* button;
    bool pressed;
  } cases[] = {{"both", "trackpad", true},
               {"left", "trigger", false},
               {"right", "system", true},
               {"left", "grip", true},
               {"right", "menu", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(vrdriver_button(driver_addr_, c.hand, c.button, c.pressed));
    auto d = receive();
    ASSERT_TRUE(d);
    auto m = osc::osc_parse_message(*d);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->address, "/PlimoVR/Button");
    EXPECT_EQ(m->type_tags, "ssi");
    osc::OscArgReader r(*m);
    EXPECT_EQ(std::get<osc::OscString>(**osc::osc_next_arg(r)).v, c.hand);
    EXPECT_EQ(std::get<osc::OscString>(**osc::osc_next_arg(r)).v, c.button);
    EXPECT_EQ(std::get<osc::OscInt>(**osc::osc_next_arg(r)).v, c.pressed ? 1 : 0);
    EXPECT_FALSE(osc::osc_next_arg(r));
  }
}

TEST_F(VrDriver, SendFailureIsReturned) {
  // Port 0 is no destination.
  auto st = vrdriver_scale(platform::SocketAddr::v4_loopback(0), 1.0f);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().empty());
}

// Each command leaves through a socket of the driver address's family.
TEST_F(VrDriver, CommandsReachADriverOfEitherFamily) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
    auto rx =
        platform::UdpSocket::bind(v6 ? platform::SocketAddr::v6_loopback(0) : platform::SocketAddr::v4_loopback(0));
    // Only IPv6 may be missing from a machine. The IPv4 round comes first, so it has already been
    // checked when this skips the rest.
    if (!rx && v6) GTEST_SKIP() << "no IPv6 loopback on this machine: " << rx.error().message;
    ASSERT_TRUE(rx) << rx.error().message;
    ASSERT_TRUE(rx->set_recv_timeout(2000ms));
    const platform::SocketAddr at = *rx->local_addr();
    auto scale = vrdriver_scale(at, 1.5f);
    ASSERT_TRUE(scale) << scale.error();
    auto button = vrdriver_button(at, "left", "grip", true);
    ASSERT_TRUE(button) << button.error();
    // Both commands were sent before this reads anything, so it also expects them to arrive in the
    // order they were sent.
    for (std::string_view address : {"/PlimoVR/Scale", "/PlimoVR/Button"}) {
      std::vector<std::uint8_t> buf(2048);
      auto got = rx->recv_from(buf);
      ASSERT_TRUE(got) << address;
      EXPECT_EQ(got->from.ip_string(), v6 ? "::1" : "127.0.0.1");
      auto m = osc::osc_parse_message(osc::ByteView(buf.data(), got->size));
      ASSERT_TRUE(m);
      EXPECT_EQ(m->address, address);
    }
  }
}

TEST_F(VrDriver, TasksPrintTheirLines) {
  std::ostringstream out;
  ASSERT_TRUE(run_vr_scale(driver_addr_, 1.5f, out));
  ASSERT_TRUE(receive());
  ASSERT_TRUE(run_vr_button(driver_addr_, "both", "trackpad", 1, out));
  ASSERT_TRUE(receive());
  ASSERT_TRUE(run_vr_button(driver_addr_, "left", "grip", 0, out));
  ASSERT_TRUE(receive());
  ASSERT_TRUE(run_vr_scale(driver_addr_, 2.0f, out));
  ASSERT_TRUE(receive());
  EXPECT_EQ(out.str(), "배율 1.5\n버튼 both trackpad 1\n버튼 left grip 0\n배율 2\n");

  auto bad = run_vr_scale(driver_addr_, 9.0f, out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "배율은 0.2~5 사이여야 해요");
  // A refused scale must leave the output as it was, without a line for a command that was not
  // sent.
  EXPECT_EQ(out.str().size(), std::string("배율 1.5\n버튼 both trackpad 1\n버튼 left grip 0\n배율 2\n").size());
}

// A state other than 0 counts as pressed and becomes 1 both on the wire and in the printed line: 2
// and 255 give 1.
TEST_F(VrDriver, ButtonTaskPrintsTheStateItSends) {
  struct Case {
    std::uint8_t state;
    int sent;
  } cases[] = {{0, 0}, {1, 1}, {2, 1}, {255, 1}};
  for (const auto& c : cases) {
    std::ostringstream out;
    ASSERT_TRUE(run_vr_button(driver_addr_, "right", "menu", c.state, out));
    auto d = receive();
    ASSERT_TRUE(d);
    auto m = osc::osc_parse_message(*d);
    ASSERT_TRUE(m);
    osc::OscArgReader r(*m);
    (void)osc::osc_next_arg(r);
    (void)osc::osc_next_arg(r);
    EXPECT_EQ(std::get<osc::OscInt>(**osc::osc_next_arg(r)).v, c.sent) << int(c.state);
    EXPECT_EQ(out.str(), "버튼 right menu " + std::to_string(c.sent) + "\n") << int(c.state);
  }
}

TEST_F(VrDriver, EyeHeightFromAHeadBoneAlone) {
  auto eye = measure(free_port(), [](auto& w, auto& sink) { bone(w, sink, "Head", {0, 1.6f, 0}); });
  ASSERT_TRUE(eye) << eye.error();
  // The eyes are taken to be 0.08 above the head bone: 1.6 + 0.08.
  EXPECT_FLOAT_EQ(*eye, 1.68f);
}

TEST_F(VrDriver, EyeHeightThroughTheSkeletonAndTheRootTransform) {
  // Head 0.6 above Hips at 1.0; the root is turned 60 degrees about Z and raised 0.5.
  const float half = 30.0f * 3.14159265f / 180.0f;
  auto eye = measure(free_port(), [&](auto& w, auto& sink) {
    bone(w, sink, "Hips", {0, 1.0f, 0});
    bone(w, sink, "Head", {0, 0.6f, 0});
    // A name outside the skeleton. Were it taken in, its 50 would throw the height far off.
    bone(w, sink, "NotABone", {0, 50.0f, 0});
    vmc::vmc_write_pose(w, vmc::kVmcRootPos, "root", {0, 0.5f, 0}, {0, 0, std::sin(half), std::cos(half)}, sink);
  });
  ASSERT_TRUE(eye) << eye.error();
  // Hips and Head add up to 1.6 along Y. Turning that by 60 degrees leaves cos 60 = 0.5 of it,
  // 0.8, and the root's 0.5 and the eye offset of 0.08 bring it to 1.38.
  EXPECT_NEAR(*eye, 1.6f * 0.5f + 0.5f + 0.08f, 1e-5f);
}

// A lower-case "head" is not the Head bone, and Hips alone gives no height, so the measurement
// ends in an error that names the port.
TEST_F(VrDriver, EyeHeightNeedsHeadSpelledExactly) {
  const std::uint16_t port = free_port();
  auto eye = measure(port, [](auto& w, auto& sink) {
    bone(w, sink, "head", {0, 1.6f, 0});
    bone(w, sink, "Hips", {0, 1.0f, 0});
  });
  ASSERT_FALSE(eye);
  EXPECT_EQ(eye.error(), std::to_string(port) + " 포트에서 Head 본을 받지 못했어요");
}

TEST_F(VrDriver, EyeHeightIgnoresJunk) {
  const std::uint16_t port = free_port();
  auto eye = measure(port, [](auto& w, auto& sink) {
    // Begins like an OSC bundle but stops short of the 16 bytes a bundle header needs. It goes
    // straight to the sink, ahead of the good bundle in each frame, so a measurement that gave up
    // on a bad datagram would fail here.
    const std::uint8_t junk[] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 1, 2};
    sink.send(osc::ByteView(junk, sizeof junk));
    bone(w, sink, "Head", {0, 1.5f, 0});
  });
  ASSERT_TRUE(eye) << eye.error();
  EXPECT_FLOAT_EQ(*eye, 1.58f);
}

TEST_F(VrDriver, EyeHeightWithNothingArrivingTakesAboutOneSecond) {
  const std::uint16_t port = free_port();
  const auto start = std::chrono::steady_clock::now();
  // No clock is passed, so this runs in real time.
  auto eye = vrdriver_eye_height(port);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(eye);
  EXPECT_EQ(eye.error(), std::to_string(port) + " 포트에서 Head 본을 받지 못했어요");
  EXPECT_GE(took, 1000ms);
  // Far above the second on a busy machine; a wait without its deadline would never end.
  EXPECT_LT(took, 20s);
}

TEST_F(VrDriver, EyeHeightPortInUse) {
  auto holder = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
  ASSERT_TRUE(holder);
  auto eye = vrdriver_eye_height(holder->local_addr()->port());
  ASSERT_FALSE(eye);
  // The bind error must reach the caller with the system's own text, not turn into the one about a
  // missing Head bone.
  EXPECT_EQ(eye.error(), platform::sys_error(EADDRINUSE).message);
}

TEST_F(VrDriver, EyeTaskMeasuresThenSendsTheScale) {
  const std::uint16_t listen = free_port();
  std::ostringstream out;
  {
    // This measurement runs in real time, so the feeder keeps sending until the task has returned.
    VmcFeeder feed(listen, [](auto& w, auto& sink) { bone(w, sink, "Head", {0, 1.6f, 0}); });
    auto r = run_vr_eye(driver_addr_, 1.5f, listen, out);
    ASSERT_TRUE(r) << r.error();
  }
  // 1.5 / 1.68 is 0.89286. The line shows it rounded to three places, while the message below has
  // to carry the unrounded value.
  EXPECT_EQ(out.str(), "현재 눈 높이 1.680 m → 목표 1.5 m, 배율 0.893\n");
  auto d = receive();
  ASSERT_TRUE(d);
  auto m = osc::osc_parse_message(*d);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->address, "/PlimoVR/Scale");
  osc::OscArgReader r(*m);
  EXPECT_FLOAT_EQ(std::get<osc::OscFloat>(**osc::osc_next_arg(r)).v, 1.5f / 1.68f);
}

// Hands collected poses straight to the calculation, without sockets or a clock; the port number
// serves only for the error text.
TEST(VrEyeHeight, CoordinatesThatOverflowAreRefusedWithTheirOwnText) {
  // Still fits a float, whose largest value is about 3.4e38, but the sum of two does not and
  // becomes infinity.
  constexpr float big = 3.0e38f;
  struct Case {
    const char* what;
    core::Vec3 head;
    core::Vec3 hips;  // y 0: no Hips bone
    core::Quat root_rotation;
    core::Vec3 root_position;
  } cases[] = {
      {"head and root add up past float", {0, big, 0}, {0, 0, 0}, {0, 0, 0, 1}, {0, big, 0}},
      {"hips and head add up past float", {0, big, 0}, {0, big, 0}, {0, 0, 0, 1}, {0, 0, 0}},
      {"rotation squares past float", {0, 1.6f, 0}, {0, 0, 0}, {big, 0, 0, big}, {0, 0, 0}},
      {"infinity times zero", {big, 0, 0}, {0, 0, 0}, {0, 0, big, big}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VmcPoseCollector collected;
    // The Hips bone is left unset rather than set to zero, so those cases run on a skeleton with a
    // Head alone.
    if (c.hips.y != 0) collected.pose.set(vmc::bone::Hips, vmc::BonePose{0, 0, 0, 1, c.hips.x, c.hips.y, c.hips.z});
    collected.pose.set(vmc::bone::Head, vmc::BonePose{0, 0, 0, 1, c.head.x, c.head.y, c.head.z});
    collected.root_rotation = c.root_rotation;
    collected.root_position = c.root_position;
    auto eye = vrdriver_eye_height_from(collected, 39539);
    // The last case can end in NaN instead of infinity, as an overflowed square meets a zero
    // coordinate, so both have to be refused.
    ASSERT_FALSE(eye) << *eye;
    EXPECT_EQ(eye.error(), "39539 포트에서 받은 좌표가 너무 커서 눈 높이를 잴 수 없어요");
  }
  VmcPoseCollector none;
  auto missing = vrdriver_eye_height_from(none, 7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "7 포트에서 Head 본을 받지 못했어요");
}

TEST_F(VrDriver, EyeTaskRefusesOverflowingCoordinatesBeforeAnyScale) {
  const std::uint16_t listen = free_port();
  std::ostringstream out;
  // Declared outside the block so that the feeder is stopped before the result is checked.
  base::Status<std::string> r = base::Ok{};
  {
    VmcFeeder feed(listen, [](auto& w, auto& sink) {
      bone(w, sink, "Hips", {0, 3.0e38f, 0});
      bone(w, sink, "Head", {0, 3.0e38f, 0});
    });
    r = run_vr_eye(driver_addr_, 1.7f, listen, out);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::to_string(listen) + " 포트에서 받은 좌표가 너무 커서 눈 높이를 잴 수 없어요");
  EXPECT_EQ(out.str(), "");
  // The refusal has to come before the scale step: neither a printed line nor a datagram may
  // result.
  EXPECT_FALSE(receive(150ms));
}

TEST_F(VrDriver, EyeTaskRefusesAScaleOutOfRange) {
  const std::uint16_t listen = free_port();
  std::ostringstream out;
  base::Status<std::string> r = base::Ok{};
  {
    // Head at 0.1 plus the 0.08 offset puts the eyes at 0.18, and 1.7 / 0.18 is about 9.4.
    VmcFeeder feed(listen, [](auto& w, auto& sink) { bone(w, sink, "Head", {0, 0.1f, 0}); });
    r = run_vr_eye(driver_addr_, 1.7f, listen, out);  // 1.7 / 0.18: far above 5
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "배율은 0.2~5 사이여야 해요");
  // The measurement itself succeeded here, so the line with the height must not be printed until
  // the scale has been accepted.
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(receive(150ms));
}

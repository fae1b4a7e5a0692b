/*
 * Drives vrchat_send with hand-built actor states and checks the OSC tracker messages that come
 * out, and checks vrchat_euler_degrees on quaternions with known angles. The fixture points an
 * EngineState at a loopback receiver; a test changes the state, calls vrchat_send with a time of
 * its choosing and then drains the receiver. Since the time is an argument, pacing is tested
 * without sleeping. Sent-at stamps and packet counters live in the state, so successive calls on
 * one state affect each other. The closing test swaps the receiver for an external oscdump process
 * and compares the text it prints, which takes real waiting.
 */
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/publish.hpp"
#include "engine_test_util.hpp"
#include "plimo/testsupport/temp_dir.hpp"

extern char** environ;

namespace plimo::core {
namespace {

using namespace std::chrono_literals;
using namespace test;
using platform::SocketAddr;
using platform::UdpSocket;

// Frame times are offsets from this point. It lies well above the clock's zero, so an accidental
// use of zero would stand out.
const MonoTime kT0 = MonoTime{} + 500s;
constexpr float kHalfSqrt2 = 0.70710678f;

// Divides by 180/pi to get radians, then by 2, because a quaternion holds the half angle: 90
// degrees about Y gives h = 0.785 and {0, 0.7071, 0, 0.7071}. The axis is not normalised here, so
// pass one of unit length.
Quat axis_angle(float ax, float ay, float az, float degrees) {
  const float h = degrees / 57.29578f / 2.0f;
  return {ax * std::sin(h), ay * std::sin(h), az * std::sin(h), std::cos(h)};
}

// Hamilton product a·b with components in x, y, z, w order. Applied to a vector it turns by b
// first and then by a, so swapping the arguments changes the result.
Quat mul(const Quat& a, const Quat& b) {
  return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
          a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

// BonePose takes the rotation before the position. Both are relative to the parent bone, as the
// skeleton-space test shows.
vmc::BonePose bone_pose(const Quat& r, float px, float py, float pz) { return {r.x, r.y, r.z, r.w, px, py, pz}; }

// Each bone sits 0.01 × its index along x from its parent, unrotated.
vmc::HumanoidPose pose_with(std::initializer_list<vmc::HumanBone> bones) {
  vmc::HumanoidPose p;
  // The bone converts to its number, which gives different bones different offsets. A sum along x
  // then shows which ancestors were counted.
  for (auto b : bones) p.set(b, vmc::BonePose{0, 0, 0, 1, 0.01f * b, 0, 0});
  return p;
}

// Builds the expected address, for example tracker("1", "position") gives
// "/tracking/trackers/1/position".
std::string tracker(std::string_view name, std::string_view what) {
  return "/tracking/trackers/" + std::string(name) + "/" + std::string(what);
}

// Members are destroyed in reverse order, so the state with its sending socket goes before the
// receiver it sends to.
class EngineVrchatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works with a socket
    // that did not open.
    ASSERT_TRUE(open_loopback_vmc(state));
    state.vrchat_target = rx.addr;
    state.settings.vrchat.enabled = true;
    // Id 7 belongs to the second actor. Picking the first actor, or using the id as an index,
    // would therefore show up as a failure.
    state.settings.vrchat.actor = 7;
    state.actors.resize(2);
    state.actors[0].actor.id = 3;
    state.actors[0].pose = pose_with({vmc::bone::Hips});
    state.actors[1].actor.id = 7;
    state.actors[1].pose = pose_with({vmc::bone::Hips});
  }
  // Returns a reference so that tests can edit the chosen actor in place. It points into the
  // vector and is no longer valid once actors grows.
  ActorRuntime& vr() { return state.actors[1]; }

  LoopbackReceiver rx;
  EngineState state;
};

// Eighteen bones are set, yet nine trackers come out at two messages each. The remaining bones
// matter at most as parents or as fallbacks.
TEST_F(EngineVrchatTest, AllNineTrackersInOrderInOneDatagram) {
  using namespace vmc::bone;
  vr().pose =
      pose_with({Hips, Spine, Chest, UpperChest, Neck, Head, LeftUpperLeg, RightUpperLeg, LeftLowerLeg, RightLowerLeg,
                 LeftFoot, RightFoot, LeftUpperArm, RightUpperArm, LeftLowerArm, RightLowerArm, LeftHand, RightHand});
  vrchat_send(state, kT0);
  const auto datagrams = rx.drain();
  ASSERT_EQ(datagrams.size(), 1u);
  // The counter goes up per datagram, not per message: eighteen messages count as one packet.
  EXPECT_EQ(state.vmc.packets, 1u);
  const auto ms = messages(datagrams);
  std::vector<std::string> addresses;
  for (const auto& m : ms) {
    addresses.push_back(m.address);
    EXPECT_EQ(m.tags, "fff") << m.address;
    EXPECT_EQ(m.nums.size(), 3u) << m.address;
  }
  std::vector<std::string> want;
  // The numbered trackers come first and the head last, with position before rotation. Tracker k's
  // position is thus message 2(k - 1): index 2 for tracker 2, and index 16 for the head as the
  // ninth.
  for (const char* name : {"1", "2", "3", "4", "5", "6", "7", "8", "head"}) {
    want.push_back(tracker(name, "position"));
    want.push_back(tracker(name, "rotation"));
  }
  EXPECT_EQ(addresses, want);
  // Tracker 2 prefers Chest over UpperChest and Spine; positions are in skeleton space
  // (Hips + Spine + Chest offsets along x).
  EXPECT_NEAR(ms[2].nums[0], 0.01f * (Hips + Spine + Chest), 1e-6);
  // Head hangs under Neck, UpperChest, Chest, Spine and Hips.
  EXPECT_NEAR(ms[16].nums[0], 0.01f * (Hips + Spine + Chest + UpperChest + Neck + Head), 1e-5);
}

TEST_F(EngineVrchatTest, PositionsAndRotationsInSkeletonSpace) {
  // Hips turned 90° about Y carry the chest's local +x offset to -z.
  vmc::HumanoidPose p;
  p.set(vmc::bone::Hips, bone_pose(axis_angle(0, 1, 0, 90), 0.5f, 1.0f, -0.25f));
  // Quat{} is the identity, so the 90 degrees expected for tracker 2 further down can come only
  // from the hips.
  p.set(vmc::bone::Chest, bone_pose(Quat{}, 1.0f, 0, 0));
  vr().pose = p;
  vrchat_send(state, kT0);
  const auto ms = messages(rx.drain());
  // Trackers whose bones are absent are left out instead of being sent as zeros, so two bones give
  // four messages.
  ASSERT_EQ(ms.size(), 4u);
  EXPECT_EQ(ms[0].address, tracker("1", "position"));
  // The hips have no parent and their position goes out unchanged, which allows an exact
  // comparison. Tracker 2 is the result of a rotation and needs a tolerance.
  EXPECT_EQ(ms[0].nums, (std::vector<float>{0.5f, 1.0f, -0.25f}));
  EXPECT_EQ(ms[1].address, tracker("1", "rotation"));
  EXPECT_NEAR(ms[1].nums[0], 0, 1e-3);
  EXPECT_NEAR(ms[1].nums[1], 90, 1e-3);
  EXPECT_NEAR(ms[1].nums[2], 0, 1e-3);
  EXPECT_EQ(ms[2].address, tracker("2", "position"));
  // The chest's offset (1, 0, 0) becomes (0, 0, -1) under the hips' turn. Added to (0.5, 1, -0.25)
  // this gives (0.5, 1, -1.25).
  EXPECT_NEAR(ms[2].nums[0], 0.5f, 1e-5);
  EXPECT_NEAR(ms[2].nums[1], 1.0f, 1e-5);
  EXPECT_NEAR(ms[2].nums[2], -1.25f, 1e-5);
  EXPECT_EQ(ms[3].address, tracker("2", "rotation"));
  EXPECT_NEAR(ms[3].nums[1], 90, 1e-3);
}

TEST_F(EngineVrchatTest, ChestFallsBackToUpperChestThenSpine) {
  struct Case {
    std::initializer_list<vmc::HumanBone> bones;
    float want_x;  // skeleton-space x of the bone tracker 2 follows
  };
  using namespace vmc::bone;
  // A missing bone is skipped in the parent chain: without Chest, UpperChest hangs directly from
  // Spine. In the last case UpperChest is present but lies below Chest, so it adds nothing to
  // Chest's position. Hips has offset 0 and is left out of the sums.
  const Case cases[] = {
      {{Hips, Spine}, 0.01f * Spine},
      {{Hips, Spine, UpperChest}, 0.01f * (Spine + UpperChest)},
      {{Hips, Spine, UpperChest, Chest}, 0.01f * (Spine + Chest)},
  };
  MonoTime t = kT0;
  for (const auto& c : cases) {
    vr().pose = pose_with(c.bones);
    vrchat_send(state, t);
    // The cases share one actor and its sent-at stamp, so each frame must be at least 16 ms after
    // the one before or it would be held back.
    t += 20ms;
    const auto ms = messages(rx.drain());
    ASSERT_EQ(ms.size(), 4u);
    EXPECT_EQ(ms[2].address, tracker("2", "position"));
    EXPECT_NEAR(ms[2].nums[0], c.want_x, 1e-6);
  }
}

// One bad rotation must not hold back the whole frame. Bones that can still be worked out are
// sent, and those hanging below the bad one are dropped.
TEST_F(EngineVrchatTest, BonesThatDoNotAddUpToFiniteNumbersCountAsMissing) {
  using namespace vmc::bone;
  vmc::HumanoidPose p = pose_with({Hips, Spine, Chest, Head});
  // A zero-length rotation on Spine is finite itself but poisons everything below it.
  p.bones[Spine].rx = p.bones[Spine].ry = p.bones[Spine].rz = p.bones[Spine].rw = 0.0f;
  vr().pose = p;
  vrchat_send(state, kT0);
  const auto ms = messages(rx.drain());
  ASSERT_EQ(ms.size(), 2u);  // only Hips is left: Chest, Spine and Head are unusable
  EXPECT_EQ(ms[0].address, tracker("1", "position"));
  for (const auto& m : ms) {
    for (float v : m.nums) EXPECT_TRUE(std::isfinite(v)) << m.address;
  }
}

TEST_F(EngineVrchatTest, PacedToSixteenMilliseconds) {
  struct Step {
    Nanos at;
    bool sends;
  };
  // The wait is measured from the last frame actually sent. After the send at 20 ms, 35 ms is 15
  // ms later and too early, while 36 ms is exactly 16 ms later and goes out. A time before the
  // last send counts as not due.
  const Step steps[] = {
      {0ms, true},   {10ms, false}, {20ms, true}, {5ms, false},  // earlier than the last send
      {35ms, false}, {36ms, true},
  };
  std::uint64_t packets = 0;
  MonoTime last = kT0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    vrchat_send(state, kT0 + s.at);
    if (s.sends) {
      ++packets;
      last = kT0 + s.at;
    }
    EXPECT_EQ(state.vmc.packets, packets);
    // A refused call must leave the stamp alone. If it moved, a caller asking more often than
    // every 16 ms would keep pushing the next frame away.
    EXPECT_EQ(vr().vrchat_sent_at, last);
  }
  // Checks what really arrived against the counter: the sends at 0, 20 and 36 ms.
  EXPECT_EQ(rx.drain().size(), 3u);
}

TEST_F(EngineVrchatTest, WhoGetsSent) {
  struct Case {
    const char* name;
    void (*setup)(EngineState&);
    bool sends;
    // Kept apart from sends because the two can differ: a pose with no tracker bones stamps the
    // actor although no datagram leaves.
    bool stamps;  // vrchat_sent_at set
  };
  // The disabled actor is still sent, so actor.enabled plays no part here, whereas output_paused
  // and on_playback do stop the output. The lambdas capture nothing, which lets them convert to
  // the plain function pointer in Case.
  const Case cases[] = {
      {"plain", [](EngineState&) {}, true, true},
      {"disabled actor", [](EngineState& s) { s.actors[1].actor.enabled = false; }, true, true},
      {"paused", [](EngineState& s) { s.output_paused = true; }, false, false},
      {"on playback", [](EngineState& s) { s.actors[1].on_playback = true; }, false, false},
      {"no target", [](EngineState& s) { s.vrchat_target.reset(); }, false, false},
      {"no actor chosen", [](EngineState& s) { s.settings.vrchat.actor.reset(); }, false, false},
      {"unknown actor", [](EngineState& s) { s.settings.vrchat.actor = 99; }, false, false},
      {"no pose", [](EngineState& s) { s.actors[1].pose.reset(); }, false, false},
      {"no tracker bones", [](EngineState& s) { s.actors[1].pose = pose_with({vmc::bone::LeftHand}); }, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineState s;
    // The open socket is lent to a fresh state, so every case starts with no stamps and a packet
    // count of zero without opening another socket.
    s.vmc.socket = std::move(state.vmc.socket);
    s.vrchat_target = state.vrchat_target;
    s.settings.vrchat.actor = 7;
    s.actors.resize(2);
    s.actors[0].actor.id = 3;
    s.actors[0].pose = pose_with({vmc::bone::Hips});
    s.actors[1].actor.id = 7;
    s.actors[1].pose = pose_with({vmc::bone::Hips, vmc::bone::Head});
    c.setup(s);
    vrchat_send(s, kT0);
    EXPECT_EQ(s.vmc.packets, c.sends ? 1u : 0u);
    EXPECT_EQ(s.actors[1].vrchat_sent_at.has_value(), c.stamps);
    // Holds for the unknown id too: when the chosen actor is not found, no other one takes its
    // place.
    EXPECT_FALSE(s.actors[0].vrchat_sent_at);
    // Drained even when nothing is expected, so that a stray datagram fails its own case and not
    // the next.
    const auto ms = messages(rx.drain());
    EXPECT_EQ(ms.size(), c.sends ? 4u : 0u);
    // Hands the socket back for the next case. The checks above are EXPECTs, which do not return
    // early, so a failed one still gets here.
    state.vmc.socket = std::move(s.vmc.socket);
  }
}

TEST_F(EngineVrchatTest, SkipsAnActorOnPlaybackForALaterOneWithTheSameId) {
  // Copied before on_playback is set, so the twin stays live while the original is on playback.
  ActorRuntime twin = vr();
  twin.pose = pose_with({vmc::bone::Hips, vmc::bone::Head});
  vr().on_playback = true;
  state.actors.push_back(twin);
  vrchat_send(state, kT0);
  EXPECT_FALSE(state.actors[1].vrchat_sent_at);
  EXPECT_EQ(state.actors[2].vrchat_sent_at, kT0);
  // Four messages stand for hips and head, which only the twin's pose has. The original's pose
  // would have given two.
  EXPECT_EQ(messages(rx.drain()).size(), 4u);
}

TEST_F(EngineVrchatTest, Ipv6TargetLeavesThroughTheSecondSocket) {
  LoopbackReceiver rx6(SocketAddr::v6_loopback(0));
  if (!rx6.socket.is_open()) GTEST_SKIP() << "no IPv6 loopback";
  auto s6 = vmc::vmc_socket_open(SocketAddr::v6_loopback(0));
  if (!s6) GTEST_SKIP() << "no IPv6 loopback";
  // The IPv4 socket stays open as well, so it is the address family of the target that decides
  // which socket is used, and each socket keeps its own packet count.
  state.vmc6 = std::move(*s6);
  state.vrchat_target = rx6.addr;
  vrchat_send(state, kT0);
  EXPECT_EQ(state.vmc6.packets, 1u);
  EXPECT_EQ(state.vmc.packets, 0u);
  EXPECT_EQ(messages(rx6.drain()).size(), 2u);
}

TEST(EngineVrchatEuler, Angles) {
  struct Case {
    const char* name;
    Quat q;
    // Degrees about X, Y and Z in that order, whatever order the turns are applied in.
    std::array<float, 3> want;
    // Zero demands an exact result for the identity. Close to the poles rounding in the quaternion
    // moves the angles further, hence the wider 2e-3 there.
    float tolerance;
  };
  const Quat y30 = axis_angle(0, 1, 0, 30), x20 = axis_angle(1, 0, 0, 20), z10 = axis_angle(0, 0, 1, 10);
  const Case cases[] = {
      {"identity", Quat{}, {0, 0, 0}, 0},
      {"90 about Y", Quat{0, kHalfSqrt2, 0, kHalfSqrt2}, {0, 90, 0}, 1e-3f},
      // At the poles Y takes the whole turn about the shared axis.
      {"90 about X", Quat{kHalfSqrt2, 0, 0, kHalfSqrt2}, {90, 0, 0}, 1e-3f},
      {"-90 about X", Quat{-kHalfSqrt2, 0, 0, kHalfSqrt2}, {-90, 0, 0}, 1e-3f},
      {"90 about Z", Quat{0, 0, kHalfSqrt2, kHalfSqrt2}, {0, 0, 90}, 1e-3f},
      {"180 about Y", Quat{0, 1, 0, 0}, {0, 180, 0}, 1e-3f},
      // Z first, then X, then Y: q = Y · X · Z.
      {"Y30 X20 Z10", mul(mul(y30, x20), z10), {20, 30, 10}, 1e-3f},
      {"gimbal with Y", mul(axis_angle(0, 1, 0, 40), axis_angle(1, 0, 0, 90)), {90, 40, 0}, 1e-3f},
      // Near the pole every angle is its own, on both sides of 89.19 degrees.
      {"X89.3 Z45", mul(axis_angle(1, 0, 0, 89.3f), axis_angle(0, 0, 1, 45)), {89.3f, 0, 45}, 2e-3f},
      {"Y20 X89.1 Z30",
       mul(mul(axis_angle(0, 1, 0, 20), axis_angle(1, 0, 0, 89.1f)), axis_angle(0, 0, 1, 30)),
       {89.1f, 20, 30},
       2e-3f},
      {"Y20 X-89.25 Z30",
       mul(mul(axis_angle(0, 1, 0, 20), axis_angle(1, 0, 0, -89.25f)), axis_angle(0, 0, 1, 30)),
       {-89.25f, 20, 30},
       2e-3f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = vrchat_euler_degrees(c.q);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(e[i], c.want[i], c.tolerance) << "axis " << i;
  }
}

// ---- A real OSC peer ----------------------------------------------------------------------------

pid_t spawn_to_file(const std::vector<std::string>& argv, const std::string& out_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order they were added. Descriptor 1 must be the file before it is
  // copied to 2, or stderr would go to the parent's stdout.
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the call. The const_cast is needed
  // because posix_spawnp takes char* elements, and the list must end in a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // Looks the program up in PATH and returns an error number instead of setting errno. On success
  // the caller owns the child and has to wait for it.
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// A file that does not exist yet reads as an empty string, so polling may begin before there is
// any output.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(EngineVrchatPeer, OscdumpReadsTheTrackers) {
  if (std::system("command -v oscdump >/dev/null 2>&1") != 0) GTEST_SKIP() << "oscdump not installed";
  std::uint16_t port = 0;
  {
    // Binding to port 0 makes the system pick a free port. The inner scope closes the probe before
    // oscdump has to bind the same number.
    auto probe = UdpSocket::bind(SocketAddr::v4_loopback(0));
    ASSERT_TRUE(probe);
    port = probe->local_addr()->port();
  }
  const testsupport::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string out = (dir.path / "vrchat_oscdump.txt").string();
  // With -L oscdump flushes line by line even into a file. Otherwise its output could sit in a
  // buffer while the loop below waits for it.
  const pid_t dump = spawn_to_file({"oscdump", "-L", std::to_string(port)}, out);
  ASSERT_GT(dump, 0);

  EngineState state;
  ASSERT_TRUE(open_loopback_vmc(state));
  state.vrchat_target = SocketAddr::v4_loopback(port);
  state.settings.vrchat.actor = 1;
  state.actors.resize(1);
  state.actors[0].actor.id = 1;
  vmc::HumanoidPose p;
  // A quarter turn about Y whose two halves are one float: exactly 90 degrees.
  p.set(vmc::bone::Hips, bone_pose(Quat{0, kHalfSqrt2, 0, kHalfSqrt2}, 0.5f, 1.0f, -0.25f));
  // With no bones in between, the head hangs from the hips. A turn about Y leaves its offset (0,
  // 0.5, 0) as it is, so it ends at (0.5, 1.5, -0.25) and inherits the 90 degrees.
  p.set(vmc::bone::Head, bone_pose(Quat{}, 0, 0.5f, 0));
  state.actors[0].pose = p;

  // The peer needs a moment to bind and prints a frame line by line: keep sending paced frames
  // until it has printed every line wanted.
  const std::vector<std::string> wanted = {
      "/tracking/trackers/1/position fff 0.500000 1.000000 -0.250000",
      "/tracking/trackers/1/rotation fff 0.000000 90.000000 0.000000",
      "/tracking/trackers/head/position fff 0.500000 1.500000 -0.250000",
      "/tracking/trackers/head/rotation fff 0.000000 90.000000 0.000000",
  };
  // Reads the whole file again each time and looks for the lines anywhere in it, so repeated
  // frames do no harm.
  const auto printed_all = [&] {
    const std::string text = slurp(out);
    return std::all_of(wanted.begin(), wanted.end(),
                       [&](const std::string& w) { return text.find(w) != std::string::npos; });
  };
  MonoTime t = kT0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && !printed_all()) {
    // The time passed in moves by exactly the 16 ms pacing step, so every call is due, however
    // long the real sleep takes.
    vrchat_send(state, t);
    t += 16ms;
    std::this_thread::sleep_for(50ms);
  }
  kill(dump, SIGTERM);
  int status = 0;
  // Waiting for the child to end means the file is complete before the last read, and leaves no
  // zombie behind.
  waitpid(dump, &status, 0);

  const std::string text = slurp(out);
  for (const std::string& w : wanted) EXPECT_NE(text.find(w), std::string::npos) << w << "\n" << text;
  // The pose has neither Chest, UpperChest nor Spine, so tracker 2 must not appear at all.
  EXPECT_EQ(text.find("/tracking/trackers/2/"), std::string::npos);
}

}  // namespace
}  // namespace plimo::core

// The NatNet source end to end: the real source thread against natnet-sim on loopback, through
// the engine, out as VMC read back by our own sockets. Unicast only; nothing is sent to a
// multicast group.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "natnet_sim/natnet_sim.hpp"
#include "plimo/core/engine/engine.hpp"
#include "plimo/sources/natnet.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "sources_test_util.hpp"
#include "support/engine_vmc.hpp"

namespace plimo::sources {
namespace {

using namespace std::chrono_literals;
using platform::SocketAddr;
using platform::UdpSocket;
using test::Message;
using Capture = test::VmcCapture;

// The VMC values a sim transform should arrive as: position (-x, y, z), rotation (x, -y, -z, w).
std::array<float, 7> expected_vmc(const natnet_sim::Transform& t) {
  const double n = std::sqrt(t.qx * t.qx + t.qy * t.qy + t.qz * t.qz + t.qw * t.qw);
  return {static_cast<float>(-t.x),     static_cast<float>(t.y),       static_cast<float>(t.z),
          static_cast<float>(t.qx / n), static_cast<float>(-t.qy / n), static_cast<float>(-t.qz / n),
          static_cast<float>(t.qw / n)};
}

void expect_vmc_near(const Message& m, const std::array<float, 7>& want) {
  ASSERT_EQ(m.nums.size(), 7u) << m.name;
  const float sign = m.nums[3] * want[3] + m.nums[4] * want[4] + m.nums[5] * want[5] + m.nums[6] * want[6] < 0 ? -1 : 1;
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(m.nums[i], want[i], 2e-4f) << m.name << " position " << i;
  for (int i = 3; i < 7; ++i) EXPECT_NEAR(m.nums[i], sign * want[i], 2e-4f) << m.name << " rotation " << i;
}

core::Actor actor(std::uint32_t id, std::uint32_t skeleton, std::uint16_t port) {
  core::Actor a = core::actor_default();
  a.id = id;
  a.name = "Performer " + std::to_string(id);
  a.body = core::BodySource{SourceBackend::Optitrack, skeleton, ""};
  a.outputs = {core::OutputTarget{std::string("127.0.0.1"), port}};
  return a;
}

class NatNetEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    test::start_engine(engine, dir_.path);
  }
  void TearDown() override {
    source.reset();
    sim.reset();
    core::engine_shutdown(std::move(engine));
  }

  void start_sim(natnet_sim::Options o) {
    o.port = 0;
    o.bind_ip = "127.0.0.1";
    std::string error;
    sim = natnet_sim::Server::start(o, &error);
    ASSERT_TRUE(sim) << error;
  }
  core::OptiTrackSettings settings(std::uint16_t data_port = testsupport::free_port()) {
    core::OptiTrackSettings s;
    s.enabled = true;
    s.server_ip = " 127.0.0.1 ";
    s.command_port = sim->port();
    s.data_port = data_port;
    s.multicast = false;
    s.fingers = true;
    return s;
  }
  void start_source(const core::OptiTrackSettings& s) { source.emplace(spawn_optitrack_source(s, engine.frames())); }
  void reconfigure(core::Settings s, std::vector<core::Actor> actors) {
    ASSERT_TRUE(test::apply_scene(engine, std::move(s), std::move(actors), 5s));
  }
  // One actor, skeleton 1, sent to `out`.
  void one_actor_to(const Capture& out) {
    core::Settings cfg;
    cfg.output.hold_last_pose = false;
    reconfigure(cfg, {actor(1, 1, out.port())});
  }
  // Waits until the engine shows the source in `kind` with `detail`.
  bool wait_status(SourceStateKind kind, const std::string& detail, std::chrono::milliseconds patience = 12s) {
    return test::wait_source_status(engine, kSourceOptitrack, kind, detail, patience);
  }
  std::vector<Discovered> discovered(DiscoveryKindTag tag) const {
    return test::discovered(engine, tag, SourceBackend::Optitrack);
  }

  testsupport::TempDir dir_;  // the engine's models and takes, apart from other programs'
  core::EngineHandle engine;
  std::unique_ptr<natnet_sim::Server> sim;
  std::optional<SourceHandle> source;
};

struct StreamCase {
  natnet_sim::Version version;
  bool global;
  bool data_port;  // frames to the client's data port, else to its command socket
  natnet_sim::Naming naming;
};

class NatNetStream : public NatNetEndToEnd, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(NatNetStream, SkeletonsAndRigidBodiesBecomeVmcInOurAxes) {
  const StreamCase c = GetParam();
  testsupport::LoopbackOnly loopback;
  constexpr double kT = 0.8;
  natnet_sim::Options o;
  o.version = c.version;
  o.fps = 60;
  o.time = kT;
  o.scene.global_bones = c.global;
  o.scene.skeletons = {{1, "Skeleton1", c.naming, true}, {2, "Skeleton2", natnet_sim::Naming::Unity, false}};
  o.scene.rigid_bodies = {{100, "Wand", 0.5f, 1.0f, 0.25f, true}, {101, "Ghost", 0.0f, 1.0f, 0.0f, false}};
  const std::uint16_t data_port = testsupport::free_port();
  if (c.data_port) o.data_port = data_port;
  start_sim(o);

  Capture body1, body2, props;
  core::Settings cfg;
  cfg.output.hold_last_pose = false;
  cfg.props.enabled = true;
  cfg.props.outputs = {core::OutputTarget{std::string("127.0.0.1"), props.port()}};
  cfg.props.props = {core::PropConfig{1, "Wand", PropSourceId{SourceBackend::Optitrack, 100}, true},
                     core::PropConfig{2, "Ghost", PropSourceId{SourceBackend::Optitrack, 101}, true}};
  reconfigure(cfg, {actor(1, 1, body1.port()), actor(2, 2, body2.port())});
  start_source(settings(data_port));

  ASSERT_TRUE(wait_status(SourceStateKind::Connected, "127.0.0.1 (unicast)"));
  EXPECT_EQ(test::threads_named("plimo-src-optit"), 1u);
  EXPECT_EQ(test::threads_named("plimo-natnet-da"), 1u);

  ASSERT_TRUE(body1.read_until([&] { return body1.frames().size() >= 3; }));
  ASSERT_TRUE(body2.read_until([&] { return body2.frames().size() >= 3; }));
  ASSERT_TRUE(props.read_until([&] { return props.with_address("/VMC/Ext/Tra/Pos").size() >= 3; }));

  // Skeleton 1 with fingers: every bone named after its humanoid bone, parents first, each the
  // sim's parent-relative transform in our axes, whichever mode the server streams in.
  const auto bones = natnet_sim::skeleton_bones(o.scene.skeletons[0]);
  std::map<std::string, std::size_t> by_humanoid;
  for (std::size_t i = 0; i < bones.size(); ++i) by_humanoid[bones[i].humanoid] = i;
  const auto f1 = body1.frames().back();
  std::vector<std::string> names;
  for (const auto& m : f1) {
    if (m.address == "/VMC/Ext/Bone/Pos") names.push_back(m.name);
  }
  std::vector<std::string> want;
  for (const auto b : vmc::kParentsFirstOrder) {
    const std::string n(vmc::human_bone_name(b));
    if (by_humanoid.contains(n)) want.push_back(n);
  }
  EXPECT_EQ(names, want);
  for (const auto& m : f1) {
    if (m.address != "/VMC/Ext/Bone/Pos" || !by_humanoid.contains(m.name)) continue;
    expect_vmc_near(m, expected_vmc(natnet_sim::bone_local(bones, by_humanoid[m.name], kT)));
  }

  // Skeleton 2 has no finger bones: 21 body bones.
  const auto f2 = body2.frames().back();
  std::size_t count2 = 0;
  for (const auto& m : f2) count2 += m.address == "/VMC/Ext/Bone/Pos";
  EXPECT_EQ(count2, 21u);

  // The tracked wand goes out as a tracker in our axes; the untracked body does not.
  for (const auto& m : props.with_address("/VMC/Ext/Tra/Pos")) {
    EXPECT_EQ(m.name, "Wand");
    expect_vmc_near(m, expected_vmc(natnet_sim::rigid_body_at(o.scene.rigid_bodies[0], kT)));
  }

  // The discovered lists reach the engine.
  const auto end = std::chrono::steady_clock::now() + 5s;
  // The two lists come as two events: wait for both.
  while ((discovered(DiscoveryKindTag::Subjects).size() < 2 || discovered(DiscoveryKindTag::Props).size() < 2) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(discovered(DiscoveryKindTag::Subjects),
            (std::vector<Discovered>{{1, "Skeleton1", "본 51개"}, {2, "Skeleton2", "본 21개"}}));
  EXPECT_EQ(discovered(DiscoveryKindTag::Props), (std::vector<Discovered>{{100, "Wand", ""}, {101, "Ghost", ""}}));

  source.reset();
  EXPECT_TRUE(wait_status(SourceStateKind::Stopped, ""));
  EXPECT_TRUE(test::wait_threads_named("plimo-natnet-da", 0));
}

INSTANTIATE_TEST_SUITE_P(Versions, NatNetStream,
                         ::testing::Values(StreamCase{{4, 1}, false, false, natnet_sim::Naming::Motive},
                                           StreamCase{{4, 1}, true, true, natnet_sim::Naming::Prefixed},
                                           StreamCase{{3, 1}, false, true, natnet_sim::Naming::Mixamo},
                                           StreamCase{{2, 7}, true, false, natnet_sim::Naming::Motive}),
                         [](const auto& info) {
                           const StreamCase& c = info.param;
                           return "NatNet" + std::to_string(c.version.major) + std::to_string(c.version.minor) +
                                  (c.global ? "Global" : "Local") + (c.data_port ? "DataPort" : "CommandSocket");
                         });

TEST_F(NatNetEndToEnd, StatusTextsFollowTheServerThroughEveryState) {
  testsupport::LoopbackOnly loopback;
  natnet_sim::Options o;
  o.version = {3, 1};
  o.fps = 60;
  o.answering = false;
  o.streaming = false;
  o.scene.skeletons = {{1, "Skeleton1", natnet_sim::Naming::Motive, false}};
  start_sim(o);
  reconfigure(core::Settings{}, {});
  const auto s = settings();
  const std::string server = "127.0.0.1:" + std::to_string(sim->port());
  start_source(s);

  // Nobody answers: connecting, then after 5 s the hint about the address and the firewall.
  ASSERT_TRUE(wait_status(SourceStateKind::Connecting, server));
  ASSERT_TRUE(wait_status(SourceStateKind::Retrying, "Motive가 응답하지 않아요. IP와 방화벽을 확인해 주세요"));
  EXPECT_EQ(sim->stats().connects, 0u);  // asked, but the sim did not count unanswered requests

  // The server answers but streams nothing.
  sim->set_answering(true);
  ASSERT_TRUE(
      wait_status(SourceStateKind::Retrying, "연결됐지만 프레임이 없어요. Motive 스트리밍 설정을 확인해 주세요"));
  // The discovered lists arrive with the definitions.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (discovered(DiscoveryKindTag::Subjects).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(discovered(DiscoveryKindTag::Subjects), (std::vector<Discovered>{{1, "Skeleton1", "본 21개"}}));

  // Frames flow, stop for more than 2 s, and come back.
  sim->set_streaming(true);
  ASSERT_TRUE(wait_status(SourceStateKind::Connected, "127.0.0.1 (unicast)"));
  // While the version is known no connect request goes out; after the gap they start again.
  const auto connects = sim->stats().connects;
  sim->set_streaming(false);
  ASSERT_TRUE(wait_status(SourceStateKind::Retrying, "127.0.0.1: 프레임 없음"));
  sim->set_streaming(true);
  ASSERT_TRUE(wait_status(SourceStateKind::Connected, "127.0.0.1 (unicast)"));
  // The version was learned again before frames counted.
  EXPECT_GT(sim->stats().connects, connects);
  EXPECT_GE(sim->stats().keep_alives, 3u);

  source.reset();
  EXPECT_TRUE(wait_status(SourceStateKind::Stopped, ""));
}

// The simulator's own 4.1 frame with every bone position at 1e30 (finite), then one with every
// rotation of no length, each sent once to the data port while the simulator streams: both are
// refused and counted, every frame that goes out is the whole skeleton where the simulator puts
// it, and the skeleton is never read as global.
TEST_F(NatNetEndToEnd, AFrameOfRefusedBonesIsCountedAndNeverChangesTheSkeleton) {
  testsupport::LoopbackOnly loopback;
  test::LogCapture log("plimo_sources::natnet");
  constexpr double kT = 0.8;
  natnet_sim::Options o;
  o.version = {4, 1};
  o.fps = 120;
  o.time = kT;
  o.scene.skeletons = {{1, "Skeleton1", natnet_sim::Naming::Motive, true}};
  const std::uint16_t data_port = testsupport::free_port();
  o.data_port = data_port;
  start_sim(o);
  Capture out;
  one_actor_to(out);
  start_source(settings(data_port));
  ASSERT_TRUE(wait_status(SourceStateKind::Connected, "127.0.0.1 (unicast)"));
  ASSERT_TRUE(out.read_until([&] { return out.frames().size() >= 10; }));

  const auto bones = natnet_sim::skeleton_bones(o.scene.skeletons[0]);
  // The simulator's frame with each bone's position (or rotation) overwritten where it sits.
  const auto spoilt = [&](std::int32_t number, bool rotations) {
    auto d = natnet_sim::frame_of_data(o.scene, o.version, number, kT);
    std::size_t found = 0;
    for (std::size_t i = 0; i < bones.size(); ++i) {
      const auto tr = natnet_sim::bone_local(bones, i, kT);
      std::array<std::uint8_t, 16> head;
      const std::int32_t id = (1 << 16) | bones[i].id;
      const float xyz[3] = {static_cast<float>(tr.x), static_cast<float>(tr.y), static_cast<float>(tr.z)};
      std::memcpy(head.data(), &id, 4);
      std::memcpy(head.data() + 4, xyz, 12);
      const auto at = std::search(d.begin(), d.end(), head.begin(), head.end());
      if (at == d.end()) continue;
      ++found;
      if (rotations) {
        std::fill(at + 16, at + 32, std::uint8_t{0});
      } else {
        const float far[3] = {1e30f, 1e30f, 1e30f};
        std::memcpy(&*(at + 4), far, 12);
      }
    }
    EXPECT_EQ(found, bones.size());
    return d;
  };
  auto tx = UdpSocket::bind(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(tx);
  // Numbers far ahead of the simulator's, so neither is taken for a late frame.
  ASSERT_TRUE(tx->send_to(spoilt(1'000'000, false), SocketAddr::v4_loopback(data_port)));
  ASSERT_TRUE(tx->send_to(spoilt(2'000'000, true), SocketAddr::v4_loopback(data_port)));
  const std::string counted = "127.0.0.1 (unicast, 버린 본 " + std::to_string(2 * bones.size()) + "개)";
  ASSERT_TRUE(wait_status(SourceStateKind::Connected, counted));
  const std::size_t before = out.frames().size();
  ASSERT_TRUE(out.read_until([&] { return out.frames().size() >= before + 10; }));

  // Every bone that went out is where the simulator put it (a collapsed frame would put bones at
  // their parents with other rotations), and the skeleton is whole.
  std::map<std::string, std::size_t> by_humanoid;
  for (std::size_t i = 0; i < bones.size(); ++i) by_humanoid[bones[i].humanoid] = i;
  for (const auto& m : out.with_address("/VMC/Ext/Bone/Pos")) {
    ASSERT_TRUE(by_humanoid.contains(m.name)) << m.name;
    expect_vmc_near(m, expected_vmc(natnet_sim::bone_local(bones, by_humanoid[m.name], kT)));
  }
  EXPECT_EQ(test::bones_of(out.frames().back()).size(), 51u);
  for (const auto& m : log.messages()) EXPECT_EQ(m.find("글로벌"), std::string::npos) << m;
}

TEST_F(NatNetEndToEnd, LateAndRepeatedFramesNeverGoOutBackwardsOrTwice) {
  testsupport::LoopbackOnly loopback;
  natnet_sim::Options o;
  o.version = {4, 1};
  o.fps = 120;
  o.reorder_every = 4;
  o.repeat_every = 5;
  o.scene.skeletons = {{1, "Skeleton1", natnet_sim::Naming::Motive, false}};
  start_sim(o);
  Capture out;
  one_actor_to(out);
  start_source(settings());
  ASSERT_TRUE(out.read_until([&] { return out.frames().size() >= 60; }));
  // The sim's hips walk a circle: their angle atan2(x, z) in NatNet axes is half the sim's
  // time. A frame that went out late or twice would show as a step back or a standstill.
  std::vector<double> angles;
  for (const auto& f : out.frames()) {
    for (const auto& m : f) {
      if (m.address == "/VMC/Ext/Bone/Pos" && m.name == "Hips") {
        double a = std::atan2(-static_cast<double>(m.nums.at(0)), static_cast<double>(m.nums.at(2)));
        while (!angles.empty() && a < angles.back() - 3.14159) a += 2 * 3.14159265358979;
        angles.push_back(a);
      }
    }
  }
  ASSERT_GE(angles.size(), 60u);
  for (std::size_t i = 1; i < angles.size(); ++i) EXPECT_GT(angles[i], angles[i - 1]) << i;
  EXPECT_GT(sim->stats().frames, angles.size());  // the extra copies were sent
}

TEST_F(NatNetEndToEnd, OnlyTheServerAddressMayStreamToUs) {
  testsupport::LoopbackOnly loopback;
  auto rogue_bound = UdpSocket::bind(SocketAddr::v4(127, 0, 0, 2, 0));
  if (!rogue_bound) GTEST_SKIP() << "no second loopback address here: " << rogue_bound.error().message;
  UdpSocket rogue = std::move(*rogue_bound);

  natnet_sim::Options o;
  o.version = {3, 1};
  o.fps = 60;
  o.time = 0.5;
  o.scene.skeletons = {{1, "Skeleton1", natnet_sim::Naming::Motive, false}};
  start_sim(o);
  Capture out;
  one_actor_to(out);
  const auto s = settings();
  start_source(s);
  ASSERT_TRUE(wait_status(SourceStateKind::Connected, "127.0.0.1 (unicast)"));
  auto client = SocketAddr::parse(sim->client());
  ASSERT_TRUE(client);

  // Frames far ahead from 127.0.0.2, their hips elsewhere on the sim's circle (time 40).
  const auto forged = o.scene;
  for (int i = 0; i < 20; ++i) {
    const auto d = natnet_sim::frame_of_data(forged, o.version, 5000000 + i, 40.0);
    ASSERT_TRUE(rogue.send_to(d, *client));
    // Read while they go in: a receive buffer that filled meanwhile would hide a frame that went out.
    out.read(5ms);
  }
  out.read(300ms);
  const auto hips_at = [](const natnet_sim::Transform& t) { return static_cast<float>(-t.x); };
  const auto bones = natnet_sim::skeleton_bones(o.scene.skeletons[0]);
  const float real = hips_at(natnet_sim::bone_local(bones, 0, 0.5));
  const float fake = hips_at(natnet_sim::bone_local(bones, 0, 40.0));
  ASSERT_GT(std::abs(real - fake), 0.01f);
  std::size_t seen_real = 0;
  for (const auto& m : out.with_address("/VMC/Ext/Bone/Pos")) {
    if (m.name != "Hips") continue;
    EXPECT_NEAR(m.nums.at(0), real, 1e-4f) << "a frame from another address went out";
    ++seen_real;
  }
  EXPECT_GT(seen_real, 0u);

  // In unicast mode nobody but the server streams to us: the data port drops them too.
  for (int i = 0; i < 20; ++i) {
    const auto d = natnet_sim::frame_of_data(forged, o.version, 6000000 + i, 40.0);
    ASSERT_TRUE(rogue.send_to(d, SocketAddr::v4_loopback(s.data_port)));
    out.read(5ms);
  }
  out.read(300ms);
  for (const auto& m : out.with_address("/VMC/Ext/Bone/Pos")) {
    if (m.name == "Hips") {
      EXPECT_NEAR(m.nums.at(0), real, 1e-4f) << "a frame from another address went out";
    }
  }
  // The same frames from the server's own address are taken on the data port. The server's own
  // stream pauses meanwhile: the actor goes out with its newest pose, and on a busy machine a frame
  // between two of the server's was nearly always overtaken before that. They go in one at a time,
  // read all the while, until one shows.
  auto from_server = UdpSocket::bind(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(from_server);
  sim->set_streaming(false);
  int sent = 0;
  ASSERT_TRUE(out.read_until([&] {
    for (const auto& m : out.with_address("/VMC/Ext/Bone/Pos")) {
      if (m.name == "Hips" && std::abs(m.nums.at(0) - fake) < 1e-4f) return true;
    }
    const auto d = natnet_sim::frame_of_data(forged, o.version, 7000000 + sent++, 40.0);
    EXPECT_TRUE(from_server->send_to(d, SocketAddr::v4_loopback(s.data_port)));
    return false;
  })) << sent
      << " frames sent";
}

// Skeleton1 and, once the test adds it in "Motive", Skeleton2, each to an actor of its own.
class NatNetTwoActors : public NatNetEndToEnd {
 protected:
  void start() {
    o.version = {4, 1};
    o.fps = 60;
    o.time = 0.5;
    o.scene.skeletons = {{1, "Skeleton1", natnet_sim::Naming::Motive, false}};
    start_sim(o);
    core::Settings cfg;
    cfg.output.hold_last_pose = false;
    reconfigure(cfg, {actor(1, 1, body1.port()), actor(2, 2, body2.port())});
    s = settings();
    start_source(s);
    ASSERT_TRUE(wait_status(SourceStateKind::Connected, "127.0.0.1 (unicast)"));
    ASSERT_TRUE(body1.read_until([&] { return body1.frames().size() >= 3; }));
  }
  void add_second_skeleton() {
    auto more = o.scene;
    more.skeletons.push_back({2, "Skeleton2", natnet_sim::Naming::Motive, false});
    sim->set_scene(more);
  }
  // Both skeletons come out, Skeleton1 still or again.
  void expect_both_stream() {
    EXPECT_TRUE(body2.read_until([&] { return body2.frames().size() >= 3; }, 30s));
    body1.messages.clear();
    EXPECT_TRUE(body1.read_until([&] { return body1.frames().size() >= 3; }));
  }
  std::size_t log_lines_with(std::string_view part) {
    std::size_t n = 0;
    for (const auto& m : log.messages()) n += m.find(part) != std::string::npos;
    return n;
  }

  test::LogCapture log{"plimo_sources::natnet"};
  natnet_sim::Options o;
  core::OptiTrackSettings s;
  Capture body1, body2;
};

TEST_F(NatNetTwoActors, ServerInfoFromAnyoneButTheServerChangesNothing) {
  testsupport::LoopbackOnly loopback;
  start();
  auto command = SocketAddr::parse(sim->client());
  ASSERT_TRUE(command);
  auto rogue = UdpSocket::bind(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(rogue);

  // Another program on the server's own IP announces NatNet 12.6, whose definitions read
  // differently from 4.1's while its frames read the same: on the data port, then on the
  // command socket. A frame from the same sender follows each (frames are taken from any port
  // of the server's IP); once its hips show, the server info before it has been handled.
  const auto bones = natnet_sim::skeleton_bones(o.scene.skeletons[0]);
  const SocketAddr targets[] = {SocketAddr::v4_loopback(s.data_port), *command};
  double t = 40.0;
  // The server's own stream pauses meanwhile: the actor goes out with its newest pose, and on a busy
  // machine a frame between two of the server's was nearly always overtaken before that.
  sim->set_streaming(false);
  for (const SocketAddr& to : targets) {
    SCOPED_TRACE(to.to_string());
    const float marker = static_cast<float>(-natnet_sim::bone_local(bones, 0, t).x);
    ASSERT_GT(std::abs(marker - static_cast<float>(-natnet_sim::bone_local(bones, 0, o.time.value()).x)), 0.01f);
    ASSERT_TRUE(rogue->send_to(natnet_sim::server_info("forged", {12, 6}), to));
    // The frame again until its hips show, read all the while.
    int sent = 0;
    ASSERT_TRUE(body1.read_until([&] {
      for (const auto& m : body1.with_address("/VMC/Ext/Bone/Pos")) {
        if (m.name == "Hips" && std::abs(m.nums.at(0) - marker) < 1e-4f) return true;
      }
      const int number = 5000000 + static_cast<int>(t) * 1000 + sent++;
      EXPECT_TRUE(rogue->send_to(natnet_sim::frame_of_data(o.scene, o.version, number, t), to));
      return false;
    })) << sent
        << " frames sent";
    t += 20.0;
  }
  sim->set_streaming(true);
  EXPECT_EQ(log_lines_with("NatNet 12.6"), 0u);

  // The next definitions (a skeleton added in Motive) are read in the server's layout: the new
  // skeleton comes out and the first never goes away.
  add_second_skeleton();
  expect_both_stream();
  EXPECT_EQ(log_lines_with("다시 연결해요"), 0u);
}

TEST_F(NatNetTwoActors, DefinitionsWithoutTheStreamedSkeletonsBringAFreshHandshake) {
  testsupport::LoopbackOnly loopback;
  start();
  const auto before = sim->stats();

  // The server's definitions hold nothing until the client connects again, as when the client
  // reads them in another version's layout. A skeleton added in Motive makes the client ask;
  // the reply takes Skeleton1 away too, while the frames go on naming both.
  sim->empty_definitions_until_connect();
  add_second_skeleton();
  expect_both_stream();
  const auto after = sim->stats();
  EXPECT_GE(after.empty_definitions, 1u);
  EXPECT_GT(after.connects, before.connects);
  // Asked again after the empty answers, and answered in full.
  EXPECT_GT(after.definition_requests - before.definition_requests, after.empty_definitions);
  EXPECT_GE(log_lines_with("이(가) 없어서 서버에 다시 연결해요"), 1u);
}

TEST_F(NatNetEndToEnd, ATakenDataPortLeavesTheStreamOnTheCommandSocket) {
  testsupport::LoopbackOnly loopback;
  test::LogCapture log("plimo_sources::natnet");
  natnet_sim::Options o;
  o.version = {4, 1};
  o.fps = 60;
  o.scene.skeletons = {{1, "Skeleton1", natnet_sim::Naming::Motive, false}};
  start_sim(o);
  auto holder = UdpSocket::bind(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(holder);
  auto s = settings();
  s.data_port = holder->local_addr()->port();
  reconfigure(core::Settings{}, {});
  start_source(s);
  ASSERT_TRUE(wait_status(SourceStateKind::Connected, "127.0.0.1 (unicast)"));
  EXPECT_EQ(test::threads_named("plimo-natnet-da"), 0u);
  std::size_t warnings = 0;
  for (const auto& l : log.lines()) {
    if (l.level == base::LogLevel::Warn &&
        l.message.starts_with("optitrack: 데이터 포트 " + std::to_string(s.data_port) +
                              "을(를) 쓸 수 없어서 명령 소켓으로 받아요 (")) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1u);
}

TEST(NatNetClient, AServerAddressThatIsNoIpEndsTheSourceForGood) {
  testsupport::LoopbackOnly loopback;
  auto [tx, rx] = base::channel_bounded<SourceEvent>(64);
  core::OptiTrackSettings s;
  s.server_ip = "motive-pc";
  s.multicast = false;
  SourceHandle h = spawn_optitrack_source(s, std::move(tx));
  test::EventLog log{rx, {}};
  const long at = log.wait([](const SourceEvent& e) { return test::is_status(e, SourceStateKind::Error); });
  ASSERT_GE(at, 0);
  EXPECT_EQ(std::get<ev::Status>(log.seen[static_cast<std::size_t>(at)]).state.error,
            "Motive IP 'motive-pc'가 올바르지 않아요");
  // No restart: the thread ends with the error on display.
  EXPECT_TRUE(test::wait_threads_named("plimo-src-optit", 0));
  log.drain();
  for (const auto* st : log.statuses()) EXPECT_NE(st->state.kind, SourceStateKind::Stopped);
}

TEST(NatNetClient, MulticastGroupsMustBeIpv4Literals) {
  EXPECT_TRUE(natnet_multicast_group(" 239.255.42.99 "));
  EXPECT_FALSE(natnet_multicast_group("239.255.42.999"));
  EXPECT_FALSE(natnet_multicast_group("ff02::1"));
  EXPECT_FALSE(natnet_multicast_group("mcast.local"));
  EXPECT_FALSE(natnet_multicast_group(""));
}

}  // namespace
}  // namespace plimo::sources

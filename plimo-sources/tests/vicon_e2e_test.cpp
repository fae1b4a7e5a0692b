// The Vicon source end to end: the real source thread loads the stand-in DataStream library from
// the data folder, and its poses go through the engine out as VMC, read back by our own loopback
// sockets. Two subjects with different segment trees, a name filter, a subject that is not
// humanoid, one whose library values are not finite, the back-off and a reconnection.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "plimo/core/engine/engine.hpp"
#include "plimo/sources/vicon.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "sources_test_util.hpp"
#include "support/engine_vmc.hpp"
#include "vicon_test_util.hpp"

namespace plimo::sources {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::bones_of;
using test::Message;
using vicon_test::SimSegment;

// Refused connections back off for seconds: the waits here are longer than elsewhere.
constexpr std::chrono::milliseconds kPatience = 15s;

// The bones a tree should drive, parents first as VMC sends them.
std::vector<std::string> expected_names(const std::vector<SimSegment>& tree) {
  std::vector<std::string> out;
  for (const auto b : vmc::kParentsFirstOrder) {
    const std::string n(vmc::human_bone_name(b));
    for (const auto& s : tree) {
      if (s.bone == n) out.push_back(n);
    }
  }
  return out;
}

void expect_near_tree(const Message& m, const std::vector<SimSegment>& tree) {
  const SimSegment* seg = nullptr;
  for (const auto& s : tree) {
    if (s.bone == m.name) seg = &s;
  }
  ASSERT_NE(seg, nullptr) << m.name;
  const auto want = vicon_test::tree_relative(tree, seg->ref, seg->name);
  ASSERT_EQ(m.nums.size(), 7u) << m.name;
  const double dot = m.nums[3] * want[3] + m.nums[4] * want[4] + m.nums[5] * want[5] + m.nums[6] * want[6];
  const double sign = dot < 0 ? -1 : 1;
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(m.nums[i], want[i], 2e-4) << m.name << " position " << i;
  for (int i = 3; i < 7; ++i) EXPECT_NEAR(m.nums[i], sign * want[i], 2e-4) << m.name << " rotation " << i;
}

core::Actor actor(std::uint32_t id, std::uint32_t subject, const std::string& name, std::uint16_t port) {
  core::Actor a = core::actor_default();
  a.id = id;
  a.name = "Performer " + std::to_string(id);
  a.body = core::BodySource{SourceBackend::Vicon, subject, name};
  a.outputs = {core::OutputTarget{std::string("127.0.0.1"), port}};
  return a;
}

class ViconEndToEnd : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    test::start_engine(engine, dir_);
  }
  void TearDown() override {
    source.reset();
    core::engine_shutdown(std::move(engine));
    TempDirTest::TearDown();
  }

  fs::path install(const std::string& script) {
    return vicon_test::install_sim(dir_ / "data" / "sdk" / "vicon", script);
  }
  void start_source(const core::ViconSettings& s) {
    source.emplace(spawn_vicon_source(s, dir_ / "data", engine.frames()));
  }
  void reconfigure(std::vector<core::Actor> actors) {
    core::Settings s;
    s.output.hold_last_pose = false;
    ASSERT_TRUE(test::apply_scene(engine, std::move(s), std::move(actors), 5s));
  }
  // Waits until the engine shows the source in `kind` with `detail`.
  bool wait_status(SourceStateKind kind, const std::string& detail, std::chrono::milliseconds patience = kPatience) {
    return test::wait_source_status(engine, kSourceVicon, kind, detail, patience);
  }
  std::vector<Discovered> subjects() const {
    return test::discovered(engine, DiscoveryKindTag::Subjects, SourceBackend::Vicon);
  }
  // The list once it holds `n` subjects (it reaches the engine's status after the frames do), or
  // as it is when it does not within the patience.
  std::vector<Discovered> subjects_when(std::size_t n) const {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (subjects().size() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return subjects();
  }

  core::EngineHandle engine;
  std::optional<SourceHandle> source;
};

TEST_F(ViconEndToEnd, TwoSegmentTreesBecomeVmcAndNothingNonFiniteGoesOut) {
  testsupport::LoopbackOnly loopback;
  const auto hero = vicon_test::tree_shogun("Hero_01");
  const auto villain = vicon_test::tree_short("TheVillain");
  // Glitch: a neck at infinity, a shoulder rotation that is not a number and a head rotation too
  // large to square: each refused on its own and counted; the hips, spine and chest stay.
  const std::string glitch = R"(subject Glitch
seg Glitch:Hips -
seg Glitch:Spine Glitch:Hips
seg Glitch:Chest Glitch:Spine
seg Glitch:Neck Glitch:Chest
seg Glitch:Head Glitch:Neck
seg Glitch:LeftShoulder Glitch:Chest
t Glitch:Hips 0 0 1000
t Glitch:Spine 0 0 100
t Glitch:Chest 0 0 100
t Glitch:Neck inf 0 100
t Glitch:Head 0 0 100
r Glitch:Head 1e200 0 0 1e200
t Glitch:LeftShoulder 0 50 80
r Glitch:LeftShoulder nan 0 0 1
)";
  const std::string four = R"(subject HeroFour
seg HeroFour:Hips -
seg HeroFour:Spine HeroFour:Hips
seg HeroFour:Chest HeroFour:Spine
seg HeroFour:Head HeroFour:Chest
)";
  const std::string prop = "subject Prop1\nseg Prop1:Hips -\nseg Prop1:Spine Prop1:Hips\n";
  // The hero's hips move 2 mm along the library's x axis each frame.
  install("fps 100\n" + vicon_test::script_subject("Hero_01", hero) + "v Hero_01:Hips 2 0 0\n" +
          vicon_test::script_subject("TheVillain", villain) + prop + four + glitch);

  test::VmcCapture body1{kPatience}, body2{kPatience}, body3{kPatience};
  reconfigure({actor(1, 0, "Hero_01", body1.port()), actor(2, 1, "TheVillain", body2.port()),
               actor(3, 3, "Glitch", body3.port())});
  core::ViconSettings s;
  s.enabled = true;
  s.subject_filter = "Hero, ,villain ,glitch";
  start_source(s);

  // Connected, with the glitch's three refused segments of every frame counted.
  const auto refused = [&]() -> std::optional<std::uint64_t> {
    const auto st = test::source_status(engine, kSourceVicon);
    const std::string head = "127.0.0.1:801 (버린 본 ";
    if (!st || st->state.kind != SourceStateKind::Connected || !st->detail.starts_with(head)) return std::nullopt;
    return std::stoull(st->detail.substr(head.size()));
  };
  const auto shown_until = std::chrono::steady_clock::now() + kPatience;
  while (!refused() && std::chrono::steady_clock::now() < shown_until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(refused()) << (test::source_status(engine, kSourceVicon)
                                 ? test::source_status(engine, kSourceVicon)->detail
                                 : std::string("no status"));
  EXPECT_EQ(*refused() % 3, 0u);
  EXPECT_EQ(test::threads_named("plimo-src-vicon"), 1u);
  ASSERT_TRUE(body1.read_until([&] { return body1.frames().size() >= 10; }));
  ASSERT_TRUE(body2.read_until([&] { return body2.frames().size() >= 3; }));
  ASSERT_TRUE(body3.read_until([&] { return body3.frames().size() >= 3; }));

  // The Shogun tree: 25 bones with the left index finger, each its segment's local transform.
  const auto f1 = body1.frames();
  std::vector<std::string> names;
  for (const Message* m : bones_of(f1.back())) names.push_back(m->name);
  EXPECT_EQ(names, expected_names(hero));
  EXPECT_EQ(names.size(), 25u);
  for (const Message* m : bones_of(f1.back())) {
    if (m->name != "Hips") expect_near_tree(*m, hero);
  }
  // The hips are where the frame put them: 2 mm further along our z per frame, and moving.
  std::vector<float> hips_z;
  for (const auto& f : f1) {
    for (const Message* m : bones_of(f)) {
      if (m->name != "Hips") continue;
      ASSERT_EQ(m->nums.size(), 7u);
      const auto want = vicon_test::tree_relative(hero, "", "Hero_01:Hips");
      EXPECT_NEAR(m->nums[0], want[0], 1e-4);
      EXPECT_NEAR(m->nums[1], want[1], 1e-4);
      const double k = m->nums[2] / 0.002;
      EXPECT_NEAR(k, std::round(k), 0.01) << m->nums[2];
      for (int i = 3; i < 7; ++i) EXPECT_NEAR(std::fabs(m->nums[i]), std::fabs(want[i]), 1e-4);
      hips_z.push_back(m->nums[2]);
    }
  }
  ASSERT_GE(hips_z.size(), 2u);
  EXPECT_GT(hips_z.back(), hips_z.front());

  // The short-name tree, listed children first, with a thorax that maps no bone: neck and
  // shoulders hang from the chest through it.
  const auto f2 = body2.frames().back();
  names.clear();
  for (const Message* m : bones_of(f2)) names.push_back(m->name);
  EXPECT_EQ(names, expected_names(villain));
  EXPECT_EQ(names.size(), 21u);
  for (const Message* m : bones_of(f2)) expect_near_tree(*m, villain);

  // Glitch: only the usable bones; no rotation of no use is taken for the identity.
  const auto f3 = body3.frames().back();
  names.clear();
  for (const Message* m : bones_of(f3)) names.push_back(m->name);
  EXPECT_EQ(names, (std::vector<std::string>{"Hips", "Spine", "Chest"}));
  // Nothing that is not a number ever reached the wire.
  for (const test::VmcCapture* c : {&body1, &body2, &body3}) {
    for (const auto& m : c->messages) {
      for (float v : m.nums) ASSERT_TRUE(std::isfinite(v)) << m.address << " " << m.name;
    }
  }

  // The list: filtered, in the library's order, with ids in order of first listing.
  EXPECT_EQ(subjects_when(4), (std::vector<Discovered>{{0, "Hero_01", "25 bones"},
                                                       {1, "TheVillain", "21 bones"},
                                                       {2, "HeroFour", "휴머노이드 아님"},
                                                       {3, "Glitch", "6 bones"}}));

  source.reset();
  EXPECT_TRUE(wait_status(SourceStateKind::Stopped, ""));
  EXPECT_TRUE(test::wait_threads_named("plimo-src-vicon", 0));
}

TEST_F(ViconEndToEnd, RefusedThenLostConnectionsComeBackWithTheSameSubjects) {
  testsupport::LoopbackOnly loopback;
  const auto hero = vicon_test::tree_shogun("Hero_01");
  // Three refusals (waits of 1, 2 and 4 s), then a connection that is lost after 100 frames.
  const fs::path lib = install("fps 100\nrefuse 3 3\nafter 100 9 1\n" + vicon_test::script_subject("Hero_01", hero));
  vicon_test::SimHooks hooks(lib);
  test::VmcCapture body{kPatience};
  reconfigure({actor(1, 0, "Hero_01", body.port())});
  core::ViconSettings s;
  s.enabled = true;
  s.port = 51001;
  start_source(s);

  ASSERT_TRUE(wait_status(SourceStateKind::Retrying, "127.0.0.1:51001: 연결 실패 (코드 3)"));
  ASSERT_TRUE(wait_status(SourceStateKind::Connected, "127.0.0.1:51001"));
  ASSERT_TRUE(body.read_until([&] { return body.frames().size() >= 3; }));
  EXPECT_EQ(subjects_when(1), (std::vector<Discovered>{{0, "Hero_01", "25 bones"}}));

  // The lost connection is made again at once and the frames go on.
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (hooks.calls("Client_Connect") < 5 && std::chrono::steady_clock::now() < end) body.read(50ms);
  ASSERT_EQ(hooks.calls("Client_Connect"), 5u);
  const std::size_t before = body.frames().size();
  ASSERT_TRUE(body.read_until([&] { return body.frames().size() >= before + 10; }));
  EXPECT_TRUE(wait_status(SourceStateKind::Connected, "127.0.0.1:51001"));
  EXPECT_EQ(subjects_when(1), (std::vector<Discovered>{{0, "Hero_01", "25 bones"}}));
  EXPECT_EQ(hooks.address(), "127.0.0.1:51001");
  EXPECT_EQ(hooks.max_clients(), 1);
  EXPECT_EQ(hooks.bad_calls(), 0u);

  source.reset();
  EXPECT_TRUE(wait_status(SourceStateKind::Stopped, ""));
  EXPECT_EQ(hooks.clients_alive(), 0);
}

}  // namespace
}  // namespace plimo::sources

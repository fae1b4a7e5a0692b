// The Vicon source end to end: the real source thread loads the stand-in DataStream library from
// the data folder, and its poses go through the engine out as VMC, read back by our own loopback
// sockets. Two subjects with different segment trees, a name filter, a subject that is not
// humanoid, one whose library values are not finite, the back-off and a reconnection.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "plimo/core/engine/engine.hpp"
#include "plimo/sources/vicon.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "sources_test_util.hpp"
#include "vicon_test_util.hpp"

namespace plimo::sources {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vicon_test::SimSegment;

struct Message {
  std::string address;
  std::string name;
  std::vector<float> nums;
};

// A VMC receiver on loopback that keeps every message it reads, in order.
struct Capture {
  testsupport::LoopbackReceiver rx{100ms};
  std::vector<Message> messages;

  std::uint16_t port() const { return rx.addr.port(); }
  void read(std::chrono::milliseconds for_how_long) {
    const auto end = std::chrono::steady_clock::now() + for_how_long;
    while (std::chrono::steady_clock::now() < end) {
      auto d = rx.recv();
      if (!d) continue;
      (void)osc::osc_walk(osc::ByteView(*d), [&](const osc::OscMessage& m) {
        Message msg{std::string(m.address), {}, {}};
        osc::OscArgReader r(m);
        while (auto a = osc::osc_next_arg(r)) {
          if (!a->has_value()) break;
          if (auto* s = std::get_if<osc::OscString>(&**a)) msg.name = std::string(s->v);
          if (auto* f = std::get_if<osc::OscFloat>(&**a)) msg.nums.push_back(f->v);
        }
        messages.push_back(std::move(msg));
      });
    }
  }
  bool read_until(const std::function<bool()>& pred, std::chrono::milliseconds patience = 15s) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      read(50ms);
    }
    return true;
  }
  // Whole body frames: "/VMC/Ext/OK" up to the next one, the last (perhaps partial) one left out.
  std::vector<std::vector<Message>> frames() const {
    std::vector<std::vector<Message>> out;
    for (const auto& m : messages) {
      if (m.address == "/VMC/Ext/OK") out.emplace_back();
      if (!out.empty()) out.back().push_back(m);
    }
    if (!out.empty()) out.pop_back();
    return out;
  }
};

std::vector<const Message*> bones_of(const std::vector<Message>& frame) {
  std::vector<const Message*> out;
  for (const auto& m : frame) {
    if (m.address == "/VMC/Ext/Bone/Pos") out.push_back(&m);
  }
  return out;
}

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
    auto h = core::engine_spawn(dir_ / "models", dir_ / "takes");
    ASSERT_TRUE(h) << h.error();
    engine = std::move(*h);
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
    auto scene = std::make_shared<core::Scene>();
    scene->actors = std::move(actors);
    const auto generation =
        engine.send(core::cmd::Reconfigure{std::make_shared<const core::Settings>(std::move(s)), scene, {}});
    ASSERT_TRUE(engine.wait_applied(generation, base::system_clock().now() + 5s));
  }
  std::optional<core::SourceStatusEntry> source_status() const {
    const auto st = engine.status();
    const auto it = st->sources.find(kSourceVicon);
    if (it == st->sources.end()) return std::nullopt;
    return it->second;
  }
  // Waits until the engine shows the source in `kind` with `detail`.
  bool wait_status(SourceStateKind kind, const std::string& detail, std::chrono::milliseconds patience = 15s) {
    const auto end = std::chrono::steady_clock::now() + patience;
    for (;;) {
      const auto s = source_status();
      if (s && s->state.kind == kind && s->detail == detail) return true;
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "source shows " << (s ? static_cast<int>(s->state.kind) : -1) << " '"
                      << (s ? s->detail : std::string()) << "', want " << static_cast<int>(kind) << " '" << detail
                      << "'";
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  std::vector<Discovered> subjects() const {
    const auto st = engine.status();
    const auto it = st->discovered.find(core::DiscoveryKey{DiscoveryKindTag::Subjects, SourceBackend::Vicon});
    return it == st->discovered.end() ? std::vector<Discovered>{} : it->second;
  }

  core::EngineHandle engine;
  std::optional<SourceHandle> source;
};

TEST_F(ViconEndToEnd, TwoSegmentTreesBecomeVmcAndNothingNonFiniteGoesOut) {
  testsupport::LoopbackOnly loopback;
  const auto hero = vicon_test::tree_shogun("Hero_01");
  const auto villain = vicon_test::tree_short("TheVillain");
  // Glitch: a neck at infinity (its head goes with it), a shoulder rotation that is not a number
  // and a head rotation too large to square; the hips, spine, chest and shoulder stay.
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

  Capture body1, body2, body3;
  reconfigure({actor(1, 0, "Hero_01", body1.port()), actor(2, 1, "TheVillain", body2.port()),
               actor(3, 3, "Glitch", body3.port())});
  core::ViconSettings s;
  s.enabled = true;
  s.subject_filter = "Hero, ,villain ,glitch";
  start_source(s);

  ASSERT_TRUE(wait_status(SourceStateKind::Connected, "127.0.0.1:801"));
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

  // Glitch: only the finite bones, the shoulder with the identity rotation.
  const auto f3 = body3.frames().back();
  names.clear();
  for (const Message* m : bones_of(f3)) {
    names.push_back(m->name);
    if (m->name == "LeftShoulder") {
      ASSERT_EQ(m->nums.size(), 7u);
      const std::vector<float> want = {-0.05f, 0.08f, 0, 0, 0, 0, 1};
      for (int i = 0; i < 7; ++i) EXPECT_NEAR(m->nums[i], want[i], 1e-5) << i;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Hips", "Spine", "Chest", "LeftShoulder"}));
  // Nothing that is not a number ever reached the wire.
  for (const Capture* c : {&body1, &body2, &body3}) {
    for (const auto& m : c->messages) {
      for (float v : m.nums) ASSERT_TRUE(std::isfinite(v)) << m.address << " " << m.name;
    }
  }

  // The list: filtered, in the library's order, with ids in order of first listing.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (subjects().size() < 4 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(subjects(), (std::vector<Discovered>{{0, "Hero_01", "25 bones"},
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
  Capture body;
  reconfigure({actor(1, 0, "Hero_01", body.port())});
  core::ViconSettings s;
  s.enabled = true;
  s.port = 51001;
  start_source(s);

  ASSERT_TRUE(wait_status(SourceStateKind::Retrying, "127.0.0.1:51001: 연결 실패 (코드 3)"));
  ASSERT_TRUE(wait_status(SourceStateKind::Connected, "127.0.0.1:51001"));
  ASSERT_TRUE(body.read_until([&] { return body.frames().size() >= 3; }));
  EXPECT_EQ(subjects(), (std::vector<Discovered>{{0, "Hero_01", "25 bones"}}));

  // The lost connection is made again at once and the frames go on.
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (hooks.calls("Client_Connect") < 5 && std::chrono::steady_clock::now() < end) body.read(50ms);
  ASSERT_EQ(hooks.calls("Client_Connect"), 5u);
  const std::size_t before = body.frames().size();
  ASSERT_TRUE(body.read_until([&] { return body.frames().size() >= before + 10; }));
  EXPECT_TRUE(wait_status(SourceStateKind::Connected, "127.0.0.1:51001"));
  EXPECT_EQ(subjects(), (std::vector<Discovered>{{0, "Hero_01", "25 bones"}}));
  EXPECT_EQ(hooks.address(), "127.0.0.1:51001");
  EXPECT_EQ(hooks.max_clients(), 1);
  EXPECT_EQ(hooks.bad_calls(), 0u);

  source.reset();
  EXPECT_TRUE(wait_status(SourceStateKind::Stopped, ""));
  EXPECT_EQ(hooks.clients_alive(), 0);
}

}  // namespace
}  // namespace plimo::sources

// The ChingMu source loop against the stand-in SDK, tick by tick on a manual clock: humans from a
// server hierarchy (late, partial, twice, changing) or a saved bone map, bad data, props and the
// tracker probe, the status machine, raw frames for the self-retargeting runtime, arm blending,
// and no allocation per tick once the skeletons are built.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <sstream>
#include <thread>

#include "chingmu_test_util.hpp"
#include "plimo/sources/chingmu/bonemap.hpp"
#include "plimo/sources/chingmu/source.hpp"
#include "plimo/testsupport/alloc_count.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "sources_test_util.hpp"

namespace plimo::sources::chingmu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sources::test::LogCapture;
namespace bone = vmc::bone;

constexpr std::string_view kMain = "MCAvatar@127.0.0.1:3884";

bool finite_unit(const vmc::HumanoidPose& p) {
  for (std::size_t b = 0; b < vmc::kHumanBoneCount; ++b) {
    if (!p.has(static_cast<vmc::HumanBone>(b))) continue;
    const vmc::BonePose& bp = p.bones[b];
    for (float v : {bp.px, bp.py, bp.pz, bp.rx, bp.ry, bp.rz, bp.rw}) {
      if (!std::isfinite(v)) return false;
    }
    if (std::fabs(bp.rx * bp.rx + bp.ry * bp.ry + bp.rz * bp.rz + bp.rw * bp.rw - 1.0f) > 1e-4f) return false;
  }
  return true;
}

class ChingMuLoop : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    cm_on_reset_hierarchy(nullptr, nullptr);  // nothing of an earlier test's hierarchy
    auto [tx, receiver] = base::channel_bounded<SourceEvent>(kFramesChannelCapacity);
    ctx = source_context_new(kSourceChingmu, std::move(tx)).context;
    rx = std::move(receiver);
    settings.fps = 100.0f;
    inputs.data_dir = dir_;
  }
  void TearDown() override {
    run.reset();  // unregisters before the library is quit
    TempDirTest::TearDown();
  }

  // Installs a fresh stand-in with `script` and loads it into this test's cell.
  void load(const std::string& script, std::string_view variant = {}) {
    const fs::path lib = sources::chingmu::test::install_sim(dir_ / "sdk", script, variant);
    auto picked = cell.pick(std::vector<fs::path>{lib});
    ASSERT_TRUE(picked) << picked.error();
    api = *picked;
    hooks.emplace(lib);
  }
  void start() { run = std::make_unique<ChingMuRun>(ctx, settings, inputs, cell, *api, clock); }

  void drain() {
    while (auto e = rx.try_recv()) {
      source_event_release(*e);
      events.push_back(std::move(*e));
    }
  }
  void tick(base::Nanos step = 10ms) {
    clock.advance(step);
    run->tick();
    drain();
  }
  // Ticks until `done` holds (giving the stand-in's own thread real time between ticks).
  bool tick_until(const std::function<bool()>& done, base::Nanos step = 10ms, std::chrono::seconds patience = 60s) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < end) {
      tick(step);
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  template <class T>
  std::vector<const T*> all() const {
    std::vector<const T*> out;
    for (const auto& e : events) {
      if (const auto* p = std::get_if<T>(&e)) out.push_back(p);
    }
    return out;
  }
  std::vector<const ev::Pose*> poses(std::uint32_t id) const {
    std::vector<const ev::Pose*> out;
    for (const auto* p : all<ev::Pose>()) {
      if (p->source.id == id) out.push_back(p);
    }
    return out;
  }
  std::vector<std::string> status_texts() const {
    std::vector<std::string> out;
    for (const auto* s : all<ev::Status>()) {
      out.push_back(std::string(kSourceStateNames[static_cast<int>(s->state.kind)]) + " " + s->detail);
    }
    return out;
  }
  const ev::Discovered* last_list(DiscoveryKindTag tag) const {
    const ev::Discovered* out = nullptr;
    for (const auto* d : all<ev::Discovered>()) {
      if (d->kind.tag == tag) out = d;
    }
    return out;
  }

  base::ManualClock clock;
  CmLoadCell cell;
  std::optional<sources::chingmu::test::SimHooks> hooks;
  SourceContext ctx;
  EventReceiver rx;
  core::ChingMuSettings settings;
  ChingMuInputs inputs;
  const CmVrpnApi* api = nullptr;
  std::unique_ptr<ChingMuRun> run;
  std::vector<SourceEvent> events;
};

namespace script = sources::chingmu::test;

TEST(ChingMuSettingsUse, AddressesAndPeriods) {
  EXPECT_EQ(chingmu_address(core::ChingMuServer::CmTracker, "  10.0.0.5 ", 3884), "MCServer@10.0.0.5:3884");
  EXPECT_EQ(chingmu_address(core::ChingMuServer::CmAvatar, "127.0.0.1", 3883), "MCAvatar@127.0.0.1:3883");
  EXPECT_EQ(chingmu_period(0.0f), 1s);
  EXPECT_EQ(chingmu_period(5000.0f), 1ms);
  EXPECT_EQ(chingmu_period(std::nanf("")), 1s);
  EXPECT_NEAR(std::chrono::duration<double>(chingmu_period(240.0f)).count(), 1.0 / 240.0, 1e-9);
}

TEST_F(ChingMuLoop, HumanFromTheServerHierarchy) {
  LogCapture log{std::string(kCmLogTarget)};
  load(script::script_hierarchy(1) + script::script_frame(1));
  start();
  ASSERT_TRUE(tick_until([&] { return !poses(1).empty(); })) << testing::PrintToString(status_texts());
  const vmc::HumanoidPose& p = *poses(1).back()->pose;
  EXPECT_EQ(std::popcount(p.mask), 22);
  EXPECT_EQ(poses(1).back()->source, (PropSourceId{SourceBackend::Chingmu, 1}));
  EXPECT_NEAR(p.bones[bone::Hips].py, 1.0f, 1e-6);
  EXPECT_NEAR(p.bones[bone::LeftLowerArm].px, 0.28f, 1e-6);
  EXPECT_NEAR(p.bones[bone::LeftShoulder].py, 0.1f, 1e-6);
  EXPECT_TRUE(finite_unit(p));

  const auto texts = status_texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Connecting " + std::string(kMain));
  EXPECT_EQ(texts[1], "Connected " + std::string(kMain));
  const auto lines = log.messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "chingmu: Human 1 'Performer A'에서 휴머노이드 본 22개를 찾았어요"),
            lines.end());
  // The skeleton was saved as a bone map, atomically: nothing else in the folder.
  const fs::path maps = dir_ / "boneMaps";
  EXPECT_TRUE(bone_map_load(maps, kMain, 1));
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(maps)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);

  tick(1s);
  const ev::Discovered* humans = last_list(DiscoveryKindTag::Subjects);
  ASSERT_NE(humans, nullptr);
  EXPECT_EQ(humans->source, kSourceChingmu);
  EXPECT_EQ(humans->kind, DiscoveryKind::subjects(SourceBackend::Chingmu));
  ASSERT_EQ(humans->items.size(), 1u);
  // Raw frames of the same human are read too: the detail says so.
  EXPECT_EQ(humans->items[0], (Discovered{1, "Performer A", "본 22개"}));
  const ev::Discovered* props = last_list(DiscoveryKindTag::Props);
  ASSERT_NE(props, nullptr);
  EXPECT_TRUE(props->items.empty());
}

TEST_F(ChingMuLoop, HierarchyLatePartialTwiceAndChanging) {
  std::ostringstream s;
  s << script::script_frame(1);
  s << "at 200\n" << script::script_hierarchy(1, "Performer A", 19);              // 19 named rows: not enough
  s << "at 600\n" << script::script_hierarchy(1) << script::script_hierarchy(1);  // complete, twice
  s << "at 1200\n" << script::script_hierarchy(1, "Performer B", 20);             // changed: no right foot now
  load(s.str());
  start();
  // The human is seen at once, but without a hierarchy it has no pose.
  ASSERT_TRUE(tick_until([&] { return run->humans().contains(1) && run->humans().at(1)->last_seen; }, 1ms));
  ASSERT_TRUE(tick_until([&] { return cm_hierarchy_take().bones.size() >= 19; }, 1ms));
  for (int i = 0; i < 20; ++i) tick(1ms);
  EXPECT_TRUE(poses(1).empty());
  ASSERT_TRUE(tick_until([&] { return !poses(1).empty(); }, 1ms));
  // The SDK hands a hierarchy over row by row on its own thread: a pass may see part of the
  // complete one first; the next passes see all of it.
  ASSERT_TRUE(tick_until([&] { return std::popcount(poses(1).back()->pose->mask) == 22; }, 1ms));
  ASSERT_TRUE(tick_until([&] { return std::popcount(poses(1).back()->pose->mask) == 20; }, 1ms));
  EXPECT_EQ(run->humans().at(1)->name, "Performer B");
  EXPECT_FALSE(poses(1).back()->pose->has(bone::RightToes));
  EXPECT_FALSE(poses(1).back()->pose->has(bone::RightFoot));
  // The saved map follows the last hierarchy.
  auto rows = bone_map_load(dir_ / "boneMaps", kMain, 1);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[20].name, "");
}

TEST_F(ChingMuLoop, BadDataNeverGivesANonFiniteValue) {
  std::ostringstream s;
  s << script::script_hierarchy(1);
  // Rows whose parents form a cycle or point outside the human's 150 segments.
  const long base = 300 + 150;
  s << "seg " << base + 30 << ' ' << base + 31 << " Performer A:LeftThumbProximal\n";
  s << "seg " << base + 31 << ' ' << base + 30 << " Performer A:Jaw\n";
  s << "seg " << base + 32 << ' ' << base + 400 << " Performer A:LeftEye\n";
  s << "end\n";
  s << script::script_frame(1);
  s << "bone 1 9 nan 0 0 0 0 0 1 1\n";     // left hand: NaN offset
  s << "bone 1 13 0 0 0 inf 0 0 1 1\n";    // right hand: infinite rotation
  s << "bone 1 17 1e300 0 0 0 0 0 1 1\n";  // left toes: beyond a float
  s << "bone 1 5 0 0 100 0 0 0 1 0\n";     // head not detected
  s << "bone 1 32 0 0 0 0 0 0 1 1\n";
  // Human 2 has only two detected segments: never seen.
  s << "bone 2 0 0 0 1000 0 0 0 1 1\nbone 2 1 0 0 100 0 0 0 1 1\nhuman 2 on\n";
  load(s.str());
  settings.discover_max_human = 3;
  start();
  ASSERT_TRUE(tick_until([&] { return poses(1).size() >= 5; }));
  for (int i = 0; i < 10; ++i) tick(1s);
  for (const auto* p : all<ev::Pose>()) {
    EXPECT_EQ(p->source.id, 1u);
    EXPECT_TRUE(finite_unit(*p->pose));
  }
  const vmc::HumanoidPose& p = *poses(1).back()->pose;
  EXPECT_FALSE(p.has(bone::LeftHand));
  EXPECT_FALSE(p.has(bone::LeftToes));
  EXPECT_FALSE(p.has(bone::Head));
  EXPECT_FALSE(p.has(bone::Jaw));        // on the cycle
  EXPECT_FALSE(p.has(bone::RightHand));  // an infinite rotation is refused, never the identity
  EXPECT_TRUE(p.has(bone::RightLowerArm));
  EXPECT_TRUE(p.has(bone::LeftEye));  // its parent lies outside: a root of its own
  EXPECT_TRUE(p.has(bone::Neck));
  const ev::Discovered* humans = last_list(DiscoveryKindTag::Subjects);
  ASSERT_NE(humans, nullptr);
  ASSERT_EQ(humans->items.size(), 1u);
  EXPECT_EQ(humans->items[0].id, 1u);
}

TEST_F(ChingMuLoop, SavedBoneMapAfterFiveSeconds) {
  std::vector<core::SegmentRow> rows(150);
  for (std::size_t r = 0; r < script::kStdHuman.size(); ++r) {
    rows[r].name = script::kStdHuman[r].name;
    if (script::kStdHuman[r].parent >= 0) rows[r].parent = static_cast<std::uint32_t>(script::kStdHuman[r].parent);
  }
  ASSERT_TRUE(bone_map_save(dir_ / "boneMaps", kMain, 1, rows));
  LogCapture log{std::string(kCmLogTarget)};
  load(script::script_frame(1) + script::script_frame(2));
  start();
  ASSERT_TRUE(tick_until([&] {
    const auto& h = run->humans();
    return h.contains(1) && h.at(1)->last_seen && h.contains(2) && h.at(2)->last_seen;
  }));
  const base::MonoTime first = run->humans().at(1)->first_seen;
  while (clock.now() + 50ms < first + 5s) tick(50ms);
  clock.set(first + 5s);
  tick(0ms);
  EXPECT_TRUE(poses(1).empty());  // not more than 5 s yet
  tick(10ms);
  ASSERT_FALSE(poses(1).empty());
  EXPECT_EQ(std::popcount(poses(1).back()->pose->mask), 22);
  for (int i = 0; i < 20; ++i) tick(10ms);
  EXPECT_TRUE(poses(2).empty());
  const auto lines = log.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "chingmu: Human 1: 저장해 둔 본 매핑을 써요"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "chingmu: Human 2: 서버에서 계층 구조를 받지 못했고 저장해 둔 본 매핑도 없어요"),
            1);
  // A hierarchy that comes later replaces the skeleton from the file.
  EXPECT_EQ(run->humans().at(1)->name, "");
}

TEST_F(ChingMuLoop, PropsAndTheTrackerProbe) {
  std::ostringstream s;
  s << "tracker 2 1000 2000 500 0.1 0.2 0.3 0.9\n";
  s << "tracker 3 0 0 0 0 0 0 1\n";
  s << "tracker 4 nan 0 0 0 0 0 1\n";
  s << "at 300\ntracker_off 3\n";
  load(s.str());
  inputs.prop_ids = {2, 4, 5};
  start();
  ASSERT_TRUE(tick_until(
      [&] {
        const auto* l = last_list(DiscoveryKindTag::Props);
        return l != nullptr && l->items.size() == 3;
      },
      100ms));
  const ev::Discovered* list = last_list(DiscoveryKindTag::Props);
  EXPECT_EQ(list->items[0], (Discovered{2, "Tracker 2", ""}));
  EXPECT_EQ(list->items[1], (Discovered{3, "Tracker 3", ""}));  // found by the probe, not a prop
  EXPECT_EQ(list->items[2], (Discovered{4, "Tracker 4", ""}));

  std::vector<const ev::Prop*> last(6, nullptr);
  std::size_t per_tick = 0;
  for (const auto* p : all<ev::Prop>()) {
    last[p->prop.id] = p;
    per_tick += p->prop.id == 5;
  }
  ASSERT_NE(last[2], nullptr);
  EXPECT_TRUE(last[2]->tracked);
  EXPECT_EQ(last[2]->prop, (PropSourceId{SourceBackend::Chingmu, 2}));
  EXPECT_FLOAT_EQ(last[2]->position.x, 1.0f);
  EXPECT_FLOAT_EQ(last[2]->position.y, 0.5f);
  EXPECT_FLOAT_EQ(last[2]->position.z, 2.0f);
  const float n = std::sqrt(0.01f + 0.04f + 0.09f + 0.81f);
  EXPECT_NEAR(last[2]->rotation.x, -0.1f / n, 1e-6);
  EXPECT_NEAR(last[2]->rotation.y, -0.3f / n, 1e-6);
  EXPECT_NEAR(last[2]->rotation.z, -0.2f / n, 1e-6);
  EXPECT_NEAR(last[2]->rotation.w, 0.9f / n, 1e-6);
  // Detected with a position that is not finite: sent untracked.
  ASSERT_NE(last[4], nullptr);
  EXPECT_FALSE(last[4]->tracked);
  // Never detected: every tick, untracked, identity.
  ASSERT_NE(last[5], nullptr);
  EXPECT_FALSE(last[5]->tracked);
  EXPECT_EQ(last[5]->rotation, core::Quat{});
  EXPECT_EQ(per_tick, all<ev::Prop>().size() / 3);
  EXPECT_EQ(last[3], nullptr);  // no events for a probed tracker

  // Tracker 3 vanished: it leaves the list once its last sighting is 5 s old.
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(tick_until(
      [&] {
        const auto* l = last_list(DiscoveryKindTag::Props);
        return l != nullptr && l->items.size() == 2;
      },
      200ms));
  EXPECT_EQ(last_list(DiscoveryKindTag::Props)->items[1].id, 4u);
}

TEST_F(ChingMuLoop, NeverAnyData) {
  load("connect fail\n");
  LogCapture log{std::string(kCmLogTarget)};
  start();
  const auto lines = log.messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "chingmu: 아직 MCAvatar@127.0.0.1:3884에 연결되지 않아요. 계속 다시 시도해요"),
            lines.end());
  EXPECT_EQ(hooks->calls("CMPluginRegisterUpdateHierarchy"), 1u);
  tick(4900ms);
  tick(99ms);
  EXPECT_EQ(status_texts().size(), 1u);  // Connecting only
  for (int i = 0; i < 6; ++i) {
    tick(1ms);  // 5 s since the start, then every 5 s
    tick(2s);   // too early for the next attempt
    tick(2999ms);
  }
  std::vector<std::string> want = {"Connecting " + std::string(kMain)};
  for (int i = 1; i <= 6; ++i)
    want.push_back("Retrying " + std::string(kMain) + ": 연결 실패 (" + std::to_string(i) + "번째)");
  EXPECT_EQ(status_texts(), want);
  // The sixth attempt registers the callbacks again.
  EXPECT_EQ(hooks->calls("CMPluginRegisterUpdateHierarchy"), 2u);
  EXPECT_EQ(hooks->calls("CMPluginUnRegisterUpdateHierarchy"), 1u);
  EXPECT_TRUE(run->registered());
}

TEST_F(ChingMuLoop, DataThatStopsComingIsRetried) {
  load(script::script_hierarchy(1) + script::script_frame(1) + "at 500\nhuman 1 off\n");
  start();
  ASSERT_TRUE(tick_until([&] { return !poses(1).empty(); }));
  // The stand-in stops sending: once its frame call says so, no data comes any more.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        std::int32_t tc = 0;
        std::vector<double> pos(450), rot(600);
        std::vector<std::int32_t> det(150);
        return api->retarget(std::string(kMain).c_str(), 1, 0, &tc, pos.data(), rot.data(), det.data()) == 0;
      },
      30s));
  tick(10ms);
  const base::MonoTime quiet_since = clock.now() - 10ms;
  const std::size_t before = status_texts().size();
  clock.set(quiet_since + 4900ms);
  tick(0ms);
  EXPECT_EQ(status_texts().size(), before);
  clock.set(quiet_since + 5s);
  tick(0ms);
  clock.set(quiet_since + 6500ms);
  tick(0ms);  // not yet 2 s since the last attempt
  clock.set(quiet_since + 7s);
  tick(0ms);
  const auto texts = status_texts();
  ASSERT_EQ(texts.size(), before + 1);  // connected only once: then no more "no data" reports
  EXPECT_EQ(texts.back(), "Retrying " + std::string(kMain) + ": 5초째 데이터 없음");
  // Main and skeleton address at the start and at each of the two attempts.
  EXPECT_EQ(hooks->calls("CMPluginConnectServer"), 2u + 2u + 2u);
}

TEST_F(ChingMuLoop, AFullRigwiseChannelNeverStallsTheLoop) {
  load(script::script_hierarchy(1) + script::script_frame(1) + script::script_raw(1));
  auto [tx, raw_rx] = rigwise_input_channel(4);
  inputs.raw_sender = tx;
  inputs.raw_humans = {1, 7};  // 7 never answers
  start();
  ASSERT_TRUE(tick_until([&] { return !poses(1).empty(); }));
  const std::size_t first = poses(1).size();
  for (int i = 0; i < 100; ++i) tick(10ms);
  EXPECT_EQ(poses(1).size(), first + 100);  // a pose every tick, the channel full all along
  // What is queued is the library's frame, unconverted.
  auto f = raw_rx.try_recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->human, 1u);
  const core::Vec3 hand = script::std_global(9);
  EXPECT_NEAR(f->pos[3 * 10], hand.x * 1000.0, 1e-3);
  EXPECT_NEAR(f->pos[3 * 10 + 1], hand.z * 1000.0, 1e-3);
  EXPECT_NEAR(f->pos[3 * 10 + 2], hand.y * 1000.0, 1e-3);
  EXPECT_EQ(f->quat[3], 1.0);
  EXPECT_EQ(f->det[22], 1);
  // A closed channel does not stall it either.
  raw_rx = RigwiseReceiver{};
  for (int i = 0; i < 20; ++i) tick(10ms);
  EXPECT_EQ(poses(1).size(), first + 120);
}

// Each Rigwise frame carries what the source knows of the frames before it: its number (the same
// for a read of the same frame again), the time codes skipped since the last read, the poll rate
// and the capture rate seen over a second of the source's clock. An absence or a jump of the time
// codes starts the count afresh. The stand-in moves on only when the test opens the next gate.
TEST_F(ChingMuLoop, RigwiseFramesCountTheTimeCodesTheSourceSkipped) {
  const fs::path gates = dir_ / "gates";
  fs::create_directories(gates);
  const auto gate = [&](int n) { return (gates / std::to_string(n)).string(); };
  load(script::script_raw(1) + "tc 1 1\nwait " + gate(1) + "\ntc 1 2\nwait " + gate(2) + "\ntc 1 5\nwait " + gate(3) +
       "\nraw 1 off\nwait " + gate(4) + "\nraw 1 on\ntc 1 9\nwait " + gate(5) + "\ntc 1 5000\nwait " + gate(6) +
       "\ntc 1 5120\n");
  auto channel = rigwise_input_channel(1024);
  RigwiseReceiver& raw_rx = channel.second;
  inputs.raw_sender = channel.first;
  inputs.raw_humans = {1};
  start();
  // The stand-in's frame of human 1 as the library hands it out; none while it is off.
  CmFrameBuffers buffers;
  const auto sdk_tc = [&]() -> std::optional<std::int32_t> {
    if (api->raw("", 1, &buffers.tc, buffers.pos.data(), buffers.rot.data(), buffers.det.data()) == 0) {
      return std::nullopt;
    }
    return buffers.tc;
  };
  const auto open = [&](int n, std::optional<std::int32_t> then) {
    testsupport::write_file(gates, std::to_string(n), "");
    ASSERT_TRUE(testsupport::wait_until([&] { return sdk_tc() == then; }, 30s)) << n;
  };
  std::vector<RigwiseInputFrame> got;
  const auto take = [&](base::Nanos step) {
    tick(step);
    got.clear();
    while (auto f = raw_rx.try_recv()) got.push_back(*f);
  };
  struct Expect {
    std::int32_t tc;
    std::uint64_t number;
    std::uint32_t skipped;
  };
  const auto check = [&](const Expect& e, const char* what) {
    ASSERT_EQ(got.size(), 1u) << what;
    EXPECT_EQ(got[0].tc, e.tc) << what;
    EXPECT_EQ(got[0].number, e.number) << what;
    EXPECT_EQ(got[0].skipped, e.skipped) << what;
    EXPECT_EQ(got[0].poll_hz, 100.0f) << what;
  };
  take(10ms);
  check({1, 1, 0}, "the first frame");
  take(10ms);
  check({1, 1, 0}, "the same frame again");
  open(1, 2);
  take(10ms);
  check({2, 2, 0}, "the next frame");
  open(2, 5);
  take(10ms);
  check({5, 3, 2}, "two time codes skipped");
  open(3, std::nullopt);
  take(10ms);
  EXPECT_TRUE(got.empty());
  open(4, 9);
  take(10ms);
  check({9, 4, 0}, "back after an absence");
  open(5, 5000);
  take(10ms);
  check({5000, 5, 0}, "a jump");
  EXPECT_EQ(got[0].capture_hz, 0.0f);
  take(1000ms);  // the same frame a second later: still no rate
  check({5000, 5, 0}, "the jump's frame again");
  open(6, 5120);
  take(10ms);
  check({5120, 6, 119}, "a second's frames but one skipped");
  EXPECT_FLOAT_EQ(got[0].capture_hz, static_cast<float>(120.0 / 1.01));
}

TEST_F(ChingMuLoop, RawOnlyHumansAreListed) {
  load(script::script_hierarchy(3, "Skel Only") + script::script_raw(3) +
       script::script_hierarchy(1, "Both", 22, false) + script::script_frame(1) + script::script_raw(1));
  start();
  ASSERT_TRUE(tick_until(
      [&] {
        const auto* l = last_list(DiscoveryKindTag::Subjects);
        return l != nullptr && l->items.size() == 2;
      },
      250ms));
  const auto& items = last_list(DiscoveryKindTag::Subjects)->items;
  EXPECT_EQ(items[0], (Discovered{1, "Both", "본 22개 · 스켈레톤"}));
  EXPECT_EQ(items[1], (Discovered{3, "Skel Only", "스켈레톤만 (CM 리타겟 꺼짐) · 자체 리타겟용"}));
}

TEST_F(ChingMuLoop, AHumanAboveTheProbeCapIsNeverPolled) {
  load(script::script_hierarchy(5) + script::script_frame(5) + script::script_hierarchy(12, "Far", 22, false) +
       script::script_frame(12));
  settings.discover_max_human = 10;
  start();
  ASSERT_TRUE(tick_until([&] { return !poses(5).empty(); }));
  for (int i = 0; i < 40; ++i) tick(10ms);
  EXPECT_TRUE(poses(12).empty());
  EXPECT_FALSE(run->humans().contains(12));
}

TEST_F(ChingMuLoop, ArmBlendingInTheLoop) {
  // Performer 2 stands so that its head is 30 cm in front of performer 1's left hand; its own
  // right hand then comes to 30.4 cm in front of performer 1's chest.
  const core::Vec3 hand = script::std_global(9), head = script::std_global(5);
  const core::Vec3 shift{hand.x - head.x, hand.y - head.y, hand.z - head.z + 0.3f};
  load(script::script_hierarchy(1) + script::script_frame(1) + script::script_raw(1) +
       script::script_hierarchy(2, "Performer B", 22, false) + script::script_frame(2) + script::script_raw(2, shift));
  settings.goldilocks.enabled = true;
  start();
  ASSERT_TRUE(run->goldilocks_on());
  ASSERT_TRUE(tick_until([&] { return !poses(1).empty() && !poses(2).empty(); }));
  for (int i = 0; i < 300; ++i) tick(10ms);
  std::string detail;
  for (const auto* s : all<ev::Status>()) {
    if (s->detail.find("Goldilocks") != std::string::npos) detail = s->detail;
  }
  // (30 - 15) / 25 and (30.4 - 15) / 25 in the limit; three seconds at speed 8 get there.
  EXPECT_EQ(detail, std::string(kMain) + " · Goldilocks 원본 비중 #1 L0.60 R1.00, #2 L1.00 R0.62");
  for (const auto* p : all<ev::Pose>()) EXPECT_TRUE(finite_unit(*p->pose));
}

TEST_F(ChingMuLoop, WithoutTheRawFunction) {
  LogCapture log{std::string(kCmLogTarget)};
  load(script::script_hierarchy(1) + script::script_frame(1) + script::script_raw(1), "no-raw");
  settings.goldilocks.enabled = true;
  auto [tx, raw_rx] = rigwise_input_channel();
  inputs.raw_sender = tx;
  inputs.raw_humans = {1};
  start();
  EXPECT_FALSE(run->goldilocks_on());
  ASSERT_TRUE(tick_until([&] { return !poses(1).empty(); }));
  tick(1s);
  EXPECT_FALSE(raw_rx.try_recv());
  const auto lines = log.messages();
  for (const char* w : {"chingmu: 이 CMVrpn.dll에는 원본 스켈레톤 함수가 없어서 Goldilocks를 꺼요",
                        "chingmu: 이 CMVrpn.dll에는 원본 스켈레톤 함수가 없어서 Rigwise을 쓸 수 없어요"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), w), lines.end()) << w;
  }
  EXPECT_EQ(last_list(DiscoveryKindTag::Subjects)->items.at(0).detail, "본 22개");
}

TEST_F(ChingMuLoop, AddressesGivenToTheLibrary) {
  load("");
  settings.server = core::ChingMuServer::CmTracker;
  settings.server_ip = " 10.0.0.5 ";  // the stand-in connects nowhere
  settings.skeleton_port = settings.port;
  start();
  EXPECT_EQ(run->main_address(), "MCServer@10.0.0.5:3884");
  EXPECT_EQ(hooks->last_address("CMPluginConnectServer"), "MCServer@10.0.0.5:3884");
  EXPECT_EQ(hooks->calls("CMPluginConnectServer"), 1u);  // the skeleton address is the same
  tick();
  EXPECT_EQ(hooks->last_address("CMRetargetHumanExternTC"), "MCServer@10.0.0.5:3884");
  EXPECT_EQ(hooks->last_address("CMPluginRegisterEndHierarchy"), "MCServer@10.0.0.5:3884");
}

TEST_F(ChingMuLoop, RegistrationRefused) {
  LogCapture log{std::string(kCmLogTarget)};
  load("register fail\n");
  std::this_thread::sleep_for(100ms);  // the stand-in reads its script
  start();
  EXPECT_FALSE(run->registered());
  EXPECT_EQ(hooks->calls("CMPluginUnRegisterEndHierarchy"), 1u);
  const auto lines = log.messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "chingmu: 계층 구조 콜백을 아직 등록하지 못했어요. 다시 시도해요"),
            lines.end());
  run.reset();  // leaving unregisters once more
  EXPECT_EQ(hooks->calls("CMPluginUnRegisterEndHierarchy"), 2u);
}

TEST_F(ChingMuLoop, NoAllocationPerTickOnceTheSkeletonsAreBuilt) {
  PLIMO_REQUIRE_ALLOCATION_COUNTING();
  std::string s;
  for (std::uint32_t h = 0; h < 8; ++h) {
    s += script::script_hierarchy(h, "P" + std::to_string(h), 22, h == 0, h == 7) + script::script_frame(h) +
         script::script_raw(h, {static_cast<float>(h), 0, 0});
  }
  s += "tracker 1 0 0 0 0 0 0 1\n";
  load(s);
  settings.goldilocks.enabled = true;
  settings.goldilocks.snap_enabled = true;
  auto [tx, raw_rx] = rigwise_input_channel();
  inputs.raw_sender = tx;
  inputs.raw_humans = {0, 1, 2, 3, 4, 5, 6, 7};
  inputs.prop_ids = {1, 2};
  start();
  ASSERT_TRUE(tick_until([&] {
    std::size_t ready = 0;
    for (std::uint32_t h = 0; h < 8; ++h) ready += !poses(h).empty();
    return ready == 8;
  }));
  // A tick that sends the discovery lists and the weights, then a stretch without either.
  tick(1s);
  long poses_sent = 0;
  const long before = testsupport::allocation_count();
  for (int i = 0; i < 50; ++i) {
    clock.advance(2ms);
    run->tick();
    while (auto e = rx.try_recv()) poses_sent += std::holds_alternative<ev::Pose>(*e);
    while (raw_rx.try_recv()) {
    }
  }
  const long allocations = testsupport::allocation_count() - before;
  EXPECT_EQ(poses_sent, 50 * 8);
  // At most the block each pose travels in (fewer once freed poses are reused), nothing else.
  EXPECT_LE(allocations, poses_sent);
}

TEST_F(ChingMuLoop, StopEndsALongSleep) {
  load("");
  settings.fps = 1.0f;
  std::atomic<bool> done{false};
  std::thread t([&] {
    chingmu_run(ctx, settings, inputs, base::system_clock(), cell);
    done.store(true);
  });
  std::this_thread::sleep_for(200ms);
  ctx.stop->store(true);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!done.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(done.load());
  t.join();
  EXPECT_EQ(hooks->calls("CMPluginUnRegisterUpdateHierarchy"), 1u);
}

// An SDK frame read again is told from a new one by its bits: a NaN (never equal to itself) is
// the same NaN when the frame is read again, and any changed bit, time code or flag is a new frame.
TEST(RigwiseRepeatFilter, AFrameReadAgainIsARepeatWhateverItHolds) {
  const double nan = std::nan("");
  struct Case {
    const char* what;
    std::function<void(RigwiseInputFrame&)> first;   // the frame as read
    std::function<void(RigwiseInputFrame&)> second;  // then read again with this change
    bool repeat;
  };
  const std::vector<Case> cases = {
      {"finite, unchanged", [](RigwiseInputFrame&) {}, [](RigwiseInputFrame&) {}, true},
      {"nan position", [&](RigwiseInputFrame& f) { f.pos[30] = nan; }, [](RigwiseInputFrame&) {}, true},
      {"nan rotation", [&](RigwiseInputFrame& f) { f.quat[7] = nan; }, [](RigwiseInputFrame&) {}, true},
      {"infinity", [](RigwiseInputFrame& f) { f.pos[2] = INFINITY; }, [](RigwiseInputFrame&) {}, true},
      {"read at another time", [](RigwiseInputFrame&) {}, [](RigwiseInputFrame& f) { f.received += 1ms; }, true},
      {"a NaN that is gone", [&](RigwiseInputFrame& f) { f.pos[30] = nan; },
       [](RigwiseInputFrame& f) { f.pos[30] = 1.0; }, false},
      {"a NaN that came", [](RigwiseInputFrame&) {}, [&](RigwiseInputFrame& f) { f.pos[30] = nan; }, false},
      {"one bit", [](RigwiseInputFrame& f) { f.pos[5] = 1.0; },
       [](RigwiseInputFrame& f) { f.pos[5] = std::nextafter(1.0, 2.0); }, false},
      {"time code", [](RigwiseInputFrame&) {}, [](RigwiseInputFrame& f) { f.tc += 1; }, false},
      {"detection", [](RigwiseInputFrame&) {}, [](RigwiseInputFrame& f) { f.det[4] = 0; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RigwiseRepeatFilter filter;
    RigwiseInputFrame f;
    f.human = 2;
    f.tc = 7;
    f.det.fill(1);
    c.first(f);
    EXPECT_FALSE(filter.repeat(f));  // the first frame of a human is new
    RigwiseInputFrame again = f;
    c.second(again);
    EXPECT_EQ(filter.repeat(again), c.repeat);
    EXPECT_TRUE(filter.repeat(again));  // and that one read again is a repeat
    // Another human's frame is its own.
    RigwiseInputFrame other = again;
    other.human = 3;
    EXPECT_FALSE(filter.repeat(other));
  }
}

}  // namespace
}  // namespace plimo::sources::chingmu

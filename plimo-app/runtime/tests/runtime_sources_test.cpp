// Source synchronisation with real source threads: which threads keep running, which are
// restarted and which stop, told apart by their thread ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/rig/controls.hpp"

namespace plimo::app::test {
namespace {

class RuntimeSources : public RuntimeTest {
 protected:
  core::Settings with_sources() {
    core::Settings s = rt->settings;
    s.optitrack.enabled = true;
    s.optitrack.multicast = false;
    s.optitrack.command_port = testsupport::free_port();
    s.optitrack.data_port = testsupport::free_port();
    s.fingers.enabled = true;
    s.fingers.listen_port = testsupport::free_port();
    s.vmc_in.enabled = true;
    s.vmc_in.listeners = {core::VmcInListener{1, "A", testsupport::free_port()},
                          core::VmcInListener{2, "B", testsupport::free_port()}};
    s.face.enabled = true;
    s.face.source = core::FaceSource::Phone;
    s.face.listen_port = testsupport::free_port();
    return s;
  }
  struct Threads {
    std::set<long> optitrack, fingers, vmc_in, face;
  };
  // The threads once `n` of each kind run (optitrack, fingers, vmc_in, face).
  Threads threads(std::size_t o, std::size_t f, std::size_t v, std::size_t p) {
    return Threads{thread_ids(kOptitrackThread, o), thread_ids(kFingersThread, f), thread_ids(kVmcInThread, v),
                   thread_ids(kFaceThread, p)};
  }
  // The listener threads once `n` run, `fresh` of them not among `old`: stopped listeners are
  // not waited for, so they end beside the new ones.
  std::set<long> listeners_once(std::size_t n, std::size_t fresh, const std::set<long>& old) {
    std::set<long> ids;
    wait_until(
        [&] {
          ids = thread_ids(kVmcInThread);
          const auto kept = std::count_if(ids.begin(), ids.end(), [&](long id) { return old.contains(id); });
          return ids.size() == n && ids.size() - static_cast<std::size_t>(kept) == fresh;
        },
        10s);
    return ids;
  }
};

TEST_F(RuntimeSources, AnEditKeepsUnchangedSourcesAndRestartsChangedOnes) {
  start_new();
  runtime_apply_settings(*rt, with_sources());
  const Threads first = threads(1, 1, 2, 1);
  ASSERT_EQ(first.optitrack.size(), 1u);
  ASSERT_EQ(first.fingers.size(), 1u);
  ASSERT_EQ(first.vmc_in.size(), 2u);
  ASSERT_EQ(first.face.size(), 1u);

  // Sections no source reads: nothing restarts.
  core::Settings s = rt->settings;
  s.output.max_datagram = 1200;
  s.output.target_host = "127.0.0.2";
  s.vrchat.enabled = true;
  s.recording.fps = 30;
  s.api.port = 9999;
  runtime_apply_settings(*rt, s);
  core::Scene scene = rt->scene;
  scene.actors.push_back(actor_on(1, core::SourceBackend::Optitrack, 1, {testsupport::free_port()}));
  runtime_apply_scene(*rt, scene);
  const Threads same = threads(1, 1, 2, 1);
  EXPECT_EQ(same.optitrack, first.optitrack);
  EXPECT_EQ(same.fingers, first.fingers);
  EXPECT_EQ(same.vmc_in, first.vmc_in);
  EXPECT_EQ(same.face, first.face);

  // One field of one source: only that source restarts, and of the listeners only the changed
  // one.
  s = rt->settings;
  s.optitrack.data_port = testsupport::free_port();
  s.vmc_in.listeners[1].name = "B2";
  runtime_apply_settings(*rt, s);
  Threads changed = threads(1, 1, 2, 1);
  changed.vmc_in = listeners_once(2, 1, first.vmc_in);
  EXPECT_EQ(changed.optitrack.size(), 1u);
  EXPECT_NE(changed.optitrack, first.optitrack);
  EXPECT_EQ(changed.vmc_in.size(), 2u);
  std::size_t kept = 0;
  for (long id : changed.vmc_in) kept += first.vmc_in.contains(id);
  EXPECT_EQ(kept, 1u);
  EXPECT_EQ(changed.fingers, first.fingers);
  EXPECT_EQ(changed.face, first.face);

  // Disabled sources stop; listeners of an empty list never run.
  s = rt->settings;
  s.fingers.enabled = false;
  s.vmc_in.listeners.clear();
  s.face.enabled = false;
  runtime_apply_settings(*rt, s);
  const Threads off = threads(1, 0, 0, 0);
  EXPECT_TRUE(off.fingers.empty());
  EXPECT_TRUE(off.vmc_in.empty());
  EXPECT_TRUE(off.face.empty());
  EXPECT_EQ(off.optitrack, changed.optitrack);
  EXPECT_FALSE(rt->fingers_source);
  EXPECT_FALSE(rt->vmc_in_source);
}

// Fifty listeners removed at once: the one that stays keeps its thread and its frames, the
// others are not waited for one after another, and the runtime is free again at once.
TEST_F(RuntimeSources, RemovingManyListenersLeavesTheOneThatStaysAlone) {
  start_new();
  VmcReceiver out;
  const std::uint16_t stays = testsupport::free_port();
  core::Settings s = rt->settings;
  s.vmc_in.enabled = true;
  s.vmc_in.listeners = {core::VmcInListener{1, "Stays", stays}};
  for (std::uint32_t id = 2; id <= 51; ++id) {
    s.vmc_in.listeners.push_back(core::VmcInListener{id, "L" + std::to_string(id), testsupport::free_port()});
  }
  runtime_apply_settings(*rt, s);
  core::Scene scene = rt->scene;
  scene.actors.push_back(actor_on(1, core::SourceBackend::VmcIn, 1, {out.port}));
  runtime_apply_scene(*rt, scene);

  // The staying listener gets numbered poses (hips x = 1, 2, ...), each sent three times and the
  // next only once the actor's output showed it: paced by the stream, not the clock. A listener
  // that went away for a moment would lose a number for good. Until the change (strict) a number
  // is sent again while it is waited for: the listeners may still be starting.
  VmcPoser poser(stays, 0.0f, 0ms);
  std::atomic<int> number{0};
  std::atomic<bool> done{false};
  std::atomic<bool> strict{false};
  std::atomic<int> lost{0};
  std::thread counter([&] {
    while (!done.load()) {
      const int n = number.load() + 1;
      poser.set_hips_x(static_cast<float>(n));
      for (int i = 0; i < 3; ++i) {
        poser.send_once();
        std::this_thread::sleep_for(2ms);
      }
      const bool shown = wait_until(
          [&] {
            if (!strict.load()) poser.send_once();
            for (const Message& m : out.read_for(20ms)) {
              if (is_hips(m) && !m.nums.empty() && static_cast<int>(m.nums[0]) == n) return true;
            }
            return done.load();
          },
          60s);
      if (!shown) lost.store(n);
      number.store(n);
    }
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& t;
    ~Join() {
      done.store(true);
      if (t.joinable()) t.join();
    }
  } join{done, counter};
  ASSERT_TRUE(wait_until([&] { return number.load() >= 5; }, 60s));
  // All but a port or two that another program took meanwhile.
  std::set<long> before;
  ASSERT_TRUE(wait_until([&] { return (before = thread_ids(kVmcInThread)).size() >= 45; }));

  strict.store(true);
  const int from = number.load() + 1;
  std::vector<core::VmcInListener> one = {s.vmc_in.listeners.front()};
  s.vmc_in.listeners = one;
  runtime_apply_settings(*rt, s);
  const bool passed = wait_until([&] { return number.load() > from + 50 || lost.load() != 0; }, 300s);
  done.store(true);
  counter.join();
  EXPECT_TRUE(passed) << "numbers " << from << " to " << number.load();
  EXPECT_EQ(lost.load(), 0) << "number " << lost.load() << " never came out";

  // The one that stays is the thread it was; the others end by themselves and are joined.
  const std::set<long> left = thread_ids(kVmcInThread, 1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(before.contains(*left.begin()));
  EXPECT_TRUE(wait_until([&] {
    runtime_tick(*rt);
    return rt->vmc_in_stopping.empty();
  }));
}

// A listener changed on its own port is started again there once the old one has let go, and
// receives; the status shows it, never the port as taken.
TEST_F(RuntimeSources, AListenerChangedOnItsPortTakesItOver) {
  start_new();
  VmcReceiver out;
  const std::uint16_t port = testsupport::free_port();
  core::Settings s = rt->settings;
  s.vmc_in.enabled = true;
  s.vmc_in.listeners = {core::VmcInListener{1, "A", port}};
  runtime_apply_settings(*rt, s);
  core::Scene scene = rt->scene;
  scene.actors.push_back(actor_on(1, core::SourceBackend::VmcIn, 1, {out.port}));
  runtime_apply_scene(*rt, scene);
  const std::string up = "A2: UDP " + std::to_string(port) + "에서 받는 중";
  for (int round = 0; round < 3; ++round) {
    s.vmc_in.listeners[0].name = round % 2 == 0 ? "A2" : "A";
    runtime_apply_settings(*rt, s);
  }
  ASSERT_TRUE(engine_settled([&](const core::EngineStatus& st) {
    auto it = st.sources.find("vmc_in");
    return it != st.sources.end() && it->second.detail == up;
  }));
  VmcPoser poser(port, 3.0f);
  EXPECT_TRUE(out.wait_message([](const Message& m) { return is_hips(m) && !m.nums.empty() && m.nums[0] == 3.0f; }));
  const auto st = rt->engine.status();
  EXPECT_FALSE(st->sources.at("vmc_in").state.is_error()) << st->sources.at("vmc_in").state.error;
}

TEST_F(RuntimeSources, ReconnectRestartsOnlyTheNamedSource) {
  start_new();
  runtime_apply_settings(*rt, with_sources());
  const Threads first = threads(1, 1, 2, 1);
  EXPECT_EQ(runtime_reconnect_source(*rt, "props"), "'props' 소스는 없어요.");
  EXPECT_EQ(runtime_reconnect_source(*rt, "Fingers"), "'Fingers' 소스는 없어요.");  // keys are exact
  const Threads same = threads(1, 1, 2, 1);
  EXPECT_EQ(same.fingers, first.fingers);
  EXPECT_EQ(same.optitrack, first.optitrack);
  runtime_reconnect_source(*rt, "fingers");
  runtime_reconnect_source(*rt, "vmc_in");
  Threads after = threads(1, 1, 2, 1);
  after.vmc_in = listeners_once(2, 2, first.vmc_in);
  ASSERT_EQ(after.fingers.size(), 1u);
  EXPECT_NE(after.fingers, first.fingers);
  ASSERT_EQ(after.vmc_in.size(), 2u);
  EXPECT_NE(after.vmc_in, first.vmc_in);
  EXPECT_EQ(after.optitrack, first.optitrack);
  EXPECT_EQ(after.face, first.face);
}

TEST_F(RuntimeSources, TheFaceSourceSwitchesAndLiveSettingsNeverRestartTheWebcam) {
  start_new();
  core::Settings s = with_sources();
  runtime_apply_settings(*rt, s);
  ASSERT_EQ(thread_ids(kFaceThread, 1).size(), 1u);
  const int published = faces->calls().publish;

  s.face.source = core::FaceSource::Camera;
  s.face.camera.camera = "Cam A";
  runtime_apply_settings(*rt, s);
  EXPECT_FALSE(rt->face_source);
  ASSERT_TRUE(rt->facecam_source);
  EXPECT_EQ(faces->calls().spawn, 1);
  EXPECT_EQ(faces->calls().spawned[0].camera, "Cam A");
  EXPECT_EQ(faces->calls().publish, published + 1);
  EXPECT_EQ(faces->calls().folders.back(), paths.data_dir / "facecam");

  // Gains, refinement and preview are published, never a reason to restart.
  s.face.camera.gains = {{"jawOpen", 1.5f}};
  s.face.camera.refine = !s.face.camera.refine;
  s.face.camera.preview = 2;
  runtime_apply_settings(*rt, s);
  EXPECT_EQ(faces->calls().spawn, 1);
  EXPECT_EQ(faces->calls().last_published->face.camera.preview, 2);

  // The same change while the phone source runs restarts it.
  s.face.source = core::FaceSource::Phone;
  runtime_apply_settings(*rt, s);
  const auto phone = thread_ids(kFaceThread, 1);
  ASSERT_EQ(phone.size(), 1u);
  EXPECT_FALSE(rt->facecam_source);
  s.face.camera.preview = 1;
  runtime_apply_settings(*rt, s);
  EXPECT_NE(thread_ids(kFaceThread, 1), phone);

  // Back to the camera; a new camera restarts it, as does a reconnect.
  s.face.source = core::FaceSource::Camera;
  runtime_apply_settings(*rt, s);
  EXPECT_EQ(faces->calls().spawn, 2);
  s.face.camera.height = 480;
  runtime_apply_settings(*rt, s);
  EXPECT_EQ(faces->calls().spawn, 3);
  runtime_reconnect_source(*rt, "face");
  EXPECT_EQ(faces->calls().spawn, 4);
  // The configuration handed over never carries the live values.
  for (const core::FaceCamera& c : faces->calls().spawned) {
    EXPECT_TRUE(c.gains.empty());
    EXPECT_FALSE(c.refine);
    EXPECT_EQ(c.preview, 0);
  }

  // Face tracking off: neither source, the settings still published, no download, and a failed
  // download is no longer tried again.
  faces->installed = false;
  s.face.enabled = false;
  const int before = faces->calls().publish;
  const int stops = faces->calls().stop_retries;
  runtime_apply_settings(*rt, s);
  EXPECT_FALSE(rt->facecam_source);
  EXPECT_FALSE(rt->face_source);
  EXPECT_TRUE(thread_ids(kFaceThread, 0).empty());
  EXPECT_EQ(faces->calls().publish, before + 1);
  EXPECT_EQ(faces->calls().download, 0);
  EXPECT_EQ(faces->calls().stop_retries, stops + 1);
  // Wanted again without a runtime installed: the download is asked for, retries go on.
  s.face.enabled = true;
  runtime_apply_settings(*rt, s);
  EXPECT_EQ(faces->calls().download, 1);
  EXPECT_EQ(faces->calls().stop_retries, stops + 1);
  // The phone as the source: no more retries either.
  s.face.source = core::FaceSource::Phone;
  runtime_apply_settings(*rt, s);
  EXPECT_EQ(faces->calls().stop_retries, stops + 2);
}

core::Actor rigwise_actor(std::uint32_t id, std::uint32_t human) {
  core::Actor a = actor_on(id, core::SourceBackend::Rigwise, id, {39539});
  a.rigwise = core::RigwiseActor{human, "char.fbx", {}, base::json::Object{}};
  return a;
}

TEST_F(RuntimeSources, ChingMuFollowsTheRigwiseActorsAndTheProps) {
  start_new();
  core::Settings s = rt->settings;
  s.chingmu.enabled = true;
  s.props.enabled = true;
  s.props.props = {
      core::PropConfig{1, "Bat", core::PropSourceId{core::SourceBackend::Chingmu, 7}, true},
      core::PropConfig{2, "Off", core::PropSourceId{core::SourceBackend::Chingmu, 8}, false},
      core::PropConfig{3, "Other", core::PropSourceId{core::SourceBackend::Optitrack, 9}, true},
      core::PropConfig{4, "None", std::nullopt, true},
  };
  runtime_apply_settings(*rt, s);
  ASSERT_EQ(chingmu_host.count(), 1u);
  EXPECT_EQ(chingmu_host.last().inputs.prop_ids, std::vector<std::uint32_t>{7});
  EXPECT_FALSE(chingmu_host.last().inputs.raw_sender);
  EXPECT_EQ(chingmu_host.last().exe, "/nonexistent/plimo");
  EXPECT_EQ(chingmu_host.last().inputs.data_dir, paths.data_dir);

  // The first Rigwise actor makes the link and restarts ChingMu once, with its human and every
  // ChingMu-bodied actor's human.
  core::Scene scene = rt->scene;
  scene.actors.push_back(actor_on(10, core::SourceBackend::Chingmu, 5, {39539}));
  scene.actors.push_back(rigwise_actor(20, 2));
  runtime_apply_scene(*rt, scene);
  ASSERT_EQ(rigwise->spawned(), 1u);
  ASSERT_EQ(chingmu_host.count(), 2u);
  EXPECT_EQ(chingmu_host.last().inputs.raw_humans, (std::vector<std::uint32_t>{2, 5}));
  EXPECT_TRUE(chingmu_host.last().inputs.raw_sender);
  {
    std::lock_guard lock(rt->glove_rigwise->mu);
    ASSERT_TRUE(rt->glove_rigwise->link);
    EXPECT_EQ(rt->glove_rigwise->link->hub, rigwise->hub(0));
  }
  // An unrelated edit keeps it; a second actor on the same human lists it twice.
  scene.actors[0].name = "Renamed";
  runtime_apply_scene(*rt, scene);
  EXPECT_EQ(chingmu_host.count(), 2u);
  scene.actors.push_back(rigwise_actor(21, 2));
  runtime_apply_scene(*rt, scene);
  ASSERT_EQ(chingmu_host.count(), 3u);
  EXPECT_EQ(chingmu_host.last().inputs.raw_humans, (std::vector<std::uint32_t>{2, 2, 5}));
  EXPECT_EQ(rigwise->spawned(), 1u);
  EXPECT_EQ(rigwise->hub(0)->labs.back(), (std::pair<bool, bool>{false, false}));

  // Props off: no prop ids.
  s.props.enabled = false;
  runtime_apply_settings(*rt, s);
  ASSERT_EQ(chingmu_host.count(), 4u);
  EXPECT_TRUE(chingmu_host.last().inputs.prop_ids.empty());

  // ChingMu off but raw skeletons wanted: it runs all the same.
  s.chingmu.enabled = false;
  runtime_apply_settings(*rt, s);
  EXPECT_TRUE(rt->chingmu_source);
  EXPECT_EQ(chingmu_host.count(), 5u);

  // No Rigwise actor left: the link goes, and with nothing wanted ChingMu stops.
  scene.actors.resize(1);
  runtime_apply_scene(*rt, scene);
  EXPECT_FALSE(rt->rigwise);
  EXPECT_FALSE(rt->chingmu_source);
  EXPECT_TRUE(thread_ids(kChingmuThread, 0).empty());
  std::lock_guard lock(rt->glove_rigwise->mu);
  EXPECT_FALSE(rt->glove_rigwise->link);
}

TEST_F(RuntimeSources, ARigwiseHubWithoutHumansWantsNoRawSkeletons) {
  start_new();
  core::Scene scene = rt->scene;
  scene.actors.push_back(actor_on(10, core::SourceBackend::Chingmu, 5, {39539}));
  runtime_apply_scene(*rt, scene);
  EXPECT_FALSE(rt->chingmu_source);
  auto hub_runtime = rigwise;
  scene.actors.push_back(rigwise_actor(20, 2));
  // The hub is made by this push; it reports no humans from its first answer on.
  services.rigwise = hub_runtime;
  runtime_apply_scene(*rt, scene);
  ASSERT_TRUE(rt->rigwise);
  {
    std::lock_guard lock(rigwise->hub(0)->mu_);
    rigwise->hub(0)->report_humans = false;
  }
  runtime_reconnect_source(*rt, "chingmu");
  EXPECT_FALSE(rt->chingmu_source);
  core::Settings s = rt->settings;
  s.chingmu.enabled = true;
  runtime_apply_settings(*rt, s);
  ASSERT_TRUE(rt->chingmu_source);
  EXPECT_TRUE(chingmu_host.last().inputs.raw_humans.empty());
  EXPECT_TRUE(chingmu_host.last().inputs.raw_sender);
}

TEST_F(RuntimeSources, WithoutASelfRetargetRuntimeTheSceneRunsAsIfItHadNoneOfItsActors) {
  services.rigwise = std::make_shared<RigwiseRuntime>();
  start_new();
  core::Scene scene = rt->scene;
  scene.actors.push_back(rigwise_actor(20, 2));
  runtime_apply_scene(*rt, scene);
  EXPECT_FALSE(rt->rigwise);
  EXPECT_FALSE(rt->chingmu_source);
}

// The stored controls of a self-retargeted actor: tuned, with a key of a later version.
base::json::Value tuned_controls() {
  rig::Controls c;
  c.character_scale = 1.2;
  c.knee_floor.enabled = true;
  base::json::Value v = rig::controls_to_value(c);
  v.if_object()->insert_or_assign("laterKey", base::json::Value("kept"));
  return v;
}

double stored(const base::json::Value& controls, std::string_view key) {
  const base::json::Value* v = controls.if_object()->find(key);
  return v != nullptr ? v->as_f64() : std::nan("");
}

TEST_F(RuntimeSources, TheSizePollWritesRoundedSourceScalesInSceneOrderAndAppliesOnce) {
  base::ManualClock clock;
  services.clock = &clock;
  start_new();
  core::Scene scene = rt->scene;
  scene.actors.push_back(rigwise_actor(20, 2));
  scene.actors.push_back(actor_on(30, core::SourceBackend::VmcIn, 0, {39539}));
  scene.actors.push_back(rigwise_actor(21, 3));
  scene.actors.push_back(rigwise_actor(22, 4));
  scene.actors[0].rigwise->controls = tuned_controls();
  scene.actors[2].rigwise->controls = tuned_controls();
  runtime_apply_scene(*rt, scene);
  runtime_save_scene(*rt);
  auto hub = rigwise->hub(0);
  ASSERT_TRUE(hub);
  {
    std::lock_guard lock(hub->mu_);
    hub->fits = {{20, 1.0005}, {21, 1.4994}};
  }
  runtime_tick(*rt);  // the first poll runs at once
  ASSERT_TRUE(rt->scene_dirty_since);
  // The fit is the performer's scale: it goes to sourceScale, rounded to thousandths with halves
  // away from zero; everything else stays as stored.
  base::json::Value want = tuned_controls();
  want.if_object()->insert_or_assign("sourceScale", base::json::Value(1.001));
  EXPECT_EQ(rt->scene.actors[0].rigwise->controls, want);
  EXPECT_EQ(stored(rt->scene.actors[2].rigwise->controls, "sourceScale"), 1.499);
  EXPECT_EQ(stored(rt->scene.actors[2].rigwise->controls, "characterScale"), 1.2);
  // At most once a second.
  {
    std::lock_guard lock(hub->mu_);
    hub->fits = {{20, 2.0}};
  }
  const std::size_t labs = hub->labs.size();
  clock.advance(500ms);
  runtime_tick(*rt);
  EXPECT_EQ(stored(rt->scene.actors[0].rigwise->controls, "sourceScale"), 1.001);
  EXPECT_EQ(hub->labs.size(), labs);
  clock.advance(600ms);
  runtime_tick(*rt);
  EXPECT_EQ(stored(rt->scene.actors[0].rigwise->controls, "sourceScale"), 2.0);
  EXPECT_EQ(hub->labs.size(), labs + 2);  // the poll's, and the push's
}

TEST_F(RuntimeSources, TheSizePollWritesNothingIntoControlsItCannotUse) {
  base::ManualClock clock;
  services.clock = &clock;
  start_new();
  core::Scene scene = rt->scene;
  scene.actors.push_back(rigwise_actor(20, 2));  // empty controls: they do not read
  scene.actors.push_back(rigwise_actor(21, 3));
  scene.actors[1].rigwise->controls = tuned_controls();
  runtime_apply_scene(*rt, scene);
  runtime_save_scene(*rt);
  auto hub = rigwise->hub(0);
  ASSERT_TRUE(hub);
  {
    std::lock_guard lock(hub->mu_);
    // A recommendation that rounds to 0 would make the tree invalid.
    hub->fits = {{20, 1.5}, {21, -0.0004}};
  }
  runtime_tick(*rt);
  EXPECT_EQ(rt->scene.actors[0].rigwise->controls, base::json::Value(base::json::Object{}));
  EXPECT_EQ(rt->scene.actors[1].rigwise->controls, tuned_controls());
  EXPECT_FALSE(rt->scene_dirty_since);
}

}  // namespace
}  // namespace plimo::app::test

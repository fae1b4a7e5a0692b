// Scene and settings operations of a real runtime (engine and glove tap running): opening,
// applying, the delayed saves on a manual clock, files that cannot be read, host names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/state.hpp"

namespace plimo::app::test {
namespace {

namespace fs = std::filesystem;

// Starts each runtime on a manual clock, so a test decides when a delayed save falls due. Scene
// files are written and read straight through core, which shows what is on disk apart from what
// the runtime holds in memory.
class RuntimeScene : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // Must be in services before a test starts its runtime, as the services are handed over at the
    // start.
    services.clock = &clock;
  }
  // The ASSERT leaves only this helper when it fails, so the test that called it goes on.
  void save_scene(const std::string& name, std::vector<core::Actor> actors = {}) {
    core::Scene s;
    s.name = name;
    s.actors = std::move(actors);
    ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, name), s));
  }
  // A state file that does not load and one that names no scene both give nullopt.
  std::optional<std::string> last_scene() {
    auto st = core::app_state_file_load(paths.state);
    return st ? st->last_scene : std::nullopt;
  }
  // Each step moves the clock first and ticks after, so a save shows at the first step past its
  // time. A length that is no multiple of the step is rounded up: 120 ms in steps of 50 ms makes
  // three ticks and 150 ms. Needs rt to hold a runtime.
  void tick_for(std::chrono::milliseconds d, std::chrono::milliseconds step = 50ms) {
    for (auto t = 0ms; t < d; t += step) {
      clock.advance(step);
      runtime_tick(*rt);
    }
  }

  // Moves only in tick_for, so real time spent in sleeps and waits brings no save closer.
  base::ManualClock clock;
};

TEST_F(RuntimeScene, ABrokenSettingsFileIsKeptAsideAndTheDefaultsRun) {
  RuntimeLog log;
  testsupport::write_file(paths.data_dir, "settings.json", "{ not json");
  AppRuntime& r = start_new();
  EXPECT_EQ(r.settings, core::settings_default());
  EXPECT_EQ(slurp(paths.data_dir / "settings.json.bak"), "{ not json");
  EXPECT_TRUE(log.contains("기본 설정으로 시작해요 (깨진 파일은 .bak으로 남겨 뒀어요)"));
  // The next settings save writes a fresh file and leaves the backup alone.
  core::Settings s = r.settings;
  s.output.max_datagram = 1200;
  runtime_apply_settings(r, s);
  // Saves directly: the clock has not moved since the change, so the delayed save cannot have
  // written the file.
  runtime_save_settings(r);
  auto back = core::settings_load(paths.settings);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->output.max_datagram, 1200u);
  EXPECT_EQ(slurp(paths.data_dir / "settings.json.bak"), "{ not json");
}

TEST_F(RuntimeScene, AMissingSettingsFileGivesTheDefaultsQuietly) {
  // Made before the runtime so that it also catches what the start logs.
  RuntimeLog log;
  AppRuntime& r = start_new();
  EXPECT_EQ(r.settings, core::settings_default());
  EXPECT_FALSE(fs::exists(paths.data_dir / "settings.json.bak"));
  EXPECT_FALSE(log.contains("기본 설정으로 시작해요"));
  EXPECT_EQ(r.scene.name, "Untitled");
  EXPECT_TRUE(r.scene.actors.empty());
  // Empty as long as the scene belongs to no file; the name "Untitled" alone does not set it.
  EXPECT_FALSE(r.scene_name);
}

TEST_F(RuntimeScene, EqualSettingsChangeNothing) {
  AppRuntime& r = start_new();
  // The generation the engine has applied so far; a needless push would raise it.
  const std::uint64_t before = r.engine.status()->applied_generation;
  runtime_apply_settings(r, core::settings_default());
  runtime_apply_scene(r, r.scene);
  EXPECT_FALSE(r.settings_dirty_since);
  EXPECT_FALSE(r.scene_dirty_since);
  // Well past the 400 ms delay, so a save wrongly marked as due would have been written by now.
  tick_for(1s);
  EXPECT_FALSE(fs::exists(paths.settings));
  EXPECT_FALSE(fs::exists(core::scene_file_path(paths.scenes, "Untitled")));
  // Real time, not the manual clock: the engine runs beside the test and needs a moment to apply a
  // push, if there was one.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.engine.status()->applied_generation, before);
}

TEST_F(RuntimeScene, ABurstOfChangesIsSavedOnce400msAfterItsLastChange) {
  AppRuntime& r = start_new();
  // A change every 100 ms for two seconds, ticks every 50 ms: nothing is written during it.
  for (int i = 0; i < 20; ++i) {
    core::Settings s = r.settings;
    s.output.max_datagram = 1000 + static_cast<std::uint64_t>(i);
    runtime_apply_settings(r, s);
    // Two ticks after each change. The next change starts the wait again, so it never gets beyond
    // 100 ms although the burst lasts two seconds.
    tick_for(100ms);
    ASSERT_FALSE(fs::exists(paths.settings)) << "written during the burst, change " << i;
  }
  // 100 ms have passed since the last change; at 400 ms it is not written yet, just after it is.
  tick_for(300ms);
  EXPECT_FALSE(fs::exists(paths.settings));
  // Brings the wait to 450 ms, the first tick beyond the delay.
  tick_for(50ms);
  auto saved = core::settings_load(paths.settings);
  ASSERT_TRUE(saved);
  // The last change has i = 19, so 1000 + 19; the 19 values before it never reach the disk.
  EXPECT_EQ(saved->output.max_datagram, 1019u);
  EXPECT_FALSE(r.settings_dirty_since);
}

// A save that fails keeps its changes marked unsaved: it is tried again after a wait that
// doubles, and shows as failed until a try succeeds. A folder where the file goes makes every
// write fail, for root too.
TEST_F(RuntimeScene, AFailedSaveKeepsItsChangesAndIsTriedAgainUntilItSucceeds) {
  RuntimeLog log;
  save_scene("Stage");
  AppRuntime& r = start_new();
  ASSERT_TRUE(runtime_open_scene(r, "Stage"));
  const fs::path scene_file = core::scene_file_path(paths.scenes, "Stage");
  // The file has to go first, as no folder can be made where a regular file lies.
  fs::remove(scene_file);
  fs::create_directories(scene_file / "in-the-way");
  // Made after the start, so the runtime has already come up with its defaults. The inner folder
  // keeps it from being empty, which a plain remove would otherwise clear away.
  fs::create_directories(paths.settings / "in-the-way");

  core::Settings s = r.settings;
  s.output.max_datagram = 1200;
  runtime_apply_settings(r, s);
  core::Scene scene = r.scene;
  scene.actors.push_back(actor_on(1, core::SourceBackend::VmcIn, 0, {39539}));
  runtime_apply_scene(r, scene);
  EXPECT_TRUE(runtime_failed_saves(r).empty());  // not tried yet
  // Nine ticks; the one at 450 ms is the first past the delay and makes the first try.
  tick_for(450ms);
  EXPECT_TRUE(r.settings_dirty_since);
  EXPECT_TRUE(r.scene_dirty_since);
  EXPECT_EQ(runtime_failed_saves(r), (std::vector<std::string_view>{"settings", "scene"}));
  // Each failed try logs one line with this beginning, so the number of lines is the number of
  // tries.
  auto tries = [&] { return log.count_starting("설정을 저장하지 못했어요: "); };
  EXPECT_EQ(tries(), 1u);
  EXPECT_EQ(log.count_starting("씬을 저장하지 못했어요: "), 1u);

  // Again after 1 s, then after 2 s.
  tick_for(900ms);
  // 900 ms after the first try its wait of 1 s is still running; the next 200 ms take it to 1.1 s.
  EXPECT_EQ(tries(), 1u);
  tick_for(200ms);
  EXPECT_EQ(tries(), 2u);
  tick_for(1800ms);
  // The second try came 1 to 1.05 s after the first, depending on the tick it fell on. So at most
  // 1.9 s of the 2 s wait have passed here, and the 300 ms below go beyond it.
  EXPECT_EQ(tries(), 2u);
  tick_for(300ms);
  EXPECT_EQ(tries(), 3u);
  EXPECT_EQ(log.count_starting("씬을 저장하지 못했어요: "), 3u);

  // Writable again: the next try (4 s after the last) saves both and the marks go.
  fs::remove_all(paths.settings);
  fs::remove_all(scene_file);
  // No further change is applied, so what gets written here comes from the retry alone.
  tick_for(4100ms);
  auto settings = core::settings_load(paths.settings);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->output.max_datagram, 1200u);
  auto stage = core::scene_load(scene_file);
  ASSERT_TRUE(stage);
  EXPECT_EQ(stage->actors.size(), 1u);
  EXPECT_FALSE(r.settings_dirty_since);
  EXPECT_FALSE(r.scene_dirty_since);
  EXPECT_TRUE(runtime_failed_saves(r).empty());
  // Three failed tries and one good one still give a single success line for each file.
  EXPECT_EQ(log.count("설정을 저장했어요"), 1u);
  EXPECT_EQ(log.count("씬을 저장했어요"), 1u);
}

// The shutdown tries once more, whatever the wait; and a scene opened in a new runtime keeps the
// settings its predecessor could not save.
TEST_F(RuntimeScene, ChangesNotSavedYetAreSavedAtTheEndOrCarriedOver) {
  save_scene("Next");
  AppRuntime& r = start_new();
  fs::create_directories(paths.settings / "in-the-way");
  core::Settings s = r.settings;
  s.output.max_datagram = 1200;
  runtime_apply_settings(r, s);
  tick_for(450ms);
  // Makes sure the save was tried and failed, not just that it is pending.
  ASSERT_EQ(runtime_failed_saves(r), (std::vector<std::string_view>{"settings"}));

  // The old runtime is replaced through the slot, so r must not be used from here on.
  RuntimeSlot slot = std::move(rt);
  auto opened = runtime_open_in_new(slot, paths, "Next", services);
  ASSERT_TRUE(opened) << opened.error();
  rt = std::move(slot);
  EXPECT_EQ(rt->settings.output.max_datagram, 1200u);
  // The folder is still in the way, so the carried-over change has to stay marked in the new
  // runtime.
  EXPECT_TRUE(rt->settings_dirty_since);

  fs::remove_all(paths.settings);
  // The clock stands still after the folder is gone, so no tick can have saved; only the try made
  // by the shutdown writes the file.
  runtime_shutdown(std::move(rt));
  auto back = core::settings_load(paths.settings);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->output.max_datagram, 1200u);
}

TEST_F(RuntimeScene, AnUntitledSceneIsSavedUnderItsOwnNameOnceChanged) {
  AppRuntime& r = start_new();
  core::Scene s = r.scene;
  s.actors.push_back(actor_on(1, core::SourceBackend::VmcIn, 0, {39539}));
  runtime_apply_scene(r, s);
  tick_for(500ms);
  auto back = core::scene_load(core::scene_file_path(paths.scenes, "Untitled"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->actors.size(), 1u);
  // The first save ties the scene to its file: scene_name was empty until then, and the state file
  // now remembers it too.
  EXPECT_EQ(r.scene_name, "Untitled");
  EXPECT_EQ(last_scene(), "Untitled");
}

TEST_F(RuntimeScene, OpenErrorsLeaveTheOpenSceneOpen) {
  save_scene("Stage", {actor_on(4, core::SourceBackend::VmcIn, 0, {39539})});
  // A folder at the scene's path counts as no scene and gives the same message as a missing file.
  fs::create_directories(core::scene_file_path(paths.scenes, "Folder"));
  testsupport::write_file(paths.scenes, "Broken.json", "[1,");
  AppRuntime& r = start_new();
  ASSERT_TRUE(runtime_open_scene(r, "Stage"));
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"Nowhere", "'Nowhere' 씬이 없어요."},
      {"Folder", "'Folder' 씬이 없어요."},
  };
  for (const Case& c : cases) {
    auto opened = runtime_open_scene(r, c.name);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.error);
  }
  auto broken = runtime_open_scene(r, "Broken");
  ASSERT_FALSE(broken);
  // Only the beginning is compared, because the reason for the failed read follows it.
  EXPECT_TRUE(broken.error().starts_with("'Broken' 씬 파일을 읽지 못했어요: ")) << broken.error();
  EXPECT_EQ(r.scene_name, "Stage");
  ASSERT_EQ(r.scene.actors.size(), 1u);
  EXPECT_EQ(r.scene.actors[0].id, 4u);
  EXPECT_EQ(last_scene(), "Stage");
  // Opening leaves an unreadable scene file as it was.
  EXPECT_EQ(slurp(paths.scenes / "Broken.json"), "[1,");
}

TEST_F(RuntimeScene, OpeningSavesThePendingChangesOfTheSceneItLeaves) {
  save_scene("A");
  save_scene("B");
  AppRuntime& r = start_new();
  ASSERT_TRUE(runtime_open_scene(r, "A"));
  core::Scene s = r.scene;
  s.actors.push_back(actor_on(9, core::SourceBackend::VmcIn, 0, {39539}));
  runtime_apply_scene(r, s);
  // The clock has not moved since the change to A, so it is this call that writes A before B takes
  // its place.
  ASSERT_TRUE(runtime_open_scene(r, "B"));
  EXPECT_EQ(core::scene_load(core::scene_file_path(paths.scenes, "A"))->actors.size(), 1u);
  EXPECT_TRUE(r.scene.actors.empty());
  EXPECT_FALSE(r.scene_dirty_since);
  EXPECT_EQ(last_scene(), "B");
}

TEST_F(RuntimeScene, ABlankSceneNameTakesTheRequestedOneAndARenameKeepsTheFile) {
  testsupport::write_file(paths.scenes, "Live.json", R"({"version":1,"name":"  ","actors":[]})");
  AppRuntime& r = start_new();
  ASSERT_TRUE(runtime_open_scene(r, "Live"));
  EXPECT_EQ(r.scene.name, "Live");
  core::Scene s = r.scene;
  s.name = "Renamed";
  runtime_apply_scene(r, s);
  runtime_save_scene(r);
  // The file follows scene_name, still "Live" from the opening, and not the name inside the scene.
  EXPECT_EQ(core::scene_load(paths.scenes / "Live.json")->name, "Renamed");
  EXPECT_FALSE(fs::exists(core::scene_file_path(paths.scenes, "Renamed")));
}

TEST_F(RuntimeScene, ASceneWithoutANameIsNotSaved) {
  // A remembered name that a refused save must not replace.
  ASSERT_TRUE(core::app_state_file_save(paths.state, core::AppStateFile{std::string("Kept")}));
  AppRuntime& r = start_new();
  core::Scene s = r.scene;
  // A name of blanks only counts as no name.
  s.name = " ";
  runtime_apply_scene(r, s);
  runtime_save_scene(r);
  EXPECT_TRUE(core::list_scene_names(paths.scenes).empty());
  EXPECT_EQ(last_scene(), "Kept");
  EXPECT_FALSE(r.scene_name);
}

// A runtime whose scene did not come from a file never writes over one that lies under its name.
TEST_F(RuntimeScene, AnUnreadableLastSceneIsNeverReplacedByTheEmptyOne) {
  RuntimeLog log;
  testsupport::write_file(paths.scenes, "Untitled.json", "{ broken");
  ASSERT_TRUE(core::app_state_file_save(paths.state, core::AppStateFile{std::string("Untitled")}));
  auto made = runtime_start(paths, services);
  ASSERT_TRUE(made);
  rt = std::move(*made);
  EXPECT_TRUE(log.contains("'Untitled' 씬 파일을 읽지 못했어요: "));
  EXPECT_EQ(rt->scene.name, "Untitled");
  // The name is the same as the broken file's, but the scene is not tied to that file.
  EXPECT_FALSE(rt->scene_name);
  core::Scene s = rt->scene;
  s.actors.push_back(actor_on(1, core::SourceBackend::VmcIn, 0, {39539}));
  runtime_apply_scene(*rt, s);
  tick_for(500ms);
  // The first save moves the unreadable file aside before it writes its own under that name.
  EXPECT_EQ(slurp(paths.scenes / "Untitled.json.bak"), "{ broken");
  auto back = core::scene_load(paths.scenes / "Untitled.json");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->actors.size(), 1u);
}

TEST_F(RuntimeScene, StartOpensTheLastSceneOrElseTheFirstByName) {
  save_scene("beta");
  save_scene("Alpha", {actor_on(2, core::SourceBackend::VmcIn, 0, {39539})});
  // The state names a scene that has no file, which forces the choice by name; "Alpha" comes
  // before "beta" with or without regard to case.
  ASSERT_TRUE(core::app_state_file_save(paths.state, core::AppStateFile{std::string("gone")}));
  auto made = runtime_start(paths, services);
  ASSERT_TRUE(made);
  rt = std::move(*made);
  EXPECT_EQ(rt->scene_name, "Alpha");
  EXPECT_EQ(rt->scene.actors.size(), 1u);
  EXPECT_EQ(last_scene(), "Alpha");
  // The engine has the scene.
  EXPECT_TRUE(engine_settled([](const core::EngineStatus& st) { return st.actors.size() == 1; }));
}

TEST_F(RuntimeScene, StartWithoutScenesRunsUntitled) {
  auto made = runtime_start(paths, services);
  ASSERT_TRUE(made);
  rt = std::move(*made);
  EXPECT_EQ(rt->scene.name, "Untitled");
  EXPECT_FALSE(rt->scene_name);
}

TEST_F(RuntimeScene, OpeningAMissingSceneInANewRuntimeKeepsTheOldOne) {
  save_scene("Stage");
  RuntimeSlot slot;
  auto first = runtime_open_in_new(slot, paths, "Stage", services);
  ASSERT_TRUE(first);
  ASSERT_TRUE(slot);
  // Kept to compare identity: after the failed opening the slot must hold this very runtime, not
  // an equal one made anew.
  AppRuntime* before = slot.get();
  auto missing = runtime_open_in_new(slot, paths, "Nowhere", services);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "'Nowhere' 씬이 없어요.");
  ASSERT_EQ(slot.get(), before);
  EXPECT_EQ(slot->scene_name, "Stage");
  EXPECT_TRUE(slot->engine.running());
  save_scene("Other");
  ASSERT_TRUE(runtime_open_in_new(slot, paths, "Other", services));
  EXPECT_EQ(slot->scene_name, "Other");
  EXPECT_EQ(last_scene(), "Other");
  // This runtime lives in the test's own slot and not in rt, so the test shuts it down itself.
  runtime_shutdown(std::move(slot));
}

// ---- Host names -----------------------------------------------------------------------------------

TEST_F(RuntimeScene, OnlyNamesAreLookedUpAndOnEveryPush) {
  RuntimeLog log;
  AppRuntime& r = start_new();
  core::Settings s = r.settings;
  // Blanks and capitals do not make this a name to look up, nor is the address "::1" or the empty
  // host below one.
  s.output.target_host = " LocalHost ";
  s.vrchat.host = "::1";
  s.props.outputs = {core::OutputTarget{std::string(""), 39550}, core::OutputTarget{std::string("nowhere"), 1}};
  runtime_apply_settings(r, s);
  // Lets the lookups of the first push end, so that those of the second are counted apart.
  ASSERT_TRUE(wait_until([&] { return r.hosts->idle(); }));
  core::Scene scene = r.scene;
  scene.actors.push_back(actor_on(1, core::SourceBackend::VmcIn, 0, {39539}));
  scene.actors[0].outputs.push_back(core::OutputTarget{std::string(" studio "), 39540});
  runtime_apply_scene(r, scene);
  ASSERT_TRUE(wait_until([&] { return r.hosts->idle(); }));
  // The blanks around the name are cut off before the lookup.
  EXPECT_EQ(lookups_of("studio"), 1u);
  EXPECT_EQ(lookups_of("nowhere"), 2u);  // both pushes asked for it
  {
    // Lookups run beside the test, so the list is read under its lock.
    std::lock_guard lock(hosts_mu);
    for (const std::string& h : lookups) EXPECT_TRUE(h == "studio" || h == "nowhere") << h;
  }
  EXPECT_EQ(log.count("호스트 'nowhere'의 주소를 찾지 못했어요"), 2u);
}

TEST_F(RuntimeScene, APushNeverWaitsForTheResolver) {
  std::promise<void> release;
  // A shared future can be copied into the lookup and waited on by several calls; once released,
  // later ones return at once.
  std::shared_future<void> released = release.get_future().share();
  services.host_lookup = [released](std::string_view host) -> std::optional<SocketAddr> {
    released.wait();
    // Port 0 is only a filler: the poses have to arrive at the port given in the output target.
    if (host == "studio") return SocketAddr::v4_loopback(0);
    return std::nullopt;
  };
  AppRuntime& r = start_new();
  VmcReceiver out;
  core::Settings s = r.settings;
  s.vmc_in.enabled = true;
  const std::uint16_t in_port = testsupport::free_port();
  s.vmc_in.listeners = {core::VmcInListener{5, "In", in_port}};
  core::Scene scene = r.scene;
  // The 5 is the id of the listener above, which makes it this actor's source.
  core::Actor a = actor_on(1, core::SourceBackend::VmcIn, 5, {});
  a.outputs = {core::OutputTarget{std::string("studio"), out.port}};
  scene.actors.push_back(a);
  // Both operations return while the lookup is still held.
  runtime_apply_settings(r, s);
  runtime_apply_scene(r, scene);
  VmcPoser input(in_port, 0.5f);
  EXPECT_FALSE(out.wait_message(is_hips, 300ms)) << "sent before the name was known";
  release.set_value();
  // 0.5 has an exact binary form, so comparing floats with == holds after the trip through the
  // messages.
  EXPECT_TRUE(out.wait_message([](const Message& m) { return is_hips(m) && m.nums.size() == 7 && m.nums[0] == 0.5f; }));
}

}  // namespace
}  // namespace plimo::app::test

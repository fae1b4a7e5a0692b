// The scene commands against real runtimes (engine, glove tap) in a temporary data folder:
// what each answers, the open scene kept when a name does not open, the open scene's file
// guarded against rename and delete, and names that must stay inside the scenes folder.
#include "plimo/app/commands/scene_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/state.hpp"
#include "plimo/sources/events.hpp"

namespace plimo::app::test {
namespace {

namespace fs = std::filesystem;
using commands::CommandResult;

std::string text_of(const CommandResult& r) { return r ? base::json::to_compact(*r) : "error: " + r.error(); }

class SceneCommands : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    state.paths = paths;
    state.logs = std::make_shared<LogRing>(100);
    state.runtime_services = [this] { return services; };
  }
  void TearDown() override {
    {
      api::RuntimeGuard slot = state.lock_runtime();
      if (*slot) runtime_shutdown(std::move(*slot));
    }
    RuntimeTest::TearDown();
  }
  void save_scene(const std::string& name, std::vector<core::Actor> actors = {}) {
    core::Scene s;
    s.name = name;
    s.actors = std::move(actors);
    ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, name), s));
  }
  std::optional<std::string> open_name() {
    api::RuntimeGuard slot = state.lock_runtime();
    if (!*slot) return std::nullopt;
    return (*slot)->scene_name.value_or("(unnamed)");
  }

  AppState state;
};

TEST_F(SceneCommands, AMissingNameLeavesTheOpenSceneOpen) {
  save_scene("Stage");
  // Nothing open: the name is refused and nothing opens.
  EXPECT_EQ(text_of(commands::scene_open(state, "Nope")), "error: 'Nope' 씬이 없어요.");
  EXPECT_EQ(open_name(), std::nullopt);
  ASSERT_EQ(text_of(commands::scene_open(state, "Stage")), "null");
  EXPECT_EQ(open_name(), "Stage");
  // A typo no longer stops the running scene's output.
  EXPECT_EQ(text_of(commands::scene_open(state, "Stgae")), "error: 'Stgae' 씬이 없어요.");
  EXPECT_EQ(open_name(), "Stage");
  testsupport::write_file(paths.scenes, "Broken.json", "{ nope");
  auto broken = commands::scene_open(state, "Broken");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("'Broken' 씬 파일을 읽지 못했어요: ")) << broken.error();
  EXPECT_EQ(open_name(), "Stage");
  EXPECT_EQ(text_of(commands::scene_last(state)), "\"Stage\"");
}

// A whole scene from the page goes through the same actor checks as one actor's edit: names are
// trimmed, and a name no take file can carry is refused with nothing stored.
TEST_F(SceneCommands, SetRefusesAnActorNameNoTakeFileCanCarry) {
  save_scene("Stage");
  ASSERT_TRUE(commands::scene_open(state, "Stage"));
  auto stored = [&] {
    api::RuntimeGuard slot = state.lock_runtime();
    return (*slot)->scene;
  };
  struct Case {
    std::string name;
    std::string error;  // empty: stored
  };
  const std::vector<Case> cases = {
      {std::string(900000, 'x'),
       "error: 액터 'xxxxxxxxxxxxxxxxxxxxxxxx…'의 이름이 너무 길어서 녹화 파일을 만들 수 없어요"},
      {std::string(5000, 'y'),
       "error: 액터 'yyyyyyyyyyyyyyyyyyyyyyyy…'의 이름이 너무 길어서 녹화 파일을 만들 수 없어요"},
      {"  ", "error: 액터 이름을 적어 주세요."},
      {"  가수  ", ""},
  };
  for (const Case& c : cases) {
    const core::Scene before = stored();
    core::Scene edited = before;
    core::Actor a = core::actor_default();
    a.id = 1;
    a.name = c.name;
    edited.actors = {a};
    auto r = commands::scene_set(state, edited);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(stored().actors.at(0).name, "가수");
    } else {
      EXPECT_EQ(text_of(r), c.error) << c.name.size();
      EXPECT_EQ(stored(), before) << c.name.size();
    }
  }
}

// The page's whole scene is judged actor by actor against the actor of the same id in the open
// scene: a finger model missing from the models folder is kept where the actor had it already and
// refused where it is new, as one actor's edit does.
TEST_F(SceneCommands, SetRefusesOnlyANewlyNamedMissingFingerModel) {
  core::Actor a = core::actor_default();
  a.id = 1;
  a.name = "Mina";
  a.finger_model = "gone.json";
  core::Actor b = core::actor_default();
  b.id = 2;
  b.name = "Joon";
  save_scene("Stage", {a, b});
  ASSERT_TRUE(commands::scene_open(state, "Stage"));
  testsupport::write_file(paths.models, "there.json", "{}");
  auto stored = [&] {
    api::RuntimeGuard slot = state.lock_runtime();
    return (*slot)->scene;
  };
  struct Case {
    std::size_t actor;
    std::string model;
    bool stored;
  };
  const std::vector<Case> cases = {{0, "gone.json", true}, {1, "gone.json", false}, {1, "there.json", true}};
  for (const Case& c : cases) {
    const core::Scene before = stored();
    core::Scene edited = before;
    edited.actors[0].name = "Mina " + std::to_string(c.actor) + c.model;
    edited.actors.at(c.actor).finger_model = c.model;
    auto r = commands::scene_set(state, edited);
    if (c.stored) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(stored().actors.at(c.actor).finger_model, c.model);
    } else {
      EXPECT_EQ(text_of(r),
                "error: 손가락 모델 'gone.json'을(를) models 폴더에서 찾지 못했어요. 있는 모델 파일 이름을 적거나 "
                "비워서 기본 모델을 써 주세요.");
      EXPECT_EQ(stored(), before);
    }
  }
}

// The page's whole scene replaces every actor: one without its actor list changes nothing, and
// one without a name keeps the name the scene is open under.
TEST_F(SceneCommands, AWholeSceneHoldsItsActorsAndKeepsTheOpenName) {
  core::Actor a = core::actor_default();
  a.id = 1;
  a.name = "Mina";
  save_scene("Stage", {a});
  ASSERT_TRUE(commands::scene_open(state, "Stage"));
  const auto current = [&] {
    api::RuntimeGuard slot = state.lock_runtime();
    return (*slot)->scene;
  };
  auto parse = [](std::string_view text) { return *base::json::parse(text); };
  EXPECT_EQ(text_of(commands::scene_set(state, parse(R"({"name":"S"})"))),
            "error: 값이 맞지 않아요: 'actors' 항목이 있어야 해요.");
  EXPECT_EQ(current().actors.size(), 1u);
  ASSERT_TRUE(commands::scene_set(state, parse(R"({"actors":[]})")));
  EXPECT_EQ(current().name, "Stage");
  EXPECT_TRUE(current().actors.empty());
}

TEST_F(SceneCommands, SetSwitchWorkspaceAndClose) {
  EXPECT_EQ(text_of(commands::workspace_get(state)), "error: 열린 씬이 없습니다.");
  EXPECT_EQ(text_of(commands::scene_set(state, core::Scene{})), "error: 열린 씬이 없습니다.");
  EXPECT_EQ(text_of(commands::scene_switch(state, "Stage")), "error: 열린 씬이 없습니다.");
  save_scene("Stage");
  save_scene("Other");
  ASSERT_TRUE(commands::scene_open(state, "Stage"));

  core::Scene edited;
  edited.name = "Stage";
  core::Actor a;
  a.id = 1;
  a.name = "Mina";
  a.outputs.clear();  // an actor without an output is an issue of that actor
  edited.actors.push_back(a);
  auto issues = commands::scene_set(state, edited);
  ASSERT_TRUE(issues);
  const auto* list = issues->if_array();
  ASSERT_NE(list, nullptr);
  ASSERT_FALSE(list->empty());
  EXPECT_EQ(*(*list)[0].if_object()->find("actor")->if_uint(), 1u);

  auto ws = commands::workspace_get(state);
  ASSERT_TRUE(ws);
  const auto* o = ws->if_object();
  ASSERT_NE(o, nullptr);
  std::vector<std::string> keys;
  for (const auto& m : *o) keys.push_back(m.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"scene_name", "scene_id", "settings", "scene", "issues", "recordings_dir"}));
  EXPECT_EQ(*o->find("scene_name")->if_string(), "Stage");
  EXPECT_EQ(o->find("scene")->if_object()->find("actors")->if_array()->size(), 1u);
  EXPECT_EQ(*o->find("recordings_dir")->if_string(), paths.recordings.string());
  // An equal value changes nothing and still answers the issues.
  auto again = commands::scene_set(state, edited);
  EXPECT_EQ(text_of(again), text_of(issues));

  ASSERT_EQ(text_of(commands::scene_switch(state, "Other")), "null");
  EXPECT_EQ(open_name(), "Other");
  // The pending edit of Stage went to its file before the switch.
  auto stage = core::scene_load(core::scene_file_path(paths.scenes, "Stage"));
  ASSERT_TRUE(stage);
  EXPECT_EQ(stage->actors.size(), 1u);
  EXPECT_EQ(text_of(commands::scene_switch(state, "Gone")), "error: 'Gone' 씬이 없어요.");
  EXPECT_EQ(open_name(), "Other");

  {
    api::PlaybackTakeGuard take = state.lock_playback_take();
    *take = "/tmp/some.ptk";
  }
  EXPECT_EQ(text_of(commands::scene_close(state)), "null");
  EXPECT_EQ(open_name(), std::nullopt);
  EXPECT_FALSE(state.lock_playback_take()->has_value());
  {
    api::PlaybackTakeGuard take = state.lock_playback_take();
    *take = "/tmp/some.ptk";
  }
  EXPECT_EQ(text_of(commands::scene_close(state)), "null");
  EXPECT_FALSE(state.lock_playback_take()->has_value());
}

// A take belongs to the scene it started in: the window's switch and open end it and save it
// first, as closing does, and answer with the take.
TEST_F(SceneCommands, ASceneChangeEndsTheTakeAndAnswersIt) {
  save_scene("Stage", {actor_on(1, core::SourceBackend::VmcIn, 1, {testsupport::free_port()})});
  save_scene("Other", {actor_on(1, core::SourceBackend::VmcIn, 2, {testsupport::free_port()})});
  ASSERT_TRUE(commands::scene_open(state, "Stage"));
  auto record = [&](const std::string& name) {
    api::RuntimeGuard slot = state.lock_runtime();
    AppRuntime& rt = **slot;
    ASSERT_TRUE(runtime_start_recording(rt, name, {}, 30.0f));
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          sources::ev::Pose ev;
          ev.pose = std::make_unique<vmc::HumanoidPose>();
          ev.pose->set(vmc::bone::Hips, vmc::BonePose{0, 0, 0, 1, 0, 1, 0});
          ev.source = {core::SourceBackend::VmcIn, 1};
          ev.received = std::chrono::steady_clock::now();
          (void)rt.engine.frames().send(std::move(ev));
          std::this_thread::sleep_for(20ms);
          return rt.engine.status()->recording.frames > 2;
        },
        30s));
  };
  auto recording = [&] {
    api::RuntimeGuard slot = state.lock_runtime();
    return (*slot)->engine.status()->recording.active;
  };
  auto expect_saved = [&](const CommandResult& r, const std::string& take) {
    ASSERT_TRUE(r) << r.error();
    const base::json::Object* o = r->if_object();
    ASSERT_NE(o, nullptr) << text_of(r);
    EXPECT_EQ(*o->find("folder")->if_string(), (paths.recordings / take).string());
    EXPECT_EQ(*o->find("files")->if_uint(), 1u) << text_of(r);
    EXPECT_EQ(text_of(*o->find("errors")), "[]");
    EXPECT_TRUE(fs::is_regular_file(paths.recordings / take / "Actor 1_1.ptk"));
  };

  ASSERT_NO_FATAL_FAILURE(record("one"));
  // A name that opens nothing leaves the take running.
  EXPECT_EQ(text_of(commands::scene_switch(state, "Gone")), "error: 'Gone' 씬이 없어요.");
  EXPECT_TRUE(recording());
  expect_saved(commands::scene_switch(state, "Other"), "one");
  EXPECT_EQ(open_name(), "Other");
  EXPECT_TRUE(testsupport::wait_until([&] { return !recording(); }, 30s));

  ASSERT_TRUE(commands::scene_switch(state, "Stage"));
  ASSERT_NO_FATAL_FAILURE(record("two"));
  expect_saved(commands::scene_open(state, "Other"), "two");
  EXPECT_EQ(open_name(), "Other");
  EXPECT_FALSE(recording());
  {
    api::RuntimeGuard slot = state.lock_runtime();
    ASSERT_TRUE((*slot)->last_saved_take);
    EXPECT_EQ((*slot)->last_saved_take->folder, paths.recordings / "two");
  }

  // Opening the scene that is open builds a new runtime all the same: its take ends and is
  // answered as well.
  ASSERT_EQ(text_of(commands::scene_switch(state, "Stage")), "null");
  ASSERT_NO_FATAL_FAILURE(record("three"));
  expect_saved(commands::scene_open(state, " Stage "), "three");
  EXPECT_EQ(open_name(), "Stage");
  EXPECT_FALSE(recording());
  {
    api::RuntimeGuard slot = state.lock_runtime();
    ASSERT_TRUE((*slot)->last_saved_take);
    EXPECT_EQ((*slot)->last_saved_take->folder, paths.recordings / "three");
  }
}

TEST_F(SceneCommands, TheOpenScenesFileIsNeitherRenamedNorDeleted) {
  save_scene("Stage");
  save_scene("Spare");
  ASSERT_TRUE(commands::scene_open(state, "Stage"));
  EXPECT_EQ(text_of(commands::scene_delete(state, "Stage")), "error: 열린 씬은 지울 수 없어요. 먼저 닫아 주세요.");
  EXPECT_EQ(text_of(commands::scene_rename(state, "Stage", "Moved")),
            "error: 열린 씬은 이름을 바꿀 수 없어요. 먼저 닫아 주세요.");
  EXPECT_TRUE(fs::exists(core::scene_file_path(paths.scenes, "Stage")));
  EXPECT_FALSE(fs::exists(core::scene_file_path(paths.scenes, "Moved")));
  // Other scenes are free.
  EXPECT_EQ(text_of(commands::scene_rename(state, "Spare", "Reserve")), "\"Reserve\"");
  EXPECT_EQ(text_of(commands::scene_rename(state, "Reserve", " Reserve ")), "\"Reserve\"");
  EXPECT_EQ(text_of(commands::scene_duplicate(state, "Reserve")), "\"Reserve 복사본\"");
  EXPECT_EQ(text_of(commands::scene_duplicate(state, "Reserve")), "\"Reserve 복사본 2\"");
  EXPECT_EQ(text_of(commands::scene_delete(state, "Reserve")), "null");
  EXPECT_FALSE(commands::scene_delete(state, "Reserve"));
  ASSERT_TRUE(commands::scene_close(state));
  EXPECT_EQ(text_of(commands::scene_delete(state, "Stage")), "null");
  EXPECT_EQ(text_of(commands::scene_last(state)), "null");
}

// The window's commands reach only the scene of the given name (blanks around it dropped): "..."
// is not "scene", " Main. " is not "Main", also while "Main" is open.
TEST_F(SceneCommands, ANameReachesOnlyTheSceneOfThatName) {
  save_scene("scene");
  save_scene("Main");
  auto files = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(paths.scenes)) out.insert(e.path().filename().string());
    return out;
  };
  const std::set<std::string> before = files();
  for (const std::string name : {"...", " Main. ", "Main.", "..Main", "scene."}) {
    const std::string missing = "error: '" + name + "' 씬이 없어요.";
    EXPECT_EQ(text_of(commands::scene_open(state, name)), missing);
    EXPECT_EQ(text_of(commands::scene_delete(state, name)), missing);
    EXPECT_EQ(text_of(commands::scene_duplicate(state, name)), missing);
    EXPECT_EQ(text_of(commands::scene_rename(state, name, "Other")), missing);
  }
  EXPECT_EQ(files(), before);
  EXPECT_EQ(open_name(), std::nullopt);

  ASSERT_EQ(text_of(commands::scene_open(state, " Main ")), "null");
  EXPECT_EQ(open_name(), "Main");
  EXPECT_EQ(text_of(commands::scene_switch(state, "Main.")), "error: 'Main.' 씬이 없어요.");
  EXPECT_EQ(text_of(commands::scene_delete(state, "Main.")), "error: 'Main.' 씬이 없어요.");
  EXPECT_EQ(text_of(commands::scene_delete(state, " Main ")), "error: 열린 씬은 지울 수 없어요. 먼저 닫아 주세요.");
  EXPECT_EQ(files(), before);
  EXPECT_EQ(text_of(commands::scene_delete(state, " scene ")), "null");
  EXPECT_FALSE(fs::exists(paths.scenes / "scene.json"));
}

TEST_F(SceneCommands, NamesStayInsideTheScenesFolder) {
  struct Case {
    std::string name;
    std::string answer;  // JSON text, or "error: ..." prefix
  };
  const std::vector<Case> cases = {
      {"   ", "error: 이름을 입력하세요."},
      {"", "error: 이름을 입력하세요."},
      {"..", "\"scene\""},
      {"a/b", "\"a_b\""},
      {"../../escape", "\"_.._escape\""},
      {std::string("nul\0here", 8), "\"nul_here\""},
      {"무대 하나", "\"무대 하나\""},
      {"take.json", "\"take.json\""},
      {"a/b", "error: 'a_b' 씬이 이미 있습니다."},
  };
  for (const Case& c : cases) {
    const std::string got = text_of(commands::scene_create(state, c.name));
    EXPECT_EQ(got, c.answer) << c.name;
  }
  // 300 Hangul characters make a file name the system refuses: an error naming the path.
  std::string long_name;
  for (int i = 0; i < 300; ++i) long_name += "가";
  auto too_long = commands::scene_create(state, long_name);
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().find(paths.scenes.string()), std::string::npos) << too_long.error();

  // Everything made lies directly in the scenes folder, and nothing else in the data folder.
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(e.path().parent_path(), paths.scenes) << e.path();
  }
  auto listed = commands::scenes_list(state);
  ASSERT_TRUE(listed);
  std::set<std::string> names;
  for (const auto& v : *listed->if_array()) names.insert(*v.if_object()->find("name")->if_string());
  EXPECT_EQ(names, (std::set<std::string>{"scene", "a_b", "_.._escape", "nul_here", "무대 하나", "take.json"}));
  // A listed name opens.
  EXPECT_EQ(text_of(commands::scene_open(state, "take.json")), "null");
}

TEST_F(SceneCommands, TheListShowsBrokenFilesWithTheirErrorNewestFirst) {
  save_scene("Old", {});
  fs::last_write_time(core::scene_file_path(paths.scenes, "Old"),
                      fs::file_time_type::clock::now() - std::chrono::hours(2));
  testsupport::write_file(paths.scenes, "Broken.json", "[1,");
  fs::last_write_time(paths.scenes / "Broken.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
  core::Actor a;
  a.id = 3;
  a.name = "Mina";
  a.outputs = {core::OutputTarget{"127.0.0.1", 39540}};
  save_scene("New", {a});
  auto listed = commands::scenes_list(state);
  ASSERT_TRUE(listed);
  const auto& arr = *listed->if_array();
  ASSERT_EQ(arr.size(), 3u);
  const auto& newest = *arr[0].if_object();
  std::vector<std::string> keys;
  for (const auto& m : newest) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "actors", "ports", "modified", "error"}));
  EXPECT_EQ(base::json::to_compact(*newest.find("actors")), "[\"Mina\"]");
  EXPECT_EQ(base::json::to_compact(*newest.find("ports")), "[39540]");
  EXPECT_TRUE(newest.find("error")->is_null());
  const auto& broken = *arr[1].if_object();
  EXPECT_EQ(*broken.find("name")->if_string(), "Broken");
  ASSERT_TRUE(broken.find("error")->is_string());
  EXPECT_TRUE(broken.find("error")->if_string()->starts_with((paths.scenes / "Broken.json").string() + ": "))
      << *broken.find("error")->if_string();
  EXPECT_EQ(broken.find("actors")->if_array()->size(), 0u);
  EXPECT_TRUE(broken.find("modified")->if_uint() != nullptr);
  EXPECT_EQ(*arr[2].if_object()->find("name")->if_string(), "Old");
}

}  // namespace
}  // namespace plimo::app::test

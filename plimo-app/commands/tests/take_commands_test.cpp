// The recording, playback, take and live-view commands through the dispatcher, on a real
// runtime whose actor is fed VMC on loopback: what each answers, the engine's refusals as
// errors, the playback-take slot, and take files named by the page.
#include "plimo/app/commands/take_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plimo/app/api/routes/helpers.hpp"
#include "plimo/app/api/routes/recording.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/app/testsupport/take_files.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/recording/ptk.hpp"

namespace plimo::app::test {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// A JSON object of the pairs, in order.
json::Value object(std::initializer_list<std::pair<const char*, json::Value>> pairs) {
  json::Object o;
  for (const auto& [k, v] : pairs) o.insert_or_assign(k, v);
  return json::Value(std::move(o));
}

struct Answer {
  bool ok = false;
  std::string text;
};

class TakeCommands : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    state.paths = paths;
    state.logs = std::make_shared<LogRing>(100);
    state.runtime_services = [this] { return services; };
    takes_dir = dir_ / "takes";
  }
  void TearDown() override {
    runner.stop();
    {
      api::RuntimeGuard slot = state.lock_runtime();
      if (*slot) runtime_shutdown(std::move(*slot));
    }
    poser.reset();
    RuntimeTest::TearDown();
  }

  Answer call(const std::string& name, const std::string& args = "{}") {
    auto value = json::parse(args);
    EXPECT_TRUE(value) << args;
    auto done = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer = done->get_future();
    commands::Invocation inv{name, commands::Payload{false, value ? *value : json::Value(json::Object{})},
                             [done](bool ok, std::string text) {
                               done->set_value(Answer{ok, std::move(text)});
                             }};
    EXPECT_TRUE(dispatcher.dispatch(std::move(inv))) << name;
    if (answer.wait_for(60s) != std::future_status::ready) return Answer{false, "no answer"};
    return answer.get();
  }
  std::string ok(const std::string& name, const std::string& args = "{}") {
    Answer a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return a.text;
  }
  std::string err(const std::string& name, const std::string& args = "{}") {
    Answer a = call(name, args);
    EXPECT_FALSE(a.ok) << name << ": " << a.text;
    return a.text;
  }

  // A scene whose actor 1 is fed VMC hips on loopback and sends to `out`, in the slot.
  void open_live() {
    start_new();
    const std::uint16_t in_port = testsupport::free_port();
    core::Settings s = rt->settings;
    s.vmc_in.enabled = true;
    s.vmc_in.listeners = {core::VmcInListener{1, "In", in_port}};
    s.recording.dir = takes_dir.string();
    runtime_apply_settings(*rt, s);
    core::Scene scene = rt->scene;
    scene.actors.push_back(actor_on(1, core::SourceBackend::VmcIn, 1, {out.port}));
    runtime_apply_scene(*rt, scene);
    poser.emplace(in_port, 0.5f);
    ASSERT_TRUE(out.wait_message([](const Message& m) { return is_hips(m); }));
    api::RuntimeGuard slot = state.lock_runtime();
    *slot = std::move(rt);
  }
  template <class F>
  bool engine_shows(F pred) {
    return wait_until(
        [&] {
          api::RuntimeGuard slot = state.lock_runtime();
          return *slot && pred(*(*slot)->engine.status());
        },
        10s);
  }
  std::optional<fs::path> playback_take() {
    api::PlaybackTakeGuard take = state.lock_playback_take();
    return *take;
  }

  AppState state;
  commands::Registry registry{state};
  commands::CommandRunner runner{2};
  commands::Dispatcher dispatcher{registry, runner};
  VmcReceiver out;
  std::optional<VmcPoser> poser;
  fs::path takes_dir;
};

TEST_F(TakeCommands, EveryCommandOfTheOpenSceneSaysThereIsNone) {
  const std::pair<const char*, const char*> calls[] = {
      {"recording_start", R"({"name":"t","actors":[1],"fps":60})"},
      {"recording_stop", "{}"},
      {"take_play", R"({"path":"/tmp/x.ptks"})"},
      {"player_cmd", R"({"cmd":{"cmd":"play"}})"},
      {"output_set_paused", R"({"paused":true})"},
      {"takes_list", "{}"},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(err(name, args), "열린 씬이 없습니다.") << name;
  // The playback take is forgotten first, whatever follows.
  {
    api::PlaybackTakeGuard take = state.lock_playback_take();
    *take = "/tmp/a.ptks";
  }
  EXPECT_EQ(err("playback_stop"), "열린 씬이 없습니다.");
  EXPECT_EQ(playback_take(), std::nullopt);
}

// The window's import takes the same road as the command line: a path with nothing to import is
// refused and leaves the settings file alone; an import answers with its notes and what came in.
TEST_F(TakeCommands, ImportRefusesNothingAndReportsWhatCameIn) {
  start_new();
  rt->settings.api.port = 9123;
  runtime_save_settings(*rt);
  const std::string settings_before = testsupport::slurp(paths.settings);
  {
    api::RuntimeGuard slot = state.lock_runtime();
    *slot = std::move(rt);
  }
  const fs::path empty = dir_ / "empty";
  fs::create_directories(empty);
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(err("import_legacy", json::to_compact(object({{"dir", json::Value(missing)}}))),
            missing + " 폴더가 없어요. 이전 버전의 데이터 폴더를 골라 주세요.");
  EXPECT_EQ(err("import_legacy", json::to_compact(object({{"dir", json::Value(empty.string())}}))),
            empty.string() + "에 가져올 설정이나 씬이 없어요. 이전 버전의 데이터 폴더를 골라 주세요.");
  EXPECT_EQ(testsupport::slurp(paths.settings), settings_before);

  const fs::path old = dir_ / "old";
  testsupport::write_file(old, "globalSettings.json", R"({"mirrorEnabled": true})");
  testsupport::write_file(old, "mappingConfig.json", R"({"performers": {"1": {"body": 5}}})");
  const std::string answer = ok("import_legacy", json::to_compact(object({{"dir", json::Value(old.string())}})));
  json::Array want;
  want.emplace_back("Imported/액터 1: 몸 입력 5은(는) 지원하지 않아서 건너뛰었어요");
  want.emplace_back(old.string() + "에서 설정과 씬 1개를 가져왔어요");
  want.emplace_back("바뀐 설정: 좌우 반전(VMC 출력) = true");
  want.emplace_back("가져오기 전 설정 파일은 " + paths.settings.string() + ".bak에 남겨 두었어요.");
  want.emplace_back("추가한 씬: Imported");
  // The open scene was another: the import says that it opened the scene it added.
  want.emplace_back("열린 씬이 바뀌었어요: 이제 'Imported' 씬이 열려 있어요.");
  EXPECT_EQ(answer, json::to_compact(json::Value(std::move(want))));
  EXPECT_EQ(testsupport::slurp(paths.settings.string() + ".bak"), settings_before);
  // What the old folder does not hold stays: the running program and its file agree on the API.
  auto file = core::settings_load(paths.settings);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->output.mirror);
  EXPECT_EQ(file->api.port, 9123);
  api::RuntimeGuard slot = state.lock_runtime();
  EXPECT_EQ((*slot)->settings, *file);
  EXPECT_EQ((*slot)->scene_name, "Imported");
}

// A first start has no scene yet, and that is when users import: the data folder's files take
// what came in, and nothing is started. A folder with nothing to import (JSON of another shape as
// its settings, bytes that are no model) is refused the same way with or without a scene, and
// leaves every file and folder as it was.
TEST_F(TakeCommands, ImportNeedsNoOpenScene) {
  core::Settings mine = core::settings_default();
  mine.api.port = 9123;
  mine.chingmu.dll_path = "/opt/mine/libCMVrpn.so";
  ASSERT_TRUE(core::settings_save(paths.settings, mine));
  const std::string settings_before = testsupport::slurp(paths.settings);
  auto entries = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(paths.data_dir)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> before = entries();
  const fs::path shapes = dir_ / "shapes";
  testsupport::write_file(shapes, "globalSettings.json", "[]");
  testsupport::write_file(shapes, "bodyDevices.json", "42");
  const fs::path junk = dir_ / "junk";
  testsupport::write_file(junk / "retargetModels", "hand.json", "\x89PNG\r\n\x1a\n");
  const std::string nothing = "에 가져올 설정이나 씬이 없어요. 이전 버전의 데이터 폴더를 골라 주세요.";
  EXPECT_EQ(err("import_legacy", json::to_compact(object({{"dir", json::Value(shapes.string())}}))),
            shapes.string() + nothing + "\n참고: " + (shapes / "globalSettings.json").string() +
                ": 가져올 설정이 없어서 건너뛰었어요\n참고: " + (shapes / "bodyDevices.json").string() +
                ": 가져올 설정이 없어서 건너뛰었어요");
  EXPECT_EQ(err("import_legacy", json::to_compact(object({{"dir", json::Value(junk.string())}}))),
            junk.string() + nothing + "\n참고: " + (junk / "retargetModels" / "hand.json").string() +
                ": 손가락 모델 파일이 아니라서 가져오지 않았어요");
  EXPECT_EQ(testsupport::slurp(paths.settings), settings_before);
  EXPECT_EQ(entries(), before);

  const fs::path old = dir_ / "old";
  testsupport::write_file(old, "globalSettings.json", R"({"mirrorEnabled": true})");
  testsupport::write_file(old, "bodyDevices.json", R"({"chingmu": {"dllPath": "C:\\Their\\CMVrpn.dll"}})");
  testsupport::write_file(old, "mappingConfig.json", R"({"performers": {"1": {"name": "One"}}})");
  const std::string model(core::finger_model_builtin_text());
  testsupport::write_file(old / "retargetModels", "hand.json", model);
  const std::string answer = ok("import_legacy", json::to_compact(object({{"dir", json::Value(old.string())}})));
  json::Array want;
  want.emplace_back(
      "ChingMu 라이브러리 경로(C:\\Their\\CMVrpn.dll)는 가져오지 않았어요. 그것을 쓰려면 설정에서 직접 "
      "지정해 주세요.");
  want.emplace_back(old.string() + "에서 설정과 씬 1개를 가져왔어요");
  want.emplace_back("바뀐 설정: 좌우 반전(VMC 출력) = true");
  want.emplace_back("가져오기 전 설정 파일은 " + paths.settings.string() + ".bak에 남겨 두었어요.");
  want.emplace_back("추가한 씬: Imported");
  EXPECT_EQ(answer, json::to_compact(json::Value(std::move(want))));
  auto settings = core::settings_load(paths.settings);
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->output.mirror);
  EXPECT_EQ(settings->api.port, 9123);
  EXPECT_EQ(settings->chingmu.dll_path, "/opt/mine/libCMVrpn.so");
  EXPECT_EQ(testsupport::slurp(paths.settings.string() + ".bak"), settings_before);
  auto scene = core::scene_load(core::scene_file_path(paths.scenes, "Imported"));
  ASSERT_TRUE(scene);
  ASSERT_EQ(scene->actors.size(), 1u);
  EXPECT_EQ(scene->actors[0].name, "One");
  EXPECT_EQ(testsupport::slurp(paths.models / "hand.json"), model);
  api::RuntimeGuard slot = state.lock_runtime();
  EXPECT_FALSE(*slot);
}

// An import opens only a scene it could write: when its scenes cannot be stored, the open scene
// stays open and its take goes on.
TEST_F(TakeCommands, AnImportWhoseScenesAreNotWrittenLeavesTheTakeRunning) {
  ASSERT_NO_FATAL_FAILURE(open_live());
  std::optional<std::string> open_before;
  {
    api::RuntimeGuard slot = state.lock_runtime();
    open_before = (*slot)->scene_name;
  }
  ASSERT_EQ(ok("recording_start", R"({"name":"Kept","actors":[1],"fps":60})"), "null");
  ASSERT_TRUE(engine_shows([](const core::EngineStatus& st) { return st.recording.active; }));
  // A file where the scenes folder should be: no scene file can be made, whoever runs the test.
  const fs::path aside = dir_ / "scenes-aside";
  const bool had_scenes = fs::exists(paths.scenes);
  if (had_scenes) fs::rename(paths.scenes, aside);
  testsupport::write_file(paths.scenes.parent_path(), paths.scenes.filename().string(), "not a folder");
  const fs::path old = dir_ / "old";
  testsupport::write_file(old, "mappingConfig.json", R"({"performers": {"1": {"name": "One"}}})");
  const std::string answer = ok("import_legacy", json::to_compact(object({{"dir", json::Value(old.string())}})));
  fs::remove(paths.scenes);
  if (had_scenes) fs::rename(aside, paths.scenes);
  EXPECT_NE(answer.find("씬 0개를 가져왔어요"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("열린 씬이 바뀌었어요"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("녹화를 멈"), std::string::npos) << answer;
  {
    api::RuntimeGuard slot = state.lock_runtime();
    ASSERT_TRUE(*slot);
    EXPECT_EQ((*slot)->scene_name, open_before);
    EXPECT_TRUE((*slot)->engine.status()->recording.active);
  }
  auto saved = json::parse(ok("recording_stop"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(fs::path(*saved->if_object()->find("folder")->if_string()).parent_path(), takes_dir);
}

TEST_F(TakeCommands, LiveViewsAreCountedAndNeverGoBelowZero) {
  EXPECT_EQ(ok("viewer_live", R"({"on":false})"), "null");
  EXPECT_EQ(state.live_views.load(), 0u);
  ok("viewer_live", R"({"on":true})");
  ok("viewer_live", R"({"on":true})");
  ok("viewer_live", R"({"on":false})");
  EXPECT_EQ(state.live_views.load(), 1u);
  EXPECT_EQ(err("viewer_live", R"({"on":1})"),
            "invalid args `on` for command `viewer_live`: on는 true나 false여야 해요 (받은 값: 1).");
}

TEST_F(TakeCommands, RecordStopListPlaySteerAndStop) {
  ASSERT_NO_FATAL_FAILURE(open_live());
  // A rate the recorder cannot take is refused, not recorded at the default.
  for (const char* fps : {"0", "500", "-1"}) {
    EXPECT_EQ(err("recording_start", std::string(R"({"name":"Take","actors":[1],"fps":)") + fps + "}"),
              "fps는 1에서 240 사이여야 해요.")
        << fps;
  }
  {
    api::RuntimeGuard slot = state.lock_runtime();
    EXPECT_FALSE(api::api_recording_active(**slot));
  }
  EXPECT_EQ(ok("recording_start", R"({"name":"Take","actors":[1],"fps":60})"), "null");
  ASSERT_TRUE(engine_shows([](const core::EngineStatus& st) { return st.recording.active; }));
  // The engine's refusal of a second take is an error, not a success.
  EXPECT_EQ(err("recording_start", R"({"name":"Again","actors":[1],"fps":60})"), "이미 녹화 중이에요.");
  EXPECT_EQ(err("take_play", R"({"path":"/tmp/none.ptks"})"), "녹화 중에는 재생할 수 없어요.");
  ASSERT_TRUE(engine_shows([](const core::EngineStatus& st) { return st.recording.frames >= 5; }));

  auto saved = json::parse(ok("recording_stop"));
  ASSERT_TRUE(saved);
  const json::Object* o = saved->if_object();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(json::to_compact(*o->find("errors")), "[]");
  EXPECT_EQ(o->find("files")->as_f64(), 1.0);
  const std::string folder = *o->find("folder")->if_string();
  EXPECT_EQ(fs::path(folder).parent_path(), takes_dir);
  {
    api::RuntimeGuard slot = state.lock_runtime();
    ASSERT_TRUE((*slot)->last_saved_take);
    EXPECT_EQ((*slot)->last_saved_take->folder, fs::path(folder));
  }
  // Nothing records now: null at once.
  EXPECT_EQ(ok("recording_stop"), "null");

  auto list = json::parse(ok("takes_list"));
  ASSERT_TRUE(list && list->is_array());
  ASSERT_EQ(list->if_array()->size(), 1u);
  const json::Object& entry = *list->if_array()->at(0).if_object();
  EXPECT_EQ(*entry.find("kind")->if_string(), "multi");
  EXPECT_EQ(*entry.find("name")->if_string(), "Take");
  const std::string manifest = *entry.find("path")->if_string();

  // A name that is no take file is refused before anything is read; the slot stays as it was.
  EXPECT_EQ(err("take_play", R"({"path":"/etc/passwd"})"), std::string(commands::kNotTakeFile) + "/etc/passwd");
  EXPECT_EQ(playback_take(), std::nullopt);

  EXPECT_EQ(ok("take_play", json::to_compact(object({{"path", manifest}}))), "null");
  EXPECT_EQ(playback_take(), fs::path(manifest));
  EXPECT_EQ(err("recording_start", R"({"name":"t","actors":[1],"fps":60})"),
            "재생 중에는 녹화할 수 없어요. 재생을 먼저 멈춰 주세요.");
  EXPECT_EQ(ok("player_cmd", R"({"cmd":{"cmd":"loop","on":true}})"), "null");
  EXPECT_EQ(ok("player_cmd", R"({"cmd":{"cmd":"mute","track":7,"muted":true}})"), "null");
  EXPECT_EQ(ok("player_cmd", R"({"cmd":{"cmd":"mute","track":0,"muted":true}})"), "null");
  {
    api::RuntimeGuard slot = state.lock_runtime();
    ASSERT_EQ((*slot)->playback_tracks.size(), 1u);
    EXPECT_TRUE((*slot)->playback_tracks[0].muted);
  }
  EXPECT_EQ(ok("output_set_paused", R"({"paused":true})"), "null");
  EXPECT_TRUE(engine_shows([](const core::EngineStatus& st) { return st.output_paused; }));
  EXPECT_EQ(ok("output_set_paused", R"({"paused":false})"), "null");
  EXPECT_TRUE(engine_shows([](const core::EngineStatus& st) { return !st.output_paused; }));

  EXPECT_EQ(ok("playback_stop"), "null");
  EXPECT_EQ(playback_take(), std::nullopt);
  {
    api::RuntimeGuard slot = state.lock_runtime();
    EXPECT_FALSE((*slot)->playback);
    EXPECT_TRUE((*slot)->playback_tracks.empty());
  }
  // Nothing plays: still null.
  EXPECT_EQ(ok("player_cmd", R"({"cmd":{"cmd":"pause"}})"), "null");
  EXPECT_EQ(ok("playback_stop"), "null");
}

// The take's actors are the program's, for the scene they were chosen in: every page reads the
// same, the scene finds its choice again when it is opened again while the program runs, an actor
// gone or switched off is out, and no start records a switched-off actor.
TEST_F(TakeCommands, TheTakesActorsAreKeptByTheProgramWithoutSwitchedOffOnes) {
  EXPECT_EQ(err("take_actors"), "열린 씬이 없습니다.");
  EXPECT_EQ(err("take_actors_set", R"({"actors":[1]})"), "열린 씬이 없습니다.");
  start_new();
  core::Scene scene = rt->scene;
  scene.name = "Stage";
  for (std::uint32_t id : {1u, 2u, 3u}) scene.actors.push_back(actor_on(id, core::SourceBackend::VmcIn, id, {}));
  scene.actors[2].enabled = false;
  runtime_apply_scene(*rt, scene);
  {
    api::RuntimeGuard slot = state.lock_runtime();
    *slot = std::move(rt);
  }
  auto set_enabled = [&](std::size_t i, bool on) {
    api::RuntimeGuard slot = state.lock_runtime();
    scene.actors[i].enabled = on;
    runtime_apply_scene(**slot, scene);
  };
  // Before a choice: every enabled actor.
  EXPECT_EQ(ok("take_actors"), "[1,2]");
  // Ids the scene does not have, or of actors switched off, are dropped; the choice holds for
  // every later reader.
  EXPECT_EQ(ok("take_actors_set", R"({"actors":[3,2,9]})"), "[2]");
  EXPECT_EQ(ok("take_actors"), "[2]");
  set_enabled(2, true);
  EXPECT_EQ(ok("take_actors"), "[2]") << "an actor switched on is not chosen by that";
  // Switched off elsewhere: out of the take while it is off.
  set_enabled(1, false);
  EXPECT_EQ(ok("take_actors"), "[]");
  set_enabled(1, true);
  EXPECT_EQ(ok("take_actors"), "[2]");
  // A choice made while a chosen actor is off keeps that actor's tick for when it is on again.
  EXPECT_EQ(ok("take_actors_set", R"({"actors":[1,2,3]})"), "[1,2,3]");
  set_enabled(1, false);
  EXPECT_EQ(ok("take_actors_set", R"({"actors":[1]})"), "[1]");
  set_enabled(1, true);
  EXPECT_EQ(ok("take_actors"), "[1,2]");
  EXPECT_EQ(ok("take_actors_set", R"({"actors":[2]})"), "[2]");
  // Another scene starts from its own enabled actors, and the choice waits for its own scene:
  // back in the runtime, in a new one, after a close, and in a runtime made for it with none
  // open (as the API opens a scene then).
  core::Scene other = scene;
  other.name = "Other";
  ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, "Other"), other));
  auto open_in_made = [&](const char* name) {
    auto made = runtime_new(paths, services);
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(runtime_open_scene(**made, name));
    api::RuntimeGuard slot = state.lock_runtime();
    ASSERT_FALSE(*slot);
    *slot = std::move(*made);
  };
  EXPECT_EQ(ok("scene_switch", R"({"name":"Other"})"), "null");
  EXPECT_EQ(ok("take_actors"), "[1,2,3]");
  EXPECT_EQ(ok("scene_switch", R"({"name":"Stage"})"), "null");
  EXPECT_EQ(ok("take_actors"), "[2]");
  EXPECT_EQ(ok("scene_open", R"({"name":"Other"})"), "null");
  EXPECT_EQ(ok("take_actors"), "[1,2,3]");
  EXPECT_EQ(ok("scene_open", R"({"name":"Stage"})"), "null");
  EXPECT_EQ(ok("take_actors"), "[2]");
  EXPECT_EQ(ok("scene_close"), "null");
  EXPECT_EQ(ok("scene_open", R"({"name":"Stage"})"), "null");
  EXPECT_EQ(ok("take_actors"), "[2]");
  EXPECT_EQ(ok("scene_close"), "null");
  ASSERT_NO_FATAL_FAILURE(open_in_made("Stage"));
  EXPECT_EQ(ok("take_actors"), "[2]");
  // A choice made in another scene replaces it. The same scene opened again keeps the choice for
  // the actors that are still the same: one whose file now holds another actor under its id
  // starts afresh, whether the file changed while the scene was open, away or closed.
  EXPECT_EQ(ok("scene_switch", R"({"name":"Other"})"), "null");
  EXPECT_EQ(ok("take_actors_set", R"({"actors":[1,3]})"), "[1,3]");
  EXPECT_EQ(ok("scene_switch", R"({"name":"Stage"})"), "null");
  EXPECT_EQ(ok("take_actors"), "[1,2,3]");
  EXPECT_EQ(ok("scene_switch", R"({"name":"Other"})"), "null");
  EXPECT_EQ(ok("take_actors"), "[1,3]");
  EXPECT_EQ(ok("scene_switch", R"({"name":"Other"})"), "null");
  EXPECT_EQ(ok("take_actors"), "[1,3]");
  EXPECT_EQ(ok("scene_open", R"({"name":"Other"})"), "null");
  EXPECT_EQ(ok("take_actors"), "[1,3]");
  other.actors[2].name = "새 배우";
  ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, "Other"), other));
  EXPECT_EQ(ok("scene_open", R"({"name":"Other"})"), "null");
  EXPECT_EQ(ok("take_actors"), "[1]");
  EXPECT_EQ(ok("take_actors_set", R"({"actors":[1,2,3]})"), "[1,2,3]");
  EXPECT_EQ(ok("scene_switch", R"({"name":"Stage"})"), "null");
  other.actors[1].name = "새 둘째";
  ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, "Other"), other));
  EXPECT_EQ(ok("scene_switch", R"({"name":"Other"})"), "null");
  EXPECT_EQ(ok("take_actors"), "[1,3]");
  EXPECT_EQ(ok("scene_close"), "null");
  other.actors[0].name = "새 첫째";
  ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, "Other"), other));
  ASSERT_NO_FATAL_FAILURE(open_in_made("Other"));
  EXPECT_EQ(ok("take_actors"), "[3]");
  EXPECT_EQ(ok("take_actors_set", R"({"actors":[1]})"), "[1]");
  {
    api::RuntimeGuard slot = state.lock_runtime();
    scene = (*slot)->scene;
  }

  // Whatever the caller sends, a switched-off actor is not recorded.
  set_enabled(0, false);
  const std::string refused = err("recording_start", R"({"name":"Take","actors":[2,1],"fps":60})");
  EXPECT_EQ(refused, "'" + scene.actors[0].name +
                         "' 액터(1번)는 꺼져 있어서 녹화할 수 없어요. 켜거나 녹화할 액터에서 빼 주세요.");
  EXPECT_EQ(ok("recording_stop"), "null");
}

// A closed scene renamed takes the choice made in it along; one deleted takes it away, so a new
// scene under its name (with actors of the same numbers and names) records every enabled actor.
TEST_F(TakeCommands, AChoiceFollowsItsSceneRenamedAndGoesWithItDeleted) {
  core::Scene stage;
  stage.name = "Stage";
  for (std::uint32_t id : {1u, 2u}) stage.actors.push_back(actor_on(id, core::SourceBackend::VmcIn, id, {}));
  core::Scene other = stage;
  other.name = "Other";
  ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, "Stage"), stage));
  ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, "Other"), other));
  start_new();
  {
    api::RuntimeGuard slot = state.lock_runtime();
    *slot = std::move(rt);
  }
  EXPECT_EQ(ok("scene_open", R"({"name":"Stage"})"), "null");
  EXPECT_EQ(ok("take_actors_set", R"({"actors":[2]})"), "[2]");
  EXPECT_EQ(ok("scene_switch", R"({"name":"Other"})"), "null");
  EXPECT_EQ(ok("scene_rename", R"({"old":"Stage","new":"Stage 2"})"), "\"Stage 2\"");
  EXPECT_EQ(ok("scene_switch", R"({"name":"Stage 2"})"), "null");
  EXPECT_EQ(ok("take_actors"), "[2]");
  EXPECT_EQ(ok("scene_switch", R"({"name":"Other"})"), "null");
  ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, "Stage"), stage));
  EXPECT_EQ(ok("scene_switch", R"({"name":"Stage"})"), "null");
  EXPECT_EQ(ok("take_actors"), "[1,2]") << "another scene under the old name";
  EXPECT_EQ(ok("scene_switch", R"({"name":"Other"})"), "null");
  EXPECT_EQ(ok("scene_delete", R"({"name":"Stage 2"})"), "null");
  ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, "Stage 2"), stage));
  EXPECT_EQ(ok("scene_switch", R"({"name":"Stage 2"})"), "null");
  EXPECT_EQ(ok("take_actors"), "[1,2]") << "a new scene under a deleted one's name";
}

// A removed actor's tick leaves with it, whichever way it was removed: the new actors that come
// after it, the first of them with its id, come in alike, unticked once the user chose.
TEST_F(TakeCommands, ARemovedActorsTickLeavesWithIt) {
  start_new();
  core::Scene three = rt->scene;
  three.name = "Stage";
  const char* names[] = {"첫째", "둘째", "셋째"};
  for (std::uint32_t id : {0u, 1u, 2u}) {
    three.actors.push_back(actor_on(id, core::SourceBackend::VmcIn, id, {testsupport::free_port()}));
    three.actors.back().name = names[id];
  }
  {
    api::RuntimeGuard slot = state.lock_runtime();
    *slot = std::move(rt);
  }
  core::Scene two = three;
  two.actors.pop_back();
  const std::string set_three = json::to_compact(object({{"scene", core::scene_to_value(three)}}));
  const std::string set_two = json::to_compact(object({{"scene", core::scene_to_value(two)}}));
  struct Case {
    const char* path;
    std::function<void()> remove_third;
  };
  const std::vector<Case> cases = {
      {"the page's removal", [&] { EXPECT_EQ(ok("actor_remove", R"({"id":2})"), "[]"); }},
      {"the page's whole scene", [&] { EXPECT_EQ(ok("scene_set", set_two), "[]"); }},
      // What the API's DELETE and whole-scene PUT do to the runtime.
      {"a scene applied without it",
       [&] {
         api::RuntimeGuard slot = state.lock_runtime();
         runtime_apply_scene(**slot, two);
       }},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(ok("scene_set", set_three), "[]") << c.path;
    ASSERT_EQ(ok("take_actors_set", R"({"actors":[0,2]})"), "[0,2]") << c.path;
    c.remove_third();
    EXPECT_EQ(ok("take_actors"), "[0]") << c.path;
    // Two new actors: ids 2 and 3.
    ok("actor_add");
    ok("actor_add");
    EXPECT_EQ(ok("take_actors"), "[0]") << c.path;
    // Ticked by the user, a new actor is chosen like any other.
    EXPECT_EQ(ok("take_actors_set", R"({"actors":[0,3]})"), "[0,3]") << c.path;
  }
  // The scene keeps its choice while another is open or none is, and gives it back without the
  // removed actor's tick: a new actor under its id and name comes back unticked, while one
  // renamed in the scene keeps its tick.
  core::Scene other = three;
  other.name = "Other";
  ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, "Other"), other));
  std::string removed_name;
  {
    api::RuntimeGuard slot = state.lock_runtime();
    removed_name = (*slot)->scene.actors.back().name;
  }
  EXPECT_EQ(ok("actor_remove", R"({"id":3})"), "[]");
  ok("actor_add");
  ok("actor_update", R"({"id":0,"patch":{"name":"첫째!"}})");
  {
    api::RuntimeGuard slot = state.lock_runtime();
    const core::Actor& added = (*slot)->scene.actors.back();
    ASSERT_EQ(added.id, 3u);
    ASSERT_EQ(added.name, removed_name);
  }
  EXPECT_EQ(ok("take_actors"), "[0]");
  EXPECT_EQ(ok("scene_switch", R"({"name":"Other"})"), "null");
  EXPECT_EQ(ok("take_actors"), "[0,1,2]");
  EXPECT_EQ(ok("scene_switch", R"({"name":"Stage"})"), "null");
  EXPECT_EQ(ok("take_actors"), "[0]");
  EXPECT_EQ(ok("scene_close"), "null");
  EXPECT_EQ(ok("scene_open", R"({"name":"Stage"})"), "null");
  EXPECT_EQ(ok("take_actors"), "[0]");
}

// A scene file written by hand with two actors of one id opens, but no window command acts on
// both or on a guess between them, no take of them starts, and no whole scene that holds them is
// stored.
TEST_F(TakeCommands, AnIdTwoActorsHoldIsNoOnesInTheWindow) {
  core::Scene hand;
  hand.name = "Hand";
  const char* names[] = {"영", "첫째", "둘째"};
  for (std::uint32_t i = 0; i < 3; ++i) {
    hand.actors.push_back(actor_on(i == 0 ? 0 : 1, core::SourceBackend::VmcIn, i, {testsupport::free_port()}));
    hand.actors.back().name = names[i];
  }
  ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, "Hand"), hand));
  ASSERT_EQ(ok("scene_open", R"({"name":"Hand"})"), "null");
  const std::string which =
      "액터 id 1이(가) 겹쳐요: '첫째', '둘째'. 어느 액터인지 알 수 없어요. 씬에서 한 액터의 id를 바꿔 주세요.";
  EXPECT_EQ(err("actor_update", R"({"id":1,"patch":{"face_amplify":2}})"), which);
  EXPECT_EQ(err("actor_remove", R"({"id":1})"), which);
  EXPECT_EQ(err("rigwise_save_finger_model", R"({"actor":1})"), which);
  EXPECT_EQ(err("rigwise_size_fit_start", R"({"actor":1})"), which);
  const std::string take =
      "액터 id 1이(가) 겹쳐요: '첫째', '둘째'. 두 액터의 테이크가 한 파일에 겹치니 씬에서 한 액터의 id를 바꾼 뒤 "
      "녹화해 주세요.";
  EXPECT_EQ(err("recording_start", R"({"name":"T","actors":[1],"fps":60})"), take);
  EXPECT_EQ(err("recording_start", R"({"name":"T","actors":[],"fps":60})"), take);
  const std::string held = json::to_compact(object({{"scene", core::scene_to_value(hand)}}));
  EXPECT_EQ(err("scene_set", held), "액터 id 1이(가) 겹쳐요: '첫째', '둘째'. 액터마다 다른 id를 적어 주세요.");
  {
    api::RuntimeGuard slot = state.lock_runtime();
    EXPECT_EQ((*slot)->scene, hand);
  }
  // The other actor is its own; told apart, both are.
  EXPECT_NE(ok("actor_update", R"({"id":0,"patch":{"face_amplify":2}})"), "");
  hand.actors[0].face_amplify = 2;
  hand.actors[2].id = 2;
  EXPECT_EQ(ok("scene_set", json::to_compact(object({{"scene", core::scene_to_value(hand)}}))).find("겹쳐"),
            std::string::npos);
  EXPECT_EQ(ok("actor_remove", R"({"id":1})"), "[]");
  api::RuntimeGuard slot = state.lock_runtime();
  ASSERT_EQ((*slot)->scene.actors.size(), 2u);
  EXPECT_EQ((*slot)->scene.actors[1].name, "둘째");
}

TEST_F(TakeCommands, ARecordingTheEngineCannotStartIsAnError) {
  ASSERT_NO_FATAL_FAILURE(open_live());
  // The recordings folder's place holds a file: no take folder can be made there.
  testsupport::write_file(dir_, "takes", "not a folder");
  const std::string refused = err("recording_start", R"({"name":"Take","actors":[1],"fps":60})");
  EXPECT_TRUE(refused.starts_with(commands::kRecordingNotStartedBecause)) << refused;
  EXPECT_EQ(ok("recording_stop"), "null");
  EXPECT_EQ(ok("takes_list"), "[]");
}

TEST_F(TakeCommands, ATakeOfWhichNoFileWasWrittenIsAnError) {
  ASSERT_NO_FATAL_FAILURE(open_live());
  ASSERT_EQ(ok("recording_start", R"({"name":"Lost","actors":[1],"fps":60})"), "null");
  ASSERT_TRUE(engine_shows([](const core::EngineStatus& st) { return st.recording.frames >= 5; }));
  // The take's folder goes and a file takes its name: nothing of the take can be written.
  fs::remove_all(takes_dir / "Lost");
  testsupport::write_file(takes_dir, "Lost", "in the way");
  const std::string failed = err("recording_stop");
  EXPECT_TRUE(failed.starts_with(commands::kTakeNotSaved)) << failed;
  // The failed take is still the last one, for the API's view.
  api::RuntimeGuard slot = state.lock_runtime();
  ASSERT_TRUE((*slot)->last_saved_take);
  EXPECT_TRUE((*slot)->last_saved_take->files.empty());
}

TEST_F(TakeCommands, CurvesOfTakeFilesNamedByThePage) {
  const fs::path take = dir_ / "t" / "a.ptk";
  fs::create_directories(take.parent_path());
  ASSERT_TRUE(write_take(take, 50));
  auto args = [](const std::string& path, std::uint64_t track, const std::vector<std::string>& channels,
                 std::uint64_t max_points) {
    json::Array ch;
    for (const std::string& c : channels) ch.emplace_back(c);
    return json::to_compact(object(
        {{"path", path}, {"track", track}, {"channels", json::Value(std::move(ch))}, {"maxPoints", max_points}}));
  };
  // 10,000 channels, two of them real, and the largest point count there is.
  std::vector<std::string> channels;
  for (int i = 0; i < 10000; ++i) channels.push_back("body:Bone" + std::to_string(i) + ":px");
  channels[17] = "body:Hips:px";
  channels[9000] = "face:jawOpen";
  auto curves =
      json::parse(ok("take_curves", args(take.string(), 0, channels, std::numeric_limits<std::uint64_t>::max())));
  ASSERT_TRUE(curves);
  const json::Object& c = *curves->if_object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : c) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"track", "frames", "start_ms", "end_ms", "bucket_ms", "bones",
                                            "blendshapes", "fingers", "props", "series"}));
  EXPECT_EQ(c.find("frames")->as_f64(), 50.0);
  const json::Array& series = *c.find("series")->if_array();
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(*series[0].if_object()->find("id")->if_string(), "body:Hips:px");
  EXPECT_EQ(*series[1].if_object()->find("id")->if_string(), "face:jawOpen");
  EXPECT_EQ(series[0].if_object()->find("min")->if_array()->size(), 50u);

  // Names that are no take files, cut files, and manifests that point out of their folder.
  EXPECT_EQ(err("take_curves", args("/etc/passwd", 0, {}, 10)), std::string(commands::kNotTakeFile) + "/etc/passwd");
  EXPECT_EQ(err("take_curves", args((dir_ / "t" / ".ptk").string(), 0, {}, 10)),
            std::string(commands::kNotTakeFile) + (dir_ / "t" / ".ptk").string());
  const auto full = fs::file_size(take);
  fs::copy_file(take, dir_ / "t" / "cut.ptk");
  fs::resize_file(dir_ / "t" / "cut.ptk", full / 2);
  EXPECT_TRUE(
      err("take_curves", args((dir_ / "t" / "cut.ptk").string(), 0, {}, 10)).starts_with("테이크를 읽지 못했어요: "));
  fs::create_directories(dir_ / "t" / "dir.ptk");
  EXPECT_TRUE(
      err("take_curves", args((dir_ / "t" / "dir.ptk").string(), 0, {}, 10)).starts_with("테이크를 읽지 못했어요: "));
  ASSERT_TRUE(write_manifest(dir_ / "t" / "out.ptks", {{"one", "a.ptk"}, {"out", "../a.ptk"}}));
  EXPECT_TRUE(err("take_curves", args((dir_ / "t" / "out.ptks").string(), 0, {}, 0))
                  .starts_with("테이크 정보를 읽지 못했어요: "));
  ASSERT_TRUE(write_manifest(dir_ / "t" / "m.ptks", {{"one", "a.ptk"}, {"two", "a.ptk"}}));
  EXPECT_EQ(ok("take_curves", args((dir_ / "t" / "m.ptks").string(), 1, {}, 0)).find("\"track\":\"two\""), 1u);
  EXPECT_EQ(err("take_curves", args((dir_ / "t" / "m.ptks").string(), 2, {}, 0)), "3번 트랙이 없어요");
}

// A take whose hips turn round several times with their quaternion's sign flipping at random,
// whose spine has broken frames and whose face moves: the command's buckets equal those that
// numpy and scipy compute from the records as ptk_check.py reads them.
TEST_F(TakeCommands, CurvesEqualANumpyReferenceOfTheRecords) {
  const fs::path take = dir_ / "turns.ptk";
  core::PtkHeader h;
  h.fps = 60.0;
  h.tracks.boneNames = {"Hips", "Spine"};
  h.tracks.blendshapeNames = {"jawOpen"};
  h.performerId = 1;
  h.recordedAt = "2026-01-01T00:00:00Z";
  auto w = core::ptk_writer_open(take, h);
  ASSERT_TRUE(w);
  std::uint32_t seed = 12345;
  auto rnd = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / static_cast<double>(1u << 24);
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int f = 0; f < 900; ++f) {
    const double t = f / 60.0;
    // Intrinsic Y (yaw, turning past a half turn again and again), then X, then Z.
    const double yaw = 2.5 * t, pitch = 0.4 * std::sin(1.3 * t), roll = 0.3 * std::cos(0.7 * t);
    const double cy = std::cos(yaw / 2), sy = std::sin(yaw / 2), cx = std::cos(pitch / 2), sx = std::sin(pitch / 2),
                 cz = std::cos(roll / 2), sz = std::sin(roll / 2);
    // q = qy * qx * qz
    const double yx_w = cy * cx, yx_x = cy * sx, yx_y = sy * cx, yx_z = -sy * sx;
    double qw = yx_w * cz - yx_z * sz, qx = yx_x * cz + yx_y * sz, qy = yx_y * cz - yx_x * sz,
           qz = yx_w * sz + yx_z * cz;
    if (rnd() < 0.3) {
      qw = -qw, qx = -qx, qy = -qy, qz = -qz;
    }
    const float spine_x = f % 37 == 0 ? nan : static_cast<float>(0.1 * std::sin(t));
    const std::vector<float> body = {static_cast<float>(0.2 * std::sin(t)),
                                     0.95f,
                                     0.0f,
                                     static_cast<float>(qx),
                                     static_cast<float>(qy),
                                     static_cast<float>(qz),
                                     static_cast<float>(qw),
                                     spine_x,
                                     0.1f,
                                     0.0f,
                                     f % 53 == 0 ? nan : 0.1f,
                                     0.0f,
                                     0.0f,
                                     0.995f};
    const std::vector<float> face = {static_cast<float>(rnd())};
    const double at = f * 1000.0 / 60.0 + (rnd() - 0.5) * 4.0;
    ASSERT_TRUE(core::ptk_writer_write_frame(*w, at, core::FLAG_BODY | core::FLAG_BLENDSHAPES, body, face, {}, {}));
  }
  ASSERT_TRUE(core::ptk_writer_finish(std::move(*w)));

  const std::vector<std::string> channels = {"body:Hips:ey", "body:Hips:ex", "body:Hips:ez",  "body:Hips:qw",
                                             "body:Hips:qy", "body:Hips:px", "body:Spine:px", "body:Spine:qx",
                                             "face:jawOpen", "body:Nope:px"};
  for (std::uint64_t max_points : {std::uint64_t{0}, std::uint64_t{97}, std::uint64_t{5000}}) {
    json::Array ch;
    for (const std::string& c : channels) ch.emplace_back(c);
    auto mine = json::parse(ok("take_curves", json::to_compact(object({{"path", take.string()},
                                                                       {"track", std::uint64_t{0}},
                                                                       {"channels", json::Value(std::move(ch))},
                                                                       {"maxPoints", max_points}}))));
    ASSERT_TRUE(mine);
    std::string cmd = "/usr/bin/python3 " +
                      shell_quote(std::string(PLIMO_SOURCE_DIR) + "/plimo-app/commands/tests/tools/curves_ref.py") +
                      " " + shell_quote(take.string()) + " " + std::to_string(max_points);
    for (const std::string& c : channels) cmd += " " + shell_quote(c);
    RunResult ref_run = run_command(cmd);
    ASSERT_EQ(ref_run.status, 0) << ref_run.out;
    auto ref = json::parse(ref_run.out);
    ASSERT_TRUE(ref) << ref_run.out;
    const json::Object& m = *mine->if_object();
    const json::Object& r = *ref->if_object();
    EXPECT_EQ(m.find("frames")->as_f64(), r.find("frames")->as_f64());
    EXPECT_NEAR(m.find("bucket_ms")->as_f64(), r.find("bucket_ms")->as_f64(), 1e-9);
    const json::Array& ms = *m.find("series")->if_array();
    const json::Array& rs = *r.find("series")->if_array();
    ASSERT_EQ(ms.size(), rs.size());
    ASSERT_EQ(ms.size(), channels.size() - 1);
    for (std::size_t i = 0; i < ms.size(); ++i) {
      const json::Object& a = *ms[i].if_object();
      const json::Object& b = *rs[i].if_object();
      EXPECT_EQ(*a.find("id")->if_string(), *b.find("id")->if_string());
      for (const char* key : {"min", "max"}) {
        const json::Array& av = *a.find(key)->if_array();
        const json::Array& bv = *b.find(key)->if_array();
        ASSERT_EQ(av.size(), bv.size()) << max_points;
        for (std::size_t k = 0; k < av.size(); ++k) {
          ASSERT_EQ(av[k].is_null(), bv[k].is_null()) << channels[i] << " " << key << " bucket " << k;
          if (av[k].is_null()) continue;
          const double want = bv[k].as_f64();
          EXPECT_NEAR(av[k].as_f64(), want, 1e-5 * std::max(1.0, std::abs(want)))
              << channels[i] << " " << key << " bucket " << k << " of " << max_points;
        }
      }
    }
  }
}

TEST_F(TakeCommands, ExportsAnswerOneResultPerTakeFile) {
  const fs::path folder = dir_ / "t";
  fs::create_directories(folder);
  ASSERT_TRUE(write_take(folder / "a.ptk", 20));
  ASSERT_TRUE(write_take(folder / "b.ptk", 20));
  ASSERT_TRUE(write_manifest(folder / "t.ptks", {{"a", "a.ptk"}, {"b", "b.ptk"}, {"gone", "gone.ptk"}}));
  const std::string manifest = json::to_compact(object({{"path", (folder / "t.ptks").string()}}));

  auto bvh = json::parse(ok("export_bvh", manifest));
  ASSERT_TRUE(bvh && bvh->is_array());
  ASSERT_EQ(bvh->if_array()->size(), 3u);
  EXPECT_EQ(*bvh->if_array()->at(0).if_object()->find("Ok")->if_string(),
            (folder / "a.bvh").string() +
                " (20 프레임) · 얼굴 표정은 넣지 않았어요. 캐릭터 FBX에 적용하거나 Unity .anim으로 따로 내보내 주세요");
  EXPECT_NE(bvh->if_array()->at(2).if_object()->find("Err"), nullptr);
  EXPECT_TRUE(fs::is_regular_file(folder / "b.bvh"));
  // Two exports of one take at once write whole files each: the result is one export's file.
  const std::string one = testsupport::slurp(folder / "a.bvh");
  for (int round = 0; round < 3; ++round) {
    std::thread other([&] { ok("export_bvh", manifest); });
    ok("export_bvh", manifest);
    other.join();
    EXPECT_EQ(testsupport::slurp(folder / "a.bvh"), one);
  }
  for (const auto& e : fs::directory_iterator(folder)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".plimo-export-")) << e.path();
  }

  auto anim = json::parse(ok("export_anim", manifest));
  ASSERT_TRUE(anim && anim->is_array());
  ASSERT_EQ(anim->if_array()->size(), 3u);
  const json::Object* first = anim->if_array()->at(0).if_object()->find("Ok")->if_object();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first->find("path")->if_string(), (folder / "a_face_raw.anim").string());
  EXPECT_NE(anim->if_array()->at(2).if_object()->find("Err"), nullptr);

  // A name that is no take file is the export's one failure.
  EXPECT_EQ(ok("export_fbx", R"({"path":"/etc/passwd","character":null})"),
            "[{\"Err\":\"" + std::string(commands::kNotTakeFile) + "/etc/passwd\"}]");
}

}  // namespace
}  // namespace plimo::app::test

// The import of a previous version's folder, the bone-map input and the finger model, on a real
// runtime with a fake self-retarget hub.
#include "plimo/app/runtime/runtime_assist.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/core/config/checks.hpp"
#include "plimo/core/config/data_paths.hpp"
#include "plimo/core/config/import.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/fingers.hpp"

namespace plimo::app::test {
namespace {

namespace fs = std::filesystem;

class RuntimeAssist : public RuntimeTest {
 protected:
  std::shared_ptr<FakeHub> link_hub() {
    auto [tx, rx] = sources::chingmu::rigwise_input_channel();
    auto hub = std::make_shared<FakeHub>();
    rx_.push_back(std::move(rx));
    rt->rigwise = RigwiseLink{std::move(tx), hub};
    return hub;
  }
  std::vector<sources::chingmu::RigwiseReceiver> rx_;
};

TEST_F(RuntimeAssist, BoneMapInput) {
  start_new();
  auto r = runtime_ai_bone_map_request(*rt, 20, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "자체 리타겟 액터가 없어요");
  auto hub = link_hub();
  r = runtime_ai_bone_map_request(*rt, 20, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "캐릭터를 먼저 불러오세요");

  auto model = std::make_shared<CharacterModel>();
  model->bones = {{-5, "Hips", std::nullopt}, {7, "Spine", -5}};
  using K = RoleMatchKind;
  model->roles = {{"Hips", K::Exact},     {"Spine", K::Ambiguous}, {"Chest", K::Missing},
                  {"Spine2", K::Missing}, {"Spine3", K::Missing},  {"Neck", K::Unmapped},
                  {"Head", K::Suffix},    {"Hand.L", K::Manual},   {"Hand.R", K::Ambiguous}};
  hub->characters[20] = model;
  rt->settings.decision.provider = "openai";
  rt->settings.decision.model = "m";
  rt->settings.decision.base_url = "https://x";
  rt->settings.decision.auto_apply = 0.75f;
  r = runtime_ai_bone_map_request(*rt, 20, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->bones, model->bones);
  EXPECT_EQ(r->roles, (std::vector<std::string>{"Spine", "Chest", "Hand.R"}));
  EXPECT_EQ(r->provider, "openai");
  EXPECT_EQ(r->model, "m");
  EXPECT_EQ(r->base_url, "https://x");
  EXPECT_EQ(r->auto_apply, 0.75f);
  // Given roles win; an empty list counts as none given.
  r = runtime_ai_bone_map_request(*rt, 20, std::vector<std::string>{"Toe.L"});
  EXPECT_EQ(r->roles, std::vector<std::string>{"Toe.L"});
  r = runtime_ai_bone_map_request(*rt, 20, std::vector<std::string>{});
  EXPECT_EQ(r->roles, (std::vector<std::string>{"Spine", "Chest", "Hand.R"}));
  // Only the extra spine bones missing: nothing to ask.
  model->roles = {{"Spine2", K::Missing}, {"Spine3", K::Missing}};
  EXPECT_TRUE(runtime_ai_bone_map_request(*rt, 20, std::nullopt)->roles.empty());
}

TEST_F(RuntimeAssist, FingerModel) {
  start_new();
  EXPECT_EQ(runtime_save_finger_model(*rt, 20).error(), "Rigwise 액터가 없어요");
  auto hub = link_hub();
  EXPECT_EQ(runtime_save_finger_model(*rt, 20).error(), "손가락 모델을 만들 수 없어요");

  hub->finger_names[20] = "Char-Rigwise.json";
  // The scene as the runtime holds it (applying it would take the hand-made link down again).
  core::Actor a = actor_on(20, core::SourceBackend::Rigwise, 20, {39539});
  a.finger_model = "mine.json";
  rt->scene.actors.push_back(a);
  auto r = runtime_save_finger_model(*rt, 20);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Char-Rigwise.json");
  EXPECT_EQ(slurp(paths.models / "Char-Rigwise.json"), R"({"base":"mine.json"})");
  // Replaced in one step, never through a link planted at the name.
  const fs::path victim = write("victim", "keep");
  fs::remove(paths.models / "Char-Rigwise.json");
  fs::create_symlink(victim, paths.models / "Char-Rigwise.json");
  ASSERT_TRUE(runtime_save_finger_model(*rt, 20));
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(paths.models / "Char-Rigwise.json"));

  // No finger model of its own: the settings' default once its file is there; on a fresh data
  // folder, which lacks it, the built-in model. A model the actor names is passed on, there or not.
  rt->scene.actors.back().finger_model = "";
  const std::string fallback = rt->settings.fingers.default_model;
  ASSERT_FALSE(fallback.empty());
  ASSERT_FALSE(fs::exists(paths.models / fallback));
  ASSERT_TRUE(runtime_save_finger_model(*rt, 20));
  EXPECT_EQ(hub->finger_bases.back(), "");
  testsupport::write_file(paths.models, fallback, "{}");
  ASSERT_TRUE(runtime_save_finger_model(*rt, 20));
  EXPECT_EQ(hub->finger_bases.back(), fallback);
  fs::remove(paths.models / fallback);
  rt->settings.fingers.default_model = "../outside.json";  // no plain name: the hub refuses it
  ASSERT_TRUE(runtime_save_finger_model(*rt, 20));
  EXPECT_EQ(hub->finger_bases.back(), "../outside.json");
  rt->settings.fingers.default_model = fallback;
  rt->scene.actors.back().finger_model = "missing.json";
  ASSERT_TRUE(runtime_save_finger_model(*rt, 20));
  EXPECT_EQ(hub->finger_bases.back(), "missing.json");
  rt->scene.actors.back().finger_model = "Old-Rigwise.json";
  ASSERT_TRUE(runtime_save_finger_model(*rt, 20));
  EXPECT_EQ(hub->finger_bases.back(), "");

  // The hub's name must be a plain JSON file name inside the models folder.
  for (const char* bad : {"../escape.json", "sub/x.json", "..json", "model.txt", ".json", "/abs.json", ""}) {
    hub->finger_names[20] = bad;
    auto e = runtime_save_finger_model(*rt, 20);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().rfind("손가락 모델 파일 이름이 맞지 않아요: ", 0), 0u) << e.error();
  }
  EXPECT_FALSE(fs::exists(paths.data_dir / "escape.json"));
}

class RuntimeImport : public RuntimeTest {
 protected:
  fs::path legacy() const { return dir_ / "old"; }
  void write_legacy() const {
    testsupport::write_file(legacy(), "globalSettings.json", R"({"vmcTargetIp": "10.1.2.3"})");
    testsupport::write_file(legacy(), "mappingConfig.json", R"({"performers": {"1": {"name": "one"}}})");
    testsupport::write_file(legacy() / "scenes", "Stage.json", R"({"performers": {"2": {}}})");
    testsupport::write_file(legacy() / "retargetModels", "a.json", model());
    testsupport::write_file(legacy() / "resources" / "retargetModels", "b.json", model());
    testsupport::write_file(legacy() / "resources" / "retargetModels", "a.json", model() + "\n");
  }
  // A finger model file: the program's own model.
  static std::string model() { return std::string(core::finger_model_builtin_text()); }
  base::Result<LegacyImportReport, std::string> import() { return runtime_import_legacy(*rt, legacy()); }
  // Our own settings, saved, with an open scene.
  void start_mine() {
    core::Settings mine = core::settings_default();
    mine.decision.model = "my own";
    mine.api.port = 9123;
    mine.vmc_in.enabled = true;
    mine.chingmu.dll_path = "/opt/ours/libCMVrpn.so";
    mine.vicon.dll_dir = "/opt/ours/vicon";
    ASSERT_TRUE(core::settings_save(paths.settings, mine));
    core::Scene mine_scene;
    mine_scene.name = "Mine";
    ASSERT_TRUE(core::scene_save(core::scene_file_path(paths.scenes, "Mine"), mine_scene));
    start_new();
    ASSERT_TRUE(runtime_open_scene(*rt, "Mine"));
  }
};

TEST_F(RuntimeImport, ScenesSettingsAndModels) {
  write_legacy();
  // Planted links: a model that is a link is not copied, a link at a destination is not followed.
  testsupport::write_file(dir_, "secret", "secret");
  fs::create_symlink(dir_ / "secret", legacy() / "retargetModels" / "link.json");
  fs::create_directories(paths.models);
  const fs::path victim = testsupport::write_file(dir_, "victim", "keep");
  fs::create_symlink(victim, paths.models / "b.json");
  core::Settings mine = core::settings_default();
  mine.decision.model = "my own";
  ASSERT_TRUE(core::settings_save(paths.settings, mine));
  start_new();
  const std::string old_settings = slurp(paths.settings);
  ASSERT_NE(old_settings.find("my own"), std::string::npos);
  auto report = import();
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->notes.empty()) << report->notes.front();
  EXPECT_TRUE(report->settings);
  EXPECT_EQ(report->scenes, 2u);
  EXPECT_EQ(legacy_import_summary(legacy(), *report), legacy().string() + "에서 설정과 씬 2개를 가져왔어요");
  EXPECT_EQ(core::list_scene_names(paths.scenes), (std::vector<std::string>{"Imported", "Stage"}));
  EXPECT_EQ(slurp(paths.models / "a.json"), model());
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_FALSE(fs::exists(paths.models / "link.json"));
  // The first scene is open; the settings file that was there is kept beside the new one.
  EXPECT_EQ(rt->scene_name, "Stage");
  EXPECT_EQ(slurp(paths.settings.parent_path() / "settings.json.bak"), old_settings);
  EXPECT_EQ(report->kept, paths.settings.parent_path() / "settings.json.bak");
  // What the folder does not hold stays ours.
  EXPECT_EQ(rt->settings.decision.model, "my own");
  EXPECT_EQ(rt->settings.output.target_host, "10.1.2.3");
  EXPECT_EQ(core::settings_load(paths.settings)->decision.model, "my own");

  // A second import takes the next free name every time and keeps the settings file again when
  // it changes; it counts the scenes it wrote, not those the folder holds.
  testsupport::write_file(legacy(), "globalSettings.json", R"({"vmcTargetIp": "10.1.2.4"})");
  report = import();
  ASSERT_TRUE(report) << report.error();
  testsupport::write_file(legacy(), "globalSettings.json", R"({"vmcTargetIp": "10.1.2.5"})");
  report = import();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->scenes, 2u);
  EXPECT_EQ(core::list_scene_names(paths.scenes),
            (std::vector<std::string>{"Imported", "Imported _imported 2_", "Imported _imported_", "Stage",
                                      "Stage _imported 2_", "Stage _imported_"}));
  // Opened under the name it is listed under, its file's.
  EXPECT_EQ(rt->scene_name, "Stage _imported 2_");
  EXPECT_EQ(core::scene_load(core::scene_file_path(paths.scenes, "Stage _imported 2_"))->name, "Stage _imported 2_");
  EXPECT_TRUE(fs::exists(paths.settings.parent_path() / "settings.1.json.bak"));
  EXPECT_TRUE(fs::exists(paths.settings.parent_path() / "settings.2.json.bak"));
  EXPECT_EQ(slurp(paths.settings.parent_path() / "settings.json.bak"), old_settings);
}

// A path with nothing of a previous version in it is refused, and nothing here changes: not the
// settings file, not the settings in use, not the open scene, no backup.
TEST_F(RuntimeImport, NothingToImportIsRefusedAndChangesNothing) {
  start_mine();
  const std::string settings_before = slurp(paths.settings);
  const core::Settings running = rt->settings;
  const fs::path file = testsupport::write_file(dir_, "hostname", "host\n");
  const fs::path empty = dir_ / "empty";
  fs::create_directories(empty);
  const fs::path junk = dir_ / "junk";
  testsupport::write_file(junk, "notes.txt", "hello");
  testsupport::write_file(junk, "globalSettings.json", "{ not json");
  testsupport::write_file(junk / "scenes", "Broken.json", "{");
  testsupport::write_file(junk / "scenes", "NoActors.json", R"({"performers": {}})");
  fs::create_directories(junk / "retargetModels");
  struct Case {
    fs::path from;
    std::string error;
  };
  const std::string choose = " 이전 버전의 데이터 폴더를 골라 주세요.";
  const std::vector<Case> cases = {
      {dir_ / "no" / "such", (dir_ / "no" / "such").string() + " 폴더가 없어요." + choose},
      {file, file.string() + "은(는) 폴더가 아니에요." + choose},
      {file / "below", (file / "below").string() + " 폴더가 없어요." + choose},
      {empty, empty.string() + "에 가져올 설정이나 씬이 없어요." + choose},
      // What the folder's unreadable files say comes along with the refusal.
      {junk, junk.string() + "에 가져올 설정이나 씬이 없어요." + choose +
                 "\n참고: " + (junk / "scenes" / "Broken.json").string() + ": 읽을 수 없어서 건너뛰었어요"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from.string());
    auto report = runtime_import_legacy(*rt, c.from);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), c.error);
    EXPECT_EQ(slurp(paths.settings), settings_before);
    EXPECT_EQ(rt->settings, running);
    EXPECT_EQ(rt->scene_name, "Mine");
    EXPECT_EQ(core::list_scene_names(paths.scenes), std::vector<std::string>{"Mine"});
    EXPECT_FALSE(fs::exists(paths.settings.parent_path() / "settings.json.bak"));
  }
}

// Scenes without settings files: the scenes come in, our settings stay as they are.
TEST_F(RuntimeImport, AFolderWithoutSettingsFilesLeavesOursAlone) {
  start_mine();
  const std::string settings_before = slurp(paths.settings);
  testsupport::write_file(legacy() / "scenes", "Stage.json", R"({"performers": {"2": {}}})");
  auto report = import();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->notes, std::vector<std::string>{"설정 파일이 없어서 지금 설정을 그대로 두었어요."});
  EXPECT_FALSE(report->settings);
  EXPECT_EQ(report->scenes, 1u);
  EXPECT_EQ(legacy_import_summary(legacy(), *report), legacy().string() + "에서 씬 1개를 가져왔어요");
  EXPECT_EQ(slurp(paths.settings), settings_before);
  EXPECT_EQ(rt->settings.api.port, 9123);
  EXPECT_TRUE(rt->settings.vmc_in.enabled);
  EXPECT_FALSE(fs::exists(paths.settings.parent_path() / "settings.json.bak"));
  EXPECT_EQ(rt->scene_name, "Stage");

  // Model files alone are something to import too.
  const fs::path models_only = dir_ / "models-only";
  testsupport::write_file(models_only / "retargetModels", "m.json", model());
  fs::create_directories(paths.models);
  report = runtime_import_legacy(*rt, models_only);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->scenes, 0u);
  EXPECT_EQ(slurp(paths.models / "m.json"), model());
  EXPECT_EQ(slurp(paths.settings), settings_before);
}

// Only a file that holds a finger model is one: JSON that reads as a model moving no finger is not
// copied, and a folder with nothing else is refused.
TEST_F(RuntimeImport, OnlyFingerModelsAreCopied) {
  start_mine();
  const std::string choose = " 이전 버전의 데이터 폴더를 골라 주세요.";
  for (std::string_view text :
       {"{}", R"({"a":1})", R"({"Left": [], "Right": []})", R"({"revision": "RevG", "Left": [], "Right": []})",
        R"({"Left": [{"jointName": "Nothing", "bendDriver": "indexBend1"}]})"}) {
    SCOPED_TRACE(text);
    const fs::path from = dir_ / "models";
    fs::remove_all(from);
    const fs::path file = testsupport::write_file(from / "retargetModels", "m.json", text);
    auto report = runtime_import_legacy(*rt, from);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), from.string() + "에 가져올 설정이나 씬이 없어요." + choose + "\n참고: " + file.string() +
                                  ": 손가락 모델 파일이 아니라서 가져오지 않았어요");
    EXPECT_FALSE(fs::exists(paths.models / "m.json"));
  }
}

// The old folder's settings come in over ours: a settings file that holds nothing the old version
// writes is nothing to import, and what the old settings do not hold (the API section, the VMC
// listeners, the decision model) keeps the value the user has. The running program takes them as
// it takes a settings change, and the report says what changed, where the file from before is and
// which scenes were added.
TEST_F(RuntimeImport, WhatTheOldFolderDoesNotHoldKeepsOurValue) {
  start_mine();
  rt->settings.vmc_in.listeners = {core::VmcInListener{1, "Mine", 40111}};
  runtime_save_settings(*rt);
  const core::Settings mine = rt->settings;
  const std::string settings_before = slurp(paths.settings);
  const std::string choose = " 이전 버전의 데이터 폴더를 골라 주세요.";
  for (std::string_view text : {"{}", R"({"foo":1})", R"({"version":"x"})", "[]"}) {
    SCOPED_TRACE(text);
    fs::remove_all(legacy());
    const fs::path file = testsupport::write_file(legacy(), "globalSettings.json", text);
    const std::string passed_over = file.string() + ": 가져올 설정이 없어서 건너뛰었어요";
    auto report = import();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(),
              legacy().string() + "에 가져올 설정이나 씬이 없어요." + choose + "\n참고: " + passed_over);
    // With a scene beside it, the scene comes in and the settings stay; the note says why (the
    // file is there, it holds nothing to import).
    testsupport::write_file(legacy() / "scenes", "Stage.json", R"({"performers": {"2": {}}})");
    report = import();
    ASSERT_TRUE(report) << report.error();
    EXPECT_FALSE(report->settings);
    EXPECT_EQ(report->notes,
              (std::vector<std::string>{passed_over, "설정 파일에 가져올 설정이 없어서 지금 설정을 그대로 두었어요."}));
    EXPECT_EQ(rt->settings, mine);
    EXPECT_EQ(slurp(paths.settings), settings_before);
    EXPECT_FALSE(fs::exists(paths.settings.parent_path() / "settings.json.bak"));
  }

  fs::remove_all(legacy());
  testsupport::write_file(legacy(), "globalSettings.json", R"({"vmcTargetIp": "10.1.2.3", "mirrorEnabled": false})");
  testsupport::write_file(legacy(), "fingersConfig.json", R"({"enabled": true, "inputPort": 40222})");
  testsupport::write_file(legacy(), "faceDevices.json", R"({"options": {"faceSmoothingFactor": 0.3}})");
  testsupport::write_file(legacy() / "scenes", "Stage.json", R"({"performers": {"2": {}}})");
  auto report = import();
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->notes.empty()) << report->notes.front();
  core::Settings want = mine;
  want.output.target_host = "10.1.2.3";
  want.fingers.enabled = true;
  want.fingers.listen_port = 40222;
  want.face.enabled = true;  // a face devices file turns the face input on unless it says otherwise
  want.face.processing.smoothing_factor = 0.3f;
  EXPECT_EQ(rt->settings, want);
  EXPECT_EQ(*core::settings_load(paths.settings), want);
  EXPECT_FALSE(rt->settings_dirty_since);
  const fs::path bak = paths.settings.parent_path() / "settings.json.bak";
  EXPECT_EQ(slurp(bak), settings_before);
  ASSERT_TRUE(report->api);
  EXPECT_EQ(report->api->port, 9123);
  EXPECT_EQ(legacy_import_details(*report),
            (std::vector<std::string>{
                // As the pages name them, and a 32-bit float in its shortest form (not 0.30000001192092896).
                "바뀐 설정: 기본 보낼 주소(VMC 출력) = 10.1.2.3, 켜기(얼굴) = true, 부드럽게 하는 정도(얼굴) = 0.3, "
                "켜기(장갑) = true, 받는 포트(장갑) = 40222",
                "가져오기 전 설정 파일은 " + bak.string() + "에 남겨 두었어요.", "추가한 씬: Stage _imported 4_",
                "열린 씬이 바뀌었어요: 이제 'Stage _imported 4_' 씬이 열려 있어요."}));
  EXPECT_EQ(rt->scene_name, "Stage _imported 4_");

  // The same folder again changes nothing of the settings: no copy, and the report says so.
  report = import();
  ASSERT_TRUE(report) << report.error();
  EXPECT_FALSE(report->kept);
  EXPECT_FALSE(report->api);
  EXPECT_EQ(
      legacy_import_details(*report),
      (std::vector<std::string>{"가져온 설정이 지금 설정과 같아서 바뀐 설정은 없어요.", "추가한 씬: Stage _imported 5_",
                                "열린 씬이 바뀌었어요: 이제 'Stage _imported 5_' 씬이 열려 있어요."}));
  EXPECT_FALSE(fs::exists(paths.settings.parent_path() / "settings.1.json.bak"));
}

// Section files that hold nothing the old version writes turn no section on or off: only what the
// settings files hold changes, and the report says just that.
TEST_F(RuntimeImport, SectionFilesWithoutSettingsChangeNothing) {
  start_mine();
  core::Settings mine = rt->settings;
  mine.face.enabled = false;
  mine.fingers.enabled = false;
  mine.props.enabled = false;
  mine.vrchat.enabled = true;
  runtime_apply_settings(*rt, mine);
  runtime_save_settings(*rt);
  ASSERT_FALSE(mine.output.mirror);
  testsupport::write_file(legacy(), "globalSettings.json", R"({"mirrorEnabled": true})");
  std::vector<std::string> passed_over;
  for (const auto& [file, text] : std::vector<std::pair<std::string, std::string>>{{"faceDevices.json", R"({"foo":1})"},
                                                                                   {"fingersConfig.json", "[]"},
                                                                                   {"propsConfig.json", "{}"},
                                                                                   {"vrchatConfig.json", "{}"}}) {
    passed_over.push_back(testsupport::write_file(legacy(), file, text).string() +
                          ": 가져올 설정이 없어서 건너뛰었어요");
  }
  auto report = import();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->notes, passed_over);
  EXPECT_EQ(legacy_import_details(*report),
            (std::vector<std::string>{"바뀐 설정: 좌우 반전(VMC 출력) = true",
                                      "가져오기 전 설정 파일은 " +
                                          (paths.settings.parent_path() / "settings.json.bak").string() +
                                          "에 남겨 두었어요."}));
  core::Settings want = mine;
  want.output.mirror = true;
  EXPECT_EQ(rt->settings, want);
  EXPECT_EQ(*core::settings_load(paths.settings), want);
}

// A settings change made just before the import may still wait for its delayed save: it is saved
// first, so the copy kept from before the import holds it. When that save fails, the settings are
// not imported and the change stays, waiting for its save.
TEST_F(RuntimeImport, ThePendingSettingsChangeIsInTheKeptCopy) {
  start_mine();
  write_legacy();
  core::Settings changed = rt->settings;
  changed.decision.model = "changed just now";
  changed.output.target_host = "10.7.7.7";
  runtime_apply_settings(*rt, changed);
  ASSERT_TRUE(rt->settings_dirty_since);
  auto report = import();
  ASSERT_TRUE(report) << report.error();
  ASSERT_TRUE(report->kept);
  auto kept = core::settings_load(*report->kept);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(*kept, changed);
  EXPECT_EQ(rt->settings.decision.model, "changed just now");
  EXPECT_EQ(rt->settings.output.target_host, "10.1.2.3");
  EXPECT_FALSE(rt->settings_dirty_since);

  // The settings file cannot be written (a folder stands at its name).
  changed = rt->settings;
  changed.decision.model = "changed again";
  runtime_apply_settings(*rt, changed);
  fs::remove(paths.settings);
  fs::create_directory(paths.settings);
  testsupport::write_file(legacy(), "globalSettings.json", R"({"vmcTargetIp": "10.1.2.9"})");
  report = import();
  ASSERT_TRUE(report) << report.error();
  EXPECT_FALSE(report->settings);
  EXPECT_FALSE(report->kept);
  ASSERT_FALSE(report->notes.empty());
  EXPECT_TRUE(report->notes[0].starts_with("가져오기 전 설정 파일을 남기지 못해서 설정은 가져오지 않았어요: "))
      << report->notes[0];
  EXPECT_EQ(rt->settings, changed);
  EXPECT_TRUE(rt->settings_dirty_since);
  // Once the way is clear, the change is saved as any other.
  fs::remove(paths.settings);
  runtime_save_settings(*rt);
  EXPECT_EQ(*core::settings_load(paths.settings), changed);
}

// A foreign folder's settings can name libraries to load. Their paths are never taken (ours
// stay, the note names theirs), and the sources that load native code stay off until turned on
// here.
TEST_F(RuntimeImport, LibraryPathsStayOursAndNativeSourcesComeInTurnedOff) {
  write_legacy();
  const fs::path planted = testsupport::write_file(dir_ / "elsewhere", "libCMVrpn.so", "planted");
  const std::string vsdk = (dir_ / "vsdk").string();
  struct Case {
    std::string body_devices;
    std::vector<std::string> notes;
  };
  const std::string chingmu_path = "ChingMu 라이브러리 경로(" + planted.string() +
                                   ")는 가져오지 않았어요. 그것을 쓰려면 설정에서 직접 지정해 주세요.";
  const std::string vicon_path =
      "Vicon SDK 폴더(" + vsdk + ")는 가져오지 않았어요. 그것을 쓰려면 설정에서 직접 지정해 주세요.";
  const std::string chingmu_off =
      "ChingMu 소스는 꺼 둔 채로 가져왔어요. 불러올 라이브러리(/opt/ours/libCMVrpn.so)를 확인한 뒤 설정에서 켜 주세요.";
  const std::string vicon_off =
      "Vicon 소스는 꺼 둔 채로 가져왔어요. 불러올 SDK(/opt/ours/vicon)를 확인한 뒤 설정에서 켜 주세요.";
  const std::vector<Case> cases = {
      {R"({"backendType": "chingmu", "chingmu": {"dllPath": ")" + planted.string() + R"("}, "vicon": {"dllDir": ")" +
           vsdk + R"("}, "backends": {"vicon": {"enabled": true}}})",
       {chingmu_path, vicon_path, chingmu_off, vicon_off}},
      // Sources that were off stay off; their paths are still not taken.
      {R"({"backendType": "optitrack", "chingmu": {"dllPath": ")" + planted.string() +
           R"("}, "optitrack": {}, "vicon": {"dllDir": ")" + vsdk + R"("}})",
       {chingmu_path, vicon_path}},
      // The same path as ours, or none: nothing to tell of the paths.
      {R"({"backendType": "chingmu", "chingmu": {"dllPath": "/opt/ours/libCMVrpn.so"}})", {chingmu_off}},
      {R"({"backendType": "optitrack", "optitrack": {}})", {}},
  };
  start_mine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body_devices);
    testsupport::write_file(legacy(), "bodyDevices.json", c.body_devices);
    auto report = import();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->notes, c.notes);
    for (const core::Settings& s : {rt->settings, *core::settings_load(paths.settings)}) {
      EXPECT_FALSE(s.chingmu.enabled);
      EXPECT_FALSE(s.vicon.enabled);
      EXPECT_EQ(s.chingmu.dll_path, "/opt/ours/libCMVrpn.so");
      EXPECT_EQ(s.vicon.dll_dir, "/opt/ours/vicon");
    }
  }
  // The folder itself had ChingMu on.
  testsupport::write_file(legacy(), "bodyDevices.json", cases[0].body_devices);
  EXPECT_TRUE(core::import_legacy_config(legacy()).settings.chingmu.enabled);
}

// An import refuses nothing, but what cannot work does not come in: the user's value stays (a name
// is cut to fit its take files), and the notes say what was kept. A wrong value the user had
// already is theirs and stays untold.
TEST_F(RuntimeImport, ValuesThatCannotWorkComeInRepairedWithANote) {
  std::string hangul;
  for (int i = 0; i < 200; ++i) hangul += "가";
  testsupport::write_file(legacy(), "mappingConfig.json",
                          R"({"performers": {"1": {"name": ")" + hangul + R"("}, "2": {"name": "  가수  "}}})");
  testsupport::write_file(legacy(), "bodyDevices.json",
                          R"({"backendType": "optitrack", "chingmu": {"serverIp": "999.999.1.1"}})");
  core::Settings mine = core::settings_default();
  mine.chingmu.server_ip = "10.0.0.7";
  mine.vrchat.host = "not an address";
  ASSERT_TRUE(core::settings_save(paths.settings, mine));
  start_new();
  auto report = runtime_import_legacy(*rt, legacy());
  ASSERT_TRUE(report) << report.error();
  const std::vector<std::string>& notes = report->notes;
  ASSERT_EQ(notes.size(), 2u) << (notes.empty() ? "" : notes.front());
  EXPECT_EQ(
      notes[0],
      "가져온 설정의 이 값은 쓸 수 없어서 지금 값을 그대로 두었어요: 'chingmu.server_ip' 주소 '999.999.1.1'은(는) "
      "쓸 수 없는 주소예요. IP 주소(예: 192.168.0.10)나 컴퓨터 이름을 적어 주세요.");
  EXPECT_TRUE(notes[1].starts_with("씬 'Imported'에서 고쳐서 가져왔어요: 액터 '가가")) << notes[1];
  EXPECT_EQ(rt->settings.chingmu.server_ip, "10.0.0.7");
  EXPECT_EQ(rt->settings.vrchat.host, "not an address");
  const core::Scene& scene = rt->scene;
  ASSERT_EQ(scene.actors.size(), 2u);
  // The cut name is whole syllables and names every take file.
  core::Actor cut = scene.actors[0];
  EXPECT_EQ(core::actor_settle(cut), std::nullopt);
  EXPECT_EQ(cut.name, hangul.substr(0, cut.name.size()));
  EXPECT_EQ(cut.name.size() % 3, 0u);
  EXPECT_GT(cut.name.size(), 200u);
  EXPECT_EQ(scene.actors[1].name, "가수");
}

// Performers the old file names "1", "01" and "+1" are one id to the reader: the import keeps
// every one of them, each repeated one under the next free id, and says so.
TEST_F(RuntimeImport, ARepeatedPerformerIdComesInUnderTheNextFreeId) {
  testsupport::write_file(legacy(), "mappingConfig.json",
                          R"({"performers": {"1": {"name": "하나"}, "01": {"name": "둘"}, "+1": {"name": "셋"},)"
                          R"( "2": {"name": "넷"}}})");
  start_new();
  auto report = runtime_import_legacy(*rt, legacy());
  ASSERT_TRUE(report) << report.error();
  const std::vector<std::string>& notes = report->notes;
  for (const std::string note :
       {"씬 'Imported'에서 고쳐서 가져왔어요: 액터 id 1이(가) 겹쳐서 '둘'을(를) 3번 액터로 가져왔어요",
        "씬 'Imported'에서 고쳐서 가져왔어요: 액터 id 1이(가) 겹쳐서 '셋'을(를) 4번 액터로 가져왔어요"}) {
    EXPECT_NE(std::find(notes.begin(), notes.end(), note), notes.end()) << note;
  }
  auto stored = core::scene_load(core::scene_file_path(paths.scenes, "Imported"));
  ASSERT_TRUE(stored);
  std::vector<std::pair<std::uint32_t, std::string>> actors;
  for (const core::Actor& a : stored->actors) actors.emplace_back(a.id, a.name);
  EXPECT_EQ(actors, (std::vector<std::pair<std::uint32_t, std::string>>{{1, "하나"}, {3, "둘"}, {4, "셋"}, {2, "넷"}}));
  EXPECT_EQ(rt->scene, *stored);
}

}  // namespace
}  // namespace plimo::app::test

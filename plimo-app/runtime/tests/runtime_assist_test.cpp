// The import of a previous version's folder, the bone-map input and the finger model, on a real
// runtime with a fake self-retarget hub.
#include "plimo/app/runtime/runtime_assist.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/core/config/checks.hpp"
#include "plimo/core/config/data_paths.hpp"
#include "plimo/core/config/import.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"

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
    testsupport::write_file(legacy(), "mappingConfig.json", R"({"performers": {"1": {"name": "one"}}})");
    testsupport::write_file(legacy() / "scenes", "Stage.json", R"({"performers": {"2": {}}})");
    testsupport::write_file(legacy() / "retargetModels", "a.json", "{\"a\":1}");
    testsupport::write_file(legacy() / "resources" / "retargetModels", "b.json", "{\"b\":1}");
    testsupport::write_file(legacy() / "resources" / "retargetModels", "a.json", "{\"second\":1}");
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
  auto notes = runtime_import_legacy(*rt, legacy());
  EXPECT_TRUE(notes.empty()) << notes.front();
  EXPECT_EQ(core::list_scene_names(paths.scenes), (std::vector<std::string>{"Imported", "Stage"}));
  EXPECT_EQ(slurp(paths.models / "a.json"), "{\"a\":1}");
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_FALSE(fs::exists(paths.models / "link.json"));
  // The first scene is open; the settings file that was there is kept beside the new one.
  EXPECT_EQ(rt->scene_name, "Stage");
  EXPECT_EQ(slurp(paths.settings.parent_path() / "settings.json.bak"), old_settings);
  EXPECT_EQ(rt->settings.decision.model, "");
  EXPECT_EQ(slurp(paths.settings).find("my own"), std::string::npos);

  // A second import takes the next free name every time and keeps the settings again.
  notes = runtime_import_legacy(*rt, legacy());
  notes = runtime_import_legacy(*rt, legacy());
  EXPECT_EQ(core::list_scene_names(paths.scenes),
            (std::vector<std::string>{"Imported", "Imported _imported 2_", "Imported _imported_", "Stage",
                                      "Stage _imported 2_", "Stage _imported_"}));
  EXPECT_EQ(rt->scene_name, "Stage (imported 2)");
  EXPECT_TRUE(fs::exists(paths.settings.parent_path() / "settings.1.json.bak"));
  EXPECT_TRUE(fs::exists(paths.settings.parent_path() / "settings.2.json.bak"));
  EXPECT_EQ(slurp(paths.settings.parent_path() / "settings.json.bak"), old_settings);
}

// A foreign folder's settings can name libraries to load: the paths come along, but the sources
// that would load them stay off until turned on here, and the notes say so.
TEST_F(RuntimeImport, SourcesThatLoadNativeCodeComeInTurnedOff) {
  write_legacy();
  const fs::path planted = testsupport::write_file(dir_ / "elsewhere", "libCMVrpn.so", "planted");
  struct Case {
    std::string body_devices;
    bool chingmu_on;
    bool vicon_on;
    std::vector<std::string> notes;
  };
  const std::string chingmu_note = "ChingMu 소스는 꺼 둔 채로 가져왔어요. 불러올 라이브러리(" + planted.string() +
                                   ")를 확인한 뒤 설정에서 켜 주세요.";
  const std::string vicon_note = "Vicon 소스는 꺼 둔 채로 가져왔어요. 불러올 SDK(" + (dir_ / "vsdk").string() +
                                 ")를 확인한 뒤 설정에서 켜 주세요.";
  const std::vector<Case> cases = {
      {R"({"backendType": "chingmu", "chingmu": {"dllPath": ")" + planted.string() + R"("}, "vicon": {"dllDir": ")" +
           (dir_ / "vsdk").string() + R"("}, "backends": {"vicon": {"enabled": true}}})",
       false,
       false,
       {chingmu_note, vicon_note}},
      // Without a path of its own the library would be looked for in the usual places.
      {R"({"backendType": "chingmu", "chingmu": {}})",
       false,
       false,
       {"ChingMu 소스는 꺼 둔 채로 가져왔어요. 불러올 라이브러리(기본 위치)를 확인한 뒤 설정에서 켜 주세요."}},
      // Sources that were off stay off without a word; OptiTrack loads no native code.
      {R"({"backendType": "optitrack", "chingmu": {"dllPath": "x"}, "optitrack": {}, "vicon": {}})", false, false, {}},
  };
  start_new();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body_devices);
    testsupport::write_file(legacy(), "bodyDevices.json", c.body_devices);
    auto notes = runtime_import_legacy(*rt, legacy());
    EXPECT_EQ(notes, c.notes);
    EXPECT_FALSE(rt->settings.chingmu.enabled);
    EXPECT_FALSE(rt->settings.vicon.enabled);
    auto saved = core::settings_load(paths.settings);
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->chingmu.enabled);
    EXPECT_FALSE(saved->vicon.enabled);
  }
  // The paths themselves are kept for the person to check.
  testsupport::write_file(legacy(), "bodyDevices.json", cases[0].body_devices);
  (void)runtime_import_legacy(*rt, legacy());
  EXPECT_EQ(rt->settings.chingmu.dll_path, planted.string());
  EXPECT_EQ(rt->settings.vicon.dll_dir, (dir_ / "vsdk").string());
  EXPECT_TRUE(core::import_legacy_config(legacy()).settings.chingmu.enabled);
}

// An import refuses nothing, but what cannot work does not come in: the default stands in (a name
// is cut to fit its take files), and the notes say what was changed.
TEST_F(RuntimeImport, ValuesThatCannotWorkComeInRepairedWithANote) {
  std::string hangul;
  for (int i = 0; i < 200; ++i) hangul += "가";
  testsupport::write_file(legacy(), "mappingConfig.json",
                          R"({"performers": {"1": {"name": ")" + hangul + R"("}, "2": {"name": "  가수  "}}})");
  testsupport::write_file(legacy(), "bodyDevices.json",
                          R"({"backendType": "optitrack", "chingmu": {"serverIp": "999.999.1.1"}})");
  start_new();
  const auto notes = runtime_import_legacy(*rt, legacy());
  ASSERT_EQ(notes.size(), 2u) << (notes.empty() ? "" : notes.front());
  EXPECT_EQ(
      notes[0],
      "가져온 설정의 이 값은 기본값으로 바꿨어요: 'chingmu.server_ip' 주소 '999.999.1.1'은(는) 쓸 수 없는 주소예요. "
      "IP 주소(예: 192.168.0.10)나 컴퓨터 이름을 적어 주세요.");
  EXPECT_TRUE(notes[1].starts_with("씬 'Imported'에서 고쳐서 가져왔어요: 액터 '가가")) << notes[1];
  EXPECT_EQ(rt->settings.chingmu.server_ip, "127.0.0.1");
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

TEST_F(RuntimeImport, FolderWithoutScenesOrModels) {
  fs::create_directories(legacy());
  start_new();
  auto notes = runtime_import_legacy(*rt, legacy());
  EXPECT_TRUE(notes.empty());
  // The mapping-less folder gives no scene; the runtime keeps its scene open.
  EXPECT_TRUE(core::list_scene_names(paths.scenes).empty());
}

}  // namespace
}  // namespace plimo::app::test

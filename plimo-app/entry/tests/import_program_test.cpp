// `plimo import` as a user runs it: a previous version's folder into a test data folder, refused
// while an instance runs on that folder and when the source holds nothing to import, and an
// imported library path that a real instance never loads (a library that writes a file when it is
// loaded stands in for the SDK).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/core/config/data_paths.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/fingers.hpp"
#include "plimo/rig/controls.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ImportProgram : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    old_ = dir_ / "old";
    data_ = dir_ / "data";
    testsupport::write_file(old_, "globalSettings.json", R"({"mirrorEnabled": true})");
    testsupport::write_file(old_, "mappingConfig.json", R"({"performers": {"1": {"name": "one"}}})");
    testsupport::write_file(old_ / "scenes", "Stage\x1b[2J.json", R"({"performers": {"2": {}}})");
    testsupport::write_file(old_ / "retargetModels", "a.json", core::finger_model_builtin_text());
  }
  fs::path old_;
  fs::path data_;
};

TEST_F(ImportProgram, ImportsAndCountsTheScenes) {
  prepare_data_dir(data_, testsupport::free_port());
  ProgramRun r = run_plimo(dir_, {"--data-dir", data_.string(), "import", old_.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(old_.string() + "에서 설정과 씬 2개를 가져왔어요\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_TRUE(fs::exists(data_ / "models" / "a.json"));
  // Again: the scenes come in under new names, nothing is lost.
  r = run_plimo(dir_, {"--data-dir", data_.string(), "import", old_.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("에서 설정과 씬 2개를 가져왔어요\n"), std::string::npos) << r.out;
  EXPECT_EQ(core::list_scene_names(data_ / "scenes").size(), 4u);
  EXPECT_TRUE(fs::exists(data_ / "settings.json.bak"));
}

// The old folder's settings come in over the user's: what it does not hold (the API port, the VMC
// listeners, the sections whose files hold no settings) stays, and the output says which settings
// changed, where the settings file from before was kept and which scenes were added.
TEST_F(ImportProgram, KeepsWhatTheOldFolderDoesNotHoldAndSaysWhatCameIn) {
  const std::uint16_t api_port = testsupport::free_port();
  prepare_data_dir(data_, api_port);
  auto mine = core::settings_load(data_ / "settings.json");
  ASSERT_TRUE(mine);
  mine->vmc_in.enabled = true;
  mine->vmc_in.listeners = {core::VmcInListener{1, "Mine", testsupport::free_port()}};
  mine->face.enabled = false;
  mine->vrchat.enabled = true;
  ASSERT_TRUE(core::settings_save(data_ / "settings.json", *mine));
  const std::string before = testsupport::slurp(data_ / "settings.json");
  testsupport::write_file(old_, "faceDevices.json", R"({"foo":1})");
  testsupport::write_file(old_, "vrchatConfig.json", "{}");
  ProgramRun r = run_plimo(dir_, {"--data-dir", data_.string(), "import", old_.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("참고: " + (old_ / "faceDevices.json").string() +
                       ": 가져올 설정이 없어서 건너뛰었어요\n"
                       "참고: " +
                       (old_ / "vrchatConfig.json").string() + ": 가져올 설정이 없어서 건너뛰었어요\n" + old_.string() +
                       "에서 설정과 씬 2개를 가져왔어요\n"
                       "바뀐 설정: 좌우 반전(VMC 출력) = true\n"
                       "가져오기 전 설정 파일은 " +
                       (data_ / "settings.json.bak").string() +
                       "에 남겨 두었어요.\n"
                       "추가한 씬: Stage\\u{1b}[2J, Imported\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(testsupport::slurp(data_ / "settings.json.bak"), before);
  auto now = core::settings_load(data_ / "settings.json");
  ASSERT_TRUE(now);
  core::Settings want = *mine;
  want.output.mirror = true;
  EXPECT_EQ(*now, want);
  EXPECT_EQ(now->api.port, api_port);
}

// The names directly in a folder, sorted.
std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A path that holds nothing of a previous version: an error, and the data folder stays as it was
// (the API port and the VMC input of its settings, its scenes, no backup, not a folder or file
// more: nothing was started on it).
TEST_F(ImportProgram, NothingToImportIsRefusedAndChangesNothing) {
  prepare_data_dir(data_, testsupport::free_port());
  auto mine = core::settings_load(data_ / "settings.json");
  ASSERT_TRUE(mine);
  mine->vmc_in.enabled = true;
  ASSERT_TRUE(core::settings_save(data_ / "settings.json", *mine));
  core::Scene scene;
  scene.name = "Mine";
  ASSERT_TRUE(core::scene_files_add(data_ / "scenes", scene));
  const std::string settings = testsupport::slurp(data_ / "settings.json");
  const fs::path file = testsupport::write_file(dir_, "hostname", "host\n");
  fs::create_directories(dir_ / "empty");
  // JSON of another shape where settings files belong, and bytes that are no model where models do.
  testsupport::write_file(dir_ / "shapes", "globalSettings.json", "[]");
  testsupport::write_file(dir_ / "shapes", "bodyDevices.json", "42");
  testsupport::write_file(dir_ / "junk" / "retargetModels", "hand.json", std::string("\x93\x0f\xfe\x01PK\x03", 8));
  // Settings documents that hold nothing the old version writes, and JSON that moves no finger.
  testsupport::write_file(dir_ / "empty-object", "globalSettings.json", "{}");
  testsupport::write_file(dir_ / "foo", "globalSettings.json", R"({"foo":1})");
  testsupport::write_file(dir_ / "version", "globalSettings.json", R"({"version":"x"})");
  testsupport::write_file(dir_ / "empty-model" / "retargetModels", "hand.json", "{}");
  testsupport::write_file(dir_ / "a-model" / "retargetModels", "hand.json", R"({"a":1})");
  const std::vector<std::string> data_before = entry_names(data_);
  const std::string choose = " 이전 버전의 데이터 폴더를 골라 주세요.";
  const std::string nothing = "에 가져올 설정이나 씬이 없어요." + choose;
  std::vector<std::pair<fs::path, std::string>> cases = {
      {dir_ / "no" / "such" / "folder", " 폴더가 없어요." + choose + "\n"},
      {file, "은(는) 폴더가 아니에요." + choose + "\n"},
      {dir_ / "empty", nothing + "\n"},
      {dir_ / "shapes", nothing + "\n"},
      {dir_ / "junk", nothing + "\n참고: " + (dir_ / "junk" / "retargetModels" / "hand.json").string() +
                          ": 손가락 모델 파일이 아니라서 가져오지 않았어요\n"},
      {dir_ / "empty-object", nothing + "\n"},
      {dir_ / "foo", nothing + "\n"},
      {dir_ / "version", nothing + "\n"},
  };
  for (const char* folder : {"empty-model", "a-model"}) {
    cases.push_back({dir_ / folder, nothing + "\n참고: " + (dir_ / folder / "retargetModels" / "hand.json").string() +
                                        ": 손가락 모델 파일이 아니라서 가져오지 않았어요\n"});
  }
  for (const auto& [from, error] : cases) {
    SCOPED_TRACE(from.string());
    ProgramRun r = run_plimo(dir_, {"--data-dir", data_.string(), "import", from.string()});
    EXPECT_EQ(r.status, 1) << r.out;
    // Not even the start's log line: the refusal comes before logging, the instance lock and the runtime.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: " + from.string() + error), std::string::npos) << r.err;
    EXPECT_EQ(testsupport::slurp(data_ / "settings.json"), settings);
    EXPECT_EQ(core::list_scene_names(data_ / "scenes"), std::vector<std::string>{"Mine"});
    EXPECT_FALSE(fs::exists(data_ / "settings.json.bak"));
    EXPECT_EQ(entry_names(data_), data_before);
  }
}

// The old folder names a library for ChingMu. A scene with a Rigwise actor starts the ChingMu
// source whatever its switch says, so the import must not bring the path along: a real instance
// on that scene never loads the library. Once the path is chosen here, the same run loads it.
TEST_F(ImportProgram, AnImportedLibraryPathIsNeverLoaded) {
  const std::uint16_t api_port = testsupport::free_port();
  const fs::path lib = dir_ / "their sdk" / "libCMVrpn.so";
  fs::create_directories(lib.parent_path());
  fs::copy_file(PLIMO_LOAD_MARKER, lib);
  const fs::path loaded = lib.string() + ".loaded";
  testsupport::write_file(old_, "bodyDevices.json",
                          R"({"backendType": "chingmu", "chingmu": {"dllPath": ")" + lib.string() + R"("}})");
  prepare_data_dir(data_, api_port);
  ProgramRun r = run_plimo(dir_, {"--data-dir", data_.string(), "import", old_.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("참고: ChingMu 라이브러리 경로(" + lib.string() +
                       ")는 가져오지 않았어요. 그것을 쓰려면 설정에서 직접 지정해 주세요.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(
      r.out.find("참고: ChingMu 소스는 꺼 둔 채로 가져왔어요. 불러올 라이브러리(기본 위치)를 확인한 뒤 설정에서 켜 "
                 "주세요.\n"),
      std::string::npos)
      << r.out;
  auto settings = core::settings_load(data_ / "settings.json");
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->chingmu.enabled);
  EXPECT_EQ(settings->chingmu.dll_path, "");
  // The old folder names no API port: ours stays.
  EXPECT_EQ(settings->api.port, api_port);

  core::Scene scene;
  scene.name = "Rigwise";
  core::Actor a = core::actor_default();
  a.id = 1;
  a.body = core::BodySource{core::SourceBackend::Rigwise, 1, ""};
  core::RigwiseActor rigwise;
  rigwise.human = 0;
  rigwise.controls = rig::controls_to_value(rig::controls_default());
  a.rigwise = rigwise;
  scene.actors.push_back(a);
  ASSERT_TRUE(core::scene_files_add(data_ / "scenes", scene));

  // Until the ChingMu source has tried its library and given up (no SDK functions either way).
  auto run_scene = [&] {
    HeadlessInstance instance;
    ASSERT_EQ(instance.start(dir_, data_, {"--scene", "Rigwise"}), "");
    std::string metrics;
    const bool tried = testsupport::wait_until(
        [&] {
          metrics = run_plimo(dir_, {"--data-dir", data_.string(), "--json", "request", "GET", "/v1/metrics"}).out;
          std::erase_if(metrics, [](char c) { return c == ' ' || c == '\n'; });
          return metrics.find(R"("chingmu":"error")") != std::string::npos ||
                 metrics.find(R"("chingmu":"retrying")") != std::string::npos;
        },
        120s);
    EXPECT_TRUE(tried) << metrics << instance.output();
    EXPECT_EQ(instance.stop(), std::optional<int>(0)) << instance.output();
  };
  run_scene();
  EXPECT_FALSE(fs::exists(loaded)) << testsupport::slurp(loaded);

  settings->chingmu.dll_path = lib.string();
  ASSERT_TRUE(core::settings_save(data_ / "settings.json", *settings));
  run_scene();
  EXPECT_EQ(testsupport::slurp(loaded).rfind("loaded into pid ", 0), 0u);
}

TEST_F(ImportProgram, RefusedWhileAnInstanceRuns) {
  prepare_data_dir(data_, testsupport::free_port());
  HeadlessInstance instance;
  ASSERT_EQ(instance.start(dir_, data_), "");
  const std::string settings = testsupport::slurp(data_ / "settings.json");
  const auto scenes = core::list_scene_names(data_ / "scenes");
  ProgramRun r = run_plimo(dir_, {"--data-dir", data_.string(), "import", old_.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("가져왔어요"), std::string::npos);
  EXPECT_NE(r.err.find("Error: 이 데이터 폴더로 Plimo Dozedide가 이미 실행 중이에요. 먼저 그쪽을 끝내 주세요.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(core::list_scene_names(data_ / "scenes"), scenes);
  EXPECT_EQ(testsupport::slurp(data_ / "settings.json"), settings);
  EXPECT_EQ(instance.stop(), 0);
}

}  // namespace
}  // namespace plimo::app::test

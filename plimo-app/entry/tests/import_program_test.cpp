// `plimo import` as a user runs it: a previous version's folder into a test data folder, and
// refused while an instance runs on that folder.
#include <gtest/gtest.h>

#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/core/config/data_paths.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::test {
namespace {

namespace fs = std::filesystem;

class ImportProgram : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    old_ = dir_ / "old";
    data_ = dir_ / "data";
    testsupport::write_file(old_, "mappingConfig.json", R"({"performers": {"1": {"name": "one"}}})");
    testsupport::write_file(old_ / "scenes", "Stage\x1b[2J.json", R"({"performers": {"2": {}}})");
    testsupport::write_file(old_ / "retargetModels", "a.json", "{}");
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
  EXPECT_NE(r.out.find("에서 설정과 씬 4개를 가져왔어요\n"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(data_ / "settings.json.bak"));
}

// The old folder's ChingMu source with a library of its choosing: imported turned off, and the
// output says so.
TEST_F(ImportProgram, ANativeSourceComesInTurnedOff) {
  const fs::path planted = testsupport::write_file(dir_ / "planted", "libCMVrpn.so", "planted");
  testsupport::write_file(old_, "bodyDevices.json",
                          R"({"backendType": "chingmu", "chingmu": {"dllPath": ")" + planted.string() + R"("}})");
  prepare_data_dir(data_, testsupport::free_port());
  ProgramRun r = run_plimo(dir_, {"--data-dir", data_.string(), "import", old_.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("참고: ChingMu 소스는 꺼 둔 채로 가져왔어요. 불러올 라이브러리(" + planted.string() +
                       ")를 확인한 뒤 설정에서 켜 주세요.\n"),
            std::string::npos)
      << r.out;
  auto settings = core::settings_load(data_ / "settings.json");
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->chingmu.enabled);
  EXPECT_EQ(settings->chingmu.dll_path, planted.string());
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
  EXPECT_NE(r.err.find("Error: 이 데이터 폴더로 Plimo Dozedide이 이미 실행 중이에요. 먼저 그쪽을 끝내 주세요.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(core::list_scene_names(data_ / "scenes"), scenes);
  EXPECT_EQ(testsupport::slurp(data_ / "settings.json"), settings);
  EXPECT_EQ(instance.stop(), 0);
}

}  // namespace
}  // namespace plimo::app::test

// What the user chose and typed on the pages survives the program's changes made elsewhere, in
// Debian's chromium through the real `plimo --ui-bridge` and the command-line client on the same
// instance: the recording's actor choice across "remote" reloads, pages, a reload and a second tab
// (a take recorded with only the ticked actor, counted in its folder; a switched-off actor left
// out and refused), a rename in one tab shown in the other, a typed body number and listener name kept and the change
// shown beside them, confirmations that start on 취소 (Enter and Escape keep the scene), a new
// scene's and a take's typed name, a scene's new name and an import's folder kept by the question on
// leaving (the first also by the browser's on a reload), the
// device settings without an open scene, and an address whose token is wrong showing only the
// not-connected page, a reload that opens no scene, and a program that stops answering shown
// as not connected until it goes on. Any page error fails.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>

#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/app/testsupport/take_files.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::slurp;
using testsupport::wait_until;

class KeepPagesProgram : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    data = dir_ / "data";
    fs::create_directories(data / "scenes");
    in_port = testsupport::free_port();
    core::Settings s = core::settings_default();
    s.api.port = testsupport::free_port();
    s.vmc_in.enabled = true;
    s.vmc_in.listeners = {core::VmcInListener{1, "In", in_port}};
    ASSERT_TRUE(core::settings_save(data / "settings.json", s));
    // Three performers on the one test signal (the same body, which the scene's check names).
    core::Scene scene;
    scene.name = "Stage";
    const char* names[] = {"첫째", "둘째", "셋째"};
    for (std::uint32_t i = 0; i < 3; ++i) {
      core::Actor a = app::test::actor_on(i, core::SourceBackend::VmcIn, 1, {testsupport::free_port()});
      a.name = names[i];
      scene.actors.push_back(a);
    }
    ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Stage"), scene));
    core::Scene spare;
    spare.name = "Spare";
    ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Spare"), spare));

    const test::BridgeStart started = test::start_ui_bridge(child, dir_, data);
    ASSERT_FALSE(started.url.empty()) << started.said;
    url = started.url;
  }
  void TearDown() override {
    if (child && child->running()) {
      ::kill(child->pid(), SIGCONT);  // a check that ended while it held the program stopped
      child->stop(SIGTERM);
    }
    TempDirTest::TearDown();
  }

  fs::path data;
  std::uint16_t in_port = 0;
  std::optional<testsupport::ChildProcess> child;
  std::string url;
};

TEST_F(KeepPagesProgram, ChoicesAndTypedValuesOutliveChangesMadeElsewhere) {
  const fs::path script = fs::path(PLIMO_SOURCE_DIR) / "tests/node/ui-keep-check.mjs";
  if (!fs::exists(script.parent_path() / "node_modules/playwright-core") || !fs::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "playwright-core or chromium is not set up (scripts/setup)";
  }
  testsupport::LoopbackOnly loopback;
  testsupport::RunResult r =
      testsupport::run_program({"node", script.string(), url, PLIMO_EXE, data.string(), std::to_string(in_port),
                                dir_.string(), std::to_string(child->pid())},
                               dir_, test::program_env(dir_), 500s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* step :
       {"wrong-token-not-connected", "devices-without-scene", "output-host-saved", "choice-kept-across-remote",
        "choice-kept-across-pages", "other-tab-follows", "switched-off-actor-left-out", "take-has-only-the-chosen",
        "body-number-kept", "listener-name-kept", "confirm-starts-on-cancel", "issues-in-korean", "typed-names-kept",
        "reload-opens-nothing", "stopped-program-shown"}) {
    EXPECT_NE(r.out.find(std::string("{\"step\":\"") + step + "\""), std::string::npos) << step << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("problem"), std::string::npos) << r.out;
}

// An edit belongs to the scene it was made on: another scene opened by the command line meanwhile
// never takes it, and the page says which scene is open now; an edit of a scene from no file is
// named by the scene's name and refused the same way; renamed, the scene keeps its edits, and another
// scene given its old name never takes them. Without a scene the takes and playback tabs
// say what they need instead of an error and an endless wait.
TEST_F(KeepPagesProgram, AnEditStaysOnTheSceneItWasMadeOn) {
  const fs::path script = fs::path(PLIMO_SOURCE_DIR) / "tests/node/ui-scene-check.mjs";
  if (!fs::exists(script.parent_path() / "node_modules/playwright-core") || !fs::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "playwright-core or chromium is not set up (scripts/setup)";
  }
  core::Scene other;
  other.name = "Other";
  core::Actor a = app::test::actor_on(0, core::SourceBackend::VmcIn, 1, {testsupport::free_port()});
  a.name = "다른배우";
  other.actors.push_back(a);
  ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Other"), other));
  fs::create_directories(data / "recordings");
  for (const char* take : {"첫 테이크", "둘째 테이크", "셋째 테이크"}) {
    ASSERT_TRUE(app::test::write_take(data / "recordings" / (std::string(take) + ".ptk"), 30));
  }
  testsupport::LoopbackOnly loopback;
  testsupport::RunResult r = testsupport::run_program(
      {"node", script.string(), url, PLIMO_EXE, data.string(), dir_.string()}, dir_, test::program_env(dir_), 400s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* step :
       {"takes-without-scene", "takes-with-scene", "takes-play-asks-first", "edit-stays-on-its-scene",
        "edit-saved-on-its-scene", "edit-dropped", "edit-named-as-shown", "edit-follows-its-renamed-scene"}) {
    EXPECT_NE(r.out.find(std::string("{\"step\":\"") + step + "\""), std::string::npos) << step << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("problem"), std::string::npos) << r.out;
}

// A take belongs to the scene it started in: on the 씬 page 전환 and 열기, and 이전 버전 가져오기
// on the 테이크 tab, ask first while a take runs, with staying as the answer Enter and Escape
// give; going on ends the take and saves it, and the page says where.
TEST_F(KeepPagesProgram, ASceneChangeDuringATakeAsksAndSavesTheTake) {
  const fs::path script = fs::path(PLIMO_SOURCE_DIR) / "tests/node/ui-take-scene-check.mjs";
  if (!fs::exists(script.parent_path() / "node_modules/playwright-core") || !fs::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "playwright-core or chromium is not set up (scripts/setup)";
  }
  testsupport::LoopbackOnly loopback;
  testsupport::RunResult r = testsupport::run_program(
      {"node", script.string(), url, PLIMO_EXE, data.string(), std::to_string(in_port), dir_.string()}, dir_,
      test::program_env(dir_), 400s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* step :
       {"scene-change-asks-first", "scene-change-ends-and-saves-the-take", "import-asks-and-saves-the-take"}) {
    EXPECT_NE(r.out.find(std::string("{\"step\":\"") + step + "\""), std::string::npos) << step << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("problem"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace plimo::app::window

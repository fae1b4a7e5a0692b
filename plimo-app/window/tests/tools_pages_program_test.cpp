// The Devices, Monitor, Logs and About pages in Debian's chromium through the real
// `plimo --ui-bridge`, with the program's test signal feeding the open scene's VMC input: a
// settings change from the page seen by `plimo settings get` and in settings.json, the found
// subjects and a reconnect, the monitor's counts against oscsend and the test signal, the log
// view against `plimo logs` in a user's words, the pages that need a scene once it is closed, and
// 이전 버전 가져오기 with a scene and without, seen by another tab, `plimo status` and the file.
// Any page error fails.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>

#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/core/config/actor.hpp"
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

class ToolPagesProgram : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    data = dir_ / "data";
    fs::create_directories(data / "scenes");
    in_port = testsupport::free_port();
    monitor_port = testsupport::free_port();
    core::Settings s = core::settings_default();
    s.api.port = testsupport::free_port();
    s.vmc_in.enabled = true;
    s.vmc_in.listeners = {core::VmcInListener{1, "VMC In", in_port}};
    ASSERT_TRUE(core::settings_save(data / "settings.json", s));
    core::Scene scene;
    scene.name = "Demo";
    core::Actor actor;
    actor.id = 1;
    actor.name = "Demo";
    actor.body = core::BodySource{core::SourceBackend::VmcIn, 1, ""};
    actor.outputs = {core::OutputTarget{std::nullopt, testsupport::free_port()}};
    scene.actors.push_back(actor);
    ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Demo"), scene));

    const test::BridgeStart started = test::start_ui_bridge(child, dir_, data);
    ASSERT_FALSE(started.url.empty()) << started.said;
    url = started.url;
  }
  void TearDown() override {
    if (child && child->running()) child->stop(SIGTERM);
    TempDirTest::TearDown();
  }

  fs::path data;
  std::uint16_t in_port = 0;
  std::uint16_t monitor_port = 0;
  std::optional<testsupport::ChildProcess> child;
  std::string url;
};

TEST_F(ToolPagesProgram, ToolPagesInChromiumMeetTheCommandLineAndOscsend) {
  const fs::path script = fs::path(PLIMO_SOURCE_DIR) / "tests/node/ui-tools-check.mjs";
  if (!fs::exists(script.parent_path() / "node_modules/playwright-core") || !fs::exists("/usr/bin/chromium") ||
      !fs::exists("/usr/bin/oscsend")) {
    GTEST_SKIP() << "playwright-core, chromium or oscsend is not set up (scripts/setup)";
  }
  test::ProgramRun opened = test::run_plimo(dir_, {"--data-dir", data.string(), "scenes", "open", "Demo"});
  ASSERT_EQ(opened.status, 0) << opened.out << opened.err;
  testsupport::RunResult r =
      testsupport::run_program({"node", script.string(), url, PLIMO_EXE, data.string(), std::to_string(in_port),
                                std::to_string(monitor_port), dir_.string()},
                               dir_, test::program_env(dir_), 300s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* step :
       {"vmc-found-and-reconnected", "settings-from-page-reach-cli-and-file", "monitor-counts-oscsend",
        "monitor-counts-test-signal", "logs-equal-cli", "face-agrees-with-api", "rigwise-agrees-with-api",
        "about-version", "import-with-a-scene-says-what-came-in", "refused-import-clears-the-report",
        "no-scene-pages-say-what-to-do", "import-without-a-scene-says-what-came-in"}) {
    EXPECT_NE(r.out.find(std::string("{\"step\":\"") + step + "\""), std::string::npos) << step << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("problem"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace plimo::app::window

// The live pages (Overview, Viewer, Recording, Takes, Playback) in Debian's chromium through the
// real `plimo --ui-bridge`, with the program's test signal feeding the open scene's actor: rates
// against `plimo actors`, a second VMC listener on the fed one's port named where the actor's
// rates are and on the Devices page, a take recorded on the page listed by `plimo takes`, its
// curves and exports, and played from the page to oscdump on the actor's port. Any page error
// fails.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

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

class LivePagesProgram : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    data = dir_ / "data";
    fs::create_directories(data / "scenes");
    in_port = testsupport::free_port();
    out_port = testsupport::free_port();
    core::Settings s = core::settings_default();
    s.api.port = testsupport::free_port();
    s.vmc_in.enabled = true;
    // A second listener on the first's port, as a file written by hand holds it: the first
    // receives, the second gets nothing.
    s.vmc_in.listeners = {core::VmcInListener{1, "VMC In", in_port}, core::VmcInListener{2, "VMC In 2", in_port}};
    // No held pose once the signal stops: what then reaches the actor's port is the played take.
    s.output.hold_last_pose = false;
    ASSERT_TRUE(core::settings_save(data / "settings.json", s));
    core::Scene scene;
    scene.name = "Demo";
    core::Actor actor;
    actor.id = 1;
    actor.name = "Demo";
    actor.body = core::BodySource{core::SourceBackend::VmcIn, 1, ""};
    actor.face = 10002;  // the second listener's blendshapes
    actor.outputs = {core::OutputTarget{std::nullopt, out_port}};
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
  std::uint16_t out_port = 0;
  std::optional<testsupport::ChildProcess> child;
  std::string url;
};

TEST_F(LivePagesProgram, LivePagesInChromiumMeetTheCommandLineAndOscdump) {
  const fs::path script = fs::path(PLIMO_SOURCE_DIR) / "tests/node/ui-live-check.mjs";
  if (!fs::exists(script.parent_path() / "node_modules/playwright-core") || !fs::exists("/usr/bin/chromium") ||
      !fs::exists("/usr/bin/oscdump")) {
    GTEST_SKIP() << "playwright-core, chromium or oscdump is not set up (scripts/setup)";
  }
  test::ProgramRun opened = test::run_plimo(dir_, {"--data-dir", data.string(), "scenes", "open", "Demo"});
  ASSERT_EQ(opened.status, 0) << opened.out << opened.err;
  testsupport::RunResult r =
      testsupport::run_program({"node", script.string(), url, PLIMO_EXE, data.string(), std::to_string(in_port),
                                std::to_string(out_port), dir_.string()},
                               dir_, test::program_env(dir_), 300s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* step : {"overview-rate-agrees", "silent-listener-named", "viewer-draws", "page-take-listed-by-cli",
                           "takes-lost-curves-and-export", "played-take-reaches-oscdump", "player-controls"}) {
    EXPECT_NE(r.out.find(std::string("{\"step\":\"") + step + "\""), std::string::npos) << step << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("problem"), std::string::npos) << r.out;
  // The take and its export are on disk.
  bool bvh = false;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(data / "recordings", ec)) {
    if (e.path().extension() == ".bvh") bvh = true;
  }
  EXPECT_TRUE(bvh);
}

// A check that fails before its own cleanup (here: the browser does not start) takes the test
// signal it started with it, instead of leaving it sending into a port a later test may be given.
TEST_F(LivePagesProgram, ACheckWhoseBrowserDoesNotStartLeavesNoSignalRunning) {
  const fs::path script = fs::path(PLIMO_SOURCE_DIR) / "tests/node/ui-live-check.mjs";
  if (!fs::exists(script.parent_path() / "node_modules/playwright-core")) {
    GTEST_SKIP() << "playwright-core is not set up (scripts/setup)";
  }
  auto env = test::program_env(dir_);
  env["PLIMO_CHROMIUM"] = "/bin/false";
  const std::string mark = "127.0.0.1:" + std::to_string(in_port);
  const auto signals_left = [&] {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string cmd = slurp(e.path() / "cmdline");
      if (cmd.find("test-signal") != std::string::npos && cmd.find(mark) != std::string::npos) {
        found.push_back(e.path().filename().string());
      }
    }
    return found;
  };
  testsupport::RunResult r =
      testsupport::run_program({"node", script.string(), url, PLIMO_EXE, data.string(), std::to_string(in_port),
                                std::to_string(out_port), dir_.string()},
                               dir_, env, 300s);
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(wait_until([&] { return signals_left().empty(); }, 30s)) << testing::PrintToString(signals_left());
}

}  // namespace
}  // namespace plimo::app::window

// A session set up from the page alone, in Debian's chromium through the real
// `plimo --ui-bridge`: the VMC input switched on with a listener from the Devices form (a bad
// port refused beside its field first) as `plimo settings get` shows it, an actor made and set
// up from its form that receives the program's test signal and streams to oscdump, a change
// made meanwhile through the local API kept while an edit of the same field is refused by name,
// every page and tab fitting the window at 1440 x 900 and at 1100 x 680 with every placeholder
// whole (screenshots kept in the test folder), and a removal that asks first; the actor's amplifications and finger
// model from its form; leaving a page or tab with an edit not saved asks first; the recording defaults' rate refused
// beside its field; the empty viewer and playback saying why. Any page error fails.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>

#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/rigwise/glove_model.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::slurp;
using testsupport::wait_until;

class SetupPagesProgram : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    data = dir_ / "data";
    fs::create_directories(data / "scenes");
    in_port = testsupport::free_port();
    out_port = testsupport::free_port();
    core::Settings s = core::settings_default();
    s.api.port = testsupport::free_port();
    ASSERT_TRUE(core::settings_save(data / "settings.json", s));
    core::Scene scene;
    scene.name = "Empty";
    ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Empty"), scene));
    // The finger model the page names: an actor takes only a model that is in the models folder.
    fs::create_directories(data / "models");
    testsupport::write_file(data / "models", "hand.json", std::string(rigwise::glove_builtin_model_text()));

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

TEST_F(SetupPagesProgram, ASessionSetUpFromThePageAloneStreams) {
  const fs::path script = fs::path(PLIMO_SOURCE_DIR) / "tests/node/ui-setup-check.mjs";
  if (!fs::exists(script.parent_path() / "node_modules/playwright-core") || !fs::exists("/usr/bin/chromium") ||
      !fs::exists("/usr/bin/oscdump")) {
    GTEST_SKIP() << "playwright-core, chromium or oscdump is not set up (scripts/setup)";
  }
  test::ProgramRun opened = test::run_plimo(dir_, {"--data-dir", data.string(), "scenes", "open", "Empty"});
  ASSERT_EQ(opened.status, 0) << opened.out << opened.err;
  testsupport::RunResult r =
      testsupport::run_program({"node", script.string(), url, PLIMO_EXE, data.string(), std::to_string(in_port),
                                std::to_string(out_port), dir_.string()},
                               dir_, test::program_env(dir_), 400s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* step :
       {"empty-viewer-and-playback-say-why", "device-port-refused-beside-field", "device-form-reaches-cli",
        "leaving-unsaved-edits-asks-first", "recording-default-rate-refused-beside-field", "actor-form-reaches-cli",
        "page-actor-receives-and-streams", "api-change-kept", "stale-write-refused", "actor-amplify-and-model-fields",
        "every-page-fits", "removal-asks-first", "recording-rate-refused"}) {
    EXPECT_NE(r.out.find(std::string("{\"step\":\"") + step + "\""), std::string::npos) << step << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("problem"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace plimo::app::window

// The live pages in the real window on a private X server, driven with xdotool, with the
// program's test signal feeding the scene the window reopens: the Overview's body rate (read from
// the page's text through the clipboard) agrees with `plimo actors`, and a take recorded from the
// Recording page is listed by `plimo takes`. Screenshots are kept in the test folder.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/app/window/window.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/core/config/actor.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace plimo::app::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::slurp;
using testsupport::wait_until;

class WindowLive : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(x.started()) << "Xvfb did not start";
    if (x.run({"xclip", "-version"}, dir_).status != 0) GTEST_SKIP() << "xclip is not set up (scripts/setup)";
    data = dir_ / "data";
    fs::create_directories(data / "scenes");
    in_port = testsupport::free_port();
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
    // The window reopens the scene open last.
    std::ofstream(data / "state.json") << R"({"last_scene": "Demo"})"
                                       << "\n";
  }

  app::test::ProgramRun cli(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data.string()});
    return app::test::run_plimo(dir_, std::move(args));
  }
  void xdo(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "xdotool");
    auto r = x.run(std::move(argv), dir_);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // Clicks a control found by its role and name (inside `scope` when given).
  bool click(const std::string& role, const std::string& name, const std::string& scope = {}) {
    return x.click(role, name, dir_, scope, 10s);
  }
  // The page's whole text, selected and copied as a person would after clicking its heading.
  std::string page_text(const std::string& heading) {
    (void)click("heading", heading);
    return x.copy_selection(dir_);
  }

  test::Xvfb x;
  fs::path data;
  std::uint16_t in_port = 0;
};

TEST_F(WindowLive, OverviewRateAgreesWithTheCommandLineAndAPageTakeIsListed) {
  testsupport::LoopbackOnly loopback;
  testsupport::ChildProcess signal({PLIMO_EXE, "test-signal", "--to", "127.0.0.1:" + std::to_string(in_port)},
                                   app::test::program_options(dir_, "signal"));
  testsupport::ChildOptions o = app::test::program_options(dir_, "window");
  for (auto& [k, v] : test::window_env(x)) o.env[k] = v;
  testsupport::ChildProcess window({PLIMO_EXE, "--data-dir", data.string()}, o);
  ASSERT_TRUE(
      wait_until([&] { return slurp(data / "logs" / "plimo.log").find(kPageLoadedLog) != std::string::npos; }, 90s))
      << slurp(dir_ / "window.err");
  auto found = x.wait_window("Plimo Dozedide", dir_);
  ASSERT_TRUE(found);
  const std::string id = *found;

  // Overview: actor 1's row "1<TAB>Demo<TAB><state><TAB><body Hz>" once the rate has settled.
  EXPECT_TRUE(x.click("push button", "개요", dir_, "페이지", 90s)) << x.dump(dir_);
  const std::regex row(R"((^|\n)1\tDemo\t받는 중\t([0-9.]+)\t)");
  double page_hz = 0;
  std::string text;
  ASSERT_TRUE(wait_until(
      [&] {
        text = page_text("개요");
        std::smatch m;
        if (!std::regex_search(text, m, row)) return false;
        page_hz = std::stod(m[2].str());
        return page_hz > 20;
      },
      60s))
      << text;
  // The command line reads the rate a moment later; on a loaded machine the sender's rate can
  // change in between, so the two are read again until they meet.
  double cli_hz = 0;
  const auto agree = [&] {
    app::test::ProgramRun listed = cli({"actors", "list", "--json"});
    auto v = base::json::parse(listed.out);
    if (listed.status != 0 || !v) return false;
    const base::json::Value* actors = v->if_object()->find("data")->if_object()->find("actors");
    cli_hz = actors->if_array()->at(0).if_object()->find("live")->if_object()->find("body_hz")->as_f64();
    return std::abs(page_hz - cli_hz) <= std::max(6.0, cli_hz * 0.15);
  };
  EXPECT_TRUE(wait_until(
      [&] {
        if (agree()) return true;
        std::smatch m;
        text = page_text("개요");
        if (std::regex_search(text, m, row)) page_hz = std::stod(m[2].str());
        return false;
      },
      60s))
      << "page " << page_hz << " Hz, command line " << cli_hz << " Hz\n"
      << text;
  (void)x.run({"import", "-window", id, (dir_ / "overview.png").string()}, dir_);

  // Recording: a named take started and stopped on the page.
  EXPECT_TRUE(wait_until(
      [&] {
        click("push button", "녹화", "페이지");
        return page_text("녹화").find("녹화하고 있지 않아요") != std::string::npos;
      },
      120s));
  // The field is checked to hold the whole name: on a loaded machine the page can still be
  // coming up, or the start pressed before the last keys reached it.
  EXPECT_EQ(x.fill_field("테이크 이름", "windowtake", dir_), "windowtake");
  ASSERT_TRUE(wait_until(
      [&] {
        click("push button", "녹화 시작");
        return wait_until([&] { return cli({"status"}).out.find("녹화 중") != std::string::npos; }, 3s);
      },
      60s))
      << cli({"status"}).out;
  // Frames for the take, as the instance counts them.
  EXPECT_TRUE(wait_until(
      [&] {
        app::test::ProgramRun status = cli({"record", "status", "--json"});
        auto v = base::json::parse(status.out);
        const base::json::Object* o = v ? v->if_object() : nullptr;
        const base::json::Value* data = o ? o->find("data") : nullptr;
        const base::json::Value* rec = data && data->if_object() ? data->if_object()->find("recording") : nullptr;
        const base::json::Value* frames = rec && rec->if_object() ? rec->if_object()->find("frames") : nullptr;
        return frames != nullptr && frames->as_f64() >= 30;
      },
      60s))
      << cli({"record", "status"}).out;
  // The running take shows on the page's title bar too.
  EXPECT_TRUE(x.find("push button", "녹화 중*", dir_, {}, 30s)) << x.dump(dir_);
  EXPECT_TRUE(click("push button", "녹화 멈추기"));
  EXPECT_TRUE(wait_until([&] { return cli({"takes"}).out.find("windowtake") != std::string::npos; }, 60s))
      << cli({"takes"}).out;
  (void)x.run({"import", "-window", id, (dir_ / "recording.png").string()}, dir_);
  window.stop(SIGTERM);
  signal.stop(SIGTERM);
}

}  // namespace
}  // namespace plimo::app::window

// The Scenes page in the real window on a private X server, driven with xdotool on the controls
// found by role and name: a scene made in the page is listed by `plimo scenes`, one made by
// `plimo scenes create` reaches the page and opens from it, and a recording started with
// `plimo record start` is on disk after the close button, confirmed while the page shows the
// recording, ended the program with 0. Screenshots are kept in the test folder for a person to
// look at.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/app/window/window.hpp"
#include "plimo/core/config/scene_store.hpp"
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

class WindowScenes : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(x.started()) << "Xvfb did not start";
    data = dir_ / "data";
    app::test::prepare_data_dir(data, testsupport::free_port());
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
  bool click(const std::string& role, const std::string& name, const std::string& scope = {},
             std::chrono::milliseconds limit = 10s) {
    return x.click(role, name, dir_, scope, limit);
  }
  // A screenshot that is not blank (its grey levels spread), kept under `name`.
  bool shot(const std::string& id, const std::string& name) {
    const fs::path p = dir_ / name;
    return wait_until(
        [&] {
          if (x.run({"import", "-window", id, p.string()}, dir_).status != 0) return false;
          auto d = x.run({"convert", p.string(), "-colorspace", "Gray", "-format", "%[fx:standard_deviation]", "info:"},
                         dir_);
          return d.status == 0 && std::stod(d.out) > 0.01;
        },
        30s);
  }

  test::Xvfb x;
  fs::path data;
};

TEST_F(WindowScenes, ThePageAndTheCommandLineSeeEachOthersScenesAndTheCloseKeepsTheTake) {
  testsupport::LoopbackOnly loopback;
  // A scene whose actor takes VMC from the test, for the recording.
  const std::uint16_t vmc_port = testsupport::free_port();
  {
    auto s = core::settings_load(data / "settings.json");
    ASSERT_TRUE(s);
    s->vmc_in.enabled = true;
    s->vmc_in.listeners = {core::VmcInListener{1, "In", vmc_port}};
    ASSERT_TRUE(core::settings_save(data / "settings.json", *s));
    core::Scene stage;
    stage.name = "Stage";
    stage.actors = {app::test::actor_on(1, core::SourceBackend::VmcIn, 1, {testsupport::free_port()})};
    ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Stage"), stage));
    fs::last_write_time(core::scene_file_path(data / "scenes", "Stage"),
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  testsupport::ChildOptions o = app::test::program_options(dir_, "window");
  for (auto& [k, v] : test::window_env(x)) o.env[k] = v;
  testsupport::ChildProcess window({PLIMO_EXE, "--data-dir", data.string()}, o);
  ASSERT_TRUE(
      wait_until([&] { return slurp(data / "logs" / "plimo.log").find(kPageLoadedLog) != std::string::npos; }, 90s))
      << slurp(dir_ / "window.err");
  auto found = x.wait_window("Plimo Dozedide", dir_);
  ASSERT_TRUE(found);
  const std::string id = *found;

  // A scene made in the page.
  EXPECT_TRUE(click("push button", "씬", "페이지", 90s)) << x.dump(dir_);
  ASSERT_TRUE(shot(id, "scenes-empty.png"));
  // The name is typed until the field holds it (on a loaded machine the page can still be coming
  // up, and keys typed before the field has the focus are lost).
  EXPECT_TRUE(wait_until(
      [&] {
        click("push button", "씬", "페이지");
        return x.fill_field("새 씬 이름", "Window Scene", dir_, 10s) == "Window Scene";
      },
      120s));
  xdo({"key", "Return"});
  EXPECT_TRUE(wait_until([&] { return cli({"scenes"}).out.find("Window Scene") != std::string::npos; }, 60s))
      << cli({"scenes"}).out;

  // A scene made by the client reaches the page (event "remote") and opens from its row.
  ASSERT_EQ(cli({"scenes", "create", "CLI Scene"}).status, 0);
  EXPECT_TRUE(wait_until(
      [&] {
        click("push button", "CLI Scene 열기");
        return wait_until([&] { return cli({"status"}).out.find("씬 'CLI Scene'") != std::string::npos; }, 3s);
      },
      60s))
      << cli({"status"}).out;
  EXPECT_NE(cli({"status"}).out.find("(gui)"), std::string::npos);
  ASSERT_TRUE(shot(id, "scenes-listed.png"));

  // A recording started from the client, shown on every page; the close button asks first and
  // then saves it.
  ASSERT_EQ(cli({"scenes", "open", "Stage"}).status, 0);
  app::test::VmcPoser poser(vmc_port, 0.5f);
  app::test::ProgramRun rec = cli({"record", "start"});
  ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
  ASSERT_TRUE(x.find("push button", "녹화 중*", dir_, {}, 90s)) << x.dump(dir_);
  ASSERT_TRUE(shot(id, "scenes-recording.png"));
  EXPECT_TRUE(click("push button", "닫기", "창"));
  EXPECT_TRUE(click("push button", "녹화 멈추고 닫기", {}, 60s)) << x.dump(dir_);
  EXPECT_EQ(window.wait_for(120s), 0) << slurp(dir_ / "window.err");
  std::vector<fs::path> takes;
  for (const auto& e : fs::recursive_directory_iterator(data / "recordings")) {
    if (e.path().extension() == ".ptk") takes.push_back(e.path());
  }
  ASSERT_EQ(takes.size(), 1u);
  EXPECT_GT(fs::file_size(takes[0]), 0u);
  EXPECT_NE(slurp(data / "logs" / "plimo.log").find(std::string(kEndingLog)), std::string::npos);
}

}  // namespace
}  // namespace plimo::app::window

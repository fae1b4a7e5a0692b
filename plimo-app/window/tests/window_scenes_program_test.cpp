// The Scenes page in the real window on a private X server, driven with xdotool: a scene made in
// the page is listed by `plimo scenes`, one made by `plimo scenes create` reaches the page and
// opens from it, and a recording started with `plimo record start` is on disk after the close
// button ended the program with 0. Screenshots are kept in the test folder for a person to look at.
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

// Where the page's controls are in the 1440 x 900 window (the layout is fixed).
constexpr int kNavScenesX = 40, kNavScenesY = 106;
constexpr int kNewNameX = 342, kNewNameY = 117;
constexpr int kFirstRowOpenX = 1162, kFirstRowOpenY = 201;
constexpr int kCloseX = 1417, kCloseY = 20;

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
  void click(const std::string& id, int px, int py) {
    xdo({"mousemove", "--window", id, std::to_string(px), std::to_string(py), "click", "1"});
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
  click(id, kNavScenesX, kNavScenesY);
  ASSERT_TRUE(shot(id, "scenes-empty.png"));
  // The name is typed until the field holds it (on a loaded machine the page can still be coming
  // up, and keys typed before the field has the focus are lost).
  EXPECT_TRUE(wait_until(
      [&] {
        click(id, kNavScenesX, kNavScenesY);
        return x.fill_field(id, kNewNameX, kNewNameY, "Window Scene", dir_, 10s) == "Window Scene";
      },
      120s));
  xdo({"key", "Return"});
  EXPECT_TRUE(wait_until([&] { return cli({"scenes"}).out.find("Window Scene") != std::string::npos; }, 60s))
      << cli({"scenes"}).out;

  // A scene made by the client reaches the page (event "remote") and opens from its row.
  ASSERT_EQ(cli({"scenes", "create", "CLI Scene"}).status, 0);
  EXPECT_TRUE(wait_until(
      [&] {
        click(id, kFirstRowOpenX, kFirstRowOpenY);
        return wait_until([&] { return cli({"status"}).out.find("씬 'CLI Scene'") != std::string::npos; }, 3s);
      },
      60s))
      << cli({"status"}).out;
  EXPECT_NE(cli({"status"}).out.find("(gui)"), std::string::npos);
  ASSERT_TRUE(shot(id, "scenes-listed.png"));

  // A recording started from the client; the close button saves it.
  ASSERT_EQ(cli({"scenes", "open", "Stage"}).status, 0);
  app::test::VmcPoser poser(vmc_port, 0.5f);
  app::test::ProgramRun rec = cli({"record", "start"});
  ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
  std::this_thread::sleep_for(500ms);  // some frames for the take
  click(id, kCloseX, kCloseY);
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

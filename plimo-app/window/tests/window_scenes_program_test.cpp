// The Scenes page in the real window on a private X server, driven with xdotool on the controls
// found by role and name: a scene made in the page is listed by `plimo scenes`, one made by
// `plimo scenes create` reaches the page and opens from it, and a recording started with
// `plimo record start` is on disk after the close button, confirmed while the page shows the
// recording, ended the program with 0. Screenshots are kept in the test folder for a person to
// look at.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

  // The scene "Stage" with one actor that takes VMC input 1, listening on `vmc_port`.
  void stage_on(std::uint16_t vmc_port) {
    auto s = core::settings_load(data / "settings.json");
    ASSERT_TRUE(s);
    s->vmc_in.enabled = true;
    s->vmc_in.listeners = {core::VmcInListener{1, "In", vmc_port}};
    ASSERT_TRUE(core::settings_save(data / "settings.json", *s));
    core::Scene stage;
    stage.name = "Stage";
    stage.actors = {app::test::actor_on(1, core::SourceBackend::VmcIn, 1, {testsupport::free_port()})};
    ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Stage"), stage));
  }

  test::Xvfb x;
  fs::path data;
};

TEST_F(WindowScenes, ThePageAndTheCommandLineSeeEachOthersScenesAndTheCloseKeepsTheTake) {
  testsupport::LoopbackOnly loopback;
  // A scene whose actor takes VMC from the test, for the recording.
  const std::uint16_t vmc_port = testsupport::free_port();
  ASSERT_NO_FATAL_FAILURE(stage_on(vmc_port));
  fs::last_write_time(core::scene_file_path(data / "scenes", "Stage"),
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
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

// Closing through the window manager (Alt+F4, a title bar's close: WM_DELETE_WINDOW) while a
// take runs asks first, as the page's own close button does: the question starts on 취소, so
// Enter keeps the window and the take, Escape does too, and only "녹화 멈추고 닫기" ends the
// program with the take on disk. Without a take the same close ends the program at once.
TEST_F(WindowScenes, TheWindowManagersCloseAsksWhileATakeRuns) {
  testsupport::LoopbackOnly loopback;
  const std::uint16_t vmc_port = testsupport::free_port();
  ASSERT_NO_FATAL_FAILURE(stage_on(vmc_port));
  const fs::path log = data / "logs" / "plimo.log";
  auto start_window = [&](const std::string& tag) {
    testsupport::ChildOptions o = app::test::program_options(dir_, tag);
    for (auto& [k, v] : test::window_env(x)) o.env[k] = v;
    auto w = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{PLIMO_EXE, "--data-dir", data.string()}, o);
    return w;
  };
  auto wm_close = [&](const std::string& id) {
    auto r = x.run({PLIMO_WM_CLOSE, id}, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  auto count = [&](std::string_view line) {
    std::size_t n = 0;
    const std::string text = slurp(log);
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  auto asked = [&] { return count(kCloseAskedLog); };
  auto recording = [&] { return cli({"status"}).out.find("녹화 중") != std::string::npos; };

  // Without a take: the window manager's close ends the program at once, cleanly.
  {
    auto window = start_window("idle");
    ASSERT_TRUE(wait_until([&] { return count(kPageLoadedLog) >= 1; }, 90s)) << slurp(dir_ / "idle.err");
    auto found = x.wait_window("Plimo Dozedide", dir_);
    ASSERT_TRUE(found);
    wm_close(*found);
    EXPECT_EQ(window->wait_for(120s), 0) << slurp(dir_ / "idle.err");
    EXPECT_EQ(asked(), 0u);
    // The log view shows this line: in a user's words.
    EXPECT_EQ(count("창을 닫으라는 요청을 받았어요"), 1u) << slurp(log);
  }
  const std::size_t loads = count(kPageLoadedLog);

  auto window = start_window("window");
  ASSERT_TRUE(wait_until([&] { return count(kPageLoadedLog) > loads; }, 120s)) << slurp(dir_ / "window.err");
  auto found = x.wait_window("Plimo Dozedide", dir_);
  ASSERT_TRUE(found);
  const std::string id = *found;
  ASSERT_EQ(cli({"scenes", "open", "Stage"}).status, 0);
  app::test::VmcPoser poser(vmc_port, 0.5f);
  app::test::ProgramRun rec = cli({"record", "start"});
  ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
  ASSERT_TRUE(x.find("push button", "녹화 중*", dir_, {}, 90s)) << x.dump(dir_);

  // Enter on the question (its focus is on 취소) and Escape both keep the window and the take.
  for (const std::string key : {"Return", "Escape"}) {
    SCOPED_TRACE(key);
    const std::size_t before = asked();
    // Sent again until it is seen: on a loaded machine a message can come while the window is
    // still busy with the last key.
    ASSERT_TRUE(wait_until(
        [&] {
          wm_close(id);
          return wait_until([&] { return asked() > before; }, 10s);
        },
        90s))
        << slurp(log);
    ASSERT_TRUE(x.find("push button", "녹화 멈추고 닫기", dir_, {}, 60s)) << x.dump(dir_);
    ASSERT_TRUE(shot(id, "wm-close-asks.png"));
    xdo({"windowfocus", "--sync", id, "key", key});
    EXPECT_TRUE(wait_until([&] { return !x.find("push button", "녹화 멈추고 닫기", dir_, {}, 2s); }, 60s))
        << x.dump(dir_);
    EXPECT_TRUE(window->running());
    EXPECT_TRUE(recording()) << cli({"status"}).out;
  }

  const std::size_t before = asked();
  ASSERT_TRUE(wait_until(
      [&] {
        wm_close(id);
        return wait_until([&] { return asked() > before; }, 10s);
      },
      90s))
      << slurp(log);
  EXPECT_TRUE(click("push button", "녹화 멈추고 닫기", {}, 60s)) << x.dump(dir_);
  EXPECT_EQ(window->wait_for(120s), 0) << slurp(dir_ / "window.err");
  EXPECT_NE(slurp(log).find("plimo::window: 창을 닫아요"), std::string::npos) << slurp(log);
  std::vector<fs::path> takes;
  for (const auto& e : fs::recursive_directory_iterator(data / "recordings")) {
    if (e.path().extension() == ".ptk") takes.push_back(e.path());
  }
  ASSERT_EQ(takes.size(), 1u);
  EXPECT_GT(fs::file_size(takes[0]), 0u);
}

// Text typed and not saved is the user's: the window manager's close and the page's own close
// button ask first, on 계속 편집, so Enter and Escape keep the window and what was typed; only
// "버리고 닫기" ends the program, and the scene was never made.
TEST_F(WindowScenes, TheCloseAsksBeforeTypedTextIsLost) {
  testsupport::LoopbackOnly loopback;
  const fs::path log = data / "logs" / "plimo.log";
  auto count = [&](std::string_view line) {
    std::size_t n = 0;
    const std::string text = slurp(log);
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  testsupport::ChildOptions o = app::test::program_options(dir_, "window");
  for (auto& [k, v] : test::window_env(x)) o.env[k] = v;
  testsupport::ChildProcess window({PLIMO_EXE, "--data-dir", data.string()}, o);
  ASSERT_TRUE(wait_until([&] { return count(kPageLoadedLog) >= 1; }, 90s)) << slurp(dir_ / "window.err");
  auto found = x.wait_window("Plimo Dozedide", dir_);
  ASSERT_TRUE(found);
  const std::string id = *found;
  const std::string typed = "Unsaved Scene";
  ASSERT_TRUE(wait_until(
      [&] {
        click("push button", "씬", "페이지");
        return x.fill_field("새 씬 이름", typed, dir_, 10s) == typed;
      },
      120s));
  auto still_typed = [&] {
    return wait_until(
        [&] {
          auto at = x.find("entry", "새 씬 이름", dir_, {}, 5s);
          if (!at) return false;
          xdo({"mousemove", std::to_string(at->x), std::to_string(at->y), "click", "1"});
          return x.copy_selection(dir_) == typed;
        },
        30s);
  };

  const std::string question = "버리고 닫기";
  for (const std::string key : {"Return", "Escape"}) {
    SCOPED_TRACE(key);
    const std::size_t before = count(kCloseUnsavedLog);
    // Sent again until it is seen: the page tells the program of the edit a moment after the key.
    ASSERT_TRUE(wait_until(
        [&] {
          x.run({PLIMO_WM_CLOSE, id}, dir_);
          return wait_until([&] { return count(kCloseUnsavedLog) > before || !window.running(); }, 5s);
        },
        90s));
    ASSERT_TRUE(window.running()) << "closed with typed text unsaved\n" << slurp(log);
    ASSERT_TRUE(x.find("push button", question, dir_, {}, 60s)) << x.dump(dir_);
    ASSERT_TRUE(shot(id, "wm-close-unsaved.png"));
    xdo({"windowfocus", "--sync", id, "key", key});
    EXPECT_TRUE(wait_until([&] { return !x.find("push button", question, dir_, {}, 2s); }, 60s)) << x.dump(dir_);
    EXPECT_TRUE(window.running());
    EXPECT_TRUE(still_typed());
  }

  // The page's own close button asks the same.
  EXPECT_TRUE(click("push button", "닫기", "창"));
  ASSERT_TRUE(x.find("push button", question, dir_, {}, 60s)) << x.dump(dir_);
  xdo({"windowfocus", "--sync", id, "key", "Escape"});
  EXPECT_TRUE(wait_until([&] { return !x.find("push button", question, dir_, {}, 2s); }, 60s)) << x.dump(dir_);
  EXPECT_TRUE(window.running());
  EXPECT_TRUE(still_typed());

  const std::size_t before = count(kCloseUnsavedLog);
  ASSERT_TRUE(wait_until(
      [&] {
        x.run({PLIMO_WM_CLOSE, id}, dir_);
        return wait_until([&] { return count(kCloseUnsavedLog) > before; }, 5s);
      },
      90s));
  EXPECT_TRUE(click("push button", question, {}, 60s)) << x.dump(dir_);
  EXPECT_EQ(window.wait_for(120s), 0) << slurp(dir_ / "window.err");
  EXPECT_EQ(cli({"scenes"}).out.find(typed), std::string::npos);
}

}  // namespace
}  // namespace plimo::app::window

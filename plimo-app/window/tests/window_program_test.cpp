// The real `plimo` window on a private X server: what the X tools read of the window, what a
// screenshot shows, the ways it ends, a second start, and that headless mode maps no toolkit.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "plimo/app/window/window.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace plimo::app::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::slurp;
using testsupport::wait_until;

class WindowProgram : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(x.started()) << "Xvfb did not start";
  }

  fs::path data(const std::string& name = "data") const { return dir_ / name; }
  fs::path log_of(const std::string& name = "data") const { return data(name) / "logs" / "plimo.log"; }

  std::unique_ptr<ChildProcess> start(std::vector<std::string> args, const std::string& tag,
                                      std::map<std::string, std::optional<std::string>> extra = {}) {
    ChildOptions o;
    o.env = test::window_env(x);
    for (auto& [k, v] : extra) o.env[k] = v;
    o.out = dir_ / (tag + ".out");
    o.err = dir_ / (tag + ".err");
    o.death_signal = SIGKILL;
    args.insert(args.begin(), PLIMO_EXE);
    return std::make_unique<ChildProcess>(std::move(args), o);
  }

  std::unique_ptr<ChildProcess> start_window(const std::string& name = "data") {
    auto p = start({"--data-dir", data(name).string()}, name);
    EXPECT_TRUE(wait_until([&] { return slurp(log_of(name)).find(kPageLoadedLog) != std::string::npos; }, 90s))
        << slurp(log_of(name)) << slurp(dir_ / (name + ".err"));
    return p;
  }

  std::string window_id() {
    auto id = x.wait_window("Plimo Dozedide", dir_);
    EXPECT_TRUE(id);
    return id.value_or("");
  }

  std::string xtool(std::vector<std::string> argv) {
    auto r = x.run(std::move(argv), dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  test::Xvfb x;
};

TEST_F(WindowProgram, OpensTitledCentredFramelessAtItsSizeAndShowsTheFrame) {
  auto p = start_window();
  const std::string id = window_id();
  ASSERT_FALSE(id.empty());

  const std::string props =
      xtool({"xprop", "-id", id, "WM_NAME", "WM_CLASS", "_GTK_APPLICATION_ID", "_MOTIF_WM_HINTS", "WM_NORMAL_HINTS"});
  EXPECT_NE(props.find("WM_NAME(STRING) = \"Plimo Dozedide\""), std::string::npos) << props;
  EXPECT_NE(props.find("WM_CLASS(STRING) = \"plimo\", \"plimo\""), std::string::npos) << props;
  EXPECT_NE(props.find("_GTK_APPLICATION_ID(UTF8_STRING) = \"com.plimo.dozedide\""), std::string::npos) << props;
  // Motif hints: flags 2 (decorations given), decorations 0: no title bar, no border.
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0"), std::string::npos) << props;
  EXPECT_NE(props.find("program specified minimum size: 1100 by 680"), std::string::npos) << props;
  const std::string icon = xtool({"xprop", "-id", id, "-notype", "_NET_WM_ICON"});
  EXPECT_NE(icon.find("Icon (16 x 16)"), std::string::npos);
  EXPECT_NE(icon.find("Icon (128 x 128)"), std::string::npos);

  const std::string info = xtool({"xwininfo", "-id", id});
  auto field = [&](const std::string& name) {
    std::smatch m;
    const std::regex re(name + ":\\s+(-?\\d+)");
    return std::regex_search(info, m, re) ? std::stoi(m[1]) : -1;
  };
  EXPECT_EQ(field("Width"), 1440) << info;
  EXPECT_EQ(field("Height"), 900) << info;
  // Centred on the 1920 x 1080 screen.
  EXPECT_EQ(field("Absolute upper-left X"), (1920 - 1440) / 2) << info;
  EXPECT_EQ(field("Absolute upper-left Y"), (1080 - 900) / 2) << info;

  // The picture is not blank: the frame's panels and text differ from one another, and the
  // title bar (top 40 px) holds dark text on a light panel. The page paints a moment after it
  // loaded, so the picture is taken until it shows that. Kept for a person to look at.
  const fs::path shot = dir_ / "window.png";
  double dev = 0;
  double title_min = 1;
  wait_until(
      [&] {
        if (x.run({"import", "-window", id, shot.string()}, dir_).status != 0) return false;
        auto d = x.run(
            {"convert", shot.string(), "-colorspace", "Gray", "-format", "%[fx:standard_deviation]", "info:"}, dir_);
        auto t = x.run({"convert", shot.string(), "-crop", "1440x40+0+0", "-colorspace", "Gray", "-format",
                        "%[fx:minima]", "info:"},
                       dir_);
        if (d.status != 0 || t.status != 0) return false;
        dev = std::stod(d.out);
        title_min = std::stod(t.out);
        return dev > 0.02 && title_min < 0.4;
      },
      60s);
  EXPECT_GT(dev, 0.02);
  EXPECT_LT(title_min, 0.4);
  if (const char* keep = std::getenv("PLIMO_KEEP_SCREENSHOT"))
    fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
  p->stop(SIGTERM);
}

// Every way of ending takes the same exit path: status 0 and the log written to its end.
TEST_F(WindowProgram, CloseButtonCtrlCAndSigtermEndCleanly) {
  for (const std::string how : {"close", "SIGINT", "SIGTERM"}) {
    SCOPED_TRACE(how);
    const std::string name = "data-" + how;
    auto p = start_window(name);
    const std::string id = window_id();
    ASSERT_FALSE(id.empty());
    std::optional<int> status;
    if (how == "close") {
      // The title bar's close button, found by its name among the window's own buttons.
      EXPECT_TRUE(x.click("push button", "닫기", dir_, "창", 90s)) << x.dump(dir_);
      status = p->wait_for(60s);
    } else {
      status = p->end_with(how == "SIGINT" ? SIGINT : SIGTERM, 60s);
    }
    ASSERT_TRUE(status) << "did not end";
    EXPECT_EQ(*status, 0) << slurp(dir_ / (name + ".err"));
    const std::string log = slurp(log_of(name));
    EXPECT_NE(log.find(kEndingLog), std::string::npos) << log;
    EXPECT_EQ(log.back(), '\n');
  }
}

TEST_F(WindowProgram, WithoutADisplayNamesHeadlessModeAndFails) {
  auto p = start({"--data-dir", data().string()}, "nodisplay", {{"DISPLAY", std::nullopt}});
  auto status = p->wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  const std::string err = slurp(dir_ / "nodisplay.err");
  EXPECT_NE(err.find("Error: "), std::string::npos) << err;
  EXPECT_NE(err.find("plimo headless"), std::string::npos) << err;
}

bool maps_library(pid_t pid, const std::string& part) {
  return slurp("/proc/" + std::to_string(pid) + "/maps").find(part) != std::string::npos;
}

TEST_F(WindowProgram, HeadlessMapsNoToolkitWhileTheWindowDoes) {
  auto headless = start({"--data-dir", data("h").string(), "headless"}, "headless");
  ASSERT_TRUE(wait_until([&] { return slurp(log_of("h")).find("창 없이 실행 중이에요") != std::string::npos; }, 60s))
      << slurp(dir_ / "headless.err");
  EXPECT_FALSE(maps_library(headless->pid(), "webkit2gtk"));
  EXPECT_FALSE(maps_library(headless->pid(), "libgtk-3"));
  EXPECT_FALSE(maps_library(headless->pid(), "plimo-window-gtk"));
  headless->stop(SIGINT);

  auto window = start_window("w");
  EXPECT_TRUE(maps_library(window->pid(), "webkit2gtk"));
  EXPECT_TRUE(maps_library(window->pid(), "plimo-window-gtk"));
  window->stop(SIGTERM);
}

// A second start asks the holder of its own data folder only: with that folder's window running
// it ends at once and the window is brought forward; another folder's window is never asked.
TEST_F(WindowProgram, SecondStartAsksOnlyItsOwnFoldersHolder) {
  auto first = start_window("a");
  auto other = start_window("b");
  auto again = start({"--data-dir", data("a").string()}, "again");
  auto status = again->wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << slurp(dir_ / "again.err");
  EXPECT_TRUE(wait_until([&] { return slurp(log_of("a")).find(kPresentLog) != std::string::npos; }, 30s));
  EXPECT_EQ(slurp(log_of("b")).find(kPresentLog), std::string::npos);
  EXPECT_NE(slurp(log_of("a")).find(kAlreadyRunningLog), std::string::npos);
  first->stop(SIGTERM);
  other->stop(SIGTERM);
}

// A headless holder has no window to show: the second start says so in a message box (closed
// here with Enter) and ends with 0 without touching the other folder's window.
TEST_F(WindowProgram, SecondStartBesideAHeadlessHolderShowsTheMessage) {
  auto headless = start({"--data-dir", data("h").string(), "headless"}, "headless");
  ASSERT_TRUE(wait_until([&] { return slurp(log_of("h")).find("창 없이 실행 중이에요") != std::string::npos; }, 60s));
  auto other = start_window("b");
  auto again = start({"--data-dir", data("h").string()}, "again");
  // The box is a second visible window besides the other folder's.
  const std::string main_id = window_id();
  std::string box;
  ASSERT_TRUE(wait_until(
      [&] {
        auto r = x.run({"xdotool", "search", "--onlyvisible", "--name", "^Plimo Dozedide$"}, dir_);
        std::istringstream ids(r.out);
        std::string line;
        while (std::getline(ids, line)) {
          if (!line.empty() && line != main_id) box = line;
        }
        return !box.empty();
      },
      60s));
  const std::string text = xtool({"xprop", "-id", box, "WM_NAME", "WM_TRANSIENT_FOR"});
  EXPECT_NE(text.find("Plimo Dozedide"), std::string::npos) << text;
  xtool({"import", "-window", "root", (dir_ / "box.png").string()});
  ASSERT_TRUE(wait_until(
      [&] {
        (void)x.run({"xdotool", "windowfocus", "--sync", box, "key", "Return"}, dir_);
        return !again->running();
      },
      30s));
  auto status = again->wait_for(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(slurp(log_of("b")).find(kPresentLog), std::string::npos);
  headless->stop(SIGINT);
  other->stop(SIGTERM);
}

// The web processes started (through the sandbox) below `pid`.
std::vector<pid_t> web_processes(pid_t root) {
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      std::istringstream children(slurp(task.path() / "children"));
      pid_t c = 0;
      while (children >> c) {
        todo.push_back(c);
        if (slurp("/proc/" + std::to_string(c) + "/comm").starts_with("WebKitWebProces")) out.push_back(c);
      }
    }
  }
  return out;
}

// The web process runs inside the sandbox: bubblewrap stands between it and the program.
TEST_F(WindowProgram, WebProcessRunsInTheSandbox) {
  auto p = start_window();
  std::vector<pid_t> web;
  ASSERT_TRUE(wait_until([&] { return !(web = web_processes(p->pid())).empty(); }, 60s));
  for (pid_t w : web) {
    const std::string status = slurp("/proc/" + std::to_string(w) + "/status");
    const auto at = status.find("PPid:");
    ASSERT_NE(at, std::string::npos);
    const pid_t parent = std::stoi(status.substr(at + 5));
    EXPECT_TRUE(slurp("/proc/" + std::to_string(parent) + "/comm").starts_with("bwrap")) << parent;
  }
  p->stop(SIGTERM);
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A web process that dies is replaced and the page loaded again, once; the second death ends the
// program with the fatal dialog (closed here with Enter), which names WebKitGTK, and status 1.
TEST_F(WindowProgram, DeadWebProcessReloadsOnceThenEndsWithTheDialog) {
  auto p = start_window();
  const std::string main_id = window_id();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<pid_t> web;
    ASSERT_TRUE(wait_until([&] { return !(web = web_processes(p->pid())).empty(); }, 60s));
    for (pid_t w : web) ::kill(w, SIGKILL);
    if (round == 1) {
      EXPECT_TRUE(wait_until([&] { return count_of(slurp(log_of()), kPageLoadedLog) == 2; }, 90s)) << slurp(log_of());
    }
  }
  std::string box;
  ASSERT_TRUE(wait_until(
      [&] {
        auto r = x.run({"xdotool", "search", "--onlyvisible", "--name", "^Plimo Dozedide$"}, dir_);
        std::istringstream ids(r.out);
        std::string line;
        while (std::getline(ids, line)) {
          if (!line.empty() && line != main_id) box = line;
        }
        return !box.empty();
      },
      60s));
  ASSERT_TRUE(wait_until(
      [&] {
        (void)x.run({"xdotool", "windowfocus", "--sync", box, "key", "Return"}, dir_);
        return !p->running();
      },
      60s));
  auto status = p->wait_for(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  const std::string err = slurp(dir_ / "data.err");
  EXPECT_NE(err.find("WebKitGTK"), std::string::npos) << err;
  const std::string log = slurp(log_of());
  EXPECT_NE(log.find("WebKitGTK web process"), std::string::npos) << log;
  EXPECT_NE(log.find(kEndingLog), std::string::npos);
}

}  // namespace
}  // namespace plimo::app::window

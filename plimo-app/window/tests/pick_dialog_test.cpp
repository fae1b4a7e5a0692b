// The shell's native file and folder dialogs on a private X server (tools/window-probe's pick
// mode): each is titled with what is picked, a path typed into the file dialog is the answer,
// Escape in the folder dialog answers null.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace plimo::app::window {
namespace {

using namespace std::chrono_literals;
using testsupport::slurp;
using testsupport::wait_until;

class PickDialog : public testsupport::TempDirTest {
 protected:
  // A visible dialog of the probe other than `not_this`.
  std::string dialog(const std::string& not_this = {}) {
    std::string found;
    wait_until(
        [&] {
          auto ids = x.run({"xdotool", "search", "--onlyvisible", "--class", "window-probe"}, dir_);
          std::istringstream in(ids.out);
          for (std::string id; in >> id;) {
            if (id == not_this) continue;
            auto type = x.run({"xprop", "-id", id, "_NET_WM_WINDOW_TYPE"}, dir_);
            if (type.out.find("_NET_WM_WINDOW_TYPE_DIALOG") != std::string::npos) {
              found = id;
              return true;
            }
          }
          return false;
        },
        90s);
    return found;
  }

  // The window's title as the window manager reads it.
  std::string title(const std::string& id) {
    std::string out = x.run({"xdotool", "getwindowname", id}, dir_).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(slurp(dir_ / "probe.out"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  test::Xvfb x;
};

TEST_F(PickDialog, ATypedPathIsTheAnswerAndEscapeAnswersNull) {
  ASSERT_TRUE(x.started());
  const auto file = dir_ / "take notes.txt";
  std::ofstream(file) << "x";
  testsupport::ChildOptions o;
  o.env = test::window_env(x);
  o.out = dir_ / "probe.out";
  o.err = dir_ / "probe.err";
  o.death_signal = SIGKILL;
  testsupport::ChildProcess probe({PLIMO_WINDOW_PROBE, PLIMO_WINDOW_MODULE_DIR, "pick"}, o);

  const std::string files = dialog();
  ASSERT_FALSE(files.empty()) << slurp(dir_ / "probe.err");
  EXPECT_EQ(title(files), "메모 파일 고르기");
  x.run({"xdotool", "windowfocus", "--sync", files, "key", "ctrl+l"}, dir_);
  // The path is typed again over the field's text whenever two Returns brought no answer: on a
  // busy machine keys that come before the location field is ready are lost (the toolkit says so
  // on standard error), and Return on what is left opens nothing. The first Return may only close
  // the name completion's list. Each step names the file dialog, so nothing is typed once it has
  // answered and closed.
  ASSERT_TRUE(wait_until(
      [&] {
        if (!lines().empty()) return true;
        x.run({"xdotool", "windowfocus", "--sync", files, "key", "ctrl+a", "type", "--delay", "20", file.string()},
              dir_);
        for (int i = 0; i < 2 && lines().empty(); ++i) {
          x.run({"xdotool", "windowfocus", "--sync", files, "key", "Return"}, dir_);
          wait_until([&] { return !lines().empty(); }, 2s);
        }
        return !lines().empty();
      },
      120s))
      << slurp(dir_ / "probe.err");
  EXPECT_EQ(lines().at(0), "\"" + file.string() + "\"");

  const std::string folders = dialog(files);
  ASSERT_FALSE(folders.empty()) << slurp(dir_ / "probe.err");
  EXPECT_EQ(title(folders), "녹화 폴더 고르기");
  x.run({"xdotool", "windowfocus", "--sync", folders, "key", "Escape"}, dir_);
  auto status = probe.wait_for(90s);
  ASSERT_TRUE(status) << slurp(dir_ / "probe.err");
  EXPECT_EQ(*status, 0);
  ASSERT_EQ(lines().size(), 2u) << slurp(dir_ / "probe.out");
  EXPECT_EQ(lines().at(1), "null");
}

}  // namespace
}  // namespace plimo::app::window

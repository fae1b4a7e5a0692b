// Folders shown through GIO with a desktop entry of our own for inode/directory, found through
// XDG_DATA_HOME and mimeapps.list, whose script records what it was given. GIO reads those
// variables once per process, so each case runs in a fresh child of this test program.
#include "plimo/platform/file_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildPath = "PLIMO_TEST_SHOW_FOLDER";
constexpr const char* kChildAnswer = "PLIMO_TEST_SHOW_FOLDER_ANSWER";

// The child's side: shows the folder named by the environment and writes the answer.
TEST(ShowFolderChild, Run) {
  const char* path = std::getenv(kChildPath);
  const char* answer = std::getenv(kChildAnswer);
  if (path == nullptr || answer == nullptr) GTEST_SKIP() << "runs as a child of ShowFolder";
  auto shown = show_folder(path);
  std::ofstream(answer) << (shown ? std::string("ok") : shown.error());
}

class ShowFolder : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(dir_ / "data/applications");
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "empty");
    fs::create_directories(dir_ / "shown folder");
    record = dir_ / "record.txt";
    const fs::path script = write("record.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
    ::chmod(script.c_str(), 0755);
    write("data/applications/plimo-record.desktop",
          "[Desktop Entry]\nType=Application\nName=Record\nExec=" + script.string() +
              " %f\nMimeType=inode/directory;\nNoDisplay=true\n");
  }
  void with_handler() {
    write("config/mimeapps.list", "[Default Applications]\ninode/directory=plimo-record.desktop\n");
  }
  // Runs the child case on `path`; its answer.
  std::string show(const fs::path& path) {
    const fs::path answer = dir_ / "answer.txt";
    fs::remove(answer);
    testsupport::ChildOptions o;
    o.env = {{kChildPath, path.string()},
             {kChildAnswer, answer.string()},
             {"XDG_DATA_HOME", (dir_ / "data").string()},
             {"XDG_CONFIG_HOME", (dir_ / "config").string()},
             {"XDG_DATA_DIRS", (dir_ / "empty").string()},
             {"XDG_CONFIG_DIRS", (dir_ / "empty").string()},
             {"GIO_USE_VFS", "local"}};
    testsupport::ChildProcess child({"/proc/self/exe", "--gtest_filter=ShowFolderChild.Run"}, o);
    EXPECT_EQ(child.wait_for(std::chrono::seconds(60)), 0);
    return slurp(answer);
  }
  std::string recorded() { return fs::exists(record) ? slurp(record) : ""; }

  fs::path record;
};

TEST_F(ShowFolder, AFolderAndAFileBothOpenTheFolder) {
  with_handler();
  const fs::path folder = dir_ / "shown folder";
  EXPECT_EQ(show(folder), "ok");
  ASSERT_TRUE(testsupport::wait_until([&] { return recorded() == folder.string() + "\n"; })) << recorded();
  // A file, even an executable script, is never handed to its own program: its folder opens.
  const fs::path script = dir_ / "shown folder" / "run.sh";
  write("shown folder/run.sh", "#!/bin/sh\ntouch '" + (dir_ / "ran").string() + "'\n");
  ::chmod(script.c_str(), 0755);
  EXPECT_EQ(show(script), "ok");
  ASSERT_TRUE(testsupport::wait_until([&] { return recorded() == (folder.string() + "\n") + folder.string() + "\n"; }))
      << recorded();
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

TEST_F(ShowFolder, FailuresAreAnsweredInKorean) {
  with_handler();
  EXPECT_EQ(show(dir_ / "missing"), "폴더를 찾을 수 없어요: " + (dir_ / "missing").string());
  EXPECT_EQ(show(""), "열 폴더가 없어요.");
  // No program for folders at all.
  fs::remove(dir_ / "config/mimeapps.list");
  fs::remove(dir_ / "data/applications/plimo-record.desktop");
  EXPECT_EQ(show(dir_ / "shown folder"), "폴더를 열 프로그램이 없어요.");
  EXPECT_EQ(recorded(), "");
}

}  // namespace
}  // namespace plimo::platform

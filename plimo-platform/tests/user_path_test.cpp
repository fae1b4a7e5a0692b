/*
 * Checks how a per-user "plimo" link is added, found, reported and removed, using a throwaway tree
 * under /tmp in place of the real home. The fixture builds a fake home and a small shell script as
 * the program, and the environment is passed in as a value, so the tests change env_ instead of
 * the process's variables. Some results are confirmed by a real bash login shell started with an
 * empty environment. Other cases put foreign files or folders in the way and check that they
 * survive.
 */
#include "plimo/platform/user_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace plimo::platform;
namespace fs = std::filesystem;

namespace {

// Returns what the command wrote to standard output, without trailing newlines, so it compares
// directly with a path or a word. A failed popen gives an empty string, and the exit status is not
// looked at.
std::string run_shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void write_program(const fs::path& p, const std::string& says) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before its mode is set. The text goes into echo unquoted, hence the single plain words used by
  // the callers.
  std::ofstream(p) << "#!/bin/sh\necho " << says << "\n";
  // Replaces the mode with 0750: 0700 for the owner plus 0050 for the group. Without the execute
  // bit a shell would not find the script as a command.
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

class UserPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/plimo-userpath-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    fs::create_directories(home_);
    program_ = root_ / "opt" / "plimo-1" / "plimo";
    write_program(program_, "ours");
    env_.home = home_.string();
    // Leaves the link's folder out on purpose; tests that care about the search order set their
    // own path.
    env_.path = "/usr/bin:/bin";
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of the fixture.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Where the link is expected when no XDG folder is set; it is built here independently of
  // user_bin_dir().
  fs::path link() const { return home_ / ".local" / "bin" / "plimo"; }

  fs::path root_;
  fs::path home_;
  fs::path program_;
  UserPathEnv env_;
};

TEST_F(UserPathTest, AddMakesTheMissingFolderAndALoginShellFindsTheLink) {
  ASSERT_FALSE(fs::exists(home_ / ".local"));
  ASSERT_TRUE(user_path_add(program_, env_));
  EXPECT_TRUE(fs::is_symlink(link()));
  EXPECT_EQ(fs::read_symlink(link()), program_);
  const UserPathStatus s = user_path_check(program_, env_);
  EXPECT_TRUE(s.installed);
  EXPECT_EQ(s.dir, program_.parent_path().string());
  EXPECT_EQ(s.link, link().string());
  EXPECT_FALSE(s.link_dir_on_path);  // from the next login
  EXPECT_FALSE(s.shadowed_by);

  // Debian's default profile, a login shell with nothing inherited.
  fs::copy_file("/etc/skel/.profile", home_ / ".profile");
  // The profile adds ~/.local/bin only if that folder exists when the shell starts, so the link
  // has to be added before this login. With env -i the result cannot come from the PATH of the
  // test run.
  EXPECT_EQ(run_shell("env -i HOME='" + home_.string() + "' bash -lc 'command -v plimo'"), link().string());
  EXPECT_EQ(run_shell("env -i HOME='" + home_.string() + "' bash -lc 'plimo'"), "ours");

  // Adding again changes nothing.
  const auto before = fs::symlink_status(link());
  ASSERT_TRUE(user_path_add(program_, env_));
  EXPECT_EQ(fs::symlink_status(link()).type(), before.type());

  ASSERT_TRUE(user_path_remove(program_, env_));
  // symlink_status looks at the link itself; plain exists() would follow it and also report a
  // dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link())));
  EXPECT_FALSE(user_path_check(program_, env_).installed);
  EXPECT_EQ(run_shell("env -i HOME='" + home_.string() + "' bash -lc 'command -v plimo || echo none'"), "none");
}

TEST_F(UserPathTest, XdgBinHomeIsUsedWhenAbsolute) {
  env_.xdg_bin_home = (root_ / "xbin").string();
  ASSERT_TRUE(user_path_add(program_, env_));
  EXPECT_TRUE(fs::is_symlink(root_ / "xbin" / "plimo"));
  // A relative value is ignored and the folder under home is used instead; once home is missing
  // too, there is no folder left and adding fails.
  env_.xdg_bin_home = "relative/bin";
  EXPECT_EQ(user_bin_dir(env_), home_ / ".local" / "bin");
  env_.home.reset();
  EXPECT_FALSE(user_bin_dir(env_));
  EXPECT_EQ(user_path_add(program_, env_).error(), "사용자 환경 변수를 열지 못했어요");
}

TEST_F(UserPathTest, WhatIsNotOurLinkIsNeverReplacedNorRemoved) {
  struct Case {
    // Each case puts something foreign at the link's place; root lets it create a target outside
    // the home folder.
    const char* what;
    void (*make)(const fs::path& link, const fs::path& root);
  };
  const Case cases[] = {
      {"a folder named plimo", [](const fs::path& l, const fs::path&) { fs::create_directories(l); }},
      {"a regular file", [](const fs::path& l, const fs::path&) { write_program(l, "theirs"); }},
      {"a link to another program",
       [](const fs::path& l, const fs::path& r) {
         write_program(r / "other" / "plimo", "theirs");
         fs::create_symlink(r / "other" / "plimo", l);
       }},
      // A development build on a drive that is not mounted now, say.
      {"a link that leads nowhere",
       [](const fs::path& l, const fs::path& r) { fs::create_symlink(r / "media" / "usb" / "plimo", l); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left, so each one starts with an empty bin folder.
    fs::remove_all(home_ / ".local");
    fs::remove_all(root_ / "other");
    fs::create_directories(link().parent_path());
    c.make(link(), root_);
    const auto type = fs::symlink_status(link()).type();
    // Recorded before the calls and left empty for cases that are not links; read_symlink also
    // works where the target does not exist.
    const fs::path target = fs::is_symlink(link()) ? fs::read_symlink(link()) : fs::path();
    auto added = user_path_add(program_, env_);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), link().string() + "에 다른 파일이 있어서 바꾸지 않았어요");
    EXPECT_FALSE(user_path_check(program_, env_).installed);
    // Removing reports success although it leaves the foreign entry alone; the type and target
    // checks below prove that it did.
    ASSERT_TRUE(user_path_remove(program_, env_));
    EXPECT_EQ(fs::symlink_status(link()).type(), type);
    if (!target.empty()) {
      EXPECT_EQ(fs::read_symlink(link()), target);
    }
  }
}

TEST_F(UserPathTest, ShadowingFollowsTheProcessPathAsTheShellSearchesIt) {
  ASSERT_TRUE(user_path_add(program_, env_));
  write_program(root_ / "early" / "plimo", "theirs");
  fs::create_directories(root_ / "empty");
  const std::string bin = (home_ / ".local" / "bin").string();
  struct Case {
    std::string path;
    std::optional<std::string> shadowed_by;
    bool on_path;
  };
  // Order decides. With "~/.local/bin//:early" the link's folder comes first, so early does not
  // shadow it; with "early/:bin" it does, and is reported without its trailing slash. In
  // "empty::.:early" the first folder holds no plimo, the empty entry and "." are passed over, and
  // early is the hit.
  const Case cases[] = {
      {"/usr/bin", std::nullopt, false},
      {bin, std::nullopt, true},
      {bin + "/", std::nullopt, true},
      {"~/.local/bin", std::nullopt, true},
      {"~/.local/bin//:" + (root_ / "early").string(), std::nullopt, true},
      {(root_ / "early").string() + "/:" + bin, (root_ / "early").string(), true},
      {(root_ / "empty").string() + "::.:" + (root_ / "early").string(), (root_ / "early").string(), false},
      // The program's own folder first: that is us.
      {program_.parent_path().string() + ":" + (root_ / "early").string(), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    env_.path = c.path;
    const UserPathStatus s = user_path_check(program_, env_);
    EXPECT_TRUE(s.installed);
    EXPECT_EQ(s.shadowed_by, c.shadowed_by);
    EXPECT_EQ(s.link_dir_on_path, c.on_path);
  }
  // Without a PATH there is nothing to search, so nothing can shadow the link.
  env_.path.reset();
  EXPECT_FALSE(user_path_check(program_, env_).shadowed_by);
}

TEST_F(UserPathTest, WithoutAProgramNothingIsWritten) {
  EXPECT_EQ(user_path_add(std::nullopt, env_).error(), "실행 파일 위치를 알 수 없어요");
  EXPECT_EQ(user_path_remove(std::nullopt, env_).error(), "실행 파일 위치를 알 수 없어요");
  // The refusal comes before any folder is created, not just before the link is made.
  EXPECT_FALSE(fs::exists(home_ / ".local"));
  const UserPathStatus s = user_path_check(std::nullopt, env_);
  EXPECT_EQ(s.dir, "");
  EXPECT_FALSE(s.installed);
}

// "~" and "~/" expand only while home is known, and "~other" is not supported. Repeated and
// trailing slashes collapse, except that "/" stays the root. Empty and relative entries give no
// folder.
TEST(UserPathEntry, Forms) {
  UserPathEnv env;
  env.home = "/home/u";
  EXPECT_EQ(path_entry_folder("~", env), fs::path("/home/u"));
  EXPECT_EQ(path_entry_folder("~/bin/", env), fs::path("/home/u/bin"));
  EXPECT_EQ(path_entry_folder("/usr//bin/", env), fs::path("/usr/bin"));
  EXPECT_EQ(path_entry_folder("/", env), fs::path("/"));
  EXPECT_FALSE(path_entry_folder("", env));
  EXPECT_FALSE(path_entry_folder("bin", env));
  EXPECT_FALSE(path_entry_folder("~other/bin", env));
  env.home.reset();
  EXPECT_FALSE(path_entry_folder("~/bin", env));
}

}  // namespace

/*
 * Checks the folder lookups by changing the environment variables they depend on and comparing the
 * paths returned. ScopedEnv makes each change and undoes it at the end of its scope, innermost
 * first. The environment belongs to the whole process, so these tests must not run beside threads
 * that read it.
 */
#include "plimo/platform/known_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

using namespace plimo::platform;
namespace fs = std::filesystem;

namespace {

// Sets (or unsets) an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string, since the pointer from getenv may not survive the setenv below.
    if (const char* old = std::getenv(name)) old_ = old;
    // An empty string sets the variable to an empty value, while nullopt removes it; the XDG test
    // needs both cases.
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept and the destructor uses it again, so the name must outlive the
  // object, as a literal does.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(KnownFolders, ExecutableIsThisTestProgram) {
  auto exe = executable_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  // Tied to the name of the test binary, so renaming that target means changing this line.
  EXPECT_EQ(exe->filename(), "plimo-platform-tests");
  EXPECT_EQ(executable_dir(), exe->parent_path());
}

TEST(KnownFolders, DataHomeFollowsXdgRules) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(user_data_home(), fs::path("/srv/data"));
  }
  // Relative and empty values are not paths under the XDG rules and fall back to the home.
  for (const char* v : {"relative/data", ""}) {
    ScopedEnv xdg("XDG_DATA_HOME", v);
    EXPECT_EQ(user_data_home(), fs::path("/home/someone/.local/share")) << v;
  }
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(user_data_home(), fs::path("/home/someone/.local/share"));
}

TEST(KnownFolders, HomeWithoutEnvironmentComesFromThePasswordDatabase) {
  ScopedEnv home("HOME", std::nullopt);
  auto h = home_dir();
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->is_absolute());
}

TEST(KnownFolders, RuntimeDirFallbackIsPrivate) {
  fs::path tmp = fs::path(testing::TempDir()) / ("rt-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  ScopedEnv tmpdir("TMPDIR", tmp.string());
  {
    ScopedEnv rt("XDG_RUNTIME_DIR", "/run/user/4242");
    EXPECT_EQ(user_runtime_dir(), fs::path("/run/user/4242"));
  }
  ScopedEnv rt("XDG_RUNTIME_DIR", std::nullopt);
  // For user id 1000 this is plimo-1000 inside the temporary folder.
  fs::path expected = tmp / ("plimo-" + std::to_string(::getuid()));
  // A folder left open to others is closed again.
  fs::create_directory(expected);
  ::chmod(expected.c_str(), 0777);
  EXPECT_EQ(user_runtime_dir(), expected);
  struct stat st {};
  ASSERT_EQ(::stat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A file in the way is not used.
  fs::remove(expected);
  {
    std::FILE* f = std::fopen(expected.c_str(), "w");
    std::fclose(f);
  }
  // The result is empty rather than some other folder when the name is taken by a file.
  EXPECT_FALSE(user_runtime_dir());
  fs::remove_all(tmp);
}

TEST(KnownFolders, CurrentDirIsKnown) {
  auto cwd = current_dir();
  ASSERT_TRUE(cwd);
  EXPECT_EQ(*cwd, fs::current_path());
}

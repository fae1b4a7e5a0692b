#include "plimo/platform/instance_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

using namespace plimo::platform;
namespace fs = std::filesystem;

namespace {

fs::path lock_path(const char* name) {
  return fs::path(testing::TempDir()) / (std::string(name) + "-" + std::to_string(::getpid()) + ".lock");
}

// In a child process: 0 when the lock at `path` is refused as held elsewhere, 1 when taken,
// 2 on any other error.
int try_in_child(const fs::path& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = try_instance_lock(path);
    ::_exit(lock ? 1 : (lock_held_elsewhere(lock.error()) ? 0 : 2));
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

TEST(InstanceLock, AnotherProcessIsRefusedWhileHeld) {
  fs::path p = lock_path("held");
  {
    auto lock = try_instance_lock(p);
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_EQ(lock->path(), p);
    EXPECT_EQ(try_in_child(p), 0);
    // Within the process a second open file is refused as well.
    auto again = try_instance_lock(p);
    ASSERT_FALSE(again);
    EXPECT_TRUE(lock_held_elsewhere(again.error()));
  }
  // Dropped: free for the next holder.
  EXPECT_EQ(try_in_child(p), 1);
  fs::remove(p);
}

TEST(InstanceLock, EndOfTheHolderReleasesIt) {
  fs::path p = lock_path("killed");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = try_instance_lock(p);
    char b = lock ? 1 : 0;
    (void)::write(ready[1], &b, 1);
    ::pause();
    ::_exit(0);
  }
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ASSERT_EQ(b, 1);
  auto refused = try_instance_lock(p);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(lock_held_elsewhere(refused.error()));
  // A holder that dies without any clean-up still lets go.
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(try_instance_lock(p));
  ::close(ready[0]);
  ::close(ready[1]);
  fs::remove(p);
}

TEST(InstanceLock, UnopenableFileIsAnErrorNotHeld) {
  auto lock = try_instance_lock(fs::path(testing::TempDir()) / "no-such-folder" / "x.lock");
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock_held_elsewhere(lock.error()));
}

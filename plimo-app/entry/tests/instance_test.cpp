#include "plimo/app/entry/instance.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "plimo/base/hash.hpp"
#include "plimo/testsupport/temp_dir.hpp"

using namespace plimo;
using namespace plimo::app;
namespace fs = std::filesystem;

namespace {

// "acquired", "running" or the failure's reasons.
std::string guard_outcome(const fs::path& data, const std::optional<fs::path>& runtime) {
  auto got = single_instance_guard(data, runtime);
  if (!got) {
    std::string out = "failed:";
    for (const auto& r : got.error().reasons) out += " " + r;
    return out;
  }
  return *got == InstanceGuard::Acquired ? "acquired" : "running";
}

}  // namespace

TEST(Instance, LockNameFollowsTheResolvedFolder) {
  fs::path root = fs::path(testing::TempDir()) / ("plimo_inst_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "Data");
  fs::create_directories(root / "data");
  fs::create_directory_symlink(root / "Data", root / "link");
  const std::string name = instance_lock_name(root / "Data");
  ASSERT_EQ(name.size(), 14u + 16u);
  EXPECT_TRUE(name.starts_with("PlimoDozedide-"));
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 14), std::string::npos);
  EXPECT_EQ(instance_lock_name(root / "link"), name);
  EXPECT_EQ(instance_lock_name(root / "link" / ".." / "Data" / "."), name);
  // Linux folders differ by case.
  EXPECT_NE(instance_lock_name(root / "data"), name);
  // A folder that does not exist is hashed as written.
  char hex[17];
  const std::string missing = (root / "missing").string();
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(base::fnv1a64(missing)));
  EXPECT_EQ(instance_lock_name(root / "missing"), std::string("PlimoDozedide-") + hex);

  fs::create_directories(root / "run");
  EXPECT_EQ(guard_outcome(root / "Data", root / "run"), "acquired");
  EXPECT_TRUE(fs::exists(root / "run" / (name + ".lock")));
  EXPECT_FALSE(fs::exists(root / "Data" / kInstanceLockFallbackDir));
  EXPECT_EQ(guard_outcome(root / "link", root / "run"), "running");
  EXPECT_EQ(guard_outcome(root / "data", root / "run"), "acquired");
  fs::remove_all(root);
}

// A runtime folder where no lock file can be made is no running instance: the lock moves to a
// private folder inside the data folder, and a second start there is refused as usual.
TEST(Instance, UnusableRuntimeFolderFallsBackToTheDataFolder) {
  testsupport::TempDir root;
  std::ofstream(root.path / "file") << "x";
  struct Case {
    const char* what;
    std::optional<fs::path> runtime;
  } cases[] = {
      {"missing runtime folder", root.path / "no-such-run-dir"},
      {"runtime path under a regular file", root.path / "file" / "run"},
      {"no runtime folder at all", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path data = root.path / ("data" + std::to_string(n++));
    fs::create_directories(data);
    EXPECT_EQ(guard_outcome(data, c.runtime), "acquired");
    const fs::path dir = data / kInstanceLockFallbackDir;
    EXPECT_TRUE(fs::exists(dir / (instance_lock_name(data) + ".lock")));
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(guard_outcome(data, c.runtime), "running");
  }
}

// Where no lock file can be made at all, the guard says why instead of claiming a running
// instance.
TEST(Instance, NoPlaceForALockIsAFailureWithItsReasons) {
  testsupport::TempDir root;
  std::ofstream(root.path / "file") << "x";
  fs::create_directories(root.path / "elsewhere");
  fs::create_directories(root.path / "linked");
  fs::create_directory_symlink(root.path / "elsewhere", root.path / "linked" / kInstanceLockFallbackDir);
  fs::create_directories(root.path / "plain");
  std::ofstream(root.path / "plain" / kInstanceLockFallbackDir) << "x";
  const fs::path no_run = root.path / "no-such-run-dir";
  struct Case {
    const char* what;
    fs::path data;
    std::string fallback_reason;
  } cases[] = {
      {"data folder under a regular file", root.path / "file" / "data", "Not a directory"},
      {"data folder missing", root.path / "missing", "No such file or directory"},
      {"fallback is a link", root.path / "linked", "폴더가 아니에요"},
      {"fallback is a file", root.path / "plain", "폴더가 아니에요"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = single_instance_guard(c.data, no_run);
    ASSERT_FALSE(got);
    const auto& reasons = got.error().reasons;
    ASSERT_EQ(reasons.size(), 2u);
    EXPECT_EQ(reasons[0], (no_run / (instance_lock_name(c.data) + ".lock")).string() + ": No such file or directory");
    EXPECT_EQ(reasons[1], (c.data / kInstanceLockFallbackDir).string() + ": " + c.fallback_reason);
  }
  EXPECT_TRUE(fs::is_empty(root.path / "elsewhere"));
  EXPECT_EQ(std::string(kInstanceLockUnavailable), "실행 잠금 파일을 만들 수 없어요");
}

// The lock file that decided is told for a taken lock and for one held elsewhere, in the runtime
// folder or in the fallback folder; the window keeps its present socket beside it.
TEST(Instance, TellsWhichLockFileDecided) {
  testsupport::TempDir root;
  fs::create_directories(root.path / "run");
  fs::create_directories(root.path / "data");
  const fs::path expected = root.path / "run" / (instance_lock_name(root.path / "data") + ".lock");
  for (const char* round : {"acquired", "running"}) {
    SCOPED_TRACE(round);
    fs::path lock;
    auto got = single_instance_guard(root.path / "data", root.path / "run", &lock);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got == InstanceGuard::Acquired ? "acquired" : "running", std::string(round));
    EXPECT_EQ(lock, expected);
  }
  fs::create_directories(root.path / "other");
  fs::path lock;
  ASSERT_TRUE(single_instance_guard(root.path / "other", root.path / "no-such-run-dir", &lock));
  EXPECT_EQ(lock, root.path / "other" / kInstanceLockFallbackDir / (instance_lock_name(root.path / "other") + ".lock"));
}

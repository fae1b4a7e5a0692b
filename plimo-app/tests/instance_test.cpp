/*
 * Covers how one running instance claims a data folder, and which release links are accepted. The
 * lock's name is a hash of the resolved folder, so different spellings of one folder meet at the
 * same lock file while distinct folders stay independent. The guard then takes that file in a run
 * folder, and fails if it is held or cannot be made.
 */
#include "plimo/app/instance.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

using namespace plimo;
using namespace plimo::app;
namespace fs = std::filesystem;

// Known results pin the hash down. A different one would rename every lock, and two builds could
// then use one folder at once.
TEST(Instance, Fnv1aVectors) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}

TEST(Instance, LockNameFollowsTheResolvedFolder) {
  // The process id keeps test runs that overlap apart.
  fs::path root = fs::path(testing::TempDir()) / ("plimo_inst_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "Data");
  fs::create_directories(root / "data");
  fs::create_directory_symlink(root / "Data", root / "link");
  const std::string name = instance_lock_name(root / "Data");
  // 14 characters of prefix, then 16 hex digits for the 64-bit hash.
  ASSERT_EQ(name.size(), 14u + 16u);
  EXPECT_TRUE(name.starts_with("PlimoZuzuvuri-"));
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 14), std::string::npos);
  EXPECT_EQ(instance_lock_name(root / "link"), name);
  EXPECT_EQ(instance_lock_name(root / "link" / ".." / "Data" / "."), name);
  // Linux folders differ by case.
  EXPECT_NE(instance_lock_name(root / "data"), name);
  // A folder that does not exist is hashed as written.
  char hex[17];
  const std::string missing = (root / "missing").string();
  // Pads with zeros to 16 digits, so a hash with a small leading part keeps the name's length.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a64(missing)));
  EXPECT_EQ(instance_lock_name(root / "missing"), std::string("PlimoZuzuvuri-") + hex);

  fs::create_directories(root / "run");
  EXPECT_TRUE(single_instance_guard(root / "Data", root / "run"));
  EXPECT_TRUE(fs::exists(root / "run" / (name + ".lock")));
  // The first guard's lock is still held, and the link resolves to the same folder.
  EXPECT_FALSE(single_instance_guard(root / "link", root / "run"));
  EXPECT_TRUE(single_instance_guard(root / "data", root / "run"));
  // Without a folder for the lock nothing can be guarded.
  EXPECT_FALSE(single_instance_guard(root / "x", std::nullopt));
  EXPECT_FALSE(single_instance_guard(root / "x", root / "no-such-run-dir"));
  fs::remove_all(root);
}

TEST(Instance, UpdateUrlsMustBeWebAddresses) {
  struct Case {
    const char* url;
    std::optional<std::string> download;
    bool ok;
  } cases[] = {
      {"https://example.com/r", std::nullopt, true},
      {"http://example.com/r", "https://example.com/f.zip", true},
      {"HTTPS://example.com/r", std::nullopt, false},
      {"http:/", std::nullopt, false},
      {"", std::nullopt, false},
      {"https://example.com/r", "ftp://example.com/f.zip", false},
      {"https://example.com/r", "", false},
  };
  for (const auto& c : cases) {
    core::Release r;
    r.version = "1.3.0";
    r.url = c.url;
    r.download_url = c.download;
    auto checked = check_update_urls(r);
    EXPECT_EQ(checked.has_value(), c.ok) << c.url;
    if (checked) {
      EXPECT_EQ(*checked, r);
    } else {
      EXPECT_EQ(checked.error(), "릴리스 정보의 주소가 웹 주소가 아니에요");
    }
  }
}

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "plimo/core/config/json_file.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"
#include "temp_dir.hpp"

using namespace plimo;
using namespace plimo::core;
namespace fs = std::filesystem;

namespace {

class JsonFileTest : public test::TempDirTest {
 protected:
  std::vector<std::string> entries(const fs::path& d) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    return names;
  }
};

}  // namespace

TEST_F(JsonFileTest, SaveReplacesAndLeavesNoTemporaryFile) {
  fs::path p = dir_ / "a" / "b" / "state.json";
  ASSERT_TRUE(save_json_atomic(p, "{\n  \"x\": 1\n}"));
  ASSERT_TRUE(save_json_atomic(p, "{}"));
  EXPECT_EQ(slurp(p), "{}");
  EXPECT_EQ(entries(p.parent_path()), std::vector<std::string>{"state.json"});
  // A target without an extension works the same.
  ASSERT_TRUE(save_json_atomic(dir_ / "noext", "[]"));
  EXPECT_EQ(slurp(dir_ / "noext"), "[]");
}

TEST_F(JsonFileTest, ReplacedFileKeepsItsPermissions) {
  fs::path p = dir_ / "account.json";
  ASSERT_TRUE(save_json_atomic(p, "{}"));
  ::chmod(p.c_str(), 0600);
  ASSERT_TRUE(save_json_atomic(p, "{\"k\": 1}"));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(JsonFileTest, TargetThatCannotBeReplacedFailsAfterRetries) {
  fs::path p = dir_ / "settings.json";
  fs::create_directories(p / "inside");
  auto start = std::chrono::steady_clock::now();
  auto r = save_json_atomic(p, "{}");
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConfigError::Kind::Io);
  EXPECT_EQ(r.error().path, p);
  EXPECT_EQ(r.error().text().rfind(p.string() + ": ", 0), 0u);
  EXPECT_GE(waited, std::chrono::milliseconds(240));  // five attempts, 50 ms after each
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"settings.json"});
  EXPECT_TRUE(fs::is_directory(p / "inside"));
}

TEST_F(JsonFileTest, UnwritableFolderFailsWithoutTouchingTarget) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  fs::path p = dir_ / "settings.json";
  ASSERT_TRUE(save_json_atomic(p, "{\"old\": 1}"));
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = save_json_atomic(p, "{}");
  fs::permissions(dir_, fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), p.string() + ": Permission denied");
  EXPECT_EQ(slurp(p), "{\"old\": 1}");
}

// A write that fails half-way removes its temporary file and leaves the target as it was.
TEST_F(JsonFileTest, FailedWriteKeepsTargetAndRemovesTemporaryFile) {
  fs::path p = dir_ / "settings.json";
  ASSERT_TRUE(save_json_atomic(p, "{\"old\": 1}"));
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = save_json_atomic(p, "{\"new\": \"" + std::string(1000, 'x') + "\"}");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), p.string() + ": File too large");
  EXPECT_EQ(slurp(p), "{\"old\": 1}");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"settings.json"});
}

TEST_F(JsonFileTest, ParentThatIsAFileFails) {
  fs::path file = dir_ / "settings.json";
  ASSERT_TRUE(save_json_atomic(file, "{}"));
  auto bad = save_json_atomic(file / "x.json", "{}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ConfigError::Kind::Io);
  EXPECT_EQ(bad.error().path, file / "x.json");
  EXPECT_EQ(slurp(file), "{}");
}

// Saves of one target running at the same time each publish a whole document; readers see an
// old or a new complete file, never a mixture, and no temporary file is left.
TEST_F(JsonFileTest, ConcurrentSavesNeverCorruptTheTarget) {
  fs::path p = dir_ / "scenes" / "Live.json";
  std::vector<Scene> versions;
  for (int i = 0; i < 4; ++i) {
    Scene s;
    s.name = "writer " + std::to_string(i);
    for (int k = 0; k < 20 + i * 15; ++k) {
      Actor a;
      a.id = static_cast<std::uint32_t>(k);
      a.name = std::string(50 * (i + 1), static_cast<char>('a' + i));
      s.actors.push_back(a);
    }
    versions.push_back(s);
  }
  ASSERT_TRUE(scene_save(p, versions[0]));

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> bad_reads{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 40; ++n) {
        if (!scene_save(p, versions[i])) ++failures;
      }
    });
  }
  std::thread reader([&] {
    while (!stop.load()) {
      auto s = scene_load(p);
      bool known = false;
      if (s) {
        for (const Scene& v : versions) known = known || *s == v;
      }
      if (!known) ++bad_reads;
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  auto last = scene_load(p);
  ASSERT_TRUE(last);
  EXPECT_EQ(entries(p.parent_path()), std::vector<std::string>{"Live.json"});
}

TEST_F(JsonFileTest, LoadJsonFileWithOwnRecord) {
  auto read_int = [](std::string_view text) -> base::Result<int, json::ReadError> {
    if (text == "1") return 1;
    return base::unexpected(json::ReadError{"bad", 1, 1});
  };
  auto make = [] { return 42; };
  EXPECT_EQ(load_json_file(dir_ / "none.json", read_int, make).value(), 42);
  std::ofstream(dir_ / "one.json") << "\xEF\xBB\xBF"
                                   << "1";
  EXPECT_EQ(load_json_file(dir_ / "one.json", read_int, make).value(), 1);
  std::ofstream(dir_ / "two.json") << "2";
  auto r = load_json_file(dir_ / "two.json", read_int, make);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), (dir_ / "two.json").string() + ": bad at line 1 column 1");
  // A path through a file is no missing file: an I/O error.
  auto through = load_json_file(dir_ / "two.json" / "x.json", read_int, make);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().kind, ConfigError::Kind::Io);
}

TEST_F(JsonFileTest, HugeDocumentsAreRead) {
  // Several megabytes of actors load and save again byte for byte.
  Scene s;
  for (std::uint32_t i = 0; i < 20000; ++i) {
    Actor a;
    a.id = i;
    a.outputs.push_back({"10.0.0." + std::to_string(i % 250), static_cast<std::uint16_t>(40000 + i % 1000)});
    s.actors.push_back(a);
  }
  fs::path p = dir_ / "big.json";
  ASSERT_TRUE(scene_save(p, s));
  std::string first = slurp(p);
  EXPECT_GT(first.size(), 5u << 20);
  auto back = scene_load(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // A long run of digits is a number out of range, not a crash.
  std::ofstream(p, std::ios::trunc) << "{\"version\": 1" << std::string(400, '0') << ".5e99999}";
  EXPECT_EQ(scene_load(p).error().text(), p.string() + ": number out of range at line 1 column 421");
}

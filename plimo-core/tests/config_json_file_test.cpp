/*
 * Runs the JSON save and load functions against real files in a test directory and checks what is
 * left on disk. A save goes through a temporary file beside its target, so the tests read the
 * target back and also list the folder to see whether a stray file remains. Failures are provoked
 * through the operating system, with folder permissions, a file size limit or a directory in the
 * target's place, and process-wide settings are put back before the assertions that could leave
 * the test early. Later tests cover temporary file names and how a save decides which leftover
 * ones to delete.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
  // The iteration order of a directory is unspecified, so callers compare the result only with
  // one-element lists; a test expecting several names would have to sort first.
  std::vector<std::string> entries(const fs::path& d) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    return names;
  }
};

}  // namespace

// The first save has to create the missing folders a and b. The second document is shorter than
// the first, so bytes left over from the old content would show in the comparison.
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
  // The mode was narrowed after the first save, so this one has to carry 0600 over to the file
  // that takes the old one's place; a newly created file's default mode would fail the check.
  ASSERT_TRUE(save_json_atomic(p, "{\"k\": 1}"));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(JsonFileTest, TargetThatCannotBeReplacedFailsAfterRetries) {
  fs::path p = dir_ / "settings.json";
  // A non-empty directory at the target path cannot be replaced by renaming a file over it, so
  // each attempt fails the same way.
  fs::create_directories(p / "inside");
  auto start = std::chrono::steady_clock::now();
  auto r = save_json_atomic(p, "{}");
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConfigError::Kind::Io);
  EXPECT_EQ(r.error().path, p);
  EXPECT_EQ(r.error().text().rfind(p.string() + ": ", 0), 0u);
  // Five waits of 50 ms make 250 ms; the bound sits 10 ms lower to leave some slack.
  EXPECT_GE(waited, std::chrono::milliseconds(240));  // five attempts, 50 ms after each
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"settings.json"});
  EXPECT_TRUE(fs::is_directory(p / "inside"));
}

TEST_F(JsonFileTest, UnwritableFolderFailsWithoutTouchingTarget) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  fs::path p = dir_ / "settings.json";
  ASSERT_TRUE(save_json_atomic(p, "{\"old\": 1}"));
  // Read and execute still allow listing the folder and opening files in it, but without write
  // permission no temporary file can be created there.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = save_json_atomic(p, "{}");
  // Restored before the first assertion, because a failing ASSERT returns at once and would leave
  // the folder locked.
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
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write that passes
  // the limit fails with EFBIG instead, which gives the "File too large" text below.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered, so an unprivileged process can raise it again afterwards. The
  // document is 9 + 1000 + 2 = 1011 bytes, far over 64, while the old one fits.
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
    // The versions differ in both length and content: 20, 35, 50 and 65 actors, with names of 50,
    // 100, 150 and 200 bytes in different letters. A file mixed from two of them could not equal
    // one of the four.
    for (int k = 0; k < 20 + i * 15; ++k) {
      Actor a;
      a.id = static_cast<std::uint32_t>(k);
      a.name = std::string(50 * (i + 1), static_cast<char>('a' + i));
      s.actors.push_back(a);
    }
    versions.push_back(s);
  }
  // The target exists before the reader starts, so a load that matches none of the versions is a
  // real failure and not a file still to be created.
  ASSERT_TRUE(scene_save(p, versions[0]));

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> bad_reads{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while the threads run. The rest
    // is captured by reference and outlives the threads, which are joined below; the versions are
    // only read from here on.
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
  // The writers are joined before the flag is set, so the reader is not told to stop while saves
  // are still running.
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
  // Accepts exactly the text "1", so a byte order mark that reached it would turn the load into an
  // error.
  auto read_int = [](std::string_view text) -> base::Result<int, json::ReadError> {
    if (text == "1") return 1;
    return base::unexpected(json::ReadError{"bad", 1, 1});
  };
  auto make = [] { return 42; };
  EXPECT_EQ(load_json_file(dir_ / "none.json", read_int, make).value(), 42);
  // The literal is split because a hex escape takes in all hex digits that follow, and the 1 would
  // become part of it. The temporary stream closes at the end of the statement, so the content is
  // on disk before the load.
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
    // The remainders keep the last address part within 0 to 249 and the port within 40000 to
    // 40999, which fits 16 bits.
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
  // The text before the zeros is 13 characters, the 1 included; 400 zeros and the 8 characters of
  // ".5e99999" bring it to 421, so the reported column is that of the number's last character.
  EXPECT_EQ(scene_load(p).error().text(), p.string() + ": number out of range at line 1 column 421");
}

namespace {

// The pid of a process that has ended (and been reaped).
long ended_pid() {
  // The wait matters: a child that has exited but is not yet reaped still holds its pid and would
  // look alive. The child leaves through _exit so that it runs none of the parent's exit handlers
  // and flushes none of its copied buffers.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return pid;
}

void age(const fs::path& p, std::chrono::minutes by) { fs::last_write_time(p, fs::last_write_time(p) - by); }

}  // namespace

TEST_F(JsonFileTest, TempFileNames) {
  EXPECT_EQ(temp_file_name(dir_ / "settings.json", 4711, 0), "settings.plimo-4711-0.json.tmp");
  // A stem of exactly 32 bytes is the longest kept whole, without a hash.
  const std::string stem_32(32, 's');
  EXPECT_EQ(temp_file_name(dir_ / (stem_32 + ".json"), 1, 2), stem_32 + ".plimo-1-2.json.tmp");
  // Long stems: the first 32 bytes in whole characters, then a hash of the whole stem.
  std::string korean;
  for (int i = 0; i < 80; ++i) korean += "한";
  korean += "a";  // 241 bytes
  // The largest 64-bit counter makes the numeric part as long as it can get, for the length check
  // below.
  const std::string name = temp_file_name(dir_ / (korean + ".json"), 4194304, 18446744073709551615ull);
  EXPECT_EQ(name.substr(0, 30), korean.substr(0, 30));  // ten whole letters: 32 would cut one
  EXPECT_EQ(name[30], '~');
  EXPECT_TRUE(json::is_valid_utf8(name));
  EXPECT_LE(name.size(), 128u);
  // Both stems share their first 40 bytes, so the shortened parts are equal and only the hash of
  // the whole stem keeps the names apart.
  EXPECT_NE(temp_file_name(dir_ / (std::string(40, 'a') + "b.json"), 1, 0),
            temp_file_name(dir_ / (std::string(40, 'a') + "c.json"), 1, 0));
}

// A target whose own name is legal (NAME_MAX is 255 bytes) can be saved, however long.
TEST_F(JsonFileTest, LongestLegalNamesCanBeSaved) {
  std::string korean;
  for (int i = 0; i < 80; ++i) korean += "한";
  // With ".json" the first name is exactly 255 bytes and the second 240 + 1 + 5 = 246. Adding the
  // marker, pid and counter to the full stem would pass the limit, so these saves depend on the
  // shortened temporary name.
  for (const std::string& stem : {std::string(250, 'n'), korean + "a"}) {
    SCOPED_TRACE(stem.size());
    const fs::path p = dir_ / (stem + ".json");
    ASSERT_TRUE(save_json_atomic(p, "{}"));
    ASSERT_TRUE(save_json_atomic(p, "[]"));
    EXPECT_EQ(slurp(p), "[]");
    fs::remove(p);
    ASSERT_TRUE(save_json_atomic_new(p, "{}"));
    EXPECT_EQ(entries(dir_), std::vector<std::string>{p.filename().string()});
    fs::remove(p);
  }
}

// A leftover goes if it carries the marker and belongs to the saved target, and if either its
// writer has ended or it is older than kStaleTempAge. The table varies these conditions; the file
// for state.json, for example, is both old and from an ended process, yet stays because its target
// is another.
TEST_F(JsonFileTest, SaveRemovesStaleTempFilesOfItsTargetOnly) {
  const fs::path target = dir_ / "settings.json";
  const long dead = ended_pid();
  const long me = ::getpid();
  const std::string long_stem(60, 'L');
  const fs::path long_target = dir_ / (long_stem + ".json");
  struct File {
    std::string name;
    bool old;
    bool stays;
  };
  const File files[] = {
      {temp_file_name(target, dead, 0), false, false},             // its writer ended
      {temp_file_name(target, me, 900), true, false},              // ours, but long forgotten
      {temp_file_name(target, me, 901), false, true},              // ours and young: a save running now
      {temp_file_name(target, 1, 0), false, true},                 // a live process's
      {temp_file_name(target, 1, 1), true, false},                 // alive, but far older than any save
      {temp_file_name(dir_ / "state.json", dead, 0), true, true},  // another target's
      {"settings.json.bak", true, true},
      {"settings.x-1.json.tmp", true, true},
      {"settings.1-2.json.tmp.keep", true, true},
      {temp_file_name(long_target, dead, 3), false, true},  // until its own target is saved
      // Without our marker a name is the user's, however like ours it looks.
      {long_stem + "." + std::to_string(dead) + "-4.json.tmp", true, true},
      {"settings." + std::to_string(dead) + "-0.json.tmp", true, true},
      {"settings.2024-01.json.tmp", true, true},
      {"settings.plimo-2024-01.json.tmp.keep", true, true},
      {"settings.plimo-x-1.json.tmp", true, true},
      {"xsettings.plimo-" + std::to_string(dead) + "-0.json.tmp", true, true},
  };
  for (const File& f : files) {
    write(f.name, "{}");
    // One minute past the threshold, so the file is clearly over it; the others keep the fresh
    // time of their creation.
    if (f.old) age(dir_ / f.name, kStaleTempAge + std::chrono::minutes(1));
  }
  ASSERT_TRUE(save_json_atomic(target, "{\"a\": 1}"));
  for (const File& f : files) EXPECT_EQ(fs::exists(dir_ / f.name), f.stays) << f.name;
  EXPECT_TRUE(fs::exists(target));

  // Cleanup also has to work through the other save function and for a 60-byte stem, whose
  // leftover is recognised by its shortened, hashed name.
  ASSERT_TRUE(save_json_atomic_new(long_target, "{}"));
  EXPECT_FALSE(fs::exists(dir_ / temp_file_name(long_target, dead, 3)));
  EXPECT_TRUE(fs::exists(dir_ / (long_stem + "." + std::to_string(dead) + "-4.json.tmp")));
}

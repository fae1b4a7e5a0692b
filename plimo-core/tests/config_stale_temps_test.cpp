// What killed saves, exports and take finishes leave behind, swept at an instance's start: only
// the program's own temporary names, only those no running process owns.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plimo/core/config/json_file.hpp"
#include "plimo/core/config/stale_temps.hpp"
#include "plimo/testsupport/child.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using namespace plimo::core;
using plimo::testsupport::ChildProcess;

namespace {

using test::TempDir;

// The id of a process that was killed with SIGKILL and reaped.
long killed_pid() {
  ChildProcess c({"sleep", "600"});
  EXPECT_TRUE(c.started());
  const long pid = c.pid();
  c.stop(SIGKILL);
  return pid;
}

void make_old(const fs::path& p) { fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(2)); }

}  // namespace

TEST(StaleTemps, OwnerOfOurTemporaryNames) {
  struct Case {
    std::string name;
    std::optional<long> owner;
  };
  const std::vector<Case> cases = {
      {temp_file_name("settings.json", 4711, 0), 4711},
      {temp_file_name("scenes/My.Scene.json", 12, 3), 12},
      {temp_file_name(std::string(40, 'x') + ".json", 99, 1), 99},  // a cut stem with its hash
      {".plimo-export-321-5.tmp", 321},
      {"settings.plimo-4711-0.json.tmp", 4711},
      {"settings.json.tmp", std::nullopt},
      {"notes.12-x.json.tmp", std::nullopt},
      {".12-3.json.tmp", std::nullopt},
      // A user's names that only look like ours: dates, numbered copies, an earlier unmarked form.
      {"notes.2024-01.json.tmp", std::nullopt},
      {"report.20241215-2.json.tmp", std::nullopt},
      {"settings.4711-0.json.tmp", std::nullopt},
      {"notes.plimo-2024.json.tmp", std::nullopt},
      {"notes.plimo--1.json.tmp", std::nullopt},
      {"notes.plimo-12-.json.tmp", std::nullopt},
      {"notes.plimo-1 2-3.json.tmp", std::nullopt},
      {"notes.xplimo-12-3.json.tmp", std::nullopt},
      {"notes.plimo-12-3.json.tmp.bak", std::nullopt},
      {".plimo-12-3.json.tmp", std::nullopt},
      {".plimo-export-12-3.tmp.txt", std::nullopt},
      {".plimo-export-12.tmp", std::nullopt},
      {"x.plimo-export-12-3.tmp", std::nullopt},
      {".plimo-export-abc-1.tmp", std::nullopt},
      {".plimo-export-1.tmp", std::nullopt},
      {"A_1.ptk.gztmp", std::nullopt},
      {"Stage.json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(temp_file_owner(c.name), c.owner) << c.name;
}

TEST(StaleTemps, OnlyOurNamesOfEndedProcessesGo) {
  TempDir dir;
  const fs::path data = dir.path / "data";
  const fs::path scenes = data / "scenes";
  const fs::path take = data / "recordings" / "Take 1";
  const long dead = killed_pid();
  ChildProcess alive({"sleep", "600"});
  ASSERT_TRUE(alive.started());
  const std::string live = std::to_string(alive.pid());
  const std::string gone = std::to_string(dead);
  const std::string outside = "keep me";
  const fs::path target = test::write_file(dir.path, "outside.txt", outside);

  const std::vector<fs::path> stale = {
      data / temp_file_name(data / "settings.json", dead, 0),
      scenes / temp_file_name(scenes / "New.json", dead, 2),
      take / (".plimo-export-" + gone + "-1.tmp"),
      take / "A_1.ptk.gztmp",
      data / "recordings" / "single.ptk.gztmp",
  };
  const std::vector<fs::path> kept = {
      data / temp_file_name(data / "state.json", alive.pid(), 0),      // its save still runs
      scenes / temp_file_name(scenes / "Stage.json", alive.pid(), 1),  //
      // A user's files that look like saves of an ended process.
      data / "notes.2024-01.json.tmp",                         //
      data / "report.20241215-2.json.tmp",                     //
      data / ("report." + gone + "-2.json.tmp"),               //
      scenes / ("New." + gone + "-2.json.tmp"),                //
      data / ("notes.plimo-" + gone + "-1.json.tmp.old"),      //
      take / (".plimo-export-" + gone + "-1.tmp.part"),        //
      take / (".plimo-export-" + live + "-4.tmp"),             // its export still runs
      take / "A_1.ptk.raw",                                    // a take's frames
      take / "notes.tmp",                                      // not a name of ours
      scenes / "Stage.json",                                   //
      data / "recordings" / "Take 1" / "Take 1.ptks",          //
      data / "recordings" / "deeper" / "x" / "B_2.ptk.gztmp",  // not a take folder
  };
  for (const fs::path& p : stale) test::write_file(p.parent_path(), p.filename().string(), "x");
  for (const fs::path& p : kept) test::write_file(p.parent_path(), p.filename().string(), "x");
  fs::create_symlink(target, take / "C_3.ptk.gztmp");
  fs::create_directories(take / "Dir_4.ptk.gztmp");
  fs::create_directories(scenes / temp_file_name(scenes / "Dir.json", dead, 0));

  std::vector<fs::path> removed = sweep_stale_temp_files(data, scenes, data / "recordings");
  std::vector<fs::path> want = stale;
  want.push_back(take / "C_3.ptk.gztmp");
  std::sort(removed.begin(), removed.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  for (const fs::path& p : want) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(test::slurp(target), outside);
  EXPECT_TRUE(fs::is_directory(take / "Dir_4.ptk.gztmp"));
  EXPECT_TRUE(fs::is_directory(scenes / temp_file_name(scenes / "Dir.json", dead, 0)));
}

// A recordings folder outside the data folder may be another instance's too: a compressed take
// being written there is young, one left by a kill grows old.
TEST(StaleTemps, CompressedTakesOutsideTheDataFolderGoOnlyOnceOld) {
  TempDir dir;
  const fs::path data = dir.path / "data";
  const fs::path shared = dir.path / "shared";
  const fs::path young = test::write_file(shared / "T", "A_1.ptk.gztmp", "x");
  const fs::path old = test::write_file(shared / "T", "B_2.ptk.gztmp", "x");
  make_old(old);
  fs::create_directories(data / "scenes");
  const std::vector<fs::path> removed = sweep_stale_temp_files(data, data / "scenes", shared);
  EXPECT_EQ(removed, std::vector<fs::path>{old});
  EXPECT_TRUE(fs::exists(young));
  // Inside the data folder, reached through a link or not, the lock holder owns them all.
  fs::create_directories(data / "recordings");
  fs::create_symlink(data / "recordings", dir.path / "link");
  const fs::path inside = test::write_file(data / "recordings" / "T", "C_3.ptk.gztmp", "x");
  EXPECT_EQ(sweep_stale_temp_files(data, data / "scenes", dir.path / "link"),
            std::vector<fs::path>{dir.path / "link" / "T" / "C_3.ptk.gztmp"});
  EXPECT_FALSE(fs::exists(inside));
}

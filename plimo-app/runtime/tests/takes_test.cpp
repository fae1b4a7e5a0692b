// The recording folder listing on real folder trees, and the export runners with their results,
// log events and JSON values.
#include "plimo/app/runtime/gui/takes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "plimo/app/testsupport/take_files.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/log.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDirTest;

// Takes seconds since the Unix epoch; negative values lie before 1970. The conversion is needed
// because file_clock may count from a different epoch than system_clock. Tests set times
// explicitly, since files written moments apart give no dependable order.
void set_mtime(const fs::path& p, std::int64_t seconds) {
  const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

// "<kind> <name> <path relative to root> <modified>" per entry, in order.
std::vector<std::string> describe(const std::vector<TakeListEntry>& list, const fs::path& root) {
  // lexically_relative works on the path text alone and does not resolve links, so a take reached
  // through a linked folder keeps the link's name, as in "linked/far.ptk".
  std::vector<std::string> out;
  for (const auto& e : list) {
    out.push_back(e.kind + " " + e.name + " " + fs::path(e.path).lexically_relative(root).string() + " " +
                  std::to_string(e.modified));
  }
  return out;
}

// Log events of one target while it lives.
class LogCapture {
 public:
  // The sink holds a pointer to this object, so the object must stay in place while registered.
  // The mutex member already rules out copying and moving. Members are initialised before this
  // body runs, so an event arriving during registration finds the lock and the vector ready.
  LogCapture() {
    id_ = base::add_log_sink([this](const base::LogRecord& r) {
      // Events of other targets are dropped before the lock is taken, so tests can compare the
      // complete list of lines.
      if (r.target != kTakesLogTarget) return;
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(base::log_level_name(r.level)) + " " + std::string(r.message));
    });
  }
  // Unregisters the sink before the members go away; a later event would otherwise reach a
  // destroyed object.
  ~LogCapture() { base::remove_log_sink(id_); }
  // Returns a copy made under the lock, so the caller can read it while further events are being
  // added.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  base::LogSinkId id_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// dir_, the root of each test's files, and write(), which returns the path it wrote, come from the
// base class.
class Takes : public TempDirTest {};

TEST_F(Takes, ScanListsMultiSingleAndRecoveredTakesNewestFirst) {
  // The two track files in this folder are named by its manifest, so they must not appear as takes
  // of their own: the folder yields a single "multi" entry.
  const fs::path take01 = dir_ / "Take01";
  fs::create_directories(take01);
  ASSERT_TRUE(test::write_take(take01 / "actor1_1.ptk", 3));
  ASSERT_TRUE(test::write_take(take01 / "actor2_2.ptk", 3));
  ASSERT_TRUE(
      test::write_manifest(take01 / "Take01.ptks", {{"actor1", "actor1_1.ptk"}, {"actor2", "actor2_2.ptk"}}, 1234.5));
  const fs::path loose = dir_ / "loose";
  fs::create_directories(loose);
  ASSERT_TRUE(test::write_take(loose / "x.ptk", 2));
  ASSERT_TRUE(test::write_take(loose / "y.ptk", 2, false));  // leaves y.ptk.raw
  // Puts a finished take and a working file of the same stem side by side. Both are expected in
  // the list, with the same name and path but different kinds and times.
  fs::copy_file(loose / "y.ptk.raw", loose / "x.ptk.raw");
  write("loose/X.PTK", "suffix test is exact");
  write("loose/notes.txt", "not a take");
  write("a.ptks.ptks", "{ not json");

  // Times are set once all files are written, because a later write would change them. Their order
  // differs from the order of creation, so the sort has to do the work.
  set_mtime(take01 / "Take01.ptks", 1000);
  set_mtime(loose / "x.ptk", 3000);
  set_mtime(loose / "x.ptk.raw", 2000);
  set_mtime(loose / "y.ptk.raw", 4000);
  set_mtime(dir_ / "a.ptks.ptks", 500);

  const auto list = takes_scan(dir_);
  // A recovered entry gives its path without ".raw": the file y.ptk.raw is listed as loose/y.ptk.
  // The name "a" shows that a doubled ".ptks.ptks" ending is removed whole, while X.PTK and
  // notes.txt yield nothing.
  EXPECT_EQ(describe(list, dir_), (std::vector<std::string>{
                                      "recovered y loose/y.ptk 4000",
                                      "single x loose/x.ptk 3000",
                                      "recovered x loose/x.ptk 2000",
                                      "multi Take01 Take01/Take01.ptks 1000",
                                      "multi a a.ptks.ptks 500",
                                  }));
  const TakeListEntry& multi = list[3];
  EXPECT_EQ(multi.tracks, (std::vector<std::string>{"actor1", "actor2"}));
  EXPECT_EQ(multi.duration_ms, 1234.5);
  EXPECT_TRUE(list[4].tracks.empty());  // an unreadable manifest is listed all the same
  EXPECT_EQ(list[4].duration_ms, 0.0);
  EXPECT_TRUE(list[0].tracks.empty());
}

TEST_F(Takes, EqualTimesKeepTheWalkOrderAndOldTimesAreZero) {
  std::vector<std::string> names;
  // Eight files with one shared time leave the sort nothing to decide by, so it must keep the
  // order in which they were found.
  for (int i = 0; i < 8; ++i) {
    const fs::path p = write("t" + std::to_string(i) + ".ptk", "x");
    set_mtime(p, 777);
  }
  // This time lies before 1970. It is reported as 0 rather than wrapping round to a huge value,
  // which would put the file first instead of last.
  set_mtime(write("old.ptk", "x"), -5000);
  // The order of a directory listing is unspecified, so the expected names are read from the
  // folder instead of assumed to run from t0 to t7. This relies on an unchanged folder listing the
  // same way twice.
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path().filename() != "old.ptk") names.push_back(e.path().stem().string());
  }
  const auto list = takes_scan(dir_);
  ASSERT_EQ(list.size(), 9u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(list[i].name, names[i]);
    EXPECT_EQ(list[i].modified, 777u);
  }
  EXPECT_EQ(list.back().name, "old");
  EXPECT_EQ(list.back().modified, 0u);
}

TEST_F(Takes, ScanFollowsLinks) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_TRUE(test::write_take(elsewhere / "far.ptk", 1));
  const fs::path rec = dir_ / "rec";
  fs::create_directories(rec);
  ASSERT_TRUE(test::write_take(rec / "near.ptk", 1));
  set_mtime(rec / "near.ptk", 100);
  set_mtime(elsewhere / "far.ptk", 200);
  // The target lies outside the scanned root, so far.ptk can be found just through the link, and
  // its path is expected to run through the link as well.
  fs::create_directory_symlink(elsewhere, rec / "linked");
  fs::create_symlink(dir_ / "gone.ptk", rec / "dead.ptk");  // a link to nothing counts as a file
  EXPECT_EQ(describe(takes_scan(rec), rec),
            (std::vector<std::string>{"single far linked/far.ptk 200", "single near near.ptk 100",
                                      "single dead dead.ptk 0"}));
}

TEST_F(Takes, ScanEndsInATreeThatLinksBackOnItself) {
  ASSERT_TRUE(test::write_take(dir_ / "t.ptk", 1));
  // Ten links back to the folder itself: a tree without end, cut at 500 folders.
  for (int i = 0; i < 10; ++i) fs::create_directory_symlink(dir_, dir_ / ("l" + std::to_string(i)));
  const auto list = takes_scan(dir_);
  // Each visit to the folder adds one entry, so the list length counts visits. The root and one
  // level of links give 1 + 10 = 11 entries, and a second level brings 111. More than 100
  // therefore needs links followed inside links, while the upper bound holds the scan to its
  // folder limit.
  EXPECT_GT(list.size(), 100u);
  EXPECT_LE(list.size(), kTakesScanMaxFolders);
}

TEST_F(Takes, ScanReadsAtMost500Folders) {
  // Each level holds a single subfolder, so the count of folders read grows with the depth.
  // One-letter names keep the path short: 600 levels add about 1200 characters.
  fs::path deep = dir_;
  for (int depth = 1; depth <= 600; ++depth) {
    deep /= "d";
    // The folders down to here must exist before the take can be written. The rest of the chain is
    // created in one call after the loop.
    if (depth == 10) {
      fs::create_directories(deep);
      ASSERT_TRUE(test::write_take(deep / "shallow.ptk", 1));
    }
  }
  fs::create_directories(deep);
  ASSERT_TRUE(test::write_take(deep / "deep.ptk", 1));
  const auto list = takes_scan(dir_);
  // The take at depth 10 is within the 500 folders and the one at depth 600 is beyond them.
  // Reaching the limit still returns what was found up to then.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "shallow");
}

TEST_F(Takes, ScanSkipsWhatItCannotRead) {
  EXPECT_TRUE(takes_scan(dir_ / "missing").empty());
  EXPECT_TRUE(takes_scan(dir_).empty());
  // Root is not held back by permission bits, so the locked folder would be read and the count
  // below would differ. The two checks above have already run by then.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads folders without permission";
  fs::create_directories(dir_ / "locked");
  ASSERT_TRUE(test::write_take(dir_ / "locked" / "hidden.ptk", 1));
  ASSERT_TRUE(test::write_take(dir_ / "open.ptk", 1));
  fs::permissions(dir_ / "locked", fs::perms::none);
  const auto list = takes_scan(dir_);
  // Access is restored before the assertions, because a failing ASSERT leaves the test at once and
  // the locked folder could then not be emptied.
  fs::permissions(dir_ / "locked", fs::perms::owner_all);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "open");
}

TEST_F(Takes, ExportSourceOfAManifest) {
  // Neither a.ptk nor b.ptk is written: the source list comes from the manifest alone, with names
  // resolved against its folder. A missing track shows up later, when it is exported.
  ASSERT_TRUE(test::write_manifest(dir_ / "T.ptks", {{"a", "a.ptk"}, {"b", "b.ptk"}}));
  auto files = take_export_source(dir_ / "T.ptks");
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<fs::path>{dir_ / "a.ptk", dir_ / "b.ptk"}));
  // The ".ptks" ending is matched by exact case. Any other path comes back as a list of just
  // itself, without being opened, since no file is written under either of these two names.
  EXPECT_EQ(*take_export_source(dir_ / "T.PTKS"), std::vector<fs::path>{dir_ / "T.PTKS"});
  EXPECT_EQ(*take_export_source("x.ptk"), std::vector<fs::path>{"x.ptk"});

  // A track file that leads out of the take folder is refused with the manifest.
  write("escape.ptks", R"({"scene":"s","recordedAt":"","durationMs":0,"tracks":[
      {"performerId":1,"name":"a","file":"a.ptk"},{"performerId":2,"name":"b","file":"../../etc/passwd"}]})");
  auto escape = take_export_source(dir_ / "escape.ptks");
  ASSERT_FALSE(escape);
  // rfind with start position 0 can match only at the beginning, so this tests for a prefix. The
  // reason that follows it is left open.
  EXPECT_EQ(escape.error().rfind("테이크 목록을 읽지 못했어요: ", 0), 0u) << escape.error();
  EXPECT_NE(escape.error().find("../../etc/passwd"), std::string::npos) << escape.error();

  auto missing = take_export_source(dir_ / "missing.ptks");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("테이크 목록을 읽지 못했어요: ", 0), 0u);
  // This manifest can be read but lists no track. That must be an error with its own message, not
  // a successful empty list.
  ASSERT_TRUE(test::write_manifest(dir_ / "empty.ptks", {}));
  auto empty = take_export_source(dir_ / "empty.ptks");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "테이크 목록에 트랙이 없어요");
}

TEST_F(Takes, BvhRunnerGivesOneResultPerTrackFile) {
  ASSERT_TRUE(test::write_take(dir_ / "a.ptk", 61));
  ASSERT_TRUE(test::write_take(dir_ / "c.ptk", 2, true, {}));
  // Results are matched to tracks by position. b.ptk is never written, and its failure must not
  // keep c, which comes after it, from being exported.
  ASSERT_TRUE(test::write_manifest(dir_ / "T.ptks", {{"a", "a.ptk"}, {"b", "b.ptk"}, {"c", "c.ptk"}}));
  const auto results = take_export_bvh(dir_ / "T.ptks");
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0]) << results[0].error();
  // Its blendshapes have no place in a BVH, and the export says so.
  const std::string face = "얼굴 표정은 넣지 않았어요. 캐릭터 FBX에 적용하거나 Unity .anim으로 따로 내보내 주세요";
  EXPECT_EQ(export_report_text(*results[0]), (dir_ / "a.bvh").string() + " (61 프레임) · " + face);
  EXPECT_EQ(results[0]->notes, std::vector<std::string>{face});
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().rfind((dir_ / "b.ptk").string() + ": ", 0), 0u) << results[1].error();
  ASSERT_TRUE(results[2]) << results[2].error();
  EXPECT_TRUE(fs::exists(dir_ / "a.bvh"));
  EXPECT_FALSE(fs::exists(dir_ / "b.bvh"));

  // An unfinished take keeps its ".ptk" in the output name.
  ASSERT_TRUE(test::write_take(dir_ / "r.ptk", 3, false));
  // Just the last extension is replaced here, so r.ptk.raw becomes r.ptk.bvh. The FBX runner names
  // its output differently and gives r.fbx for the same input.
  const auto raw = take_export_bvh(dir_ / "r.ptk.raw");
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(export_report_text(*raw[0]), (dir_ / "r.ptk.bvh").string() + " (3 프레임) · " + face);

  // An empty take and a manifest that cannot be read: failures, never silence.
  ASSERT_TRUE(test::write_take(dir_ / "empty.ptk", 0));
  const auto empty = take_export_bvh(dir_ / "empty.ptk");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].error(), (dir_ / "empty.ptk").string() + ": 테이크에 프레임이 하나도 없어요");
  write("bad.ptks", "[");
  const auto bad = take_export_bvh(dir_ / "bad.ptks");
  // A manifest that fails to load still gives one result, so a caller that walks the list has an
  // error to show.
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].error().rfind((dir_ / "bad.ptks").string() + ": 테이크 목록을 읽지 못했어요: ", 0), 0u)
      << bad[0].error();

  // A take file named like its own output is refused, not overwritten.
  fs::copy_file(dir_ / "a.ptk", dir_ / "same.bvh");
  // Replacing the extension of same.bvh with ".bvh" gives the same path again. The file is a copy
  // of a good take, so the refusal comes from the path and not from unreadable content.
  const auto same = take_export_bvh(dir_ / "same.bvh");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].error(), (dir_ / "same.bvh").string() + ": 녹화 원본과 다른 저장 경로를 골라 주세요");
}

TEST_F(Takes, AnimRunnerTrimsTheMeshPathAndLogsEachOutcome) {
  ASSERT_TRUE(test::write_take(dir_ / "a.ptk", 5));
  ASSERT_TRUE(test::write_take(dir_ / "b.ptk", 5, true, {}));
  ASSERT_TRUE(test::write_manifest(dir_ / "T.ptks", {{"a", "a.ptk"}, {"b", "b.ptk"}}));
  // Starts after the files are set up and lives to the end of the test, so the runner's events are
  // caught from the first one on.
  LogCapture log;
  // The spaces, tab and newline around the mesh path must go, because the path is written into the
  // clip: further down it is expected as exactly "Body/Face".
  const auto results = take_export_anim(dir_ / "T.ptks", "  Body/Face\t\n");
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0]) << results[0].error();
  EXPECT_EQ(results[0]->path, (dir_ / "a_face_raw.anim").string());
  EXPECT_EQ(results[0]->frames, 5u);
  // Just the number of notes is fixed here. Their texts are taken from the result when the
  // expected log lines and JSON are built.
  EXPECT_EQ(results[0]->notes.size(), 2u);
  // A body-only track beside a face track is passed over with a note, not a failure.
  ASSERT_TRUE(results[1]) << results[1].error();
  EXPECT_TRUE(results[1]->skipped);
  EXPECT_EQ(export_report_text(*results[1]), "b.ptk: 얼굴 표정이 없는 트랙이라 건너뛰었어요");
  EXPECT_FALSE(fs::exists(dir_ / "b_face_raw.anim"));
  // The log follows the order of the tracks: a headline for the written file, then its notes one
  // by one, then the skipped track. A skip is logged as info, not as a warning.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "info Unity .anim으로 내보냈어요: " + (dir_ / "a_face_raw.anim").string() + " (5 프레임)",
                             "info " + results[0]->notes[0],
                             "info " + results[0]->notes[1],
                             "info b.ptk: 얼굴 표정이 없는 트랙이라 건너뛰었어요",
                         }));
  // Alone, or with no track that has a face, it is the failure it always was.
  ASSERT_TRUE(test::write_manifest(dir_ / "B.ptks", {{"b", "b.ptk"}, {"b2", "b.ptk"}}));
  // Both entries name b.ptk, so no track in the manifest has a face. Whether a faceless track is
  // skipped or fails thus depends on the whole set, not on the track alone.
  const auto none = take_export_anim(dir_ / "B.ptks", "Face");
  ASSERT_EQ(none.size(), 2u);
  ASSERT_FALSE(none[0]);
  EXPECT_EQ(none[0].error(), "b.ptk: 얼굴 표정이 들어 있는 녹화를 골라 주세요");
  const std::string clip = testsupport::slurp(dir_ / "a_face_raw.anim");
  EXPECT_NE(clip.find("    path: \"Body/Face\"\n"), std::string::npos);
  // A separate Python loader reads the clip too, so the format is not judged by text search alone.
  auto run = test::run_command("python3 " + test::shell_quote(test::core_tool("anim_load.py")) + " " +
                               test::shell_quote((dir_ / "a_face_raw.anim").string()));
  EXPECT_EQ(run.status, 0) << run.out;

  // Both outcomes sit under "Ok" but differ in shape: a written file is an object with path,
  // frames and notes, while a skipped track is a plain string. Code that reads this value has to
  // handle both.
  EXPECT_EQ(base::json::to_compact(export_result_to_value(results)),
            R"([{"Ok":{"path":")" + (dir_ / "a_face_raw.anim").string() + R"(","frames":5,"notes":[")" +
                results[0]->notes[0] + R"(",")" + results[0]->notes[1] +
                R"("]}},{"Ok":"b.ptk: 얼굴 표정이 없는 트랙이라 건너뛰었어요"}])");
}

TEST_F(Takes, FbxRunnerExportsEachTrackFileAndLogsEachOutcome) {
  ASSERT_TRUE(test::write_take(dir_ / "a.ptk", 7, true, {"jawOpen"}));
  ASSERT_TRUE(test::write_manifest(dir_ / "T.ptks", {{"a", "a.ptk"}, {"b", "b.ptk"}}));
  LogCapture log;
  // nullopt means no character file is given, so the output is named after the take alone.
  const auto results = take_export_fbx(dir_ / "T.ptks", std::nullopt);
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0]) << results[0].error();
  EXPECT_EQ(results[0]->path, (dir_ / "a.fbx").string());
  EXPECT_EQ(results[0]->frames, 7u);
  const std::string face = "얼굴 표정은 넣지 않았어요. 캐릭터 FBX에 적용하거나 Unity .anim으로 따로 내보내 주세요";
  EXPECT_EQ(results[0]->notes, std::vector<std::string>{face});
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().rfind("b.ptk: 녹화를 읽지 못했어요: ", 0), 0u) << results[1].error();
  // Three lines are expected from two tracks: the headline and the note of a, then the warning for
  // b. The size is asserted first because the lines are read by index.
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "info FBX로 내보냈어요: " + (dir_ / "a.fbx").string() + " (7 프레임)");
  EXPECT_EQ(lines[1], "info " + face);
  // The warning names the take file ("b.ptk") and gives the same reason.
  EXPECT_EQ(lines[2], "warn FBX로 내보내지 못했어요 (b.ptk)" + results[1].error().substr(std::string("b.ptk").size()));
  // An outside reader opens the file, so a mistake in the FBX structure is not hidden by checking
  // it with the exporter's own code.
  auto assimp = test::run_command("assimp info " + test::shell_quote((dir_ / "a.fbx").string()));
  EXPECT_EQ(assimp.status, 0) << assimp.out;
  EXPECT_NE(assimp.out.find("Animation Channels: 2\n"), std::string::npos) << assimp.out;

  // An unfinished take is named without its ".ptk" ending; a character file that is not there is
  // named with the reason.
  ASSERT_TRUE(test::write_take(dir_ / "r.ptk", 3, false));
  const auto raw = take_export_fbx(dir_ / "r.ptk.raw", std::nullopt);
  ASSERT_EQ(raw.size(), 1u);
  ASSERT_TRUE(raw[0]) << raw[0].error();
  EXPECT_EQ(raw[0]->path, (dir_ / "r.fbx").string());
  // c.fbx was never written. The error starts with the take's file name but gives the character's
  // full path, so the reader can tell which of the two inputs is at fault.
  const auto character = take_export_fbx(dir_ / "r.ptk.raw", dir_ / "c.fbx");
  ASSERT_EQ(character.size(), 1u);
  EXPECT_EQ(character[0].error(),
            "r.ptk.raw: 캐릭터 FBX " + (dir_ / "c.fbx").string() + "을(를) 읽지 못했어요: 파일이 없어요");
  // The failed character export must not leave a file under this name either.
  EXPECT_FALSE(fs::exists(dir_ / "r_retargeted.fbx"));
}

// A recording killed before its first write leaves working files holding only their header: no
// take to play or export, so not offered as one; the files stay where they are.
TEST_F(Takes, WorkingFilesWithoutAFrameAreNoTakes) {
  const fs::path killed = dir_ / "killed";
  fs::create_directories(killed);
  ASSERT_TRUE(test::write_take(killed / "A_1.ptk", 0, false));
  ASSERT_TRUE(test::write_take(killed / "B_2.ptk", 4, false));
  ASSERT_TRUE(test::write_take(dir_ / "early.ptk", 0, false));
  // B_2 alone needs a fixed time, since it alone is expected in the list. The two files with no
  // frames are left out whether they lie in a subfolder or in the root.
  set_mtime(killed / "B_2.ptk.raw", 100);
  EXPECT_EQ(describe(takes_scan(dir_), dir_), (std::vector<std::string>{"recovered B_2 killed/B_2.ptk 100"}));
  EXPECT_TRUE(fs::exists(killed / "A_1.ptk.raw"));
  EXPECT_TRUE(fs::exists(dir_ / "early.ptk.raw"));
  // Named all the same, it is refused with the reason.
  const auto bvh = take_export_bvh(killed / "A_1.ptk.raw");
  ASSERT_EQ(bvh.size(), 1u);
  EXPECT_EQ(bvh[0].error(), (killed / "A_1.ptk.raw").string() + ": 테이크에 프레임이 하나도 없어요");
}

// Stretches a take lost on a full disk stay with it: the list shows them per track, and every
// export of the track says which stretch holds no data.
TEST_F(Takes, LostStretchesShowInTheListAndInEveryExport) {
  const fs::path take = dir_ / "Full";
  fs::create_directories(take);
  ASSERT_TRUE(test::write_take(take / "a.ptk", 40, true, {"jawOpen"}));
  ASSERT_TRUE(test::write_take(take / "b.ptk", 40, true, {"jawOpen"}));
  core::TakeManifest m{"S", "2026-01-02T03:04:05Z", 5000.0, {}};
  // Each stretch is start, end and number of lost frames, with times in milliseconds. The second
  // starts and ends at 3000.0 with one frame, which covers the case of a single lost frame.
  m.tracks.push_back(core::ManifestTrack{1, "A", "a.ptk", std::nullopt, {{250.0, 2650.0, 145}, {3000.0, 3000.0, 1}}});
  m.tracks.push_back(core::ManifestTrack{2, "B", "b.ptk", std::nullopt, {}});
  ASSERT_TRUE(core::take_manifest_save(take / "Full.ptks", m));

  const auto list = takes_scan(dir_);
  ASSERT_EQ(list.size(), 1u);
  // The list holds one entry per stretch, not per track: A gives two, and B, which lost nothing,
  // gives none.
  ASSERT_EQ(list[0].lost.size(), 2u);
  EXPECT_EQ(list[0].lost[0].track, "A");
  EXPECT_EQ(list[0].lost[0].span, m.tracks[0].lost[0]);
  // The count is the sum over the stretches, 145 + 1 = 146. Times are shown in seconds with three
  // decimals, so 250.0 ms becomes 0.250, and a stretch whose ends are equal is shown as one time,
  // 3.000.
  EXPECT_EQ(take_lost_text(list[0].lost), "프레임 146개가 빠졌어요: A 0.250초~2.650초, 3.000초");
  EXPECT_EQ(base::json::to_compact(take_lost_to_value(list[0].lost)),
            R"([{"track":"A","from_ms":250.0,"to_ms":2650.0,"frames":145},)"
            R"({"track":"A","from_ms":3000.0,"to_ms":3000.0,"frames":1}])");

  const std::string note =
      "a.ptk: 데이터가 없는 구간이 있어요: 0.250초~2.650초, 3.000초 (프레임 146개가 저장되지 못했어요)";
  const auto bvh = take_export_bvh(take / "Full.ptks");
  const auto fbx = take_export_fbx(take / "Full.ptks", std::nullopt);
  const auto anim = take_export_anim(take / "Full.ptks", "Face");
  // The list holds pointers, so the results are not copied, and it compiles only while the three
  // runners return the same type.
  for (const auto* results : {&bvh, &fbx, &anim}) {
    ASSERT_EQ(results->size(), 2u);
    ASSERT_TRUE((*results)[0]) << (*results)[0].error();
    ASSERT_TRUE((*results)[1]) << (*results)[1].error();
    const auto& notes = (*results)[0]->notes;
    // The note is counted rather than the whole list compared, because the runners add different
    // notes of their own. It must appear once for a and not at all for b.
    EXPECT_EQ(std::count(notes.begin(), notes.end(), note), 1) << (*results)[0]->path;
    EXPECT_EQ(std::count((*results)[1]->notes.begin(), (*results)[1]->notes.end(), note), 0);
  }
  // The track file chosen on its own carries the same note.
  const auto single = take_export_bvh(take / "a.ptk");
  // write_take was told nothing of the lost stretches, so the note must come from the manifest
  // lying beside a.ptk, even though that manifest was not the file chosen.
  ASSERT_EQ(single.size(), 1u);
  ASSERT_TRUE(single[0]) << single[0].error();
  EXPECT_EQ(
      export_report_text(*single[0]),
      (take / "a.bvh").string() +
          " (40 프레임) · 얼굴 표정은 넣지 않았어요. 캐릭터 FBX에 적용하거나 Unity .anim으로 따로 내보내 주세요 · " +
          note);
}

TEST(TakesValues, SavedTake) {
  EXPECT_EQ(base::json::to_compact(saved_take_to_command_value(std::nullopt)), "null");
  core::SavedTake saved;
  saved.folder = "/rec/Take01";
  saved.files = {"/rec/Take01/a.ptk", "/rec/Take01/b.ptk"};
  saved.errors = {"x: 오류"};
  saved.manifest = "/rec/Take01/Take01.ptks";
  // The value gives the number of files, not their paths, and the manifest path is not passed on.
  // lost_frames is left out here, where none were set.
  EXPECT_EQ(base::json::to_compact(saved_take_to_command_value(saved)),
            R"({"folder":"/rec/Take01","files":2,"errors":["x: 오류"]})");
  // Frames lost on the way are counted where the page looks.
  saved.lost_frames = 42;
  EXPECT_EQ(base::json::to_compact(saved_take_to_command_value(saved)),
            R"({"folder":"/rec/Take01","files":2,"errors":["x: 오류"],"lost_frames":42})");

  // Not a single frame anywhere: said in words. Frames left in a working file are not nothing.
  core::SavedTake empty;
  // No files, no errors and no unfinished files: this is the state in which the message is added.
  empty.folder = "/rec/Take02";
  EXPECT_EQ(
      base::json::to_compact(saved_take_to_command_value(empty)),
      R"({"folder":"/rec/Take02","files":0,"errors":[],"message":")" + std::string(core::kNothingRecorded) + R"("})");
  empty.unfinished = {"/rec/Take02/a.ptk.raw"};
  empty.errors = {"a.ptk: 실패"};
  // The file count is still 0, but with a working file left and an error to show, the message is
  // gone. The path of the unfinished file is not part of the value.
  EXPECT_EQ(base::json::to_compact(saved_take_to_command_value(empty)),
            R"({"folder":"/rec/Take02","files":0,"errors":["a.ptk: 실패"]})");
}

}  // namespace
}  // namespace plimo::app

// Finding the runtime folder and its tools, readiness and the folder swap.
#include "plimo/facecam/runtime_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plimo/facecam/runtime_install.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::facecam {
namespace {

namespace fs = std::filesystem;

// Builds the smallest folder that counts as complete: the library and each listed model, all with
// some dummy content. An empty version writes no version.txt. A second call puts missing files
// back and leaves unrelated ones alone, which the tests use to repair a folder.
void make_runtime(const fs::path& dir, std::string_view version = "") {
  testsupport::write_file(dir, "ort/libonnxruntime.so.1", "lib");
  for (std::string_view m : kModelFiles) testsupport::write_file(dir / "models", m, "model");
  if (!version.empty()) testsupport::write_file(dir, "version.txt", version);
}

// Makes a tool that the search accepts; the executable bit matters, since tool_path_in passes over
// a plain file of the right name.
void make_tool(const fs::path& dir, std::string_view name) {
  const fs::path p = testsupport::write_file(dir, name, "#!/bin/sh\n");
  fs::permissions(p, fs::perms::owner_all);
}

using RuntimeDirTest = testsupport::TempDirTest;

TEST_F(RuntimeDirTest, CompleteFolderNeedsLibraryAndFourNonEmptyModels) {
  const fs::path rt = dir_ / "facecam";
  EXPECT_FALSE(runtime_folder_complete(rt));
  make_runtime(rt);
  EXPECT_TRUE(runtime_folder_complete(rt));
  // One way to damage a complete folder. The closures hold the paths by reference and run only
  // after the loop has rebuilt the folder.
  struct Spoil {
    std::string what;
    std::function<void()> spoil;
  };
  const Spoil spoils[] = {
      {"no library", [&] { fs::remove(rt / kOrtLibrary); }},
      {"empty library", [&] { testsupport::write_file(rt, kOrtLibrary, ""); }},
      {"three models", [&] { fs::remove(rt / "models/sface.onnx"); }},
      {"empty model", [&] { testsupport::write_file(rt / "models", "yunet.onnx", ""); }},
      {"model is a folder",
       [&] {
         // The name still exists afterwards, so a check for existence alone would wrongly accept
         // it.
         fs::remove(rt / "models/face_blendshapes.onnx");
         fs::create_directory(rt / "models/face_blendshapes.onnx");
       }},
      {"model is a link",
       [&] {
         // The link leads to a regular file with content, so a check that follows links would see
         // nothing wrong.
         const fs::path elsewhere = testsupport::write_file(dir_, "elsewhere.onnx", "x");
         fs::remove(rt / "models/face_landmarks_detector.onnx");
         fs::create_symlink(elsewhere, rt / "models/face_landmarks_detector.onnx");
       }},
  };
  for (const auto& s : spoils) {
    // Starts from nothing, so each damage is tested alone. Writing over the link or the folder of
    // an earlier case would not bring a regular model file back.
    fs::remove_all(rt);
    make_runtime(rt);
    s.spoil();
    EXPECT_FALSE(runtime_folder_complete(rt)) << s.what;
  }
}

TEST_F(RuntimeDirTest, FirstCompleteCandidateWins) {
  const fs::path a = dir_ / "a" / "facecam";
  const fs::path b = dir_ / "b" / "facecam";
  make_runtime(b);
  make_runtime(a);
  // Candidate a comes first in the list but lacks one model, so the search has to go on to b; once
  // a is repaired, order decides again.
  fs::remove(a / "models/sface.onnx");
  const std::vector<fs::path> cands = {a, b};
  EXPECT_EQ(runtime_dir_among(cands), b);
  make_runtime(a);
  EXPECT_EQ(runtime_dir_among(cands), a);
  EXPECT_EQ(runtime_dir_among({}), std::nullopt);
}

TEST_F(RuntimeDirTest, CandidatesNeverIncludeTheWorkingFolder) {
  // The working folder belongs to the whole process. It is put back before the checks, so that a
  // failing one cannot leave later tests inside the temporary folder.
  const fs::path cwd = fs::current_path();
  // A complete runtime serves as bait: it would be found if the working folder were searched.
  make_runtime(dir_ / "facecam");
  fs::current_path(dir_);
  const auto cands = runtime_candidates();
  const auto found = runtime_dir();
  fs::current_path(cwd);
  for (const auto& c : cands) {
    EXPECT_TRUE(c.is_absolute()) << c;
    EXPECT_NE(c, dir_ / "facecam");
  }
  // A runtime installed on the machine may be found here, so the test only rules out the bait, in
  // its absolute and its relative spelling.
  if (found) {
    EXPECT_NE(*found, dir_ / "facecam");
    EXPECT_NE(*found, fs::path("facecam"));
  }
}

TEST_F(RuntimeDirTest, ToolsOnlyFromTheRuntimeOrAbsolutePathEntries) {
  const fs::path rt = dir_ / "rt";
  const fs::path bin1 = dir_ / "bin1";
  const fs::path bin2 = dir_ / "bin2";
  make_tool(bin2, "ffmpeg");
  // The first PATH entry holds the right name without the executable bit, so the search must pass
  // over it and take the one in bin2.
  testsupport::write_file(bin1, "ffmpeg", "not executable");
  const std::string path = bin1.string() + ":" + bin2.string();
  EXPECT_EQ(tool_path_in("ffmpeg", std::nullopt, path), bin2 / "ffmpeg");
  make_tool(rt, "ffmpeg");
  // With a runtime given, its own tool comes before PATH, where bin2 still offers one.
  EXPECT_EQ(tool_path_in("ffmpeg", rt, path), rt / "ffmpeg");
  EXPECT_EQ(tool_path_in("ffprobe", rt, path), std::nullopt);

  // Relative and empty entries mean the working folder: never searched.
  const fs::path cwd = fs::current_path();
  make_tool(dir_, "ffprobe");
  make_tool(dir_ / "rel", "ffprobe");
  fs::current_path(dir_);
  EXPECT_EQ(tool_path_in("ffprobe", std::nullopt, ""), std::nullopt);
  // This splits into an empty entry, "rel" and ".", and with dir_ as the working folder each of
  // them would lead to an ffprobe made above.
  EXPECT_EQ(tool_path_in("ffprobe", std::nullopt, ":rel:."), std::nullopt);
  EXPECT_EQ(tool_path_in("ffprobe", std::nullopt, "::" + bin2.string()), std::nullopt);
  fs::current_path(cwd);
  EXPECT_EQ(tool_path_in("../ffmpeg", std::nullopt, bin2.string()), std::nullopt);
}

class InstallTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    data_ = dir_ / "data";
    fs::create_directories(data_);
  }
  // Stands for the application's data folder: "facecam" is the installed runtime, "facecam.next"
  // the one waiting, and "facecam.old" must not remain after a swap.
  fs::path data_;
};

TEST_F(InstallTest, SwapsTheWaitingRuntimeIn) {
  make_runtime(data_ / "facecam", "2");
  // The marker is absent from the new runtime, so its disappearance shows that the folder was
  // replaced as a whole and not merged.
  testsupport::write_file(data_ / "facecam", "old-marker", "old");
  make_runtime(data_ / "facecam.next", "3");
  // A leftover with content must not block the swap: a folder cannot be renamed onto one that is
  // not empty.
  fs::create_directories(data_ / "facecam.old" / "left");
  runtime_install(data_, true);
  EXPECT_EQ(testsupport::slurp(data_ / "facecam/version.txt"), "3");
  EXPECT_FALSE(fs::exists(data_ / "facecam/old-marker"));
  EXPECT_FALSE(fs::exists(data_ / "facecam.next"));
  EXPECT_FALSE(fs::exists(data_ / "facecam.old"));
}

TEST_F(InstallTest, StagesWhileTheRuntimeIsInUse) {
  make_runtime(data_ / "facecam", "2");
  make_runtime(data_ / "facecam.next", "3");
  // With false the installed runtime stays and the waiting one is kept untouched, so the later
  // call with true can still swap it in.
  runtime_install(data_, false);
  EXPECT_EQ(testsupport::slurp(data_ / "facecam/version.txt"), "2");
  EXPECT_EQ(testsupport::slurp(data_ / "facecam.next/version.txt"), "3");
  runtime_install(data_, true);
  EXPECT_EQ(testsupport::slurp(data_ / "facecam/version.txt"), "3");
}

TEST_F(InstallTest, NeedsARegularVersionFileInTheWaitingRuntime) {
  make_runtime(data_ / "facecam", "2");
  // Made without a version file, so that a folder can take that name here, and later a link.
  make_runtime(data_ / "facecam.next");
  fs::create_directory(data_ / "facecam.next/version.txt");
  runtime_install(data_, true);
  EXPECT_EQ(testsupport::slurp(data_ / "facecam/version.txt"), "2");
  fs::remove(data_ / "facecam.next/version.txt");
  // The link leads to a valid "3", so only the kind of file can be the reason for the refusal.
  const fs::path v = testsupport::write_file(dir_, "v.txt", "3");
  fs::create_symlink(v, data_ / "facecam.next/version.txt");
  runtime_install(data_, true);
  EXPECT_EQ(testsupport::slurp(data_ / "facecam/version.txt"), "2");
}

TEST_F(InstallTest, ReadyNeedsAVersionOfAtLeastTwo) {
  set_runtime_home(data_ / "facecam");
  // The home is state of the whole process and may already be set; the paths below would then not
  // be the ones examined, so the test is skipped.
  if (runtime_home() != data_ / "facecam") GTEST_SKIP() << "the runtime home was set by an earlier test";
  EXPECT_FALSE(runtime_ready(data_));
  make_runtime(data_ / "facecam");
  // Surrounding whitespace and a plus sign are accepted. 4294967295 is the largest unsigned 32-bit
  // value; one more does not fit and counts as not ready, as do text and a negative number.
  const std::pair<std::string_view, bool> cases[] = {{"", false},          {"0", false},          {"1", false},
                                                     {"2", true},          {" +7\n", true},       {"x", false},
                                                     {"4294967295", true}, {"4294967296", false}, {"-3", false}};
  EXPECT_FALSE(runtime_ready(data_)) << "no version file";
  for (const auto& [text, ready] : cases) {
    testsupport::write_file(data_ / "facecam", "version.txt", text);
    EXPECT_EQ(runtime_ready(data_), ready) << "'" << text << "'";
  }
  // What the user interface shows: "ready" while a ready runtime is there and nothing downloads.
  runtime_status_reset();
  testsupport::write_file(data_ / "facecam", "version.txt", "2");
  EXPECT_EQ(runtime_status_report(), (RuntimeStatus{"ready", 0, 0, std::nullopt, std::nullopt}));
  // The stored status still says "missing"; the report above works out "ready" from the folder
  // itself.
  EXPECT_EQ(runtime_status().phase, "missing");
  fs::remove(data_ / "facecam/models/yunet.onnx");
  EXPECT_FALSE(runtime_ready(data_));
  EXPECT_EQ(runtime_status_report(), (RuntimeStatus{"missing", 0, 0, std::nullopt, std::nullopt}));
  // An empty model file is no model: not installed.
  testsupport::write_file(data_ / "facecam/models", "yunet.onnx", "");
  EXPECT_FALSE(runtime_ready(data_));
  EXPECT_EQ(runtime_status_report(), (RuntimeStatus{"missing", 0, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(runtime_unusable_text(),
            "얼굴 추적 파일이 아직 설치되지 않았어요. 씬이 열려 있으면 인터넷에서 저절로 내려받아요");

  // A model the library refused: not ready while that file is in place, named in the report, and
  // a runtime waiting in facecam.next is said to need a restart.
  testsupport::write_file(data_ / "facecam/models", "yunet.onnx", "garbage");
  // The content is not parsed here: any non-empty file passes, and only the mark set next makes
  // the runtime unusable.
  EXPECT_TRUE(runtime_ready(data_));
  EXPECT_FALSE(runtime_unusable_text());
  runtime_mark_broken(data_ / "facecam/models/yunet.onnx", "Protobuf parsing failed.");
  EXPECT_FALSE(runtime_ready(data_));
  const std::string broken = "얼굴 추적 모델 파일이 손상됐어요: yunet.onnx (Protobuf parsing failed.)";
  EXPECT_EQ(runtime_status_report(), (RuntimeStatus{"error", 0, 0, broken, std::nullopt}));
  EXPECT_EQ(runtime_unusable_text(), broken);
  EXPECT_FALSE(runtime_next_waiting(data_));
  make_runtime(data_ / "facecam.next", "3");
  EXPECT_TRUE(runtime_next_waiting(data_));
  // The report joins two sentences: the broken model's text, then a note that the newly received
  // files take effect when the app is restarted.
  EXPECT_EQ(runtime_status_report(),
            (RuntimeStatus{"error", 0, 0, broken + " · 새로 받은 파일은 앱을 다시 켜면 적용돼요", std::nullopt}));
  // Swapped in, the marked file is gone: ready.
  runtime_install(data_, true);
  // The new model lies at the same path as the marked one, so the mark must not hold for the path
  // alone.
  EXPECT_FALSE(runtime_broken_text());
  EXPECT_TRUE(runtime_ready(data_));
  EXPECT_EQ(runtime_status_report(), (RuntimeStatus{"ready", 0, 0, std::nullopt, std::nullopt}));
  // The status outlives this test within the process, so it is cleared for the tests that follow.
  runtime_status_reset();
}

}  // namespace
}  // namespace plimo::facecam

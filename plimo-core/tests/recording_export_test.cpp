// What the exports share: the take's stem and the default output paths, the same-file test, and
// the output that reaches its name only when it is complete.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "plimo/core/recording/bvh.hpp"
#include "plimo/core/recording/export.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "support/take_fixtures.hpp"

namespace plimo::core {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDirTest;

// Counts direct entries only, without descending. A leftover temporary would raise the count,
// which is why tests compare it with the number of files they made themselves.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// At most one take suffix comes off, in any case: either .ptk or .ptk.raw. So a.ptk.ptk keeps its
// inner .ptk, and x.ptk.raw.raw ends in neither form and stays whole. A byte that is not UTF-8
// becomes the three bytes of U+FFFD.
TEST(RecordingExportPaths, TakeStem) {
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {"Take01.ptk", "Take01"},
      {"rec/Take01.PTK.raw", "Take01"},
      {"a.ptk.ptk", "a.ptk"},
      {"clip.bvh", "clip.bvh"},
      {".ptk", ""},
      {"dir/", ""},
      {"", ""},
      {"X.Ptk.RAW", "X"},
      {"x.ptk.raw.raw", "x.ptk.raw.raw"},
      {"Take \xff.ptk", "Take \xef\xbf\xbd"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(take_stem(path), want) << path;
}

// The FBX and face paths drop .ptk.raw as one suffix, but the BVH path replaces just the last
// extension. Take01.ptk and Take01.ptk.raw therefore share Take01.fbx, while their BVH files are
// Take01.bvh and Take01.ptk.bvh.
TEST(RecordingExportPaths, OutputPathsBesideTheTake) {
  EXPECT_EQ(export_output_path("/rec/Take01.ptk.raw", "_face_raw.anim"), fs::path("/rec/Take01_face_raw.anim"));
  EXPECT_EQ(export_output_path("Take01.ptk", "_face_raw.anim"), fs::path("Take01_face_raw.anim"));
  EXPECT_EQ(fbx_export_path("/rec/Take01.ptk", false), fs::path("/rec/Take01.fbx"));
  EXPECT_EQ(fbx_export_path("/rec/Take01.ptk", true), fs::path("/rec/Take01_retargeted.fbx"));
  EXPECT_EQ(fbx_export_path("/rec/Take01.ptk.raw", false), fs::path("/rec/Take01.fbx"));
  EXPECT_EQ(fbx_export_path("/rec/X.PTK", false), fs::path("/rec/X.fbx"));
  EXPECT_EQ(bvh_export_path("/rec/Take01.ptk"), fs::path("/rec/Take01.bvh"));
  EXPECT_EQ(bvh_export_path("/rec/Take01.ptk.raw"), fs::path("/rec/Take01.ptk.bvh"));
  EXPECT_EQ(bvh_export_path("/rec/X.PTK"), fs::path("/rec/X.bvh"));
  EXPECT_EQ(bvh_export_path("/rec/Take01"), fs::path("/rec/Take01.bvh"));
}

class RecordingExportFiles : public TempDirTest {};

TEST_F(RecordingExportFiles, SameFilePath) {
  const fs::path take = write("Take01.ptk", "x");
  fs::create_directories(dir_ / "sub");
  fs::create_symlink(take, dir_ / "link.ptk");
  const fs::path relative = fs::relative(take, fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  EXPECT_TRUE(same_file_path(take, take));
  // On a case-sensitive filesystem this spelling names no file, yet it must still match, so the
  // comparison cannot rest on the filesystem alone.
  EXPECT_TRUE(same_file_path(take, dir_ / "TAKE01.ptk"));  // spellings that differ in case
  EXPECT_TRUE(same_file_path(take, relative));
  // The system resolves ".." only through a folder that exists, which is why sub was created
  // above.
  EXPECT_TRUE(same_file_path(take, dir_ / "sub" / ".." / "Take01.ptk"));
  EXPECT_TRUE(same_file_path(take, dir_ / "link.ptk"));
  EXPECT_FALSE(same_file_path(take, dir_ / "Take01.bvh"));
  // A path that does not exist yet is compared through its absolute form.
  EXPECT_TRUE(same_file_path(dir_ / "new.bvh", dir_ / "New.BVH"));
  EXPECT_FALSE(same_file_path(dir_ / "new.bvh", take));
  // An empty path stays empty instead of turning into the current folder.
  EXPECT_EQ(fs_canonical_or_absolute(""), fs::path());
  EXPECT_EQ(fs_canonical_or_absolute("no-such-file.x"), fs::current_path() / "no-such-file.x");
}

// A known error code gets Korean words with the system's message in parentheses; io_error has no
// words of its own and shows the system's message alone.
TEST_F(RecordingExportFiles, WriteErrorTexts) {
  const fs::path out = "/rec/x.bvh";
  const std::vector<std::pair<std::error_code, std::string>> cases = {
      {std::make_error_code(std::errc::permission_denied), "이 폴더에 쓸 권한이 없어요"},
      {std::make_error_code(std::errc::read_only_file_system), "읽기 전용 위치예요"},
      {std::make_error_code(std::errc::no_such_file_or_directory), "저장할 폴더가 없어요"},
      {std::make_error_code(std::errc::no_space_on_device), "디스크 공간이 부족해요"},
      {std::error_code(platform::FileErrc::not_regular), "같은 이름으로 일반 파일이 아닌 것이 있어요"},
  };
  for (const auto& [ec, words] : cases) {
    EXPECT_EQ(export_write_error_text(out, ec), "/rec/x.bvh에 저장하지 못했어요: " + words + " (" + ec.message() + ")");
  }
  const auto other = std::make_error_code(std::errc::io_error);
  EXPECT_EQ(export_write_error_text(out, other), "/rec/x.bvh에 저장하지 못했어요: " + other.message());
}

TEST_F(RecordingExportFiles, OutputTakesItsNameOnlyOnCommit) {
  const fs::path target = write("out.txt", "old");
  {
    auto out = ExportOutput::create(target);
    ASSERT_TRUE(out);
    // A rename cannot cross filesystems, so the temporary has to sit in the target's own folder.
    EXPECT_EQ(out->temp_path().parent_path(), dir_);
    // About 209 KB in total, with a spill offered after each line, so the old target is checked
    // against a large unfinished output.
    for (int i = 0; i < 20000; ++i) {
      out->buf() += "line " + std::to_string(i) + "\n";
      out->spill();
    }
    EXPECT_TRUE(fs::exists(out->temp_path()));
    EXPECT_EQ(slurp(target), "old");
  }  // dropped without commit
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(entries(dir_), 1u);

  auto out = ExportOutput::create(target);
  ASSERT_TRUE(out);
  std::string want;
  out->buf() += "head\n";
  // This is 5, the length of "head\n"; the substr(5, len) below relies on it.
  const std::uint64_t from = out->offset();
  for (int i = 0; i < 30000; ++i) {
    out->buf() += "curve " + std::to_string(i) + "\n";
    out->spill();
  }
  const std::uint64_t len = out->offset() - from;
  out->buf() += "middle\n";
  // Copies bytes already produced to the end of the output. The range is about 349 KB and spill
  // ran throughout, so the result must be right wherever those bytes now are.
  out->repeat(from, len);
  out->buf() += "end\n";
  ASSERT_TRUE(out->commit());
  const std::string text = slurp(target);
  const std::string curves = text.substr(5, len);
  // The expected text reuses bytes cut from the file itself, so this proves that both copies
  // match; the next check pins how they begin.
  EXPECT_EQ(text, "head\n" + curves + "middle\n" + curves + "end\n");
  EXPECT_EQ(curves.substr(0, 8), "curve 0\n");
  EXPECT_EQ(entries(dir_), 1u);

  // An output without a target keeps its text in memory. "ab" repeated is "abab", "c" makes
  // "ababc", and three bytes from offset 1 are "bab", giving "ababcbab". Commit has no file to
  // name and still succeeds.
  ExportOutput memory;
  memory.buf() += "ab";
  memory.repeat(0, 2);
  memory.buf() += "c";
  memory.repeat(1, 3);
  EXPECT_EQ(memory.text(), "ababcbab");
  EXPECT_TRUE(memory.commit());
}

// The refusal comes from create, before any output is produced. Opening a FIFO for writing waits
// for a reader, so a target opened without checking its type would hang here. The two entries left
// are the folder and the FIFO.
TEST_F(RecordingExportFiles, TargetThatIsNotAFileIsRefused) {
  fs::create_directories(dir_ / "folder.bvh");
  const fs::path fifo = dir_ / "fifo.bvh";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& target : {dir_ / "folder.bvh", fifo}) {
    auto out = ExportOutput::create(target);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), std::error_code(platform::FileErrc::not_regular));
  }
  EXPECT_EQ(entries(dir_), 2u);
}

TEST_F(RecordingExportFiles, UnwritableFolderIsAClearError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  fs::create_directories(dir_ / "locked");
  // Without write permission no file can be created inside, while read and execute still let the
  // path be looked up.
  fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  const PtkTake take = test::TakeBuilder({"Hips"}).frame(0, std::vector<float>{0, 1, 0, 0, 0, 0, 1}).done();
  auto r = bvh_export(take, std::nullopt, dir_ / "locked" / "x.bvh");
  // Restored before the first ASSERT, which returns on failure and would otherwise leave a locked
  // folder behind.
  fs::permissions(dir_ / "locked", fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), (dir_ / "locked" / "x.bvh").string() +
                                  "에 저장하지 못했어요: 이 폴더에 쓸 권한이 없어요 (" +
                                  std::make_error_code(std::errc::permission_denied).message() + ")");
  EXPECT_EQ(entries(dir_ / "locked"), 0u);
}

// A disk that fills up half-way: the file size limit of a child process makes its writes fail
// after a few kilobytes.
TEST_F(RecordingExportFiles, WriteFailingHalfWayLeavesTheOldFileAndNoTemporary) {
  test::TakeBuilder b({"Hips", "Spine", "Chest"});
  // 2000 frames need little more than 8 bytes each to pass the 16384-byte limit set below.
  for (int f = 0; f < 2000; ++f) {
    const std::vector<float> body = {0, 1, 0, 0.1f, 0, 0, 0.99f, 0, 0.1f, 0, 0, 0, 0, 1, 0, 0.1f, 0, 0, 0, 0, 1};
    b.frame(f * 1000.0 / 60.0, body);
  }
  const PtkTake take = b.done();
  const fs::path target = write("out.bvh", "old content");
  // The limit holds for a whole process and an ordinary user cannot raise a lowered hard limit, so
  // it is set in a child and the test process keeps its own.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal ends the process. Ignored, it lets the write fail with EFBIG, which
    // the export can report.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{16384, 16384};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = bvh_export(take, std::nullopt, target);
    // Test failures recorded in the child would not reach the parent, so the outcome travels as
    // the exit status.
    const bool file_too_large = !r && r.error().kind == BvhError::Kind::WriteFailed &&
                                r.error().io == std::errc::file_too_large &&
                                r.error().text().find("파일이 너무 커요") != std::string::npos;
    ::_exit(file_too_large ? 0 : 1);
  }
  int status = 0;
  // Waiting first makes sure the child has finished its cleanup before the folder is inspected.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the export did not fail with the file size error";
  EXPECT_EQ(slurp(target), "old content");
  EXPECT_EQ(entries(dir_), 1u);
}

}  // namespace
}  // namespace plimo::core

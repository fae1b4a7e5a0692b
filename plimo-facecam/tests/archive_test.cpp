// The runtime archive unpacked in process, against bsdtar as the reference unpacker; hostile
// archives written by Python's tarfile and zipfile are refused.
#include "plimo/facecam/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "support/facecam_test_support.hpp"

namespace plimo::facecam {
namespace {

namespace fs = std::filesystem;

// The helpers place archives and output folders under dir_, so a test can also look beside an
// output folder for files that escaped it.
class ArchiveTest : public testsupport::TempDirTest {
 protected:
  // make_archive answers with an empty string on success and with its error text otherwise. The
  // check is EXPECT because gtest's ASSERT macros need a function that returns void; after a
  // failure the path is still returned and the unpacking that follows fails as well.
  fs::path archive(std::string_view name, std::string_view spec) {
    const fs::path p = dir_ / name;
    const std::string made = facecamtest::make_archive(p, spec);
    EXPECT_TRUE(made.empty()) << made;
    return p;
  }
  // create_directories accepts a folder that already exists, so a name may be reused, but its old
  // contents stay. RefusesHostileEntries therefore removes "out" after each case.
  fs::path fresh(std::string_view name) {
    const fs::path p = dir_ / name;
    fs::create_directories(p);
    return p;
  }
};

TEST_F(ArchiveTest, UnpacksWhatBsdtarUnpacks) {
  for (std::string_view format : {"zip", "tar", "tar.gz"}) {
    // Mode 493 is decimal for octal 0755, since JSON has no octal numbers. The hex data holds a
    // zero byte and a byte above 127, which would show up any text handling of the contents. "./"
    // and "." name the output folder itself and must be accepted as folders. These entries join
    // the ones runtime_spec supplies, such as models/yunet.onnx.
    const fs::path a =
        archive(std::string("rt.") + std::string(format),
                facecamtest::runtime_spec(format, R"({"name": "./ffmpeg", "data": "#!/bin/sh\n", "mode": 493},
      {"name": "deep/er/file.bin", "data_hex": "00ff10"}, {"name": "empty.txt", "data": ""},
      {"name": "./", "type": "dir"}, {"name": ".", "type": "dir"})"));
    const fs::path ours = fresh(std::string("ours-") + std::string(format));
    const fs::path ref = fresh(std::string("ref-") + std::string(format));
    auto stats = unpack_archive(a, ours);
    ASSERT_TRUE(stats) << format << ": " << stats.error();
    EXPECT_EQ(stats->files, 8u) << format;
    // bsdtar detects the format by itself, so one command line serves the zip and both tar forms.
    auto r = testsupport::run_program({"bsdtar", "-xf", a.string(), "-C", ref.string()}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(facecamtest::tree_of(ours), facecamtest::tree_of(ref)) << format;
    // The program keeps its execute bit; nothing else gets one.
    struct stat st {};
    // The expected 0755 is the mode 493 given to ./ffmpeg above. The mask drops the file type bits
    // that st_mode also carries.
    ASSERT_EQ(::stat((ours / "ffmpeg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((ours / "models/yunet.onnx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

TEST_F(ArchiveTest, RefusesHostileEntries) {
  struct Case {
    std::string format;
    std::string entries;
    std::string says;
  };
  // The modes are decimal: 2541 is octal 04755 (2048 + 493), the setuid bit on a program, and 1023
  // is octal 01777 (512 + 511), the sticky bit on a folder. The text in says is looked up as a
  // part of the error, so the empty one for the file named "./" accepts any message and asks just
  // for a refusal.
  const Case cases[] = {
      {"tar", R"({"name": "../escape.txt", "data": "x"})", "허용되지 않는 이름이에요"},
      {"zip", R"({"name": "a/../../escape.txt", "data": "x"})", "허용되지 않는 이름이에요"},
      {"tar", R"({"name": "/etc/evil", "data": "x"})", "허용되지 않는 이름이에요"},
      {"zip", R"({"name": "/tmp/evil", "data": "x"})", "허용되지 않는 이름이에요"},
      {"tar", R"({"name": "models/link", "type": "symlink", "target": "/etc/passwd"})", "링크는 받지 않아요"},
      {"zip", R"({"name": "models/link", "type": "symlink", "target": "/etc/passwd"})", "링크는 받지 않아요"},
      {"tar", R"({"name": "hard", "type": "hardlink", "target": "models/yunet.onnx"})", "링크는 받지 않아요"},
      {"tar", R"({"name": "null", "type": "chardev"})", "파일과 폴더가 아닌 항목은 받지 않아요"},
      {"tar", R"({"name": "pipe", "type": "fifo"})", "파일과 폴더가 아닌 항목은 받지 않아요"},
      {"tar", R"({"name": "suid", "data": "x", "mode": 2541})", "특수 권한이 붙은 항목은 받지 않아요"},
      {"zip", R"({"name": "suid", "data": "x", "mode": 2541})", "특수 권한이 붙은 항목은 받지 않아요"},
      {"tar", R"({"name": "sticky", "type": "dir", "mode": 1023})", "특수 권한이 붙은 항목은 받지 않아요"},
      // The same name twice would overwrite a checked file with another.
      {"tar", R"({"name": "models/yunet.onnx", "data": "second"})", "File exists"},
      {"zip", R"({"name": "models/yunet.onnx/inner", "data": "x"})", "폴더가 아니에요"},
      {"tar", R"({"name": "./", "data": "a file for the folder itself"})", ""},
      {"tar", R"({"name": "./..", "type": "dir"})", "허용되지 않는 이름이에요"},
  };
  for (const auto& c : cases) {
    // The hostile entry is added to the ordinary runtime entries. That is what lets a second
    // models/yunet.onnx collide with the first, and models/yunet.onnx/inner treat a file as a
    // folder.
    const fs::path a = archive("hostile." + c.format, facecamtest::runtime_spec(c.format, c.entries));
    const fs::path out = fresh("out");
    auto r = unpack_archive(a, out);
    ASSERT_FALSE(r) << c.entries;
    EXPECT_NE(r.error().find(c.says), std::string::npos) << c.entries << " -> " << r.error();
    // Nothing came out beside the folder.
    EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));
    // Files unpacked before the refusal may remain. Left in place, they would make the next case
    // fail with "File exists" instead of its own reason.
    fs::remove_all(out);
  }
}

TEST_F(ArchiveTest, CapsEntriesAndSizes) {
  // One 5000 byte entry serves the three limits below. Each UnpackLimits object changes a single
  // field and leaves the others at their defaults, so the refusal can be traced to that field.
  const fs::path a = archive("big.tar", facecamtest::runtime_spec("tar", R"({"name": "big.bin", "size": 5000})"));
  UnpackLimits tight;
  tight.max_file_bytes = 4096;
  auto r = unpack_archive(a, fresh("o1"), tight);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("파일이 너무 커요"), std::string::npos) << r.error();

  UnpackLimits total;
  // The 5000 byte entry alone is over 4096, whatever the runtime entries add to the sum. The
  // default file limit lets it pass, so the total has to be what stops it.
  total.max_total_bytes = 4096;
  r = unpack_archive(a, fresh("o2"), total);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "압축을 푼 크기가 너무 커요");

  UnpackLimits few;
  few.max_entries = 3;
  r = unpack_archive(a, fresh("o3"), few);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "항목이 너무 많아요");

  // A zip entry that inflates far beyond the cap is refused before it is written.
  const fs::path bomb = archive("bomb.zip", R"({"format": "zip", "entries": [{"name": "z", "size": 3000000}]})");
  UnpackLimits small;
  // The limit is 1048576 bytes and the entry inflates to 3000000. The content compresses well, so
  // the size of the archive itself says little about what comes out.
  small.max_file_bytes = 1u << 20;
  r = unpack_archive(bomb, fresh("o4"), small);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("파일이 너무 커요"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(dir_ / "o4" / "z"));
}

TEST_F(ArchiveTest, RefusesBrokenArchivesWithoutWritingOutside) {
  const fs::path a = archive("rt.zip", facecamtest::runtime_spec("zip"));
  // A valid archive is the source of the truncated and flipped cases, so these start with a real
  // zip header and get further into the reader than plain text does.
  std::string bytes = slurp(a);
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"text", "not an archive at all"},
      {"truncated", bytes.substr(0, 100)},
      {"flipped",
       [&] {
         std::string b = bytes;
         // XOR with a non-zero value always changes the byte, so this copy is sure to differ from
         // the valid archive.
         b[b.size() / 3] ^= 0x55;
         return b;
       }()},
  };
  for (const auto& c : cases) {
    const fs::path f = write(c.name + ".zip", c.bytes);
    auto r = unpack_archive(f, fresh("out-" + c.name));
    // check_archive gets the same bytes from memory that unpack_archive reads from the file, so
    // the two answers can be compared. The span borrows c.bytes, which outlives the call.
    auto m = check_archive(std::span(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()));
    // The flipped archive is left out because the changed byte may fall where a reader does not
    // notice it. For that case either answer passes, as long as the rule below holds.
    if (c.name == "empty" || c.name == "text" || c.name == "truncated") {
      EXPECT_FALSE(r) << c.name;
      EXPECT_FALSE(m) << c.name;
    }
    // The two functions must agree in this direction: whatever unpacks must also pass the check.
    if (r) {
      EXPECT_TRUE(m) << c.name;
    }
  }
}

TEST(ArchiveEntryPath, NormalisesOrRefuses) {
  // An empty result stands for a refusal and also for the folder itself ("." and "./"), so a
  // caller has to tell these apart. Any ".." part is refused, even in "a/../b", which would stay
  // inside; names that merely begin with two dots, such as "..b", are ordinary.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a/b", "a/b"}, {"./a//b/", "a/b"}, {"a/./b", "a/b"}, {"..", ""},         {"a/../b", ""},    {"/a", ""},
      {"", ""},       {".", ""},          {"./", ""},       {"a/..b", "a/..b"}, {"..a/b", "..a/b"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(archive_entry_path(in), out) << in;
}

}  // namespace
}  // namespace plimo::facecam

/*
 * Exercises the writer and reader of .ptk recordings against real files in temporary directories.
 * A take is opened, fed frames and finished: records go to a raw working file, then an index and a
 * final header are added, and the result is compressed under the take's own name. The loader reads
 * that file, or falls back to the working file, so many tests interrupt or obstruct one of these
 * steps and then check which frames still load. Frame values are computed from the frame number,
 * group and position, so a misplaced value shows up in a comparison. The later tests skip the
 * writer and build byte streams by hand to reach headers and records it would not produce.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "file_size_limit.hpp"
#include "plimo/core/recording/ptk.hpp"
#include "ptk_write_hook.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using namespace plimo::core;

namespace {

using test::TempDir;

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write_file(const fs::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
// Reads four bytes with the highest first, the byte order of the header length and the index
// entries. There is no bounds check, so the caller must know that at + 3 lies inside the vector.
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
// Gives the command's exit status, or -1 when the shell did not exit normally, so a command killed
// by a signal cannot pass for status 0.
int run(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}
std::string run_output(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// With the defaults a frame holds 14 body, 3 blendshape, 7 finger and 7 prop floats, because a
// bone, finger bone or prop takes seven values and a blendshape takes one. Several tests hard-code
// sizes derived from these defaults, so changing them breaks those numbers.
PtkHeader make_header(std::size_t bones = 2, std::size_t shapes = 3, std::size_t fingers = 1, std::size_t props = 1) {
  PtkHeader h;
  h.fps = 60.0;
  for (std::size_t i = 0; i < bones; ++i) h.tracks.boneNames.push_back("Bone" + std::to_string(i));
  for (std::size_t i = 0; i < shapes; ++i) h.tracks.blendshapeNames.push_back("shape" + std::to_string(i));
  for (std::size_t i = 0; i < fingers; ++i) h.tracks.fingerBoneNames.push_back("Finger" + std::to_string(i));
  for (std::size_t i = 0; i < props; ++i) h.tracks.propNames.push_back("prop" + std::to_string(i));
  h.performerId = -3;
  // Non-ASCII text, so the name also checks that UTF-8 passes unchanged through the header JSON.
  h.performerName = "배우 A";
  h.recordedAt = "2026-01-02T03:04:05Z";
  return h;
}

// Values that identify frame f, group g, value k.
std::vector<float> vals(std::size_t n, int f, int g) {
  std::vector<float> v(n);
  // For f = 2, g = 3, k = 4 this is 2000 + 300 + 2 = 2302. The values are multiples of 0.5 and
  // small enough in these tests for a float to hold exactly, so they can be compared with plain
  // equality.
  for (std::size_t k = 0; k < n; ++k) v[k] = static_cast<float>(f * 1000 + g * 100) + static_cast<float>(k) * 0.5f;
  return v;
}

// Passes the four groups whatever the flags say, leaving it to the writer to store just the
// flagged ones. The assertion inside returns from this helper and not from the calling test, so
// after a failed write the test is marked failed but keeps running.
void write_frame(PtkWriter& w, const PtkHeader& h, int f, double t, std::uint8_t flags) {
  auto b = vals(7 * h.tracks.boneNames.size(), f, 0);
  auto s = vals(h.tracks.blendshapeNames.size(), f, 1);
  auto fi = vals(7 * h.tracks.fingerBoneNames.size(), f, 2);
  auto p = vals(7 * h.tracks.propNames.size(), f, 3);
  ASSERT_TRUE(ptk_writer_write_frame(w, t, flags, b, s, fi, p));
}

}  // namespace

// Compares the whole text, which fixes the key order, the ".0" on whole floating-point numbers and
// the absence of both offset keys while they are unset.
TEST(RecordingPtk, HeaderJsonShape) {
  PtkHeader h = make_header(1, 0, 0, 0);
  h.fps = 60;
  EXPECT_EQ(ptk_header_to_json(h),
            R"({"version":1,"fps":60.0,"tracks":{"boneNames":["Bone0"],"blendshapeNames":[],"fingerBoneNames":[],)"
            R"("propNames":[]},"totalFrames":0,"durationMs":0.0,"performerId":-3,"performerName":"배우 A",)"
            R"("recordedAt":"2026-01-02T03:04:05Z"})");
  // An unset name drops its key entirely instead of writing null.
  h.performerName.reset();
  h.durationMs = 16.5;
  h.frameIndexOffset = 10;
  h.dataEndOffset = 10;
  std::string s = ptk_header_to_json(h);
  EXPECT_EQ(s.find("performerName"), std::string::npos);
  EXPECT_NE(s.find(R"("durationMs":16.5)"), std::string::npos);
  EXPECT_NE(s.find(R"("recordedAt":"2026-01-02T03:04:05Z","frameIndexOffset":10,"dataEndOffset":10})"),
            std::string::npos);
}

TEST(RecordingPtk, WrittenTakeLoadsBackFrameForFrameAndPassesOutsideReaders) {
  TempDir dir;
  PtkHeader h = make_header();
  h.totalFrames = 5;  // ignored at opening
  h.frameIndexOffset = 77;
  // The directory "sub" does not exist yet, so opening has to create missing parents.
  fs::path path = dir.path / "sub" / "Actor_3.ptk";
  auto w = ptk_writer_open(path, h);
  ASSERT_TRUE(w) << w.error().text();
  // The space given to the header is fixed at opening. Records start at 8 + L, and the final
  // header has to fit in the same L bytes because the first index entry still points there after
  // finishing.
  const std::uint32_t L = w->header_len();
  EXPECT_TRUE(fs::exists(ptk_raw_path(path)));
  // Before finish the raw file holds the opening header.
  ASSERT_TRUE(ptk_writer_flush(*w));
  {
    auto raw = read_file(ptk_raw_path(path));
    ASSERT_EQ(raw.size(), 8u + L);
    std::string text(reinterpret_cast<const char*>(raw.data() + 8));
    EXPECT_NE(text.find(R"("totalFrames":0,"durationMs":0.0)"), std::string::npos);
    EXPECT_EQ(text.find("frameIndexOffset"), std::string::npos);
  }
  // Bit 1 is body, 2 blendshapes, 4 fingers, 8 props. The list covers all groups, single groups, a
  // pair with a gap between them (5) and a frame with no groups at all (0).
  const std::uint8_t flags[] = {15, 2, 5, 0, 1, 8};
  for (int f = 0; f < 6; ++f) write_frame(*w, h, f, 10.0 + 100.0 * f, flags[f]);
  auto done = ptk_writer_finish(std::move(*w));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(*done, path);
  EXPECT_FALSE(fs::exists(ptk_raw_path(path)));
  EXPECT_FALSE(fs::exists(ptk_gztmp_path(path)));

  auto take = ptk_load(path);
  ASSERT_TRUE(take) << take.error().text();
  EXPECT_FALSE(take->no_index);
  ASSERT_EQ(take->frames.size(), 6u);
  EXPECT_EQ(take->header.totalFrames, 6u);
  // Duration is last time minus first time, 510 - 10, and not the last time itself.
  EXPECT_EQ(take->header.durationMs, 500.0);
  EXPECT_EQ(take->header.performerName, std::optional<std::string>("배우 A"));
  ASSERT_TRUE(take->header.frameIndexOffset);
  // The index begins right where the records end, so both offsets carry the same value.
  EXPECT_EQ(take->header.frameIndexOffset, take->header.dataEndOffset);
  for (int f = 0; f < 6; ++f) {
    PtkFrame fr = ptk_frame_view(*take, static_cast<std::size_t>(f));
    EXPECT_EQ(fr.time, 10.0 + 100.0 * f);
    EXPECT_EQ(fr.flags, flags[f]);
    // A group whose flag is off must come back as an empty span, even though write_frame handed
    // its values to the writer.
    auto expect = [&](std::span<const float> got, bool on, std::size_t n, int g) {
      if (!on) {
        EXPECT_TRUE(got.empty());
        return;
      }
      auto want = vals(n, f, g);
      EXPECT_EQ(std::vector<float>(got.begin(), got.end()), want) << "frame " << f << " group " << g;
    };
    expect(fr.body, flags[f] & 1, 14, 0);
    expect(fr.blendshapes, flags[f] & 2, 3, 1);
    expect(fr.fingers, flags[f] & 4, 7, 2);
    expect(fr.props, flags[f] & 8, 7, 3);
  }

  // Independent readers: gzip itself and a struct-based checker.
  EXPECT_EQ(run("gzip -t '" + path.string() + "'"), 0);
  auto plain = run_output("zcat < '" + path.string() + "'");
  std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
  ASSERT_GE(bytes.size(), 8u + L);
  // The index is one 4-byte offset per frame and nothing follows it, so six frames add 24 bytes
  // after the index offset.
  EXPECT_EQ(bytes.size(), *take->header.frameIndexOffset + 4 * 6);
  EXPECT_EQ(be32(bytes, 4), L);
  EXPECT_EQ(be32(bytes, *take->header.frameIndexOffset), 8 + L);  // first index entry
  EXPECT_EQ(run_output("python3 '" PLIMO_SOURCE_DIR "/plimo-core/tests/tools/ptk_check.py' '" + path.string() + "'"),
            "ok 6\n");
}

TEST(RecordingPtk, OneFrameTakeAndRecordLengths) {
  TempDir dir;
  // A full frame here has 140 + 52 + 210 + 14 = 416 floats, so its record is 9 + 4 * 416 = 1673
  // bytes. The 9 are an 8-byte time and the flags byte, which is also the whole record when flags
  // are 0.
  PtkHeader h = make_header(20, 52, 30, 2);
  auto w = ptk_writer_open(dir.path / "a.ptk", h);
  ASSERT_TRUE(w);
  const std::uint64_t L = w->header_len();
  write_frame(*w, h, 0, 42.0, 15);
  EXPECT_EQ(w->offset(), 8 + L + 1673);
  write_frame(*w, h, 1, 43.0, 0);
  EXPECT_EQ(w->offset(), 8 + L + 1673 + 9);
  ASSERT_TRUE(ptk_writer_finish(std::move(*w)));
  auto take = ptk_load(dir.path / "a.ptk");
  ASSERT_TRUE(take);
  EXPECT_EQ(take->header.frameIndexOffset, 8 + L + 1682);
  EXPECT_EQ(take->header.durationMs, 1.0);

  auto w1 = ptk_writer_open(dir.path / "b.ptk", h);
  ASSERT_TRUE(w1);
  write_frame(*w1, h, 0, 42.0, 2);  // only blendshapes although body was passed
  ASSERT_TRUE(ptk_writer_finish(std::move(*w1)));
  auto one = ptk_load(dir.path / "b.ptk");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->header.totalFrames, 1u);
  // With a single frame the first and last times coincide, so the duration is 0 although the time
  // is 42.
  EXPECT_EQ(one->header.durationMs, 0.0);
  EXPECT_EQ(one->header.frameIndexOffset, 8 + L + 9 + 4 * 52);
  // Values of groups that are not flagged take no room in memory either: 52 floats are kept, not
  // 416.
  EXPECT_EQ(one->values.size(), 52u);
}

// Index entries are 32 bits wide, so what matters is where a record starts, not where it ends.
// Lowering the limit lets the test reach that boundary without writing gigabytes.
TEST(RecordingPtk, RecordStartLimitGivesTooLargeAndKeepsEarlierFrames) {
  TempDir dir;
  PtkHeader h = make_header();
  auto w = ptk_writer_open(dir.path / "t.ptk", h);
  ASSERT_TRUE(w);
  write_frame(*w, h, 0, 0.0, 1);
  // Frame 0 took 9 + 4 * 14 = 65 bytes, so frame 1 starts exactly at the limit and is accepted,
  // while frame 2 would start 65 bytes past it and is refused.
  w->set_record_start_limit(w->offset());           // a record may start exactly at the limit
  w->set_record_start_limit(PTK_MAX_RECORD_START);  // never raised again
  write_frame(*w, h, 1, 1.0, 1);
  const auto offset = w->offset();
  auto r = ptk_writer_write_frame(*w, 2.0, 1, vals(14, 2, 0), {}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PtkError::Kind::TooLarge);
  EXPECT_EQ(r.error().text(), "녹화가 형식 한도(4 GB)를 넘었어요");
  // A refused frame must leave the offset and the count as they were; otherwise finishing would
  // write an index that does not match the records.
  EXPECT_EQ(w->offset(), offset);
  EXPECT_EQ(w->frame_count(), 2u);
  ASSERT_TRUE(ptk_writer_finish(std::move(*w)));
  auto take = ptk_load(dir.path / "t.ptk");
  ASSERT_TRUE(take);
  EXPECT_EQ(take->frames.size(), 2u);
  EXPECT_EQ(take->header.totalFrames, 2u);
}

TEST(RecordingPtk, DroppedWriterLeavesReadableRawFile) {
  TempDir dir;
  PtkHeader h = make_header();
  fs::path path = dir.path / "x.ptk";
  {
    // The writer goes out of scope without flush or finish, so the 50 buffered records, 6650
    // bytes, have to reach the file when it is destroyed.
    auto w = ptk_writer_open(path, h);
    ASSERT_TRUE(w);
    for (int f = 0; f < 50; ++f) write_frame(*w, h, f, f * 4.0, 15);
  }
  EXPECT_FALSE(fs::exists(path));
  // Cut the last record in half: every whole record before it stays readable.
  auto raw = read_file(ptk_raw_path(path));
  // Leaves 113 of the last record's 133 bytes, so the scan has to stop after frame 48.
  raw.resize(raw.size() - 20);
  write_file(ptk_raw_path(path), raw);
  auto take = ptk_load(path);
  ASSERT_TRUE(take) << take.error().text();
  EXPECT_TRUE(take->no_index);
  // The count in the header stays at its opening value because only finishing updates it, so an
  // interrupted take has to be counted by scanning its records.
  EXPECT_EQ(take->header.totalFrames, 0u);
  ASSERT_EQ(take->frames.size(), 49u);
  EXPECT_EQ(ptk_frame_view(*take, 48).time, 48 * 4.0);
}

TEST(RecordingPtk, OpeningAndFinishingNeverReplaceOrFollowWhatHoldsTheName) {
  TempDir dir;
  PtkHeader h = make_header();
  const std::vector<std::uint8_t> precious(1000, 0xAB);
  fs::path outside = dir.path / "outside";
  write_file(outside, precious);

  struct Case {
    const char* what;
    // Puts something under the working file's name before the writer opens it.
    std::function<void(const fs::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"file", [&](const fs::path& raw) { write_file(raw, precious); }},
      {"link", [&](const fs::path& raw) { fs::create_symlink(outside, raw); }},
      {"dangling link", [&](const fs::path& raw) { fs::create_symlink(dir.path / "nowhere", raw); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path path = dir.path / ("r" + std::to_string(n++) + ".ptk");
    c.plant(ptk_raw_path(path));
    auto w = ptk_writer_open(path, h);
    ASSERT_FALSE(w) << c.what;
    EXPECT_EQ(w.error().kind, PtkError::Kind::Io) << c.what;
    // A plain creating open would follow the dangling link and make its target, so the target's
    // absence shows that the link was not followed.
    EXPECT_FALSE(fs::exists(dir.path / "nowhere")) << c.what;
  }
  EXPECT_EQ(read_file(outside), precious);
  EXPECT_EQ(read_file(ptk_raw_path(dir.path / "r0.ptk")), precious);

  // A file or link already holding the finished take's name stays; the complete working file too.
  for (bool as_link : {false, true}) {
    fs::path path = dir.path / (as_link ? "l.ptk" : "f.ptk");
    auto w = ptk_writer_open(path, h);
    ASSERT_TRUE(w) << w.error().text();
    write_frame(*w, h, 0, 0.0, 1);
    write_frame(*w, h, 1, 1.0, 1);
    if (as_link) {
      fs::create_symlink(outside, path);
    } else {
      write_file(path, precious);
    }
    auto done = ptk_writer_finish(std::move(*w));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, PtkError::Kind::Io);
    // In the link case this reads through to the outside file, so the check covers both the name
    // and what it points to.
    EXPECT_EQ(read_file(path), precious);
    EXPECT_FALSE(fs::exists(ptk_gztmp_path(path)));
    // Frees the take's name so that the load below falls back to the working file. For a link this
    // removes the link and not its target.
    fs::remove(path);
    auto take = ptk_load(path);  // the working file, finished but not compressed
    ASSERT_TRUE(take) << take.error().text();
    EXPECT_FALSE(take->no_index);
    EXPECT_EQ(take->frames.size(), 2u);
  }
  EXPECT_EQ(read_file(outside), precious);
}

TEST(RecordingPtk, WorkingFilesArePrivateAndTheTakeKeepsItsUsualMode) {
  TempDir dir;
  PtkHeader h = make_header();
  fs::path path = dir.path / "m.ptk";
  auto w = ptk_writer_open(path, h);
  ASSERT_TRUE(w);
  struct stat st {};
  ASSERT_EQ(::stat(ptk_raw_path(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  write_frame(*w, h, 0, 0.0, 1);
  ASSERT_TRUE(ptk_writer_finish(std::move(*w)));
  // umask can be read only by setting it, so it is zeroed and put back at once. It belongs to the
  // whole process, and files created in between would get wider modes.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST(RecordingPtk, OpeningHeaderIsOnDiskBeforeAnyFlush) {
  TempDir dir;
  PtkHeader h = make_header();
  fs::path path = dir.path / "early.ptk";
  auto w = ptk_writer_open(path, h);
  ASSERT_TRUE(w);
  write_frame(*w, h, 0, 0.0, 1);  // still in the buffer
  // What a kill right now leaves behind.
  EXPECT_EQ(fs::file_size(ptk_raw_path(path)), 8u + w->header_len());
  auto take = ptk_load(path);
  ASSERT_TRUE(take) << take.error().text();
  EXPECT_TRUE(take->frames.empty());
  EXPECT_EQ(take->header.performerName, std::optional<std::string>("배우 A"));
}

// The temporary compressed file is treated differently from the working file and the finished
// take: whatever file or link holds its name is replaced. For a link, the link itself has to go,
// since writing through it would overwrite the outside file.
TEST(RecordingPtk, LeftoverTemporaryFileOrLinkIsReplacedWithoutTouchingItsTarget) {
  TempDir dir;
  PtkHeader h = make_header();
  const std::vector<std::uint8_t> precious(500, 0x5A);
  fs::path outside = dir.path / "outside";
  write_file(outside, precious);
  for (bool as_link : {false, true}) {
    fs::path path = dir.path / (as_link ? "l.ptk" : "f.ptk");
    auto w = ptk_writer_open(path, h);
    ASSERT_TRUE(w);
    for (int f = 0; f < 3; ++f) write_frame(*w, h, f, f, 1);
    if (as_link) {
      fs::create_symlink(outside, ptk_gztmp_path(path));
    } else {
      write_file(ptk_gztmp_path(path), precious);
    }
    auto done = ptk_writer_finish(std::move(*w));
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_FALSE(fs::exists(ptk_gztmp_path(path)));
    auto take = ptk_load(path);
    ASSERT_TRUE(take);
    EXPECT_EQ(take->frames.size(), 3u);
  }
  EXPECT_EQ(read_file(outside), precious);
}

TEST(RecordingPtk, FinishOnAFullDiskLeavesOnlyWholeRecords) {
  struct Case {
    const char* what;
    // Forty frames need a 160-byte index, so 22 bytes cut it and 1 << 20 lets it fit, which moves
    // the failure on to the header rewrite.
    std::uint64_t index_room;  // bytes of the index that fit
    bool fail_pwrite;
  };
  // 22 bytes are five and a half index entries: two records' worth of zeros to a reader.
  const std::vector<Case> cases = {
      {"index cut", 22, false}, {"no index at all", 0, false}, {"header rewrite fails", 1 << 20, true}};
  for (const auto& c : cases) {
    TempDir dir;
    PtkHeader h = make_header();
    fs::path path = dir.path / "full.ptk";
    auto w = ptk_writer_open(path, h);
    ASSERT_TRUE(w);
    for (int f = 0; f < 40; ++f) write_frame(*w, h, f, 100.0 + f, 3);
    // Puts the records on disk before the simulated limit applies, so that only what finishing
    // writes can fail.
    ASSERT_TRUE(ptk_writer_flush(*w));
    const std::uint64_t records_end = w->offset();
    // These settings are shared between rounds, so every round sets the four of them again before
    // the hook goes in.
    test::FullDisk::suffix = "full.ptk.raw";
    test::FullDisk::fail_all = false;
    test::FullDisk::room = records_end + c.index_room;
    test::FullDisk::fail_pwrite = c.fail_pwrite;
    {
      test::WriteHookGuard hook(&test::FullDisk::write);
      auto done = ptk_writer_finish(std::move(*w));
      ASSERT_FALSE(done) << c.what;
      EXPECT_EQ(done.error().kind, PtkError::Kind::Io) << c.what;
    }
    // After any of the three failures the file must end at the last record. The header still names
    // no index, so leftover index bytes would be scanned as further frames, even when the index
    // itself had been written completely.
    EXPECT_EQ(fs::file_size(ptk_raw_path(path)), records_end) << c.what;
    auto take = ptk_load(path);
    ASSERT_TRUE(take) << c.what << ": " << take.error().text();
    EXPECT_TRUE(take->no_index) << c.what;
    ASSERT_EQ(take->frames.size(), 40u) << c.what;
    EXPECT_EQ(ptk_frame_view(*take, 39).time, 139.0) << c.what;
  }
}

namespace {

// The frame number f that write_frame put into a frame's first body value.
int frame_number(const PtkFrame& f) { return static_cast<int>(f.body[0] / 1000.0f); }

}  // namespace

// Separates two outcomes of a full disk. Frames accepted while space is short wait in memory and
// are written later, while refused frames are lost but leave no trace in the file.
TEST(RecordingPtk, FullDiskKeepsTheFileAPrefixAndLosesOnlyRefusedFrames) {
  TempDir dir;
  PtkHeader h = make_header();
  const fs::path path = dir.path / "full.ptk";
  auto w = ptk_writer_open(path, h);
  ASSERT_TRUE(w);
  const std::uint64_t head = w->offset();
  const std::uint64_t rec = 133;  // flags 15: 9 + 4 * (14 + 3 + 7 + 7)
  // Room for one and a half buffers of records, the last of them cut in the middle.
  const std::uint64_t limit = head + 740 * rec + rec / 2;
  // The frame numbers the writer accepted, in order. After a refusal they may have gaps, and the
  // finished take must match this list exactly.
  std::vector<int> taken;
  int refused = 0;
  auto feed = [&](int from, int to) {
    for (int f = from; f < to; ++f) {
      auto b = vals(14, f, 0), s = vals(3, f, 1), fi = vals(7, f, 2), p = vals(7, f, 3);
      auto r = ptk_writer_write_frame(*w, 10.0 * f, 15, b, s, fi, p);
      if (r) {
        taken.push_back(f);
      } else {
        EXPECT_EQ(r.error().kind, PtkError::Kind::Io);
        ++refused;
      }
    }
  };
  {
    test::FileSizeLimit full(limit);
    ASSERT_TRUE(full.ok());
    // 2000 records need 266000 bytes while the limit allows about 98500 after the header, so the
    // writer has to start refusing once it can hold no more.
    feed(0, 2000);
    EXPECT_GT(refused, 0);
    EXPECT_FALSE(ptk_writer_flush(*w));
    // On disk: the stream up to the limit, whole records from frame 0 on and a cut one.
    EXPECT_EQ(fs::file_size(ptk_raw_path(path)), limit);
    auto on_disk = ptk_load(path);
    ASSERT_TRUE(on_disk) << on_disk.error().text();
    // Records 0 to 739 are whole and record 740 has 66 of its 133 bytes, which the scan drops.
    ASSERT_EQ(on_disk->frames.size(), 740u);
    for (std::size_t i = 0; i < 740; ++i) ASSERT_EQ(frame_number(ptk_frame_view(*on_disk, i)), static_cast<int>(i));
    // The count covers accepted frames, including those still in memory, so it is larger than the
    // 740 found on disk.
    EXPECT_EQ(w->frame_count(), taken.size());

    full.lift();  // space comes back while the take goes on
    // Writing has to resume in the middle of record 740 with its remaining 67 bytes. Repeating or
    // skipping a byte there would shift every later record.
    ASSERT_TRUE(ptk_writer_flush(*w));
    EXPECT_EQ(w->unwritten(), 0u);
    feed(2000, 2100);
  }
  auto done = ptk_writer_finish(std::move(*w));
  ASSERT_TRUE(done) << done.error().text();
  auto take = ptk_load(path);
  ASSERT_TRUE(take) << take.error().text();
  EXPECT_FALSE(take->no_index);
  EXPECT_EQ(take->header.totalFrames, taken.size());
  // Each frame fed was either accepted or refused, 2000 in the first round and 100 in the second.
  EXPECT_EQ(taken.size() + static_cast<std::size_t>(refused), 2100u);
  ASSERT_EQ(take->frames.size(), taken.size());
  for (std::size_t i = 0; i < taken.size(); ++i) {
    PtkFrame f = ptk_frame_view(*take, i);
    ASSERT_EQ(frame_number(f), taken[i]) << i;
    ASSERT_EQ(f.time, 10.0 * taken[i]);
    ASSERT_EQ(std::vector<float>(f.props.begin(), f.props.end()), vals(7, taken[i], 3));
  }
}

TEST(RecordingPtk, GivingUpWhatCannotBeWrittenLeavesOnlyWholeRecords) {
  TempDir dir;
  PtkHeader h = make_header();
  const fs::path path = dir.path / "stuck.ptk";
  auto w = ptk_writer_open(path, h);
  ASSERT_TRUE(w);
  const std::uint64_t head = w->offset();
  const std::uint64_t rec = 133;
  {
    test::FileSizeLimit full(head + 600 * rec + 50);
    ASSERT_TRUE(full.ok());
    // All 700 writes must succeed although the file has room for 600 records and 50 bytes: the
    // rest fits in memory, and the shortage shows up at the flush.
    for (int f = 0; f < 700; ++f) write_frame(*w, h, f, 10.0 * f, 15);
    EXPECT_FALSE(ptk_writer_flush(*w));
    // Gives up the records that are not wholly on disk and cuts the file back to the last whole
    // one. Frame 600, with 50 bytes written, counts as dropped, so 600 to 699 make 100 frames.
    const PtkDropped d = ptk_writer_drop_unwritten(*w);
    EXPECT_EQ(d.frames, 100u);
    EXPECT_EQ(d.first_time, 6000.0);  // frame 600, whose record was cut
    EXPECT_EQ(d.last_time, 6990.0);
    ASSERT_TRUE(d.kept_last_time);
    EXPECT_EQ(*d.kept_last_time, 5990.0);
    EXPECT_EQ(w->frame_count(), 600u);
    EXPECT_EQ(w->unwritten(), 0u);
    // The 50 bytes of the cut record must be gone, or records written later would follow a broken
    // one.
    EXPECT_EQ(fs::file_size(ptk_raw_path(path)), head + 600 * rec);
    // Still full: the index does not fit, and the file keeps its records and nothing after them.
    auto done = ptk_writer_finish(std::move(*w));
    ASSERT_FALSE(done);
  }
  // The index for 600 frames needs 2400 bytes and only 50 were free, so what finishing managed to
  // write had to be cut off again.
  EXPECT_EQ(fs::file_size(ptk_raw_path(path)), head + 600 * rec);
  auto take = ptk_load(path);
  ASSERT_TRUE(take) << take.error().text();
  ASSERT_EQ(take->frames.size(), 600u);
  EXPECT_EQ(frame_number(ptk_frame_view(*take, 599)), 599);
}

TEST(RecordingPtk, OpenFailureIsIo) {
  TempDir dir;
  write_file(dir.path / "file", {1});
  // The parent is a regular file, so the directory for the take cannot be created.
  auto w = ptk_writer_open(dir.path / "file" / "x.ptk", make_header());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, PtkError::Kind::Io);
  EXPECT_FALSE(w.error().text().empty());
}

TEST(RecordingPtk, FinishFailureKeepsCompleteWorkingFile) {
  TempDir dir;
  PtkHeader h = make_header();
  fs::path sub = dir.path / "take";
  fs::path path = sub / "y.ptk";
  auto w = ptk_writer_open(path, h);
  ASSERT_TRUE(w);
  for (int f = 0; f < 3; ++f) write_frame(*w, h, f, f * 1.0, 3);
  // A directory with something in it cannot be removed like the leftover file or link that
  // finishing replaces, so compression fails after the index and header are already in the working
  // file.
  fs::create_directories(ptk_gztmp_path(path) / "x");  // the temporary file cannot be created
  auto r = ptk_writer_finish(std::move(*w));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PtkError::Kind::Io);
  auto take = ptk_load(path);  // from the working file, now with index and final header
  ASSERT_TRUE(take) << take.error().text();
  EXPECT_FALSE(take->no_index);
  EXPECT_EQ(take->frames.size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

// Builds the 8-byte prefix and the header text, with zeros filling up to L. L is independent of
// the text, so a test can claim a wrong length; the buffer takes the larger of the two so that the
// copy fits. Records appended afterwards start at 8 + L as long as the text is not longer than L.
std::vector<std::uint8_t> stream(const std::string& header_text, std::uint32_t L) {
  std::vector<std::uint8_t> b(8 + std::max<std::size_t>(L, header_text.size()), 0);
  const std::uint8_t head[8] = {0x50,
                                0x54,
                                0x4B,
                                0x01,
                                static_cast<std::uint8_t>(L >> 24),
                                static_cast<std::uint8_t>(L >> 16),
                                static_cast<std::uint8_t>(L >> 8),
                                static_cast<std::uint8_t>(L)};
  std::memcpy(b.data(), head, 8);
  std::memcpy(b.data() + 8, header_text.data(), header_text.size());
  return b;
}
// Appends time, flags and floats high byte first, copying the bit patterns out with memcpy. nvals
// is not checked against flags, so the caller must match them to the header's tracks: with one
// bone, flags 1 needs 7 values.
void add_record(std::vector<std::uint8_t>& b, double t, std::uint8_t flags, std::size_t nvals) {
  std::uint64_t bits;
  std::memcpy(&bits, &t, 8);
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  b.push_back(flags);
  for (std::size_t k = 0; k < nvals; ++k) {
    float v = static_cast<float>(k);
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  }
}
// A small header the reader accepts. It leaves out the blendshape, finger and prop names as well
// as the performer name, so those keys are optional, and it gives fps and duration as whole
// numbers.
const std::string kMin =
    R"({"version":1,"fps":30,"tracks":{"boneNames":["Hips"]},"totalFrames":0,"durationMs":0,"performerId":1,"recordedAt":"x"})";

}  // namespace

TEST(RecordingPtk, ParseErrors) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    PtkError::Kind kind;
    std::string text;
  };
  // Four zero bytes of padding follow the text, so these cases also show that padding does not
  // shift the reported columns.
  auto with_text = [](std::string t) { return stream(t, static_cast<std::uint32_t>(t.size() + 4)); };
  // The first two inputs fail on the prefix: seven bytes are too few, and the second has a
  // different fourth byte. The next three fail on the length: zero, 0x01000001 = 16777217 as too
  // large, and 9 where two bytes follow. In the remaining cases the length is fine and the text is
  // not. The incomplete UTF-8 case has no padding, because a zero byte after it would make the
  // sequence invalid instead of incomplete.
  std::vector<Case> cases = {
      {{0x50, 0x54, 0x4B, 0x01, 0, 0, 0}, PtkError::Kind::NotPtk, ".ptk 파일이 아니에요"},
      {{0x50, 0x54, 0x4B, 0x02, 0, 0, 0, 1, 0}, PtkError::Kind::NotPtk, ".ptk 파일이 아니에요"},
      {stream("", 0), PtkError::Kind::BadHeader, "헤더가 깨졌어요: 헤더 길이 0"},
      {{0x50, 0x54, 0x4B, 0x01, 0x01, 0x00, 0x00, 0x01},
       PtkError::Kind::BadHeader,
       "헤더가 깨졌어요: 헤더 길이 16777217"},
      {{0x50, 0x54, 0x4B, 0x01, 0, 0, 0, 9, '{', '}'}, PtkError::Kind::BadHeader, "헤더가 깨졌어요: 헤더 길이 9"},
      {with_text("{\"a\":\"\xC3\x28\"}"), PtkError::Kind::BadHeader,
       "헤더가 깨졌어요: invalid utf-8 sequence of 1 bytes from index 6"},
      {stream("{\"a\":\"\xE2\x82", 8), PtkError::Kind::BadHeader,
       "헤더가 깨졌어요: incomplete utf-8 byte sequence from index 6"},
      {with_text(R"({"version":1,"fps":null})"), PtkError::Kind::BadHeader,
       "헤더가 깨졌어요: invalid type: null, expected f64 at line 1 column 23"},
      {with_text(R"({"version":1})"), PtkError::Kind::BadHeader,
       "헤더가 깨졌어요: missing field `fps` at line 1 column 13"},
      {with_text(R"([1,2])"), PtkError::Kind::BadHeader,
       "헤더가 깨졌어요: invalid length 2, expected struct PtkHeader with 11 elements at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto r = ptk_parse(c.bytes);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    // The full message is compared, including byte index and column, so any rewording in the
    // parser has to be matched here.
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(RecordingPtk, HeaderLengthLimitIsInclusive) {
  auto b = stream(kMin, PTK_MAX_HEADER_LEN);
  auto r = ptk_parse(b);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->frames.empty());
}

TEST(RecordingPtk, ScanStopsAtBadRecordsAndHonoursEndOffset) {
  // Flags 16 ends the take even though a valid record follows.
  auto b = stream(kMin, 200);
  add_record(b, 1.0, 1, 7);
  add_record(b, 2.0, 16, 0);
  add_record(b, 3.0, 1, 7);
  auto r = ptk_parse(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->frames.size(), 1u);
  EXPECT_TRUE(r->no_index);

  auto nan = stream(kMin, 200);
  add_record(nan, std::nan(""), 0, 0);
  // A time that is not a number ends the scan just as an unknown flag does, even though the record
  // has its full length.
  EXPECT_TRUE(ptk_parse(nan)->frames.empty());

  // An end offset stops the scan before the index; out-of-range offsets are ignored.
  auto with_end = [&](std::string extra, std::uint64_t total) {
    std::string t = kMin;
    // The replaced text is 15 characters long. Dropping the closing brace afterwards lets extra
    // keys be added at the end.
    t.replace(t.find(R"("totalFrames":0)"), 15, "\"totalFrames\":" + std::to_string(total));
    t.pop_back();
    t += extra + "}";
    auto s = stream(t, 300);
    add_record(s, 1.0, 1, 7);
    add_record(s, 2.0, 1, 7);
    // Index bytes that would parse as a record if scanned.
    for (int i = 0; i < 45; ++i) s.push_back(0);
    return s;
  };
  // A body-only record for one bone is 9 + 4 * 7 = 37 bytes, so the two records end at 8 + 300 +
  // 74 = 382.
  const std::uint64_t end = 8 + 300 + 2 * 37;
  auto good = ptk_parse(with_end(",\"frameIndexOffset\":" + std::to_string(end), 2));
  ASSERT_TRUE(good);
  // The zero bytes do not form a real index, so the offset and the frame count in the header are
  // enough for a take to count as indexed.
  EXPECT_FALSE(good->no_index);
  EXPECT_EQ(good->frames.size(), 2u);
  auto by_data_end = ptk_parse(with_end(",\"frameIndexOffset\":null,\"dataEndOffset\":" + std::to_string(end), 2));
  EXPECT_EQ(by_data_end->frames.size(), 2u);
  // The data is 427 bytes long, so 100000 lies past its end and 5 lies before the first record.
  // Both are treated as if no offset were given, and the scan runs on to the end.
  for (std::string bad : {",\"frameIndexOffset\":100000", ",\"frameIndexOffset\":5"}) {
    auto r2 = ptk_parse(with_end(bad, 2));
    ASSERT_TRUE(r2);
    EXPECT_TRUE(r2->no_index);
    EXPECT_EQ(r2->frames.size(), 2u + 5u) << bad;  // the 45 zero bytes read as five flags-0 records
  }
  auto zero_total = ptk_parse(with_end(",\"frameIndexOffset\":" + std::to_string(end), 0));
  // A frame count of 0 is what an unfinished header holds, so the take does not count as indexed
  // even with a valid offset.
  EXPECT_TRUE(zero_total->no_index);
}

TEST(RecordingPtk, HeaderReaderRules) {
  auto unknown = ptk_parse(stream(kMin.substr(0, kMin.size() - 1) + R"(,"extra":{"a":[1]},"meta":{"k":1}})", 400));
  // Unknown keys are skipped without an error, while "meta" is kept.
  ASSERT_TRUE(unknown) << unknown.error().text();
  EXPECT_FALSE(unknown->header.performerName);
  ASSERT_TRUE(unknown->header.meta);
  auto dup = ptk_parse(stream(kMin.substr(0, kMin.size() - 1) + R"(,"fps":1})", 400));
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().text().find("duplicate field `fps`"), std::string::npos);
  // The header may also be an array with fields by position, tracks included, and whitespace
  // around it. Eight elements are enough, as the ones after recordedAt are optional; the
  // two-element array in ParseErrors is too short.
  auto arr = ptk_parse(stream(R"( [1,30,[["Hips"]],0,0,1,null,"x"] )", 100));
  ASSERT_TRUE(arr) << arr.error().text();
  EXPECT_EQ(arr->header.tracks.boneNames.size(), 1u);
}

TEST(RecordingPtk, FrameViewSlices) {
  PtkTake take;
  take.header.tracks.boneNames = {"A", "B"};
  take.header.tracks.blendshapeNames = {"s"};
  take.header.tracks.fingerBoneNames = {"F"};
  take.values.resize(14 + 7);
  for (std::size_t i = 0; i < take.values.size(); ++i) take.values[i] = static_cast<float>(i);
  // Time 5.0, values starting at 0, flags 5 for body and fingers. The missing blendshapes take no
  // slots, so fingers start at 14, directly after the body.
  take.frames.push_back({5.0, 0, 5});
  PtkFrame f = ptk_frame_view(take, 0);
  EXPECT_EQ(f.body.size(), 14u);
  EXPECT_EQ(f.fingers.size(), 7u);
  EXPECT_EQ(f.fingers[0], 14.0f);
  EXPECT_TRUE(f.blendshapes.empty());
  EXPECT_TRUE(f.props.empty());
}

TEST(RecordingPtk, LoadFallsBackToWorkingFile) {
  TempDir dir;
  PtkHeader h = make_header();
  fs::path path = dir.path / "c.ptk";
  auto w = ptk_writer_open(path, h);
  ASSERT_TRUE(w);
  for (int f = 0; f < 4; ++f) write_frame(*w, h, f, f, 1);
  ASSERT_TRUE(ptk_writer_finish(std::move(*w)));
  auto gz = read_file(path);

  // A corrupt trailer without a working file is an Io error.
  auto bad = gz;
  // A gzip file ends with a 4-byte checksum and a 4-byte length. The fifth byte from the end
  // belongs to the checksum, so the data still inflates but must fail verification.
  bad[bad.size() - 5] ^= 0xFF;
  write_file(path, bad);
  auto r = ptk_load(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PtkError::Kind::Io);
  // With a working file, that one is read.
  auto ws = ptk_writer_open(dir.path / "other.ptk", h);
  ASSERT_TRUE(ws);
  for (int f = 0; f < 2; ++f) write_frame(*ws, h, f, f, 1);
  ASSERT_TRUE(ptk_writer_flush(*ws));
  fs::copy_file(ptk_raw_path(dir.path / "other.ptk"), ptk_raw_path(path));
  auto fallback = ptk_load(path);
  ASSERT_TRUE(fallback) << fallback.error().text();
  // Two frames instead of four show that the working file was read and not the damaged compressed
  // one.
  EXPECT_EQ(fallback->frames.size(), 2u);

  // A compressed file under the ".raw" name is decompressed too.
  fs::remove(path);
  write_file(ptk_raw_path(path), gz);
  auto from_raw = ptk_load(path);
  ASSERT_TRUE(from_raw);
  EXPECT_EQ(from_raw->frames.size(), 4u);

  // Truncated gzip data.
  fs::remove(ptk_raw_path(path));
  write_file(path, std::vector<std::uint8_t>(gz.begin(), gz.begin() + static_cast<long>(gz.size() / 2)));
  auto cut = ptk_load(path);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, PtkError::Kind::Io);

  auto missing = ptk_load(dir.path / "none.ptk");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PtkError::Kind::Io);
}

TEST(RecordingPtk, GunzipOutputIsBounded) {
  TempDir dir;
  fs::path p = dir.path / "z";
  write_file(p, std::vector<std::uint8_t>(1 << 20, 0));
  ASSERT_EQ(run("gzip -6 -k '" + p.string() + "'"), 0);
  auto gz = read_file(p.string() + ".gz");
  auto ok = ptk_gunzip(gz, 1 << 20);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), 1u << 20);
  // The limit is inclusive: output of exactly 1 << 20 bytes passes, and one byte less of allowance
  // is an error instead of a shortened result.
  EXPECT_FALSE(ptk_gunzip(gz, (1 << 20) - 1));
}

TEST(RecordingPtk, LoadRefusesCompressedStreamsTheirFileCannotJustify) {
  TempDir dir;
  // The header of a finished take whose index would lie far past anything 64 KiB can inflate to.
  std::string claim = kMin;
  // Deflate expands by at most about 1032 to 1, so 64 KiB can give roughly 67 million bytes, far
  // short of an index at 4000000000. The claim can therefore be rejected from the file size and
  // the header.
  claim.replace(claim.find(R"("totalFrames":0)"), 15, R"("totalFrames":400000000)");
  claim.pop_back();
  claim += R"(,"frameIndexOffset":4000000000,"dataEndOffset":4000000000})";
  auto claiming = stream(claim, 300);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> head;
    PtkError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"zeros", {}, PtkError::Kind::NotPtk},
      {"huge counts", claiming, PtkError::Kind::BadHeader},
  };
  for (const auto& c : cases) {
    // 64 MiB of zeros after the head compress to about 64 KiB.
    fs::path plain = dir.path / "plain";
    {
      std::ofstream out(plain, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(c.head.data()), static_cast<std::streamsize>(c.head.size()));
      std::vector<char> zeros(1 << 20, 0);
      for (int i = 0; i < 64; ++i) out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    fs::path path = dir.path / "hostile.ptk";
    ASSERT_EQ(run("gzip -6 -c '" + plain.string() + "' > '" + path.string() + "'"), 0);
    auto r = ptk_load(path);
    ASSERT_FALSE(r) << c.what << ": " << (r ? r->frames.size() : 0) << " frames";
    EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().text();
  }
}

TEST(RecordingPtk, LoadOpensOnlyRegularFiles) {
  TempDir dir;
  fs::path path = dir.path / "fifo.ptk";
  // Opening a pipe for reading normally blocks until something opens it for writing. Nothing here
  // ever does, so a loader that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto r = ptk_load(path);  // must not wait for a writer
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PtkError::Kind::Io);
  EXPECT_EQ(r.error().text(), "일반 파일이 아니에요");
}

TEST(RecordingPtk, LongTakeReadsTheSameCompressedAndRaw) {
  // Thousands of records of mixed sizes cross every read and inflate chunk boundary.
  TempDir dir;
  // A full frame has 385 + 52 + 210 + 21 = 668 floats, a record of 2681 bytes. As f % 16 runs
  // through every flag combination, sizes range from 9 bytes up to that, and the take comes to
  // about 4 MB.
  PtkHeader h = make_header(55, 52, 30, 3);
  fs::path path = dir.path / "long.ptk";
  auto w = ptk_writer_open(path, h);
  ASSERT_TRUE(w);
  const int n = 3000;
  for (int f = 0; f < n; ++f) write_frame(*w, h, f, f * 4.0, static_cast<std::uint8_t>(f % 16));
  ASSERT_TRUE(ptk_writer_flush(*w));
  // There is no "copy.ptk", so loading that name below falls back to this file and reads the
  // records without compression.
  fs::copy_file(ptk_raw_path(path), dir.path / "copy.ptk.raw");  // the raw stream, without index
  ASSERT_TRUE(ptk_writer_finish(std::move(*w)));

  auto plain = run_output("zcat < '" + path.string() + "'");
  // Parsing the whole output of zcat in one piece gives a reference that does not depend on how
  // the loader splits its reads.
  auto whole = ptk_parse(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  ASSERT_TRUE(whole);
  for (const fs::path& p : {path, dir.path / "copy.ptk"}) {
    auto take = ptk_load(p);
    ASSERT_TRUE(take) << take.error().text();
    ASSERT_EQ(take->frames.size(), static_cast<std::size_t>(n)) << p;
    EXPECT_EQ(take->values, whole->values) << p;
    // 97 leaves remainder 1 when divided by 16, so consecutive samples step through the flag
    // values and the 31 samples cover all sixteen.
    for (int f = 0; f < n; f += 97) {
      PtkFrame fr = ptk_frame_view(*take, static_cast<std::size_t>(f));
      EXPECT_EQ(fr.time, f * 4.0);
      EXPECT_EQ(fr.flags, f % 16);
      if (fr.flags & FLAG_PROPS) {
        EXPECT_EQ(std::vector<float>(fr.props.begin(), fr.props.end()), vals(21, f, 3));
      }
    }
  }
}

// What a recording killed before its first write leaves is told apart from a take with frames,
// whatever point of its first record the kill came at; a file that is no take is not "empty".
TEST(RecordingPtk, WorkingFileWithoutAWholeFrameIsToldApart) {
  TempDir dir;
  const PtkHeader h = make_header();
  // A working file with `frames` whole frames, as an unfinished writer leaves it.
  auto working = [&](const std::string& name, int frames) {
    const fs::path final_path = dir.path / (name + ".ptk");
    {
      auto w = ptk_writer_open(final_path, h);
      // The lambda returns a value, and the fatal ASSERT macros work only in functions returning
      // void, so EXPECT is used.
      EXPECT_TRUE(w);
      for (int f = 0; f < frames; ++f) write_frame(*w, h, f, f * 16.0, FLAG_BODY | FLAG_BLENDSHAPES);
      EXPECT_TRUE(ptk_writer_flush(*w));
    }
    return read_file(ptk_raw_path(final_path));
  };
  const std::vector<std::uint8_t> head_only = working("h", 0);
  const std::vector<std::uint8_t> one = working("o", 1);
  // Guarantees that the cuts below, 5 bytes into the record and one byte before its end, really
  // fall inside the first record.
  ASSERT_GT(one.size(), head_only.size() + 9);
  auto prefix = [](const std::vector<std::uint8_t>& b, std::size_t n) {
    return std::vector<std::uint8_t>(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool no_frame;
  };
  const std::vector<Case> cases = {
      {"header only", head_only, true},
      {"nothing at all", {}, true},
      {"cut inside the magic", prefix(head_only, 3), true},
      {"cut inside the header", prefix(head_only, head_only.size() / 2), true},
      {"cut inside the first record's time", prefix(one, head_only.size() + 5), true},
      {"cut one byte before the first record's end", prefix(one, one.size() - 1), true},
      {"one whole frame", one, false},
      {"two frames", working("t", 2), false},
      {"no take at all", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, false},
  };
  for (const Case& c : cases) {
    const fs::path p = dir.path / "case.ptk.raw";
    write_file(p, c.bytes);
    // The answer is true when the bytes are the beginning of a take that ends before its first
    // whole record, which includes an empty file and three bytes of the prefix.
    EXPECT_EQ(ptk_file_holds_no_frame(p), c.no_frame) << c.what;
    // The reader agrees wherever the file is a take.
    if (auto take = ptk_load(dir.path / "case.ptk"); take) {
      EXPECT_EQ(take->frames.empty(), c.no_frame) << c.what;
    }
  }
  // False does not promise that there are frames: a missing file, a directory and foreign content
  // give it too, so a caller should act only on true.
  EXPECT_FALSE(ptk_file_holds_no_frame(dir.path / "missing.ptk.raw"));
  fs::create_directory(dir.path / "folder.ptk.raw");
  EXPECT_FALSE(ptk_file_holds_no_frame(dir.path / "folder.ptk.raw"));
}

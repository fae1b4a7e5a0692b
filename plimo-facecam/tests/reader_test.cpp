// The frame reader over real ffmpeg (a looped still video, decoded independently by ffmpeg as the
// oracle) and over fake ffmpeg scripts that stall or end.
#include "plimo/facecam/reader.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::facecam {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts a test's own PATH in place for one scope, so that open_input finds the fake ffmpeg and
// ffprobe first. PATH belongs to the whole process, and the destructor puts the former value back
// even when an ASSERT leaves the test early.
class PathGuard {
 public:
  explicit PathGuard(const std::string& path) {
    // The value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid after it.
    if (const char* p = std::getenv("PATH")) old_ = p;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathGuard() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Adds the shell line to the body and makes the file executable for its owner; without that bit
// the script could not be started as a program.
fs::path make_script(const fs::path& dir, std::string_view name, std::string_view body) {
  const fs::path p = testsupport::write_file(dir, name, "#!/bin/sh\n" + std::string(body));
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Turns a waiting time into the deadline that take() expects, on the steady clock, so a change of
// the wall clock cannot stretch or cut the wait.
base::MonoTime in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

TEST(InputRequests, SizesAndFallback) {
  // Heights outside the range are pulled to its ends: 100 becomes 360 and 5000 becomes 2160.
  // Widths follow 16:9 and come out even, so 480 lines, which would need 853.3, give 854.
  const std::tuple<std::uint32_t, std::uint64_t, std::uint64_t> sizes[] = {
      {100, 640, 360}, {360, 640, 360}, {480, 854, 480}, {720, 1280, 720}, {1080, 1920, 1080}, {5000, 3840, 2160}};
  for (const auto& [height, w, h] : sizes) {
    const InputRequests r = input_requests("/dev/video0", false, height);
    EXPECT_EQ(r.first.max_width, w) << height;
    EXPECT_EQ(r.first.max_height, h) << height;
    EXPECT_EQ(r.first.video_size, std::to_string(w) + "x" + std::to_string(h));
    EXPECT_EQ(r.first.format, "v4l2");
    EXPECT_EQ(r.first.framerate, 30.0f);
    EXPECT_FALSE(r.first.loop_input);
    // A camera gets a second request that leaves size and rate to the device but keeps the same
    // limit on the picture.
    ASSERT_TRUE(r.fallback);
    EXPECT_EQ(r.fallback->video_size, std::nullopt);
    EXPECT_EQ(r.fallback->framerate, std::nullopt);
    EXPECT_EQ(r.fallback->max_width, w);
  }
  // A file is looped and read in real time; with no format, size or rate tied to a device, there
  // is nothing to fall back from.
  const InputRequests f = input_requests("/videos/a.mp4", true, 1080);
  EXPECT_EQ(f.first.format, std::nullopt);
  EXPECT_TRUE(f.first.realtime);
  EXPECT_TRUE(f.first.loop_input);
  EXPECT_EQ(f.first.video_size, std::nullopt);
  EXPECT_FALSE(f.fallback);
}

TEST(InputRequests, CameraDevicesOnlyByNumber) {
  // The whole string has to match: a test of the beginning alone would let "/dev/video0/../../etc"
  // and the trailing space through. Two digits pass, five do not.
  const std::pair<std::string_view, bool> cases[] = {
      {"/dev/video0", true},     {"/dev/video12", true},  {"/dev/video", false}, {"/dev/video0/../../etc", false},
      {"/dev/videox", false},    {"/dev/video1 ", false}, {"video0", false},     {"/dev/video99999", false},
      {"/tmp/dev/video0", false}};
  for (const auto& [path, ok] : cases) EXPECT_EQ(is_video_device_path(path), ok) << path;
  // A name that is no listed camera and no device is refused before anything starts.
  auto r = open_input("/dev/video0/../../etc/passwd", false, 720);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "카메라를 찾지 못했어요. 연결을 확인해 주세요");
}

TEST(FrameExchangeTest, NewestWinsAndBuffersComeBack) {
  FrameExchange ex;
  // Three pictures are published with no take between them, so 0 and 1 are replaced and counted as
  // dropped, and 2 is the one left.
  for (int i = 0; i < 3; ++i) {
    CapturedFrame f = ex.buffer();
    f.pixels.assign(12, static_cast<std::uint8_t>(i));
    ex.publish(std::move(f));
  }
  auto got = ex.take(in(1s));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pixels[0], 2);
  EXPECT_EQ(ex.dropped(), 2u);
  // A picture is handed out once; with nothing new, take() gives up at its deadline.
  EXPECT_FALSE(ex.take(in(10ms)));
  // Up to three returned buffers wait; a fourth is dropped.
  for (int i = 0; i < 4; ++i) ex.give_back(CapturedFrame{std::vector<std::uint8_t>(12), 2, 2, {}});
  // Two replaced pictures and one of the returned buffers fill the three spare places.
  const std::uint64_t made = ex.buffers_made();
  // Five requests against three spare buffers: three are reused and 5 - 3 = 2 are newly made.
  for (int i = 0; i < 5; ++i) (void)ex.buffer();
  EXPECT_EQ(ex.buffers_made(), made + 2);
  ex.end();
  EXPECT_TRUE(ex.ended());
  // An empty result can mean a timeout or the end, so a consumer needs ended() to tell them apart.
  EXPECT_FALSE(ex.take(in(1s)));
}

class ReaderTest : public testsupport::TempDirTest {};

TEST_F(ReaderTest, DeliversTheFileAsFfmpegDecodesIt) {
  if (!testsupport::find_program("ffmpeg") || !testsupport::find_program("ffprobe")) {
    GTEST_SKIP() << "ffmpeg is not installed (run scripts/setup)";
  }
  // The single frame is stored with the lossless FFV1 codec in RGB, so each pass of the loop must
  // give the same bytes as the reference.
  const fs::path video = dir_ / "still.mkv";
  auto made = testsupport::run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10",
                                        "-frames:v", "1", "-c:v", "ffv1", "-pix_fmt", "rgb24", video.string()},
                                       dir_);
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path ref = dir_ / "ref.rgb";
  auto decoded = testsupport::run_program(
      {"ffmpeg", "-v", "error", "-i", video.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", ref.string()}, dir_);
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  const std::string want = slurp(ref);
  ASSERT_EQ(want.size(), 160u * 120 * 3);

  // 160x120 lies well below the limit for 720 lines; the byte comparison relies on the picture not
  // being scaled.
  auto cap = open_input(video.string(), true, 720);
  ASSERT_TRUE(cap) << cap.error();
  auto reader = FrameReader::spawn(std::move(*cap));
  ASSERT_TRUE(reader) << reader.error();
  const auto& frames = reader->frames();
  base::MonoTime last{};
  // The file holds one frame, so twelve deliveries also show that the input loops.
  for (int i = 0; i < 12; ++i) {
    auto f = frames->take(in(20s));
    ASSERT_TRUE(f) << "frame " << i;
    ASSERT_EQ(f->width, 160u);
    ASSERT_EQ(f->height, 120u);
    ASSERT_EQ(std::string(f->pixels.begin(), f->pixels.end()), want) << "frame " << i;
    EXPECT_GT(f->captured_at, last);
    last = f->captured_at;
    // Without this return the exchange would have to make a new buffer for each further frame, and
    // the bound after the loop would fail.
    frames->give_back(std::move(*f));
  }
  // Steady reading reuses the returned buffers.
  EXPECT_LE(frames->buffers_made(), 3u);
  EXPECT_TRUE(reader->stop());
}

TEST_F(ReaderTest, StopEndsAReaderStuckInARead) {
  const fs::path bin = dir_ / "bin";
  make_script(bin, "ffprobe", "echo 64,48,30/1\n");
  const fs::path pidfile = dir_ / "ffmpeg.pid";
  // The script records its process id, and exec then turns the shell itself into sleep under that
  // same id. As a child of the shell, sleep could outlive it and keep the output pipe open.
  make_script(bin, "ffmpeg", "echo $$ > '" + pidfile.string() + "'\nexec sleep 120\n");
  PathGuard path(bin.string() + ":/usr/bin:/bin");
  auto cap = open_input(write("v.mp4", "x").string(), true, 360);
  ASSERT_TRUE(cap) << cap.error();
  // The id is read now because the capture is moved into the reader next.
  const pid_t pid = cap->pid();
  auto reader = FrameReader::spawn(std::move(*cap));
  ASSERT_TRUE(reader) << reader.error();
  // Waits until the script is really running, so that stop() meets a reader with a live ffmpeg
  // that sends nothing.
  ASSERT_TRUE(testsupport::wait_until([&] { return !slurp(pidfile).empty(); }));
  EXPECT_FALSE(reader->frames()->take(in(100ms)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(reader->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Signal 0 only asks whether the process exists. A killed child that nobody has waited for still
  // exists, so stop() must also have reaped it.
  EXPECT_NE(::kill(pid, 0), 0) << "ffmpeg still holds the device";
  EXPECT_TRUE(reader->frames()->ended());
  EXPECT_EQ(captures_running(), 0);
}

TEST_F(ReaderTest, AnEndedStreamEndsTheReader) {
  const fs::path bin = dir_ / "bin";
  make_script(bin, "ffprobe", "echo 4,2,30/1\n");
  // Two whole 4x2 frames and half of a third.
  make_script(bin, "ffmpeg", "head -c 60 /dev/zero\n");
  PathGuard path(bin.string() + ":/usr/bin:/bin");
  auto cap = open_input(write("v.mp4", "x").string(), true, 360);
  ASSERT_TRUE(cap) << cap.error();
  auto reader = FrameReader::spawn(std::move(*cap));
  ASSERT_TRUE(reader) << reader.error();
  const auto& frames = reader->frames();
  int got = 0;
  const auto end = in(20s);
  while (!frames->ended() && std::chrono::steady_clock::now() < end) {
    if (auto f = frames->take(in(50ms))) {
      EXPECT_EQ(f->pixels.size(), 24u);
      ++got;
    }
  }
  EXPECT_TRUE(frames->ended());
  // The second frame may replace the first before take() sees it, so one or two arrive; the half
  // frame must not be delivered.
  EXPECT_GE(got, 1);
  EXPECT_LE(got, 2);
  EXPECT_TRUE(reader->stop());
}

}  // namespace
}  // namespace plimo::facecam

// The ffmpeg capture: probe reading, sizes, command lines (recorded by a fake ffmpeg), inputs the
// API may name, and real ffmpeg frames from lavfi.
#include "plimo/facecam/capture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::facecam {
namespace {

namespace fs = std::filesystem;

// PATH for the duration of a test.
class PathGuard {
 public:
  // The environment belongs to the whole process, so the change affects every program lookup and
  // every child started while the guard lives. The old value is copied because setenv may
  // invalidate the pointer from getenv.
  explicit PathGuard(const std::string& path) {
    if (const char* p = std::getenv("PATH")) old_ = p;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathGuard() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// The body has to end its own last line; the interpreter line is put in front of it. Without the
// execute permission set here the script could not be started by name.
fs::path make_script(const fs::path& dir, std::string_view name, std::string_view body) {
  const fs::path p = testsupport::write_file(dir, name, "#!/bin/sh\n" + std::string(body));
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// A line counts once its newline has arrived, and text after the last newline is dropped. This
// suits a file that a script is still writing: a half-written argument is not taken for a whole
// one.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

TEST(Capture, ReadsTheProbeLine) {
  struct Case {
    std::string out;
    std::uint64_t w, h;
    float fps;
    std::string error;
  };
  // The third field is the preferred rate and the fourth the fallback: with 0/0 in the third, 25/1
  // gives 25. With no usable rate the result is 30. Text after the first line is ignored, and
  // blanks and a plus sign around the sizes are accepted. A missing second field is reported by
  // its short name "h". The twenty nines exceed the largest 64-bit value, about 1.8e19.
  const Case cases[] = {
      {"1280,720,30/1,30/1\n", 1280, 720, 30.0f, ""},
      {"1280,720,30/1,0/0\n", 1280, 720, 30.0f, ""},
      {"1280,720,0/0,25/1\r\nsecond,line\n", 1280, 720, 25.0f, ""},
      {"640,480", 640, 480, 30.0f, ""},
      {" +640 , 480 ,30000/1001", 640, 480, 30000.0f / 1001.0f, ""},
      {"640", 0, 0, 0, "h"},
      {"", 0, 0, 0, "ffprobe: no video stream"},
      {"x,480", 0, 0, 0, "invalid digit found in string"},
      {",480", 0, 0, 0, "cannot parse integer from empty string"},
      {"99999999999999999999,1", 0, 0, 0, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto r = parse_probe_output(c.out);
    // An empty error marks a row that must parse. Rows with an error stop here, since there is no
    // value to compare.
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.out;
      EXPECT_EQ(r.error(), c.error) << c.out;
      continue;
    }
    ASSERT_TRUE(r) << c.out << ": " << r.error();
    EXPECT_EQ(r->width, c.w);
    EXPECT_EQ(r->height, c.h);
    EXPECT_FLOAT_EQ(r->fps, c.fps) << c.out;
  }
}

TEST(Capture, ReadsRateTexts) {
  // Blanks are trimmed at the ends of the text but refused around the slash. A zero denominator
  // and a negative rate give no value, so a caller cannot get an infinite or negative frame rate.
  // A third part is ignored: "60/2/9" is 60 / 2 = 30.
  const std::pair<std::string_view, std::optional<float>> cases[] = {{"30000/1001", 30000.0f / 1001.0f},
                                                                     {"25", 25.0f},
                                                                     {" 30/1 ", 30.0f},
                                                                     {"30 / 1", std::nullopt},
                                                                     {"0/0", std::nullopt},
                                                                     {"30/0", std::nullopt},
                                                                     {"word", std::nullopt},
                                                                     {"", std::nullopt},
                                                                     {"-30/1", std::nullopt},
                                                                     {"60/2/9", 30.0f}};
  for (const auto& [text, rate] : cases) {
    const auto r = parse_rate(text);
    // Comparing presence first makes it fine to dereference both values inside the branch below.
    ASSERT_EQ(r.has_value(), rate.has_value()) << text;
    if (r) {
      EXPECT_FLOAT_EQ(*r, *rate) << text;
    }
  }
}

TEST(Capture, ScalesWithinWidthAndHeight) {
  struct Case {
    std::uint64_t w, h;
    std::optional<std::uint64_t> mw, mh;
    ScaledSize want;
  };
  // The smaller of the two ratios decides, and the sizes come out even. For 720x1280 within
  // 1280x720 the ratio is 720 / 1280 = 0.5625, so the width would be 405 and becomes 406. For
  // 1280x1000000 the height ratio is 0.00108, which leaves a width of about 1.4, raised to 2 so
  // that it cannot become zero. A source that already fits keeps its size, with scaled false.
  const Case cases[] = {
      {1920, 1080, 1280, std::nullopt, {1280, 720, true}},
      {1280, 720, 1280, 720, {1280, 720, false}},
      {1920, 1080, 1920, 1080, {1920, 1080, false}},
      {3840, 2160, 1920, 1080, {1920, 1080, true}},
      {1001, 1001, 1000, std::nullopt, {1000, 1000, true}},
      // Within the width but absurdly tall: the height is capped too.
      {1280, 1000000, 1920, 1080, {2, 1080, true}},
      {720, 1280, 1280, 720, {406, 720, true}},
  };
  for (const auto& c : cases) {
    const ScaledSize s = capture_scale(c.w, c.h, c.mw, c.mh);
    EXPECT_EQ(s.width, c.want.width) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.want.height) << c.w << "x" << c.h;
    EXPECT_EQ(s.scaled, c.want.scaled) << c.w << "x" << c.h;
  }
}

class CaptureFiles : public testsupport::TempDirTest {};

TEST_F(CaptureFiles, FilesOnlyAsLocalRegularFiles) {
  const fs::path video = write("clip.mp4", "not really a video");
  const fs::path link = dir_ / "link.mp4";
  fs::create_symlink(video, link);
  fs::create_directory(dir_ / "folder.mp4");
  // The first four use ffmpeg's protocol syntax, which could reach the network, other files or
  // standard input. The "file:" form is refused from a caller too, although the accepted input
  // gets that prefix later. The rest are a missing file, a folder, a device, a relative path and
  // nothing at all.
  const std::string refused[] = {"http://127.0.0.1:1/x.mp4",
                                 "concat:" + video.string() + "|" + video.string(),
                                 "pipe:0",
                                 "file:" + video.string(),
                                 (dir_ / "missing.mp4").string(),
                                 (dir_ / "folder.mp4").string(),
                                 "/dev/null",
                                 "clip.mp4",
                                 ""};
  for (const auto& input : refused) {
    CaptureRequest r;
    r.input = input;
    EXPECT_FALSE(capture_input(r)) << input;
  }
  CaptureRequest ok;
  ok.input = link.string();
  auto spec = capture_input(ok);
  ASSERT_TRUE(spec) << spec.error();
  // The link is resolved, so ffmpeg is given the real path of the file that was checked. The
  // "file:" prefix keeps ffmpeg from reading a colon in a file name as a protocol, and the
  // whitelist keeps the opened file from pulling in other protocols.
  EXPECT_EQ(spec->input, "file:" + fs::canonical(video).string());
  EXPECT_EQ(spec->options, (std::vector<std::string>{"-protocol_whitelist", "file"}));
}

TEST_F(CaptureFiles, CommandLinesAsRecordedByAFakeFfmpeg) {
  const fs::path bin = dir_ / "bin";
  const fs::path argv_file = dir_ / "ffmpeg-argv.txt";
  // The fake probe stores its arguments one per line and then answers as ffprobe would for a
  // 1920x1080 video at 30 frames per second. The 0/0 in the last field is harmless because the
  // rate before it is usable.
  make_script(bin, "ffprobe",
              "for a in \"$@\"; do echo \"$a\"; done > '" + (dir_ / "ffprobe-argv.txt").string() +
                  "'\necho 1920,1080,30/1,0/0\n");
  // exec replaces the shell with sleep under the same process id. Stopping that id therefore stops
  // the whole fake, with no child left behind.
  make_script(bin, "ffmpeg", "for a in \"$@\"; do echo \"$a\"; done > '" + argv_file.string() + "'\nexec sleep 60\n");
  // The space in the name shows that the path travels as one argument and is not split by a shell.
  const fs::path video = write("my clip.mp4", "x");
  // The folder with the fakes comes first, so they win over an installed ffmpeg. The system
  // folders stay in the list because the script needs sleep.
  PathGuard path(bin.string() + ":/usr/bin:/bin");

  CaptureRequest req;
  req.input = video.string();
  req.max_width = 1280;
  req.max_height = 720;
  req.realtime = true;
  req.loop_input = true;
  auto cap = capture_start(req);
  ASSERT_TRUE(cap) << cap.error();
  // The probed 1920x1080 is scaled by 1280 / 1920 = 2/3, which gives 1280x720 and so the scale
  // filter in the command line below.
  EXPECT_EQ(cap->width, 1280u);
  EXPECT_EQ(cap->height, 720u);
  EXPECT_FLOAT_EQ(cap->fps, 30.0f);
  // capture_start returns while the child is still starting, so the argument file may be missing
  // or incomplete at first.
  ASSERT_TRUE(testsupport::wait_until([&] { return lines(slurp(argv_file)).size() >= 20; }));
  const std::string in = "file:" + fs::canonical(video).string();
  // ffmpeg applies options to the next file named, so their place matters. -re, -stream_loop and
  // the whitelist stand before -i because they govern the input; the filter and the raw RGB format
  // come after it and shape what is written to standard output, the final "-".
  const std::vector<std::string> want = {"-hide_banner",
                                         "-loglevel",
                                         "error",
                                         "-nostdin",
                                         "-re",
                                         "-stream_loop",
                                         "-1",
                                         "-protocol_whitelist",
                                         "file",
                                         "-i",
                                         in,
                                         "-vf",
                                         "scale=1280:720",
                                         "-an",
                                         "-threads",
                                         "1",
                                         "-flush_packets",
                                         "1",
                                         "-f",
                                         "rawvideo",
                                         "-pix_fmt",
                                         "rgb24",
                                         "-"};
  EXPECT_EQ(lines(slurp(argv_file)), want);
  // The probe gets the same whitelist and the same resolved path as the capture, so both programs
  // open the same file under the same restriction.
  const std::vector<std::string> probe = {"-v",
                                          "error",
                                          "-protocol_whitelist",
                                          "file",
                                          "-select_streams",
                                          "v:0",
                                          "-show_entries",
                                          "stream=width,height,avg_frame_rate,r_frame_rate",
                                          "-of",
                                          "csv=p=0",
                                          in};
  EXPECT_EQ(lines(slurp(dir_ / "ffprobe-argv.txt")), probe);
  // The count is shared by the process, so a capture left alive by another test would break this
  // check.
  EXPECT_EQ(captures_running(), 1);
  // The id has to be saved now, because the assignment below gives up the process that cap holds.
  const pid_t pid = cap->pid();
  *cap = CaptureProcess();
  EXPECT_EQ(captures_running(), 0);
  // Signal 0 delivers nothing and just tests whether the id exists. An ended child that nobody has
  // waited for would still be found, so this also shows that the capture collected its child.
  EXPECT_NE(::kill(pid, 0), 0) << "ffmpeg still runs";
}

TEST(Capture, CameraCommandLine) {
  // The argument lists are built without starting a program, so no camera is needed and the device
  // path need not exist.
  CaptureRequest req;
  req.input = "/dev/video4";
  req.format = "v4l2";
  req.video_size = "1920x1080";
  req.framerate = 30.0f;
  req.max_width = 1920;
  req.max_height = 1080;
  req.realtime = true;  // not for cameras
  // With a format set, the input is passed on as given: a device path is accepted here, though a
  // request without a format must name a regular file, and there is no "file:" prefix or
  // whitelist.
  auto spec = capture_input(req);
  ASSERT_TRUE(spec);
  // The requested size goes to the probe too, so that it reports the mode the capture will use.
  // The frame rate is not passed to it.
  EXPECT_EQ(probe_args(req, *spec),
            (std::vector<std::string>{"-v", "error", "-f", "v4l2", "-video_size", "1920x1080", "-select_streams", "v:0",
                                      "-show_entries", "stream=width,height,avg_frame_rate,r_frame_rate", "-of",
                                      "csv=p=0", "/dev/video4"}));
  // The input options keep delay low: a short packet queue, no buffering and almost no stream
  // analysis. -threads appears twice because the one before -i applies to decoding and the one
  // after it to the output. The size already fits, so there is no scale filter, and -re is absent
  // although realtime is set.
  EXPECT_EQ(capture_args(req, *spec, ScaledSize{1920, 1080, false}), (std::vector<std::string>{"-hide_banner",
                                                                                               "-loglevel",
                                                                                               "error",
                                                                                               "-nostdin",
                                                                                               "-thread_queue_size",
                                                                                               "1",
                                                                                               "-fflags",
                                                                                               "nobuffer",
                                                                                               "-flags",
                                                                                               "low_delay",
                                                                                               "-probesize",
                                                                                               "32",
                                                                                               "-analyzeduration",
                                                                                               "0",
                                                                                               "-threads",
                                                                                               "1",
                                                                                               "-f",
                                                                                               "v4l2",
                                                                                               "-video_size",
                                                                                               "1920x1080",
                                                                                               "-framerate",
                                                                                               "30",
                                                                                               "-i",
                                                                                               "/dev/video4",
                                                                                               "-an",
                                                                                               "-threads",
                                                                                               "1",
                                                                                               "-flush_packets",
                                                                                               "1",
                                                                                               "-f",
                                                                                               "rawvideo",
                                                                                               "-pix_fmt",
                                                                                               "rgb24",
                                                                                               "-"}));
  req.framerate = 29.97f;
  // Index 21 is the value after -framerate. Whole rates are written without decimals, as "30"
  // above, and 29.97f is written in short form and not with the digits of its nearest binary
  // value.
  EXPECT_EQ(capture_args(req, *spec, ScaledSize{1920, 1080, false})[21], "29.97");
}

TEST_F(CaptureFiles, ToolsAreStoppedAtTheirTimeLimit) {
  // exec makes sleep take over the process and its output pipe, so stopping it also closes the
  // pipe. With sleep as a separate child, the pipe could stay open for the full minute.
  const fs::path slow = make_script(dir_, "slow-probe", "echo started\nexec sleep 60\n");
  const auto start = std::chrono::steady_clock::now();
  auto r = run_tool(slow, {}, std::chrono::milliseconds(300));
  // Reaching the limit is not an error of run_tool: the result is present, carries timed_out and
  // keeps what was printed before the stop. The recorded signal tells a stopped program from one
  // that exited by itself.
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_TRUE(r->status.signal.has_value());
  // The bound is far above the 300 ms limit, to allow for a loaded machine, but well below the 60
  // seconds the script would sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(kToolTimeout, std::chrono::seconds(10));

  const fs::path fails = make_script(dir_, "bad-probe", "echo 'no such device' >&2\nexit 1\n");
  // The lookup happens when capture_start runs, so the folder may be created and filled after PATH
  // is set. No system folders are needed here: the failing probe uses just shell built-ins, and
  // its interpreter has an absolute path.
  PathGuard path((dir_ / "bin").string());
  fs::create_directories(dir_ / "bin");
  fs::copy(fails, dir_ / "bin" / "ffprobe");
  // Both names are present, so the failure below cannot come from a missing program; it has to
  // come from the exit code of the probe.
  fs::copy(slow, dir_ / "bin" / "ffmpeg");
  CaptureRequest req;
  req.input = write("v.mp4", "x").string();
  auto cap = capture_start(req);
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error(), "ffprobe failed: no such device");
}

TEST(Capture, ProbeFailuresReadWithoutFfmpegsTags) {
  struct Case {
    std::string err, want;
  };
  // The answer is the last line that still has text once the bracketed tags are removed. In the
  // first row that is the line with the file name, and in the second the blank line at the end is
  // passed over. An address outside a tag is cut out as well, tabs are shown escaped so that the
  // text stays on one line, and if nothing remains the answer is "no details".
  const Case cases[] = {
      {"[matroska,webm @ 0x55d5c8e0a1c0] EBML header parsing failed\n/v/clip.mkv: Invalid data found when processing "
       "input\n",
       "/v/clip.mkv: Invalid data found when processing input"},
      {"[in#0 @ 0x5601] [mov,mp4 @ 0xab12] moov atom not found\n\n", "moov atom not found"},
      {"Error opening input: Invalid argument @ 0xdeadbeef here\n", "Error opening input: Invalid argument here"},
      {"[x @ 0x1]\n", "no details"},
      {"", "no details"},
      {"bad\tname\r\n", "bad\\tname"},
  };
  for (const Case& c : cases) EXPECT_EQ(probe_failure_text(c.err), c.want) << c.err;
}

TEST_F(CaptureFiles, ABrokenVideoFailsWithRealFfprobesReasonAndNoAddresses) {
  // Without the real programs the test is skipped, so machines that lack ffmpeg still pass.
  if (!testsupport::find_program("ffmpeg") || !testsupport::find_program("ffprobe")) {
    GTEST_SKIP() << "ffmpeg is not installed (run scripts/setup)";
  }
  // A Matroska signature and then nothing that parses.
  const fs::path video = write("clip.mkv", std::string("\x1a\x45\xdf\xa3\x01\x00\x00\x00") + std::string(64, 'x'));
  CaptureRequest req;
  req.input = video.string();
  auto cap = capture_start(req);
  ASSERT_FALSE(cap);
  EXPECT_TRUE(cap.error().starts_with("ffprobe failed: ")) << cap.error();
  // Addresses differ from run to run and mean nothing to a user. Their absence, and that of line
  // breaks, shows that the cleaning tested above is also applied on the real path.
  EXPECT_EQ(cap.error().find("0x"), std::string::npos) << cap.error();
  EXPECT_EQ(cap.error().find('\n'), std::string::npos) << cap.error();
  // More than five characters must follow the prefix, so an empty or near-empty reason does not
  // pass.
  EXPECT_GT(cap.error().size(), std::string("ffprobe failed: ").size() + 5) << cap.error();
}

// A file with sound and no picture: the user is told so, in words, with the file.
TEST_F(CaptureFiles, AFileWithoutVideoIsToldAsSuch) {
  if (!testsupport::find_program("ffmpeg") || !testsupport::find_program("ffprobe")) {
    GTEST_SKIP() << "ffmpeg is not installed (run scripts/setup)";
  }
  const fs::path sound = dir_ / "sound.nut";
  // ffmpeg generates one second of silence itself, so the tests need no media file. The result is
  // a valid file that the probe can read without error, yet it has no video stream to report.
  auto made = testsupport::run_program(
      {"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "1", sound.string()},
      dir_);
  ASSERT_EQ(made.status, 0) << made.err;
  CaptureRequest req;
  req.input = sound.string();
  auto cap = capture_start(req);
  ASSERT_FALSE(cap);
  // This is a message of its own, without the "ffprobe failed" prefix, because the probe succeeded
  // and merely found no stream. The path is shown as the request gave it, without "file:".
  EXPECT_EQ(cap.error(), "영상이 들어 있지 않아요: " + sound.string());
}

TEST(CaptureReal, LavfiFramesThroughRealFfmpeg) {
  if (!testsupport::find_program("ffmpeg") || !testsupport::find_program("ffprobe")) {
    GTEST_SKIP() << "ffmpeg is not installed (run scripts/setup)";
  }
  CaptureRequest req;
  // With the lavfi format the input is a filter description and not a path. It yields moving test
  // pictures of a known size, which the limits below halve from 640x360 to 320x180.
  req.input = "testsrc2=size=640x360:rate=30";
  req.format = "lavfi";
  req.max_width = 320;
  req.max_height = 180;
  auto cap = capture_start(req);
  ASSERT_TRUE(cap) << cap.error();
  EXPECT_EQ(cap->width, 320u);
  EXPECT_EQ(cap->height, 180u);
  EXPECT_FLOAT_EQ(cap->fps, 30.0f);
  // rgb24 takes three bytes per pixel with no padding, so one frame is 320 * 180 * 3 = 172800
  // bytes.
  std::string frame(320 * 180 * 3, '\0');
  std::size_t got = 0;
  while (got < frame.size()) {
    // A pipe may hand over less than asked for, so reads are added up until the frame is full.
    // Zero means that ffmpeg closed its output early and a negative value is an error; both end
    // the test and keep the loop from running forever.
    const ssize_t n = ::read(cap->output().get(), frame.data() + got, frame.size() - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  // The buffer began as zeros, so a single other byte proves that picture data arrived.
  EXPECT_NE(frame.find_first_not_of('\0'), std::string::npos);
}

}  // namespace
}  // namespace plimo::facecam

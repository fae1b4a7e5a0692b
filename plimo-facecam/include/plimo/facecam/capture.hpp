#pragma once
// One video input (a Video4Linux camera or a local video file) as an ffmpeg child process that
// writes raw rgb24 frames to its standard output, after ffprobe has told its size and rate.
// Oversized pictures are scaled down to the requested width and height.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/platform/files.hpp"
#include "plimo/platform/process.hpp"

namespace plimo::facecam {

struct CaptureRequest {
  std::optional<std::uint64_t> max_width;
  std::optional<std::uint64_t> max_height;
  // A camera device ("/dev/videoN") or, without a format, a local file (given to ffmpeg as
  // "file:<path>" and only through the file protocol).
  std::string input;
  std::optional<std::string> format;  // "v4l2" for cameras
  std::optional<std::string> video_size;
  std::optional<float> framerate;
  bool realtime = false;    // files only
  bool loop_input = false;  // files only
};

// The running ffmpeg; dropping it kills ffmpeg and waits for it.
class CaptureProcess {
 public:
  CaptureProcess() = default;
  CaptureProcess(CaptureProcess&& o) noexcept;
  CaptureProcess& operator=(CaptureProcess&&) noexcept;
  CaptureProcess(const CaptureProcess&) = delete;
  CaptureProcess& operator=(const CaptureProcess&) = delete;
  ~CaptureProcess();

  platform::UniqueFd& output() { return stdout_; }
  pid_t pid() const { return child_.pid(); }
  // Ends ffmpeg (SIGKILL) and waits for it; the pipe then reads its end.
  void kill();

  std::uint64_t width = 0;
  std::uint64_t height = 0;
  float fps = 30.0f;

 private:
  friend base::Result<CaptureProcess, std::string> capture_start(const CaptureRequest& request);
  void end();
  platform::Process child_;
  platform::UniqueFd stdout_;
  // Reads ffmpeg's error output into the log, so a full pipe never stops it.
  base::NamedThread drain_;
  bool counted_ = false;
};

struct ProbeResult {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  float fps = 30.0f;
};

// ffprobe's first output line "width,height[,avg_frame_rate[,r_frame_rate]]".
base::Result<ProbeResult, std::string> parse_probe_output(std::string_view out);
// ffprobe's error output as a user reads it: its last line that says something, without
// ffmpeg's component tags and their addresses; "no details" when there is none.
std::string probe_failure_text(std::string_view err);

// A frame-rate text ("30000/1001", "25"): numerator / denominator when both are above 0.
std::optional<float> parse_rate(std::string_view text);

// Where the picture is scaled to: width and height within the caps, even, at least 2.
struct ScaledSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool scaled = false;
};
ScaledSize capture_scale(std::uint64_t width, std::uint64_t height, std::optional<std::uint64_t> max_width,
                         std::optional<std::uint64_t> max_height);

// The input as ffmpeg and ffprobe get it, and the options that go before "-i" for it: a file
// must be an existing regular file and is named "file:<absolute path>" with only the file
// protocol allowed. The Korean reason when the input is refused.
struct InputSpec {
  std::string input;
  std::vector<std::string> options;
};
base::Result<InputSpec, std::string> capture_input(const CaptureRequest& request);

std::vector<std::string> probe_args(const CaptureRequest& request, const InputSpec& input);
std::vector<std::string> capture_args(const CaptureRequest& request, const InputSpec& input, const ScaledSize& size);

// Longest wait for ffprobe (and for any other one-shot tool run).
inline constexpr std::chrono::seconds kToolTimeout{10};
// Largest picture side a probe may report.
inline constexpr std::uint64_t kMaxPictureSide = 16384;

base::Result<CaptureProcess, std::string> capture_start(const CaptureRequest& request);

// ffmpeg children alive now (the runtime folder is not swapped under them).
int captures_running();

// Runs a tool to its end within `timeout`, standard input closed, collecting at most 1 MiB of
// each output; killed when the time is up.
struct ToolRun {
  platform::ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
};
base::Result<ToolRun, std::string> run_tool(const std::filesystem::path& program, const std::vector<std::string>& args,
                                            std::chrono::milliseconds timeout);

}  // namespace plimo::facecam

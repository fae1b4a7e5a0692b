/*
 * Runs ffprobe to learn a source's size and rate, then starts ffmpeg to write raw RGB frames to a
 * pipe. capture_start goes from input check through probe and scaling to the final arguments, and
 * returns an object that owns the child, its output pipe and a thread logging its error text. Raw
 * video has no header, so a reader needs that object's width and height to cut the stream into
 * frames of width * height * 3 bytes. A process-wide counter follows the running captures.
 */
#include "plimo/facecam/capture.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <limits>

#include "plimo/base/float_text.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/text_escape.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/facecam/runtime_dir.hpp"

namespace plimo::facecam {
namespace {

constexpr std::string_view kLogTarget = "plimo::facecam::capture";
constexpr std::size_t kMaxToolOutput = 1u << 20;

std::atomic<int> g_captures{0};

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An unsigned decimal with an optional "+", as the probe's numbers are read.
base::Result<std::uint64_t, std::string> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return base::unexpected(std::string("cannot parse integer from empty string"));
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return base::unexpected(std::string("invalid digit found in string"));
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests whether v * 10 + d would pass the 64-bit maximum without computing it, as the sum
    // itself would wrap around.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return base::unexpected(std::string("number too large to fit in target type"));
    }
    v = v * 10 + d;
  }
  return v;
}

std::optional<float> parse_f32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const std::string text(s);
  char* end = nullptr;
  errno = 0;
  const float v = std::strtof(text.c_str(), &end);
  // strtof stops at the first character that does not belong to the number, so "30fps" is refused.
  if (end != text.c_str() + text.size()) return std::nullopt;
  // strtof takes blanks before the number; the text must be the number alone.
  if (std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  return v;
}

std::uint64_t even_round(double v) {
  // Twice the half rounded away from zero: always even; NaN and negatives give 0.
  const double h = std::round(v * 0.5);
  if (!(h > 0)) return 0;
  // Doubling much larger halves would leave the 64-bit range, so the largest even number is given
  // instead.
  if (h >= 9.0e18) return std::numeric_limits<std::uint64_t>::max() & ~std::uint64_t{1};
  // 607.5 gives 2 * round(303.75) = 608, and 405 gives 2 * round(202.5) = 406.
  return static_cast<std::uint64_t>(h) * 2;
}

// The shortest text that reads back as the same rate, without a ".0" on whole ones.
std::string rate_text(float v) {
  std::string s = base::f32_to_json(v);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

std::string tool_missing(std::string_view name) {
  return std::string(name) + "을(를) 찾지 못했어요. 얼굴 추적 파일이나 PATH에 있는지 확인해 주세요";
}

}  // namespace

// Reads "30000/1001" as about 29.97 and a plain "25" as 25 over 1; text after a second slash is
// ignored. "0/0", ffprobe's form for an unknown rate, yields nothing, because both sides must be
// above zero.
std::optional<float> parse_rate(std::string_view text) {
  text = trim(text);
  std::string_view num = text;
  std::string_view den = "1";
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    num = text.substr(0, slash);
    std::string_view rest = text.substr(slash + 1);
    den = rest.substr(0, rest.find('/'));
  }
  const auto n = parse_f32(num);
  const auto d = parse_f32(den);
  if (!n || !d) return std::nullopt;
  if (!(*n > 0) || !(*d > 0)) return std::nullopt;
  return *n / *d;
}

// Cleans the tool's error output line by line and keeps the last line that still has text.
std::string probe_failure_text(std::string_view err) {
  const std::string text = base::utf8_lossy(err);
  std::string last;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string line(trim(rest.substr(0, nl)));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // ffmpeg's tags name the component and its address, "[matroska,webm @ 0x55d0c4a0] ":
    // nothing a user can act on.
    while (line.starts_with('[')) {
      const auto close = line.find(']');
      // A bracket without an address is part of the message and stays.
      if (close == std::string::npos || line.substr(0, close).find(" @ 0x") == std::string::npos) break;
      // The new string is built before the assignment, since the view points into `line` itself.
      line = std::string(trim(std::string_view(line).substr(close + 1)));
    }
    // Addresses further along are cut as well: "error in x @ 0x55d0 here" becomes "error in x
    // here". The 5 is the length of " @ 0x".
    for (auto at = line.find(" @ 0x"); at != std::string::npos; at = line.find(" @ 0x")) {
      auto end = at + 5;
      while (end < line.size() && std::isxdigit(static_cast<unsigned char>(line[end]))) ++end;
      line.erase(at, end - at);
    }
    if (!line.empty()) last = std::move(line);
  }
  if (last.empty()) return "no details";
  return base::escape_controls(last);
}

// Reads just the first line, such as "1280,720,30/1,30000/1001". Width and height are required;
// the rates may be missing.
base::Result<ProbeResult, std::string> parse_probe_output(std::string_view out) {
  const std::string text = base::utf8_lossy(out);
  if (text.empty()) return base::unexpected(std::string("ffprobe: no video stream"));
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> fields;
  while (true) {
    const auto comma = line.find(',');
    fields.push_back(line.substr(0, comma));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  if (fields.size() < 2) return base::unexpected(std::string("h"));
  ProbeResult r;
  auto w = parse_u64(trim(fields[0]));
  if (!w) return base::unexpected(w.error());
  auto h = parse_u64(trim(fields[1]));
  if (!h) return base::unexpected(h.error());
  r.width = *w;
  r.height = *h;
  std::optional<float> fps;
  // ffprobe prints fields in its own order, r_frame_rate before avg_frame_rate, whatever order was
  // asked for. The fourth field is thus the average rate and is preferred; if neither can be used,
  // 30 is assumed.
  if (fields.size() >= 4) fps = parse_rate(fields[3]);
  if (!fps && fields.size() >= 3) fps = parse_rate(fields[2]);
  r.fps = fps.value_or(30.0f);
  return r;
}

// Limits the width first, then the height on that result, keeping the proportions. With limits of
// 1280 and 720, 1920x1080 becomes 1280x720 in the first step, and 1080x1920 becomes 406x720 in the
// second. A size within the limits is left as it is, even an odd one.
ScaledSize capture_scale(std::uint64_t width, std::uint64_t height, std::optional<std::uint64_t> max_width,
                         std::optional<std::uint64_t> max_height) {
  ScaledSize s{width, height, false};
  if (max_width && s.width > *max_width && s.width > 0) {
    s.height =
        even_round(static_cast<double>(*max_width) * static_cast<double>(s.height) / static_cast<double>(s.width));
    s.width = *max_width;
    s.scaled = true;
  }
  // A tall picture within the width could still be gigabytes a frame.
  if (max_height && s.height > *max_height && s.height > 0) {
    s.width =
        even_round(static_cast<double>(*max_height) * static_cast<double>(s.width) / static_cast<double>(s.height));
    // Clearing the lowest bit makes the height even: 721 becomes 720.
    s.height = *max_height & ~std::uint64_t{1};
    s.scaled = true;
  }
  if (s.scaled) {
    // A very flat picture can round to nothing: 5000x1 limited to a width of 1280 gives a height
    // of 0.256, which even_round turns into 0.
    s.width = std::max<std::uint64_t>(s.width, 2);
    s.height = std::max<std::uint64_t>(s.height, 2);
  }
  return s;
}

base::Result<InputSpec, std::string> capture_input(const CaptureRequest& request) {
  InputSpec spec;
  // With a format set, the input goes to ffmpeg as given, and the rules for files below do not
  // apply.
  if (request.format) {
    spec.input = request.input;
    return spec;
  }
  // A file the API may name: only a local regular file, never a device, pipe or URL.
  std::error_code ec;
  const std::filesystem::path p(request.input);
  if (request.input.empty() || !p.is_absolute())
    return base::unexpected("영상 파일 경로가 올바르지 않아요: " + base::escape_controls(request.input));
  // Symbolic links are resolved first, so the file test and the path handed to ffmpeg concern the
  // same target.
  const std::filesystem::path real = std::filesystem::canonical(p, ec);
  struct stat st {};
  if (ec || ::stat(real.c_str(), &st) != 0) {
    return base::unexpected("영상 파일을 찾지 못했어요: " + base::escape_controls(request.input));
  }
  if (!S_ISREG(st.st_mode)) return base::unexpected("영상 파일이 아니에요: " + base::escape_controls(request.input));
  // The "file:" prefix keeps a colon in the path from being read as a protocol name. The whitelist
  // stops a file that refers to other sources, such as a playlist, from making ffmpeg open a
  // network address.
  spec.input = "file:" + real.string();
  spec.options = {"-protocol_whitelist", "file"};
  return spec;
}

// Format and size are passed as in capture_args; otherwise a device could be probed in another
// mode than the one captured.
std::vector<std::string> probe_args(const CaptureRequest& request, const InputSpec& input) {
  std::vector<std::string> a = {"-v", "error"};
  a.insert(a.end(), input.options.begin(), input.options.end());
  if (request.format) a.insert(a.end(), {"-f", *request.format});
  if (request.video_size) a.insert(a.end(), {"-video_size", *request.video_size});
  // "v:0" is the first video stream, and "p=0" drops the section name so that the line starts with
  // the width.
  a.insert(a.end(), {"-select_streams", "v:0", "-show_entries", "stream=width,height,avg_frame_rate,r_frame_rate",
                     "-of", "csv=p=0", input.input});
  return a;
}

// Order counts: options before "-i" apply to the input and those after it to the output, which is
// why "-threads" may appear twice.
std::vector<std::string> capture_args(const CaptureRequest& request, const InputSpec& input, const ScaledSize& size) {
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-nostdin"};
  if (!request.format) {
    // "-re" reads a file at its own frame rate instead of as fast as possible; a device sets its
    // own pace.
    if (request.realtime) a.push_back("-re");
    if (request.loop_input) a.insert(a.end(), {"-stream_loop", "-1"});
  }
  a.insert(a.end(), input.options.begin(), input.options.end());
  if (request.format && *request.format == "v4l2") {
    // The newest picture with the least buffering.
    a.insert(a.end(), {"-thread_queue_size", "1", "-fflags", "nobuffer", "-flags", "low_delay", "-probesize", "32",
                       "-analyzeduration", "0", "-threads", "1"});
  }
  if (request.format) a.insert(a.end(), {"-f", *request.format});
  if (request.video_size) a.insert(a.end(), {"-video_size", *request.video_size});
  if (request.framerate) a.insert(a.end(), {"-framerate", rate_text(*request.framerate)});
  a.insert(a.end(), {"-i", input.input});
  if (size.scaled) {
    a.insert(a.end(), {"-vf", "scale=" + std::to_string(size.width) + ":" + std::to_string(size.height)});
  }
  a.insert(a.end(), {"-an", "-threads", "1", "-flush_packets", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  return a;
}

// Reads both streams in one poll loop, because a child blocked on a full error pipe would not
// finish while just its output was being read. A failing exit code is not an error here: it is
// left in the status for the caller to judge, as is a timeout in its flag.
base::Result<ToolRun, std::string> run_tool(const std::filesystem::path& program, const std::vector<std::string>& args,
                                            std::chrono::milliseconds timeout) {
  const auto env = platform::current_environment();
  auto child = platform::Process::spawn(program, args, env);
  if (!child) return base::unexpected(child.error().message());
  // With its standard input closed, the tool meets end of file there instead of waiting for input.
  child->input() = platform::UniqueFd();
  ToolRun run;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int out_fd = child->output().get();
  int err_fd = child->error().get();
  char buf[8192];
  while (out_fd >= 0 || err_fd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    // poll skips entries with a negative descriptor, so a stream that has ended drops out while
    // the other goes on.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also gets past this test; read then returns 0 and ends the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        (i == 0 ? out_fd : err_fd) = -1;
        continue;
      }
      std::string& dst = i == 0 ? run.out : run.err;
      // Beyond the cap data is still read but thrown away, so the child does not block. The size
      // is tested before appending, so the text can pass the cap by up to one buffer.
      if (dst.size() < kMaxToolOutput) dst.append(buf, static_cast<std::size_t>(got));
    }
  }
  // Without the kill, the wait below would last as long as the tool does.
  if (run.timed_out) (void)child->kill();
  auto status = child->wait();
  if (!status) return base::unexpected(status.error().message());
  run.status = *status;
  return run;
}

CaptureProcess::CaptureProcess(CaptureProcess&& o) noexcept
    : width(o.width),
      height(o.height),
      fps(o.fps),
      child_(std::move(o.child_)),
      stdout_(std::move(o.stdout_)),
      drain_(std::move(o.drain_)),
      counted_(o.counted_) {
  // The count moves with the object; if both kept it, two destructors would lower g_captures for
  // one capture.
  o.counted_ = false;
}

CaptureProcess& CaptureProcess::operator=(CaptureProcess&& o) noexcept {
  if (this != &o) {
    // The capture held so far is ended first, so its child is killed and its count given back
    // before the members are replaced.
    end();
    child_ = std::move(o.child_);
    stdout_ = std::move(o.stdout_);
    drain_ = std::move(o.drain_);
    counted_ = o.counted_;
    o.counted_ = false;
    width = o.width;
    height = o.height;
    fps = o.fps;
  }
  return *this;
}

CaptureProcess::~CaptureProcess() { end(); }

// Waiting after the kill reaps the child, so no zombie process stays behind. The log thread and
// the output pipe are left for end().
void CaptureProcess::kill() {
  if (child_.pid() > 0) {
    (void)child_.kill();
    (void)child_.wait();
  }
}

// The order matters: the drain thread returns once the error pipe reaches its end, which the
// child's death brings about. Joining first could wait for as long as ffmpeg runs. Clearing
// counted_ keeps a second call from lowering the counter again.
void CaptureProcess::end() {
  kill();
  if (drain_.joinable()) drain_.join();
  stdout_ = platform::UniqueFd();
  if (counted_) {
    --g_captures;
    counted_ = false;
  }
}

int captures_running() { return g_captures.load(); }

// Blocks while ffprobe runs, for up to kToolTimeout, and returns as soon as ffmpeg has been
// spawned. An input ffmpeg then fails on shows up as the end of its output, not as an error from
// here.
base::Result<CaptureProcess, std::string> capture_start(const CaptureRequest& request) {
  auto input = capture_input(request);
  if (!input) return base::unexpected(input.error());
  const auto ffprobe = tool_path("ffprobe");
  if (!ffprobe) return base::unexpected(tool_missing("ffprobe"));
  // Looked up before the probe, so a missing ffmpeg is reported without running ffprobe first.
  const auto ffmpeg = tool_path("ffmpeg");
  if (!ffmpeg) return base::unexpected(tool_missing("ffmpeg"));

  auto probe = run_tool(*ffprobe, probe_args(request, *input), kToolTimeout);
  if (!probe) return base::unexpected("running ffprobe (is ffmpeg installed?): " + probe.error());
  if (probe->timed_out) return base::unexpected(std::string("ffprobe가 10초 안에 끝나지 않았어요"));
  if (!probe->status.success()) {
    return base::unexpected("ffprobe failed: " + probe_failure_text(probe->err));
  }
  auto probed = parse_probe_output(probe->out);
  if (!probed) {
    // ffprobe found no video stream to describe (a sound-only file, say).
    if (probe->out.empty()) return base::unexpected("영상이 들어 있지 않아요: " + base::escape_controls(request.input));
    return base::unexpected("영상 크기를 읽지 못했어요: " + base::escape_controls(request.input) + " (" +
                            probed.error() + ")");
  }
  if (probed->width == 0 || probed->height == 0 || probed->width > kMaxPictureSide ||
      probed->height > kMaxPictureSide) {
    // An oversized picture is let through when both limits are set, because capture_scale then
    // brings both sides down. Zero sides cannot be scaled and are refused by the next test in
    // either case.
    if (!request.max_width || !request.max_height) {
      return base::unexpected("영상 크기가 올바르지 않아요: " + std::to_string(probed->width) + "x" +
                              std::to_string(probed->height));
    }
  }
  if (probed->width == 0 || probed->height == 0) {
    return base::unexpected("영상 크기가 올바르지 않아요: " + std::to_string(probed->width) + "x" +
                            std::to_string(probed->height));
  }
  const ScaledSize size = capture_scale(probed->width, probed->height, request.max_width, request.max_height);

  auto child = platform::Process::spawn(*ffmpeg, capture_args(request, *input, size), platform::current_environment());
  if (!child) return base::unexpected("spawning ffmpeg: " + child.error().message());
  CaptureProcess cap;
  cap.width = size.width;
  cap.height = size.height;
  // A requested rate wins over the probed one, as capture_args also passes it to ffmpeg.
  cap.fps = request.framerate.value_or(probed->fps);
  child->input() = platform::UniqueFd();
  cap.stdout_ = std::move(child->output());
  platform::UniqueFd err = std::move(child->error());
  cap.child_ = std::move(*child);
  // From here on, an early return destroys `cap`, which kills ffmpeg and takes the count back.
  ++g_captures;
  cap.counted_ = true;
  // Someone has to read the error pipe throughout, or ffmpeg would block in the middle of a frame
  // once the pipe was full.
  auto drain = base::NamedThread::spawn(
      "facecam-ffmpeg-err",
      [fd = std::make_shared<platform::UniqueFd>(std::move(err))] {
        std::string line;
        char buf[4096];
        for (;;) {
          const ssize_t n = ::read(fd->get(), buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          for (ssize_t i = 0; i < n; ++i) {
            // A line without a break is logged in pieces of 1024 bytes: the byte that meets the
            // limit starts the next piece, while a newline is dropped.
            if (buf[i] == '\n' || line.size() >= 1024) {
              if (!line.empty()) base::log_warn(kLogTarget, "ffmpeg: " + base::escape_controls(base::utf8_lossy(line)));
              line.clear();
              if (buf[i] == '\n') continue;
            }
            line += buf[i];
          }
        }
        // The last line may end without a newline.
        if (!line.empty()) base::log_warn(kLogTarget, "ffmpeg: " + base::escape_controls(base::utf8_lossy(line)));
      },
      0, base::ThreadPriority::Background);
  if (!drain) return base::unexpected("spawning ffmpeg: " + drain.error());
  cap.drain_ = std::move(*drain);
  return cap;
}

}  // namespace plimo::facecam

/*
 * Opens a camera or video file through an ffmpeg process and reads its raw frames on a separate
 * thread, passing only the newest to the consumer. open_input picks the source and settings, and
 * FrameReader::spawn moves the process into the thread. FrameExchange links the two sides: the
 * reader gets a buffer, fills and publishes it, and the consumer takes it and gives it back for
 * reuse. Stopping kills ffmpeg to release a blocked read, then waits a limited time for the
 * thread.
 */
#include "plimo/facecam/reader.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "plimo/base/log.hpp"
#include "plimo/base/text_escape.hpp"
#include "plimo/facecam/cameras.hpp"

namespace plimo::facecam {
namespace {

constexpr std::string_view kLiveLogTarget = "plimo_facecam::live";
constexpr auto kStopWait = std::chrono::seconds(1);

// Readers that did not end within the stop wait; kept (never destroyed) so nothing waits for them.
std::mutex g_stragglers_mutex;
// Hold g_stragglers_mutex while using the returned list.
std::vector<base::NamedThread>& stragglers() {
  static auto* v = new std::vector<base::NamedThread>();
  return *v;
}

}  // namespace

struct FrameReader::Shared {
  // Atomic because the read loop checks it without the mutex; done and reaped are guarded by m.
  std::atomic<bool> stop{false};
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // Set once ffmpeg has been waited for: its process id may then belong to another process.
  bool reaped = false;
  // A copy of the id, so stop() can signal ffmpeg while the thread owns the process object.
  pid_t pid = -1;
};

bool is_video_device_path(std::string_view s) {
  if (!s.starts_with("/dev/video")) return false;
  // Ten is the length of the prefix; one to four digits must follow, so "/dev/video0" passes and
  // "/dev/video" does not.
  s.remove_prefix(10);
  return !s.empty() && s.size() <= 4 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

InputRequests input_requests(std::string_view input, bool is_file, std::uint32_t height) {
  const std::uint32_t h = std::clamp<std::uint32_t>(height, 360, 2160);
  // The 16:9 width, made even: height 480 gives 853, then 854; height 1080 gives 1920.
  std::uint64_t w = 16ull * h / 9;
  if (w % 2 != 0) ++w;
  InputRequests r;
  CaptureRequest& c = r.first;
  c.max_width = w;
  c.max_height = h;
  c.input = std::string(input);
  // Files play at real-time pace and loop, and have no fallback request.
  if (is_file) {
    c.realtime = true;
    c.loop_input = true;
    return r;
  }
  c.format = "v4l2";
  c.video_size = std::to_string(w) + "x" + std::to_string(h);
  c.framerate = 30.0f;
  c.realtime = true;
  // Same device and limits, but without a fixed size or frame rate, for cameras that refuse the
  // first request.
  CaptureRequest fallback = c;
  fallback.video_size.reset();
  fallback.framerate.reset();
  r.fallback = std::move(fallback);
  return r;
}

base::Result<CaptureProcess, std::string> open_input(std::string_view input, bool is_file, std::uint32_t height) {
  std::string source(input);
  // Anything but a video device path is treated as a camera name to look up.
  if (!is_file && !is_video_device_path(source)) {
    auto dev = camera_device(source);
    if (!dev) return base::unexpected(std::string("카메라를 찾지 못했어요. 연결을 확인해 주세요"));
    source = dev->string();
  }
  InputRequests r = input_requests(source, is_file, height);
  auto first = capture_start(r.first);
  // Without a fallback, as for files, the first error goes back to the caller.
  if (first || !r.fallback) return first;
  base::log_warn(kLiveLogTarget, "facecam: camera refused " + std::to_string(*r.first.max_width) + "x" +
                                     std::to_string(*r.first.max_height) + " (" + base::escape_controls(first.error()) +
                                     "); using its default size");
  return capture_start(*r.fallback);
}

// ---- Exchange ----------------------------------------------------------------------------------

std::optional<CapturedFrame> FrameExchange::take(base::MonoTime deadline) {
  std::unique_lock lock(m_);
  cv_.wait_until(lock, deadline, [&] { return waiting_.has_value() || ended_; });
  // A frame still waiting is delivered even after the end. An empty result means the deadline
  // passed or the stream ended; ended() tells which.
  if (!waiting_) return std::nullopt;
  CapturedFrame f = std::move(*waiting_);
  waiting_.reset();
  return f;
}

bool FrameExchange::ended() const {
  std::lock_guard lock(m_);
  return ended_ && !waiting_;
}

void FrameExchange::give_back(CapturedFrame&& frame) {
  std::lock_guard lock(m_);
  // Buffers beyond the limit are not stored.
  if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(frame));
}

CapturedFrame FrameExchange::buffer() {
  std::lock_guard lock(m_);
  if (!spare_.empty()) {
    CapturedFrame f = std::move(spare_.back());
    spare_.pop_back();
    return f;
  }
  // No spare left, so a new buffer starts empty and the reader sizes it.
  ++made_;
  return CapturedFrame{};
}

void FrameExchange::publish(CapturedFrame&& frame) {
  {
    std::lock_guard lock(m_);
    if (waiting_) {
      // The run is behind: the older picture goes, its buffer stays for the next read.
      ++dropped_;
      // The limit is one higher than in give_back, so the displaced buffer still fits when
      // returned ones have filled the list.
      if (spare_.size() < kSpareBuffers + 1) spare_.push_back(std::move(*waiting_));
    }
    waiting_ = std::move(frame);
  }
  cv_.notify_all();
}

void FrameExchange::end() {
  {
    std::lock_guard lock(m_);
    ended_ = true;
  }
  cv_.notify_all();
}

std::uint64_t FrameExchange::buffers_made() const {
  std::lock_guard lock(m_);
  return made_;
}

std::uint64_t FrameExchange::dropped() const {
  std::lock_guard lock(m_);
  return dropped_;
}

// ---- Reader ------------------------------------------------------------------------------------

base::Result<FrameReader, std::string> FrameReader::spawn(CaptureProcess capture) {
  FrameReader r;
  // Held jointly with the thread, which can outlive this object when stop() gives up waiting.
  r.shared_ = std::make_shared<Shared>();
  r.shared_->pid = capture.pid();
  r.exchange_ = std::make_shared<FrameExchange>();
  auto cap = std::make_shared<CaptureProcess>(std::move(capture));
  auto body = [shared = r.shared_, ex = r.exchange_, cap] {
    const int fd = cap->output().get();
    const std::size_t frame_bytes = static_cast<std::size_t>(cap->width * cap->height * 3);
    while (!shared->stop.load()) {
      CapturedFrame f = ex->buffer();
      f.width = cap->width;
      f.height = cap->height;
      f.pixels.resize(frame_bytes);
      std::size_t got = 0;
      bool ok = true;
      // A pipe delivers a frame in pieces, so reading repeats until it is full: 1280x720 needs
      // 2,764,800 bytes.
      while (got < frame_bytes) {
        const ssize_t n = ::read(fd, f.pixels.data() + got, frame_bytes - got);
        if (n < 0 && errno == EINTR) continue;
        // End of stream or an error; a partly filled frame is discarded.
        if (n <= 0) {
          ok = false;
          break;
        }
        got += static_cast<std::size_t>(n);
      }
      if (!ok) break;
      // Taken when the last byte has arrived, not when the camera exposed the picture.
      f.captured_at = std::chrono::steady_clock::now();
      ex->publish(std::move(f));
    }
    // Ending the reader ends ffmpeg, so the camera is free for the next start.
    {
      // The same mutex covers the kill in stop(), so stop() cannot signal the id between the
      // reaping and the flag.
      std::lock_guard lock(shared->m);
      cap->kill();
      shared->reaped = true;
    }
    // Wakes a consumer waiting in take before stop() is told that the thread is done.
    ex->end();
    std::lock_guard lock(shared->m);
    shared->done = true;
    shared->cv.notify_all();
  };
  auto t = base::NamedThread::spawn("facecam-reader", std::move(body));
  if (!t) return base::unexpected("spawn facecam reader: " + t.error());
  r.thread_ = std::move(*t);
  return r;
}

FrameReader::FrameReader(FrameReader&& o) noexcept
    : shared_(std::move(o.shared_)), exchange_(std::move(o.exchange_)), thread_(std::move(o.thread_)) {
  // A moved-from optional still holds a value; without the reset, the old object would look as if
  // it had a thread to stop.
  o.thread_.reset();
}

FrameReader& FrameReader::operator=(FrameReader&& o) noexcept {
  if (this != &o) {
    // The current thread must be stopped before its state is replaced.
    stop();
    shared_ = std::move(o.shared_);
    exchange_ = std::move(o.exchange_);
    thread_ = std::move(o.thread_);
    o.thread_.reset();
  }
  return *this;
}

FrameReader::~FrameReader() { stop(); }

bool FrameReader::stop() {
  // Also the result of a repeated call, even if the first one timed out.
  if (!thread_ || !shared_) return true;
  // Set before the kill, so the loop also ends if the current read completes.
  shared_->stop = true;
  // A read that waits for ffmpeg returns once ffmpeg is gone. The reader still owns the child
  // and reaps it.
  bool ended = false;
  {
    std::unique_lock lock(shared_->m);
    if (!shared_->reaped && shared_->pid > 0) ::kill(shared_->pid, SIGKILL);
    ended = shared_->cv.wait_for(lock, kStopWait, [&] { return shared_->done; });
  }
  if (ended) {
    // The thread has already reported done, so the join is short.
    thread_->join();
  } else {
    std::lock_guard lock(g_stragglers_mutex);
    // Destroying or joining the handle here could block on a stuck read; the thread keeps its own
    // references to the shared state.
    stragglers().push_back(std::move(*thread_));
  }
  thread_.reset();
  return ended;
}

}  // namespace plimo::facecam

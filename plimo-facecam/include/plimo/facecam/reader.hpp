#pragma once
// The live run's video input: a camera opened at a requested picture height (its own size when
// it refuses that) or a video file played in real time and looped, read by the thread
// "facecam-reader" that always leaves the newest picture for the run. Pixel buffers the run is
// done with come back and are reused, so a steady run allocates none.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/clock.hpp"
#include "plimo/base/result.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/facecam/capture.hpp"

namespace plimo::facecam {

struct CapturedFrame {
  std::vector<std::uint8_t> pixels;  // width x height x 3, rows top to bottom, R G B
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  base::MonoTime captured_at{};
};

// The requests for an input: the height is kept within 360..2160 and the width is 16:9 of it,
// rounded up to even. A file is one request; a camera gets its size and 30 fps first.
struct InputRequests {
  CaptureRequest first;
  std::optional<CaptureRequest> fallback;  // cameras: the same without size and rate
};
InputRequests input_requests(std::string_view input, bool is_file, std::uint32_t height);

// "/dev/video" and a device number, nothing else.
bool is_video_device_path(std::string_view s);

// Opens the input. For a camera `input` is its name, looked up among the Video4Linux devices, or
// a "/dev/videoN" device; for a file it is the path.
base::Result<CaptureProcess, std::string> open_input(std::string_view input, bool is_file, std::uint32_t height);

// The hand-over between the reader and the run: one waiting picture at most (a newer one
// replaces it, and the older buffer is kept for reuse) and up to three returned buffers.
class FrameExchange {
 public:
  static constexpr std::size_t kSpareBuffers = 3;

  // Run side: the newest picture, waiting until `deadline`; none on time-out or once the reader
  // has ended and nothing waits.
  std::optional<CapturedFrame> take(base::MonoTime deadline);
  bool ended() const;
  // Hands a buffer back for reuse; dropped when three already wait.
  void give_back(CapturedFrame&& frame);

  // Reader side.
  CapturedFrame buffer();
  void publish(CapturedFrame&& frame);
  void end();

  // Buffers made because none was there to reuse.
  std::uint64_t buffers_made() const;
  // Pictures replaced before the run took them.
  std::uint64_t dropped() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::optional<CapturedFrame> waiting_;
  std::vector<CapturedFrame> spare_;
  bool ended_ = false;
  std::uint64_t made_ = 0;
  std::uint64_t dropped_ = 0;
};

// The reader thread over one capture. stop() (also on destruction) ends it even while it waits
// in a read: the flag is set, ffmpeg is killed so the read returns, and the thread is joined
// within about a second.
class FrameReader {
 public:
  FrameReader() = default;
  FrameReader(FrameReader&& o) noexcept;
  FrameReader& operator=(FrameReader&&) noexcept;
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;
  ~FrameReader();

  // Fails with "spawn facecam reader: " and the system's text when no thread can be made.
  static base::Result<FrameReader, std::string> spawn(CaptureProcess capture);

  const std::shared_ptr<FrameExchange>& frames() const { return exchange_; }
  // Returns whether the thread had ended within the wait (a thread that had not is let go and
  // ends on its own).
  bool stop();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<FrameExchange> exchange_;
  std::optional<base::NamedThread> thread_;
};

}  // namespace plimo::facecam

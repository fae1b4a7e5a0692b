#pragma once
// The webcam side of a face calibration: while one records, the tracking run offers every tracked
// face of each frame (its final blendshapes and its refinement features) on a bounded channel.
// Each recording opens its own feed, and only that recording can close it, so an older recording
// that ends late never takes the feed of a newer one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "plimo/base/channel.hpp"
#include "plimo/base/clock.hpp"
#include "plimo/facecam/tracker.hpp"

namespace plimo::facecam {

// What the run offers per face and frame.
struct FacecalCamSample {
  std::vector<float> features;  // the 490 refinement features; empty when the head pose failed
  base::MonoTime captured_at{};
  std::array<float, 52> blendshapes{};  // arkit_names order
  std::uint32_t track_id = 0;
};

inline constexpr std::size_t kFacecalFeedCapacity = 4096;

struct FacecalFeed {
  std::uint64_t id = 0;
  base::Receiver<FacecalCamSample> samples;
};

// Opens a new feed (replacing any other) and gives its receiving end.
FacecalFeed facecal_feed_open();
// Closes the feed `id` when it is still the open one; a newer feed stays.
void facecal_feed_close(std::uint64_t id);
// Whether a recording listens now.
bool facecal_feed_open_now();

// The run's side, once per frame: when a feed is open, one sample per output that is not held,
// without waiting (a full channel drops it). Nothing is computed while no feed is open.
void facecal_feed_offer(std::span<const FaceTrackOutput> outputs, base::MonoTime captured_at);

}  // namespace plimo::facecam

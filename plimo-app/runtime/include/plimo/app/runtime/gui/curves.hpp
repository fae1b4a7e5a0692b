#pragma once
// Take curves for the curve view: per chosen channel of one track, the smallest and largest value
// in each of at most 4096 equal time buckets spanning the take.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plimo/base/result.hpp"

namespace plimo::app {

struct CurveSeries {
  std::string id;  // the channel text as requested
  // One entry per bucket; empty where the bucket holds no finite value of the channel.
  std::vector<std::optional<float>> min;
  std::vector<std::optional<float>> max;
  bool operator==(const CurveSeries&) const = default;
};

struct TakeCurves {
  std::string track;  // display name of the track
  std::uint64_t frames = 0;
  double start_ms = 0.0;  // time of the first frame, 0 without frames
  double end_ms = 0.0;    // time of the last frame, 0 without frames
  double bucket_ms = 0.0;
  std::vector<std::string> bones;
  std::vector<std::string> blendshapes;
  std::vector<std::string> fingers;
  std::vector<std::string> props;
  std::vector<CurveSeries> series;  // one per recognised channel, in request order
};

// The curves of one track: path is a take file, or a take manifest ("*.ptks") of which track (from
// 0) is read. max_points 0 gives one bucket. Channels are those of parse_track_selector;
// unrecognised ones get no series. The error is a text for the user.
//
// The last loaded take stays in one process-wide cache keyed by its file's path and last-write
// time, so a view that asks again for other channels or another resolution does not reload it.
// Concurrent requests wait for each other's load; the scans run side by side.
base::Result<TakeCurves, std::string> take_curves_load(const std::filesystem::path& path,
                                                       std::span<const std::string> channels, std::uint64_t track,
                                                       std::uint64_t max_points);

namespace detail {
// How many times the curve cache has read a take file in this process.
std::uint64_t curve_cache_loads();
}  // namespace detail

}  // namespace plimo::app

#pragma once
// The analysis of a face calibration recording: the time offset between the webcam's and the
// phone's blendshape streams (searched over ±0.5 s in 1/30 s steps), both streams paired on a 30 Hz
// grid at that offset, and per blendshape the gain that maps the webcam's value onto the phone's
// with the statistics that say whether it could be fitted. A pure computation.
#include <array>
#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/facecam/arkit.hpp"

namespace plimo::facecam {

// The channel order of every 52-value vector of a calibration: the tracker's output order.
inline const std::array<std::string_view, kBlendshapeCount>& facecal_channel_names = arkit_names;

struct FacecalSample {
  double t = 0;  // seconds on the recording's clock
  std::array<float, kBlendshapeCount> values{};
};
using FacecalSeries = std::vector<FacecalSample>;

// Webcam (c) and phone (p) values at the same grid times; every channel holds the same count.
struct ChannelPairs {
  std::array<std::vector<float>, kBlendshapeCount> c;
  std::array<std::vector<float>, kBlendshapeCount> p;
  std::size_t size() const { return c[0].size(); }
};

struct FitChannel {
  std::string name;
  float gain = 1;
  bool used = false;
  float phone_p95 = 0;
  float cam_p95 = 0;
  float corr = 0;
  float mae_before = 0;
  float mae_after = 0;
};

struct FaceCalibrationFit {
  std::vector<float> gains;
  std::map<std::string, float> settings;  // only the gains that differ from 1
  std::vector<FitChannel> channels;
  float lag_ms = 0;  // positive: the phone runs behind the webcam
  float seconds = 0;
  float mae_before = 0;
  float mae_after = 0;
};

// Pairs needed for a fit: 15 s at 30 Hz.
inline constexpr std::size_t kFacecalMinPairs = 450;
// Samples each stream needs before an analysis is tried.
inline constexpr std::size_t kFacecalMinSamples = 30;

// The phone value paired with webcam time g is the phone's value at g + lag. Both series are in
// time order; a gap of more than 0.25 s in either is not bridged.
ChannelPairs facecal_resample(const FacecalSeries& cam, const FacecalSeries& phone, double lag);
void facecal_resample_into(const FacecalSeries& cam, const FacecalSeries& phone, double lag, ChannelPairs& out);

// Pearson correlation in 32-bit sums; 0 for fewer than 3 pairs or a flat list.
float facecal_corr(std::span<const float> c, std::span<const float> p);
// The element at floor((n - 1) x 0.95) of the sorted copy (IEEE total order); 0 when empty.
float percentile95(std::span<const float> values);

// The best lag of the search in seconds: the first of the 31 candidates with the highest score
// (the sum of the channels' positive correlations; one that is not a number counts 0).
double facecal_best_lag(const FacecalSeries& cam, const FacecalSeries& phone);

// The fit, or a Korean text for the user (too short an overlap, nothing to fit). Each series
// holds at least kFacecalMinSamples samples (the caller checks).
base::Result<FaceCalibrationFit, std::string> facecal_analyse(const FacecalSeries& cam, const FacecalSeries& phone);

}  // namespace plimo::facecam

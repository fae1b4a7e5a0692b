/*
 * Fits one gain per blendshape channel so that camera values come close to phone values recorded
 * over the same time. It tries a range of time shifts, keeps the one with the best summed
 * correlation, resamples both series onto a common grid at that shift, and fits each channel by
 * least squares. Channels that moved too little or do not agree keep gain 1 and stay out of the
 * averages. Both series must be sorted by time, because lookups use a binary search and the
 * overlap is taken from the first and last samples.
 */
#include "plimo/facecam/calibration.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace plimo::facecam {
namespace {

constexpr double kGridStep = 1.0 / 30.0;
// In seconds. Grid points inside a longer dropout yield no pair, instead of a value interpolated
// across it.
constexpr double kMaxGap = 0.25;
constexpr double kLagFirst = -0.5;
// Slightly above 0.5, so that rounding in the repeated addition does not cut off the last step.
constexpr double kLagLast = 0.500000001;

// Where a series has a value at time g: the two samples around it and the weight of the later.
struct Bracket {
  std::size_t j = 0;
  float f = 0;
  bool ok = false;
};

// Looks for the first sample at or after g. With samples at 0.10 and 0.14, g = 0.11 gives f =
// 0.25. A g at or before the first sample, or after the last, has no bracket.
Bracket bracket(const FacecalSeries& s, double g) {
  const auto it = std::lower_bound(s.begin(), s.end(), g, [](const FacecalSample& a, double t) { return a.t < t; });
  const auto j = static_cast<std::size_t>(it - s.begin());
  Bracket b;
  if (j == 0 || j >= s.size()) return b;
  const double gap = s[j].t - s[j - 1].t;
  // Negated so that a gap that is not a number is refused too.
  if (!(gap <= kMaxGap)) return b;
  b.j = j;
  b.f = static_cast<float>((g - s[j - 1].t) / std::max(gap, 1e-6));
  b.ok = true;
  return b;
}

float at(const FacecalSeries& s, const Bracket& b, std::size_t i) {
  const float a = s[b.j - 1].values[i];
  return a + (s[b.j].values[i] - a) * b.f;
}

// IEEE total order of 32-bit floats as signed integers.
std::int32_t total_order_key(float v) {
  auto i = std::bit_cast<std::int32_t>(v);
  // For negative values the lower 31 bits are flipped, so that -2 sorts below -1. Plain < would
  // break the strict ordering nth_element needs as soon as a NaN turned up.
  return i ^ ((i >> 31) & 0x7FFFFFFF);
}

// Negative correlations are left out rather than subtracted, so channels running opposite do not
// cancel those that fit.
float score_of(const ChannelPairs& pairs) {
  float score = 0;
  for (std::size_t i = 0; i < kBlendshapeCount; ++i) {
    const float r = facecal_corr(pairs.c[i], pairs.p[i]);
    if (r > 0) score += r;  // a correlation that is not a number counts 0
  }
  return score;
}

}  // namespace

// The lag is added to camera time to get phone time: with lag 0.1, camera time 2.0 is paired with
// phone time 2.1. A grid point is pushed to both sides and to all channels or not at all, so an
// index means the same moment everywhere.
void facecal_resample_into(const FacecalSeries& cam, const FacecalSeries& phone, double lag, ChannelPairs& out) {
  for (std::size_t i = 0; i < kBlendshapeCount; ++i) {
    out.c[i].clear();
    out.p[i].clear();
  }
  if (cam.empty() || phone.empty()) return;
  const double start = std::fmax(cam.front().t, phone.front().t - lag);
  const double end = std::fmin(cam.back().t, phone.back().t - lag);
  for (double g = start; g <= end; g += kGridStep) {
    const Bracket bc = bracket(cam, g);
    if (!bc.ok) continue;
    const Bracket bp = bracket(phone, g + lag);
    if (!bp.ok) continue;
    for (std::size_t i = 0; i < kBlendshapeCount; ++i) {
      out.c[i].push_back(at(cam, bc, i));
      out.p[i].push_back(at(phone, bp, i));
    }
  }
}

ChannelPairs facecal_resample(const FacecalSeries& cam, const FacecalSeries& phone, double lag) {
  ChannelPairs out;
  facecal_resample_into(cam, phone, lag, out);
  return out;
}

// Pearson correlation over the common length. Too few pairs or a nearly constant side gives 0, and
// NaN input comes out as NaN, which the callers' comparisons turn down.
float facecal_corr(std::span<const float> c, std::span<const float> p) {
  const std::size_t n = std::min(c.size(), p.size());
  if (n < 3) return 0;
  float sum_c = 0;
  float sum_p = 0;
  for (std::size_t k = 0; k < n; ++k) {
    sum_c += c[k];
    sum_p += p[k];
  }
  const float mc = sum_c / static_cast<float>(n);
  const float mp = sum_p / static_cast<float>(n);
  float sc = 0;
  float sp = 0;
  float scp = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const float dc = c[k] - mc;
    const float dp = p[k] - mp;
    sc += dc * dc;
    sp += dp * dp;
    scp += dc * dp;
  }
  if (sc <= 1e-9f || sp <= 1e-9f) return 0;
  return scp / std::sqrt(sc * sp);
}

float percentile95(std::span<const float> values) {
  if (values.empty()) return 0;
  std::vector<float> copy(values.begin(), values.end());
  // Takes an existing value without interpolating: for 450 values, 449 * 0.95 = 426.55 gives index
  // 426.
  const auto index = static_cast<std::size_t>(std::floor(static_cast<float>(copy.size() - 1) * 0.95f));
  std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(index), copy.end(),
                   [](float a, float b) { return total_order_key(a) < total_order_key(b); });
  return copy[index];
}

double facecal_best_lag(const FacecalSeries& cam, const FacecalSeries& phone) {
  ChannelPairs pairs;
  double best = kLagFirst;
  float best_score = std::numeric_limits<float>::lowest();
  for (double lag = kLagFirst; lag <= kLagLast; lag += kGridStep) {
    facecal_resample_into(cam, phone, lag, pairs);
    const float score = score_of(pairs);
    // Strictly greater keeps the earliest of equal lags. When no lag yields pairs, the scores are
    // all 0 and the first lag, -0.5, is returned.
    if (score > best_score) {
      best_score = score;
      best = lag;
    }
  }
  return best;
}

base::Result<FaceCalibrationFit, std::string> facecal_analyse(const FacecalSeries& cam, const FacecalSeries& phone) {
  using R = base::Result<FaceCalibrationFit, std::string>;
  const double lag = facecal_best_lag(cam, phone);
  const ChannelPairs pairs = facecal_resample(cam, phone, lag);
  const std::size_t n = pairs.size();
  if (n < kFacecalMinPairs) {
    // Whole seconds, rounded down: 449 pairs are not yet 15 s.
    return R(base::unexpected("두 기기가 같이 잡힌 시간이 " + std::to_string(n / 30) + "초뿐이에요. " +
                              std::to_string(kFacecalMinPairs / 30) + "초 이상 필요해요"));
  }
  FaceCalibrationFit fit;
  fit.gains.resize(kBlendshapeCount);
  fit.channels.resize(kBlendshapeCount);
  const auto count = static_cast<float>(n);
  float used_before = 0;
  float used_after = 0;
  std::size_t used = 0;
  for (std::size_t i = 0; i < kBlendshapeCount; ++i) {
    const std::vector<float>& c = pairs.c[i];
    const std::vector<float>& p = pairs.p[i];
    FitChannel ch;
    ch.name = std::string(facecal_channel_names[i]);
    ch.phone_p95 = percentile95(p);
    ch.cam_p95 = percentile95(c);
    ch.corr = facecal_corr(c, p);
    float dot = 0;
    float ss = 0;
    for (std::size_t k = 0; k < n; ++k) {
      dot += c[k] * p[k];
      ss += c[k] * c[k];
    }
    // The test on ss also keeps dot / ss defined.
    ch.used = ss > 1e-6f && ch.corr >= 0.3f && ch.cam_p95 >= 0.02f && ch.phone_p95 >= 0.08f;
    // dot / ss is the g that minimises the sum of (g * c - p)^2: c = {0.2, 0.4} and p = {0.3, 0.6}
    // give 0.30 / 0.20 = 1.5.
    ch.gain = ch.used ? std::min(5.0f, std::max(0.2f, dot / ss)) : 1.0f;
    float before = 0;
    float after = 0;
    for (std::size_t k = 0; k < n; ++k) {
      before += std::fabs(c[k] - p[k]);
      // The scaled value is capped at 1: a camera value of 0.8 with gain 1.5 counts as 1.0, not
      // 1.2.
      after += std::fabs(std::min(ch.gain * c[k], 1.0f) - p[k]);
    }
    ch.mae_before = before / count;
    ch.mae_after = after / count;
    if (ch.used) {
      used_before += ch.mae_before;
      used_after += ch.mae_after;
      ++used;
    }
    fit.gains[i] = ch.gain;
    fit.channels[i] = std::move(ch);
  }
  // Leaving here also keeps the averages below from dividing by zero.
  if (used == 0) {
    return R(base::unexpected(
        std::string("맞출 수 있을 만큼 같이 움직인 표정이 없었어요. 화면 안내대로 표정을 크게 지어 주세요")));
  }
  fit.settings = arkit_gains_to_map(fit.gains);
  // Positive when the phone series shows the same movement later than the camera series.
  fit.lag_ms = static_cast<float>(lag * 1000);
  fit.seconds = static_cast<float>(static_cast<double>(n) / 30);
  fit.mae_before = used_before / static_cast<float>(used);
  fit.mae_after = used_after / static_cast<float>(used);
  return fit;
}

}  // namespace plimo::facecam

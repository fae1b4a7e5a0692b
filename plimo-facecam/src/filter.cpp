/*
 * Smooths a stream of samples with a low-pass that follows their speed, and holds back sudden
 * jumps in a set of up to 52 values. Both keep their state in a struct owned by the caller, one
 * per stream, and pass the first input through unchanged to prime it.
 */
#include "plimo/facecam/filter.hpp"

#include <algorithm>
#include <cmath>

namespace plimo::facecam {

namespace {
constexpr float kTwoPi = 6.2831855f;
inline float alpha(float cutoff, float dt) { return 1.0f / (1.0f + (1.0f / (kTwoPi * cutoff)) / dt); }
}  // namespace

OneEuroFilter one_euro_new(float min_cutoff, float beta, float d_cutoff) {
  OneEuroFilter f;
  f.min_cutoff = min_cutoff;
  f.beta = beta;
  f.d_cutoff = d_cutoff;
  return f;
}

float one_euro_update(OneEuroFilter& f, float x, float dt, float scale) {
  // Keeps the divisions by dt finite when two samples share a time.
  dt = std::max(dt, 0.0001f);
  float y = x;
  if (f.primed) {
    const float a_d = alpha(f.d_cutoff, dt);
    const float dx = a_d * (x - f.prev) / dt + (1.0f - a_d) * f.prev_dx;
    f.prev_dx = dx;
    // Fast movement raises the cutoff and so cuts lag; a scale below 1 lowers it and smooths more.
    const float cutoff = (f.min_cutoff + f.beta * std::fabs(dx)) * scale;
    const float a = alpha(cutoff, dt);
    y = a * x + (1.0f - a) * f.prev;
  }
  f.primed = true;
  f.prev = y;
  return y;
}

// A jump beyond max_step first advances by one step, and a second in the same direction is taken
// whole: with max_step 0.25 and 0 held, inputs 1, 1 come out as 0.25, 1.
void step_limiter_apply(StepLimiter& l, std::span<float> values) {
  const std::size_t n = std::min<std::size_t>(values.size(), 52);
  if (!l.primed) {
    for (std::size_t m = 0; m < n; ++m) l.values[m] = values[m];
    l.primed = true;
    return;
  }
  for (std::size_t m = 0; m < n; ++m) {
    const float v = values[m];
    const float d = v - l.values[m];
    if (std::fabs(d) <= l.max_step) {
      l.values[m] = v;
      l.directions[m] = 0;
    } else {
      const std::int8_t s = d > 0 ? 1 : -1;
      if (l.directions[m] == s) {
        l.values[m] = v;
      } else {
        l.values[m] += static_cast<float>(s) * l.max_step;
        l.directions[m] = s;
      }
    }
    values[m] = l.values[m];
  }
}

float face_filter_scale(float size_px) { return std::clamp(size_px / 110.0f, 0.35f, 1.0f); }

}  // namespace plimo::facecam

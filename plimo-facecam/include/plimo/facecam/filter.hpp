#pragma once
// The smoothing chain of a tracked face: a step limiter against single-frame jumps of the 52
// blendshapes and One Euro filters whose cutoff also scales with the face's size.
#include <array>
#include <cstdint>
#include <span>

namespace plimo::facecam {

struct OneEuroFilter {
  bool primed = false;
  float prev = 0;
  float min_cutoff = 1;
  float beta = 0;
  float d_cutoff = 1;
  float prev_dx = 0;
};

OneEuroFilter one_euro_new(float min_cutoff, float beta, float d_cutoff);
// One step: dt in seconds (at least 0.0001 is used), scale multiplies the cutoff.
float one_euro_update(OneEuroFilter& f, float x, float dt, float scale);

struct StepLimiter {
  std::array<float, 52> values{};
  std::array<std::int8_t, 52> directions{};
  float max_step = 0.15f;
  bool primed = false;
};

// Limits the first 52 values in place (fewer are left as they are).
void step_limiter_apply(StepLimiter& l, std::span<float> values);

// The face scale of the filters: size / 110 clamped to 0.35..1.0.
float face_filter_scale(float size_px);

}  // namespace plimo::facecam

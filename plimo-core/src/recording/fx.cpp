/*
 * Filters for recorded poses: holding frames on a coarser step, averaging a window of neighbouring
 * frames, and a One Euro low-pass over successive poses. Poses are flat float arrays with 7 values
 * per bone, position then rotation x y z w. The window average reads its neighbours from the
 * stored take and keeps no state, while the One Euro filter carries OneEuroTrack from call to
 * call, so its result depends on the order of the frames fed to it.
 */
#include "plimo/core/recording/fx.hpp"

#include <algorithm>
#include <cmath>

#include "plimo/core/face.hpp"

namespace plimo::core {

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kDefaultTe = 1.0f / 60.0f;

bool finite_n(const float* v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) return false;
  }
  return true;
}

float dot4(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]; }

// Weight of the new value in a first-order low-pass: cutoff 1 with te 1/60 gives tau / te of about
// 9.55 and so a weight of about 0.095. A higher cutoff brings it closer to 1.
float one_euro_alpha(float cutoff, float te) {
  const float tau = 1.0f / (kTwoPi * cutoff);
  return 1.0f / (1.0f + tau / te);
}

// One step of the filter on one channel. A result that overflowed would stay non-finite for
// good (inf - inf), so the channel starts again from the value instead.
float one_euro_step(fx::OneEuroChannel& c, float value, float te) {
  if (!c.started) {
    c.x = value;
    c.dx = 0.0f;
    c.started = true;
    return value;
  }
  // The speed is smoothed first because its size sets the cutoff for the value: min_cutoff 1, beta
  // 0.5 and a speed of 4 give cutoff 3, so fast motion is followed more closely than slow jitter.
  const float dx = one_euro_alpha(c.d_cutoff, te) * ((value - c.x) / te - c.dx) + c.dx;
  const float cutoff = c.min_cutoff + c.beta * std::fabs(dx);
  const float x = one_euro_alpha(cutoff, te) * (value - c.x) + c.x;
  if (!std::isfinite(x) || !std::isfinite(dx)) {
    c.x = value;
    c.dx = 0.0f;
    return value;
  }
  c.x = x;
  c.dx = dx;
  return x;
}

}  // namespace

std::size_t fx_step_frame(std::size_t i, const FxStep& step) {
  switch (step.kind) {
    case FxStep::Kind::Off:
      return i;
    case FxStep::Kind::Every: {
      const std::size_t m = step.every == 0 ? 1 : step.every;
      return i - i % m;
    }
    case FxStep::Kind::TwoThree: {
      // Five frames become two holds of two and three: frames 0 to 4 give 0, 0, 2, 2, 2, and frame
      // 6 gives 5.
      const std::size_t q = i / 5;
      return i % 5 < 2 ? 5 * q : 5 * q + 2;
    }
    case FxStep::Kind::ThreeFour: {
      const std::size_t q = i / 7;
      return i % 7 < 3 ? 7 * q : 7 * q + 3;
    }
  }
  return i;
}

void fx_smooth_window(const FxSettings& settings, std::size_t t, const PtkTake& take, std::span<float> values) {
  if (!settings.smooth || values.size() < 7) return;
  const std::size_t frames = take.frames.size();
  const std::size_t h = settings.smooth_window / 2;
  // Guarded because the indices are unsigned: a window of 5 at frame 1 gives h 2 and frames 0 to
  // 3.
  const std::size_t a = t > h ? t - h : 0;
  const std::size_t b = frames == 0 ? t : std::max(t, std::min(t + h, frames - 1));
  const float v = std::isnan(settings.smooth_strength) ? 0.0f : std::clamp(settings.smooth_strength, 0.0f, 1.0f);

  const std::size_t bones = values.size() / 7;
  for (std::size_t k = 0; k < bones; ++k) {
    float cur[7];
    std::copy_n(values.data() + 7 * k, 7, cur);
    const bool own_position = finite_n(cur, 3);
    const bool own_rotation = finite_n(cur + 3, 4);
    if (!own_position && !own_rotation) continue;

    float pos_sum[3] = {0, 0, 0};
    std::size_t pos_count = 0;
    float rot_sum[4] = {0, 0, 0, 0};
    float first[4] = {0, 0, 0, 0};
    bool have_first = false;
    for (std::size_t j = a; j <= b; ++j) {
      const float* src = cur;
      // The current frame comes from values rather than the take, so a filter that ran on values
      // before this call keeps its effect.
      if (j != t) {
        if (j >= frames || (take.frames[j].flags & FLAG_BODY) == 0) continue;
        const PtkFrame f = ptk_frame_view(take, j);
        if (f.body.size() < 7 * k + 7) continue;
        src = f.body.data() + 7 * k;
      }
      if (finite_n(src, 3)) {
        for (int i = 0; i < 3; ++i) pos_sum[i] += src[i];
        ++pos_count;
      }
      const float* q = src + 3;
      if (finite_n(q, 4)) {
        if (!have_first) {
          std::copy_n(q, 4, first);
          have_first = true;
        }
        // q and -q are the same rotation, so signs are aligned with the first one found; otherwise
        // two nearly equal rotations could cancel in the sum.
        const float sign = dot4(q, first) < 0.0f ? -1.0f : 1.0f;
        for (int i = 0; i < 4; ++i) rot_sum[i] += sign * q[i];
      }
    }

    float* out = values.data() + 7 * k;
    if (own_position && pos_count > 0) {
      for (int i = 0; i < 3; ++i) {
        const float mean = pos_sum[i] / static_cast<float>(pos_count);
        out[i] = mean * v + cur[i] * (1.0f - v);
      }
    }
    if (own_rotation) {
      Quat m{0, 0, 0, 1};
      const float len2 = dot4(rot_sum, rot_sum);
      if (len2 >= 1e-12f && std::isfinite(len2)) {
        const float len = std::sqrt(len2);
        m = Quat{rot_sum[0] / len, rot_sum[1] / len, rot_sum[2] / len, rot_sum[3] / len};
      }
      const Quat r{cur[3], cur[4], cur[5], cur[6]};
      const Quat q = quat_slerp(r, m, v);
      out[3] = q.x;
      out[4] = q.y;
      out[5] = q.z;
      out[6] = q.w;
    }
  }
}

OneEuroTrack one_euro_new(std::size_t bones, float min_cutoff, float beta) {
  OneEuroTrack s;
  fx::OneEuroChannel c;
  c.min_cutoff = min_cutoff;
  c.beta = beta;
  c.d_cutoff = 1.0f;
  s.channels.assign(7 * bones, c);
  s.rotations.assign(bones, Quat{0, 0, 0, 1});
  return s;
}

void one_euro_restart(OneEuroTrack& state) {
  for (fx::OneEuroChannel& c : state.channels) c.started = false;
}

void one_euro_smooth_track(OneEuroTrack& state, std::span<float> values, float te) {
  // Written so that NaN fails the test as well and gets the default step.
  const float t = te > 0.0f && te < 1.0f ? te : kDefaultTe;
  const std::size_t bones = std::min(values.size() / 7, state.rotations.size());
  for (std::size_t k = 0; k < bones; ++k) {
    float* v = values.data() + 7 * k;
    fx::OneEuroChannel* c = state.channels.data() + 7 * k;
    for (int i = 0; i < 3; ++i) {
      if (std::isfinite(v[i])) v[i] = one_euro_step(c[i], v[i], t);
    }
    // A rotation with a non-finite part is no rotation: it passes as it is (sent as the
    // identity) and the bone's rotation state waits for the next real one.
    float* q = v + 3;
    if (!finite_n(q, 4)) continue;
    Quat& stored = state.rotations[k];
    const float prev[4] = {stored.x, stored.y, stored.z, stored.w};
    // Without this a take that flips from q to -q would look to the channels like a large jump.
    const float sign = dot4(q, prev) < 0.0f ? -1.0f : 1.0f;
    float f[4];
    for (int i = 0; i < 4; ++i) f[i] = one_euro_step(c[3 + i], sign * q[i], t);
    const float len = std::sqrt(dot4(f, f));
    for (int i = 0; i < 4; ++i) q[i] = f[i] / len;
    // A zero-length result goes out non-finite (the player sends the identity); it is not kept
    // as the side to align the next rotation with.
    if (finite_n(q, 4)) stored = Quat{q[0], q[1], q[2], q[3]};
  }
}

}  // namespace plimo::core

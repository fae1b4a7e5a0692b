// Playback filters: the step patterns, the window smoothing and the One Euro filter, the last
// checked against the filter as Casiez, Roussel and Vogel published it (CHI 2012), written out
// here on its own in double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "plimo/core/recording/fx.hpp"

namespace plimo::core {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- Frame step ------------------------------------------------------------------------------

TEST(FxStep, PatternsMapFramesToTheFrameTheyHold) {
  struct Case {
    FxStep step;
    std::vector<std::size_t> want;  // for frames 0, 1, 2, ...
  };
  const Case cases[] = {
      {FxStep::off(), {0, 1, 2, 3, 4, 5}},
      {FxStep::every_n(3), {0, 0, 0, 3, 3, 3, 6, 6, 6}},
      {FxStep::every_n(0), {0, 1, 2, 3, 4}},
      {FxStep::every_n(1), {0, 1, 2, 3, 4}},
      {FxStep::every_n(255), {0, 0, 0}},
      {FxStep::two_three(), {0, 0, 2, 2, 2, 5, 5, 7, 7, 7}},
      {FxStep::three_four(), {0, 0, 0, 3, 3, 3, 3, 7, 7, 7, 10, 10, 10, 10}},
  };
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(fx_step_frame(i, c.step), c.want[i]) << "kind " << int(c.step.kind) << " frame " << i;
    }
  }
  EXPECT_EQ(fx_step_frame(1000, FxStep::every_n(255)), 765u);
}

// ---- Window smoothing ------------------------------------------------------------------------

struct Bone {
  float p[3];
  float q[4];
};

// A take of one track whose frames carry the given bones (a frame without bones has no body).
PtkTake take_of(const std::vector<std::vector<Bone>>& frames) {
  PtkTake t;
  std::size_t bones = 0;
  for (const auto& f : frames) bones = std::max(bones, f.size());
  for (std::size_t b = 0; b < bones; ++b) t.header.tracks.boneNames.push_back("B" + std::to_string(b));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    PtkFrameEntry e{static_cast<double>(i) * 10.0, t.values.size(), 0};
    if (!frames[i].empty()) {
      e.flags = FLAG_BODY;
      for (const Bone& b : frames[i])
        t.values.insert(t.values.end(), {b.p[0], b.p[1], b.p[2], b.q[0], b.q[1], b.q[2], b.q[3]});
    }
    t.frames.push_back(e);
  }
  return t;
}

std::vector<float> body_of(const PtkTake& t, std::size_t i) {
  const PtkFrame f = ptk_frame_view(t, i);
  return {f.body.begin(), f.body.end()};
}

Bone at_x(float x) { return Bone{{x, 0, 0}, {0, 0, 0, 1}}; }

FxSettings smoothing(std::uint32_t window, float strength = 1.0f) {
  FxSettings s;
  s.smooth = true;
  s.smooth_window = window;
  s.smooth_strength = strength;
  return s;
}

TEST(FxSmooth, WindowIsCutAtTheEndsOfTheTake) {
  // x = i²: the mean tells which frames took part.
  std::vector<std::vector<Bone>> frames;
  for (int i = 0; i < 6; ++i) frames.push_back({at_x(static_cast<float>(i * i))});
  const PtkTake t = take_of(frames);
  struct Case {
    std::uint32_t window;
    std::size_t frame;
    float want_x;
  };
  const Case cases[] = {
      {5, 0, (0 + 1 + 4) / 3.0f},           // frames 0..2
      {5, 5, (9 + 16 + 25) / 3.0f},         // the last three
      {5, 2, (0 + 1 + 4 + 9 + 16) / 5.0f},  // 0..4
      {4, 2, (0 + 1 + 4 + 9 + 16) / 5.0f},  // 4 / 2 = 2 each side, as 5
      {1, 3, 9.0f},                         // the frame alone
      {0, 3, 9.0f},
      {6, 1, (0 + 1 + 4 + 9 + 16) / 5.0f},  // 3 each side, cut at 0
  };
  for (const Case& c : cases) {
    std::vector<float> v = body_of(t, c.frame);
    fx_smooth_window(smoothing(c.window), c.frame, t, v);
    EXPECT_NEAR(v[0], c.want_x, 1e-5f) << "window " << c.window << " frame " << c.frame;
  }
}

TEST(FxSmooth, StrengthBlendsBetweenTheFrameAndTheMean) {
  const PtkTake t = take_of({{at_x(0)}, {Bone{{3, 0, 0}, {0, 0, 0, 2}}}, {at_x(6)}, {at_x(12)}});
  // Strength 0 leaves the frame as it is, its unnormalised rotation included.
  std::vector<float> v = body_of(t, 1);
  fx_smooth_window(smoothing(3, 0.0f), 1, t, v);
  EXPECT_EQ(v, body_of(t, 1));
  // Smoothing off does nothing at all.
  FxSettings off = smoothing(3);
  off.smooth = false;
  fx_smooth_window(off, 1, t, v);
  EXPECT_EQ(v, body_of(t, 1));
  // Window 1 with some strength keeps the position and normalises the rotation.
  fx_smooth_window(smoothing(1, 0.5f), 1, t, v);
  EXPECT_EQ(v[0], 3.0f);
  EXPECT_NEAR(v[6], 1.0f, 1e-6f);
  // Frame 2 (x 6) in the window 3, 6, 12 (mean 7).
  struct Case {
    float strength, want_x;
  };
  for (const Case& c : {Case{0.5f, 6.5f}, Case{1.0f, 7.0f}, Case{2.0f, 7.0f}, Case{-1.0f, 6.0f}, Case{kNaN, 6.0f}}) {
    v = body_of(t, 2);
    fx_smooth_window(smoothing(3, c.strength), 2, t, v);
    EXPECT_NEAR(v[0], c.want_x, 1e-5f) << "strength " << c.strength;
    EXPECT_NEAR(v[6], 1.0f, 1e-6f);
  }
}

TEST(FxSmooth, TheFrameItselfComesFromTheValuesGivenNotFromTheTake) {
  const PtkTake t = take_of({{at_x(0)}, {at_x(0)}, {at_x(0)}});
  std::vector<float> v = body_of(t, 1);
  v[0] = 3.0f;  // as a denoise before it left it
  fx_smooth_window(smoothing(3), 1, t, v);
  EXPECT_NEAR(v[0], 1.0f, 1e-6f);
}

Bone about_z(float degrees, float sign = 1.0f) {
  const float h = degrees * 3.14159265f / 360.0f;
  return Bone{{0, 0, 0}, {0, 0, sign * std::sin(h), sign * std::cos(h)}};
}

float z_angle_degrees(const std::vector<float>& v) { return 2.0f * std::atan2(v[5], v[6]) * 180.0f / 3.14159265f; }

TEST(FxSmooth, RotationMeanKeepsToOneSideOfTheSphere) {
  // q and -q are the same rotation: they must not cancel.
  const PtkTake same = take_of({{about_z(30)}, {about_z(30, -1.0f)}, {about_z(30)}});
  std::vector<float> v = body_of(same, 1);
  fx_smooth_window(smoothing(3), 1, same, v);
  // Full strength gives the mean on the frame's own side (its w is negative).
  EXPECT_NEAR(v[5], -std::sin(15.0f * 3.14159265f / 180.0f), 1e-5f);
  EXPECT_NEAR(v[6], -std::cos(15.0f * 3.14159265f / 180.0f), 1e-5f);

  // 0° and 90°: the mean is 45°; half strength from 0° lands half way along the arc.
  const PtkTake turn = take_of({{about_z(90)}, {about_z(0)}});
  v = body_of(turn, 1);
  fx_smooth_window(smoothing(3, 0.5f), 1, turn, v);
  EXPECT_NEAR(z_angle_degrees(v), 22.5f, 1e-3f);
  EXPECT_NEAR(v[3] * v[3] + v[4] * v[4] + v[5] * v[5] + v[6] * v[6], 1.0f, 1e-6f);
}

TEST(FxSmooth, FramesWithoutBodyOrWithBadValuesDoNotCount) {
  // Frame 0 has no body values, frame 2 a NaN position and an infinite rotation.
  const PtkTake t = take_of({{}, {about_z(0)}, {Bone{{kNaN, 5, 5}, {kInf, 0, 0, 1}}}, {Bone{{4, 0, 0}, {0, 0, 0, 1}}}});
  std::vector<float> v = body_of(t, 1);
  fx_smooth_window(smoothing(5), 1, t, v);
  EXPECT_NEAR(v[0], 2.0f, 1e-6f);  // frames 1 and 3
  EXPECT_NEAR(v[1], 0.0f, 1e-6f);
  for (float x : v) EXPECT_TRUE(std::isfinite(x));
  // A frame's own bad value stays bad (the player leaves that bone out), the rest is smoothed.
  v = body_of(t, 2);
  fx_smooth_window(smoothing(5), 2, t, v);
  EXPECT_TRUE(std::isnan(v[0]));
  EXPECT_TRUE(std::isinf(v[3]));
  // A window whose other frames have no body gives the frame itself (rotation normalised).
  const PtkTake lone = take_of({{}, {Bone{{7, 0, 0}, {0, 0, 0, 3}}}, {}});
  v = body_of(lone, 1);
  fx_smooth_window(smoothing(3), 1, lone, v);
  EXPECT_EQ(v[0], 7.0f);
  EXPECT_NEAR(v[6], 1.0f, 1e-6f);
}

// ---- One Euro --------------------------------------------------------------------------------

// The One Euro filter as published: a low-pass filter whose smoothing factor follows from the
// cutoff and the sampling period, applied to the signal with a cutoff that rises with the
// (itself low-passed) speed of the signal.
class ReferenceOneEuro {
 public:
  ReferenceOneEuro(double min_cutoff, double beta, double d_cutoff = 1.0)
      : min_cutoff_(min_cutoff), beta_(beta), d_cutoff_(d_cutoff) {}

  double filter(double x, double period) {
    const double dx = x_.primed ? (x - x_.hat) / period : 0.0;
    const double edx = dx_.step(dx, alpha(d_cutoff_, period));
    const double cutoff = min_cutoff_ + beta_ * std::fabs(edx);
    return x_.step(x, alpha(cutoff, period));
  }

 private:
  struct LowPass {
    bool primed = false;
    double hat = 0.0;
    double step(double x, double a) {
      hat = primed ? a * x + (1.0 - a) * hat : x;
      primed = true;
      return hat;
    }
  };
  static double alpha(double cutoff, double period) {
    const double tau = 1.0 / (2.0 * M_PI * cutoff);
    return 1.0 / (1.0 + tau / period);
  }
  double min_cutoff_, beta_, d_cutoff_;
  LowPass x_, dx_;
};

// Deterministic noise in -1..1.
struct Noise {
  std::uint32_t s = 12345;
  float next() {
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(s >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
  }
};

std::vector<float> signal(const std::string& kind, int n) {
  std::vector<float> out;
  Noise noise;
  for (int i = 0; i < n; ++i) {
    if (kind == "constant") out.push_back(0.75f);
    if (kind == "step") out.push_back(i < n / 3 ? 0.0f : 1.0f);
    if (kind == "ramp") out.push_back(0.02f * static_cast<float>(i));
    if (kind == "noise") out.push_back(1.0f + 0.05f * noise.next());
    if (kind == "noisy_sine") out.push_back(std::sin(0.05f * static_cast<float>(i)) + 0.02f * noise.next());
  }
  return out;
}

TEST(FxOneEuro, PositionsFollowThePublishedFilter) {
  struct Case {
    const char* signal;
    float min_cutoff, beta, te;
  };
  const Case cases[] = {
      {"constant", 1.0f, 0.05f, 1.0f / 120}, {"step", 1.0f, 0.0f, 1.0f / 60},    {"step", 1.0f, 0.5f, 1.0f / 120},
      {"ramp", 1.0f, 0.05f, 1.0f / 120},     {"ramp", 0.5f, 2.0f, 1.0f / 30},    {"noise", 1.0f, 0.05f, 1.0f / 120},
      {"noise", 3.0f, 0.0f, 0.0001f},        {"noisy_sine", 1.0f, 0.3f, 0.008f},
  };
  for (const Case& c : cases) {
    const std::vector<float> x = signal(c.signal, 200);
    OneEuroTrack state = one_euro_new(1, c.min_cutoff, c.beta);
    // The three axes run independent channels: y and z carry shifted copies.
    ReferenceOneEuro ref[3] = {{c.min_cutoff, c.beta}, {c.min_cutoff, c.beta}, {c.min_cutoff, c.beta}};
    for (std::size_t i = 0; i < x.size(); ++i) {
      std::vector<float> v = {x[i], x[i] + 1.0f, -x[i], 0, 0, 0, 1};
      one_euro_smooth_track(state, v, c.te);
      for (int a = 0; a < 3; ++a) {
        const double want = ref[a].filter(a == 0 ? x[i] : a == 1 ? x[i] + 1.0 : -x[i], c.te);
        EXPECT_NEAR(v[a], want, 2e-5 + 2e-5 * std::fabs(want)) << c.signal << " frame " << i << " axis " << a;
      }
    }
  }
}

TEST(FxOneEuro, ConstantStaysAndAStepIsApproachedOverSeveralFrames) {
  OneEuroTrack s = one_euro_new(1, 1.0f, 0.0f);
  std::vector<float> v = {2, 0, 0, 0, 0, 0, 1};
  for (int i = 0; i < 5; ++i) {
    v = {2, 0, 0, 0, 0, 0, 1};
    one_euro_smooth_track(s, v, 1.0f / 60);
    EXPECT_EQ(v[0], 2.0f);
  }
  // The example of the filter's definition: alpha ~ 0.0948 at 1 Hz and 60 Hz sampling.
  v = {3, 0, 0, 0, 0, 0, 1};
  one_euro_smooth_track(s, v, 1.0f / 60);
  EXPECT_NEAR(v[0], 2.0948f, 1e-4f);
  float last = v[0];
  for (int i = 0; i < 20; ++i) {
    v = {3, 0, 0, 0, 0, 0, 1};
    one_euro_smooth_track(s, v, 1.0f / 60);
    EXPECT_GT(v[0], last);
    EXPECT_LT(v[0], 3.0f);
    last = v[0];
  }
}

TEST(FxOneEuro, SamplingPeriodOutsideZeroToOneSecondIsOneSixtieth) {
  const std::vector<float> x = signal("step", 30);
  for (float te : {0.0f, -1.0f, 1.0f, 5.0f, kNaN, kInf}) {
    OneEuroTrack s = one_euro_new(1, 1.0f, 0.05f);
    ReferenceOneEuro ref(1.0, 0.05);
    for (float xi : x) {
      std::vector<float> v = {xi, 0, 0, 0, 0, 0, 1};
      one_euro_smooth_track(s, v, te);
      EXPECT_NEAR(v[0], ref.filter(xi, 1.0 / 60.0), 1e-5) << "te " << te;
    }
  }
}

// The reference filter on each rotation component, brought to the side of the last output and
// normalised afterwards, as the track filter does.
TEST(FxOneEuro, RotationsAreFilteredPerComponentOnOneSideAndNormalised) {
  OneEuroTrack s = one_euro_new(2, 1.0f, 0.2f);
  ReferenceOneEuro ref[4] = {{1.0, 0.2}, {1.0, 0.2}, {1.0, 0.2}, {1.0, 0.2}};
  double prev[4] = {0, 0, 0, 1};
  Noise noise;
  for (int i = 0; i < 120; ++i) {
    const float angle = 0.03f * static_cast<float>(i) + 0.01f * noise.next();
    // Every other frame is sent as -q: the same rotation.
    const float sign = i % 2 == 0 ? 1.0f : -1.0f;
    float q[4] = {0, sign * std::sin(angle / 2), 0, sign * std::cos(angle / 2)};
    std::vector<float> v = {0, 0, 0, q[0], q[1], q[2], q[3], 0, 0, 0, 0, 0, 0, 1};
    one_euro_smooth_track(s, v, 1.0f / 120);

    const double dot = q[0] * prev[0] + q[1] * prev[1] + q[2] * prev[2] + q[3] * prev[3];
    double f[4], len = 0;
    for (int c = 0; c < 4; ++c) {
      f[c] = ref[c].filter(dot < 0 ? -q[c] : q[c], 1.0 / 120);
      len += f[c] * f[c];
    }
    len = std::sqrt(len);
    for (int c = 0; c < 4; ++c) {
      prev[c] = f[c] / len;
      EXPECT_NEAR(v[3 + c], prev[c], 1e-5) << "frame " << i << " component " << c;
    }
    // The second bone has its own state.
    EXPECT_EQ(v[13], 1.0f);
  }
}

TEST(FxOneEuro, FirstFramePassesWithItsRotationNormalisedOnTheStoredSide) {
  OneEuroTrack s = one_euro_new(1, 1.0f, 0.05f);
  std::vector<float> v = {1, 2, 3, 0, 0, 0, -2};
  one_euro_smooth_track(s, v, 1.0f / 60);
  EXPECT_EQ(v, (std::vector<float>{1, 2, 3, 0, 0, 0, 1}));
  // A restart keeps the stored rotation but starts every channel from its next value.
  std::vector<float> w = {5, 5, 5, 0, 0, 0, 1};
  one_euro_smooth_track(s, w, 1.0f / 60);
  EXPECT_LT(w[0], 5.0f);
  one_euro_restart(s);
  w = {5, 5, 5, 0, 0, 0, 1};
  one_euro_smooth_track(s, w, 1.0f / 60);
  EXPECT_EQ(w[0], 5.0f);
  EXPECT_EQ(s.rotations[0], (Quat{0, 0, 0, 1}));
  // Values beyond the state's bones are left alone.
  std::vector<float> two = {1, 1, 1, 0, 0, 0, 1, 9, 9, 9, 0, 0, 0, 4};
  one_euro_smooth_track(s, two, 1.0f / 60);
  EXPECT_EQ(two[7], 9.0f);
  EXPECT_EQ(two[13], 4.0f);
}

// A bad value inside a take must not spoil the frames after it: they come out as if the bad
// frame had not been there.
TEST(FxOneEuro, NonFiniteValuesPassWithoutTouchingTheState) {
  const std::vector<float> x = signal("noisy_sine", 60);
  for (float bad : {kNaN, kInf, -kInf}) {
    OneEuroTrack s = one_euro_new(1, 1.0f, 0.05f);
    ReferenceOneEuro ref(1.0, 0.05);
    for (std::size_t i = 0; i < x.size(); ++i) {
      const bool broken = i == 10 || i == 11 || i == 40;
      std::vector<float> v = {broken ? bad : x[i], 0, 0, 0, 0, broken ? bad : 0.0f, 1};
      one_euro_smooth_track(s, v, 1.0f / 60);
      if (broken) {
        EXPECT_FALSE(std::isfinite(v[0]));
        EXPECT_FALSE(std::isfinite(v[5]));
        continue;
      }
      EXPECT_NEAR(v[0], ref.filter(x[i], 1.0 / 60), 1e-5) << "frame " << i;
      EXPECT_NEAR(v[6], 1.0f, 1e-6f);
      for (float f : v) EXPECT_TRUE(std::isfinite(f)) << "frame " << i;
    }
  }
}

TEST(FxOneEuro, AnOverflowStartsTheChannelAgain) {
  OneEuroTrack s = one_euro_new(1, 1.0f, 0.05f);
  std::vector<float> v = {0, 0, 0, 0, 0, 0, 1};
  one_euro_smooth_track(s, v, 0.0001f);
  v = {3e38f, 0, 0, 0, 0, 0, 1};
  one_euro_smooth_track(s, v, 0.0001f);
  EXPECT_TRUE(std::isfinite(v[0]));
  for (int i = 0; i < 5; ++i) {
    v = {1, 0, 0, 0, 0, 0, 1};
    one_euro_smooth_track(s, v, 0.0001f);
    EXPECT_TRUE(std::isfinite(v[0])) << i;
  }
  // A zero rotation cannot be normalised: it goes out non-finite (the player sends the
  // identity) and does not become the side the next rotation is brought to.
  OneEuroTrack z = one_euro_new(1, 1.0f, 0.05f);
  v = {0, 0, 0, 0, 0, 0, 0};
  one_euro_smooth_track(z, v, 1.0f / 60);
  EXPECT_FALSE(std::isfinite(v[6]));
  EXPECT_EQ(z.rotations[0], (Quat{0, 0, 0, 1}));
}

}  // namespace
}  // namespace plimo::core

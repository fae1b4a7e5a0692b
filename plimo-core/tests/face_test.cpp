/*
 * Checks the way from the text of a face packet to filtered blendshape values, and quat_slerp
 * besides. face_parse_packet turns text into values by name, and face_process_frame then scales,
 * cuts small values to zero, limits jumps and smooths. What the filter remembers between frames
 * sits in a FaceFilterState, so the order and the times of the calls matter, and tests that need a
 * clean history build a new state. Most filter tests switch off the stages they are not about.
 */
#include "plimo/core/face.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace plimo::core {
namespace {

using namespace std::chrono_literals;

// An unknown name is reported as a failure and then stands for index 0, so the test runs on, but
// later results for that name mean nothing.
std::size_t idx(std::string_view name) {
  auto i = vmc::arkit_find(name);
  EXPECT_TRUE(i) << name;
  return i.value_or(0);
}

// Settings with only the stages a test looks at.
FaceProcessing plain() {
  // Percent scaling, the dead zones and the decay of missing values stay active, so expected
  // values still have to allow for them.
  FaceProcessing p;
  p.smoothing = false;
  p.spike_clamp = false;
  return p;
}

FacePacket packet(std::string_view text) { return face_parse_packet(text); }

const base::MonoTime kT0 = base::MonoTime{} + 1h;

TEST(FaceParse, ItemForms) {
  struct Expect {
    std::string name;
    float value;
  };
  struct Case {
    std::string text;
    std::vector<Expect> values;
    // Counts names, not items: jawOpen given three times counts once, and of 10, 20 and 15 the
    // largest is kept, not the last.
    std::uint64_t names_set;
    // Counts items whose number is unreadable or out of range (150 passes, -150.5 and 500 do not)
    // or whose name is too short. A well-formed item with an unknown name is ignored without being
    // counted.
    std::uint64_t rejected;
    bool dash;
  } cases[] = {
      {"browInnerUp-35|jawOpen-0|=head#1,2,3", {{"browInnerUp", 35}, {"jawOpen", 0}}, 2, 0, true},
      {"browInnerUp--5", {{"browInnerUp", -5}}, 1, 0, true},
      {"jawOpen&0.25", {{"jawOpen", 0.25f}}, 1, 0, false},
      {"jawOpen=0.25", {{"jawOpen", 0.25f}}, 1, 0, false},
      {"jawOpen&x=1", {}, 0, 1, false},  // the "&" form applies and its value does not read
      {"jawOpen-500", {}, 0, 1, false},
      {"jawOpen=150", {{"jawOpen", 150}}, 1, 0, false},
      {"jawOpen=-150.5", {}, 0, 1, false},
      {"timestamp-123456|trackingStatus-1", {}, 0, 0, false},
      {"jawOpen-10|jawOpen-20|jawOpen-15", {{"jawOpen", 20}}, 1, 0, true},
      {"", {}, 0, 0, false},
      {"|||", {}, 0, 0, false},
      {" \t| \xE3\x80\x80 |", {}, 0, 0, false},  // blanks, including an ideographic space
      {"notABlendshape-5|alsoNot&1", {}, 0, 0, false},
      {"ab|a-b|-5|&5|=5", {}, 0, 4, false},  // too short, no number, too short, too short; then "=" stops
      {"jawOpen-10|=head#1|mouthClose-5", {{"jawOpen", 10}}, 1, 0, true},
      {"  jawOpen - 0.5 ", {{"jawOpen", 0.5f}}, 1, 0, true},
      {"mouthSmile_R-50|eyeBlink_L-100", {{"mouthSmileRight", 50}, {"eyeBlinkLeft", 100}}, 2, 0, true},
      {"jawOpen&nan|jawOpen&inf|jawOpen-nan|jawOpen=1e39", {}, 0, 4, false},
      {"jawOpen&+.5|mouthClose=5.|mouthFunnel=1e-2",
       {{"jawOpen", 0.5f}, {"mouthClose", 5}, {"mouthFunnel", 0.01f}},
       3,
       0,
       false},
      {"jawOpen&+-5|jawOpen=0x10|jawOpen=1_0", {}, 0, 3, false},
      {"jawOpen=1e-60", {{"jawOpen", 0}}, 1, 0, false},  // too small to matter, not malformed
      {"=jawOpen-5", {}, 0, 0, false},
      {"&jawOpen-5", {{"jawOpen", 5}}, 1, 0, true},  // "&" first: the dash form, and the lookup drops the "&"
      {"=&5|jawOpen-5", {}, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FacePacket p = packet(c.text);
    EXPECT_EQ(p.names_set, c.names_set);
    EXPECT_EQ(p.rejected, c.rejected);
    // A refused item does not set the flag: "jawOpen-500" is written with a dash, but no value is
    // taken from it.
    EXPECT_EQ(p.dash_form, c.dash && c.names_set > 0);
    std::vector<bool> named(kFaceValueCount, false);
    float max_abs = 0;
    for (const auto& e : c.values) {
      const std::size_t i = idx(e.name);
      named[i] = true;
      EXPECT_FLOAT_EQ(p.values[i], e.value) << e.name;
      max_abs = std::max(max_abs, std::fabs(e.value));
    }
    for (std::size_t i = 0; i < kFaceValueCount; ++i) {
      if (!named[i]) {
        // NaN marks a blendshape the packet did not give. The filter needs this to tell a missing
        // value from a real 0.
        EXPECT_TRUE(std::isnan(p.values[i])) << vmc::arkit_name(i);
      }
    }
    // The largest magnitude, not the largest value: a lone -5 gives 5, and a packet without values
    // gives 0.
    EXPECT_FLOAT_EQ(p.max_abs, max_abs);
  }
}

TEST(FaceParse, AllNamesOfARealPacket) {
  std::string text;
  for (std::size_t i = 0; i < kFaceValueCount; ++i) {
    // Each blendshape gets its own index as value, so two swapped entries would be noticed. The
    // last index is 51, which is also the expected maximum.
    text += std::string(vmc::arkit_name(i)) + "-" + std::to_string(i) + "|";
  }
  // The "=" ends the list of values. The minus sign and the digits after it must be neither taken
  // as values nor counted as rejected.
  text += "=head#-1.5,2.0,3.1,0.1,0.2,0.3|rightEye#1,2,3|leftEye#4,5,6|";
  FacePacket p = packet(text);
  EXPECT_EQ(p.names_set, kFaceValueCount);
  EXPECT_EQ(p.rejected, 0u);
  for (std::size_t i = 0; i < kFaceValueCount; ++i) EXPECT_EQ(p.values[i], static_cast<float>(i));
  EXPECT_EQ(p.max_abs, 51.0f);
}

TEST(FaceFilter, InitialState) {
  FaceFilterState def;
  EXPECT_FLOAT_EQ(def.channels[0].min_cutoff, 2.0f);
  EXPECT_FLOAT_EQ(def.channels[51].beta, 0.26f);
  EXPECT_EQ(def.channels[7].d_cutoff, 1.0f);
  EXPECT_EQ(def.channels[7].initialised, 0u);
  EXPECT_FALSE(def.last_time);
  EXPECT_FALSE(def.percent_scale);

  FaceProcessing big;
  // Without clamping, a factor of 3 would give a cutoff of -4.5 on that line. It yields the values
  // for f = 1 instead, and -1 yields those for f = 0.
  big.smoothing_factor = 3;
  FaceFilterState clamped(big);
  EXPECT_FLOAT_EQ(clamped.channels[0].min_cutoff, 0.5f);
  EXPECT_FLOAT_EQ(clamped.channels[0].beta, 0.5f);
  big.smoothing_factor = -1;
  FaceFilterState low(big);
  EXPECT_FLOAT_EQ(low.channels[0].min_cutoff, 3.0f);
  EXPECT_FLOAT_EQ(low.channels[0].beta, 0.1f);
}

// Senders use either 0 to 1 or 0 to 100. A value above 1.5 or the dash form settles on percent,
// and the choice stays in the state, so a later 0.8 is read as 0.8 percent.
TEST(FaceFilter, PercentScaleSwitchesOnOnceAndForGood) {
  FaceFilterState s(plain());
  const std::size_t jaw = idx("jawOpen");
  auto out = face_process_frame(packet("jawOpen&0.8"), s, kT0);
  EXPECT_FLOAT_EQ(out.values[jaw], 0.8f);
  out = face_process_frame(packet("jawOpen&1.5"), s, kT0 + 16ms);  // not above 1.5: still unit
  EXPECT_FALSE(s.percent_scale);
  EXPECT_FLOAT_EQ(out.values[jaw], 1.0f);
  out = face_process_frame(packet("jawOpen&60"), s, kT0 + 33ms);  // this packet is already divided
  EXPECT_TRUE(s.percent_scale);
  EXPECT_FLOAT_EQ(out.values[jaw], 0.6f);
  out = face_process_frame(packet("jawOpen&0.8"), s, kT0 + 50ms);
  EXPECT_EQ(out.values[jaw], 0.0f);  // 0.008 falls in the mouth dead zone

  // The dash form switches at once, even for a small number: 1 becomes 0.01 and falls in the mouth
  // dead zone, where unit scale would have given 1.0.
  FaceFilterState dash(plain());
  out = face_process_frame(packet("jawOpen-1"), dash, kT0);  // the dash form means percent
  EXPECT_TRUE(dash.percent_scale);
  EXPECT_FLOAT_EQ(out.values[jaw], 0.0f);
  out = face_process_frame(packet("jawOpen-40"), dash, kT0 + 16ms);
  EXPECT_FLOAT_EQ(out.values[jaw], 0.4f);
}

// Values inside the zone become 0 and those outside pass unchanged, with no rescaling: 0.021 stays
// 0.021 for the eye. The size of the zone depends on the group, as 0.029 is cut for the jaw while
// 0.021 passes for the eye.
TEST(FaceFilter, DeadZonesByGroup) {
  struct Case {
    const char* name;
    float in;
    float out;
  } cases[] = {
      {"noseSneerLeft", 0.01f, 0.0f},   {"noseSneerLeft", 0.5f, 0.5f},        {"mouthClose", 0.025f, 0.0f},
      {"jawLeft", 0.029f, 0.0f},        {"tongueOut", 0.029f, 0.0f},          {"cheekPuff", 0.029f, 0.0f},
      {"browInnerUp", 0.035f, 0.0f},    {"cheekSquintLeft", 0.03f, 0.03f},    {"eyeWideRight", 0.019f, 0.0f},
      {"eyeWideRight", 0.021f, 0.021f}, {"browOuterUpRight", 0.041f, 0.041f},
  };
  for (const auto& c : cases) {
    FaceFilterState s(plain());
    // Uses the "&" form because a dash would switch to percent and divide the input by 100.
    auto out = face_process_frame(packet(std::string(c.name) + "&" + std::to_string(c.in)), s, kT0);
    EXPECT_FLOAT_EQ(out.values[idx(c.name)], c.out) << c.name << " " << c.in;
  }
}

TEST(FaceFilter, SpikeClampLimitsEachStep) {
  FaceProcessing cfg = plain();
  cfg.spike_clamp = true;
  cfg.max_delta_per_frame = 0.2f;
  FaceFilterState s(cfg);
  const std::size_t jaw = idx("jawOpen");
  // The held value starts at 0, so even the first frame is limited: 1.0 comes out as 0.2 and then
  // as 0.4.
  EXPECT_FLOAT_EQ(face_process_frame(packet("jawOpen&1.0"), s, kT0).values[jaw], 0.2f);
  EXPECT_FLOAT_EQ(face_process_frame(packet("jawOpen&1.0"), s, kT0 + 16ms).values[jaw], 0.4f);

  // A limit of zero or less allows no movement at all. A negative one must not push values the
  // other way.
  for (float d : {0.0f, -0.5f}) {
    cfg.max_delta_per_frame = d;
    FaceFilterState frozen(cfg);
    for (int i = 0; i < 3; ++i) {
      auto out = face_process_frame(packet("jawOpen&1.0|eyeBlinkLeft&0.9"), frozen, kT0 + i * 16ms);
      for (float v : out.values) EXPECT_EQ(v, 0.0f) << d;
    }
  }
}

TEST(FaceFilter, MissingValuesDecayWithSendAllAndDropWithout) {
  const std::size_t jaw = idx("jawOpen");
  FaceFilterState s(plain());  // send_all is on by default
  face_process_frame(packet("jawOpen&0.5"), s, kT0);
  float expect = 0.5f;
  int steps = 0;
  // Loses 5 percent per frame, so 0.5 drops below 0.03 on the 55th frame and snaps to 0. The bound
  // of 100 ends the loop if the decay never gets there, and the check after it reports that.
  for (; steps < 100; ++steps) {
    auto out = face_process_frame(packet("eyeBlinkLeft&0.5"), s, kT0 + (steps + 1) * 16ms);
    expect *= 0.95f;
    if (expect < 0.03f) {
      EXPECT_EQ(out.values[jaw], 0.0f);
      break;
    }
    EXPECT_FLOAT_EQ(out.values[jaw], expect) << steps;
  }
  EXPECT_LT(steps, 100);
  // Never-seen blendshapes stay 0 rather than decaying from nothing.
  EXPECT_EQ(face_process_frame(packet(""), s, kT0 + 5s).values[idx("mouthClose")], 0.0f);

  FaceProcessing cfg = plain();
  cfg.send_all = false;
  cfg.spike_clamp = true;
  cfg.max_delta_per_frame = 0.2f;
  FaceFilterState off(cfg);
  // With steps of 0.2 the held value goes 0.2, 0.4, 0.6, 0.8 and stays there.
  for (int i = 0; i < 5; ++i) face_process_frame(packet("jawOpen&0.8"), off, kT0 + i * 16ms);
  EXPECT_FLOAT_EQ(off.held[jaw], 0.8f);
  EXPECT_EQ(face_process_frame(packet("eyeBlinkLeft&0.5"), off, kT0 + 100ms).values[jaw], 0.0f);
  EXPECT_FLOAT_EQ(off.held[jaw], 0.8f);  // kept for the spike clamp of its return
  // Limited from the held 0.8, not from the 0 that was sent in between: 0.8 - 0.2 = 0.6.
  EXPECT_FLOAT_EQ(face_process_frame(packet("jawOpen&0.1"), off, kT0 + 116ms).values[jaw], 0.6f);
}

// The One Euro filter by hand, for the interval the call should have used.
float euro_step(float prev, float prev_d, float v, float T, float min_cutoff, float beta, float& d_out) {
  const float two_pi = 2.0f * 3.14159265358979f;
  // Share of the change taken over in one step, growing with the cutoff and the interval. Cutoff 2
  // over 0.5 s gives 1 / (1 + 1 / 6.28), about 0.86.
  auto alpha = [&](float cutoff) { return 1.0f / (1.0f + 1.0f / (two_pi * cutoff * T)); };
  const float delta = v - prev;
  // The speed is smoothed first, with a fixed cutoff of 1, because it then raises the cutoff for
  // the value: fast movement is smoothed less.
  d_out = prev_d + alpha(1.0f) * (delta / T - prev_d);
  return prev + alpha(min_cutoff + beta * std::fabs(d_out)) * delta;
}

TEST(FaceFilter, SmoothingUsesTheMeasuredIntervalWithinBounds) {
  FaceProcessing cfg;
  cfg.spike_clamp = false;
  const std::size_t jaw = idx("jawOpen");
  FaceFilterState s(cfg);
  // First value passes and initialises the channel.
  EXPECT_FLOAT_EQ(face_process_frame(packet("jawOpen&0.2"), s, kT0).values[jaw], 0.2f);
  struct Step {
    base::MonoTime at;
    float in;
    float interval;
  } steps[] = {
      {kT0, 0.8f, 1.0f / 60},           // same time point: dt 0, so 1/60 s
      {kT0 + 500ms, 0.8f, 0.5f},        // a measured half second
      {kT0 + 2500ms, 0.1f, 1.0f / 60},  // a gap of a second or more: 1/60 s
      {kT0 + 2s, 0.6f, 1.0f / 60},      // time going backwards: dt 0
  };
  float value = 0.2f, deriv = 0.0f;
  for (const auto& st : steps) {
    float d = 0;
    // 2.0 and 0.26 are the default cutoff and beta that the initial state test confirms.
    const float want = euro_step(value, deriv, st.in, st.interval, 2.0f, 0.26f, d);
    const float got = face_process_frame(packet("jawOpen&" + std::to_string(st.in)), s, st.at).values[jaw];
    // The output is clamped, but the filter's own value is not assumed to be, so the clamp is
    // applied to the expectation.
    EXPECT_NEAR(got, std::clamp(want, 0.0f, 1.0f), 1e-6f) << st.interval;
    EXPECT_NEAR(s.channels[jaw].derivative, d, 1e-4f);
    // The next step starts from the filter's own state, so small rounding differences do not add
    // up across steps.
    value = s.channels[jaw].value;
    deriv = s.channels[jaw].derivative;
  }
  // The filter smooths: a jump does not arrive at once.
  FaceFilterState fresh(cfg);
  face_process_frame(packet("jawOpen&0"), fresh, kT0);
  const float after = face_process_frame(packet("jawOpen&1"), fresh, kT0 + 16ms).values[jaw];
  EXPECT_GT(after, 0.0f);
  EXPECT_LT(after, 0.9f);
}

TEST(FaceFilter, OutputIsAlwaysWithinZeroAndOne) {
  FaceProcessing cfg;
  // Turning clamp01 off must not let values out of range. The 1.4 is below the 1.5 that would
  // switch to percent, so it reaches the end of the chain as 1.4 and is cut there.
  cfg.clamp01 = false;
  cfg.spike_clamp = false;
  FaceFilterState s(cfg);
  auto out = face_process_frame(packet("jawOpen&1.4|mouthClose&-0.5"), s, kT0);
  EXPECT_EQ(out.values[idx("jawOpen")], 1.0f);
  EXPECT_EQ(out.values[idx("mouthClose")], 0.0f);
  EXPECT_FALSE(out.head_pose);
}

TEST(QuatSlerp, EndsAndMiddle) {
  const Quat a{0, 0, 0, 1};
  const Quat quarter_z{0, 0, std::sin(0.785398163f), std::cos(0.785398163f)};  // 90 degrees about Z
  // Halfway to 90 degrees is 45, whose half angle is 0.392699.
  const Quat mid = quat_slerp(a, quarter_z, 0.5f);
  EXPECT_NEAR(mid.z, std::sin(0.392699f), 1e-5f);
  EXPECT_NEAR(mid.w, std::cos(0.392699f), 1e-5f);

  // q and -q are the same rotation, so this blends a with itself and must return exactly a.
  const Quat half = quat_slerp(a, Quat{0, 0, 0, -1}, 0.5f);  // b flipped to the near side
  EXPECT_EQ(half, a);

  const Quat b{0, 0.6f, 0, -0.8f};
  // The factor is held between 0 and 1: 2 acts as 1, and -3 further down acts as 0.
  EXPECT_EQ(quat_slerp(a, b, 2.0f), (Quat{-0.0f, -0.6f, -0.0f, 0.8f}));  // far side: -b
  EXPECT_EQ(quat_slerp(a, quarter_z, 1.0f), quarter_z);
  const Quat long_a{0, 0, 0, 2};
  EXPECT_EQ(quat_slerp(long_a, b, 0.0f), long_a);  // ends are not normalised
  EXPECT_EQ(quat_slerp(long_a, b, -3.0f), long_a);

  // Nearly equal rotations take the normalised straight line.
  const Quat near{0, 0, 1e-5f, 1};
  // For such a small angle the usual formula would divide by a sine close to zero.
  const Quat n = quat_slerp(a, near, 0.5f);
  EXPECT_NEAR(n.x * n.x + n.y * n.y + n.z * n.z + n.w * n.w, 1.0f, 1e-6f);
  EXPECT_NEAR(n.z, 0.5e-5f, 1e-7f);
}

}  // namespace
}  // namespace plimo::core

/*
 * Tests the loading of take curves: takes are written to a temporary folder, loaded with channel
 * selectors and a point limit, and the minimum and maximum of each bucket are compared with values
 * worked out by hand. The synthetic frames use simple ramps and known rotations, so that a
 * bucket's content follows from the frame index. Later tests cover manifests, damaged input, and
 * the cache, whose load counter is read before and after because it carries over between calls.
 * Error texts are compared literally, mostly by their opening words.
 */
#include "plimo/app/runtime/gui/curves.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plimo/core/recording/ptk.hpp"
#include "plimo/core/recording/take_manifest.hpp"
#include "plimo/testsupport/temp_dir.hpp"

using namespace plimo;
using namespace plimo::app;
using namespace plimo::core;
namespace fs = std::filesystem;

namespace {

using testsupport::TempDirTest;
using Channels = std::vector<std::string>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr double kPi = 3.14159265358979323846;

// Input for one record. The flags say which groups the frame carries, independently of the
// vectors: a test can fill shapes and leave their flag off. The default is a frame with body data
// only.
struct Frame {
  double time = 0.0;
  std::uint8_t flags = FLAG_BODY;
  std::vector<float> body, shapes, fingers, props;
};

// The 100 frames per second match the 10 ms steps most tests use. Finger and prop names are left
// out here; a test that needs them adds them to the returned header.
PtkHeader header(std::vector<std::string> bones, std::vector<std::string> shapes = {},
                 std::optional<std::string> performer = std::nullopt) {
  PtkHeader h;
  h.fps = 100.0;
  h.tracks.boneNames = std::move(bones);
  h.tracks.blendshapeNames = std::move(shapes);
  h.performerId = 1;
  h.performerName = std::move(performer);
  h.recordedAt = "2026-01-01T00:00:00Z";
  return h;
}

// A finished take written by the recording writer; make(i) gives frame i.
void write_take(const fs::path& path, const PtkHeader& h, std::size_t n, const std::function<Frame(std::size_t)>& make,
                bool finish = true) {
  // The ASSERT macros return from the current function, so this helper must return void, and a
  // failure here does not by itself stop the test that called it.
  auto w = ptk_writer_open(path, h);
  ASSERT_TRUE(w) << w.error().text();
  for (std::size_t i = 0; i < n; ++i) {
    const Frame f = make(i);
    ASSERT_TRUE(ptk_writer_write_frame(*w, f.time, f.flags, f.body, f.shapes, f.fingers, f.props));
  }
  // Without the finishing step the frames stay in the working file at ptk_raw_path and no finished
  // take appears, which is how the tests imitate an interrupted recording.
  if (finish) {
    auto done = ptk_writer_finish(std::move(*w));
    ASSERT_TRUE(done) << done.error().text();
  }
}

// One bone whose entry is (p, p, p, rotation).
Frame bone_frame(double t, float p, std::array<float, 4> q = {0, 0, 0, 1}) {
  Frame f;
  f.time = t;
  // Seven floats per bone: position x, y, z, then the rotation as x, y, z, w. The default rotation
  // (0, 0, 0, 1) is the identity.
  f.body = {p, p, p, q[0], q[1], q[2], q[3]};
  return f;
}

std::array<float, 4> about_z(double degrees) {
  // A quaternion holds half the turn, hence 360 and not 180 in the divisor. For 180 degrees h is
  // pi / 2, which gives (0, 0, 1, 0).
  const double h = degrees * kPi / 360.0;
  return {0.0f, 0.0f, static_cast<float>(std::sin(h)), static_cast<float>(std::cos(h))};
}

// Hamilton product a ⊗ b, (x, y, z, w).
std::array<double, 4> mul(std::array<double, 4> a, std::array<double, 4> b) {
  // The order of the factors matters: used as a rotation, the product applies b first and then a.
  return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1], a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
          a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3], a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}
// The axis is 0, 1 or 2 for x, y or z and also serves as the index of the component that takes the
// sine; the other two stay 0.
std::array<double, 4> axis_angle(int axis, double degrees) {
  std::array<double, 4> q = {0, 0, 0, std::cos(degrees * kPi / 360.0)};
  q[axis] = std::sin(degrees * kPi / 360.0);
  return q;
}

// The point limit comes before the track here, the reverse of take_curves_load, because most tests
// need only the limit. After a failed load an empty result is returned, so callers that index into
// series can first assert its size.
TakeCurves load_ok(const fs::path& path, const Channels& channels, std::uint64_t max_points, std::uint64_t track = 0) {
  auto r = take_curves_load(path, channels, track, max_points);
  EXPECT_TRUE(r) << r.error();
  return r ? std::move(r).value() : TakeCurves{};
}

// Returns the error text for a load that should fail. If it succeeds, the failure is recorded and
// an empty string comes back, which does not match the expected texts either.
std::string load_err(const fs::path& path, std::uint64_t track = 0) {
  auto r = take_curves_load(path, Channels{"body:Hips:px"}, track, 10);
  EXPECT_FALSE(r);
  return r ? std::string() : r.error();
}

// Lets a test write the buckets as a braced list inside EXPECT_EQ, where {} stands for a bucket
// without a value.
std::vector<std::optional<float>> values(std::initializer_list<std::optional<float>> v) { return v; }

// An empty bucket passes; only a stored NaN or infinity fails.
void expect_all_finite(const TakeCurves& c) {
  for (const CurveSeries& s : c.series) {
    for (const auto& v : s.min) EXPECT_TRUE(!v || std::isfinite(*v)) << s.id;
    for (const auto& v : s.max) EXPECT_TRUE(!v || std::isfinite(*v)) << s.id;
  }
}

// Provides takes and manifests inside dir_, the folder supplied by the base fixture. Since ramp
// positions equal the frame index, the minimum and maximum of a bucket tell which frames it
// received.
class TakeCurvesTest : public TempDirTest {
 protected:
  // A take of one bone "Hips" whose position is i at time 10·i ms, i from 0 to n - 1.
  fs::path ramp(const std::string& name, std::size_t n, std::optional<std::string> performer = std::nullopt) {
    const fs::path p = dir_ / name;
    write_take(p, header({"Hips"}, {}, std::move(performer)), n,
               [](std::size_t i) { return bone_frame(10.0 * static_cast<double>(i), static_cast<float>(i)); });
    return p;
  }

  fs::path manifest(const std::string& folder, std::vector<ManifestTrack> tracks) {
    TakeManifest m;
    m.scene = "s";
    m.tracks = std::move(tracks);
    const fs::path p = take_manifest_path(dir_ / folder);
    // The function returns a path, so only the EXPECT form can be used here. Calling it again for
    // the same folder writes to the same manifest path, which one test relies on to try several
    // track names.
    EXPECT_TRUE(take_manifest_save(p, m));
    return p;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Buckets

TEST_F(TakeCurvesTest, BucketCountFollowsTheLimitTheFramesAnd4096) {
  // The count is the smallest of the limit, the number of frames and 4096, but at least 1. The
  // cases let each bound win once: limit 37 gives 37, limit 10000 on 100 frames gives 100, 100000
  // frames give 4096, and limit 0 still gives 1.
  const fs::path small = ramp("small.ptk", 100);
  const fs::path big = ramp("big.ptk", 100000);
  struct Case {
    const fs::path& path;
    std::uint64_t max_points;
    std::size_t buckets;
  };
  const Case cases[] = {{small, 0, 1},      {small, 10000, 100},     {small, 37, 37},
                        {big, 10000, 4096}, {big, UINT64_MAX, 4096}, {big, 1, 1}};
  for (const Case& c : cases) {
    const TakeCurves r = load_ok(c.path, {"body:Hips:px"}, c.max_points);
    ASSERT_EQ(r.series.size(), 1u);
    EXPECT_EQ(r.series[0].min.size(), c.buckets) << c.path << " " << c.max_points;
    EXPECT_EQ(r.series[0].max.size(), c.buckets);
    // The last frame is at 10 * (frames - 1) ms, so the span is one step shorter than the frame
    // count suggests. With 100 frames and 37 buckets a bucket lasts 990 / 37, about 26.76 ms.
    EXPECT_DOUBLE_EQ(r.bucket_ms, (10.0 * (static_cast<double>(r.frames) - 1)) / static_cast<double>(c.buckets));
    // Every bucket of a steady take holds frames.
    for (std::size_t b = 0; b < c.buckets; ++b) ASSERT_TRUE(r.series[0].min[b].has_value()) << b;
  }
}

TEST_F(TakeCurvesTest, EachFrameFallsIntoItsBucketAndTheLastFrameIntoTheLastBucket) {
  // 101 frames over 1000 ms in 10 buckets of 100 ms: frames 10b..10b+9 in bucket b, frame 100 in 9.
  const TakeCurves r = load_ok(ramp("r.ptk", 101), {"body:Hips:px"}, 10);
  EXPECT_EQ(r.frames, 101u);
  EXPECT_EQ(r.start_ms, 0.0);
  EXPECT_EQ(r.end_ms, 1000.0);
  EXPECT_DOUBLE_EQ(r.bucket_ms, 100.0);
  ASSERT_EQ(r.series.size(), 1u);
  for (std::size_t b = 0; b < 10; ++b) {
    EXPECT_EQ(r.series[0].min[b], static_cast<float>(10 * b)) << b;
    // The frame at exactly 1000 ms would come out as index 10, one past the end, so it belongs to
    // bucket 9 and lifts that maximum from 99 to 100.
    EXPECT_EQ(r.series[0].max[b], static_cast<float>(b == 9 ? 100 : 10 * b + 9)) << b;
  }
}

// A take without duration is given a span of 0.001 ms, which keeps the bucket length above zero.
// Each frame then sits at offset 0 and so in the first bucket.
TEST_F(TakeCurvesTest, OneFrameOrFramesAtOneTimeFillTheFirstBucketOfAMillisecondSpan) {
  const TakeCurves one = load_ok(ramp("one.ptk", 1), {"body:Hips:px"}, 10);
  EXPECT_EQ(one.frames, 1u);
  EXPECT_DOUBLE_EQ(one.bucket_ms, 0.001);
  EXPECT_EQ(one.series[0].min, values({0.0f}));

  const fs::path same = dir_ / "same.ptk";
  write_take(same, header({"Hips"}), 5, [](std::size_t i) { return bone_frame(40.0, static_cast<float>(i)); });
  const TakeCurves r = load_ok(same, {"body:Hips:py"}, 10);
  EXPECT_EQ(r.start_ms, 40.0);
  EXPECT_EQ(r.end_ms, 40.0);
  // Five frames under a limit of 10 give five buckets, each a fifth of the 0.001 ms span. All five
  // values, 0 to 4, meet in the first one and the rest stay empty.
  EXPECT_DOUBLE_EQ(r.bucket_ms, 0.001 / 5);
  EXPECT_EQ(r.series[0].min, values({0.0f, {}, {}, {}, {}}));
  EXPECT_EQ(r.series[0].max, values({4.0f, {}, {}, {}, {}}));
}

TEST_F(TakeCurvesTest, FramesBeforeTheFirstTimeCountInTheFirstBucket) {
  const fs::path p = dir_ / "back.ptk";
  // The span runs from the first frame's time to the last one's, 100 to 200 ms, in two buckets of
  // 50 ms. Frame 1 at 50 ms lies before the start and is counted in bucket 0, so that bucket holds
  // the values 0 and 1.
  const double times[] = {100, 50, 200};
  write_take(p, header({"Hips"}), 3, [&](std::size_t i) { return bone_frame(times[i], static_cast<float>(i)); });
  const TakeCurves r = load_ok(p, {"body:Hips:px"}, 2);
  EXPECT_EQ(r.series[0].min, values({0.0f, 2.0f}));
  EXPECT_EQ(r.series[0].max, values({1.0f, 2.0f}));
}

// ---------------------------------------------------------------------------------------------
// Channels

TEST_F(TakeCurvesTest, ChannelsReadTheirValueAndUnusableSelectorsGetNoSeries) {
  const fs::path p = dir_ / "ch.ptk";
  PtkHeader h = header({"Hips", "Spine"}, {"jawOpen", "blink"});
  h.tracks.fingerBoneNames = {"Left:Thumb"};
  h.tracks.propNames = {"Cam"};
  write_take(p, h, 1, [](std::size_t) {
    Frame f;
    f.flags = FLAG_BODY | FLAG_BLENDSHAPES | FLAG_FINGERS | FLAG_PROPS;
    // Two bones in header order, seven floats each, so the values of Spine start at index 7. Its
    // rotation (0, 0, 0.6, 0.8) is a turn about z of 2 * atan2(0.6, 0.8), about 73.74 degrees, the
    // angle expected for ez.
    f.body = {1, 2, 3, 0, 0, 0, 1, 11, 12, 13, 0, 0, 0.6f, 0.8f};
    f.shapes = {0.25f, 0.75f};
    f.fingers = {21, 22, 23, 0, 0, 0, 1};
    f.props = {31, 32, 33, 0, 1, 0, 0};
    return f;
  });
  // Four of the ten selectors cannot be used: pw is no component, "body:Hips" names none, torso is
  // no group and Toe is no bone of the take. The finger name itself contains a colon, so a
  // selector cannot simply be split into three parts.
  const Channels ch = {"body:Hips:py", "body:Hips:pw",  "body:Hips",  "torso:Hips:px",
                       "body:Toe:px",  "body:Spine:qz", "face:blink", "fingers:Left:Thumb:pz",
                       "props:Cam:qy", "body:Spine:ez"};
  const TakeCurves r = load_ok(p, ch, 4);
  ASSERT_EQ(r.series.size(), 6u);
  const std::pair<const char*, float> want[] = {{"body:Hips:py", 2.0f}, {"body:Spine:qz", 0.6f},
                                                {"face:blink", 0.75f},  {"fingers:Left:Thumb:pz", 23.0f},
                                                {"props:Cam:qy", 1.0f}, {"body:Spine:ez", 73.739795f}};
  // The series follow the order of the request with the unusable selectors left out, so the
  // position in the result differs from the position in the request; the id ties them together.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(r.series[i].id, want[i].first);
    ASSERT_TRUE(r.series[i].min[0]) << want[i].first;
    EXPECT_NEAR(*r.series[i].min[0], want[i].second, 1e-4) << want[i].first;
    EXPECT_EQ(r.series[i].min[0], r.series[i].max[0]);
  }
  // The name lists describe the whole take, not just the channels that were asked for.
  EXPECT_EQ(r.bones, h.tracks.boneNames);
  EXPECT_EQ(r.blendshapes, h.tracks.blendshapeNames);
  EXPECT_EQ(r.fingers, h.tracks.fingerBoneNames);
  EXPECT_EQ(r.props, h.tracks.propNames);
}

// An unavailable channel does not fail the request or leave an empty series; the usable one beside
// it moves up to index 0.
TEST_F(TakeCurvesTest, FaceChannelOfATakeWithoutBlendshapesHasNoSeries) {
  const TakeCurves r = load_ok(ramp("nb.ptk", 3), {"face:jawOpen", "body:Hips:px"}, 3);
  ASSERT_EQ(r.series.size(), 1u);
  EXPECT_EQ(r.series[0].id, "body:Hips:px");
}

TEST_F(TakeCurvesTest, FramesWithoutTheChannelsGroupLeaveTheirBucketsEmpty) {
  const fs::path p = dir_ / "gaps.ptk";
  write_take(p, header({"Hips"}, {"jawOpen"}), 4, [](std::size_t i) {
    Frame f = bone_frame(10.0 * static_cast<double>(i), 1.0f);
    // Even frames carry only the body, odd ones only the shapes. The shape value is set on every
    // frame, so the empty buckets of the second series show that the flags decide, not the
    // presence of data.
    f.flags = i % 2 ? FLAG_BLENDSHAPES : FLAG_BODY;
    f.body = i % 2 ? std::vector<float>{} : f.body;
    f.shapes = {0.5f};
    return f;
  });
  // Four frames over 30 ms make buckets of 7.5 ms, and the frames at 0, 10, 20 and 30 ms fall into
  // buckets 0, 1, 2 and 3, one each.
  const TakeCurves r = load_ok(p, {"body:Hips:px", "face:jawOpen"}, 4);
  EXPECT_EQ(r.series[0].min, values({1.0f, {}, 1.0f, {}}));
  EXPECT_EQ(r.series[1].max, values({{}, 0.5f, {}, 0.5f}));
}

// ---------------------------------------------------------------------------------------------
// Rotations and angles

TEST_F(TakeCurvesTest, EulerAnglesFollowTheYXZConventionOfTheCurveView) {
  // q = qy(a) ⊗ qx(b) ⊗ qz(c) reads back as ex = b, ey = a, ez = c; at b = ±90 all yaw is in ey.
  struct Case {
    double a, b, c;
    double ex, ey, ez;
  };
  // At a pitch of 90 degrees, yaw and roll turn about the same line and cannot be told apart, so
  // roll is reported as 0 and yaw takes both. The case (0, -90, 25) shows it: the roll of 25 comes
  // back in ey.
  const Case cases[] = {{40, 20, -30, 20, 40, -30},
                        {0, 30, 0, 30, 0, 0},
                        {-120, -45, 100, -45, -120, 100},
                        {40, 90, 0, 90, 40, 0},
                        {0, -90, 25, -90, 25, 0},
                        {0, 0, 0, 0, 0, 0},
                        // Near the poles every angle is its own, on both sides of 89.19 degrees.
                        {0, 89.3, 45, 89.3, 0, 45},
                        {20, 89.1, 30, 89.1, 20, 30},
                        {20, -89.25, 30, -89.25, 20, 30},
                        {45, 89.9, -10, 89.9, 45, -10}};
  int n = 0;
  for (const Case& c : cases) {
    // Built from the same order the angles are read in: yaw about y on the left, then pitch about
    // x, then roll about z.
    const auto q = mul(mul(axis_angle(1, c.a), axis_angle(0, c.b)), axis_angle(2, c.c));
    // Each case gets its own file. The counter has already moved on when the checks run, which is
    // why the message prints n - 1.
    const fs::path p = dir_ / ("e" + std::to_string(n++) + ".ptk");
    write_take(p, header({"Hips"}), 1, [&](std::size_t) {
      // Not normalised on purpose: the angles come from the normalised rotation.
      return bone_frame(0, 0,
                        {static_cast<float>(2 * q[0]), static_cast<float>(2 * q[1]), static_cast<float>(2 * q[2]),
                         static_cast<float>(2 * q[3])});
    });
    const TakeCurves r = load_ok(p, {"body:Hips:ex", "body:Hips:ey", "body:Hips:ez"}, 1);
    ASSERT_EQ(r.series.size(), 3u);
    const double want[] = {c.ex, c.ey, c.ez};
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE(r.series[k].min[0]) << n << " " << k;
      EXPECT_NEAR(*r.series[k].min[0], want[k], 0.01) << "case " << n - 1 << " axis " << k;
    }
  }
}

TEST_F(TakeCurvesTest, AnglesTurningPastAHalfTurnStayContinuous) {
  // About z from 0 to 710 degrees in steps of 10: ez climbs on through 180 and 360.
  const fs::path p = dir_ / "spin.ptk";
  write_take(p, header({"Hips"}), 72, [](std::size_t i) {
    return bone_frame(10.0 * static_cast<double>(i), 0, about_z(10.0 * static_cast<double>(i)));
  });
  const TakeCurves r = load_ok(p, {"body:Hips:ez"}, 72);
  ASSERT_EQ(r.series[0].min.size(), 72u);
  // With as many buckets as frames, evenly spaced frames get one bucket each: frame i has index i
  // * 72 / 71, which rounds down to i, and the last one is held back to 71. Bucket i can therefore
  // be compared with frame i directly.
  for (std::size_t i = 0; i < 72; ++i) {
    ASSERT_TRUE(r.series[0].min[i]) << i;
    // Taken alone, a turn of 190 degrees reads as -170. The expected 190 needs a full turn added
    // relative to the frame before, and the later frames go on from there up to 710.
    EXPECT_NEAR(*r.series[0].min[i], 10.0 * static_cast<double>(i), 0.01) << i;
  }
  // Turning back the other way unwraps downwards as well.
  const fs::path back = dir_ / "back.ptk";
  write_take(back, header({"Hips"}), 30, [](std::size_t i) {
    return bone_frame(10.0 * static_cast<double>(i), 0, about_z(-10.0 * static_cast<double>(i)));
  });
  const TakeCurves b = load_ok(back, {"body:Hips:ez"}, 30);
  // The last of 30 frames has turned 29 steps of -10 degrees; without unwrapping it would read as
  // 70.
  EXPECT_NEAR(*b.series[0].min[29], -290.0, 0.01);
}

TEST_F(TakeCurvesTest, RotationSignFlipsBetweenFramesDoNotShowInTheCurve) {
  // Frames alternate between q and -q of a slow turn; a broken frame in between does not become
  // the reference the next frames keep their sign against.
  const fs::path p = dir_ / "flip.ptk";
  write_take(p, header({"Hips"}), 40, [](std::size_t i) {
    auto q = about_z(3.0 * static_cast<double>(i));
    // q and -q are the same rotation, so the sign carries no meaning. Frame 0 is not negated, and
    // the curve is expected to keep its sign throughout.
    if (i % 2) {
      for (float& f : q) f = -f;
    }
    // Frames 19 and 21 are both negated, with the broken frame between them. Frame 21 has to be
    // compared with the last good rotation, since no sign can be derived from NaN.
    if (i == 20) q = {kNaN, kNaN, kNaN, kNaN};
    return bone_frame(10.0 * static_cast<double>(i), 0, q);
  });
  const TakeCurves r = load_ok(p, {"body:Hips:qw", "body:Hips:qz", "body:Hips:ez"}, 40);
  ASSERT_EQ(r.series.size(), 3u);
  for (std::size_t i = 0; i < 40; ++i) {
    if (i == 20) {
      for (const CurveSeries& s : r.series) EXPECT_FALSE(s.min[i]) << s.id;
      continue;
    }
    const auto q = about_z(3.0 * static_cast<double>(i));
    // The turn ends at 117 degrees, where qw is still positive, so the expected values need no
    // sign correction of their own.
    EXPECT_NEAR(*r.series[0].min[i], q[3], 1e-6) << i;
    EXPECT_NEAR(*r.series[1].min[i], q[2], 1e-6) << i;
    EXPECT_NEAR(*r.series[2].min[i], 3.0 * static_cast<double>(i), 0.01) << i;
  }
}

TEST_F(TakeCurvesTest, NonFiniteValuesAreNeverCounted) {
  const fs::path p = dir_ / "nan.ptk";
  // The load below asks for a single bucket, so all six frames share one minimum and maximum and a
  // single bad value let through would show in them. The frames break different components, to
  // check that each channel leaves out only what it cannot use.
  write_take(p, header({"Hips"}, {"jawOpen"}), 6, [](std::size_t i) {
    Frame f = bone_frame(10.0 * static_cast<double>(i), static_cast<float>(i), about_z(10));
    f.flags = FLAG_BODY | FLAG_BLENDSHAPES;
    f.shapes = {0.5f};
    if (i == 1) f.body[1] = kNaN;
    if (i == 2) {
      f.body[1] = kInf;
      f.shapes[0] = -kInf;
    }
    if (i == 3) f.body[3] = kInf;                    // qx broken: no angle, qx not counted
    if (i == 4) f.body = {0, 0, 0, 0, 0, 0, 1e-7f};  // too short to give an angle
    if (i == 5) {                                    // qw broken
      f.body[6] = kNaN;
      f.shapes[0] = kNaN;
    }
    return f;
  });
  const TakeCurves r = load_ok(p, {"body:Hips:py", "face:jawOpen", "body:Hips:qx", "body:Hips:ez", "body:Hips:qw"}, 1);
  expect_all_finite(r);
  // Frames 1 and 2 have a broken py and drop out. A broken rotation does not cost a frame its
  // position: frame 5 still supplies the maximum.
  EXPECT_EQ(r.series[0].min[0], 0.0f);  // frames 0, 3, 4, 5
  EXPECT_EQ(r.series[0].max[0], 5.0f);
  EXPECT_EQ(r.series[1].min[0], 0.5f);
  EXPECT_EQ(r.series[1].max[0], 0.5f);
  EXPECT_EQ(r.series[2].max[0], 0.0f);  // the inf of frame 3 is left out
  ASSERT_TRUE(r.series[3].min[0]);
  EXPECT_NEAR(*r.series[3].min[0], 10.0, 0.01);  // frames 3 to 5 give no angle
  EXPECT_NEAR(*r.series[3].max[0], 10.0, 0.01);
  ASSERT_TRUE(r.series[4].min[0]);
  // The tiny qw of frame 4 counts although that frame gives no angle: the component channels show
  // the stored number, and only the angles work on a normalised rotation.
  EXPECT_NEAR(*r.series[4].min[0], 1e-7, 1e-9);
}

// ---------------------------------------------------------------------------------------------
// Track files and manifests

TEST_F(TakeCurvesTest, TrackNameIsTheManifestNameThePerformerOrTheFileStem) {
  // Without a performer the name is the file name minus its last extension, so "b.1.ptk" gives
  // "b.1". An empty channel list is allowed and still returns the take's details.
  EXPECT_EQ(load_ok(ramp("a_3.ptk", 2), {}, 1).track, "a_3");
  EXPECT_EQ(load_ok(ramp("b.1.ptk", 2), {}, 1).track, "b.1");
  EXPECT_EQ(load_ok(ramp("named.ptk", 2, "배우"), {}, 1).track, "배우");
  // An empty performer name is still a name: it is used as it stands and the file stem does not
  // replace it.
  EXPECT_EQ(load_ok(ramp("empty.ptk", 2, ""), {}, 1).track, "");

  ramp("t1/one.ptk", 3, "header name");
  // The take's header names another performer; the manifest's name is expected to win.
  const fs::path m = manifest("t1", {ManifestTrack{7, "Actor 7", "one.ptk", 39540}});
  const TakeCurves r = load_ok(m, {"body:Hips:px"}, 3, 0);
  EXPECT_EQ(r.track, "Actor 7");
  EXPECT_EQ(r.frames, 3u);
}

TEST_F(TakeCurvesTest, ManifestTrackErrors) {
  ramp("t/a.ptk", 2);
  const fs::path m = manifest("t", {ManifestTrack{1, "A", "a.ptk", {}}, ManifestTrack{2, "B", "a.ptk", {}}});
  // Tracks are counted from 0 in the call and from 1 in the message, so index 2 is reported as
  // track 3.
  EXPECT_EQ(load_err(m, 2), "3번 트랙이 없어요");
  // The number shown is one more than the largest 64-bit value; adding 1 in that type would wrap
  // to 0.
  EXPECT_EQ(load_err(m, UINT64_MAX), "18446744073709551616번 트랙이 없어요");
  // Two entries may point at the same file, and the second can be loaded even though track errors
  // were reported for this manifest before.
  EXPECT_TRUE(take_curves_load(m, Channels{}, 1, 5));

  // A manifest that is not there has no tracks.
  EXPECT_EQ(load_err(dir_ / "gone" / "gone.ptks", 0), "1번 트랙이 없어요");

  const fs::path bad = write("bad/bad.ptks", "{\"tracks\": [");
  // Searching with rfind from position 0 succeeds only at the very start, so this checks the
  // opening words and the path while leaving the parser's own reason open.
  EXPECT_EQ(load_err(bad).rfind("테이크 정보를 읽지 못했어요: " + bad.string() + ": ", 0), 0u) << load_err(bad);

  const fs::path missing = manifest("m", {ManifestTrack{1, "A", "nothing.ptk", {}}});
  EXPECT_EQ(load_err(missing).rfind("테이크를 읽지 못했어요: ", 0), 0u);
  // An empty file name stays in the folder and names no take.
  const fs::path empty = manifest("e", {ManifestTrack{1, "A", "", {}}});
  EXPECT_EQ(load_err(empty).rfind("테이크를 읽지 못했어요: ", 0), 0u);
  // Only the extension "ptks" makes a path a manifest.
  EXPECT_EQ(load_err(dir_ / "t" / "a.PTKS").rfind("테이크를 읽지 못했어요: ", 0), 0u);
}

TEST_F(TakeCurvesTest, TrackFilesOutsideTheTakeFolderAreRefusedAndNeverRead) {
  // A valid take sits beside the take folder, where "../a.ptk" would lead.
  ramp("a.ptk", 2);
  ramp("t/a.ptk", 2);
  ramp("t/sub/a.ptk", 2);
  const std::string outside = "트랙 파일 경로가 테이크 폴더 밖을 가리켜요: ";
  // The names are judged as written: "./a.ptk" would lead to a file inside the folder and is
  // refused too, as are an absolute path and one that passes through a subfolder first.
  for (const std::string& file :
       std::vector<std::string>{"../a.ptk", "./a.ptk", (dir_ / "a.ptk").string(), "sub/../../a.ptk", ".."}) {
    const fs::path m = manifest("t", {ManifestTrack{1, "A", file, {}}});
    EXPECT_EQ(load_err(m), outside + file);
  }
  // The manifest reader takes only track files directly in the take folder: a subfolder is refused
  // with the reader's own reason, and so is a manifest of which any track leaves the folder.
  const fs::path sub = manifest("t", {ManifestTrack{1, "A", "sub/a.ptk", {}}});
  const std::string err = load_err(sub);
  EXPECT_EQ(err.rfind("테이크 정보를 읽지 못했어요: " + sub.string() + ": ", 0), 0u) << err;
  EXPECT_NE(err.find("sub/a.ptk"), std::string::npos) << err;
  // Here the message depends on the track asked for. Track 0 is fine itself, but the manifest as a
  // whole is refused by the reader; for track 1 the message about leaving the folder is given
  // instead.
  const fs::path mixed = manifest("t", {ManifestTrack{1, "A", "a.ptk", {}}, ManifestTrack{2, "B", "../a.ptk", {}}});
  EXPECT_EQ(load_err(mixed, 0).rfind("테이크 정보를 읽지 못했어요: ", 0), 0u);
  EXPECT_EQ(load_err(mixed, 1), outside + "../a.ptk");
}

// ---------------------------------------------------------------------------------------------
// Bad takes

TEST_F(TakeCurvesTest, ATakeWithoutFramesGivesEmptyBuckets) {
  // With no frames there is still one bucket, using the same 0.001 ms span as a take without
  // duration, and a series whose only entry is empty.
  const TakeCurves r = load_ok(ramp("none.ptk", 0), {"body:Hips:px"}, 100);
  EXPECT_EQ(r.frames, 0u);
  EXPECT_EQ(r.start_ms, 0.0);
  EXPECT_EQ(r.end_ms, 0.0);
  EXPECT_DOUBLE_EQ(r.bucket_ms, 0.001);
  ASSERT_EQ(r.series.size(), 1u);
  EXPECT_EQ(r.series[0].min, values({std::nullopt}));
}

TEST_F(TakeCurvesTest, BrokenTakesAreReadErrorsAndCutWorkingFilesGiveTheirIntactFrames) {
  const fs::path good = ramp("good.ptk", 200);
  const std::string bytes = slurp(good);
  ASSERT_GT(bytes.size(), 100u);
  std::string flipped = bytes;
  // Inverts 16 bytes a third of the way in, so that the length stays right and only the content is
  // damaged.
  for (std::size_t i = bytes.size() / 3; i < bytes.size() / 3 + 16; ++i) flipped[i] = static_cast<char>(~flipped[i]);
  const std::pair<const char*, std::string> cases[] = {
      {"empty.ptk", ""},
      {"text.ptk", "not a take at all"},
      {"head.ptk", bytes.substr(0, 20)},
      {"half.ptk", bytes.substr(0, bytes.size() / 2)},
      {"flipped.ptk", flipped},
  };
  for (const auto& [name, content] : cases) {
    const fs::path p = write(name, content);
    auto r = take_curves_load(p, Channels{"body:Hips:px", "body:Hips:ez"}, 0, 50);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().rfind("테이크를 읽지 못했어요: ", 0), 0u) << name << ": " << r.error();
  }
  EXPECT_EQ(load_err(dir_ / "no such.ptk").rfind("테이크를 읽지 못했어요: ", 0), 0u);
  // The folder itself exists but cannot be read as a take, and it gives the same kind of error as
  // a path that does not exist.
  EXPECT_EQ(load_err(dir_).rfind("테이크를 읽지 못했어요: ", 0), 0u);

  // A working file cut inside a record (a recording that was killed) gives the frames before it.
  const fs::path cut = dir_ / "cut.ptk";
  write_take(
      cut, header({"Hips"}), 200,
      [](std::size_t i) { return bone_frame(10.0 * static_cast<double>(i), static_cast<float>(i)); }, false);
  const std::string raw = slurp(ptk_raw_path(cut));
  // The working file is replaced by its first two thirds, written under the same name. That cut
  // leaves more than 100 but fewer than 200 of the frames.
  fs::remove(ptk_raw_path(cut));
  write("cut.ptk.raw", raw.substr(0, raw.size() - raw.size() / 3));
  const TakeCurves r = load_ok(cut, {"body:Hips:px"}, 1);
  EXPECT_GT(r.frames, 100u);
  EXPECT_LT(r.frames, 200u);
  EXPECT_EQ(r.series[0].min, values({0.0f}));
  // Positions equal the frame index, so a maximum of frames - 1 together with a minimum of 0 shows
  // that the kept frames are those from the start of the take.
  EXPECT_EQ(r.series[0].max, values({static_cast<float>(r.frames - 1)}));
}

// ---------------------------------------------------------------------------------------------
// Cache

TEST_F(TakeCurvesTest, AnUnchangedTakeIsReadOnceAndARewrittenOneAgain) {
  const fs::path p = ramp("cached.ptk", 50);
  // The counter runs on across loads, so the tests compare differences and never its absolute
  // value.
  const auto before = app::detail::curve_cache_loads();
  EXPECT_EQ(load_ok(p, {"body:Hips:px"}, 10).frames, 50u);
  // Other channels and another limit, yet no second read: the cache holds the take itself, and the
  // curves are worked out for each request.
  EXPECT_EQ(load_ok(p, {"body:Hips:py", "body:Hips:qw"}, 5).frames, 50u);
  EXPECT_EQ(app::detail::curve_cache_loads() - before, 1u);

  // Replaced by garbage under the same last-write time: the cached take is still served.
  const auto stamp = fs::last_write_time(p);
  { std::ofstream(p, std::ios::binary | std::ios::trunc) << "garbage"; }
  fs::last_write_time(p, stamp);
  EXPECT_EQ(load_ok(p, {"body:Hips:px"}, 10).frames, 50u);

  // A new last-write time is read again, and a failed read keeps nothing of it.
  fs::last_write_time(p, stamp + std::chrono::seconds(1));
  EXPECT_EQ(load_err(p).rfind("테이크를 읽지 못했어요: ", 0), 0u);
  fs::remove(p);
  ramp("cached.ptk", 70);
  fs::last_write_time(p, stamp + std::chrono::seconds(2));
  EXPECT_EQ(load_ok(p, {"body:Hips:px"}, 10).frames, 70u);
  // The failed attempt counts as a load, but it does not push out the cached take: the request
  // after it adds nothing, which leaves a difference of 1.
  const auto loads = app::detail::curve_cache_loads();
  EXPECT_EQ(load_err(dir_ / "absent.ptk").rfind("테이크를 읽지 못했어요: ", 0), 0u);
  EXPECT_EQ(load_ok(p, {"body:Hips:px"}, 10).frames, 70u);
  EXPECT_EQ(app::detail::curve_cache_loads() - loads, 1u);  // only the absent file
}

TEST_F(TakeCurvesTest, AnUnfinishedTakeIsReadFromItsWorkingFileAndReloadedWhenItChanges) {
  const fs::path p = dir_ / "rec.ptk";
  write_take(
      p, header({"Hips"}), 5, [](std::size_t i) { return bone_frame(10.0 * static_cast<double>(i), 1); }, false);
  // Makes sure the finished path really is absent, so that the load below can only have used the
  // working file.
  ASSERT_FALSE(fs::exists(p));
  const TakeCurves first = load_ok(p, {"body:Hips:px"}, 10);
  EXPECT_EQ(first.frames, 5u);
  EXPECT_EQ(first.track, "rec");

  // The working file is rebuilt with more frames and given a time one second later than before, so
  // the change is visible whatever the clock's resolution.
  const auto stamp = fs::last_write_time(ptk_raw_path(p));
  fs::remove(ptk_raw_path(p));
  write_take(
      p, header({"Hips"}), 8, [](std::size_t i) { return bone_frame(10.0 * static_cast<double>(i), 1); }, false);
  fs::last_write_time(ptk_raw_path(p), stamp + std::chrono::seconds(1));
  EXPECT_EQ(load_ok(p, {"body:Hips:px"}, 10).frames, 8u);
}

TEST_F(TakeCurvesTest, ConcurrentRequestsShareOneReadAndGetTheSameCurves) {
  const fs::path a = ramp("ca.ptk", 3000);
  const fs::path b = dir_ / "cb.ptk";
  write_take(b, header({"Hips"}), 2000, [](std::size_t i) {
    return bone_frame(5.0 * static_cast<double>(i), 1, about_z(static_cast<double>(i)));
  });
  const Channels ch_a = {"body:Hips:px", "body:Hips:qw"};
  const Channels ch_b = {"body:Hips:ez", "body:Hips:qz"};

  // Several threads ask for a take nobody has read yet: one of them reads it.
  const fs::path fresh = ramp("fresh.ptk", 1000);
  const auto before = app::detail::curve_cache_loads();
  {
    std::vector<std::thread> threads;
    // The results are dropped on purpose; only the number of loads matters. The other threads have
    // to wait for the first read or use its result, or the counter would rise by more than 1.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { (void)take_curves_load(fresh, ch_a, 0, 64); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(app::detail::curve_cache_loads() - before, 1u);

  // Requests for two takes replace the cache entry under each other's scans.
  const TakeCurves want_a = load_ok(a, ch_a, 256);
  const TakeCurves want_b = load_ok(b, ch_b, 256);
  std::atomic<int> mismatches{0};
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop changes it while the thread may still be starting;
      // the rest outlives the threads, which are joined in this scope.
      threads.emplace_back([&, t] {
        for (int k = 0; k < 10; ++k) {
          // At the same k, two threads ask for a and two for b, and each switches on its next
          // round. The 40 requests thus keep changing the take that is wanted while other threads
          // may still be working on the previous one.
          const bool use_a = (t + k) % 2 == 0;
          auto r = take_curves_load(use_a ? a : b, use_a ? ch_a : ch_b, 0, 256);
          const TakeCurves& want = use_a ? want_a : want_b;
          // Workers only count differences in an atomic, and the check is made once, after all of
          // them have been joined.
          if (!r || r->series != want.series || r->frames != want.frames) ++mismatches;
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
}

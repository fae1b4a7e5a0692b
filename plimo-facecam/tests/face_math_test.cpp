// The small pieces of the face tracker that need no model: ARKit names and gains, regions,
// filters, the sampler's edges, the head pose's edge cases, detection decoding and
// suppression, the refinement model's checks, and the tracker's identity bookkeeping.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <random>

#include "plimo/facecam/arkit.hpp"
#include "plimo/facecam/crop_pool.hpp"
#include "plimo/facecam/filter.hpp"
#include "plimo/facecam/image.hpp"
#include "plimo/facecam/models.hpp"
#include "plimo/facecam/pose.hpp"
#include "plimo/facecam/refine.hpp"
#include "plimo/facecam/roi.hpp"
#include "plimo/facecam/tracker.hpp"

namespace plimo::facecam {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// 478 points made from the canonical vertices by (a x + bx, -(a y + by), -a z); unknown ones
// sit at the nose tip.
std::vector<float> canonical_landmarks(float a, float bx, float by, bool mirror = false) {
  std::vector<float> pts(kMeshValues);
  const Vec3f nose = *canonical_face_point(1);
  for (std::size_t k = 0; k < kMeshPoints; ++k) {
    Vec3f c = canonical_face_point(k).value_or(nose);
    if (mirror) c.x = -c.x;
    pts[k * 3] = a * c.x + bx;
    pts[k * 3 + 1] = -(a * c.y + by);
    pts[k * 3 + 2] = -a * c.z;
  }
  return pts;
}

TEST(Arkit, IndexMapFindsEveryModelOutputButNeutral) {
  const auto map = arkit_index_map();
  EXPECT_FALSE(map[0].found);
  EXPECT_EQ(map[0].position, 52u);
  std::vector<bool> hit(52, false);
  for (std::size_t i = 1; i < 52; ++i) {
    ASSERT_TRUE(map[i].found) << model_blendshape_names[i];
    EXPECT_EQ(arkit_names[map[i].position], model_blendshape_names[i]);
    hit[map[i].position] = true;
  }
  EXPECT_FALSE(hit[51]) << "tongueOut never gets a model value";
  EXPECT_EQ(map[25].position, 17u);  // jawOpen
}

TEST(Arkit, GainsFromTheSettingsMap) {
  struct Case {
    std::map<std::string, float> in;
    std::optional<float> jaw;  // gains[17] when a result is present
  };
  const Case cases[] = {
      {{{"jawOpen", 1.5f}}, 1.5f},
      {{{"jawOpen", 1.0005f}}, std::nullopt},
      {{{"jawOpen", 9.0f}}, 5.0f},
      {{{"jawOpen", 0.0f}}, 0.2f},
      {{{"JawOpen", 2.0f}}, std::nullopt},
      {{{"jawOpen", kNaN}}, std::nullopt},
      {{{"jawOpen", std::numeric_limits<float>::infinity()}}, std::nullopt},
      {{{"notAShape", 2.0f}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto g = arkit_gains_from_map(c.in);
    ASSERT_EQ(g.has_value(), c.jaw.has_value()) << c.in.begin()->first << " " << c.in.begin()->second;
    if (!g) continue;
    EXPECT_FLOAT_EQ((*g)[17], *c.jaw);
    for (std::size_t p = 0; p < 52; ++p) {
      if (p != 17) {
        EXPECT_EQ((*g)[p], 1.0f);
      }
    }
  }
}

TEST(Arkit, GainsToTheMapAreDecidedOnTheStoredValue) {
  struct Case {
    float jaw;
    std::optional<float> stored;
  };
  const Case cases[] = {
      {1.23456f, 1.235f},   {1.0008f, 1.001f}, {1.0004f, std::nullopt}, {0.9992f, 0.999f},
      {1.0f, std::nullopt}, {7.0f, 5.0f},      {0.05f, 0.2f},           {kNaN, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<float> gains(60, 1.0f);  // only the first 52 count
    gains[17] = c.jaw;
    gains[55] = 3.0f;
    const auto map = arkit_gains_to_map(gains);
    if (!c.stored) {
      EXPECT_TRUE(map.empty()) << c.jaw;
      continue;
    }
    ASSERT_EQ(map.size(), 1u) << c.jaw;
    EXPECT_EQ(map.begin()->first, "jawOpen");
    EXPECT_FLOAT_EQ(map.begin()->second, *c.stored);
  }
  // Sorted by name.
  std::vector<float> gains(52, 1.0f);
  gains[51] = 2.0f;
  gains[0] = 3.0f;
  const auto map = arkit_gains_to_map(gains);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, "eyeBlinkLeft");
}

TEST(Roi, FromLandmarksAndDetections) {
  // Upright: 1.5 times the larger extent of the first 468 points.
  std::vector<float> pts(478 * 3, 0.0f);
  for (std::size_t k = 0; k < 478; ++k) {
    pts[k * 3] = 100.0f + static_cast<float>(k % 10) * 10.0f;   // x 100..190
    pts[k * 3 + 1] = 50.0f + static_cast<float>(k % 7) * 5.0f;  // y 50..80
  }
  pts[33 * 3] = 100;
  pts[33 * 3 + 1] = 60;
  pts[263 * 3] = 190;
  pts[263 * 3 + 1] = 60;
  pts[470 * 3] = 5000;  // an iris point far away does not count
  Roi r = roi_from_landmarks(pts);
  EXPECT_FLOAT_EQ(r.angle, 0.0f);
  EXPECT_FLOAT_EQ(r.cx, 145.0f);
  EXPECT_FLOAT_EQ(r.cy, 65.0f);
  EXPECT_FLOAT_EQ(r.size, 135.0f);
  // Rolled by 90 degrees: point 263 straight below point 33; extents along the face's axes.
  std::vector<float> rolled = pts;
  for (std::size_t k = 0; k < 478; ++k) {
    rolled[k * 3] = 300.0f - pts[k * 3 + 1];
    rolled[k * 3 + 1] = pts[k * 3];
  }
  Roi q = roi_from_landmarks(rolled);
  EXPECT_NEAR(q.angle, std::numbers::pi_v<float> / 2, 1e-6f);
  EXPECT_NEAR(q.size, 135.0f, 1e-3f);
  EXPECT_NEAR(q.cx, 235.0f, 1e-3f);
  EXPECT_NEAR(q.cy, 145.0f, 1e-3f);
  // NaN points are skipped.
  pts[10 * 3] = kNaN;
  EXPECT_FLOAT_EQ(roi_from_landmarks(pts).size, 135.0f);

  FaceDetection d;
  d.x = 10;
  d.y = 20;
  d.width = 100;
  d.height = 80;
  d.points = {0, 0, 10, 10, 0, 0, 0, 0, 0, 0};
  Roi from_det = roi_from_detection(d);
  EXPECT_EQ(from_det.cx, 60.0f);
  EXPECT_EQ(from_det.cy, 60.0f);
  EXPECT_EQ(from_det.size, 150.0f);
  EXPECT_FLOAT_EQ(from_det.angle, std::numbers::pi_v<float> / 4);
  EXPECT_EQ(roi_text({225.0f, 189.5f, 315.0f, 0.05f}), "Roi { cx: 225.0, cy: 189.5, size: 315.0, angle: 0.05 }");
}

TEST(Filters, OneEuroEdges) {
  OneEuroFilter f = one_euro_new(3.0f, 1.5f, 1.0f);
  EXPECT_EQ(one_euro_update(f, 0.4f, 1.0f / 30, 1.0f), 0.4f);  // the first value passes
  OneEuroFilter rest = one_euro_new(3.0f, 1.5f, 1.0f);
  rest.primed = true;
  rest.prev = 0.0f;
  const float y = one_euro_update(rest, 1.0f, 1.0f / 30, 1.0f);
  EXPECT_NEAR(y, 0.693f, 0.001f);
  EXPECT_NEAR(rest.prev_dx, 5.20f, 0.01f);
  // dt is raised to 0.1 ms: a zero step is a finite step.
  OneEuroFilter z = one_euro_new(3.0f, 1.5f, 1.0f);
  one_euro_update(z, 0.0f, 0.0f, 1.0f);
  EXPECT_TRUE(std::isfinite(one_euro_update(z, 1.0f, 0.0f, 1.0f)));

  struct ScaleCase {
    float size, scale;
  };
  for (const auto& c : {ScaleCase{55, 0.5f}, ScaleCase{30, 0.35f}, ScaleCase{200, 1.0f}}) {
    EXPECT_FLOAT_EQ(face_filter_scale(c.size), c.scale) << c.size;
  }
}

TEST(Filters, StepLimiterCutsSingleFrameJumps) {
  struct Case {
    float start;
    std::vector<float> inputs;
    std::vector<float> outputs;
  };
  const Case cases[] = {
      {0.1f, {0.9f, 0.9f}, {0.25f, 0.9f}},
      {0.0f, {0.9f, 0.0f}, {0.15f, 0.0f}},
      {0.5f, {0.6f, 0.2f, 0.2f}, {0.6f, 0.45f, 0.2f}},
      {0.9f, {0.0f, 0.9f}, {0.75f, 0.9f}},
  };
  for (const auto& c : cases) {
    StepLimiter l;
    std::array<float, 52> v{};
    v.fill(c.start);
    step_limiter_apply(l, v);
    EXPECT_EQ(v[3], c.start);
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      v.fill(c.inputs[i]);
      step_limiter_apply(l, v);
      EXPECT_NEAR(v[3], c.outputs[i], 1e-6f) << c.start << " step " << i;
    }
  }
}

TEST(Sampler, CentresEdgesAndLayouts) {
  // 3 x 2 frame, pixel (x, y) = (10x + y, 100 + x, 200 + y).
  std::vector<std::uint8_t> px;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      px.push_back(static_cast<std::uint8_t>(10 * x + y));
      px.push_back(static_cast<std::uint8_t>(100 + x));
      px.push_back(static_cast<std::uint8_t>(200 + y));
    }
  }
  const FrameView f{px.data(), 3, 2};
  std::array<float, 3> out{};
  // Output pixel (0, 0) at frame pixel centre (2.5, 1.5): the pixel itself.
  warp_affine_bilinear(f, {1, 0, 2, 0, 1, 1}, 1, 1, out, Layout::Interleaved, 1.0f, false);
  EXPECT_EQ(out, (std::array<float, 3>{21, 102, 201}));
  // Half a pixel beyond the right edge: half the edge value.
  warp_affine_bilinear(f, {1, 0, 2.5f, 0, 1, 0}, 1, 1, out, Layout::Interleaved, 1.0f, false);
  EXPECT_EQ(out, (std::array<float, 3>{10, 51, 100}));
  // Swap and scale.
  warp_affine_bilinear(f, {1, 0, 2, 0, 1, 1}, 1, 1, out, Layout::Planar, 0.5f, true);
  EXPECT_EQ(out, (std::array<float, 3>{100.5f, 51, 10.5f}));
  // Far outside, NaN and huge matrices read nothing outside the frame.
  for (float v : {1e30f, -1e30f, kNaN}) {
    out.fill(-1);
    warp_affine_bilinear(f, {1, 0, v, 0, 1, v}, 1, 1, out, Layout::Interleaved, 1.0f, false);
    for (float o : out) EXPECT_TRUE(o == 0.0f || std::isnan(o)) << v;
  }
  // A short buffer or a zero size gets nothing.
  std::array<float, 5> small{};
  small.fill(7);
  warp_affine_bilinear(f, {1, 0, 0, 0, 1, 0}, 2, 1, small, Layout::Planar, 1.0f, false);
  EXPECT_EQ(small[0], 7.0f);
  warp_affine_bilinear(f, {1, 0, 0, 0, 1, 0}, 0, 5, small, Layout::Planar, 1.0f, false);
  EXPECT_EQ(small[0], 7.0f);
  // A one-pixel frame has no sample with four neighbours inside: its centre is its value.
  const std::uint8_t one[3] = {9, 8, 7};
  warp_affine_bilinear({one, 1, 1}, {1, 0, 0, 0, 1, 0}, 1, 1, out, Layout::Interleaved, 1.0f, false);
  EXPECT_EQ(out, (std::array<float, 3>{9, 8, 7}));
  // Planar layout: channel k at k * ow * oh.
  std::array<float, 12> two{};
  warp_affine_bilinear(f, {1, 0, 0, 0, 1, 0}, 2, 2, two, Layout::Planar, 1.0f, false);
  EXPECT_EQ(two[0], 0.0f);
  EXPECT_EQ(two[1], 10.0f);
  EXPECT_EQ(two[4 + 2], 100.0f);
  EXPECT_EQ(two[8 + 3], 201.0f);
}

// Every output against a sample worked out pixel by pixel in double precision from the
// documented rule, on random bytes: widths that leave partial groups, rows that run off each
// edge part-way, rotations, tiny frames, both layouts, swapped channels and scales. The
// positions differ from the sampler's float arithmetic by a few ulps at most, which moves a
// value by far less than the tolerance; a wrong neighbour, channel or weight moves it by more.
TEST(Sampler, MatchesBruteForceReference) {
  struct Case {
    std::size_t w, h;
    std::array<float, 6> m;
    std::size_t ow, oh;
    Layout layout;
    float scale;
    bool swap;
  };
  const float c = std::cos(0.7f), s = std::sin(0.7f);
  const Case cases[] = {
      {40, 30, {1, 0, 0, 0, 1, 0}, 40, 30, Layout::Interleaved, 1.0f, false},            // identity
      {40, 30, {0.75f, 0, -6.25f, 0, 0.5f, -3.5f}, 77, 71, Layout::Planar, 1.0f, true},  // off every edge
      {40, 30, {1.25f * c, -1.25f * s, 20, 1.25f * s, 1.25f * c, 4}, 37, 29, Layout::Interleaved, 0.5f, true},
      {40, 30, {-0.9f, 0.3f, 45, 0.2f, -1.1f, 33}, 19, 23, Layout::Planar, 1.0f / 255, false},  // mirrored
      {33, 17, {0.25f, 0, 0.125f, 0, 0.25f, 0.375f}, 129, 67, Layout::Interleaved, 1.0f, false},
      {2, 2, {0.125f, 0, -0.5f, 0, 0.125f, -0.5f}, 25, 25, Layout::Planar, 1.0f, false},  // smallest frame
      {1, 3, {1, 0, 0, 0, 1, 0}, 9, 5, Layout::Interleaved, 1.0f, false},                 // no inner sample
      {64, 8, {3, 0, -20, 0, 0, 7.75f}, 31, 3, Layout::Interleaved, 2.0f, false},         // along the last row
      // Half size, as the detector's square from a frame twice as wide: the mean of four pixels
      // (odd sizes leave a last column and row with neighbours outside).
      {64, 36, {2, 0, 0, 0, 2, 0}, 32, 32, Layout::Planar, 1.0f, true},
      {9, 7, {2, 0, 0, 0, 2, 0}, 6, 5, Layout::Interleaved, 1.0f / 255, false},
      {46, 20, {2, 0, 0, 0, 2, 0}, 23, 11, Layout::Planar, 1.0f / 255, false},  // groups of four and a rest
  };
  std::mt19937 rng(11);
  for (const Case& cs : cases) {
    std::vector<std::uint8_t> px(cs.w * cs.h * 3);
    for (auto& b : px) b = static_cast<std::uint8_t>(rng() & 255);
    std::vector<float> out(cs.ow * cs.oh * 3, -1.0f);
    warp_affine_bilinear({px.data(), cs.w, cs.h}, cs.m, cs.ow, cs.oh, out, cs.layout, cs.scale, cs.swap);
    auto value = [&](long long x, long long y, std::size_t k) -> double {
      if (x < 0 || y < 0 || x >= static_cast<long long>(cs.w) || y >= static_cast<long long>(cs.h)) return 0;
      return px[(static_cast<std::size_t>(y) * cs.w + static_cast<std::size_t>(x)) * 3 + k];
    };
    std::size_t bad = 0;
    for (std::size_t i = 0; i < cs.oh; ++i) {
      for (std::size_t j = 0; j < cs.ow; ++j) {
        const double xj = static_cast<double>(j) + 0.5, yi = static_cast<double>(i) + 0.5;
        const double sx = cs.m[0] * xj + cs.m[1] * yi + cs.m[2] - 0.5;
        const double sy = cs.m[3] * xj + cs.m[4] * yi + cs.m[5] - 0.5;
        const double fx0 = std::floor(sx), fy0 = std::floor(sy);
        const double fx = sx - fx0, fy = sy - fy0;
        const auto x0 = static_cast<long long>(fx0), y0 = static_cast<long long>(fy0);
        for (std::size_t k = 0; k < 3; ++k) {
          const double want = ((1 - fx) * (1 - fy) * value(x0, y0, k) + fx * (1 - fy) * value(x0 + 1, y0, k) +
                               (1 - fx) * fy * value(x0, y0 + 1, k) + fx * fy * value(x0 + 1, y0 + 1, k)) *
                              cs.scale;
          const std::size_t slot = cs.swap ? 2 - k : k;
          const std::size_t at =
              cs.layout == Layout::Planar ? slot * cs.ow * cs.oh + i * cs.ow + j : (i * cs.ow + j) * 3 + slot;
          // At half size every weight is one half: the sample is exact, only the scale rounds.
          const bool half = cs.m == std::array<float, 6>{2, 0, 0, 0, 2, 0};
          const bool near = half ? out[at] == static_cast<float>(want) : std::fabs(out[at] - want) <= 0.02 * cs.scale;
          if (!near && ++bad <= 5) {
            ADD_FAILURE() << cs.w << "x" << cs.h << " -> " << cs.ow << "x" << cs.oh << " at (" << j << ", " << i
                          << ") channel " << k << ": " << out[at] << " vs " << want;
          }
        }
      }
    }
    EXPECT_EQ(bad, 0u) << cs.w << "x" << cs.h << " -> " << cs.ow << "x" << cs.oh;
    // Bands of rows filled one by one give the same floats as the whole.
    std::vector<float> banded(out.size(), -1.0f);
    for (std::size_t r = 0; r < cs.oh; r += 4) {
      warp_affine_bilinear_rows({px.data(), cs.w, cs.h}, cs.m, cs.ow, cs.oh, banded, cs.layout, cs.scale, cs.swap, r,
                                r + 4);
    }
    EXPECT_EQ(banded, out) << cs.w << "x" << cs.h << " -> " << cs.ow << "x" << cs.oh;
  }
}

TEST(HeadPose, EdgeCases) {
  const auto pts = canonical_landmarks(2.0f, 100.0f, 50.0f);
  auto p = head_pose_fit(pts);
  ASSERT_TRUE(p) << p.error();
  EXPECT_NEAR(p->rotation[0], 0.0f, 1e-5f);
  EXPECT_NEAR(p->rotation[1], 0.0f, 1e-5f);
  EXPECT_NEAR(p->rotation[2], 0.0f, 1e-5f);
  EXPECT_NEAR(std::fabs(p->rotation[3]), 1.0f, 1e-6f);
  EXPECT_NEAR(p->scale, 2.0f, 1e-5f);
  double mx = 0;
  double my = 0;
  for (int k : pose_rigid_landmarks) {
    mx += pts[static_cast<std::size_t>(k) * 3] / 32.0;
    my += pts[static_cast<std::size_t>(k) * 3 + 1] / 32.0;
  }
  EXPECT_NEAR(p->center_x, mx, 1e-4);
  EXPECT_NEAR(p->center_y, my, 1e-4);

  // A mirror image still gives a proper rotation (unit quaternion).
  auto m = head_pose_fit(canonical_landmarks(2.0f, 100.0f, 50.0f, true));
  ASSERT_TRUE(m);
  const auto& q = m->rotation;
  EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0f, 1e-5f);
  EXPECT_LT(m->scale, 2.0f);

  // Too few points and points that are not finite are refused, never spun on.
  EXPECT_FALSE(head_pose_fit(std::span<const float>(pts).first(454 * 3)));
  for (float bad : {kNaN, std::numeric_limits<float>::infinity()}) {
    auto broken = pts;
    broken[10 * 3 + 1] = bad;
    auto r = head_pose_fit(broken);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("not finite"), std::string::npos);
  }
  // The decomposition itself stops on a matrix of NaNs.
  const Svd3 s = svd3({kNaN, 1, 2, 3, kNaN, 4, 5, 6, kNaN});
  EXPECT_LE(s.sweeps, 32);
  const Svd3 inf = svd3({1e300, 1, 2, 3, -1e300, 4, 5, 6, 1e300});
  EXPECT_LE(inf.sweeps, 32);
}

TEST(Detector, DecodeThresholdsAndShortOutputs) {
  // One anchor per case at stride 32 of a 640 square, scale 0.5.
  struct Case {
    float cls, obj, bw;
    bool kept;
  };
  const Case cases[] = {
      {1.0f, 0.36f, 0.0f, true}, {1.0f, 0.35f, 0.0f, false}, {2.0f, 0.36f, 0.0f, true},
      {kNaN, 1.0f, 0.0f, false}, {1.0f, 1.0f, 1e30f, false}, {1.0f, 1.0f, kNaN, false},
  };
  for (const auto& c : cases) {
    std::vector<float> cls(21, 0.0f), obj(21, 0.0f), bbox(84, 0.0f), kps(210, 0.0f);
    cls[20] = c.cls;  // row 1, column 0
    obj[20] = c.obj;
    bbox[80] = 0.5f;
    bbox[81] = 0.25f;
    bbox[82] = c.bw;
    std::vector<FaceDetection> out;
    ASSERT_TRUE(yunet_decode(cls, obj, bbox, kps, 32, 640, 0.5f, 0.6f, out));
    ASSERT_EQ(out.size(), c.kept ? 1u : 0u) << c.cls << " " << c.obj << " " << c.bw;
    if (!c.kept) continue;
    EXPECT_NEAR(out[0].score, std::sqrt(std::min(c.cls, 1.0f) * c.obj), 1e-6f);
    EXPECT_FLOAT_EQ(out[0].x, ((0 + 0.5f) * 32 - 16) / 0.5f);
    EXPECT_FLOAT_EQ(out[0].y, ((1 + 0.25f) * 32 - 16) / 0.5f);
    EXPECT_FLOAT_EQ(out[0].width, 64.0f);
    EXPECT_FLOAT_EQ(out[0].points[1], 64.0f);
  }
  std::vector<float> cls(4, 1.0f), three(3, 1.0f), bbox(16), kps(40), short_bbox(15), short_kps(39);
  std::vector<FaceDetection> out;
  auto a = yunet_decode(cls, three, bbox, kps, 8, 640, 1, 0.6f, out);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "model output obj_8 holds 3 values, 4 needed");
  EXPECT_FALSE(yunet_decode(cls, cls, short_bbox, kps, 8, 640, 1, 0.6f, out));
  EXPECT_FALSE(yunet_decode(cls, cls, bbox, short_kps, 8, 640, 1, 0.6f, out));
  EXPECT_TRUE(out.empty());
}

TEST(Detector, SuppressionKeepsOverlapBelowThreshold) {
  auto det = [](float x, float score) {
    FaceDetection d;
    d.x = x;
    d.width = 100;
    d.height = 100;
    d.score = score;
    return d;
  };
  // Boxes of 100 x 100 shifted by s overlap (100 - s) / (100 + s): 0.3 at s = 700/13.
  const float at_03 = 700.0f / 13.0f;
  EXPECT_NEAR(detection_overlap(det(0, 1), det(at_03, 1)), 0.3f, 1e-6f);
  auto kept = suppress_detections({det(at_03, 0.7f), det(0, 0.9f)}, 0.3f);
  if (detection_overlap(det(0, 1), det(at_03, 1)) >= 0.3f) {
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].score, 0.9f);
  }
  const float at_029 = 100.0f * (1 - 0.29f) / (1 + 0.29f);
  EXPECT_EQ(suppress_detections({det(at_029, 0.7f), det(0, 0.9f)}, 0.3f).size(), 2u);
  EXPECT_EQ(suppress_detections({det(0, 0.7f), det(60, 0.9f)}, 0.3f).size(), 2u);
  // Equal scores keep the order they came in.
  auto tie = suppress_detections({det(0, 0.8f), det(10, 0.8f)}, 0.3f);
  ASSERT_EQ(tie.size(), 1u);
  EXPECT_EQ(tie[0].x, 0.0f);
  // Zero-area boxes never overlap.
  FaceDetection flat = det(0, 1);
  flat.width = 0;
  EXPECT_EQ(detection_overlap(flat, flat), 0.0f);
}

TEST(Mesh, FivePointsUseTheEyeCornersWithoutIrises) {
  std::vector<float> pts(468 * 3, 0.0f);
  pts[33 * 3] = 10;
  pts[133 * 3] = 20;
  pts[362 * 3] = 40;
  pts[263 * 3] = 60;
  pts[1 * 3 + 1] = 7;
  const auto five = mesh_five_points(pts);
  EXPECT_EQ(five[0], 15.0f);
  EXPECT_EQ(five[2], 50.0f);
  EXPECT_EQ(five[5], 7.0f);
  std::vector<float> full(478 * 3, 1.0f);
  full[468 * 3] = 99;
  full[473 * 3 + 1] = 77;
  const auto with_iris = mesh_five_points(full);
  EXPECT_EQ(with_iris[0], 99.0f);
  EXPECT_EQ(with_iris[3], 77.0f);
}

refine::ModelFile zero_model(std::size_t hidden = 8) {
  refine::ModelFile f;
  f.feature_version = 1;
  f.in_mean.assign(490, 0.0f);
  f.in_std.assign(490, 1.0f);
  f.layers.push_back({std::vector<std::vector<float>>(hidden, std::vector<float>(490, 0.0f)),
                      std::vector<float>(hidden, 0.0f), "relu"});
  f.layers.push_back(
      {std::vector<std::vector<float>>(52, std::vector<float>(hidden, 0.0f)), std::vector<float>(52, 0.0f), "linear"});
  return f;
}

TEST(Refine, LoadChecksAsATable) {
  struct Case {
    const char* what;
    void (*change)(refine::ModelFile&);
    std::string want;  // "ok" or the error
  };
  const Case cases[] = {
      {"valid", [](refine::ModelFile&) {}, "ok"},
      {"version 2", [](refine::ModelFile& f) { f.feature_version = 2; },
       "학습 모델이 다른 버전용이에요 (모델 2, 앱 1). 다시 학습해 주세요"},
      {"short mean", [](refine::ModelFile& f) { f.in_mean.pop_back(); }, "학습 모델의 입력 크기가 맞지 않아요"},
      {"short std", [](refine::ModelFile& f) { f.in_std.push_back(1); }, "학습 모델의 입력 크기가 맞지 않아요"},
      {"rows and bias", [](refine::ModelFile& f) { f.layers[0].b.pop_back(); }, "학습 모델의 층 크기가 맞지 않아요"},
      {"row width", [](refine::ModelFile& f) { f.layers[1].w[3].push_back(0); }, "학습 모델의 층 크기가 맞지 않아요"},
      {"no layers", [](refine::ModelFile& f) { f.layers.clear(); }, "학습 모델의 출력이 52개가 아니에요"},
      {"51 outputs",
       [](refine::ModelFile& f) {
         f.layers[1].w.pop_back();
         f.layers[1].b.pop_back();
       },
       "학습 모델의 출력이 52개가 아니에요"},
      {"check x size",
       [](refine::ModelFile& f) {
         f.check = refine::Check{{std::vector<float>(489, 0.0f)}, {std::vector<float>(52, 0.0f)}};
       },
       "학습 모델의 확인 값 크기가 맞지 않아요"},
      {"check 3 x and 2 y",
       [](refine::ModelFile& f) {
         std::vector<float> x(490, 0.0f);
         f.check = refine::Check{{x, x, std::vector<float>(3, 0.0f)},
                                 {std::vector<float>(52, 0.0f), std::vector<float>(52, 0.0f)}};
       },
       "ok"},
      {"check exactly 0.001",
       [](refine::ModelFile& f) {
         std::vector<float> x(490, 0.0f);
         x[438] = 0.5f;
         std::vector<float> y(52, 0.0f);
         y[0] = 0.501f;
         f.check = refine::Check{{x}, {y}};
       },
       "ok"},
      {"check off by 0.0125",
       [](refine::ModelFile& f) {
         std::vector<float> y(52, 0.0f);
         y[7] = 0.0125f;
         f.check = refine::Check{{std::vector<float>(490, 0.0f)}, {y}};
       },
       "학습 모델 계산이 학습 때와 달라요 (차이 0.0125)"},
      {"check NaN ignored",
       [](refine::ModelFile& f) {
         std::vector<float> y(52, 0.0f);
         y[7] = kNaN;
         f.check = refine::Check{{std::vector<float>(490, 0.0f)}, {y}};
       },
       "ok"},
  };
  for (const auto& c : cases) {
    refine::ModelFile f = zero_model();
    c.change(f);
    auto m = refine_load(f);
    EXPECT_EQ(m ? std::string("ok") : m.error(), c.want) << c.what;
  }
}

TEST(Refine, ApplyAddsTheNetworksCorrection) {
  refine::ModelFile f = zero_model(4);
  f.in_std[3] = 0.0f;  // scale 1e6
  f.in_std[4] = -2.0f;
  f.layers[0].act = "RELU";  // only "relu" rectifies
  f.layers[0].w[0][3] = 1.0f;
  f.layers[0].w[1][4] = -1.0f;
  f.layers[1].w[0][0] = 1e-6f;
  f.layers[1].w[1][1] = 1e-6f;
  f.layers[1].b[2] = 0.25f;
  auto m = refine_load(f);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->scale[3], 1e6f);
  EXPECT_EQ(m->scale[4], 1e6f);
  std::vector<float> x(490, 0.0f);
  x[3] = 0.1f;  // z = 1e5 -> layer 0 unit 0 = 1e5 -> output 0 += 0.1
  x[4] = 0.2f;  // z = 2e5 -> unit 1 = -2e5 (no rectifier) -> output 1 -= 0.2
  x[438] = 0.5f;
  x[439] = 0.5f;
  x[440] = 0.9f;
  const auto out = refine_apply(*m, x);
  EXPECT_NEAR(out[0], 0.6f, 1e-5f);
  EXPECT_NEAR(out[1], 0.3f, 1e-5f);
  EXPECT_FLOAT_EQ(out[2], 1.0f);  // 0.9 + 0.25 clamped
  EXPECT_EQ(out[3], 0.0f);
  // A zero network gives the unrefined values, clamped.
  auto zero = refine_load(zero_model());
  ASSERT_TRUE(zero);
  x[441] = 1.7f;
  const auto same = refine_apply(*zero, x);
  EXPECT_EQ(same[2], 0.9f);
  EXPECT_EQ(same[3], 1.0f);
}

TEST(Refine, FeaturesOfTheCanonicalFaceAreItsOffsets) {
  // The canonical face seen at scale 2: every mesh triple is 0 (its own point), and without
  // iris points the iris triples are zeros.
  auto pts = canonical_landmarks(2.0f, 100.0f, 50.0f);
  auto pose = head_pose_fit(pts);
  ASSERT_TRUE(pose);
  std::array<float, 52> blend{};
  blend[0] = 1.5f;
  blend[1] = 0.25f;
  const auto feats = refine_features(pts, *pose, blend);
  ASSERT_EQ(feats.size(), 490u);
  for (std::size_t i = 0; i < 408; ++i) EXPECT_NEAR(feats[i], 0.0f, 1e-4f) << i;
  EXPECT_EQ(feats[438], 1.0f);
  EXPECT_EQ(feats[439], 0.25f);
  pts.resize(468 * 3);
  const auto no_iris = refine_features(pts, *pose, blend);
  ASSERT_EQ(no_iris.size(), 490u);
  for (std::size_t i = 408; i < 438; ++i) EXPECT_EQ(no_iris[i], 0.0f) << i;
}

TEST(CropPool, EveryIndexOnceRunAfterRun) {
  for (unsigned workers : {0u, 1u, 3u}) {
    CropPool pool(workers);
    for (std::size_t n : {0u, 1u, 2u, 7u, 64u}) {
      std::vector<std::atomic<int>> hits(n);
      for (int round = 0; round < 20; ++round) {
        pool.run(
            n, [](void* ctx, std::size_t k) { (*static_cast<std::vector<std::atomic<int>>*>(ctx))[k].fetch_add(1); },
            &hits);
      }
      for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(hits[k].load(), 20) << workers << " " << n << " " << k;
    }
  }
}

// Runs end as soon as their indices are done, before every worker has woken: a worker that wakes
// late must neither take an index of the next run nor touch a context that has gone.
TEST(CropPool, WorkersWakingLateTakeNothingFromTheNextRun) {
  CropPool pool(3);
  struct Context {
    std::atomic<int> hits[5] = {};
    std::atomic<bool> ended{false};
  };
  for (int round = 0; round < 3000; ++round) {
    const std::size_t n = 2 + static_cast<std::size_t>(round % 4);
    auto ctx = std::make_unique<Context>();
    pool.run(
        n,
        [](void* c, std::size_t k) {
          auto* x = static_cast<Context*>(c);
          EXPECT_FALSE(x->ended.load());
          x->hits[k].fetch_add(1);
        },
        ctx.get());
    ctx->ended = true;
    for (std::size_t k = 0; k < 5; ++k) ASSERT_EQ(ctx->hits[k].load(), k < n ? 1 : 0) << round << " " << k;
  }
}

TEST(Tracker, IdentityBookkeeping) {
  FaceTracker t;
  // Galleries fill up, then replace their oldest entry.
  IdentityTrack tr;
  for (int i = 0; i < 5; ++i) track_gallery_push(tr, {static_cast<float>(i)}, 3);
  ASSERT_EQ(tr.gallery.size(), 3u);
  EXPECT_EQ(tr.gallery[0][0], 3.0f);
  EXPECT_EQ(tr.gallery[1][0], 4.0f);
  EXPECT_EQ(tr.gallery[2][0], 2.0f);
  EXPECT_EQ(identity_similarity(IdentityTrack{}, std::vector<float>{1.0f}), std::numeric_limits<float>::lowest());
  EXPECT_FLOAT_EQ(identity_similarity(tr, std::vector<float>{0.5f, 9.0f}), 2.0f);

  // Ids in use are skipped, also past the end of the range.
  IdentityTrack person;
  person.id = 4294967295u;
  person.name = "p";
  person.slot = 0;
  t.tracks.push_back(person);
  IdentityTrack other;
  other.id = 1;
  t.tracks.push_back(other);
  t.next_track_id = 4294967295u;
  const std::uint32_t id = tracker_new_track(t, {1.0f}, {}, 0.0);
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(t.next_track_id, 3u);
  EXPECT_EQ(tracker_new_track(t, {1.0f}, {}, 0.0), 3u);
}

TEST(Tracker, AnonymousIdentitiesAreCapped) {
  FaceTracker t;
  t.params.max_anonymous = 256;
  IdentityTrack person;
  person.id = 1000000;
  person.name = "p";
  person.slot = 0;
  person.last_seen = -1e9;
  t.tracks.push_back(person);
  for (int i = 0; i < 300; ++i) {
    const std::uint32_t id = tracker_new_track(t, {1.0f}, {}, static_cast<double>(i));
    find_if(t.tracks.begin(), t.tracks.end(), [&](const IdentityTrack& x) { return x.id == id; })->visible = false;
  }
  EXPECT_EQ(t.tracks.size(), 257u);
  EXPECT_EQ(t.tracks.front().id, 1000000u);  // registered persons never go
  // The least recently seen went: the anonymous ones left are the 256 newest.
  double oldest = 1e18;
  for (const auto& x : t.tracks) {
    if (!x.name) oldest = std::min(oldest, x.last_seen);
  }
  EXPECT_EQ(oldest, 44.0);
}

TEST(Tracker, BoxesAndOverlap) {
  std::vector<float> pts(478 * 3, 0.0f);
  for (std::size_t k = 0; k < 478; ++k) {
    pts[k * 3] = static_cast<float>(k % 50);
    pts[k * 3 + 1] = static_cast<float>(k % 30) + 10;
  }
  pts[470 * 3] = 1000;  // iris points do not count
  const Box b = face_box(pts);
  EXPECT_EQ(b, (Box{0, 10, 49, 29}));
  EXPECT_FLOAT_EQ(box_iou({0, 0, 10, 10}, {5, 0, 10, 10}), 50.0f / 150.0f);
  EXPECT_EQ(box_iou({0, 0, 0, 0}, {0, 0, 0, 0}), 0.0f);
  EXPECT_EQ(box_iou({0, 0, 10, 10}, {20, 0, 10, 10}), 0.0f);
}

}  // namespace
}  // namespace plimo::facecam

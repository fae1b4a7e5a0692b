// The face stages against numpy (tools/face_oracle.py): the sampler (and OpenCV's warpAffine),
// the four models run by the real ONNX Runtime on generated frames, Umeyama's head pose, the
// refinement's features and network, One Euro and the detector's suppression. Models that give
// short or non-finite outputs are refused or dropped, never read past.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <numbers>
#include <random>

#include "plimo/base/json_write.hpp"
#include "plimo/facecam/crop_pool.hpp"
#include "plimo/facecam/filter.hpp"
#include "plimo/facecam/models.hpp"
#include "plimo/facecam/pose.hpp"
#include "plimo/facecam/refine.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "support/face_models_support.hpp"

namespace plimo::facecam {
namespace {

namespace json = base::json;
using facecamtest::face_models;
using facecamtest::face_session;
using facecamtest::floats_of;
using facecamtest::Frame;
using facecamtest::json_floats;

// The fields are taken by value, so a caller can pass the same object several times under
// different operation names without the requests changing one another. An "op" already present is
// overwritten.
json::Value request(std::string op, json::Object fields = {}) {
  fields.insert_or_assign("op", std::move(op));
  return json::Value(std::move(fields));
}

// A value that is not an object, or lacks the key, gives a shared static null instead of a
// dangling reference, so a malformed oracle answer shows up as a failed comparison in the caller.
// Otherwise the result points into `v`, which must outlive it.
const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value none;
  const auto* o = v.if_object();
  const auto* f = o != nullptr ? o->find(key) : nullptr;
  return f != nullptr ? *f : none;
}

// The tolerance is absolute for wanted values up to 1 in size and relative above: with 1e-5, a
// wanted 0.2 may be off by 1e-5 and a wanted 200 by 2e-3. A size mismatch ends this helper but not
// the calling test, which goes on with its next check.
void expect_near_all(std::span<const float> got, std::span<const float> want, float tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  std::size_t bad = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The test is written as "not within" because a comparison with NaN is false: a NaN on either
    // side then counts as a mismatch, while a plain "greater than tolerance" would let it through.
    if (!(std::fabs(got[i] - want[i]) <= tol * std::max(1.0f, std::fabs(want[i])))) {
      // Five mismatches are printed in full and the rest just counted, so a wholly wrong image of
      // thousands of values does not flood the log.
      if (++bad <= 5) ADD_FAILURE() << what << " [" << i << "]: " << got[i] << " vs " << want[i];
    }
  }
  EXPECT_EQ(bad, 0u) << what;
}

class FaceOracleTest : public testsupport::TempDirTest {
 protected:
  // The temporary folder is set up first, then the test is skipped with the stated reason if the
  // model folder is not available. A skip here keeps the test body from running, so the bodies can
  // open sessions without checking for the models again.
  void SetUp() override {
    TempDirTest::SetUp();
    if (!face_models().dir) GTEST_SKIP() << face_models().why;
  }
};

// A picture with soft gradients (OpenCV quantises sampling positions to 1/32 pixel) and with
// hard edges (for numpy, which samples exactly).
Frame gradient_frame(std::size_t w, std::size_t h) {
  Frame f(w, h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t* p = f.rgb.data() + (y * w + x) * 3;
      // For the 64 x 48 frame used here this channel peaks at 3 * 63 + 47 = 236, so nothing wraps
      // round a byte and the picture stays smooth. It is also the steepest channel, 3 per column
      // and 1 per row. The OpenCV tolerance below rests on both numbers, so a larger frame or
      // steeper slope means changing it too.
      p[0] = static_cast<std::uint8_t>(3 * x + y);
      p[1] = static_cast<std::uint8_t>(2 * y + 20);
      p[2] = static_cast<std::uint8_t>(128 + x - y);
    }
  }
  return f;
}

// Both samplers get the same pictures and matrices. The numpy answer is held to a tight tolerance
// on the smooth and the noisy picture, OpenCV's to a wider one on the smooth picture alone, since
// its rounded positions would give large differences between random neighbours.
TEST_F(FaceOracleTest, SamplerMatchesNumpyAndOpenCv) {
  Frame smooth = gradient_frame(64, 48);
  Frame hard(64, 48);
  std::mt19937 rng(5);
  for (auto& b : hard.rgb) b = static_cast<std::uint8_t>(rng() & 255);
  const auto smooth_fields = smooth.write(dir_ / "smooth.rgb");
  const auto hard_fields = hard.write(dir_ / "hard.rgb");
  struct Case {
    std::array<float, 6> m;
    std::size_t ow, oh;
    Layout layout;
    float scale;
    bool swap;
  };
  const float c = std::cos(0.3f);
  const float s = std::sin(0.3f);
  // A matrix maps an output position to a source position, measured from pixel edges. In the
  // second case output pixel 0, 0 has its centre at 0.5, so it samples x = 0.5 * 0.5 + 10.25 - 0.5
  // = 10 and y = 0.25 + 3.75 - 0.5 = 3.5. The last case lands on whole source pixels 0, 2, 4 and
  // so on, where no blending takes place.
  const Case cases[] = {
      {{1, 0, 0, 0, 1, 0}, 64, 48, Layout::Interleaved, 1.0f, false},
      {{0.5f, 0, 10.25f, 0, 0.5f, 3.75f}, 40, 30, Layout::Planar, 1.0f, true},
      {{c * 0.7f, -s * 0.7f, 20, s * 0.7f, c * 0.7f, 5}, 33, 41, Layout::Interleaved, 1.0f / 255.0f, false},
      {{1.3f, 0.2f, -20, -0.1f, 1.1f, -15}, 70, 60, Layout::Planar, 1.0f, false},  // partly outside
      {{2, 0, -0.5f, 0, 2, -0.5f}, 20, 20, Layout::Interleaved, 1.0f, true},
  };
  // A case adds three requests in a fixed order: smooth for numpy, smooth for OpenCV, noisy for
  // numpy. The five cases make 15, sent to the oracle in one go. The checking loop below walks the
  // answers in the same order, so the two loops must change together.
  std::vector<json::Value> reqs;
  for (const auto& cs : cases) {
    for (int src = 0; src < 2; ++src) {
      json::Object o = src == 0 ? smooth_fields : hard_fields;
      o.insert_or_assign("m", json_floats(cs.m));
      o.insert_or_assign("ow", cs.ow);
      o.insert_or_assign("oh", cs.oh);
      o.insert_or_assign("planar", cs.layout == Layout::Planar);
      o.insert_or_assign("scale", static_cast<double>(cs.scale));
      o.insert_or_assign("swap", cs.swap);
      reqs.push_back(request("warp", o));
      if (src == 0) reqs.push_back(request("warp_cv", o));
    }
  }
  const auto answers = facecamtest::oracle(reqs);
  ASSERT_EQ(answers.size(), reqs.size());
  std::size_t a = 0;
  for (const auto& cs : cases) {
    for (int src = 0; src < 2; ++src) {
      const Frame& f = src == 0 ? smooth : hard;
      // Pixels and scales are never negative, so a -1 still there after the call marks a value the
      // sampler did not write.
      std::vector<float> out(cs.ow * cs.oh * 3, -1.0f);
      warp_affine_bilinear(f.view(), cs.m, cs.ow, cs.oh, out, cs.layout, cs.scale, cs.swap);
      expect_near_all(out, floats_of(answers[a++]), 1e-5f, "numpy");
      if (src == 0) {
        // OpenCV rounds sampling positions to 1/32 pixel: a value moves by at most 1/64 of the
        // step between its neighbours, which is 4 inside the picture and the whole value (up to
        // 236) where a neighbour lies outside.
        const std::vector<float> cv = floats_of(answers[a++]);
        ASSERT_EQ(cv.size(), out.size());
        for (std::size_t i = 0; i < cs.oh; ++i) {
          for (std::size_t j = 0; j < cs.ow; ++j) {
            // This repeats the sampler's mapping: half a pixel is added to reach the output
            // pixel's centre and taken off again to get a source index.
            const float sx = cs.m[0] * (j + 0.5f) + cs.m[1] * (i + 0.5f) + cs.m[2] - 0.5f;
            const float sy = cs.m[3] * (j + 0.5f) + cs.m[4] * (i + 0.5f) + cs.m[5] - 0.5f;
            // Bilinear sampling reads the pixel at the rounded-down position and the next one, so
            // the last position with both neighbours in a 64 x 48 frame is just below 63 and 47.
            const bool inside = sx >= 0 && sy >= 0 && sx < 63 && sy < 47;
            // At scale 1 this allows 4 / 64 = 0.0625 inside the picture and 236 / 64, about 3.69,
            // at its border. The added 1e-4 covers float rounding, which matters most when the
            // scale is 1/255.
            const float tol = (inside ? 4.0f : 236.0f) / 64.0f * cs.scale + 1e-4f;
            // The offset follows the layout: for a 40 x 30 output, channel 2 of column 1 in row 0
            // is at 2 * 1200 + 1 = 2401 when planar and at 1 * 3 + 2 = 5 when interleaved.
            for (std::size_t k = 0; k < 3; ++k) {
              const std::size_t at =
                  cs.layout == Layout::Planar ? k * cs.ow * cs.oh + i * cs.ow + j : (i * cs.ow + j) * 3 + k;
              ASSERT_NEAR(out[at], cv[at], tol) << "OpenCV " << i << " " << j << " " << k;
            }
          }
        }
      }
    }
  }
}

// The stages run in the order of the real pipeline on one generated frame, then the oracle repeats
// them. Later stages are given the landmarks computed here, on both sides, so a small difference
// in the mesh cannot spread into the blendshape or embedding comparison.
TEST_F(FaceOracleTest, ModelStagesAgreeWithNumpy) {
  Frame f(1280, 720);
  f.square(300, 250, 192, 255, 255, 255);
  f.square(900, 400, 200, 220, 40, 60);
  f.square(1200, 680, 60, 0, 255, 0);  // too small and dim for the detector
  const auto fields = f.write(dir_ / "frame.rgb");

  DetectorModel det;
  det.session = face_session("yunet.onnx");
  auto dets = facecam_detect(det, f.view());
  ASSERT_TRUE(dets) << dets.error();
  // 1280 x 720 at scale 0.5: the frame fills the top 360 rows, the rest is zero.
  for (std::size_t k = 0; k < 3; ++k) {
    // The buffer is planar, so `k` skips whole 640 x 640 planes. One column in every seventh row
    // is enough to notice picture content below row 360.
    for (std::size_t y = 360; y < 640; y += 7) {
      ASSERT_EQ(det.input[k * 640 * 640 + y * 640 + 5], 0.0f);
    }
  }
  // Column 150 of row 125 is the frame's point 300, 250 at half scale, which lies inside the white
  // square.
  EXPECT_EQ(det.input[2 * 640 * 640 + 125 * 640 + 150], 255.0f);  // red plane last (B, G, R)

  MeshModel mesh;
  mesh.session = face_session("face_landmarks_detector.onnx");
  // A region is centre x, centre y, size and angle in radians. The first two lie over the bright
  // squares, the second slightly off centre and turned. The third is over the dark corner and
  // reaches outside the frame, so it must give a low presence. The fourth is turned almost half a
  // circle.
  std::vector<Roi> rois = {{300, 250, 288, 0}, {905, 396, 300, 0.2f}, {40, 30, 200, -0.4f}, {900, 400, 280, 3.0f}};
  auto meshes = facecam_mesh_run(mesh, f.view(), rois);
  ASSERT_TRUE(meshes) << meshes.error();
  // Four regions in runs of three: the same results in region order.
  MeshModel batched;
  batched.session = face_session("face_landmarks_detector.onnx");
  batched.batch = 3;
  batched.pool = std::make_shared<CropPool>(3);  // crops cut side by side
  auto in_threes = facecam_mesh_run(batched, f.view(), rois);
  ASSERT_TRUE(in_threes) << in_threes.error();
  ASSERT_EQ(in_threes->size(), 4u);
  // Four regions in runs of three leave a last run of one. The input buffer must still have room
  // for three crops of 256 x 256 x 3 values afterwards, not shrink to the last run.
  EXPECT_EQ(batched.input.size(), 3u * 256 * 256 * 3);
  // No regions is a valid request that gives an empty list, not an error, even on a model object
  // that has already run.
  auto none = facecam_mesh_run(batched, f.view(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  BlendshapeModel blend;
  blend.session = face_session("face_blendshapes.onnx");
  auto scores = facecam_blendshapes_run(blend, (*meshes)[0].points);
  ASSERT_TRUE(scores) << scores.error();
  EmbedderModel emb;
  emb.session = face_session("sface.onnx");
  const auto five = mesh_five_points((*meshes)[1].points);
  auto e = facecam_embed(emb, f.view(), five);
  ASSERT_TRUE(e) << e.error();

  // The copied fields name the frame's file, so the oracle reads the same pixels that the C++
  // stages were given.
  json::Object mesh_req = fields;
  json::Array roi_list;
  for (const auto& r : rois) roi_list.push_back(json_floats(std::array<float, 4>{r.cx, r.cy, r.size, r.angle}));
  mesh_req.insert_or_assign("rois", json::Value(std::move(roi_list)));
  json::Object blend_req;
  blend_req.insert_or_assign("points", json_floats((*meshes)[0].points));
  json::Object embed_req = fields;
  embed_req.insert_or_assign("five", json_floats(five));
  // The answers come back in request order, and the checks below pick them by position: 0
  // detections, 1 meshes, 2 blendshapes, 3 embedding.
  const auto answers = facecamtest::oracle(
      {request("detect", fields), request("mesh", mesh_req), request("blend", blend_req), request("embed", embed_req)});
  ASSERT_EQ(answers.size(), 4u);

  const auto* want_dets = answers[0].if_array();
  ASSERT_NE(want_dets, nullptr);
  ASSERT_EQ(dets->size(), want_dets->size());
  // The fixed count guards against both sides agreeing on a wrong answer, such as none at all. Two
  // of the three squares qualify, and the small green one must be left out.
  ASSERT_EQ(dets->size(), 2u);
  for (std::size_t i = 0; i < dets->size(); ++i) {
    const auto& d = (*dets)[i];
    // The values are laid out as the oracle gives them: four for the box, ten for the points, then
    // the score at index 14. The score is compared separately because it needs a looser tolerance
    // than the rest.
    std::vector<float> got = {d.x, d.y, d.width, d.height};
    got.insert(got.end(), d.points.begin(), d.points.end());
    got.push_back(d.score);
    // The score is a mean over 9216 pixels that the model sums in 32-bit floats.
    const auto want = floats_of((*want_dets)[i]);
    expect_near_all(std::span<const float>(got).first(14), std::span<const float>(want).first(14), 1e-5f,
                    "detection " + std::to_string(i));
    EXPECT_NEAR(got.at(14), want.at(14), 1e-4f);
  }
  const auto* want_mesh = answers[1].if_array();
  ASSERT_NE(want_mesh, nullptr);
  ASSERT_EQ(want_mesh->size(), rois.size());
  for (std::size_t i = 0; i < rois.size(); ++i) {
    // The model's centroid sums 65536 values in 32-bit floats: a relative 1e-4 (a few
    // hundredths of a pixel here).
    expect_near_all((*meshes)[i].points, floats_of(at((*want_mesh)[i], "points")), 1e-4f, "mesh " + std::to_string(i));
    EXPECT_NEAR((*meshes)[i].presence, at((*want_mesh)[i], "presence").as_f64(), 1e-5) << i;
    // Running in threes with a crop pool may shift a landmark by rounding at most, while presence
    // must come out exactly equal. Matching by index also shows that the order of regions survives
    // the split into runs.
    expect_near_all((*in_threes)[i].points, (*meshes)[i].points, 1e-6f, "batched " + std::to_string(i));
    EXPECT_EQ((*in_threes)[i].presence, (*meshes)[i].presence);
  }
  EXPECT_GT((*meshes)[0].presence, 0.5f);
  EXPECT_LT((*meshes)[2].presence, 0.5f);
  expect_near_all(*scores, floats_of(answers[2]), 1e-5f, "blendshapes");
  expect_near_all(*e, floats_of(answers[3]), 1e-5f, "embedding");
}

// The detector keeps the zeros below a wide frame between frames of that size: whatever came
// before, its input is the whole square as the sampler makes it.
TEST_F(FaceOracleTest, DetectorInputIsTheWholeSquareWhateverFrameCameBefore) {
  DetectorModel det;
  det.session = face_session("yunet.onnx");
  // NaN differs from whatever the sampler writes, so any part of the buffer that the first call
  // leaves alone fails the byte comparison. A buffer of the right size must not be taken as proof
  // that its lower rows are already zero.
  det.input.assign(640 * 640 * 3, std::numeric_limits<float>::quiet_NaN());
  // The order matters. A repeated size can reuse the zeros below the picture. The tall 720 x 1280
  // frame then fills all 640 rows, and the next wide one must clear rows 360 and down again. The
  // 1280 x 960 frame fills 480 rows, so after it rows 360 to 479 need clearing. At 640 x 360 the
  // scale changes to 1 but the filled rows stay the same.
  const std::pair<std::size_t, std::size_t> sizes[] = {{1280, 720}, {1280, 720}, {720, 1280}, {1280, 720},
                                                       {1280, 960}, {1280, 720}, {640, 360},  {640, 360}};
  for (std::size_t n = 0; n < std::size(sizes); ++n) {
    // The fill below starts from a different byte for each of the eight frames, wrapping past 255
    // for the later ones, so rows kept from one frame cannot pass for rows of the next.
    const auto [w, h] = sizes[n];
    if (n == 4) det.pool = std::make_shared<CropPool>(3);  // the rest in bands side by side
    Frame f(w, h);
    // Content down to the last row, so a row left from the frame before would show.
    for (std::size_t i = 0; i < f.rgb.size(); ++i) f.rgb[i] = static_cast<std::uint8_t>(10 + 40 * n + i % 97);
    ASSERT_TRUE(facecam_detect(det, f.view())) << w << "x" << h;
    // The matrix goes from output to source, so this is the inverse of the shrink factor: 1280 x
    // 720 shrinks by the smaller of 0.5 and 0.89, which gives a step of 2 source pixels. Without
    // an offset the picture sits in the top left corner.
    const float s = 1 / std::min(640.0f / static_cast<float>(w), 640.0f / static_cast<float>(h));
    std::vector<float> want(640 * 640 * 3, -1.0f);
    warp_affine_bilinear(f.view(), {s, 0, 0, 0, s, 0}, 640, 640, want, Layout::Planar, 1.0f, true);
    // Comparing bytes allows no rounding at all: cutting the work into bands must give the very
    // same floats as one plain pass.
    ASSERT_EQ(std::memcmp(det.input.data(), want.data(), want.size() * sizeof(float)), 0) << w << "x" << h;
  }
}

// Two kinds of bad model are used. An output with too few values is an error that names the file,
// the output and both counts. An output of the right size holding NaN is a successful run whose
// result is emptied or zeroed.
TEST_F(FaceOracleTest, ShortAndNonFiniteOutputsAreRefusedOrDropped) {
  Frame f(1280, 720);
  f.square(300, 250, 192, 255, 255, 255);
  DetectorModel det;
  det.session = face_session("yunet.onnx", "short");
  auto d = facecam_detect(det, f.view());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "yunet.onnx: model output obj_32 holds 399 values, 400 needed");
  MeshModel mesh;
  mesh.session = face_session("face_landmarks_detector.onnx", "short");
  // The span passed below points at this single region, which therefore has to outlive both mesh
  // calls in the test.
  const Roi roi{300, 250, 288, 0};
  auto m = facecam_mesh_run(mesh, f.view(), std::span<const Roi>(&roi, 1));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "face_landmarks_detector.onnx: model output Identity holds 1000 values, 1434 needed");
  BlendshapeModel blend;
  blend.session = face_session("face_blendshapes.onnx", "short");
  // The points are complete here, so the refusal can come just from the model's short output. The
  // next block turns this round, with a good model and one landmark too few.
  auto b = facecam_blendshapes_run(blend, std::vector<float>(kMeshValues, 1.0f));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "face_blendshapes.onnx: model output Identity holds 40 values, 52 needed");
  // Fewer landmarks than the blendshape subset reads.
  BlendshapeModel good;
  good.session = face_session("face_blendshapes.onnx");
  EXPECT_FALSE(facecam_blendshapes_run(good, std::vector<float>(477 * 3, 1.0f)));

  DetectorModel nan_det;
  nan_det.session = face_session("yunet.onnx", "nan");
  auto nd = facecam_detect(nan_det, f.view());
  ASSERT_TRUE(nd) << nd.error();
  // A detection with non-finite numbers is dropped from the list, so the caller sees a frame
  // without faces, not a failure.
  EXPECT_TRUE(nd->empty());
  MeshModel nan_mesh;
  nan_mesh.session = face_session("face_landmarks_detector.onnx", "nan");
  auto nm = facecam_mesh_run(nan_mesh, f.view(), std::span<const Roi>(&roi, 1));
  ASSERT_TRUE(nm) << nm.error();
  // A mesh cannot be dropped without shifting the results of later regions, so it stays in its
  // place with zero points and a presence of 0, which a presence threshold then rejects.
  EXPECT_EQ((*nm)[0].presence, 0.0f);
  for (float v : (*nm)[0].points) ASSERT_EQ(v, 0.0f);
}

// Makes landmarks whose pose is known: the canonical face is optionally mirrored, then rotated,
// scaled, shifted and given a little noise. The quaternion is in x, y, z, w order and must have
// length one, or the matrix below is no longer a rotation.
std::vector<float> turned_canonical(const std::array<double, 4>& q, float scale, float bx, float by, std::mt19937& rng,
                                    bool mirror) {
  std::normal_distribution<float> noise(0.0f, 0.05f);
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  const double r[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
                       2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                       2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
  std::vector<float> pts(kMeshValues);
  // Landmarks without a canonical position are placed at point 1, so that the array is complete
  // and they move with the face.
  const Vec3f nose = *canonical_face_point(1);
  for (std::size_t k = 0; k < kMeshPoints; ++k) {
    Vec3f c = canonical_face_point(k).value_or(nose);
    // The mirroring comes before the rotation and cannot be undone by any rotation. The pose fit
    // then faces data whose best match would be a reflection, which it must not return.
    if (mirror) c.x = -c.x;
    const double p[3] = {r[0] * c.x + r[1] * c.y + r[2] * c.z, r[3] * c.x + r[4] * c.y + r[5] * c.z,
                         r[6] * c.x + r[7] * c.y + r[8] * c.z};
    pts[k * 3] = static_cast<float>(scale * p[0] + bx) + noise(rng);
    // The canonical face has y upwards and the picture has it downwards, so y changes sign, and z
    // with it. The shift is negated too, which is why the caller passes a negative `by`: -180 puts
    // the face around row 180.
    pts[k * 3 + 1] = -static_cast<float>(scale * p[1] + by) + noise(rng);
    pts[k * 3 + 2] = -static_cast<float>(scale * p[2]) + noise(rng);
  }
  return pts;
}

TEST_F(FaceOracleTest, HeadPoseFeaturesAndRefinementAgreeWithNumpy) {
  std::mt19937 rng(58);
  std::normal_distribution<double> g;
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  // A random network: 490 -> 24 (relu) -> 52.
  std::string model = R"({"feature_version":1,"in_mean":)";
  // Numbers are written with six decimals. That rounding does no harm, since the reader here and
  // the oracle load the same file and so see the same rounded weights.
  auto list = [&](std::size_t n, float lo, float hi) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += ",";
      s += std::to_string(lo + (hi - lo) * u(rng));
    }
    return s + "]";
  };
  // The `in_std` values start at 0.5, so none is zero. A layer's `w` has one row for each output,
  // and its row length is the number of inputs: 24 rows of 490, then 52 rows of 24.
  model += list(490, -1, 1) + R"(,"in_std":)" + list(490, 0.5f, 2) + R"(,"layers":[{"w":[)";
  for (int r = 0; r < 24; ++r) model += (r ? "," : "") + list(490, -0.1f, 0.1f);
  model += R"(],"b":)" + list(24, -0.1f, 0.1f) + R"(,"act":"relu"},{"w":[)";
  for (int r = 0; r < 52; ++r) model += (r ? "," : "") + list(24, -0.3f, 0.3f);
  model += R"(],"b":)" + list(52, -0.1f, 0.1f) + R"(,"act":"linear"}]})";
  const auto model_path = write("face_refine.json", model);
  auto loaded = refine_model_read(model_path);
  ASSERT_TRUE(loaded) << loaded.error();

  struct Sample {
    std::vector<float> points;
    HeadPose pose;
    std::array<float, 52> blend;
  };
  std::vector<Sample> samples;
  std::vector<json::Value> reqs;
  for (int i = 0; i < 12; ++i) {
    // Adding 2.5 to w favours moderate turns over extreme ones. The division that follows brings
    // the quaternion to length one, as `turned_canonical` needs.
    std::array<double, 4> q{g(rng), g(rng), g(rng), g(rng) + 2.5};
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (double& c : q) c /= n;
    Sample s;
    // Scales run from 3 to 11 and samples 3, 7 and 11 are mirrored.
    s.points = turned_canonical(q, 3.0f + 8.0f * u(rng), 640 * u(rng), -360 * u(rng), rng, i % 4 == 3);
    if (i == 5) s.points.resize(468 * 3);  // no iris points
    auto pose = head_pose_fit(s.points);
    ASSERT_TRUE(pose) << pose.error();
    s.pose = *pose;
    // Values run from -0.2 to 1.2, so inputs just outside 0 to 1 are compared as well.
    for (float& b : s.blend) b = 1.4f * u(rng) - 0.2f;
    json::Object p;
    p.insert_or_assign("points", json_floats(s.points));
    // A sample adds three requests: pose, features, refine. The last two carry the pose and the
    // features computed here, so each step is compared on equal input and a rounding difference in
    // one does not reach the next. Sample i has its answers at 3i, 3i + 1 and 3i + 2.
    reqs.push_back(request("pose", p));
    json::Object fr = p;
    fr.insert_or_assign("quat", json_floats(s.pose.rotation));
    fr.insert_or_assign("scale", static_cast<double>(s.pose.scale));
    fr.insert_or_assign("blend", json_floats(s.blend));
    reqs.push_back(request("features", fr));
    json::Object rr;
    rr.insert_or_assign("model", model_path.string());
    rr.insert_or_assign("x", json_floats(refine_features(s.points, s.pose, s.blend)));
    reqs.push_back(request("refine", rr));
    samples.push_back(std::move(s));
  }
  const auto answers = facecamtest::oracle(reqs);
  ASSERT_EQ(answers.size(), reqs.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto& s = samples[i];
    const auto& want = answers[i * 3];
    std::vector<float> wq = floats_of(at(want, "quat"));
    ASSERT_EQ(wq.size(), 4u);
    // A quaternion and its negative describe the same rotation, and either side may return either
    // one. A negative dot product means they chose opposite signs, as with 0, 0, 0, 1 and 0, 0, 0,
    // -1, so the wanted one is flipped before comparing.
    const float dot = wq[0] * s.pose.rotation[0] + wq[1] * s.pose.rotation[1] + wq[2] * s.pose.rotation[2] +
                      wq[3] * s.pose.rotation[3];
    if (dot < 0) {
      for (float& c : wq) c = -c;
    }
    expect_near_all(s.pose.rotation, wq, 1e-5f, "quaternion " + std::to_string(i));
    EXPECT_NEAR(s.pose.scale, at(want, "scale").as_f64(), 1e-5 * s.pose.scale) << i;
    const auto centre = floats_of(at(want, "center"));
    EXPECT_NEAR(s.pose.center_x, centre.at(0), 1e-3) << i;
    EXPECT_NEAR(s.pose.center_y, centre.at(1), 1e-3) << i;
    EXPECT_NEAR(at(want, "det").as_f64(), 1.0, 1e-9);  // a proper rotation, mirrored faces too
    const auto feats = refine_features(s.points, s.pose, s.blend);
    // Landmarks of up to 640 pixels carry 32-bit rounding of about 4e-5 pixels into features
    // that divide by the scale: a relative 1e-4.
    expect_near_all(feats, floats_of(answers[i * 3 + 1]), 1e-4f, "features " + std::to_string(i));
    RefineModel& m = *loaded;
    expect_near_all(refine_apply(m, feats), floats_of(answers[i * 3 + 2]), 1e-5f, "refine " + std::to_string(i));
  }
}

// All requests go to the oracle together: answers 0 to 2 belong to the filter runs and 3 to 6 to
// the box sets, which is why the second checking loop adds `runs.size()`.
TEST_F(FaceOracleTest, OneEuroAndSuppressionAgreeWithNumpy) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  struct Run {
    float min_cutoff, beta, d_cutoff;
    std::vector<std::array<float, 3>> steps;
  };
  std::vector<Run> runs = {{3.0f, 1.5f, 1.0f, {}}, {1.5f, 0.8f, 1.0f, {}}, {0.5f, 4.0f, 2.0f, {}}};
  std::vector<json::Value> reqs;
  for (auto& r : runs) {
    for (int i = 0; i < 60; ++i) {
      // About a fifth of the first values jump to 1 while the others stay below 0.3, so the filter
      // meets both sudden changes and small jitter. The second value is exactly zero at steps 0,
      // 17, 34 and 51, where a plain division by it would fail.
      r.steps.push_back(
          {u(rng) < 0.2f ? 1.0f : u(rng) * 0.3f, i % 17 == 0 ? 0.0f : 0.01f + 0.05f * u(rng), 0.35f + 0.65f * u(rng)});
    }
    json::Object o;
    o.insert_or_assign("min_cutoff", static_cast<double>(r.min_cutoff));
    o.insert_or_assign("beta", static_cast<double>(r.beta));
    o.insert_or_assign("d_cutoff", static_cast<double>(r.d_cutoff));
    json::Array steps;
    for (const auto& s : r.steps) steps.push_back(json_floats(s));
    o.insert_or_assign("steps", json::Value(std::move(steps)));
    reqs.push_back(request("euro", o));
  }
  std::vector<std::vector<FaceDetection>> box_sets;
  for (int set = 0; set < 4; ++set) {
    std::vector<FaceDetection> boxes;
    json::Array list;
    for (int i = 0; i < 40; ++i) {
      FaceDetection d;
      d.x = 200 * u(rng);
      d.y = 200 * u(rng);
      d.width = 20 + 60 * u(rng);
      // Boxes 0, 9, 18, 27 and 36 have no height and so no area, which exercises the overlap ratio
      // with an empty box.
      d.height = i % 9 == 0 ? 0.0f : 20 + 60 * u(rng);
      // Rounding to eighths leaves nine possible scores for 40 boxes, so equal scores are certain
      // and both sides must order them alike.
      d.score = std::round(u(rng) * 8) / 8;  // ties
      boxes.push_back(d);
      list.push_back(json_floats(std::array<float, 5>{d.x, d.y, d.width, d.height, d.score}));
    }
    json::Object o;
    o.insert_or_assign("boxes", json::Value(std::move(list)));
    o.insert_or_assign("threshold", 0.3);
    reqs.push_back(request("nms", o));
    box_sets.push_back(std::move(boxes));
  }
  const auto answers = facecamtest::oracle(reqs);
  ASSERT_EQ(answers.size(), reqs.size());
  for (std::size_t r = 0; r < runs.size(); ++r) {
    // The filter carries state from step to step, so a run starts with a fresh one and replays its
    // steps in order.
    OneEuroFilter f = one_euro_new(runs[r].min_cutoff, runs[r].beta, runs[r].d_cutoff);
    std::vector<float> got;
    for (const auto& s : runs[r].steps) got.push_back(one_euro_update(f, s[0], s[1], s[2]));
    expect_near_all(got, floats_of(answers[r]), 1e-5f, "one euro " + std::to_string(r));
  }
  for (std::size_t s = 0; s < box_sets.size(); ++s) {
    const auto kept = suppress_detections(box_sets[s], 0.3f);
    const auto want = floats_of(answers[runs.size() + s]);
    ASSERT_EQ(kept.size(), want.size()) << s;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      // The oracle answers with indices into the box set, while the function returns the boxes
      // themselves. Looking the index up and comparing position by position checks the order of
      // the kept boxes as well as the choice. Kept boxes are unchanged, so exact equality is
      // right.
      const auto& b = box_sets[s][static_cast<std::size_t>(want[i])];
      EXPECT_EQ(kept[i].x, b.x) << s << " " << i;
      EXPECT_EQ(kept[i].y, b.y) << s << " " << i;
    }
  }
}

}  // namespace
}  // namespace plimo::facecam

// The matrix and rotation helpers of the rig builder: hand-checked cases, and numpy/scipy as the
// outside reference for Euler orders, the polar factor, quaternions and rotation vectors.
#include "plimo/rig/math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/rig/texts.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "rig_fixture.hpp"

namespace plimo::rig {
namespace {

// Pins down the conventions the helpers share: matrices are row-major and act on column vectors,
// Euler angles are in degrees and filed by axis, rotation vectors are in radians, and quaternions
// run x, y, z, w. Small tests use inputs whose answer can be worked out by hand; the last one
// sends a batch of cases through a Python child process and compares the replies by index. The rx,
// ry and rz helpers are built on euler_to_mat3 itself, so the first test holds them against
// written-out matrices before others lean on them.
constexpr double kDeg = std::numbers::pi / 180;

// Takes the largest difference of one element, not a sum, so a tolerance means the same for a Vec3
// as for a Mat3.
template <std::size_t N>
double max_diff(const std::array<double, N>& a, const std::array<double, N>& b) {
  double d = 0;
  for (std::size_t i = 0; i < N; ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

// The angle goes into the slot of its own axis, because euler_to_mat3 picks angles by axis letter
// and not by position in the order string.
Mat3 rx(double d) { return euler_to_mat3({d, 0, 0}, "X"); }
Mat3 ry(double d) { return euler_to_mat3({0, d, 0}, "Y"); }
Mat3 rz(double d) { return euler_to_mat3({0, 0, d}, "Z"); }

TEST(RigMath, ElementaryRotationsAndOrders) {
  const double c = std::cos(30 * kDeg), s = std::sin(30 * kDeg);
  // The minus sign above the diagonal fixes the direction: a positive turn about X carries +Y
  // towards +Z.
  EXPECT_LT(max_diff(rx(30), Mat3{1, 0, 0, 0, c, -s, 0, s, c}), 1e-15);
  EXPECT_LT(max_diff(ry(30), Mat3{c, 0, s, 0, 1, 0, -s, 0, c}), 1e-15);
  EXPECT_LT(max_diff(rz(30), Mat3{c, -s, 0, s, c, 0, 0, 0, 1}), 1e-15);
  // Order 0 with (10, 20, 30) is Rz(30) Ry(20) Rx(10).
  EXPECT_LT(max_diff(euler_to_mat3({10, 20, 30}, rotation_order_axes(0)), mat3_mul(rz(30), mat3_mul(ry(20), rx(10)))),
            1e-15);
  // The leftmost letter is the leftmost factor, so the X turn of "ZYX" reaches a column vector
  // first.
  const std::string_view orders[] = {"ZYX", "YZX", "XZY", "ZXY", "YXZ", "XYZ"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(rotation_order_axes(i), orders[i]);
  // Numbers outside 0 to 5 fall back to the order of 0 instead of failing.
  EXPECT_EQ(rotation_order_axes(6), "ZYX");
  EXPECT_EQ(rotation_order_axes(-1), "ZYX");
  // No letters means no factors, so the angles are ignored and the identity comes back exactly.
  EXPECT_EQ(euler_to_mat3({10, 20, 30}, ""), kMat3Identity);
  // Any letter other than X and Y turns about Z by the third angle.
  EXPECT_EQ(euler_to_mat3({10, 20, 30}, "Q"), rz(30));
  EXPECT_EQ(euler_to_mat3({10, 20, 30}, "z"), rz(30));
}

// Each half sets only a few transform parts, so that the expected matrix can be followed by hand.
TEST(RigMath, LocalMatrixWithPivot) {
  fbx::FbxModel m;
  m.lcl_translation = {1, 2, 3};
  m.rotation_pivot = {0, 1, 0};
  m.lcl_rotation = {0, 0, 90};
  const Mat4 l = fbx_local_matrix(m);
  // The pivot is taken off, turned and put back: (0, -1, 0) turned 90 degrees about Z is (1, 0,
  // 0), and adding the pivot (0, 1, 0) and the translation (1, 2, 3) gives (2, 3, 3).
  EXPECT_LT(max_diff(mat4_translation(l), Vec3{2, 3, 3}), 1e-12);
  // Scaling about its pivot, and the post-rotation inverted.
  fbx::FbxModel s;
  s.lcl_scaling = {2, 2, 2};
  s.scaling_pivot = {1, 0, 0};
  s.post_rotation = {0, 0, 90};
  const Mat4 ls = fbx_local_matrix(s);
  // Doubling about (1, 0, 0) sends the origin to (-1, 0, 0), and the inverted post-rotation, -90
  // degrees about Z, carries that to (0, 1, 0). Without the inversion the result would be (0, -1,
  // 0).
  EXPECT_LT(max_diff(mat4_translation(ls), Vec3{0, 1, 0}), 1e-12);
  EXPECT_LT(max_diff(mat4_linear(ls), Mat3{0, 2, 0, -2, 0, 0, 0, 0, 2}), 1e-12);
}

// Entries are small whole numbers, so the products are exact and can be compared with EXPECT_EQ.
// The translation of ab is a's turn of (1, 0, -1), which is (0, 1, -1), plus (3, 4, 5), hence (3,
// 5, 4).
TEST(RigMath, ProductsOfMatrices) {
  const Mat4 a = {0, -1, 0, 3, 1, 0, 0, 4, 0, 0, 1, 5, 0, 0, 0, 1};
  const Mat4 b = {2, 0, 0, 1, 0, 2, 0, 0, 0, 0, 2, -1, 0, 0, 0, 1};
  const Mat4 ab = {0, -2, 0, 3, 2, 0, 0, 5, 0, 0, 2, 4, 0, 0, 0, 1};
  EXPECT_EQ(mat4_mul(a, b), ab);
  EXPECT_EQ(mat4_mul_affine(a, b), ab);
  // A general product keeps a projective last row.
  const Mat4 p = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0};
  // The last row of p picks row 2 of b, so element 14 is b's 2; a product that assumed a last row
  // of 0 0 0 1 would lose it.
  EXPECT_EQ(mat4_mul(p, b)[14], 2);
  // A translation that is not a number stays in its column.
  Mat4 t = kMat4Identity;
  t[3] = NAN;
  // A full 4x4 product would also multiply the NaN by the zeros in a's last row, and NaN times 0
  // is NaN, which would spoil the linear part as well.
  const Mat4 r = mat4_mul_affine(t, a);
  EXPECT_TRUE(std::isnan(r[3]));
  EXPECT_EQ(mat4_linear(r), mat4_linear(a));
  EXPECT_EQ(mat3_mul(Mat3{0, -1, 0, 1, 0, 0, 0, 0, 1}, Mat3{2, 0, 0, 0, 3, 0, 0, 0, 4}),
            (Mat3{0, -3, 0, 2, 0, 0, 0, 0, 4}));
}

// The tolerance bounds how far the matrix may be from orthogonal; non-finite input has to come out
// as false, not slip through a comparison.
TEST(RigMath, RotationTest) {
  EXPECT_TRUE(mat3_is_rotation(kMat3Identity, 1e-8));
  EXPECT_TRUE(mat3_is_rotation(euler_to_mat3({12, -40, 170}, "XYZ"), 1e-8));
  EXPECT_FALSE(mat3_is_rotation({-1, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-8));  // mirrored
  // A stretch of 1e-6 along one axis puts that row's squared length about 2e-6 off, well past
  // 1e-8.
  EXPECT_FALSE(mat3_is_rotation({1 + 1e-6, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-8));
  EXPECT_FALSE(mat3_is_rotation({NAN, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-8));
  EXPECT_FALSE(mat3_is_rotation({INFINITY, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-8));
}

// An invertible matrix splits in just one way into an orthogonal factor times a symmetric positive
// definite one, so building the input as r times stretch makes r the known answer.
TEST(RigMath, PolarFactor) {
  const Mat3 r = euler_to_mat3({30, -20, 75}, "ZXY");
  const Mat3 stretch = {2, 0.3, 0, 0.3, 1, 0.1, 0, 0.1, 0.5};  // symmetric positive definite
  const auto p = mat3_polar_rotation(mat3_mul(r, stretch));
  ASSERT_TRUE(p);
  EXPECT_LT(max_diff(*p, r), 1e-12);
  // The second row is twice the first, so the determinant is 0 and the rotation is not determined;
  // the helper reports that with an empty result.
  EXPECT_FALSE(mat3_polar_rotation({1, 2, 3, 2, 4, 6, 0, 0, 1}));  // singular
  EXPECT_FALSE(mat3_polar_rotation({NAN, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_FALSE(mat3_polar_rotation(Mat3{}));
  // Mirroring is no reason to refuse: the factor keeps the negative determinant, so callers that
  // need a proper rotation must check the sign themselves.
  const auto mirrored = mat3_polar_rotation({-1, 0, 0, 0, 1, 0, 0, 0, 1});
  ASSERT_TRUE(mirrored);
  EXPECT_LT(mat3_det(*mirrored), 0);
}

TEST(RigMath, QuaternionBranches) {
  // 180 degrees about Y: the largest-diagonal branch, w = 0 and y positive.
  const Quat half = quat_from_mat3(ry(180));
  EXPECT_NEAR(half[3], 0, 1e-12);
  EXPECT_NEAR(half[1], 1, 1e-12);
  // For a small turn w dominates, and x is the sine of half the angle: 20 degrees gives sin(10
  // degrees), about 0.174.
  const Quat small = quat_from_mat3(rx(20));
  EXPECT_GT(small[3], 0);
  EXPECT_NEAR(small[0], std::sin(10 * kDeg), 1e-12);
  // The zero matrix is no rotation, yet its result is fixed: x = 1 and w = 0, a half turn about X
  // and not the identity.
  EXPECT_EQ(quat_from_mat3(Mat3{}), (Quat{1, 0, 0, 0}));
}

// The vector's length is the angle and its direction the axis. A zero vector has no direction, so
// it must yield the identity without a division by its length.
TEST(RigMath, RotationVector) {
  EXPECT_EQ(mat3_from_rotvec({0, 0, 0}), kMat3Identity);
  EXPECT_LT(max_diff(mat3_from_rotvec({0, 0, 90 * kDeg}), rz(90)), 1e-15);
}

TEST(RigMath, AxisMatrix) {
  // Expected outcome for one set of axis settings: c holds the matrix, or is empty when the
  // settings are refused with the text in error.
  struct Case {
    AxisSettings s;
    std::optional<Mat3> c;
    std::string_view error;
  };
  // The first six numbers are three pairs of axis index and sign, which fill rows 1, 2 and 0 in
  // that order. In the second case 2, 1 makes row 1 (0, 0, 1), 1, -1 makes row 2 (0, -1, 0) and 0,
  // 1 makes row 0 (1, 0, 0). An index outside 0 to 2 or a sign other than 1 or -1 is a bad value;
  // valid values whose rows do not form a right-handed set are a bad system.
  const Case cases[] = {
      {{1, 1, 2, 1, 0, 1, 1}, Mat3{1, 0, 0, 0, 1, 0, 0, 0, 1}, ""},
      {{2, 1, 1, -1, 0, 1, 1}, Mat3{1, 0, 0, 0, 0, 1, 0, -1, 0}, ""},
      {{1, 1, 2, -1, 0, 1, 1}, std::nullopt, kTextBadAxisSystem},  // defaults: left-handed
      {{1, 1, 1, 1, 0, 1, 1}, std::nullopt, kTextBadAxisSystem},   // two rows on one axis
      {{3, 1, 2, 1, 0, 1, 1}, std::nullopt, kTextBadAxisValues},
      {{-1, 1, 2, 1, 0, 1, 1}, std::nullopt, kTextBadAxisValues},
      {{1, 0, 2, 1, 0, 1, 1}, std::nullopt, kTextBadAxisValues},
      {{1, 1, 2, 1, 0, 2, 1}, std::nullopt, kTextBadAxisValues},
      {{1, -1, 2, -1, 0, 1, 1}, Mat3{1, 0, 0, 0, -1, 0, 0, 0, -1}, ""},
  };
  for (const auto& c : cases) {
    auto got = fbx_axis_matrix(c.s);
    if (c.c) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.c);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// ---- scipy as the reference --------------------------------------------------------------

const char* kScipyScript = R"(
import json, sys
import numpy as np
from scipy.linalg import polar
from scipy.spatial.transform import Rotation
cases = json.load(open(sys.argv[1]))
out = {"euler": [], "polar": [], "quat": [], "rotvec": []}
for c in cases["euler"]:
    by = {"X": c["deg"][0], "Y": c["deg"][1], "Z": c["deg"][2]}
    r = Rotation.from_euler(c["axes"], [by[a] for a in c["axes"]], degrees=True)
    out["euler"].append(r.as_matrix().reshape(9).tolist())
for m in cases["polar"]:
    u, p = polar(np.array(m).reshape(3, 3))
    out["polar"].append(u.reshape(9).tolist())
for m in cases["quat"]:
    out["quat"].append(Rotation.from_matrix(np.array(m).reshape(3, 3)).as_quat().tolist())
for v in cases["rotvec"]:
    out["rotvec"].append(Rotation.from_rotvec(v).as_matrix().reshape(9).tolist())
json.dump(out, sys.stdout)
)";

void write_list(base::json::Writer& w, std::span<const double> v) {
  w.begin_array();
  for (double d : v) w.f64(d);
  w.end_array();
}

// Expects an array of numbers; the result is as long as that array, so callers index it by the
// size they asked for.
std::vector<double> read_list(const base::json::Value& v) {
  std::vector<double> out;
  for (const auto& e : *v.if_array()) out.push_back(e.as_f64());
  return out;
}

TEST(RigMath, AgreesWithScipy) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/python3")) << "Debian's python3 is needed (scripts/setup)";
  // The fixed seed makes the cases the same on each run, so an index in a failure message can be
  // looked up again.
  std::mt19937_64 rng(40);
  std::uniform_real_distribution<double> angle(-180, 180), unit(-1, 1);
  struct EulerCase {
    Vec3 deg;
    std::string axes;
  };
  std::vector<EulerCase> eulers;
  for (int order = 0; order < 6; ++order) {
    // Six random triples and one gimbal-lock triple per order make 42 cases; the middle angle is
    // halved to stay within 90 degrees.
    for (int k = 0; k < 6; ++k)
      eulers.push_back({{angle(rng), angle(rng) / 2, angle(rng)}, std::string(rotation_order_axes(order))});
    eulers.push_back({{90, 90, 0}, std::string(rotation_order_axes(order))});  // gimbal lock
  }
  std::vector<Mat3> polars, quats;
  // Every fourth matrix is a rotation times a stretch of determinant 1.01; the others are random
  // and may be mirrored, which both sides must treat alike.
  for (int k = 0; k < 20; ++k) {
    Mat3 m;
    for (auto& v : m) v = unit(rng);
    if (k % 4 == 0)
      m = mat3_mul(euler_to_mat3({angle(rng), angle(rng), angle(rng)}, "XYZ"), Mat3{1.5, 0.2, 0, 0.2, 0.7, 0, 0, 0, 1});
    polars.push_back(m);
  }
  // The matrices come from our own euler_to_mat3, but both sides convert the same numbers, so an
  // error there cannot pass for a quaternion error.
  for (const auto& e : eulers) quats.push_back(euler_to_mat3(e.deg, e.axes));
  // Half turns about X, and below about Y and Z, bring w to 0, so the conversion has to work from
  // a diagonal element.
  for (double d : {0.0, 90.0, 180.0}) quats.push_back(euler_to_mat3({d, 0, 0}, "X"));
  quats.push_back(euler_to_mat3({180, 0, 0}, "Y"));
  quats.push_back(euler_to_mat3({0, 0, 180}, "Z"));
  quats.push_back(euler_to_mat3({180, 90, 0}, "XYZ"));
  // The lengths lie on both sides of 0.001 (about 0.00095 and 0.0011), and also include zero,
  // exactly pi, and about 3.74, which is more than half a turn.
  std::vector<Vec3> rotvecs = {{0, 0, 0},      {1e-4, 0, 0}, {3e-4, -5e-4, 6e-4},      {0.0009, 0, 0.0003},
                               {0.0011, 0, 0}, {1, 2, 3},    {0, 0, std::numbers::pi}, {-2, 0.5, 0.1}};

  std::string in;
  {
    base::json::Writer w(in);
    w.begin_object();
    w.key("euler");
    w.begin_array();
    for (const auto& e : eulers) {
      w.begin_object();
      w.key("deg");
      write_list(w, e.deg);
      w.key("axes");
      w.string(e.axes);
      w.end_object();
    }
    w.end_array();
    w.key("polar");
    w.begin_array();
    for (const auto& m : polars) write_list(w, m);
    w.end_array();
    w.key("quat");
    w.begin_array();
    for (const auto& m : quats) write_list(w, m);
    w.end_array();
    w.key("rotvec");
    w.begin_array();
    for (const auto& v : rotvecs) write_list(w, v);
    w.end_array();
    w.end_object();
  }
  testsupport::TempDir dir;
  const auto input = testsupport::write_file(dir.path, "cases.json", in);
  const auto script = testsupport::write_file(dir.path, "ref.py", kScipyScript);
  auto run = testsupport::run_program({"/usr/bin/python3", script.string(), input.string()}, dir.path, {},
                                      std::chrono::minutes(2));
  // The status is checked before parsing, so a Python error shows its own message rather than a
  // JSON failure.
  ASSERT_EQ(run.status, 0) << run.err;
  auto out = base::json::parse(run.out);
  ASSERT_TRUE(out);
  const auto& ref = *out->if_object();

  const auto& re = *ref.find("euler")->if_array();
  for (std::size_t i = 0; i < eulers.size(); ++i) {
    const auto want = read_list(re[i]);
    const Mat3 got = euler_to_mat3(eulers[i].deg, eulers[i].axes);
    for (std::size_t k = 0; k < 9; ++k) EXPECT_NEAR(got[k], want[k], 1e-12) << eulers[i].axes << " case " << i;
  }
  const auto& rp = *ref.find("polar")->if_array();
  for (std::size_t i = 0; i < polars.size(); ++i) {
    const auto want = read_list(rp[i]);
    const auto got = mat3_polar_rotation(polars[i]);
    ASSERT_TRUE(got) << i;
    // The tolerance is looser than for Euler angles because a random matrix can lie close to
    // singular, where the polar factor magnifies rounding.
    for (std::size_t k = 0; k < 9; ++k) EXPECT_NEAR((*got)[k], want[k], 1e-9) << "polar case " << i;
  }
  const auto& rq = *ref.find("quat")->if_array();
  for (std::size_t i = 0; i < quats.size(); ++i) {
    const auto want = read_list(rq[i]);
    const Quat got = quat_from_mat3(quats[i]);
    // q and -q are one rotation; scipy gives w >= 0.
    double same = 0, opposite = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      same = std::max(same, std::abs(got[k] - want[k]));
      opposite = std::max(opposite, std::abs(got[k] + want[k]));
    }
    // The worst component is found for each sign before the smaller is taken, so a quaternion
    // cannot pass by matching some components as q and others as -q.
    EXPECT_LT(std::min(same, opposite), 1e-12) << "quat case " << i;
  }
  const auto& rr = *ref.find("rotvec")->if_array();
  for (std::size_t i = 0; i < rotvecs.size(); ++i) {
    const auto want = read_list(rr[i]);
    const Mat3 got = mat3_from_rotvec(rotvecs[i]);
    for (std::size_t k = 0; k < 9; ++k) EXPECT_NEAR(got[k], want[k], 1e-14) << "rotvec case " << i;
  }
}

}  // namespace
}  // namespace plimo::rig

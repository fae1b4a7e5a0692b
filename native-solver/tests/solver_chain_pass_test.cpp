// The reaching passes' own arc rotation and hinge against the helpers they replace
// (arc_rotation_ortho, hinge_constrain): the same matrices to rounding on tables of turns, bases
// and matrices, with the special cases of each (no turn, the small-turn guard, near half turns,
// zero vectors, large turns, matrices off orthonormal, a hinge no Euler axis is near).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>

#include "solver_math.hpp"
#include "solver_random.hpp"
#include "solver_retarget.hpp"

namespace ns = plimo::native_solver;

namespace {

using plimo::native_solver::test::random_rotation;

constexpr double kPi = std::numbers::pi;

double max_diff(const double* a, const double* b, int n) {
  double m = 0;
  for (int i = 0; i < n; ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

void random_unit(std::mt19937_64& rng, double v[3]) {
  std::normal_distribution<double> g;
  double n = 0;
  for (int i = 0; i < 3; ++i) {
    v[i] = g(rng);
    n += v[i] * v[i];
  }
  for (int i = 0; i < 3; ++i) v[i] /= std::sqrt(n);
}

// b: a turned by `angle` about a unit axis perpendicular to it, normalised as the passes do.
void turned(std::mt19937_64& rng, const double a[3], double angle, double b[3]) {
  double r[3], axis[3];
  random_unit(rng, r);
  axis[0] = a[1] * r[2] - a[2] * r[1];
  axis[1] = a[2] * r[0] - a[0] * r[2];
  axis[2] = a[0] * r[1] - a[1] * r[0];
  const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  for (double& x : axis) x /= n;
  double m[9];
  ns::mat3_from_axis_angle(m, axis, angle);
  ns::mat3_mul_vec(b, m, a);
  const double l = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
  for (int i = 0; i < 3; ++i) b[i] /= l;
}

TEST(ChainPass, ArcRotationMatchesTheQuaternionArcOnEveryRange) {
  // Angles across the small-turn guard (|c| < 1e-4), the identity below 1e-8, both sides of a
  // quarter turn and up to a half turn.
  const double angles[] = {2.5,  1.0,        0.3,        1e-2, 1e-3,           2e-4,           9e-5,
                           1e-5, 1e-7,       3e-9,       0.0,  kPi / 2 - 1e-9, kPi / 2 + 1e-9, 2.0,
                           3.0,  kPi - 1e-3, kPi - 1e-6, kPi};
  std::mt19937_64 rng(7);
  for (const double angle : angles) {
    for (int trial = 0; trial < 50; ++trial) {
      double a[3], b[3], want[9], got[9];
      random_unit(rng, a);
      turned(rng, a, angle, b);
      ns::arc_rotation_ortho(want, a, b);
      ns::arc_rotation_unit(got, a, b);
      // The quaternion arc reads its angle through acos of the dot product, whose last bit moves
      // that angle by about 1e-16 / angle; under the guard the turn itself is below 1e-7.
      const double tolerance = angle >= 1e-4 ? 1e-13 + 1e-15 / angle : 1e-13;
      ASSERT_LT(max_diff(want, got, 9), tolerance) << "angle " << angle << " trial " << trial;
    }
  }
  // Zero and parallel vectors.
  const double cases[][2][3] = {{{0, 0, 0}, {1, 0, 0}},
                                {{1, 0, 0}, {0, 0, 0}},
                                {{0, 0, 0}, {0, 0, 0}},
                                {{1, 0, 0}, {1, 0, 0}},
                                {{1, 0, 0}, {-1, 0, 0}}};
  for (const auto& c : cases) {
    double want[9], got[9];
    ns::arc_rotation_ortho(want, c[0], c[1]);
    ns::arc_rotation_unit(got, c[0], c[1]);
    EXPECT_EQ(max_diff(want, got, 9), 0.0);
  }
}

// A hinge basis as the character's: random axis basis and pre-rotation, the in-basis turning the
// hinge axis onto the chosen Euler axis (or, for `axis` -1, a random one).
ns::JointBasis hinge_basis(std::mt19937_64& rng, int kind, int axis) {
  ns::JointBasis b;
  random_rotation(rng, b.axis_basis);
  random_rotation(rng, b.pre_rotation);
  if (axis < 0) {
    random_rotation(rng, b.in_basis);
    return b;
  }
  const double* h = kind == 1 ? &b.axis_basis[3] : &b.axis_basis[0];
  double e[3] = {0, 0, 0};
  e[axis] = 1;
  // in_basis^T h = e: in_basis turns e onto h, with a small extra turn about e to leave the
  // products general.
  double turn[9], twist[9], t[9];
  ns::arc_rotation(turn, e, h, 1e-12);
  ns::mat3_from_axis_angle(twist, e, 0.05);
  ns::mat3_mul(t, turn, twist);
  std::copy_n(t, 9, b.in_basis);
  return b;
}

// Which Euler axis hinge_constrain would pick, from the same test.
int picked_axis(int kind, const ns::JointBasis& b) {
  const double* h = kind == 1 ? &b.axis_basis[3] : &b.axis_basis[0];
  double ct[9], a[3];
  ns::mat3_transpose(ct, b.in_basis);
  ns::mat3_mul_vec(a, ct, h);
  for (int k = 0; k < 3; ++k)
    if (std::fabs(a[k]) > 0.8) return k;
  return -1;
}

TEST(ChainPass, PreparedHingeMatchesHingeConstrain) {
  struct Case {
    std::string name;
    int axis;          // -1: a basis with no Euler axis near the hinge
    double max_angle;  // of the random local turn
    double off_ortho;  // the local scaled and sheared by about this much
    double tolerance;
  };
  const Case cases[] = {
      {"small turns", 0, 0.3, 0, 1e-12},           {"any turn about x", 0, kPi, 0, 1e-12},
      {"any turn about y", 1, kPi, 0, 1e-12},      {"any turn about z", 2, kPi, 0, 1e-12},
      {"tiny turns", 1, 1e-9, 0, 1e-12},           {"off orthonormal", 0, kPi, 1e-5, 1e-11},
      {"off orthonormal, y", 1, 2.0, 1e-5, 1e-11}, {"no axis near", -1, kPi, 0, 1e-12},
  };
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (const Case& c : cases) {
    int checked = 0;
    for (int trial = 0; trial < 400; ++trial) {
      const int kind = 1 + trial % 2;
      const ns::JointBasis basis = hinge_basis(rng, kind, c.axis);
      if (picked_axis(kind, basis) != c.axis) continue;
      double axis[3], m[9];
      random_unit(rng, axis);
      ns::mat3_from_axis_angle(m, axis, c.max_angle * std::fabs(unit(rng)));
      for (int i = 0; i < 9; ++i) m[i] = m[i] * (1 - c.off_ortho) + c.off_ortho * unit(rng);
      double want[9], got[9];
      ns::hinge_constrain(want, m, kind, basis);
      ns::HingeFrame frame;
      ns::hinge_frame_prepare(frame, kind, basis);
      ASSERT_EQ(frame.axis, c.axis);
      ns::hinge_constrain_prepared(got, m, frame);
      ASSERT_LT(max_diff(want, got, 9), c.tolerance) << c.name << ", trial " << trial << ", kind " << kind;
      // In place, as the passes call it.
      ns::hinge_constrain_prepared(m, m, frame);
      ASSERT_EQ(max_diff(m, got, 9), 0.0) << c.name;
      ++checked;
    }
    EXPECT_GT(checked, 20) << c.name;
  }
}

// Close to beta = +-pi/2 the hinge angle is ill-conditioned; identity bases make E the local
// itself, so locals just short of either pole check that the prepared hinge reads the same
// entries as hinge_constrain there.
TEST(ChainPass, PreparedHingeAtTheEulerPole) {
  ns::JointBasis basis;
  ns::mat3_identity(basis.in_basis);
  ns::mat3_identity(basis.pre_rotation);
  ns::mat3_identity(basis.axis_basis);
  ns::HingeFrame frame;
  ns::hinge_frame_prepare(frame, 2, basis);  // a knee: the x axis
  ASSERT_EQ(frame.axis, 0);
  for (const double beta : {kPi / 2 - 1e-3, kPi / 2 - 1e-6, -kPi / 2 + 1e-3}) {
    for (const double roll : {-2.0, 0.4, 1.3}) {
      const double x[3] = {1, 0, 0}, y[3] = {0, 1, 0};
      double rx[9], ry[9], m[9], want[9], got[9];
      ns::mat3_from_axis_angle(rx, x, roll);
      ns::mat3_from_axis_angle(ry, y, beta);
      ns::mat3_mul(m, ry, rx);
      ns::hinge_constrain(want, m, 2, basis);
      ns::hinge_constrain_prepared(got, m, frame);
      // Near the pole the angle is ill-conditioned: a few ulps of the entries move it by their
      // ratio to cos(beta).
      EXPECT_LT(max_diff(want, got, 9), 1e-12 / std::cos(beta)) << beta << ' ' << roll;
    }
  }
}

// The 24 quarter-turn rotations with identity bases: exact entries, a third of them on an Euler
// pole (beta = +-pi/2, both signs), where the angle comes from the other row.
TEST(ChainPass, PreparedHingeOnQuarterTurnsAndThePoles) {
  ns::JointBasis basis;
  ns::mat3_identity(basis.in_basis);
  ns::mat3_identity(basis.pre_rotation);
  ns::mat3_identity(basis.axis_basis);
  const int perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  for (const int kind : {1, 2}) {
    ns::HingeFrame frame;
    ns::hinge_frame_prepare(frame, kind, basis);
    int poles = 0;
    for (const auto& p : perms) {
      for (int signs = 0; signs < 8; ++signs) {
        double m[9] = {};
        for (int r = 0; r < 3; ++r) m[3 * r + p[r]] = (signs >> r & 1) ? -1 : 1;
        const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                           m[2] * (m[3] * m[7] - m[4] * m[6]);
        if (det < 0) continue;
        // The Euler entry whose asin is beta: E02 for the x axis, -E12 for the y axis.
        const double sin_beta = kind == 2 ? m[2] : -m[5];
        if (std::fabs(sin_beta) == 1) ++poles;
        double want[9], got[9];
        ns::hinge_constrain(want, m, kind, basis);
        ns::hinge_constrain_prepared(got, m, frame);
        EXPECT_LT(max_diff(want, got, 9), 1e-15)
            << "kind " << kind << " permutation " << p[0] << p[1] << p[2] << " signs " << signs;
      }
    }
    EXPECT_EQ(poles, 8) << kind;
  }
}

}  // namespace

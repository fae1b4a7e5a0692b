// The limb chain: the preparation's codes, the circle of the middle joint, and solves for every
// swivel that keeps both bones, the swing between opposite directions, and the pose error.
#include "solver_limb_chain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include "solver_ik_fixture.hpp"
#include "solver_math.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;

namespace {

ns::LimbChain chain(const double upper[3], const double lower[3], const double target[3], const double pole[3]) {
  ns::LimbChain c;
  ns::limb_chain_init(c);
  std::memcpy(c.upper, upper, 3 * sizeof(double));
  std::memcpy(c.lower, lower, 3 * sizeof(double));
  std::memcpy(c.target, target, 3 * sizeof(double));
  std::memcpy(c.pole, pole, 3 * sizeof(double));
  return c;
}

TEST(LimbChain, PrepareCodes) {
  const double up[3] = {0, -30, 0}, lo[3] = {0, -25, 0}, pole[3] = {0, 0, 1};
  ns::LimbChain out;
  struct Case {
    const char* name;
    double target[3];
    double pole[3];
    uint32_t code;
  };
  const double eps = 55 * std::ldexp(1.0, -46);
  const Case cases[] = {
      {"reachable", {10, -40, 0}, {0, 0, 1}, 0},
      {"straight", {0, -55, 0}, {0, 0, 1}, 0},
      {"farther than e + h", {0, -55 - 4 * eps, 0}, {0, 0, 1}, 2},
      {"within rounding of |e - h|", {0, -5 + 0.5 * eps, 0}, {0, 0, 1}, 0},
      {"well nearer than |e - h|", {0, -4, 0}, {0, 0, 1}, 2},
      {"at the root", {0, 0, 0}, {0, 0, 1}, 3},
      {"pole along the target", {0, -40, 0}, {0, 2, 0}, 4},
      {"zero pole", {0, -40, 0}, {0, 0, 0}, 4},
      {"target too far out of range", {0, 2e6, 0}, {0, 0, 1}, 1},
  };
  for (const Case& k : cases) {
    const ns::LimbChain c = chain(up, lo, k.target, k.pole);
    EXPECT_EQ(ns::limb_chain_prepare(c, out), k.code) << k.name;
  }
  (void)pole;
  const double target[3] = {10, -40, 0};
  ns::LimbChain c = chain(up, lo, target, pole);
  c.upper[1] = -1e-9;
  EXPECT_EQ(ns::limb_chain_prepare(c, out), 1u);
  c = chain(up, lo, target, pole);
  const double s = std::sqrt(1 + 1e-7);
  for (double& v : c.middle_rotation) v *= s;
  EXPECT_EQ(ns::limb_chain_prepare(c, out), 1u);
  // A straight limb: radius 0 (within rounding), every swivel the same middle position.
  const double straight[3] = {0, -55, 0};
  c = chain(up, lo, straight, pole);
  ASSERT_EQ(ns::limb_chain_prepare(c, out), 0u);
  EXPECT_NEAR(out.radius, 0.0, 1e-6);
  ns::LimbChainPose a, b;
  const double a0[3] = {0, 0, 0}, a1[3] = {2, 0, 0};
  ASSERT_TRUE(ns::limb_chain_solve(out, a0, a));
  ASSERT_TRUE(ns::limb_chain_solve(out, a1, b));
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a.middle_position[k], b.middle_position[k], 1e-5);
  const double huge[3] = {1.5e6, 0, 0};
  EXPECT_FALSE(ns::limb_chain_solve(out, huge, a));
}

TEST(LimbChain, ZeroTwistsSwingTheCurrentRotationsAndKeepTheEnd) {
  std::mt19937_64 rng(11);
  const double up[3] = {0, -30, 0}, lo[3] = {0, -25, 0}, target[3] = {12, -38, 9}, pole[3] = {0, 0, 1};
  ns::LimbChain c = chain(up, lo, target, pole);
  t::ik_random_quat(rng, c.root_rotation);
  t::ik_random_quat(rng, c.middle_rotation);
  t::ik_random_quat(rng, c.end_rotation);
  ns::LimbChain p;
  ASSERT_EQ(ns::limb_chain_prepare(c, p), 0u);
  ns::LimbChainPose pose;
  const double zero[3] = {0.7, 0, 0};
  ASSERT_TRUE(ns::limb_chain_solve(p, zero, pose));
  // U = the shortest swing of the current root rotation: its upper bone lands on the middle
  // position, and U * root^-1 turns about an axis perpendicular to both directions.
  double cur[3], d[4], ci[4];
  ns::quat_rotate_vec(cur, p.root_rotation, up);
  ci[0] = -p.root_rotation[0];
  ci[1] = -p.root_rotation[1];
  ci[2] = -p.root_rotation[2];
  ci[3] = p.root_rotation[3];
  ns::quat_mul(d, pose.root, ci);
  const double axis_dot_bone = d[0] * cur[0] + d[1] * cur[1] + d[2] * cur[2];
  EXPECT_NEAR(axis_dot_bone, 0.0, 1e-12);
  // The end keeps its rotation in the reference frame.
  double um[4], ume[4];
  ns::quat_mul(um, pose.root, pose.middle);
  ns::quat_mul(ume, um, pose.end);
  EXPECT_NEAR(ns::quat_angle_between(ume, p.end_rotation), 0.0, 1e-7);
}

TEST(LimbChain, SwingBetweenOppositeDirectionsTurnsAboutTheFallback) {
  const double a[3] = {1, 0, 0}, b[3] = {-1, 0, 0}, f1[3] = {0.3, 1, 0}, f2[3] = {0, 0, 1};
  double q[4];
  ns::swing_between(q, a, b, f1, f2);
  // A half turn about f1 made perpendicular to a: the y axis.
  EXPECT_NEAR(std::fabs(q[1]), 1.0, 1e-12);
  EXPECT_NEAR(q[3], 0.0, 1e-12);
  const double along[3] = {2, 0, 0};
  ns::swing_between(q, a, b, along, f2);
  EXPECT_NEAR(std::fabs(q[2]), 1.0, 1e-12);
  ns::swing_between(q, a, a, f1, f2);
  EXPECT_EQ(q[3], 1.0);
}

TEST(LimbChain, PoseError) {
  const double p[2][4] = {{0, 0, 0, 1}, {0, 0, std::sin(0.2), std::cos(0.2)}};
  const double q[2][4] = {{0, 0, std::sin(0.1), std::cos(0.1)}, {0, 0, std::sin(0.1), std::cos(0.1)}};
  double e[3];
  ASSERT_TRUE(ns::limb_pose_error(p, q, e));
  EXPECT_NEAR(e[0], 0.2, 1e-12);
  EXPECT_NEAR(e[1], 0.0, 1e-12);
  EXPECT_NEAR(e[2], 0.04, 1e-12);
  const double bad[2][4] = {{0, 0, 0, 1.001}, {0, 0, 0, 1}};
  EXPECT_FALSE(ns::limb_pose_error(bad, q, e));
}

}  // namespace

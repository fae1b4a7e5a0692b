// The joint limit clamp and the pose edits the correction stages share: clamped rotations lie in
// their ranges and cone and stay put when clamped again, a measure-only limit never moves a
// rotation, a written world pose gives the local frame the bone frames would, an arm grafted from
// its own pose stays as it is, and the subtree limit check fails exactly on closed ranges and
// stiff axes.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "plimo/testsupport/solver_motion.hpp"
#include "solver_fixture.hpp"
#include "solver_math.hpp"
#include "solver_pose.hpp"
#include "solver_retarget.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;
namespace ts = plimo::testsupport;

namespace {

constexpr double kPi = std::numbers::pi;

JointLimit open_limit(uint32_t kind = 1) {
  JointLimit l{};
  l.kind = kind;
  l.referenceRotation[3] = 1;
  l.frameB[3] = 1;
  for (int k = 0; k < 3; ++k) {
    l.minAngles[k] = -kPi;
    l.maxAngles[k] = kPi;
  }
  l.coneAngle = 10;
  return l;
}

// The rotation with twist T about x followed by the swing (0, y, z) in the limit frame.
void twist_swing(double q[4], double twist, double y, double z) {
  const double tv[3] = {twist, 0, 0}, sv[3] = {0, y, z};
  double tq[4], sq[4];
  ns::quat_from_rotvec(tq, tv);
  ns::quat_from_rotvec(sq, sv);
  ns::quat_mul(q, sq, tq);
}

void random_unit_quat(std::mt19937_64& rng, double q[4]) {
  std::normal_distribution<double> g;
  double n = 0;
  for (int i = 0; i < 4; ++i) {
    q[i] = g(rng);
    n += q[i] * q[i];
  }
  for (int i = 0; i < 4; ++i) q[i] /= std::sqrt(n);
}

TEST(JointLimitClamp, TwistGoesToTheNearerBoundAroundTheCircle) {
  struct Case {
    double twist, lo, hi, expected;
  };
  const Case cases[] = {
      {3.0, -1, 1, 1},
      {-3.0, -1, 1, -1},
      {-3.0, 2, 2.5, 2.5},  // 0.78 around the circle to 2.5, 1.28 to 2
      {0.5, -1, 1, 0.5},    // inside: kept
      // Just either side of the point opposite the middle of [0.5, 1.5].
      {1 - kPi + 1e-6, 0.5, 1.5, 0.5},
      {1 - kPi - 1e-6, 0.5, 1.5, 1.5},
  };
  for (const Case& c : cases) {
    JointLimit l = open_limit();
    l.minAngles[0] = c.lo;
    l.maxAngles[0] = c.hi;
    double q[4];
    twist_swing(q, c.twist, 0, 0);
    ns::JointLimitClampResult r;
    ns::joint_limit_clamp(r, l, q);
    EXPECT_NEAR(r.angles[0], c.expected, 1e-12) << c.twist << " in [" << c.lo << ", " << c.hi << "]";
    EXPECT_EQ(r.changed, c.expected != c.twist ? 1u : 0u) << c.twist;
  }
}

TEST(JointLimitClamp, MeasureOnlyNeverMovesAndReportsTheSplit) {
  JointLimit l = open_limit(0);
  l.minAngles[1] = l.maxAngles[1] = 0;  // closed, but only measured
  double q[4];
  twist_swing(q, 0.7, 0.3, -0.2);
  const double before[4] = {q[0], q[1], q[2], q[3]};
  ns::JointLimitClampResult r;
  ns::joint_limit_clamp(r, l, q);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q[i], before[i]);
  EXPECT_EQ(r.changed, 0u);
  EXPECT_EQ(r.change, 0.0);
  EXPECT_NEAR(r.angles[0], 0.7, 1e-12);
  EXPECT_NEAR(r.angles[1], 0.3, 1e-12);
  EXPECT_NEAR(r.angles[2], -0.2, 1e-12);

  const double identity[4] = {0, 0, 0, 1};
  double id[4] = {0, 0, 0, 1};
  JointLimit limited = open_limit();
  ns::joint_limit_clamp(r, limited, id);
  EXPECT_EQ(r.changed, 0u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(r.angles[k], 0.0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(id[i], identity[i]);
}

TEST(JointLimitClamp, SwingBeyondTheConeLandsOnItInTheSameDirection) {
  JointLimit l = open_limit();
  l.coneAngle = 0.5;
  double q[4];
  twist_swing(q, 0, 0.5, 0.5);
  ns::JointLimitClampResult r;
  ns::joint_limit_clamp(r, l, q);
  EXPECT_EQ(r.changed, 1u);
  EXPECT_NEAR(std::hypot(r.angles[1], r.angles[2]), 0.5, 1e-12);
  EXPECT_NEAR(r.angles[1], r.angles[2], 1e-12);
  EXPECT_NEAR(r.change, std::hypot(0.5, 0.5) - 0.5, 1e-9);
  // A swing that fits stays.
  twist_swing(q, 0, 0.3, 0.2);
  ns::joint_limit_clamp(r, l, q);
  EXPECT_EQ(r.changed, 0u);
  EXPECT_LE(r.change, 1e-10);
}

TEST(JointLimitClamp, HalfTurnInTheSwingPlaneTakesTheRestTwist) {
  JointLimit l = open_limit();
  l.restAngles[0] = 0.25;
  double q[4] = {0, 1, 0, 0};  // pi about y
  ns::JointLimitClampResult r;
  ns::joint_limit_clamp(r, l, q);
  EXPECT_EQ(r.singular, 1u);
  EXPECT_NEAR(r.angles[0], 0.25, 1e-12);
}

// Random limits in turned frames: the result keeps its ranges and cone, a second clamp changes
// nothing, and a measure-only copy of the limit never moves the rotation.
TEST(JointLimitClamp, ResultsLieInsideAndAreFixedPoints) {
  std::mt19937_64 rng(1152);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int moved = 0;
  for (int i = 0; i < 3000; ++i) {
    JointLimit l{};
    l.kind = 1;
    random_unit_quat(rng, l.referenceRotation);
    random_unit_quat(rng, l.frameB);
    for (int k = 0; k < 3; ++k) {
      const double a = -u(rng) * 2.5, b = u(rng) * 2.5;
      l.minAngles[k] = a;
      l.maxAngles[k] = i % 7 == 0 && k == 2 ? a : b;  // some closed ranges
    }
    l.coneAngle = 0.1 + u(rng) * 2;
    double q[4];
    random_unit_quat(rng, q);
    double measured_q[4] = {q[0], q[1], q[2], q[3]};
    JointLimit measure = l;
    measure.kind = 0;
    ns::JointLimitClampResult m;
    ns::joint_limit_clamp(m, measure, measured_q);
    for (int k = 0; k < 4; ++k) ASSERT_EQ(measured_q[k], q[k]);
    ASSERT_EQ(m.changed, 0u);

    ns::JointLimitClampResult r;
    ns::joint_limit_clamp(r, l, q);
    moved += r.changed;
    const double tol = 1e-9;
    ASSERT_GE(r.angles[0], l.minAngles[0] - tol) << i;
    ASSERT_LE(r.angles[0], l.maxAngles[0] + tol) << i;
    for (int k = 1; k < 3; ++k) {
      ASSERT_GE(r.angles[k], l.minAngles[k] - tol) << i;
      ASSERT_LE(r.angles[k], l.maxAngles[k] + tol) << i;
    }
    // The cone binds unless the ranges alone keep the swing outside it.
    bool cone_reachable = true;
    for (int k = 1; k < 3; ++k) cone_reachable = cone_reachable && l.minAngles[k] <= 0 && l.maxAngles[k] >= 0;
    if (cone_reachable) {
      ASSERT_LE(std::hypot(r.angles[1], r.angles[2]), l.coneAngle + 1e-9) << i;
    }
    ns::JointLimitClampResult again;
    ns::joint_limit_clamp(again, l, q);
    ASSERT_LE(again.change, 1e-8) << i;
    for (int k = 0; k < 3; ++k) ASSERT_NEAR(again.angles[k], r.angles[k], 1e-8) << i;
  }
  EXPECT_GT(moved, 1000);
}

TEST(RotationOnto, OppositeAndEqualDirections) {
  double r[9];
  const double z[3] = {0, 0, 1}, mz[3] = {0, 0, -1};
  ns::rotation_onto(r, z, mz);
  // The half turn about (0, 0, 1) x (1, 0, 0) = (0, 1, 0).
  const double expected[9] = {-1, 0, 0, 0, 1, 0, 0, 0, -1};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(r[i], expected[i], 1e-15);
  ns::rotation_onto(r, z, z);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(r[i], i % 4 == 0 ? 1.0 : 0.0);
  // Along x the first helper axis vanishes and the second is used.
  const double x[3] = {1, 0, 0}, mx[3] = {-2, 0, 0};
  ns::rotation_onto(r, x, mx);
  double v[3];
  ns::mat3_mul_vec(v, r, x);
  EXPECT_NEAR(v[0], -1, 1e-15);
  const double zero[3] = {0, 0, 0};
  ns::rotation_onto(r, zero, x);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(r[i], i % 4 == 0 ? 1.0 : 0.0);
}

// An instance posed by a real frame, with the pose helpers run on its work output.
class PoseHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = ts::solver_config(15, {100, 95, 1.0, true});
    solver_ = t::make_solver(config_);
    ASSERT_TRUE(solver_);
    SolverFrame f = ts::solver_frame_block(1);
    HumanParams p = t::make_params(1);
    SolverOutput out;
    ASSERT_EQ(solver_process_basic(solver_.get(), &f, &p, &out), 0u);
    const ts::Body23Frame b = ts::body23_frame(config_, ts::Motion::reach, 0.8);
    ASSERT_EQ(ns::testing::solve_body23(solver_.get(), 1, b.positions, b.quaternions, b.valid, 0, &out_), 0u);
  }
  NativeSolver* s() { return solver_.get(); }

  SolverConfig config_{};
  t::SolverPtr solver_;
  SolverOutput out_{};
};

TEST_F(PoseHelpers, WorldPoseOfTheBindChildRuleGivesAnIdentityLocalFrame) {
  ns::testing::edit_records(s(), [](NativeSolver& n) {
    const int j = ns::layout_index_of(n, 25);  // LowerArm.L
    const int p = n.joint_parents[j];
    const JointBindRecord& b = n.config.jointModel[j];
    double t1[9], w[9];
    ns::mat3_mul(t1, n.work_output.jointWorldFrames[p], b.parentBindRotation);
    ns::mat3_mul(w, t1, b.bindRotation);
    const double pos[3] = {1, 2, 3};
    ns::joint_set_world_pose(n, j, w, pos);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(n.work_output.jointLocalFrames[j][i], i % 4 == 0 ? 1.0 : 0.0, 1e-12);
    const SolverJointRecord& r = n.work_output.jointRecords[j];
    EXPECT_NEAR(std::fabs(r.localRotation[3]), 1.0, 1e-12);
    EXPECT_DOUBLE_EQ(r.position[2], 0.03);
    return 0;
  });
}

TEST_F(PoseHelpers, ArmGraftedFromItsOwnPoseStaysAndFromAnotherTakesItsPosture) {
  ns::testing::edit_records(s(), [&](NativeSolver& n) {
    const SolverOutput same = n.work_output;
    for (int arm = 0; arm < 2; ++arm) ns::arm_pose_transplant(n, arm, same);
    for (uint32_t j = 0; j < n.joint_count; ++j) {
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(n.work_output.jointPositions[j][k], same.jointPositions[j][k], 1e-9);
      for (int k = 0; k < 9; ++k) EXPECT_NEAR(n.work_output.jointLocalFrames[j][k], same.jointLocalFrames[j][k], 1e-9);
    }
    // Another frame's arm on this body: the shoulder stays on this chest, the bones keep their
    // lengths and the parent-relative rotations are the other frame's.
    SolverOutput other = n.work_output;
    const ts::Body23Frame b = ts::body23_frame(config_, ts::Motion::arms_crossed, 1.0);
    double rot[207];
    EXPECT_TRUE(ns::solver_pose_prepare(n, b.positions, b.quaternions, b.valid, rot));
    EXPECT_EQ(ns::solver_frame_solve(n, 2, b.positions, rot, 0, &other, nullptr), 0u);
    n.work_output = same;
    ns::arm_pose_transplant(n, 0, other);
    const int sh = ns::layout_index_of(n, 22), hand = ns::layout_index_of(n, 26);
    const int chest = n.joint_parents[sh];
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(n.work_output.jointPositions[sh][k] - n.work_output.jointPositions[chest][k],
                  same.jointPositions[sh][k] - same.jointPositions[chest][k], 1e-9);
    for (int k = 0; k < 9; ++k)
      EXPECT_NEAR(n.work_output.jointLocalFrames[hand][k], other.jointLocalFrames[hand][k], 1e-9);
    return 0;
  });
}

TEST_F(PoseHelpers, SubtreeLimitCheckOnClosedRangesAndStiffAxes) {
  ns::testing::edit_records(s(), [&](NativeSolver& n) {
    const int sh = ns::layout_index_of(n, 22);
    const int elbow = ns::layout_index_of(n, 25);
    EXPECT_TRUE(ns::subtree_limit_check(n, sh, n.work_output));  // no model stored
    IkModelBlock m = t::make_model(1, n.joint_count);
    for (auto& l : m.model.limits) {
      for (int k = 0; k < 3; ++k) {
        l.minAngles[k] = -kPi;
        l.maxAngles[k] = kPi;
        l.stiffness[k] = 0.5;
      }
      l.coneAngle = 10;
    }
    n.stored_model = m;
    n.ik_report_last.model_stored = 1;
    EXPECT_TRUE(ns::subtree_limit_check(n, -1, n.work_output));
    EXPECT_TRUE(ns::subtree_limit_check(n, sh, n.work_output));

    // The elbow's twist as the check measures it.
    IkModel filled = m.model;
    ns::ik_model_fill_pose(n, filled, true);
    JointLimit measure = filled.limits[elbow];
    double q[4];
    std::copy_n(filled.restRotations[elbow], 4, q);
    ns::JointLimitClampResult r;
    ns::joint_limit_clamp(r, measure, q);
    JointLimit& lim = n.stored_model.model.limits[elbow];
    lim.kind = 1;
    lim.minAngles[0] = lim.maxAngles[0] = r.angles[0];
    EXPECT_TRUE(ns::subtree_limit_check(n, sh, n.work_output)) << "closed at the current twist";
    lim.minAngles[0] = lim.maxAngles[0] = r.angles[0] + 0.01;
    EXPECT_FALSE(ns::subtree_limit_check(n, sh, n.work_output)) << "closed elsewhere";
    lim.kind = 0;
    EXPECT_TRUE(ns::subtree_limit_check(n, sh, n.work_output)) << "measure only";

    // A reference whose elbow turned: stiff axes must agree with it, 0.999 need not.
    SolverOutput turned = n.work_output;
    const double axis[3] = {0.3, 0.8, 0.52};
    double rot[9], w[9];
    double a[3] = {axis[0], axis[1], axis[2]};
    ns::vec3_normalize_or_fail(a);
    ns::mat3_from_axis_angle(rot, a, 0.2);
    ns::mat3_mul(w, rot, turned.jointWorldFrames[elbow]);
    std::copy_n(w, 9, turned.jointWorldFrames[elbow]);
    for (int k = 0; k < 3; ++k) lim.stiffness[k] = 0.999;
    EXPECT_TRUE(ns::subtree_limit_check(n, sh, turned));
    for (int k = 0; k < 3; ++k) lim.stiffness[k] = 1.0;
    EXPECT_FALSE(ns::subtree_limit_check(n, sh, turned));
    EXPECT_TRUE(ns::subtree_limit_check(n, sh, n.work_output));
    // The subtree is the shoulder's: a stiff joint of the other arm is not looked at.
    EXPECT_TRUE(ns::subtree_limit_check(n, ns::layout_index_of(n, 27), turned));
    return 0;
  });
}

TEST(LegHingeTwistFix, StraightOrHingeWiseLegsStayAndAgainstTheHingeTurnsOntoTheBend) {
  ns::LimbHingeRecord g{};
  g.valid = 1;
  g.axis[0] = 1;  // the knee's hinge: x in the thigh's frame
  ns::mat3_identity(g.frame_a);
  ns::mat3_identity(g.frame_b);
  double w0[9], w1[9];
  const double hip[3] = {0, 0, 0};
  // Bend sine 0.15 and the hinge against the bend normal with q = -0.5.
  const double s = 0.15, c = std::sqrt(1 - s * s);
  const double knee[3] = {0, -40, 0};
  const double foot[3] = {0, -40 - 40 * c, 40 * s};  // bend normal (-1, 0, 0)
  const double q = -0.5;
  // Thigh frame whose x axis makes the angle acos(q) with the normal, turned about the thigh.
  const double up[3] = {0, 1, 0};
  ns::mat3_from_axis_angle(w0, up, std::acos(-q));
  std::copy_n(w0, 9, w1);
  double a0[9], a1[9];
  std::copy_n(w0, 9, a0);
  std::copy_n(w1, 9, a1);
  EXPECT_TRUE(ns::leg_hinge_twist_fix(g, hip, knee, foot, a0, a1, 1.0));
  // Full strength: each segment's hinge, across the segment, now lies on the bend normal.
  const double n[3] = {-1, 0, 0};
  const double thigh[3] = {0, -1, 0}, shin[3] = {0, -c, s};
  const auto across = [&](const double w[9], const double d[3]) {
    double h[3] = {w[0], w[3], w[6]};
    const double a = h[0] * d[0] + h[1] * d[1] + h[2] * d[2];
    for (int k = 0; k < 3; ++k) h[k] -= a * d[k];
    ns::vec3_normalize_or_fail(h);
    return h[0] * n[0] + h[1] * n[1] + h[2] * n[2];
  };
  EXPECT_NEAR(across(a0, thigh), 1.0, 1e-9);
  EXPECT_NEAR(across(a1, shin), 1.0, 1e-9);
  // Hinge with the bend: unchanged.
  double b0[9], b1[9];
  ns::mat3_from_axis_angle(b0, up, kPi);  // x axis onto (-1, 0, 0)
  std::copy_n(b0, 9, b1);
  EXPECT_FALSE(ns::leg_hinge_twist_fix(g, hip, knee, foot, b0, b1, 1.0));
  // Straight leg (sine below 0.02): unchanged.
  const double straight[3] = {0, -80, 0.001};
  std::copy_n(w0, 9, a0);
  std::copy_n(w1, 9, a1);
  EXPECT_FALSE(ns::leg_hinge_twist_fix(g, hip, knee, straight, a0, a1, 1.0));
  g.valid = 0;
  EXPECT_FALSE(ns::leg_hinge_twist_fix(g, hip, knee, foot, a0, a1, 1.0));
}

}  // namespace

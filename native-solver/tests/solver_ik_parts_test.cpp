// The full-body solve's parts on small models where the answer is known: a step stops at the root
// offset sphere and clamps a joint onto its bound; a direction no longer pushes a joint past a
// twist bound it touches; a contact inside its tolerance stays inside after the step; the polish
// leaves satisfied and far-off poses alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include "solver_ik.hpp"
#include "solver_ik_fixture.hpp"
#include "solver_math.hpp"
#include "solver_pose.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;

namespace {

struct Buffer {
  ns::IkWorkBuffer* wb = ns::ik_work_buffer_create();
  ~Buffer() { ns::ik_work_buffer_destroy(wb); }
};

ns::IkPose rest_pose(const IkModel& m) {
  ns::IkPose p{};
  std::memcpy(p.root, m.rootPosition, sizeof p.root);
  for (uint32_t j = 0; j < m.jointCount; ++j) std::memcpy(p.local[j], m.restRotations[j], sizeof p.local[j]);
  ns::ik_pose_update(m, p);
  return p;
}

TEST(IkStepApply, RootStopsOnTheOffsetSphereAndJointsOnTheirBounds) {
  IkModel m = t::ik_base_model(2);
  m.maxRootOffset = 2;
  m.limits[1].kind = 1;
  m.limits[1].minAngles[0] = -0.5;
  m.limits[1].maxAngles[0] = 0.5;
  Buffer b;
  for (double& s : b.wb->scale) s = 1;
  b.wb->direction[3] = 1.2;  // joint 1 about x: past the twist bound 0.5
  b.wb->direction[6] = 3;
  b.wb->direction[7] = 4;  // root 5 cm away
  const ns::IkPose p = ns::ik_step_apply(m, rest_pose(m), *b.wb, 1.0);
  EXPECT_NEAR(std::hypot(p.root[0], p.root[1], p.root[2]), 2.0, 1e-12);
  EXPECT_NEAR(p.root[0] / p.root[1], 0.75, 1e-12);
  EXPECT_EQ(p.clamped_mask, 2u);
  ns::JointLimitClampResult r;
  double q[4];
  std::memcpy(q, p.local[1], sizeof q);
  ns::joint_limit_clamp(r, m.limits[1], q);
  EXPECT_NEAR(r.angles[0], 0.5, 1e-12);
  // A zero direction gives the same pose back.
  std::memset(b.wb->direction, 0, sizeof b.wb->direction);
  const ns::IkPose same = ns::ik_step_apply(m, rest_pose(m), *b.wb, 1.0);
  const ns::IkPose rest = rest_pose(m);
  EXPECT_EQ(std::memcmp(&same, &rest, sizeof same), 0);
}

// One joint held at its upper twist bound, its contact asking for more twist and some swing: once
// the bound's row is active, the direction no longer moves along it.
TEST(IkDirection, ActiveTwistBoundStopsThePush) {
  IkModel m = t::ik_base_model(2);
  m.maxRootOffset = 0;
  JointLimit& l = m.limits[0];
  l.kind = 1;
  l.minAngles[0] = -0.4;
  l.maxAngles[0] = 0.4;
  const double at_bound[3] = {0.4, 0, 0};
  double e[4];
  ns::quat_from_euler(e, at_bound);
  ns::quat_compose3(m.restRotations[0], e, l.referenceRotation, l.frameB);
  m.contactCount = 1;
  IkContact& c = m.contacts[0];
  c.joint = 1;
  const double want[3] = {0.9, 0.2, 0.1};
  ns::quat_from_euler(c.rotation, want);
  c.orientationWeight = 1;
  c.positionTolerance = 1e-6;
  c.angleTolerance = 1e-6;
  Buffer b;
  for (double& s : b.wb->scale) s = 1;
  for (int k = 6; k < 9; ++k) b.wb->scale[k] = 0;
  const ns::IkPose pose = rest_pose(m);
  ns::IkReference ref;
  ns::ik_reference_build(ref, m, pose, false);
  ns::ik_step_solve(m, pose, ref, *b.wb, nullptr, 3, false, nullptr, 0);
  double angles[3], D[3][3];
  bool singular = false;
  ns::ik_limit_gradients(l, pose.local[0], angles, D, singular);
  ASSERT_NEAR(angles[0], 0.4, 1e-12);
  double push = 0;
  for (int i = 0; i < 3; ++i) push += D[0][i] * b.wb->direction[i];
  ASSERT_GT(push, 1e-6);  // without limits the step turns further
  EXPECT_FALSE(ns::ik_direction(m, pose, ref, *b.wb, nullptr, 3, false, nullptr, nullptr));
  push = 0;
  for (int i = 0; i < 3; ++i) push += D[0][i] * b.wb->direction[i];
  EXPECT_NEAR(push, 0, 1e-9);
  double other = 0;
  for (int i = 0; i < 9; ++i) other += std::fabs(b.wb->direction[i]);
  EXPECT_GT(other, 1e-6);  // the swing still moves
}

// Two contacts on one end: a position already inside its tolerance and an orientation far off.
// The step for the orientation keeps the predicted position error on or inside its tolerance.
TEST(IkStep, ContactInsideItsToleranceStaysInside) {
  IkModel m = t::ik_base_model(3);
  m.maxRootOffset = 0;
  m.maxRotationStep = 1;
  m.contactCount = 2;
  const ns::IkPose pose = rest_pose(m);
  IkContact& p = m.contacts[0];
  p.joint = 2;
  std::memcpy(p.point, pose.world_pos[2], sizeof p.point);
  p.point[0] += 0.5;
  p.positionWeight = 1;
  p.positionTolerance = 0.6;
  p.angleTolerance = 1e-3;
  IkContact& o = m.contacts[1];
  o.joint = 2;
  const double v[3] = {0.2, 0.7, 0.6};
  ns::quat_from_rotvec(o.rotation, v);
  o.orientationWeight = 1;
  o.positionTolerance = 1e-3;
  o.angleTolerance = 1e-3;
  Buffer b;
  for (double& s : b.wb->scale) s = 1;
  for (int k = 9; k < 12; ++k) b.wb->scale[k] = 0;
  ns::IkReference ref;
  ns::ik_reference_build(ref, m, pose, false);
  ns::ik_step_solve(m, pose, ref, *b.wb, nullptr, 3, false, nullptr, 0);
  ns::IkContactRow rows[16];
  ns::ik_contact_rows(rows, m, pose, 3);
  double r[3];
  std::memcpy(r, rows[0].e, sizeof r);
  for (int u = 0; u < 12; ++u)
    for (int k = 0; k < 3; ++k) r[k] -= rows[0].jac[u][k] * b.wb->scale[u] * b.wb->direction[u];
  // The fix holds the component along the stored tolerance direction on the sphere (up to the
  // damping); what is left across it is small.
  const double* dir = b.wb->tolerance_dirs[0];
  ASSERT_NEAR(std::hypot(dir[0], dir[1], dir[2]), 1.0, 1e-12);
  const double along = dir[0] * r[0] + dir[1] * r[1] + dir[2] * r[2];
  EXPECT_NEAR(along, 0.6, 1e-3);
  EXPECT_LE(std::hypot(r[0], r[1], r[2]), 0.6 * 1.01);
}

TEST(IkPolish, LeavesSatisfiedAndFarOffPosesAlone) {
  std::mt19937_64 rng(77);
  t::IkCase c = t::ik_random_case(rng, 4, 1, true);
  ns::IkPose pose = rest_pose(c.model);
  ns::IkReference ref;
  ns::ik_reference_build(ref, c.model, pose, false);
  ns::IkScore score = ns::ik_score_eval(c.model, pose, ref, nullptr);
  score.all_satisfied = 1;
  const ns::IkPose before = pose;
  EXPECT_FALSE(ns::ik_polish(c.model, ref, nullptr, pose, score));
  score.all_satisfied = 0;
  score.level[0] = 1e-20;
  EXPECT_FALSE(ns::ik_polish(c.model, ref, nullptr, pose, score));
  EXPECT_EQ(std::memcmp(&pose, &before, sizeof pose), 0);
}

}  // namespace

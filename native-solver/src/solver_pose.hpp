#pragma once
// Joint limits and the pose edits that the correction stages share: the clamp of a rotation into
// its joint limit, writing one joint's world pose with its local frame and record, grafting an arm's
// posture from another solve, checking a re-posed subtree against the IK model's limits, the knee
// twist about the thigh and shin, and two rotation builders. Everything runs under the instance lock
// and works in place.
#include <cstdint>

#include "plimo_solver.h"
#include "solver_instance.hpp"

namespace plimo::native_solver {

struct JointLimitClampResult {
  double rotation[4];
  double angles[3];  // twist, swing about y, swing about z
  double change;
  uint32_t singular;
  uint32_t changed;
};

// Measures q against the limit and, for an enforcing limit, moves it into its ranges and cone;
// q is overwritten only when the changed flag is set.
void joint_limit_clamp(JointLimitClampResult& result, const JointLimit& limit, double q[4]);
void quat_from_rotvec(double out[4], const double v[3]);

// The child rule of the bone frames stage, inverted: stores W, p and the local frame and record
// that follow from the parent's current world frame. j must have a parent.
void joint_set_world_pose(NativeSolver& s, int j, const double W[9], const double p[3]);
// Re-poses the subtree of the arm's shoulder (0 left, 1 right) with the source's parent-relative
// rotations, keeping the shoulder attached to the current chest.
void arm_pose_transplant(NativeSolver& s, int arm, const SolverOutput& source);
// True when the subtree of a (-1: none) keeps the stored model's closed ranges (with strict, every
// enforced range) and its stiff axes agree with the reference pose.
bool subtree_limit_check(const NativeSolver& s, int a, const SolverOutput& reference, bool strict = false);
// Fills parents, offsets, limit frames, rest rotations and root position from the bind pose or,
// with_pose, from the current work output.
void ik_model_fill_pose(const NativeSolver& s, IkModel& model, bool with_pose);
bool leg_hinge_twist_fix(const LimbHingeRecord& g, const double p0[3], const double p1[3], const double p2[3],
                         double w0[9], double w1[9], double weight);
void rotation_onto(double out[9], const double a[3], const double b[3]);
void axis_angle_matrix(double out[9], const double n[3], double angle);

// Visits the subtree of a (a included) in increasing layout index.
template <typename F>
void for_each_in_subtree(const NativeSolver& s, int a, F&& f) {
  if (a < 0) return;
  bool in[SOLVER_MAX_JOINTS] = {};
  for (uint32_t i = 0; i < s.joint_count && i < SOLVER_MAX_JOINTS; ++i) {
    const int p = s.joint_parents[i];
    in[i] = static_cast<int>(i) == a || (p >= 0 && p < static_cast<int>(i) && in[p]);
    if (in[i]) f(static_cast<int>(i));
  }
}

double smoothstep01(double t);

}  // namespace plimo::native_solver

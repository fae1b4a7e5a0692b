#pragma once
// The body retarget stage and the bone frames stage with their helpers: two small skeletons on the
// stage's stack (the scaled performer and the character), the rotation operations they share, the
// reaching chain solver and the placement steps of hips, legs, spine, head and arms.
#include <cstdint>

#include "plimo_solver.h"

namespace plimo::native_solver {

constexpr int kRetargetMaxJoints = 25;
constexpr int kRetargetMaxId = 42;

struct JointBasis {
  double in_basis[9];
  double pre_rotation[9];
  double axis_basis[9];
};

struct RetargetJoint {
  double world[9];
  double local[9];
  double pos[3];
  double offset[3];
};

struct RetargetSkeleton {
  RetargetJoint joints[kRetargetMaxJoints];
  int slot_of_id[kRetargetMaxId];
  const int32_t* parents = nullptr;
  const int32_t* ids = nullptr;
  int count = 0;
  const JointBasis* basis = nullptr;  // per slot, or none
  const double* aim = nullptr;        // 3 per slot, or none
};

void retarget_skeleton_build(RetargetSkeleton& sk, const int32_t* ids, const int32_t* parents, const double* offsets,
                             double h, int count);
void retarget_skeleton_forward(RetargetSkeleton& sk);
bool joint_basis_load(const double src[27], JointBasis& out);

void mat3_from_axis_angle(double out[9], const double axis[3], double angle);
void mat3_slerp(double out[9], const double a[9], const double b[9], double t);
void arc_rotation(double out[9], const double a[3], const double b[3], double eps);
void arc_rotation_quat(double out[9], const double a[3], const double b[3]);
void arc_rotation_ortho(double out[9], const double a[3], const double b[3]);
void mat3_reorthonormalize(double m[9]);
void rotation_in_basis(double out[9], const double q[9], const double c[9]);
void hinge_constrain(double out[9], const double m[9], int kind, const JointBasis& basis);

// Moves the chain from the base joint to the end joint so that the end reaches its current
// position; every chain joint is written back.
void chain_reach(RetargetSkeleton& sk, int32_t base_id, int32_t end_id, bool lock_axis, bool shift, double threshold);
// The reaching solve on copies: c[0] the base, c[n - 1] the end; kinds 1 elbow, 2 knee, 0 other.
void chain_solve(RetargetJoint* c, int n, const int* kinds, const double target[3], bool lock_axis, bool shift,
                 double threshold, const JointBasis* basis);

bool limb_roll_guard(RetargetSkeleton& sk, int32_t upper_id, int32_t middle_id, int32_t end_id, bool arm_mode,
                     double sign);

// Everything the body retarget stage reads; the arrays are the instance's and the frame's.
struct RetargetInput {
  uint32_t joint_count = 0;
  const int32_t* joint_ids = nullptr;
  const int32_t* parents = nullptr;
  const double* character_offsets = nullptr;
  const double* source_offsets = nullptr;  // 69, or 75 with the toe ends
  bool source_toe_ends = false;
  const double* calibration = nullptr;  // 57
  const double* toe_end_calibration = nullptr;
  double source_hip_height = 0.0;
  double character_hip_height = 0.0;
  const double* root = nullptr;       // 3
  const double* rotations = nullptr;  // 23 x 9
  const double* channels = nullptr;   // 99
  const double* effector_offsets = nullptr;
  uint32_t flags = 0;
  double stable_hip_threshold = 0.0;
  double hip_level_cm = 0.0;
  const double* rotation_offsets = nullptr;  // 9 per joint, or none
  const JointBasisRecord* basis = nullptr;   // per joint, or none
  const double* aim_offsets = nullptr;       // 3 per joint, or none
};

struct RetargetOutput {
  SolverJointPose* solved_joints = nullptr;
  SolverJointPose* source_pose_records = nullptr;
  SolverLimbTarget* limb_end_targets = nullptr;
  double* carried_feet = nullptr;  // read and rewritten
};

uint32_t body_retarget(const RetargetInput& in, const RetargetOutput& out);

// The solved rotations into world and local frames, positions and joint records of the output.
bool bone_frames(const SolverConfig& config, uint32_t joint_count, const int32_t* joint_ids, const int32_t* parents,
                 SolverOutput& work);

}  // namespace plimo::native_solver

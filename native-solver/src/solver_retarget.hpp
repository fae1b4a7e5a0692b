#pragma once
// The body retarget stage and the bone frames stage with their helpers: two small skeletons on the
// stage's stack (the scaled performer and the character), the rotation operations they share, the
// reaching chain solver and the placement steps of hips, legs, spine, head and arms.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "plimo_solver.h"
#include "solver_math.hpp"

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

// The last reaching solves of one instance with what they were given. A frame solves its body
// a second time when arm blending or the foot plant changes a few of its values, and most chains
// of that second solve get exactly the same input as in the first: those take the answer kept
// here. Only bit-identical input is answered, so the pose is the same as solving again.
struct ChainMemoEntry {
  int32_t base_id = -1;
  int32_t end_id = -1;
  int n = 0;
  int passes = 0;
  bool lock = false;
  bool shift = false;
  double threshold = 0.0;
  int kinds[8] = {};
  RetargetJoint in[8];
  JointBasis basis[8];
  RetargetJoint out[8];
};
struct ChainMemo {
  static constexpr int kLongest = 8;  // longer chains are solved every time
  static constexpr int kEntries = 12;
  ChainMemoEntry entries[kEntries];
  int next = 0;
  bool on = true;         // the tests turn it off to compare
  uint64_t answered = 0;  // for the tests
};

struct RetargetSkeleton {
  RetargetJoint joints[kRetargetMaxJoints];
  int slot_of_id[kRetargetMaxId];
  const int32_t* parents = nullptr;
  const int32_t* ids = nullptr;
  int count = 0;
  const JointBasis* basis = nullptr;  // per slot, or none
  const double* aim = nullptr;        // 3 per slot, or none
  ChainMemo* memo = nullptr;          // the instance's, or none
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

// arc_rotation_ortho for unit (or zero) a and b, to rounding, without acos, sin and cos: the same
// guards, the turn from the dot product.
void arc_rotation_unit(double out[9], const double a[3], const double b[3]);

// A hinge joint's fixed products for the reaching passes. Both rotation_in_basis steps of
// hinge_constrain are the similarity C Q C^T (its bases are orthonormal), so they fold with the
// pre-rotation and the in-basis into A = pre_rotation axis_basis^T and B = axis_basis in_basis:
// the Euler angle comes from E = A M B and the result A^T R B^T is p_axis + cos p_cos + sin p_sin.
struct HingeFrame {
  int kind = 0;
  int axis = -1;  // the Euler axis of the hinge, -1 when no axis is near it (hinge_constrain as it is)
  double a[9], b[9], p_axis[9], p_cos[9], p_sin[9];
  const JointBasis* basis = nullptr;
};
void hinge_frame_prepare(HingeFrame& out, int kind, const JointBasis& basis);
// hinge_constrain(out, m, kind, basis) for the frame's joint, to rounding; out may be m.
void hinge_constrain_prepared(double out[9], const double m[9], const HingeFrame& frame);

// For the solver's own tests, which solve on one thread: sees every chain of chain_reach before
// and after it is solved (none in the program). Plain function pointers: the library's C callers
// link no C++ runtime for checks of virtual calls; and no thread_local, whose dynamic storage in
// a library loaded at run time the leak checker's scan of threads cannot take.
struct ChainSolveProbe {
  void* context = nullptr;
  void (*before)(void* context, const RetargetJoint* c, int n, const int* kinds, const double target[3], bool lock_axis,
                 bool shift, double threshold, const JointBasis* basis) = nullptr;
  void (*after)(void* context, const RetargetJoint* c, int n, int passes) = nullptr;
};
extern std::atomic<ChainSolveProbe*> chain_solve_probe;

// Moves the chain from the base joint to the end joint so that the end reaches its current
// position; every chain joint is written back.
void chain_reach(RetargetSkeleton& sk, int32_t base_id, int32_t end_id, bool lock_axis, bool shift, double threshold);
// The reaching solve on copies: c[0] the base, c[n - 1] the end; kinds 1 elbow, 2 knee, 0 other.
// Returns the reaching passes it ran (none for three joints).
int chain_solve(RetargetJoint* c, int n, const int* kinds, const double target[3], bool lock_axis, bool shift,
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
  ChainMemo* chain_memo = nullptr;           // the instance's, or none
};

struct RetargetOutput {
  SolverJointPose* solved_joints = nullptr;
  SolverJointPose* source_pose_records = nullptr;
  SolverLimbTarget* limb_end_targets = nullptr;
  double* carried_feet = nullptr;  // read and rewritten
};

// One call's working data: both skeletons on the stack and the frame's settings.
struct RetargetFrame {
  const RetargetInput& in;
  RetargetSkeleton ch;
  RetargetSkeleton src;
  JointBasis basis[kRetargetMaxJoints];
  double s = 1.0;
  bool match = false;
  bool lock = false;
  double P[33] = {}, R[33] = {}, L[33] = {};
  double limb_targets[48] = {};
  double carried[6] = {};

  explicit RetargetFrame(const RetargetInput& input) : in(input) {}

  int cs(int32_t id) const { return ch.slot_of_id[id]; }
  RetargetJoint& c(int32_t id) { return ch.joints[ch.slot_of_id[id]]; }
  RetargetJoint& sj(int32_t id) { return src.joints[src.slot_of_id[id]]; }
  const double* eff(int32_t id) const { return &in.effector_offsets[3 * ch.slot_of_id[id]]; }
  void forward() { retarget_skeleton_forward(ch); }
  // World rotation of a joint's parent; the identity for the root.
  void parent_world(double out[9], int32_t id) {
    const int p = ch.parents[cs(id)];
    if (p < 0)
      mat3_identity(out);
    else
      std::copy_n(ch.joints[p].world, 9, out);
  }
};

// Validation and setup: both skeletons built and posed, the rotation copy placed at the root
// translation, the carried feet read. Returns the stage's status for invalid input.
uint32_t retarget_prepare(RetargetFrame& r, const RetargetOutput& out);

// The placement steps, each on the frame's character skeleton.
void hip_pull(RetargetFrame& r);
void stance_anchor(RetargetFrame& r);
void joint_reach_blend(RetargetFrame& r, int32_t base, int32_t joint, int k);
void limb_aim(RetargetFrame& r, int32_t u, int32_t m, int32_t e, const double x[9], bool upper_frame);
void heading(double y[9], const double g[9]);
void foot_target_point(double out[3], const double c[3], const double q[3], const double g[9], const double d[3],
                       const double e[3], double s, double w, bool match);
void toe_place(RetargetFrame& r, int side);
void foot_place(RetargetFrame& r, int side, double pw, double rw);
void spine_place(RetargetFrame& r, double pw, double rw);
void head_place(RetargetFrame& r, double pw, double rw);
void hand_place(RetargetFrame& r, int side, double pw, double rw);

uint32_t body_retarget(const RetargetInput& in, const RetargetOutput& out);

// The exact rotation Rz(yaw) Ry(pitch) Rx(roll) of r's Z-Y-X Euler angles.
void euler_zyx_rebuild(double e[9], const double r[9]);

// The solved rotations into world and local frames, positions and joint records of the output.
bool bone_frames(const SolverConfig& config, uint32_t joint_count, const int32_t* joint_ids, const int32_t* parents,
                 SolverOutput& work);

}  // namespace plimo::native_solver

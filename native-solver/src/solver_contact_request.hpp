#pragma once
// The contact-request solve: one arm's three-joint chain turned within its joint limits until a
// surface point it carries meets a surface point elsewhere on the body.
#include <cstddef>
#include <cstdint>

#include "plimo_solver.h"
#include "solver_contact.hpp"

namespace plimo::native_solver {

struct ContactRequestInput {
  double root[3];
  double rotations[64][4];  // local rotation of each rig bone (x, y, z, w)
  uint32_t upper;           // chain joints: upper, its child middle, its grandchild end
  uint32_t middle;
  uint32_t end;
  uint32_t reserved;
  JointLimit limits[3];
  uint8_t locks[3];
  uint8_t reserved2[5];
  double effector[3];  // in the end joint's frame
  uint32_t mode;       // 0 nothing to do, 1 touch, 2 touch at the target offset
  uint32_t triangle_a;
  uint32_t triangle_b;
  uint32_t reserved3;
  double weights_a[3];
  double weights_b[3];
  double direction[3];
  double target_offset[3];
  double target_distance;
  double tolerance;
  uint32_t pass_limit;
  uint32_t attempt_limit;
  double max_step;
  double max_change;  // radians
};
static_assert(sizeof(ContactRequestInput) == 2824);
static_assert(offsetof(ContactRequestInput, limits) == 2088);
static_assert(offsetof(ContactRequestInput, effector) == 2648);
static_assert(offsetof(ContactRequestInput, weights_a) == 2688);
static_assert(offsetof(ContactRequestInput, max_change) == 2816);

struct ContactRequestResult {
  double root[3];
  double rotations[64][4];
  double positions[64][3];
  double world_rotations[64][4];
  uint32_t status;
  uint8_t attempted;
  uint8_t changed;
  uint8_t satisfied;
  uint8_t cached;
  uint32_t passes;
  uint32_t attempts;
  uint32_t measurements;
  uint32_t rejected_limit;
  uint32_t rejected_lock;
  uint32_t rejected_change;
  uint8_t reach_clamped;
  uint8_t reserved[7];
  double separation_start;
  double separation_end;
  double gap_end;
  double target_distance_start;
  double target_distance_end;
  double separation_vector_end[3];
};
static_assert(sizeof(ContactRequestResult) == 5760);
static_assert(offsetof(ContactRequestResult, status) == 5656);
static_assert(offsetof(ContactRequestResult, separation_start) == 5696);

struct ContactRequestMeasure {
  double vector[3];  // point on A - point on B
  double along;
  double gap;
  double target_distance;
  uint8_t degenerate;
};

bool barycentric_check(const double w[3]);
bool contact_request_input_check(const ContactRig& rig, const ContactRequestInput& input);
// World positions and rotations of every rig bone of the result's root and local rotations.
void contact_rig_pose_world(const ContactRig& rig, ContactRequestResult& result);
uint32_t contact_request_solve(const ContactRig* rig, const ContactRequestInput* input, ContactRequestResult* out);

}  // namespace plimo::native_solver

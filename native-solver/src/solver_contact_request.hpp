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

struct ContactRequestEntry {
  uint64_t id;
  uint32_t side;  // 0 left arm, 1 right arm
  uint32_t mode;  // 1 touch, 2 touch at the target offset
  uint32_t triangle_a;
  uint32_t triangle_b;
  double weights_a[3];
  double weights_b[3];
  double direction[3];
  double target_offset[3];
  double effector[3];
  double target_distance;
  double tolerance;
  double max_step;
  double max_change;
  uint32_t locks;  // bit k locks chain joint k (upper arm, forearm, hand)
  uint32_t pass_limit;
  uint32_t attempt_limit;
  uint32_t reserved;
};
static_assert(sizeof(ContactRequestEntry) == 192);
static_assert(offsetof(ContactRequestEntry, target_distance) == 144);
static_assert(offsetof(ContactRequestEntry, locks) == 176);

// Version 1, size 480: asks that up to two arms touch the body at the given samples.
struct ContactRequest {
  uint32_t version;
  uint32_t size;
  uint32_t enabled;
  uint32_t entry_count;
  uint64_t request_id;
  uint64_t sequence;
  uint64_t frame_id;
  uint64_t params_id;
  uint64_t model_sequence;
  uint64_t mesh_revision;
  uint64_t token_a;
  uint64_t token_b;
  uint32_t pair_budget;
  uint32_t pair_capacity;
  double pair_tolerance;
  ContactRequestEntry entries[2];
};
static_assert(sizeof(ContactRequest) == 480);
static_assert(offsetof(ContactRequest, pair_budget) == 80);
static_assert(offsetof(ContactRequest, entries) == 96);

// What the contact-request stage keeps for the model mesh it was built for.
struct ContactCache {
  uint64_t mesh_id;
  uint32_t joint_count;
  ContactRig* rig;
  SolverMesh* first;
  SolverMesh* second;
  MeshPair* pair;
  SelfContactItem* list_a;  // 4096 each
  SelfContactItem* list_b;
};
void contact_cache_free(ContactCache* cache);

bool contact_request_validate(const ContactRequest& request);
// The pipeline's step after the IK stage: solves a request's arms against the model mesh and commits
// the pose when no new contact appears. Never fails the frame; the report says what happened.
void stage_contact_request(NativeSolver& s, uint64_t sequence);
// Frees the cache; the report shows 16 until the next frame.
void contact_request_cache_reset(NativeSolver& s);

bool barycentric_check(const double w[3]);
bool contact_request_input_check(const ContactRig& rig, const ContactRequestInput& input);
// World positions and rotations of every rig bone of the result's root and local rotations.
void contact_rig_pose_world(const ContactRig& rig, ContactRequestResult& result);
uint32_t contact_request_solve(const ContactRig* rig, const ContactRequestInput* input, ContactRequestResult* out);

}  // namespace plimo::native_solver

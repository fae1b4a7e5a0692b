#pragma once
// The full-body solve over an IK model: a prioritised, damped Gauss-Newton step per pass with a
// joint-limit active set, a backtracking line search that accepts only poses that are strictly
// better level by level, a level repair, and a final polish. Every array has a fixed capacity; the
// work buffers hold everything large, so a solve nests on a worker's stack without touching the heap
// when the caller supplies the buffers.
#include <cstdint>

#include "plimo_solver.h"

namespace plimo::native_solver {

constexpr int kIkJoints = 25;
constexpr int kIkVars = 78;
constexpr int kIkLevelRows = 64;
constexpr int kIkContacts = 8;
constexpr int kIkCandidates = 175;

struct IkPose {
  double root[3];
  double local[kIkJoints][4];
  double world_rot[kIkJoints][4];
  double world_pos[kIkJoints][3];
  double axes[kIkJoints][3][3];
  uint32_t ancestors[kIkJoints];
  uint32_t clamped_mask;
  uint32_t singular_mask;
};

struct IkReference {
  IkPose start;
  uint32_t hold_mask;
  uint32_t level_hold[4];
  double rest[kIkJoints][4];
  double rest_limit[kIkJoints][4];
  double start_limit[kIkJoints][4];
};

struct IkScore {
  double level[4];
  double rest;
  double contact_distance[kIkContacts];
  double contact_angle[kIkContacts];
  double hold;
  uint8_t hold_nonempty;
  uint8_t any_contact_weight;
  uint8_t all_satisfied;
};

struct IkContactRow {
  double e[3];
  double norm;
  double tolerance;
  double weight;
  double jac[kIkVars][3];
};

struct IkIndexList {
  uint8_t index[kIkVars];
  int32_t count;
};

struct IkWorkExtension {
  double normal[kIkVars][kIkVars];
  double basis[kIkVars][kIkVars];
  IkIndexList lists[kIkVars];
  double jtr[kIkVars];
  double solution[kIkVars];
  int32_t basis_count;
};

// What one direction search keeps while it runs; it lives in the buffer, not on the stack, because
// the searches nest (line search, level repair, direction on the other buffer).
struct IkLimitScratch {
  double active[kIkVars][kIkVars];
  int32_t origin[kIkVars];
  double candidates[kIkCandidates][kIkVars];
  double set[kIkVars][kIkVars];
  double saved_direction[kIkVars];
  double saved_tolerance[2 * kIkContacts][3];
  double release_direction[kIkVars];
  double release_tolerance[2 * kIkContacts][3];
};

struct IkWorkBuffer {
  double level_rows[kIkLevelRows][kIkVars];
  double projected[kIkLevelRows][kIkVars];
  double basis[kIkVars][kIkVars];
  IkIndexList lists[kIkVars];
  double rhs[kIkLevelRows];
  double solution[kIkLevelRows];
  double gram[kIkLevelRows][kIkLevelRows];
  double direction[kIkVars];
  double scale[kIkVars];
  double tolerance_dirs[2 * kIkContacts][3];
  uint8_t relaxed;
  uint8_t twin_pass;
  uint8_t sparse;
  int32_t constraint_count;
  IkWorkExtension* extension;
  // Attached for one step solve when a level counts more rows than the level arrays hold.
  IkWorkExtension reserve;
  IkContactRow contact_rows[2 * kIkContacts];
  IkLimitScratch limits;
};

// A weighted combination of up to 12 joint-attached points, optionally carried by a frame joint.
// Joint -2 is a fixed world point, -1 moves with the root translation.
struct IkPointSpec {
  int32_t joints[12];
  int32_t frame_joint;
  uint32_t reserved;
  double weights[12];
  double points[12][3];
  double root_reference[3];
  double frame[12];  // 3x4 row-major affine map before the frame joint's transform
};
static_assert(sizeof(IkPointSpec) == 560);

// Asks that A - B measured along the direction be at least distance - tolerance.
struct IkTarget {
  IkPointSpec a;
  IkPointSpec b;
  int32_t direction_joint;  // -1: world
  uint32_t level;
  double direction[3];
  double distance;
  double tolerance;
  double weight;
};
static_assert(sizeof(IkTarget) == 1176);

constexpr uint32_t kIkBlockTargets = 16;
constexpr uint32_t kIkMaxTargets = 4096;

struct IkTargetBlock {
  uint32_t version;  // 1
  uint32_t size;     // 18832
  uint32_t count;
  uint32_t reserved;
  IkTarget entries[kIkBlockTargets];
};
static_assert(sizeof(IkTargetBlock) == 18832);

// With enabled 1 the target measures the distance of A - B from a line through the point.
struct IkLineRecord {
  uint32_t enabled;
  uint32_t reserved;
  double point[3];
};

struct IkPointJacobian {
  double point[3];
  double d[kIkVars][3];
};

struct IkCacheSlot {
  uint64_t stamp;
  uint32_t canonical;
  uint8_t point_valid;
  uint8_t jacobian_valid;
  uint8_t space;
  double point[3];
  IkPointJacobian jacobian;
};

struct IkCacheGroup {
  IkCacheSlot slots[2];
  uint32_t last;
};

// Identical point specs of one target set share a canonical index; evaluations are kept per
// (canonical spec, space) for one epoch, i.e. one pose evaluation.
struct IkPointCache {
  uint32_t canonical[2 * kIkMaxTargets];
  int32_t hash[16384];
  IkCacheGroup groups[128];
  uint64_t epoch;
  uint64_t point_hits, point_misses, jacobian_hits, jacobian_misses;
  uint64_t own_size;
  uint32_t spec_count;
  int32_t distinct;
};

struct IkTargetSet {
  const IkTarget* entries;
  uint32_t count;
  uint8_t flag;  // negative distances allowed
  const uint8_t* twin_marks;
  IkPointCache* cache;
  const IkLineRecord* lines;
  uint8_t hold_start;
  // Each target's measuring space (ik_target_space), when the solve has worked them out.
  const uint8_t* spaces = nullptr;
};

struct IkTargetReport {
  uint32_t version;
  uint32_t count;
  uint32_t all_satisfied;
  uint32_t reserved;
  double measurement[kIkBlockTargets];
  double shortfall[kIkBlockTargets];
  double a[kIkBlockTargets][3];
  double b[kIkBlockTargets][3];
};

struct IkReport {
  uint32_t version;
  uint32_t joint_count;
  uint32_t contact_count;
  uint32_t iterations;
  uint32_t status;
  uint32_t all_satisfied;
  uint32_t clamped_mask;
  uint32_t singular_mask;
  double root[3];
  double local[kIkJoints][4];
  double world_pos[kIkJoints][3];
  double world_rot[kIkJoints][4];
  double limit_angles[kIkJoints][3];
  double contact_distance[kIkContacts];
  double contact_angle[kIkContacts];
  double costs[5];
};

struct IkHoldOut {
  double hold;
  uint8_t hold_nonempty;
};

// Zero-filled with the sparse flag set, as the solve creates its own; nullptr without memory.
IkWorkBuffer* ik_work_buffer_create();
void ik_work_buffer_destroy(IkWorkBuffer* buffer);

void ik_pose_update(const IkModel& model, IkPose& pose);
void ik_reference_build(IkReference& ref, const IkModel& model, const IkPose& pose, bool hold_start);
uint32_t ik_hold_mask_branches(const IkModel& model);
uint32_t ik_hold_mask_rest(const IkModel& model);

IkScore ik_score_eval(const IkModel& model, const IkPose& pose, const IkReference& ref, const IkTargetSet* targets);
bool ik_score_better(const IkScore& c, const IkScore& r, bool twins);

void ik_contact_rows(IkContactRow rows[2 * kIkContacts], const IkModel& model, const IkPose& pose, uint32_t mode);

void ik_step_solve(const IkModel& model, const IkPose& pose, const IkReference& ref, IkWorkBuffer& wb,
                   const IkTargetSet* targets, uint32_t mode, bool flag, const double (*limit_rows)[kIkVars],
                   int limit_count);

// A limit's measured angles (twist, swing 1, swing 2) of a local rotation and their derivatives
// D[angle][axis] for turns about the limit frame's axes, by central differences.
void ik_limit_gradients(const JointLimit& limit, const double local[4], double angles[3], double D[3][3],
                        bool& singular);

using IkDirectionCallback = bool (*)(void* context, const double direction[kIkVars]);
bool ik_direction(const IkModel& model, const IkPose& pose, const IkReference& ref, IkWorkBuffer& wb,
                  const IkTargetSet* targets, uint32_t mode, bool flag, IkDirectionCallback callback, void* context);

IkPose ik_step_apply(const IkModel& model, const IkPose& pose, const IkWorkBuffer& wb, double a);
bool ik_polish(const IkModel& model, const IkReference& ref, const IkTargetSet* targets, IkPose& pose, IkScore& score);

// Returns 0 success, 1 invalid input, 2 failure. Targets need a target report; the worst
// shortfall is read and raised, so callers start it at 0.
uint32_t ik_solve(const IkModel* model, const IkTargetSet* targets, IkReport* report, IkTargetReport* target_report,
                  IkWorkBuffer* buffer_a, IkWorkBuffer* buffer_b, double* worst_shortfall, const IkPose* start_pose,
                  IkPose* final_pose, bool evaluate_only, IkHoldOut* hold_out);
// The same without target report and shortfall: a set with entries is refused.
uint32_t ik_solve(const IkModel* model, const IkTargetSet* targets, IkReport* report, IkWorkBuffer* buffer_a,
                  IkWorkBuffer* buffer_b, const IkPose* start_pose, IkPose* final_pose, bool evaluate_only,
                  IkHoldOut* hold_out);

// Appends one level row with its right-hand side (folded at once with an extension attached).
void ik_row_push(IkWorkBuffer& wb, int r, const double row[kIkVars], double rhs, int n);

// Improves a pose that meets level 0 with the joints the two highest levels do not need; returns
// the iterations performed.
uint32_t ik_free_joint_presolve(const IkModel& model, const IkReference& ref, const IkTargetSet* targets,
                                IkWorkBuffer& wb, IkPose& pose, IkScore& score, uint32_t joint_mask,
                                IkWorkExtension* extension);

}  // namespace plimo::native_solver

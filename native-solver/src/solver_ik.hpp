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

// Point-pair target entries are not solved yet: a set must have no entries; its flags still act.
struct IkTargetSet {
  const void* entries;
  uint32_t count;
  uint8_t flag;
  const uint8_t* twin_marks;
  void* cache;
  const void* lines;
  uint8_t hold_start;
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

// Returns 0 success, 1 invalid input, 2 failure.
uint32_t ik_solve(const IkModel* model, const IkTargetSet* targets, IkReport* report, IkWorkBuffer* buffer_a,
                  IkWorkBuffer* buffer_b, const IkPose* start_pose, IkPose* final_pose, bool evaluate_only,
                  IkHoldOut* hold_out);

// Improves a pose that meets level 0 with the joints the two highest levels do not need; returns
// the iterations performed.
uint32_t ik_free_joint_presolve(const IkModel& model, const IkReference& ref, const IkTargetSet* targets,
                                IkWorkBuffer& wb, IkPose& pose, IkScore& score, uint32_t joint_mask,
                                IkWorkExtension* extension);

}  // namespace plimo::native_solver

#pragma once
// Point-pair targets of the full-body solve: their checks, the evaluation of point specs and of
// their Jacobians (through the point cache when the set has one), the spaces a target is measured
// in, its cost and its rows.
#include <cstdint>

#include "plimo_solver.h"
#include "solver_ik.hpp"

namespace plimo::native_solver {

bool ik_point_spec_validate(const IkModel& model, const IkPointSpec& spec);
bool ik_targets_validate(const IkModel& model, const IkTargetSet& set);

void ik_point_eval(const IkPose& pose, const IkPointSpec& spec, double out[3]);
void ik_point_jacobian(const IkModel& model, const IkPose& pose, const IkPointSpec& spec, IkPointJacobian& out);
// Joints whose rotation moves an IkPointSpec's point (ancestors of its weighted joints and frame joint).
uint32_t ik_point_spec_mask(const IkPose& pose, const IkPointSpec& spec);

void ik_cache_index(IkPointCache& cache, const IkTarget* entries, uint32_t count);
void ik_cache_epoch_bump(IkPointCache& cache);
void ik_cache_slot_clear(IkCacheSlot& slot);
IkCacheSlot& ik_cache_slot(IkPointCache& cache, uint32_t spec, uint8_t space);
// Allocated and cleared; nullptr without memory.
IkPointCache* ik_point_cache_create();
void ik_point_cache_destroy(IkPointCache* cache);

// Root-relative (1) and root-frame (2) copies of a pose, each built at most once per evaluation.
struct IkPoseVariants {
  IkPose pose[2];
  uint8_t built[2];
};
const IkPose& ik_pose_variant(IkPoseVariants& v, const IkModel& model, const IkPose& pose, int space);

int ik_target_space(const IkTarget& t);
inline int ik_target_space_of(const IkTargetSet& set, uint32_t t) {
  return set.spaces != nullptr ? set.spaces[t] : ik_target_space(set.entries[t]);
}
void ik_point_eval_cached(const IkModel& model, const IkPose& pose, const IkTargetSet& set, uint32_t spec, int space,
                          double out[3]);
void ik_point_jacobian_cached(const IkModel& model, const IkPose& pose, const IkTargetSet& set, uint32_t spec,
                              int space, IkPointJacobian& out);
void ik_target_offset(const IkModel& model, const IkPose& pose, const IkTargetSet& set, uint32_t t, IkPoseVariants& v,
                      double d[3]);
// The measurement m and its unit gradient direction g.
void ik_target_measure(const IkPose& pose, const IkTarget& t, const IkLineRecord* line, const double d[3], double& m,
                       double g[3]);

void ik_score_targets(const IkModel& model, const IkPose& pose, const IkTargetSet& set, IkScore& score);
// Rows of every target of the level from row `first`; returns the new row count.
int ik_target_rows(const IkModel& model, const IkPose& pose, const IkTargetSet& set, uint32_t level, IkWorkBuffer& wb,
                   int first);
// Upper bound of the rows the targets of a level give.
int ik_target_row_count(const IkTargetSet* set, uint32_t level);

}  // namespace plimo::native_solver

#pragma once
// The entry points of the full-body solve for the situations the solver needs: a plain solve, the
// evaluation of a given pose with targets, solves that keep their buffers, final pose and model in
// a reusable work state, a solve with a block of up to 16 targets, and the forward evaluation of one
// point of a model's rest pose. All return 0 success, 1 invalid input, 2 out of range or no memory,
// or the full-body solve's status.
#include <cstdint>

#include "plimo_solver.h"
#include "solver_ik.hpp"

namespace plimo::native_solver {

struct IkWorkState {
  IkWorkBuffer a;
  IkWorkBuffer b;
  IkWorkExtension extension_a;  // attached for large problems
  IkWorkExtension extension_b;
  IkPose final_pose;
  IkModel model;  // of the last successful row solve
  uint8_t valid;
  uint8_t twin_marks[kIkMaxTargets];
  IkPointCache* cache;
};

// nullptr without memory; a cache that cannot be allocated leaves the state usable without one.
IkWorkState* ik_work_state_new(bool with_cache, bool sparse);
void ik_work_state_free(IkWorkState* state);

uint32_t ik_solve_default(const IkModel* model, IkReport* report);
uint32_t ik_solve_targets(const IkModel* model, const double* root, const double (*rotations)[4],
                          const IkTarget* entries, uint32_t count, IkReport* report, IkTargetReport* target_report,
                          double* worst_shortfall, const IkLineRecord* lines, bool hold_start, IkHoldOut* hold_out);
uint32_t ik_solve_rows(IkWorkState* state, const IkModel* model, const IkTarget* entries, uint32_t count,
                       IkReport* report, IkTargetReport* target_report, double* worst_shortfall, bool warm,
                       const IkLineRecord* lines, bool count_rows);
uint32_t ik_solve_cached(IkWorkState* state, const IkModel* model, const IkTarget* entries, uint32_t count,
                         uint32_t joint_mask, IkReport* report, IkTargetReport* target_report);
uint32_t ik_solve_with_block(const IkModel* model, const IkTargetBlock* block, IkReport* report,
                             IkTargetReport* target_report);
// 0 when the model and the block pass their checks, else 1; it does not solve.
uint32_t ik_block_apply(const IkModel* model, const IkTargetBlock* block);
// The point of a spec on the model's rest pose and, with jacobian, its 3 x (3 jointCount + 3)
// derivatives row by row (x components, then y, then z).
uint32_t ik_forward_eval(const IkModel* model, const IkPointSpec* spec, double point[3], double* jacobian);

}  // namespace plimo::native_solver

#pragma once
// The IK stage of the frame: the stored IK model, filled from the character's current pose with its
// contacts moved into world space, solved by the full-body IK, refined against the floor
// constraints and for limb continuity, and written back into the output's pose arrays.
#include <cstdint>

#include "plimo_solver.h"
#include "solver_ik.hpp"
#include "solver_instance.hpp"

namespace plimo::native_solver {

uint32_t stage_ik_solve(NativeSolver& s);
// Runs the frame's solve into the stage record's report: rows on the floor list's work state with
// the block's targets, a solve with the block, or the plain solve.
uint32_t ik_solve_dispatch(NativeSolver& s, const IkModel& model, const IkTargetBlock* block, bool rows, bool warm);
// Lowers the foot contacts of a model whose contacts are already in world space onto the floor.
void ik_floor_compensation(NativeSolver& s, IkModel& model);

// The point of a spec on a pose given by its world positions (joint 0 first) and world frames.
void point_spec_world(const IkPointSpec& spec, const double (*positions)[3], const double (*frames)[9], double out[3]);
// Keeps every floor constraint above the margin by solving again with point-pair targets. Returns
// 0, 2 for a clearance that is not finite, 5 at the iteration limit or a full working set, or the
// status of a solve.
uint32_t solver_iterative_solve(NativeSolver& s, const IkModel& model, const IkTargetBlock* stored, IkModel* model_out,
                                IkTargetBlock* block_out, uint8_t* hold_out);

}  // namespace plimo::native_solver

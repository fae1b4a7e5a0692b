#pragma once
// The transition blend: in a frame in which the foot plant detector is active, each leg whose foot
// channels it scaled takes the bone directions of a second solve with the scaled values (keeping the
// first solve's thigh and shin twist), and each foot is pulled toward the floor and the detector's
// contact point by a two-bone leg solve, kept above the floor constraints when there are any.
#include <cstdint>

#include "plimo_solver.h"

struct NativeSolver;

namespace plimo::native_solver {

struct FrameInput;

// The stage's snapshots: working memory kept in the instance so no frame allocates.
struct TransitionWork {
  SolverOutput start{};      // the work output when the stage began
  SolverOutput second{};     // the second solve's
  SolverOutput reference{};  // the leg solves' reference copy
  SolverOutput before{};     // before one leg solve
  SolverOutput kept{};       // before a fall-back
};

uint32_t stage_transition_blend(NativeSolver& s, const FrameInput& in);
// Smallest height above the margin of the leg's floor constraints on the current pose (1e100 none).
double leg_floor_clearance(const NativeSolver& s, int leg);
void leg_contact_point(const NativeSolver& s, int spec, double out[3]);
// 0, 2 (target out of reach or no solve) or 3 (a joint limit broken; the leg is put back).
uint32_t leg_reach_solve(NativeSolver& s, int leg, const double target[3], const SolverOutput& start,
                         const SolverOutput& reference);
void leg_pose_transplant(NativeSolver& s, int leg, const SolverOutput& source, const SolverOutput* reference,
                         bool keep_foot);
bool leg_limit_check(const NativeSolver& s, int leg, const SolverOutput& reference);

}  // namespace plimo::native_solver

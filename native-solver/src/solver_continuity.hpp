#pragma once
// Limb continuity: with the feature switched on, each limb of the IK stage's solve is moved, along
// the three angles that keep its end where it is, toward the configuration the previous frame's
// solve and the performer's motion since then predict, as far as no contact, target, floor
// constraint or hold gets worse. The records keep what the next frame compares with.
#include <cstdint>

#include "solver_ik.hpp"
#include "solver_instance.hpp"
#include "solver_limb_chain.hpp"

namespace plimo::native_solver {

bool continuity_enabled(const NativeSolver& s);
// The frame's records before the IK stage, and their commit.
void status_continuity(NativeSolver& s, uint32_t frame_type, bool has_timestamp, double timestamp);
void continuity_commit(NativeSolver& s, uint64_t sequence);

void continuity_record_fill(NativeSolver& s);
void limb_continuity_refine(NativeSolver& s, const IkModel& model, const IkTargetBlock& block, uint8_t hold);

bool quat_conjugate_by(const double a[4], const double b[4], double out[4]);
bool limb_rotation_predict(const double previous_a[2][4], const double current_a[2][4], const double previous_b[2][4],
                           double out[2][4]);

struct LimbSearchResult {
  double best[3][4];  // root, middle and end local rotations
  double extra[6];
  double best_angles[3];
  double best_error[3];
  double start_error[3];
  uint32_t evaluations;
  uint32_t improved;
  uint32_t accepted;
  uint8_t found;
  uint8_t angles_known;
  uint8_t budget_used;
};

// Decides whether a candidate limb pose may replace the current one.
using LimbAccept = bool (*)(void* context, const LimbChainPose& pose);

// Current configuration: the three local rotations (root, middle, end), then pole and target.
struct LimbConfiguration {
  double rotations[3][4];
  double pole[3];
  double target[3];
};

bool limb_continuity_search(const LimbChain& chain, const double predicted[2][4], const LimbConfiguration& current,
                            uint32_t budget, LimbAccept accept, void* context, LimbSearchResult& out);

}  // namespace plimo::native_solver

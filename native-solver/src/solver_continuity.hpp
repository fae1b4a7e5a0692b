#pragma once
// Limb continuity: with the feature switched on, each limb of the IK stage's solve is moved, along
// the three angles that keep its end where it is, toward the configuration the previous frame's
// solve and the performer's motion since then predict, as far as no contact, target, floor
// constraint or hold gets worse.
#include <cstdint>

#include "solver_ik.hpp"
#include "solver_instance.hpp"

namespace plimo::native_solver {

void continuity_record_fill(NativeSolver& s);
void limb_continuity_refine(NativeSolver& s, const IkModel& model, const IkTargetBlock& block, uint8_t hold);

}  // namespace plimo::native_solver

#pragma once
// Field-by-field checks of the blocks that enter the solver, and the exact comparisons a process
// call uses to decide whether a block changed. A check only answers; it changes nothing.
#include <cstdint>

#include "plimo_solver.h"
#include "solver_instance.hpp"

namespace plimo::native_solver {

bool solver_frame_validate(const SolverFrame* frame, uint32_t joint_count);
bool solver_params_validate(const HumanParams* params);
bool goldilocks_block_validate(const NativeSolver* s, const GoldilocksBlock* block);
bool solver_frame_equal(const SolverFrame& a, const SolverFrame& b, uint32_t joint_count);
bool solver_params_equal(const HumanParams& a, const HumanParams& b);
bool ik_model_equal(const IkModel& a, const IkModel& b);

bool ik_model_validate(const IkModel* model);
uint32_t ik_model_invalid(const IkModel* model);
bool joint_limit_validate(const JointLimit& limit);
// The 80-byte contact settings block: u32 version 1, u32 size 80, nine doubles.
bool block80_validate(const void* block);
bool block136_validate(const NativeSolver* s, const ChainPassBlock* block);
// The 32-byte companion of the mesh-contact request.
bool block32b_validate(const void* block);

// The Goldilocks engine's settings as taken from a block.
struct GoldilocksRelationSettings {
  uint32_t id = 0;
  bool enabled = true;
  uint32_t side_mask = 0;
  double near_cm = 15.0;
  double far_cm = 40.0;
  double hysteresis_cm = 3.0;
};
struct GoldilocksRuntimeSettings {
  bool enabled = false;
  double acquire_seconds = 0.12;
  double release_seconds = 0.06;
  double max_gap_seconds = 0.25;
  double max_sample_gap_seconds = 0.1;
  double max_rate_per_second = 0.0;
  double reversal_deadband = 0.0;
  uint32_t relation_count = 0;
  GoldilocksRelationSettings relations[16];
};
void goldilocks_runtime_settings_from_block(GoldilocksRuntimeSettings* out, const GoldilocksBlock* block);
bool goldilocks_settings_check(const GoldilocksRuntimeSettings* settings);
// Side mask of a relation id: 1 left hand, 2 right hand, 3 both; 0 for an unknown id.
uint32_t goldilocks_relation_side(uint32_t id);

}  // namespace plimo::native_solver

#pragma once
// Goldilocks proximity relations: the engine that turns one frame's hand-to-partner distances
// into two arm weights moving smoothly over time, and the stage that measures the distances,
// scales the hands' position weights, re-solves the body and takes each changed arm that still
// keeps its joint limits.
#include <cstdint>

#include "solver_checks.hpp"
#include "solver_instance.hpp"
#include "solver_pipeline.hpp"

namespace plimo::native_solver {

struct SmoothAdvance {
  double x;
  bool reached;
};

// S(t) = t^2 (3 - 2t) and its inverse on [0, 1].
double smoothstep_inverse(double y);
// Moves a smoothstep parameter from a toward b at 1/T per second for dt seconds, the weight S(x)
// changing at most rate per second when rate > 0.
SmoothAdvance smooth_param_advance(double a, double b, double dt, double T, double rate);
bool goldilocks_sample_equal(const GoldilocksSample& a, const GoldilocksSample& b);
bool goldilocks_sample_check(const GoldilocksSample* sample);
bool goldilocks_tracker_check(const GoldilocksTracker* tracker);

// Mode 0 a new sample, 1 the same sample again, 2 restart, 3 a new sample on a continuation
// frame. 0 done; 1 settings, 2 sample or mode, 3 tracker refused; 4 a repeat without its sample.
// Nothing is written unless 0.
uint32_t goldilocks_step(const GoldilocksRuntimeSettings& settings, const GoldilocksSample& sample, uint32_t mode,
                         const GoldilocksTracker& previous, GoldilocksTracker* tracker, GoldilocksReport* report);

uint32_t stage_goldilocks_update(NativeSolver& s, const FrameInput& in);

}  // namespace plimo::native_solver

#pragma once
// The live limb corrections after the bone frames: the swivel of each limb's middle joint about
// its reach line toward the performer's bend, the arm reach that swings a clavicle so the elbow can
// bend like the performer's, the human limbs stage that runs both, and the two knee floor stages.
#include <cstdint>

#include "plimo_solver.h"
#include "solver_instance.hpp"

namespace plimo::native_solver {

struct LimbSwivelRequest {
  uint32_t version = 3;
  uint32_t size = 664;
  double weight = 0;
  double low = 0, high = 0;
  double preferred[3] = {};
  double source[9] = {};     // A0, A1, A2
  double character[9] = {};  // B0, B1, B2
  double fa[9] = {};
  double fb[9] = {};
  double frames[27] = {};  // R0, R1, R2
  uint32_t hinge_flag = 0;
  uint32_t reserved = 0;
  double hinge_matrix[9] = {};
  double hinge_axis[3] = {};
};
static_assert(sizeof(LimbSwivelRequest) == 664);

bool limb_swivel_state_valid(const LimbSwivelState& s);
// 0 report written (statuses 0..5), 1 refused or degenerate, 2 result out of range.
uint32_t stage_human_limb_solve(const LimbSwivelRequest* request, const LimbSwivelState* state,
                                LimbSwivelReport* report);

// Columns lateral, up and lateral x up; false when degenerate.
bool body_frame_from_points(double out[9], const double hips[3], const double neck[3], const double left[3],
                            const double right[3]);
bool knee_hinge_fix(const LimbHingeRecord& g, double p0[3], double p1[3], double p2[3], const double m[9]);

// Rewrites p1, p2, g0..g2; returns the swing applied, 0 when nothing changed.
double arm_reach_solve(double p0[3], double p1[3], double p2[3], const double p3[3], double g0[9], double g1[9],
                       double g2[9], const double s0[3], const double s1[3], const double s2[3], double w, double m);
double arm_reach_cost(double d, double c1, double l1, double l2, double alpha, double phi_s, double w, double theta);
void rotation_between(double out[9], const double a[3], const double b[3]);
void human_arm_reach(NativeSolver& s);

uint32_t stage_human_limbs(NativeSolver& s, const LimbSwivelState incoming[4]);

void stage_knee_floor(NativeSolver& s, const double controls[4]);
void stage_knee_floor_output(NativeSolver& s);
double knee_bend_angle_deg(const double p0[3], const double p1[3], const double p2[3]);

}  // namespace plimo::native_solver

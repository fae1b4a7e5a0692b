#pragma once
// Native solver inputs for tests, the benchmark and demos: valid configurations for every layout
// built from a plain human figure (no character file involved), and body-23 capture frames made by
// forward kinematics over the configuration's performer offsets, so every joint sits exactly where
// the solver's joint test expects it.
#include <cstdint>
#include <string>
#include <vector>

#include "plimo_solver.h"

namespace plimo::testsupport {

struct SolverFigure {
  double performer_hip_cm = 100.0;  // the performer's hip height
  double character_hip_cm = 95.0;   // the character's hip height
  double scale = 1.0;               // the configuration's scale, 0.25..3
  bool turned = false;              // basis and bind records turned instead of identity
};

// Joint ids and parent indexes of the layout the flags give (0..15); returns the joint count.
uint32_t solver_layout(uint32_t flags, int32_t ids[SOLVER_MAX_JOINTS], int32_t parents[SOLVER_MAX_JOINTS]);

SolverConfig solver_config(uint32_t layout_flags, const SolverFigure& figure = {});

// A frame block with the controls' defaults: every position and rotation weight 100 %, only the
// feet pull; flags 4 | 16 (the retarget steps and the limb roll guard).
SolverFrame solver_frame_block(uint64_t frame_id, uint32_t flags = 20);

enum class Motion { stand, walk, kneel, reach, arms_crossed };
const char* motion_name(Motion m);
bool motion_from_name(const std::string& name, Motion& out);

struct Body23Frame {
  double positions[69] = {};    // millimetres, capture axes (z up)
  double quaternions[92] = {};  // x, y, z, w, relative to the parent joint
  int32_t valid[23] = {};
  double timestamp = 0.0;
};

// Local rotations (row-major, solver axes: y up) and the root position (cm) of the performer.
void motion_pose(Motion m, double t, double rotations[23][9], double root_cm[3], double performer_hip_cm);

// One capture frame of the motion at time t for the configuration's performer.
Body23Frame body23_frame(const SolverConfig& config, Motion m, double t);
// Frames at rate_hz from time start on.
std::vector<Body23Frame> body23_motion(const SolverConfig& config, Motion m, int frames, double rate_hz,
                                       double start = 0.0);
// A capture frame from any local rotations (solver axes) and root (cm).
Body23Frame body23_from_pose(const SolverConfig& config, const double rotations[23][9], const double root_cm[3]);

}  // namespace plimo::testsupport

#pragma once
// The frame path: the process calls' entry, the per-frame pipeline with its commit, and the
// body-23 input preparation. Everything here runs with the instance locked.
#include <cstdint>

#include "plimo_solver.h"
#include "solver_instance.hpp"

namespace plimo::native_solver {

// What the stages are given besides the instance.
struct FrameInput {
  uint32_t type = 0;
  bool has_timestamp = false;
  double timestamp = 0.0;
  double root[3] = {};
  double rotations[207] = {};
  double carried[6] = {};
  LimbSwivelState limbs[4] = {};
};

// The body retarget of the frame with the given 99 channel values, and the bone frames after it.
uint32_t stage_body_retarget(NativeSolver& s, const FrameInput& f, const double* channels);
bool stage_bone_frames(NativeSolver& s);

// Blocks of one process call; null where the call gives none.
struct ProcessBlocks {
  const IkModelBlock* model = nullptr;
  const MeshContactBlock* mesh_contact = nullptr;
  const MeshContactOptions* mesh_contact_options = nullptr;
  const ContactTrackBlock* contact_track = nullptr;
  const ContactTrackOptions* contact_track_options = nullptr;
  const ReferenceStateBlock* reference_state = nullptr;
  const ChainPassBlock* chain_pass = nullptr;
  const GoldilocksBlock* goldilocks = nullptr;
};

uint32_t solver_process_frame(NativeSolver& s, const SolverFrame* frame, const HumanParams* params,
                              const ProcessBlocks& blocks, SolverOutput* out);
uint32_t solver_frame_solve(NativeSolver& s, uint64_t sequence, const double* root, const double* rotations,
                            uint32_t frame_type, SolverOutput* out, const double* timestamp);
uint32_t solver_solve_body23(NativeSolver& s, uint64_t sequence, const double* positions, const double* quaternions,
                             const int32_t* valid, uint32_t frame_type, SolverOutput* out, const double* timestamp);
// The capture's axes (millimetres, z up) into the solver's (centimetres, y up): A M A with
// A = [[-1, 0, 0], [0, 0, 1], [0, 1, 0]], and the root (x, y, z) -> (-x, z, y) / 10 * scale.
void capture_to_solver_axes(const double m[9], double out[9]);
void capture_root_to_solver(const double root[3], double scale, double out[3]);
void pose_block_from_output(const SolverOutput& output, PoseBlock& out);

bool solver_pose_prepare(const NativeSolver& s, const double* positions, const double* quaternions,
                         const int32_t* valid, double rotations[207]);
bool input_gap_filter(const NativeSolver& s, const double* positions, const double* quaternions, const int32_t* valid,
                      uint32_t frame_type, const double* timestamp, InputFilterState* start, InputFilterState* next,
                      FilteredPose* out);

}  // namespace plimo::native_solver

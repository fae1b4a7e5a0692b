#pragma once
// The mesh contact stage: keeps each hand's sample points out of the contact surface by a small,
// decaying and smoothed hand offset within the arm's reach, and re-places the elbow.
#include <cstdint>

struct NativeSolver;

namespace plimo::native_solver {

// Per arm (left, right), in centimetres.
struct MeshContactState {
  double raw[2][3] = {};
  double smoothed[2][3] = {};
  double velocity[2][3] = {};
  double clearance[2] = {};
  double shrink[2] = {};
};

// 0; 1 when a mesh, an arm joint or a vertex list is missing; a mesh operation's status (a failed
// clearance query included); 2 when a joint record leaves range.
uint32_t stage_mesh_contact(NativeSolver& s, uint32_t type, bool has_timestamp, double timestamp);

}  // namespace plimo::native_solver

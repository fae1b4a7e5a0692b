#pragma once
// For the library's own tests only: make mesh allocations fail, watch what they ask for, and set
// a mesh's pose number.
#include <cstddef>
#include <cstdint>

#include "solver_mesh.hpp"

namespace plimo::native_solver::testing {

// The allocation this many mesh allocations from now fails (0: the next one); -1 fails none.
void mesh_fail_allocation_after(int64_t count);
// Bytes and calls the mesh allocations asked for since the last reset (also those that failed).
void mesh_allocation_tally_reset();
size_t mesh_allocation_bytes();
size_t mesh_allocation_calls();

// While set, every mesh_query refuses with 1.
void mesh_fail_queries(bool fail);

inline void mesh_set_pose_number(SolverMesh* mesh, uint64_t pose_number) { mesh->pose_number = pose_number; }

}  // namespace plimo::native_solver::testing

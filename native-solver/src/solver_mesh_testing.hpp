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

// Triangle flags are all 1 from creation on; the contact rules' group masks need others.
inline void mesh_set_triangle_flags(SolverMesh* mesh, const uint32_t* flags) {
  for (uint32_t t = 0; t < mesh->triangle_count; ++t) mesh->triangle_flags[t] = flags[t];
}

inline void mesh_set_pose_number(SolverMesh* mesh, uint64_t pose_number) { mesh->pose_number = pose_number; }

}  // namespace plimo::native_solver::testing

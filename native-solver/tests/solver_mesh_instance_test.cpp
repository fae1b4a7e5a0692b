// Contact meshes handed to a solver instance: its own copies, the checks on bones, root and vertex
// count, and a failed copy that leaves the instance as it was.
#include <gtest/gtest.h>

#include <vector>

#include "plimo_solver.h"
#include "solver_fixture.hpp"
#include "solver_instance.hpp"
#include "solver_mesh.hpp"
#include "solver_mesh_fixture.hpp"
#include "solver_mesh_testing.hpp"
#include "testing.hpp"

namespace {

using namespace plimo::native_solver;
namespace t = plimo::native_solver::test;

struct Owned {
  SolverMesh* mesh = nullptr;
  explicit Owned(const t::MeshBuild& b) {
    const MeshDesc d = b.desc();
    EXPECT_EQ(mesh_create(&d, &mesh), 0u);
  }
  ~Owned() { mesh_free(mesh); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

TEST(SolverMeshInstance, InstallsCopiesThatOutliveTheCallersMeshes) {
  const SolverConfig config = t::make_config();
  auto solver = t::make_solver(config);
  ASSERT_TRUE(solver);
  const uint32_t joints = config.jointCount;
  const t::MeshBuild body = t::sphere_body(joints, 3, 4);
  const uint32_t list_a[3] = {0, 5, 9};
  const uint32_t list_b[1] = {17};
  {
    Owned a(body), b(body);
    const uint32_t v = a.mesh->vertex_count;
    EXPECT_EQ(solver_enable_feature(solver.get(), 1), 1u);
    EXPECT_EQ(solver_set_meshes(solver.get(), a.mesh, b.mesh, v + 1, list_a, 3, list_b, 1), 1u);
    ASSERT_EQ(solver_set_meshes(solver.get(), a.mesh, b.mesh, v, list_a, 3, list_b, 1), 0u);
    EXPECT_EQ(solver_enable_feature(solver.get(), 1), 0u);
  }
  // The caller's meshes are gone; the instance's copies are its own and start unposed.
  plimo::native_solver::testing::read_records(solver.get(), [&](const NativeSolver& s) {
    EXPECT_NE(s.contact_meshes.mesh_a, nullptr);
    EXPECT_EQ(s.contact_meshes.mesh_a->pose_number, 0u);
    EXPECT_EQ(s.contact_meshes.list_a, std::vector<uint32_t>(list_a, list_a + 3));
    EXPECT_EQ(s.contact_meshes.list_b, std::vector<uint32_t>(list_b, list_b + 1));
    EXPECT_EQ(s.contact_meshes.vertex_buffer.size(), 3u * s.contact_meshes.vertex_count);
    return 0;
  });

  // Another bone count or root bone is refused, and so is a copy that runs out of memory; the
  // installed meshes stay.
  SolverMesh* installed = plimo::native_solver::testing::read_records(
      solver.get(), [](const NativeSolver& s) { return s.contact_meshes.mesh_a; });
  Owned fewer(t::sphere_body(joints - 1, 3, 4));
  Owned good(body);
  const uint32_t v = good.mesh->vertex_count;
  EXPECT_EQ(solver_set_meshes(solver.get(), fewer.mesh, good.mesh, fewer.mesh->vertex_count, list_a, 3, list_b, 1), 1u);
  t::MeshBuild rooted = body;
  rooted.root = 1;
  Owned other_root(rooted);
  EXPECT_EQ(solver_set_meshes(solver.get(), good.mesh, other_root.mesh, v, list_a, 3, list_b, 1), 1u);
  for (int64_t n : {0, 3, 16, 20}) {
    plimo::native_solver::testing::mesh_fail_allocation_after(n);
    const uint32_t status = solver_set_meshes(solver.get(), good.mesh, good.mesh, v, list_a, 3, list_b, 1);
    plimo::native_solver::testing::mesh_fail_allocation_after(-1);
    EXPECT_EQ(status, 2u) << n;
  }
  EXPECT_EQ(plimo::native_solver::testing::read_records(solver.get(),
                                                        [](const NativeSolver& s) { return s.contact_meshes.mesh_a; }),
            installed);
}

}  // namespace

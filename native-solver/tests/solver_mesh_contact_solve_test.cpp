// The mesh-contact solve: a hand-side triangle pushed through a wall on the root is driven back out
// by the rows the solve builds, checked on an independently skinned copy of the final pose (each
// row's points apart by the required separation) and by CGAL's self-intersection test (no pair of
// the rule's groups intersects); the result codes of disabled settings, switched-off rules,
// ambiguous pairs and an exhausted iteration count; and the separation of two triangles along a
// direction against hand-computed cases.
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Simple_cartesian.h>
#include <CGAL/Surface_mesh.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <memory>
#include <vector>

#include "solver_contact.hpp"
#include "solver_contact_fixture.hpp"
#include "solver_ik_fixture.hpp"
#include "solver_mesh_testing.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;

namespace {

// Three joints up +y (0, 10, 20). Triangle 0 (flag 1) on joint 2 straddles the wall x = 0;
// triangles 1 and 2 (flag 2) on joint 0 make the wall.
struct Scene {
  t::MeshBuild build;
  SolverMesh* mesh = nullptr;
  ns::MeshContactSolveState* state = nullptr;
  IkModel model = t::ik_base_model(3);
  MeshContactSettings settings = t::contact_settings(1, 1);

  explicit Scene(uint32_t flags_hand = 1, uint32_t flags_wall = 2) {
    build.bones = {0, 0, 0, 0, 10, 0, 0, 20, 0};
    build.begin_group();
    const double a[3][3] = {{-0.5, 19.5, -0.5}, {0.2, 20.5, 0.0}, {-0.5, 20.0, 0.5}};
    build.add_triangle(build.add_vertex(a[0], 2), build.add_vertex(a[1], 2), build.add_vertex(a[2], 2));
    build.end_group();
    build.begin_group();
    const double w[4][3] = {{0, 10, -10}, {0, 30, -10}, {0, 30, 10}, {0, 10, 10}};
    uint32_t v[4];
    for (int i = 0; i < 4; ++i) v[i] = build.add_vertex(w[i], 0);
    build.add_triangle(v[0], v[1], v[2]);
    build.add_triangle(v[0], v[2], v[3]);
    build.end_group();
    const MeshDesc d = build.desc();
    if (mesh_create(&d, &mesh) != 0) std::abort();
    const uint32_t flags[3] = {flags_hand, flags_wall, flags_wall};
    ns::testing::mesh_set_triangle_flags(mesh, flags);
    if (ns::mesh_contact_state_build(mesh, 3, 256, &state) != 0) std::abort();
    settings.rules[0] = t::contact_rule(1, 2);
    settings.rules[0].direction[2] = 0;
    settings.rules[0].direction[0] = 1;  // the hand side stays at +x of the wall
    settings.margin = 0.1;
    settings.maxSolves = 8;
  }
  ~Scene() {
    ns::mesh_contact_state_free(state);
    mesh_free(mesh);
  }

  // The mesh's vertices skinned by Eigen for the solved pose.
  std::vector<Eigen::Vector3d> skin(const ns::IkReport& r) const {
    std::vector<Eigen::Vector3d> out;
    for (const MeshVertex& v : build.vertices) {
      const int b = v.bones[0];
      const Eigen::Quaterniond q(r.world_rot[b][3], r.world_rot[b][0], r.world_rot[b][1], r.world_rot[b][2]);
      const Eigen::Vector3d local(v.local[0][0], v.local[0][1], v.local[0][2]);
      out.push_back(Eigen::Vector3d(r.world_pos[b][0], r.world_pos[b][1], r.world_pos[b][2]) + q * local);
    }
    return out;
  }
  Eigen::Vector3d sample(const std::vector<Eigen::Vector3d>& p, uint32_t triangle, const double w[3]) const {
    Eigen::Vector3d s = Eigen::Vector3d::Zero();
    for (int k = 0; k < 3; ++k) s += w[k] * p[build.triangles[3 * triangle + k]];
    return s;
  }
};

TEST(MeshContactSolve, PushesTheHandOutOfTheWall) {
  Scene scene;
  ns::IkReport solved{};
  ns::MeshContactResult result{};
  ns::MeshContactSummary summary{};
  ASSERT_EQ(ns::mesh_contact_solve_with(scene.state, &scene.model, &scene.settings, nullptr, nullptr, 16, &solved,
                                        &result, &summary),
            0u);
  ASSERT_EQ(result.code, 0u) << result.violations << " " << result.skipped << " " << result.max_violation;
  EXPECT_EQ(result.two, 2u);
  EXPECT_EQ(result.converged, 1u);
  EXPECT_GE(result.solves, 1u);
  EXPECT_GE(result.rows, 1u);
  EXPECT_EQ(summary.pose_given, 0u);
  EXPECT_EQ(summary.swept_queries, 0u);
  // Every row's points, on an independently skinned copy, are apart along the rule's direction.
  const auto p = scene.skin(solved);
  const MeshContactRule& rule = scene.settings.rules[0];
  for (uint32_t i = 0; i < std::min<uint32_t>(result.rows, 16); ++i) {
    const ns::ContactRowHeader& h = result.headers[i];
    EXPECT_EQ(h.triangle_a, 0u);
    EXPECT_EQ(h.rule, 0u);
    const Eigen::Vector3d d = scene.sample(p, h.triangle_a, h.weights_a) - scene.sample(p, h.triangle_b, h.weights_b);
    EXPECT_GE(d.x(), rule.offset - rule.tolerance - 1e-9) << i;
  }
  // The hand's triangle no longer meets the wall (CGAL on the same skinned copy).
  using Kernel = CGAL::Simple_cartesian<double>;
  using Mesh = CGAL::Surface_mesh<Kernel::Point_3>;
  Mesh cg;
  std::vector<Mesh::Vertex_index> vs;
  for (const auto& v : p) vs.push_back(cg.add_vertex(Kernel::Point_3(v.x(), v.y(), v.z())));
  for (uint32_t f = 0; f < scene.build.triangle_count(); ++f)
    cg.add_face(vs[scene.build.triangles[3 * f]], vs[scene.build.triangles[3 * f + 1]],
                vs[scene.build.triangles[3 * f + 2]]);
  std::vector<std::pair<Mesh::Face_index, Mesh::Face_index>> pairs;
  CGAL::Polygon_mesh_processing::self_intersections(cg, std::back_inserter(pairs));
  for (const auto& [a, b] : pairs) EXPECT_FALSE(a.idx() == 0 || b.idx() == 0) << a.idx() << " " << b.idx();
  // Before the solve the triangles did intersect.
  ns::IkReport rest{};
  rest.joint_count = 3;
  for (int j = 0; j < 3; ++j) {
    rest.world_pos[j][1] = 10.0 * j;
    rest.world_rot[j][3] = 1;
  }
  const auto q = scene.skin(rest);
  Mesh before;
  std::vector<Mesh::Vertex_index> vb;
  for (const auto& v : q) vb.push_back(before.add_vertex(Kernel::Point_3(v.x(), v.y(), v.z())));
  for (uint32_t f = 0; f < scene.build.triangle_count(); ++f)
    before.add_face(vb[scene.build.triangles[3 * f]], vb[scene.build.triangles[3 * f + 1]],
                    vb[scene.build.triangles[3 * f + 2]]);
  pairs.clear();
  CGAL::Polygon_mesh_processing::self_intersections(before, std::back_inserter(pairs));
  EXPECT_FALSE(pairs.empty());
}

TEST(MeshContactSolve, ResultCodes) {
  ns::IkReport solved{};
  ns::MeshContactResult result{};
  {
    Scene scene;
    scene.settings.enabled = 0;
    ASSERT_EQ(ns::mesh_contact_solve_default(scene.state, &scene.model, &scene.settings, nullptr, &solved, &result),
              0u);
    EXPECT_EQ(result.code, 1u);
    EXPECT_EQ(result.queries, 0u);
    EXPECT_EQ(result.solves, 0u);
  }
  {
    Scene scene;
    scene.settings.rules[0].weight = 0;
    ASSERT_EQ(ns::mesh_contact_solve_default(scene.state, &scene.model, &scene.settings, nullptr, &solved, &result),
              0u);
    EXPECT_EQ(result.queries, 0u);
    EXPECT_EQ(result.code, 0u);
  }
  {
    Scene scene(3, 3);  // either triangle could take either side
    ASSERT_EQ(ns::mesh_contact_solve_default(scene.state, &scene.model, &scene.settings, nullptr, &solved, &result),
              0u);
    EXPECT_EQ(result.code, 5u);
    EXPECT_GT(result.skipped, 0u);
    EXPECT_EQ(result.rows, 0u);
  }
  {
    Scene scene;
    scene.settings.maxSolves = 1;
    scene.settings.rules[0].offset = 30;  // more than a turn of the arm can give
    ASSERT_EQ(ns::mesh_contact_solve_default(scene.state, &scene.model, &scene.settings, nullptr, &solved, &result),
              0u);
    EXPECT_EQ(result.code, 2u);
    EXPECT_EQ(result.solves, 1u);
    EXPECT_GT(result.violations, 0u);
  }
  {
    Scene scene;
    scene.settings.maxPairs = 1;  // two wall triangles meet the hand: the item capacity is reached
    ASSERT_EQ(ns::mesh_contact_solve_default(scene.state, &scene.model, &scene.settings, nullptr, &solved, &result),
              0u);
    EXPECT_EQ(result.code, 3u);
    EXPECT_EQ(result.capacity_reached, 1u);
  }
  Scene scene;
  IkModel other = t::ik_base_model(4);
  EXPECT_EQ(ns::mesh_contact_solve_default(scene.state, &other, &scene.settings, nullptr, &solved, &result), 1u);
  ns::MeshContactSummary summary{};
  EXPECT_EQ(ns::mesh_contact_solve_with(scene.state, &scene.model, &scene.settings, nullptr, nullptr, 0, &solved,
                                        &result, &summary),
            1u);
  PoseBlock pose{};
  pose.version = 1;
  pose.size = sizeof pose;
  pose.jointCount = 3;
  EXPECT_EQ(ns::mesh_contact_solve_with(scene.state, &scene.model, &scene.settings, nullptr, &pose, 16, &solved,
                                        &result, &summary),
            1u);  // zero quaternions
}

TEST(MeshContactSolve, TargetModeEvaluatesAGivenPose) {
  Scene scene;
  const double root[3] = {0, 0, 0};
  double rest[25][4] = {};
  for (auto& q : rest) q[3] = 1;
  ns::IkReport solved{};
  ns::MeshContactResult result{};
  ns::MeshContactSummary summary{};
  ns::IkHoldOut hold{};
  // The rest pose: the hand's triangle is in the wall; the pass makes its rows and the pose is
  // measured against them, not solved.
  ASSERT_EQ(ns::mesh_contact_solve_targets(scene.state, &scene.model, root, rest, &scene.settings, nullptr, nullptr, 16,
                                           nullptr, nullptr, 0, &solved, &result, &summary, nullptr, false, &hold),
            0u);
  EXPECT_EQ(result.code, 2u);
  EXPECT_GE(result.rows, 1u);
  EXPECT_EQ(result.solves, 0u);
  EXPECT_NEAR(solved.world_pos[2][0], 0.0, 1e-12);
  EXPECT_GT(result.report.shortfall[0], 0.5);
  // Joint 1 turned so the hand clears the wall: no row, nothing violated.
  double turned[25][4] = {};
  for (auto& q : turned) q[3] = 1;
  turned[1][2] = std::sin(-0.05);
  turned[1][3] = std::cos(-0.05);
  ASSERT_EQ(ns::mesh_contact_solve_targets(scene.state, &scene.model, root, turned, &scene.settings, nullptr, nullptr,
                                           16, nullptr, nullptr, 0, &solved, &result, &summary, nullptr, false, &hold),
            0u);
  EXPECT_EQ(result.violations, 0u);
  EXPECT_EQ(result.code, 0u);
  // Extra rows must be what the mesh makes of their headers; mark 4 goes with an enabled line.
  ns::ContactRowHeader h{};
  h.triangle_a = 0;
  h.triangle_b = 1;
  h.rule = 0;
  h.mark = ns::row_held;
  for (int k = 0; k < 3; ++k) h.weights_a[k] = h.weights_b[k] = 1.0 / 3;
  h.weights_a[2] = h.weights_b[2] = 1.0 - 2.0 / 3;
  ns::ContactRow row{};
  ASSERT_EQ(ns::contact_point_spec(scene.state->mesh, 0, h.weights_a, row.a), 0u);
  ASSERT_EQ(ns::contact_point_spec(scene.state->mesh, 1, h.weights_b, row.b), 0u);
  row.direction[0] = 1;
  row.distance = 0.3;
  row.tolerance = 0.01;
  row.weight = 1;
  const auto run = [&](const ns::ContactRow& r, const ns::ContactRowHeader& hh, const ns::IkLineRecord* line) {
    return ns::mesh_contact_solve_targets(scene.state, &scene.model, root, turned, &scene.settings, nullptr, nullptr,
                                          16, &r, &hh, 1, &solved, &result, &summary, line, false, &hold);
  };
  EXPECT_EQ(run(row, h, nullptr), 0u);
  EXPECT_EQ(result.rows, 1u);
  ns::ContactRow changed = row;
  changed.a.weights[0] += 1e-12;
  EXPECT_EQ(run(changed, h, nullptr), 1u);
  ns::ContactRowHeader flagged = h;
  flagged.mark = ns::row_flagged;
  EXPECT_EQ(run(row, flagged, nullptr), 1u);
  const ns::IkLineRecord line{1, 0, {0, 20, 0}};
  ns::ContactRow on_line = row;
  on_line.distance = 0;  // a line target measures its distance from the line
  EXPECT_EQ(run(on_line, flagged, &line), 0u);
  EXPECT_EQ(run(on_line, h, &line), 1u);
  ns::ContactRowHeader reversed = h;
  std::swap(reversed.triangle_a, reversed.triangle_b);
  EXPECT_EQ(run(row, reversed, nullptr), 1u);
  MeshContactSettings off = scene.settings;
  off.enabled = 0;
  EXPECT_EQ(ns::mesh_contact_solve_targets(scene.state, &scene.model, root, turned, &off, nullptr, nullptr, 16, &row,
                                           &h, 1, &solved, &result, &summary, nullptr, false, &hold),
            1u);
  IkModel still = scene.model;
  still.fullBodyMode = 0;
  EXPECT_EQ(ns::mesh_contact_solve_targets(scene.state, &still, root, turned, &scene.settings, nullptr, nullptr, 16,
                                           nullptr, nullptr, 0, &solved, &result, &summary, nullptr, false, &hold),
            1u);
}

TEST(MeshContactSolve, TrianglePairSeparationAlong) {
  const double d[3] = {0, 0, 1};
  // A above B by 2 along z, overlapping seen along z: the smallest separation is 2 at any overlap.
  const double A[3][3] = {{0, 0, 2}, {2, 0, 2}, {0, 2, 2}};
  const double B[3][3] = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}};
  auto r = ns::triangle_pair_separation_along(A, B, d);
  ASSERT_TRUE(r.valid);
  EXPECT_DOUBLE_EQ(r.separation, 2.0);
  // Tilted A: its lowest overlapping point (corner 0 at z 1) gives the smallest separation.
  const double At[3][3] = {{0, 0, 1}, {2, 0, 3}, {0, 2, 3}};
  r = ns::triangle_pair_separation_along(At, B, d);
  ASSERT_TRUE(r.valid);
  EXPECT_NEAR(r.separation, 1.0, 1e-12);
  EXPECT_NEAR(r.weights_a[0], 1.0, 1e-12);
  // Crossing edges: A's edge over B's at a point inside both.
  const double Ac[3][3] = {{-1, 0.5, 1}, {3, 0.5, 1}, {1, 5, 1}};
  r = ns::triangle_pair_separation_along(Ac, B, d);
  ASSERT_TRUE(r.valid);
  EXPECT_NEAR(r.separation, 1.0, 1e-12);
  // Projections that do not overlap: no candidate.
  const double Af[3][3] = {{10, 10, 1}, {12, 10, 1}, {10, 12, 1}};
  EXPECT_FALSE(ns::triangle_pair_separation_along(Af, B, d).valid);
  // Edge-on along d: invalid.
  const double Ae[3][3] = {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}};
  EXPECT_FALSE(ns::triangle_pair_separation_along(Ae, B, d).valid);
  double w[3];
  const double p[3] = {0.5, 0.5, 7};
  ASSERT_TRUE(ns::triangle_project_along(p, B, d, 4.0, w));
  EXPECT_NEAR(w[0], 0.5, 1e-12);
  EXPECT_NEAR(w[1], 0.25, 1e-12);
  EXPECT_NEAR(w[2], 0.25, 1e-12);
  const double outside[3] = {3, 3, 0};
  EXPECT_FALSE(ns::triangle_project_along(outside, B, d, 4.0, w));
}

}  // namespace

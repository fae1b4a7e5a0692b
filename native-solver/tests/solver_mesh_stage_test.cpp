// The mesh contact stage in solved frames: a hand that reaches into the body surface is pushed
// back out and keeps its clearance frame after frame, the elbow keeps both segment lengths, the
// feature switched off leaves the pose alone, and a failed clearance query fails the frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "plimo/testsupport/alloc_count.hpp"
#include "plimo/testsupport/solver_motion.hpp"
#include "plimo_solver.h"
#include "solver_fixture.hpp"
#include "solver_instance.hpp"
#include "solver_math.hpp"
#include "solver_mesh.hpp"
#include "solver_mesh_fixture.hpp"
#include "solver_mesh_testing.hpp"
#include "testing.hpp"

namespace {

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;
namespace ts = plimo::testsupport;

double dist(const double* a, const double* b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

struct Scene {
  SolverConfig config = ts::solver_config(0);
  t::SolverPtr solver = t::make_solver(config);
  ts::Body23Frame frame;
  SolverOutput first{};  // the pose without contact
  int upper = -1, lower = -1, hand = -1;
  SolverMesh* sample = nullptr;
  SolverMesh* surface = nullptr;
  std::vector<uint32_t> left, right;
  uint64_t sequence = 0;

  explicit Scene(uint32_t flags = 20, double depth = 2.0) {
    EXPECT_TRUE(solver);
    const SolverFrame f = ts::solver_frame_block(1, flags);
    const HumanParams p = t::make_params(1);
    EXPECT_EQ(solver_process_basic(solver.get(), &f, &p, &first), 0u);
    frame = ts::body23_motion(config, ts::Motion::reach, 1, 30.0)[0];
    EXPECT_EQ(solve(0, &first), 0u);
    ns::testing::read_records(solver.get(), [&](const NativeSolver& s) {
      upper = ns::layout_index_of(s, 24);
      lower = ns::layout_index_of(s, 25);
      hand = ns::layout_index_of(s, 26);
      return 0;
    });
    build_meshes(depth);
  }
  ~Scene() {
    mesh_free(sample);
    mesh_free(surface);
  }

  uint32_t solve(uint32_t type, SolverOutput* out, double timestamp = -1.0) {
    const double* ts = timestamp >= 0 ? &timestamp : nullptr;
    return ns::testing::solve_body23(solver.get(), ++sequence, frame.positions, frame.quaternions, frame.valid, type,
                                     out, ts);
  }

  // The sample mesh: a small cloud around each hand, rigid on the hand; the surface: a closed
  // sphere on the hips whose outside faces out, reaching `depth` cm past the left hand's samples.
  void build_meshes(double depth) {
    const uint32_t joints = config.jointCount;
    t::MeshBuild samples;
    samples.bones.assign(&first.jointPositions[0][0], &first.jointPositions[0][0] + 3 * joints);
    samples.begin_group();
    for (int side = 0; side < 2; ++side) {
      const int h = side == 0 ? hand : hand_right();
      const double* q = first.jointRecords[h].worldRotation;
      const double inverse[4] = {-q[0], -q[1], -q[2], q[3]};
      for (int k = 0; k < 12; ++k) {
        const double d[3] = {0.8 * std::cos(k * 0.5), 0.8 * std::sin(k * 0.5), 0.3 * (k % 3 - 1)};
        double local[3];
        ns::quat_rotate_vec(local, inverse, d);
        MeshVertex v{};
        v.bones[0] = h;
        v.weights[0] = 1.0;
        std::copy_n(local, 3, v.local[0]);
        samples.vertices.push_back(v);
        (side == 0 ? left : right).push_back(static_cast<uint32_t>(samples.vertices.size() - 1));
      }
    }
    for (uint32_t k = 0; k + 2 < samples.vertices.size(); k += 3) samples.add_triangle(k, k + 1, k + 2);
    samples.end_group();
    const MeshDesc sd = samples.desc();
    EXPECT_EQ(mesh_create(&sd, &sample), 0u);

    // Posed samples of the left hand, their centre, and the sphere placed to swallow `depth` cm.
    std::vector<double> at(3 * left.size());
    double rot[SOLVER_MAX_JOINTS][4];
    for (uint32_t j = 0; j < joints; ++j) std::copy_n(first.jointRecords[j].worldRotation, 4, rot[j]);
    EXPECT_EQ(ns::mesh_skin_vertices(sample, joints, &first.jointPositions[0][0], &rot[0][0], left.data(),
                                     static_cast<uint32_t>(left.size()), at.data()),
              0u);
    double lowest = 1e300;
    for (size_t i = 0; i < left.size(); ++i) lowest = std::min(lowest, at[3 * i + 1]);
    const double radius = 40.0;
    const double* ph = first.jointPositions[hand];
    const double center[3] = {ph[0], lowest - radius + depth, ph[2]};
    t::MeshBuild body;
    body.bones = samples.bones;
    body.add_sphere(center, radius, 48, 64, 0);
    for (size_t k = 0; k < body.triangles.size(); k += 3) std::swap(body.triangles[k + 1], body.triangles[k + 2]);
    const MeshDesc bd = body.desc();
    EXPECT_EQ(mesh_create(&bd, &surface), 0u);
  }

  int hand_right() const {
    return ns::testing::read_records(solver.get(), [](const NativeSolver& s) { return ns::layout_index_of(s, 31); });
  }

  uint32_t install() {
    return solver_set_meshes(solver.get(), sample, surface, sample->vertex_count, left.data(),
                             static_cast<uint32_t>(left.size()), right.data(), static_cast<uint32_t>(right.size()));
  }

  // Smallest signed distance of the left hand's samples from the surface, in the output's pose.
  double clearance(const SolverOutput& out) const {
    const uint32_t joints = config.jointCount;
    double rot[SOLVER_MAX_JOINTS][4];
    for (uint32_t j = 0; j < joints; ++j) std::copy_n(out.jointRecords[j].worldRotation, 4, rot[j]);
    SolverMesh* posed = nullptr;
    EXPECT_EQ(ns::mesh_clone_checked(surface, joints, 0, &posed), 0u);
    MeshPoseResult r{};
    EXPECT_EQ(mesh_pose(posed, joints, &out.jointPositions[0][0], &rot[0][0], &r), 0u);
    std::vector<double> at(3 * left.size());
    EXPECT_EQ(ns::mesh_skin_vertices(sample, joints, &out.jointPositions[0][0], &rot[0][0], left.data(),
                                     static_cast<uint32_t>(left.size()), at.data()),
              0u);
    std::vector<MeshQueryHit> hits(left.size());
    EXPECT_EQ(mesh_query(posed, -1, at.data(), static_cast<uint32_t>(left.size()), 1e6, hits.data()), 0u);
    double best = 1e6;
    for (size_t i = 0; i < left.size(); ++i) {
      double side = 0;
      for (int a = 0; a < 3; ++a) side += (at[3 * i + a] - hits[i].point[a]) * hits[i].normal[a];
      best = std::min(best, side < 0 ? -hits[i].distance : hits[i].distance);
    }
    mesh_free(posed);
    return best;
  }
};

TEST(SolverMeshStage, AHandInsideTheBodyIsPushedOutAndKeepsItsClearance) {
  Scene scene;
  EXPECT_NEAR(scene.clearance(scene.first), -2.0, 0.05);
  ASSERT_EQ(scene.install(), 0u);
  ASSERT_EQ(solver_enable_feature(scene.solver.get(), 1), 0u);
  SolverOutput out{};
  ASSERT_EQ(scene.solve(0, &out, 0.0), 0u);
  // The first frame: the spring moves the hand part of the way, then the hand is pushed out until
  // it penetrates by at most 0.5 cm.
  const double c1 = scene.clearance(out);
  EXPECT_GE(c1, -0.5 - 1e-3);
  EXPECT_LT(c1, 0.0);
  const double* pe = out.jointPositions[scene.upper];
  EXPECT_NEAR(dist(out.jointPositions[scene.lower], pe),
              dist(scene.first.jointPositions[scene.lower], scene.first.jointPositions[scene.upper]), 1e-9);
  EXPECT_NEAR(dist(out.jointPositions[scene.hand], out.jointPositions[scene.lower]),
              dist(scene.first.jointPositions[scene.hand], scene.first.jointPositions[scene.lower]), 1e-9);
  // The right hand is nowhere near: untouched.
  const int rh = scene.hand_right();
  for (int a = 0; a < 3; ++a) EXPECT_EQ(out.jointPositions[rh][a], scene.first.jointPositions[rh][a]);

  // Replayed at 60 Hz with the hand still pushing in: the clearance reached is kept.
  double c = c1;
  for (int i = 1; i <= 40; ++i) {
    ASSERT_EQ(scene.solve(0, &out, i / 60.0), 0u);
    const double next = scene.clearance(out);
    EXPECT_GE(next, -0.5 - 1e-3) << i;
    c = next;
  }
  EXPECT_GE(c, -0.01);
}

TEST(SolverMeshStage, SwitchedOffOrFrameFlagClearLeavesThePose) {
  for (int variant = 0; variant < 2; ++variant) {
    Scene scene(variant == 0 ? 20u : 16u);
    ASSERT_EQ(scene.install(), 0u);
    if (variant == 1) {
      ASSERT_EQ(solver_enable_feature(scene.solver.get(), 1), 0u);
    }
    SolverOutput out{};
    ASSERT_EQ(scene.solve(0, &out, 0.0), 0u);
    EXPECT_EQ(0, std::memcmp(out.jointPositions, scene.first.jointPositions, sizeof out.jointPositions)) << variant;
    ns::testing::read_records(scene.solver.get(), [](const NativeSolver& s) {
      const ns::MeshContactState zero{};
      EXPECT_EQ(0, std::memcmp(&s.mesh_contact_records.last, &zero, sizeof zero));
      return 0;
    });
  }
}

TEST(SolverMeshStage, AFailedClearanceQueryFailsTheFrame) {
  Scene scene;
  ASSERT_EQ(scene.install(), 0u);
  ASSERT_EQ(solver_enable_feature(scene.solver.get(), 1), 0u);
  SolverOutput out{};
  out.version = 77;
  ns::testing::mesh_fail_queries(true);
  const uint32_t status = scene.solve(0, &out, 0.0);
  ns::testing::mesh_fail_queries(false);
  // Counting the failed query as free room would leave the hand inside the body unnoticed.
  EXPECT_EQ(status, 1u);
  EXPECT_EQ(out.version, 77u);
  ASSERT_EQ(scene.solve(0, &out, 0.0), 0u);
  EXPECT_GE(scene.clearance(out), -0.5 - 1e-3);
}

TEST(SolverMeshStage, SolvedFramesAllocateNothing) {
  PLIMO_REQUIRE_ALLOCATION_COUNTING();
  Scene scene;
  ASSERT_EQ(scene.install(), 0u);
  ASSERT_EQ(solver_enable_feature(scene.solver.get(), 1), 0u);
  SolverOutput out{};
  ASSERT_EQ(scene.solve(0, &out, 0.0), 0u);
  const long before = plimo::testsupport::allocation_count();
  for (int i = 1; i < 6; ++i) ASSERT_EQ(scene.solve(0, &out, i / 60.0), 0u);
  EXPECT_EQ(plimo::testsupport::allocation_count(), before);
}

}  // namespace

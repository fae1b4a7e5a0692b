// The skinned mesh: description checks, creation and its allocations, skinning and the pose
// modes, the box tree and closest-point query, surface samples, vertex skinning and mesh pairs.
#include "solver_mesh.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "plimo/testsupport/alloc_count.hpp"
#include "plimo_solver.h"
#include "solver_math.hpp"
#include "solver_mesh_fixture.hpp"
#include "solver_mesh_testing.hpp"

namespace {

using namespace plimo::native_solver;
using namespace plimo::native_solver::test;
namespace mt = plimo::native_solver::testing;

// Frees its mesh when the test ends. The default form holds null, which mesh_free accepts. Copies
// are deleted because a second owner would free the same mesh again.
struct MeshOwner {
  SolverMesh* mesh = nullptr;
  MeshOwner() = default;
  explicit MeshOwner(const MeshBuild& b) {
    const MeshDesc d = b.desc();
    EXPECT_EQ(mesh_create(&d, &mesh), 0u);
  }
  ~MeshOwner() { mesh_free(mesh); }
  MeshOwner(const MeshOwner&) = delete;
  MeshOwner& operator=(const MeshOwner&) = delete;
};

uint32_t pose(SolverMesh* m, const BonePose& p, uint32_t mode = 0, MeshPoseResult* out = nullptr) {
  MeshPoseResult r{};
  return mesh_update_pose(m, static_cast<uint32_t>(p.positions.size() / 3), p.positions.data(), p.rotations.data(),
                          mode, out ? out : &r);
}

// Two bones, two groups of one triangle pair each.
MeshBuild two_groups() {
  MeshBuild m = bones_only(2);
  for (int g = 0; g < 2; ++g) {
    m.begin_group();
    // Group 0 starts at x = 0 and group 1 at x = 20. Group 0 owns vertices 0 to 3 and triangles 0
    // and 1, and group 1 owns vertices 4 to 7 and triangles 2 and 3. The cases of the description
    // test rely on this numbering.
    const double base = 20.0 * g;
    const double p[4][3] = {{base, 0, 0}, {base + 1, 0, 0}, {base, 1, 0}, {base + 1, 1, 0}};
    uint32_t v[4];
    for (int i = 0; i < 4; ++i) v[i] = m.add_vertex(p[i], g);
    m.add_triangle(v[0], v[1], v[2]);
    m.add_triangle(v[1], v[3], v[2]);
    m.end_group();
  }
  return m;
}

// Each case starts from a valid two-group mesh, makes one edit and states the status to expect.
// Accepted cases sit at the edge of a rule, so a check that is too strict fails as well as one
// that is too loose.
TEST(SolverMeshDesc, EveryRuleRefusesItsBreakAndAcceptsTheEdge) {
  struct Case {
    const char* name;
    // The edit receives both the builder and the finished description. The description points into
    // the builder's vectors, so changing an element of the builder changes what mesh_create reads.
    // An edit must not resize those vectors, or the pointers would go stale.
    std::function<void(MeshBuild&, MeshDesc&)> edit;
    uint32_t status;
  };
  // Static, so the lambdas in the table can use it without a capture.
  static constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"valid", [](MeshBuild&, MeshDesc&) {}, 0},
      {"version 2", [](MeshBuild&, MeshDesc& d) { d.version = 2; }, 1},
      {"size 63", [](MeshBuild&, MeshDesc& d) { d.size = 63; }, 1},
      {"no bones", [](MeshBuild&, MeshDesc& d) { d.boneCount = 0; }, 1},
      {"65 bones", [](MeshBuild&, MeshDesc& d) { d.boneCount = 65; }, 1},
      {"root not below bones", [](MeshBuild&, MeshDesc& d) { d.rootBone = 2; }, 1},
      {"no triangles", [](MeshBuild&, MeshDesc& d) { d.triangleCount = 0; }, 1},
      {"more groups than vertices", [](MeshBuild&, MeshDesc& d) { d.groupCount = 9; }, 1},
      {"null bones", [](MeshBuild&, MeshDesc& d) { d.bonePositions = nullptr; }, 1},
      {"null groups", [](MeshBuild&, MeshDesc& d) { d.groups = nullptr; }, 1},
      {"NaN bone position", [](MeshBuild& b, MeshDesc&) { b.bones[4] = nan; }, 1},
      {"bone position 2e9", [](MeshBuild& b, MeshDesc&) { b.bones[0] = 2e9; }, 1},
      {"groups leave the last vertex out", [](MeshBuild& b, MeshDesc&) { b.groups[1].vertexCount = 3; }, 1},
      {"groups leave the last triangle out", [](MeshBuild& b, MeshDesc&) { b.groups[1].triangleCount = 1; }, 1},
      {"groups overlap by one vertex", [](MeshBuild& b, MeshDesc&) { b.groups[0].vertexCount = 5; }, 1},
      {"second group starts one early", [](MeshBuild& b, MeshDesc&) { b.groups[1].firstVertex = 3; }, 1},
      {"triangle names the next group's vertex", [](MeshBuild& b, MeshDesc&) { b.triangles[5] = 4; }, 1},
      {"triangle names the previous group's vertex", [](MeshBuild& b, MeshDesc&) { b.triangles[6] = 3; }, 1},
      {"group reserved word", [](MeshBuild& b, MeshDesc&) { b.groups[0].reserved = 1; }, 1},
      {"group bone -3", [](MeshBuild& b, MeshDesc&) { b.groups[0].bone = -3; }, 1},
      {"group bone past the bones", [](MeshBuild& b, MeshDesc&) { b.groups[0].bone = 2; }, 1},
      {"group bone -1 and the last bone",
       [](MeshBuild& b, MeshDesc&) {
         // With two bones, -1 is a special value still allowed for a group and 1 is the highest
         // real bone, so both lie just inside the accepted range.
         b.groups[0].bone = -1;
         b.groups[1].bone = 1;
       },
       0},
      {"unused transform NaN on bone -2", [](MeshBuild& b, MeshDesc&) { b.groups[0].transform[7] = nan; }, 1},
      {"transform 2e9", [](MeshBuild& b, MeshDesc&) { b.groups[1].transform[3] = -2e9; }, 1},
      {"weights sum 1 + 0.001", [](MeshBuild& b, MeshDesc&) { b.vertices[2].weights[1] = 0.001; }, 0},
      {"weights sum just inside 1 - 0.001", [](MeshBuild& b, MeshDesc&) { b.vertices[2].weights[0] = 0.99900001; }, 0},
      {"weights sum 1 + 0.002", [](MeshBuild& b, MeshDesc&) { b.vertices[2].weights[1] = 0.002; }, 1},
      {"weights sum 1 - 0.002", [](MeshBuild& b, MeshDesc&) { b.vertices[2].weights[0] = 0.998; }, 1},
      {"negative weight with sum 1",
       [](MeshBuild& b, MeshDesc&) {
         // 0.9 + 0.2 - 0.1 is 1, so the sum rule is met and the negative weight alone must cause
         // the refusal.
         b.vertices[2].weights[0] = 0.9;
         b.vertices[2].weights[1] = 0.2;
         b.vertices[2].weights[2] = -0.1;
       },
       1},
      {"NaN weight", [](MeshBuild& b, MeshDesc&) { b.vertices[1].weights[3] = nan; }, 1},
      {"local 2e9", [](MeshBuild& b, MeshDesc&) { b.vertices[7].local[3][2] = 2e9; }, 1},
      {"NaN local of an unused influence", [](MeshBuild& b, MeshDesc&) { b.vertices[7].local[2][0] = nan; }, 1},
      {"bone -2 in an influence", [](MeshBuild& b, MeshDesc&) { b.vertices[0].bones[3] = -2; }, 1},
      {"unused influence past the bones", [](MeshBuild& b, MeshDesc&) { b.vertices[0].bones[3] = 2; }, 1},
      {"bone -1 influence", [](MeshBuild& b, MeshDesc&) { b.vertices[0].bones[1] = -1; }, 0},
  };
  for (const Case& c : cases) {
    // The mesh is rebuilt for each case, because an edit would otherwise carry over into the next
    // one.
    MeshBuild b = two_groups();
    MeshDesc d = b.desc();
    c.edit(b, d);
    SolverMesh* m = nullptr;
    EXPECT_EQ(mesh_create(&d, &m), c.status) << c.name;
    // The output must be null exactly when creation is refused. That also makes the free below
    // valid in both outcomes.
    EXPECT_EQ(m == nullptr, c.status != 0) << c.name;
    mesh_free(m);
  }
  SolverMesh* m = nullptr;
  EXPECT_EQ(mesh_create(nullptr, &m), 1u);
  const MeshDesc d = two_groups().desc();
  EXPECT_EQ(mesh_create(&d, nullptr), 1u);
  mesh_free(nullptr);
}

// Adds up the bytes a mesh needs for v vertices, t triangles and g groups. The variable part
// includes three corner indices per triangle, three arrays of 3v doubles, three more 32-bit words
// per triangle, one word per group, and room for 2t tree nodes with three box arrays of the same
// length. The size_t parameters keep the products from wrapping at a million vertices.
size_t expected_bytes(size_t v, size_t t, size_t g) {
  return sizeof(SolverMesh) + v * sizeof(MeshVertex) + g * sizeof(MeshGroup) + 3 * t * 4 + 3 * (3 * v * 8) + 3 * t * 4 +
         g * 4 + 2 * t * sizeof(MeshTreeNode) + 3 * (2 * t * sizeof(MeshBox));
}

TEST(SolverMeshCreate, EveryFailedAllocationGivesTwoAndKeepsNothing) {
  const MeshBuild b = sphere_body(3, 4, 6);
  const MeshDesc d = b.desc();
  // Lets n allocations through and fails the next, raising n until creation succeeds. Thus each
  // allocation gets its turn to be the one that fails. The same scheme is nested for a clone and
  // then for a pair.
  for (int64_t n = 0;; ++n) {
    mt::mesh_fail_allocation_after(n);
    SolverMesh* m = nullptr;
    const uint32_t status = mesh_create(&d, &m);
    // The failure is switched off right after the call, so it cannot reach allocations made by
    // later steps.
    mt::mesh_fail_allocation_after(-1);
    if (status == 0) {
      // Success came only after more than ten failing attempts. If the hook had no effect, n would
      // be 0 here and the test would prove nothing.
      ASSERT_GT(n, 10);
      // A clone and a pair fail the same way.
      for (int64_t k = 0;; ++k) {
        mt::mesh_fail_allocation_after(k);
        SolverMesh* c = nullptr;
        const uint32_t cs = mesh_clone_checked(m, d.boneCount, d.rootBone, &c);
        mt::mesh_fail_allocation_after(-1);
        if (cs == 0) {
          for (int64_t j = 0;; ++j) {
            mt::mesh_fail_allocation_after(j);
            MeshPair* pair = nullptr;
            const uint32_t ps = mesh_pair_create(m, c, &pair);
            mt::mesh_fail_allocation_after(-1);
            // Runs before the status is looked at: after a failure the pair is null, which is
            // accepted, and after a success it is freed before the loop ends.
            mesh_pair_free(pair);
            if (ps == 0) break;
            ASSERT_EQ(ps, 2u);
            ASSERT_EQ(pair, nullptr);
          }
          // Freed once the pair loop is done, so the clone outlives the pairs made from it. The
          // original mesh goes last.
          mesh_free(c);
          break;
        }
        ASSERT_EQ(cs, 2u);
        ASSERT_EQ(c, nullptr);
      }
      mesh_free(m);
      break;
    }
    ASSERT_EQ(status, 2u) << n;
    ASSERT_EQ(m, nullptr);
  }
}

TEST(SolverMeshCreate, AsksForWhatTheCountsJustify) {
  const MeshBuild small = sphere_body(4, 5, 7);
  const MeshDesc sd = small.desc();
  // The tally starts from zero here, so the figure checked below belongs to this one creation.
  mt::mesh_allocation_tally_reset();
  MeshOwner owner(small);
  EXPECT_EQ(mt::mesh_allocation_bytes(), expected_bytes(sd.vertexCount, sd.triangleCount, sd.groupCount));

  // The largest counts: every allocation is refused, so the sizes asked for are seen without
  // being granted.
  MeshBuild big = bones_only(1);
  const uint32_t v = 1000000, t = 2000000;
  MeshVertex vertex{};
  vertex.weights[0] = 1.0;
  big.vertices.assign(v, vertex);
  big.triangles.resize(3 * static_cast<size_t>(t));
  // Triangle i uses three consecutive vertices and wraps at the vertex count, so triangle 999999
  // names 999999, 0 and 1. The corners stay distinct and in range, and the description passes the
  // checks that come before allocation.
  for (uint32_t i = 0; i < t; ++i) {
    big.triangles[3 * i] = i % v;
    big.triangles[3 * i + 1] = (i + 1) % v;
    big.triangles[3 * i + 2] = (i + 2) % v;
  }
  big.begin_group();
  // The vertices and triangles were filled in directly, before the group was begun, so the group's
  // ranges are set by hand to cover them from 0.
  big.groups[0].firstVertex = 0;
  big.groups[0].firstTriangle = 0;
  big.groups[0].vertexCount = v;
  big.groups[0].triangleCount = t;
  const MeshDesc bd = big.desc();
  mt::mesh_allocation_tally_reset();
  mt::mesh_fail_allocation_after(0);
  SolverMesh* m = nullptr;
  const uint32_t status = mesh_create(&bd, &m);
  mt::mesh_fail_allocation_after(-1);
  EXPECT_EQ(status, 2u);
  EXPECT_EQ(m, nullptr);
  // The tally can match only if creation asks for its buffers before giving up on a refused one.
  // Stopping at the first refusal would leave the sum far too small.
  EXPECT_EQ(mt::mesh_allocation_bytes(), expected_bytes(v, t, 1));
  EXPECT_LT(mt::mesh_allocation_bytes(), size_t{1100} << 20);
}

// Builds three groups that take the three kinds of group bone: -2 applies no group transform, -1
// applies it and adds the root's displacement, and 0 applies it and then the pose of bone 0. The
// expected positions are worked out by separate formulas and compared with the solver's.
TEST(SolverMeshPose, SkinsInfluencesGroupTransformsAndTheRootDisplacement) {
  MeshBuild b = bones_only(3);
  b.root = 1;
  b.begin_group(-2);
  const double p0[3] = {1, 2, 3};
  b.add_vertex(p0, 2);                           // rigid on bone 2
  const uint32_t follow = b.add_vertex(p0, -1);  // the root's displacement only
  // Weight 0.25 goes to bone 2 and the remaining 0.75 to bone 0, which the expected value e[2]
  // repeats.
  const uint32_t blend = b.add_vertex(p0, 0, 2, 0.25);
  b.vertices[blend].bones[2] = 1;  // weight 0: contributes nothing
  // A large offset that is still allowed. Used with anything but weight 0, it would throw the
  // vertex far off.
  b.vertices[blend].local[2][0] = 1e8;
  b.add_triangle(0, 1, 2);
  b.end_group();
  MeshGroup& g1 = b.begin_group(-1);
  // Three rows of four, the translation last. It maps (x, y, z) to (5 - y, x, 2z - 1), so (1, 2,
  // 3) becomes (3, 1, 5).
  const double m1[12] = {0, -1, 0, 5, 1, 0, 0, 0, 0, 0, 2, -1};
  std::copy_n(m1, 12, g1.transform);
  for (int i = 0; i < 3; ++i) b.add_vertex(p0, 0);
  b.add_triangle(3, 4, 5);
  b.end_group();
  MeshGroup& g2 = b.begin_group(0);
  std::copy_n(m1, 12, g2.transform);
  for (int i = 0; i < 3; ++i) b.add_vertex(p0, 2);
  b.add_triangle(6, 7, 8);
  b.end_group();
  (void)follow;
  MeshOwner owner(b);
  const BonePose p = random_pose(b, 7);
  MeshPoseResult r{};
  ASSERT_EQ(pose(owner.mesh, p, 0, &r), 0u);
  EXPECT_EQ(r.poseNumber, 1u);
  std::vector<double> out(27);
  ASSERT_EQ(mesh_read_positions(owner.mesh, out.data(), 9), 0u);

  auto rot = [&](uint32_t bone, const double v[3], double o[3]) {
    const double* q = &p.rotations[4 * bone];
    // Rotation matrix of (x, y, z, w), written out independently of the library's formula.
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    const double m[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
                         2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                         2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
    for (int i = 0; i < 3; ++i) o[i] = m[3 * i] * v[0] + m[3 * i + 1] * v[1] + m[3 * i + 2] * v[2];
  };
  // The rest offset from the bone is turned by the bone's rotation and added to its posed
  // position.
  auto rigid = [&](uint32_t bone, double o[3]) {
    double l[3];
    for (int i = 0; i < 3; ++i) l[i] = p0[i] - b.bones[3 * bone + i];
    rot(bone, l, o);
    for (int i = 0; i < 3; ++i) o[i] += p.positions[3 * bone + i];
  };
  double d[3];
  // The root is bone 1, so its coordinates start at index 3. The displacement is a translation
  // alone; the root's rotation plays no part in it.
  for (int i = 0; i < 3; ++i) d[i] = p.positions[3 + i] - b.bones[3 + i];
  // Rows 4, 5, 7 and 8 stay unset, because those vertices repeat 3 and 6. The comparison below
  // names the rows that are filled.
  double e[9][3];
  rigid(2, e[0]);
  for (int i = 0; i < 3; ++i) e[1][i] = p0[i] + d[i];
  double a0[3], a2[3];
  rigid(0, a0);
  rigid(2, a2);
  for (int i = 0; i < 3; ++i) e[2][i] = 0.75 * a0[i] + 0.25 * a2[i];
  auto affine = [&](const double v[3], double o[3]) {
    for (int i = 0; i < 3; ++i) o[i] = m1[4 * i] * v[0] + m1[4 * i + 1] * v[1] + m1[4 * i + 2] * v[2] + m1[4 * i + 3];
  };
  double t0[3];
  affine(a0, t0);
  // A group on bone -1 gets the root's displacement after its matrix, with no rotation.
  for (int i = 0; i < 3; ++i) e[3][i] = t0[i] + d[i];
  double t2[3];
  affine(a2, t2);
  // A group on a real bone takes the matrix result as a point in that bone's space: it is rotated
  // and moved to the posed bone, without subtracting the bone's rest position.
  rot(0, t2, e[6]);
  for (int i = 0; i < 3; ++i) e[6][i] += p.positions[i];
  for (int v : {0, 1, 2, 3, 6})
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[3 * v + i], e[v][i], 1e-12) << v << " " << i;
  // The bounds are compared exactly, since the smallest and largest of the same stored doubles
  // involve no rounding.
  for (int a = 0; a < 3; ++a) {
    double lo = out[a], hi = out[a];
    for (int v = 1; v < 9; ++v) {
      lo = std::min(lo, out[3 * v + a]);
      hi = std::max(hi, out[3 * v + a]);
    }
    EXPECT_EQ(r.minimum[a], lo);
    EXPECT_EQ(r.maximum[a], hi);
  }
}

// Mode 1 makes the current pose the previous one, mode 2 replaces the current pose and leaves the
// previous one alone, and mode 0 drops the previous one. Here poses 1 to 5 use modes 1, 1, 2, 1,
// 0, so the previous pose number runs 0, 1, 1, 3, 0.
TEST(SolverMeshPose, ModesKeepShiftOrDropThePreviousPose) {
  const MeshBuild b = sphere_body(2, 4, 5);
  MeshOwner owner(b);
  SolverMesh* m = owner.mesh;
  const uint32_t v = m->vertex_count;
  std::vector<double> p1(3 * v), p2(3 * v), p3(3 * v);
  MeshPoseResult r{};
  ASSERT_EQ(pose(m, random_pose(b, 1), 1, &r), 0u);
  EXPECT_EQ(r.poseNumber, 1u);
  // Mode 1 on an unposed mesh has nothing to shift, so no previous pose is recorded.
  EXPECT_EQ(m->previous_kept, 0u);
  EXPECT_EQ(m->previous_pose_number, 0u);
  // Pose 1 is copied out now, because the following calls overwrite the current positions.
  mesh_read_positions(m, p1.data(), v);
  ASSERT_EQ(pose(m, random_pose(b, 2), 1, &r), 0u);
  EXPECT_EQ(r.poseNumber, 2u);
  EXPECT_EQ(m->previous_kept, 1u);
  EXPECT_EQ(m->previous_pose_number, 1u);
  EXPECT_EQ(0, std::memcmp(m->previous, p1.data(), p1.size() * sizeof(double)));
  ASSERT_EQ(pose(m, random_pose(b, 3), 2, &r), 0u);
  EXPECT_EQ(r.poseNumber, 3u);
  EXPECT_EQ(m->previous_kept, 1u);
  EXPECT_EQ(m->previous_pose_number, 1u);
  EXPECT_EQ(0, std::memcmp(m->previous, p1.data(), p1.size() * sizeof(double)));
  mesh_read_positions(m, p3.data(), v);
  ASSERT_EQ(pose(m, random_pose(b, 4), 1, &r), 0u);
  // Pose 4 shifts pose 3, the latest one, and not pose 2, which mode 2 had already replaced.
  EXPECT_EQ(m->previous_pose_number, 3u);
  EXPECT_EQ(0, std::memcmp(m->previous, p3.data(), p3.size() * sizeof(double)));
  ASSERT_EQ(pose(m, random_pose(b, 5), 0, &r), 0u);
  EXPECT_EQ(m->previous_kept, 0u);
  EXPECT_EQ(m->previous_pose_number, 0u);
  EXPECT_EQ(r.poseNumber, 5u);
}

TEST(SolverMeshPose, BadInputChangesNothingAndFarSkinningGivesTwo) {
  MeshBuild b = sphere_body(2, 4, 5);
  b.vertices[3].local[0][0] = 9e8;  // a valid description whose skin can leave 1e9
  MeshOwner owner(b);
  SolverMesh* m = owner.mesh;
  BonePose p = rest_pose(b);
  MeshPoseResult r{};
  p.positions[0] = 2e8;  // 9e8 + 2e8 > 1e9
  // Status 2 means that the input was well formed but a skinned vertex left the allowed range, as
  // opposed to 1 for refused input.
  EXPECT_EQ(pose(m, p, 0, &r), 2u);
  // The failed first pose must leave the mesh unposed: number 0, no tree, and the read below
  // refused with its buffer still at -7.
  EXPECT_EQ(m->pose_number, 0u);
  EXPECT_EQ(m->node_count, 0u);
  std::vector<double> out(3 * m->vertex_count, -7.0);
  EXPECT_EQ(mesh_read_positions(m, out.data(), m->vertex_count), 1u);
  EXPECT_EQ(out[0], -7.0);
  p = rest_pose(b);
  ASSERT_EQ(pose(m, p, 1, &r), 0u);
  EXPECT_EQ(r.poseNumber, 1u);
  EXPECT_GT(m->node_count, 0u);
  ASSERT_EQ(mesh_read_positions(m, out.data(), m->vertex_count), 0u);
  const std::vector<double> before = out;
  const uint32_t nodes = m->node_count;

  // A later far pose leaves the posed mesh as it was.
  p.positions[0] = 2e8;
  EXPECT_EQ(pose(m, p, 1, &r), 2u);
  EXPECT_EQ(m->pose_number, 1u);
  ASSERT_EQ(mesh_read_positions(m, out.data(), m->vertex_count), 0u);
  EXPECT_EQ(out, before);
  // The failed call used mode 1. Had it shifted the positions before finding the far vertex, a
  // previous pose would be marked as kept here.
  EXPECT_EQ(m->previous_kept, 0u);
  EXPECT_EQ(m->node_count, nodes);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Bad {
    const char* name;
    std::function<void(BonePose&, uint32_t&, uint32_t&)> edit;
  };
  // Each entry spoils one argument of an otherwise valid call. In the rotation case w alone is
  // 1.0000001, whose square is already about 2e-7 above 1, beyond the accepted 1e-7.
  const std::vector<Bad> bad = {
      {"bone count", [](BonePose&, uint32_t& n, uint32_t&) { n = 3; }},
      {"mode 3", [](BonePose&, uint32_t&, uint32_t& mode) { mode = 3; }},
      {"NaN position", [nan](BonePose& q, uint32_t&, uint32_t&) { q.positions[4] = nan; }},
      {"position 2e9", [](BonePose& q, uint32_t&, uint32_t&) { q.positions[2] = 2e9; }},
      {"rotation not unit", [](BonePose& q, uint32_t&, uint32_t&) { q.rotations[7] = 1.0000001; }},
      {"rotation NaN", [nan](BonePose& q, uint32_t&, uint32_t&) { q.rotations[0] = nan; }},
  };
  for (const Bad& c : bad) {
    BonePose q = random_pose(b, 3);
    uint32_t n = 2, mode = 0;
    c.edit(q, n, mode);
    EXPECT_EQ(mesh_update_pose(m, n, q.positions.data(), q.rotations.data(), mode, &r), 1u) << c.name;
    EXPECT_EQ(m->pose_number, 1u) << c.name;
  }
  // A unit quaternion within 1e-7 of squared norm 1 is accepted.
  BonePose q = random_pose(b, 3);
  // Scales w so that its square grows by 0.9e-7. As the other components stay, the squared norm
  // becomes 1 + 0.9e-7, just inside the tolerance.
  q.rotations[3] *= std::sqrt(1.0 + 0.9e-7 / (q.rotations[3] * q.rotations[3]));
  EXPECT_EQ(pose(m, q, 0, &r), 0u);
  EXPECT_EQ(mesh_update_pose(nullptr, 2, q.positions.data(), q.rotations.data(), 0, &r), 1u);
  EXPECT_EQ(mesh_update_pose(m, 2, q.positions.data(), q.rotations.data(), 0, nullptr), 1u);

  // The last pose number cannot be passed.
  mt::mesh_set_pose_number(m, std::numeric_limits<uint64_t>::max() - 1);
  ASSERT_EQ(pose(m, rest_pose(b), 0, &r), 0u);
  EXPECT_EQ(r.poseNumber, std::numeric_limits<uint64_t>::max());
  ASSERT_EQ(mesh_read_positions(m, out.data(), m->vertex_count), 0u);
  const std::vector<double> at_max = out;
  EXPECT_EQ(pose(m, random_pose(b, 9), 0, &r), 1u);
  ASSERT_EQ(mesh_read_positions(m, out.data(), m->vertex_count), 0u);
  EXPECT_EQ(out, at_max);
}

TEST(SolverMeshPose, ReadPositionsAndClonesStartUnposed) {
  const MeshBuild b = sphere_body(2, 3, 4);
  MeshOwner owner(b);
  SolverMesh* m = owner.mesh;
  const uint32_t v = m->vertex_count;
  EXPECT_EQ(mesh_vertex_count(m), v);
  EXPECT_EQ(mesh_vertex_count(nullptr), 0u);
  std::vector<double> out(3 * v, 5.0);
  EXPECT_EQ(mesh_read_positions(m, out.data(), v), 1u);
  ASSERT_EQ(pose(m, random_pose(b, 1)), 0u);
  // The count must match the mesh, so one vertex fewer is refused, and the value 5 shows that
  // nothing was written.
  EXPECT_EQ(mesh_read_positions(m, out.data(), v - 1), 1u);
  EXPECT_EQ(out[0], 5.0);
  EXPECT_EQ(mesh_read_positions(m, nullptr, v), 1u);
  EXPECT_EQ(mesh_read_positions(m, out.data(), v), 0u);

  SolverMesh* c = nullptr;
  // The caller states the bone count and root it expects. The mesh has two bones and root 0, so 3
  // bones or root 1 is refused.
  EXPECT_EQ(mesh_clone_checked(m, 3, 0, &c), 1u);
  EXPECT_EQ(mesh_clone_checked(m, 2, 1, &c), 1u);
  EXPECT_EQ(mesh_clone_checked(nullptr, 2, 0, &c), 1u);
  EXPECT_EQ(mesh_clone_checked(m, 2, 0, nullptr), 1u);
  ASSERT_EQ(mesh_clone_checked(m, 2, 0, &c), 0u);
  std::vector<double> copy(3 * v);
  // The original is posed by now, yet its clone has no positions to read until it is posed itself,
  // and its pose numbers start from 1.
  EXPECT_EQ(mesh_read_positions(c, copy.data(), v), 1u);
  MeshPoseResult r{};
  ASSERT_EQ(pose(c, random_pose(b, 1), 0, &r), 0u);
  EXPECT_EQ(r.poseNumber, 1u);
  ASSERT_EQ(mesh_read_positions(c, copy.data(), v), 0u);
  // The same pose must give the same doubles in the clone, so the vectors are compared without a
  // tolerance.
  EXPECT_EQ(copy, out);
  // Its own tree answers like the original's.
  const double point[3] = {3, 1, 2};
  MeshQueryHit h1{}, h2{};
  ASSERT_EQ(mesh_query(m, -1, point, 1, 100, &h1), 0u);
  ASSERT_EQ(mesh_query(c, -1, point, 1, 100, &h2), 0u);
  EXPECT_EQ(0, std::memcmp(&h1, &h2, sizeof h1));
  mesh_free(c);
}

// Nearest triangle by a plain loop over every triangle, lowest index on ties.
MeshQueryHit brute_query(const SolverMesh& m, int32_t group, const double p[3], double max_distance) {
  // This is the form of a miss: triangle -1, group 0xFFFFFFFF, the distance set to the limit and
  // the rest zero. The callers compare whole structures byte by byte, so the unset fields matter
  // too.
  MeshQueryHit hit{};
  hit.triangle = -1;
  hit.group = 0xFFFFFFFFu;
  hit.distance = max_distance;
  double best = max_distance * max_distance;
  for (uint32_t t = 0; t < m.triangle_count; ++t) {
    if (group >= 0 && m.triangle_group[t] != static_cast<uint32_t>(group)) continue;
    const uint32_t* tri = m.triangles + 3 * t;
    const TriangleClosestPoint c =
        closest_point_on_triangle(p, m.positions + 3 * tri[0], m.positions + 3 * tri[1], m.positions + 3 * tri[2]);
    double x = 0;
    for (int i = 0; i < 3; ++i) x += (c.point[i] - p[i]) * (c.point[i] - p[i]);
    // The second half accepts a triangle lying exactly at the limit as long as nothing has been
    // found. With a limit of 1 and a squared distance of 1 the first such triangle is taken, and a
    // later one at the same distance is not.
    if (x < best || (x == best && hit.found == 0)) {
      best = x;
      hit.found = 1;
      hit.triangle = static_cast<int32_t>(t);
      hit.group = m.triangle_group[t];
      hit.degenerate = c.degenerate;
      hit.distance = std::sqrt(x);
      std::copy_n(c.point, 3, hit.point);
      std::copy_n(c.weights, 3, hit.weights);
      std::copy_n(c.normal, 3, hit.normal);
    }
  }
  return hit;
}

// Compares the tree search with the plain loop for four poses, the whole mesh and two single
// groups, and a short, a medium and a practically unlimited distance.
TEST(SolverMeshQuery, TreeWalkAgreesWithEveryTriangleTried) {
  const MeshBuild b = sphere_body(5, 9, 13);
  MeshOwner owner(b);
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-15.0, 55.0);
  for (uint32_t round = 0; round < 4; ++round) {
    ASSERT_EQ(pose(owner.mesh, random_pose(b, round), round % 3), 0u);
    std::vector<double> points;
    for (int i = 0; i < 300; ++i) points.insert(points.end(), {u(rng), u(rng) * 0.3, u(rng) * 0.3});
    for (int32_t group : {-1, 0, 3}) {
      for (double max_distance : {0.5, 6.0, 1e6}) {
        std::vector<MeshQueryHit> hits(300);
        ASSERT_EQ(mesh_query(owner.mesh, group, points.data(), 300, max_distance, hits.data()), 0u);
        for (int i = 0; i < 300; ++i) {
          const MeshQueryHit e = brute_query(*owner.mesh, group, &points[3 * i], max_distance);
          // A byte comparison leaves no tolerance: the search has to agree on ties, on misses and
          // on the last bit of distance, point, weights and normal.
          ASSERT_EQ(0, std::memcmp(&e, &hits[i], sizeof e)) << "point " << i << " group " << group;
        }
      }
    }
  }
}

TEST(SolverMeshQuery, EdgeCasesOfDistanceTiesAndDegenerateTriangles) {
  MeshBuild b = bones_only(1);
  b.bones = {0, 0, 0};
  // Group 0: triangles 0 and 1 far apart; group 1: triangle 2, a copy of triangle 0 at the
  // same place, and a degenerate triangle 3 (points on a line).
  const double tri0[3][3] = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}};
  b.begin_group();
  for (const auto& p : tri0) b.add_vertex(p, 0);
  b.add_triangle(0, 1, 2);
  for (const auto& p : tri0) {
    const double q[3] = {p[0] + 100, p[1], p[2]};
    b.add_vertex(q, 0);
  }
  b.add_triangle(3, 4, 5);
  b.end_group();
  b.begin_group();
  for (const auto& p : tri0) b.add_vertex(p, 0);
  b.add_triangle(6, 7, 8);
  const double line[3][3] = {{-50, 0, 0}, {-40, 0, 0}, {-45, 0, 0}};
  for (const auto& p : line) b.add_vertex(p, 0);
  b.add_triangle(9, 10, 11);
  b.end_group();
  MeshOwner owner(b);
  SolverMesh* m = owner.mesh;
  // Five points: 3 above triangle 0, far from everything, 1 above triangle 0, 1 beyond its corner
  // (2, 0, 0), and 1 to the side of the degenerate triangle.
  const double points[] = {0.5, 0.5, 3.0, 50, 50, 50, 0.5, 0.5, 1.0, 3, 0, 0, -45, 1, 0};
  MeshQueryHit h[5];
  EXPECT_EQ(mesh_query(m, -1, points, 1, 10, h), 1u);  // never posed
  ASSERT_EQ(pose(m, rest_pose(b)), 0u);
  // With a limit of 1 the first two points miss and the other three lie exactly on the limit,
  // which still counts as found.
  ASSERT_EQ(mesh_query(m, -1, points, 5, 1.0, h), 0u);
  // Inside the projection: weights (1 - b - c, b, c) and the distance to the plane.
  EXPECT_EQ(h[0].found, 0u);
  EXPECT_EQ(h[1].found, 0u);
  EXPECT_EQ(h[1].triangle, -1);
  EXPECT_EQ(h[1].group, 0xFFFFFFFFu);
  EXPECT_EQ(h[1].distance, 1.0);
  for (double x : h[1].point) EXPECT_EQ(x, 0.0);
  for (double x : h[1].normal) EXPECT_EQ(x, 0.0);
  // Exactly at the maximum distance, tied with triangle 2 of the later group: triangle 0.
  EXPECT_EQ(h[2].found, 1u);
  EXPECT_EQ(h[2].triangle, 0);
  EXPECT_EQ(h[2].group, 0u);
  EXPECT_EQ(h[2].distance, 1.0);
  // The point projects to (0.5, 0.5) in a triangle with legs of 2, so b and c each weigh 0.5 / 2 =
  // 0.25 and corner a keeps 0.5.
  EXPECT_DOUBLE_EQ(h[2].weights[0], 0.5);
  EXPECT_DOUBLE_EQ(h[2].weights[1], 0.25);
  EXPECT_DOUBLE_EQ(h[2].weights[2], 0.25);
  EXPECT_EQ(h[2].normal[2], 1.0);
  // Beyond vertex b: weights (0, 1, 0).
  EXPECT_EQ(h[3].triangle, 0);
  EXPECT_EQ(h[3].weights[1], 1.0);
  EXPECT_EQ(h[3].weights[0], 0.0);
  EXPECT_EQ(h[3].weights[2], 0.0);
  // The degenerate triangle is found through its edges, with no normal.
  EXPECT_EQ(h[4].triangle, 3);
  EXPECT_EQ(h[4].degenerate, 1u);
  EXPECT_EQ(h[4].distance, 1.0);
  for (double x : h[4].normal) EXPECT_EQ(x, 0.0);
  // Only group 1: the copy.
  ASSERT_EQ(mesh_query(m, 1, points + 6, 1, 10, h), 0u);
  EXPECT_EQ(h[0].triangle, 2);
  EXPECT_EQ(h[0].group, 1u);

  // Refused without writing.
  const double far[3] = {2e9, 0, 0};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  MeshQueryHit untouched{};
  untouched.found = 77;
  // Returns true if the call is refused with 1 and the output still holds 77, so a refusal that
  // writes first is caught as well.
  auto refused = [&](int32_t group, const double* p, uint32_t n, double d) {
    MeshQueryHit out = untouched;
    const uint32_t s = mesh_query(m, group, p, n, d, &out);
    return s == 1 && out.found == 77;
  };
  // Groups 0 and 1 exist, so 2 is the first number out of range, and -2 lies below the -1 that
  // stands for the whole mesh.
  EXPECT_TRUE(refused(2, points, 1, 1));
  EXPECT_TRUE(refused(-2, points, 1, 1));
  EXPECT_TRUE(refused(-1, points, 0, 1));
  EXPECT_TRUE(refused(-1, points, 1000001, 1));
  EXPECT_TRUE(refused(-1, points, 1, -1));
  EXPECT_TRUE(refused(-1, points, 1, nan));
  EXPECT_TRUE(refused(-1, points, 1, 1.5e9));
  EXPECT_TRUE(refused(-1, far, 1, 1));
  EXPECT_TRUE(refused(-1, nullptr, 1, 1));
  EXPECT_EQ(mesh_query(nullptr, -1, points, 1, 1, h), 1u);
  EXPECT_EQ(mesh_query(m, -1, points, 1, 1, nullptr), 1u);
}

TEST(SolverMeshQuery, ABoxJustBeyondTheBestIsStillSearched) {
  // Two triangles sharing the edge v3-v7, in two groups; the point's nearest surface point is v7.
  // Computed along the edge in opposite directions, the first triangle's distance rounds to
  // 14.117187499999998 and the second's to 14.117187499999995, both below the exact 14.1171875
  // that the second group's box reports: the second triangle is the nearer one and must be found.
  const double v3[3] = {-5.814222966223304, -15.1875, -8.416009421259341};
  const double v7[3] = {2.1875, 3.4375, 4.5};
  const double v12[3] = {-5.6875, 0.5625, -1.5625};
  const double v2[3] = {-4.2829948224843992, -0.875, -5.8812763738119562};
  MeshBuild b = bones_only(1);
  b.bones = {0, 0, 0};
  b.begin_group();
  // The second group lists v7 before v3, the reverse of the first. That makes the two computations
  // of the same nearest point round differently.
  for (const double* p : {v3, v7, v12}) b.add_vertex(p, 0);
  b.add_triangle(0, 1, 2);
  b.end_group();
  b.begin_group();
  for (const double* p : {v7, v3, v2}) b.add_vertex(p, 0);
  b.add_triangle(3, 4, 5);
  b.end_group();
  MeshOwner owner(b);
  ASSERT_EQ(pose(owner.mesh, rest_pose(b)), 0u);
  // The offset from v7 is (1.6875, 1.625, 2.9375). Its squares, 2.84765625, 2.640625 and
  // 8.62890625, add up to exactly 14.1171875, so the figures above are squared distances.
  const double p[3] = {3.875, 5.0625, 7.4375};
  MeshQueryHit hit{};
  ASSERT_EQ(mesh_query(owner.mesh, -1, p, 1, 1e6, &hit), 0u);
  const MeshQueryHit expected = brute_query(*owner.mesh, -1, p, 1e6);
  // The plain loop picks triangle 1 because its rounded distance is slightly smaller. A walk that
  // dropped the second box for being farther than the best so far would stop at triangle 0.
  EXPECT_EQ(expected.triangle, 1);
  EXPECT_EQ(0, std::memcmp(&hit, &expected, sizeof hit));
}

TEST(SolverMeshTree, LeavesHoldEightAndSplitsHalveByCentroidThenIndex) {
  // 8 triangles just fit one leaf, 9 force a single split, and 40 need several levels.
  for (uint32_t count : {8u, 9u, 40u}) {
    MeshBuild b = bones_only(1);
    b.begin_group();
    // All centroids equal on x (the widest axis has zero extent everywhere but x for the first
    // case); every triangle the same shape, shifted along y only by its index's parity.
    for (uint32_t t = 0; t < count; ++t) {
      const double y = (t % 2 == 0) ? 0.0 : 0.0;
      const double p[3][3] = {{0, y, 0}, {1, y, 0}, {0, y + 1, 0}};
      uint32_t v[3];
      for (int i = 0; i < 3; ++i) v[i] = b.add_vertex(p[i], 0);
      b.add_triangle(v[0], v[1], v[2]);
    }
    b.end_group();
    MeshOwner owner(b);
    ASSERT_EQ(pose(owner.mesh, rest_pose(b)), 0u);
    const SolverMesh& m = *owner.mesh;
    const MeshTreeNode& root = m.nodes[m.group_roots[0]];
    if (count == 8) {
      EXPECT_EQ(m.node_count, 1u);
      EXPECT_EQ(root.count, 8u);
      continue;
    }
    ASSERT_EQ(root.count, 0u);
    const MeshTreeNode& left = m.nodes[root.left];
    const MeshTreeNode& right = m.nodes[root.right];
    EXPECT_EQ(root.left, 1u);  // pre-order
    if (count == 9) {
      // The left side takes half of the count rounded down, so 9 splits into 4 and 5.
      EXPECT_EQ(left.count, 4u);
      EXPECT_EQ(right.count, 5u);
    }
    // Equal centroids: the lower indices go left.
    uint32_t max_left = 0;
    // Collects the highest triangle number below a node. Leaves refer to a range of m.order, which
    // holds the triangle numbers, so the slot k itself is not a triangle. A std::function is used
    // because the lambda calls itself.
    std::function<void(uint32_t, uint32_t&)> walk = [&](uint32_t n, uint32_t& top) {
      const MeshTreeNode& node = m.nodes[n];
      if (node.count != 0) {
        for (uint32_t k = node.first; k < node.first + node.count; ++k) top = std::max(top, m.order[k]);
        return;
      }
      walk(node.left, top);
      walk(node.right, top);
    };
    walk(root.left, max_left);
    // For 40 triangles the left half holds 20 of them. If the highest is 19, they can only be
    // triangles 0 to 19.
    EXPECT_EQ(max_left, count / 2 - 1);
    // A binary tree with at most one leaf per triangle has no more than 2 * count - 1 nodes, 79
    // for 40 triangles.
    EXPECT_LE(m.node_count, 2 * count - 1);
  }
}

TEST(SolverMeshQuery, PoseAndQueryAllocateNothing) {
  PLIMO_REQUIRE_ALLOCATION_COUNTING();
  const MeshBuild b = sphere_body(4, 8, 10);
  MeshOwner owner(b);
  const BonePose p1 = random_pose(b, 1), p2 = random_pose(b, 2);
  std::vector<double> points(300, 1.0);
  std::vector<MeshQueryHit> hits(100);
  MeshPoseResult r{};
  // The vectors and poses are built before this reading, so the difference covers the pose and
  // query calls. Five rounds go through the three modes while alternating between two poses.
  const long before = plimo::testsupport::allocation_count();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(pose(owner.mesh, i % 2 ? p1 : p2, i % 3, &r), 0u);
    ASSERT_EQ(mesh_query(owner.mesh, -1, points.data(), 100, 50.0, hits.data()), 0u);
  }
  EXPECT_EQ(plimo::testsupport::allocation_count(), before);
}

TEST(SolverMeshQuery, SixteenThreadsQueryOnePosedMesh) {
  const MeshBuild b = sphere_body(6, 8, 12);
  MeshOwner owner(b);
  ASSERT_EQ(pose(owner.mesh, random_pose(b, 4)), 0u);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-10.0, 60.0);
  std::vector<double> points;
  for (int i = 0; i < 16 * 50; ++i) points.insert(points.end(), {u(rng), u(rng) * 0.2, u(rng) * 0.2});
  std::vector<MeshQueryHit> single(16 * 50), shared(16 * 50);
  // The single-threaded answers serve as the reference for the threads.
  ASSERT_EQ(mesh_query(owner.mesh, -1, points.data(), 16 * 50, 1e6, single.data()), 0u);
  std::vector<std::thread> threads;
  // 9 is a status no call here returns, so a thread that did not finish its query would show.
  std::vector<uint32_t> status(16, 9);
  // Thread t handles points 50t to 50t + 49 and writes to its own slice of results and its own
  // status, so the threads share nothing that is written. For t = 3 the coordinates start at
  // double 450.
  for (uint32_t t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      status[t] = mesh_query(owner.mesh, -1, &points[3 * 50 * t], 50, 1e6, &shared[50 * t]);
      std::vector<double> positions(3 * owner.mesh->vertex_count);
      if (mesh_read_positions(owner.mesh, positions.data(), owner.mesh->vertex_count) != 0) status[t] = 8;
    });
  // The results may be read only after the join, when the writes of the threads are complete.
  for (auto& t : threads) t.join();
  for (uint32_t s : status) EXPECT_EQ(s, 0u);
  EXPECT_EQ(0, std::memcmp(single.data(), shared.data(), single.size() * sizeof(MeshQueryHit)));
}

// ---- surface samples, vertex skinning and pairs ----

TEST(SolverMeshSample, SamplesAreCheckedWholeBeforeAnythingIsWritten) {
  const MeshBuild b = sphere_body(2, 4, 6);
  MeshOwner owner(b);
  SolverMesh* m = owner.mesh;
  const uint32_t tri[2] = {0, 5};
  // The first sample sits on the first corner of triangle 0, and the second lies inside triangle
  // 5.
  const double w[6] = {1, 0, 0, 0.2, 0.3, 0.5};
  MeshQueryHit out[2] = {};
  EXPECT_EQ(mesh_surface_points(m, tri, w, 2, out), 1u);  // never posed
  ASSERT_EQ(pose(m, random_pose(b, 2)), 0u);
  ASSERT_EQ(mesh_surface_points(m, tri, w, 2, out), 0u);
  const uint32_t* t0 = m->triangles;
  // Weights (1, 0, 0) must reproduce the vertex without rounding, hence the exact comparison.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[0].point[i], m->positions[3 * t0[0] + i]);
  EXPECT_EQ(out[0].found, 1u);
  EXPECT_EQ(out[1].triangle, 5);
  EXPECT_EQ(out[1].distance, 0.0);
  double point[3];
  int32_t degenerate = 7;
  ASSERT_EQ(mesh_surface_point(m, 5, w + 3, point, &degenerate), 0u);
  EXPECT_EQ(degenerate, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(point[i], out[1].point[i]);
  // Negative zero is not less than zero, so it passes the range check although its sign bit is
  // set.
  const double minus_zero[3] = {-0.0, 0.5, 0.5};
  EXPECT_EQ(mesh_surface_point(m, 1, minus_zero, point, &degenerate), 0u);

  struct Bad {
    const char* name;
    std::array<double, 6> w;
    uint32_t second;
  };
  // The first sample is valid in each row and the fault is in the second. The "above 1" row still
  // sums to 1, so the range rule has to catch it.
  const std::vector<Bad> bad = {
      {"sum 1 + 2e-10", {1, 0, 0, 0.2, 0.3, 0.5 + 2e-10}, 5},
      {"negative", {1, 0, 0, -0.1, 0.6, 0.5}, 5},
      {"above 1", {1, 0, 0, 1.5, -0.5, 0}, 5},
      {"NaN", {1, 0, 0, std::nan(""), 0.5, 0.5}, 5},
      {"triangle out of range", {1, 0, 0, 0.2, 0.3, 0.5}, m->triangle_count},
  };
  for (const Bad& c : bad) {
    MeshQueryHit untouched[2] = {};
    untouched[0].found = 77;
    const uint32_t tris[2] = {0, c.second};
    EXPECT_EQ(mesh_surface_points(m, tris, c.w.data(), 2, untouched), 1u) << c.name;
    // The valid first sample must not have been written either, which shows that the whole list is
    // checked before any output.
    EXPECT_EQ(untouched[0].found, 77u) << c.name;
  }
  std::vector<uint32_t> many(4097, 0);
  std::vector<double> many_w(3 * 4097, 1.0 / 3.0);
  std::vector<MeshQueryHit> many_out(4097);
  // Replaces the filler weights with an exact (1, 0, 0), so the count is the one thing that
  // decides the next three calls: 4097 is too many, 4096 is the most allowed and 0 is refused.
  for (size_t i = 0; i < many.size(); ++i) many_w[3 * i] = 1.0, many_w[3 * i + 1] = 0, many_w[3 * i + 2] = 0;
  EXPECT_EQ(mesh_surface_points(m, many.data(), many_w.data(), 4097, many_out.data()), 1u);
  EXPECT_EQ(mesh_surface_points(m, many.data(), many_w.data(), 4096, many_out.data()), 0u);
  EXPECT_EQ(mesh_surface_points(m, many.data(), many_w.data(), 0, many_out.data()), 1u);
}

TEST(SolverMeshSample, DegenerateTriangleStillGivesItsPoint) {
  MeshBuild b = bones_only(1);
  b.begin_group();
  const double line[3][3] = {{0, 0, 0}, {2, 0, 0}, {1, 0, 0}};
  for (const auto& p : line) b.add_vertex(p, 0);
  b.add_triangle(0, 1, 2);
  b.end_group();
  MeshOwner owner(b);
  ASSERT_EQ(pose(owner.mesh, rest_pose(b)), 0u);
  const uint32_t tri = 0;
  const double w[3] = {0.5, 0.5, 0};
  MeshQueryHit out{};
  ASSERT_EQ(mesh_surface_points(owner.mesh, &tri, w, 1, &out), 0u);
  EXPECT_EQ(out.degenerate, 1u);
  for (double x : out.normal) EXPECT_EQ(x, 0.0);
  EXPECT_DOUBLE_EQ(out.point[0], 1.0 + b.bones[0]);
}

TEST(SolverMeshSample, SeparationOfTheCurrentAndPreviousPose) {
  const MeshBuild b = sphere_body(2, 4, 6);
  MeshOwner owner(b);
  SolverMesh* m = owner.mesh;
  ASSERT_EQ(pose(m, random_pose(b, 1), 1), 0u);
  const double wa[3] = {0.2, 0.3, 0.5}, wb[3] = {1, 0, 0};
  // A unit direction: 0.36 + 0.64 = 1. Its x is 0, so the projection computed further down can
  // leave x out.
  const double dir[3] = {0, 0.6, 0.8};
  MeshSeparation s{};
  ASSERT_EQ(mesh_pair_separation(m, 2, 30, wa, wb, dir, &s), 0u);
  EXPECT_EQ(s.one, 1u);
  EXPECT_EQ(s.previous_kept, 0u);
  EXPECT_EQ(s.previous_separation, 0.0);
  for (double x : s.previous_offset) EXPECT_EQ(x, 0.0);
  // Same triangle: its smallest minus its largest projection.
  ASSERT_EQ(mesh_pair_separation(m, 4, 4, wa, wb, dir, &s), 0u);
  // Index 12 + c is corner c of triangle 4. The smallest minus the largest projection is minus the
  // triangle's extent along the direction, so a triangle tested against itself is at or below 0.
  double lo = 1e300, hi = -1e300;
  for (int c = 0; c < 3; ++c) {
    const double* p = m->positions + 3 * m->triangles[12 + c];
    const double d = p[1] * 0.6 + p[2] * 0.8;
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  EXPECT_DOUBLE_EQ(s.separation, lo - hi);
  EXPECT_LE(s.separation, 0.0);
  ASSERT_EQ(pose(m, random_pose(b, 2), 1), 0u);
  MeshSeparation s2{};
  ASSERT_EQ(mesh_pair_separation(m, 4, 4, wa, wb, dir, &s2), 0u);
  EXPECT_EQ(s2.previous_kept, 1u);
  // Mode 1 has moved the first pose into the previous slot, so its separation must come back as
  // the same double that was computed while it was current.
  EXPECT_EQ(s2.previous_separation, s.separation);
  // The squared length is about 1.00000032, and such a direction is refused instead of being
  // normalised.
  const double longer[3] = {0, 0.6, 0.8000002};
  MeshSeparation untouched{};
  EXPECT_EQ(mesh_pair_separation(m, 4, 4, wa, wb, longer, &untouched), 1u);
  EXPECT_EQ(untouched.one, 0u);
  EXPECT_EQ(mesh_pair_separation(m, m->triangle_count, 4, wa, wb, dir, &untouched), 1u);
}

TEST(SolverMeshSample, SkinRecordHasAZeroReservedWordAndSkinsToTheSample) {
  MeshBuild b = sphere_body(3, 4, 6);
  b.groups[1].bone = 2;
  const double shear[12] = {1, 0.1, 0, 1, 0, 1, 0.2, -2, 0, 0, 1, 0.5};
  std::copy_n(shear, 12, b.groups[1].transform);
  MeshOwner owner(b);
  SolverMesh* m = owner.mesh;
  // The triangle is taken from group 1, the one given a bone and a shear, so the group part of the
  // record is exercised.
  const uint32_t tri = b.groups[1].firstTriangle + 3;
  const double w[3] = {0.25, 0.35, 0.4};
  // Filled with a pattern first: every byte, the reserved word and padding included, is written.
  SurfaceSkinRecord rec;
  std::memset(&rec, 0xAB, sizeof rec);
  ASSERT_EQ(mesh_surface_skin_record(m, tri, w, &rec), 0u);  // needs no pose
  EXPECT_EQ(rec.reserved, 0u);
  SurfaceSkinRecord again;
  // A second fill with other bytes: a byte the function left alone would be 0xAB in one record and
  // 0x11 in the other.
  std::memset(&again, 0x11, sizeof again);
  ASSERT_EQ(mesh_surface_skin_record(m, tri, w, &again), 0u);
  EXPECT_EQ(0, std::memcmp(&rec, &again, sizeof rec));
  EXPECT_EQ(rec.group_bone, 2);

  // Skinning the record's twelve influences gives the sample's point.
  const BonePose p = random_pose(b, 5);
  ASSERT_EQ(pose(m, p), 0u);
  double sample[3];
  int32_t degenerate = 0;
  ASSERT_EQ(mesh_surface_point(m, tri, w, sample, &degenerate), 0u);
  double d[3], s[3] = {0, 0, 0};
  // The root is bone 0 here, so its posed position is the first three values, and the difference
  // is the displacement that influences on bone -1 follow.
  for (int i = 0; i < 3; ++i) d[i] = p.positions[i] - rec.root_rest[i];
  // Three corners with four influences each make twelve. The blend is summed first and the group
  // transform applied once afterwards, which gives the same point because the transform is affine
  // and the weights sum to 1.
  for (int k = 0; k < 12; ++k) {
    if (!(rec.weights[k] > 0)) continue;
    double q[3];
    if (rec.bones[k] < 0) {
      for (int i = 0; i < 3; ++i) q[i] = rec.local[k][i] + d[i];
    } else {
      quat_rotate_vec(q, &p.rotations[4 * rec.bones[k]], rec.local[k]);
      for (int i = 0; i < 3; ++i) q[i] += p.positions[3 * rec.bones[k] + i];
    }
    for (int i = 0; i < 3; ++i) s[i] += rec.weights[k] * q[i];
  }
  double t[3], f[3];
  for (int i = 0; i < 3; ++i)
    t[i] = shear[4 * i] * s[0] + shear[4 * i + 1] * s[1] + shear[4 * i + 2] * s[2] + shear[4 * i + 3];
  // The group sits on bone 2, so its rotation starts at 8 and its position at 6.
  quat_rotate_vec(f, &p.rotations[8], t);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(f[i] + p.positions[6 + i], sample[i], 1e-9);

  // A mesh whose root is bone 2 is refused, and so is one with 30 bones, while 25 bones are
  // accepted.
  MeshBuild root2 = sphere_body(3, 3, 4);
  root2.root = 2;
  MeshOwner r2(root2);
  EXPECT_EQ(mesh_surface_skin_record(r2.mesh, 0, w, &rec), 1u);
  MeshOwner many(sphere_body(30, 2, 3));
  EXPECT_EQ(mesh_surface_skin_record(many.mesh, 0, w, &rec), 1u);
  MeshOwner ok(sphere_body(25, 2, 3));
  EXPECT_EQ(mesh_surface_skin_record(ok.mesh, 0, w, &rec), 0u);
}

TEST(SolverMeshSample, SkinVerticesWritesNothingWhenItRefuses) {
  MeshBuild b = sphere_body(3, 4, 6);
  b.vertices[40].local[0][1] = 9.9e8;
  MeshOwner owner(b);
  SolverMesh* m = owner.mesh;
  const BonePose p = random_pose(b, 8);
  ASSERT_EQ(pose(m, p), 0u);
  const uint32_t list[4] = {3, 17, 1, 9};
  std::vector<double> out(12, -1.0);
  // Skinning a list must give the same doubles as posing the whole mesh, in the order of the list
  // and not of the vertices.
  ASSERT_EQ(mesh_skin_vertices(m, 3, p.positions.data(), p.rotations.data(), list, 4, out.data()), 0u);
  for (int i = 0; i < 4; ++i)
    for (int a = 0; a < 3; ++a) EXPECT_EQ(out[3 * i + a], m->positions[3 * list[i] + a]);
  // A third entry out of range: refused, and the first two results are not written either.
  const uint32_t bad[3] = {3, 17, m->vertex_count};
  std::vector<double> untouched(9, -1.0);
  EXPECT_EQ(mesh_skin_vertices(m, 3, p.positions.data(), p.rotations.data(), bad, 3, untouched.data()), 1u);
  EXPECT_EQ(untouched, std::vector<double>(9, -1.0));
  // A result beyond 1e9 after good ones: 2, nothing written.
  BonePose far = p;
  // Moves bone 1 by 2e8 along y. The rest rotations keep the offset of 9.9e8 pointing along y, so
  // vertex 40 would land near 1.19e9, beyond the limit.
  far.positions[4] = 2e8;
  far.rotations = rest_pose(b).rotations;
  const uint32_t to_far[3] = {3, 41, 40};
  EXPECT_EQ(mesh_skin_vertices(m, 3, far.positions.data(), far.rotations.data(), to_far, 3, untouched.data()), 2u);
  EXPECT_EQ(untouched, std::vector<double>(9, -1.0));
  // An empty list succeeds and writes nothing, unlike mesh_query and mesh_surface_points, which
  // refuse a count of 0.
  EXPECT_EQ(mesh_skin_vertices(m, 3, p.positions.data(), p.rotations.data(), list, 0, untouched.data()), 0u);
  EXPECT_EQ(untouched, std::vector<double>(9, -1.0));
  std::vector<uint32_t> long_list(257, 0);
  std::vector<double> long_out(3 * 257);
  EXPECT_EQ(mesh_skin_vertices(m, 3, p.positions.data(), p.rotations.data(), long_list.data(), 257, long_out.data()),
            1u);
  EXPECT_EQ(mesh_skin_vertices(m, 2, p.positions.data(), p.rotations.data(), list, 1, out.data()), 1u);
}

TEST(SolverMeshSample, FlagsAndSharedVertices) {
  const MeshBuild b = sphere_body(1, 3, 4);
  MeshOwner owner(b);
  uint32_t out = 9;
  ASSERT_EQ(mesh_triangle_flag(owner.mesh, 0, &out), 0u);
  EXPECT_EQ(out, 1u);
  EXPECT_EQ(mesh_triangle_flag(owner.mesh, owner.mesh->triangle_count, &out), 1u);
  // A triangle shares its vertices with itself, so equal indices answer 1.
  ASSERT_EQ(mesh_triangles_share_vertex(owner.mesh, 2, 2, &out), 0u);
  EXPECT_EQ(out, 1u);
  ASSERT_EQ(mesh_triangles_share_vertex(owner.mesh, 0, 1, &out), 0u);
  EXPECT_EQ(out, 1u);
  ASSERT_EQ(mesh_triangles_share_vertex(owner.mesh, 0, owner.mesh->triangle_count - 1, &out), 0u);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(mesh_triangles_share_vertex(owner.mesh, 0, owner.mesh->triangle_count, &out), 1u);
}

// Settings for the mesh pair tests. swept stays 0, because mesh_pair_update refuses a sweep.
SelfContactParams contact_params() {
  SelfContactParams p{};
  p.version = 1;
  p.size = 48;
  p.pair_budget = 1000000;
  p.sweep_iterations = 64;
  p.contact_distance = 0.1;
  p.tolerance = 1e-6;
  return p;
}

TEST(SolverMeshPair, IdenticalPosesTestNothingAndChangedTrianglesAreCounted) {
  const MeshBuild b = sphere_body(3, 6, 8);
  // A pair needs two separate meshes of the same build. The same mesh given twice is refused, and
  // so is a sphere divided into 9 parts instead of 8.
  MeshOwner a(b), c(b);
  MeshPair* pair = nullptr;
  EXPECT_EQ(mesh_pair_create(a.mesh, a.mesh, &pair), 1u);
  MeshOwner other(sphere_body(3, 6, 9));
  EXPECT_EQ(mesh_pair_create(a.mesh, other.mesh, &pair), 1u);
  ASSERT_EQ(mesh_pair_create(a.mesh, c.mesh, &pair), 0u);
  const SelfContactParams params = contact_params();
  std::vector<SelfContactItem> ia(64), ib(64);
  SelfContactStats sa{}, sb{};
  uint64_t counts = 0;
  EXPECT_EQ(mesh_pair_update(pair, &params, ia.data(), 64, &sa, ib.data(), 64, &sb, &counts), 1u);  // unposed
  const BonePose p = random_pose(b, 3);
  ASSERT_EQ(pose(a.mesh, p), 0u);
  ASSERT_EQ(pose(c.mesh, p), 0u);
  ASSERT_EQ(mesh_pair_update(pair, &params, ia.data(), 64, &sa, ib.data(), 64, &sb, &counts), 0u);
  const uint64_t t = a.mesh->triangle_count;
  // The result packs two numbers: unchanged triangles in the upper 32 bits and changed ones in the
  // lower. With equal poses nothing changed, so the lower half is 0.
  EXPECT_EQ(counts, t << 32);
  EXPECT_EQ(sa.pair_tests, 0u);
  EXPECT_EQ(sa.conclusive, 1u);
  EXPECT_EQ(sb.one, 1u);
  EXPECT_EQ(sb.pair_tests, 0u);
  EXPECT_EQ(sb.conclusive, 1u);

  // Move bone 1 in mesh c only: exactly the triangles with a vertex on bone 1 (weight above 0)
  // changed.
  BonePose moved = p;
  moved.positions[3] += 0.5;
  ASSERT_EQ(pose(c.mesh, moved), 0u);
  ASSERT_EQ(mesh_pair_update(pair, &params, ia.data(), 64, &sa, ib.data(), 64, &sb, &counts), 0u);
  uint64_t changed = 0;
  for (uint32_t i = 0; i < t; ++i) {
    // A triangle counts once if any of its twelve influences is on bone 1 with a weight above 0,
    // however many of them are.
    bool any = false;
    for (int k = 0; k < 3; ++k) {
      const MeshVertex& v = a.mesh->vertices[a.mesh->triangles[3 * i + k]];
      for (int j = 0; j < 4; ++j) any = any || (v.bones[j] == 1 && v.weights[j] > 0);
    }
    changed += any;
  }
  EXPECT_GT(changed, 0u);
  EXPECT_EQ(counts, ((t - changed) << 32) | changed);
  EXPECT_GT(sa.pair_tests, 0u);
  SelfContactParams swept = params;
  swept.swept = 1;
  EXPECT_EQ(mesh_pair_update(pair, &swept, ia.data(), 64, &sa, ib.data(), 64, &sb, &counts), 1u);
  // An item buffer with room for nothing is refused, even for otherwise valid arguments.
  EXPECT_EQ(mesh_pair_update(pair, &params, ia.data(), 0, &sa, ib.data(), 64, &sb, &counts), 1u);
  // The pair is released while both meshes still exist; their owners free them when the test
  // returns.
  mesh_pair_free(pair);
  mesh_pair_free(nullptr);
}

}  // namespace

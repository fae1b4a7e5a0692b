// Self-contact of one posed mesh: the tree walk against every pair tried, the pair test's kinds,
// the swept test, budgets, capacities and masks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "plimo_solver.h"
#include "solver_mesh.hpp"
#include "solver_mesh_fixture.hpp"

namespace {

using namespace plimo::native_solver;
using namespace plimo::native_solver::test;

// Owns one mesh for a test's length: created from the description, posed once at rest, freed on
// scope exit. Copying is deleted because two owners would free the same mesh twice. The
// constructor uses EXPECT, since gtest's fatal ASSERT cannot be used in a constructor.
struct Posed {
  SolverMesh* mesh = nullptr;
  explicit Posed(const MeshBuild& b) {
    // The description only points into the vectors of b, so b has to stay alive and unchanged
    // until mesh_create returns.
    const MeshDesc d = b.desc();
    EXPECT_EQ(mesh_create(&d, &mesh), 0u);
    const BonePose p = rest_pose(b);
    MeshPoseResult r{};
    EXPECT_EQ(mesh_pose(mesh, b.bone_count(), p.positions.data(), p.rotations.data(), &r), 0u);
  }
  ~Posed() { mesh_free(mesh); }
  Posed(const Posed&) = delete;
  Posed& operator=(const Posed&) = delete;
};

// Triangles given by their corners; corners listed twice by index share a vertex.
MeshBuild triangles(const std::vector<std::array<double, 3>>& points, const std::vector<uint32_t>& corners) {
  MeshBuild m = bones_only(1);
  // With bone 0 at the origin, the local offsets add_vertex stores equal the points given, so
  // expected distances can be read straight off the corner lists.
  m.bones = {0, 0, 0};
  m.begin_group();
  for (const auto& p : points) m.add_vertex(p.data(), 0);
  for (size_t i = 0; i < corners.size(); i += 3) m.add_triangle(corners[i], corners[i + 1], corners[i + 2]);
  m.end_group();
  return m;
}

// Valid baseline that each test alters. The pair budget is the largest accepted, as 10000001 is
// refused below, so the budget does not end a query unless a test lowers it.
SelfContactParams params(double contact = 0.0) {
  SelfContactParams p{};
  p.version = 1;
  p.size = 48;
  p.pair_budget = 10000000;
  p.sweep_iterations = 256;
  p.contact_distance = contact;
  p.tolerance = 1e-9;
  return p;
}

struct Result {
  uint32_t status;
  SelfContactStats stats;
  std::vector<SelfContactItem> items;
};

// The item buffer starts at full capacity and is cut to the count the query reports. Because r
// starts zeroed, a refused query that writes nothing gives an empty list.
Result run(const SolverMesh* m, const SelfContactParams& p, uint32_t capacity = 1000) {
  Result r{};
  r.items.resize(capacity);
  r.status = mesh_self_contact_query(m, &p, r.items.data(), capacity, &r.stats);
  r.items.resize(r.stats.items);
  return r;
}

TEST(SolverMeshContact, SharedEdgesCrossingsAndCoplanarNeighbours) {
  // Triangles 0 and 1 share the edge 0-1 at a right angle.
  const MeshBuild angled = triangles({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 1, 2, 0, 1, 3});
  Posed a(angled);
  SelfContactParams skip = params();
  skip.skip_adjacent = 1;
  Result r = run(a.mesh, skip);
  EXPECT_EQ(r.status, 0u);
  // Skipping an adjacent pair drops its item but not its count: the pair still uses up one test.
  EXPECT_EQ(r.stats.pair_tests, 1u);
  EXPECT_EQ(r.stats.items, 0u);
  EXPECT_EQ(r.stats.conclusive, 1u);
  r = run(a.mesh, params());
  ASSERT_EQ(r.items.size(), 1u);
  // Neighbours that meet at an angle are reported as contact 2, while the coplanar neighbours
  // below give contact 1, even though both pairs are at distance 0.
  EXPECT_EQ(r.items[0].contact, 2u);
  EXPECT_EQ(r.items[0].feature, 3u);
  EXPECT_EQ(r.items[0].distance, 0.0);
  // A query without a sweep reports its items at time 1, the end of the motion.
  EXPECT_EQ(r.items[0].time, 1.0);
  EXPECT_EQ(r.items[0].triangle_a, 0u);
  EXPECT_EQ(r.items[0].triangle_b, 1u);

  const MeshBuild flat = triangles({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {0, 1, 2, 1, 3, 2});
  Posed f(flat);
  r = run(f.mesh, params());
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].contact, 1u);
  EXPECT_EQ(r.items[0].distance, 0.0);
  // At distance 0 there is no separation to take a direction from, so the vector stays zero.
  for (double x : r.items[0].direction) EXPECT_EQ(x, 0.0);

  // Two triangles through each other's interiors, sharing no vertex.
  const MeshBuild crossing = triangles(
      {{-1, -1, 0}, {2, -1, 0}, {-1, 2, 0}, {0.2, 0.2, -1}, {0.3, 0.2, 1}, {0.2, 0.4, 1}}, {0, 1, 2, 3, 4, 5});
  Posed c(crossing);
  // The adjacency flag is still set here. These triangles share no vertex, so the pair must be
  // reported all the same. Triangle b cuts z = 0 from (0.25, 0.2) to (0.2, 0.3), well inside
  // triangle a.
  r = run(c.mesh, skip);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].contact, 2u);
  EXPECT_EQ(r.items[0].feature, 3u);
  // The crossing point lies on both triangles: on a's plane z = 0.
  EXPECT_NEAR(r.items[0].point_a[2], 0.0, 1e-12);

  // Apart by 0.5 along z: reported only when the contact distance reaches it.
  const MeshBuild apart =
      triangles({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0.5}, {1, 0, 0.5}, {0, 1, 0.5}}, {0, 1, 2, 3, 4, 5});
  Posed ap(apart);
  EXPECT_EQ(run(ap.mesh, params(0.4)).items.size(), 0u);
  // The limit is inclusive: a gap of exactly 0.5 counts at contact distance 0.5.
  r = run(ap.mesh, params(0.5));
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].contact, 1u);
  EXPECT_NEAR(r.items[0].distance, 0.5, 1e-15);
  // Triangle a lies at z = 0 and b at z = 0.5, so -1 means the direction points from b toward a.
  EXPECT_EQ(r.items[0].direction[2], -1.0);
}

TEST(SolverMeshContact, BudgetCapacityAndMasksEndTheQueryEarly) {
  // Three stacked triangles 0.1 apart: pairs (0,1), (0,2), (1,2) all within 0.5.
  const MeshBuild stack = triangles(
      {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0.1}, {1, 0, 0.1}, {0, 1, 0.1}, {0, 0, 0.2}, {1, 0, 0.2}, {0, 1, 0.2}},
      {0, 1, 2, 3, 4, 5, 6, 7, 8});
  Posed s(stack);
  SelfContactParams p = params(0.5);
  Result all = run(s.mesh, p);
  ASSERT_EQ(all.items.size(), 3u);
  EXPECT_EQ(all.stats.conclusive, 1u);
  p.pair_budget = 1;
  Result r = run(s.mesh, p);
  EXPECT_EQ(r.stats.pair_tests, 1u);
  EXPECT_EQ(r.stats.budget_reached, 1u);
  EXPECT_EQ(r.stats.conclusive, 0u);
  // The item found before the budget ran out is kept; only the claim to completeness is withdrawn.
  EXPECT_EQ(r.stats.items, 1u);
  p.pair_budget = 1000;
  r = run(s.mesh, p, 1);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.stats.items, 1u);
  EXPECT_EQ(r.stats.capacity_reached, 1u);
  EXPECT_EQ(r.stats.conclusive, 0u);
  // The lack of room shows only when a second item turns up, so two pairs are tested for one
  // stored item, and the status is still 0.
  EXPECT_EQ(r.stats.pair_tests, 2u);

  p.mask_a = 1;
  p.mask_b = 2;
  r = run(s.mesh, p);
  EXPECT_EQ(r.stats.pair_tests, 0u);
  // Having no pair to test is a complete answer, unlike stopping early.
  EXPECT_EQ(r.stats.conclusive, 1u);

  // The masked query with nothing changed tests nothing.
  p.mask_a = p.mask_b = 0;
  std::vector<uint8_t> tri(3, 0), nodes(6, 0);
  std::vector<SelfContactItem> items(8);
  SelfContactStats st{};
  ASSERT_EQ(mesh_self_contact_query_masked(s.mesh, &p, items.data(), 8, &st, tri.data(), nodes.data()), 0u);
  EXPECT_EQ(st.pair_tests, 0u);
  EXPECT_EQ(st.conclusive, 1u);
  // Only triangle 2 changed: the pairs (0,2) and (1,2).
  tri[2] = 1;
  nodes[0] = 1;
  ASSERT_EQ(mesh_self_contact_query_masked(s.mesh, &p, items.data(), 8, &st, tri.data(), nodes.data()), 0u);
  // Of the three pairs only (0,1) has no changed triangle, which leaves 3 - 1 = 2 tests.
  EXPECT_EQ(st.pair_tests, 2u);
  EXPECT_EQ(mesh_self_contact_query_masked(s.mesh, &p, items.data(), 8, &st, nullptr, nodes.data()), 1u);

  // Refused arguments write nothing.
  struct Bad {
    const char* name;
    SelfContactParams p;
  };
  std::vector<Bad> bad;
  // Each case edits one field of an otherwise valid set, so a refusal can only come from that
  // field.
  auto add = [&](const char* name, auto edit) {
    SelfContactParams q = params();
    edit(q);
    bad.push_back({name, q});
  };
  add("version", [](SelfContactParams& q) { q.version = 2; });
  add("swept 2", [](SelfContactParams& q) { q.swept = 2; });
  add("budget 0", [](SelfContactParams& q) { q.pair_budget = 0; });
  add("budget above", [](SelfContactParams& q) { q.pair_budget = 10000001; });
  add("iterations 1025", [](SelfContactParams& q) { q.sweep_iterations = 1025; });
  add("mask 128", [](SelfContactParams& q) { q.mask_b = 128; });
  add("contact 101", [](SelfContactParams& q) { q.contact_distance = 101; });
  add("tolerance 0", [](SelfContactParams& q) { q.tolerance = 0; });
  // NaN makes every ordered comparison false, so a plain "tolerance <= 0" check would let it pass;
  // it needs its own case.
  add("tolerance NaN", [](SelfContactParams& q) { q.tolerance = std::nan(""); });
  for (const Bad& c : bad) {
    SelfContactStats untouched{};
    // The marker 77 shows whether a refused call wrote to the stats before checking its arguments.
    untouched.one = 77;
    EXPECT_EQ(mesh_self_contact_query(s.mesh, &c.p, items.data(), 8, &untouched), 1u) << c.name;
    EXPECT_EQ(untouched.one, 77u) << c.name;
  }
  const SelfContactParams ok = params();
  EXPECT_EQ(mesh_self_contact_query(s.mesh, &ok, items.data(), 0, &st), 1u);
  // The buffer holds only 8 items, so this call depends on the capacity being refused before
  // anything is written.
  EXPECT_EQ(mesh_self_contact_query(s.mesh, &ok, items.data(), 1000001, &st), 1u);
  EXPECT_EQ(mesh_self_contact_query(s.mesh, &ok, nullptr, 8, &st), 1u);
  EXPECT_EQ(mesh_self_contact_query(nullptr, &ok, items.data(), 8, &st), 1u);
}

// Two loose triangles on bones 0 and 1, so each pose moves them independently.
MeshBuild two_bodies() {
  MeshBuild m = bones_only(2);
  // Both bones move to the origin, replacing the spread positions of bones_only. Bone 1's z then
  // adds directly to the second triangle's height, which is 2 + z1.
  m.bones = {0, 0, 0, 0, 0, 0};
  m.begin_group();
  const double a[3][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  for (const auto& p : a) m.add_vertex(p, 0);
  for (const auto& p : a) {
    // The 0.2 shift puts this triangle's first corner over the inside of the other one, so while
    // they are apart the distance between them is simply the gap along z.
    const double q[3] = {p[0] + 0.2, p[1] + 0.2, p[2] + 2.0};
    m.add_vertex(q, 1);
  }
  m.add_triangle(0, 1, 2);
  m.add_triangle(3, 4, 5);
  m.end_group();
  return m;
}

uint32_t pose_two(SolverMesh* m, double z1, uint32_t mode) {
  const double pos[6] = {0, 0, 0, 0, 0, z1};
  // Identity quaternions with the scalar part last, the order the fixture's poses use.
  const double rot[8] = {0, 0, 0, 1, 0, 0, 0, 1};
  MeshPoseResult r{};
  return mesh_update_pose(m, 2, pos, rot, mode, &r);
}

// Follows one mesh through a series of poses, where each sweep runs from the pose before to the
// current one. The order of the pose_two calls therefore decides which motion is tested.
TEST(SolverMeshContact, SweptPairsMeetMidMotionOrMoveApart) {
  const MeshBuild b = two_bodies();
  SolverMesh* m = nullptr;
  const MeshDesc d = b.desc();
  ASSERT_EQ(mesh_create(&d, &m), 0u);
  SelfContactParams p = params(0.05);
  p.swept = 1;
  p.tolerance = 1e-6;
  // Without a previous pose the swept ask runs statically.
  ASSERT_EQ(pose_two(m, 0.0, 1), 0u);
  Result r = run(m, p);
  EXPECT_EQ(r.stats.previous_used, 0u);
  EXPECT_EQ(r.stats.previous_pose_number, 0u);
  EXPECT_EQ(r.items.size(), 0u);
  // From 2 above to 2 below: they meet at about a quarter of the way... at z1 = -1.95 + ...
  ASSERT_EQ(pose_two(m, -4.0, 1), 0u);
  // The end pose is 2 below, far outside the contact distance of 0.05, so only the sweep between
  // the poses can find this contact.
  r = run(m, p);
  EXPECT_EQ(r.stats.previous_used, 1u);
  // Poses are numbered from 1, which leaves 0 to mean that no previous pose was used.
  EXPECT_EQ(r.stats.previous_pose_number, 1u);
  EXPECT_EQ(r.stats.pose_number, 2u);
  ASSERT_EQ(r.items.size(), 1u);
  const SelfContactItem& it = r.items[0];
  EXPECT_EQ(it.contact, 3u);
  EXPECT_GT(it.time, 0.0);
  EXPECT_LT(it.time, 1.0);
  // Triangle b's plane sits at 2 - 4 g: the contact distance is first met at g = (2 - c) / 4.
  EXPECT_LE(it.distance, 0.05 + 1e-6 + 1e-12);
  // With c = 0.05 the expected time is 1.95 / 4 = 0.4875.
  EXPECT_NEAR(it.time, (2.0 - 0.05) / 4.0, 0.01);
  // The positive difference shows that b is still above a at the reported time, so the sweep
  // stopped before they passed through each other.
  EXPECT_NEAR(it.point_b[2] - it.point_a[2], it.distance, 1e-9);
  // One evaluation only: unresolved at time 0.
  SelfContactParams once = p;
  // The gap is 2 at the start, and one evaluation cannot settle whether the triangles meet later.
  // Such a pair is reported as contact 4 instead of being dropped, and the whole query is then not
  // conclusive.
  once.sweep_iterations = 1;
  r = run(m, once);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].contact, 4u);
  EXPECT_EQ(r.items[0].time, 0.0);
  EXPECT_EQ(r.items[0].evaluations, 1u);
  EXPECT_EQ(r.stats.unresolved, 1u);
  EXPECT_EQ(r.stats.conclusive, 0u);
  // Moving apart: nothing.
  ASSERT_EQ(pose_two(m, 0.0, 0), 0u);
  // The second triangle rises from z = 2 to z = 5, so the gap only grows.
  ASSERT_EQ(pose_two(m, 3.0, 1), 0u);
  r = run(m, p);
  EXPECT_EQ(r.stats.previous_used, 1u);
  EXPECT_EQ(r.items.size(), 0u);
  EXPECT_EQ(r.stats.conclusive, 1u);
  mesh_free(m);
}

TEST(SolverMeshContact, TreeWalkFindsWhatEveryPairTriedFinds) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    const MeshBuild soup = triangle_soup(300, 10.0, 1.0, seed);
    Posed s(soup);
    for (double contact : {0.0, 0.3}) {
      const SelfContactParams p = params(contact);
      // 300 triangles form 300 * 299 / 2 = 44850 pairs, fewer than both the capacity and the
      // budget, so neither can cut the walk short and spoil the comparison.
      const Result r = run(s.mesh, p, 100000);
      ASSERT_EQ(r.stats.conclusive, 1u);
      // Sets ignore the order in which the walk finds pairs. The loop below builds pairs with a <
      // b, so the walk must also report the lower triangle index first to match.
      std::set<std::pair<uint32_t, uint32_t>> walk, all;
      for (const auto& it : r.items) walk.insert({it.triangle_a, it.triangle_b});
      for (uint32_t a = 0; a < s.mesh->triangle_count; ++a)
        for (uint32_t b = a + 1; b < s.mesh->triangle_count; ++b) {
          SelfContactItem it{};
          if (triangle_pair_sweep_test(*s.mesh, a, b, false, p, it)) all.insert({a, b});
        }
      EXPECT_EQ(walk, all) << seed << " " << contact;
      // Two empty sets would also be equal, so the soup must yield at least one pair for the
      // comparison to mean something.
      EXPECT_FALSE(all.empty());
    }
  }
}

}  // namespace

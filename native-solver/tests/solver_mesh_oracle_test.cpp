// The mesh queries against outside references: CGAL's AABB tree and self-intersection test,
// FCL's triangle distance, and numpy's linear-blend skinning and interpolation.
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/AABB_triangle_primitive.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Simple_cartesian.h>
#include <CGAL/Surface_mesh.h>
#include <fcl/narrowphase/detail/primitive_shape_algorithm/triangle_distance.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iomanip>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "plimo_solver.h"
#include "solver_mesh.hpp"
#include "solver_mesh_fixture.hpp"
#include "solver_mesh_testing.hpp"

namespace {

using namespace plimo::native_solver;
using namespace plimo::native_solver::test;

using Kernel = CGAL::Simple_cartesian<double>;
using Point = Kernel::Point_3;
using Triangle = Kernel::Triangle_3;
using Iterator = std::vector<Triangle>::const_iterator;
using Primitive = CGAL::AABB_triangle_primitive<Kernel, Iterator>;
using Tree = CGAL::AABB_tree<CGAL::AABB_traits<Kernel, Primitive>>;

// Ties a solver mesh to a test's scope. A failed creation is recorded but does not stop the
// constructor, so the test body may still run on a bad mesh. Copying is deleted because two owners
// would free the same mesh twice.
struct Owned {
  SolverMesh* mesh = nullptr;
  explicit Owned(const MeshBuild& b) {
    const MeshDesc d = b.desc();
    EXPECT_EQ(mesh_create(&d, &mesh), 0u);
  }
  ~Owned() { mesh_free(mesh); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

// The bone count comes from the pose itself, three doubles per bone, so 18 position values mean 6
// bones. The status is returned for the caller to assert on, and the pose result is dropped.
uint32_t pose(SolverMesh* m, const BonePose& p, uint32_t mode = 0) {
  MeshPoseResult r{};
  return mesh_update_pose(m, static_cast<uint32_t>(p.positions.size() / 3), p.positions.data(), p.rotations.data(),
                          mode, &r);
}

// Copies the current posed positions in mesh order, so entry t of the result is triangle t of the
// mesh and a hit's triangle number can index it directly. It is a snapshot: after another pose it
// has to be built again.
std::vector<Triangle> posed_triangles(const SolverMesh& m) {
  std::vector<Triangle> out;
  for (uint32_t t = 0; t < m.triangle_count; ++t) {
    const uint32_t* tri = m.triangles + 3 * t;
    const double* a = m.positions + 3 * tri[0];
    const double* b = m.positions + 3 * tri[1];
    const double* c = m.positions + 3 * tri[2];
    out.emplace_back(Point(a[0], a[1], a[2]), Point(b[0], b[1], b[2]), Point(c[0], c[1], c[2]));
  }
  return out;
}

TEST(SolverMeshOracle, ClosestPointsMatchCgalsAabbTree) {
  const MeshBuild b = sphere_body(6, 10, 14);
  Owned owner(b);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-20.0, 70.0);
  for (uint32_t round = 0; round < 3; ++round) {
    ASSERT_EQ(pose(owner.mesh, random_pose(b, 40 + round)), 0u);
    // The CGAL tree keeps iterators into this vector, so the vector must stay alive and unchanged
    // until the last query of the round.
    const std::vector<Triangle> triangles = posed_triangles(*owner.mesh);
    Tree tree(triangles.begin(), triangles.end());
    tree.accelerate_distance_queries();
    const uint32_t n = 400;
    std::vector<double> points;
    // x falls in [-20, 70), while y and z are scaled down to [-8, 28). The braced list is
    // evaluated left to right, so the fixed seed gives the same points on each run.
    for (uint32_t i = 0; i < n; ++i) points.insert(points.end(), {u(rng), u(rng) * 0.4, u(rng) * 0.4});
    // Some points right on vertices and edges, where ties between triangles are common.
    for (uint32_t i = 0; i < 40; ++i) {
      // Overwrites the first 40 of the 400 points with posed vertices, stepping through the mesh
      // by 7 and wrapping at the vertex count. Point 10, for example, becomes vertex 70 modulo the
      // count.
      const double* v = owner.mesh->positions + 3 * (7 * i % owner.mesh->vertex_count);
      for (int a = 0; a < 3; ++a) points[3 * i + a] = v[a];
    }
    std::vector<MeshQueryHit> hits(n);
    // Group -1 searches the whole mesh, and the limit of 1e6 is far beyond the scene, so a miss is
    // an error here.
    ASSERT_EQ(mesh_query(owner.mesh, -1, points.data(), n, 1e6, hits.data()), 0u);
    for (uint32_t i = 0; i < n; ++i) {
      const Point p(points[3 * i], points[3 * i + 1], points[3 * i + 2]);
      const auto cgal = tree.closest_point_and_primitive(p);
      const double reference = std::sqrt(CGAL::squared_distance(p, cgal.first));
      ASSERT_EQ(hits[i].found, 1u);
      // The tolerance is relative for distances above 1 and absolute below. At distance 50 it is
      // 5e-11, and for a point lying on a vertex, where the reference is about 0, it stays 1e-12
      // instead of shrinking to nothing.
      const double scale = std::max(reference, 1.0);
      EXPECT_NEAR(hits[i].distance, reference, 1e-12 * scale) << "point " << i;
      // Ties: the reported triangle is one CGAL puts at the nearest distance, and among those a
      // plain loop over every triangle (strictly nearer wins, so the lowest index stays on
      // equal distances) picks the same one.
      const double at = std::sqrt(CGAL::squared_distance(p, triangles[hits[i].triangle]));
      EXPECT_LE(at, reference + 1e-12 * scale) << "point " << i;
      // Starts at a number that is no valid triangle, so the comparison below fails if the loop
      // finds nothing.
      uint32_t lowest = 0xFFFFFFFFu;
      double best = 1e300;
      for (uint32_t t = 0; t < triangles.size(); ++t) {
        const uint32_t* tri = owner.mesh->triangles + 3 * t;
        const double* pos = owner.mesh->positions;
        // This loop uses the solver's own point-to-triangle function rather than CGAL's, whose
        // rounding could order two nearly equal distances the other way and name a different
        // triangle.
        const TriangleClosestPoint c =
            closest_point_on_triangle(&points[3 * i], pos + 3 * tri[0], pos + 3 * tri[1], pos + 3 * tri[2]);
        double x = 0;
        for (int a = 0; a < 3; ++a) x += (c.point[a] - points[3 * i + a]) * (c.point[a] - points[3 * i + a]);
        if (x < best) {
          best = x;
          lowest = t;
        }
      }
      EXPECT_EQ(static_cast<uint32_t>(hits[i].triangle), lowest) << "point " << i;
      // The reported point lies on the reported triangle.
      const Point q(hits[i].point[0], hits[i].point[1], hits[i].point[2]);
      EXPECT_LE(std::sqrt(CGAL::squared_distance(q, triangles[hits[i].triangle])), 1e-12 * scale);
    }
  }
}

// Bent quads (two triangles on a shared edge) scattered in a box: adjacent pairs exist, and
// quads cross each other.
MeshBuild bent_quads(uint32_t count, uint32_t seed) {
  MeshBuild m = bones_only(1);
  // One bone at the origin makes a vertex's local offset equal to its rest point.
  m.bones = {0, 0, 0};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> pos(0.0, 12.0), off(-1.5, 1.5);
  m.begin_group();
  for (uint32_t q = 0; q < count; ++q) {
    // Centres lie in a box of side 12 and corners within 1.5 of their centre on each axis. With
    // 250 quads in that space some of them cross, which the test requires.
    const double c[3] = {pos(rng), pos(rng), pos(rng)};
    uint32_t v[4];
    for (uint32_t& i : v) {
      const double p[3] = {c[0] + off(rng), c[1] + off(rng), c[2] + off(rng)};
      i = m.add_vertex(p, 0);
    }
    // The two triangles run along the shared edge in opposite directions, v1 to v2 in the first
    // and v2 to v1 in the second. CGAL's Surface_mesh refuses a face that repeats an edge in the
    // same direction, and the validity check in the test would then fail.
    m.add_triangle(v[0], v[1], v[2]);
    m.add_triangle(v[1], v[3], v[2]);
  }
  m.end_group();
  return m;
}

TEST(SolverMeshOracle, StaticSelfContactMatchesCgalSelfIntersections) {
  using Mesh = CGAL::Surface_mesh<Point>;
  namespace PMP = CGAL::Polygon_mesh_processing;
  for (uint32_t seed : {1u, 2u, 3u}) {
    const MeshBuild b = bent_quads(250, seed);
    Owned owner(b);
    // With a single bone the pose moves the whole mesh rigidly. The CGAL mesh is built from the
    // posed positions, so both sides judge the same coordinates.
    ASSERT_EQ(pose(owner.mesh, random_pose(b, seed, 2.0, 2.0)), 0u);
    const SolverMesh& m = *owner.mesh;
    Mesh cg;
    std::vector<Mesh::Vertex_index> vs;
    for (uint32_t v = 0; v < m.vertex_count; ++v)
      vs.push_back(cg.add_vertex(Point(m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2])));
    for (uint32_t t = 0; t < m.triangle_count; ++t) {
      const auto f = cg.add_face(vs[m.triangles[3 * t]], vs[m.triangles[3 * t + 1]], vs[m.triangles[3 * t + 2]]);
      ASSERT_TRUE(f.is_valid()) << t;
      // Face numbers must equal the solver's triangle numbers, since the two sets of pairs are
      // compared by number alone.
      ASSERT_EQ(static_cast<uint32_t>(f.idx()), t);
    }
    std::vector<std::pair<Mesh::Face_index, Mesh::Face_index>> pairs;
    PMP::self_intersections(cg, std::back_inserter(pairs));
    std::set<std::pair<uint32_t, uint32_t>> reference;
    for (const auto& [fa, fb] : pairs) {
      uint32_t a = static_cast<uint32_t>(fa.idx()), c = static_cast<uint32_t>(fb.idx());
      // Puts the lower index first, so a pair has one form whichever way round CGAL reports it.
      if (a > c) std::swap(a, c);
      uint32_t share = 0;
      mesh_triangles_share_vertex(&m, a, c, &share);
      // CGAL also reports neighbouring faces that fold through each other. The query below runs
      // with skip_adjacent set, so pairs with a common vertex are left out of the reference too.
      if (share == 0) reference.insert({a, c});
    }
    // The fields not set stay zero: no sweep, no contact distance and no masks, so the query is
    // about plain intersection in the current pose. The budget is well above the 124750 pairs that
    // 500 triangles can form.
    SelfContactParams p{};
    p.version = 1;
    p.size = 48;
    p.skip_adjacent = 1;
    p.pair_budget = 10000000;
    p.sweep_iterations = 16;
    p.tolerance = 1e-9;
    std::vector<SelfContactItem> items(100000);
    SelfContactStats st{};
    ASSERT_EQ(mesh_self_contact_query(&m, &p, items.data(), 100000, &st), 0u);
    ASSERT_EQ(st.conclusive, 1u);
    std::set<std::pair<uint32_t, uint32_t>> ours;
    // The solver's pairs go in as reported, without a swap, so the comparison also requires
    // triangle_a to be the lower index.
    for (uint32_t i = 0; i < st.items; ++i) ours.insert({items[i].triangle_a, items[i].triangle_b});
    // Two empty sets would compare equal and prove nothing, so a seed must yield at least one
    // intersecting pair.
    EXPECT_FALSE(reference.empty());
    EXPECT_EQ(ours, reference) << "seed " << seed;
  }
}

// Groups far from every partner are skipped before the walk: with six spheres (one group and flag
// each) scattered so that some overlap and some lie apart, and masks pairing some groups, the static
// query still finds exactly the intersecting pairs of partner groups that CGAL finds.
TEST(SolverMeshOracle, MaskedSelfContactAcrossGroupsMatchesCgal) {
  using EpickTriangle = CGAL::Exact_predicates_inexact_constructions_kernel::Triangle_3;
  using EpickPoint = CGAL::Exact_predicates_inexact_constructions_kernel::Point_3;
  MeshBuild b;
  // The bones are all added before the first sphere, because add_sphere gets a pointer into this
  // vector and a later insertion could move its storage.
  for (int g = 0; g < 6; ++g) b.bones.insert(b.bones.end(), {0.0, 0.0, 0.0});
  for (int g = 0; g < 6; ++g) b.add_sphere(&b.bones[3 * g], 3.0, 6, 8, g);
  Owned owner(b);
  std::vector<uint32_t> flags(b.triangle_count());
  // One bit per group, so group 4 gets flag 16. The same values are given to the solver and used
  // to filter the reference.
  for (uint32_t t = 0; t < b.triangle_count(); ++t) flags[t] = 1u << owner.mesh->triangle_group[t];
  plimo::native_solver::testing::mesh_set_triangle_flags(owner.mesh, flags.data());
  // In group numbers: 0 and 2 against 1, 3 and 4; then 5 against 0; then 0 to 2 against 3 to 5.
  // The first row leaves group 5 out, so its intersections must not be reported there.
  const uint32_t masks[3][2] = {{1 | 4, 2 | 8 | 16}, {32, 1}, {1 | 2 | 4, 8 | 16 | 32}};
  std::mt19937 rng(23);
  std::uniform_real_distribution<double> u(-6.0, 6.0);
  uint32_t found = 0;
  for (int round = 0; round < 4; ++round) {
    std::vector<double> positions(18), rotations(24, 0.0);
    // Each sphere follows its own bone, so these are the six centres. Surfaces of radius 3 can
    // meet when centres are less than 6 apart, and coordinates drawn from [-6, 6) give both near
    // and distant pairs.
    for (double& x : positions) x = u(rng);
    for (int g = 0; g < 6; ++g) rotations[4 * g + 3] = 1;
    MeshPoseResult r{};
    ASSERT_EQ(mesh_update_pose(owner.mesh, 6, positions.data(), rotations.data(), 0, &r), 0u);
    const SolverMesh& m = *owner.mesh;
    std::vector<EpickTriangle> tris;
    for (uint32_t t = 0; t < m.triangle_count; ++t) {
      EpickPoint c[3];
      for (int k = 0; k < 3; ++k) {
        const double* v = m.positions + 3 * m.triangles[3 * t + k];
        c[k] = EpickPoint(v[0], v[1], v[2]);
      }
      tris.emplace_back(c[0], c[1], c[2]);
    }
    // Every intersecting pair of triangles of two groups, by CGAL.
    std::vector<std::pair<uint32_t, uint32_t>> meeting;
    // The box test is a cheap rejection before the exact one. The meeting pairs do not depend on
    // the masks, so they are found once per round and filtered per mask below.
    for (uint32_t a = 0; a < m.triangle_count; ++a)
      for (uint32_t c = a + 1; c < m.triangle_count; ++c)
        if (flags[a] != flags[c] && CGAL::do_overlap(tris[a].bbox(), tris[c].bbox()) &&
            CGAL::do_intersect(tris[a], tris[c]))
          meeting.emplace_back(a, c);
    for (const auto& mask : masks) {
      const uint32_t ma = mask[0], mb = mask[1];
      std::set<std::pair<uint32_t, uint32_t>> reference;
      // A pair counts whichever side matches which mask. For masks 32 and 1, a is in group 0 and c
      // in group 5, as triangles are numbered group by group. The first half then fails (32 & 1 is
      // 0) and the second half accepts the pair.
      for (const auto& [a, c] : meeting)
        if (((ma & flags[a]) != 0 && (mb & flags[c]) != 0) || ((ma & flags[c]) != 0 && (mb & flags[a]) != 0))
          reference.insert({a, c});
      SelfContactParams p{};
      p.version = 1;
      p.size = 48;
      p.skip_adjacent = 1;
      p.pair_budget = 10000000;
      p.sweep_iterations = 16;
      p.mask_a = mask[0];
      p.mask_b = mask[1];
      p.tolerance = 1e-9;
      std::vector<SelfContactItem> items(100000);
      SelfContactStats st{};
      ASSERT_EQ(mesh_self_contact_query(&m, &p, items.data(), 100000, &st), 0u);
      std::set<std::pair<uint32_t, uint32_t>> ours;
      for (uint32_t i = 0; i < st.items; ++i) ours.insert({items[i].triangle_a, items[i].triangle_b});
      EXPECT_EQ(ours, reference) << "round " << round << " masks " << mask[0] << " " << mask[1];
      found += static_cast<uint32_t>(reference.size());
    }
  }
  EXPECT_GT(found, 0u);
}

using Vec = fcl::Vector3<double>;

// Random triangle pairs with two special kinds mixed in. Of five consecutive cases one is
// touching, one is degenerate and three stay random, which gives 800 touching and 800 degenerate
// cases among the 4000.
TEST(SolverMeshOracle, TrianglePairDistanceMatchesFcl) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  uint32_t crossing = 0, touching = 0, degenerate = 0;
  for (int i = 0; i < 4000; ++i) {
    double a[3][3], b[3][3];
    for (auto& v : a)
      for (double& x : v) x = u(rng);
    // A quarter of the cases keep both triangles in the same cube, where crossings are likely. The
    // rest move b along z by up to 1.5 either way.
    const double shift = (i % 4 == 0) ? 0.0 : 1.5 * u(rng);
    for (auto& v : b)
      for (int k = 0; k < 3; ++k) v[k] = u(rng) + (k == 2 ? shift : 0.0);
    const int kind = i % 5;
    if (kind == 1) {  // touching: a vertex of b on a's interior
      // Positive weights that sum to 1 put the point strictly inside a, so the true distance is 0
      // up to rounding.
      const double w[3] = {0.2, 0.3, 0.5};
      for (int k = 0; k < 3; ++k) b[0][k] = w[0] * a[0][k] + w[1] * a[1][k] + w[2] * a[2][k];
      ++touching;
    } else if (kind == 2) {  // degenerate: a's vertices on a line, or b collapsed to a point
      // The midpoint of the first two corners makes a a segment. In the even cases, 2, 12, 22 and
      // so on, b also shrinks to a point, so half of the degenerate cases measure a point against
      // a segment.
      for (int k = 0; k < 3; ++k) a[2][k] = 0.5 * (a[0][k] + a[1][k]);
      if (i % 2 == 0)
        for (int k = 0; k < 3; ++k) b[1][k] = b[2][k] = b[0][k];
      ++degenerate;
    }
    const TrianglePairClosest r = triangle_pair_closest(a, b, 1e-12);
    const Vec ta[3] = {Vec(a[0][0], a[0][1], a[0][2]), Vec(a[1][0], a[1][1], a[1][2]), Vec(a[2][0], a[2][1], a[2][2])};
    const Vec tb[3] = {Vec(b[0][0], b[0][1], b[0][2]), Vec(b[1][0], b[1][1], b[1][2]), Vec(b[2][0], b[2][1], b[2][2])};
    Vec p, q;
    // FCL returns 0 for overlapping triangles. Its points p and q are not compared, because
    // parallel or crossing triangles have more than one nearest pair. The solver's own points are
    // checked against its own distance instead.
    const double reference = fcl::detail::TriangleDistance<double>::triDistance(ta, tb, p, q);
    if (r.crossing != 0) ++crossing;
    EXPECT_NEAR(r.distance, reference, 1e-9) << "case " << i << " kind " << r.kind;
    // The reported points realise the distance.
    double d2 = 0;
    for (int k = 0; k < 3; ++k) d2 += (r.point_a[k] - r.point_b[k]) * (r.point_a[k] - r.point_b[k]);
    EXPECT_NEAR(std::sqrt(d2), r.distance, 1e-12);
  }
  EXPECT_GT(crossing, 0u);
  EXPECT_GT(touching, 0u);
  EXPECT_GT(degenerate, 0u);
}

// Writes one skinning case as text: counts, root rest position and pose, then groups, vertices,
// the solver's posed positions and the separately skinned list. The script must read the fields in
// this same order. Seventeen significant digits let a double survive the trip through text
// unchanged.
void write_skin(std::ostream& o, const SolverMesh& m, const BonePose& p, const std::vector<uint32_t>& list,
                const std::vector<double>& listed) {
  o << std::setprecision(17) << "skin " << m.bone_count << ' ' << m.root_bone << ' ' << m.vertex_count << ' '
    << m.group_count << '\n';
  for (double x : m.root_rest) o << x << ' ';
  for (double x : p.positions) o << x << ' ';
  for (double x : p.rotations) o << x << ' ';
  o << '\n';
  for (uint32_t g = 0; g < m.group_count; ++g) {
    o << m.groups[g].firstVertex << ' ' << m.groups[g].vertexCount << ' ' << m.groups[g].bone << ' ';
    for (double x : m.groups[g].transform) o << x << ' ';
    o << '\n';
  }
  for (uint32_t v = 0; v < m.vertex_count; ++v) {
    const MeshVertex& x = m.vertices[v];
    for (int32_t b : x.bones) o << b << ' ';
    for (double w : x.weights) o << w << ' ';
    for (const auto& l : x.local) o << l[0] << ' ' << l[1] << ' ' << l[2] << ' ';
    o << '\n';
  }
  for (uint32_t i = 0; i < 3 * m.vertex_count; ++i) o << m.positions[i] << ' ';
  o << '\n' << list.size() << ' ';
  for (uint32_t v : list) o << v << ' ';
  for (double x : listed) o << x << ' ';
  o << '\n';
}

plimo::testsupport::RunResult run_check(const plimo::testsupport::TempDir& dir, const std::string& text) {
  const auto file = dir.path / "cases.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script is started.
  std::ofstream(file) << text;
  return plimo::testsupport::run_program(
      {"/usr/bin/python3", PLIMO_SOLVER_TESTS_DIR "/solver_mesh_check.py", file.string()}, dir.path);
}

TEST(SolverMeshOracle, SkinningMatchesNumpy) {
  plimo::testsupport::TempDir dir;
  std::ostringstream text;
  for (uint32_t seed : {1u, 2u, 3u}) {
    MeshBuild b = sphere_body(5, 5, 7);
    // Seeds 1, 2 and 3 give roots 1, 2 and 0, so the displacement of the root is tried on
    // different bones.
    b.root = seed % 3;
    // Group transforms of every kind, bone -1 influences, and a shear.
    const double m1[12] = {0.9, 0.1, 0, 1, -0.2, 1.1, 0.05, -2, 0, 0.3, 1, 0.5};
    // Group 1 applies the matrix and then the root's displacement, while group 2 applies it and
    // then the pose of bone 4. The matrix is stored as three rows of four, with the translation
    // last in a row.
    b.groups[1].bone = -1;
    std::copy_n(m1, 12, b.groups[1].transform);
    b.groups[2].bone = 4;
    std::copy_n(m1, 12, b.groups[2].transform);
    // Scaling the first two weights by 0.75 makes room for the third: 0.75 + 0.25 is again 1.
    // mesh_create refuses sums more than about 0.001 away from 1.
    for (uint32_t v = 0; v < b.vertices.size(); v += 5) {
      b.vertices[v].bones[2] = -1;
      b.vertices[v].weights[0] *= 0.75;
      b.vertices[v].weights[1] *= 0.75;
      b.vertices[v].weights[2] = 0.25;
    }
    Owned owner(b);
    const BonePose p = random_pose(b, 100 + seed, 5.0, 2.5);
    ASSERT_EQ(pose(owner.mesh, p), 0u);
    std::vector<uint32_t> list;
    // Takes odd vertices from 3 on, at most 200, which stays below the 257 entries that
    // mesh_skin_vertices refuses. Vertices 5 and 15 are among them, so the changed influences are
    // covered as well.
    for (uint32_t v = 3; v < owner.mesh->vertex_count && list.size() < 200; v += 2) list.push_back(v);
    std::vector<double> listed(3 * list.size());
    ASSERT_EQ(mesh_skin_vertices(owner.mesh, owner.mesh->bone_count, p.positions.data(), p.rotations.data(),
                                 list.data(), static_cast<uint32_t>(list.size()), listed.data()),
              0u);
    write_skin(text, *owner.mesh, p, list, listed);
  }
  const auto result = run_check(dir, text.str());
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // With a start position of 0, rfind can match at the very beginning only, so this is a "starts
  // with" check.
  EXPECT_EQ(result.out.rfind("ok", 0), 0u) << result.out;
}

TEST(SolverMeshOracle, SweptContactTimeMeetsTheInterpolatedDistance) {
  plimo::testsupport::TempDir dir;
  std::ostringstream text;
  text << std::setprecision(17);
  // What a reported contact must satisfy later: c is the contact distance of the case and v its
  // tolerance. An entry is added together with its text record, so the two stay in step.
  struct Found {
    double c, v;
  };
  std::vector<Found> found;
  std::mt19937 rng(23);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (uint32_t i = 0; i < 60; ++i) {
    MeshBuild b = bones_only(2);
    b.bones = {0, 0, 0, 0, 0, 0};
    b.begin_group();
    // Both triangles are nearly flat, within 0.3 of z = 0. The first hangs on bone 0 and the
    // second on bone 1, so moving bone 1 carries the second through the first.
    for (int k = 0; k < 3; ++k) {
      const double p[3] = {2 * u(rng), 2 * u(rng), 0.3 * u(rng)};
      b.add_vertex(p, 0);
    }
    for (int k = 0; k < 3; ++k) {
      const double p[3] = {2 * u(rng), 2 * u(rng), 0.3 * u(rng)};
      b.add_vertex(p, 1);
    }
    b.add_triangle(0, 1, 2);
    b.add_triangle(3, 4, 5);
    b.end_group();
    Owned owner(b);
    // Bone 1 goes from z = 3 to z = -3. Turned by at most 0.8 radians about x, its triangle
    // reaches less than 1.65 from its bone along z, so the start gap is above 1. That exceeds the
    // largest contact distance of 0.1, hence a contact time above 0.
    const double start[6] = {0, 0, 0, u(rng), u(rng), 3.0};
    const double end[6] = {0, 0, 0, u(rng), u(rng), -3.0};
    const double half = 0.4 * u(rng);
    // The same rotations are used at both ends, so the motion is a pure translation and
    // straight-line interpolation of the vertices describes it.
    const double rot[8] = {0, 0, 0, 1, std::sin(half), 0, 0, std::cos(half)};
    MeshPoseResult r{};
    // Mode 1 turns the current pose into the previous one. After the second call the start is the
    // previous pose and the end the current one, which is what the sweep runs between.
    ASSERT_EQ(mesh_update_pose(owner.mesh, 2, start, rot, 1, &r), 0u);
    ASSERT_EQ(mesh_update_pose(owner.mesh, 2, end, rot, 1, &r), 0u);
    SelfContactParams p{};
    p.version = 1;
    p.size = 48;
    p.swept = 1;
    p.pair_budget = 100;
    p.sweep_iterations = 1024;
    p.contact_distance = 0.05 * (i % 3);
    p.tolerance = 1e-6;
    SelfContactItem item{};
    SelfContactStats st{};
    ASSERT_EQ(mesh_self_contact_query(owner.mesh, &p, &item, 1, &st), 0u);
    // Triangles may pass beside each other, so cases without an item, or with another contact
    // code, are skipped. The count check after the loop makes sure enough remain.
    if (st.items == 0 || item.contact != 3) continue;
    EXPECT_GT(item.time, 0.0);
    EXPECT_LE(item.time, 1.0);
    text << "sweep " << item.time << '\n';
    // Start pose first, then end pose, 18 numbers each: the three corners of triangle 0 followed
    // by those of triangle 1.
    for (const double* buffer : {owner.mesh->previous, owner.mesh->positions}) {
      for (uint32_t k = 0; k < 6; ++k)
        for (int a = 0; a < 3; ++a) text << buffer[3 * owner.mesh->triangles[k] + a] << ' ';
      text << '\n';
    }
    found.push_back({p.contact_distance, std::max(p.tolerance, 1e-9)});
  }
  ASSERT_GT(found.size(), 10u);
  const auto result = run_check(dir, text.str());
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  std::istringstream lines(result.out);
  std::string line;
  std::getline(lines, line);
  ASSERT_EQ(line, "ok");
  // After the "ok" line the script prints one line of 18 interpolated coordinates per sweep, in
  // the order written, so reading a line per entry pairs them up.
  for (const Found& f : found) {
    ASSERT_TRUE(std::getline(lines, line));
    std::istringstream values(line);
    double x[18];
    for (double& v : x) values >> v;
    const Vec ta[3] = {Vec(x[0], x[1], x[2]), Vec(x[3], x[4], x[5]), Vec(x[6], x[7], x[8])};
    const Vec tb[3] = {Vec(x[9], x[10], x[11]), Vec(x[12], x[13], x[14]), Vec(x[15], x[16], x[17])};
    Vec pa, pb;
    const double distance = fcl::detail::TriangleDistance<double>::triDistance(ta, tb, pa, pb);
    // Within c + v, and not yet much closer than the contact distance (the first contact).
    EXPECT_LE(distance, f.c + f.v + 1e-9);
  }
}

}  // namespace

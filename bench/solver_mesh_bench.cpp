// The solver mesh against CGAL in the same run: 10,000 closest points on a posed 100k-triangle
// mesh against CGAL's AABB tree (built outside the timing), near the surface and anywhere in the
// body's box; the static self-contact query against CGAL's self-intersection test; and the pose
// update of a 50k-vertex mesh; and the mesh contact stage's time in a solved frame.
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/AABB_triangle_primitive.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Simple_cartesian.h>
#include <CGAL/Surface_mesh.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iterator>
#include <random>
#include <utility>
#include <vector>

#include "bench_ratio.hpp"
#include "plimo/testsupport/solver_motion.hpp"
#include "plimo_solver.h"
#include "solver_fixture.hpp"
#include "solver_mesh.hpp"
#include "solver_mesh_fixture.hpp"
#include "testing.hpp"

namespace {

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;

using Kernel = CGAL::Simple_cartesian<double>;
using Point = Kernel::Point_3;
using Triangle = Kernel::Triangle_3;
using Iterator = std::vector<Triangle>::const_iterator;
using Tree = CGAL::AABB_tree<CGAL::AABB_traits<Kernel, CGAL::AABB_triangle_primitive<Kernel, Iterator>>>;
using Mesh = CGAL::Surface_mesh<Point>;

// Owns the mesh handle and keeps the build it came from, because a later pose needs the same bone
// count. A failure in creating or posing aborts, as there would be nothing valid to time.
struct Posed {
  SolverMesh* mesh = nullptr;
  t::MeshBuild build;
  explicit Posed(t::MeshBuild b) : build(std::move(b)) {
    const MeshDesc d = build.desc();
    if (mesh_create(&d, &mesh) != 0) std::abort();
    const t::BonePose p = t::random_pose(build, 3);
    MeshPoseResult r{};
    if (mesh_pose(mesh, build.bone_count(), p.positions.data(), p.rotations.data(), &r) != 0) std::abort();
  }
  ~Posed() { mesh_free(mesh); }
};

// 10 spheres of 10,080 triangles each: 100,800 triangles.
Posed& query_mesh() {
  // 72 x 70 cells of two triangles give the 10,080 per sphere. The solver and CGAL query runs both
  // read this one posed mesh, so they search the same geometry.
  static Posed m(t::sphere_body(10, 72, 70));
  return m;
}

// Points where the limb-proxy check and the contact stage ask: within a few centimetres of the
// surface (posed vertices moved by up to 3 cm on each axis).
const std::vector<double>& query_points() {
  static const std::vector<double> points = [] {
    const SolverMesh& m = *query_mesh().mesh;
    std::mt19937 rng(9);
    std::uniform_int_distribution<uint32_t> vertex(0, m.vertex_count - 1);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    std::vector<double> p;
    for (int i = 0; i < 10000; ++i) {
      const double* v = m.positions + 3 * vertex(rng);
      // A braced list is evaluated left to right, so x, y and z draw their random numbers in a
      // fixed order and the fixed seed gives the same points on each run.
      p.insert(p.end(), {v[0] + u(rng), v[1] + u(rng), v[2] + u(rng)});
    }
    return p;
  }();
  return points;
}

// Points anywhere in the body's box, a tenth of them deep inside the closed spheres, where every
// triangle of a sphere is about as near as the nearest.
const std::vector<double>& volume_points() {
  static const std::vector<double> points = [] {
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> u(-10.0, 100.0), v(-10.0, 12.0);
    std::vector<double> p;
    for (int i = 0; i < 10000; ++i) p.insert(p.end(), {u(rng), v(rng), v(rng)});
    return p;
  }();
  return points;
}

std::vector<Triangle> triangles_of(const SolverMesh& m) {
  std::vector<Triangle> out;
  for (uint32_t k = 0; k < m.triangle_count; ++k) {
    const uint32_t* tri = m.triangles + 3 * k;
    auto at = [&](int c) {
      const double* p = m.positions + 3 * tri[c];
      return Point(p[0], p[1], p[2]);
    };
    out.emplace_back(at(0), at(1), at(2));
  }
  return out;
}

void mesh_query_run(benchmark::State& state, const std::vector<double>& points) {
  const Posed& m = query_mesh();
  // The 10,000 passed below has to match both this buffer and the point list, which holds 30,000
  // doubles. Allocating here keeps the buffer out of the timing.
  std::vector<MeshQueryHit> hits(10000);
  for (auto _ : state) {
    if (mesh_query(m.mesh, -1, points.data(), 10000, 1e6, hits.data()) != 0) state.SkipWithError("query");
    benchmark::DoNotOptimize(hits.data());
  }
}

void cgal_query_run(benchmark::State& state, const std::vector<double>& points) {
  const Posed& m = query_mesh();
  // The tree's primitives keep iterators into this vector, so it must outlive the tree and must
  // not be resized while the tree is in use.
  const std::vector<Triangle> triangles = triangles_of(*m.mesh);
  Tree tree(triangles.begin(), triangles.end());
  tree.accelerate_distance_queries();
  tree.closest_point(Point(0, 0, 0));  // builds the search structure outside the timing
  std::vector<Point> found(10000);
  for (auto _ : state) {
    // CGAL answers one point per call, where mesh_query takes the whole batch. Asking for the
    // primitive makes it identify the nearest triangle too; just the point is kept.
    for (size_t i = 0; i < 10000; ++i)
      found[i] = tree.closest_point_and_primitive(Point(points[3 * i], points[3 * i + 1], points[3 * i + 2])).first;
    benchmark::DoNotOptimize(found.data());
  }
}

void BM_MeshQuery(benchmark::State& state) { mesh_query_run(state, query_points()); }
void BM_CgalAabbQuery(benchmark::State& state) { cgal_query_run(state, query_points()); }
void BM_MeshQueryVolume(benchmark::State& state) { mesh_query_run(state, volume_points()); }
void BM_CgalAabbQueryVolume(benchmark::State& state) { cgal_query_run(state, volume_points()); }
// Wall time is the figure compared, so work done on threads other than the calling one would count
// as well.
BENCHMARK(BM_MeshQuery)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CgalAabbQuery)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MeshQueryVolume)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CgalAabbQueryVolume)->Unit(benchmark::kMillisecond)->UseRealTime();

// Spheres that overlap their neighbours (blended joints bend them into one another).
Posed& contact_mesh() {
  // 8 spheres of 40 x 48 cells, two triangles each, make 30,720 triangles.
  static Posed m(t::sphere_body(8, 40, 48));
  return m;
}

void BM_SelfContactStatic(benchmark::State& state) {
  const Posed& m = contact_mesh();
  ns::SelfContactParams p{};
  p.version = 1;
  p.size = 48;
  p.skip_adjacent = 1;
  p.pair_budget = 10000000;
  p.sweep_iterations = 16;
  p.tolerance = 1e-9;
  std::vector<ns::SelfContactItem> items(1000000);
  ns::SelfContactStats st{};
  for (auto _ : state) {
    if (ns::mesh_self_contact_query(m.mesh, &p, items.data(), 1000000, &st) != 0) state.SkipWithError("query");
    benchmark::DoNotOptimize(st);
  }
  state.counters["pairs"] = st.items;
}
BENCHMARK(BM_SelfContactStatic)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CgalSelfIntersections(benchmark::State& state) {
  // The CGAL mesh is built from the same posed vertices before the timing starts. Vertices go in
  // first because faces are added by vertex handle, and vs maps a solver vertex index to its
  // handle.
  const Posed& m = contact_mesh();
  Mesh cg;
  std::vector<Mesh::Vertex_index> vs;
  for (uint32_t v = 0; v < m.mesh->vertex_count; ++v) {
    const double* p = m.mesh->positions + 3 * v;
    vs.push_back(cg.add_vertex(Point(p[0], p[1], p[2])));
  }
  for (uint32_t k = 0; k < m.mesh->triangle_count; ++k) {
    const uint32_t* tri = m.mesh->triangles + 3 * k;
    cg.add_face(vs[tri[0]], vs[tri[1]], vs[tri[2]]);
  }
  std::vector<std::pair<Mesh::Face_index, Mesh::Face_index>> pairs;
  for (auto _ : state) {
    // Without the clear, the pairs of successive iterations would add up and the counter would
    // grow with the iteration count. Clearing keeps the capacity, so later iterations need not
    // grow the vector again.
    pairs.clear();
    CGAL::Polygon_mesh_processing::self_intersections(cg, std::back_inserter(pairs));
    benchmark::DoNotOptimize(pairs.data());
  }
  state.counters["pairs"] = static_cast<double>(pairs.size());
}
BENCHMARK(BM_CgalSelfIntersections)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MeshPose50k(benchmark::State& state) {
  static Posed m(t::sphere_body(10, 70, 71));  // 50,410 vertices
  const t::BonePose a = t::random_pose(m.build, 1), b = t::random_pose(m.build, 2);
  MeshPoseResult r{};
  bool flip = false;
  for (auto _ : state) {
    // Alternates two poses so that each update moves the mesh away from the pose before it;
    // repeating one pose would ask for a result that is already there.
    const t::BonePose& p = flip ? a : b;
    flip = !flip;
    if (ns::mesh_update_pose(m.mesh, m.build.bone_count(), p.positions.data(), p.rotations.data(), 1, &r) != 0)
      state.SkipWithError("pose");
  }
  state.counters["vertices"] = m.mesh->vertex_count;
}
BENCHMARK(BM_MeshPose50k)->Unit(benchmark::kMillisecond)->UseRealTime();

// A solved frame with mesh contact on (two hands of 128 sample points each, one reaching into a
// 6,000-triangle body sphere) and the same frame with it off: the difference is the stage's time.
struct ContactScene {
  SolverConfig config = plimo::testsupport::solver_config(0);
  t::SolverPtr solver = t::make_solver(config);
  plimo::testsupport::Body23Frame frame =
      plimo::testsupport::body23_motion(config, plimo::testsupport::Motion::reach, 1, 30.0)[0];
  uint64_t sequence = 0;
  double time = 0.0;

  // The solve has to come before the meshes are made, because the hand samples and the body sphere
  // are placed from the joint positions it returns.
  ContactScene() {
    const SolverFrame f = plimo::testsupport::solver_frame_block(1, 20);
    const HumanParams p = t::make_params(1);
    SolverOutput first{};
    solver_process_basic(solver.get(), &f, &p, &first);
    solve(&first);
    const uint32_t joints = config.jointCount;
    t::MeshBuild samples;
    samples.bones.assign(&first.jointPositions[0][0], &first.jointPositions[0][0] + 3 * joints);
    std::vector<uint32_t> lists[2];
    samples.begin_group();
    for (int side = 0; side < 2; ++side) {
      const int hand = ns::testing::read_records(
          solver.get(), [side](const NativeSolver& s) { return ns::layout_index_of(s, side == 0 ? 26 : 31); });
      for (int k = 0; k < 128; ++k) {
        MeshVertex v{};
        v.bones[0] = hand;
        v.weights[0] = 1.0;
        // The 128 points go round a circle of radius 1.5 in steps of 0.37 rad, while the third
        // coordinate climbs from -0.5 to 0.48 in steps of 0.02 and starts again every 50 points.
        // Weight 1 on a single bone ties them wholly to the hand.
        v.local[0][0] = 1.5 * std::cos(k * 0.37);
        v.local[0][1] = 1.5 * std::sin(k * 0.37);
        v.local[0][2] = 0.02 * (k % 50) - 0.5;
        samples.vertices.push_back(v);
        // Indices 0 to 127 go to the first hand and 128 to 255 to the second.
        lists[side].push_back(static_cast<uint32_t>(samples.vertices.size() - 1));
      }
    }
    // The 256 points make 85 triangles, with k running from 0 to 252. Vertex 255 is in none of
    // them but is still in its hand's list.
    for (uint32_t k = 0; k + 2 < samples.vertices.size(); k += 3) samples.add_triangle(k, k + 1, k + 2);
    samples.end_group();
    t::MeshBuild body;
    body.bones = samples.bones;
    const double* hand = first.jointPositions[ns::testing::read_records(
        solver.get(), [](const NativeSolver& s) { return ns::layout_index_of(s, 26); })];
    // With the centre 38 below the hand and a radius of 40, the hand's origin is 2 inside the
    // surface. Its samples lie at most sqrt(1.5^2 + 0.5^2) = 1.58 from that origin, so all 128 of
    // them start inside.
    const double center[3] = {hand[0], hand[1] - 38.0, hand[2]};
    body.add_sphere(center, 40.0, 50, 64, 0);
    // Swapping two corners reverses each triangle's winding, and with it the side its normal
    // points to.
    for (size_t k = 0; k < body.triangles.size(); k += 3) std::swap(body.triangles[k + 1], body.triangles[k + 2]);
    SolverMesh *a = nullptr, *b = nullptr;
    const MeshDesc ad = samples.desc(), bd = body.desc();
    if (mesh_create(&ad, &a) != 0 || mesh_create(&bd, &b) != 0) std::abort();
    if (solver_set_meshes(solver.get(), a, b, a->vertex_count, lists[0].data(), 128, lists[1].data(), 128) != 0)
      std::abort();
    // The scene goes on solving after these calls, so it relies on the solver not needing the
    // caller's handles once the meshes are set.
    mesh_free(a);
    mesh_free(b);
  }
  // The same input frame is solved each time, but the sequence number goes up by one and the time
  // by 1/60 s, so each call is submitted as a new frame.
  uint32_t solve(SolverOutput* out) {
    time += 1.0 / 60.0;
    return ns::testing::solve_body23(solver.get(), ++sequence, frame.positions, frame.quaternions, frame.valid, 0, out,
                                     &time);
  }
};

void contact_run(benchmark::State& state, uint32_t enabled) {
  // One scene serves both benchmarks, so the feature is set on each entry; otherwise the second
  // would run with the first one's setting.
  static ContactScene scene;
  solver_enable_feature(scene.solver.get(), enabled);
  SolverOutput out{};
  for (auto _ : state)
    if (scene.solve(&out) != 0) state.SkipWithError("solve");
}
void BM_FrameWithMeshContact(benchmark::State& state) { contact_run(state, 1); }
void BM_FrameWithoutMeshContact(benchmark::State& state) { contact_run(state, 0); }
BENCHMARK(BM_FrameWithMeshContact)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameWithoutMeshContact)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("10k mesh_query vs CGAL AABB tree (at most 1.0)", "BM_MeshQuery", "BM_CgalAabbQuery");
  reporter.print_ratio("10k mesh_query anywhere in the body's box", "BM_MeshQueryVolume", "BM_CgalAabbQueryVolume");
  reporter.print_ratio("static self-contact vs CGAL self_intersections (at most 1.5)", "BM_SelfContactStatic",
                       "BM_CgalSelfIntersections");
  if (const double ms = reporter.time("BM_MeshPose50k"); ms > 0)
    std::printf("pose update of 50k vertices: %.3f ms (at most 1 ms)\n", ms);
  // The stage's cost is a difference of two frame times: 0.9 ms with contact and 0.6 ms without
  // would print 0.3 ms. Both benchmarks must have run, or the line is left out.
  if (const double on = reporter.time("BM_FrameWithMeshContact"), off = reporter.time("BM_FrameWithoutMeshContact");
      on > 0 && off > 0)
    std::printf("mesh contact stage per frame, 2 x 128 samples: %.3f ms (at most 0.5 ms)\n", on - off);
  benchmark::Shutdown();
  return 0;
}

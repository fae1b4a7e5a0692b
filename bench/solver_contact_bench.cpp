// The contact features: one frame of the contact-track feature following 1,000 held pairs (frame
// start, posing the mesh copy, continuing and finding the tracks, their rows and pins, frame end)
// against the plain self-contact queries of the same rules; and mesh-contact solves with 8 rules on
// 20k-triangle models and up to 16 solves: a typical frame, three hands pressed into a torso and
// held on its surface, and a worst case whose every rule fills its 256 pairs with rows no pose can
// meet; the worst case's rule queries are compared with CGAL's self-intersection test on the same
// pose in the same run.
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Simple_cartesian.h>
#include <CGAL/Surface_mesh.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <numbers>
#include <vector>

#include "bench_ratio.hpp"
#include "plimo_solver.h"
#include "solver_contact.hpp"
#include "solver_contact_fixture.hpp"
#include "solver_ik_fixture.hpp"
#include "solver_mesh_fixture.hpp"
#include "solver_mesh_testing.hpp"

namespace {

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;

constexpr uint32_t kPairs = 1000;
// Four rules whose mask pairs share no triangle: 250 facing pairs each.
constexpr uint32_t kMasks[4][2] = {{1, 2}, {4, 8}, {16, 32}, {16, 64}};

// kPairs triangles on bone 0 facing kPairs triangles on bone 1 across a 0.3 gap, on a grid far
// enough apart that each meets only its partner.
struct Scene {
  SolverMesh* mesh = nullptr;
  MeshContactSettings rules = t::contact_settings(1, 4);
  ContactTrackSettings settings = t::track_settings(1, 4);
  ContactTrackOptions options = t::track_options();
  PoseBlock pose{};

  Scene() {
    t::MeshBuild m;
    m.bones = {0, 0, 0, 0, 0, 0.3};
    std::vector<uint32_t> flags;
    for (int side = 0; side < 2; ++side) {
      m.begin_group();
      for (uint32_t i = 0; i < kPairs; ++i) {
        const double x = 4.0 * (i % 40), y = 4.0 * (i / 40), z = side == 0 ? 0.0 : 0.3;
        const double p[3][3] = {{x - 1, y - 1, z}, {x + 1, y - 1, z}, {x, y + 1, z}};
        const uint32_t a = m.add_vertex(p[0], side), b = m.add_vertex(p[1], side), c = m.add_vertex(p[2], side);
        m.add_triangle(a, b, c);
        flags.push_back(kMasks[i % 4][side]);
      }
      m.end_group();
    }
    const MeshDesc d = m.desc();
    if (mesh_create(&d, &mesh) != 0) std::abort();
    ns::testing::mesh_set_triangle_flags(mesh, flags.data());
    for (uint32_t r = 0; r < 4; ++r) rules.rules[r] = t::contact_rule(kMasks[r][0], kMasks[r][1]);
    rules.maxPairs = 256;
    for (uint32_t r = 0; r < 4; ++r) settings.modes[r] = 1;  // held at once: every track makes rows
    options.maxPins = 256;
    pose.version = 1;
    pose.size = sizeof pose;
    pose.jointCount = 2;
    pose.positions[1][2] = 0.3;
    pose.rotations[0][3] = pose.rotations[1][3] = 1.0;
  }
  ~Scene() { mesh_free(mesh); }
};

void BM_ContactTrackFrame1000(benchmark::State& state) {
  Scene scene;
  ns::ContactState* st = ns::contact_state_create(scene.mesh, 2);
  double time = 0;
  // Warm up until every pair is followed and pinned.
  for (int i = 0; i < 3; ++i) {
    ns::contact_state_begin(st, false, false, true, time, &scene.settings);
    if (ns::contact_track_solve(st, &scene.pose, &scene.rules, &scene.settings, &scene.options) != 0) std::abort();
    const ns::SolvedPose solved{2, scene.pose.positions, scene.pose.rotations};
    ns::contact_track_update(st, solved, &scene.rules, &scene.options, true);
    ns::contact_state_copy_hits(st);
    time += 1.0 / 120;
  }
  if (st->current.count != kPairs) state.SkipWithError("not every pair is followed");
  for (auto _ : state) {
    ns::contact_state_begin(st, false, false, true, time, &scene.settings);
    ns::contact_track_solve(st, &scene.pose, &scene.rules, &scene.settings, &scene.options);
    ns::contact_state_copy_hits(st);
    time += 1.0 / 120;
  }
  state.counters["tracks"] = st->current.count;
  state.counters["rows"] = st->row_count;
  ns::contact_state_free(st);
}
BENCHMARK(BM_ContactTrackFrame1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SelfContactQueriesOnly(benchmark::State& state) {
  Scene scene;
  MeshPoseResult posed{};
  mesh_pose(scene.mesh, 2, &scene.pose.positions[0][0], &scene.pose.rotations[0][0], &posed);
  std::vector<ns::SelfContactItem> items(256);
  for (auto _ : state) {
    mesh_pose(scene.mesh, 2, &scene.pose.positions[0][0], &scene.pose.rotations[0][0], &posed);
    for (uint32_t r = 0; r < 4; ++r) {
      const ns::SelfContactParams p{1, 48, 0, 1, scene.rules.pairBudget, 1, kMasks[r][0], kMasks[r][1], 0.5, 0.01};
      ns::SelfContactStats stats{};
      ns::mesh_self_contact_query(scene.mesh, &p, items.data(), 256, &stats);
      benchmark::DoNotOptimize(stats);
    }
  }
}
BENCHMARK(BM_SelfContactQueriesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// A torso sphere of 20,000 triangles (flag 64) on the root and six arms around it, each a shoulder
// and a hand carrying a sphere of 180 triangles (flags 1 to 32), all of about the same size, as on
// a character's contact mesh. The eight rules keep each hand outside the torso along its goal's
// radius, and hands 0 and 1, 2 and 3 apart. Hands 0, 2 and 4 swing up and back to reach 0.1 cm into
// the torso (goals on a lower level than the rows); the others hang free.
struct Torso {
  static constexpr int kArms = 6;
  static constexpr double kTorso = 30, kHand = 3, kShoulder = 33, kForearm = 8;
  // The goals' hand centres: 0.1 cm deeper than touching.
  static constexpr double kGoal = kTorso + kHand - 0.1;
  t::MeshBuild build;
  SolverMesh* mesh = nullptr;
  IkModel model{};
  MeshContactSettings settings = t::contact_settings(1, 8);

  Torso() {
    model.version = 1;
    model.size = sizeof model;
    model.jointCount = 1 + 2 * kArms;
    model.maxIterations = 32;
    model.fullBodyMode = 1;
    model.maxRootOffset = 0;
    model.lengthScale = 10;
    model.maxRotationStep = 0.5;
    model.maxTranslationStep = 5;
    model.damping = 0.01;
    build.bones = {0, 0, 0};
    double dirs[kArms][3];
    for (int k = 0; k < kArms; ++k) {
      const double a = 2 * std::numbers::pi * k / kArms;
      dirs[k][0] = std::cos(a);
      dirs[k][1] = 0.0;
      dirs[k][2] = std::sin(a);
      const double shoulder[3] = {kShoulder * dirs[k][0], 0, kShoulder * dirs[k][2]};
      const double hand[3] = {(kShoulder + kForearm) * dirs[k][0], 0, (kShoulder + kForearm) * dirs[k][2]};
      build.bones.insert(build.bones.end(), shoulder, shoulder + 3);
      build.bones.insert(build.bones.end(), hand, hand + 3);
      const int s = 1 + 2 * k, h = s + 1;
      model.parents[s] = 0;
      model.parents[h] = s;
      for (int i = 0; i < 3; ++i) {
        model.offsets[s][i] = shoulder[i];
        model.offsets[h][i] = hand[i] - shoulder[i];
      }
    }
    model.parents[0] = -1;
    for (uint32_t j = 0; j < model.jointCount; ++j) {
      model.restRotations[j][3] = 1;
      JointLimit& l = model.limits[j];
      l.referenceRotation[3] = 1;
      l.frameB[3] = 1;
      for (int k = 0; k < 3; ++k) {
        l.minAngles[k] = -std::numbers::pi;
        l.maxAngles[k] = std::numbers::pi;
      }
      l.coneAngle = 3.0;
    }
    for (double& v : model.limits[0].stiffness) v = 1;  // the torso stays
    std::vector<uint32_t> flags;
    const double centre[3] = {0, 0, 0};
    build.add_sphere(centre, kTorso, 100, 101, 0);
    flags.assign(build.triangle_count(), 64);
    for (int k = 0; k < kArms; ++k) {
      build.add_sphere(&build.bones[3 * (2 + 2 * k)], kHand, 10, 10, 2 + 2 * k);
      flags.resize(build.triangle_count(), 1u << k);
    }
    const MeshDesc d = build.desc();
    if (mesh_create(&d, &mesh) != 0) std::abort();
    ns::testing::mesh_set_triangle_flags(mesh, flags.data());
    // The goals swing the arms up and back so the hand centres come 11.5 from the torso's; the
    // rules push along the goals' radius.
    const double cosine = (kGoal * kGoal - kShoulder * kShoulder - kForearm * kForearm) / (2 * kShoulder * kForearm);
    const double along = kShoulder + kForearm * cosine, up = kForearm * std::sqrt(1 - cosine * cosine);
    for (auto& d : dirs) {
      d[0] *= along / kGoal;
      d[1] = up / kGoal;
      d[2] *= along / kGoal;
    }
    for (int k = 0; k < kArms; k += 2) {
      IkContact& c = model.contacts[model.contactCount++];
      c.joint = 2 + 2 * k;
      c.kind = 2;
      for (int i = 0; i < 3; ++i) c.point[i] = kGoal * dirs[k][i];
      c.rotation[3] = 1;
      c.positionWeight = 1;
      c.positionTolerance = 0.01;
      c.angleTolerance = 0.01;
    }
    for (int r = 0; r < kArms; ++r) {
      settings.rules[r] = t::contact_rule(1u << r, 64);
      std::copy_n(dirs[r], 3, settings.rules[r].direction);
      settings.rules[r].offset = 0.2;
    }
    settings.rules[6] = t::contact_rule(1, 2);
    settings.rules[7] = t::contact_rule(4, 8);
    settings.maxSolves = 16;
    settings.maxPairs = 256;
  }
  ~Torso() { mesh_free(mesh); }
};

void BM_MeshContactSolveTypical20k(benchmark::State& state) {
  Torso body;
  ns::MeshContactSolveState* st = nullptr;
  if (ns::mesh_contact_state_create(body.mesh, body.model.jointCount, &st) != 0) std::abort();
  ns::IkReport solved{};
  ns::MeshContactResult result{};
  for (auto _ : state) {
    if (ns::mesh_contact_solve_default(st, &body.model, &body.settings, nullptr, &solved, &result) != 0) std::abort();
  }
  state.counters["triangles"] = body.build.triangle_count();
  state.counters["solves"] = result.solves + 1;
  state.counters["code"] = result.code;
  state.counters["rows"] = result.rows;
  // The pressed hands end held on the torso's surface: their centres about kTorso + kHand + 0.2
  // from its centre.
  double reach = 0;
  for (int k = 0; k < Torso::kArms; k += 2) {
    const double* p = solved.world_pos[2 + 2 * k];
    reach = std::max(reach, std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
  }
  state.counters["hand_centre"] = reach;
  if (result.code != 0 && result.code != 6) state.SkipWithError("the contacts were not resolved");
  ns::mesh_contact_state_free(st);
}
BENCHMARK(BM_MeshContactSolveTypical20k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Eight spheres of about 2,500 triangles up a chain of eight joints, each overlapping the next; the
// groups' flags pair them for the eight rules.
struct Body {
  t::MeshBuild build;
  SolverMesh* mesh = nullptr;
  IkModel model = t::ik_base_model(8);
  MeshContactSettings settings = t::contact_settings(1, 8);
  ns::IkReport rest{};

  Body() {
    for (int j = 0; j < 8; ++j) build.bones.insert(build.bones.end(), {0.0, 10.0 * j, 0.0});
    std::vector<uint32_t> flags;
    const uint32_t group_flags[8] = {1, 2, 4, 8, 16, 32, 64, 1};
    for (int j = 0; j < 8; ++j) {
      const double c[3] = {0.0, 10.0 * j, 0.0};
      const uint32_t before = build.triangle_count();
      build.add_sphere(c, 4.95, 36, 36, j);
      for (uint32_t k = before; k < build.triangle_count(); ++k) flags.push_back(group_flags[j]);
    }
    const MeshDesc d = build.desc();
    if (mesh_create(&d, &mesh) != 0) std::abort();
    ns::testing::mesh_set_triangle_flags(mesh, flags.data());
    for (int r = 0; r < 8; ++r) {
      settings.rules[r].direction[2] = 0;
      settings.rules[r].direction[1] = 1;
      settings.rules[r].offset = 0.2;
    }
    settings.maxSolves = 16;
    settings.maxPairs = 256;
    rest.joint_count = 8;
    for (int j = 0; j < 8; ++j) {
      rest.world_pos[j][1] = 10.0 * j;
      rest.world_rot[j][3] = 1;
    }
  }
  ~Body() { mesh_free(mesh); }
};

void BM_MeshContactSolve20k(benchmark::State& state) {
  Body body;
  ns::MeshContactSolveState* st = nullptr;
  if (ns::mesh_contact_state_create(body.mesh, 8, &st) != 0) std::abort();
  ns::IkReport solved{};
  ns::MeshContactResult result{};
  for (auto _ : state) {
    if (ns::mesh_contact_solve_default(st, &body.model, &body.settings, nullptr, &solved, &result) != 0) std::abort();
  }
  state.counters["triangles"] = body.build.triangle_count();
  state.counters["solves"] = result.solves + 1;
  state.counters["code"] = result.code;
  ns::mesh_contact_state_free(st);
}
BENCHMARK(BM_MeshContactSolve20k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The eight rules' queries on the rest pose.
void BM_MeshContactQueries20k(benchmark::State& state) {
  Body body;
  MeshPoseResult posed{};
  mesh_pose(body.mesh, 8, &body.rest.world_pos[0][0], &body.rest.world_rot[0][0], &posed);
  std::vector<ns::SelfContactItem> items(256);
  for (auto _ : state) {
    for (uint32_t r = 0; r < 8; ++r) {
      const MeshContactRule& rule = body.settings.rules[r];
      const ns::SelfContactParams p{1,
                                    48,
                                    0,
                                    1,
                                    body.settings.pairBudget,
                                    1,
                                    rule.maskA,
                                    rule.maskB,
                                    body.settings.margin + rule.offset,
                                    rule.tolerance};
      ns::SelfContactStats stats{};
      ns::mesh_self_contact_query(body.mesh, &p, items.data(), 256, &stats);
      benchmark::DoNotOptimize(stats);
    }
  }
}
BENCHMARK(BM_MeshContactQueries20k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CgalSelfIntersections20k(benchmark::State& state) {
  Body body;
  using Kernel = CGAL::Simple_cartesian<double>;
  using Mesh = CGAL::Surface_mesh<Kernel::Point_3>;
  Mesh cg;
  std::vector<Mesh::Vertex_index> vs;
  for (const MeshVertex& v : body.build.vertices) {
    const double* b = &body.build.bones[3 * v.bones[0]];
    vs.push_back(cg.add_vertex(Kernel::Point_3(b[0] + v.local[0][0], b[1] + v.local[0][1], b[2] + v.local[0][2])));
  }
  for (uint32_t f = 0; f < body.build.triangle_count(); ++f)
    cg.add_face(vs[body.build.triangles[3 * f]], vs[body.build.triangles[3 * f + 1]],
                vs[body.build.triangles[3 * f + 2]]);
  for (auto _ : state) {
    std::vector<std::pair<Mesh::Face_index, Mesh::Face_index>> pairs;
    CGAL::Polygon_mesh_processing::self_intersections(cg, std::back_inserter(pairs));
    benchmark::DoNotOptimize(pairs.size());
  }
}
BENCHMARK(BM_CgalSelfIntersections20k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("track frame vs its self-contact queries alone", "BM_ContactTrackFrame1000",
                       "BM_SelfContactQueriesOnly");
  if (const double ms = reporter.time("BM_ContactTrackFrame1000"); ms > 0)
    std::printf("contact-track frame with 1,000 tracks: %.3f ms (at most 1 ms)\n", ms);
  reporter.print_ratio("mesh-contact rule queries vs CGAL self_intersections (at most 1.5)", "BM_MeshContactQueries20k",
                       "BM_CgalSelfIntersections20k");
  if (const double ms = reporter.time("BM_MeshContactSolveTypical20k"); ms > 0)
    std::printf("mesh-contact solve, 8 rules, 20k triangles, three hands held on a torso: %.3f ms (at most 8.33 ms)\n",
                ms);
  if (const double ms = reporter.time("BM_MeshContactSolve20k"); ms > 0)
    std::printf("mesh-contact solve, 8 rules, 20k triangles, worst case (no pose meets its rows): %.3f ms\n", ms);
  benchmark::Shutdown();
  return 0;
}

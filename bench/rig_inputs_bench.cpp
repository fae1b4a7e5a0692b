// The solver inputs of the rig builder: the body-23 frame check, which runs on every frame of an
// actor until it is calibrated, against the same maths through Eigen, with its share of the
// 8.33 ms frame and its allocations; and one whole solver-input build (source skeleton,
// description, targets, parameters, effector targets), which the size fit repeats per trial.
#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_ratio.hpp"
#include "plimo/fbx/scene.hpp"
#include "plimo/rig/calibration_input.hpp"
#include "plimo/rig/controls.hpp"
#include "plimo/rig/setup.hpp"
#include "plimo/rig/solver_skeleton.hpp"
#include "plimo/testsupport/alloc_count.hpp"

namespace {

using namespace plimo::rig;
namespace ts = plimo::testsupport;

// Times the making of the rig solver's inputs on one synthetic performer and one synthetic
// character, both derived from the same table of bone offsets. frame() poses the performer down
// the joint tree; the frame check and its Eigen counterpart turn that pose back into offsets, and
// the build benchmark passes the checked offsets and the character through the solver-input calls.
// The allocation figure reaches main through a global, so main prints its figures only after the
// benchmarks have run.
constexpr double kFrameNs = 1e9 / 120.0;

// Offsets from the parent joint, one row per slot in the order of kBody23Slots. frame() scales
// them by 10 and maps (x, y, z) to (-x, z, y); character() scales them by 0.95 and keeps the axes.
// Row 9, (28, 0, 0), so becomes (-280, 0, 0) in the frame and (26.6, 0, 0) in the rig.
constexpr double kSolver[23][3] = {{0, 0, 0},   {0, 8, 0},   {0, 10, 0},  {0, 10, 0},   {0, 10, 0},  {0, 12, 0},
                                   {0, 10, 1},  {3, 8, 0},   {13, 0, 0},  {28, 0, 0},   {25, 0, 0},  {-3, 8, 0},
                                   {-13, 0, 0}, {-28, 0, 0}, {-25, 0, 0}, {9, -6, 0},   {0, -43, 1}, {0, -43, -1},
                                   {0, -8, 13}, {-9, -6, 0}, {0, -43, 1}, {0, -43, -1}, {0, -8, 13}};

// Flat arrays indexed by slot: three position values and four quaternion values in the order x, y,
// z, w. Slot 9 starts at positions[27] and rotations[36].
struct Frame {
  std::array<double, 69> positions{};
  std::array<double, 92> rotations{};
  std::array<std::int32_t, 23> status{};
};

// A performer with every joint turned a little, so no product is trivial.
Frame frame() {
  Frame f;
  std::array<Eigen::Matrix3d, 23> global;
  for (std::size_t i = 0; i < 23; ++i) {
    // The angle runs from 0.1 rad at slot 0 to 0.32 rad at slot 22, and the axis shifts with i, so
    // no two joints share a rotation.
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.1 + 0.01 * static_cast<double>(i),
                                                 Eigen::Vector3d(1, 2, 3 + static_cast<double>(i)).normalized()));
    f.rotations[i * 4] = q.x(), f.rotations[i * 4 + 1] = q.y(), f.rotations[i * 4 + 2] = q.z(),
                    f.rotations[i * 4 + 3] = q.w();
    f.status[i] = 1;
    const std::int32_t p = kBody23Slots[i].parent;
    const Eigen::Vector3d off(-10 * kSolver[i][0], 10 * kSolver[i][2], 10 * kSolver[i][1]);
    if (p < 0) {
      global[i] = q.toRotationMatrix();
      f.positions[0] = 100, f.positions[1] = 200, f.positions[2] = 1000;
      continue;
    }
    const auto pi = static_cast<std::size_t>(p);
    // Reads the parent's finished matrix, so the slot table must list each parent before its
    // children.
    global[i] = global[pi] * q.toRotationMatrix();
    // The parent's global rotation turns the offset; the joint's own rotation moves only its
    // descendants. Multiplying by the transpose of that same matrix gets the offset back.
    const Eigen::Vector3d pos =
        Eigen::Vector3d(f.positions[pi * 3], f.positions[pi * 3 + 1], f.positions[pi * 3 + 2]) + global[pi] * off;
    for (int k = 0; k < 3; ++k) f.positions[i * 3 + static_cast<std::size_t>(k)] = pos[k];
  }
  return f;
}

const RigSetup& character() {
  // Built once, on the first call, and shared afterwards; the caller fetches it before its timed
  // loop.
  static const RigSetup setup = [] {
    std::vector<plimo::fbx::FbxModel> models;
    std::vector<RoleBone> assignment;
    for (std::size_t i = 0; i < kBody23Slots.size(); ++i) {
      plimo::fbx::FbxModel m;
      m.id = static_cast<std::int64_t>(i) + 10;
      m.name = std::string(kBody23Slots[i].name);
      m.class_name = "LimbNode";
      // Ids are slot + 10, so the parent link needs the same shift: a child of slot 0 points to id
      // 10. The root keeps no parent.
      if (kBody23Slots[i].parent >= 0) m.parent = kBody23Slots[i].parent + 10;
      // Only the root is raised by 95, which gives the hips their height; the other bones carry
      // just their scaled offset.
      m.lcl_translation = {kSolver[i][0] * 0.95, kSolver[i][1] * 0.95 + (i == 0 ? 95.0 : 0.0), kSolver[i][2] * 0.95};
      models.push_back(m);
      assignment.push_back({m.name, m.id});
    }
    auto s = rig_setup_build(models, AxisSettings{1, 1, 2, 1, 0, 1, 1.0}, assignment);
    if (!s) std::abort();
    return std::move(*s);
  }();
  return setup;
}

// Stays at -1 when allocations are not counted, and main then leaves the line out.
long g_allocations = -1;

void BM_Body23FrameCheck(benchmark::State& state) {
  const Frame f = frame();
  const long before = ts::allocation_count();
  std::int64_t n = 0;
  for (auto _ : state) {
    auto r = body23_frame_check(f.positions, f.rotations, f.status);
    benchmark::DoNotOptimize(r);
    ++n;
  }
  // Integer division gives whole allocations per frame, so a few stray ones spread over many
  // iterations come out as 0. The max keeps the divisor above zero.
  if (ts::allocation_counting()) g_allocations = (ts::allocation_count() - before) / std::max<std::int64_t>(n, 1);
}
BENCHMARK(BM_Body23FrameCheck);

// The same checks and products through Eigen: the outside reference.
void BM_EigenFrameOffsets(benchmark::State& state) {
  const Frame f = frame();
  for (auto _ : state) {
    std::array<double, 69> out{};
    bool ok = true;
    // Failures are gathered in ok instead of ending the loop, so each iteration does the full
    // work. A NaN fails at isfinite.
    for (std::size_t i = 0; i < 69; ++i) ok &= std::isfinite(f.positions[i]) && std::abs(f.positions[i]) <= 1e7;
    std::array<Eigen::Matrix3d, 23> g;
    for (std::size_t i = 0; i < 23; ++i) {
      // Eigen's constructor takes w first, while the frame stores it last.
      Eigen::Quaterniond q(f.rotations[i * 4 + 3], f.rotations[i * 4], f.rotations[i * 4 + 1], f.rotations[i * 4 + 2]);
      ok &= std::abs(q.norm() - 1) <= 0.02;
      const Eigen::Matrix3d r = q.normalized().toRotationMatrix();
      const std::int32_t p = kBody23Slots[i].parent;
      if (p < 0) {
        g[i] = r;
        continue;
      }
      const auto pi = static_cast<std::size_t>(p);
      g[i] = g[pi] * r;
      const Eigen::Vector3d d(f.positions[i * 3] - f.positions[pi * 3],
                              f.positions[i * 3 + 1] - f.positions[pi * 3 + 1],
                              f.positions[i * 3 + 2] - f.positions[pi * 3 + 2]);
      const Eigen::Vector3d o = g[pi].transpose() * d;
      ok &= o.norm() >= 1 && o.norm() <= 1000;
      for (int k = 0; k < 3; ++k) out[i * 3 + static_cast<std::size_t>(k)] = o[k];
    }
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EigenFrameOffsets);

// Eight checked frames to a median, the source skeleton, the description, the targets, the
// parameters and the effector targets.
void BM_SolverInputBuild(benchmark::State& state) {
  const Frame f = frame();
  const RigSetup& setup = character();
  const Controls controls = controls_default();
  // The check runs here, outside the timed loop, and its one result is copied eight times; the
  // loop starts at the median.
  std::vector<Body23Offsets> offsets(8, *body23_frame_check(f.positions, f.rotations, f.status));
  for (auto _ : state) {
    const Body23Offsets median = body23_median_pose(offsets);
    auto source = rig_source_from_body23(median, std::nullopt);
    auto d = rig_solver_skeleton(setup, source->skeleton, source->hip_height, 1.0, true);
    auto targets = controls_solver_targets(controls, setup.roles, true);
    auto params = controls_solver_params(controls);
    auto effectors = rig_effector_targets(setup.roles, setup.hip_height);
    if (!d || !targets || !effectors) state.SkipWithError("a build failed");
    benchmark::DoNotOptimize(d);
    benchmark::DoNotOptimize(params);
  }
}
BENCHMARK(BM_SolverInputBuild);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("frame check vs Eigen", "BM_Body23FrameCheck", "BM_EigenFrameOffsets");
  // The reporter's time is in nanoseconds: 5000 prints as 5.000 us and 0.0600 % of the frame.
  // Without a positive time the line is skipped.
  if (const double t = reporter.time("BM_Body23FrameCheck"); t > 0) {
    std::printf("frame check: %.3f us, %.4f %% of the 8.33 ms frame (goal < 5 us, < 0.1 %%)\n", t / 1e3,
                100 * t / kFrameNs);
  }
  if (g_allocations >= 0) std::printf("frame check allocations per frame: %ld (goal 0)\n", g_allocations);
  if (const double t = reporter.time("BM_SolverInputBuild"); t > 0) {
    std::printf("solver-input build: %.1f us, %.3f %% of the 8.33 ms frame (goal < 2 %%)\n", t / 1e3,
                100 * t / kFrameNs);
  }
  benchmark::Shutdown();
  return 0;
}

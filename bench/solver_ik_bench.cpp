// The full-body IK solve on a 25-joint humanoid with 8 contacts on levels 0..2 and enforcing joint
// limits: one iteration against Eigen's damped least-squares step on the same rows in the same
// run, and the whole solve at 32 iterations.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <cstdio>
#include <cstring>
#include <random>

#include "bench_ratio.hpp"
#include "solver_ik.hpp"
#include "solver_ik_fixture.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;

namespace {

struct Humanoid {
  IkModel model;
  // Both buffers are created once and reused by every solve, so creating them is not timed. The
  // destructor frees them, so this struct must be passed by reference: a copy would free them a
  // second time.
  ns::IkWorkBuffer* a = ns::ik_work_buffer_create();
  ns::IkWorkBuffer* b = ns::ik_work_buffer_create();
  Humanoid() {
    // The fixed seed gives the same model and goal on every run.
    std::mt19937_64 rng(2026);
    const uint32_t levels[8] = {0, 0, 1, 1, 0, 2, 2, 1};
    // Feet, hands, hips, head, fingers and a toe.
    const int32_t joints[8] = {16, 20, 9, 13, 0, 5, 22, 17};
    t::IkCase c = t::ik_random_case(rng, 25, 0, true, nullptr, true, t::kIkHumanoidParents);
    model = c.model;
    model.contactCount = 8;
    for (int i = 0; i < 8; ++i) {
      IkContact& ct = model.contacts[i];
      ct.joint = joints[i];
      ct.kind = levels[i];
      // All eight targets are read from one goal pose, so they fit together as a single posture.
      std::memcpy(ct.point, c.goal.world_pos[ct.joint], sizeof ct.point);
      std::memcpy(ct.rotation, c.goal.world_rot[ct.joint], sizeof ct.rotation);
      ct.positionWeight = 1;
      ct.orientationWeight = 0.5;
      ct.positionTolerance = 1e-3;
      ct.angleTolerance = 1e-3;
    }
    model.holdWeight = 0.01;
  }
  ~Humanoid() {
    ns::ik_work_buffer_destroy(a);
    ns::ik_work_buffer_destroy(b);
  }
};

Humanoid& humanoid() {
  // Built on first use and shared, so the three benchmarks measure the same model.
  static Humanoid h;
  return h;
}

void BM_IkIteration(benchmark::State& state) {
  Humanoid& h = humanoid();
  // The iteration limit is set on a copy; changing the shared model would alter the other
  // benchmarks.
  IkModel m = h.model;
  m.maxIterations = 1;
  ns::IkReport r{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(ns::ik_solve(&m, nullptr, &r, h.a, h.b, nullptr, nullptr, false, nullptr));
  }
}
BENCHMARK(BM_IkIteration)->Unit(benchmark::kMicrosecond);

void BM_EigenDlsStep(benchmark::State& state) {
  Humanoid& h = humanoid();
  const IkModel& m = h.model;
  ns::IkPose pose{};
  for (int j = 0; j < 25; ++j) std::memcpy(pose.local[j], m.restRotations[j], sizeof pose.local[j]);
  // The pose has only its local rotations so far, so it must be updated before the contact rows
  // are computed from it.
  ns::ik_pose_update(m, pose);
  ns::IkContactRow rows[16];
  ns::ik_contact_rows(rows, m, pose, 3);
  const int nv = 78;
  Eigen::MatrixXd J = Eigen::MatrixXd::Zero(48, nv);
  Eigen::VectorXd e(48);
  for (int r = 0; r < 16; ++r)
    for (int k = 0; k < 3; ++k) {
      for (int u = 0; u < nv; ++u) J(3 * r + k, u) = rows[r].weight * rows[r].jac[u][k];
      e[3 * r + k] = rows[r].weight * rows[r].e[k];
    }
  const double l2 = m.damping * m.damping;
  for (auto _ : state) {
    // Solves the damped step in its 48 by 48 form, which is smaller than the equal 78 by 78 one. A
    // nonzero damping on the diagonal keeps the matrix positive definite even when rows depend on
    // each other. The rows were filled before the loop, so only the algebra is timed.
    const Eigen::MatrixXd A = J * J.transpose() + l2 * Eigen::MatrixXd::Identity(48, 48);
    Eigen::VectorXd z = J.transpose() * A.ldlt().solve(e);
    benchmark::DoNotOptimize(z.data());
  }
}
BENCHMARK(BM_EigenDlsStep)->Unit(benchmark::kMicrosecond);

void BM_IkSolve32(benchmark::State& state) {
  Humanoid& h = humanoid();
  IkModel m = h.model;
  m.maxIterations = 32;
  ns::IkReport r{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(ns::ik_solve(&m, nullptr, &r, h.a, h.b, nullptr, nullptr, false, nullptr));
  }
  // Taken from the last solve, to be compared with the limit of 32.
  state.counters["iterations"] = r.iterations;
}
BENCHMARK(BM_IkSolve32)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("ik iteration / eigen dls step (goal <= 3)", "BM_IkIteration", "BM_EigenDlsStep");
  // The printed unit agrees with the microseconds BM_IkSolve32 is registered with.
  std::printf("ik solve at 32 iterations: %.1f us (goal <= 1000)\n", reporter.time("BM_IkSolve32"));
  benchmark::Shutdown();
  return 0;
}

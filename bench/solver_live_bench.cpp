// The native solver's live correction stages: a frame with every one of them acting (all four
// limb weights, the arm reach, the knee floor on a kneeling performer and a Goldilocks re-solve of
// the body) against the retarget-only frame of the same motion, in the same run (goal: at most
// 2.5 times), the allocations of those frames (goal: none), and 8 such actors at 120 Hz on 5
// workers (goal: p99 of submit-to-return within 2 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "plimo/testsupport/alloc_count.hpp"
#include "plimo/testsupport/solver_motion.hpp"
#include "solver_fixture.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;
namespace ts = plimo::testsupport;

namespace {

constexpr double kRate = 120.0;

// Kneeling down with the right hand toward the face: the knee floor corrects, the arms bend and
// the hand is near enough its relation for a weight between 0 and 1.
std::vector<ts::Body23Frame> motion(const SolverConfig& c) {
  std::vector<ts::Body23Frame> frames = ts::body23_motion(c, ts::Motion::kneel, 240, kRate);
  return frames;
}

struct Actor {
  SolverConfig config = ts::solver_config(15, {100, 95, 1.0, true});
  t::SolverPtr solver = t::make_solver(config);
  std::vector<ts::Body23Frame> frames = motion(config);
  uint64_t seq = 0;
  size_t next = 0;
  SolverOutput out{};

  explicit Actor(bool live) {
    SolverFrame f = ts::solver_frame_block(1);
    HumanParams p = t::make_params(1);
    if (live) {
      GoldilocksBlock g = t::make_goldilocks(2);
      for (int i = 0; i < 2; ++i) {
        g.relations[i].nearCm = 0;
        g.relations[i].farCm = 300;
      }
      solver_set_goldilocks(solver.get(), &g);
      solver_set_params(solver.get(), 1, 0.35, 0.8, 2);
      for (int k = 0; k < 4; ++k) p.limbWeights[k] = 1;
      p.armReachWeight = 1;
      p.maxShoulder = 0.5;
    }
    solver_process_basic(solver.get(), &f, &p, &out);
  }
  uint32_t frame() {
    const ts::Body23Frame& b = frames[next];
    next = (next + 1) % frames.size();
    ++seq;
    const double stamp = static_cast<double>(seq) / kRate;
    return ns::testing::solve_body23(solver.get(), seq, b.positions, b.quaternions, b.valid, 0, &out, &stamp);
  }
};

long g_live_allocations = -1;
uint64_t g_failed = 0;

void BM_RetargetOnlyFrame(benchmark::State& state) {
  Actor a(false);
  for (auto _ : state) g_failed += a.frame() != 0;
}
BENCHMARK(BM_RetargetOnlyFrame)->Unit(benchmark::kMicrosecond);

void BM_AllLiveStagesFrame(benchmark::State& state) {
  Actor a(true);
  a.frame();
  const long before = ts::allocation_count();
  for (auto _ : state) g_failed += a.frame() != 0;
  g_live_allocations = ts::allocation_count() - before;
  GoldilocksRelationState g;
  solver_read_goldilocks_state(a.solver.get(), &g);
  state.counters["right_weight"] = g.arms[1].weight;
}
BENCHMARK(BM_AllLiveStagesFrame)->Unit(benchmark::kMicrosecond);

std::vector<double> g_actor_ms;

// 8 live actors, each on a thread of its own submitting a frame every 1/120 s to the worker pool.
void BM_EightLiveActorsAt120Hz(benchmark::State& state) {
  static NativeScheduler* pool = [] {
    NativeScheduler* p = nullptr;
    scheduler_create(5, 64, &p);
    return p;
  }();
  for (auto _ : state) {
    std::vector<std::vector<double>> ms(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        Actor a(true);
        auto tick = std::chrono::steady_clock::now();
        for (int n = 0; n < 240; ++n) {
          const ts::Body23Frame& b = a.frames[static_cast<size_t>(n)];
          SchedulerTiming timing{};
          const auto t0 = std::chrono::steady_clock::now();
          const uint32_t status = scheduler_submit(pool, a.solver.get(), n + 1, b.positions, b.quaternions, b.valid, 0,
                                                   (n + 1) / kRate, 1000.0 / kRate, &a.out, &timing);
          const auto t1 = std::chrono::steady_clock::now();
          if (status != 0) ++g_failed;
          ms[i].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
          tick += std::chrono::microseconds(8333);
          std::this_thread::sleep_until(tick);
        }
      });
    }
    for (auto& th : threads) th.join();
    g_actor_ms.clear();
    for (auto& v : ms) g_actor_ms.insert(g_actor_ms.end(), v.begin(), v.end());
  }
}
BENCHMARK(BM_EightLiveActorsAt120Hz)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

class Reporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      if (r.run_name.function_name == "BM_RetargetOnlyFrame") plain_us = r.GetAdjustedRealTime();
      if (r.run_name.function_name == "BM_AllLiveStagesFrame") live_us = r.GetAdjustedRealTime();
    }
  }
  double plain_us = 0, live_us = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.plain_us > 0 && reporter.live_us > 0)
    std::printf("every live stage acting: %.1f us per frame, retarget only: %.1f us: %.2fx (goal: at most 2.5x: %s)\n",
                reporter.live_us, reporter.plain_us, reporter.live_us / reporter.plain_us,
                reporter.live_us <= 2.5 * reporter.plain_us ? "met" : "not met");
  if (g_live_allocations >= 0 && ts::allocation_counting())
    std::printf("  allocations over the live frames: %ld (goal: none)\n", g_live_allocations);
  if (!g_actor_ms.empty()) {
    const double p99 = percentile(g_actor_ms, 99);
    std::printf(
        "8 live actors at 120 Hz on 5 workers: %zu frames, p50 %.3f ms, p99 %.3f ms (goal: p99 within 2 ms: %s)\n",
        g_actor_ms.size(), percentile(g_actor_ms, 50), p99, p99 <= 2.0 ? "met" : "not met");
  }
  if (g_failed > 0) std::printf("frames not solved: %llu\n", static_cast<unsigned long long>(g_failed));
  benchmark::Shutdown();
  return 0;
}

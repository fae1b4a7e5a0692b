// solver-replay's load: 8 actors at 120 Hz on 5 workers through the shared library, the way the
// runtime's Rigwise actors submit their frames. Prints p50 and p99 of submit-to-return against the
// 8.33 ms frame budget (goal: p99 at most 1 ms), the allocations made while the frames were
// submitted (goal: none), and the body retarget stage's own time measured on the static core.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "plimo/testsupport/alloc_count.hpp"
#include "plimo/testsupport/solver_motion.hpp"
#include "replay.hpp"
#include "solver_retarget.hpp"

namespace replay = plimo::tools::replay;
namespace ts = plimo::testsupport;
namespace ns = plimo::native_solver;

namespace {

constexpr double kBudgetMs = 1000.0 / 120.0;

// One config and two seconds of walking (240 frames at 120 Hz) in the form replay::run takes. The
// copies go by the size of the source arrays, so the capture frame's arrays must match them in
// layout.
struct Load {
  SolverConfig config = ts::solver_config(15, {100, 95, 1.0, true});
  std::vector<replay::CaptureFrame> frames;
  Load() {
    for (const ts::Body23Frame& b : ts::body23_motion(config, ts::Motion::walk, 240, 120.0)) {
      replay::CaptureFrame f;
      std::memcpy(f.positions, b.positions, sizeof b.positions);
      std::memcpy(f.quaternions, b.quaternions, sizeof b.quaternions);
      std::memcpy(f.valid, b.valid, sizeof b.valid);
      f.timestamp = b.timestamp;
      frames.push_back(f);
    }
  }
};

replay::SolverLibrary* library() {
  // Loaded once, on the first call, and kept for the rest of the process. A load failure ends the
  // program with its message and exit code 1.
  static replay::SolverLibrary* lib = [] {
    auto l = replay::SolverLibrary::load(PLIMO_SOLVER_LIBRARY);
    if (!l) {
      std::fprintf(stderr, "solver_replay_bench: %s\n", l.error().c_str());
      std::exit(1);
    }
    return new replay::SolverLibrary(std::move(*l));
  }();
  return lib;
}

// Carries the last replay's figures from the benchmark to main. If the replay was filtered out or
// failed, frames stays 0 and main prints nothing about it.
replay::Stats g_stats;

void BM_Replay8ActorsAt120Hz(benchmark::State& state) {
  const Load load;
  replay::Options o;
  o.actors = 8;
  o.workers = 5;
  o.rate_hz = 120.0;
  o.allocation_count = [] { return ts::allocation_count(); };
  for (auto _ : state) {
    // Loading the library on the first call falls inside the timed iteration, but the latencies
    // shown come from the returned stats, not from the benchmark's own time. On an error g_stats
    // is left untouched.
    auto stats = replay::run(*library(), load.config, load.frames, o);
    if (!stats) {
      state.SkipWithError(stats.error().c_str());
      return;
    }
    g_stats = std::move(*stats);
  }
  state.counters["p50_ms"] = g_stats.percentile(g_stats.total_ms, 50);
  state.counters["p99_ms"] = g_stats.percentile(g_stats.total_ms, 99);
  state.counters["frames"] = static_cast<double>(g_stats.frames);
}
BENCHMARK(BM_Replay8ActorsAt120Hz)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The stage alone: one walking frame retargeted onto the character, the bone frames after it.
void BM_BodyRetargetStage(benchmark::State& state) {
  const SolverConfig c = ts::solver_config(15, {100, 95, 1.0, true});
  const SolverFrame f = ts::solver_frame_block(1);
  int32_t ids[SOLVER_MAX_JOINTS], parents[SOLVER_MAX_JOINTS];
  ts::solver_layout(15, ids, parents);
  double r[23][9], root[3];
  ts::motion_pose(ts::Motion::walk, 0.3, r, root, 100);
  // The input holds plain pointers into the locals above, so they must live as long as the loop.
  // The 15 given to solver_config and to solver_layout has to agree, since ids and parents
  // describe the joints counted by c.jointCount.
  ns::RetargetInput in;
  in.joint_count = c.jointCount;
  in.joint_ids = ids;
  in.parents = parents;
  in.character_offsets = c.jointOffsets;
  in.source_offsets = c.slotVectors;
  in.source_toe_ends = true;
  in.calibration = c.calibrationValues;
  in.toe_end_calibration = c.toeEndCalibration;
  in.source_hip_height = c.sourceHipHeight;
  in.character_hip_height = c.characterHipHeight;
  in.root = root;
  in.rotations = &r[0][0];
  in.channels = f.channelValues;
  in.effector_offsets = f.targetPositions;
  in.flags = f.frameFlags;
  in.basis = c.jointFrames;
  in.aim_offsets = c.modelOffsets;
  static SolverOutput out{};
  const ns::RetargetOutput o{out.solvedJoints, out.sourcePoseRecords, out.limbEndTargets, out.carriedValues};
  for (auto _ : state) {
    // The same output is passed on each iteration, so the carried values are cleared to give each
    // call the same starting state.
    std::fill_n(out.carriedValues, 6, 0.0);
    benchmark::DoNotOptimize(ns::body_retarget(in, o));
  }
}
BENCHMARK(BM_BodyRetargetStage)->Unit(benchmark::kMicrosecond);

class Reporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions, the benchmark library also reports aggregates such as the mean and
    // standard deviation under the same function name. Taking iteration runs alone stops those
    // from replacing the time; of several repetitions the last one stays.
    for (const Run& r : runs)
      if (r.run_name.function_name == "BM_BodyRetargetStage" && r.run_type == Run::RT_Iteration)
        stage_us = r.GetAdjustedRealTime();
  }
  double stage_us = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // This check also keeps the per-frame division below from dividing by zero.
  if (g_stats.frames > 0) {
    const double p50 = g_stats.percentile(g_stats.total_ms, 50), p99 = g_stats.percentile(g_stats.total_ms, 99);
    std::printf("solver-replay 8 actors at 120 Hz on 5 workers: %llu frames, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                static_cast<unsigned long long>(g_stats.frames), p50, p99, g_stats.percentile(g_stats.total_ms, 100));
    // The middle figures are shares of the budget: a p99 of 0.5 ms is 0.06 of 8.33 ms.
    std::printf("  against the frame budget of %.2f ms: p50 %.3f, p99 %.3f of it (goal: p99 at most 1 ms: %s)\n",
                kBudgetMs, p50 / kBudgetMs, p99 / kBudgetMs, p99 <= 1.0 ? "met" : "not met");
    // Not solved covers each status other than 0: with 1,920 frames and 1,918 of them at status 0,
    // it shows 2.
    std::printf("  solve on the worker: p50 %.3f ms, p99 %.3f ms; over budget %llu; not solved %llu\n",
                g_stats.percentile(g_stats.solve_ms, 50), g_stats.percentile(g_stats.solve_ms, 99),
                static_cast<unsigned long long>(g_stats.over_budget),
                static_cast<unsigned long long>(g_stats.frames - g_stats.status_counts[0]));
    // When counting is not active, a count of 0 would read as the goal being met, so the line is
    // left out.
    if (ts::allocation_counting())
      std::printf("  allocations while submitting: %ld (%.3f per frame; goal: none)\n", g_stats.allocations,
                  static_cast<double>(g_stats.allocations) / static_cast<double>(g_stats.frames));
  }
  if (reporter.stage_us > 0) std::printf("body retarget stage alone: %.1f us per frame\n", reporter.stage_us);
  benchmark::Shutdown();
  return 0;
}

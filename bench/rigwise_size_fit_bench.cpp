// The size fit against the live solve, in the same run, on 6 CPUs:
//  - a 20 s fit of 120 Hz input: its wall time against (its solves × the median time of one live
//    solve of the same frames), goal at most 1.2;
//  - 8 live actors at 120 Hz, each solving on its own thread through the shared scheduler, with
//    and without a fit running beside them on its lowered-priority thread: their p99 frame
//    solve time, goal within 10% of the run without a fit.
// The character comes from the Blender script of plimo-rigwise's tests (PLIMO_SOURCE_DIR).
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "plimo/base/thread.hpp"
#include "plimo/rig/calibration_input.hpp"
#include "plimo/rigwise/hub.hpp"
#include "plimo/rigwise/size_fit.hpp"
#include "plimo/testsupport/blender.hpp"

namespace {

using namespace plimo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// With eight solving threads on six CPUs the actors already compete with one another before a fit
// is added.
constexpr int kActors = 8;
// About 8.33 ms.
constexpr double kPeriodMs = 1000.0 / 120.0;
// Offset of each slot from its parent, in the order of `rig::kBody23Slots`. frame() scales it by
// 10 and changes axes: {x, y, z} becomes {-10x, 10z, 10y}, so {0, 8, 0} turns into 80 along
// capture z and {13, 0, 0} into -130 along capture x.
constexpr double kSlots[23][3] = {{0, 0, 0},   {0, 8, 0},   {0, 10, 0},  {0, 10, 0},   {0, 10, 0},  {0, 12, 0},
                                  {0, 10, 1},  {3, 8, 0},   {13, 0, 0},  {28, 0, 0},   {25, 0, 0},  {-3, 8, 0},
                                  {-13, 0, 0}, {-28, 0, 0}, {-25, 0, 0}, {9, -6, 0},   {0, -43, 1}, {0, -43, -1},
                                  {0, -8, 13}, {-9, -6, 0}, {0, -43, 1}, {0, -43, -1}, {0, -8, 13}};
// Stays NaN until the run without a fit has finished, so a filter that selects only the run with a
// fit makes its comparison NaN.
double g_live_p99 = NAN;  // of the live run without a fit

// The static makes both benchmarks share one generation per process. An error is only printed and
// the path is still returned; callers check the result of loading it.
std::filesystem::path character() {
  static const auto made = testsupport::blender_output_once(
      {std::string(PLIMO_SOURCE_DIR) + "/plimo-rigwise/tests/tools/make-rigwise.py",
       std::string(PLIMO_SOURCE_DIR) + "/plimo-fbx/tests/tools/make_character.py"},
      {"plain"}, std::filesystem::temp_directory_path() / "plimo-bench", "rigwise-fit");
  if (!made.error.empty()) std::fprintf(stderr, "blender: %s\n", made.error.c_str());
  return made.dir / "plain.fbx";
}

// A performer standing still for the first 100 frames (calibration), then swinging its upper
// arms about the forward axis (capture y); positions follow by forward kinematics.
rigwise::Body23Input frame(std::uint32_t human, std::int32_t n) {
  rigwise::Body23Input f;
  f.sequence = static_cast<std::uint64_t>(n);
  f.time = n * kPeriodMs / 1000.0;
  // An amplitude of 0.5 rad is about 29 degrees, and a full swing takes 2π / 0.05, about 126
  // frames or just over a second.
  const double swing = n < 100 ? 0.0 : 0.5 * std::sin(n * 0.05);
  std::array<std::array<double, 9>, 23> world{};
  for (std::size_t i = 0; i < 23; ++i) {
    // The parent's world rotation and position are read below, so a parent must come before its
    // children in the slot table.
    const std::int32_t p = rig::kBody23Slots[i].parent;
    // Slots 8 and 12 turn by opposite angles; the others keep the identity rotation.
    const double a = i == 8 ? swing : (i == 12 ? -swing : 0.0);
    const double c = std::cos(a), sn = std::sin(a);
    const std::array<double, 9> local = {c, 0, sn, 0, 1, 0, -sn, 0, c};
    // A quaternion about y in x, y, z, w order, holding the slot's own turn and not the
    // accumulated one. At the full 0.5 rad, y is sin(0.25) = 0.247 and w is 0.969.
    f.rotations[i * 4 + 1] = std::sin(a / 2);
    f.rotations[i * 4 + 3] = std::cos(a / 2);
    f.valid[i] = 1;
    const double off[3] = {-10 * kSlots[i][0], 10 * kSlots[i][2], 10 * kSlots[i][1]};
    // The root has no parent to follow. Its x depends on the performer, so human 3 stands at 300.
    if (p < 0) {
      world[i] = local;
      f.positions[0] = 100.0 * human;
      f.positions[2] = 1000.0;
      continue;
    }
    const auto& w = world[static_cast<std::size_t>(p)];
    for (std::size_t r = 0; r < 3; ++r) {
      for (std::size_t k = 0; k < 3; ++k) {
        world[i][r * 3 + k] = w[r * 3] * local[k] + w[r * 3 + 1] * local[3 + k] + w[r * 3 + 2] * local[6 + k];
      }
      // The offset is turned by the parent's rotation, not the slot's own, so an upper arm's swing
      // moves the slots below it and leaves its own origin in place.
      f.positions[i * 3 + r] = f.positions[static_cast<std::size_t>(p) * 3 + r] + w[r * 3] * off[0] +
                               w[r * 3 + 1] * off[1] + w[r * 3 + 2] * off[2];
    }
  }
  return f;
}

// Takes index p * n, cut to a whole number and held within the list: the median of 2,400 values is
// index 1200, and p99 of 8,000 is index 7920. No values give NaN, which carries through to the
// ratios.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Keeps the first six CPUs the thread may already use, or all of them if there are fewer. Threads
// created later inherit the mask, so this has to run before any are started. If the current mask
// cannot be read, nothing is pinned.
void pin_six_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  cpu_set_t six;
  CPU_ZERO(&six);
  int kept = 0;
  for (int c = 0; c < CPU_SETSIZE && kept < 6; ++c) {
    if (CPU_ISSET(c, &set)) {
      CPU_SET(c, &six);
      ++kept;
    }
  }
  (void)sched_setaffinity(0, sizeof six, &six);
}

// Runs `body(n)` for every tick n of 120 Hz on the calling thread.
template <class F>
void ticks(int count, F&& body) {
  // Deadlines are counted from the start, not from the previous tick, so delays do not add up:
  // tick 120 is due at 1,000 ms. After a slow body, overdue ticks run at once until it has caught
  // up.
  const auto start = Clock::now();
  for (int n = 1; n <= count; ++n) {
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(kPeriodMs * n)));
    body(n);
  }
}

// A live solve state of the character and the job of its last 20 s (2,400 frames after the
// calibration), with the solve time of every live frame.
struct Prepared {
  rigwise::SizeFitJob job;
  std::vector<double> live_ms;
  // Stays false if the solve state could not be made or calibration did not complete; the job must
  // not be used then.
  bool ok = false;
};

// Frames are solved back to back without pacing, so 20 s of input takes only as long as its
// solves.
Prepared prepare(const std::shared_ptr<rigwise::CharacterModel>& model, std::uint32_t human) {
  Prepared out;
  const rig::Controls controls = rig::controls_default();
  auto s = rigwise::rigwise_actor_state_new(model->setup, rigwise::rigwise_effective_settings({}, controls), 1);
  if (!s) return out;
  for (std::int32_t n = 1; n <= 100 + 2400; ++n) {
    // Built before the clock starts, so making the input is not counted as solve time.
    const auto f = frame(human, n);
    const auto t0 = Clock::now();
    const auto outcome = rigwise::rigwise_actor_solve_frame(*s, f);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // Time and frame are stored together, so the fit works on exactly the frames whose live solves
    // were timed.
    if (outcome == rigwise::SolveOutcome::Solved && n > 100) {
      out.live_ms.push_back(ms);
      out.job.frames.push_back(f);
    }
  }
  // Both are dereferenced below and are present only after a successful calibration.
  if (!s->calibration_pose || !s->source_rig) return out;
  out.job.settings = controls;
  // The job takes the source scale relative to the character scale, held to 0.25 to 3. With a
  // source scale of 1 and a character scale of 2 it is 0.5; with a character scale of 5 the
  // quotient 0.2 is raised to 0.25.
  out.job.settings.source_scale = std::clamp(controls.source_scale / controls.character_scale, 0.25, 3.0);
  out.job.rig = model->setup;
  out.job.calibration_pose = *s->calibration_pose;
  out.job.source_hip_cm = s->source_rig->hip_height;
  out.ok = true;
  return out;
}

void BM_FitAgainstLiveSolves(benchmark::State& state) {
  auto model = rigwise::character_load(character(), {});
  if (!model || !(*model)->setup) {
    state.SkipWithError("character");
    return;
  }
  // Done outside the timed loop, so neither calibration nor the live solves count towards the fit.
  const Prepared p = prepare(*model, 0);
  if (!p.ok) {
    state.SkipWithError("calibration");
    return;
  }
  double wall = 0;
  std::uint64_t solves = 0;
  for (auto _ : state) {
    // Never set here, so the fit is not cut short.
    std::atomic<bool> cancel{false};
    rigwise::SizeFitProgress progress;
    const auto t0 = Clock::now();
    auto r = rigwise::size_fit_analyze(p.job, cancel, progress);
    wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    solves = r->solves;
  }
  const double median = percentile(p.live_ms, 0.5);
  // For example, 10,000 solves at a median of 0.1 ms predict 1,000 ms; a fit that took 1,100 ms
  // gives 1.1.
  const double ratio = wall / (static_cast<double>(solves) * median);
  state.counters["wall_ms"] = wall;
  state.counters["solves"] = static_cast<double>(solves);
  state.counters["live_median_ms"] = median;
  state.counters["ratio"] = ratio;
  std::fprintf(stderr, "fit: %.0f ms for %llu solves, live median %.3f ms: %.2f of solves x median (goal <= 1.2)\n",
               wall, static_cast<unsigned long long>(solves), median, ratio);
}
// One iteration, because each would overwrite the wall time and solve count that the ratio is made
// from.
BENCHMARK(BM_FitAgainstLiveSolves)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// 8 actors solving at 120 Hz on their own threads; with range(0) == 1 a fit runs beside them.
void BM_LiveActors(benchmark::State& state) {
  auto model = rigwise::character_load(character(), {});
  if (!model || !(*model)->setup) {
    state.SkipWithError("character");
    return;
  }
  const bool fitting = state.range(0) == 1;
  Prepared fit_input;
  if (fitting) {
    // Human 9 is outside the range 0 to 7 of the live actors, so the fit has a performer of its
    // own.
    fit_input = prepare(*model, 9);
    if (!fit_input.ok) {
      state.SkipWithError("calibration");
      return;
    }
  }
  // Each thread appends only to its own list, so no lock is needed; the lists are read after the
  // threads are joined.
  std::vector<double> ms[kActors];
  std::uint64_t fit_solves = 0;
  for (auto _ : state) {
    std::atomic<bool> cancel{false};
    std::thread fitter;
    if (fitting) {
      fitter = std::thread([&] {
        (void)base::lower_current_thread_priority();
        // Fits are repeated so that the extra load lasts as long as the live actors run. Each gets
        // fresh progress, and the solves completed by the last, cancelled one are counted too.
        while (!cancel.load()) {
          rigwise::SizeFitProgress progress;
          (void)rigwise::size_fit_analyze(fit_input.job, cancel, progress);
          fit_solves += progress.completed.load();
        }
      });
    }
    std::vector<std::thread> threads;
    for (int a = 0; a < kActors; ++a) {
      threads.emplace_back([&, a] {
        // Every actor has its own solve state and shares only the character's setup. If the state
        // cannot be made, the thread ends and adds no samples.
        auto s = rigwise::rigwise_actor_state_new((*model)->setup,
                                                  rigwise::rigwise_effective_settings({}, rig::controls_default()), 1);
        if (!s) return;
        // 1,200 ticks are 10 seconds.
        ticks(1200, [&](int n) {
          const auto f = frame(static_cast<std::uint32_t>(a), n);
          const auto t0 = Clock::now();
          const auto outcome = rigwise::rigwise_actor_solve_frame(*s, f);
          // Drops the calibration and the first frames of movement after it, leaving at most 1,000
          // samples per actor and 8,000 in all.
          if (outcome == rigwise::SolveOutcome::Solved && n > 200) {
            ms[a].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          }
        });
      });
    }
    // The actors finish before the fit is cancelled; the other order would leave part of the
    // measurement without its load.
    for (auto& t : threads) t.join();
    cancel = true;
    if (fitter.joinable()) fitter.join();
  }
  std::vector<double> all;
  // Frames of all actors are pooled, so the p99 is taken over single frames and not averaged
  // across actors.
  for (auto& v : ms) all.insert(all.end(), v.begin(), v.end());
  const double p99 = percentile(all, 0.99);
  state.counters["p50_ms"] = percentile(all, 0.5);
  state.counters["p99_ms"] = p99;
  if (!fitting) {
    g_live_p99 = p99;
    std::fprintf(stderr, "8 live actors without a fit: p99 %.3f ms\n", p99);
  } else {
    state.counters["p99_vs_without"] = p99 / g_live_p99;
    state.counters["fit_solves"] = static_cast<double>(fit_solves);
    std::fprintf(stderr,
                 "8 live actors beside a fit (%llu fit solves): p99 %.3f ms, %.2f of the run without (goal "
                 "<= 1.10)\n",
                 static_cast<unsigned long long>(fit_solves), p99, p99 / g_live_p99);
  }
}
// The order of the arguments matters: the run without a fit comes first and stores the p99 that
// the second is compared with.
BENCHMARK(BM_LiveActors)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  pin_six_cpus();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

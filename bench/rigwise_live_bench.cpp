// The live self-retarget path: 8 Rigwise actors on 8 performers at 120 Hz on 6 CPUs, from a raw
// ChingMu frame offered to the dispatch to the pose offered to the engine (p50, p99 against the
// 8.33 ms of a frame), frames overwritten in the slots, and allocations per frame once warm.
// The outside reference measured in the same run is the solve alone: the same frames through
// the same per-actor solve step and native scheduler, without the hub, its threads and channels;
// overhead = (hub p50 - solve p50) / solve p50. The character comes from the Blender script of
// plimo-rigwise's tests (PLIMO_SOURCE_DIR).
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "plimo/rig/calibration_input.hpp"
#include "plimo/rigwise/hub.hpp"
#include "plimo/testsupport/alloc_count.hpp"
#include "plimo/testsupport/blender.hpp"

namespace {

using namespace plimo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Measures the same synthetic motion twice, first through bare solver calls and then through the
// whole hub. frame() computes a performer's pose for a tick, and ticks() paces both runs.
// BM_SolveAlone leaves its median in g_solve_p50, which BM_HubLive reads for its overhead, so it
// has to be registered, and run, first. In the hub run the benchmark thread feeds frames while a
// consumer thread takes poses from the channel and records their latency.
constexpr int kActors = 8;
// Stays NaN when BM_SolveAlone has not run or gathered no samples, and the overhead is then NaN
// too.
double g_solve_p50 = NAN;  // of the reference, for the hub's overhead
constexpr double kPeriodMs = 1000.0 / 120.0;
// Offset of each joint from its parent, indexed like rig::kBody23Slots. frame() scales it by ten
// and changes axes: slot 16, {0, -43, 1}, becomes (0, 10, -430).
constexpr double kSlots[23][3] = {{0, 0, 0},   {0, 8, 0},   {0, 10, 0},  {0, 10, 0},   {0, 10, 0},  {0, 12, 0},
                                  {0, 10, 1},  {3, 8, 0},   {13, 0, 0},  {28, 0, 0},   {25, 0, 0},  {-3, 8, 0},
                                  {-13, 0, 0}, {-28, 0, 0}, {-25, 0, 0}, {9, -6, 0},   {0, -43, 1}, {0, -43, -1},
                                  {0, -8, 13}, {-9, -6, 0}, {0, -43, 1}, {0, -43, -1}, {0, -8, 13}};

std::filesystem::path character() {
  // The static keeps the result for the whole process, so both benchmarks load the same file and
  // the script is not asked for again.
  static const auto made = testsupport::blender_output_once(
      {std::string(PLIMO_SOURCE_DIR) + "/plimo-rigwise/tests/tools/make-rigwise.py",
       std::string(PLIMO_SOURCE_DIR) + "/plimo-fbx/tests/tools/make_character.py"},
      {"plain"}, std::filesystem::temp_directory_path() / "plimo-bench", "rigwise-live");
  if (!made.error.empty()) std::fprintf(stderr, "blender: %s\n", made.error.c_str());
  return made.dir / "plain.fbx";
}

// A performer standing for the first 100 frames (calibration), then swinging its upper arms about
// the forward axis (capture y); positions follow by forward kinematics.
rigwise::InputFrame frame(std::uint32_t human, std::int32_t n) {
  rigwise::InputFrame f;
  f.human = human;
  f.tc = n;
  // The swing peaks at 0.5 rad, about 29 degrees, and repeats about every 126 frames, a little
  // over a second at 120 Hz.
  const double swing = n < 100 ? 0.0 : 0.5 * std::sin(n * 0.05);
  std::array<std::array<double, 9>, 23> world{};
  for (std::size_t i = 0; i < 23; ++i) {
    // A parent's world rotation and position are read below, so parents must come before their
    // children in the slot order.
    const std::int32_t p = rig::kBody23Slots[i].parent;
    // Every joint wobbles by a few tenths of a degree, as captured joints do, so no two frames
    // ask the solver the same thing.
    const double wobble = 0.004 * std::sin(0.37 * n + 1.3 * static_cast<double>(i));
    // Slots 8 and 12 turn in opposite directions; every other slot gets the wobble alone.
    const double a = (i == 8 ? swing : (i == 12 ? -swing : 0.0)) + wobble;
    const double c = std::cos(a), sn = std::sin(a);
    // Row-major rotation by a about y, the same turn the quaternion below holds as y = sin(a/2) at
    // index 1 and w = cos(a/2) at index 3.
    const std::array<double, 9> local = {c, 0, sn, 0, 1, 0, -sn, 0, c};
    f.quat[i * 4 + 1] = std::sin(a / 2);
    f.quat[i * 4 + 3] = std::cos(a / 2);
    f.det[i] = 1;
    const double off[3] = {-10 * kSlots[i][0], 10 * kSlots[i][2], 10 * kSlots[i][1]};
    if (p < 0) {
      world[i] = local;
      // Clears the positions of all slots, so the root has to be handled before any other slot
      // writes its own.
      f.pos = {};
      // Performers stand 100 apart along x: human 3 has its root at (300, 0, 1000).
      f.pos[0] = 100.0 * human;
      f.pos[2] = 1000.0;
      continue;
    }
    const auto& w = world[static_cast<std::size_t>(p)];
    for (std::size_t r = 0; r < 3; ++r) {
      for (std::size_t k = 0; k < 3; ++k) {
        // World rotation is the parent's world rotation times the local one.
        world[i][r * 3 + k] = w[r * 3] * local[k] + w[r * 3 + 1] * local[3 + k] + w[r * 3 + 2] * local[6 + k];
      }
      // The offset is turned by the parent's rotation, not the joint's own, so turning a joint
      // moves only what hangs below it.
      f.pos[i * 3 + r] = f.pos[static_cast<std::size_t>(p) * 3 + r] + w[r * 3] * off[0] + w[r * 3 + 1] * off[1] +
                         w[r * 3 + 2] * off[2];
    }
  }
  return f;
}

// Takes the vector by value, so sorting leaves the caller's order alone. The index is p times the
// size, rounded down and capped at the last element: 3200 samples at 0.5 give index 1600. An empty
// vector gives NaN.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void pin_six_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  cpu_set_t six;
  CPU_ZERO(&six);
  int kept = 0;
  // Picks the first six CPUs the process is already allowed, or all of them if there are fewer.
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
  const auto start = Clock::now();
  for (int n = 1; n <= count; ++n) {
    // Each wake-up is counted from start, not from the previous tick, so delays do not add up;
    // after a slow body the next ticks run at once until the schedule is caught up. Tick 120 falls
    // at 1000 ms.
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(kPeriodMs * n)));
    body(n);
  }
}

// The reference: each actor's solve step on its own thread, fed at 120 Hz.
void BM_SolveAlone(benchmark::State& state) {
  auto model = rigwise::character_load(character(), {});
  if (!model || !(*model)->setup) {
    state.SkipWithError("character");
    return;
  }
  // One vector per actor, each written by its own thread alone, so no lock is needed; they are
  // merged only after the joins.
  std::vector<double> ms[kActors];
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int a = 0; a < kActors; ++a) {
      // The index a is captured by value because the loop goes on changing it while the thread
      // runs.
      threads.emplace_back([&, a] {
        auto s = rigwise::rigwise_actor_state_new((*model)->setup,
                                                  rigwise::rigwise_effective_settings({}, rig::controls_default()), 1);
        if (!s) return;
        ticks(600, [&](int n) {
          // Built before t0 so that the kinematics stay out of the measured time.
          const auto f = frame(static_cast<std::uint32_t>(a), n);
          rigwise::Body23Input in;
          in.rotations = f.quat;
          in.positions = f.pos;
          in.valid = f.det;
          in.sequence = static_cast<std::uint64_t>(n);
          in.time = n * kPeriodMs / 1000.0;
          const auto t0 = Clock::now();
          const auto outcome = rigwise::rigwise_actor_solve_frame(*s, in);
          // The first 200 ticks cover the standing phase and the warm-up. That leaves at most 400
          // samples per actor, 3200 in all.
          if (outcome == rigwise::SolveOutcome::Solved && n > 200) {
            ms[a].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          }
        });
      });
    }
    for (auto& t : threads) t.join();
  }
  std::vector<double> all;
  for (auto& v : ms) all.insert(all.end(), v.begin(), v.end());
  state.counters["p50_ms"] = percentile(all, 0.5);
  state.counters["p99_ms"] = percentile(all, 0.99);
  state.counters["frames"] = static_cast<double>(all.size());
  g_solve_p50 = percentile(all, 0.5);
  std::fprintf(stderr, "solve alone: p50 %.3f ms, p99 %.3f ms over %zu frames\n", percentile(all, 0.5),
               percentile(all, 0.99), all.size());
}
// One iteration already runs 600 ticks, about five seconds, and the work is on other threads, so
// real time is what counts.
BENCHMARK(BM_SolveAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_HubLive(benchmark::State& state) {
  const auto fbx = character();
  std::vector<double> latency;
  std::uint64_t dropped = 0;
  long allocations = 0;
  std::size_t counted_frames = 0;
  for (auto _ : state) {
    auto channel = base::channel_bounded<core::events::SourceEvent>(core::events::kFramesChannelCapacity);
    auto& rx = channel.second;
    auto link = rigwise::rigwise_dispatch_spawn(std::move(channel.first),
                                                std::filesystem::temp_directory_path() / "plimo-bench",
                                                std::filesystem::temp_directory_path() / "plimo-bench");
    std::vector<rigwise::RigwiseSceneActor> items;
    for (std::uint32_t a = 0; a < kActors; ++a) {
      rigwise::RigwiseSceneActor s;
      // Ids run from 1 to 8 and humans from 0 to 7: the hub is queried by id, while frames carry
      // the human.
      s.id = a + 1;
      s.name = "a" + std::to_string(a);
      s.rigwise.human = a;
      s.rigwise.character = fbx.string();
      s.rigwise.controls = rig::controls_to_value(rig::controls_default());
      items.push_back(s);
    }
    link.hub->apply_scene(items);
    // One deadline shared by all actors, not 120 s for each.
    const auto deadline = Clock::now() + 120s;
    for (std::uint32_t a = 1; a <= kActors; ++a) {
      while (Clock::now() < deadline) {
        auto v = link.hub->actor_view(a);
        if (v && v->has_solve_state && !v->loading) break;
        std::this_thread::sleep_for(10ms);
      }
    }
    std::atomic<bool> measuring{false};
    std::atomic<bool> run{true};
    std::thread consumer([&] {
      while (run.load()) {
        // The timeout lets the loop see run turn false even when no more poses arrive.
        auto got = rx.recv_timeout(50ms);
        if (!got) continue;
        if (auto* p = std::get_if<core::events::ev::Pose>(&*got); p && measuring.load()) {
          latency.push_back(std::chrono::duration<double, std::milli>(Clock::now() - p->received).count());
        }
      }
    });
    long alloc_start = 0;
    ticks(1200, [&](int n) {
      if (n == 400) {
        measuring = true;
        alloc_start = testsupport::allocation_count();
        // Subtracting the counts from before the measurement wraps the unsigned value, and adding
        // the final counts wraps it back: 5 before and 9 after leave 4.
        for (std::uint32_t a = 1; a <= kActors; ++a) dropped -= link.hub->slot_dropped(a);
      }
      for (std::uint32_t h = 0; h < kActors; ++h) {
        auto f = frame(h, n);
        // Stamped after the frame is built, just before it is offered.
        f.received = Clock::now();
        (void)link.input.try_send(std::move(f));
      }
      // Ticks 400 to 1200 inclusive are 801 ticks, so 6408 frames are counted.
      if (n >= 400) counted_frames += kActors;
    });
    allocations = testsupport::allocation_count() - alloc_start;
    for (std::uint32_t a = 1; a <= kActors; ++a) dropped += link.hub->slot_dropped(a);
    measuring = false;
    run = false;
    // The consumer appends to latency without a lock, so it must have ended before the percentiles
    // read it.
    consumer.join();
  }
  const double p50 = percentile(latency, 0.5);
  const double p99 = percentile(latency, 0.99);
  const double solve_p50 = g_solve_p50;
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
  state.counters["p99_of_frame"] = p99 / kPeriodMs;
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["poses"] = static_cast<double>(latency.size());
  // A hub median of 1.2 ms against 1.0 ms for the solve gives 0.2.
  state.counters["overhead_vs_solve"] = (p50 - solve_p50) / solve_p50;
  state.counters["allocs_per_frame"] =
      counted_frames ? static_cast<double>(allocations) / static_cast<double>(counted_frames) : NAN;
  std::fprintf(stderr,
               "hub: p50 %.3f ms, p99 %.3f ms (%.2f of a frame), dropped %llu, %zu poses, overhead %.2f of the "
               "solve alone, %.2f allocations per frame\n",
               p50, p99, p99 / kPeriodMs, static_cast<unsigned long long>(dropped), latency.size(),
               (p50 - solve_p50) / solve_p50,
               counted_frames ? static_cast<double>(allocations) / static_cast<double>(counted_frames) : NAN);
}
BENCHMARK(BM_HubLive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // Comes before any benchmark starts threads, because new threads inherit the affinity of the one
  // that creates them.
  pin_six_cpus();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

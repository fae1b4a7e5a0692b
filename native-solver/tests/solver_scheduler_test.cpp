// The worker pool: argument checks, busy and full refusals, the budget, named workers with their
// stack, no allocation per frame, and eight threads submitting at once (run under TSan by make test).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "plimo/testsupport/alloc_count.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/solver_motion.hpp"
#include "plimo/testsupport/thread_nice.hpp"
#include "solver_fixture.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace ts = plimo::testsupport;
using ns::testing::scheduler_counters;
using plimo::testsupport::wait_until;

namespace {

// Runs a solver's worker pool against known status codes, counters and timings. Apart from the
// creation test, each test makes a Pool, then its Actors, and sends generated body frames through
// submit, which returns once the frame is solved or refused. Statuses seen here are 0 for solved,
// 1 for refused input, 3 for a busy instance and 4 for a full queue. Tests that need a fixed
// interleaving hold the jobs, wait on a counter until the pool has reached the wanted state, and
// only then go on. An instance remembers its last sequence, so the order of submissions matters.
constexpr double kBudget = 1000.0 / 120.0;

struct Actor {
  SolverConfig config;
  ns::test::SolverPtr solver;
  explicit Actor(uint32_t layout = 15, uint32_t flags = 20) : config(ts::solver_config(layout, {100, 90, 1.0, true})) {
    solver = ns::test::make_solver(config);
    const SolverFrame f = ts::solver_frame_block(1, flags);
    const HumanParams p = ns::test::make_params(1);
    SolverOutput out{};
    // A fatal ASSERT returns from the function, which a constructor does not allow, so a failure
    // here is reported and the test goes on.
    EXPECT_EQ(solver_process_basic(solver.get(), &f, &p, &out), 0u);
  }
  NativeSolver* get() const { return solver.get(); }
};

// A scheduler for one test, torn down (every worker joined) at its end.
struct Pool {
  NativeScheduler* s = nullptr;
  Pool(uint32_t workers, uint32_t capacity) { EXPECT_EQ(scheduler_create(workers, capacity, &s), 0u); }
  ~Pool() {
    if (s != nullptr) {
      // Teardown joins the workers, so held jobs are let go first. This matters when a failed
      // ASSERT leaves a test while the hold is still on.
      ns::testing::scheduler_hold_jobs(s, false);
      ns::testing::scheduler_teardown(s);
    }
  }
};

// Sends a frame with its own timestamp. Tests that need a null pointer or another timestamp call
// scheduler_submit directly.
uint32_t submit(NativeScheduler* s, NativeSolver* a, uint64_t seq, const ts::Body23Frame& b, SolverOutput* out,
                SchedulerTiming* timing, uint32_t type = 0, double budget = kBudget) {
  return scheduler_submit(s, a, seq, b.positions, b.quaternions, b.valid, type, b.timestamp, budget, out, timing);
}

TEST(SolverScheduler, CreateChecksItsArgumentsAndNamesItsWorkers) {
  NativeScheduler* s = nullptr;
  // Each of the first four calls breaks one bound: 1 to 32 workers, and a capacity of 1 to 64. The
  // creation below takes both upper ends.
  EXPECT_EQ(scheduler_create(0, 64, &s), 1u);
  EXPECT_EQ(scheduler_create(33, 64, &s), 1u);
  EXPECT_EQ(scheduler_create(1, 0, &s), 1u);
  EXPECT_EQ(scheduler_create(1, 65, &s), 1u);
  EXPECT_EQ(scheduler_create(1, 1, nullptr), 1u);
  // The five refused calls have left the caller's pointer alone.
  EXPECT_EQ(s, nullptr);
  // Threads that already run are noted, so that only those started by this scheduler are counted.
  const std::vector<pid_t> before = ts::kernel_thread_ids();
  ASSERT_EQ(scheduler_create(32, 64, &s), 0u);
  ASSERT_NE(s, nullptr);
  std::vector<std::string> names;
  // The names are polled, as they need not be set when creation returns. The list is cleared on
  // every try; otherwise 20 names found first and 32 found next would make 52, and the count would
  // never match.
  ASSERT_TRUE(wait_until([&] {
    names.clear();
    for (const auto& t : ts::kernel_threads())
      if (t.name.rfind("plimo-solver-", 0) == 0 && std::find(before.begin(), before.end(), t.tid) == before.end())
        names.push_back(t.name);
    return names.size() == 32;
  }));
  // With exactly 32 names, finding each number from 0 to 31 also rules out duplicates. On Linux a
  // thread name holds 15 characters, which "plimo-solver-31" just fills.
  for (uint32_t i = 0; i < 32; ++i) {
    EXPECT_NE(std::find(names.begin(), names.end(), "plimo-solver-" + std::to_string(i)), names.end()) << i;
    EXPECT_GE(ns::testing::scheduler_worker_stack(s, i), size_t{1} << 20);
  }
  // The teardown joins every worker: none of them is left.
  ns::testing::scheduler_teardown(s);
  for (const auto& t : ts::kernel_threads())
    if (std::find(before.begin(), before.end(), t.tid) == before.end()) {
      // rfind from position 0 can match only at the start of the name, so new threads with other
      // names are tolerated.
      EXPECT_NE(t.name.rfind("plimo-solver-", 0), 0u);
    }
}

TEST(SolverScheduler, SubmitChecksItsArgumentsAndCountsNothingForThem) {
  Pool pool(2, 4);
  Actor actor;
  const ts::Body23Frame b = ts::body23_frame(actor.config, ts::Motion::walk, 0.5);
  SolverOutput out{};
  SchedulerTiming timing{};
  struct Case {
    std::string name;
    uint32_t type;
    double timestamp, budget;
    uint32_t status;
  };
  // Each row spoils one value of an otherwise valid call. NaN has its own rows because every
  // ordered comparison with it is false, so a plain range test can let it through. 1e12 + 1 is
  // exact in a double and so really lies above the limit.
  const Case cases[] = {
      {"type 4", 4, 0.5, kBudget, 1},
      {"budget 0", 0, 0.5, 0.0, 1},
      {"budget -1", 0, 0.5, -1.0, 1},
      {"budget NaN", 0, 0.5, NAN, 1},
      {"budget infinite", 0, 0.5, INFINITY, 1},
      {"timestamp -0.001", 0, -0.001, kBudget, 1},
      {"timestamp 1e12+1", 0, 1e12 + 1, kBudget, 1},
      {"timestamp NaN", 0, NAN, kBudget, 1},
  };
  for (const Case& k : cases)
    EXPECT_EQ(scheduler_submit(pool.s, actor.get(), 1, b.positions, b.quaternions, b.valid, k.type, k.timestamp,
                               k.budget, &out, &timing),
              k.status)
        << k.name;
  EXPECT_EQ(scheduler_submit(nullptr, actor.get(), 1, b.positions, b.quaternions, b.valid, 0, 0.5, 1, &out, &timing),
            1u);
  EXPECT_EQ(scheduler_submit(pool.s, nullptr, 1, b.positions, b.quaternions, b.valid, 0, 0.5, 1, &out, &timing), 1u);
  EXPECT_EQ(scheduler_submit(pool.s, actor.get(), 1, nullptr, b.quaternions, b.valid, 0, 0.5, 1, &out, &timing), 1u);
  EXPECT_EQ(scheduler_submit(pool.s, actor.get(), 1, b.positions, nullptr, b.valid, 0, 0.5, 1, &out, &timing), 1u);
  EXPECT_EQ(scheduler_submit(pool.s, actor.get(), 1, b.positions, b.quaternions, nullptr, 0, 0.5, 1, &out, &timing),
            1u);
  EXPECT_EQ(scheduler_submit(pool.s, actor.get(), 1, b.positions, b.quaternions, b.valid, 0, 0.5, 1, nullptr, &timing),
            1u);
  EXPECT_EQ(scheduler_submit(pool.s, actor.get(), 1, b.positions, b.quaternions, b.valid, 0, 0.5, 1, &out, nullptr),
            1u);
  const auto c = scheduler_counters(pool.s);
  EXPECT_EQ(c.submitted, 0u);
  EXPECT_EQ(c.busy_rejects + c.full_rejects + c.failed, 0u);
  // The largest timestamp is taken.
  EXPECT_EQ(
      scheduler_submit(pool.s, actor.get(), 1, b.positions, b.quaternions, b.valid, 0, 1e12, kBudget, &out, &timing),
      0u);
  // The refused calls carried sequence 1 too. That it is still accepted here shows they did not
  // use it up.
  EXPECT_EQ(out.sequence, 1u);
  EXPECT_EQ(out.jointCount, actor.config.jointCount);
  EXPECT_GE(timing.totalMs, timing.solveMs);
  EXPECT_EQ(timing.reserved, 0u);
}

// What a performer's frames may look like, submitted one after another for one actor.
TEST(SolverScheduler, CaptureFramesAsTheyArrive) {
  Pool pool(2, 8);
  Actor actor;
  const ts::Body23Frame good = ts::body23_frame(actor.config, ts::Motion::walk, 1.0);
  struct Case {
    std::string name;
    void (*edit)(ts::Body23Frame&);
    uint32_t status;
  };
  // Pairs of rows close in on a tolerance from both sides: a quaternion length passes at 1.019 and
  // fails at 1.021, and a hand shift passes at 4 mm and fails at 6 mm.
  const Case cases[] = {
      {"as made", [](ts::Body23Frame&) {}, 0},
      {"NaN position", [](ts::Body23Frame& b) { b.positions[40] = NAN; }, 1},
      {"position 1e8+1", [](ts::Body23Frame& b) { b.positions[0] = 1e8 + 1; }, 1},
      {"quaternion of length 1.021",
       [](ts::Body23Frame& b) {
         for (int i = 0; i < 4; ++i) b.quaternions[8 + i] *= 1.021;
       },
       1},
      {"quaternion of length 1.019",
       [](ts::Body23Frame& b) {
         for (int i = 0; i < 4; ++i) b.quaternions[8 + i] *= 1.019;
       },
       0},
      {"hand 6 mm off", [](ts::Body23Frame& b) { b.positions[3 * 10] += 6; }, 1},
      {"hand 4 mm off", [](ts::Body23Frame& b) { b.positions[3 * 10] += 4; }, 0},
      {"valid flag 0", [](ts::Body23Frame& b) { b.valid[5] = 0; }, 1},
  };
  // The sequence rises for refused rows as well, so no row can fail merely for reusing a number.
  uint64_t seq = 0;
  for (const Case& k : cases) {
    // Every row edits a fresh copy, so one defect does not carry over into the next row.
    ts::Body23Frame b = good;
    k.edit(b);
    SolverOutput out{};
    SchedulerTiming timing{};
    out.version = 77;
    const uint32_t status = submit(pool.s, actor.get(), ++seq, b, &out, &timing);
    EXPECT_EQ(status, k.status) << k.name;
    // A refused frame writes its timing but not the output.
    if (status != 0) {
      EXPECT_EQ(out.version, 77u) << k.name;
    }
    EXPECT_GT(timing.totalMs, 0.0) << k.name;
  }
  // Five of the eight rows expect status 1. Bad frame contents count as failed, unlike the bad
  // arguments of the previous test, which move no counter.
  EXPECT_EQ(scheduler_counters(pool.s).failed, 5u);
}

TEST(SolverScheduler, TimestampsSequencesAndFrameTypes) {
  Pool pool(1, 4);
  Actor actor;
  const std::vector<ts::Body23Frame> frames = ts::body23_motion(actor.config, ts::Motion::walk, 6, 120.0, 2.0);
  SolverOutput out{};
  SchedulerTiming timing{};
  struct Step {
    std::string name;
    uint64_t seq;
    int frame;
    uint32_t type;
    double timestamp;
    uint32_t status;
  };
  // The rows build on each other. After sequence 2 is solved with frame 1 at 2.01, type 1 may
  // repeat it only with that same frame and time. Type 2 accepts an earlier or equal time but
  // still needs a new sequence, so 5 is refused the second time.
  const Step steps[] = {
      {"first", 1, 0, 0, 2.0, 0},
      {"next", 2, 1, 0, 2.01, 0},
      {"the same sequence again", 2, 2, 0, 2.02, 1},
      {"an older sequence", 1, 2, 0, 2.02, 1},
      {"type 1 repeats the last input", 2, 1, 1, 2.01, 0},
      {"type 1 with other input", 2, 2, 1, 2.01, 1},
      {"type 1 with another time", 2, 1, 1, 2.5, 1},
      {"time going back", 3, 2, 2, 1.9, 0},
      {"time repeating", 4, 3, 2, 1.9, 0},
      {"a jump of 0.6 s", 5, 4, 3, 2.5, 0},
      {"a reused sequence of type 2", 5, 5, 2, 2.6, 1},
      {"at 1e12", 6, 5, 0, 1e12, 0},
      {"beyond 1e12", 7, 5, 0, 1e12 + 1, 1},
  };
  for (const Step& k : steps) {
    const ts::Body23Frame& b = frames[k.frame];
    EXPECT_EQ(scheduler_submit(pool.s, actor.get(), k.seq, b.positions, b.quaternions, b.valid, k.type, k.timestamp,
                               kBudget, &out, &timing),
              k.status)
        << k.name;
  }
}

TEST(SolverScheduler, SecondSubmissionForABusyInstanceIsRefusedAtOnce) {
  Pool pool(2, 8);
  Actor actor;
  const ts::Body23Frame b = ts::body23_frame(actor.config, ts::Motion::reach, 0.4);
  // A job of this instance is in flight: a second one is refused without waiting.
  ns::testing::scheduler_hold_jobs(pool.s, true);
  std::atomic<uint32_t> first{99};
  std::thread t([&] {
    SolverOutput out{};
    SchedulerTiming timing{};
    first = submit(pool.s, actor.get(), 1, b, &out, &timing);
  });
  // The first job must be in flight before the next submission. If the main thread got in first,
  // it would block on its own held job and never reach the release.
  ASSERT_TRUE(wait_until([&] { return scheduler_counters(pool.s).in_flight == 1; }));
  SolverOutput out{};
  SchedulerTiming timing{};
  // The hold is still on, so a submission that waited instead of refusing would hang here.
  EXPECT_EQ(submit(pool.s, actor.get(), 2, b, &out, &timing), 3u);
  EXPECT_EQ(scheduler_counters(pool.s).busy_rejects, 1u);
  ns::testing::scheduler_hold_jobs(pool.s, false);
  t.join();
  EXPECT_EQ(first.load(), 0u);

  // Two threads racing for one instance: every refusal is a 3 and counted once.
  std::atomic<int> busy{0};
  // Starts above the sequences 1 and 2 used so far.
  std::atomic<uint64_t> next{10};
  std::vector<std::thread> racers;
  for (int k = 0; k < 2; ++k) {
    racers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        SolverOutput o{};
        SchedulerTiming tm{};
        // Taking a number and submitting it are separate steps. If one thread takes 12 and the
        // other solves 13 first, 12 is then too old and gets status 1, which is why 1 is allowed
        // below.
        const uint32_t status = submit(pool.s, actor.get(), next.fetch_add(1), b, &o, &tm, 2);
        if (status == 3) ++busy;
        EXPECT_TRUE(status == 0 || status == 1 || status == 3) << status;
      }
    });
  }
  for (auto& r : racers) r.join();
  EXPECT_EQ(scheduler_counters(pool.s).busy_rejects, 1u + static_cast<uint64_t>(busy.load()));
}

TEST(SolverScheduler, FullQueueRefusesAndOverBudgetIsCountedOnce) {
  Pool pool(1, 1);
  Actor a, b, c;
  const ts::Body23Frame frame = ts::body23_frame(a.config, ts::Motion::kneel, 0.5);
  ns::testing::scheduler_hold_jobs(pool.s, true);
  SchedulerTiming ta{}, tb{};
  std::atomic<uint32_t> sa{99}, sb{99};
  std::thread first([&] {
    SolverOutput out{};
    sa = submit(pool.s, a.get(), 1, frame, &out, &ta, 0, 0.001);
  });
  // The only worker now has the first job, so the second has to stay in the queue and fills its
  // single place.
  ASSERT_TRUE(wait_until([&] { return scheduler_counters(pool.s).in_flight == 1; }));
  std::thread second([&] {
    SolverOutput out{};
    sb = submit(pool.s, b.get(), 1, frame, &out, &tb);
  });
  ASSERT_TRUE(wait_until([&] { return scheduler_counters(pool.s).depth == 1; }));
  SolverOutput out{};
  SchedulerTiming tc{};
  // A third instance is used so that the refusal can only come from the full queue, not from a
  // busy instance.
  EXPECT_EQ(submit(pool.s, c.get(), 1, frame, &out, &tc), 4u);
  EXPECT_EQ(scheduler_counters(pool.s).full_rejects, 1u);
  // The held job has run past its budget of a microsecond by now.
  ns::testing::scheduler_hold_jobs(pool.s, false);
  first.join();
  second.join();
  EXPECT_EQ(sa.load(), 0u);
  EXPECT_EQ(sb.load(), 0u);
  // Running over budget is only reported: the frame is still solved and returns 0.
  EXPECT_EQ(ta.overBudget, 1u);
  EXPECT_GT(ta.queueMs, 0.001);
  const auto counters = scheduler_counters(pool.s);
  // The second job waited through the hold and may or may not have passed its 8.33 ms, so its own
  // flag is added to the expected count.
  EXPECT_EQ(counters.over_budget, 1u + tb.overBudget);
  EXPECT_EQ(counters.completed, 2u);
  // Three frames were sent, but the one refused for a full queue is not counted as submitted.
  EXPECT_EQ(counters.submitted, 2u);
  EXPECT_EQ(counters.max_depth, 1u);
}

TEST(SolverScheduler, NoAllocationPerFrame) {
  PLIMO_REQUIRE_ALLOCATION_COUNTING();
  Pool pool(2, 8);
  Actor actor;
  const std::vector<ts::Body23Frame> frames = ts::body23_motion(actor.config, ts::Motion::walk, 60, 120.0);
  SolverOutput out{};
  SchedulerTiming timing{};
  // The first frame is solved before the count is taken, so one-time allocations do not matter.
  ASSERT_EQ(submit(pool.s, actor.get(), 1, frames[0], &out, &timing), 0u);
  const long before = ts::allocation_count();
  for (size_t i = 1; i < frames.size(); ++i)
    ASSERT_EQ(submit(pool.s, actor.get(), i + 1, frames[i], &out, &timing), 0u);
  EXPECT_EQ(ts::allocation_count(), before);
}

// Eight threads, each an actor of its own, on five workers: every frame solves, and each actor's
// outputs are exactly those of the same frames solved on one thread.
TEST(SolverScheduler, EightSubmittingThreads) {
  Pool pool(5, 64);
  constexpr int kActors = 8, kFrames = 40;
  std::vector<std::unique_ptr<Actor>> actors, reference;
  std::vector<std::vector<ts::Body23Frame>> frames;
  for (int k = 0; k < kActors; ++k) {
    const uint32_t layout = static_cast<uint32_t>(k % 2 ? 15 : 3);
    actors.push_back(std::make_unique<Actor>(layout));
    // The twin gets the same layout and the same first basic frame, so both start from equal
    // state.
    reference.push_back(std::make_unique<Actor>(layout));
    // Five motions serve eight actors. Actors 0 and 5 share a motion, but their layouts are 3 and
    // 15, so no two actors do the same work.
    frames.push_back(ts::body23_motion(actors[k]->config, static_cast<ts::Motion>(k % 5), kFrames, 120.0));
  }
  // Sized in full before the threads start, so each thread writes its own elements without a lock
  // and nothing is reallocated.
  std::vector<std::vector<SolverOutput>> outs(kActors, std::vector<SolverOutput>(kFrames));
  std::vector<std::thread> threads;
  for (int k = 0; k < kActors; ++k) {
    // k is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, k] {
      for (int i = 0; i < kFrames; ++i) {
        SchedulerTiming timing{};
        EXPECT_EQ(submit(pool.s, actors[k]->get(), i + 1, frames[k][i], &outs[k][i], &timing), 0u);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int k = 0; k < kActors; ++k) {
    for (int i = 0; i < kFrames; ++i) {
      SolverOutput want{};
      const ts::Body23Frame& b = frames[k][i];
      const double ts_value = b.timestamp;
      ASSERT_EQ(ns::testing::solve_body23(reference[k]->get(), i + 1, b.positions, b.quaternions, b.valid, 0, &want,
                                          &ts_value),
                0u);
      // Compares every byte, padding included, so results must match to the last bit. Both outputs
      // start out zeroed.
      EXPECT_EQ(std::memcmp(&want, &outs[k][i], sizeof want), 0) << k << " " << i;
    }
  }
  const auto c = scheduler_counters(pool.s);
  EXPECT_EQ(c.completed, static_cast<uint64_t>(kActors * kFrames));
  EXPECT_EQ(c.failed, 0u);
  // Each thread waits for its answer before sending again, so at most eight jobs exist at once and
  // the 64 places never fill.
  EXPECT_LE(c.max_depth, 8u);
}

}  // namespace

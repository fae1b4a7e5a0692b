// Eight threads on shared and on separate instances: setters, process calls and capture frames
// interleave under each instance's lock (run under ThreadSanitizer by `make test`).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "plimo/testsupport/solver_motion.hpp"
#include "solver_fixture.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;
namespace ts = plimo::testsupport;

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 200;

// One thread's share of the work on an instance: the entries the runtime calls, each checked for
// a status the interface allows for it.
void drive(NativeSolver* s, const SolverConfig& c, int thread, std::atomic<int>& failures) {
  const t::Body23 pose = t::make_pose(c, 0.1 * thread);
  const GoldilocksBlock g = t::make_goldilocks(1);
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t id = static_cast<uint64_t>(round) * kThreads + thread + 10;
    SolverFrame f = t::make_frame(id, 4);
    HumanParams p = t::make_params(id);
    p.limbWeights[thread % 4] = (round % 3) / 2.0;
    SolverOutput out{};
    uint32_t status = 0;
    switch ((round + thread) % 6) {
      case 0:
        status = solver_process_basic(s, &f, &p, &out);
        // Another thread may already have stored a greater id.
        if (status != 0 && status != 1) ++failures;
        // Written only by a solve or a cached answer, and then whole.
        if (status == 0 && out.version != 1 && out.version != 0) ++failures;
        if (status == 0 && out.version == 1 && out.frameId != id) ++failures;
        break;
      case 1:
        status = ns::testing::solve_body23(s, id, pose.positions, pose.quaternions, pose.valid, 0, &out);
        if (status != 0 && status != 1) ++failures;
        break;
      case 2:
        if (solver_set_params(s, (round % 2) * 0.5, 0.35, 0.8, 0) != 0) ++failures;
        break;
      case 3: {
        const double d[2] = {double(round), -1.0};
        if (solver_set_partner_distances(s, d) != 0) ++failures;
        GoldilocksRelationState state;
        if (solver_read_goldilocks_state(s, &state) != 0 || state.version != 4) ++failures;
        break;
      }
      case 4:
        status = solver_process(s, &f, &p, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &g, &out);
        if (status != 0 && status != 1) ++failures;
        break;
      case 5: {
        if (round % 30 == 5) {
          const double zeros[6] = {};
          if (solver_reset_history(s, zeros) != 0) ++failures;
        }
        status = solver_set_input_filter(s, 0);
        if (status != 0 && status != 1) ++failures;
        if (solver_enable_feature(s, 0) != 0) ++failures;
        break;
      }
    }
  }
}

// A human figure, so the limb weights the threads set make the live stages act.
TEST(SolverThreads, EightThreadsOnOneSharedInstance) {
  const SolverConfig c = ts::solver_config(0);
  const auto solver = t::make_solver(c);
  ASSERT_TRUE(solver);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(drive, solver.get(), std::cref(c), i, std::ref(failures));
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ns::testing::read_records(solver.get(), [](const NativeSolver& n) {
    EXPECT_TRUE(n.frame_stored);
    return 0;
  });
}

TEST(SolverThreads, EightThreadsEachWithItsOwnInstance) {
  const SolverConfig c = ts::solver_config(15);
  std::vector<t::SolverPtr> solvers;
  for (int i = 0; i < kThreads; ++i) solvers.push_back(t::make_solver(c));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(drive, solvers[i].get(), std::cref(c), i, std::ref(failures));
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Each instance took its own frames: its last capture frame came from its own thread.
  for (int i = 0; i < kThreads; ++i) {
    const uint64_t last =
        ns::testing::read_records(solvers[i].get(), [](const NativeSolver& n) { return n.last_sequence; });
    EXPECT_EQ((last - 10) % kThreads, static_cast<uint64_t>(i));
  }
}

}  // namespace

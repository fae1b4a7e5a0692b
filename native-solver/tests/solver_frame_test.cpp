// One solved frame: its input checks, frame types and timestamps, the header it writes, and a
// failing stage that leaves the committed state as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "solver_fixture.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;
using ns::Stage;
using ns::testing::edit_records;
using ns::testing::read_records;

namespace {

// Each test gets a fresh solver that has already processed one basic frame, plus a pose to solve.
// The helpers below share solver_, pose_ and out_, so the result of a call depends on the frames
// solved before it.
class FrameSolve : public ::testing::Test {
 protected:
  void SetUp() override { build(0); }
  // Replaces the solver, so sequence numbers and history start over. It must return void because
  // the ASSERT macros leave the function with a plain return.
  void build(uint32_t flags) {
    config_ = t::make_config(flags);
    solver_ = t::make_solver(config_);
    ASSERT_TRUE(solver_);
    const SolverFrame f = t::make_frame(1);
    const HumanParams p = t::make_params(1);
    SolverOutput out;
    ASSERT_EQ(solver_process_basic(solver_.get(), &f, &p, &out), 0u);
    pose_ = t::make_pose(config_, 0.1);
  }
  // A null pose means pose_, and a null ts means a frame without a timestamp. The output always
  // goes to out_.
  uint32_t solve(uint64_t seq, uint32_t type, const double* ts = nullptr, const t::Body23* pose = nullptr) {
    const t::Body23& b = pose ? *pose : pose_;
    return ns::testing::solve_body23(solver_.get(), seq, b.positions, b.quaternions, b.valid, type, &out_, ts);
  }
  // Marks the limb states after the last frame, to see whether the next frame starts from them.
  void mark_limbs() {
    // The mark goes into the state meant for the next frame, so it has to be set after one solve
    // and before the one under test.
    edit_records(solver_.get(), [](NativeSolver& n) {
      for (auto& l : n.limb_filter_next) l.active = 1;
      return 0;
    });
  }
  bool started_from_marked_limbs() {
    // All limbs were marked alike, so limb 2 stands for the rest.
    return read_records(solver_.get(),
                        [](const NativeSolver& n) { return n.human_report_last.limbs[2].state.active == 1; });
  }
  // The frame solve itself, with a root and rotations of our choosing.
  uint32_t frame_solve(uint64_t seq, const double root[3], const double* rotations, uint32_t type,
                       const double* ts = nullptr) {
    return edit_records(solver_.get(), [&](NativeSolver& n) {
      return ns::solver_frame_solve(n, seq, root, rotations, type, &out_, ts);
    });
  }

  SolverConfig config_{};
  t::SolverPtr solver_;
  t::Body23 pose_;
  SolverOutput out_{};
};

// A new frame needs a sequence above the last accepted one: after 5, both 5 and 4 are refused and
// 6 passes. Sequence 7 would be new, so its refusal comes from type 4.
TEST_F(FrameSolve, SequencesOfTypesZeroAndTwo) {
  ASSERT_EQ(solve(5, 0), 0u);
  EXPECT_EQ(solve(5, 0), 1u);
  EXPECT_EQ(solve(4, 2), 1u);
  EXPECT_EQ(solve(6, 0), 0u);
  EXPECT_EQ(out_.sequence, 6u);
  EXPECT_EQ(solve(7, 4), 1u);
}

TEST_F(FrameSolve, TypeThreeContinuesWithinHalfASecond) {
  struct Case {
    double first, second;
    bool continues;
  };
  // The gap must be above zero and at most 0.5: 10.5 after 10.0 still continues, while 10.6, an
  // equal time and an earlier time start afresh. None of these is an error; both solves return 0.
  const Case cases[] = {
      {10.0, 10.4, true}, {10.0, 10.5, true}, {10.0, 10.6, false}, {10.0, 10.0, false}, {10.0, 9.9, false}};
  uint64_t seq = 0;
  for (const Case& k : cases) {
    ASSERT_EQ(solve(++seq, 3, &k.first), 0u);
    // Marking between the two solves makes the check depend on the second one only, not on the
    // previous case.
    mark_limbs();
    ASSERT_EQ(solve(++seq, 3, &k.second), 0u);
    EXPECT_EQ(started_from_marked_limbs(), k.continues) << k.first << " then " << k.second;
  }
  // Type 0 continues whatever the time; type 2 starts afresh.
  mark_limbs();
  ASSERT_EQ(solve(++seq, 0), 0u);
  EXPECT_TRUE(started_from_marked_limbs());
  mark_limbs();
  ASSERT_EQ(solve(++seq, 2), 0u);
  EXPECT_FALSE(started_from_marked_limbs());
  EXPECT_EQ(solve(++seq, 3), 1u);  // type 3 needs a timestamp
}

TEST_F(FrameSolve, TimestampRange) {
  // Both ends are inclusive and there is no tolerance: even -1e-300 and the next double above 1e12
  // are refused.
  const double ok[] = {0.0, 1e12};
  const double bad[] = {-1e-300, std::nextafter(1e12, 2e12), NAN, INFINITY};
  uint64_t seq = 0;
  for (double ts : ok) EXPECT_EQ(solve(++seq, 0, &ts), 0u) << ts;
  // The sequence still rises on each call, so only the timestamp can cause the refusal.
  for (double ts : bad) EXPECT_EQ(solve(++seq, 0, &ts), 1u) << ts;
}

// A repeat must match the last frame in sequence, pose and timestamp, including whether there was
// a timestamp at all. It then gives the same output byte for byte.
TEST_F(FrameSolve, TypeOneRepeatsTheLastInputExactly) {
  const double ts = 3.0;
  ASSERT_EQ(solve(1, 0), 0u);
  const SolverOutput first = out_;
  EXPECT_EQ(solve(1, 1), 0u);
  EXPECT_EQ(std::memcmp(&out_, &first, sizeof first), 0);
  EXPECT_EQ(solve(1, 1, &ts), 1u);  // the last frame had no timestamp
  EXPECT_EQ(solve(2, 1), 1u);       // another sequence
  t::Body23 moved = pose_;
  moved.positions[0] += 1;
  EXPECT_EQ(solve(1, 1, nullptr, &moved), 1u);
  // Sequence 2 is still free, because the refused repeat above did not use it up.
  ASSERT_EQ(solve(2, 3, &ts), 0u);
  EXPECT_EQ(solve(2, 1, &ts), 0u);
  const double other = 3.5;
  EXPECT_EQ(solve(2, 1, &other), 1u);
}

TEST_F(FrameSolve, RootBoundsAndHeader) {
  double rotations[207] = {};
  // Valid identity rotations for all 23 joints, 9 numbers each, so the first two calls differ only
  // in sequence and root.
  for (int j = 0; j < 23; ++j) t::identity9(&rotations[9 * j]);
  const double at_bound[3] = {1e8, -1e8, 0};
  const double beyond[3] = {0, 100000001, 0};
  EXPECT_EQ(frame_solve(1, at_bound, rotations, 0), 0u);
  EXPECT_EQ(frame_solve(2, beyond, rotations, 0), 1u);
  // Entry 100 lies in the matrix of joint 11 (entries 99 to 107), so one bad number in the middle
  // is enough to refuse the frame.
  rotations[100] = NAN;
  EXPECT_EQ(frame_solve(3, at_bound, rotations, 0), 1u);
  EXPECT_EQ(frame_solve(3, at_bound, nullptr, 0), 1u);
  EXPECT_EQ(out_.version, 1u);
  EXPECT_EQ(out_.jointCount, 21u);
  EXPECT_EQ(out_.slotCount, 23u);
  EXPECT_EQ(out_.reserved, 0u);
  // Still 1: the three refused calls left the header of the accepted frame in place.
  EXPECT_EQ(out_.sequence, 1u);
}

TEST_F(FrameSolve, SlotCountFollowsTheToeEnds) {
  // Each set flag bit adds one joint to the base of 21, so 15 gives 25. Slots go from 23 to 25 as
  // soon as bit 2 or bit 3 is set, even if only one of them is.
  const struct {
    uint32_t flags, joints, slots;
  } cases[] = {{0, 21, 23}, {1, 22, 23}, {3, 23, 23}, {4, 22, 25}, {8, 22, 25}, {15, 25, 25}};
  for (const auto& k : cases) {
    // The new solver has no sequence history, which is why every case can use sequence 1.
    build(k.flags);
    ASSERT_EQ(solve(1, 0), 0u) << k.flags;
    EXPECT_EQ(out_.jointCount, k.joints) << k.flags;
    EXPECT_EQ(out_.slotCount, k.slots) << k.flags;
  }
}

TEST_F(FrameSolve, CarriedValuesByType) {
  const double carried[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(solver_reset_history(solver_.get(), carried), 0u);
  // What each frame started from; the body retarget rewrites the output's values with the feet.
  const auto started = [&](int i) {
    return read_records(solver_.get(), [i](const NativeSolver& n) { return n.carried_used[i]; });
  };
  ASSERT_EQ(solve(1, 0), 0u);
  EXPECT_EQ(started(5), 6.0);
  const int foot_l = ns::layout_index_of(*solver_, 34);
  EXPECT_EQ(out_.carriedValues[0], out_.solvedJoints[foot_l].position[0]);
  ASSERT_EQ(solve(1, 1), 0u);
  // The repeat starts from the values the first solve used, not from the foot values that solve
  // produced; otherwise it could not give the same result.
  EXPECT_EQ(started(0), 1.0);
  ASSERT_EQ(solve(2, 2), 0u);
  // Type 2 drops the carried values and starts from zero.
  EXPECT_EQ(started(0), 0.0);
}

TEST_F(FrameSolve, FailingStageCommitsNothingAndTheSequenceCanComeAgain) {
  const double carried[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(solver_reset_history(solver_.get(), carried), 0u);
  ASSERT_EQ(solve(1, 0), 0u);
  // Set before the snapshot, so the marks are part of the compared bytes and can show at the end
  // that the retry starts from them.
  mark_limbs();
  const auto committed = [&] {
    // The records are copied out as raw bytes, so the snapshot stays as it was while later solves
    // change the solver.
    return read_records(solver_.get(), [](const NativeSolver& n) {
      std::vector<unsigned char> b;
      auto add = [&b](const void* p, size_t k) {
        b.insert(b.end(), static_cast<const unsigned char*>(p), static_cast<const unsigned char*>(p) + k);
      };
      add(&n.cached_output, sizeof n.cached_output);
      add(n.carried_next, sizeof n.carried_next);
      add(n.limb_filter_next, sizeof n.limb_filter_next);
      add(&n.last_sequence, sizeof n.last_sequence);
      add(&n.human_report_last, sizeof n.human_report_last);
      add(&n.goldilocks_state_last, sizeof n.goldilocks_state_last);
      return b;
    });
  };
  const auto before = committed();
  ns::testing::inject_stage_status(solver_.get(), Stage::ik_solve, 2);
  SolverOutput untouched;
  // A fill pattern makes any write to the output by the failing solve visible.
  std::memset(&untouched, 0x3C, sizeof untouched);
  out_ = untouched;
  EXPECT_EQ(solve(2, 0), 2u);
  EXPECT_EQ(std::memcmp(&out_, &untouched, sizeof out_), 0);
  EXPECT_EQ(before, committed());
  ns::testing::inject_stage_status(solver_.get(), Stage::ik_solve, 0);
  // The failed frame did not advance last_sequence, so the same number is accepted once the
  // injected status is cleared.
  EXPECT_EQ(solve(2, 0), 0u);
  EXPECT_TRUE(started_from_marked_limbs());
}

TEST_F(FrameSolve, InactiveFeatureRecordsAndPoseBlock) {
  ASSERT_EQ(solve(1, 0), 0u);
  read_records(solver_.get(), [](const NativeSolver& n) {
    // Even with the features off, each record carries version 1 and status 0.
    for (const auto* g : {&n.status_ik_model, &n.status_block640, &n.status_block32a, &n.status_ik_contacts,
                          &n.status_block424, &n.reference_points}) {
      EXPECT_EQ(g->last.version, 1u);
      EXPECT_EQ(g->last.status, 0u);
    }
    EXPECT_EQ(n.continuity.status_last.version, 1u);
    EXPECT_EQ(n.continuity.status_last.enabled, 0u);
    EXPECT_EQ(n.continuity.last.valid, 0u);
    EXPECT_EQ(n.iterative_solve_last.version, 1u);
    EXPECT_EQ(n.ik_report_last.version, 1u);
    EXPECT_EQ(n.contact_cache, nullptr);
    return 0;
  });
  SolverOutput o{};
  o.jointCount = 21;
  o.jointPositions[3][1] = 7;
  o.jointRecords[3].worldRotation[3] = 1;
  o.jointRecords[22].worldRotation[3] = 1;  // beyond the joint count
  PoseBlock b;
  // With nonzero bytes everywhere, the zeros expected below must have been written by the
  // conversion.
  std::memset(&b, 0xEE, sizeof b);
  ns::pose_block_from_output(o, b);
  EXPECT_EQ(b.version, 1u);
  EXPECT_EQ(b.size, 1416u);
  EXPECT_EQ(b.jointCount, 21u);
  EXPECT_EQ(b.reserved, 0u);
  EXPECT_EQ(b.positions[3][1], 7.0);
  EXPECT_EQ(b.rotations[3][3], 1.0);
  // Joint 22 is past the count of 21, so its rotation is zeroed, neither copied from the output
  // nor left at the fill pattern.
  EXPECT_EQ(b.rotations[22][3], 0.0);
}

}  // namespace

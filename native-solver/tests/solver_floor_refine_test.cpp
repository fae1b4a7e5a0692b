// The floor constraint refinement on an installed list (no entry installs one): feet held below the
// margin are lifted until every constraint clears it, a list already clear solves nothing, a
// clearance that is not finite fails the frame with 2, and the iteration limit or a 17th working-set
// entry with 5; the lowest point of each leg enters the working set, the earlier one on a tie and
// the left leg first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "plimo/testsupport/solver_motion.hpp"
#include "solver_fixture.hpp"
#include "solver_ik_stage.hpp"
#include "solver_math.hpp"
#include "solver_pose.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;
namespace ts = plimo::testsupport;
using ns::testing::edit_records;
using ns::testing::read_records;

namespace {

ns::IkPointSpec spec_on(int32_t joint, double x, double y, double z) {
  ns::IkPointSpec s{};
  for (int32_t& j : s.joints) j = -2;
  s.joints[0] = joint;
  s.frame_joint = -2;
  s.weights[0] = 1;
  s.points[0][0] = x;
  s.points[0][1] = y;
  s.points[0][2] = z;
  return s;
}

class FloorRefine : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = ts::solver_config(0);
    solver_ = t::make_solver(config_);
    ASSERT_TRUE(solver_);
    model_ = t::make_model(1, config_.jointCount, 1);
    model_.model.maxIterations = 32;
    model_.model.lengthScale = 10;
    model_.model.maxTranslationStep = 5;
    const SolverFrame f = ts::solver_frame_block(1);
    const HumanParams p = t::make_params(1);
    SolverOutput out;
    ASSERT_EQ(solver_process_with_model(s(), &f, &p, &model_, &out), 0u);
    ASSERT_EQ(solve(1, 0.0, out), 0u);
    first_ = out;
    feet_[0] = ns::layout_index_of(*s(), 34);
    feet_[1] = ns::layout_index_of(*s(), 38);
  }
  NativeSolver* s() { return solver_.get(); }
  uint32_t solve(uint64_t sequence, double time, SolverOutput& out) {
    const ts::Body23Frame b = ts::body23_frame(config_, ts::Motion::walk, time);
    return ns::testing::solve_body23(s(), sequence, b.positions, b.quaternions, b.valid, 0, &out);
  }
  ns::FloorRefineRecord record() {
    return read_records(s(), [](const NativeSolver& n) { return n.floor_list.record; });
  }
  // Each constraint's height above the margin on an output.
  std::vector<double> clearances(const SolverOutput& o, const std::vector<ns::FloorConstraint>& list, double margin) {
    std::vector<double> c;
    for (const ns::FloorConstraint& fc : list) {
      double q[3];
      ns::point_spec_world(fc.spec, o.jointPositions, o.jointWorldFrames, q);
      c.push_back(q[1] - margin);
    }
    return c;
  }

  SolverConfig config_{};
  t::SolverPtr solver_;
  IkModelBlock model_{};
  SolverOutput first_{};
  int feet_[2] = {};
};

// The property: whenever the refinement returns 0, every constraint clears its margin.
TEST_F(FloorRefine, LiftsTheFeetUntilEveryConstraintClearsTheMargin) {
  const double low = std::min(first_.jointPositions[feet_[0]][1], first_.jointPositions[feet_[1]][1]);
  std::vector<ns::FloorConstraint> list;
  for (uint32_t leg = 0; leg < 2; ++leg)
    for (double x : {-3.0, 0.0, 4.0}) list.push_back({leg, 0, spec_on(feet_[leg], x, -2, 1)});
  int lifted = 0;
  for (int frame = 0; frame < 6; ++frame) {
    const double margin = low + 1.5 + frame;
    ASSERT_TRUE(ns::testing::install_floor_constraints(s(), 12, margin, 0.5, list));
    SolverOutput out;
    ASSERT_EQ(solve(2 + frame, 0.05 * frame, out), 0u) << frame;
    const ns::FloorRefineRecord r = record();
    EXPECT_EQ(r.version, 1u);
    EXPECT_EQ(r.ran, 1u);
    EXPECT_EQ(r.counts[0], 3u);
    EXPECT_EQ(r.counts[1], 3u);
    EXPECT_GE(r.last_lowest[0], 0.0);
    EXPECT_GE(r.last_lowest[1], 0.0);
    if (r.first_lowest[0] < 0 || r.first_lowest[1] < 0) {
      ++lifted;
      EXPECT_GE(r.iterations, 1u);
    }
    for (double c : clearances(out, list, margin)) EXPECT_GE(c, -1e-9) << frame;
  }
  EXPECT_EQ(lifted, 6);
}

TEST_F(FloorRefine, OffEmptyOrAlreadyClearSolvesNothing) {
  SolverOutput out;
  ASSERT_EQ(solve(2, 0.1, out), 0u);
  EXPECT_EQ(record().ran, 0u);
  const SolverOutput plain = out;
  // Every constraint 10 cm above the margin at the first measurement: no solve.
  const std::vector<ns::FloorConstraint> list = {{0, 0, spec_on(feet_[0], 0, 0, 0)},
                                                 {1, 0, spec_on(feet_[1], 0, 0, 0)}};
  ASSERT_TRUE(ns::testing::install_floor_constraints(s(), 4, -100, 0.5, list));
  ASSERT_EQ(solve(3, 0.2, out), 0u);
  ns::FloorRefineRecord r = record();
  EXPECT_EQ(r.ran, 1u);
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_GT(r.first_lowest[0], 0.0);
  // A switched-on empty list: both legs report no constraint.
  ASSERT_TRUE(ns::testing::install_floor_constraints(s(), 4, 0, 0.5, {}));
  ASSERT_EQ(solve(4, 0.3, out), 0u);
  r = record();
  EXPECT_EQ(r.first_lowest[0], 1e100);
  EXPECT_EQ(r.last_lowest[1], 1e100);
  (void)plain;
}

TEST_F(FloorRefine, NotFiniteClearanceGives2AndTheLimitGives5) {
  std::vector<ns::FloorConstraint> list = {{0, 0, spec_on(feet_[0], 0, std::nan(""), 0)}};
  ASSERT_TRUE(ns::testing::install_floor_constraints(s(), 4, 0, 0.5, list));
  SolverOutput out;
  EXPECT_EQ(solve(2, 0.1, out), 2u);
  // A fixed point below the margin never clears it.
  list = {{0, 0, spec_on(-2, 0, -1, 0)}};
  ASSERT_TRUE(ns::testing::install_floor_constraints(s(), 3, 0, 0.5, list));
  EXPECT_EQ(solve(2, 0.1, out), 5u);
  const ns::FloorRefineRecord r = record();
  EXPECT_EQ(r.iterations, 3u);
  EXPECT_EQ(r.working_set, 1u);
}

// Ties go to the earlier constraint and the left leg enters first; the target report of the first
// solve shows which points were taken.
TEST_F(FloorRefine, TheLowestOfEachLegEntersLeftFirstEarlierOnATie) {
  const std::vector<ns::FloorConstraint> list = {{1, 0, spec_on(-2, 10, -2, 0)},
                                                 {0, 0, spec_on(-2, 1, -1, 0)},
                                                 {0, 0, spec_on(-2, 2, -1, 0)},
                                                 {1, 0, spec_on(-2, 11, -2, 0)}};
  ASSERT_TRUE(ns::testing::install_floor_constraints(s(), 1, 0, 0.5, list));
  SolverOutput out;
  EXPECT_EQ(solve(2, 0.1, out), 5u);
  edit_records(s(), [](NativeSolver& n) {
    EXPECT_EQ(n.floor_list.record.working_set, 2u);
    EXPECT_EQ(n.ik_target_report.count, 2u);
    EXPECT_EQ(n.ik_target_report.a[0][0], 1.0);   // leg 0, the earlier of two at -1
    EXPECT_EQ(n.ik_target_report.a[1][0], 10.0);  // leg 1, the earlier of two at -2
    EXPECT_EQ(n.ik_target_report.b[0][1], 0.0);   // the floor point at the margin
    return 0;
  });
}

// The working set and the stored targets share the block's 16 entries: a constraint that needs a
// 17th gives 5 before anything is solved with it.
TEST_F(FloorRefine, ASeventeenthEntryGives5) {
  const std::vector<ns::FloorConstraint> list = {{0, 0, spec_on(-2, 1, -1, 0)}, {1, 0, spec_on(-2, 2, -1, 0)}};
  ASSERT_TRUE(ns::testing::install_floor_constraints(s(), 8, 0, 0.5, list));
  edit_records(s(), [&](NativeSolver& n) {
    n.ik_report = n.ik_report_last;
    IkModel m = model_.model;
    ns::ik_model_fill_pose(n, m, true);
    ns::IkTargetBlock stored{};
    stored.version = 1;
    stored.size = sizeof stored;
    stored.count = 15;
    for (uint32_t i = 0; i < 15; ++i) {
      ns::IkTarget& x = stored.entries[i];
      x.a = spec_on(-2, 0, 0, 0);
      x.b = spec_on(-2, 0, 0, 0);
      x.direction[1] = 1;
      x.tolerance = 1;
    }
    IkModel out_model{};
    ns::IkTargetBlock out_block{};
    uint8_t hold = 7;
    EXPECT_EQ(ns::solver_iterative_solve(n, m, &stored, &out_model, &out_block, &hold), 5u);
    EXPECT_EQ(n.floor_list.record.working_set, 0u);
    EXPECT_EQ(hold, 7);  // nothing written on a failure
    stored.count = 14;   // room for both legs' entries
    n.floor_list.record = ns::FloorRefineRecord{};
    EXPECT_EQ(ns::solver_iterative_solve(n, m, &stored, &out_model, &out_block, &hold), 5u);
    EXPECT_EQ(n.floor_list.record.working_set, 2u);
    return 0;
  });
}

}  // namespace

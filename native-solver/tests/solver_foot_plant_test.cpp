// The foot plant detector: switched off it only clears its records; a leg update refuses an
// over-stretched leg or moved soles at the same time and forgets its stance after too long a step;
// switched on (through the tests' hook, since no entry prepares the chain pass) it reports each leg
// and scales the foot channels it computed.
#include "solver_foot_plant.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "plimo/testsupport/solver_motion.hpp"
#include "solver_fixture.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;
namespace ts = plimo::testsupport;
using ns::testing::read_records;

namespace {

ns::FootPlantSettings settings() {
  ns::FootPlantSettings S{};
  S.h_low = 2;
  S.h_high = 6;
  S.v_low = 5;
  S.v_high = 30;
  S.hold_time = 0.2;
  S.blend_time = 0.1;
  S.max_step = 0.1;
  S.r_low = 0.5;
  S.r_high = 0.9;
  S.scale_a = 0.5;
  S.scale_b = 0.25;
  return S;
}

ns::FootPlantInput input(double time, double y, double extension = 0.8) {
  ns::FootPlantInput x{};
  x.time = time;
  x.leg_length = 100;
  x.sole[1] = y;
  x.toe[0] = 10;
  x.toe[1] = y + 0.5;
  x.foot[1] = y + 8;
  x.hip[1] = x.foot[1] + 100 * extension;
  x.hips_axis[2] = 1;
  return x;
}

TEST(FootPlantUpdate, ExtensionLimit) {
  const ns::FootPlantSettings S = settings();
  ns::FootPlantOutput out;
  EXPECT_TRUE(ns::foot_plant_update(S, input(0, 1, 1.000001), ns::FootPlantState{}, out));
  EXPECT_FALSE(ns::foot_plant_update(S, input(0, 1, 1.0000011), ns::FootPlantState{}, out));
  ns::FootPlantInput x = input(0, 1);
  x.leg_length = 1e-9;
  EXPECT_FALSE(ns::foot_plant_update(S, x, ns::FootPlantState{}, out));
  ns::FootPlantSettings bad = S;
  bad.h_high = bad.h_low;
  EXPECT_FALSE(ns::foot_plant_update(bad, input(0, 1), ns::FootPlantState{}, out));
}

TEST(FootPlantUpdate, SameTimeRepeatsOrRefusesMovedSoles) {
  const ns::FootPlantSettings S = settings();
  ns::FootPlantState y{};
  ns::FootPlantOutput out;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(ns::foot_plant_update(S, input(i / 60.0, 1), y, out));
    y = out.state;
  }
  ASSERT_EQ(y.planted, 1);
  ASSERT_TRUE(ns::foot_plant_update(S, input(19 / 60.0, 1), y, out));
  EXPECT_EQ(std::memcmp(&out.state, &y, sizeof y), 0);
  EXPECT_FALSE(ns::foot_plant_update(S, input(19 / 60.0, 1.001), y, out));
  // A step longer than maxStep forgets the stance for that frame.
  ASSERT_TRUE(ns::foot_plant_update(S, input(19 / 60.0 + 0.2, 1), y, out));
  EXPECT_EQ(out.step_valid, 0);
  EXPECT_EQ(out.state.stance_blend, 0.0);
  EXPECT_EQ(out.state.planted, 0);
  // A planted foot stays while within hHigh and slower than vHigh, and lets go when it is not.
  ASSERT_TRUE(ns::foot_plant_update(S, input(20 / 60.0, 1.05), y, out));
  EXPECT_EQ(out.state.planted, 1);
  ASSERT_TRUE(ns::foot_plant_update(S, input(20 / 60.0, 6.5), y, out));
  EXPECT_EQ(out.state.planted, 0);
}

class FootPlantStage : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = ts::solver_config(0);
    solver_ = t::make_solver(config_);
    ASSERT_TRUE(solver_);
    block_ = ChainPassBlock{};
    block_.version = 3;
    block_.size = sizeof block_;
    const double values[14] = {0.5, 0.95, 0.5, 0.25, 2, 6, 5, 30, 0.2, 0.1, 0.1, 10, 0, 0};
    std::memcpy(block_.values, values, sizeof values);
  }
  NativeSolver* s() { return solver_.get(); }
  uint32_t process(uint64_t id, const ChainPassBlock* b) {
    const SolverFrame f = ts::solver_frame_block(id);
    const HumanParams p = t::make_params(id);
    const GoldilocksBlock g = t::make_goldilocks(0, 0);
    SolverOutput out;
    return solver_process(s(), &f, &p, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, b, &g, &out);
  }
  uint32_t solve(uint64_t sequence, const double* time) {
    const ts::Body23Frame b = ts::body23_frame(config_, ts::Motion::walk, time != nullptr ? *time : 0.0);
    SolverOutput out;
    return ns::testing::solve_body23(s(), sequence, b.positions, b.quaternions, b.valid, 0, &out, time);
  }

  SolverConfig config_{};
  t::SolverPtr solver_;
  ChainPassBlock block_{};
};

TEST_F(FootPlantStage, OffOnlyClearsItsRecords) {
  ASSERT_EQ(process(1, &block_), 0u);
  const double time = 0.5;
  ASSERT_EQ(solve(1, &time), 0u);
  read_records(s(), [](const NativeSolver& n) {
    const ns::FootPlantRecords& r = n.foot_plant;
    EXPECT_EQ(r.report.version, 2u);
    EXPECT_EQ(r.report.active, 0u);
    for (const auto& leg : r.report.legs) {
      EXPECT_EQ(leg.scale1, 1.0);
      EXPECT_EQ(leg.scale2, 1.0);
      EXPECT_EQ(leg.status, 0u);
    }
    const ns::FootPlantState zero{};
    EXPECT_EQ(std::memcmp(&r.last[0], &zero, sizeof zero), 0);
    EXPECT_EQ(std::memcmp(r.values, n.stored_frame.channelValues, sizeof r.values), 0);
    return 0;
  });
}

TEST_F(FootPlantStage, AnEnabledBlockNeedsThePreparedChainPass) {
  ChainPassBlock on = block_;
  on.enabled = 1;
  EXPECT_EQ(process(1, &on), 1u);
  ns::testing::set_chain_pass_ready(s(), true);
  EXPECT_EQ(process(1, &on), 1u);  // no floor constraint list yet
  ns::FloorConstraint c{};
  c.spec.frame_joint = -2;
  c.spec.weights[0] = 1;
  ASSERT_TRUE(ns::testing::install_floor_constraints(s(), 4, 0, 0.5, {c}));
  on.strictLimits = 1;
  EXPECT_EQ(process(1, &on), 1u);  // strict limits need a stored model
  on.strictLimits = 0;
  EXPECT_EQ(process(1, &on), 0u);
}

TEST_F(FootPlantStage, OnItReportsBothLegsAndScalesTheComputedChannels) {
  ChainPassBlock on = block_;
  on.enabled = 1;
  on.flags = 8;  // anticipation: every leg update computes its scales
  ns::testing::set_chain_pass_ready(s(), true);
  ns::FloorConstraint c{};
  c.spec.frame_joint = -2;
  c.spec.weights[0] = 1;
  c.spec.points[0][1] = 1000;  // high above the margin: nothing to lift
  ASSERT_TRUE(ns::testing::install_floor_constraints(s(), 4, 0, 0.5, {c}));
  ASSERT_EQ(process(1, &on), 0u);
  for (int i = 0; i < 30; ++i) {
    const double time = 1.0 + i / 60.0;
    ASSERT_EQ(solve(1 + i, &time), 0u) << i;
  }
  read_records(s(), [](const NativeSolver& n) {
    const ns::FootPlantRecords& r = n.foot_plant;
    EXPECT_EQ(r.report.active, 1u);
    EXPECT_EQ(r.report.has_timestamp, 1u);
    for (int leg = 0; leg < 2; ++leg) {
      const ns::FootPlantLegReport& l = r.report.legs[leg];
      const int v = leg == 0 ? 51 : 63;
      EXPECT_EQ(l.computed, 1u);
      EXPECT_GT(l.extension, 0.0);
      EXPECT_LE(l.extension, 1.000001);
      EXPECT_EQ(l.value1, n.stored_frame.channelValues[v] * l.scale1);
      EXPECT_EQ(l.value2, n.stored_frame.channelValues[v + 1] * l.scale2);
      EXPECT_EQ(r.last[leg].valid, 1);
    }
    return 0;
  });
  // A frame without a timestamp: both legs report status 1 and keep no state.
  ASSERT_EQ(solve(40, nullptr), 0u);
  read_records(s(), [](const NativeSolver& n) {
    for (const auto& l : n.foot_plant.report.legs) EXPECT_EQ(l.status, 1u);
    EXPECT_EQ(n.foot_plant.last[0].valid, 0);
    return 0;
  });
}

}  // namespace

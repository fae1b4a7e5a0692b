// Body-23 input: the pose checks against the source skeleton and the hands' gap filter (hold a
// hand that drops out, ease it back over 0.12 s), at 60 and 120 frames per second.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>

#include "solver_fixture.hpp"
#include "solver_math.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;
using ns::testing::read_records;

namespace {

class Body23Input : public ::testing::Test {
 protected:
  void SetUp() override { build(false); }
  void build(bool filter) {
    config_ = t::make_config(0);
    solver_ = t::make_solver(config_);
    ASSERT_TRUE(solver_);
    if (filter) {
      ASSERT_EQ(solver_set_input_filter(solver_.get(), 1), 0u);
    }
    const SolverFrame f = t::make_frame(1);
    const HumanParams p = t::make_params(1);
    SolverOutput out;
    ASSERT_EQ(solver_process_basic(solver_.get(), &f, &p, &out), 0u);
  }
  uint32_t solve(const t::Body23& b, uint32_t type = 0, const double* ts = nullptr) {
    return ns::testing::solve_body23(solver_.get(), ++seq_, b.positions, b.quaternions, b.valid, type, &out_, ts);
  }
  ns::FilteredPose filtered() {
    return read_records(solver_.get(), [](const NativeSolver& n) { return n.input_filter.last; });
  }
  ns::InputFilterState filter_next() {
    return read_records(solver_.get(), [](const NativeSolver& n) { return n.input_filter.next; });
  }
  // The left hand turned about its own z axis by `angle` (its position stays where the forearm
  // puts it).
  t::Body23 with_left_hand(const t::Body23& b, double angle) {
    t::Body23 r = b;
    const double turn[4] = {0, 0, std::sin(angle / 2), std::cos(angle / 2)};
    double q[4];
    ns::quat_mul(q, &b.quaternions[40], turn);
    std::memcpy(&r.quaternions[40], q, sizeof q);
    return r;
  }
  static double angle_between(const double* a, const double* b) { return ns::quat_angle_between(a, b); }

  SolverConfig config_{};
  t::SolverPtr solver_;
  SolverOutput out_{};
  uint64_t seq_ = 0;
};

TEST_F(Body23Input, PoseChecksWithoutTheFilter) {
  const t::Body23 good = t::make_pose(config_, 0.3);
  ASSERT_EQ(solve(good), 0u);
  struct Case {
    const char* name;
    void (*change)(t::Body23&);
    uint32_t status;
  };
  const Case cases[] = {
      {"valid flag 0 on the head", [](t::Body23& b) { b.valid[6] = 0; }, 1},
      {"valid flag 0 on a hand", [](t::Body23& b) { b.valid[10] = 0; }, 1},
      {"quaternion 1.019 long",
       [](t::Body23& b) {
         for (int k = 0; k < 4; ++k) b.quaternions[4 * 3 + k] *= 1.019;
       },
       0},
      {"quaternion 1.021 long",
       [](t::Body23& b) {
         for (int k = 0; k < 4; ++k) b.quaternions[4 * 3 + k] *= 1.021;
       },
       1},
      {"hand 6 mm off", [](t::Body23& b) { b.positions[31] += 6; }, 1},
      {"hand 4 mm off", [](t::Body23& b) { b.positions[31] += 4; }, 0},
      {"NaN position", [](t::Body23& b) { b.positions[0] = NAN; }, 1},
      {"root beyond 1e7",
       [](t::Body23& b) {
         for (int j = 0; j < 23; ++j) b.positions[3 * j] += 1.1e7;
       },
       1},
  };
  for (const Case& k : cases) {
    t::Body23 b = good;
    k.change(b);
    EXPECT_EQ(solve(b), k.status) << k.name;
  }
}

TEST_F(Body23Input, FilterHoldsAHandAndRefusesASpineJoint) {
  build(true);
  const t::Body23 good = t::make_pose(config_, 0.3);
  ASSERT_EQ(solve(good), 0u);
  t::Body23 dropped = good;
  dropped.valid[10] = 0;
  dropped.positions[30] = NAN;
  ASSERT_EQ(solve(dropped), 0u);
  const ns::FilteredPose held = filtered();
  EXPECT_EQ(held.held_mask, 1u << 10);
  // Held where the forearm and the source skeleton put it, with the last live rotation.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(held.positions[30 + k], good.positions[30 + k], 1e-9);
  EXPECT_LT(angle_between(&held.quaternions[40], &good.quaternions[40]), 1e-12);
  t::Body23 spine = good;
  spine.valid[2] = 0;
  EXPECT_EQ(solve(spine), 1u);
  t::Body23 odd_flag = good;
  odd_flag.valid[14] = 2;
  EXPECT_EQ(solve(odd_flag), 1u);
  t::Body23 off = good;
  off.positions[31] += 6;  // 6 mm off is not usable: held, and the frame is solved
  EXPECT_EQ(solve(off), 0u);
  EXPECT_EQ(filtered().held_mask, 1u << 10);
}

TEST_F(Body23Input, ClockAdvancesBy1Over120WithoutTimestamps) {
  build(true);
  const t::Body23 good = t::make_pose(config_, 0.2);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(solve(good), 0u);
  EXPECT_NEAR(filter_next().time, 4 * 0.008333333333333333, 1e-15);
}

// A hand drops out for a while and comes back turned by 0.6 rad: each frame moves h / K of the
// remaining way, and the live rotation is reached when the 0.12 s are used up.
struct ReturnCase {
  double rate;
  int frames_to_reach;
};

class HandReturn : public Body23Input, public ::testing::WithParamInterface<ReturnCase> {};

TEST_P(HandReturn, EasesBackOverATenthOfASecondAndAFifth) {
  const double h = 1.0 / GetParam().rate;
  build(true);
  const t::Body23 pose = t::make_pose(config_, 0.2);
  double ts = 100.0;
  ASSERT_EQ(solve(pose, 0, &ts), 0u);
  t::Body23 dropped = pose;
  dropped.valid[10] = 0;
  for (int i = 0; i < 10; ++i) {
    ts += h;
    ASSERT_EQ(solve(dropped, 0, &ts), 0u);
  }
  const t::Body23 live = with_left_hand(pose, 0.6);
  double remaining = 0.12, expected_angle = 0.6;
  for (int frame = 1; frame <= GetParam().frames_to_reach + 1; ++frame) {
    ts += h;
    ASSERT_EQ(solve(live, 0, &ts), 0u);
    const ns::FilteredPose p = filtered();
    // Slerp moves at a constant rate: the angle left shrinks by the fraction h / remaining.
    // Within 0.0316 rad the step is linear and normalised instead, which is off by less than 1e-6.
    const double tolerance = std::cos(expected_angle / 2) >= 0.9995 ? 1e-6 : 1e-9;
    expected_angle *= 1.0 - std::min(h / remaining, 1.0);
    remaining = std::max(remaining - h, 0.0);
    EXPECT_NEAR(angle_between(&p.quaternions[40], &live.quaternions[40]), expected_angle, tolerance)
        << "frame " << frame;
    if (frame == 1) {
      EXPECT_NEAR(angle_between(&p.quaternions[40], &pose.quaternions[40]), 0.6 * h / 0.12, 1e-9);
    }
    if (frame < GetParam().frames_to_reach) {
      EXPECT_EQ(p.blended_mask, 1u << 10) << "frame " << frame;
    }
    if (frame > GetParam().frames_to_reach) {
      EXPECT_EQ(p.blended_mask, 0u) << "frame " << frame;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, HandReturn, ::testing::Values(ReturnCase{60.0, 8}, ReturnCase{120.0, 15}));

TEST_F(Body23Input, GapOfSixTenthsClearsTheFilter) {
  build(true);
  const t::Body23 pose = t::make_pose(config_, 0.4);
  double ts = 5.0;
  ASSERT_EQ(solve(pose, 0, &ts), 0u);
  t::Body23 dropped = pose;
  dropped.valid[14] = 0;
  ts += 0.6;
  ASSERT_EQ(solve(dropped, 0, &ts), 0u);
  const ns::FilteredPose p = filtered();
  // The state was cleared: the held hand falls back to the identity rotation.
  EXPECT_EQ(p.held_mask, 1u << 14);
  EXPECT_EQ(p.quaternions[4 * 14 + 3], 1.0);
  // Back after another 0.6 s: nothing to blend from.
  ts += 0.6;
  ASSERT_EQ(solve(pose, 0, &ts), 0u);
  EXPECT_EQ(filtered().blended_mask, 0u);
  EXPECT_EQ(filtered().held_mask, 0u);
}

TEST_F(Body23Input, TypeOneRepeatStartsFromTheSameFilterState) {
  build(true);
  const t::Body23 pose = t::make_pose(config_, 0.2);
  double ts = 1.0;
  ASSERT_EQ(solve(pose, 0, &ts), 0u);
  t::Body23 dropped = pose;
  dropped.valid[10] = 0;
  ts += 1.0 / 60;
  ASSERT_EQ(solve(dropped, 0, &ts), 0u);
  const t::Body23 live = with_left_hand(pose, 0.5);
  ts += 1.0 / 60;
  ASSERT_EQ(solve(live, 0, &ts), 0u);
  const SolverOutput first = out_;
  const ns::FilteredPose first_pose = filtered();
  const ns::InputFilterState first_next = filter_next();
  // The same input again as a repeat: the same sequence, the same filtered pose and state.
  EXPECT_EQ(ns::testing::solve_body23(solver_.get(), seq_, live.positions, live.quaternions, live.valid, 1, &out_, &ts),
            0u);
  EXPECT_EQ(std::memcmp(&out_, &first, sizeof out_), 0);
  EXPECT_EQ(std::memcmp(filtered().quaternions, first_pose.quaternions, sizeof first_pose.quaternions), 0);
  EXPECT_EQ(filter_next().blend_remaining[0], first_next.blend_remaining[0]);
  // A refused frame leaves the filter as it was.
  t::Body23 broken = live;
  broken.valid[0] = 0;
  ts += 1.0 / 60;
  EXPECT_EQ(solve(broken, 0, &ts), 1u);
  EXPECT_EQ(filter_next().time, first_next.time);
}

}  // namespace

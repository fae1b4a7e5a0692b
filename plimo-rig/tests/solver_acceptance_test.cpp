// What the rig builder derives for a solver build, given to the native solver itself: every
// description of a test character and performer fits the configuration's rooms and is accepted,
// and so are the frame, parameter and IK model blocks of every controls tree that validates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "plimo/rig/calibration_input.hpp"
#include "plimo/rig/controls.hpp"
#include "plimo/rig/solver_skeleton.hpp"
#include "plimo_solver.h"
#include "rig_fixture.hpp"
#include "solver_fixture.hpp"

namespace plimo::rig {
namespace {

// Ties the solver's lifetime to a SolverPtr, so solver_destroy also runs when a failed ASSERT
// returns early from a test. unique_ptr does not call the deleter on a null pointer, so a failed
// create needs no special case.
struct SolverDeleter {
  void operator()(NativeSolver* s) const { solver_destroy(s); }
};
using SolverPtr = std::unique_ptr<NativeSolver, SolverDeleter>;

// A non-zero code is reported with EXPECT, because gtest's ASSERT macros need a function returning
// void. Execution then goes on and may return a null pointer, so callers assert the result before
// using it.
SolverPtr create(const SkeletonDescription& d) {
  const SolverConfig config = test::config_block(d);
  NativeSolver* s = nullptr;
  EXPECT_EQ(solver_create(&config, &s), 0u);
  return SolverPtr(s);
}

// The room constants are upper limits, while the last two checks are exact: a 20-joint character
// must give 540 frame values and 960 rest table values. A short table fails even though it would
// fit.
void expect_in_rooms(const SkeletonDescription& d) {
  EXPECT_LE(d.source_offsets.size(), kRoomOffsets);
  EXPECT_LE(d.character_offsets.size(), kRoomOffsets);
  EXPECT_LE(d.character_world_offsets.size(), kRoomOffsets);
  EXPECT_LE(d.character_frames.size(), kRoomFrames);
  EXPECT_LE(d.rest_tables.size(), kRoomRestTables);
  EXPECT_EQ(d.character_frames.size(), d.joint_count * 27u);
  EXPECT_EQ(d.rest_tables.size(), d.joint_count * 48u);
}

// Runs 72 combinations per scheme: 2 spine choices, 2 character scales, 3 performers, 3 source
// scales and 2 bind settings. Each one gets its own solver, which takes a single frame with
// default controls.
TEST(SolverAcceptance, EveryCharacterAndPerformerBuildsASolver) {
  int built = 0;
  for (const auto& scheme : test::kSchemes) {
    for (bool spine2 : {false, true}) {
      for (double char_scale : {1.0, 0.6}) {
        const auto setup = test::character_setup(scheme.name, spine2, false, char_scale);
        ASSERT_TRUE(setup) << scheme.name;
        for (double performer : {0.8, 1.0, 1.3}) {
          const auto source = rig_source_from_body23(test::performer_offsets(performer), std::nullopt);
          ASSERT_TRUE(source) << source.error();
          for (double source_scale : {0.25, 1.0, 3.0}) {
            for (bool bind : {true, false}) {
              const auto d = rig_solver_skeleton(*setup, source->skeleton, source->hip_height, source_scale, bind);
              ASSERT_TRUE(d) << scheme.name << ": " << d.error();
              expect_in_rooms(*d);
              // gtest adds this text to failures from here to the end of the iteration, which
              // tells apart combinations that share the same assertion lines.
              SCOPED_TRACE(std::string(scheme.name) + (spine2 ? " spine2" : "") + " performer " +
                           std::to_string(performer) + " scale " + std::to_string(source_scale));
              const SolverPtr solver = create(*d);
              ASSERT_TRUE(solver);
              const auto targets = controls_solver_targets(controls_default(), setup->roles, true);
              ASSERT_TRUE(targets) << targets.error();
              const auto effectors = rig_effector_targets(setup->roles, setup->hip_height);
              ASSERT_TRUE(effectors) << effectors.error();
              // All three blocks carry id 1, which can repeat across iterations because each
              // solver is new and processes only once.
              const SolverFrame frame = test::frame_block(*targets, 1);
              const HumanParams params = test::params_block(controls_solver_params(controls_default()), 1);
              const IkModelBlock model = test::ik_model_block(*effectors, 1);
              SolverOutput out{};
              EXPECT_EQ(solver_process_with_model(solver.get(), &frame, &params, &model, &out), 0u);
              ++built;
            }
          }
        }
      }
    }
  }
  // Fails if the loops never reach the solver, for example with an empty scheme list, which would
  // otherwise pass without testing anything.
  EXPECT_GT(built, 0);
}

// Random trees around the valid ranges: those that validate give blocks the solver accepts.
TEST(SolverAcceptance, EveryValidTreeGivesAcceptedBlocks) {
  const auto setup = test::character_setup("mixamo", true, false);
  ASSERT_TRUE(setup);
  const auto source = rig_source_from_body23(test::performer_offsets(1.0), std::nullopt);
  const auto d = rig_solver_skeleton(*setup, source->skeleton, source->hip_height, 1.0, true);
  ASSERT_TRUE(d);
  const SolverPtr solver = create(*d);
  ASSERT_TRUE(solver);
  // Depends on the character alone and not on the controls, so one result serves every trial.
  const auto effectors = rig_effector_targets(setup->roles, setup->hip_height);
  ASSERT_TRUE(effectors);
  // The fixed seed makes a run repeatable with the same standard library; the distributions may
  // give other values under another one.
  std::mt19937 rng(41);
  std::bernoulli_distribution coin(0.5);
  std::bernoulli_distribution outside(0.01);
  // Mostly within [lo, hi], now and then a little beyond either end.
  const auto in = [&](double lo, double hi) {
    // One draw in a hundred widens the range by 5% of its width at both ends: in(-30, 30) then
    // draws from -33 to 33. Most widened draws still land inside, so a tree with many fields
    // usually stays within its ranges.
    const double margin = outside(rng) ? (hi - lo) * 0.05 : 0.0;
    return std::uniform_real_distribution<double>(lo - margin, hi + margin)(rng);
  };
  const auto unit = [&] { return in(0, 1); };
  int accepted = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    Controls c = controls_default();
    // Braced initialisers evaluate left to right, so the three draws fill the members in a fixed
    // order.
    const auto channel = [&](Channel& ch) { ch = {unit(), unit(), unit()}; };
    for (Effector* e :
         {&c.effectors.left_hand, &c.effectors.right_hand, &c.effectors.left_foot, &c.effectors.right_foot}) {
      *e = {unit(), unit(), unit(), {in(-1, 1), in(-1, 1), in(-1, 1)}};
    }
    for (Channel* ch : {&c.cm.joints.hips, &c.cm.joints.spine_end, &c.cm.joints.left_elbow, &c.cm.joints.right_elbow,
                        &c.cm.joints.left_knee, &c.cm.joints.right_knee, &c.cm.toe_base_weights.left,
                        &c.cm.toe_base_weights.right, &c.cm.spine_orig_weights}) {
      // A channel that loses the toss keeps its default, so trees mix default and random channels.
      if (coin(rng)) channel(*ch);
    }
    c.enabled = coin(rng);
    c.cm.match_source = coin(rng);
    c.cm.lock_axis = coin(rng);
    c.cm.compensate_child_rotation = coin(rng);
    c.foot_outward_cm = in(-30, 30);
    c.cm.hip_level_cm = in(-500, 500);
    c.cm.stable_hip_threshold = unit() * 10;
    for (auto& [name, v] : c.cm.rotation_offsets_deg) {
      // Only joints the character has: another key with an angle is refused (checked elsewhere).
      const bool has = std::find(setup->roles.begin(), setup->roles.end(), name) != setup->roles.end();
      // The coin is tossed only for joints the character has, so the roles affect how many random
      // numbers a trial uses.
      if (has && coin(rng)) v = {in(-360, 360), in(-360, 360), in(-360, 360)};
    }
    c.human.enabled = coin(rng);
    c.human.confidence_low = in(0, 0.5);
    // The two confidence ranges overlap between 0.4 and 0.5, so low can exceed high, as with 0.48
    // and 0.42. Such a tree goes to controls_validate like the others.
    c.human.confidence_high = in(0.4, 1);
    for (Limb* l :
         {&c.human.limbs.left_arm, &c.human.limbs.right_arm, &c.human.limbs.left_leg, &c.human.limbs.right_leg}) {
      *l = {unit(), {in(-1, 1), in(-1, 1), in(-1, 1)}};
    }
    if (coin(rng)) c.human.arm_reach = ArmReach{coin(rng), unit(), in(0, 60)};
    // A refused tree is skipped, not failed. Past this point the tree counts as valid, so an error
    // from the conversion or the solver fails the test.
    if (!controls_validate(c)) continue;
    const auto targets = controls_solver_targets(c, setup->roles, true);
    ASSERT_TRUE(targets) << targets.error();
    // One solver serves all trials, so ids rise with the trial number, starting at 1. Skipped
    // trials leave gaps, but no id repeats.
    const SolverFrame frame = test::frame_block(*targets, static_cast<std::uint64_t>(trial) + 1);
    const HumanParams params = test::params_block(controls_solver_params(c), static_cast<std::uint64_t>(trial) + 1);
    const IkModelBlock model = test::ik_model_block(*effectors, static_cast<std::uint64_t>(trial) + 1);
    SolverOutput out{};
    // Stops at the first refusal and prints the tree as JSON, so the failing controls can be
    // reproduced without replaying the random sequence.
    ASSERT_EQ(solver_process_with_model(solver.get(), &frame, &params, &model, &out), 0u) << controls_to_json(c);
    ++accepted;
  }
  // Guards against ranges or validation drifting until nearly every tree is skipped: more than 100
  // of the 2000 must reach the solver.
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace plimo::rig

// Goldilocks relations: the engine's steps (activation with hysteresis, resets, repeats, the
// deadband, the continuation cap), its parameter advance against a fine-step numpy oracle, and the
// stage inside the pipeline: the published relation state over a replayed reach toward the head
// follows the same oracle, repeats give the same output, and an arm that breaks its limits keeps
// the unweighted solve.
#include "solver_goldilocks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "plimo/testsupport/alloc_count.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/solver_motion.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "solver_fixture.hpp"
#include "solver_math.hpp"
#include "solver_pose.hpp"
#include "solver_retarget.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;
namespace ts = plimo::testsupport;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double S(double x) { return x * x * (3 - 2 * x); }

ns::GoldilocksRuntimeSettings settings(uint32_t relations = 1) {
  ns::GoldilocksRuntimeSettings s;
  s.enabled = true;
  s.relation_count = relations;
  for (uint32_t i = 0; i < relations; ++i) {
    s.relations[i].id = i + 1;
    s.relations[i].side_mask = ns::goldilocks_relation_side(i + 1);
    s.relations[i].near_cm = 10;
    s.relations[i].far_cm = 40;
    s.relations[i].hysteresis_cm = 5;
  }
  return s;
}

ns::GoldilocksSample sample(double time, double d0, double d1 = kNaN) {
  ns::GoldilocksSample s;
  s.time = time;
  s.entries[0] = {std::isfinite(d0) ? d0 : 0.0, std::isfinite(d0)};
  s.entries[1] = {std::isfinite(d1) ? d1 : 0.0, std::isfinite(d1)};
  return s;
}

struct Stepper {
  ns::GoldilocksRuntimeSettings set = settings();
  ns::GoldilocksTracker tracker{};
  ns::GoldilocksReport report{};
  uint32_t step(const ns::GoldilocksSample& s, uint32_t mode = 0) {
    ns::GoldilocksTracker next;
    const uint32_t status = ns::goldilocks_step(set, s, mode, tracker, &next, &report);
    if (status == 0) tracker = next;
    return status;
  }
  double w() const { return tracker.weight[0]; }
};

TEST(GoldilocksEngine, OffGivesFullWeightsAndStateOff) {
  Stepper e;
  e.set.enabled = false;
  ASSERT_EQ(e.step(sample(1, 5)), 0u);
  EXPECT_FALSE(e.tracker.has_sample);
  for (const auto& a : e.report.arms) {
    EXPECT_EQ(a.weight, 1.0);
    EXPECT_EQ(a.state, 7u);
  }
}

TEST(GoldilocksEngine, ActivationHysteresisAndResets) {
  Stepper e;
  e.set.acquire_seconds = e.set.release_seconds = 1e-3;  // weights follow at once
  ASSERT_EQ(e.step(sample(0, 40)), 0u);                  // exactly at far: not active
  EXPECT_FALSE(e.report.relations[0].active);
  EXPECT_EQ(e.report.step_state, 2u);  // started without history
  ASSERT_EQ(e.step(sample(0.01, 39)), 0u);
  EXPECT_TRUE(e.report.relations[0].active);
  ASSERT_EQ(e.step(sample(0.02, 45)), 0u);  // within far + hysteresis: stays
  EXPECT_TRUE(e.report.relations[0].active);
  ASSERT_EQ(e.step(sample(0.03, 45), 2), 0u);  // a restart drops the allowance
  EXPECT_FALSE(e.report.relations[0].active);
  EXPECT_EQ(e.report.step_state, 3u);
  ASSERT_EQ(e.step(sample(0.04, 20)), 0u);
  EXPECT_NEAR(e.report.relations[0].contribution, 1 - S(1.0 / 3), 1e-15);
  // Time going back and a gap over maxGapSeconds both reset: the weight jumps to the target.
  ASSERT_EQ(e.step(sample(0.01, 10)), 0u);
  EXPECT_EQ(e.report.arms[0].state, 4u);
  EXPECT_EQ(e.w(), 1.0);
  ASSERT_EQ(e.step(sample(0.5, 40)), 0u);
  EXPECT_EQ(e.report.arms[0].state, 5u);
  EXPECT_EQ(e.w(), 0.0);
  // The right arm has no enabled relation; a missing measurement on the left gives state 8.
  EXPECT_EQ(e.report.arms[1].state, 9u);
  ASSERT_EQ(e.step(sample(0.51, kNaN)), 0u);
  EXPECT_EQ(e.report.arms[0].state, 8u);
  EXPECT_EQ(e.report.arms[0].target, 0.0);
}

TEST(GoldilocksEngine, AcquireTimeRateLimitDeadbandAndContinuationCap) {
  Stepper e;
  e.set.relations[0].near_cm = 10;
  ASSERT_EQ(e.step(sample(0, 100)), 0u);  // weight 0
  ASSERT_EQ(e.step(sample(0.06, 5)), 0u);
  EXPECT_NEAR(e.w(), 0.5, 1e-12);
  EXPECT_EQ(e.report.arms[0].state, 0u);
  EXPECT_EQ(e.report.time_step, 0.06);
  ASSERT_EQ(e.step(sample(0.12, 5)), 0u);
  EXPECT_EQ(e.w(), 1.0);

  // maxRatePerSecond 1 with acquireSeconds 0.12: about a second for a full rise.
  Stepper r;
  r.set.max_rate_per_second = 1;
  r.set.max_gap_seconds = 1;
  ASSERT_EQ(r.step(sample(0, 100)), 0u);
  double time = 0;
  int steps = 0;
  while (r.w() < 1 && steps < 1000) {
    time += 1.0 / 120;
    ASSERT_EQ(r.step(sample(time, 5)), 0u);
    ++steps;
    if (r.w() > 0.1 && r.w() < 0.9) {
      EXPECT_TRUE(r.report.arms[0].rate_limited);
    }
  }
  EXPECT_NEAR(time, 1.0, 0.03);
  // Rate 20: the limit never binds.
  Stepper f;
  f.set.max_rate_per_second = 20;
  ASSERT_EQ(f.step(sample(0, 100)), 0u);
  ASSERT_EQ(f.step(sample(0.06, 5)), 0u);
  EXPECT_NEAR(f.w(), 0.5, 1e-12);
  EXPECT_FALSE(f.report.arms[0].rate_limited);

  // A small reversal against the last change holds; a larger one moves.
  Stepper d;
  d.set.reversal_deadband = 0.1;
  d.set.relations[0].near_cm = 0;
  d.set.relations[0].far_cm = 100;
  ASSERT_EQ(d.step(sample(0, 90)), 0u);
  ASSERT_EQ(d.step(sample(0.06, 0)), 0u);  // rises halfway: direction 1
  const double up = d.w();
  ASSERT_EQ(d.tracker.direction[0], 1);
  // A target just below the weight: held.
  double dist = 0;
  while (1 - S(dist / 100) > up - 0.05) dist += 0.01;
  ASSERT_EQ(d.step(sample(0.08, dist)), 0u);
  EXPECT_TRUE(d.report.arms[0].held);
  EXPECT_EQ(d.w(), up);
  ASSERT_EQ(d.step(sample(0.1, 95)), 0u);
  EXPECT_FALSE(d.report.arms[0].held);
  EXPECT_LT(d.w(), up);

  // Continuation frames never raise a weight.
  Stepper c;
  ASSERT_EQ(c.step(sample(0, 30)), 0u);
  const double start = c.w();
  ASSERT_EQ(c.step(sample(0.01, 5), 3), 0u);
  EXPECT_EQ(c.w(), start);
  EXPECT_EQ(c.report.arms[0].state, 6u);
  ASSERT_EQ(c.step(sample(0.02, 39), 3), 0u);
  EXPECT_LT(c.w(), start);
}

// Another measurement at the time of the last sample is no step in time: the weights hold and
// the frame goes on.
TEST(GoldilocksEngine, SameTimeOtherMeasurementsHoldTheWeights) {
  Stepper e;
  ASSERT_EQ(e.step(sample(0, 100)), 0u);
  ASSERT_EQ(e.step(sample(0.05, 5)), 0u);
  const ns::GoldilocksTracker before = e.tracker;
  ASSERT_EQ(e.step(sample(0.05, 5)), 0u);  // the same sample: repeated
  EXPECT_EQ(e.report.step_state, 1u);
  EXPECT_EQ(e.w(), before.weight[0]);
  ASSERT_EQ(e.step(sample(0.05, 7)), 0u);  // other distances, same time
  EXPECT_EQ(e.report.step_state, 1u);
  EXPECT_EQ(e.w(), before.weight[0]);
  EXPECT_TRUE(e.report.relations[0].active);
  ASSERT_EQ(e.step(sample(0.05, 7), 1), 0u);  // the stored sample is now the new one
}

TEST(GoldilocksEngine, RefusalsAndTheirStatuses) {
  Stepper e;
  ns::GoldilocksTracker out;
  ns::GoldilocksReport rep;
  EXPECT_EQ(e.step(sample(0, 5), 1), 4u);  // a repeat without a sample
  ASSERT_EQ(e.step(sample(0, 5)), 0u);
  EXPECT_EQ(e.step(sample(0, 6), 1), 4u);  // a repeat of something else
  EXPECT_EQ(e.step(sample(1, 5), 4), 2u);
  EXPECT_EQ(e.step(sample(kNaN, 5)), 2u);
  EXPECT_EQ(e.step(sample(-1, 5)), 2u);
  ns::GoldilocksSample bad = sample(1, 5);
  bad.entries[0].distance = kNaN;
  EXPECT_EQ(e.step(bad), 2u);
  ns::GoldilocksTracker broken = e.tracker;
  broken.weight[0] = 1.5;
  EXPECT_EQ(ns::goldilocks_step(e.set, sample(1, 5), 0, broken, &out, &rep), 3u);
  broken = ns::GoldilocksTracker();
  broken.direction[1] = 1;  // no sample, yet moving
  EXPECT_FALSE(ns::goldilocks_tracker_check(&broken));
  ns::GoldilocksRuntimeSettings s = e.set;
  s.relations[0].far_cm = s.relations[0].near_cm;
  EXPECT_EQ(ns::goldilocks_step(s, sample(1, 5), 0, e.tracker, &out, &rep), 1u);
  // Sixteen relations with repeated ids are refused; thirteen distinct ones are taken.
  ns::GoldilocksRuntimeSettings many = settings(0);
  const uint32_t ids[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 18, 19};
  many.relation_count = 16;
  for (uint32_t i = 0; i < 16; ++i) {
    many.relations[i].id = ids[i % 13];
    many.relations[i].side_mask = ns::goldilocks_relation_side(ids[i % 13]);
  }
  EXPECT_EQ(ns::goldilocks_step(many, sample(1, 5), 0, ns::GoldilocksTracker(), &out, &rep), 1u);
  many.relation_count = 13;
  ns::GoldilocksSample all = sample(1, 5);
  for (int i = 0; i < 16; ++i) all.entries[i] = {20.0 + i, true};
  ASSERT_EQ(ns::goldilocks_step(many, all, 0, ns::GoldilocksTracker(), &out, &rep), 0u);
  EXPECT_EQ(rep.arms[0].relation_index, 0);  // the nearest left relation, first on ties
  EXPECT_EQ(rep.arms[1].relation_index, 1);
}

// Below lo the parameter's own speed holds and the time it used is spent; between lo and hi the
// weight moves at exactly the rate, never backwards.
TEST(GoldilocksEngine, ParameterAdvanceSpendsItsTimeAndNeverGoesBack) {
  const double T = 0.12, rate = 1;
  const double lo = 0.5 - std::sqrt(1 - 2 * rate * T / 3) / 2;
  const double dt = 0.01;
  ns::SmoothAdvance a = ns::smooth_param_advance(0, 1, dt, T, rate);
  EXPECT_NEAR(S(a.x), S(lo) + (dt - lo * T) * rate, 1e-12);
  for (double start : {0.3, 0.5, 0.7}) {
    a = ns::smooth_param_advance(start, 1, 0.001, T, rate);
    EXPECT_GT(a.x, start);
    EXPECT_NEAR(S(a.x), S(start) + 0.001 * rate, 1e-12) << start;
    a = ns::smooth_param_advance(start, 0, 0.001, T, rate);
    EXPECT_LT(a.x, start);
    EXPECT_NEAR(S(a.x), S(start) - 0.001 * rate, 1e-12) << start;
  }
  EXPECT_EQ(ns::smoothstep_inverse(S(0.3)), 0.3);
  EXPECT_EQ(ns::smoothstep_inverse(-1), 0.0);
  EXPECT_EQ(ns::smoothstep_inverse(2), 1.0);
}

struct OracleRun {
  int status = -1;
  std::string out;
  int adv = -1, steps = -1;
};

OracleRun run_oracle(const std::filesystem::path& dir, const std::filesystem::path& table) {
  const auto result = plimo::testsupport::run_program(
      {"/usr/bin/python3", PLIMO_SOLVER_TESTS_DIR "/solver_goldilocks_check.py", table.string()}, dir, {},
      std::chrono::seconds(300));
  OracleRun r;
  r.status = result.status;
  r.out = result.out + result.err;
  std::istringstream words(result.out);
  std::string ok;
  words >> ok >> r.adv >> r.steps;
  if (ok != "ok") r.adv = r.steps = -1;
  return r;
}

TEST(GoldilocksOracle, ParameterAdvanceFollowsTheFineStepIntegration) {
  ts::TempDir dir;
  const auto table = dir.path / "advance.txt";
  std::ofstream f(table);
  f.precision(17);
  int n = 0;
  for (double T : {0.12, 0.06, 0.5}) {
    for (double rate : {0.0, 1.0, 20.0, 3.0}) {
      for (double a : {0.0, 0.01, 0.3, 0.5, 0.97, 1.0}) {
        for (double b : {0.0, 0.02, 0.6, 1.0}) {
          for (double dt : {0.001, 0.01, 0.06}) {
            if (a == b) continue;
            const ns::SmoothAdvance r = ns::smooth_param_advance(a, b, dt, T, rate);
            f << "adv " << a << ' ' << b << ' ' << dt << ' ' << T << ' ' << rate << ' ' << r.x << ' ' << r.reached
              << '\n';
            ++n;
          }
        }
      }
    }
  }
  f.close();
  const OracleRun r = run_oracle(dir.path, table);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.adv, n) << r.out;
}

// An actor whose right hand reaches toward the head, solved frame by frame with timestamps.
class GoldilocksActor {
 public:
  explicit GoldilocksActor(const GoldilocksBlock& block, uint32_t frame_type = 0) : type_(frame_type) {
    config_ = ts::solver_config(15, {100, 95, 1.0, true});
    solver_ = t::make_solver(config_);
    frame_ = ts::solver_frame_block(1);
    params_ = t::make_params(1);
    EXPECT_EQ(solver_set_goldilocks(solver_.get(), &block), 0u);
    SolverOutput out;
    EXPECT_EQ(solver_process_basic(solver_.get(), &frame_, &params_, &out), 0u);
  }
  uint32_t solve(ts::Motion m, double motion_time, double timestamp) {
    const ts::Body23Frame b = ts::body23_frame(config_, m, motion_time);
    return scheduler_free_solve(b, timestamp);
  }
  uint32_t scheduler_free_solve(const ts::Body23Frame& b, double timestamp) {
    return ns::testing::solve_body23(solver_.get(), ++seq_, b.positions, b.quaternions, b.valid, type_, &out_,
                                     &timestamp);
  }
  GoldilocksRelationState state() {
    GoldilocksRelationState g;
    EXPECT_EQ(solver_read_goldilocks_state(solver_.get(), &g), 0u);
    return g;
  }
  NativeSolver* s() { return solver_.get(); }

  SolverConfig config_{};
  t::SolverPtr solver_;
  SolverFrame frame_{};
  HumanParams params_{};
  SolverOutput out_{};
  uint64_t seq_ = 0;
  uint32_t type_ = 0;
};

// The performer's right hand from hanging down (u = 0) to the side of the head (u = 1): the upper
// arm raised and turned forward, the elbow folding.
ts::Body23Frame reach_to_head(const SolverConfig& c, double u) {
  double r[23][9], root[3];
  ts::motion_pose(ts::Motion::stand, 0, r, root, c.sourceHipHeight / c.scale);
  const double x[3] = {1, 0, 0}, y[3] = {0, 1, 0}, z[3] = {0, 0, 1};
  double a[9], b[9];
  ns::mat3_from_axis_angle(a, z, 1.25 - 2.5 * u);
  ns::mat3_from_axis_angle(b, x, -1.5 * u);
  ns::mat3_mul(r[12], a, b);
  ns::mat3_from_axis_angle(r[13], y, 0.2 + 2.2 * u);
  return ts::body23_from_pose(c, r, root);
}

GoldilocksBlock head_block(double near, double far, double rate = 0, double deadband = 0) {
  GoldilocksBlock g = t::make_goldilocks(2);
  g.relations[0].nearCm = near;
  g.relations[0].farCm = far;
  g.relations[1].nearCm = near;
  g.relations[1].farCm = far;
  g.maxRatePerSecond = rate;
  g.reversalDeadband = deadband;
  return g;
}

TEST(GoldilocksOracle, ReplayedReachTowardTheHeadFollowsTheOracle) {
  ts::TempDir dir;
  const auto table = dir.path / "reach.txt";
  std::ofstream f(table);
  f.precision(17);
  struct Variant {
    const char* name;
    double rate, deadband;
    uint32_t type;
  };
  const Variant variants[] = {
      {"plain", 0, 0, 0}, {"rate1", 1, 0, 0}, {"rate20", 20, 0.05, 0}, {"continuation", 0, 0, 3}};
  int steps = 0;
  double closest = 1e9, farthest = 0;
  int active_frames = 0;
  for (const Variant& v : variants) {
    const GoldilocksBlock block = head_block(20, 60, v.rate, v.deadband);
    GoldilocksActor actor(block, v.type);
    f << "settings " << v.name << ' ' << block.relations[1].nearCm << ' ' << block.relations[1].farCm << ' '
      << block.relations[1].hysteresisCm << ' ' << block.acquireSeconds << ' ' << block.releaseSeconds << ' '
      << block.maxRatePerSecond << ' ' << block.reversalDeadband << ' ' << block.maxGapSeconds << ' '
      << block.maxSampleGapSeconds << '\n';
    // Reach up and back down at 60 Hz, with one dropped stretch longer than the gap limit.
    double stamp = 100.0;
    for (int i = 0; i < 150; ++i) {
      stamp += i == 90 ? 0.3 : 1.0 / 60;
      const double u = 0.5 - 0.5 * std::cos(i * 2 * 3.141592653589793 / 150);
      ASSERT_EQ(actor.scheduler_free_solve(reach_to_head(actor.config_, u), stamp), 0u) << v.name << ' ' << i;
      const GoldilocksRelationState g = actor.state();
      ASSERT_EQ(g.active, 1u);
      const GoldilocksRelationEntry& e = g.relations[1];  // Hand.R to Head
      ASSERT_EQ(e.id, 2u);
      const uint32_t mode = v.type == 3 ? 3 : 0;
      f << "step " << v.name << ' ' << stamp << ' ' << mode << ' ' << e.sampleValid << ' ' << e.distanceCm << ' '
        << g.arms[1].weight << '\n';
      ++steps;
      closest = std::min(closest, e.distanceCm);
      farthest = std::max(farthest, e.distanceCm);
      active_frames += e.active;
      EXPECT_LE(g.arms[1].weight, 1.0);
      EXPECT_GE(g.arms[1].weight, 0.0);
      EXPECT_EQ(g.arms[1].handSlot, 14u);
      EXPECT_EQ(g.sequence, actor.seq_);
    }
  }
  f.close();
  // The motion brings the hand inside near and takes it beyond far.
  EXPECT_LT(closest, 20) << closest;
  EXPECT_GT(farthest, 65) << farthest;
  EXPECT_GT(active_frames, 40);
  const OracleRun r = run_oracle(dir.path, table);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.steps, steps) << r.out;
}

TEST(GoldilocksStage, OffNoTimestampAndFullWeights) {
  GoldilocksActor off(head_block(20, 70), 0);
  off.frame_.frameFlags = 16;  // bit 2 clear
  off.frame_.frameId = 2;
  SolverOutput out;
  ASSERT_EQ(solver_process_basic(off.s(), &off.frame_, &off.params_, &out), 0u);
  ASSERT_EQ(off.solve(ts::Motion::reach, 1.0, 1.0), 0u);
  GoldilocksRelationState g = off.state();
  EXPECT_EQ(g.active, 0u);
  for (const auto& a : g.arms) {
    EXPECT_EQ(a.weight, 1.0);
    EXPECT_EQ(a.state, 7u);
  }
  EXPECT_EQ(g.relations[0].id, 0u);

  GoldilocksActor untimed(head_block(20, 70), 0);
  const ts::Body23Frame b = ts::body23_frame(untimed.config_, ts::Motion::reach, 1.0);
  ASSERT_EQ(ns::testing::solve_body23(untimed.s(), 1, b.positions, b.quaternions, b.valid, 0, &out), 0u);
  g = untimed.state();
  for (const auto& a : g.arms) {
    EXPECT_EQ(a.state, 9u);
    EXPECT_EQ(a.weight, 1.0);
  }
  EXPECT_EQ(g.relations[1].id, 2u);
  EXPECT_EQ(g.relations[1].enabled, 1u);
  EXPECT_EQ(g.relations[1].sampleValid, 0u);

  // A hand inside near: weight 1, nothing re-solved or taken.
  GoldilocksActor near(head_block(150, 200), 0);
  ASSERT_EQ(near.solve(ts::Motion::reach, 1.0, 1.0), 0u);
  g = near.state();
  EXPECT_EQ(g.arms[1].weight, 1.0);
  EXPECT_EQ(g.arms[1].applied, 0u);
  EXPECT_EQ(g.arms[1].usedValues[0], g.arms[1].channelValues[0]);
}

TEST(GoldilocksStage, PropRelationsWithNoPartnerAndABlockSwappedMidStream) {
  GoldilocksBlock block = t::make_goldilocks(0);
  block.relationCount = 2;
  block.relations[0] = {18, 1, {0, 0}, 10, 40, 3};
  block.relations[1] = {19, 1, {0, 0}, 10, 40, 3};
  GoldilocksActor actor(block, 0);
  const double none[2] = {kNaN, -5};
  ASSERT_EQ(solver_set_partner_distances(actor.s(), none), 0u);
  ASSERT_EQ(actor.solve(ts::Motion::reach, 0.5, 1.0), 0u);
  GoldilocksRelationState g = actor.state();
  for (int arm = 0; arm < 2; ++arm) {
    EXPECT_EQ(g.arms[arm].state, 8u);
    EXPECT_EQ(g.arms[arm].target, 0.0);
    EXPECT_EQ(g.relations[arm].sampleValid, 0u);
    EXPECT_EQ(g.relations[arm].contribution, 0.0);
  }
  const double some[2] = {25, 5};
  ASSERT_EQ(solver_set_partner_distances(actor.s(), some), 0u);
  ASSERT_EQ(actor.solve(ts::Motion::reach, 0.55, 1.02), 0u);
  ASSERT_EQ(actor.solve(ts::Motion::reach, 0.6, 1.2), 0u);
  g = actor.state();
  EXPECT_EQ(g.relations[0].distanceCm, 25.0);
  EXPECT_EQ(g.arms[1].relationId, 19u);
  EXPECT_GT(g.arms[1].weight, g.arms[0].weight);

  // Another block with other relations, through a process call with a new frame id: the
  // re-solve restarts the engine instead of carrying the old relations' flags.
  GoldilocksBlock other = head_block(20, 70);
  SolverFrame fr = actor.frame_;
  fr.frameId = 5;
  SolverOutput out;
  ASSERT_EQ(solver_process(actor.s(), &fr, &actor.params_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, &other, &out),
            0u);
  g = actor.state();
  EXPECT_EQ(g.relations[0].id, 1u);
  EXPECT_EQ(g.arms[1].state, 3u);
  ASSERT_EQ(actor.solve(ts::Motion::reach, 0.6, 1.24), 0u);
  EXPECT_EQ(actor.state().arms[1].state, 0u);
}

TEST(GoldilocksStage, SixteenRelationsAreRefusedAndThirteenTaken) {
  GoldilocksActor actor(head_block(20, 60), 0);
  GoldilocksBlock many = t::make_goldilocks(0);
  const uint32_t ids[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 18, 19};
  many.relationCount = 16;
  for (uint32_t i = 0; i < 16; ++i) many.relations[i] = {ids[i % 13], 1, {0, 0}, 10, 40, 3};
  NativeSolver* fresh = nullptr;
  ASSERT_EQ(solver_create(&actor.config_, &fresh), 0u);
  EXPECT_EQ(solver_set_goldilocks(fresh, &many), 1u);
  many.relationCount = 13;
  for (uint32_t i = 13; i < 16; ++i) many.relations[i] = GoldilocksRelation{};
  EXPECT_EQ(solver_set_goldilocks(fresh, &many), 0u);
  solver_destroy(fresh);
  SolverFrame fr = actor.frame_;
  fr.frameId = 2;
  SolverOutput out;
  ASSERT_EQ(solver_process(actor.s(), &fr, &actor.params_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, &many, &out),
            0u);
  ASSERT_EQ(actor.solve(ts::Motion::arms_crossed, 1.0, 1.0), 0u);
  const GoldilocksRelationState g = actor.state();
  EXPECT_EQ(g.relationCount, 13u);
  for (uint32_t i = 0; i < 11; ++i) EXPECT_EQ(g.relations[i].sampleValid, 1u) << i;
  EXPECT_EQ(g.relations[11].sampleValid, 0u);  // the props: no partner distance set
}

TEST(GoldilocksStage, RepeatsGiveTheSameOutput) {
  GoldilocksActor actor(head_block(20, 70), 0);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(actor.solve(ts::Motion::reach, 0.8 + i / 60.0, 1.0 + i / 60.0), 0u);
  const SolverOutput first = actor.out_;
  const GoldilocksRelationState before = actor.state();
  ASSERT_LT(before.arms[1].weight, 1.0);
  // A knee-floor change while the feature is off: the last input is solved again as a repeat.
  ASSERT_EQ(solver_set_params(actor.s(), 0, 0.35, 0.8, 7), 0u);
  SolverFrame fr = actor.frame_;
  fr.frameId = 9;
  SolverOutput again;
  ASSERT_EQ(solver_process_basic(actor.s(), &fr, &actor.params_, &again), 0u);
  again.frameId = first.frameId;
  EXPECT_EQ(std::memcmp(&again, &first, sizeof first), 0);
  GoldilocksRelationState after = actor.state();
  EXPECT_EQ(after.arms[1].state, 1u);
  after.frameId = before.frameId;
  after.arms[1].state = before.arms[1].state;
  after.arms[0].state = before.arms[0].state;
  after.arms[1].timeStep = before.arms[1].timeStep;
  after.arms[0].timeStep = before.arms[0].timeStep;
  EXPECT_EQ(std::memcmp(&after, &before, sizeof before), 0);
}

// The right arm's re-pose is checked against a model that makes its elbow stiff: it keeps the
// unweighted solve and reports state 10 while the left arm is taken.
TEST(GoldilocksStage, AnArmBreakingItsLimitsKeepsTheUnweightedSolve) {
  GoldilocksBlock block = head_block(0, 300);
  GoldilocksActor actor(block, 0);
  IkModelBlock m = t::make_model(1, actor.config_.jointCount);
  const int elbow =
      ns::testing::read_records(actor.s(), [](const NativeSolver& n) { return ns::layout_index_of(n, 30); });
  for (double& x : m.model.limits[elbow].stiffness) x = 1;
  SolverFrame fr = actor.frame_;
  fr.frameId = 2;
  SolverOutput out;
  ASSERT_EQ(solver_process_with_model(actor.s(), &fr, &actor.params_, &m, &out), 0u);
  // Both hands near the head (arms crossed) at weights between 0 and 1.
  ASSERT_EQ(actor.solve(ts::Motion::arms_crossed, 1.0, 1.0), 0u);
  ASSERT_EQ(actor.solve(ts::Motion::arms_crossed, 1.0, 1.05), 0u);
  const GoldilocksRelationState g = actor.state();
  ASSERT_GT(g.arms[0].weight, 0.0);
  ASSERT_LT(g.arms[0].weight, 1.0);
  EXPECT_EQ(g.arms[0].applied, 1u);
  EXPECT_EQ(g.arms[0].state, 0u);
  EXPECT_EQ(g.arms[1].state, 10u);
  EXPECT_EQ(g.arms[1].applied, 0u);
  EXPECT_EQ(g.arms[1].usedValues[0], g.arms[1].channelValues[0]);
  // The rejected arm is exactly the unweighted solve: a twin without the relations agrees.
  GoldilocksActor plain(t::make_goldilocks(0, 0), 0);
  ASSERT_EQ(solver_process_with_model(plain.s(), &fr, &plain.params_, &m, &out), 0u);
  ASSERT_EQ(plain.solve(ts::Motion::arms_crossed, 1.0, 1.0), 0u);
  ASSERT_EQ(plain.solve(ts::Motion::arms_crossed, 1.0, 1.05), 0u);
  ns::testing::read_records(actor.s(), [&](const NativeSolver& n) {
    const int sh = ns::layout_index_of(n, 27);
    ns::for_each_in_subtree(n, sh, [&](int j) {
      for (int k = 0; k < 3; ++k) EXPECT_EQ(actor.out_.jointPositions[j][k], plain.out_.jointPositions[j][k]) << j;
    });
    return 0;
  });
}

// Every live stage acting, frame after frame: no allocation.
TEST(GoldilocksStage, LiveStagesAllocateNothingPerFrame) {
  PLIMO_REQUIRE_ALLOCATION_COUNTING();
  GoldilocksActor actor(head_block(0, 300), 0);
  HumanParams p = t::make_params(2);
  for (double& w : p.limbWeights) w = 1;
  p.armReachWeight = 1;
  p.maxShoulder = 0.5;
  SolverFrame fr = actor.frame_;
  fr.frameId = 2;
  SolverOutput out;
  ASSERT_EQ(solver_process_basic(actor.s(), &fr, &p, &out), 0u);
  ASSERT_EQ(solver_set_params(actor.s(), 1, 0.35, 0.8, 3), 0u);
  std::vector<ts::Body23Frame> frames = ts::body23_motion(actor.config_, ts::Motion::kneel, 40, 60);
  ASSERT_EQ(actor.scheduler_free_solve(frames[0], 1.0), 0u);
  const long before = ts::allocation_count();
  for (size_t i = 1; i < frames.size(); ++i) ASSERT_EQ(actor.scheduler_free_solve(frames[i], 1.0 + i / 60.0), 0u);
  EXPECT_EQ(ts::allocation_count(), before);
}

}  // namespace

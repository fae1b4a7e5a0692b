// Limb continuity: the records the 24-byte block switches on (previous record kept across close
// frames with the same inputs, dropped after a type-2 frame, a gap of more than 0.5 s or changed
// params), the search's budget and wrapping, and the refinement, which turns a limb toward the
// predicted configuration without letting any contact, target or hold get worse.
#include "solver_continuity.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "plimo/testsupport/solver_motion.hpp"
#include "solver_fixture.hpp"
#include "solver_ik_entry.hpp"
#include "solver_limb_chain.hpp"
#include "solver_math.hpp"
#include "solver_pose.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;
namespace ts = plimo::testsupport;
using ns::testing::edit_records;
using ns::testing::read_records;

namespace {

class Continuity : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = ts::solver_config(0);
    solver_ = t::make_solver(config_);
    ASSERT_TRUE(solver_);
    model_ = t::make_model(1, config_.jointCount, 1);
    model_.model.maxIterations = 16;
    model_.model.lengthScale = 10;
    const SolverFrame f = ts::solver_frame_block(1);
    const HumanParams p = t::make_params(1);
    const ReferenceStateBlock r = block(1, 1);
    SolverOutput out;
    ASSERT_EQ(solver_process(s(), &f, &p, &model_, nullptr, nullptr, nullptr, nullptr, &r, nullptr, &gold_, &out), 0u);
  }
  static ReferenceStateBlock block(uint64_t id, uint32_t enabled) {
    return ReferenceStateBlock{1, sizeof(ReferenceStateBlock), id, enabled, 0};
  }
  NativeSolver* s() { return solver_.get(); }
  uint32_t solve(uint64_t sequence, double time, uint32_t type = 0) {
    const ts::Body23Frame b = ts::body23_frame(config_, ts::Motion::walk, time);
    SolverOutput out;
    return ns::testing::solve_body23(s(), sequence, b.positions, b.quaternions, b.valid, type, &out, &time);
  }
  ns::ContinuityStatus status() {
    return read_records(s(), [](const NativeSolver& n) { return n.continuity.status_last; });
  }

  SolverConfig config_{};
  t::SolverPtr solver_;
  IkModelBlock model_{};
  const GoldilocksBlock gold_ = t::make_goldilocks(0, 0);
};

TEST_F(Continuity, PreviousRecordAcrossFrames) {
  ns::ContinuityStatus st = status();
  EXPECT_EQ(st.version, 1u);
  EXPECT_EQ(st.enabled, 1u);
  EXPECT_EQ(st.block_id, 1u);
  ASSERT_EQ(solve(1, 1.00), 0u);
  EXPECT_EQ(status().previous_valid, 0u);  // nothing to compare with yet
  read_records(s(), [](const NativeSolver& n) {
    EXPECT_EQ(n.continuity.last.valid, 1);
    // B holds the solve's local rotations, A the performer's turned into the joints' frames.
    const int arm = ns::layout_index_of(n, 24);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(n.continuity.last.b[arm][k], n.ik_report_last.report.local[arm][k]);
    EXPECT_TRUE(ns::quat_check_unit(n.continuity.last.a[arm]));
    return 0;
  });
  ASSERT_EQ(solve(2, 1.02), 0u);
  st = status();
  EXPECT_EQ(st.previous_valid, 1u);
  EXPECT_EQ(st.sequence, 2u);
  // A type-2 frame starts afresh; so does a gap of more than half a second.
  ASSERT_EQ(solve(3, 1.04, 2), 0u);
  EXPECT_EQ(status().previous_valid, 0u);
  ASSERT_EQ(solve(4, 1.06), 0u);
  EXPECT_EQ(status().previous_valid, 1u);
  ASSERT_EQ(solve(5, 1.5601), 0u);
  EXPECT_EQ(status().previous_valid, 0u);
  ASSERT_EQ(solve(6, 1.58), 0u);
  EXPECT_EQ(status().previous_valid, 1u);
  // Changed params: the re-solve no longer matches the snapshot, a new one is taken at its commit.
  const SolverFrame f = ts::solver_frame_block(2);
  HumanParams p = t::make_params(2);
  p.limbWeights[0] = 0.5;
  SolverOutput out;
  ASSERT_EQ(solver_process_basic(s(), &f, &p, &out), 0u);
  EXPECT_EQ(status().previous_valid, 0u);
  ASSERT_EQ(solve(7, 1.60), 0u);
  EXPECT_EQ(status().previous_valid, 1u);
  // Switched off by a new block: no records.
  const SolverFrame f3 = ts::solver_frame_block(3);
  const HumanParams p3 = t::make_params(3);
  IkModelBlock m3 = model_;
  m3.sequence = 3;
  const ReferenceStateBlock off = block(3, 0);
  ASSERT_EQ(solver_process(s(), &f3, &p3, &m3, nullptr, nullptr, nullptr, nullptr, &off, nullptr, &gold_, &out), 0u);
  ASSERT_EQ(solve(8, 1.62), 0u);
  st = status();
  EXPECT_EQ(st.enabled, 0u);
  EXPECT_EQ(st.previous_valid, 0u);
  EXPECT_EQ(st.block_id, 3u);
}

TEST_F(Continuity, ABlockWithoutAModelOrWithAnotherIdIsRefused) {
  const SolverFrame f = ts::solver_frame_block(2);
  const HumanParams p = t::make_params(2);
  SolverOutput out;
  ReferenceStateBlock r = block(2, 1);
  EXPECT_EQ(solver_process(s(), &f, &p, nullptr, nullptr, nullptr, nullptr, nullptr, &r, nullptr, &gold_, &out), 1u);
  IkModelBlock m = model_;
  m.sequence = 2;
  r.sequence = 3;
  EXPECT_EQ(solver_process(s(), &f, &p, &m, nullptr, nullptr, nullptr, nullptr, &r, nullptr, &gold_, &out), 1u);
}

// A chain with the search's acceptance replaced: everything or nothing.
struct SearchCase {
  ns::LimbChain chain;
  ns::LimbConfiguration cur;
  double pred[2][4];
};

SearchCase search_case(double turn) {
  SearchCase c{};
  ns::LimbChain in;
  ns::limb_chain_init(in);
  const double up[3] = {0, -30, 0}, lo[3] = {0, -25, 2}, target[3] = {8, -42, 12}, pole[3] = {0, 0, 1};
  std::memcpy(in.upper, up, sizeof up);
  std::memcpy(in.lower, lo, sizeof lo);
  std::memcpy(in.target, target, sizeof target);
  std::memcpy(in.pole, pole, sizeof pole);
  EXPECT_EQ(ns::limb_chain_prepare(in, c.chain), 0u);
  ns::LimbChainPose pose;
  const double a[3] = {0.3, 0.1, -0.2};
  EXPECT_TRUE(ns::limb_chain_solve(c.chain, a, pose));
  std::memcpy(c.cur.rotations[0], pose.root, sizeof pose.root);
  std::memcpy(c.cur.rotations[1], pose.middle, sizeof pose.middle);
  std::memcpy(c.cur.rotations[2], pose.end, sizeof pose.end);
  std::memcpy(c.cur.pole, pole, sizeof pole);
  std::memcpy(c.cur.target, target, sizeof target);
  // The prediction: the whole limb turned about its reach line.
  double d[3], q[4];
  for (int k = 0; k < 3; ++k) d[k] = c.chain.direction[k] * turn;
  ns::quat_from_rotation_vector(q, d);
  ns::quat_mul(c.pred[0], q, pose.root);
  std::memcpy(c.pred[1], pose.middle, sizeof pose.middle);
  return c;
}

bool accept_all(void*, const ns::LimbChainPose&) { return true; }
bool reject_all(void* count, const ns::LimbChainPose&) {
  ++*static_cast<int*>(count);
  return false;
}

TEST(LimbContinuitySearch, BudgetAndWrapping) {
  SearchCase c = search_case(0.9);
  ns::LimbSearchResult r;
  for (uint32_t budget : {384u, 100u, 10u}) {
    int offered = 0;
    ASSERT_TRUE(ns::limb_continuity_search(c.chain, c.pred, c.cur, budget, reject_all, &offered, r));
    EXPECT_EQ(r.evaluations, budget);
    EXPECT_EQ(r.budget_used, 1);
    EXPECT_EQ(r.found, 0);
    EXPECT_EQ(static_cast<uint32_t>(offered), r.improved);
    EXPECT_GT(offered, 0);
  }
  ASSERT_TRUE(ns::limb_continuity_search(c.chain, c.pred, c.cur, 384, accept_all, nullptr, r));
  EXPECT_LE(r.evaluations, 384u);
  EXPECT_EQ(r.found, 1);
  EXPECT_LT(r.best_error[2], 1e-6 * r.start_error[2]);
  for (double a : r.best_angles) EXPECT_LE(std::fabs(a), std::numbers::pi);
  // A prediction equal to the current configuration: nothing to do, no evaluation.
  std::memcpy(c.pred[0], c.cur.rotations[0], sizeof c.pred[0]);
  std::memcpy(c.pred[1], c.cur.rotations[1], sizeof c.pred[1]);
  ASSERT_TRUE(ns::limb_continuity_search(c.chain, c.pred, c.cur, 384, accept_all, nullptr, r));
  EXPECT_EQ(r.evaluations, 0u);
  EXPECT_EQ(r.found, 0);
  EXPECT_FALSE(ns::limb_continuity_search(c.chain, c.pred, c.cur, 4097, accept_all, nullptr, r));
}

TEST(LimbRotationPredict, TurnsThePreviousSolveByThePerformersChange) {
  const double s = std::sin(0.2), co = std::cos(0.2);
  const double pA[2][4] = {{0, 0, 0, 1}, {0, 0, 0, 1}};
  const double cA[2][4] = {{0, 0, s, co}, {s, 0, 0, co}};
  const double pB[2][4] = {{0, s, 0, co}, {0, 0, 0, 1}};
  double out[2][4];
  ASSERT_TRUE(ns::limb_rotation_predict(pA, cA, pB, out));
  double expect[4];
  ns::quat_mul(expect, cA[0], pB[0]);
  EXPECT_NEAR(ns::quat_angle_between(out[0], expect), 0, 1e-12);
  EXPECT_NEAR(ns::quat_angle_between(out[1], cA[1]), 0, 1e-12);
  EXPECT_GE(out[0][3], 0);
  const double bad[2][4] = {{0, 0, 0, 1.01}, {0, 0, 0, 1}};
  EXPECT_FALSE(ns::limb_rotation_predict(bad, cA, pB, out));
}

// The refinement on one frame: hands and feet held by contacts, the left arm's previous solve
// turned about its reach line. The arm follows the prediction, the hands stay, nothing gets worse.
class ContinuityRefine : public Continuity {
 protected:
  uint64_t sequence_ = 0;
  struct Outcome {
    uint32_t refined = 0;
    double error_before = 0, error_after = 0;
    uint32_t examined = 0, rejected = 0;
  };
  // Runs the refinement with the given stiffness on the left forearm and an optional elbow contact.
  Outcome refine(double forearm_stiffness, bool elbow_contact) {
    Outcome o;
    ++sequence_;
    EXPECT_EQ(solve(sequence_, sequence_ * 0.02), 0u);
    edit_records(s(), [&](NativeSolver& n) {
      IkModel M = model_.model;
      ns::ik_model_fill_pose(n, M, true);
      const int arm = ns::layout_index_of(n, 24), fore = ns::layout_index_of(n, 25), hand = ns::layout_index_of(n, 26);
      const int ids[4] = {26, 31, 34, 38};
      M.contactCount = 0;
      for (int id : ids) {
        IkContact& c = M.contacts[M.contactCount++];
        c.joint = ns::layout_index_of(n, id);
        std::memcpy(c.point, n.work_output.jointPositions[c.joint], sizeof c.point);
        ns::mat3_to_quat_xyzw(c.rotation, n.work_output.jointWorldFrames[c.joint]);
        c.positionWeight = 1;
        c.orientationWeight = id == 26 || id == 31 ? 1 : 0;
        c.positionTolerance = 0.01;
        c.angleTolerance = 0.01;
      }
      if (elbow_contact) {
        IkContact& c = M.contacts[M.contactCount++];
        c.joint = fore;
        std::memcpy(c.point, n.work_output.jointPositions[fore], sizeof c.point);
        c.rotation[3] = 1;
        c.positionWeight = 1;
        c.positionTolerance = 0.01;
        c.angleTolerance = 0.01;
      }
      for (double& v : M.limits[fore].stiffness) v = 0;
      M.limits[fore].stiffness[1] = forearm_stiffness;
      ns::IkReport R0{};
      EXPECT_EQ(ns::ik_solve_default(&M, &R0), 0u);
      n.ik_report.report = R0;
      ns::ContinuityState& cs = n.continuity;
      cs.status = ns::ContinuityStatus{};
      cs.previous = ns::ContinuityRecord{};
      cs.current = ns::ContinuityRecord{};
      cs.previous.valid = cs.current.valid = 1;
      for (int j = 0; j < 25; ++j) {
        cs.previous.a[j][3] = cs.current.a[j][3] = 1;
        std::memcpy(cs.previous.b[j], R0.local[j], sizeof cs.previous.b[j]);
      }
      // Turn the previous upper arm about the shoulder-hand line, in the shoulder's frame.
      const int parent = M.parents[arm];
      double d[3], local_d[3],
          pc[4] = {-R0.world_rot[parent][0], -R0.world_rot[parent][1], -R0.world_rot[parent][2],
                   R0.world_rot[parent][3]};
      for (int k = 0; k < 3; ++k) d[k] = R0.world_pos[hand][k] - R0.world_pos[arm][k];
      ns::quat_rotate_vec(local_d, pc, d);
      const double len = std::sqrt(local_d[0] * local_d[0] + local_d[1] * local_d[1] + local_d[2] * local_d[2]);
      double v[3], q[4];
      for (int k = 0; k < 3; ++k) v[k] = local_d[k] / len * 0.8;
      ns::quat_from_rotation_vector(q, v);
      ns::quat_mul(cs.previous.b[arm], q, R0.local[arm]);
      const double pred[2][4] = {
          {cs.previous.b[arm][0], cs.previous.b[arm][1], cs.previous.b[arm][2], cs.previous.b[arm][3]},
          {R0.local[fore][0], R0.local[fore][1], R0.local[fore][2], R0.local[fore][3]}};
      const auto error = [&](const ns::IkReport& r) {
        const double pair[2][4] = {{r.local[arm][0], r.local[arm][1], r.local[arm][2], r.local[arm][3]},
                                   {r.local[fore][0], r.local[fore][1], r.local[fore][2], r.local[fore][3]}};
        double e[3];
        EXPECT_TRUE(ns::limb_pose_error(pred, pair, e));
        return e[2];
      };
      o.error_before = error(R0);
      ns::IkTargetBlock B{};
      B.version = 1;
      B.size = sizeof B;
      ns::limb_continuity_refine(n, M, B, 0);
      const ns::IkReport& R1 = n.ik_report.report;
      o.error_after = error(R1);
      o.refined = cs.status.refined_mask;
      o.examined = cs.status.examined;
      o.rejected = cs.status.rejected;
      // No contact ends worse than the solve left it, beyond its tolerance.
      for (uint32_t c = 0; c < M.contactCount; ++c) {
        EXPECT_LE(R1.contact_distance[c], std::max(R0.contact_distance[c], M.contacts[c].positionTolerance) + 1e-12);
        if (M.contacts[c].orientationWeight > 0) {
          EXPECT_LE(R1.contact_angle[c], std::max(R0.contact_angle[c], M.contacts[c].angleTolerance) + 1e-12);
        }
      }
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(R1.world_pos[hand][k], R0.world_pos[hand][k], 1e-9);
      return 0;
    });
    return o;
  }
};

TEST_F(ContinuityRefine, TheArmFollowsThePredictionAndKeepsItsContacts) {
  const Outcome o = refine(0.0, false);
  EXPECT_EQ(o.refined & 1u, 1u);
  EXPECT_LT(o.error_after, 0.01 * o.error_before);
  EXPECT_GT(o.examined, 0u);
  EXPECT_LE(o.examined, 4u * 384u);
}

TEST_F(ContinuityRefine, AStiffnessOfExactlyOneKeepsTheLimb) {
  EXPECT_EQ(refine(1.0, false).refined & 1u, 0u);
  EXPECT_EQ(refine(0.999, false).refined & 1u, 1u);
}

// With the elbow held only the bones' twists are free: candidates that swing the elbow away are
// rejected (the contact check above holds for what is kept), so the prediction is met only in part.
TEST_F(ContinuityRefine, ACandidateThatMovesAHeldElbowIsRejected) {
  const Outcome o = refine(0.0, true);
  EXPECT_GT(o.rejected, 0u);
  EXPECT_LE(o.error_after, o.error_before);
  EXPECT_GT(o.error_after, 0.1 * o.error_before);
}

}  // namespace

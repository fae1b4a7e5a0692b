// The transition blend, driven on a solved frame with the foot plant records set by hand: a leg
// whose foot channel was scaled takes the second solve's bone directions with the first solve's
// twist and foot, a leg that breaks a joint limit goes back with status 3, a failing second solve
// restores everything, the foot plant step moves the foot only in height without the pull switch,
// and the two-bone leg solve stops at full stretch or refuses a target too close to the hip.
#include "solver_transition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "plimo/testsupport/solver_motion.hpp"
#include "solver_fixture.hpp"
#include "solver_limbs.hpp"
#include "solver_math.hpp"
#include "solver_pipeline.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;
namespace ts = plimo::testsupport;
using ns::testing::edit_records;

namespace {

double dist(const double* a, const double* b) { return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }
void unit(double out[3], const double* from, const double* to) {
  for (int k = 0; k < 3; ++k) out[k] = to[k] - from[k];
  const double n = std::hypot(out[0], out[1], out[2]);
  for (int k = 0; k < 3; ++k) out[k] /= n;
}

class Transition : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = ts::solver_config(0);
    solver_ = t::make_solver(config_);
    ASSERT_TRUE(solver_);
    const SolverFrame f = ts::solver_frame_block(1);
    const HumanParams p = t::make_params(1);
    SolverOutput out;
    ASSERT_EQ(solver_process_basic(s(), &f, &p, &out), 0u);
    frame_ = ts::body23_frame(config_, ts::Motion::walk, 0.35);
    ASSERT_EQ(ns::testing::solve_body23(s(), 1, frame_.positions, frame_.quaternions, frame_.valid, 0, &out), 0u);
  }
  NativeSolver* s() { return solver_.get(); }
  // The stage's inputs as the pipeline gave them for the solved frame, and its records reset.
  ns::FrameInput input(NativeSolver& n) {
    ns::FrameInput in;
    double rot[207];
    EXPECT_TRUE(ns::solver_pose_prepare(n, frame_.positions, frame_.quaternions, frame_.valid, rot));
    for (int j = 0; j < 23; ++j) ns::capture_to_solver_axes(&rot[9 * j], &in.rotations[9 * j]);
    ns::capture_root_to_solver(frame_.positions, n.config.scale, in.root);
    std::copy_n(n.carried_used, 6, in.carried);
    std::copy_n(n.limb_filter_used, 4, in.limbs);
    n.work_output = n.cached_output;
    n.human_report = n.human_report_last;
    ns::FootPlantRecords& fp = n.foot_plant;
    fp = ns::FootPlantRecords{};
    fp.report.version = 2;
    fp.report.active = 1;
    fp.report.has_timestamp = 1;
    std::copy_n(n.stored_frame.channelValues, 99, fp.values);
    for (int leg = 0; leg < 2; ++leg) {
      ns::foot_plant_output_init(fp.outputs[leg]);
      fp.report.legs[leg].value1 = fp.values[leg == 0 ? 51 : 63];
      fp.report.legs[leg].value2 = fp.values[leg == 0 ? 52 : 64];
    }
    n.stored_block136 = ChainPassBlock{};
    n.stored_block136.values[11] = 10;  // largest foot step
    return in;
  }
  // The work output after the second solve with the detector's values.
  SolverOutput second_solve(NativeSolver& n, const ns::FrameInput& in) {
    const SolverOutput keep = n.work_output;
    const ns::HumanLimbReport keep_h = n.human_report;
    std::copy_n(in.carried, 6, n.work_output.carriedValues);
    EXPECT_EQ(ns::stage_body_retarget(n, in, n.foot_plant.values), 0u);
    EXPECT_TRUE(ns::stage_bone_frames(n));
    EXPECT_EQ(ns::stage_human_limbs(n, in.limbs), 0u);
    const SolverOutput b = n.work_output;
    n.work_output = keep;
    n.human_report = keep_h;
    return b;
  }

  SolverConfig config_{};
  t::SolverPtr solver_;
  ts::Body23Frame frame_;
};

TEST_F(Transition, AScaledFootTakesTheSecondSolvesDirectionsAndKeepsItsTwistAndFoot) {
  edit_records(s(), [&](NativeSolver& n) {
    const ns::FrameInput in = input(n);
    n.foot_plant.values[51] = 0;  // Foot.L positionWeight scaled away, rotationWeight 100 in both
    const SolverOutput B1 = second_solve(n, in);
    const SolverOutput S0 = n.work_output;
    const int U = ns::layout_index_of(n, 32), L = ns::layout_index_of(n, 33), F = ns::layout_index_of(n, 34);
    EXPECT_GT(dist(B1.jointPositions[F], S0.jointPositions[F]), 1e-3);  // the second solve differs
    EXPECT_EQ(ns::stage_transition_blend(n, in), 0u);
    const SolverOutput& w = n.work_output;
    double a[3], b[3];
    for (const auto& [from, to] : {std::pair{U, L}, std::pair{L, F}}) {
      unit(a, w.jointPositions[from], w.jointPositions[to]);
      unit(b, B1.jointPositions[from], B1.jointPositions[to]);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], 1e-9);
      // The frame is the first solve's turned by the shortest swing onto the new bone.
      double St[9], Rm[9], q[4], old_dir[3];
      ns::mat3_transpose(St, S0.jointWorldFrames[from]);
      ns::mat3_mul(Rm, w.jointWorldFrames[from], St);
      ns::mat3_to_quat_xyzw(q, Rm);
      unit(old_dir, S0.jointPositions[from], S0.jointPositions[to]);
      EXPECT_NEAR(q[0] * old_dir[0] + q[1] * old_dir[1] + q[2] * old_dir[2], 0.0, 1e-9);
    }
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(w.jointWorldFrames[F][k], S0.jointWorldFrames[F][k], 1e-12);
    // The right leg is not touched.
    for (const char* side : {"right"}) {
      (void)side;
      for (int id : {36, 37, 38}) {
        const int j = ns::layout_index_of(n, id);
        EXPECT_EQ(std::memcmp(w.jointWorldFrames[j], S0.jointWorldFrames[j], sizeof(double) * 9), 0);
        EXPECT_EQ(std::memcmp(w.jointPositions[j], S0.jointPositions[j], sizeof(double) * 3), 0);
      }
    }
    EXPECT_EQ(n.foot_plant.report.legs[0].status, 0u);
    return 0;
  });
}

TEST_F(Transition, ALegThatBreaksALimitGoesBackWithStatus3) {
  edit_records(s(), [&](NativeSolver& n) {
    const ns::FrameInput in = input(n);
    n.foot_plant.values[51] = 0;
    n.foot_plant.report.legs[0].value1 = 0;
    // A stored model whose left knee may not bend at all.
    n.stored_model = t::make_model(1, n.joint_count, 0);
    n.ik_report_last.model_stored = 1;
    JointLimit& knee = n.stored_model.model.limits[ns::layout_index_of(n, 33)];
    knee.kind = 1;
    const SolverOutput S0 = n.work_output;
    EXPECT_EQ(ns::stage_transition_blend(n, in), 0u);
    const ns::FootPlantLegReport& rep = n.foot_plant.report.legs[0];
    EXPECT_EQ(rep.status, 3u);
    EXPECT_EQ(rep.value1, n.stored_frame.channelValues[51]);
    EXPECT_EQ(rep.value2, n.stored_frame.channelValues[52]);
    for (int id : {32, 33, 34}) {
      const int j = ns::layout_index_of(n, id);
      EXPECT_LT(dist(n.work_output.jointPositions[j], S0.jointPositions[j]), 1e-9);
    }
    n.ik_report_last.model_stored = 0;
    return 0;
  });
}

TEST_F(Transition, AFailingSecondSolveRestoresThePoseAndTheLimbReport) {
  edit_records(s(), [&](NativeSolver& n) {
    ns::FrameInput in = input(n);
    n.foot_plant.values[63] = 10;
    in.root[1] = std::numeric_limits<double>::quiet_NaN();  // the body retarget refuses it
    const SolverOutput S0 = n.work_output;
    const ns::HumanLimbReport H0 = n.human_report;
    EXPECT_EQ(ns::stage_transition_blend(n, in), 1u);
    EXPECT_EQ(std::memcmp(&n.work_output, &S0, sizeof S0), 0);
    EXPECT_EQ(std::memcmp(&n.human_report, &H0, sizeof H0), 0);
    return 0;
  });
}

TEST_F(Transition, WithoutThePullSwitchTheFootMovesOnlyInHeight) {
  edit_records(s(), [&](NativeSolver& n) {
    const ns::FrameInput in = input(n);
    n.stored_block136.values[11] = 0.5;
    for (auto& o : n.foot_plant.outputs) {
      o.stance = 1;
      o.compression_stance = 1;  // lower by the contact's height, at most 0.5 cm
    }
    const SolverOutput S0 = n.work_output;
    EXPECT_EQ(ns::stage_transition_blend(n, in), 0u);
    for (int leg = 0; leg < 2; ++leg) {
      const ns::FootPlantLegReport& rep = n.foot_plant.report.legs[leg];
      const int F = ns::layout_index_of(n, leg == 0 ? 34 : 38);
      EXPECT_EQ(rep.status, 0u) << leg;
      EXPECT_NEAR(rep.vertical_displacement, -0.5, 1e-9) << leg;
      EXPECT_LT(rep.horizontal_displacement, 1e-9) << leg;
      EXPECT_EQ(rep.clearance_before, 1e100);
      EXPECT_NEAR(n.work_output.jointPositions[F][1], S0.jointPositions[F][1] - 0.5, 1e-9);
      // Thigh and shin keep their lengths.
      const int U = ns::layout_index_of(n, leg == 0 ? 32 : 36), L = ns::layout_index_of(n, leg == 0 ? 33 : 37);
      EXPECT_NEAR(dist(n.work_output.jointPositions[U], n.work_output.jointPositions[L]),
                  dist(S0.jointPositions[U], S0.jointPositions[L]), 1e-9);
      EXPECT_NEAR(dist(n.work_output.jointPositions[L], n.work_output.jointPositions[F]),
                  dist(S0.jointPositions[L], S0.jointPositions[F]), 1e-9);
    }
    return 0;
  });
}

TEST_F(Transition, LegReachStopsAtFullStretchOrRefusesATargetAtTheHip) {
  edit_records(s(), [&](NativeSolver& n) {
    input(n);
    const SolverOutput S0 = n.work_output;
    const int U = ns::layout_index_of(n, 32), L = ns::layout_index_of(n, 33), F = ns::layout_index_of(n, 34);
    const double a = std::hypot(n.config.jointModel[L].bindOffset[0], n.config.jointModel[L].bindOffset[1],
                                n.config.jointModel[L].bindOffset[2]);
    const double b = std::hypot(n.config.jointModel[F].bindOffset[0], n.config.jointModel[F].bindOffset[1],
                                n.config.jointModel[F].bindOffset[2]);
    double far[3];
    for (int k = 0; k < 3; ++k) far[k] = S0.jointPositions[U][k] + (k == 1 ? -2 * (a + b) : 0.0);
    EXPECT_EQ(ns::leg_reach_solve(n, 0, far, S0, S0), 2u);
    EXPECT_NEAR(dist(n.work_output.jointPositions[U], n.work_output.jointPositions[F]), 0.99999999 * (a + b), 1e-7);
    EXPECT_NEAR(n.work_output.jointPositions[F][0], S0.jointPositions[U][0], 1e-6);
    n.work_output = S0;
    const double at_hip[3] = {S0.jointPositions[U][0], S0.jointPositions[U][1], S0.jointPositions[U][2]};
    EXPECT_EQ(ns::leg_reach_solve(n, 0, at_hip, S0, S0), 2u);
    EXPECT_EQ(std::memcmp(&n.work_output, &S0, sizeof S0), 0);
    return 0;
  });
}

}  // namespace

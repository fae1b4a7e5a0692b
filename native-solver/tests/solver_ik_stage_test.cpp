// The IK stage inside the frame: a stored model with nothing to do gives back the pipeline's pose
// through the write-back, a contact moves its joint to the world target, a disabled model or a
// frame without the retarget flag leaves the pose alone, and the floor compensation lowers foot
// contacts by the side's rules.
#include "solver_ik_stage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "plimo/testsupport/solver_motion.hpp"
#include "solver_fixture.hpp"
#include "solver_math.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;
namespace ts = plimo::testsupport;
using ns::testing::edit_records;
using ns::testing::read_records;

namespace {

struct FrameRun {
  uint32_t status = 0;
  SolverOutput out{};
  ns::IkStageRecord record{};
};

// One stand frame through an instance that stores the given model (or none).
FrameRun run(const SolverConfig& config, const IkModelBlock* model, uint32_t frame_flags = 20, double t_motion = 0.3) {
  FrameRun r;
  t::SolverPtr solver = t::make_solver(config);
  EXPECT_TRUE(solver);
  const SolverFrame f = ts::solver_frame_block(1, frame_flags);
  const HumanParams p = t::make_params(1);
  SolverOutput out;
  if (model != nullptr)
    EXPECT_EQ(solver_process_with_model(solver.get(), &f, &p, model, &out), 0u);
  else
    EXPECT_EQ(solver_process_basic(solver.get(), &f, &p, &out), 0u);
  const ts::Body23Frame b = ts::body23_frame(config, ts::Motion::walk, t_motion);
  r.status = ns::testing::solve_body23(solver.get(), 1, b.positions, b.quaternions, b.valid, 0, &r.out);
  r.record = read_records(solver.get(), [](const NativeSolver& n) { return n.ik_report_last; });
  return r;
}

double distance(const double* a, const double* b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

class IkStage : public ::testing::TestWithParam<bool> {
 protected:
  SolverConfig config() const {
    ts::SolverFigure fig;
    fig.turned = GetParam();
    return ts::solver_config(3, fig);
  }
};

TEST_P(IkStage, ModelWithNothingToDoKeepsThePipelinesPose) {
  const SolverConfig c = config();
  const FrameRun plain = run(c, nullptr);
  ASSERT_EQ(plain.status, 0u);
  const IkModelBlock m = t::make_model(1, c.jointCount, 1);
  const FrameRun ik = run(c, &m);
  ASSERT_EQ(ik.status, 0u);
  EXPECT_EQ(ik.record.version, 1u);
  EXPECT_EQ(ik.record.model_stored, 1u);
  EXPECT_EQ(ik.record.report.version, 1u);
  EXPECT_EQ(ik.record.report.status, 0u);
  for (uint32_t j = 0; j < c.jointCount; ++j) {
    EXPECT_LT(distance(plain.out.jointPositions[j], ik.out.jointPositions[j]), 1e-9) << j;
    for (int k = 0; k < 9; ++k) {
      EXPECT_NEAR(plain.out.jointWorldFrames[j][k], ik.out.jointWorldFrames[j][k], 1e-9) << j;
      EXPECT_NEAR(plain.out.jointLocalFrames[j][k], ik.out.jointLocalFrames[j][k], 1e-9) << j;
    }
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(plain.out.jointRecords[j].position[k], ik.out.jointRecords[j].position[k], 1e-11);
  }
}

TEST_P(IkStage, ContactMovesItsJointToTheWorldTarget) {
  const SolverConfig c = config();
  const FrameRun plain = run(c, nullptr);
  IkModelBlock m = t::make_model(1, c.jointCount, 1);
  m.model.maxIterations = 64;
  m.model.lengthScale = 10;
  m.model.maxTranslationStep = 5;
  int32_t ids[SOLVER_MAX_JOINTS], parents[SOLVER_MAX_JOINTS];
  ts::solver_layout(3, ids, parents);
  int hand = -1;
  for (uint32_t j = 0; j < c.jointCount; ++j)
    if (ids[j] == 26) hand = static_cast<int>(j);
  ASSERT_GE(hand, 0);
  m.model.contactCount = 1;
  IkContact& ct = m.model.contacts[0];
  ct.joint = hand;
  const double offset[3] = {3, -2, 1};
  std::memcpy(ct.point, offset, sizeof offset);
  ct.rotation[3] = 1;
  ct.positionWeight = 1;
  ct.positionTolerance = 1e-3;
  ct.angleTolerance = 1e-3;
  const FrameRun ik = run(c, &m);
  ASSERT_EQ(ik.status, 0u);
  EXPECT_EQ(ik.record.report.status, 0u);
  double goal[3];
  for (int k = 0; k < 3; ++k) goal[k] = plain.out.jointPositions[hand][k] + offset[k];
  EXPECT_LE(distance(ik.out.jointPositions[hand], goal), 1e-3 + 1e-9);
  EXPECT_LE(ik.record.report.contact_distance[0], 1e-3 + 1e-9);
  // Bones keep their lengths; records carry the positions in metres and the frames as quaternions.
  for (uint32_t j = 1; j < c.jointCount; ++j) {
    const int p = parents[j];
    EXPECT_NEAR(distance(ik.out.jointPositions[j], ik.out.jointPositions[p]),
                distance(plain.out.jointPositions[j], plain.out.jointPositions[p]), 1e-9);
    double W[9];
    ns::quat_to_mat3(W, ik.out.jointRecords[j].worldRotation);
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(W[k], ik.out.jointWorldFrames[j][k], 1e-12);
    EXPECT_NEAR(ik.out.jointRecords[j].position[0], ik.out.jointPositions[j][0] * 0.01, 1e-15);
  }
}

TEST_P(IkStage, DisabledModelOrFrameWithoutRetargetFlagLeavesThePose) {
  const SolverConfig c = config();
  const FrameRun plain = run(c, nullptr);
  IkModelBlock m = t::make_model(1, c.jointCount, 0);
  m.model.contactCount = 1;
  m.model.contacts[0].rotation[3] = 1;
  m.model.contacts[0].positionWeight = 1;
  m.model.contacts[0].positionTolerance = 1e-3;
  m.model.contacts[0].angleTolerance = 1e-3;
  m.model.contacts[0].point[0] = 20;
  const FrameRun off = run(c, &m);
  ASSERT_EQ(off.status, 0u);
  EXPECT_EQ(off.record.report.version, 1u);
  EXPECT_EQ(off.record.report.status, 3u);
  EXPECT_EQ(std::memcmp(off.out.jointRecords, plain.out.jointRecords, sizeof plain.out.jointRecords), 0);
  // Enabled, but the frame lacks bit 2.
  m.model.fullBodyMode = 1;
  const FrameRun plain16 = run(c, nullptr, 16);
  const FrameRun no_bit = run(c, &m, 16);
  ASSERT_EQ(no_bit.status, 0u);
  EXPECT_EQ(no_bit.record.report.status, 3u);
  EXPECT_EQ(std::memcmp(no_bit.out.jointRecords, plain16.out.jointRecords, sizeof plain16.out.jointRecords), 0);
}

INSTANTIATE_TEST_SUITE_P(Bases, IkStage, ::testing::Values(false, true));

// Foot contacts lowered onto the floor: selector, clamp at 0, cap and blend, by hand.
TEST(IkFloorCompensation, LowersByTheSidesRule) {
  const SolverConfig c = ts::solver_config(0);
  t::SolverPtr solver = t::make_solver(c);
  const SolverFrame f = ts::solver_frame_block(1);
  const HumanParams p = t::make_params(1);
  SolverOutput out;
  ASSERT_EQ(solver_process_basic(solver.get(), &f, &p, &out), 0u);
  const ts::Body23Frame b = ts::body23_frame(c, ts::Motion::stand, 0);
  ASSERT_EQ(ns::testing::solve_body23(solver.get(), 1, b.positions, b.quaternions, b.valid, 0, &out), 0u);
  struct Case {
    double ha, hb;
    int32_t selector;
    double cap, blend, raw, applied;
  };
  const Case cases[] = {
      {2, 5, 1, 10, 0.5, 5, 1},       // second point, lowered by the lower height, halved
      {2, 5, 0, 10, 1, 2, 2},         // first point
      {2, 5, 2, 10, 1, 0, 0},         // any other selector: nothing
      {-1, 3, 1, 10, 1, 3, 0},        // a point below the floor: no lowering
      {4, 6, 1, 1.5, 1, 6, 1.5},      // the cap
      {4, 6, 1, 1.5, 0.25, 6, 0.375}  // the cap, blended
  };
  for (const Case& k : cases) {
    edit_records(solver.get(), [&](NativeSolver& n) {
      const int foot = ns::layout_index_of(n, 34);
      IkModel m = t::make_model(1, n.joint_count, 1).model;
      m.contactCount = 2;
      for (int i = 0; i < 2; ++i) {
        IkContact& ct = m.contacts[i];
        ct.joint = foot;
        std::memcpy(ct.point, n.work_output.jointPositions[foot], sizeof ct.point);
        ns::mat3_to_quat_xyzw(ct.rotation, n.work_output.jointWorldFrames[foot]);
        ct.positionWeight = i == 0 ? 1 : 0;  // only weighted contacts move
      }
      const double y0 = m.contacts[0].point[1];
      ns::FloorData& fd = n.floor_data;
      fd = ns::FloorData{};
      fd.enabled = 1;
      fd.base_height = 1.0;
      // Reference points straight above or below the foot, in its frame.
      double Wt[9], up[3] = {0, 1, 0}, local[3];
      ns::mat3_transpose(Wt, n.work_output.jointWorldFrames[foot]);
      for (int e = 0; e < 2; ++e) {
        fd.points[e].joint = foot;
        const double h = (e == 0 ? k.ha : k.hb) + fd.base_height - y0;
        for (int a = 0; a < 3; ++a) up[a] = a == 1 ? h : 0;
        ns::mat3_mul_vec(local, Wt, up);
        std::memcpy(fd.points[e].offset, local, sizeof local);
      }
      fd.selector[0] = k.selector;
      fd.blend[0] = k.blend;
      fd.lowering_cap = k.cap;
      ns::ik_floor_compensation(n, m);
      EXPECT_NEAR(fd.raw_lowering[0], k.raw, 1e-9);
      EXPECT_NEAR(fd.applied_lowering[0], k.applied, 1e-9);
      EXPECT_NEAR(m.contacts[0].point[1], y0 - k.applied, 1e-9);
      EXPECT_EQ(m.contacts[1].point[1], y0);
      // The right side has no contact on its joint: its values stay.
      EXPECT_EQ(fd.applied_lowering[1], 0.0);
      fd = ns::FloorData{};
      return 0;
    });
  }
}

}  // namespace

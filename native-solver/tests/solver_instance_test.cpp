// A new instance: the joint layout the configuration's flags give, the hinge records taken from
// the bind pose and the performer's skeleton, and the IK model filled from the bind pose.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "solver_fixture.hpp"
#include "solver_math.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;
using ns::testing::read_records;

namespace {

struct Layout {
  uint32_t flags;
  std::vector<int32_t> ids;
  std::vector<int32_t> parents;
};

TEST(SolverInstance, JointLayoutFromFlags) {
  const Layout cases[] = {
      {0,
       {0, 1, 2, 11, 21, 22, 24, 25, 26, 27, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39},
       {-1, 0, 1, 2, 3, 2, 5, 6, 7, 2, 9, 10, 11, 0, 13, 14, 15, 0, 17, 18, 19}},
      {1,
       {0, 1, 2, 3, 11, 21, 22, 24, 25, 26, 27, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39},
       {-1, 0, 1, 2, 3, 4, 3, 6, 7, 8, 3, 10, 11, 12, 0, 14, 15, 16, 0, 18, 19, 20}},
      {15,
       {0, 1, 2, 3, 4, 11, 21, 22, 24, 25, 26, 27, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41},
       {-1, 0, 1, 2, 3, 4, 5, 4, 7, 8, 9, 4, 11, 12, 13, 0, 15, 16, 17, 0, 19, 20, 21, 18, 22}},
      {8,
       {0, 1, 2, 11, 21, 22, 24, 25, 26, 27, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 41},
       {-1, 0, 1, 2, 3, 2, 5, 6, 7, 2, 9, 10, 11, 0, 13, 14, 15, 0, 17, 18, 19, 20}},
  };
  for (const Layout& k : cases) {
    int32_t ids[25], parents[25];
    const uint32_t n = ns::joint_layout_from_flags(k.flags, ids, parents);
    ASSERT_EQ(n, k.ids.size()) << k.flags;
    EXPECT_EQ(std::vector<int32_t>(ids, ids + n), k.ids) << k.flags;
    EXPECT_EQ(std::vector<int32_t>(parents, parents + n), k.parents) << k.flags;
  }
  int32_t ids[25], parents[25];
  EXPECT_EQ(ns::joint_layout_from_flags(2, ids, parents), 0u);
  EXPECT_EQ(ns::joint_layout_from_flags(16, ids, parents), 0u);
}

// Layout indices of the left leg with flags 0: UpperLeg 13, LowerLeg 14, Foot 15, Toe 16.
TEST(SolverInstance, BindKneeHinge) {
  struct Case {
    const char* name;
    double foot[3];  // the foot's bind offset
    double toe[3];   // the toe's bind offset
    bool valid;
    double axis[3];
  };
  const Case cases[] = {
      {"straight leg: thigh x (foot - toe)", {0, 10, 0}, {0, 0, 10}, true, {-1, 0, 0}},
      {"straight leg, toe along the leg", {0, 10, 0}, {0, 10, 0}, false, {0, 0, 0}},
      {"fully folded", {0, -10, 0}, {0, 0, 10}, false, {0, 0, 0}},
      {"bent knee", {0, 0, 10}, {0, 0, 10}, true, {1, 0, 0}},
  };
  for (const Case& k : cases) {
    SolverConfig c = t::make_config(0);
    for (int i = 0; i < 3; ++i) {
      c.jointModel[15].bindOffset[i] = k.foot[i];
      c.jointModel[16].bindOffset[i] = k.toe[i];
    }
    const auto solver = t::make_solver(c);
    ASSERT_TRUE(solver) << k.name;
    read_records(solver.get(), [&](const NativeSolver& n) {
      const ns::LimbHingeRecord& h = n.hinge_records[0];
      EXPECT_EQ(h.valid, k.valid ? 1 : 0) << k.name;
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(h.axis[i], k.axis[i], 1e-15) << k.name;
      // The frames hold the bind frames of the thigh and the shin, also for an invalid record.
      EXPECT_EQ(h.frame_a[0], 1.0) << k.name;
      EXPECT_EQ(h.frame_b[8], 1.0) << k.name;
      return 0;
    });
  }
}

TEST(SolverInstance, SourceKneeAndElbowHinges) {
  SolverConfig c = t::make_config(0);
  // Left shin straight down, foot forward: the knee bends about -x.
  const double shin[3] = {0, -40, 0}, foot[3] = {0, 0, 10};
  for (int i = 0; i < 3; ++i) {
    c.slotVectors[3 * 16 + i] = shin[i];
    c.slotVectors[3 * 17 + i] = foot[i];
  }
  // Right forearm and hand collinear: the elbow falls back on the forearm x (Toe.L + Toe.R).
  for (int i = 0; i < 3; ++i) {
    c.slotVectors[3 * 13 + i] = i == 0 ? -25 : 0;
    c.slotVectors[3 * 14 + i] = i == 0 ? -8 : 0;
    c.slotVectors[3 * 18 + i] = i == 2 ? 6 : 0;
    c.slotVectors[3 * 22 + i] = i == 2 ? 6 : 0;
  }
  const auto solver = t::make_solver(c);
  ASSERT_TRUE(solver);
  read_records(solver.get(), [](const NativeSolver& n) {
    const ns::LimbHingeRecord& knee = n.hinge_records[2];
    EXPECT_EQ(knee.valid, 1);
    EXPECT_NEAR(knee.axis[0], -1.0, 1e-15);  // (0, -1, 0) x (0, 0, 1)
    const ns::LimbHingeRecord& elbow = n.hinge_records[5];
    EXPECT_EQ(elbow.valid, 1);
    EXPECT_NEAR(elbow.axis[1], 1.0, 1e-15);  // (-1, 0, 0) x (0, 0, 12) / 12
    EXPECT_EQ(elbow.frame_a[4], 1.0);
    return 0;
  });
}

TEST(SolverInstance, IkModelFilledFromTheBindPose) {
  SolverConfig c = t::make_config(0);
  // Joint 3 (Neck) turned a quarter about z against its parent; the root's bind basis turned too.
  const double quarter[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  for (int i = 0; i < 9; ++i) {
    c.jointModel[3].parentBindRotation[i] = quarter[i];
    c.jointModel[0].rootBindBasis[i] = quarter[i];
  }
  c.jointModel[3].bindOffset[0] = 4;
  const auto solver = t::make_solver(c);
  ASSERT_TRUE(solver);
  IkModel m = t::make_model(1, 21).model;
  m.rootPosition[1] = 9;
  m.maxIterations = 17;
  read_records(solver.get(), [&](const NativeSolver& n) {
    ns::ik_model_fill_pose_bind(n, m);
    return 0;
  });
  const double s = std::sqrt(0.5);
  EXPECT_EQ(m.parents[0], -1);
  EXPECT_EQ(m.parents[3], 2);
  EXPECT_EQ(m.offsets[3][0], 4.0);
  EXPECT_NEAR(m.restRotations[3][2], s, 1e-15);
  EXPECT_NEAR(m.restRotations[3][3], s, 1e-15);
  EXPECT_NEAR(m.restRotations[0][2], s, 1e-15);
  EXPECT_EQ(m.limits[3].referenceRotation[2], m.restRotations[3][2]);
  EXPECT_EQ(m.restRotations[4][3], 1.0);
  EXPECT_EQ(m.rootPosition[1], 0.0);
  EXPECT_EQ(m.maxIterations, 17u);  // everything else is kept
}

TEST(SolverInstance, NewInstanceDefaults) {
  const auto solver = t::make_solver(t::make_config(15));
  read_records(solver.get(), [](const NativeSolver& n) {
    EXPECT_EQ(n.joint_count, 25u);
    EXPECT_FALSE(n.primed || n.frame_stored || n.params_stored || n.model_stored());
    EXPECT_EQ(n.knee_controls[1], 0.35);
    EXPECT_EQ(n.knee_controls[2], 0.8);
    EXPECT_TRUE(std::isnan(n.partner_distances[0]));
    EXPECT_EQ(n.stored_params.version, 3u);
    EXPECT_EQ(n.stored_params.confidenceLow, 0.02);
    EXPECT_EQ(n.stored_params.limbDirections[2][2], 1.0);
    EXPECT_EQ(n.input_filter.next.hand_quat[1][3], 1.0);
    EXPECT_EQ(n.goldilocks_state_last.version, 4u);
    return 0;
  });
  // The mutex works from the start: a second thread's call waits for the first one's lock.
  std::mutex* m = &solver.get()->mutex;
  EXPECT_TRUE(m->try_lock());
  m->unlock();
}

}  // namespace

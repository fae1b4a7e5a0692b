// The full-body solve against KDL's Levenberg-Marquardt position solver on chains of 3 to 6 ball
// joints (three revolute axes each in KDL) with goals placed by forward kinematics: both reach every
// goal, ours within its contact tolerances, and KDL's forward kinematics of our answer agrees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainiksolverpos_lma.hpp>
#include <kdl/frames.hpp>
#include <kdl/jntarray.hpp>
#include <random>

#include "solver_ik.hpp"
#include "solver_ik_fixture.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;

namespace {

KDL::Rotation quat_rotation(const double q[4]) { return KDL::Rotation::Quaternion(q[0], q[1], q[2], q[3]); }

TEST(IkKdl, ChainsReachTheSameGoals) {
  std::mt19937_64 rng(1234);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int trial = 0; trial < 24; ++trial) {
    const uint32_t joints = 3 + static_cast<uint32_t>(trial % 4);
    IkModel m = t::ik_base_model(joints);
    m.maxRootOffset = 0;
    m.maxIterations = 128;
    KDL::Chain chain;
    for (uint32_t j = 0; j < joints; ++j) {
      if (j > 0)
        for (int k = 0; k < 3; ++k) m.offsets[j][k] = 6 * u(rng) + (k == 1 ? 8 : 0);
      chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::None),
                                    KDL::Frame(KDL::Vector(m.offsets[j][0], m.offsets[j][1], m.offsets[j][2]))));
      chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotX)));
      chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotY)));
      chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotZ)));
    }
    // The goal: FK of random joint rotations.
    ns::IkPose goal{};
    for (uint32_t j = 0; j < joints; ++j) {
      const double v[3] = {0.6 * u(rng), 0.6 * u(rng), 0.6 * u(rng)};
      ns::quat_from_rotvec(goal.local[j], v);
    }
    ns::ik_pose_update(m, goal);
    const uint32_t end = joints - 1;
    m.contactCount = 1;
    IkContact& c = m.contacts[0];
    c.joint = static_cast<int32_t>(end);
    std::memcpy(c.point, goal.world_pos[end], sizeof c.point);
    std::memcpy(c.rotation, goal.world_rot[end], sizeof c.rotation);
    c.positionWeight = 1;
    c.orientationWeight = 1;
    c.positionTolerance = 1e-3;
    c.angleTolerance = 1e-3;

    ns::IkReport r{};
    ASSERT_EQ(ns::ik_solve(&m, nullptr, &r, nullptr, nullptr, nullptr, nullptr, false, nullptr), 0u);
    EXPECT_EQ(r.all_satisfied, 1u) << trial;
    EXPECT_LE(r.contact_distance[0], 1e-3) << trial;
    EXPECT_LE(r.contact_angle[0], 1e-3) << trial;

    const KDL::Frame target(quat_rotation(goal.world_rot[end]),
                            KDL::Vector(goal.world_pos[end][0], goal.world_pos[end][1], goal.world_pos[end][2]));
    KDL::ChainIkSolverPos_LMA lma(chain, 1e-6, 2000);
    KDL::JntArray q0(chain.getNrOfJoints()), q(chain.getNrOfJoints());
    EXPECT_GE(lma.CartToJnt(q0, target, q), 0) << trial;
    KDL::ChainFkSolverPos_recursive fk(chain);
    KDL::Frame reached;
    ASSERT_GE(fk.JntToCart(q, reached), 0);
    EXPECT_LT((reached.p - target.p).Norm(), 1e-3) << trial;

    // KDL's forward kinematics of our joint rotations lands where our report says.
    KDL::JntArray ours(chain.getNrOfJoints());
    KDL::Frame mine;
    for (uint32_t j = 0; j < joints; ++j) {
      // RotX, then RotY, then RotZ along the chain compose to Rx(x) Ry(y) Rz(z).
      const KDL::Rotation R = quat_rotation(r.local[j]);
      const double y = std::asin(std::clamp(R(0, 2), -1.0, 1.0));
      const double x = std::atan2(-R(1, 2), R(2, 2));
      const double z = std::atan2(-R(0, 1), R(0, 0));
      ours(3 * j) = x;
      ours(3 * j + 1) = y;
      ours(3 * j + 2) = z;
    }
    ASSERT_GE(fk.JntToCart(ours, mine), 0);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(mine.p(k), r.world_pos[end][k], 1e-9) << trial;
  }
}

}  // namespace

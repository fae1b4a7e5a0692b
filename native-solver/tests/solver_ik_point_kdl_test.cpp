// The Jacobian of a point spec on a model's rest pose against KDL's ChainJntToJacSolver: each of our
// ball joints becomes three revolute axes in KDL (the limit frame's x, y and z after the parent's
// rotation), the root translation three prismatic ones, and a spec of weighted points on several
// joints the weighted sum of the chains that end at each point.
#include <gtest/gtest.h>

#include <cmath>
#include <kdl/chain.hpp>
#include <kdl/chainjnttojacsolver.hpp>
#include <kdl/frames.hpp>
#include <kdl/jacobian.hpp>
#include <kdl/jntarray.hpp>
#include <random>
#include <vector>

#include "solver_ik_entry.hpp"
#include "solver_ik_fixture.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;

namespace {

KDL::Rotation rot(const double q[4]) { return KDL::Rotation::Quaternion(q[0], q[1], q[2], q[3]); }

// The chain from the base to a point fixed in joint `last`'s frame.
KDL::Chain chain_to(const IkModel& m, uint32_t last, const double point[3]) {
  KDL::Chain c;
  c.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::TransX)));
  c.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::TransY)));
  c.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::TransZ)));
  const double* r = m.rootPosition;
  for (uint32_t j = 0; j <= last; ++j) {
    const JointLimit& l = m.limits[j];
    const KDL::Rotation F = rot(l.referenceRotation) * rot(l.frameB);
    const KDL::Vector offset =
        j == 0 ? KDL::Vector(r[0], r[1], r[2]) : KDL::Vector(m.offsets[j][0], m.offsets[j][1], m.offsets[j][2]);
    c.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::None), KDL::Frame(F, offset)));
    c.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotX)));
    c.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotY)));
    c.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotZ)));
    c.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::None), KDL::Frame(F.Inverse() * rot(m.restRotations[j]))));
  }
  c.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::None), KDL::Frame(KDL::Vector(point[0], point[1], point[2]))));
  return c;
}

TEST(IkPointKdl, ForwardEvalJacobianMatchesKdlAtTheRestPose) {
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int trial = 0; trial < 20; ++trial) {
    const uint32_t n = 2 + static_cast<uint32_t>(trial % 6);
    IkModel m = t::ik_base_model(n);
    for (uint32_t j = 0; j < n; ++j) {
      for (int k = 0; k < 3; ++k) m.offsets[j][k] = j == 0 ? 0.0 : 8 * u(rng);
      t::ik_random_quat(rng, m.restRotations[j]);
      t::ik_random_quat(rng, m.limits[j].referenceRotation);
      t::ik_random_quat(rng, m.limits[j].frameB);
    }
    for (double& v : m.rootPosition) v = 5 * u(rng);
    // Two weighted points, one on the last joint and one on an earlier one.
    ns::IkPointSpec spec{};
    for (int32_t& j : spec.joints) j = -2;
    spec.frame_joint = -2;
    const uint32_t joints[2] = {n - 1, static_cast<uint32_t>(trial) % n};
    const double weights[2] = {0.7, 0.3};
    for (int k = 0; k < 2; ++k) {
      spec.joints[k] = static_cast<int32_t>(joints[k]);
      spec.weights[k] = weights[k];
      for (double& v : spec.points[k]) v = 4 * u(rng);
    }
    const int cols = 3 * static_cast<int>(n) + 3;
    double point[3];
    std::vector<double> J(3 * cols);
    ASSERT_EQ(ns::ik_forward_eval(&m, &spec, point, J.data()), 0u);
    std::vector<double> K(3 * cols, 0.0);
    double expected[3] = {0, 0, 0};
    for (int k = 0; k < 2; ++k) {
      const KDL::Chain c = chain_to(m, joints[k], spec.points[k]);
      KDL::JntArray q(c.getNrOfJoints());
      KDL::Jacobian jac(c.getNrOfJoints());
      KDL::ChainJntToJacSolver solver(c);
      ASSERT_GE(solver.JntToJac(q, jac), 0);
      // KDL's columns: the root translation, then three axes per joint up to this point's joint.
      for (int r = 0; r < 3; ++r) {
        for (int a = 0; a < 3; ++a) K[r * cols + 3 * static_cast<int>(n) + a] += weights[k] * jac(r, a);
        for (uint32_t j = 0; j <= joints[k]; ++j)
          for (int a = 0; a < 3; ++a) K[r * cols + 3 * static_cast<int>(j) + a] += weights[k] * jac(r, 3 + 3 * j + a);
      }
      // The forward kinematics of the same chain gives the point.
      KDL::Frame tip = KDL::Frame::Identity();
      for (const KDL::Segment& s : c.segments) tip = tip * s.pose(0.0);
      for (int r = 0; r < 3; ++r) expected[r] += weights[k] * tip.p(r);
    }
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(point[r], expected[r], 1e-9) << trial;
    for (int i = 0; i < 3 * cols; ++i) EXPECT_NEAR(J[i], K[i], 1e-9) << trial << " entry " << i;
  }
}

}  // namespace

// The bone frames against KDL: the character's tree rebuilt from the configuration's bind records
// and offsets and the output's local frames; KDL's forward kinematics must give the output's
// joint positions, world frames and joint records.
#include <gtest/gtest.h>

#include <cmath>
#include <kdl/frames.hpp>
#include <kdl/jntarray.hpp>
#include <kdl/tree.hpp>
#include <kdl/treefksolverpos_recursive.hpp>
#include <string>

#include "plimo/testsupport/solver_motion.hpp"
#include "solver_fixture.hpp"
#include "solver_math.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace ts = plimo::testsupport;

namespace {

KDL::Rotation rotation(const double* m) { return KDL::Rotation(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]); }

std::string joint_name(uint32_t j) { return "joint" + std::to_string(j); }

void check_against_kdl(const SolverConfig& c, const SolverOutput& out, const std::string& what) {
  int32_t ids[SOLVER_MAX_JOINTS], parents[SOLVER_MAX_JOINTS];
  ts::solver_layout(c.layoutFlags, ids, parents);
  KDL::Tree tree("world");
  for (uint32_t j = 0; j < c.jointCount; ++j) {
    const JointBindRecord& r = c.jointModel[j];
    double t[9], m[9];
    // The root's world frame is root_bind * bind * local; a child's parent_bind * bind * local
    // relative to its parent, at its bind offset.
    ns::mat3_mul(t, parents[j] < 0 ? r.rootBindBasis : r.parentBindRotation, r.bindRotation);
    ns::mat3_mul(m, t, out.jointLocalFrames[j]);
    const double* p = parents[j] < 0 ? out.jointPositions[0] : r.bindOffset;
    // A turning joint held at 0 (KDL's solver reads one value per segment).
    const KDL::Segment seg(joint_name(j), KDL::Joint(KDL::Joint::RotZ),
                           KDL::Frame(rotation(m), KDL::Vector(p[0], p[1], p[2])));
    ASSERT_TRUE(tree.addSegment(seg, parents[j] < 0 ? "world" : joint_name(parents[j])));
  }
  KDL::TreeFkSolverPos_recursive fk(tree);
  KDL::JntArray q(tree.getNrOfJoints());
  q.data.setZero();
  for (uint32_t j = 0; j < c.jointCount; ++j) {
    KDL::Frame f;
    ASSERT_GE(fk.JntToCart(q, f, joint_name(j)), 0);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(f.p(i), out.jointPositions[j][i], 1e-9) << what << " joint " << j;
      EXPECT_NEAR(f.p(i) * 0.01, out.jointRecords[j].position[i], 1e-11) << what << " joint " << j;
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(f.M(i, k), out.jointWorldFrames[j][3 * i + k], 1e-9) << what << " joint " << j;
    }
    // The joint record's world quaternion is KDL's, up to its sign.
    double x, y, z, w;
    f.M.GetQuaternion(x, y, z, w);
    const double* rq = out.jointRecords[j].worldRotation;
    const double dot = x * rq[0] + y * rq[1] + z * rq[2] + w * rq[3];
    EXPECT_NEAR(std::fabs(dot), 1.0, 1e-9) << what << " joint " << j;
  }
}

TEST(SolverKdl, ForwardKinematicsMatchesTheBoneFrames) {
  for (uint32_t layout = 0; layout < 16; ++layout) {
    if ((layout & 2u) && !(layout & 1u)) continue;
    for (bool turned : {false, true}) {
      const SolverConfig c = ts::solver_config(layout, {100, 95, 0.25 + 0.17 * layout, turned});
      const auto solver = ns::test::make_solver(c);
      ASSERT_TRUE(solver) << layout;
      const SolverFrame f = ts::solver_frame_block(1, layout % 2 ? 21 : 22);
      const HumanParams p = ns::test::make_params(1);
      SolverOutput out{};
      ASSERT_EQ(solver_process_basic(solver.get(), &f, &p, &out), 0u);
      uint64_t seq = 0;
      for (ts::Motion m :
           {ts::Motion::stand, ts::Motion::walk, ts::Motion::kneel, ts::Motion::reach, ts::Motion::arms_crossed}) {
        for (const ts::Body23Frame& b : ts::body23_motion(c, m, 4, 10.0, 0.15)) {
          ASSERT_EQ(ns::testing::solve_body23(solver.get(), ++seq, b.positions, b.quaternions, b.valid, 0, &out), 0u);
          check_against_kdl(c, out, std::to_string(layout) + (turned ? " turned " : " ") + ts::motion_name(m));
        }
      }
    }
  }
}

}  // namespace

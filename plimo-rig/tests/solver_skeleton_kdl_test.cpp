// The solver skeleton's rest pose and forward kinematics against KDL's tree forward kinematics:
// each joint a segment with its local rotation and its offset from the parent (on a revolute
// joint held at 0, since KDL's solver wants a joint value per segment), on the test characters
// and the performers' source skeletons, with random local rotations.
#include <gtest/gtest.h>

#include <kdl/frames.hpp>
#include <kdl/jntarray.hpp>
#include <kdl/tree.hpp>
#include <kdl/treefksolverpos_recursive.hpp>
#include <random>
#include <string>
#include <vector>

#include "plimo/rig/calibration_input.hpp"
#include "plimo/rig/solver_skeleton.hpp"
#include "rig_fixture.hpp"
#include "solver_fixture.hpp"

namespace plimo::rig {
namespace {

// Three normal draws form a rotation vector: its direction is the axis, evenly spread over the
// sphere, and its length is the angle. The braces fix the draws' order from left to right, so a
// seed gives the same sequence of vectors.
Mat3 random_rotation(std::mt19937& rng) {
  std::normal_distribution<double> n(0, 1);
  Vec3 v = {n(rng), n(rng), n(rng)};
  return mat3_from_rotvec(v);
}

void check_against_kdl(const SolverSkeleton& s, const std::vector<JointPose>& poses, const std::string& what) {
  KDL::Tree tree("base");
  const auto name = [](std::size_t i) { return "j" + std::to_string(i); };
  // Walks the skeleton's own order because KDL refuses a segment whose parent is not yet in the
  // tree. Plain index order would fail for the reversed performer, where children come first.
  for (std::size_t i : s.order) {
    const JointPose& p = poses[i];
    const Mat3& l = p.local_rotation;
    // KDL takes the nine numbers row by row, which is also how Mat3 is stored.
    const KDL::Rotation r(l[0], l[1], l[2], l[3], l[4], l[5], l[6], l[7], l[8]);
    const std::int32_t parent = s.parents[i];
    // The root hangs from "base" at its posed position, since the rest pose places it by hip
    // height and not by its stored offset. The other joints use their offset from the parent.
    const Vec3 t = parent < 0 ? p.position : s.offsets[i];
    const KDL::Segment seg(name(i), KDL::Joint(KDL::Joint::RotZ), KDL::Frame(r, KDL::Vector(t[0], t[1], t[2])));
    ASSERT_TRUE(tree.addSegment(seg, parent < 0 ? "base" : name(static_cast<std::size_t>(parent)))) << what;
  }
  KDL::TreeFkSolverPos_recursive fk(tree);
  // KDL sets a new JntArray to zero, so each RotZ joint contributes no turn of its own.
  const KDL::JntArray q(tree.getNrOfJoints());
  for (std::size_t i = 0; i < poses.size(); ++i) {
    KDL::Frame f;
    ASSERT_GE(fk.JntToCart(q, f, name(i)), 0) << what;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(poses[i].position[static_cast<std::size_t>(k)], f.p[k], 1e-9) << what << i;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(poses[i].global_rotation[static_cast<std::size_t>(r * 3 + c)], f.M(r, c), 1e-12) << what << i;
      }
    }
  }
}

TEST(SolverSkeletonKdl, ForwardKinematicsAgrees) {
  std::mt19937 rng(41);
  std::vector<std::pair<std::string, SolverSkeleton>> skeletons;
  for (const auto& scheme : test::kSchemes) {
    // The same flag fills both switches, so each scheme gives two skeletons, one with both options
    // off and one with both on.
    for (bool spine2 : {false, true}) {
      const auto setup = test::character_setup(scheme.name, spine2, spine2);
      ASSERT_TRUE(setup) << scheme.name;
      auto s = rig_skeleton_copy(*setup);
      ASSERT_TRUE(s) << s.error();
      skeletons.emplace_back(std::string(scheme.name), std::move(*s));
    }
  }
  for (double k : {0.8, 1.2}) {
    auto src = rig_source_from_body23(test::performer_offsets(k), std::nullopt);
    ASSERT_TRUE(src);
    skeletons.emplace_back("performer", src->skeleton);
  }
  // The same joints listed children first: the order, not the index, decides.
  {
    auto src = *rig_source_from_body23(test::performer_offsets(1.0), std::nullopt);
    std::vector<std::uint64_t> ids(src.skeleton.ids.rbegin(), src.skeleton.ids.rend());
    std::vector<Vec3> offsets(src.skeleton.offsets.rbegin(), src.skeleton.offsets.rend());
    std::vector<std::int32_t> parents;
    const auto n = static_cast<std::int32_t>(ids.size());
    for (auto it = src.skeleton.parents.rbegin(); it != src.skeleton.parents.rend(); ++it) {
      // Reversing the list moves index i to n - 1 - i, so parent links need the same mapping. With
      // n = 23, parent 0 becomes 22 and parent 5 becomes 17. The root's -1 is not an index and
      // stays as it is.
      parents.push_back(*it < 0 ? -1 : n - 1 - *it);
    }
    auto reversed = solver_skeleton_from_parts(ids, parents, offsets);
    ASSERT_TRUE(reversed);
    skeletons.emplace_back("reversed performer", std::move(*reversed));
  }
  for (const auto& [what, s] : skeletons) {
    auto poses = solver_skeleton_rest_pose(s, 93.5);
    ASSERT_TRUE(poses) << what;
    check_against_kdl(s, *poses, what + " rest ");
    for (int trial = 0; trial < 5; ++trial) {
      // Only the local rotations change. solver_skeleton_forward must then refresh global
      // rotations and positions before the comparison, as KDL computes its result from the new
      // local ones.
      for (auto& p : *poses) p.local_rotation = random_rotation(rng);
      solver_skeleton_forward(s, *poses);
      check_against_kdl(s, *poses, what + " turned ");
    }
  }
}

}  // namespace
}  // namespace plimo::rig

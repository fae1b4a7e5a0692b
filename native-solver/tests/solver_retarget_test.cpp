// The body retarget stage and its helpers: rotation operations, the reaching chain, hip pull, the
// roll guard, the stage's checks and flags, and invariants over generated motion for every layout.
#include "solver_retarget.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

#include "plimo/testsupport/solver_motion.hpp"
#include "solver_fixture.hpp"
#include "solver_math.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace ts = plimo::testsupport;

namespace {

constexpr double kPi = std::numbers::pi;

double dist(const double* a, const double* b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}
double norm(const double* a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }
// The result is the worst single element, not a norm, so a limit such as 1e-12 holds for each of
// the n numbers on its own.
double max_diff(const double* a, const double* b, int n) {
  double m = 0;
  for (int i = 0; i < n; ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}
// The axis may have any length but zero, because it is divided by its norm first: (0.3, 0.4, 0.5)
// has length of about 0.707 and is scaled up to 1. The angle is in radians.
void axis_angle(double* m, double x, double y, double z, double a) {
  const double n = std::sqrt(x * x + y * y + z * z);
  const double v[3] = {x / n, y / n, z / n};
  ns::mat3_from_axis_angle(m, v, a);
}

// One call of the stage built from a configuration and a generated pose (solver axes).
struct StageData {
  SolverConfig c{};
  SolverFrame f{};
  int32_t ids[SOLVER_MAX_JOINTS] = {};
  int32_t parents[SOLVER_MAX_JOINTS] = {};
  // 23 source joints times 9 numbers; the row-major matrix of joint k starts at 9 * k.
  double rotations[207] = {};
  double root[3] = {};
  SolverOutput out{};

  // The returned input holds pointers into this object, not copies. The StageData must stay alive
  // and in place while the input is used, and a later edit of its arrays shows through the input.
  ns::RetargetInput input() const {
    ns::RetargetInput in;
    in.joint_count = c.jointCount;
    in.joint_ids = ids;
    in.parents = parents;
    in.character_offsets = c.jointOffsets;
    in.source_offsets = c.slotVectors;
    // Either of the layout bits 4 and 8 makes the performer's toe ends available; without both,
    // the calibration pointer for them stays null.
    in.source_toe_ends = (c.layoutFlags & 12u) != 0;
    in.calibration = c.calibrationValues;
    in.toe_end_calibration = in.source_toe_ends ? c.toeEndCalibration : nullptr;
    in.source_hip_height = c.sourceHipHeight;
    in.character_hip_height = c.characterHipHeight;
    in.root = root;
    in.rotations = rotations;
    in.channels = f.channelValues;
    in.effector_offsets = f.targetPositions;
    in.flags = f.frameFlags;
    in.stable_hip_threshold = f.stableHipThreshold;
    in.hip_level_cm = f.hipLevelCm;
    // Null stands for no offsets, which the stage accepts as long as frame flag 8 is clear.
    in.rotation_offsets = f.rotationsPresent ? f.targetRotations : nullptr;
    in.basis = c.jointFrames;
    in.aim_offsets = c.modelOffsets;
    return in;
  }
  ns::RetargetOutput outputs() {
    return {out.solvedJoints, out.sourcePoseRecords, out.limbEndTargets, out.carriedValues};
  }
  // Returns the stage's status: 0 for a solved pose, 1 for refused input, 2 for a result out of
  // range. The input is built anew on each call, so edits made to the fields just before it count.
  uint32_t run() {
    const ns::RetargetInput in = input();
    return ns::body_retarget(in, outputs());
  }
  // Gives -1 for an id that the layout does not have, so the result must be an id known to be
  // present before it indexes an array.
  int slot(int32_t id) const {
    for (uint32_t j = 0; j < c.jointCount; ++j)
      if (ids[j] == id) return static_cast<int>(j);
    return -1;
  }
};

// Configuration, frame block, joint tables and pose come from the same layout and figure, so they
// fit together; a test then spoils or replaces single fields before it calls run().
StageData make_stage(uint32_t layout, uint32_t flags, ts::Motion m = ts::Motion::walk, double t = 0.3,
                     const ts::SolverFigure& fig = {}) {
  StageData d;
  d.c = ts::solver_config(layout, fig);
  d.f = ts::solver_frame_block(1, flags);
  ts::solver_layout(layout, d.ids, d.parents);
  double r[23][9], root[3];
  ts::motion_pose(m, t, r, root, fig.performer_hip_cm);
  for (int k = 0; k < 23; ++k) std::memcpy(&d.rotations[9 * k], r[k], sizeof r[k]);
  // The pose is generated at the performer's hip height and the figure's scale is put on the root
  // afterwards: at scale 3 a root height of 100 becomes 300. Rotations carry no length and stay as
  // they are.
  for (int i = 0; i < 3; ++i) d.root[i] = root[i] * fig.scale;
  return d;
}

TEST(RetargetHelpers, AxisAngleSlerpArcAndReorthonormalise) {
  double m[9];
  axis_angle(m, 1, 0, 0, -kPi / 2);
  // Fixes the handedness and the storage order. For -90 degrees about x the cosine is 0 and the
  // sine -1, so the rows are (1, 0, 0), (0, 0, 1) and (0, -1, 0); a transposed or column-major
  // result would swap the signs of elements 5 and 7.
  const double expect[9] = {1, 0, 0, 0, 0, 1, 0, -1, 0};
  EXPECT_LT(max_diff(m, expect, 9), 1e-15);
  double a[9], b[9], i9[9], out[9];
  ns::mat3_identity(i9);
  axis_angle(a, 0.3, 0.4, 0.5, 0.7);
  axis_angle(b, -0.2, 1, 0.1, 1.9);
  ns::mat3_slerp(out, a, b, 0);
  EXPECT_LT(max_diff(out, a, 9), 1e-12);
  ns::mat3_slerp(out, a, b, 1);
  EXPECT_LT(max_diff(out, b, 9), 1e-12);
  // Two equal rotations have a relative angle of zero, where the usual sine quotient would be 0 /
  // 0; the result must still be the input.
  ns::mat3_slerp(out, a, a, 0.4);
  EXPECT_LT(max_diff(out, a, 9), 1e-15);
  // A direction onto its own negative gives the identity, not a half turn.
  const double u[3] = {0, 2, 0}, v[3] = {0, -3, 0}, zero[3] = {0, 0, 0};
  ns::arc_rotation(out, u, v, 1e-6);
  EXPECT_LT(max_diff(out, i9, 9), 1e-15);
  // A zero vector has no direction to turn onto, so the result falls back to the identity.
  ns::arc_rotation(out, u, zero, 1e-6);
  EXPECT_LT(max_diff(out, i9, 9), 1e-15);
  // This vector is about 1e-8 radians off the y axis, inside the eps of 1e-6, so it counts as
  // parallel. The tight 1e-15 limit shows that the tiny turn is dropped and not just small.
  const double w[3] = {1e-8, 1, 0};
  ns::arc_rotation(out, u, w, 1e-6);
  EXPECT_LT(max_diff(out, i9, 9), 1e-15);
  // A matrix that is already orthonormal must come back with the same bits, so that repeated calls
  // do not let a pose drift; hence the memcmp against a freshly built copy.
  ns::mat3_reorthonormalize(a);
  double a2[9];
  axis_angle(a2, 0.3, 0.4, 0.5, 0.7);
  EXPECT_EQ(std::memcmp(a, a2, sizeof a), 0);
  // The first row is 1.0001 long, far outside the 1e-12 that rotation_check is asked for below, so
  // the matrix has to be really repaired to pass.
  double bent[9] = {1.0001, 0, 0, 0, 1, 0, 0, 0, 1};
  ns::mat3_reorthonormalize(bent);
  EXPECT_TRUE(ns::rotation_check(bent, 1e-12));
  // The arguments are the result, the rotation Q and the basis C. With C the identity, Q comes
  // back; with Q the identity, C times its transpose cancels to the identity.
  ns::rotation_in_basis(out, a, i9);
  EXPECT_LT(max_diff(out, a, 9), 1e-12);
  ns::rotation_in_basis(out, i9, a);
  EXPECT_LT(max_diff(out, i9, 9), 1e-15);
  // Nearly parallel unit vectors turn by slightly less than their angle.
  const double p[3] = {1, 0, 0}, q[3] = {std::cos(1e-5), std::sin(1e-5), 0};
  ns::arc_rotation_quat(out, p, q);
  // For a turn about z, element 3 is the sine and element 0 the cosine, so atan2 of the two reads
  // the angle back.
  EXPECT_LT(std::atan2(out[3], out[0]), 1e-5);
  EXPECT_GT(std::atan2(out[3], out[0]), 0.0);
}

TEST(RetargetHelpers, SkeletonWithZeroOffsetsSitsAtTheRootHeight) {
  ns::RetargetSkeleton sk;
  const int32_t ids[3] = {0, 1, 2}, parents[3] = {-1, 0, 1};
  const double offsets[9] = {};
  // The arguments before the count are the offsets from each joint's parent and the root's height.
  // A parent of -1 marks the root.
  ns::retarget_skeleton_build(sk, ids, parents, offsets, 42.0, 3);
  for (int j = 0; j < 3; ++j) {
    EXPECT_EQ(sk.joints[j].pos[1], 42.0);
    EXPECT_EQ(sk.joints[j].pos[0], 0.0);
  }
  EXPECT_EQ(sk.slot_of_id[2], 2);
  // Ids that the skeleton lacks map to -1.
  EXPECT_EQ(sk.slot_of_id[3], -1);
}

// Hips -> UpperLeg -> LowerLeg -> Foot, reach 80 below the upper leg.
struct Leg {
  ns::RetargetSkeleton sk;
  int32_t ids[4] = {0, 32, 33, 34};
  int32_t parents[4] = {-1, 0, 1, 2};
  double offsets[12] = {0, 0, 0, 10, -5, 0, 0, -40, 0, 0, -40, 0};
  // The knee starts bent: a straight chain cannot bend by reaching alone.
  Leg() {
    // With the root at height 100 the upper leg sits at (10, 95, 0), and each of the two bones
    // below it is 40 long.
    ns::retarget_skeleton_build(sk, ids, parents, offsets, 100.0, 4);
    axis_angle(sk.joints[2].local, 1, 0, 0, 0.6);
    // Setting a local rotation does not move the joints; this pass brings positions and world
    // rotations into line with the bent knee.
    ns::retarget_skeleton_forward(sk);
  }
  // Points into the skeleton. chain_reach takes its target from the end joint's position, so a
  // test writes the target here first, and after the call reads the reached position from the same
  // place.
  double* foot() { return sk.joints[3].pos; }
  // Copies the position, since a shift of the base moves the upper leg and a pointer would then
  // show the new place.
  void p1(double out[3]) {
    for (int i = 0; i < 3; ++i) out[i] = sk.joints[1].pos[i];
  }
};

TEST(ChainReach, ReachableTargetIsMetAndTheBaseStays) {
  Leg leg;
  double p1[3];
  leg.p1(p1);
  // The target is sqrt(400 + 2500 + 625), about 59.4, from the upper leg and so within the reach
  // of 80. Shifting is allowed in the call, yet the base must not move because nothing is out of
  // reach.
  const double target[3] = {p1[0] + 20, p1[1] - 50, p1[2] + 25};
  std::memcpy(leg.foot(), target, sizeof target);
  ns::chain_reach(leg.sk, 0, 34, false, true, 2.0);
  EXPECT_LT(dist(leg.foot(), target), 0.001);
  EXPECT_EQ(leg.sk.joints[0].pos[1], 100.0);
  EXPECT_NEAR(dist(leg.sk.joints[2].pos, leg.sk.joints[1].pos), 40.0, 1e-9);
}

// The threshold is a ratio of target distance to reach. At 1.1 times the reach with a threshold of
// 1.2 the base moves to help; at 1.3, or with a threshold of 0, the base stays and the target is
// pulled in instead.
TEST(ChainReach, FarTargetIsClampedOrShiftsTheBase) {
  struct Case {
    double factor, threshold;
    bool shifts;
  };
  for (const Case& k : {Case{1.5, 0.0, false}, Case{1.1, 1.2, true}, Case{1.3, 1.2, false}}) {
    Leg leg;
    double p1[3];
    leg.p1(p1);
    // The direction has length 1, so the factor alone sets the distance: 1.1 puts the target 88
    // from the upper leg.
    const double dir[3] = {0.6, -0.8, 0};
    double target[3];
    for (int i = 0; i < 3; ++i) target[i] = p1[i] + dir[i] * 80 * k.factor;
    std::memcpy(leg.foot(), target, sizeof target);
    ns::chain_reach(leg.sk, 0, 34, false, true, k.threshold);
    double np1[3];
    leg.p1(np1);
    // Reaching converges slowly this close to full stretch: the passes end at their limit of
    // 201 a few hundredths of a millimetre short.
    if (k.shifts) {
      // The chain is stretched to 0.998 of its reach, here 79.84, which leaves the knee a slight
      // bend. For the target at 88 the base therefore comes about 8.16 closer.
      EXPECT_NEAR(dist(target, np1), 0.998 * 80, 1e-9) << k.factor;
      EXPECT_LT(dist(leg.foot(), target), 0.01);
    } else {
      EXPECT_EQ(leg.sk.joints[0].pos[0], 0.0);
      double clamped[3];
      // Clamping keeps the direction from the unmoved upper leg and shortens the distance to
      // 79.84.
      for (int i = 0; i < 3; ++i) clamped[i] = p1[i] + dir[i] * 0.998 * 80;
      EXPECT_LT(dist(leg.foot(), clamped), 0.01) << k.factor;
    }
  }
}

TEST(ChainReach, ThreeJointsAimTheMiddleBoneAtTheTarget) {
  ns::RetargetSkeleton sk;
  const int32_t ids[3] = {22, 24, 25}, parents[3] = {-1, 0, 1};
  const double offsets[9] = {0, 0, 0, 13, 0, 0, 28, 0, 0};
  ns::retarget_skeleton_build(sk, ids, parents, offsets, 100.0, 3);
  // Seen from the middle joint at (13, 100, 0) the target is (5, 100, 7) away, about 100 long
  // against a bone of 28. It cannot be met, so the test checks the direction alone.
  const double target[3] = {13 + 5, 100 + 100, 7};
  std::memcpy(sk.joints[2].pos, target, sizeof target);
  ns::chain_reach(sk, 22, 25, false, false, 0);
  // Rebuilding the positions from the local rotations shows that the aim is stored in the
  // rotations and survives the next forward pass.
  ns::retarget_skeleton_forward(sk);
  double bone[3], want[3];
  for (int i = 0; i < 3; ++i) {
    bone[i] = sk.joints[2].pos[i] - sk.joints[1].pos[i];
    want[i] = target[i] - sk.joints[1].pos[i];
  }
  // The cosine between bone and wanted direction; 1 means that they are parallel and point the
  // same way.
  const double c = (bone[0] * want[0] + bone[1] * want[1] + bone[2] * want[2]) / norm(bone) / norm(want);
  EXPECT_NEAR(c, 1.0, 1e-12);
}

TEST(ChainReach, HingeConstraintKeepsHingeRotationsAndStopsWithinItsPasses) {
  ns::JointBasis basis;
  ns::mat3_identity(basis.in_basis);
  ns::mat3_identity(basis.pre_rotation);
  ns::mat3_identity(basis.axis_basis);
  double m[9], out[9];
  axis_angle(m, 0.2, 0.9, 0.3, 0.8);
  // Kind 0 is no hinge: the rotation must pass through bit for bit.
  ns::hinge_constrain(out, m, 0, basis);
  EXPECT_EQ(std::memcmp(out, m, sizeof m), 0);
  axis_angle(m, 1, 0, 0, 0.7);  // a knee's hinge is the x axis of its basis
  ns::hinge_constrain(out, m, 2, basis);
  EXPECT_LT(max_diff(out, m, 9), 1e-12);
  axis_angle(m, 0, 1, 0, 0.7);  // an elbow's the y axis
  ns::hinge_constrain(out, m, 1, basis);
  EXPECT_LT(max_diff(out, m, 9), 1e-12);
  // An unreachable target under hinges still ends finite.
  Leg leg;
  // The distance from the upper leg at (10, 95, 0) is sqrt(900 + 7225 + 1600), about 98.6, against
  // a reach of 80, and shifting is off.
  const double target[3] = {40, 10, 40};
  std::memcpy(leg.foot(), target, sizeof target);
  ns::chain_reach(leg.sk, 0, 34, true, false, 0);
  for (int j = 0; j < 4; ++j) EXPECT_TRUE(ns::check_finite_1e8(leg.sk.joints[j].pos, 3));
}

// A kept solve answers only the very same input: any one change (a joint, the target, the knee's
// basis, the hinge lock, the shift or its threshold) is solved anew, to the bit
// what a skeleton without the memo gives.
TEST(ChainReach, TheMemoAnswersOnlyTheSameInput) {
  struct Case {
    const char* what;
    // Edits the input of the second solve after the first one has filled the memo. Skeleton, basis
    // and the three call arguments are passed by reference, so a case can touch one of them and
    // leave the rest equal.
    void (*change)(Leg& leg, ns::JointBasis* basis, bool& lock, bool& shift, double& threshold);
  };
  const Case cases[] = {
      {"nothing", [](Leg&, ns::JointBasis*, bool&, bool&, double&) {}},
      {"the target by one step of the last bit",
       [](Leg& leg, ns::JointBasis*, bool&, bool&, double&) { leg.foot()[0] = std::nextafter(leg.foot()[0], 1e9); }},
      {"the knee's rotation",
       [](Leg& leg, ns::JointBasis*, bool&, bool&, double&) {
         // The smallest possible change of a double, so a comparison with any tolerance would
         // wrongly answer from the memo.
         leg.sk.joints[2].local[1] = std::nextafter(leg.sk.joints[2].local[1], 1.0);
       }},
      {"a bone's length", [](Leg& leg, ns::JointBasis*, bool&, bool&, double&) { leg.sk.joints[2].offset[1] -= 1e-9; }},
      {"the knee's basis",
       [](Leg&, ns::JointBasis* basis, bool&, bool&, double&) { axis_angle(basis[2].axis_basis, 0, 1, 0, 0.1); }},
      {"the hinge lock", [](Leg&, ns::JointBasis*, bool& lock, bool&, double&) { lock = !lock; }},
      {"the shift", [](Leg&, ns::JointBasis*, bool&, bool& shift, double&) { shift = !shift; }},
      {"the threshold", [](Leg&, ns::JointBasis*, bool&, bool&, double& threshold) { threshold = 1.25; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ns::ChainMemo memo;
    ns::JointBasis basis[4];
    for (auto& b : basis) {
      ns::mat3_identity(b.in_basis);
      ns::mat3_identity(b.pre_rotation);
      ns::mat3_identity(b.axis_basis);
    }
    // Beyond full stretch, so the shift and its threshold count.
    Leg first;
    double p1[3];
    first.p1(p1);
    for (int i = 0; i < 3; ++i) first.foot()[i] = p1[i] + (i == 0 ? 0.6 : (i == 1 ? -0.8 : 0.0)) * 80 * 1.1;
    // The skeleton refers to this array, so a case that edits the basis later reaches the copies
    // of the skeleton as well.
    first.sk.basis = basis;
    first.sk.memo = &memo;
    // Copied after basis and memo are set but before the first solve, since that solve overwrites
    // the skeleton in place. The copy still holds the unsolved input.
    Leg again = first;
    bool lock = true, shift = true;
    // The target is at 1.1 times the reach, so a threshold of 1.2 lets the base shift. The case
    // that raises it to 1.25 takes the same branch, and yet must count as a different input.
    double threshold = 1.2;
    ns::chain_reach(first.sk, 0, 34, lock, shift, threshold);
    k.change(again, basis, lock, shift, threshold);
    // The same changed input without a memo gives the reference result to compare with.
    Leg plain = again;
    plain.sk.memo = nullptr;
    const uint64_t before = memo.answered;
    ns::chain_reach(again.sk, 0, 34, lock, shift, threshold);
    ns::chain_reach(plain.sk, 0, 34, lock, shift, threshold);
    // The counter grows by one when the memo answers. Checking it apart from the pose matters,
    // because a wrong answer could still happen to look right and a needless solve would not show
    // in the pose.
    EXPECT_EQ(memo.answered - before, std::string(k.what) == "nothing" ? 1u : 0u);
    EXPECT_EQ(std::memcmp(again.sk.joints, plain.sk.joints, sizeof(ns::RetargetJoint) * 4), 0);
  }
}

TEST(RollGuard, FlipsOnlyTheWrongBendAndMovesNoJoint) {
  struct Case {
    bool arm;
    double sign, angle;
    bool flips;
  };
  // A leg bends about x and an arm about y. With sign 1 the leg flips at -0.5 and stays at 0.5 and
  // at exactly 0; for the arm, sign -1 turns a bend of 0.5 into the wrong one.
  for (const Case& k : {Case{false, 1, -0.5, true}, Case{false, 1, 0.5, false}, Case{false, 1, 0.0, false},
                        Case{true, -1, 0.5, true}, Case{true, 1, 0.5, false}}) {
    ns::RetargetSkeleton sk;
    const int32_t ids[4] = {0, 1, 2, 3}, parents[4] = {-1, 0, 1, 2};
    const double leg[12] = {0, 0, 0, 9, -6, 0, 0, -40, 0, 0, -40, 0};
    const double arm[12] = {0, 0, 0, 10, 0, 0, 28, 0, 0, 25, 0, 0};
    ns::retarget_skeleton_build(sk, ids, parents, k.arm ? arm : leg, 100, 4);
    // Root and upper joint are turned by arbitrary angles, so the guard has to judge the bend in
    // the limb's own frame and not along the world axes.
    axis_angle(sk.joints[0].local, 0.1, 0.2, 0.9, 0.4);
    axis_angle(sk.joints[1].local, 0.5, 0.1, 0.2, 0.3);
    if (k.arm)
      axis_angle(sk.joints[2].local, 0, 1, 0, k.angle);
    else
      axis_angle(sk.joints[2].local, 1, 0, 0, k.angle);
    // The end joint gets a turn of its own, so that the check on its world rotation below covers
    // more than the identity.
    axis_angle(sk.joints[3].local, 0.3, 0.3, 0.3, 0.2);
    ns::retarget_skeleton_forward(sk);
    // The guard changes the skeleton in place; the copy keeps the positions and rotations that it
    // must preserve.
    const ns::RetargetSkeleton before = sk;
    EXPECT_EQ(ns::limb_roll_guard(sk, 1, 2, 3, k.arm, k.sign), k.flips) << k.arm << k.angle;
    ns::retarget_skeleton_forward(sk);
    for (int j = 0; j < 4; ++j) EXPECT_LT(dist(sk.joints[j].pos, before.joints[j].pos), 1e-9);
    EXPECT_LT(max_diff(sk.joints[3].world, before.joints[3].world, 9), 1e-12);
    // After a flip the limb bends to the accepted side.
    EXPECT_FALSE(ns::limb_roll_guard(sk, 1, 2, 3, k.arm, k.sign));
  }
  ns::RetargetSkeleton sk;
  const int32_t ids[3] = {0, 1, 2}, parents[3] = {-1, 0, 1};
  // The first bone has no length, so it has no direction to roll about. The bend of -1 would count
  // as wrong for a leg with sign 1, but the guard must leave it alone.
  const double zero_bone[9] = {0, 0, 0, 0, 0, 0, 0, -40, 0};
  ns::retarget_skeleton_build(sk, ids, parents, zero_bone, 100, 3);
  axis_angle(sk.joints[1].local, 1, 0, 0, -1);
  EXPECT_FALSE(ns::limb_roll_guard(sk, 0, 1, 2, false, 1));
}

// A frame prepared from the stage's input, with every channel of the test's own choosing.
struct Prepared {
  StageData d;
  ns::RetargetInput in;
  ns::RetargetFrame r;
  // The member order matters: the input is taken from this object's own copy of the data, and the
  // frame is built from that input. Since the input points into the copy, a Prepared must not
  // itself be copied.
  explicit Prepared(StageData data) : d(data), in(d.input()), r(in) {
    // A fatal ASSERT returns from its function and cannot be used in a constructor, so a failure
    // is recorded and the test goes on.
    EXPECT_EQ(ns::retarget_prepare(r, d.outputs()), 0u);
    std::fill_n(r.P, 33, 0.0);
    std::fill_n(r.L, 33, 0.0);
    std::fill_n(r.R, 33, 0.0);
  }
};

TEST(HipPull, TheFootExcessCountsTwiceAndPullsCanHoldTheHips) {
  for (int variant = 0; variant < 3; ++variant) {
    Prepared p(make_stage(0, 20, ts::Motion::kneel, 0.7, {100, 80, 1.0, false}));
    ns::RetargetFrame& r = p.r;
    r.P[17] = r.L[17] = 1;
    if (variant == 1) r.L[0] = 1;  // a hips pull of 100 % holds them
    if (variant == 2) r.L[17] = 0;
    double q[3], t[3], x[3];
    const double* F = &r.in.calibration[36];
    // The calibration offset is given in the foot's own frame; the foot's world rotation turns it
    // before it is added to the position.
    ns::mat3_mul_vec(t, r.sj(34).world, F);
    for (int i = 0; i < 3; ++i) q[i] = r.s * (r.sj(34).pos[i] + t[i]);
    const double* a = r.c(32).pos;
    const double* e = r.c(34).pos;
    const double d = dist(q, a), l = dist(e, a);
    // The part of the way to the target that lies beyond the present distance l. With d = 100 and
    // l = 80 it is a fifth of q - a, 20 long. It has to be worked out before hip_pull, because a
    // and e point into the skeleton that the pull moves.
    for (int i = 0; i < 3; ++i) x[i] = (q[i] - a[i]) * (d - l) / d;
    // Without a real excess all three variants would expect a move of zero and the test would
    // prove nothing.
    ASSERT_GT(norm(x), 1.0);
    double hips[3];
    std::memcpy(hips, r.c(0).pos, sizeof hips);
    ns::hip_pull(r);
    for (int i = 0; i < 3; ++i) {
      const double moved = r.c(0).pos[i] - hips[i];
      // Only variant 0 moves the hips, by twice the excess: an excess of 20 moves them 40.
      EXPECT_NEAR(moved, variant == 0 ? 2 * x[i] : 0.0, 1e-9) << variant;
    }
  }
}

TEST(SpinePlace, NeckTargetOnTheSpinePointLeavesTheNeck) {
  for (uint32_t flags : {20u, 21u}) {
    Prepared p(make_stage(3, flags, ts::Motion::stand, 0.2));
    ns::RetargetFrame& r = p.r;
    r.forward();
    // The scaled source neck on the character's spine point; with matchSource the turned
    // neck offset points there as well.
    for (int i = 0; i < 3; ++i) r.sj(11).pos[i] = r.c(1).pos[i] / r.s;
    // The transposed neck rotation takes the gap into the neck's own frame. Turned back by that
    // rotation, the stored offset lands on the spine point again, so the direction from spine to
    // neck target has no length in this mode either.
    double gap[3], rt[9];
    for (int i = 0; i < 3; ++i) gap[i] = r.c(1).pos[i] - r.sj(11).pos[i];
    ns::mat3_transpose(rt, r.sj(11).world);
    // Written after the frame was prepared; it still takes effect because the input points at
    // these values.
    ns::mat3_mul_vec(&p.d.c.calibrationValues[51], rt, gap);
    ns::spine_place(r, 1.0, 1.0);
    ns::head_place(r, 1.0, 1.0);
    r.forward();
    for (int j = 0; j < r.ch.count; ++j) {
      // Normalising a direction of zero length would leave NaN in the joints, and this check would
      // catch it.
      EXPECT_TRUE(ns::check_finite_1e8(r.ch.joints[j].pos, 3)) << flags << " " << j;
      EXPECT_TRUE(ns::check_finite_1e8(r.ch.joints[j].world, 9)) << flags << " " << j;
    }
  }
}

TEST(BodyRetarget, SourceLegsOfNoLengthKeepThePlainHipOffset) {
  StageData d = make_stage(0, 1, ts::Motion::stand, 0.0);
  // Lower leg and foot fold back onto the upper leg's end.
  for (int side = 0; side < 2; ++side) {
    double* lower = &d.c.slotVectors[3 * (side ? 20 : 16)];
    double* foot = &d.c.slotVectors[3 * (side ? 21 : 17)];
    // The two offsets cancel, -40 and then 40 in y, so the leg has no direction from which a tilt
    // could be measured.
    lower[0] = 0, lower[1] = -40, lower[2] = 0;
    foot[0] = 0, foot[1] = 40, foot[2] = 0;
  }
  d.f.hipLevelCm = 7;
  ASSERT_EQ(d.run(), 0u);
  const double* cal = d.c.calibrationValues;
  // The hip offset is added to the root without being turned by the hips, and the hip level of 7
  // goes on the height alone.
  const double want[3] = {d.root[0] + cal[54], d.root[1] + cal[55] + 7, d.root[2] + cal[56]};
  EXPECT_LT(dist(d.out.solvedJoints[0].position, want), 1e-9);
}

TEST(BodyRetarget, MatchSourcePlacesTheRootFromTheLegTilt) {
  // Legs straight down: w = 0, the hips sit on the plain offset; tilted 30 degrees each: w = 1.
  for (double tilt : {0.0, kPi / 6}) {
    StageData d = make_stage(0, 1, ts::Motion::stand, 0.0);
    ns::mat3_identity(&d.rotations[9 * 0]);
    // The hips are turned about y, so the turned and the plain offset have the same height and can
    // differ in x and z only.
    axis_angle(&d.rotations[9 * 0], 0, 1, 0, 0.4);
    // The legs tilt by the same angle to opposite sides.
    axis_angle(&d.rotations[9 * 15], 0, 0, 1, tilt);
    axis_angle(&d.rotations[9 * 19], 0, 0, 1, -tilt);
    for (int k : {16, 17, 20, 21}) ns::mat3_identity(&d.rotations[9 * k]);
    // Straight legs along the hip offset's y only: the tilt is exactly the turn.
    for (int k : {16, 17, 20, 21}) d.c.slotVectors[3 * k + 2] = 0;
    d.f.hipLevelCm = 5;
    ASSERT_EQ(d.run(), 0u);
    const double* cal = d.c.calibrationValues;
    const double v[3] = {cal[54], cal[55] + 5, cal[56]};
    double hv[3];
    ns::mat3_mul_vec(hv, &d.rotations[0], v);
    double want[3];
    // Without tilt the offset is added as it stands; at 30 degrees it is turned fully with the
    // hips. The hip level is part of the offset before the turn.
    for (int i = 0; i < 3; ++i) want[i] = d.root[i] + (tilt > 0 ? hv[i] : v[i]);
    EXPECT_LT(dist(d.out.solvedJoints[0].position, want), 1e-9) << tilt;
  }
}

TEST(BodyRetarget, EnabledClearIsTheRotationCopy) {
  for (uint32_t layout : {0u, 3u, 12u, 15u}) {
    StageData d = make_stage(layout, 0, ts::Motion::reach, 1.1);
    ASSERT_EQ(d.run(), 0u);
    for (uint32_t j = 0; j < d.c.jointCount; ++j) {
      // Ids from 40 on are toe ends, which have no rotation among the 23 source joints to compare
      // with.
      if (d.ids[j] >= 40) continue;
      // The search has no end test: it relies on each id below 40 in these layouts having an entry
      // in the slot table.
      int k = 0;
      while (ns::kSolverJointSlots[k].id != d.ids[j]) ++k;
      // 72 bytes are the nine doubles of a matrix, compared bit for bit. The forbidden elbow pitch
      // is removed even with all flags clear, so the chosen pose must not contain one.
      EXPECT_EQ(std::memcmp(d.out.solvedJoints[j].localRotation, &d.rotations[9 * k], 72), 0) << layout << " " << j;
    }
    for (const auto& t : d.out.limbEndTargets) {
      for (double v : t.position) EXPECT_EQ(v, 0.0);
      for (double v : t.rotation) EXPECT_EQ(v, 0.0);
    }
  }
  // Spine2 without Spine3: the chest takes both lower source rotations, Spine2 the upper one.
  StageData d = make_stage(1, 0, ts::Motion::reach, 1.1);
  ASSERT_EQ(d.run(), 0u);
  double merged[9];
  // Parent times child, in this order, folds two local rotations into one. The order counts, since
  // rotations do not commute.
  ns::mat3_mul(merged, &d.rotations[9 * 2], &d.rotations[9 * 3]);
  EXPECT_EQ(std::memcmp(d.out.solvedJoints[d.slot(2)].localRotation, merged, 72), 0);
  EXPECT_EQ(std::memcmp(d.out.solvedJoints[d.slot(3)].localRotation, &d.rotations[9 * 4], 72), 0);
}

TEST(BodyRetarget, ElbowGuardDropsOnlyTheForbiddenPitch) {
  for (int side = 0; side < 2; ++side) {
    StageData d = make_stage(0, 0, ts::Motion::stand, 0.0);
    // Source slot 9 goes to the joint with id 25 and slot 13 to id 30. The same pitch of +0.1 is
    // forbidden on the first side and allowed on the other.
    const int k = side ? 13 : 9;
    axis_angle(&d.rotations[9 * k], 0, 1, 0, 0.1);  // pitch = +0.1
    ASSERT_EQ(d.run(), 0u);
    const double* l = d.out.solvedJoints[d.slot(side ? 30 : 25)].localRotation;
    // In a rotation built as Z times Y times X, element 6 is minus the sine of the pitch.
    const double pitch = std::asin(-l[6]);
    EXPECT_NEAR(pitch, side ? 0.1 : 0.0, 1e-12) << side;
  }
}

TEST(BodyRetarget, RollGuardMovesNoJoint) {
  for (ts::Motion m : {ts::Motion::walk, ts::Motion::kneel, ts::Motion::arms_crossed}) {
    for (double t : {0.1, 0.45, 0.8}) {
      // The two runs differ in flag 16 alone, so any difference in position comes from the roll
      // guard.
      StageData with = make_stage(15, 4 | 16, m, t);
      StageData without = make_stage(15, 4, m, t);
      ASSERT_EQ(with.run(), 0u);
      ASSERT_EQ(without.run(), 0u);
      for (uint32_t j = 0; j < with.c.jointCount; ++j)
        EXPECT_LT(dist(with.out.solvedJoints[j].position, without.out.solvedJoints[j].position), 1e-9);
    }
  }
}

TEST(BodyRetarget, RotationOffsetsWithAndWithoutCompensation) {
  for (uint32_t compensate : {0u, 8u}) {
    StageData base = make_stage(0, 20, ts::Motion::walk, 0.2);
    StageData d = base;
    d.f.frameFlags |= compensate;
    d.f.rotationsPresent = 1;
    // Flag 8 reads an offset for each joint, so all start as the identity and the hips' turn is
    // then the sole one that acts.
    for (uint32_t j = 0; j < d.c.jointCount; ++j) ns::mat3_identity(&d.f.targetRotations[9 * j]);
    double o[9];
    axis_angle(o, 0.2, 1, 0.1, 0.6);
    std::memcpy(&d.f.targetRotations[0], o, sizeof o);
    ASSERT_EQ(base.run(), 0u);
    ASSERT_EQ(d.run(), 0u);
    for (int32_t id : {1, 32, 36}) {
      const double* w0 = base.out.solvedJoints[d.slot(id)].worldRotation;
      const double* w1 = d.out.solvedJoints[d.slot(id)].worldRotation;
      if (compensate) {
        // With compensation the children of the hips undo the added turn and keep their world
        // rotations.
        EXPECT_LT(max_diff(w0, w1, 9), 1e-12) << id;
      } else {
        double turned[9];
        ns::mat3_mul(turned, o, w0);
        // The child turns with the hips: its world rotation is the hips' new one times its local.
        double hips_new[9];
        // The offset is multiplied on the right, so it turns the hips in their own frame and not
        // about the world axes.
        ns::mat3_mul(hips_new, base.out.solvedJoints[0].worldRotation, o);
        double want[9];
        ns::mat3_mul(want, hips_new, base.out.solvedJoints[d.slot(id)].localRotation);
        EXPECT_LT(max_diff(w1, want, 9), 1e-12) << id;
      }
    }
  }
  // A rotation offset that is not a rotation is refused.
  StageData d = make_stage(0, 20 | 8, ts::Motion::walk, 0.2);
  d.f.rotationsPresent = 1;
  for (uint32_t j = 0; j < d.c.jointCount; ++j) ns::mat3_identity(&d.f.targetRotations[9 * j]);
  d.f.targetRotations[0] = 1.001;
  EXPECT_EQ(d.run(), 1u);
  StageData missing = make_stage(0, 20 | 8, ts::Motion::walk, 0.2);
  // Flag 8 asks for offsets, and without rotationsPresent the input carries a null pointer; the
  // stage must refuse this with status 1.
  EXPECT_EQ(missing.run(), 1u);
}

TEST(BodyRetarget, InputChecksAndResultRange) {
  struct Case {
    std::string name;
    void (*edit)(StageData&);
    uint32_t status;
  };
  // The limits themselves are allowed: channel 100 passes and 100.0001 does not. Five flag bits
  // exist, so 32 is the first unknown one. Status 2 needs input that passes the checks and a pose
  // that then exceeds 1e8.
  const Case cases[] = {
      {"channel 100", [](StageData& d) { d.f.channelValues[30] = 100; }, 0},
      {"channel above 100", [](StageData& d) { d.f.channelValues[30] = 100.0001; }, 1},
      {"channel below 0", [](StageData& d) { d.f.channelValues[31] = -0.0001; }, 1},
      {"flags 32", [](StageData& d) { d.f.frameFlags = 32; }, 1},
      {"aim offset off by 1e-12", [](StageData& d) { d.c.modelOffsets[3 * 5] += 1e-12; }, 1},
      {"hip level NaN", [](StageData& d) { d.f.hipLevelCm = NAN; }, 1},
      {"hip level 1e8+1", [](StageData& d) { d.f.hipLevelCm = 1e8 + 1; }, 1},
      {"negative threshold", [](StageData& d) { d.f.stableHipThreshold = -1; }, 1},
      {"source rotation scaled", [](StageData& d) { d.rotations[9 * 7] *= 1.001; }, 1},
      {"basis not a rotation", [](StageData& d) { d.c.jointFrames[2].axisBasis[0] = 1 + 1e-7; }, 1},
      {"source hip height 0", [](StageData& d) { d.c.sourceHipHeight = 0; }, 1},
      {"carried NaN", [](StageData& d) { d.out.carriedValues[2] = NAN; }, 1},
      {"root 1e8+1", [](StageData& d) { d.root[1] = 1e8 + 1; }, 1},
      {"result beyond 1e8", [](StageData& d) { d.root[1] = 9e7, d.c.characterHipHeight = 300, d.f.frameFlags = 20; },
       2},
  };
  for (const Case& k : cases) {
    StageData d = make_stage(4, 20 | 1 | 2);
    for (double& v : d.out.carriedValues) v = 3.5;
    k.edit(d);
    // Read after the edit, so that a change made by the case itself is not taken for one made by
    // the stage.
    const double carried = d.out.carriedValues[0];
    EXPECT_EQ(d.run(), k.status) << k.name;
    // A failed call must leave the carried value as it was, because the next frame starts from it.
    if (k.status != 0) {
      EXPECT_EQ(std::memcmp(&d.out.carriedValues[0], &carried, 8), 0) << k.name;
    }
  }
  // A character with a toe end needs the performer's toe ends.
  StageData d = make_stage(4, 20);
  ns::RetargetInput in = d.input();
  // The calibration pointer for the toe ends stays set, so the refusal must come from the flag.
  in.source_toe_ends = false;
  EXPECT_EQ(ns::body_retarget(in, d.outputs()), 1u);
}

// Every layout, both kinds of basis records, the scale's range and every frame flag: status 0,
// everything finite, bone lengths exact.
TEST(BodyRetarget, GeneratedMotionOverEveryLayoutAndFlag) {
  int runs = 0;
  for (uint32_t layout = 0; layout < 16; ++layout) {
    // Layout bit 2 needs bit 1, which leaves 12 of the 16 combinations. With two kinds of basis,
    // three scales and 32 flag sets that makes 2304 runs.
    if ((layout & 2u) && !(layout & 1u)) continue;
    for (bool turned : {false, true}) {
      for (double scale : {0.25, 1.0, 3.0}) {
        for (uint32_t flags = 0; flags < 32; ++flags) {
          // Spreads the five motions over the runs instead of multiplying their number: layout 3
          // with flags 4 gives 7 % 5, motion 2.
          const ts::Motion m = static_cast<ts::Motion>((layout + flags) % 5);
          StageData d = make_stage(layout, flags, m, 0.05 * flags, {100, 95, scale, turned});
          // Flag 8 without offsets is refused, so they are supplied exactly when it is set.
          if (flags & 8u) {
            d.f.rotationsPresent = 1;
            for (uint32_t j = 0; j < d.c.jointCount; ++j)
              axis_angle(&d.f.targetRotations[9 * j], 0.1 * j, 1, 0.3, 0.05 * j);
          }
          ASSERT_EQ(d.run(), 0u) << layout << " " << flags << " " << scale << " " << turned;
          ++runs;
          // The pose as callers see it keeps the character's bones exactly.
          ASSERT_TRUE(ns::bone_frames(d.c, d.c.jointCount, d.ids, d.parents, d.out));
          // Starts at 1 because the root has no parent and its -1 must not index the positions.
          for (uint32_t j = 1; j < d.c.jointCount; ++j) {
            const double len = dist(d.out.jointPositions[j], d.out.jointPositions[d.parents[j]]);
            EXPECT_NEAR(len, norm(d.c.jointModel[j].bindOffset), 1e-9) << layout << " " << flags << " " << j;
          }
        }
      }
    }
  }
  EXPECT_GT(runs, 0);
}

TEST(BodyRetarget, ExtremeProportionsStayFinite) {
  for (const ts::SolverFigure& fig : {ts::SolverFigure{10, 300, 1.0, false}, ts::SolverFigure{10, 300, 3.0, true},
                                      ts::SolverFigure{300, 10, 0.25, true}}) {
    for (ts::Motion m :
         {ts::Motion::stand, ts::Motion::walk, ts::Motion::kneel, ts::Motion::reach, ts::Motion::arms_crossed}) {
      // Flags 4 and 16 stay on while the two lowest bits run through their four combinations.
      for (uint32_t flags : {20u, 21u, 22u, 23u}) {
        StageData d = make_stage(15, flags, m, 0.6, fig);
        ASSERT_EQ(d.run(), 0u) << fig.performer_hip_cm << " " << flags;
        // The check reads 21 doubles from the position on, as many as the position and the local
        // and world rotations hold together, so it depends on these lying next to each other.
        for (uint32_t j = 0; j < d.c.jointCount; ++j)
          EXPECT_TRUE(ns::check_finite_1e8(d.out.solvedJoints[j].position, 21));
      }
    }
  }
}

TEST(BoneFrames, ToeEndsBindPoseAndRangeChecks) {
  const SolverConfig c = ts::solver_config(15, {100, 95, 1.0, true});
  int32_t ids[SOLVER_MAX_JOINTS], parents[SOLVER_MAX_JOINTS];
  ts::solver_layout(15, ids, parents);
  SolverOutput w{};
  for (uint32_t j = 0; j < c.jointCount; ++j) {
    // The toe ends get a rotation here as well, so the identity expected for their local frames
    // below cannot simply be what was put in.
    axis_angle(w.solvedJoints[j].localRotation, 0.3, 0.1 * j, 1, 0.1 * j);
    w.solvedJoints[j].position[1] = 50;
  }
  ASSERT_TRUE(ns::bone_frames(c, c.jointCount, ids, parents, w));
  for (uint32_t j = 0; j < c.jointCount; ++j) {
    if (ids[j] < 40) continue;
    const double i9[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_LT(max_diff(w.jointLocalFrames[j], i9, 9), 1e-15);
    double t[9], want[9];
    // A toe end follows its parent: the parent's world frame times the two bind rotations, in that
    // order, with no solved rotation between them.
    ns::mat3_mul(t, w.jointWorldFrames[parents[j]], c.jointModel[j].parentBindRotation);
    ns::mat3_mul(want, t, c.jointModel[j].bindRotation);
    EXPECT_LT(max_diff(w.jointWorldFrames[j], want, 9), 1e-15);
  }
  EXPECT_EQ(std::memcmp(w.jointPositions[0], w.solvedJoints[0].position, 24), 0);

  SolverOutput bad = w;
  // A scale error of 2 percent is too large to be repaired and is refused, while the nudge of
  // 0.001 further down is accepted and brought back to a rotation within 1e-12.
  for (double& v : bad.solvedJoints[4].localRotation) v *= 1.02;
  EXPECT_FALSE(ns::bone_frames(c, c.jointCount, ids, parents, bad));
  SolverOutput nudged = w;
  nudged.solvedJoints[4].localRotation[1] += 0.001;
  EXPECT_TRUE(ns::bone_frames(c, c.jointCount, ids, parents, nudged));
  EXPECT_TRUE(ns::rotation_check(nudged.jointWorldFrames[4], 1e-12));
  SolverConfig far = c;
  // The bone alone is longer than the 1e8 allowed for a coordinate, so the range check has to
  // fail.
  far.jointModel[5].bindOffset[0] = 2e8;
  SolverOutput w2 = w;
  EXPECT_FALSE(ns::bone_frames(far, c.jointCount, ids, parents, w2));
}

// Through the whole library: every layout and motion solved frame after frame.
TEST(BodyRetarget, SolvedFramesKeepTheCharactersBones) {
  for (uint32_t layout : {0u, 1u, 3u, 4u, 8u, 15u}) {
    const SolverConfig c = ts::solver_config(layout, {100, 95, 1.4, layout % 2 == 1});
    const auto solver = plimo::native_solver::test::make_solver(c);
    ASSERT_TRUE(solver);
    const SolverFrame f = ts::solver_frame_block(1);
    const HumanParams p = plimo::native_solver::test::make_params(1);
    SolverOutput out{};
    ASSERT_EQ(solver_process_basic(solver.get(), &f, &p, &out), 0u);
    // Counted on across the motions, so that sequence numbers keep rising and the one solver also
    // meets the jumps between the end of a motion and the start of the next.
    uint64_t seq = 0;
    for (ts::Motion m :
         {ts::Motion::stand, ts::Motion::walk, ts::Motion::kneel, ts::Motion::reach, ts::Motion::arms_crossed}) {
      for (const ts::Body23Frame& b : ts::body23_motion(c, m, 12, 30.0)) {
        ASSERT_EQ(ns::testing::solve_body23(solver.get(), ++seq, b.positions, b.quaternions, b.valid, 0, &out), 0u)
            << layout << " " << ts::motion_name(m);
        int32_t ids[SOLVER_MAX_JOINTS], parents[SOLVER_MAX_JOINTS];
        ts::solver_layout(layout, ids, parents);
        for (uint32_t j = 1; j < c.jointCount; ++j)
          EXPECT_NEAR(dist(out.jointPositions[j], out.jointPositions[parents[j]]), norm(c.jointModel[j].bindOffset),
                      1e-9);
        // Reads 11 values per joint in a single run, which relies on the records being packed
        // without gaps.
        EXPECT_TRUE(ns::check_finite_1e8(&out.jointRecords[0].position[0], 11 * c.jointCount));
      }
    }
  }
}

}  // namespace

/*
 * Builds poses bone by bone with known local rotations and offsets, converts them to global space,
 * and compares the result with hand-worked positions or a separate matrix calculation. The mask
 * decides which bones take part, so a bone whose parent is absent hangs from its nearest ancestor
 * that is present. Skeleton layouts are derived from the same poses and checked for segments,
 * joints, head and hips. Offsets in the hand-worked cases are sums of powers of two, which floats
 * hold exactly, so those checks can use equality.
 */
#include "plimo/core/pose.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>

namespace plimo::core {
namespace {

namespace bone = vmc::bone;

// BonePose is filled by position: the four rotation parts come first, then the three offsets, so
// the order here must follow its fields.
BonePose make(Quat r, Vec3 p) { return BonePose{r.x, r.y, r.z, r.w, p.x, p.y, p.z}; }
BonePose at(float x, float y, float z) { return make(Quat{}, Vec3{x, y, z}); }

// 180 degrees about Z: exact in floats, maps (x, y, z) to (-x, -y, z).
constexpr Quat kHalfTurnZ{0, 0, 1, 0};

TEST(Pose, EmptyMaskGivesNothing) {
  HumanoidPose pose;
  pose.bones[0] = at(1, 2, 3);                  // values without a mask bit are ignored
  // Bits 0 to 54 are clear and bits 55 to 63 are set.
  pose.mask = ~((std::uint64_t{1} << 55) - 1);  // only bits that name no bone
  const GlobalPose g = humanoid_pose_to_global(pose);
  for (const auto& e : g.bones) EXPECT_FALSE(e.has_value());
  const SkeletonLayout l = skeleton_layout_from_pose(pose);
  EXPECT_TRUE(l.segments.empty());
  EXPECT_TRUE(l.joints.empty());
  EXPECT_FALSE(l.head.has_value());
  EXPECT_FALSE(l.hips.has_value());
}

TEST(Pose, LoneBoneKeepsLocalValuesUnnormalised) {
  HumanoidPose pose;
  pose.set(bone::Head, make(Quat{0, 0, 0, 2}, Vec3{1, 2, 3}));
  const GlobalPose g = humanoid_pose_to_global(pose);
  ASSERT_TRUE(g.bones[bone::Head]);
  // The stored w of 2 must come back as 2: a bone with no ancestor in the mask is copied without
  // normalising its rotation.
  EXPECT_EQ(*g.bones[bone::Head], (GlobalBone{Quat{0, 0, 0, 2}, Vec3{1, 2, 3}}));
  for (std::size_t i = 0; i < kHumanBoneCount; ++i) {
    if (i != bone::Head) {
      EXPECT_FALSE(g.bones[i]) << i;
    }
  }
  const SkeletonLayout l = skeleton_layout_from_pose(pose);
  EXPECT_TRUE(l.segments.empty());
  // A bone with no ancestor present yields a joint but no segment, because there is no point to
  // draw a line from.
  ASSERT_EQ(l.joints.size(), 1u);
  EXPECT_EQ(l.joints[0], (Vec3{1, 2, 3}));
  EXPECT_EQ(l.head, (Vec3{1, 2, 3}));
  EXPECT_FALSE(l.hips);
}

TEST(Pose, MissingUpperChestHangsNeckAndShouldersFromChest) {
  HumanoidPose pose;
  pose.set(bone::Hips, at(0, 1, 0));
  pose.set(bone::Spine, at(0, 0.5f, 0));
  // The half turn changes what hangs below Chest but not Chest itself, which sits at y = 1 + 0.5 +
  // 0.25 = 1.75. Neck's offset (0, 0.25, 0.5) becomes (0, -0.25, 0.5) and lands at y = 1.5, and
  // the shoulders swap sides in x.
  pose.set(bone::Chest, make(kHalfTurnZ, Vec3{0, 0.25f, 0}));
  pose.set(bone::Neck, at(0, 0.25f, 0.5f));
  pose.set(bone::LeftShoulder, at(0.125f, 0, 0));
  pose.set(bone::RightShoulder, at(-0.125f, 0, 0));
  const GlobalPose g = humanoid_pose_to_global(pose);
  ASSERT_TRUE(g.bones[bone::Chest]);
  EXPECT_EQ(g.bones[bone::Chest]->position, (Vec3{0, 1.75f, 0}));
  EXPECT_FALSE(g.bones[bone::UpperChest]);
  ASSERT_TRUE(g.bones[bone::Neck] && g.bones[bone::LeftShoulder] && g.bones[bone::RightShoulder]);
  EXPECT_EQ(g.bones[bone::Neck]->position, (Vec3{0, 1.5f, 0.5f}));
  EXPECT_EQ(g.bones[bone::Neck]->rotation, kHalfTurnZ);
  EXPECT_EQ(g.bones[bone::LeftShoulder]->position, (Vec3{-0.125f, 1.75f, 0}));
  EXPECT_EQ(g.bones[bone::RightShoulder]->position, (Vec3{0.125f, 1.75f, 0}));

  const SkeletonLayout l = skeleton_layout_from_pose(pose);
  // Six bones are set and Hips has nothing above it, which leaves five segments. Hips still counts
  // among the six joints below.
  ASSERT_EQ(l.segments.size(), 5u);
  // Ascending bone order: Spine 7, Chest 8, Neck 9, LeftShoulder 11, RightShoulder 12.
  const HumanBone want[] = {7, 8, 9, 11, 12};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(l.segments[i].bone, want[i]);
    EXPECT_FALSE(l.segments[i].finger);
  }
  EXPECT_EQ(l.segments[2].from, (Vec3{0, 1.75f, 0}));  // Neck drawn from Chest
  EXPECT_EQ(l.segments[2].to, (Vec3{0, 1.5f, 0.5f}));
  EXPECT_EQ(l.joints.size(), 6u);
  EXPECT_EQ(l.hips, (Vec3{0, 1, 0}));
  EXPECT_FALSE(l.head);
}

TEST(Pose, ChildRotationNormalisedButParentUsedAsStored) {
  HumanoidPose pose;
  pose.set(bone::Hips, make(Quat{0, 0, 0, 2}, Vec3{1, 0, 0}));
  pose.set(bone::Spine, make(Quat{0, 0, 0, 3}, Vec3{0, 1, 0}));
  const GlobalPose g = humanoid_pose_to_global(pose);
  EXPECT_EQ(g.bones[bone::Hips]->rotation, (Quat{0, 0, 0, 2}));
  // The product of the two rotations has w = 2 * 3 = 6, which normalises to 1.
  EXPECT_EQ(g.bones[bone::Spine]->rotation, (Quat{0, 0, 0, 1}));
  // The root's rotation of length 2 scales the rotated offset by 4.
  EXPECT_EQ(g.bones[bone::Spine]->position, (Vec3{1, 4, 0}));
}

TEST(Pose, FingersMakeSegmentsButNoJoints) {
  HumanoidPose pose;
  pose.set(bone::LeftHand, at(0.5f, 1, 0));
  pose.set(27, at(0.125f, 0, 0));   // LeftIndexProximal
  // With the intermediate bone absent, this one hangs from bone 27: x = 0.5 + 0.125 + 0.0625 =
  // 0.6875.
  pose.set(29, at(0.0625f, 0, 0));  // LeftIndexDistal, intermediate missing
  // No ancestor means no segment, and a finger bone adds no joint either, so this bone leaves no
  // trace in the layout.
  pose.set(40, at(1, 1, 1));        // RightThumbIntermediate, nothing above it
  const SkeletonLayout l = skeleton_layout_from_pose(pose);
  ASSERT_EQ(l.joints.size(), 1u);
  EXPECT_EQ(l.joints[0], (Vec3{0.5f, 1, 0}));
  ASSERT_EQ(l.segments.size(), 2u);
  EXPECT_EQ(l.segments[0].bone, 27);
  EXPECT_TRUE(l.segments[0].finger);
  EXPECT_EQ(l.segments[0].from, (Vec3{0.5f, 1, 0}));
  EXPECT_EQ(l.segments[0].to, (Vec3{0.625f, 1, 0}));
  EXPECT_EQ(l.segments[1].bone, 29);
  EXPECT_EQ(l.segments[1].from, (Vec3{0.625f, 1, 0}));
  EXPECT_EQ(l.segments[1].to, (Vec3{0.6875f, 1, 0}));
}

TEST(Pose, FullPoseLayoutCounts) {
  HumanoidPose pose;
  for (std::size_t i = 0; i < kHumanBoneCount; ++i) pose.set(static_cast<HumanBone>(i), at(0, 0.125f, 0));
  const SkeletonLayout l = skeleton_layout_from_pose(pose);
  // Of the 55 bones, Hips alone has no parent, giving 54 segments. The 30 finger bones add no
  // joints, giving 25.
  EXPECT_EQ(l.segments.size(), 54u);
  EXPECT_EQ(l.joints.size(), 25u);
  for (std::size_t i = 1; i < l.segments.size(); ++i) EXPECT_LT(l.segments[i - 1].bone, l.segments[i].bone);
  EXPECT_EQ(l.head, (Vec3{0, 0.125f * 6, 0}));  // Hips, Spine, Chest, UpperChest, Neck, Head
}

// Independent reference in double precision with rotation matrices.
using Mat3 = std::array<std::array<double, 3>, 3>;

// The formula holds for unit quaternions. q and -q give the same matrix, since each term is a
// product of two components.
Mat3 to_matrix(const Quat& q) {
  const double x = q.x, y = q.y, z = q.z, w = q.w;
  return Mat3{{{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
               {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
               {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}}};
}

Mat3 mul(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
  return r;
}

std::array<double, 3> mat_apply(const Mat3& m, const Vec3& v) {
  return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z, m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
          m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
}

TEST(Pose, ForwardKinematicsMatchesMatrixReference) {
  std::mt19937 rng(7);
  std::normal_distribution<float> n(0, 1);
  // Dividing four normal samples by their length gives a unit quaternion with no preferred
  // direction, so the rotations cover the whole range.
  auto unit = [&] {
    Quat q{n(rng), n(rng), n(rng), n(rng)};
    const float len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    return Quat{q.x / len, q.y / len, q.z / len, q.w / len};
  };
  for (int round = 0; round < 20; ++round) {
    HumanoidPose pose;
    // Bone 0 is set in every round, so there is a root for the others to hang from.
    for (std::size_t i = 0; i < kHumanBoneCount; ++i) {
      // Leave some bones out so anchors skip over gaps.
      if (i != 0 && rng() % 4 == 0) continue;
      pose.set(static_cast<HumanBone>(i), make(unit(), Vec3{n(rng) * 0.2f, n(rng) * 0.2f, n(rng) * 0.2f}));
    }
    const GlobalPose g = humanoid_pose_to_global(pose);
    std::array<Mat3, kHumanBoneCount> rot{};
    std::array<std::array<double, 3>, kHumanBoneCount> pos{};
    // Parents must come first, because rot[a] and pos[a] are read below and have to be filled in
    // before their descendants are reached.
    for (HumanBone b : vmc::kParentsFirstOrder) {
      if (!pose.has(b)) {
        EXPECT_FALSE(g.bones[b]);
        continue;
      }
      const BonePose& l = pose.bones[b];
      const Mat3 local = to_matrix(Quat{l.rx, l.ry, l.rz, l.rw});
      const HumanBone a = vmc::human_bone_nearest_in_mask(pose.mask, b);
      if (a == vmc::kNoBone) {
        rot[b] = local;
        pos[b] = {l.px, l.py, l.pz};
      } else {
        // The ancestor's rotation goes on the left: the local rotation applies first, then the
        // ancestor's. The offset is turned by the ancestor's rotation alone.
        rot[b] = mul(rot[a], local);
        const auto r = mat_apply(rot[a], Vec3{l.px, l.py, l.pz});
        pos[b] = {pos[a][0] + r[0], pos[a][1] + r[1], pos[a][2] + r[2]};
      }
      ASSERT_TRUE(g.bones[b]);
      // Comparing matrices rather than quaternions accepts either sign of the same rotation. The
      // tolerance leaves room for float rounding that builds up along the chain.
      const Mat3 got = to_matrix(g.bones[b]->rotation);
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(got[i][j], rot[b][i][j], 1e-4) << int(b);
      EXPECT_NEAR(g.bones[b]->position.x, pos[b][0], 1e-4) << int(b);
      EXPECT_NEAR(g.bones[b]->position.y, pos[b][1], 1e-4) << int(b);
      EXPECT_NEAR(g.bones[b]->position.z, pos[b][2], 1e-4) << int(b);
    }
  }
}

TEST(Pose, DropNonFiniteClearsOnlyBadBones) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  HumanoidPose pose;
  pose.set(bone::Hips, at(0, 1, 0));
  pose.set(bone::Spine, at(kNaN, 0, 0));
  // Rotation parts are checked as well as positions, so a single infinite w drops the bone.
  pose.set(bone::Chest, make(Quat{0, 0, 0, kInf}, Vec3{}));
  pose.set(bone::UpperChest, make(Quat{-kInf, 0, 0, 1}, Vec3{}));
  pose.set(bone::Neck, at(0, 0.5f, 0));
  pose.bones[bone::Head] = at(kNaN, kNaN, kNaN);  // not in the mask: left alone
  // Positions no capture volume reaches go the same way; 10 km is the last one kept.
  pose.set(bone::LeftUpperLeg, at(0, 0, 1e30f));
  pose.set(bone::RightUpperLeg, at(-10001, 0, 0));
  // The limit is inclusive and applies per axis: this point is about 14142 from the origin and is
  // still kept.
  pose.set(bone::LeftLowerLeg, at(10000, -10000, 0));
  humanoid_pose_drop_non_finite(pose);
  EXPECT_EQ(pose.mask, (std::uint64_t{1} << bone::Hips) | (std::uint64_t{1} << bone::Neck) |
                           (std::uint64_t{1} << bone::LeftLowerLeg));
  EXPECT_TRUE(std::isnan(pose.bones[bone::Spine].px));  // values are not touched
  EXPECT_EQ(pose.bones[bone::Chest].rw, kInf);

  const GlobalPose g = humanoid_pose_to_global(pose);
  ASSERT_TRUE(g.bones[bone::Neck]);
  // Spine, Chest and UpperChest lost their mask bits, so y = 1 + 0.5.
  EXPECT_EQ(g.bones[bone::Neck]->position, (Vec3{0, 1.5f, 0}));  // now hangs from Hips
}

}  // namespace
}  // namespace plimo::core

/*
 * Checks the numbering, names and parent links of the 55 humanoid bones, and the code that relies
 * on them. A table written by hand here serves as the reference for names and parents. The
 * parents-first order is then checked against a literal list and against the parent links
 * themselves, the nearest-ancestor search against chosen masks, and the pose type for keeping its
 * bit mask in step with set and clear.
 */
#include "plimo/vmc/bones.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <utility>

namespace plimo::vmc {
namespace {

// Written out independently of the library tables: name and parent of every bone, in index order.
constexpr std::array<std::pair<std::string_view, HumanBone>, kHumanBoneCount> kExpected = {{
    {"Hips", 255},
    {"LeftUpperLeg", 0},
    {"RightUpperLeg", 0},
    {"LeftLowerLeg", 1},
    {"RightLowerLeg", 2},
    {"LeftFoot", 3},
    {"RightFoot", 4},
    {"Spine", 0},
    {"Chest", 7},
    {"Neck", 54},
    {"Head", 9},
    {"LeftShoulder", 54},
    {"RightShoulder", 54},
    {"LeftUpperArm", 11},
    {"RightUpperArm", 12},
    {"LeftLowerArm", 13},
    {"RightLowerArm", 14},
    {"LeftHand", 15},
    {"RightHand", 16},
    {"LeftToes", 5},
    {"RightToes", 6},
    {"LeftEye", 10},
    {"RightEye", 10},
    {"Jaw", 10},
    {"LeftThumbProximal", 17},
    {"LeftThumbIntermediate", 24},
    {"LeftThumbDistal", 25},
    {"LeftIndexProximal", 17},
    {"LeftIndexIntermediate", 27},
    {"LeftIndexDistal", 28},
    {"LeftMiddleProximal", 17},
    {"LeftMiddleIntermediate", 30},
    {"LeftMiddleDistal", 31},
    {"LeftRingProximal", 17},
    {"LeftRingIntermediate", 33},
    {"LeftRingDistal", 34},
    {"LeftLittleProximal", 17},
    {"LeftLittleIntermediate", 36},
    {"LeftLittleDistal", 37},
    {"RightThumbProximal", 18},
    {"RightThumbIntermediate", 39},
    {"RightThumbDistal", 40},
    {"RightIndexProximal", 18},
    {"RightIndexIntermediate", 42},
    {"RightIndexDistal", 43},
    {"RightMiddleProximal", 18},
    {"RightMiddleIntermediate", 45},
    {"RightMiddleDistal", 46},
    {"RightRingProximal", 18},
    {"RightRingIntermediate", 48},
    {"RightRingDistal", 49},
    {"RightLittleProximal", 18},
    {"RightLittleIntermediate", 51},
    {"RightLittleDistal", 52},
    {"UpperChest", 8},
}};

TEST(Bones, NamesAndParentsMatchTable) {
  for (std::size_t i = 0; i < kHumanBoneCount; ++i) {
    const auto b = static_cast<HumanBone>(i);
    SCOPED_TRACE(i);
    // The index is the bone number, so a row moved in either table shows up here. Hips, the root,
    // has 255 in place of a parent.
    EXPECT_EQ(human_bone_name(b), kExpected[i].first);
    EXPECT_EQ(human_bone_parent(b), kExpected[i].second);
    // Every name round-trips through the exact lookup.
    EXPECT_EQ(human_bone_from_name(kExpected[i].first), b);
  }
}

TEST(Bones, NamedConstantsAgreeWithTable) {
  EXPECT_EQ(human_bone_name(bone::Hips), "Hips");
  EXPECT_EQ(human_bone_name(bone::Jaw), "Jaw");
  EXPECT_EQ(human_bone_name(bone::LeftThumbProximal), "LeftThumbProximal");
  EXPECT_EQ(human_bone_name(bone::RightThumbProximal), "RightThumbProximal");
  EXPECT_EQ(human_bone_name(bone::UpperChest), "UpperChest");
  EXPECT_EQ(human_bone_name(bone::FirstFinger), "LeftThumbProximal");
  EXPECT_EQ(human_bone_name(bone::LastFinger), "RightLittleDistal");
  EXPECT_FALSE(human_bone_is_finger(bone::RightHand));
  // 24 and 53 are the two ends of the finger range; UpperChest at 54 lies just past it, so an
  // upper limit that is off by one fails below.
  EXPECT_TRUE(human_bone_is_finger(24));
  EXPECT_TRUE(human_bone_is_finger(53));
  EXPECT_FALSE(human_bone_is_finger(bone::UpperChest));
}

TEST(Bones, ParentsFirstOrder) {
  // The numbers alone do not put parents first: UpperChest is 54 but is the parent of Neck at 9
  // and of both shoulders, so it has to be listed before them.
  constexpr std::array<HumanBone, 25> kBody = {0,  7,  8,  54, 9, 10, 21, 22, 23, 11, 13, 15, 17,
                                               12, 14, 16, 18, 1, 3,  5,  19, 2,  4,  6,  20};
  for (std::size_t i = 0; i < kBody.size(); ++i) EXPECT_EQ(kParentsFirstOrder[i], kBody[i]) << i;
  for (std::size_t i = kBody.size(); i < kHumanBoneCount; ++i) {
    // After the 25 body bones the fingers follow in number order: position 25 holds 24 + 25 - 25 =
    // 24 and position 54 holds 53.
    EXPECT_EQ(kParentsFirstOrder[i], static_cast<HumanBone>(24 + i - kBody.size())) << i;
  }
  // Each bone exactly once, and after its parent.
  std::array<int, kHumanBoneCount> pos{};
  // -1 marks a bone not seen yet. Since 55 positions hold in-range numbers without a repeat, no
  // bone can be missing either.
  pos.fill(-1);
  for (std::size_t i = 0; i < kHumanBoneCount; ++i) {
    // Must stop the test on failure, because the value is used as an index into pos next.
    ASSERT_LT(kParentsFirstOrder[i], kHumanBoneCount);
    ASSERT_EQ(pos[kParentsFirstOrder[i]], -1) << "duplicate " << int(kParentsFirstOrder[i]);
    pos[kParentsFirstOrder[i]] = static_cast<int>(i);
  }
  // Starts at 1 because the parent of Hips is 255, which would index outside pos.
  for (std::size_t b = 1; b < kHumanBoneCount; ++b) {
    EXPECT_LT(pos[human_bone_parent(static_cast<HumanBone>(b))], pos[b]) << b;
  }
}

TEST(Bones, ExactLookupRefusesNearMisses) {
  for (std::string_view s : {"hips", "Hips ", " Hips", "HIPS", "", "Hip", "upperChest"}) {
    EXPECT_EQ(human_bone_from_name(s), std::nullopt) << s;
  }
  // The explicit length keeps the NUL byte in the view, so the lookup sees five characters and
  // must not stop at the fourth.
  EXPECT_EQ(human_bone_from_name(std::string_view("Hips\0", 5)), std::nullopt);
  EXPECT_EQ(human_bone_from_name("UpperChest"), HumanBone{54});
}

TEST(Bones, NearestInMask) {
  constexpr std::uint64_t kAll = ~std::uint64_t{0};
  struct Case {
    std::uint64_t mask;
    HumanBone bone;
    HumanBone want;
  };
  // The search climbs the parent links and returns the first ancestor whose bit is set. Neck with
  // only bit 8 set passes 54 and ends at 8; bone 29 passes 28 and 27 and ends at the hand, 17;
  // bone 53 with only bit 0 set climbs the whole arm and spine to Hips. Hips has no ancestor, so
  // even a full mask gives kNoBone.
  const Case cases[] = {
      {kAll, bone::Hips, kNoBone},
      {std::uint64_t{1} << 8, bone::Neck, 8},
      {kAll, bone::Neck, 54},
      {0, bone::Head, kNoBone},
      // The bone's own bit never counts.
      {std::uint64_t{1} << 17, 17, kNoBone},
      // LeftIndexDistal with only the hand and hips present skips the missing phalanges.
      {(std::uint64_t{1} << 17) | 1, 29, 17},
      {1, 53, 0},
      // Bits above 54 name no bone and are never reached.
      {~((std::uint64_t{1} << 55) - 1), bone::Head, kNoBone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(human_bone_nearest_in_mask(c.mask, c.bone), c.want) << int(c.bone) << " mask " << c.mask;
  }
}

TEST(Bones, PoseMaskHelpers) {
  HumanoidPose pose;
  EXPECT_FALSE(pose.has(0));
  BonePose p;
  p.px = 1.5f;
  pose.set(bone::UpperChest, p);
  EXPECT_TRUE(pose.has(bone::UpperChest));
  // Bone number and bit position are the same, so 54 sets bit 54 alone.
  EXPECT_EQ(pose.mask, std::uint64_t{1} << 54);
  EXPECT_EQ(pose.bones[54].px, 1.5f);
  pose.clear(bone::UpperChest);
  EXPECT_EQ(pose.mask, 0u);
  // Stray mask bits above the bone range do not make a bone.
  pose.mask = ~std::uint64_t{0};
  // Bit 55 is set in the mask here, so the refusal must come from the bone number and not from the
  // bit.
  EXPECT_FALSE(pose.has(55));
  EXPECT_FALSE(pose.has(kNoBone));
  // Out-of-range writes are refused instead of corrupting memory.
  pose.mask = 0;
  pose.set(kNoBone, p);
  pose.clear(kNoBone);
  EXPECT_EQ(pose.mask, 0u);
}

}  // namespace
}  // namespace plimo::vmc

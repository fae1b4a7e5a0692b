/*
 * Checks how glove joints are laid over the body's pose when an actor's fingers are merged. Each
 * test fills an ActorRuntime with a body pose and hand states, calls pose_merge_fingers at a
 * chosen time and compares the result bone by bone and by mask. The glove replaces a finger bone
 * only if there is a body pose, the joint's mask bit is set and the glove has been heard from
 * recently.
 */
#include <gtest/gtest.h>

#include "engine/finger_merge.hpp"

namespace plimo::core {
namespace {

// Exact float comparison is right here because merged bones are expected to be plain copies of one
// input, not blends.
bool same(const vmc::BonePose& a, const vmc::BonePose& b) {
  return a.rx == b.rx && a.ry == b.ry && a.rz == b.rz && a.rw == b.rw && a.px == b.px && a.py == b.py && a.pz == b.pz;
}

const MonoTime kNow = MonoTime{} + std::chrono::hours(1);

// Every hand is stamped kNow, so the offset a test adds to kNow is the age of the glove data. Bit
// j of mask says whether joint j has a value.
HandState hand(std::optional<std::array<vmc::BonePose, kFingerJointCount>> joints, std::uint16_t mask) {
  HandState h;
  h.joints = joints;
  h.mask = mask;
  h.received_at = kNow;
  return h;
}

// The x position is base + j, so each joint can be told apart: base 10 puts joint 3 at x = 13.
std::array<vmc::BonePose, kFingerJointCount> glove_joints(float base) {
  std::array<vmc::BonePose, kFingerJointCount> js{};
  for (std::size_t j = 0; j < js.size(); ++j) js[j] = vmc::BonePose{0.5f, 0.5f, 0.5f, 0.5f, base + j, 0, 0};
  return js;
}

TEST(PoseMergeFingers, GlovesWithoutBodyGiveNothing) {
  ActorRuntime a;
  a.left_hand = hand(glove_joints(1), 0x7FFF);
  EXPECT_FALSE(pose_merge_fingers(a, kNow).has_value());
}

TEST(PoseMergeFingers, EmptyMaskOrNoJointsKeepsThePose) {
  ActorRuntime a;
  vmc::HumanoidPose p;
  p.set(vmc::bone::Hips, vmc::BonePose{0, 0, 0, 1, 1, 2, 3});
  // The body sets a finger bone of its own, so a glove wrongly applied would overwrite it.
  p.set(vmc::bone::LeftThumbProximal + 3, vmc::BonePose{0, 1, 0, 0, 9, 9, 9});
  a.pose = p;
  // Two ways for a glove to have nothing to give: joints with a zero mask, and a full mask without
  // joints.
  a.left_hand = hand(glove_joints(1), 0);
  a.right_hand = hand(std::nullopt, 0x7FFF);
  auto m = pose_merge_fingers(a, kNow);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->mask, p.mask);
  for (std::size_t b = 0; b < vmc::kHumanBoneCount; ++b) EXPECT_TRUE(same(m->bones[b], p.bones[b])) << b;
}

TEST(PoseMergeFingers, GloveWinsOnlyWhereItHasValues) {
  ActorRuntime a;
  vmc::HumanoidPose p;
  const auto left_index = static_cast<vmc::HumanBone>(vmc::bone::LeftThumbProximal + 3);
  const auto left_index2 = static_cast<vmc::HumanBone>(vmc::bone::LeftThumbProximal + 4);
  p.set(left_index, vmc::BonePose{0, 1, 0, 0, 9, 9, 9});
  p.set(left_index2, vmc::BonePose{0, 0, 1, 0, 8, 8, 8});
  a.pose = p;
  // Only bit 3 is set, so of the two left bones in the body pose just LeftThumbProximal + 3 is
  // replaced.
  a.left_hand = hand(glove_joints(10), 1u << 3);
  a.right_hand = hand(glove_joints(100), 0x7FFF);
  auto m = pose_merge_fingers(a, kNow);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(same(m->bones[left_index], (*a.left_hand.joints)[3]));
  EXPECT_TRUE(same(m->bones[left_index2], p.bones[left_index2]));  // glove bit clear: body value stays
  for (std::size_t j = 0; j < kFingerJointCount; ++j) {
    const auto b = static_cast<vmc::HumanBone>(vmc::bone::RightThumbProximal + j);
    EXPECT_TRUE(m->has(b));
    EXPECT_TRUE(same(m->bones[b], (*a.right_hand.joints)[j])) << j;
  }
  // Fifteen ones, 0x7FFF, moved up to the first right finger bone. Comparing the full mask also
  // catches bits set outside the hand.
  const std::uint64_t right_bits = ((std::uint64_t{1} << 15) - 1) << vmc::bone::RightThumbProximal;
  EXPECT_EQ(m->mask, p.mask | right_bits);
  // The actor is untouched.
  EXPECT_EQ(a.pose->mask, p.mask);
}

TEST(PoseMergeFingers, AQuietGloveLeavesTheBodysFingers) {
  ActorRuntime a;
  vmc::HumanoidPose p;
  const auto left_index = static_cast<vmc::HumanBone>(vmc::bone::LeftThumbProximal + 3);
  p.set(left_index, vmc::BonePose{0, 1, 0, 0, 9, 9, 9});
  a.pose = p;
  a.left_hand = hand(glove_joints(10), 0x7FFF);
  // Just short of quiet, the glove still wins; from then on the body's value shows.
  auto live = pose_merge_fingers(a, kNow + kGloveQuietAfter - std::chrono::milliseconds(1));
  ASSERT_TRUE(live.has_value());
  EXPECT_TRUE(same(live->bones[left_index], (*a.left_hand.joints)[3]));
  // The limit itself already counts as quiet. The cast gives both list elements one type, which
  // the braced list in a range-for needs.
  for (const auto after : {kGloveQuietAfter, std::chrono::duration_cast<Nanos>(std::chrono::seconds(15))}) {
    auto m = pose_merge_fingers(a, kNow + after);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->mask, p.mask);
    EXPECT_TRUE(same(m->bones[left_index], p.bones[left_index]));
  }
}

}  // namespace
}  // namespace plimo::core

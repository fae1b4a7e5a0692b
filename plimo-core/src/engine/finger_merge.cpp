/*
 * Overlays glove finger joints on a copy of an actor's body pose, one hand at a time, leaving the
 * actor's own pose untouched.
 */
#include "engine/finger_merge.hpp"

namespace plimo::core {

namespace {

void lay_hand(vmc::HumanoidPose& pose, const HandState& hand, vmc::HumanBone first, MonoTime now) {
  if (!hand.joints || !hand_glove_live(hand, now)) return;
  for (std::size_t j = 0; j < kFingerJointCount; ++j) {
    // A joint without its bit keeps the body pose's bone, if it had one.
    if (((hand.mask >> j) & 1u) == 0) continue;
    pose.set(static_cast<vmc::HumanBone>(first + j), (*hand.joints)[j]);
  }
}

}  // namespace

std::optional<vmc::HumanoidPose> pose_merge_fingers(const ActorRuntime& actor, MonoTime now) {
  if (!actor.pose) return std::nullopt;
  vmc::HumanoidPose out = *actor.pose;
  lay_hand(out, actor.left_hand, vmc::bone::LeftThumbProximal, now);
  lay_hand(out, actor.right_hand, vmc::bone::RightThumbProximal, now);
  return out;
}

}  // namespace plimo::core

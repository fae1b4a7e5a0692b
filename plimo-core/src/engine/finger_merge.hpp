#pragma once
// Glove fingers laid over an actor's body pose, for every place that shows or stores the actor
// as one skeleton.
#include <optional>

#include "engine/state.hpp"

namespace plimo::core {

// None when the actor holds no pose; otherwise a copy with every joint of a hand whose glove is
// live at `now` (hand_glove_live) overwriting its finger bone. Mask bits are only ever set.
std::optional<vmc::HumanoidPose> pose_merge_fingers(const ActorRuntime& actor, MonoTime now);

}  // namespace plimo::core

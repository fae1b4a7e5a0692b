#pragma once
// Glove fingers laid over an actor's body pose, for every place that shows or stores the actor
// as one skeleton.
#include <optional>

#include "engine/state.hpp"

namespace plimo::core {

// None when the actor holds no pose; otherwise a copy with every glove joint that holds a value
// overwriting its finger bone. Mask bits are only ever set.
std::optional<vmc::HumanoidPose> pose_merge_fingers(const ActorRuntime& actor);

}  // namespace plimo::core

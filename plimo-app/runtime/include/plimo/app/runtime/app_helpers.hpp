#pragma once
// Small helpers of the runtime: self-retarget actor entries and the missing finger model check.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plimo/core/config/actor.hpp"
#include "plimo/core/config/data_paths.hpp"
#include "plimo/core/config/settings.hpp"

namespace plimo::app {

// What the self-retarget runtime needs of one scene actor with a rigwise block.
struct RigwiseActorEntry {
  std::string name;
  core::RigwiseActor rigwise;
  std::string finger_model;                  // the actor's, else the settings' default model
  std::optional<std::uint32_t> left_glove;   // fingers_left, else fingers
  std::optional<std::uint32_t> right_glove;  // fingers_right, else fingers
  std::uint32_t id = 0;
  float finger_amplify = 1.0f;
  float thumb_amplify = 1.0f;  // thumb_amplify, else finger_amplify
  bool enabled = true;         // a switched-off actor still solves; its silence needs no reason
};

// One entry per actor that has a rigwise block, in scene order.
std::vector<RigwiseActorEntry> rigwise_actor_entries(std::span<const core::Actor> actors,
                                                     const core::Settings& settings);

// The first finger model that an actor with gloves needs and that cannot be found where the engine
// reads it (core::finger_model_available); none when fingers are off or every model is there.
std::optional<std::string> find_actor_model_path(std::span<const core::Actor> actors, const core::Settings& settings,
                                                 const core::DataPaths& paths);

// Why an actor written over `before` (none for a new actor) names a finger model the engine
// cannot find in the models folder; none when its model is the one it had, the default or there.
std::optional<std::string> actor_finger_model_problem(const core::Actor& actor, const core::Actor* before,
                                                      const core::DataPaths& paths);
// The same for a whole actor list written over `before`: each actor is judged against the actor
// of its id there, so a model an actor already had is kept. The first problem found.
std::optional<std::string> actors_finger_model_problem(std::span<const core::Actor> actors,
                                                       std::span<const core::Actor> before,
                                                       const core::DataPaths& paths);

}  // namespace plimo::app

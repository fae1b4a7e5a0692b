#pragma once
// One performer of a scene: what drives it, how its finger and face values are scaled and where
// its VMC stream goes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/config/output_target.hpp"
#include "plimo/core/config/source_ref.hpp"

namespace plimo::core {

// Performer id under which the self-retarget runtime reports an actor's fingers: id + 2^30.
inline constexpr std::uint32_t kRigwiseFingerIdOffset = 1u << 30;

struct Actor {
  std::uint32_t id = 0;
  std::string name = "Actor";
  bool enabled = true;
  std::optional<BodySource> body;
  std::optional<std::uint32_t> face;           // face source id
  std::optional<std::uint32_t> fingers;        // glove performer id of both hands
  std::optional<std::uint32_t> fingers_left;   // overrides fingers for the left hand
  std::optional<std::uint32_t> fingers_right;  // overrides fingers for the right hand
  std::string finger_model;                    // empty: the settings' fingers.default_model
  float finger_amplify = 1.0f;
  std::optional<float> thumb_amplify;  // none: finger_amplify applies to the thumbs too
  float face_amplify = 1.0f;
  std::vector<OutputTarget> outputs = {OutputTarget{std::nullopt, 39539}};
  std::optional<RigwiseActor> rigwise;
  friend bool operator==(const Actor&, const Actor&) = default;
};

Actor actor_default();
// A deep copy (texts, body source, outputs and the whole self-retarget block).
inline Actor actor_clone(const Actor& a) { return a; }

// Position 0..13 of a member key, 14 for any other key (exact, case-sensitive).
std::size_t actor_field_id(std::string_view key);

base::Result<Actor, json::ReadError> actor_from_json(std::string_view text);
base::Result<Actor, json::ReadError> actor_from_value(json::Value&& v);
// An actor a caller writes (local API, MCP, window), read with json::write_options().
base::Result<Actor, json::ReadError> actor_from_write(json::Value&& v);
base::Result<Actor, json::ReadError> actor_from_value_ref(const json::Value& v);

// All 14 members in table order; absent optionals as null.
json::Value actor_to_value(const Actor& a);
std::string actor_to_json(const Actor& a);

}  // namespace plimo::core

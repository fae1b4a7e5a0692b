#pragma once
// Runtime operations that tie the open scene to files and services outside the live stream: the
// import of a previous version's data folder, the input of the assistant's bone mapping for a
// self-retargeted actor, and a glove finger model written into the models folder. All run with
// the runtime slot locked.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plimo/app/common/skeleton.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/base/result.hpp"

namespace plimo::app {

// What the bone mapping is asked with; the caller sends it after releasing the runtime lock.
struct AiMapRequest {
  std::vector<SkeletonBone> bones;
  std::vector<std::string> roles;
  std::string provider;
  std::string model;
  std::string base_url;
  float auto_apply = 0.9f;
};

// Imports settings, scenes and model files of a previous version's folder; gives the notes for
// the user in the order they arose. The settings file it replaces is kept beside it; a scene
// whose name is taken is stored as "{name} (imported)", then "(imported 2)" and on. The ChingMu
// and Vicon sources, which load native code, come in turned off (a note says so).
std::vector<std::string> runtime_import_legacy(AppRuntime& rt, const std::filesystem::path& folder);

// The bones and roles to ask about for a Rigwise actor: the given roles when not empty, else the
// character's ambiguous roles and its missing ones but Spine2 and Spine3.
base::Result<AiMapRequest, std::string> runtime_ai_bone_map_request(
    const AppRuntime& rt, std::uint32_t actor, const std::optional<std::vector<std::string>>& roles);

// Builds the actor's finger model through the hub and writes it into the models folder; gives
// the file name. The hub's name must be a plain ".json" file name.
base::Result<std::string, std::string> runtime_save_finger_model(AppRuntime& rt, std::uint32_t actor);

}  // namespace plimo::app

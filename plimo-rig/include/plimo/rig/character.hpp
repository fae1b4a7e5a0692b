#pragma once
// Loading a character rig: the scene of a binary FBX file, its humanoid roles and, when the roles
// are free of problems, its rest setup. Problems a user can fix with overrides are issues of the
// rig, not failures of the load.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/fbx/scene.hpp"
#include "plimo/rig/roles.hpp"
#include "plimo/rig/setup.hpp"

namespace plimo::rig {

struct CharacterRig {
  fbx::FbxScene scene;
  RoleDetection roles;
  // The detection's issues, then the setup's failure when it was tried and failed.
  std::vector<std::string> issues;
  // Present exactly when there are no issues.
  std::optional<RigSetup> setup;
};

// Fails with the FBX reader's display text, or with a role-detection error.
base::Result<CharacterRig, std::string> rig_load_character(std::span<const std::uint8_t> fbx_bytes,
                                                           const RoleOverrides& overrides);

}  // namespace plimo::rig

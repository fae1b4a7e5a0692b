/*
 * Turns the bytes of an FBX file into a CharacterRig: scene first, then humanoid roles, then the
 * rest setup, built only from roles without issues.
 */
#include "plimo/rig/character.hpp"

#include <utility>

namespace plimo::rig {

base::Result<CharacterRig, std::string> rig_load_character(std::span<const std::uint8_t> fbx_bytes,
                                                           const RoleOverrides& overrides) {
  auto scene = fbx::fbx_load_scene(fbx_bytes);
  if (!scene) return base::unexpected(fbx::fbx_error_display(scene.error()));
  const bool with_toe_ends = overrides.contains("ToeEnd.L") || overrides.contains("ToeEnd.R");
  PLIMO_TRY_ASSIGN(roles, rig_detect_roles(scene->models, overrides, with_toe_ends));
  CharacterRig rig;
  rig.issues = roles.issues;
  if (roles.issues.empty()) {
    std::vector<RoleBone> assignment;
    for (const auto& [role, bone] : roles.assignments) {
      if (bone) assignment.push_back({role, *bone});
    }
    auto setup = rig_setup_build(scene->models, axis_settings_of(*scene), assignment);
    if (setup) {
      rig.setup = std::move(*setup);
    } else {
      // A failed setup becomes an issue, not an error, so the caller still gets scene and roles.
      rig.issues.push_back(std::move(setup).error());
    }
  }
  // Moved last, because the setup above reads the scene's models.
  rig.scene = std::move(*scene);
  rig.roles = std::move(roles);
  return rig;
}

}  // namespace plimo::rig

// Character FBX files and role overrides come from users: any bytes and any overrides must give a
// rig or a failure text, never undefined behaviour, and a rig always keeps its promises: one
// assignment and match per role, the overrides honoured, a setup exactly when there are no
// issues, and a setup's numbers finite with the Hips first.
//
// Input: one byte N (overrides, N % 4), N records of 9 bytes (a role byte, then 8 bytes naming a
// bone), then the FBX bytes. A role byte picks a role (or an unknown key); its top bit declares
// the role empty, its next bit takes the 8 bytes as an object id instead of a Model's position.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "plimo/fbx/scene.hpp"
#include "plimo/rig/character.hpp"
#include "plimo/rig/transforms.hpp"

using namespace plimo;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool finite(std::span<const double> v) {
  for (double d : v) {
    if (!std::isfinite(d)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t count = data[0] % 4;
  if (size < 1 + 9 * count) return 0;
  const std::span<const std::uint8_t> fbx(data + 1 + 9 * count, size - 1 - 9 * count);
  auto scene = fbx::fbx_load_scene(fbx);

  rig::RoleOverrides overrides;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* rec = data + 1 + 9 * i;
    const std::size_t which = rec[0] & 0x3F;
    const std::string role = which < rig::kRigRoles.size() ? std::string(rig::kRigRoles[which].name)
                             : which % 2 == 0              ? std::string("Tail")
                                                           : std::string("hips");
    std::uint64_t raw = 0;
    std::memcpy(&raw, rec + 1, 8);
    if (rec[0] & 0x80) {
      overrides.insert_or_assign(role, std::nullopt);
    } else if ((rec[0] & 0x40) || !scene || scene->models.empty()) {
      overrides.insert_or_assign(role, static_cast<std::int64_t>(raw));
    } else {
      overrides.insert_or_assign(role, scene->models[raw % scene->models.size()].id);
    }
  }

  auto rig = rig::rig_load_character(fbx, overrides);
  if (!rig) {
    check(!rig.error().empty());
    return 0;
  }
  check(scene.has_value());
  const bool toe_ends = overrides.contains("ToeEnd.L") || overrides.contains("ToeEnd.R");
  const std::size_t roles = toe_ends ? 25 : 23;
  check(rig->roles.assignments.size() == roles && rig->roles.matches.size() == roles);
  for (std::size_t i = 0; i < roles; ++i) {
    const auto& m = rig->roles.matches[i];
    check(m.role == rig::kRigRoles[i].name && rig->roles.assignments[i].first == m.role);
    check(rig->roles.assignments[i].second == m.bone);
    if (auto ov = overrides.find(m.role); ov != overrides.end()) {
      check(m.bone == ov->second);
      check(m.kind == (ov->second ? rig::RoleMatchKind::Manual : rig::RoleMatchKind::Unmapped));
    }
  }
  check(rig->issues.empty() == rig->setup.has_value());
  if (!rig->setup) return 0;
  const auto& s = *rig->setup;
  check(!s.roles.empty() && s.roles[0] == "Hips" && s.skeleton.joints[0] == 0);
  check(s.roles.size() == s.role_bones.size() && s.roles.size() == s.skeleton.joints.size());
  check(std::isfinite(s.hip_height) && s.hip_height > 1e-6);
  for (std::size_t k = 0; k < s.roles.size(); ++k) {
    check(finite(s.bone_positions[k]) && finite(s.bone_rotations[k]));
    check(finite(s.skeleton.bones[k].world_offset) && finite(s.skeleton.rest_offsets[k]));
    if (k > 0) check(s.skeleton.joints[k - 1] < s.skeleton.joints[k]);
  }
  return 0;
}

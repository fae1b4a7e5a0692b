#pragma once
// The character's finger bones: which skeleton bone fills each of the 30 finger roles (five
// fingers, three segments, two sides), read from bone names alone, and how each found bone and
// its parent bone sit in the rest pose. Detection never fails: what it cannot decide is an issue
// or an unassigned role.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plimo/fbx/scene.hpp"
#include "plimo/rig/math.hpp"
#include "plimo/rig/transforms.hpp"

namespace plimo::rig {

// "Index Proximal.L" and so on: side L before R, fingers Thumb..Little, segments Proximal,
// Intermediate, Distal.
const std::array<std::string, 30>& finger_role_names();

// The role one step toward the hand: "Hand.L"/"Hand.R" for a Proximal role, the Proximal role
// for an Intermediate one, the Intermediate role for a Distal one.
std::string finger_bone_name_variant(std::string_view role);

// The finger role a bone name reads as, from its words (side, finger, segment), or none when
// any of the three cannot be decided.
std::optional<std::string> finger_name_parse(std::string_view name);

struct FingerRoles {
  std::vector<std::string> role_issues;
  std::vector<std::string> generic_roles;
  std::map<std::string, std::int64_t> role_bones;
  // Rest local rotation of each assigned bone, unit quaternion (x, y, z, w) with w >= 0.
  std::map<std::string, std::array<float, 4>> rest_rotations;
  bool operator==(const FingerRoles&) const = default;
};

// The issue sentences; the first two follow a role name.
inline constexpr std::string_view kTextFingerAmbiguous =
    ": several bones match this finger role; select a bone explicitly";
inline constexpr std::string_view kTextFingerNotBelow = ": the bone does not hang under the bone of ";
inline constexpr std::string_view kTextFingerShared = "One bone cannot fill multiple finger roles";

// `body_roles`: the rig's body role table (role name and bone id, index for index).
FingerRoles rig_detect_finger_roles(std::span<const fbx::FbxModel> models, std::span<const RoleBone> body_roles);

// Pre * L * Post^-1 of a Model's rotation properties as a unit quaternion with w >= 0.
std::array<float, 4> node_rest_rotation(const fbx::FbxModel& model);

struct FingerRest {
  std::string role_name;
  std::array<float, 9> global_rotation{};     // row-major, rig axes, unit columns
  std::array<float, 3> offset_from_parent{};  // metres, rig axes
  std::array<float, 9> parent_global_rotation{};
  bool operator==(const FingerRest&) const = default;
};

// One entry per finger role whose bone and parent bone are both known, in role order. `axes`
// turns the document's axes into the rig's; `unit_scale` is centimetres per scene unit. An
// entry whose numbers are not all finite (a bone placed at NaN, a zero-scaled bone) is left out.
std::vector<FingerRest> rig_finger_setup(std::span<const fbx::FbxModel> models, std::span<const RoleBone> body_roles,
                                         const Mat3& axes, double unit_scale, const FingerRoles& fingers);

// The global matrix of a Model through its parents, memoised in `cache`; a chain is followed at
// most 4096 levels up, where the Model reached is placed as a root. The id must be in `models`.
Mat4 node_global_matrix(std::int64_t id, const ModelIndex& models, std::unordered_map<std::int64_t, Mat4>& cache);

}  // namespace plimo::rig

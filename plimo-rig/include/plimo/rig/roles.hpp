#pragma once
// The humanoid roles of the rig builder (name, parent role, solver joint number, optional) and
// the detection of which skeleton bone of a character fills each role, from bone names and the
// caller's overrides.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/fbx/scene.hpp"

namespace plimo::rig {

struct RigRoleInfo {
  std::string_view name;
  std::string_view parent;  // empty for the Hips
  std::uint64_t joint;      // the native solver's joint number
  bool optional;
};

// The 25 roles in table order; the two toe ends last.
extern const std::array<RigRoleInfo, 25> kRigRoles;
// Without the toe ends.
inline constexpr std::size_t kBodyRoleCount = 23;

std::optional<std::string_view> rig_role_parent(std::string_view role);
std::optional<std::uint64_t> rig_role_index(std::string_view role);

// The roles the test accepts, in table order, each with its nearest accepted ancestor.
struct RoleTree {
  std::vector<std::string> roles;
  std::map<std::string, std::optional<std::string>> parents;
};
RoleTree rig_role_tree(const std::function<bool(std::string_view)>& is_present);

enum class RoleMatchKind : std::uint8_t { Exact, Suffix, Manual, Unmapped, Ambiguous, Missing };
// "Exact", "Suffix", ...
std::string_view role_match_kind_name(RoleMatchKind kind);

struct RoleMatch {
  std::string role;
  std::optional<std::int64_t> bone;
  std::vector<std::int64_t> candidates;
  RoleMatchKind kind = RoleMatchKind::Missing;
  bool operator==(const RoleMatch&) const = default;
};

using RoleAssignments = std::vector<std::pair<std::string, std::optional<std::int64_t>>>;

struct RoleDetection {
  RoleAssignments assignments;
  std::vector<RoleMatch> matches;
  std::vector<std::string> issues;
  bool operator==(const RoleDetection&) const = default;
};

// Role name to a forced bone, or to none for a role declared empty.
using RoleOverrides = std::map<std::string, std::optional<std::int64_t>, std::less<>>;

// The roles of the 23 body roles (25 with the toe ends) filled from the models' names and the
// overrides. Fails on an override that is no role or names no skeleton bone, on two models with
// one id, on a parent that is no model and on a parent cycle; every other problem is an issue.
base::Result<RoleDetection, std::string> rig_detect_roles(std::span<const fbx::FbxModel> models,
                                                          const RoleOverrides& overrides, bool with_toe_ends);

// Every alphanumeric character in its full lower-case mapping; everything else dropped.
std::string bone_name_normalise(std::string_view name);
std::unordered_set<std::int64_t> bone_id_set(std::span<const std::int64_t> ids);

enum class Side : std::uint8_t { None, Left, Right };
// The generic reading of a bone name: its side and the rest of its words, joined.
struct BoneNameSplit {
  std::int64_t bone = 0;
  Side side = Side::None;
  std::string stem;
  bool operator==(const BoneNameSplit&) const = default;
};
BoneNameSplit bone_name_split(std::int64_t bone, std::string_view name);

// A skeleton node with its normalised name.
struct NamedNode {
  std::int64_t id = 0;
  std::string normalised;
};
// The id of the next node from `position` on whose normalised name equals the candidate (Exact)
// or ends with it (Suffix, or any other mode), moving `position` past it; none at the end.
std::optional<std::int64_t> next_name_match(std::span<const NamedNode> nodes, std::size_t& position, RoleMatchKind mode,
                                            std::string_view candidate);

// The bones of the entries that have one, in order.
std::vector<std::int64_t> assigned_bone_ids(const RoleAssignments& assignments);

}  // namespace plimo::rig

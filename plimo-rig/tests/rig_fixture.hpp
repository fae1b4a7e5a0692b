#pragma once
// Shared pieces of the rig tests: a humanoid skeleton named in the naming schemes of common
// character sources, with what role detection must make of each, and FBX files written through
// the editable document of plimo-core.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/fbx/scene.hpp"
#include "plimo/rig/math.hpp"
#include "plimo/rig/roles.hpp"

namespace plimo::rig::test {

// A bone of the test humanoid: its key, parent key and head (centimetres, Y up, Z front).
struct CanonBone {
  std::string_view key;
  std::string_view parent;
  Vec3 head;
};
extern const std::vector<CanonBone> kCanonBones;

// What detection must give a role: the key of its bone (empty for none) and the kind.
struct Expected {
  std::string_view key;
  RoleMatchKind kind;
};

struct NamingScheme {
  std::string_view name;
  std::map<std::string_view, std::string_view> names;  // canonical key -> bone name
  std::map<std::string_view, Expected> roles;          // the 23 roles
};
extern const std::vector<NamingScheme> kSchemes;
const NamingScheme& scheme(std::string_view name);

fbx::FbxModel model(std::int64_t id, std::string name, std::optional<std::int64_t> parent, Vec3 t = {0, 0, 0},
                    std::string class_name = "LimbNode");

// The humanoid in a scheme's names: ids from `first_id` in canonical order, translations from the
// heads, under an optional armature Null (id first_id - 1). Leaf bones get "<name>_end" children
// when `leaf_ends` is set.
std::vector<fbx::FbxModel> humanoid(const NamingScheme& s, bool armature = true, bool leaf_ends = false,
                                    std::int64_t first_id = 100);
// The id of the model with this name.
std::int64_t id_of(const std::vector<fbx::FbxModel>& models, std::string_view name);

// A binary FBX 7.4 file holding the models with all their transform properties, the axis
// settings and the parent links.
std::vector<std::uint8_t> fbx_file(const std::vector<fbx::FbxModel>& models, const AxisSettings& axes);

// Y up, Z front, X right, centimetres.
inline constexpr AxisSettings kYUp{1, 1, 2, 1, 0, 1, 1.0};

}  // namespace plimo::rig::test

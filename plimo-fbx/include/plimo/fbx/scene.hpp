#pragma once
// The read-only scene of a binary FBX character file: Models with their transform properties and
// parent links, meshes, blend shape channels, skins with clusters, bind poses and materials.
// Values are kept as stored; axis, unit and Euler order are applied by the users.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/fbx/tree.hpp"

namespace plimo::fbx {

using FbxVec3 = std::array<double, 3>;
// 16 values in file order (row by row).
using FbxMatrix = std::array<double, 16>;

inline constexpr FbxMatrix kFbxIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

struct FbxModel {
  std::int64_t id = 0;
  std::string name;
  std::string class_name;
  std::optional<std::int64_t> parent;
  FbxVec3 lcl_translation{0, 0, 0};
  FbxVec3 lcl_rotation{0, 0, 0};  // degrees
  FbxVec3 lcl_scaling{1, 1, 1};
  FbxVec3 pre_rotation{0, 0, 0};
  FbxVec3 post_rotation{0, 0, 0};
  FbxVec3 rotation_offset{0, 0, 0};
  FbxVec3 rotation_pivot{0, 0, 0};
  FbxVec3 scaling_offset{0, 0, 0};
  FbxVec3 scaling_pivot{0, 0, 0};
  FbxVec3 geometric_translation{0, 0, 0};
  FbxVec3 geometric_rotation{0, 0, 0};
  FbxVec3 geometric_scaling{1, 1, 1};
  std::int64_t rotation_order = 0;
  std::int64_t inherit_type = 0;
  bool visible = true;
  bool operator==(const FbxModel&) const = default;
};

struct FbxMesh {
  std::int64_t id = 0;
  std::string name;
  std::vector<double> vertices;
  std::vector<std::int64_t> polygon_vertex_index;  // as stored: a polygon's last index is ~index
  std::vector<std::int64_t> material_indices;
  bool operator==(const FbxMesh&) const = default;
};

struct FbxCluster {
  std::int64_t id = 0;
  std::optional<std::int64_t> model;
  std::vector<std::int64_t> indexes;
  std::vector<double> weights;
  FbxMatrix transform = kFbxIdentity;
  FbxMatrix transform_link = kFbxIdentity;
  bool operator==(const FbxCluster&) const = default;
};

struct FbxSkin {
  std::int64_t id = 0;
  std::optional<std::int64_t> geometry;
  std::vector<FbxCluster> clusters;
  bool operator==(const FbxSkin&) const = default;
};

struct FbxBlendShapeChannel {
  std::int64_t id = 0;
  std::string name;
  std::int64_t geometry = 0;
  std::vector<std::int64_t> indexes;
  std::vector<double> vertices;  // deltas, three per index (or more)
  bool operator==(const FbxBlendShapeChannel&) const = default;
};

struct FbxMaterial {
  std::int64_t id = 0;
  std::string name;
  FbxVec3 diffuse{1, 1, 1};
  bool operator==(const FbxMaterial&) const = default;
};

struct FbxScene {
  std::vector<FbxModel> models;
  std::vector<FbxMesh> meshes;
  std::vector<FbxSkin> skins;
  std::vector<FbxBlendShapeChannel> blend_shape_channels;
  std::vector<FbxMaterial> materials;
  std::vector<std::pair<std::int64_t, std::int64_t>> connections;  // (child, parent), file order
  std::map<std::int64_t, std::vector<std::int64_t>> model_materials;
  std::map<std::int64_t, FbxMatrix> bind_poses;
  std::int64_t up_axis = 1;
  std::int64_t up_axis_sign = 1;
  std::int64_t front_axis = 2;
  std::int64_t front_axis_sign = -1;
  std::int64_t coord_axis = 0;
  std::int64_t coord_axis_sign = 1;
  double unit_scale_factor = 1.0;
};

// The entry of the reader: the whole content of a binary FBX file.
base::Result<FbxScene, FbxError> fbx_load_scene(std::span<const std::uint8_t> file);

// The scene of a file's top-level nodes. Arrays the scene keeps are moved out of the nodes.
base::Result<FbxScene, FbxError> fbx_scene_build(std::vector<FbxTreeNode>& nodes);

// The children of `objects` named `kind` that have an integer id, first of each id only: ids
// below 0xFFFFFFFF ascending, then the others (negative ones included) in file order.
std::vector<const FbxTreeNode*> fbx_objects_of_kind(const FbxTreeNode* objects, std::string_view kind);

struct FbxNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Name to the property list of a P entry of the first Properties70 child ("Lcl " as "Lcl_").
// The lists point into the object node, which must outlive the table.
using FbxPropertyTable =
    std::unordered_map<std::string, const std::vector<FbxTreeValue>*, FbxNameHash, std::equal_to<>>;
FbxPropertyTable fbx_properties70(const FbxTreeNode& object);

std::optional<double> fbx_prop_number(const FbxPropertyTable& props, std::string_view name);
FbxVec3 fbx_prop_vec3(const FbxPropertyTable& props, std::string_view name, const FbxVec3& fallback);
base::Result<FbxMatrix, FbxError> fbx_child_matrix(const FbxTreeNode& object, std::string_view child);
std::optional<std::vector<double>> fbx_value_f64s(const FbxTreeValue& v);
std::optional<std::vector<std::int64_t>> fbx_value_i64s(const FbxTreeValue& v);
// The id of an object node: its first property when that is an integer (or a boolean).
std::optional<std::int64_t> fbx_object_id(const FbxTreeNode& object);

}  // namespace plimo::fbx

#pragma once
// The rig builder's node table: one node per Model of a character plus a synthetic scene root,
// each with its rest transform in the target axes (Y up, Z front) and the scene's unit scaled by
// its UnitScaleFactor. Scaled, sheared, mirrored and left-handed rigs are refused.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/fbx/scene.hpp"
#include "plimo/rig/math.hpp"

namespace plimo::rig {

inline constexpr std::string_view kSceneRootName = "__cm_scene_root__";

// One role with the model id that fills it.
struct RoleBone {
  std::string role;
  std::int64_t bone = 0;
  bool operator==(const RoleBone&) const = default;
};

struct RigNode {
  std::string name;
  std::uint64_t index = 0;
  std::int64_t parent = -1;  // the scene root for a Model without a parent Model
  Vec3 local_translation{};  // scene units; times C for a top-level Model
  Mat3 local_rotation = kMat3Identity;
  Vec3 global_position{};  // C t unit_scale
  Mat3 global_rotation = kMat3Identity;
  Mat3 pre = kMat3Identity;  // C pre for a top-level Model
  Mat3 post = kMat3Identity;
  Vec3 global_scale{1, 1, 1};
  std::uint64_t rotation_order = 0;
  std::int32_t joint = -1;  // solver joint number of the Model's role
  bool operator==(const RigNode&) const = default;
};

using ModelIndex = std::unordered_map<std::int64_t, const fbx::FbxModel*>;
using MatrixMap = std::unordered_map<std::int64_t, Mat4>;

// The global matrix of a Model: its parent's global matrix times its own local matrix, parents
// first and each Model once (memoised in `cache`; every newly resolved id is appended to
// `order`, so a parent always precedes its children). Fails when the chain is deeper than there
// are Models (a cycle) or names a parent that is not a Model. Resolves without recursion, so a
// chain of any length needs no stack.
base::Result<Mat4, std::string> rig_global_matrix(std::int64_t id, const ModelIndex& models, const MatrixMap& locals,
                                                  MatrixMap& cache, std::vector<std::int64_t>& order,
                                                  std::size_t depth = 0);

// The node table, the scene root first, then the Models parents first.
base::Result<std::vector<RigNode>, std::string> rig_node_transform(std::span<const fbx::FbxModel> models,
                                                                   const AxisSettings& settings,
                                                                   std::span<const RoleBone> assignment);

}  // namespace plimo::rig

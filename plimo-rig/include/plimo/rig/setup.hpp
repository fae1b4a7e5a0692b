#pragma once
// The rest setup of a character rig: the role bones, their offsets from the bone of their parent
// role, their rest rotations and the hip height, checked against the humanoid role hierarchy.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/fbx/scene.hpp"
#include "plimo/rig/math.hpp"
#include "plimo/rig/transforms.hpp"

namespace plimo::rig {

struct RigFrame {
  Mat3 post = kMat3Identity;
  Mat3 rest_rotation = kMat3Identity;
  Mat3 global_rotation = kMat3Identity;
  bool operator==(const RigFrame&) const = default;
};

struct RigBone {
  Vec3 offset{};
  Vec3 world_offset{};  // from the node of the role bone above, in target axes
  Mat3 pre = kMat3Identity;
  RigFrame rest_frame;
  Mat3 reference_rotation = kMat3Identity;
  RigFrame solver_frame;
  std::int32_t parent_joint = -1;
  bool operator==(const RigBone&) const = default;
};

// A bone record with the solver joint number of its role, while the list is built.
struct JointBone {
  std::uint64_t joint = 0;
  RigBone bone;
};

// One entry per role bone in every list, in joint-number order.
struct RigSkeleton {
  std::vector<std::uint64_t> joints;
  std::vector<std::int32_t> parents;
  std::vector<RigBone> bones;
  std::vector<RigNode> nodes;
  std::vector<Mat3> parent_rotations;
  std::vector<Mat3> global_rotations;
  std::vector<Mat3> rest_rotations;
  std::vector<Mat3> link_rotations;
  std::vector<Vec3> rest_offsets;
  bool operator==(const RigSkeleton&) const = default;
};

struct RigSetup {
  std::vector<std::string> roles;
  std::vector<std::int64_t> role_bones;
  std::vector<std::string> bone_names;
  std::vector<Vec3> bone_positions;
  std::vector<Mat3> bone_rotations;
  RigSkeleton skeleton;
  std::map<std::string, std::optional<std::string>> role_parents;
  Mat3 axes = kMat3Identity;
  double unit_scale = 1.0;
  double hip_height = 0.0;
  bool operator==(const RigSetup&) const = default;
};

// The roles of the first 23 that a setup cannot do without, in the order they are tested.
extern const std::array<std::string_view, 21> kRequiredRoles;

base::Result<RigSetup, std::string> rig_setup_build(std::span<const fbx::FbxModel> models, const AxisSettings& settings,
                                                    std::span<const RoleBone> assignment);

// Which way a character faces at rest, to the nearest quarter turn in target axes (y up, the
// front +z, the character's left +x), from its left side: the upper legs' and upper arms' role
// bones, left minus right. The retarget follows a performer only with a character that faces
// the front; rig_setup_build refuses the others with kTextFacingHead ... kTextFacingTail.
enum class RigFacing : std::uint8_t { Front, Back, PlusX, MinusX };
RigFacing rig_facing(std::span<const std::string> roles, std::span<const Vec3> positions);
base::Result<std::vector<JointBone>, std::string> rig_bones_build(std::span<const RigNode> nodes);
base::Result<RigSkeleton, std::string> rig_skeleton_build(std::span<const RigNode> nodes);

// Projections of a node list, in its order.
std::vector<std::string> rig_bone_names(std::span<const RigNode> nodes);
std::vector<Vec3> rig_bone_positions(std::span<const RigNode> nodes);
std::vector<Mat3> rig_bone_rest_records(std::span<const RigNode> nodes);
// For each name, the bone of the first entry with that role name. Every name must be there.
std::vector<std::int64_t> rig_joint_ids_by_name(std::span<const std::string> names, std::span<const RoleBone> table);

// One step of a parents-first ordering: appends i after its not yet visited ancestors. Fails on
// a parent cycle (the joints on it stay marked visiting) or a parent outside the lists.
enum class VisitState : std::uint8_t { Unvisited, Visiting, Done };
base::Status<std::string> rig_order_visit(std::size_t i, std::span<const std::int32_t> parents,
                                          std::vector<VisitState>& states, std::vector<std::size_t>& order);

}  // namespace plimo::rig

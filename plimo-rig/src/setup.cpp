/*
 * Turns a scene's models and a role assignment into one checked rig description. rig_setup_build
 * runs the chain: nodes are transformed, rig_bones_build picks those carrying a joint number and
 * measures each from its nearest ancestor with one, and rig_skeleton_build lays the result out in
 * joint order. That layout is compared with the role tree, and hip height and facing are tested,
 * before the setup is filled. Failures come back as message text. rig_order_visit stands apart
 * from this chain and lists joints parent first for solver_skeleton_from_parts.
 */
#include "plimo/rig/setup.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "plimo/rig/names.hpp"
#include "plimo/rig/roles.hpp"
#include "plimo/rig/texts.hpp"

namespace plimo::rig {

using base::unexpected;

// Spine2 and Spine3 are absent because a character may do without them. rig_setup_build reports
// the first role in this order that is missing.
const std::array<std::string_view, 21> kRequiredRoles = {
    "Hips",       "Spine",  "Chest",      "Neck",       "Head",       "Shoulder.L", "UpperArm.L",
    "LowerArm.L", "Hand.L", "Shoulder.R", "UpperArm.R", "LowerArm.R", "Hand.R",     "UpperLeg.L",
    "LowerLeg.L", "Foot.L", "Toe.L",      "UpperLeg.R", "LowerLeg.R", "Foot.R",     "Toe.R"};

namespace {

// These are joint numbers, not positions in the node table.
constexpr std::uint64_t kToeL = 35, kToeR = 39, kToeEndL = 40, kToeEndR = 41;

Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

std::string text(std::string_view t) { return std::string(t); }

}  // namespace

// Returns bones sorted by joint number, whatever order the nodes come in. Joint 0 must exist, no
// joint may repeat, and the nearest ancestor with a joint must have a smaller number, so a parent
// lands earlier in the result than its children.
base::Result<std::vector<JointBone>, std::string> rig_bones_build(std::span<const RigNode> nodes) {
  const auto n = static_cast<std::int64_t>(nodes.size());
  std::vector<std::pair<std::uint64_t, std::size_t>> roles;  // joint, node position
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    if (nodes[k].joint != -1) roles.emplace_back(static_cast<std::uint64_t>(nodes[k].joint), k);
  }
  // Sorting puts equal numbers side by side, so one pass over neighbours finds repeats, and it
  // brings joint 0 to the front if there is one.
  std::stable_sort(roles.begin(), roles.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  bool repeated = false;
  for (std::size_t i = 1; i < roles.size(); ++i) repeated |= roles[i].first == roles[i - 1].first;
  // The empty test has to come before roles[0] is read.
  if (repeated || roles.empty() || roles[0].first != 0) return unexpected(text(kTextRepeatedJoint));
  const auto position_of = [&](std::uint64_t joint) -> std::optional<std::size_t> {
    for (const auto& [j, k] : roles) {
      if (j == joint) return k;
    }
    return std::nullopt;
  };
  const bool both_toes = position_of(kToeL) && position_of(kToeR);

  std::vector<JointBone> out;
  out.reserve(roles.size());
  for (const auto& [joint, k] : roles) {
    const RigNode& node = nodes[k];
    JointBone jb;
    jb.joint = joint;
    RigBone& b = jb.bone;
    if (joint == 0) {
      // The root is measured against its own global rotation, so its rest rotation below reduces
      // to the inverse of pre. Its offsets and parent_joint keep their defaults.
      b.reference_rotation = node.global_rotation;
    } else {
      // Other joints refer to their direct scene parent, which may be a node without a joint; the
      // walk below finds the parent joint separately.
      b.reference_rotation = node.parent >= 0 && node.parent < n
                                 ? nodes[static_cast<std::size_t>(node.parent)].global_rotation
                                 : kMat3Identity;
      // Nodes without a joint are folded into one offset: each step turns the lower node's scaled
      // translation into world axes with the upper node's rotation and adds it. For Hips, a plain
      // node and Spine, the sum is plain node to Spine plus Hips to plain node.
      Vec3 sum{};
      std::size_t lower = k;
      // Each step goes to a parent; a table longer than its walk has a loop.
      for (std::size_t steps = 0;; ++steps) {
        const std::int64_t p = nodes[lower].parent;
        if (p == -1) return unexpected(text(kTextNoParentRole));
        if (p < -1 || p >= n || steps > nodes.size()) return unexpected(text(kTextBrokenChain));
        const RigNode& upper = nodes[static_cast<std::size_t>(p)];
        const RigNode& l = nodes[lower];
        const Vec3 scaled = {l.global_scale[0] * l.local_translation[0], l.global_scale[1] * l.local_translation[1],
                             l.global_scale[2] * l.local_translation[2]};
        sum = add(sum, mat3_apply(upper.global_rotation, scaled));
        if (upper.joint == -1) {
          lower = static_cast<std::size_t>(p);
          continue;
        }
        // Joint 33 may hang from 32, but 32 under 33 is refused, because the sorted list would
        // then put a child ahead of its parent.
        if (static_cast<std::uint64_t>(upper.joint) >= joint) return unexpected(text(kTextNoParentRole));
        b.parent_joint = upper.joint;
        break;
      }
      b.world_offset = sum;
      b.offset = sum;
      // With both toes present, a toe end has to be a leaf directly under its own toe. Its offset
      // then becomes the raw local translation while world_offset keeps the walked sum, which is
      // why rig_skeleton_copy lets the two differ for 40 and 41.
      if ((joint == kToeEndL || joint == kToeEndR) && both_toes) {
        const std::uint64_t toe = joint == kToeEndL ? kToeL : kToeR;
        const std::size_t toe_pos = *position_of(toe);
        bool has_child = false;
        for (const auto& other : nodes) has_child |= other.parent == static_cast<std::int64_t>(k);
        if (static_cast<std::uint64_t>(b.parent_joint) != toe || node.parent != static_cast<std::int64_t>(toe_pos) ||
            has_child) {
          return unexpected(text(kTextBadToeEnd));
        }
        b.offset = node.local_translation;
      }
    }
    b.pre = node.pre;
    b.rest_frame.post = node.post;
    // The transpose of a rotation is its inverse, so this solves global = reference * pre * rest
    // for the rest rotation.
    b.rest_frame.rest_rotation =
        mat3_mul(mat3_transpose(mat3_mul(b.reference_rotation, node.pre)), node.global_rotation);
    b.rest_frame.global_rotation = node.global_rotation;
    b.solver_frame = b.rest_frame;
    out.push_back(std::move(jb));
  }
  return out;
}

// Lays out tables to be read with one shared index. Entries of parents are positions in joints,
// not joint numbers, with -1 for the root.
base::Result<RigSkeleton, std::string> rig_skeleton_build(std::span<const RigNode> nodes) {
  PLIMO_TRY_ASSIGN(bones, rig_bones_build(nodes));
  RigSkeleton s;
  for (const auto& b : bones) s.joints.push_back(b.joint);
  if (s.joints.empty() || s.joints[0] != 0) return unexpected(text(kTextEmptySkeleton));
  for (const auto& b : bones) {
    std::int32_t parent = -1;
    if (b.bone.parent_joint >= 0) {
      auto it = std::find(s.joints.begin(), s.joints.end(), static_cast<std::uint64_t>(b.bone.parent_joint));
      if (it != s.joints.end()) parent = static_cast<std::int32_t>(it - s.joints.begin());
    }
    s.parents.push_back(parent);
  }
  for (std::uint64_t joint : s.joints) {
    for (const auto& node : nodes) {
      if (node.joint >= 0 && static_cast<std::uint64_t>(node.joint) == joint) {
        s.nodes.push_back(node);
        break;
      }
    }
  }
  const auto n = static_cast<std::int64_t>(nodes.size());
  for (std::size_t k = 0; k < s.nodes.size(); ++k) {
    const RigNode& node = s.nodes[k];
    // The parent field still counts in the full input table, so the lookup goes to nodes and not
    // to s.nodes.
    const Mat3 parent_rotation = node.parent >= 0 && node.parent < n
                                     ? nodes[static_cast<std::size_t>(node.parent)].global_rotation
                                     : kMat3Identity;
    s.parent_rotations.push_back(parent_rotation);
    s.global_rotations.push_back(node.global_rotation);
    s.rest_rotations.push_back(mat3_mul(mat3_transpose(parent_rotation), node.global_rotation));
  }
  for (std::size_t k = 0; k < s.nodes.size(); ++k) {
    const std::int32_t p = s.parents[k];
    if (p < 0) {
      s.link_rotations.push_back(kMat3Identity);
      s.rest_offsets.push_back({0, 0, 0});
    } else {
      const Mat3 up_t = mat3_transpose(s.global_rotations[static_cast<std::size_t>(p)]);
      // This is the rotation added by nodes between the parent joint and the direct scene parent.
      // When those two are the same node it is the identity, up to rounding.
      s.link_rotations.push_back(mat3_mul(up_t, s.parent_rotations[k]));
      // The world offset is expressed in the parent joint's axes. It has to be read before the
      // loop below moves the bones out.
      s.rest_offsets.push_back(mat3_apply(up_t, bones[k].bone.world_offset));
    }
  }
  for (auto& b : bones) s.bones.push_back(std::move(b.bone));
  return s;
}

// The role tree depends on which roles are assigned, while the skeleton comes from walking the
// scene nodes, so comparing the two catches an assignment that does not fit the scene's hierarchy.
base::Result<RigSetup, std::string> rig_setup_build(std::span<const fbx::FbxModel> models, const AxisSettings& settings,
                                                    std::span<const RoleBone> assignment) {
  PLIMO_TRY_ASSIGN(nodes, rig_node_transform(models, settings, assignment));
  PLIMO_TRY_ASSIGN(skeleton, rig_skeleton_build(nodes));
  RoleTree tree = rig_role_tree([&](std::string_view role) { return role_in_list(assignment, role); });
  for (std::string_view role : kRequiredRoles) {
    if (std::find(tree.roles.begin(), tree.roles.end(), role) == tree.roles.end()) {
      return unexpected(std::string(role) + text(kTextRequiredRole));
    }
  }
  std::vector<std::uint64_t> joints;
  for (const auto& r : tree.roles) joints.push_back(*rig_role_index(r));
  // Equal lists also show that tree.roles and the skeleton share one order, which the parent
  // comparison and the facing test rely on.
  if (joints != skeleton.joints) return unexpected(text(kTextJointMismatch));
  std::vector<std::int32_t> parents;
  for (const auto& r : tree.roles) {
    const auto& parent = tree.parents.at(r);
    // Parent roles become positions in tree.roles. A parent missing from the list gives
    // tree.roles.size(), which no skeleton parent can equal, so the comparison below fails.
    std::int32_t p = -1;
    if (parent)
      p = static_cast<std::int32_t>(std::find(tree.roles.begin(), tree.roles.end(), *parent) - tree.roles.begin());
    parents.push_back(p);
  }
  if (parents != skeleton.parents) return unexpected(text(kTextRoleHierarchy));
  const auto has_joint = [&](std::uint64_t j) {
    return std::find(skeleton.joints.begin(), skeleton.joints.end(), j) != skeleton.joints.end();
  };
  if (has_joint(4) && !has_joint(3)) return unexpected(text(kTextSpine3WithoutSpine2));
  const double hip_y = skeleton.nodes[0].global_position[1];
  // rig_solver_calibration in effect divides by this height, so a value near zero is refused. A
  // negative one passes and is stored without its sign: -95 becomes 95.
  if (!std::isfinite(hip_y) || !(std::abs(hip_y) > 1e-6)) return unexpected(text(kTextNoHipHeight));
  PLIMO_TRY_ASSIGN(axes, fbx_axis_matrix(settings));
  {
    // The solve keeps the character's rest facing: one that faces elsewhere would walk backwards
    // or sideways while its performer walks forward.
    const std::vector<Vec3> positions = rig_bone_positions(skeleton.nodes);
    const RigFacing facing = rig_facing(tree.roles, positions);
    if (facing != RigFacing::Front) {
      const std::string_view way = facing == RigFacing::Back    ? kTextFacingBack
                                   : facing == RigFacing::PlusX ? kTextFacingPlusX
                                                                : kTextFacingMinusX;
      return unexpected(text(kTextFacingHead) + std::string(way) + text(kTextFacingTail));
    }
  }

  RigSetup setup;
  // The order matters here: role_bones reads tree.roles and the three bone tables read
  // skeleton.nodes, so they have to be filled before those are moved away.
  setup.role_bones = rig_joint_ids_by_name(tree.roles, assignment);
  setup.roles = std::move(tree.roles);
  setup.bone_names = rig_bone_names(skeleton.nodes);
  setup.bone_positions = rig_bone_positions(skeleton.nodes);
  setup.bone_rotations = rig_bone_rest_records(skeleton.nodes);
  setup.skeleton = std::move(skeleton);
  setup.role_parents = std::move(tree.parents);
  setup.axes = axes;
  setup.unit_scale = settings.unit_scale_factor;
  setup.hip_height = std::abs(hip_y);
  return setup;
}

// Adds the right-to-left vectors of the upper legs and upper arms, skipping a pair with a missing
// role, and classifies the horizontal direction square to the sum. With only UpperLeg.L at x = 10
// and UpperLeg.R at x = -10, left is (20, 0, 0), so fz is 20 and the result is Front.
RigFacing rig_facing(std::span<const std::string> roles, std::span<const Vec3> positions) {
  const auto at = [&](std::string_view role) -> std::optional<Vec3> {
    for (std::size_t i = 0; i < roles.size() && i < positions.size(); ++i) {
      if (roles[i] == role) return positions[i];
    }
    return std::nullopt;
  };
  Vec3 left{0, 0, 0};
  for (const auto& [l, r] : {std::pair<std::string_view, std::string_view>{"UpperLeg.L", "UpperLeg.R"},
                             std::pair<std::string_view, std::string_view>{"UpperArm.L", "UpperArm.R"}}) {
    const auto a = at(l), b = at(r);
    if (!a || !b) continue;
    for (std::size_t k = 0; k < 3; ++k) left[k] += (*a)[k] - (*b)[k];
  }
  // Forward is left x up: (-left.z, 0, left.x). A side that cannot be told faces the front.
  const double fx = -left[2], fz = left[0];
  if (!std::isfinite(fx) || !std::isfinite(fz) || (fx == 0 && fz == 0)) return RigFacing::Front;
  // A tie goes to the z axis: fx = 5 and fz = 5 count as Front.
  if (std::abs(fz) >= std::abs(fx)) return fz > 0 ? RigFacing::Front : RigFacing::Back;
  return fx > 0 ? RigFacing::PlusX : RigFacing::MinusX;
}

std::vector<std::string> rig_bone_names(std::span<const RigNode> nodes) {
  std::vector<std::string> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(n.name);
  return out;
}

std::vector<Vec3> rig_bone_positions(std::span<const RigNode> nodes) {
  std::vector<Vec3> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(n.global_position);
  return out;
}

std::vector<Mat3> rig_bone_rest_records(std::span<const RigNode> nodes) {
  std::vector<Mat3> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(n.global_rotation);
  return out;
}

// The result keeps the order and length of names, so both can be read with one index. The first
// table entry for a role wins.
std::vector<std::int64_t> rig_joint_ids_by_name(std::span<const std::string> names, std::span<const RoleBone> table) {
  std::vector<std::int64_t> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    auto it = std::find_if(table.begin(), table.end(), [&](const RoleBone& e) { return e.role == name; });
    // Callers pass only names the table holds.
    out.push_back(it == table.end() ? 0 : it->bone);
  }
  return out;
}

// Appends joint i after those of its ancestors not yet listed. Passing the same states and order
// for each joint in turn lists every joint once. After a failure some joints stay marked Visiting,
// so neither vector is fit for further use. With parents {-1, 0, 1}, visiting 2 first stacks 2, 1,
// 0 and appends 0, 1, 2.
base::Status<std::string> rig_order_visit(std::size_t i, std::span<const std::int32_t> parents,
                                          std::vector<VisitState>& states, std::vector<std::size_t>& order) {
  if (i >= parents.size() || states.size() != parents.size()) return unexpected(text(kTextJointCycle));
  if (states[i] == VisitState::Visiting) return unexpected(text(kTextJointCycle));
  if (states[i] == VisitState::Done) return base::Ok{};
  // The ancestors still to visit, nearest last; visited from the top down, as a recursion would.
  std::vector<std::size_t> stack = {i};
  states[i] = VisitState::Visiting;
  while (!stack.empty()) {
    const std::size_t top = stack.back();
    const std::int32_t p = parents[top];
    if (p != -1) {
      if (p < -1 || static_cast<std::size_t>(p) >= parents.size()) return unexpected(text(kTextJointCycle));
      const auto up = static_cast<std::size_t>(p);
      // A joint marked Visiting is still on the stack, so meeting it on the way up closes a loop.
      // A joint that is its own parent is caught here too.
      if (states[up] == VisitState::Visiting) return unexpected(text(kTextJointCycle));
      if (states[up] == VisitState::Unvisited) {
        // The lower joint stays on the stack and is looked at again once this parent is Done.
        states[up] = VisitState::Visiting;
        stack.push_back(up);
        continue;
      }
    }
    states[top] = VisitState::Done;
    order.push_back(top);
    stack.pop_back();
  }
  return base::Ok{};
}

}  // namespace plimo::rig

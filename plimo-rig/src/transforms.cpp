/*
 * Turns a flat list of FBX models into a table of rig nodes with parents ahead of their children,
 * under an added scene root at entry 0. rig_node_transform validates the input, builds the local
 * matrices, and calls rig_global_matrix for each model to compose the global ones. Those calls
 * share a cache and a visiting order; the order fixes the table indices, so it must be complete
 * before the first node is made. A failed check returns a text and no partial table.
 */
#include "plimo/rig/transforms.hpp"

#include <algorithm>
#include <cmath>

#include "plimo/rig/roles.hpp"
#include "plimo/rig/texts.hpp"

namespace plimo::rig {

using base::unexpected;

// Resolves one model and any ancestors not yet cached. The cache and the order are written only
// after the whole upward walk has succeeded, so a failing call leaves both untouched, and each id
// enters the order once.
base::Result<Mat4, std::string> rig_global_matrix(std::int64_t id, const ModelIndex& models, const MatrixMap& locals,
                                                  MatrixMap& cache, std::vector<std::int64_t>& order,
                                                  std::size_t depth) {
  // Walk up to a cached Model or a root, then compose downwards: the same checks, in the same
  // order, and the same visiting order as resolving each parent first.
  std::vector<std::int64_t> chain;
  Mat4 above = kMat4Identity;
  for (std::int64_t cur = id;; ++depth) {
    if (auto hit = cache.find(cur); hit != cache.end()) {
      above = hit->second;
      break;
    }
    // Stops parent loops, which reach neither a root nor a cached entry. With two models that are
    // each other's parent and a starting depth of 0, depths 0, 1 and 2 pass and 3 fails.
    if (depth > models.size()) return unexpected(std::string(kTextPathTooDeep));
    auto it = models.find(cur);
    if (it == models.end()) return unexpected(std::string(kTextMissingParent));
    chain.push_back(cur);
    const fbx::FbxModel& m = *it->second;
    if (!m.parent) break;
    if (!models.contains(*m.parent)) return unexpected(std::string(kTextMissingParent));
    cur = *m.parent;
  }
  // The chain runs from child to ancestor, so it is read backwards: hand, arm, shoulder is
  // composed and recorded as shoulder, arm, hand.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto local = locals.find(*it);
    above = mat4_mul_affine(above, local == locals.end() ? kMat4Identity : local->second);
    cache.emplace(*it, above);
    order.push_back(*it);
  }
  return above;
}

base::Result<std::vector<RigNode>, std::string> rig_node_transform(std::span<const fbx::FbxModel> models,
                                                                   const AxisSettings& settings,
                                                                   std::span<const RoleBone> assignment) {
  if (models.empty()) return unexpected(std::string(kTextNoModels));
  ModelIndex by_id;
  by_id.reserve(models.size());
  for (const auto& m : models) {
    // Every later map is keyed by id, so a repeated id would merge two models; it is refused.
    if (!by_id.emplace(m.id, &m).second) return unexpected(std::string(kTextNoModels));
  }
  std::unordered_map<std::int64_t, std::int32_t> joint_of;
  for (const auto& a : assignment) {
    const auto joint = rig_role_index(a.role);
    if (!joint) return unexpected(std::string(kTextUnknownRole));
    // A bone may hold one role only, and it must be among the models.
    if (!joint_of.emplace(a.bone, static_cast<std::int32_t>(*joint)).second || !by_id.contains(a.bone)) {
      return unexpected(std::string(kTextBoneNotUsable));
    }
  }
  PLIMO_TRY_ASSIGN(c, fbx_axis_matrix(settings));
  const double unit = settings.unit_scale_factor;
  if (!std::isfinite(unit) || !(unit > 0)) return unexpected(std::string(kTextBadUnitScale));

  MatrixMap locals;
  locals.reserve(models.size());
  for (const auto& m : models) {
    for (double s : m.lcl_scaling) {
      // The negated comparison also refuses NaN. It covers every model, not just those with a
      // role: 1.001 fails.
      if (!(std::abs(s - 1) <= 1e-5)) return unexpected(std::string(kTextScaledBone));
    }
    // A negative order is no order either.
    if (m.rotation_order < 0 || m.rotation_order > 5) return unexpected(std::string(kTextBadRotationOrder));
    locals.insert_or_assign(m.id, fbx_local_matrix(m));
  }
  MatrixMap globals;
  globals.reserve(models.size());
  std::vector<std::int64_t> order;
  order.reserve(models.size());
  for (const auto& m : models) {
    PLIMO_TRY(rig_global_matrix(m.id, by_id, locals, globals, order));
  }
  std::unordered_map<std::int64_t, std::int64_t> position;
  position.reserve(order.size());
  // Positions start at 1 because 0 is the scene root, which is also the parent number of top-level
  // models.
  for (std::size_t i = 0; i < order.size(); ++i) position.emplace(order[i], static_cast<std::int64_t>(i + 1));

  std::vector<RigNode> table;
  table.reserve(order.size() + 1);
  RigNode root;
  root.name = std::string(kSceneRootName);
  root.global_scale = {unit, unit, unit};
  table.push_back(std::move(root));
  for (std::size_t i = 0; i < order.size(); ++i) {
    const fbx::FbxModel& m = *by_id.at(order[i]);
    const Mat4& g = globals.at(m.id);
    const Mat3 cm = mat3_mul(c, mat4_linear(g));
    Vec3 lengths{};
    Mat3 n = cm;
    for (std::size_t col = 0; col < 3; ++col) {
      lengths[col] = std::sqrt(cm[col] * cm[col] + cm[3 + col] * cm[3 + col] + cm[6 + col] * cm[6 + col]);
      // Splits off the scale: the column lengths go into global_scale and the unit columns remain
      // for the rotation test.
      for (std::size_t row = 0; row < 3; ++row) n[row * 3 + col] /= lengths[col];
    }
    const auto p = mat3_polar_rotation(n);
    if (!p) return unexpected(std::string(kTextNoNearestRotation));
    for (std::size_t k = 0; k < 9; ++k) {
      // Unit columns that aren't perpendicular differ from their nearest rotation. A shear of 0.01
      // between two axes shifts entries by about 0.005, far over the limit.
      if (!(std::abs((*p)[k] - n[k]) <= 1e-6)) return unexpected(std::string(kTextShearedBone));
    }
    // A mirrored frame also has perpendicular unit columns, so closeness alone can't rule it out;
    // the sign of the determinant does.
    if (mat3_det(*p) < 0) return unexpected(std::string(kTextShearedBone));

    RigNode node;
    node.name = m.name;
    node.index = i + 1;
    const bool top = !m.parent;
    node.parent = top ? 0 : position.at(*m.parent);
    const Vec3 lt = mat4_translation(locals.at(m.id));
    // The axis change enters only at the top, here and in pre, and children inherit it through
    // their parent. Applied at each level, it would compound.
    node.local_translation = top ? mat3_apply(c, lt) : lt;
    const Mat3 pre = euler_to_mat3(m.pre_rotation, "ZYX");
    node.pre = top ? mat3_mul(c, pre) : pre;
    node.post = euler_to_mat3(m.post_rotation, "ZYX");
    node.local_rotation = euler_to_mat3(m.lcl_rotation, rotation_order_axes(m.rotation_order));
    if (auto j = joint_of.find(m.id); j != joint_of.end()) node.joint = j->second;
    node.rotation_order = static_cast<std::uint64_t>(m.rotation_order);
    const Vec3 t = mat3_apply(c, mat4_translation(g));
    for (std::size_t k = 0; k < 3; ++k) {
      // The unit scale reaches global values only; local translations stay in file units beneath
      // the root's scale. With a unit of 2.54, a top-level offset of 10 stays length 10 locally
      // and becomes 25.4 globally.
      node.global_position[k] = t[k] * unit;
      node.global_scale[k] = lengths[k] * unit;
    }
    node.global_rotation = *p;

    const std::pair<std::string_view, const Mat3*> rotations[] = {{"local_rotation", &node.local_rotation},
                                                                  {"global_rotation", &node.global_rotation},
                                                                  {"pre", &node.pre},
                                                                  {"post", &node.post}};
    for (const auto& [field, r] : rotations) {
      // For a top-level node pre contains the axis matrix, so this tests that matrix as well.
      if (!mat3_is_rotation(*r, 1e-8)) {
        return unexpected(std::string(kTextNotRotationLead) + std::string(field) + std::string(kTextNotRotationTail));
      }
    }
    for (double s : node.global_scale) {
      if (!(s > 0)) return unexpected(std::string(kTextDegenerateScale));
    }
    // A translation that is not a number would pass every rotation test and break the solver later.
    for (std::size_t k = 0; k < 3; ++k) {
      if (!std::isfinite(node.local_translation[k]) || !std::isfinite(node.global_position[k])) {
        return unexpected(std::string(kTextNonFinitePosition));
      }
    }
    // Node i of the order lands at table entry i + 1, matching its index and the parent numbers.
    table.push_back(std::move(node));
  }
  return table;
}

}  // namespace plimo::rig

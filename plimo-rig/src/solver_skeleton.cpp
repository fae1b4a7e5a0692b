/*
 * Builds solver skeletons, poses them by forward kinematics, and packs a character and its source
 * into flat number tables. solver_skeleton_from_parts checks the lists and derives the
 * parent-first order that solver_skeleton_forward depends on. rig_skeleton_copy makes the
 * character side from a RigSetup, and rig_solver_calibration poses both skeletons at rest, turns
 * the character's legs towards the source and records the corrections. rig_solver_skeleton drives
 * these steps, while rig_effector_targets separately prepares settings for feet, hands, head and
 * hips.
 */
#include "plimo/rig/solver_skeleton.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace plimo::rig {

using base::unexpected;

namespace {

std::string text(std::string_view t) { return std::string(t); }

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 scale(const Vec3& a, double k) { return {a[0] * k, a[1] * k, a[2] * k}; }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The index of the first joint with this number.
std::optional<std::size_t> find_joint(const SolverSkeleton& s, std::uint64_t id) {
  const auto it = std::find(s.ids.begin(), s.ids.end(), id);
  if (it == s.ids.end()) return std::nullopt;
  return static_cast<std::size_t>(it - s.ids.begin());
}

bool has_joint(const SolverSkeleton& s, std::uint64_t id) { return find_joint(s, id).has_value(); }

// The range from first to first + N must lie within the calibration array.
template <std::size_t N>
void put(SolverCalibration& out, std::size_t first, const std::array<double, N>& v) {
  std::copy(v.begin(), v.end(), out.begin() + static_cast<std::ptrdiff_t>(first));
}

void append(std::vector<double>& out, std::span<const double> v) { out.insert(out.end(), v.begin(), v.end()); }

}  // namespace

// Needs lists of equal, non-zero length, finite offsets, and parents that form a single tree,
// given as list positions with -1 for the root. The frames and world_offsets members are left for
// rig_skeleton_copy to fill.
base::Result<SolverSkeleton, std::string> solver_skeleton_from_parts(std::vector<std::uint64_t> ids,
                                                                     std::vector<std::int32_t> parents,
                                                                     std::vector<Vec3> offsets) {
  namespace t = skeleton_text;
  const std::size_t n = ids.size();
  if (n == 0 || parents.size() != n || offsets.size() != n) return unexpected(text(t::kListLengths));
  for (const Vec3& o : offsets) {
    if (!std::isfinite(o[0]) || !std::isfinite(o[1]) || !std::isfinite(o[2])) {
      return unexpected(text(t::kOffsetNotFinite));
    }
  }
  std::size_t roots = 0;
  for (std::int32_t p : parents) {
    if (p < -1 || (p >= 0 && static_cast<std::size_t>(p) >= n)) return unexpected(text(t::kRoots));
    roots += p == -1 ? 1 : 0;
  }
  // One root does not rule out a loop: in {-1, 2, 1} joints 1 and 2 point at each other, which the
  // visits below catch.
  if (roots != 1) return unexpected(text(t::kRoots));
  std::vector<VisitState> states(n, VisitState::Unvisited);
  std::vector<std::size_t> order;
  order.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (!rig_order_visit(k, parents, states, order)) return unexpected(text(t::kCycle));
  }
  SolverSkeleton s;
  s.ids = std::move(ids);
  s.parents = std::move(parents);
  s.offsets = std::move(offsets);
  s.order = std::move(order);
  return s;
}

base::Result<SolverSkeleton, std::string> rig_skeleton_copy(const RigSetup& setup) {
  const RigSkeleton& rs = setup.skeleton;
  std::vector<Vec3> offsets;
  offsets.reserve(rs.bones.size());
  for (const RigBone& b : rs.bones) offsets.push_back(b.offset);
  PLIMO_TRY_ASSIGN(s, solver_skeleton_from_parts(rs.joints, rs.parents, std::move(offsets)));
  std::vector<RigFrame> frames;
  std::vector<Vec3> world;
  frames.reserve(rs.bones.size());
  world.reserve(rs.bones.size());
  for (std::size_t j = 0; j < rs.bones.size(); ++j) {
    const RigBone& b = rs.bones[j];
    frames.push_back(b.solver_frame);
    // For other joints rig_bones_build sets both offsets from the same sum, so exact equality is
    // expected. Toe ends 40 and 41 may carry a raw local translation instead. The negated
    // comparison also refuses NaN.
    if (s.ids[j] != 40 && s.ids[j] != 41) {
      for (std::size_t i = 0; i < 3; ++i) {
        if (!(b.world_offset[i] == b.offset[i])) return unexpected(text(skeleton_text::kWorldOffset));
      }
    }
    world.push_back(b.world_offset);
  }
  s.frames = std::move(frames);
  s.world_offsets = std::move(world);
  return s;
}

// Takes the local rotations and the root's position as input and recomputes the other positions
// and the global rotations. Call it again after changing a local rotation, or the global values
// stay stale. Following s.order means a parent's result is ready before its children read it.
void solver_skeleton_forward(const SolverSkeleton& s, std::vector<JointPose>& poses) {
  for (std::size_t i : s.order) {
    if (i >= poses.size() || i >= s.parents.size()) continue;
    JointPose& pose = poses[i];
    const std::int32_t p = s.parents[i];
    if (p < 0 || static_cast<std::size_t>(p) >= poses.size()) {
      pose.global_rotation = pose.local_rotation;
      continue;
    }
    const JointPose& parent = poses[static_cast<std::size_t>(p)];
    pose.position = add(parent.position, mat3_apply(parent.global_rotation, s.offsets[i]));
    pose.global_rotation = mat3_mul(parent.global_rotation, pose.local_rotation);
  }
}

// Joint 0 is placed at the given height and the others follow from it. It needs to be the root,
// because the forward pass recomputes the position of a joint that has a parent.
base::Result<std::vector<JointPose>, std::string> solver_skeleton_rest_pose(const SolverSkeleton& s, double height) {
  if (!std::isfinite(height) || !(height > 0)) return unexpected(text(skeleton_text::kHeight));
  const auto hips = find_joint(s, 0);
  if (!hips || s.parents.size() != s.ids.size() || s.offsets.size() != s.ids.size()) {
    return unexpected(text(skeleton_text::kNoHips));
  }
  std::vector<JointPose> poses(s.ids.size());
  poses[*hips].position = {0.0, height, 0.0};
  solver_skeleton_forward(s, poses);
  return poses;
}

// Gives the rotation that turns the direction of p_in onto that of q_in, whatever their lengths.
// Zero, parallel and exactly opposite vectors give the identity. From (0, -1, 0) to (0, 0, 1) the
// cross product is (-1, 0, 0), and the result is a quarter turn about it.
Mat3 mat3_between_vectors(const Vec3& p_in, const Vec3& q_in) {
  const double pp = dot(p_in, p_in), qq = dot(q_in, q_in);
  if (pp == 0.0 || qq == 0.0) return kMat3Identity;
  const Vec3 p = scale(p_in, 1.0 / std::sqrt(pp)), q = scale(q_in, 1.0 / std::sqrt(qq));
  const Vec3 c = {p[1] * q[2] - p[2] * q[1], p[2] * q[0] - p[0] * q[2], p[0] * q[1] - p[1] * q[0]};
  const double l = std::sqrt(dot(c, c));
  // Rounding can push the dot product of two unit vectors just past 1, where acos returns NaN.
  const double d = std::clamp(dot(p, q), -1.0, 1.0);
  // Also catches a length that is not a number.
  if (!(l >= 1e-6)) return kMat3Identity;
  // The cross product has length l, so dividing by l leaves a unit axis for the angle to scale.
  return mat3_from_rotvec(scale(c, std::acos(d) / l));
}

// Here x is the source's hip height and a the character's. The result holds leg rotations at 0 to
// 35, feet at 36 to 47, toe ends at 48 to 59, neck at 60 to 65 and the height difference at 66 to
// 68. rig_solver_skeleton cuts it up by these positions, so the two must change together.
base::Result<SolverCalibration, std::string> rig_solver_calibration(const SolverSkeleton& character,
                                                                    const SolverSkeleton& source, double x, double a,
                                                                    bool bind_match_source) {
  namespace t = skeleton_text;
  PLIMO_TRY_ASSIGN(c, solver_skeleton_rest_pose(character, a));
  PLIMO_TRY_ASSIGN(sp, solver_skeleton_rest_pose(source, x));
  // Joint 21 stands in when either side lacks 11, so that both skeletons are measured at the same
  // joint.
  const std::uint64_t neck = has_joint(character, 11) && has_joint(source, 11) ? 11 : 21;
  for (std::uint64_t id : {std::uint64_t{32}, std::uint64_t{33}, std::uint64_t{34}, std::uint64_t{36},
                           std::uint64_t{37}, std::uint64_t{38}, neck}) {
    if (!has_joint(character, id) || !has_joint(source, id)) return unexpected(text(t::kCalibrationJoints));
  }
  // Both helpers dereference the lookup, so a joint has to be confirmed in that skeleton before it
  // is passed in. C returns a reference because the leg loop writes rotations through it.
  const auto C = [&](std::uint64_t id) -> JointPose& { return c[*find_joint(character, id)]; };
  const auto S = [&](std::uint64_t id) -> const JointPose& { return sp[*find_joint(source, id)]; };

  SolverCalibration out{};
  struct Leg {
    std::uint64_t upper, lower, foot;
  };
  const std::array<Leg, 2> legs = {{{32, 33, 34}, {36, 37, 38}}};
  for (std::size_t side = 0; side < 2; ++side) {
    const Leg& leg = legs[side];
    // The first correction turns the character's upper-to-lower leg vector onto the source's
    // offset for the lower leg.
    const Vec3 tc = sub(C(leg.lower).position, C(leg.upper).position);
    const Vec3 ts = source.offsets[*find_joint(source, leg.lower)];
    const Mat3 m1 = mat3_between_vectors(tc, ts);
    C(leg.upper).local_rotation = mat3_mul(C(leg.upper).local_rotation, m1);
    // The foot has to move with m1 before the second correction is measured from it.
    solver_skeleton_forward(character, c);
    const Vec3 av = sub(C(leg.foot).position, C(leg.upper).position);
    // The aim for the foot has no sideways distance from the upper leg, keeps the present height
    // difference, and takes its depth from the source foot's z.
    const Vec3 bv = {0.0, av[1], S(leg.foot).position[2] - C(leg.upper).position[2]};
    const Mat3 m2 = mat3_between_vectors(av, bv);
    C(leg.lower).local_rotation = mat3_mul(C(leg.lower).local_rotation, m2);
    // A leg fills 18 values, so the second leg has m1 at 18 to 26 and m2 at 27 to 35.
    put(out, side * 18, m1);
    put(out, side * 18 + 9, m2);
  }
  // The second leg's m2 has not reached its foot position yet, and the offsets below read it.
  solver_skeleton_forward(character, c);

  // Without bind_match_source this is x / a, which brings the character to the source's hip
  // height: a = 100 and x = 90 give 0.9. With it the factor is 1, and the scaled and unscaled
  // entries come out equal.
  const double v = bind_match_source ? 1.0 : 1.0 / (a / x);
  const auto offsets = [&](std::uint64_t joint, const Mat3& g, std::size_t scaled_at, std::size_t unscaled_at) {
    // The inverse of g expresses the gap from the source joint to the character joint in the axes
    // of g instead of world axes.
    const Mat3 gt = mat3_transpose(g);
    const Vec3 cp = C(joint).position, sp_pos = S(joint).position;
    put(out, scaled_at, mat3_apply(gt, sub(scale(cp, v), sp_pos)));
    put(out, unscaled_at, mat3_apply(gt, sub(cp, sp_pos)));
  };
  offsets(34, S(34).global_rotation, 36, 42);
  offsets(38, S(38).global_rotation, 39, 45);
  for (std::size_t side = 0; side < 2; ++side) {
    const std::uint64_t toe_end = side == 0 ? 40 : 41, foot = side == 0 ? 34 : 38;
    // A character without this toe end leaves its six values at zero. One that has it needs a
    // source that has it too.
    if (!has_joint(character, toe_end)) continue;
    if (!has_joint(source, toe_end)) return unexpected(text(t::kSourceToeEnd));
    // The gap at a toe end is expressed in the source foot's axes, not the toe end's own.
    offsets(toe_end, S(foot).global_rotation, 48 + side * 3, 54 + side * 3);
  }
  offsets(neck, S(neck).global_rotation, 60, 63);
  out[66] = 0.0;
  out[67] = a - x;
  out[68] = 0.0;
  return out;
}

base::Result<SkeletonDescription, std::string> rig_solver_skeleton(const RigSetup& setup, const SolverSkeleton& source,
                                                                   double source_height, double source_scale,
                                                                   bool bind_match_source) {
  namespace t = skeleton_text;
  if (!(std::isfinite(source_scale) && source_scale >= 0.25 && source_scale <= 3)) {
    return unexpected(text(t::kSourceScale));
  }
  // Offsets and height are multiplied by the same factor, so the source keeps its proportions. The
  // work is done on a copy, leaving the caller's skeleton as it was.
  SolverSkeleton scaled = source;
  for (Vec3& o : scaled.offsets) o = scale(o, source_scale);
  PLIMO_TRY_ASSIGN(character, rig_skeleton_copy(setup));
  std::size_t neck_range = 0;
  // Of joints 11 to 20, exactly joint 11 may be present: 11 together with 12 is refused, and so is
  // 12 alone.
  for (std::uint64_t id : character.ids) neck_range += id >= 11 && id <= 20 ? 1 : 0;
  if (neck_range != 1 || !has_joint(character, 11)) return unexpected(text(t::kNeck));
  const double x = source_height * source_scale;
  PLIMO_TRY_ASSIGN(values, rig_solver_calibration(character, scaled, x, setup.hip_height, bind_match_source));

  const RigSkeleton& rs = setup.skeleton;
  const std::size_t n = character.ids.size();
  // The loop below indexes these tables by joint, so their lengths are tested first.
  if (rs.nodes.size() < n || rs.global_rotations.size() < n || rs.parent_rotations.size() < n ||
      rs.rest_rotations.size() < n || rs.link_rotations.size() < n || rs.rest_offsets.size() < n) {
    return unexpected(text(t::kRigTables));
  }
  SkeletonDescription d;
  // Joints 3, 40 and 41 without 4 give 1 + 4 + 8 = 13.
  if (has_joint(character, 3)) d.layout_flags |= 1u;
  if (has_joint(character, 4)) d.layout_flags |= 2u;
  if (has_joint(character, 40)) d.layout_flags |= 4u;
  if (has_joint(character, 41)) d.layout_flags |= 8u;
  // The toe-end values go to builder_extra and the later ones close the gap, so calibration entry
  // 60 lands at 48 and entry 68 at 56.
  std::copy(values.begin(), values.begin() + 48, d.builder_values.begin());
  std::copy(values.begin() + 60, values.end(), d.builder_values.begin() + 48);
  std::copy(values.begin() + 48, values.begin() + 60, d.builder_extra.begin());
  // Five 3x3 matrices and one vector make 48 numbers per joint. The order of the appends fixes the
  // layout: the rest offset of joint j begins at 48 * j + 45.
  d.rest_tables.reserve(n * 48);
  for (std::size_t j = 0; j < n; ++j) {
    append(d.rest_tables, rs.nodes[j].pre);
    append(d.rest_tables, rs.global_rotations[j]);
    append(d.rest_tables, rs.parent_rotations[j]);
    append(d.rest_tables, rs.rest_rotations[j]);
    append(d.rest_tables, rs.link_rotations[j]);
    append(d.rest_tables, rs.rest_offsets[j]);
  }
  d.source_offsets.reserve(scaled.offsets.size() * 3);
  for (const Vec3& o : scaled.offsets) append(d.source_offsets, o);
  d.character_offsets.reserve(n * 3);
  for (const Vec3& o : character.offsets) append(d.character_offsets, o);
  d.character_frames.reserve(n * 27);
  // rig_skeleton_copy has set frames on this skeleton, which makes the dereference valid.
  for (const RigFrame& f : *character.frames) {
    append(d.character_frames, f.post);
    append(d.character_frames, f.rest_rotation);
    append(d.character_frames, f.global_rotation);
  }
  for (const Vec3& o : character.world_offsets ? *character.world_offsets : character.offsets) {
    append(d.character_world_offsets, o);
  }
  d.source_height = x;
  d.character_hip_height = setup.hip_height;
  d.source_scale = source_scale;
  d.joint_count = static_cast<std::uint32_t>(n);
  return d;
}

// The six names must appear exactly as written in kBones; the first one missing fails the call. An
// entry stores the bone's position in bone_names, so the targets belong to that list and its
// order.
base::Result<EffectorTargets, std::string> rig_effector_targets(std::span<const std::string> bone_names, double s) {
  namespace t = skeleton_text;
  if (!(std::isfinite(s) && s >= 1e-6 && s <= 1e6)) return unexpected(text(t::kEffectorScale));
  constexpr std::array<std::string_view, 6> kBones = {"Foot.L", "Foot.R", "Hand.L", "Hand.R", "Head", "Hips"};
  EffectorTargets out;
  out.entries.reserve(kBones.size());
  for (std::size_t k = 0; k < kBones.size(); ++k) {
    const auto it = std::find(bone_names.begin(), bone_names.end(), kBones[k]);
    if (it == bone_names.end()) return unexpected(text(t::kMissingEffectorBone) + std::string(kBones[k]));
    const double weight = k < 4 ? 1.0 : 0.0;
    // The order of kBones decides the kind: feet get 0, hands 1, Head 4 - 2 = 2 and Hips 5 - 2 =
    // 3. Head and Hips are listed with weight 0.
    const auto kind = static_cast<std::uint32_t>(k < 4 ? k / 2 : k - 2);
    out.entries.push_back({weight, static_cast<std::uint32_t>(it - bone_names.begin()), kind, weight});
  }
  constexpr double kDeg179 = 3.12413936106985;
  out.scale = s;
  // Of the tuning values only the second follows the scale: s = 10 makes it 0.2.
  out.tuning = {0.2, 0.02 * s, 0.01, 0.1};
  out.weights = {1.0, 1.0, 1.0, 0.0};
  out.lower_limits = {-std::numbers::pi, -kDeg179, -kDeg179};
  out.upper_limits = {std::numbers::pi, kDeg179, kDeg179};
  out.cone_and_tolerances = {kDeg179, 0.1, 0.017453292519943295};
  out.bone_count = static_cast<std::uint32_t>(bone_names.size());
  out.max_iterations = 32;
  // The targets are returned switched off.
  out.enabled = false;
  return out;
}

}  // namespace plimo::rig

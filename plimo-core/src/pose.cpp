/*
 * Turns a humanoid pose, held as one local rotation and offset per bone, into global transforms,
 * and from those into the joint points and segments of a skeleton. Each bone hangs on its nearest
 * ancestor present in the mask, so gaps in the pose are bridged. The capture functions work at the
 * input end: raw doubles become a bone with a unit rotation or nothing at all. The global walk
 * does no checks itself, so a non-finite bone spreads to its descendants unless it is cleared
 * first.
 */
#include "plimo/core/pose.hpp"

#include <cmath>

namespace plimo::core {
namespace {

// Hamilton product a ⊗ b.
Quat mul(const Quat& a, const Quat& b) {
  return Quat{
      a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
      a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
      a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w,
      a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
  };
}

// Applied after each product in the global walk, so rounding does not build up along a chain of
// bones. Divides by the length, so q must not be zero.
Quat normalised(const Quat& q) {
  const float len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  return Quat{q.x / len, q.y / len, q.z / len, q.w / len};
}

// (w² − |u|²)·v + 2(u·v)·u + 2w·(u × v), with q as given: a non-unit q scales the result.
Vec3 rotate(const Quat& q, const Vec3& v) {
  const float s = q.w * q.w - (q.x * q.x + q.y * q.y + q.z * q.z);
  const float d2 = 2.0f * (q.x * v.x + q.y * v.y + q.z * v.z);
  const float w2 = 2.0f * q.w;
  const Vec3 c{q.y * v.z - q.z * v.y, q.z * v.x - q.x * v.z, q.x * v.y - q.y * v.x};
  return Vec3{
      s * v.x + d2 * q.x + w2 * c.x,
      s * v.y + d2 * q.y + w2 * c.y,
      s * v.z + d2 * q.z + w2 * c.z,
  };
}

}  // namespace

GlobalPose humanoid_pose_to_global(const HumanoidPose& pose) {
  GlobalPose out;
  // A bone reads its anchor's finished entry in out, so this order must not change.
  for (HumanBone b : vmc::kParentsFirstOrder) {
    if (!pose.has(b)) continue;
    const BonePose& l = pose.bones[b];
    const Quat ql{l.rx, l.ry, l.rz, l.rw};
    const Vec3 pl{l.px, l.py, l.pz};
    const HumanBone a = vmc::human_bone_nearest_in_mask(pose.mask, b);
    if (a == vmc::kNoBone) {
      // With no ancestor in the mask, the local transform is already the global one.
      out.bones[b] = GlobalBone{ql, pl};
      continue;
    }
    // The anchor is present and comes earlier in the walk, so it is always filled here; the
    // identity fallback only guards the invariant.
    const GlobalBone anchor = out.bones[a].value_or(GlobalBone{});
    // An anchor at (0, 1, 0) turned 90 degrees about z takes the offset (1, 0, 0) to (0, 1, 0),
    // which puts the bone at (0, 2, 0).
    const Vec3 r = rotate(anchor.rotation, pl);
    out.bones[b] = GlobalBone{normalised(mul(anchor.rotation, ql)),
                              Vec3{anchor.position.x + r.x, anchor.position.y + r.y, anchor.position.z + r.z}};
  }
  return out;
}

bool bone_pose_usable(const BonePose& p) {
  for (float v : {p.rx, p.ry, p.rz, p.rw}) {
    if (!std::isfinite(v)) return false;
  }
  for (float v : {p.px, p.py, p.pz}) {
    if (!(std::abs(v) <= kCaptureReachMetres)) return false;  // NaN fails too
  }
  return true;
}

std::optional<Quat> capture_rotation(double x, double y, double z, double w) {
  const double n = x * x + y * y + z * z + w * w;
  // A length of 1e-6 or less has no usable direction, and squares that overflow are refused as
  // well. For (0, 0, 0, 2), n is 4 and inv 0.5, giving (0, 0, 0, 1).
  if (!std::isfinite(n) || !(n > 1e-12)) return std::nullopt;
  const double inv = 1.0 / std::sqrt(n);
  return Quat{static_cast<float>(x * inv), static_cast<float>(y * inv), static_cast<float>(z * inv),
              static_cast<float>(w * inv)};
}

std::optional<BonePose> capture_bone_pose(double rx, double ry, double rz, double rw, double px, double py, double pz) {
  const auto q = capture_rotation(rx, ry, rz, rw);
  if (!q) return std::nullopt;
  // Checked before narrowing: a double beyond float's range has no float to become.
  for (double v : {px, py, pz}) {
    if (!(std::abs(v) <= kCaptureReachMetres)) return std::nullopt;  // NaN fails too
  }
  const BonePose out{q->x, q->y, q->z, q->w, static_cast<float>(px), static_cast<float>(py), static_cast<float>(pz)};
  // Narrowing can round, so the result must also pass the check that humanoid_pose_drop_non_finite
  // applies.
  if (!bone_pose_usable(out)) return std::nullopt;
  return out;
}

void humanoid_pose_drop_non_finite(HumanoidPose& pose) {
  for (std::size_t i = 0; i < kHumanBoneCount; ++i) {
    const auto b = static_cast<HumanBone>(i);
    if (pose.has(b) && !bone_pose_usable(pose.bones[i])) pose.clear(b);
  }
}

SkeletonLayout skeleton_layout_from_pose(const HumanoidPose& pose) {
  const GlobalPose g = humanoid_pose_to_global(pose);
  SkeletonLayout out;
  for (std::size_t i = 0; i < kHumanBoneCount; ++i) {
    const auto b = static_cast<HumanBone>(i);
    if (!pose.has(b) || !g.bones[i]) continue;
    const Vec3 to = g.bones[i]->position;
    const bool finger = vmc::human_bone_is_finger(b);
    // Finger bones add segments but no joint points.
    if (!finger) out.joints.push_back(to);
    const HumanBone a = vmc::human_bone_nearest_in_mask(pose.mask, b);
    // A root bone has no anchor and gives a joint without a segment.
    if (a != vmc::kNoBone && g.bones[a]) {
      out.segments.push_back(SkeletonSegment{g.bones[a]->position, to, b, finger});
    }
  }
  if (g.bones[vmc::bone::Head]) out.head = g.bones[vmc::bone::Head]->position;
  if (g.bones[vmc::bone::Hips]) out.hips = g.bones[vmc::bone::Hips]->position;
  return out;
}

}  // namespace plimo::core

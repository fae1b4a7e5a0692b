#pragma once
// Skeleton-space poses computed from the local pose block, and the stick figure drawn by the
// viewer. All math is 32-bit float.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "plimo/vmc/bones.hpp"

namespace plimo::core {

using vmc::BonePose;
using vmc::HumanBone;
using vmc::HumanoidPose;
using vmc::kHumanBoneCount;

struct Vec3 {
  float x = 0, y = 0, z = 0;
  friend bool operator==(const Vec3&, const Vec3&) = default;
};

// Quaternion x, y, z, w.
struct Quat {
  float x = 0, y = 0, z = 0, w = 1;
  friend bool operator==(const Quat&, const Quat&) = default;
};

struct GlobalBone {
  Quat rotation;
  Vec3 position;
  friend bool operator==(const GlobalBone&, const GlobalBone&) = default;
};

// One optional skeleton-space entry per bone, in HumanBone order; absent for bones not in the mask.
struct GlobalPose {
  std::array<std::optional<GlobalBone>, kHumanBoneCount> bones{};
};

struct SkeletonSegment {
  Vec3 from;  // nearest present ancestor
  Vec3 to;    // the bone itself
  HumanBone bone = 0;
  bool finger = false;
};

struct SkeletonLayout {
  std::vector<SkeletonSegment> segments;
  std::vector<Vec3> joints;  // non-finger bones only
  std::optional<Vec3> head;
  std::optional<Vec3> hips;
};

// Forward kinematics. A present bone hangs from its nearest present ancestor; a bone without one
// keeps its local values as they are (not normalised).
GlobalPose humanoid_pose_to_global(const HumanoidPose& pose);

// How far from its origin a captured position can be, in metres. No capture volume comes near
// (the largest halls are tens of metres; the solver's own joint check stops at 10 km too), so a
// position beyond it, like a NaN or an infinity, is a fault of the sender and never a place.
inline constexpr double kCaptureReachMetres = 10000.0;

// True when the seven values are finite and the position lies within kCaptureReachMetres: what
// every capture input's bones, fingers and props must hold to be used.
bool bone_pose_usable(const BonePose& p);

// The rotation divided by its length, worked in double precision; none when its squared length
// is not finite or not above 1e-12: a rotation of no length names no orientation and is never
// read as the identity.
std::optional<Quat> capture_rotation(double x, double y, double z, double w);

// A captured bone as NatNet, Vicon and ChingMu take it: the rotation made unit length
// (capture_rotation) and the position as sent; none when the rotation has no usable length or the
// bone is not usable (bone_pose_usable). Inputs drop and count a bone refused here. The VMC input
// applies the same two rules itself (capture_rotation, then bone_pose_usable), keeping an
// unusable bone with its mask bit cleared.
std::optional<BonePose> capture_bone_pose(double rx, double ry, double rz, double rw, double px, double py, double pz);

// Clears the mask bit of every bone that is not usable (a NaN or infinite value, a position
// beyond kCaptureReachMetres); the values stay as they were.
void humanoid_pose_drop_non_finite(HumanoidPose& pose);

// Segments and joints in ascending bone order.
SkeletonLayout skeleton_layout_from_pose(const HumanoidPose& pose);

}  // namespace plimo::core

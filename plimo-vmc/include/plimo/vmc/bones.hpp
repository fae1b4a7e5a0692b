#pragma once
// The 55-bone humanoid set (Unity HumanBodyBones order) and the pose block every module exchanges.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace plimo::vmc {

using HumanBone = std::uint8_t;
inline constexpr HumanBone kNoBone = 255;
inline constexpr std::size_t kHumanBoneCount = 55;

namespace bone {
inline constexpr HumanBone Hips = 0, LeftUpperLeg = 1, RightUpperLeg = 2, LeftLowerLeg = 3, RightLowerLeg = 4,
                           LeftFoot = 5, RightFoot = 6, Spine = 7, Chest = 8, Neck = 9, Head = 10, LeftShoulder = 11,
                           RightShoulder = 12, LeftUpperArm = 13, RightUpperArm = 14, LeftLowerArm = 15,
                           RightLowerArm = 16, LeftHand = 17, RightHand = 18, LeftToes = 19, RightToes = 20,
                           LeftEye = 21, RightEye = 22, Jaw = 23, LeftThumbProximal = 24, RightThumbProximal = 39,
                           UpperChest = 54;
inline constexpr HumanBone FirstFinger = 24, LastFinger = 53;
}  // namespace bone

// Name as sent on the wire in /VMC/Ext/Bone/Pos. Defined for 0..54 only.
std::string_view human_bone_name(HumanBone b);
// Parent bone, or kNoBone for Hips.
HumanBone human_bone_parent(HumanBone b);
// Exact, case-sensitive lookup of the 55 names.
std::optional<HumanBone> human_bone_from_name(std::string_view name);
// Nearest ancestor (the bone itself excluded) whose bit is set in mask; kNoBone when none is.
HumanBone human_bone_nearest_in_mask(std::uint64_t mask, HumanBone b);
inline constexpr bool human_bone_is_finger(HumanBone b) { return b >= bone::FirstFinger && b <= bone::LastFinger; }

// Parents-first processing order: every bone after its parent. Forward kinematics walks it and
// the engine sends /VMC/Ext/Bone/Pos in it.
extern const std::array<HumanBone, kHumanBoneCount> kParentsFirstOrder;

struct BonePose {
  // Rotation quaternion x, y, z, w, local to the parent bone.
  float rx = 0, ry = 0, rz = 0, rw = 1;
  // Local offset from the parent in metres (skeleton space for a root bone).
  float px = 0, py = 0, pz = 0;
};

struct HumanoidPose {
  std::array<BonePose, kHumanBoneCount> bones{};
  // Bit i set: bone i is present. Bits 55..63 name no bone.
  std::uint64_t mask = 0;

  bool has(HumanBone b) const { return b < kHumanBoneCount && ((mask >> b) & 1u) != 0; }
  // Out-of-range bones (kNoBone included) are ignored rather than written past the array.
  void set(HumanBone b, const BonePose& p) {
    if (b >= kHumanBoneCount) return;
    bones[b] = p;
    mask |= std::uint64_t{1} << b;
  }
  void clear(HumanBone b) {
    if (b < kHumanBoneCount) mask &= ~(std::uint64_t{1} << b);
  }

  // A pose crosses from its source's thread to the engine's once a frame per actor: freed poses
  // are kept for the next one, so that hand-over does not reach the heap once warm.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;
};

// Freed poses kept for reuse (for tests).
std::size_t humanoid_pose_spares();

}  // namespace plimo::vmc

#pragma once
// Goldilocks arm blending: the SDK gives every human twice, retargeted (the pose we send) and as
// the measured raw skeleton. Retargeted arms behave when the hands touch the body, raw arms
// follow the performer better when they are away from it. Each arm has a weight, the share of
// the raw arm rotations in the output (1 raw, 0 retargeted): in automatic mode it falls as a
// hand nears the own body, the other hand or another performer and rises as it moves away. A
// snap step can then pull a touching hand towards its measured position.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "plimo/base/clock.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/pose.hpp"
#include "plimo/vmc/bones.hpp"

namespace plimo::sources::chingmu {

inline constexpr std::size_t kCmRawJoints = 23;
inline constexpr std::size_t kGoldilocksPairs = 9;

// Raw joints by the SDK's raw numbering.
namespace raw_joint {
inline constexpr std::size_t Hips = 0, Spine = 1, Chest = 2, Head = 6, LeftShoulder = 7, LeftUpperArm = 8,
                             LeftLowerArm = 9, LeftHand = 10, RightShoulder = 11, RightUpperArm = 12,
                             RightLowerArm = 13, RightHand = 14, LeftUpperLeg = 15, RightUpperLeg = 19;
}  // namespace raw_joint

struct CmRawJoint {
  core::Quat rotation;  // local, unit length
  core::Vec3 position;  // global, metres, humanoid axes
  bool detected = false;
};

// A sphere around the joints another performer's hands are checked against (hips, chest, head,
// hands and upper arms): a hand farther than `far` from its surface is far from all of them.
struct CmRawReach {
  core::Vec3 center;
  float radius_cm = 0.0f;
};

// One human's raw skeleton, converted from the SDK's units and axes.
struct CmRawSkeleton {
  std::array<CmRawJoint, kCmRawJoints> joints{};
  std::optional<CmRawReach> reach;  // none: every joint is checked
};

struct GoldilocksState {
  std::optional<base::MonoTime> last_update;
  float left = 1.0f;  // raw share of each arm
  float right = 1.0f;
  std::array<bool, kGoldilocksPairs> proximity{};  // hysteresis of the automatic weights
  std::array<bool, kGoldilocksPairs> snap{};       // hysteresis of the snap step

  void reset() { *this = GoldilocksState{}; }
};

struct GoldilocksTargets {
  float left = 1.0f;
  float right = 1.0f;
};

struct GoldilocksSnapped {
  bool left = false;
  bool right = false;
};

// The first 23 joints of a raw frame as the SDK fills it (450 positions in millimetres, 600
// rotations, 150 detection values): metres, second and third axes exchanged, rotations made unit
// length (the identity for a zero or non-finite one). A joint is detected when its value is 1
// and its position is finite.
CmRawSkeleton goldilocks_raw_from_sdk(std::span<const double> pos, std::span<const double> rot,
                                      std::span<const std::int32_t> det);

// The two target weights: manual settings as given (clamped), or in automatic mode from the
// distances of the nine hand pairs (own raw skeleton and pose), with hysteresis, and from the
// other humans' raw skeletons when cross_human is on.
GoldilocksTargets goldilocks_update(GoldilocksState& state, const core::GoldilocksSettings& settings,
                                    const CmRawSkeleton& own, const core::GlobalPose& pose,
                                    std::span<const CmRawSkeleton* const> others);

// Moves the weights towards the targets (exponential smoothing at smooth_speed, at most 0.1 s a
// step) and turns the arm bones of `pose` towards the raw rotations by those weights.
void goldilocks_blend(GoldilocksState& state, const core::GoldilocksSettings& settings, GoldilocksTargets targets,
                      const CmRawSkeleton& own, vmc::HumanoidPose& pose, base::MonoTime now);

// Pulls a hand that touches something (raw distances, with hysteresis) towards its raw position
// by (1 - weight) · snap_strength. Which hands moved.
GoldilocksSnapped goldilocks_snap(GoldilocksState& state, const core::GoldilocksSettings& settings,
                                  const CmRawSkeleton& own, vmc::HumanoidPose& pose);

}  // namespace plimo::sources::chingmu

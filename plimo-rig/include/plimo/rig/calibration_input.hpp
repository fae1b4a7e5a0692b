#pragma once
// A performer's proportions from raw body-23 capture frames: the check of one frame with its
// bone offsets, the median of several offset sets and the source skeleton built from one.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plimo/base/result.hpp"
#include "plimo/rig/solver_skeleton.hpp"

namespace plimo::rig {

// A body-23 slot: its solver joint number and its parent slot (-1 for the Hips).
struct Body23Slot {
  std::string_view name;
  std::uint64_t joint;
  std::int32_t parent;
};
extern const std::array<Body23Slot, 23> kBody23Slots;

// Per slot, the offset from the parent slot in the parent's global frame, millimetres, capture
// axes (z up); slot 0 is zero.
using Body23Offsets = std::array<double, 69>;

// positions: 23 x 3 mm, z up; rotations: 23 quaternions (x, y, z, w), each relative to its parent
// slot; status: 1 for a tracked joint (the valid flags the solver takes). Allocates nothing.
base::Result<Body23Offsets, std::string_view> body23_frame_check(std::span<const double, 69> positions,
                                                                 std::span<const double, 92> rotations,
                                                                 std::span<const std::int32_t, 23> status);

// The per-component median; the mean of the two middle values for an even count. Zeros for an
// empty list, which callers never pass.
Body23Offsets body23_median_pose(std::span<const Body23Offsets> frames);

struct SourceSkeleton {
  SolverSkeleton skeleton;  // 23 joints in slot order, centimetres, y up
  double hip_height = 0.0;  // centimetres
  bool operator==(const SourceSkeleton&) const = default;
};

// Fails unless the pose stands upright (head at least 100 mm above the hips, a foot at least
// 100 mm below) and the hip height (given, or measured to the lowest foot or toe) is 10..300 cm.
base::Result<SourceSkeleton, std::string> rig_source_from_body23(const Body23Offsets& offsets,
                                                                 std::optional<double> hip_height);

namespace calibration_text {
inline constexpr std::string_view kIncomplete = "캘리브레이션 프레임에 추적되지 않았거나 유한하지 않은 관절이 있어요";
inline constexpr std::string_view kNotUnit = "캘리브레이션 프레임의 회전이 단위 쿼터니언이 아니에요";
inline constexpr std::string_view kBoneLength = "캘리브레이션 프레임의 뼈 길이가 1에서 1000 mm 범위를 벗어났어요";
inline constexpr std::string_view kNotUpright = "캘리브레이션 자세가 똑바로 선 자세가 아니에요";
inline constexpr std::string_view kHipHeight = "엉덩이 높이가 10에서 300 cm 범위를 벗어났어요";
}  // namespace calibration_text

}  // namespace plimo::rig

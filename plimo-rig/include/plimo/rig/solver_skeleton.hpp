#pragma once
// The skeletons handed to the native solver: the joint tables both sides use (`SolverSkeleton`),
// their rest pose and forward kinematics, the calibration values that relate a character to a
// performer, the combined `SkeletonDescription` of a solver build and the effector targets of the
// solver's IK model. Centimetres, y up; matrices row-major on column vectors.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/rig/math.hpp"
#include "plimo/rig/setup.hpp"

namespace plimo::rig {

struct SolverSkeleton {
  std::vector<std::uint64_t> ids;                  // solver joint numbers
  std::vector<std::int32_t> parents;               // index into these lists, -1 for the one root
  std::vector<Vec3> offsets;                       // from the parent joint, in its frame
  std::vector<std::size_t> order;                  // every joint once, after its parent
  std::optional<std::vector<RigFrame>> frames;     // character skeletons only
  std::optional<std::vector<Vec3>> world_offsets;  // character skeletons only
  bool operator==(const SolverSkeleton&) const = default;
};

struct JointPose {
  Vec3 position{};
  Mat3 local_rotation = kMat3Identity;
  Mat3 global_rotation = kMat3Identity;
  bool operator==(const JointPose&) const = default;
};

// Checks the lists (same non-zero length, finite offsets, one root, parents in range, no cycle)
// and orders the joints parents first, visiting them in index order.
base::Result<SolverSkeleton, std::string> solver_skeleton_from_parts(std::vector<std::uint64_t> ids,
                                                                     std::vector<std::int32_t> parents,
                                                                     std::vector<Vec3> offsets);
// The character's skeleton out of its rig setup, with its frames and world offsets.
base::Result<SolverSkeleton, std::string> rig_skeleton_copy(const RigSetup& setup);
// Identity rotations, the Hips (joint number 0) at (0, height, 0), then forward kinematics.
base::Result<std::vector<JointPose>, std::string> solver_skeleton_rest_pose(const SolverSkeleton& s, double height);
// Positions and global rotations from the local rotations, parents first. `poses` holds one
// entry per joint.
void solver_skeleton_forward(const SolverSkeleton& s, std::vector<JointPose>& poses);

// The rotation taking direction p onto q; the identity for a zero or (anti)parallel pair.
Mat3 mat3_between_vectors(const Vec3& p, const Vec3& q);

// 69 values: the four leg rotations (left upper, left lower, right upper, right lower), the
// feet's scaled and unscaled offsets, the toe ends' (zero without them), the neck's (or head's)
// and 0, character minus source hip height, 0.
using SolverCalibration = std::array<double, 69>;

// The source skeleton must already be scaled, as must its hip height x; a is the character's
// hip height. Neither skeleton is changed.
base::Result<SolverCalibration, std::string> rig_solver_calibration(const SolverSkeleton& character,
                                                                    const SolverSkeleton& source, double x, double a,
                                                                    bool bind_match_source);

struct SkeletonDescription {
  std::vector<double> source_offsets;           // 3 per source joint, scaled
  std::vector<double> character_offsets;        // 3 per character joint
  std::array<double, 57> builder_values{};      // calibration values 1-48 and 61-69
  std::array<double, 12> builder_extra{};       // calibration values 49-60
  std::vector<double> character_frames;         // 27 per joint: post, rest, global rotation
  std::vector<double> character_world_offsets;  // 3 per joint
  std::vector<double> rest_tables;              // 48 per joint
  double source_height = 0.0;
  double character_hip_height = 0.0;
  double source_scale = 0.0;
  std::uint32_t layout_flags = 0;  // bit 0 Spine2, 1 Spine3, 2 ToeEnd.L, 3 ToeEnd.R
  std::uint32_t joint_count = 0;
  bool operator==(const SkeletonDescription&) const = default;
};

// The rooms of the solver's configuration block.
inline constexpr std::size_t kRoomOffsets = 75;
inline constexpr std::size_t kRoomBuilderValues = 57;
inline constexpr std::size_t kRoomBuilderExtra = 12;
inline constexpr std::size_t kRoomFrames = 675;
inline constexpr std::size_t kRoomRestTables = 1200;

base::Result<SkeletonDescription, std::string> rig_solver_skeleton(const RigSetup& setup, const SolverSkeleton& source,
                                                                   double source_height, double source_scale,
                                                                   bool bind_match_source);

struct EffectorEntry {
  double weight = 0.0;
  std::uint32_t bone = 0;  // position in the character's bone list
  std::uint32_t kind = 0;
  double weight_again = 0.0;
  bool operator==(const EffectorEntry&) const = default;
};

// The effectors (Foot.L, Foot.R, Hand.L, Hand.R, Head, Hips) and the tuning values of the
// solver's IK model, in the order the model takes them.
struct EffectorTargets {
  std::vector<EffectorEntry> entries;
  double scale = 0.0;
  std::array<double, 4> tuning{};               // 0.2, 0.02 s, 0.01, 0.1
  std::array<double, 4> weights{};              // 1, 1, 1, 0
  std::array<double, 3> lower_limits{};         // -pi, -179 deg, -179 deg
  std::array<double, 3> upper_limits{};         // pi, 179 deg, 179 deg
  std::array<double, 3> cone_and_tolerances{};  // 179 deg, 0.1, 1 deg
  std::uint32_t bone_count = 0;
  std::uint32_t max_iterations = 32;
  bool enabled = false;
  bool operator==(const EffectorTargets&) const = default;
};

// s: the character's hip height; finite within [1e-6, 1e6]. Each effector is the first bone of
// exactly its name.
base::Result<EffectorTargets, std::string> rig_effector_targets(std::span<const std::string> bone_names, double s);

namespace skeleton_text {
inline constexpr std::string_view kListLengths = "스켈레톤의 관절 목록이 비었거나 길이가 서로 달라요";
inline constexpr std::string_view kOffsetNotFinite = "스켈레톤의 관절 오프셋에 유한하지 않은 값이 있어요";
inline constexpr std::string_view kRoots = "스켈레톤에는 루트가 하나만 있고 모든 부모가 목록 안에 있어야 해요";
inline constexpr std::string_view kCycle = "스켈레톤의 부모 관계가 순환해요";
inline constexpr std::string_view kWorldOffset = "캐릭터 관절의 월드 오프셋이 오프셋과 달라요";
inline constexpr std::string_view kHeight = "스켈레톤 자세의 높이는 0보다 큰 유한한 값이어야 해요";
inline constexpr std::string_view kNoHips = "스켈레톤에 Hips 관절이 없어요";
inline constexpr std::string_view kSourceScale = "소스 배율은 0.25에서 3 사이여야 해요";
inline constexpr std::string_view kNeck = "캐릭터에 Neck 관절이 하나만 있어야 해요";
inline constexpr std::string_view kCalibrationJoints =
    "캘리브레이션에 필요한 다리, 목 또는 머리 관절이 스켈레톤에 없어요";
inline constexpr std::string_view kSourceToeEnd = "캐릭터에 있는 발끝(ToeEnd) 관절이 소스 스켈레톤에 없어요";
inline constexpr std::string_view kRigTables = "캐릭터 리그의 관절 표 길이가 서로 맞지 않아요";
inline constexpr std::string_view kEffectorScale = "이펙터 배율은 1e-6에서 1e6 사이여야 해요";
inline constexpr std::string_view kMissingEffectorBone = "이펙터 본이 캐릭터에 없어요: ";
}  // namespace skeleton_text

}  // namespace plimo::rig

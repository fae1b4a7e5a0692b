#pragma once
// The self-retarget controls of an actor: the tree with its defaults, its validation and the
// solver values derived from it (per-frame targets and the limb parameters). Every number is a
// 64-bit float; weights and pulls are fractions 0..1, effector offsets metres, the fields named
// ...Cm centimetres, ...Deg degrees and ...Seconds seconds.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"
#include "plimo/rig/math.hpp"

namespace plimo::rig {

struct Channel {
  double position_weight = 0.0;
  double rotation_weight = 0.0;
  double pull = 0.0;
  bool operator==(const Channel&) const = default;
};

struct Effector {
  double position_weight = 0.0;
  double rotation_weight = 0.0;
  double pull = 0.0;
  Vec3 offset{};
  bool operator==(const Effector&) const = default;
};

struct Effectors {
  Effector left_hand{1.0, 1.0, 0.0, {}};
  Effector right_hand{1.0, 1.0, 0.0, {}};
  Effector left_foot{1.0, 1.0, 1.0, {}};
  Effector right_foot{1.0, 1.0, 1.0, {}};
  Effector head{};
  bool operator==(const Effectors&) const = default;
};

struct CmJoints {
  Channel hips{1.0, 1.0, 0.0};
  Channel spine_end{};
  Channel left_elbow{};
  Channel right_elbow{};
  Channel left_knee{};
  Channel right_knee{};
  bool operator==(const CmJoints&) const = default;
};

struct Sides {
  Channel left{};
  Channel right{};
  bool operator==(const Sides&) const = default;
};

// Joint name to three angles in degrees, in byte-wise key order.
using RotationOffsets = std::map<std::string, Vec3>;

// The 23 solver joint names in table order.
extern const std::array<std::string_view, 23> kSolverJointNames;

RotationOffsets rotation_offsets_default();

struct CmControls {
  bool match_source = true;
  bool bind_match_source = true;
  bool lock_axis = true;
  CmJoints joints{};
  double stable_hip_threshold = 0.0;
  Sides toe_base_weights{{1.0, 1.0, 1.0}, {1.0, 1.0, 1.0}};
  double hip_level_cm = 0.0;
  RotationOffsets rotation_offsets_deg = rotation_offsets_default();
  bool compensate_child_rotation = false;
  Channel spine_orig_weights{};
  bool operator==(const CmControls&) const = default;
};

struct Limb {
  double weight = 1.0;
  Vec3 preferred{0, 0, 1};
  bool operator==(const Limb&) const = default;
};

struct Limbs {
  Limb left_arm{1.0, {0, 0, 1}};
  Limb right_arm{1.0, {0, 0, 1}};
  Limb left_leg{1.0, {0, 0, -1}};
  Limb right_leg{1.0, {0, 0, -1}};
  bool operator==(const Limbs&) const = default;
};

struct ArmReach {
  bool enabled = false;
  double weight = 0.0;
  double max_shoulder_deg = 0.0;
  bool operator==(const ArmReach&) const = default;
};

struct HumanControls {
  bool enabled = false;
  double confidence_low = 0.02;
  double confidence_high = 0.15;
  Limbs limbs{};
  std::optional<ArmReach> arm_reach;
  bool operator==(const HumanControls&) const = default;
};

struct KneeControls {
  bool enabled = false;
  double weight = 1.0;
  double low = 0.35;
  double high = 0.8;
  double offset_cm = 0.0;
  bool operator==(const KneeControls&) const = default;
};

struct Relation {
  std::uint32_t id = 0;
  bool enabled = true;
  double near_cm = 15.0;
  double far_cm = 40.0;
  double hysteresis_cm = 3.0;
  bool operator==(const Relation&) const = default;
};

std::vector<Relation> relations_default();

struct Goldilocks {
  bool enabled = true;
  double acquire_seconds = 0.12;
  double release_seconds = 0.06;
  double max_gap_seconds = 0.25;
  double max_sample_gap_seconds = 0.1;
  double max_rate_per_second = 0.0;
  double reversal_deadband = 0.0;
  std::vector<Relation> relations = relations_default();
  bool props = false;
  double prop_near_cm = 25.0;
  double prop_far_cm = 60.0;
  bool operator==(const Goldilocks&) const = default;
};

struct Controls {
  bool enabled = true;
  double source_scale = 1.0;
  Effectors effectors{};
  CmControls cm{};
  HumanControls human{};
  KneeControls knee_floor{};
  bool mesh_contact = false;
  std::optional<Goldilocks> goldilocks = Goldilocks{};  // absent: not validated, not used
  double foot_outward_cm = 5.0;
  bool auto_size = true;
  double character_scale = 1.0;
  bool operator==(const Controls&) const = default;
};

Controls controls_default();
CmControls cm_controls_default();
Goldilocks goldilocks_controls_default();

// The tree as JSON, keys in declaration order; an absent armReach is left out, an absent
// goldilocks is null, a number that is not finite is null.
base::json::Value controls_to_value(const Controls& c);
std::string controls_to_json(const Controls& c);
// A tree from JSON text, any missing key at its default; kinds and counts checked, value ranges
// left to controls_validate. The error is the reader's text with its position.
base::Result<Controls, std::string> controls_from_text(std::string_view text);

// Success, or the text of the first rule the tree breaks. Only reads the tree.
base::Status<std::string> controls_validate(const Controls& c);
base::Status<std::string> goldilocks_validate(const Goldilocks& g);

// The user-facing label of a relation id ("hand.L-head", ...); empty for an unknown id.
std::string_view relation_label(std::uint32_t id);

// The values of one frame block of the solver, for a character's joint list (role names in
// skeleton order).
struct SolverTargets {
  std::vector<double> offsets;    // 3 per joint, cm; non-zero only at the five effector joints
  std::vector<double> rotations;  // 9 per joint, row-major, or empty
  double stable_hip_threshold = 0.0;
  double hip_level_cm = 0.0;
  std::array<double, 99> weights{};  // percent, (position, rotation, pull) per slot 0..32
  std::uint32_t flags = 0;
  std::uint8_t rotations_present = 0;
  bool operator==(const SolverTargets&) const = default;
};

// Bits of SolverTargets::flags.
inline constexpr std::uint32_t kTargetMatchSource = 1u << 0;
inline constexpr std::uint32_t kTargetLockAxis = 1u << 1;
inline constexpr std::uint32_t kTargetEnabled = 1u << 2;
inline constexpr std::uint32_t kTargetCompensateChild = 1u << 3;
inline constexpr std::uint32_t kTargetRollGuard = 1u << 4;

// Validates, then derives. `roll_guard` goes to bit 4 of the flags.
base::Result<SolverTargets, std::string> controls_solver_targets(const Controls& c, std::span<const std::string> joints,
                                                                 bool roll_guard);

// Limb weights (4, gated by human.enabled and enabled), preferred directions (12),
// confidenceLow, confidenceHigh, the arm-reach weight (gated) and maxShoulderDeg in radians.
// Does not validate: callers validate first.
using HumanSolverParams = std::array<double, 20>;
HumanSolverParams controls_solver_params(const Controls& c);

// Rx(a) Ry(b) Rz(c) of three angles in degrees.
Mat3 rotation_offset_matrix(const Vec3& degrees);
// Each offset's nine values, row by row, offsets in order.
std::vector<double> rotation_offset_matrices(std::span<const Vec3> degrees);

// Fixed texts of the validation and the targets.
namespace controls_text {
inline constexpr std::string_view kCharacterScale = "캐릭터 배율(characterScale)은 0.1에서 10 사이여야 해요";
inline constexpr std::string_view kScaleRatio =
    "소스 배율과 캐릭터 배율의 비(sourceScale / characterScale)는 0.25에서 3 사이여야 해요";
inline constexpr std::string_view kEffectorWeights = " 이펙터의 가중치와 pull은 0에서 1 사이여야 해요";
inline constexpr std::string_view kEffectorOffset = " 이펙터의 오프셋은 축마다 -1에서 1 m 사이여야 해요";
inline constexpr std::string_view kFootOutward = "발 벌림(footOutwardCm)은 -30에서 30 cm 사이여야 해요";
inline constexpr std::string_view kHeadOffset = "머리 이펙터의 오프셋은 [0, 0, 0]이어야 해요";
inline constexpr std::string_view kCmChannels = "CM 채널의 가중치와 pull은 0에서 1 사이여야 해요";
inline constexpr std::string_view kStableHip = "stableHipThreshold는 0 이상의 유한한 값이어야 해요";
inline constexpr std::string_view kHipLevel = "hipLevelCm은 -1e8에서 1e8 cm 사이여야 해요";
inline constexpr std::string_view kRotationOffsets = "회전 오프셋(rotationOffsetsDeg)은 -360에서 360도 사이여야 해요";
inline constexpr std::string_view kConfidence =
    "confidenceLow와 confidenceHigh는 0에서 1 사이이고 confidenceLow가 더 작아야 해요";
inline constexpr std::string_view kLimbs =
    "팔다리 가중치는 0에서 1, 선호 방향은 축마다 -1에서 1 사이이고 길이가 0이 아니어야 해요";
inline constexpr std::string_view kArmReach = "armReach의 weight는 0에서 1, maxShoulderDeg는 0에서 60도 사이여야 해요";
inline constexpr std::string_view kKneeFloor =
    "kneeFloor는 weight 0에서 1, 0 <= low < high <= 4, offsetCm -100에서 100 사이여야 해요";
inline constexpr std::string_view kGoldilocksTimes = "goldilocks의 시간, 속도와 데드밴드 값이 범위를 벗어났어요";
inline constexpr std::string_view kGoldilocksGaps = "goldilocks의 maxSampleGapSeconds는 maxGapSeconds보다 클 수 없어요";
inline constexpr std::string_view kGoldilocksProps =
    "goldilocks의 propNearCm은 0에서 200, propFarCm은 0에서 300 cm 사이이고 propNearCm보다 커야 해요";
inline constexpr std::string_view kGoldilocksCount = "goldilocks 관계는 16개까지만 둘 수 있어요";
inline constexpr std::string_view kGoldilocksId =
    "goldilocks 관계 id는 1에서 11, 18, 19 중 하나이고 겹치지 않아야 해요";
inline constexpr std::string_view kRelationRange = ": requires 0 <= near < far";
inline constexpr std::string_view kMissingEffectorJoint = "캐릭터 스켈레톤에 이펙터가 쓰는 관절이 없어요";
inline constexpr std::string_view kUnknownRotationJoint = ": 회전 오프셋이 캐릭터에 없는 관절을 가리켜요";
}  // namespace controls_text

}  // namespace plimo::rig

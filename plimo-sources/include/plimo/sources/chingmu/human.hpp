#pragma once
// One ChingMu human as the source loop keeps it, and the per-human work that needs no library:
// the human's segment rows cut from the hierarchy, the skeleton applied to the record, the unit
// of the segment offsets, and the pose built from one retargeted frame.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "plimo/base/clock.hpp"
#include "plimo/core/pose.hpp"
#include "plimo/core/skeleton.hpp"
#include "plimo/sources/chingmu/goldilocks.hpp"
#include "plimo/sources/chingmu/sdk.hpp"
#include "plimo/sources/events.hpp"

namespace plimo::sources::chingmu {

// A human or raw skeleton counts as seen when a read holds at least this many detected
// segments, and stays listed this long after its last read.
inline constexpr int kCmMinDetected = 3;
inline constexpr std::chrono::seconds kCmSeenFor{3};
// A hierarchy must name this many of a human's segments before it is used.
inline constexpr int kCmMinNamedSegments = 20;
// A human without a skeleton this long after it was first seen gets its saved bone map.
inline constexpr std::chrono::seconds kCmBoneMapDelay{5};

// The buffers of one library call, reused for a whole run.
struct CmFrameBuffers {
  std::array<double, 3 * kCmSegments> pos{};
  std::array<double, 4 * kCmSegments> rot{};
  std::array<std::int32_t, kCmSegments> det{};
  std::int32_t tc = 0;

  int detected(std::size_t first_n = kCmSegments) const;
};

struct CmTransform {
  core::Quat rotation;
  core::Vec3 position;
};

struct ChingMuHuman {
  std::uint32_t id = 0;
  std::string name;  // from the hierarchy; empty until known
  std::optional<std::uint32_t> hips_segment;
  std::optional<core::ChingMuSkeleton> skeleton;
  bool unit_scale_known = false;
  double unit_scale = 1.0;
  base::MonoTime first_seen{};
  std::optional<base::MonoTime> last_seen;
  std::optional<std::uint64_t> generation_applied;
  std::uint32_t poll_counter = 0;
  bool bone_map_tried = false;
  GoldilocksState goldilocks;
  std::optional<CmRawSkeleton> raw;

  vmc::HumanoidPose pending_pose;
  bool pending = false;
  std::array<CmTransform, kCmSegments> local_transforms{};
  // Detected segments of the latest frame whose values were refused (core::capture_bone_pose),
  // and how many such values the human has had.
  std::array<std::uint8_t, kCmSegments> refused{};
  std::uint64_t refused_values = 0;
  std::vector<CmTransform> global_transforms;
  // The segments of the skeleton's order that a mapped bone needs (the bones' segments and
  // their ancestors): the only ones whose transforms a pose reads.
  std::vector<std::uint32_t> segment_walk;

  ChingMuHuman(std::uint32_t human, base::MonoTime now) : id(human), first_seen(now) {}
};

using ChingMuHumans = std::unordered_map<std::uint32_t, std::unique_ptr<ChingMuHuman>>;

// Maps the rows onto the record: skeleton and hips segment (none with fewer than 8 bones), the
// unit scale forgotten and the arm blending state reset.
void chingmu_skeleton_order(ChingMuHuman& human, std::span<const core::SegmentRow> rows, bool fingers);

// One Discovered item per human read less than 3 s ago: its name (or "Human {id}") and
// "계층 구조 기다리는 중" while it has no skeleton, else "본 {n}개".
std::vector<Discovered> chingmu_discovered_humans(const ChingMuHumans& humans, base::MonoTime now);

// Human h's part of a hierarchy.
struct CmHumanRows {
  std::vector<core::SegmentRow> rows;  // 150, by segment index
  std::string name;                    // segment 0's name up to its first ':'
  int named = 0;                       // entries with a non-empty name
};
// The number of h's entries with a non-empty name, without copying anything.
int hierarchy_named_count(const CmHierarchySnapshot& hierarchy, std::uint32_t h);
CmHumanRows hierarchy_human_rows(const CmHierarchySnapshot& hierarchy, std::uint32_t h);
// Only the name: the name of h's segment 0 up to its first ':'; empty without one.
std::string hierarchy_human_name(const CmHierarchySnapshot& hierarchy, std::uint32_t h);

// The scale of the human's segment offsets: from local_scale, else from the median length of the
// detected limb segments (1 for millimetres, 10^k otherwise). Fixes it in the record once found;
// 1 while unknown.
double chingmu_unit_scale(ChingMuHuman& human, const CmFrameBuffers& frame, std::optional<float> local_scale);

// The skeleton-space transforms of the bones in `pose` (built by chingmu_build_pose from this
// human's last frame): the same as humanoid_pose_to_global of that pose, without walking it again.
core::GlobalPose chingmu_global_pose(const ChingMuHuman& human, const vmc::HumanoidPose& pose);

// The pose of one retargeted frame: every mapped, detected bone relative to its nearest present
// ancestor in the pose (the root in skeleton space); bones with non-finite values left out.
// Fills the record's local and global transforms on the way.
void chingmu_build_pose(ChingMuHuman& human, const CmFrameBuffers& frame, double unit_scale, vmc::HumanoidPose& out);

}  // namespace plimo::sources::chingmu

#pragma once
// Motion-capture systems stream a subject as a tree of named segments, each with a transform
// relative to its parent. A SegmentSkeleton, built once from the segment names and parent
// links, records which segment drives which humanoid bone and in which order the tree is
// walked; per frame it turns the segments' local transforms into humanoid bones, each relative
// to its nearest mapped humanoid ancestor. The NatNet and Vicon sources both use it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "plimo/vmc/bones.hpp"

namespace plimo::sources {

// One segment of the source's tree, in the source's order.
struct SegmentInput {
  std::optional<std::size_t> parent;  // none for a root
  std::string_view name;              // already normalised (core::normalize_bone_name)
};

struct SegmentSkeleton {
  std::vector<std::optional<std::size_t>> parents;   // the input parent when below the count
  std::vector<std::optional<std::uint32_t>> depths;  // links up to a root; none inside or below a cycle
  std::vector<std::size_t> order;                    // segments with a depth, parents first
  std::array<std::optional<std::size_t>, vmc::kHumanBoneCount> bone_segments{};
  std::uint64_t mask = 0;  // bit b: HumanBone b has a segment
  // The segment of each mapped bone's nearest mapped humanoid ancestor; none for a bone
  // without one, which carries its world transform.
  std::array<std::optional<std::size_t>, vmc::kHumanBoneCount> anchor_segments{};

  std::size_t size() const { return parents.size(); }
};

// Never fails: names that match no humanoid bone drive nothing. Finger bones are mapped only
// when `fingers` is set. Where two segments name the same bone, the shallower one wins; on equal
// depth the first in index order. Linear in the number of segments (apart from the sort).
SegmentSkeleton segment_skeleton_build(std::span<const SegmentInput> segments, bool fingers);

// Writes the bones whose segment is valid in this frame into `pose` and sets its mask to exactly
// those bones; other bones keep what they held. `local` and `valid` hold one entry per segment
// (a segment not seen keeps the last transform the caller stored); `world` is the caller's
// scratch. Spans shorter than the skeleton give an empty mask. Allocates nothing.
void segment_skeleton_solve(const SegmentSkeleton& skeleton, std::span<const vmc::BonePose> local,
                            std::span<const std::uint8_t> valid, std::span<vmc::BonePose> world,
                            vmc::HumanoidPose& pose);

// The last step of segment_skeleton_solve, for a source that has the segments' world transforms
// already: the valid bones, each relative to its nearest mapped ancestor's segment.
void segment_skeleton_pose(const SegmentSkeleton& skeleton, std::span<const vmc::BonePose> world,
                           std::span<const std::uint8_t> valid, vmc::HumanoidPose& pose);

// `child`, given relative to `parent`, in the parent's frame of reference: rotation
// parent x child (normalised), position parent + parent.rotation(child.position). 32-bit math.
vmc::BonePose transform_compose(const vmc::BonePose& parent, const vmc::BonePose& child);

// `t` expressed relative to `parent`: the inverse of transform_compose.
vmc::BonePose transform_relative(const vmc::BonePose& parent, const vmc::BonePose& t);

}  // namespace plimo::sources

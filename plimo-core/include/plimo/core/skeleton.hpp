#pragma once
// Mapping of foreign skeleton bone names (rig namespaces, .L/.R suffixes, one-letter mocap sides,
// numbered finger joints) onto the humanoid bone set.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/vmc/bones.hpp"

namespace plimo::core {

// Cuts a name down to its bone part: trims Unicode white space at both ends, keeps what follows
// the last '|' or ':', then drops `prefix` and one '_', '-' or ' ' after it when something follows.
// An empty prefix means none. The result is a sub-range of `name`; nothing is copied.
std::string_view normalize_bone_name(std::string_view name, std::string_view prefix = {});

// The humanoid bone a free-form name denotes, or none. Exact names and aliases are matched
// without allocating; the looser rules after them work on two short copies.
std::optional<vmc::HumanBone> match_humanoid_bone(std::string_view name);

// Finger number (0 thumb, 1 index, 2 middle, 3 ring, 4 little) of the first finger keyword found
// anywhere in `text`, or none.
std::optional<int> bone_alias_lookup(std::string_view text);

// ---- ChingMu skeletons ---------------------------------------------------------------------------
// The ChingMu SDK describes a human as up to 150 numbered segments, each with an optional parent
// and a name. Before its frames become poses the source must know which segment plays which
// humanoid bone and in which order the segments can be walked parents first.

inline constexpr std::size_t kChingMuSegmentCount = 150;
// A skeleton needs at least this many mapped humanoid bones.
inline constexpr int kChingMuMinMappedBones = 8;

// One segment of a human, by segment index.
struct SegmentRow {
  std::optional<std::uint32_t> parent;
  std::string name;  // empty for an index no segment uses
  friend bool operator==(const SegmentRow&, const SegmentRow&) = default;
};

// All lists are indexed by segment index and as long as the rows they were made from.
struct ChingMuSkeleton {
  std::vector<std::optional<std::uint32_t>> parent;  // a parent index >= the row count counts as none
  std::vector<std::uint32_t> order;                  // rows whose parent chain ends at a root, parents first
  std::vector<std::uint8_t> above_hips;              // 1: a strict ancestor of the hips segment
  std::array<std::optional<std::uint32_t>, vmc::kHumanBoneCount> bone_segment{};
  std::uint64_t bone_mask = 0;  // bit b: bone_segment[b] is filled
};

struct ChingMuSkeletonOrder {
  std::optional<std::uint32_t> hips_segment;
  std::optional<ChingMuSkeleton> skeleton;  // none with fewer than 8 mapped bones
};

// Maps segments to humanoid bones (the one nearest the root wins a bone, then the lower index;
// finger bones only with `fingers`) and orders them parents first. Rows on a parent cycle are
// left out of both.
ChingMuSkeletonOrder chingmu_skeleton_order(std::span<const SegmentRow> rows, bool fingers);

}  // namespace plimo::core

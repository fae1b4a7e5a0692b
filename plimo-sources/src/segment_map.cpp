/*
 * Turns a tree of named segments with parent-relative transforms into a humanoid pose. The build
 * step works on names and parent links alone, so its skeleton can be reused for each frame of the
 * same tree. Solving then composes the local transforms into world ones, parents first, and hands
 * them to the pose step, which expresses each mapped bone relative to its anchor bone's segment.
 * Segments whose parent links run into a cycle get no depth, and so neither a place in the order
 * nor a bone.
 */
#include "plimo/sources/segment_map.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "plimo/core/skeleton.hpp"

namespace plimo::sources {

namespace {

using vmc::BonePose;

struct Q {
  float x, y, z, w;
};
struct V {
  float x, y, z;
};

// Hamilton product a x b.
Q mul(const Q& a, const Q& b) {
  return Q{a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
           a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

// Unit length; a quaternion without a length gives NaNs, which the sources drop later.
Q normalised(const Q& q) {
  const float n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  // Written as !(n > 0) so that a NaN length fails too; squares that overflow to infinity are
  // caught by the second test.
  if (!(n > 0.0f) || !std::isfinite(n)) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    return Q{nan, nan, nan, nan};
  }
  const float inv = 1.0f / std::sqrt(n);
  return Q{q.x * inv, q.y * inv, q.z * inv, q.w * inv};
}

// Rotates v without building a matrix: t is twice the cross product of q's vector part and v. This
// holds for a unit q only. A half turn about z, q = (0, 0, 1, 0), takes v = (1, 0, 0) to t = (0,
// 2, 0) and the result (-1, 0, 0).
V rotate(const Q& q, const V& v) {
  const V t{2 * (q.y * v.z - q.z * v.y), 2 * (q.z * v.x - q.x * v.z), 2 * (q.x * v.y - q.y * v.x)};
  return V{v.x + q.w * t.x + (q.y * t.z - q.z * t.y), v.y + q.w * t.y + (q.z * t.x - q.x * t.z),
           v.z + q.w * t.z + (q.x * t.y - q.y * t.x)};
}

Q rot(const BonePose& p) { return Q{p.rx, p.ry, p.rz, p.rw}; }
V pos(const BonePose& p) { return V{p.px, p.py, p.pz}; }
BonePose make(const Q& q, const V& v) { return BonePose{q.x, q.y, q.z, q.w, v.x, v.y, v.z}; }

constexpr std::uint8_t kUnseen = 0, kWalking = 1, kDone = 2;

}  // namespace

BonePose transform_compose(const BonePose& parent, const BonePose& child) {
  // Normalising each product keeps rounding errors in length from growing down a long chain.
  const Q r = normalised(mul(rot(parent), rot(child)));
  const V d = rotate(rot(parent), pos(child));
  return make(r, V{parent.px + d.x, parent.py + d.y, parent.pz + d.z});
}

BonePose transform_relative(const BonePose& parent, const BonePose& t) {
  // The conjugate equals the inverse only for a unit rotation, so the parent must be normalised.
  // With that, this undoes transform_compose for the same parent.
  const Q inv{-parent.rx, -parent.ry, -parent.rz, parent.rw};
  const Q r = normalised(mul(inv, rot(t)));
  const V p = rotate(inv, V{t.px - parent.px, t.py - parent.py, t.pz - parent.pz});
  return make(r, p);
}

SegmentSkeleton segment_skeleton_build(std::span<const SegmentInput> segments, bool fingers) {
  const std::size_t n = segments.size();
  SegmentSkeleton out;
  out.parents.resize(n);
  out.depths.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = segments[i].parent;
    // A parent index outside the input is dropped, which makes the segment a root.
    if (p && *p < n) out.parents[i] = *p;
  }

  // Depths, each chain walked once: a walk climbs until it meets a root, a segment already
  // measured or one on its own path (a cycle), then fills in the path on the way back.
  std::vector<std::uint8_t> mark(n, kUnseen);
  std::vector<std::size_t> path;
  for (std::size_t start = 0; start < n; ++start) {
    if (mark[start] == kDone) continue;
    path.clear();
    std::size_t s = start;
    std::optional<std::uint32_t> base;  // depth of the segment above the path, when measured
    bool root_reached = false;
    for (;;) {
      if (mark[s] == kDone) {
        // A finished segment that hangs from a cycle has no depth, so base stays empty and this
        // path gets none either.
        base = out.depths[s];
        break;
      }
      if (mark[s] == kWalking) break;  // a cycle: this path has no depth
      mark[s] = kWalking;
      path.push_back(s);
      if (!out.parents[s]) {
        root_reached = true;
        break;
      }
      s = *out.parents[s];
    }
    // The path runs from `start` up; its last entry is the root or sits below `base`.
    std::optional<std::uint32_t> depth;
    if (root_reached) {
      depth = 0;
    } else if (base) {
      depth = *base + 1;
    }
    // Runs from the top of the path down. For a chain 2 -> 1 -> 0 started at 2 the path is [2, 1,
    // 0], and segments 0, 1 and 2 get depths 0, 1 and 2.
    for (std::size_t k = path.size(); k-- > 0;) {
      out.depths[path[k]] = depth;
      mark[path[k]] = kDone;
      if (depth) depth = *depth + 1;
    }
  }

  for (std::size_t i = 0; i < n; ++i) {
    if (out.depths[i]) out.order.push_back(i);
  }
  // Sorting by depth puts each parent before its children, which the solve step relies on.
  std::stable_sort(out.order.begin(), out.order.end(),
                   [&](std::size_t a, std::size_t b) { return *out.depths[a] < *out.depths[b]; });

  for (std::size_t i = 0; i < n; ++i) {
    if (!out.depths[i]) continue;
    const auto b = core::match_humanoid_bone(segments[i].name);
    if (!b || *b >= vmc::kHumanBoneCount) continue;
    if (vmc::human_bone_is_finger(*b) && !fingers) continue;
    auto& held = out.bone_segments[*b];
    // When several segments match one bone the shallowest wins, and at equal depth the earlier one
    // stays.
    if (held && !(*out.depths[i] < *out.depths[*held])) continue;
    held = i;
    out.mask |= std::uint64_t{1} << *b;
  }
  // Each bone's reference depends on the mask alone, so it is looked up once here.
  for (std::size_t b = 0; b < vmc::kHumanBoneCount; ++b) {
    if (!out.bone_segments[b]) continue;
    const vmc::HumanBone a = vmc::human_bone_nearest_in_mask(out.mask, static_cast<vmc::HumanBone>(b));
    if (a != vmc::kNoBone) out.anchor_segments[b] = out.bone_segments[a];
  }
  return out;
}

void segment_skeleton_solve(const SegmentSkeleton& skeleton, std::span<const BonePose> local,
                            std::span<const std::uint8_t> valid, std::span<BonePose> world, vmc::HumanoidPose& pose) {
  pose.mask = 0;
  const std::size_t n = skeleton.size();
  if (local.size() < n || valid.size() < n || world.size() < n) return;
  std::fill(world.begin(), world.begin() + static_cast<std::ptrdiff_t>(n), BonePose{});
  for (const std::size_t s : skeleton.order) {
    const auto& p = skeleton.parents[s];
    // Validity is not looked at here: an invalid segment still passes its local transform on to
    // its children.
    world[s] = p ? transform_compose(world[*p], local[s]) : local[s];
  }
  segment_skeleton_pose(skeleton, world, valid, pose);
}

void segment_skeleton_pose(const SegmentSkeleton& skeleton, std::span<const BonePose> world,
                           std::span<const std::uint8_t> valid, vmc::HumanoidPose& pose) {
  pose.mask = 0;
  const std::size_t n = skeleton.size();
  if (valid.size() < n || world.size() < n) return;
  for (const vmc::HumanBone b : vmc::kParentsFirstOrder) {
    if (((skeleton.mask >> b) & 1u) == 0) continue;
    // A mask bit is set only together with its bone_segments entry, so there is a value to read.
    const std::size_t s = *skeleton.bone_segments[b];
    // Only the bone's own segment has to be valid; its anchor may be invalid and still serve as
    // reference.
    if (valid[s] == 0) continue;
    const auto& anchor = skeleton.anchor_segments[b];
    pose.set(b, anchor ? transform_relative(world[*anchor], world[s]) : world[s]);
  }
}

}  // namespace plimo::sources

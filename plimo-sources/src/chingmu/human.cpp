/*
 * Turns frames of ChingMu segment data into humanoid poses. hierarchy_human_rows picks one human's
 * segments out of the hierarchy, and chingmu_skeleton_order maps them to bones and lists the
 * segments worth computing. For each frame chingmu_unit_scale settles the length unit and
 * chingmu_build_pose computes the transforms and the pose, after which chingmu_global_pose can
 * read the global transforms it left. All lasting state sits in ChingMuHuman, including local
 * transforms that carry over from frame to frame, so frames of one human must be handled in order.
 */
#include "plimo/sources/chingmu/human.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace plimo::sources::chingmu {

namespace {

using core::Quat;
using core::Vec3;
namespace bone = vmc::bone;

// The product a * b turns a vector by b first and then by a, so a parent's rotation goes on the
// left.
Quat mul(const Quat& a, const Quat& b) {
  return Quat{a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
              a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

// A zero quaternion comes out as NaN, which the finite check at the end of chingmu_build_pose
// keeps out of the pose.
inline Quat normalised(const Quat& q) {
  const float inv = 1.0f / std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  return Quat{q.x * inv, q.y * inv, q.z * inv, q.w * inv};
}

// Equals the inverse only for a unit quaternion.
Quat conjugate(const Quat& q) { return Quat{-q.x, -q.y, -q.z, q.w}; }

// Takes t = 2(q × v) and returns v + w·t + q × t, which needs a unit q. A quarter turn about z,
// (0, 0, 0.7071, 0.7071), on (1, 0, 0) gives t = (0, 1.4142, 0) and the result (0, 1, 0).
Vec3 rotate(const Quat& q, const Vec3& v) {
  const Vec3 t{2 * (q.y * v.z - q.z * v.y), 2 * (q.z * v.x - q.x * v.z), 2 * (q.x * v.y - q.y * v.x)};
  return Vec3{v.x + q.w * t.x + (q.y * t.z - q.z * t.y), v.y + q.w * t.y + (q.z * t.x - q.x * t.z),
              v.z + q.w * t.z + (q.x * t.y - q.y * t.x)};
}

bool finite(const Quat& q, const Vec3& p) {
  return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w) && std::isfinite(p.x) &&
         std::isfinite(p.y) && std::isfinite(p.z);
}

// Parents first, for building a pose.
constexpr std::array<vmc::HumanBone, vmc::kHumanBoneCount> kPoseOrder = [] {
  // chingmu_build_pose makes each bone relative to the nearest one already in the pose, so a bone
  // placed before its parent would be tied to a farther ancestor.
  std::array<vmc::HumanBone, vmc::kHumanBoneCount> o{};
  constexpr vmc::HumanBone body[] = {0,  7,  8,  54, 9, 10, 21, 22, 23, 11, 13, 15, 17,
                                     12, 14, 16, 18, 1, 3,  5,  19, 2,  4,  6,  20};
  std::size_t n = 0;
  for (vmc::HumanBone b : body) o[n++] = b;
  for (vmc::HumanBone b = bone::FirstFinger; b <= bone::LastFinger; ++b) o[n++] = b;
  return o;
}();

// The offset of each of these from its parent is the length of an upper arm, forearm, thigh or
// shin, which chingmu_unit_scale uses to guess the unit.
constexpr std::array<vmc::HumanBone, 8> kScaleBones = {bone::LeftLowerArm,  bone::LeftHand,     bone::RightLowerArm,
                                                       bone::RightHand,     bone::LeftLowerLeg, bone::LeftFoot,
                                                       bone::RightLowerLeg, bone::RightFoot};

// The key range of human h in the SDK's numbering; none past the 32-bit range.
std::optional<std::pair<std::int32_t, std::int32_t>> key_range(std::uint32_t h) {
  // Each human owns a block of 150 keys, so human 2 starts 300 above kCmSegmentIdBase. The sum is
  // done in 64 bits because h may be any 32-bit number.
  const std::int64_t base = kCmSegmentIdBase + 150 * static_cast<std::int64_t>(h);
  const std::int64_t last = base + static_cast<std::int64_t>(kCmSegments) - 1;
  if (last > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return std::pair{static_cast<std::int32_t>(base), static_cast<std::int32_t>(last)};
}

}  // namespace

int CmFrameBuffers::detected(std::size_t first_n) const {
  int n = 0;
  for (std::size_t i = 0; i < std::min(first_n, det.size()); ++i) n += det[i] == 1;
  return n;
}

// Replaces the skeleton and drops what was derived from the old one, even when the new rows give
// none. The unit scale is then worked out afresh.
void chingmu_skeleton_order(ChingMuHuman& human, std::span<const core::SegmentRow> rows, bool fingers) {
  core::ChingMuSkeletonOrder made = core::chingmu_skeleton_order(rows, fingers);
  human.hips_segment = made.hips_segment;
  human.skeleton = std::move(made.skeleton);
  human.unit_scale_known = false;
  human.goldilocks.reset();
  human.global_transforms.clear();
  human.segment_walk.clear();
  if (!human.skeleton) return;
  const core::ChingMuSkeleton& sk = *human.skeleton;
  human.global_transforms.assign(sk.parent.size(), CmTransform{});
  // Marks the mapped segments and all their ancestors. A climb stops at the first marked segment,
  // as everything above it is marked already.
  std::vector<std::uint8_t> needed(sk.parent.size(), 0);
  for (const auto& seg : sk.bone_segment) {
    // Mapped segments have a depth, so their chains end at a root.
    for (std::optional<std::uint32_t> at = seg; at && needed[*at] == 0; at = sk.parent[*at]) needed[*at] = 1;
  }
  // Filtering sk.order keeps its order, which matters: chingmu_build_pose reads the parent's
  // global transform when it reaches the child.
  for (std::uint32_t s : sk.order) {
    if (needed[s] != 0) human.segment_walk.push_back(s);
  }
}

// Reads the transforms left by the last chingmu_build_pose, so pose must come from that same call.
// Bones missing from it stay unset.
core::GlobalPose chingmu_global_pose(const ChingMuHuman& human, const vmc::HumanoidPose& pose) {
  core::GlobalPose out;
  if (!human.skeleton) return out;
  for (std::size_t b = 0; b < vmc::kHumanBoneCount; ++b) {
    if (!pose.has(static_cast<vmc::HumanBone>(b))) continue;
    const auto seg = human.skeleton->bone_segment[b];
    if (!seg || *seg >= human.global_transforms.size()) continue;
    const CmTransform& g = human.global_transforms[*seg];
    out.bones[b] = core::GlobalBone{g.rotation, g.position};
  }
  return out;
}

std::vector<Discovered> chingmu_discovered_humans(const ChingMuHumans& humans, base::MonoTime now) {
  std::vector<Discovered> out;
  for (const auto& entry : humans) {
    const ChingMuHuman& h = *entry.second;
    // Whole seconds are compared, so a human drops out once the full seconds since its last
    // sighting reach kCmSeenFor. One never seen is not listed.
    if (!h.last_seen || std::chrono::floor<std::chrono::seconds>(now - *h.last_seen) >= kCmSeenFor) continue;
    Discovered d;
    d.id = h.id;
    d.name = h.name.empty() ? "Human " + std::to_string(h.id) : h.name;
    d.detail = h.skeleton ? "본 " + std::to_string(std::popcount(h.skeleton->bone_mask)) + "개"
                          : std::string("계층 구조 기다리는 중");
    out.push_back(std::move(d));
  }
  return out;
}

int hierarchy_named_count(const CmHierarchySnapshot& hierarchy, std::uint32_t h) {
  const auto range = key_range(h);
  if (!range) return 0;
  int n = 0;
  // The map is ordered by key, so starting at lower_bound visits this human's block alone, both
  // ends included.
  for (auto it = hierarchy.bones.lower_bound(range->first); it != hierarchy.bones.end() && it->first <= range->second;
       ++it) {
    n += !it->second.name.empty();
  }
  return n;
}

// There are kCmSegments rows whatever the hierarchy holds; a segment it lacks keeps a default row,
// so a row's position is its segment number.
CmHumanRows hierarchy_human_rows(const CmHierarchySnapshot& hierarchy, std::uint32_t h) {
  CmHumanRows out;
  out.rows.resize(kCmSegments);
  const auto range = key_range(h);
  if (!range) return out;
  const auto base = static_cast<std::uint32_t>(range->first);
  for (auto it = hierarchy.bones.lower_bound(range->first); it != hierarchy.bones.end() && it->first <= range->second;
       ++it) {
    const auto row = static_cast<std::size_t>(it->first - range->first);
    core::SegmentRow& r = out.rows[row];
    const std::uint32_t parent = it->second.parent - base;  // wraps below the base
    // One unsigned comparison covers both ends: a parent key of base + 4 gives row 4, while base -
    // 1 wraps to 4294967295 and leaves the segment without a parent.
    if (parent < kCmSegments) r.parent = parent;
    r.name = std::string(core::normalize_bone_name(it->second.name));
    if (!it->second.name.empty()) ++out.named;
    if (row == 0) {
      const std::string& n = it->second.name;
      // The human's name is the part of its first segment's name before the colon: "Actor:Hips"
      // gives "Actor". Without a colon the whole name is taken.
      out.name = n.substr(0, n.find(':'));
    }
  }
  return out;
}

std::string hierarchy_human_name(const CmHierarchySnapshot& hierarchy, std::uint32_t h) {
  const auto range = key_range(h);
  if (!range) return {};
  const auto it = hierarchy.bones.find(range->first);
  if (it == hierarchy.bones.end()) return {};
  return it->second.name.substr(0, it->second.name.find(':'));
}

// Returns the factor that turns the human's offsets into millimetres. A value once settled is
// reused; a scale supplied by the caller comes next, then a guess from limb lengths. The early
// returns of 1.0 are provisional and not stored, so a later frame tries again.
double chingmu_unit_scale(ChingMuHuman& human, const CmFrameBuffers& frame, std::optional<float> local_scale) {
  if (human.unit_scale_known) return human.unit_scale;
  if (local_scale && *local_scale > 0.0f) {
    human.unit_scale = *local_scale;
    human.unit_scale_known = true;
    return human.unit_scale;
  }
  if (!human.skeleton) return 1.0;
  std::array<double, kScaleBones.size()> lengths{};
  std::size_t n = 0;
  for (vmc::HumanBone b : kScaleBones) {
    const auto seg = human.skeleton->bone_segment[b];
    if (!seg || *seg >= kCmSegments || frame.det[*seg] != 1) continue;
    const double x = frame.pos[3 * *seg], y = frame.pos[3 * *seg + 1], z = frame.pos[3 * *seg + 2];
    lengths[n++] = std::sqrt(x * x + y * y + z * z);
  }
  // With fewer than four limbs a single odd length could decide the median.
  if (n < 4) return 1.0;
  // NaN lengths would break the sort's ordering; one makes the median unusable anyway.
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(lengths[i])) return 1.0;
  }
  std::sort(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(n));
  const double m = lengths[n / 2];
  if (!(m > 0.0)) return 1.0;
  double s = 1.0;
  // A median of 50 to 2000 already looks like millimetres. Otherwise the power of ten that brings
  // it nearest 300 is used: 0.3 gives log10(1000) = 3 and a scale of 1000, and 30 gives 1 and a
  // scale of 10. The clamp keeps the scale between 0.001 and 10000.
  if (!(m >= 50.0 && m <= 2000.0)) {
    const double k = std::clamp(std::round(std::log10(300.0 / m)), -3.0, 4.0);
    s = std::pow(10.0, k);
  }
  human.unit_scale = s;
  human.unit_scale_known = true;
  return s;
}

// Works in two passes: the first brings the needed segments' local and global transforms up to
// date, the second expresses each detected bone relative to its nearest ancestor in the pose.
// Undetected segments still take part in the first pass.
void chingmu_build_pose(ChingMuHuman& human, const CmFrameBuffers& frame, double unit_scale, vmc::HumanoidPose& out) {
  out = vmc::HumanoidPose{};
  if (!human.skeleton) return;
  const core::ChingMuSkeleton& sk = *human.skeleton;
  const std::size_t count = std::min(sk.parent.size(), kCmSegments);
  if (human.global_transforms.size() != sk.parent.size()) human.global_transforms.assign(sk.parent.size(), {});

  // Local and global transforms of the segments the bones need; the others are never read.
  const double f = unit_scale / 1000.0;
  for (std::uint32_t s : human.segment_walk) {
    if (s >= count) continue;
    CmTransform& local = human.local_transforms[s];
    const double q0 = frame.rot[4 * s], q1 = frame.rot[4 * s + 1], q2 = frame.rot[4 * s + 2], q3 = frame.rot[4 * s + 3];
    // The hips position is always millimetres; the other offsets in the human's own unit.
    const double k = human.hips_segment == s ? 0.001 : f;
    // Swaps y and z and converts to metres: hips at (100, 200, 900) become (0.1, 0.9, 0.2). The
    // swap mirrors space, which is why the rotation below has its vector part swapped the same way
    // and negated.
    const double px = frame.pos[3 * s] * k, py = frame.pos[3 * s + 2] * k, pz = frame.pos[3 * s + 1] * k;
    human.refused[s] = 0;
    if (frame.det[s] == 1) {
      // A detected segment whose values the rule of every capture input refuses keeps its last
      // transform, so the segments below it go on from there; only its own bone is left out.
      if (const auto taken = core::capture_bone_pose(-q0, -q2, -q1, q3, px, py, pz)) {
        local = CmTransform{Quat{taken->rx, taken->ry, taken->rz, taken->rw}, Vec3{taken->px, taken->py, taken->pz}};
      } else {
        // The flag keeps the segment's stale transform from being sent as a bone in the second
        // pass.
        human.refused[s] = 1;
        ++human.refused_values;
      }
    } else {
      // An undetected segment only carries the ones below it: a rotation the shared rule refuses
      // becomes the identity, a position it refuses stays where it last was.
      local.rotation = core::capture_rotation(-q0, -q2, -q1, q3).value_or(Quat{});
      // capture_bone_pose takes a whole transform, so the settled rotation goes in with the
      // position, but only the position is used.
      const Quat& r = local.rotation;
      if (const auto taken = core::capture_bone_pose(r.x, r.y, r.z, r.w, px, py, pz)) {
        local.position = Vec3{taken->px, taken->py, taken->pz};
      }
    }

    // Segments above the hips count as the identity, so their motion never reaches the hips or
    // anything below.
    const CmTransform l = sk.above_hips[s] != 0 ? CmTransform{} : local;
    CmTransform& g = human.global_transforms[s];
    if (const auto p = sk.parent[s]) {
      const CmTransform& pg = human.global_transforms[*p];
      const Vec3 r = rotate(pg.rotation, l.position);
      g = CmTransform{normalised(mul(pg.rotation, l.rotation)),
                      Vec3{pg.position.x + r.x, pg.position.y + r.y, pg.position.z + r.z}};
    } else {
      g = l;
    }
  }

  for (vmc::HumanBone b : kPoseOrder) {
    if (((sk.bone_mask >> b) & 1u) == 0) continue;
    const auto seg = sk.bone_segment[b];
    // A segment that is undetected or was refused in this frame has a transform, but gives no
    // bone.
    if (!seg || *seg >= count || frame.det[*seg] != 1 || human.refused[*seg] != 0) continue;
    const CmTransform& g = human.global_transforms[*seg];
    // Relative to the nearest bone already in this pose, so a receiver that walks the pose's
    // own parents gets the segment's global transform back even when a mapped ancestor is
    // missing from this frame.
    Quat q = g.rotation;
    // With no ancestor bone in the pose, the global transform itself is used.
    Vec3 p = g.position;
    const vmc::HumanBone a = vmc::human_bone_nearest_in_mask(out.mask, b);
    // The shortcut is closed to segments above the hips, whose stored local transform is not the
    // identity used for their global one.
    if (a != vmc::kNoBone && sk.parent[*seg] == sk.bone_segment[a] && sk.above_hips[*seg] == 0) {
      // The reference is the segment's own parent: relative to it is the segment's local
      // transform itself (what the round trip through the global one would give back).
      q = human.local_transforms[*seg].rotation;
      p = human.local_transforms[*seg].position;
    } else if (a != vmc::kNoBone) {
      // Undoes the ancestor's transform: with an unrotated ancestor at (0, 1, 0), a segment at (0,
      // 1.5, 0) gets the position (0, 0.5, 0).
      const CmTransform& ag = human.global_transforms[*sk.bone_segment[a]];
      const Quat inv = conjugate(ag.rotation);
      q = normalised(mul(inv, g.rotation));
      p = rotate(inv, Vec3{g.position.x - ag.position.x, g.position.y - ag.position.y, g.position.z - ag.position.z});
    }
    // A bone left out here is missing from out.mask too, so its descendants attach to the next
    // ancestor up.
    if (!finite(q, p)) continue;
    out.set(b, vmc::BonePose{q.x, q.y, q.z, q.w, p.x, p.y, p.z});
  }
}

}  // namespace plimo::sources::chingmu

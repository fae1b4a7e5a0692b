// NatNet skeletons and rigid bodies to humanoid poses and props.
#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "natnet_log.hpp"
#include "plimo/base/log.hpp"
#include "plimo/core/pose.hpp"
#include "plimo/core/skeleton.hpp"
#include "plimo/sources/natnet.hpp"

namespace plimo::sources {

namespace {

// A bone whose received position lies this close to its definition offset votes local.
constexpr double kLocalVoteDistance = 0.01;

const char* mode_text(NatNetBoneMode m) { return m == NatNetBoneMode::Global ? "글로벌" : "로컬"; }

}  // namespace

std::optional<std::size_t> NatNetSkeleton::bone_index_sorted(std::int32_t id) const {
  const auto it =
      std::lower_bound(bone_ids.begin(), bone_ids.end(), id,
                       [](const std::pair<std::int32_t, std::size_t>& e, std::int32_t v) { return e.first < v; });
  if (it == bone_ids.end() || it->first != id) return std::nullopt;
  return it->second;
}

std::optional<vmc::BonePose> natnet_convert(const NatNetRigidBody& b) {
  return core::capture_bone_pose(b.qx, -static_cast<double>(b.qy), -static_cast<double>(b.qz), b.qw,
                                 -static_cast<double>(b.x), b.y, b.z);
}

std::map<std::int32_t, NatNetSkeleton> natnet_build_skeletons(const std::vector<NatNetSkeletonDef>& defs,
                                                              bool fingers) {
  std::map<std::int32_t, NatNetSkeleton> out;
  for (const NatNetSkeletonDef& def : defs) {
    NatNetSkeleton s;
    s.name = def.name;
    const std::size_t n = def.bones.size();
    // Sorted by id with a stable sort, then the last of each run of equal ids kept: the later
    // bone is the one found.
    s.bone_ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i) s.bone_ids.emplace_back(def.bones[i].id, i);
    std::stable_sort(s.bone_ids.begin(), s.bone_ids.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::int32_t, std::size_t>> unique;
    unique.reserve(n);
    for (std::size_t i = 0; i < s.bone_ids.size(); ++i) {
      if (i + 1 < s.bone_ids.size() && s.bone_ids[i + 1].first == s.bone_ids[i].first) continue;
      unique.push_back(s.bone_ids[i]);
    }
    s.bone_ids = std::move(unique);
    // Motive numbers bones from 1: a small table then finds them without a search.
    // The table stays small next to the bones it serves.
    const auto table_ids = std::min<std::int64_t>(kNatNetBoneTableIds, 4 * static_cast<std::int64_t>(n) + 64);
    if (!s.bone_ids.empty() && s.bone_ids.front().first >= 0 && s.bone_ids.back().first < table_ids) {
      s.bone_table.assign(static_cast<std::size_t>(s.bone_ids.back().first) + 1, -1);
      for (const auto& [id, index] : s.bone_ids)
        s.bone_table[static_cast<std::size_t>(id)] = static_cast<std::int32_t>(index);
    }

    std::vector<SegmentInput> segments(n);
    s.parents.resize(n);
    s.offsets.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const NatNetBoneDef& b = def.bones[i];
      if (b.parent_id >= 0) {
        if (const auto p = s.bone_index(b.parent_id); p && def.bones[*p].id != b.id) s.parents[i] = *p;
      }
      segments[i] = SegmentInput{s.parents[i], core::normalize_bone_name(b.name, def.name)};
      s.offsets[i] = {b.x, b.y, b.z};
    }
    s.skeleton = segment_skeleton_build(segments, fingers);
    s.transforms.assign(n, vmc::BonePose{});
    s.present.assign(n, 0);
    s.world.assign(n, vmc::BonePose{});
    s.received.assign(n, vmc::BonePose{});
    out.insert_or_assign(def.id, std::move(s));
  }
  return out;
}

namespace {

void skeleton_output(NatNetSkeleton& s, std::span<const NatNetRigidBody> bones, std::int32_t id, base::MonoTime now,
                     NatNetState& state, EventSink& sink) {
  // Each bone's values by the rule every capture input shares: a bone refused there is counted
  // and plays no part here, neither in the vote nor in the pose.
  s.converted.resize(bones.size());
  for (std::size_t k = 0; k < bones.size(); ++k) {
    const NatNetRigidBody& b = bones[k];
    s.converted[k] = natnet_convert(b);
    // An untracked bone's values say nothing (the server often sends zeros): not a fault.
    if (!s.converted[k] && b.tracked && s.bone_index(static_cast<std::int32_t>(static_cast<std::uint16_t>(b.id)))) {
      ++state.dropped_bones;
    }
  }

  // The vote: do the bones sit at their definition offsets (local) or anywhere (global)?
  std::size_t local_votes = 0, global_votes = 0;
  for (std::size_t k = 0; k < bones.size(); ++k) {
    const NatNetRigidBody& b = bones[k];
    if (!s.converted[k]) continue;
    const auto i = s.bone_index(static_cast<std::int32_t>(static_cast<std::uint16_t>(b.id)));
    if (!i || !s.parents[*i]) continue;
    const auto& o = s.offsets[*i];
    const double dx = double{b.x} - o[0], dy = double{b.y} - o[1], dz = double{b.z} - o[2];
    // Squared, so no root is taken.
    if (dx * dx + dy * dy + dz * dz < kLocalVoteDistance * kLocalVoteDistance) {
      ++local_votes;
    } else {
      ++global_votes;
    }
  }
  // A frame without a usable vote leaves the mode as it was.
  NatNetBoneMode mode = s.mode;
  if (local_votes + global_votes > 0) {
    mode = global_votes > local_votes ? NatNetBoneMode::Global : NatNetBoneMode::Local;
  }
  if (s.mode != mode) {
    base::log_info(kNatNetLogTarget,
                   "optitrack: 스켈레톤 '" + s.name + "'은(는) 본 데이터를 " + mode_text(mode) + " 좌표로 보내요");
    // Bones this frame lacks stay where the other mode last placed them.
    if (mode == NatNetBoneMode::Global && s.mode == NatNetBoneMode::Local) s.received = s.world;
    if (mode == NatNetBoneMode::Local && s.mode == NatNetBoneMode::Global) {
      for (std::size_t i = 0; i < s.transforms.size(); ++i) {
        const auto& p = s.parents[i];
        s.transforms[i] = p ? transform_relative(s.received[*p], s.received[i]) : s.received[i];
      }
    }
    s.mode = mode;
  }

  std::fill(s.present.begin(), s.present.end(), std::uint8_t{0});
  const bool global = mode == NatNetBoneMode::Global;
  for (std::size_t k = 0; k < bones.size(); ++k) {
    const NatNetRigidBody& b = bones[k];
    const auto i = s.bone_index(static_cast<std::int32_t>(static_cast<std::uint16_t>(b.id)));
    if (!i || !s.converted[k]) continue;
    const vmc::BonePose& t = *s.converted[k];
    if (global) {
      s.received[*i] = t;
    } else {
      s.transforms[*i] = t;
    }
    s.present[*i] = global ? std::uint8_t{b.tracked} : std::uint8_t{1};
  }
  if (global) {
    // The bones arrive as world transforms: re-expressing them relative to their parents and
    // composing them again down the tree would give the same world transforms, so the pose is
    // taken from them directly. A bone missing from this frame takes part with the last world
    // transform received for it, so its children stay where they were sent.
    segment_skeleton_pose(s.skeleton, s.received, s.present, s.pose);
  } else {
    segment_skeleton_solve(s.skeleton, s.transforms, s.present, s.world, s.pose);
  }
  core::humanoid_pose_drop_non_finite(s.pose);
  if (s.pose.mask == 0) return;
  sink.send(ev::Pose{std::make_unique<vmc::HumanoidPose>(s.pose),
                     PropSourceId{SourceBackend::Optitrack, static_cast<std::uint32_t>(id)}, now});
}

}  // namespace

void natnet_frame_output(const NatNetFrame& frame, base::MonoTime now, NatNetState& state, EventSink& sink) {
  for (const NatNetRigidBody& b : frame.rigid_bodies) {
    auto converted = natnet_convert(b);
    if (!converted) {
      if (b.tracked) {
        ++state.dropped_bodies;
        continue;
      }
      // An untracked body still goes, so the prop is known to be lost; its values (often all
      // zeros) say nothing: the identity, at its position when that one is usable.
      vmc::BonePose lost{};
      lost.px = -b.x;
      lost.py = b.y;
      lost.pz = b.z;
      if (!core::bone_pose_usable(lost)) lost.px = lost.py = lost.pz = 0;
      converted = lost;
    }
    const vmc::BonePose& t = *converted;
    ev::Prop prop;
    prop.received = now;
    prop.rotation = core::Quat{t.rx, t.ry, t.rz, t.rw};
    prop.position = core::Vec3{t.px, t.py, t.pz};
    prop.tracked = b.tracked;
    prop.prop = PropSourceId{SourceBackend::Optitrack, static_cast<std::uint32_t>(b.id)};
    sink.send(std::move(prop));
  }
  for (const NatNetSkeletonData& data : frame.skeletons) {
    const auto it = state.skeletons.find(data.id);
    if (it == state.skeletons.end()) {
      state.definitions_missing = true;
      state.undefined_skeleton = data.id;
      continue;
    }
    skeleton_output(it->second, frame.bones_of(data), data.id, now, state, sink);
  }
}

std::pair<std::vector<Discovered>, std::vector<Discovered>> natnet_discovered(NatNetState& state) {
  std::lock_guard lock(state.mu);
  std::vector<Discovered> skeletons, bodies;
  skeletons.reserve(state.defs.skeletons.size());
  for (const auto& def : state.defs.skeletons) {
    std::string detail;
    if (const auto it = state.skeletons.find(def.id); it != state.skeletons.end()) {
      detail = "본 " + std::to_string(std::popcount(it->second.skeleton.mask)) + "개";
    }
    skeletons.push_back(Discovered{static_cast<std::uint32_t>(def.id), def.name, std::move(detail)});
  }
  bodies.reserve(state.defs.rigid_bodies.size());
  for (const auto& def : state.defs.rigid_bodies) {
    bodies.push_back(Discovered{static_cast<std::uint32_t>(def.id), def.name, {}});
  }
  return {std::move(skeletons), std::move(bodies)};
}

}  // namespace plimo::sources

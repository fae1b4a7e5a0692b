#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string_view>

#include "engine/output.hpp"
#include "engine/publish.hpp"
#include "plimo/core/euler.hpp"

namespace plimo::core {

namespace {

constexpr std::string_view kVec3Tags = "fff";

struct Tracker {
  std::string_view position;  // whole addresses, so a send builds no text
  std::string_view rotation;
  std::array<HumanBone, 3> bones;
  std::size_t count;
};

#define PLIMO_TRACKER(name) "/tracking/trackers/" name "/position", "/tracking/trackers/" name "/rotation"

// Sending order; the first present bone of each list drives the tracker.
constexpr std::array<Tracker, 9> kTrackers{{
    {PLIMO_TRACKER("1"), {vmc::bone::Hips}, 1},
    {PLIMO_TRACKER("2"), {vmc::bone::Chest, vmc::bone::UpperChest, vmc::bone::Spine}, 3},
    {PLIMO_TRACKER("3"), {vmc::bone::LeftFoot}, 1},
    {PLIMO_TRACKER("4"), {vmc::bone::RightFoot}, 1},
    {PLIMO_TRACKER("5"), {vmc::bone::LeftLowerLeg}, 1},
    {PLIMO_TRACKER("6"), {vmc::bone::RightLowerLeg}, 1},
    {PLIMO_TRACKER("7"), {vmc::bone::LeftLowerArm}, 1},
    {PLIMO_TRACKER("8"), {vmc::bone::RightLowerArm}, 1},
    {PLIMO_TRACKER("head"), {vmc::bone::Head}, 1},
}};

#undef PLIMO_TRACKER

void write_vec3(osc::OscBundleWriter& w, std::string_view address, const std::array<float, 3>& v,
                osc::DatagramSink& sink) {
  w.message.clear();
  osc::osc_write_head(w.message, address, kVec3Tags);
  for (const float f : v) osc::osc_write_f32(w.message, f);
  osc::osc_bundle_push(w, sink);
}

bool all_finite(const std::array<float, 3>& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

}  // namespace

std::array<float, 3> vrchat_euler_degrees(const Quat& q) {
  // Unity's order: Z first, then X, then Y. A rotation that cannot be normalised gives NaN,
  // which leaves the tracker out.
  const auto a = quat_to_euler_degrees({q.x, q.y, q.z, q.w}, EulerOrder::ZXY);
  if (!a) return {std::nanf(""), std::nanf(""), std::nanf("")};
  return {static_cast<float>((*a)[0]), static_cast<float>((*a)[1]), static_cast<float>((*a)[2])};
}

void vrchat_send(EngineState& state, MonoTime t) {
  if (!state.vrchat_target || !state.settings.vrchat.actor || state.output_paused) return;
  const std::uint32_t id = *state.settings.vrchat.actor;
  // Enabled or not, the chosen actor drives the trackers; only take playback takes it away.
  const auto it = std::find_if(state.actors.begin(), state.actors.end(),
                               [&](const ActorRuntime& a) { return a.actor.id == id && !a.on_playback; });
  if (it == state.actors.end()) return;
  ActorRuntime& actor = *it;
  if (actor.vrchat_sent_at && (t < *actor.vrchat_sent_at || t - *actor.vrchat_sent_at < kVrchatPeriod)) return;
  if (!actor.pose) return;
  actor.vrchat_sent_at = t;

  const GlobalPose global = humanoid_pose_to_global(*actor.pose);
  const platform::SocketAddr target = *state.vrchat_target;
  VmcFanOutSink sink = engine_output_sink(state, std::span<const platform::SocketAddr>(&target, 1));
  osc::OscBundleWriter& w = state.bundle;
  w.max_datagram = engine_clamp_datagram(state.settings.output.max_datagram);
  w.begin_frame();
  for (const Tracker& tr : kTrackers) {
    // A bone whose chain does not add up to finite numbers (a zero-length rotation on the way,
    // positions beyond float range) counts as missing: VRChat never sees NaN.
    std::array<float, 3> position{};
    std::array<float, 3> angles{};
    bool found = false;
    for (std::size_t i = 0; i < tr.count && !found; ++i) {
      const auto& bone = global.bones[tr.bones[i]];
      if (!bone) continue;
      position = {bone->position.x, bone->position.y, bone->position.z};
      angles = vrchat_euler_degrees(bone->rotation);
      found = all_finite(position) && all_finite(angles);
    }
    if (!found) continue;
    write_vec3(w, tr.position, position, sink);
    write_vec3(w, tr.rotation, angles, sink);
  }
  w.end_frame(sink);
  sink.flush();
}

}  // namespace plimo::core

/*
 * Writes one actor's body pose as a VMC bundle and passes it to that actor's output addresses.
 * vmc_send_frame fills the bundle writer kept in the engine state and sends it through a fan-out
 * sink. The status time goes through a per-address memory in state.output_times, so a target fed
 * by several actors is not given a time earlier than one it already got. engine_keep_output_times
 * trims that memory to the addresses in use.
 */
#include "engine/vmc_frame.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>

#include "engine/output.hpp"
#include "engine/reconfigure.hpp"

namespace plimo::core {

namespace {

// The reference points into a vector that can grow here, so a later call with a new address may
// leave it dangling. Use it at once, as output_seconds does.
OutputTime& output_time(EngineState& state, const platform::SocketAddr& addr) {
  for (OutputTime& o : state.output_times) {
    if (engine_same_address(o.addr, addr)) return o;
  }
  return state.output_times.emplace_back(OutputTime{addr, 0.0f});
}

// The frame's time, raised to the latest one any of its targets has seen; every target then
// remembers it. The bundle is shared by all targets, so they all get the same value.
float output_seconds(EngineState& state, std::span<const platform::SocketAddr> targets, float seconds) {
  // This pass also adds the missing entries, so the next one only looks them up. If two targets
  // last saw 4.0 and 6.5, a frame at 5.0 goes out as 6.5 and both remember that.
  for (const auto& addr : targets) seconds = std::max(seconds, output_time(state, addr).seconds);
  for (const auto& addr : targets) output_time(state, addr).seconds = seconds;
  return seconds;
}

}  // namespace

float engine_seconds_since(base::MonoTime started_at, base::MonoTime t) {
  if (t <= started_at) return 0.0f;
  const auto d = t - started_at;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return static_cast<float>(whole.count()) + static_cast<float>(static_cast<double>(nanos.count()) / 1e9);
}

void engine_keep_output_times(EngineState& state) {
  std::size_t addresses = 0;
  // An address shared by two actors counts twice, so the sum is an upper bound for the reserve
  // below.
  for (const ActorRuntime& a : state.actors) addresses += a.output_addrs.size();
  std::erase_if(state.output_times, [&](const OutputTime& o) {
    return std::none_of(state.actors.begin(), state.actors.end(), [&](const ActorRuntime& a) {
      return std::any_of(a.output_addrs.begin(), a.output_addrs.end(),
                         [&](const platform::SocketAddr& b) { return engine_same_address(o.addr, b); });
    });
  });
  state.output_times.reserve(addresses);
}

void vmc_send_frame(EngineState& state, std::size_t actor, base::MonoTime t) {
  const bool send_status = state.settings.output.send_status;
  const bool send_root = state.settings.output.send_root;
  ActorRuntime& a = state.actors[actor];
  if (!a.pose) return;
  a.frames_sent += 1;
  a.last_sent_at = t;

  osc::OscBundleWriter& w = state.bundle;
  VmcFanOutSink sink = engine_output_sink(state, a.output_addrs);
  w.max_datagram = engine_clamp_datagram(state.settings.output.max_datagram);
  w.begin_frame();
  if (send_status) {
    vmc::vmc_write_status(w, output_seconds(state, a.output_addrs, engine_seconds_since(state.started_at, t)), sink);
  }
  if (send_root) {
    vmc::vmc_write_pose(w, vmc::kVmcRootPos, vmc::kVmcRootName, {0, 0, 0}, {0, 0, 0, 1}, sink);
  }
  const vmc::HumanoidPose& pose = *a.pose;
  for (const vmc::HumanBone b : vmc::kParentsFirstOrder) {
    if (!pose.has(b)) continue;
    const vmc::BonePose& p = pose.bones[b];
    vmc::vmc_write_pose(w, vmc::kVmcBonePos, vmc::human_bone_name(b), {p.px, p.py, p.pz}, {p.rx, p.ry, p.rz, p.rw},
                        sink);
  }
  w.end_frame(sink);
  sink.flush();
}

}  // namespace plimo::core

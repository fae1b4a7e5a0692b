#include "engine/vmc_frame.hpp"

#include <array>
#include <chrono>

#include "engine/output.hpp"

namespace plimo::core {

float engine_seconds_since(base::MonoTime started_at, base::MonoTime t) {
  if (t <= started_at) return 0.0f;
  const auto d = t - started_at;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return static_cast<float>(whole.count()) + static_cast<float>(static_cast<double>(nanos.count()) / 1e9);
}

void vmc_send_frame(EngineState& state, std::size_t actor, base::MonoTime t) {
  const bool send_status = state.settings.output.send_status;
  const bool send_root = state.settings.output.send_root;
  const float seconds = engine_seconds_since(state.started_at, t);
  ActorRuntime& a = state.actors[actor];
  if (!a.pose) return;
  a.frames_sent += 1;
  a.last_sent_at = t;

  osc::OscBundleWriter& w = state.bundle;
  VmcFanOutSink sink = engine_output_sink(state, a.output_addrs);
  w.max_datagram = engine_clamp_datagram(state.settings.output.max_datagram);
  w.begin_frame();
  if (send_status) {
    vmc::vmc_write_status(w, seconds, sink);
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

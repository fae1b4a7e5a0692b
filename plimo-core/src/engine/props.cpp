/*
 * Applies prop events to the routed props and sends tracked samples to the prop outputs, one
 * bundle per prop. It also holds two process-wide values that other threads may use: a registry of
 * the latest tracked position per prop name, guarded by its mutex, and the uniform size scale, an
 * atomic.
 */
#include "engine/props.hpp"

#include <atomic>
#include <cmath>
#include <mutex>

#include "engine/output.hpp"
#include "engine/process.hpp"
#include "plimo/core/pose.hpp"

namespace plimo::core {

namespace {

// Relaxed order is enough because the scale stands alone: no other data is published through it.
std::atomic<double> g_uniform_size_scale{1.0};
static_assert(std::atomic<double>::is_always_lock_free);

struct PropRegistry {
  std::mutex mu;
  std::vector<PropRegistryEntry> entries;
};

PropRegistry& prop_registry() {
  static PropRegistry registry;
  return registry;
}

}  // namespace

void engine_process_prop(EngineState& state, events::ev::Prop&& event) {
  if (state.prop_routes.empty()) return;
  const auto route = state.prop_routes.find(SourceKey{event.prop.id, event.prop.backend});
  if (route == state.prop_routes.end()) return;

  const MonoTime t = event.received;
  const bool hold = state.output_paused || state.props_on_playback;
  const auto s = static_cast<float>(uniform_size_scale());
  Vec3 p{event.position.x * s, event.position.y * s, event.position.z * s};
  Quat r = event.rotation;
  if (state.settings.output.mirror) {
    p.x = -p.x;
    r.y = -r.y;
    r.z = -r.z;
  }
  const bool valid = bone_pose_usable(vmc::BonePose{r.x, r.y, r.z, r.w, p.x, p.y, p.z});

  for (const std::size_t index : route->second) {
    if (index >= state.props.size()) continue;
    PropRuntime& prop = state.props[index];
    prop.rate.update(t);
    // An unusable pose still counts towards the rate but leaves the last good pose and its seen_at
    // in place.
    if (!valid) continue;

    // The registry gets the position as received, while the prop stores and sends the scaled and
    // mirrored one.
    if (event.tracked) prop_registry_update(prop.name, event.position, t);
    prop.rotation = r;
    prop.position = p;
    prop.tracked = event.tracked;
    prop.seen_at = t;
    // An untracked sample updates the stored state but is neither registered nor sent.
    if (!event.tracked || hold || state.props_outputs.empty()) continue;

    osc::OscBundleWriter& w = state.bundle;
    VmcFanOutSink sink = engine_output_sink(state, state.props_outputs);
    w.max_datagram = engine_clamp_datagram(state.settings.output.max_datagram);
    w.begin_frame();
    vmc::vmc_write_pose(w, vmc::kVmcTraPos, prop.name, {p.x, p.y, p.z}, {r.x, r.y, r.z, r.w}, sink);
    w.end_frame(sink);
    sink.flush();
  }
}

void prop_registry_update(std::string_view name, const Vec3& position, base::MonoTime time) {
  PropRegistry& reg = prop_registry();
  std::lock_guard lock(reg.mu);
  for (PropRegistryEntry& e : reg.entries) {
    if (e.name == name) {
      e.position = position;
      e.time = time;
      return;
    }
  }
  reg.entries.push_back(PropRegistryEntry{std::string(name), position, time});
}

std::vector<PropRegistryEntry> prop_registry_snapshot() {
  PropRegistry& reg = prop_registry();
  std::lock_guard lock(reg.mu);
  return reg.entries;
}

// Visits in place, without the copy prop_registry_snapshot makes. The lock is held during `visit`,
// so it must not call back into the registry, whose mutex is not recursive.
void prop_registry_for_each(const std::function<void(const PropRegistryEntry&)>& visit) {
  PropRegistry& reg = prop_registry();
  std::lock_guard lock(reg.mu);
  for (const PropRegistryEntry& e : reg.entries) visit(e);
}

void prop_registry_clear_for_tests() {
  PropRegistry& reg = prop_registry();
  std::lock_guard lock(reg.mu);
  reg.entries.clear();
}

double uniform_size_scale() { return g_uniform_size_scale.load(std::memory_order_relaxed); }

void uniform_size_scale_set(double scale) { g_uniform_size_scale.store(scale, std::memory_order_relaxed); }

}  // namespace plimo::core

/*
 * Applies new settings, scene and hosts to a running engine while carrying over the live runtimes
 * of actors and props that remain. Preparing reads finger models from disk, through a cache, into
 * the command; installing copies the snapshots into the state and derives runtimes, output
 * addresses, routes and playback flags from them. Routes store positions in the actor and prop
 * lists, so reordering or resizing either list makes them stale until they are rebuilt. Playback
 * flags compare resolved output addresses with the playback targets, so they are refreshed after
 * the addresses.
 */
#include "engine/reconfigure.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>

#include "engine/output.hpp"
#include "engine/vmc_frame.hpp"
#include "plimo/base/log.hpp"

namespace plimo::core {

namespace {

bool contains_address(const std::vector<platform::SocketAddr>& list, const platform::SocketAddr& a) {
  return std::any_of(list.begin(), list.end(), [&](const auto& b) { return engine_same_address(a, b); });
}

// The view points into the target's own string and is valid only while that target lives
// unchanged.
std::optional<std::string_view> host_of(const OutputTarget& t) {
  if (t.host) return std::string_view(*t.host);
  return std::nullopt;
}

// Null when the model cannot be read, with a warning.
std::shared_ptr<const FingerModel> read_finger_model(const std::filesystem::path& models_dir, const std::string& name) {
  auto loaded = finger_model_find(models_dir, name);
  if (!loaded) {
    const std::filesystem::path path = models_dir / std::filesystem::path(name);
    base::log_warn(kEngineLogTarget, "손가락 모델 " + path.string() + "을(를) 읽지 못했어요: " + loaded.error().text());
    return nullptr;
  }
  return std::make_shared<const FingerModel>(std::move(*loaded));
}

// The actor's own model wins over the default. Preparing and installing both choose the name here,
// so the table is filled and searched under the same key. The reference points into one of the
// arguments.
const std::string& model_name_of(const Actor& actor, const Settings& settings) {
  return !actor.finger_model.empty() ? actor.finger_model : settings.fingers.default_model;
}

// Builds the actor list in scene order, matching old runtimes by id. Runtimes whose id has left
// the scene are destroyed with the local map.
void rebuild_actors(EngineState& state, const FingerModelTable& models) {
  // Later runtimes with the same id replace earlier ones.
  std::unordered_map<std::uint32_t, ActorRuntime> previous;
  for (auto& rt : state.actors) previous.insert_or_assign(rt.actor.id, std::move(rt));
  state.actors.clear();
  state.actors.reserve(state.scene.actors.size());

  for (const Actor& actor : state.scene.actors) {
    ActorRuntime rt;
    if (auto it = previous.find(actor.id); it != previous.end()) {
      rt = std::move(it->second);
      // Erased because its content has been moved out: a second scene actor with the same id then
      // starts from a fresh runtime.
      previous.erase(it);
    }
    // Must follow the move above, which brings the old actor description along with the live
    // state.
    rt.actor = actor;

    std::vector<platform::SocketAddr> addrs;
    for (const OutputTarget& target : actor.outputs) {
      auto addr = engine_resolve_output(state, host_of(target), target.port);
      if (!addr) {
        base::log_warn(kEngineLogTarget, "출력 대상 주소를 찾지 못했어요",
                       {{"actor", std::to_string(actor.id)},
                        {"host", target.host.value_or(std::string())},
                        {"port", std::to_string(target.port)}});
        continue;
      }
      // Two targets that resolve to one address are kept once, so the actor's list holds no
      // repeats.
      if (!contains_address(addrs, *addr)) addrs.push_back(*addr);
    }
    rt.output_addrs = std::move(addrs);

    // Only what the command brought: the engine thread reads no files.
    const std::string& model_name = model_name_of(actor, state.settings);
    const auto model = model_name.empty() ? models.end() : models.find(model_name);
    rt.loaded_model = model != models.end() ? model->second : nullptr;

    state.actors.push_back(std::move(rt));
  }
}

// Matches old runtimes by name. A prop that is disabled or gone loses its runtime, so enabling it
// again later starts a new one.
void rebuild_props(EngineState& state) {
  std::map<std::string, PropRuntime, std::less<>> previous;
  for (auto& p : state.props) previous.insert_or_assign(p.name, std::move(p));
  state.props.clear();
  state.prop_routes.clear();

  if (!state.settings.props.enabled) return;
  for (const PropConfig& cfg : state.settings.props.props) {
    if (!cfg.enabled) continue;
    PropRuntime rt;
    if (auto it = previous.find(cfg.name); it != previous.end()) {
      rt = std::move(it->second);
      previous.erase(it);
    } else {
      rt.name = cfg.name;
    }
    // Routes need the position in state.props, not in the settings: with A disabled and B enabled
    // after it, B gets index 0.
    const std::size_t index = state.props.size();
    state.props.push_back(std::move(rt));
    if (cfg.source) state.prop_routes[{cfg.source->id, cfg.source->backend}].push_back(index);
  }
}

// Builds the list aside and replaces the old one whole, so an address that no longer resolves
// drops out.
void resolve_props_outputs(EngineState& state) {
  std::vector<platform::SocketAddr> addrs;
  for (const OutputTarget& target : state.settings.props.outputs) {
    auto addr = engine_resolve_output(state, host_of(target), target.port);
    if (!addr) continue;
    if (!addrs.empty() && engine_same_address(addrs.back(), *addr)) continue;
    addrs.push_back(*addr);
  }
  state.props_outputs = std::move(addrs);
}

// Looking at the last entry is enough because the caller visits actors in ascending index order,
// so a repeat could only be at the end.
void append_route(std::vector<std::size_t>& list, std::size_t i) {
  if (list.empty() || list.back() != i) list.push_back(i);
}

}  // namespace

void engine_prepare_reconfigure(cmd::Reconfigure& command, const std::filesystem::path& models_dir,
                                FingerModelCache& cache) {
  command.models.clear();
  if (!command.settings || !command.scene) return;
  const std::string& default_model = command.settings->fingers.default_model;
  // A changed default empties the whole cache, so models named by actors are read again too.
  if (cache.default_model && *cache.default_model != default_model) cache.models.clear();
  cache.default_model = default_model;
  for (const Actor& actor : command.scene->actors) {
    const std::string& name = model_name_of(actor, *command.settings);
    if (name.empty() || command.models.contains(name)) continue;
    auto it = cache.models.find(name);
    // A failed read is cached as null as well, so the file is not tried again, nor the warning
    // repeated, while the entry stays.
    if (it == cache.models.end()) it = cache.models.emplace(name, read_finger_model(models_dir, name)).first;
    command.models.emplace(name, it->second);
  }
}

void engine_reconfigure(EngineState& state, cmd::Reconfigure&& command) {
  // Both snapshots are filled in from the state because preparing stops early without them; the
  // model table would stay empty and installing would clear the actors' loaded models.
  if (!command.settings) command.settings = std::make_shared<const Settings>(state.settings);
  if (!command.scene) command.scene = std::make_shared<const Scene>(state.scene);
  engine_prepare_reconfigure(command, state.models_dir, state.finger_models);
  engine_install_reconfigure(state, std::move(command));
}

void engine_install_reconfigure(EngineState& state, cmd::Reconfigure&& command) {
  // A missing snapshot keeps the current one rather than failing the whole command.
  if (command.settings) state.settings = *command.settings;
  if (command.scene) state.scene = *command.scene;
  state.hosts = std::move(command.hosts);

  const std::size_t limit = engine_clamp_datagram(state.settings.output.max_datagram);
  // The writer is replaced only when the clamped limit differs, so other reconfigurations leave it
  // as it is.
  if (state.bundle.max_datagram != limit) state.bundle = osc::OscBundleWriter(limit);

  rebuild_actors(state, command.models);
  engine_keep_output_times(state);
  rebuild_props(state);
  resolve_props_outputs(state);

  // Cleared first, so switching VRChat off also removes the old target.
  state.vrchat_target.reset();
  if (state.settings.vrchat.enabled) {
    state.vrchat_target = engine_resolve_output(state, state.settings.vrchat.host, state.settings.vrchat.port);
  }

  // Needs the final actor order, since it stores indices into state.actors.
  engine_rebuild_routes(state);
  engine_apply_playback_targets(state);

  if (state.recording) {
    std::set<std::uint32_t> ids;
    for (const Actor& a : state.scene.actors) ids.insert(a.id);
    // Tracks of actors no longer in the scene leave the running take. The others keep their stored
    // slot number, by which the writer knows them, even though their position in the list may
    // shift.
    std::erase_if(state.recording->tracks, [&](const RecordingTrack& t) { return !ids.contains(t.actor); });
  }
}

void engine_set_output_paused(EngineState& state, bool paused) { state.output_paused = paused; }

void engine_set_playback_targets(EngineState& state, std::optional<std::vector<platform::SocketAddr>> targets) {
  state.playback_targets = std::move(targets);
  engine_apply_playback_targets(state);
}

void engine_rebuild_routes(EngineState& state) {
  state.body_routes.clear();
  state.face_routes.clear();
  state.finger_routes.clear();

  for (std::size_t i = 0; i < state.actors.size(); ++i) {
    const Actor& actor = state.actors[i].actor;

    if (actor.body) {
      // The configured id is the fallback when the name is empty, the backend has no discovered
      // subjects or none matches. With id 3 configured and the name now discovered under id 7, the
      // route uses 7.
      std::uint32_t id = actor.body->id;
      if (!actor.body->name.empty()) {
        const auto it = state.discovered.find(DiscoveryKey{events::DiscoveryKindTag::Subjects, actor.body->backend});
        if (it != state.discovered.end()) {
          const auto& items = it->second;
          const auto match = std::find_if(items.begin(), items.end(),
                                          [&](const events::Discovered& d) { return d.name == actor.body->name; });
          if (match != items.end()) id = match->id;
        }
      }
      append_route(state.body_routes[{id, actor.body->backend}], i);
    }

    if (actor.face) append_route(state.face_routes[*actor.face], i);

    if (!actor.rigwise) {
      // A source set for one hand wins over the shared one. With fingers = G and only fingers_left
      // = L, the routes are {L, 1} for the left hand and {G, 2} for the right.
      const auto left = actor.fingers_left ? actor.fingers_left : actor.fingers;
      const auto right = actor.fingers_right ? actor.fingers_right : actor.fingers;
      if (left) append_route(state.finger_routes[{*left, 1}], i);
      if (right) append_route(state.finger_routes[{*right, 2}], i);
    } else if (actor.id <= std::numeric_limits<std::uint32_t>::max() - events::kRigwisePerformerBase) {
      // An id so large that the performer number would wrap cannot be told apart from a glove.
      const std::uint32_t performer = actor.id + events::kRigwisePerformerBase;
      append_route(state.finger_routes[{performer, 1}], i);
      append_route(state.finger_routes[{performer, 2}], i);
    }
  }
}

void engine_apply_playback_targets(EngineState& state) {
  // A named empty list lets the reference below bind without copying; with no targets, nothing
  // collides and the flags all become false.
  static const std::vector<platform::SocketAddr> kNone;
  const auto& playing = state.playback_targets ? *state.playback_targets : kNone;
  const auto collides = [&](const std::vector<platform::SocketAddr>& addrs) {
    return std::any_of(addrs.begin(), addrs.end(), [&](const auto& a) { return contains_address(playing, a); });
  };
  for (auto& rt : state.actors) rt.on_playback = collides(rt.output_addrs);
  state.props_on_playback = collides(state.props_outputs);
}

// The families are settled before the casts, since each cast is valid only for its own structure.
// Ports and addresses stay in network byte order, which equality does not mind.
bool engine_same_address(const platform::SocketAddr& a, const platform::SocketAddr& b) {
  if (a.is_v6() != b.is_v6()) return false;
  if (a.is_v6()) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a.raw());
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b.raw());
    return x->sin6_port == y->sin6_port && x->sin6_flowinfo == y->sin6_flowinfo &&
           x->sin6_scope_id == y->sin6_scope_id && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(in6_addr)) == 0;
  }
  // Neither being IPv6 does not yet mean that both are of the same family.
  if (a.raw()->sa_family != b.raw()->sa_family) return false;
  const auto* x = reinterpret_cast<const sockaddr_in*>(a.raw());
  const auto* y = reinterpret_cast<const sockaddr_in*>(b.raw());
  return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
}

}  // namespace plimo::core

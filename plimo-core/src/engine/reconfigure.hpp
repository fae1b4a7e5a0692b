#pragma once
// Switching the engine to new settings and a new scene without losing live state, the routes
// from sources to actors and props, output pause and playback targets.
#include "engine/state.hpp"

namespace plimo::core {

// Switches to the command's settings, scene, hosts and finger models; reads no files.
void engine_install_reconfigure(EngineState& state, cmd::Reconfigure&& command);
// Prepares the command on this thread, through the state's model cache, and installs it: what
// a caller and the engine do together, in one step (tests).
void engine_reconfigure(EngineState& state, cmd::Reconfigure&& command);
void engine_set_output_paused(EngineState& state, bool paused);
void engine_set_playback_targets(EngineState& state, std::optional<std::vector<platform::SocketAddr>> targets);

// Refills body, face and finger routes from the actors (body sources matched by name against
// the discovered subjects).
void engine_rebuild_routes(EngineState& state);
// Recomputes every actor's on_playback and props_on_playback.
void engine_apply_playback_targets(EngineState& state);

// Equal family, address and port (for IPv6 also flow information and scope id).
bool engine_same_address(const platform::SocketAddr& a, const platform::SocketAddr& b);

}  // namespace plimo::core

#include "plimo/core/engine/reconfigure.hpp"

namespace plimo::core {

void engine_reconfigure(EngineState&, cmd::Reconfigure&&) {}
void engine_set_output_paused(EngineState& state, bool paused) { state.output_paused = paused; }
void engine_set_playback_targets(EngineState&, std::optional<std::vector<platform::SocketAddr>>) {}
void engine_rebuild_routes(EngineState&) {}
void engine_apply_playback_targets(EngineState&) {}
bool engine_same_address(const platform::SocketAddr&, const platform::SocketAddr&) { return false; }

}  // namespace plimo::core

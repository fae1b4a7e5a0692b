#include "plimo/core/engine/process.hpp"

namespace plimo::core {

void engine_process_status(EngineState&, events::ev::Status&&) {}
void engine_process_discovered(EngineState&, events::ev::Discovered&&) {}
void engine_process_glove_status(EngineState&, events::ev::GloveStatus&&) {}
std::string_view source_state_label(events::SourceStateKind) { return {}; }

}  // namespace plimo::core

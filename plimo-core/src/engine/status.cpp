#include "plimo/core/engine/status.hpp"

namespace plimo::core {

void status_publish(EngineState&, MonoTime) {}
void live_preview_publish(EngineState&, MonoTime) {}

}  // namespace plimo::core

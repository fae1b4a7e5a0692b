#include "plimo/core/engine/recording.hpp"

namespace plimo::core {

void recording_sample(EngineState&, MonoTime) {}

}  // namespace plimo::core

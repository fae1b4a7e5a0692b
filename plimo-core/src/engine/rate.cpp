#include "plimo/core/engine/state.hpp"

namespace plimo::core {

void RateMeter::update(MonoTime) {}
float rate_meter_hz(const RateMeter&, MonoTime) { return 0.0f; }
std::uint64_t engine_age_ms(MonoTime, MonoTime) { return 0; }

}  // namespace plimo::core

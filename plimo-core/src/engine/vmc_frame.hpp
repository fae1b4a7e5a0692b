#pragma once
// One actor's body frame in VMC: status, optional root and the present bones, parents first.
#include <cstddef>

#include "engine/state.hpp"
#include "plimo/base/clock.hpp"

namespace plimo::core {

// Seconds from `started_at` to `t`; 0 when `t` is earlier.
float engine_seconds_since(base::MonoTime started_at, base::MonoTime t);

// Sends the frame of `state.actors[actor]` to all its output addresses. An actor without a pose
// sends nothing and keeps its counters.
void vmc_send_frame(EngineState& state, std::size_t actor, base::MonoTime t);

}  // namespace plimo::core

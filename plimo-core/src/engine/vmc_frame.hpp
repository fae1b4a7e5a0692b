#pragma once
// One actor's body frame in VMC: status, optional root and the present bones, parents first.
#include <cstddef>

#include "engine/state.hpp"
#include "plimo/base/clock.hpp"

namespace plimo::core {

// Seconds from `started_at` to `t`; 0 when `t` is earlier.
float engine_seconds_since(base::MonoTime started_at, base::MonoTime t);

// Keeps the last time sent to the addresses the actors still send to, with room for all of them
// so that sending frames does not allocate.
void engine_keep_output_times(EngineState& state);

// Sends the frame of `state.actors[actor]` to all its output addresses. An actor without a pose
// sends nothing and keeps its counters. The time value is `t`'s, raised to the last one sent to
// any of those addresses.
void vmc_send_frame(EngineState& state, std::size_t actor, base::MonoTime t);

}  // namespace plimo::core

#pragma once
// What the engine publishes for the user interface and the local API, and the VRChat trackers.
#include "engine/state.hpp"

namespace plimo::core {

// Builds a whole new status record and swaps it in.
void status_publish(EngineState& state, MonoTime now);
// Builds the skeleton list of actors with recent input and swaps it in; seq grows every time.
void live_preview_publish(EngineState& state, MonoTime now);

// Sends the configured VRChat actor's trackers after a routed pose event at time t.
void vrchat_send(EngineState& state, MonoTime t);
// Euler angles in degrees (X, Y, Z) for the Z-then-X-then-Y rotation order.
std::array<float, 3> vrchat_euler_degrees(const Quat& q);

}  // namespace plimo::core

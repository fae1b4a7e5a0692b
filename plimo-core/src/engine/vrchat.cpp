#include "plimo/core/engine/status.hpp"

namespace plimo::core {

void vrchat_send(EngineState&, MonoTime) {}
std::array<float, 3> vrchat_euler_degrees(const Quat&) { return {}; }

}  // namespace plimo::core

#include "plimo/core/engine/props.hpp"

#include "plimo/core/engine/process.hpp"

namespace plimo::core {

void engine_process_prop(EngineState&, events::ev::Prop&&) {}
void prop_registry_update(std::string_view, const Vec3&, base::MonoTime) {}
std::vector<PropRegistryEntry> prop_registry_snapshot() { return {}; }
void prop_registry_clear_for_tests() {}
double uniform_size_scale() { return 1.0; }
void uniform_size_scale_set(double) {}

}  // namespace plimo::core

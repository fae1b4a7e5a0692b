#pragma once
// What the engine shares with the self-retarget runtime about props: the registry of tracked
// prop positions and the uniform-size scale that prop positions are multiplied by.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/clock.hpp"
#include "plimo/core/pose.hpp"

namespace plimo::core {

struct PropRegistryEntry {
  std::string name;
  Vec3 position;  // as received: not scaled, not mirrored
  base::MonoTime time{};
};

// Sets the entry of `name` or appends one. Entries are never removed.
void prop_registry_update(std::string_view name, const Vec3& position, base::MonoTime time);
std::vector<PropRegistryEntry> prop_registry_snapshot();
// Calls `visit` for every entry under the registry's lock, without copying; `visit` must not
// touch the registry.
void prop_registry_for_each(const std::function<void(const PropRegistryEntry&)>& visit);
// For tests only: empties the registry.
void prop_registry_clear_for_tests();

// 1.0 unless the self-retarget runtime's uniform-size option is active.
double uniform_size_scale();
void uniform_size_scale_set(double scale);

}  // namespace plimo::core

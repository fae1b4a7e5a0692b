#pragma once
// One bone of a self-retargeted character as the assistant's bone mapping reads it: the runtime
// copies a loaded character's bones out, the decision-model mapping describes them.
#include <cstdint>
#include <optional>
#include <string>

namespace plimo::app {

struct SkeletonBone {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::int64_t> parent;
  bool operator==(const SkeletonBone&) const = default;
};

}  // namespace plimo::app

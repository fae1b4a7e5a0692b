#pragma once
// One UDP destination of VMC output. Targets always travel as a list (an actor's outputs, the
// props section's outputs).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"

namespace plimo::base::json {
class Writer;
}

namespace plimo::core {

namespace json = base::json;

// An unset host stands for the output settings' target_host; an empty host text is a set host.
// The unset host is left out when written (not null).
struct OutputTarget {
  std::optional<std::string> host;
  std::uint16_t port = 0;
  friend bool operator==(const OutputTarget&, const OutputTarget&) = default;
};

// List readers: a JSON array of targets, each an object {host?, port} or an array [host, port].
base::Result<std::vector<OutputTarget>, json::ReadError> output_target_from_json(std::string_view text);
base::Result<std::vector<OutputTarget>, json::ReadError> output_target_from_value(json::Value&& v);
base::Result<std::vector<OutputTarget>, json::ReadError> output_target_from_value_ref(const json::Value& v);

// The member "outputs" of an object being written (compact or pretty, as the writer is).
void output_targets_write_json(json::Writer& w, const std::vector<OutputTarget>& targets);
void output_targets_write_json_pretty(json::Writer& w, const std::vector<OutputTarget>& targets);
// Inserts (or replaces) the member "outputs" of an object value being built.
void output_targets_to_value(json::Object& o, const std::vector<OutputTarget>& targets);

}  // namespace plimo::core

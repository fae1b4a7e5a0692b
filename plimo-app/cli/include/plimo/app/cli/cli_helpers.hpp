#pragma once
// Small helpers of the command-line client: query pairs, parameters and status rows.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plimo/base/json.hpp"

namespace plimo::app {

// The key and value pairs of a request path's query (after the first "?", split at "&"); pieces
// without "=" are skipped, nothing is percent-decoded.
std::vector<std::pair<std::string, std::string>> cli_key_values(std::string_view request_path);

// The parameters that have a value, in order.
std::vector<std::pair<std::string, std::string>> cli_items(
    std::span<const std::pair<std::string, std::optional<std::string>>> params);

// One row per member of a status object: name, the value's "state" text, and its "error"
// text, else its "detail" text (empty when absent or not a text).
struct CliStatusRow {
  std::string name;
  std::string state;
  std::string message;
};
std::vector<CliStatusRow> cli_status_fields(const base::json::Object& status);

}  // namespace plimo::app

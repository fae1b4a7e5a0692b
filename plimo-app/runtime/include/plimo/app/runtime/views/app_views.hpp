#pragma once
// Views of the application around the live data: the program folder on the user PATH, the
// in-memory log lines, the problems of a scene, the code-agent integrations and a take's curves.
// (The update state and the account view have their writers beside their services:
// update/update.hpp `update_status_to_json`, account/mod.hpp `account_view_to_json`.)
// Absent optionals are null; no key is left out.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plimo/app/common/agent_status.hpp"
#include "plimo/app/common/log_ring.hpp"
#include "plimo/app/runtime/gui/curves.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/config/validate.hpp"

namespace plimo::app::views {

namespace json = base::json;

// Whether the program can be started by name from a console.
struct CliPathStatus {
  std::string dir;                         // the folder of the program file
  bool installed = false;                  // that folder is on the user's PATH setting
  std::optional<std::string> shadowed_by;  // an earlier PATH folder with a program of that name
  std::optional<std::string> link;         // the command link that puts the program on PATH
  bool on_path = false;                    // the link's folder is on PATH now (else from the next login)
  bool operator==(const CliPathStatus&) const = default;
};

// The answer of a command that yields a CliPathStatus: {"dir", "installed", "shadowed_by",
// "link", "on_path"}, or the command's error unchanged.
base::Result<std::string, std::string> cli_path_status_to_json(const base::Result<CliPathStatus, std::string>& status);

// One line of the in-memory log.
struct LogLine {
  std::uint64_t seq = 0;
  std::uint64_t at = 0;    // Unix seconds, 0 before 1970
  std::string_view level;  // "trace" .. "error", a fixed text
  std::string target;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

LogLine log_line_from_entry(const LogEntry& entry);
// {"seq", "at", "level", "target", "message"}.
json::Value log_line_to_value(const LogLine& line);
json::Value log_lines_to_value(std::span<const LogLine> lines);

// [{"actor" (id or null), "message"}].
json::Value scene_issues_to_value(std::span<const core::SceneIssue> issues);
// The same array written into the text being produced.
void scene_issues_to_json(json::Writer& w, std::span<const core::SceneIssue> issues);

// One code agent the MCP server can be registered in.
using app::AgentStatus;

// {"id", "name", "installed", "connected", "outdated", "config_path", "snippet",
// "restart_hint", "error"} written into the text being produced.
void agent_status_to_json(json::Writer& w, const AgentStatus& status);

// The member "series": [{"id", "min", "max"}]; an empty bucket or a value that is not finite
// is null, in the shortest 32-bit form otherwise.
void take_curve_series_to_json(json::Writer& w, std::span<const CurveSeries> series);

}  // namespace plimo::app::views

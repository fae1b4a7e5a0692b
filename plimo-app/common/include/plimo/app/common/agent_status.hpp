#pragma once
// The state of one code agent that the program's MCP server can be registered in: built by the
// agent registration, shown by the command line and the window's JSON view.
#include <optional>
#include <string>
#include <string_view>

namespace plimo::app {

struct AgentStatus {
  std::string_view id;  // "claude-code", ..., fixed texts
  std::string_view name;
  bool installed = false;
  bool connected = false;                  // its configuration names a command for the server
  bool outdated = false;                   // ... and that command is not this program
  std::optional<std::string> config_path;  // none without an absolute home folder
  std::string snippet;
  std::string_view restart_hint;
  std::optional<std::string> error;
  bool operator==(const AgentStatus&) const = default;
};

}  // namespace plimo::app

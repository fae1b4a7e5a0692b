#pragma once
// The code agents the program's MCP server (`plimo mcp`) can be registered in: a fixed table of
// nine, where each keeps its configuration, whether it looks installed, and how its own tool is
// found. Linux: the home folder is $HOME (absolute only), application data $XDG_CONFIG_HOME
// (absolute only) or ~/.config, Codex's folder $CODEX_HOME (absolute only) or ~/.codex. Reads
// the environment and the file system anew on every call and writes nothing.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/result.hpp"

namespace plimo::app {

enum class AgentConfigFormat {
  JsonMcpServers,
  JsonMcpServersStdio,
  JsonServersStdio,
  JsonContextServers,
  TomlMcpServers
};

enum class AgentRoad { ClaudeCli, CodeCli, ConfigFile };

struct AgentKind {
  std::string_view id;
  std::string_view name;
  std::string_view restart_hint;
  AgentConfigFormat config_format;
  AgentRoad register_road;
  bool write_all_existing;
};

std::span<const AgentKind> agent_catalogue();
// The agent of exactly that id, or "모르는 에이전트예요: {id} (가능: ...)".
base::Result<const AgentKind*, std::string> agent_from_name(std::string_view id);

// Said when no absolute home folder is known, where a path needs one.
inline constexpr std::string_view kAgentNoHome = "홈 폴더를 알 수 없어요. HOME에 절대 경로를 넣어 주세요.";

// $HOME when it is an absolute path; empty and relative values count as unset.
std::optional<std::filesystem::path> agent_home_dir();
// $XDG_CONFIG_HOME when absolute, else the home folder's ".config".
std::optional<std::filesystem::path> agent_app_data_dir();
// $CODEX_HOME when absolute, else the home folder's ".codex".
std::optional<std::filesystem::path> codex_home_dir();

// The candidate configuration files in order of preference (never empty), or kAgentNoHome.
base::Result<std::vector<std::filesystem::path>, std::string> agent_config_paths(const AgentKind& kind);
bool agent_detect_installed(const AgentKind& kind);
// An executable regular file of exactly that name in an absolute folder of $PATH, as built.
std::optional<std::filesystem::path> find_on_path(std::string_view tool);
// The files an operation on the agent reads or writes: the existing candidates (all of them or
// the first), else the first candidate whose folder exists, else the first candidate.
base::Result<std::vector<std::filesystem::path>, std::string> agent_config_targets(const AgentKind& kind);

}  // namespace plimo::app

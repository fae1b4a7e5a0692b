#pragma once
// Registers the program's MCP server in a code agent, removes it again, and tells for every agent
// whether it is installed and registered: by the agent's own tool ("claude", "code") when it is
// on PATH, else by editing its configuration file.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "plimo/app/common/agent_status.hpp"
#include "plimo/app/services/agents/catalogue.hpp"
#include "plimo/app/services/agents/config_edit.hpp"
#include "plimo/base/result.hpp"

namespace plimo::app {

// How long an agent's tool may run before it is ended.
inline constexpr std::chrono::seconds kAgentToolTimeout{60};

// This program's path and "mcp", with "--data-dir" and the folder as an absolute path first when
// it is not the default data folder.
AgentServerEntry agent_server_entry(const std::filesystem::path& data_dir);

// Runs the program itself (never through a shell) with the arguments, no input and its output
// captured; a run longer than `timeout` is ended with its process group. Errors:
// "{program}을(를) 실행하지 못했어요: ..." and "{program} 실행이 실패했어요: {its error output}".
base::Status<std::string> agent_cli_run(const std::filesystem::path& program, const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout = kAgentToolTimeout);

base::Result<AgentStatus, std::string> agent_register(std::string_view id, const std::filesystem::path& data_dir);
// Without the agent's tool, an agent whose files hold no entry is refused: nothing was removed.
base::Result<AgentStatus, std::string> agent_unregister(std::string_view id, const std::filesystem::path& data_dir);
AgentStatus agent_status(const AgentKind& kind, const std::filesystem::path& data_dir);
std::vector<AgentStatus> agents_status_list(const std::filesystem::path& data_dir);

}  // namespace plimo::app

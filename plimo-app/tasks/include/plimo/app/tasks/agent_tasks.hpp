#pragma once
// The local tasks `connect` and `disconnect`: the MCP server registered in or removed from a
// code agent, or the list of agents with their state.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "plimo/base/result.hpp"

namespace plimo::app {

// Without a client: the agents and their state. With one: registers the server there.
base::Status<std::string> run_connect_task(const std::optional<std::string>& client,
                                           const std::optional<std::filesystem::path>& data_dir, std::ostream& out);
base::Status<std::string> run_disconnect_task(const std::string& client,
                                              const std::optional<std::filesystem::path>& data_dir, std::ostream& out);

}  // namespace plimo::app

#include <variant>

#include "plimo/app/cli/cli_client.hpp"

namespace plimo::app {

int cli_exit_status(const CliResult& r) { return r ? 0 : r.error().status; }

CliResult cli_run(const ApiClientConfig& config, const RemoteCommand& command) {
  return std::visit(
      [&](const auto& c) -> CliResult {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, remote_command::Mcp>) {
          // The main function runs the MCP bridge itself; reaching here is a caller's mistake.
          return base::unexpected(CliFailure{1});
        } else {
          return cli_command(config, c);
        }
      },
      command);
}

}  // namespace plimo::app

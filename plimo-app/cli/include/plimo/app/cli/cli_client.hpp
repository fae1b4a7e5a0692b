#pragma once
// The command-line client: runs one remote-control command against a running instance through
// its local API and prints the outcome for a person, or the API's own JSON with --json.
// Exit status: 0 success, 1 API error or bad input, 2 instance unreachable.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/app/api/client.hpp"
#include "plimo/app/cli/cli_remote.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"

namespace plimo::app {

namespace json = base::json;

struct Cli;

using ApiToken = api::ApiTokenSource;

struct ApiClientConfig {
  ApiToken token = api::token_source::File{};
  std::uint16_t port = 0;
  bool json = false;
  // The token is the data folder's own file (no flag or environment named another): a refusal
  // from a listener that keeps another token file is another instance's, and said so.
  bool token_of_data_folder = false;

  api::ApiTarget target() const { return api::ApiTarget{port, token}; }
};

// A command that failed, with the exit status to end with (1 or 2); what the user must know has
// already been written.
struct CliFailure {
  int status = 1;
};

using CliResult = base::Status<CliFailure>;

int cli_exit_status(const CliResult& r);

// Port and token of the instance that remote commands and `plimo mcp` talk to: --url,
// PLIMO_API_URL or the settings' API port; --token, PLIMO_API_TOKEN, PLIMO_API_TOKEN_FILE or the
// data folder's token file. Nothing is created or contacted. Failure: the text for standard
// error when the address is not a loopback http one.
base::Result<ApiClientConfig, std::string> resolve_api_client_config(const Cli& cli);

// One remote command (every one but `mcp`, which the main function runs itself).
CliResult cli_run(const ApiClientConfig& config, const RemoteCommand& command);

// One request; the answer whatever its `ok`. A transport failure is written to standard error:
// status 2 when unreachable, 1 when the answer was not HTTP or not JSON.
base::Result<json::Value, CliFailure> cli_call(const ApiClientConfig& config, std::string_view method,
                                               std::string_view path, const api::QueryPairs& query,
                                               const std::optional<json::Value>& body, std::uint32_t timeout_s);

// cli_call, then in JSON mode the whole envelope on standard output, then cli_print_error.
base::Result<json::Value, CliFailure> cli_call_data(const ApiClientConfig& config, std::string_view method,
                                                    std::string_view path, const api::QueryPairs& query,
                                                    const std::optional<json::Value>& body, std::uint32_t timeout_s);

// The envelope's data when `ok` is true; otherwise the error written to standard error (not in
// JSON mode) and status 1.
base::Result<json::Value, CliFailure> cli_print_error(const ApiClientConfig& config, const json::Value& answer);

// The log event stream of `logs --follow`: prints log events until the instance closes it.
CliResult cli_events(const ApiClientConfig& config, std::string_view level_filter, bool json_mode);

// The command groups, one overload each, dispatched by cli_run.
CliResult cli_command(const ApiClientConfig& config, const remote_command::Status& c);
CliResult cli_command(const ApiClientConfig& config, const remote_command::Health& c);
CliResult cli_command(const ApiClientConfig& config, const remote_command::Info& c);
CliResult cli_command(const ApiClientConfig& config, const remote_command::Scenes& c);
CliResult cli_command(const ApiClientConfig& config, const remote_command::Actors& c);
CliResult cli_command(const ApiClientConfig& config, const remote_command::Sources& c);
CliResult cli_command(const ApiClientConfig& config, const remote_command::Settings& c);
CliResult cli_command(const ApiClientConfig& config, const remote_command::Output& c);
CliResult cli_command(const ApiClientConfig& config, const remote_command::Record& c);
CliResult cli_command(const ApiClientConfig& config, const remote_command::Takes& c);
CliResult cli_command(const ApiClientConfig& config, const remote_command::Play& c);
CliResult cli_command(const ApiClientConfig& config, const remote_command::Stop& c);
CliResult cli_command(const ApiClientConfig& config, const remote_command::Playback& c);
CliResult cli_command(const ApiClientConfig& config, const remote_command::Logs& c);
CliResult cli_command(const ApiClientConfig& config, const remote_command::Events& c);
CliResult cli_command(const ApiClientConfig& config, const remote_command::Metrics& c);
CliResult cli_command(const ApiClientConfig& config, const remote_command::Diag& c);
CliResult cli_command(const ApiClientConfig& config, const remote_command::Models& c);
CliResult cli_command(const ApiClientConfig& config, const remote_command::Request& c);
CliResult cli_command(const ApiClientConfig& config, const remote_command::Openapi& c);

}  // namespace plimo::app

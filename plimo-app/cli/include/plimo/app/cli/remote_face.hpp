#pragma once
// The faces that talk to a running instance: the command-line client's remote commands and the
// MCP bridge. They settle the data folder, the API port and the token source without creating
// anything, run, and end with an exit status of their own (0, 1 or 2) rather than an error
// report.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/app/cli/cli.hpp"
#include "plimo/app/cli/cli_client.hpp"
#include "plimo/app/common/paths.hpp"

namespace plimo::app {

// The port of an address text "http://127.0.0.1:<port>" or "http://localhost:<port>" (white
// space around it and trailing "/" allowed, port 1 to 65535 with an optional "+"); none for
// anything else.
std::optional<std::uint16_t> api_url_port(std::string_view text);

// What standard error receives for an address that api_url_port refuses, without a line end.
std::string api_url_refusal(std::string_view text);

// resolve_api_client_config with the places the data folder rules look at.
base::Result<ApiClientConfig, std::string> resolve_api_client_config(const Cli& cli, const DataDirPlaces& places);

// After a remote command: one empty line and "새 버전이 있어요: 1.2.6 -> <version>  <address>"
// on `err` when the data folder's update.json knows a newer release that is not skipped.
// Only reads; any failure stays silent.
void cli_update_notice(const Cli& cli);
void cli_update_notice(const Cli& cli, const DataDirPlaces& places, std::ostream& err);

// The face of a remote command or `mcp`: its exit status.
int remote_face_main(const Cli& cli, const command::Remote& remote);

}  // namespace plimo::app

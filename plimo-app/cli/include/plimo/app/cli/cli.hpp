#pragma once
// The program's command line: the description that the parser matches against, and the typed
// value `Cli` read from the matches. `Cli.command` picks the program's face: absent starts the
// window application, a local variant runs a task here, `Remote` goes to the command-line client.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "plimo/app/cli/cli_parser.hpp"
#include "plimo/app/cli/cli_remote.hpp"
#include "plimo/base/result.hpp"
#include "plimo/platform/udp.hpp"

namespace plimo::app {

// Options of the command-line client. Not given stays absent: the fallbacks named in their help
// (settings, environment, token file) are applied by the client.
struct RemoteOpts {
  std::optional<std::string> url;
  std::optional<std::string> token;
  bool json = false;
};

namespace vr_command {
struct Scale {
  float value = 0;
};
struct Eye {
  float meters = 0;
  std::uint16_t listen = 0;
};
struct Button {
  std::string hand;
  std::string button;
  std::uint8_t state = 0;
};
}  // namespace vr_command
using VrCommand = std::variant<vr_command::Scale, vr_command::Eye, vr_command::Button>;

namespace command {
struct Headless {
  std::optional<std::string> scene;
};
struct Import {
  std::filesystem::path dir;
};
struct ExportBvh {
  std::filesystem::path take;
  std::optional<std::filesystem::path> out;
  std::optional<double> fps;
};
struct ExportFbx {
  std::filesystem::path take;
  std::optional<std::filesystem::path> out;
  std::optional<double> fps;
  std::optional<std::filesystem::path> character;
};
struct ExportAnim {
  std::filesystem::path take;
  std::optional<std::filesystem::path> out;
  std::string mesh_path;
};
struct Monitor {
  std::uint16_t port = 0;
};
struct TestSignal {
  platform::SocketAddr to;
  float fps = 0;
};
struct Connect {
  std::optional<std::string> client;
};
struct Disconnect {
  std::string client;
};
struct Update {};
struct Vr {
  VrCommand command;
  platform::SocketAddr driver;
};
struct CmHost {};
struct Remote {
  RemoteCommand command;
};
}  // namespace command

using Command = std::variant<command::Headless, command::Import, command::ExportBvh, command::ExportFbx,
                             command::ExportAnim, command::Monitor, command::TestSignal, command::Connect,
                             command::Disconnect, command::Update, command::Vr, command::CmHost, command::Remote>;

struct Cli {
  std::optional<std::filesystem::path> data_dir;
  bool verbose = false;
  // "127.0.0.1:PORT": the window face serves its page to a browser instead of opening a window.
  std::optional<std::string> ui_bridge;
  RemoteOpts remote_opts;
  std::optional<Command> command;
};

// The complete description; a new one on every call.
cli::Command cli_command();
// Adds the twelve local subcommands to the root, then the remote ones.
cli::Command cli_local_subcommands(cli::Command root);

// Reads the root matches (taking the values out) into `Cli`.
base::Result<Cli, cli::Error> cli_from_arg_matches(cli::ArgMatches& m);
// Reads the matches of `vr` into its subcommand.
base::Result<VrCommand, cli::Error> vr_from_arg_matches(cli::ArgMatches& m);

// The whole start: describe, match `args` (the program's path first), read. Help, version,
// usage errors and reader failures (with the usage of a fresh description) come back as errors.
base::Result<Cli, cli::Error> cli_parse(std::span<const std::string> args);

// The subcommand name of a command value ("test-signal", "scenes").
std::string_view command_name(const Command& c);

}  // namespace plimo::app

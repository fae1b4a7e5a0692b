#pragma once
// The remote-control subcommands: what the command-line client sends to a running instance
// through its local API. Each nested group is a variant; its reader takes the group command's
// matches and gives the typed value or a reader error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plimo/app/cli/cli_parser.hpp"

namespace plimo::app {

namespace scenes_command {
struct List {};
struct Current {};
struct Create {
  std::string name;
};
struct Open {
  std::string name;
};
struct Close {};
struct Rename {
  std::string name;
  std::string new_name;
};
struct Duplicate {
  std::string name;
};
struct Delete {
  std::string name;
};
}  // namespace scenes_command
using ScenesCommand =
    std::variant<scenes_command::List, scenes_command::Current, scenes_command::Create, scenes_command::Open,
                 scenes_command::Close, scenes_command::Rename, scenes_command::Duplicate, scenes_command::Delete>;

// The options of `actors set`: only the options given change, so every field but `id` and
// `allow_conflict` stays empty when its option is not typed.
struct ActorSet {
  std::uint32_t id = 0;
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<std::uint16_t> port;
  std::optional<std::string> host;
  std::optional<std::string> body;
  std::optional<std::string> face;
  std::optional<std::string> fingers;
  std::optional<std::string> model;
  std::optional<float> finger_amp;
  std::optional<std::string> thumb_amp;
  std::optional<float> face_amp;
  bool allow_conflict = false;
};

namespace actors_command {
struct List {};
struct Get {
  std::uint32_t id = 0;
};
using Set = ActorSet;
struct Rm {
  std::uint32_t id = 0;
};
}  // namespace actors_command
using ActorsCommand = std::variant<actors_command::List, actors_command::Get, actors_command::Set, actors_command::Rm>;

namespace sources_command {
struct List {};
struct Reconnect {
  std::string key;
};
}  // namespace sources_command
using SourcesCommand = std::variant<sources_command::List, sources_command::Reconnect>;

namespace settings_command {
struct Get {
  std::optional<std::string> section;
};
struct Set {
  std::string patch;
  std::optional<std::string> revision;
};
}  // namespace settings_command
using SettingsCommand = std::variant<settings_command::Get, settings_command::Set>;

namespace output_command {
struct Pause {};
struct Resume {};
}  // namespace output_command
using OutputCommand = std::variant<output_command::Pause, output_command::Resume>;

namespace record_command {
struct Status {};
struct Start {
  std::optional<std::string> name;
  std::vector<std::uint32_t> actors;
  std::optional<float> fps;
};
struct Stop {};
}  // namespace record_command
using RecordCommand = std::variant<record_command::Status, record_command::Start, record_command::Stop>;

namespace takes_command {
struct List {};
struct Export {
  std::string take;
  std::string format;
  std::optional<std::string> character;
  std::optional<std::string> mesh_path;
};
}  // namespace takes_command
using TakesCommand = std::variant<takes_command::List, takes_command::Export>;

namespace playback_command {
struct Status {};
struct Pause {};
struct Resume {};
struct Seek {
  double ms = 0;
};
struct Speed {
  float speed = 0;
};
struct Loop {
  bool on = false;
  std::optional<double> from;
  std::optional<double> to;
};
struct Mute {
  std::uint64_t track = 0;
  bool muted = false;
};
}  // namespace playback_command
using PlaybackCommand =
    std::variant<playback_command::Status, playback_command::Pause, playback_command::Resume, playback_command::Seek,
                 playback_command::Speed, playback_command::Loop, playback_command::Mute>;

namespace diag_command {
struct Summary {};
struct SelfTest {};
struct Capture {
  std::uint16_t port = 0;
  double seconds = 0;
};
struct LogFile {
  std::optional<std::uint64_t> tail;
  std::optional<std::string> grep;
  bool previous = false;
};
}  // namespace diag_command
using DiagCommand =
    std::variant<diag_command::Summary, diag_command::SelfTest, diag_command::Capture, diag_command::LogFile>;

namespace remote_command {
struct Status {};
struct Health {};
struct Info {};
struct Scenes {
  std::optional<ScenesCommand> command;
};
struct Actors {
  std::optional<ActorsCommand> command;
};
struct Sources {
  std::optional<SourcesCommand> command;
};
struct Settings {
  std::optional<SettingsCommand> command;
};
struct Output {
  OutputCommand command;
};
struct Record {
  std::optional<RecordCommand> command;
};
struct Takes {
  std::optional<TakesCommand> command;
};
struct Play {
  std::string take;
  bool looping = false;
  std::optional<float> speed;
};
struct Stop {};
struct Playback {
  std::optional<PlaybackCommand> command;
};
struct Logs {
  std::optional<std::uint64_t> since;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> level;
  bool follow = false;
  bool clear = false;
};
struct Events {
  std::optional<std::string> topics;
  std::optional<std::uint64_t> interval;
};
struct Metrics {};
struct Diag {
  DiagCommand command;
};
struct Models {};
struct Request {
  std::string method;
  std::string path;
  std::optional<std::string> body;
};
struct Openapi {};
struct Mcp {};
}  // namespace remote_command
using RemoteCommand =
    std::variant<remote_command::Status, remote_command::Health, remote_command::Info, remote_command::Scenes,
                 remote_command::Actors, remote_command::Sources, remote_command::Settings, remote_command::Output,
                 remote_command::Record, remote_command::Takes, remote_command::Play, remote_command::Stop,
                 remote_command::Playback, remote_command::Logs, remote_command::Events, remote_command::Metrics,
                 remote_command::Diag, remote_command::Models, remote_command::Request, remote_command::Openapi,
                 remote_command::Mcp>;

// Adds the remote-control subcommands to the root, after the local ones.
cli::Command remote_cli_build(cli::Command root);

// True exactly for the names of the variants of each group.
bool remote_command_has_subcommand(std::string_view name);
bool takes_command_has_subcommand(std::string_view name);
bool record_command_has_subcommand(std::string_view name);
bool playback_command_has_subcommand(std::string_view name);

// The subcommand name of each variant ("scenes", "log-file").
std::string_view remote_command_name(const RemoteCommand& c);

// Reads the matches of the remote subcommand `name` (one for which
// remote_command_has_subcommand holds).
base::Result<RemoteCommand, cli::Error> remote_command_from_arg_matches(std::string_view name, cli::ArgMatches& m);

// Readers of the nested groups, each given the matches of its group command.
base::Result<ScenesCommand, cli::Error> scenes_from_arg_matches(cli::ArgMatches& m);
base::Result<ActorsCommand, cli::Error> actors_from_arg_matches(cli::ArgMatches& m);
base::Result<SourcesCommand, cli::Error> sources_from_arg_matches(cli::ArgMatches& m);
base::Result<SettingsCommand, cli::Error> settings_from_arg_matches(cli::ArgMatches& m);
base::Result<RecordCommand, cli::Error> record_from_arg_matches(cli::ArgMatches& m);
base::Result<TakesCommand, cli::Error> takes_from_arg_matches(cli::ArgMatches& m);
base::Result<PlaybackCommand, cli::Error> playback_from_arg_matches(cli::ArgMatches& m);
base::Result<DiagCommand, cli::Error> diag_from_arg_matches(cli::ArgMatches& m);

// Adds the argument group "ActorSet" and the thirteen arguments of `actors set`.
cli::Command actor_set_args(cli::Command cmd);

}  // namespace plimo::app

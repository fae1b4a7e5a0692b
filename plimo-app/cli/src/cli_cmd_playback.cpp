// `play`, `stop` and `playback`: a recorded take played on the running instance and the player
// steered (status, pause, resume, position, speed, loop section, track mute).
#include <iostream>
#include <string>
#include <variant>

#include "cli_sources_takes_common.hpp"
#include "plimo/app/cli/cli_client.hpp"
#include "plimo/app/cli/cli_format.hpp"

namespace plimo::app {

using namespace cli_detail;

namespace {

// Starts, stops and steers the playback of a recorded take by posting small JSON bodies under
// /v1/playback. The steering subcommands share player_command, which sends the body and prints the
// player state that comes back, while starting, stopping and showing the status have answers of
// their own. In JSON mode the text for people is left out.
constexpr std::uint32_t kTimeoutS = 30;
// Starting a take loads it first.
constexpr std::uint32_t kPlayTimeoutS = 65;

// "재생 중 1.5/4.0초, 속도 1.0, 반복"
void print_player_line(const json::Value& data) {
  const json::Value* player = member(data, "player");
  std::cout << (is_true(member(player, "playing")) ? "재생 중" : "일시정지") << " "
            << fixed1(number_or(member(player, "position_ms"), 0) / 1000.0) << "/"
            << fixed1(number_or(member(player, "end_ms"), 0) / 1000.0) << "초, 속도 "
            << json_text(member(player, "speed")) << (is_true(member(player, "looping")) ? ", 반복" : "") << std::endl;
}

// One player command whose answer is the player after it.
CliResult player_command(const ApiClientConfig& config, std::string_view name, json::Object body) {
  PLIMO_TRY_ASSIGN(data, cli_call_data(config, "POST", "/v1/playback/" + std::string(name), {},
                                       json::Value(std::move(body)), kTimeoutS));
  if (!config.json) print_player_line(data);
  return ok();
}

CliResult playback_status(const ApiClientConfig& config) {
  PLIMO_TRY_ASSIGN(data, cli_call_data(config, "GET", "/v1/playback", {}, std::nullopt, kTimeoutS));
  if (config.json) return ok();
  const json::Value* player = member(data, "player");
  // Having no player is an ordinary state and not a failure, so the command says so and still
  // returns success.
  if (!player || !player->is_object()) {
    std::cout << "재생 중인 테이크가 없어요." << std::endl;
  } else {
    print_value_tree(std::cout, *player, 0);
    std::cout.flush();
  }
  return ok();
}

}  // namespace

CliResult cli_command(const ApiClientConfig& config, const remote_command::Play& c) {
  json::Object body;
  body.insert_or_assign("take", local_path_arg(c.take));
  // Sent on every start, true or false, whereas the speed is left out unless given so that the
  // instance decides it.
  body.insert_or_assign("loop", c.looping);
  // Not finite: null.
  if (c.speed) body.insert_or_assign("speed", json::Value(*c.speed));
  PLIMO_TRY_ASSIGN(
      data, cli_call_data(config, "POST", "/v1/playback/start", {}, json::Value(std::move(body)), kPlayTimeoutS));
  // The name in the notice comes from the answer, with the argument as typed as the fallback.
  if (!config.json)
    std::cout << "'" << text_or(member(member(data, "player"), "take"), c.take) << "' 재생을 시작했어요." << std::endl;
  return ok();
}

CliResult cli_command(const ApiClientConfig& config, const remote_command::Stop&) {
  PLIMO_TRY_ASSIGN(data,
                   cli_call_data(config, "POST", "/v1/playback/stop", {}, json::Value(json::Object()), kTimeoutS));
  if (!config.json) {
    // Stopping when nothing plays also succeeds; only the wording tells the two cases apart.
    std::cout << (is_true(member(data, "stopped")) ? "재생을 멈췄어요." : "재생 중인 테이크가 없어요.") << std::endl;
  }
  return ok();
}

CliResult cli_command(const ApiClientConfig& config, const remote_command::Playback& c) {
  namespace pc = playback_command;
  // `playback` alone shows the status.
  if (!c.command) return playback_status(config);
  return std::visit(
      [&](const auto& sub) -> CliResult {
        using S = std::decay_t<decltype(sub)>;
        // Starts out empty for every subcommand; pause and resume send it that way, and the others
        // add their own members first.
        json::Object body;
        if constexpr (std::is_same_v<S, pc::Status>) {
          return playback_status(config);
        } else if constexpr (std::is_same_v<S, pc::Pause>) {
          return player_command(config, "pause", std::move(body));
        } else if constexpr (std::is_same_v<S, pc::Resume>) {
          return player_command(config, "resume", std::move(body));
        } else if constexpr (std::is_same_v<S, pc::Seek>) {
          body.insert_or_assign("ms", json::Value(sub.ms));
          return player_command(config, "seek", std::move(body));
        } else if constexpr (std::is_same_v<S, pc::Speed>) {
          body.insert_or_assign("speed", json::Value(sub.speed));
          return player_command(config, "speed", std::move(body));
        } else if constexpr (std::is_same_v<S, pc::Loop>) {
          // A section from 1000 to 4000 with looping on is sent as "on" true, "start_ms" 1000 and
          // "end_ms" 4000. Without the ends only "on" goes out.
          body.insert_or_assign("on", sub.on);
          // The ends go as given: the instance refuses one alone, as it checks a pair.
          if (sub.from) body.insert_or_assign("start_ms", json::Value(*sub.from));
          if (sub.to) body.insert_or_assign("end_ms", json::Value(*sub.to));
          return player_command(config, "loop", std::move(body));
        } else {
          // Makes the compiler reject a newly added subcommand that has no branch above, instead
          // of treating it as a mute.
          static_assert(std::is_same_v<S, pc::Mute>);
          body.insert_or_assign("track", sub.track);
          body.insert_or_assign("muted", sub.muted);
          return player_command(config, "mute", std::move(body));
        }
      },
      *c.command);
}

}  // namespace plimo::app

// The playback routes. The runtime slot and the playback take slot are never held together: the
// runtime lock is let go before the take slot is taken.
#include "plimo/app/api/routes/playback.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "plimo/app/api/routes/recording.hpp"
#include "plimo/app/api/routes/takes.hpp"
#include "plimo/app/api/server.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/runtime/take_view.hpp"
#include "plimo/app/runtime/views/fx.hpp"
#include "plimo/app/runtime/views/player.hpp"
#include "plimo/base/json_record.hpp"
#include "record_body.hpp"

namespace plimo::app::api {

namespace fs = std::filesystem;
namespace pc = core::player_cmd;

namespace {

// An absent speed is kept apart from a given one, so start_playback sends a speed command only
// when the caller asked for it.
struct PlayBody {
  std::string take;
  bool loop = false;
  std::optional<float> speed;
};
const auto kPlayBody =
    json::record<PlayBody>("PlayBody", json::required("take", &PlayBody::take), json::field("loop", &PlayBody::loop),
                           json::field("speed", &PlayBody::speed))
        .refusing_unknown_keys();

struct SeekBody {
  double ms = 0.0;
};
const auto kSeekBody = json::record<SeekBody>("SeekBody", json::required("ms", &SeekBody::ms)).refusing_unknown_keys();

struct SpeedBody {
  float speed = 1.0f;
};
const auto kSpeedBody =
    json::record<SpeedBody>("SpeedBody", json::required("speed", &SpeedBody::speed)).refusing_unknown_keys();

// The bounds are optional so that set_playback_loop can tell a missing bound from one given as 0.
struct LoopBody {
  bool on = false;
  std::optional<double> start_ms;
  std::optional<double> end_ms;
};
const auto kLoopBody =
    json::record<LoopBody>("LoopBody", json::required("on", &LoopBody::on),
                           json::field("start_ms", &LoopBody::start_ms), json::field("end_ms", &LoopBody::end_ms))
        .refusing_unknown_keys();

struct MuteBody {
  std::uint64_t track = 0;
  bool muted = false;
};
const auto kMuteBody = json::record<MuteBody>("MuteBody", json::required("track", &MuteBody::track),
                                              json::required("muted", &MuteBody::muted))
                           .refusing_unknown_keys();

struct FxBody {
  core::FxSettings fx;
};
const auto kFxBody =
    json::record<FxBody>("FxBody", json::required("fx", &FxBody::fx, views::kFxSettingsRoute)).refusing_unknown_keys();

// What runtime_start_playback says while a take is being recorded.
constexpr std::string_view kRecordingRefusal = "녹화 중에는 재생할 수 없어요.";

// Shared by both ways start_playback finds a recording under way, so the caller gets the same Busy
// answer from each.
ApiError recording_busy() { return ApiError(ApiErrorCode::Busy, std::string(kRecordingRefusal)); }

// NaN fails both comparisons, so it is refused as well.
bool speed_in_range(float speed) { return speed >= core::kPlayerMinSpeed && speed <= core::kPlayerMaxSpeed; }

ApiError speed_out_of_range() { return ApiError(ApiErrorCode::ValidationError, "speed는 0.1에서 4 사이여야 해요."); }

// Sends one command by way of player_command, so the single-command routes share its checks, its
// wait and its answer, including NotRunning when no take is playing.
base::Result<json::Value, ApiError> single_command(ApiServer& server, core::PlayerCommand command) {
  std::vector<core::PlayerCommand> commands;
  commands.push_back(std::move(command));
  return player_command(server.host(), std::move(commands));
}

}  // namespace

// Reads the player's status and the take's path under their own locks, one after the other, then
// builds the answer with neither held. No open scene is an error, but an open scene with nothing
// playing still gets an answer.
base::Result<json::Value, ApiError> playback_view(ApiHost& host) {
  std::optional<core::PlayerShared> snapshot;
  {
    auto runtime = host.lock_runtime();
    if (!*runtime) return base::unexpected(record_body::no_scene());
    // The snapshot is a copy, so it can be used after the lock is released and even if the
    // playback is dropped meanwhile.
    if ((*runtime)->playback) snapshot = core::player_status_snapshot(*(*runtime)->playback);
  }
  std::optional<fs::path> take;
  {
    auto slot = host.lock_playback_take();
    take = *slot;
  }
  std::optional<PlayerStatus> status;
  // Both halves are needed. If either is missing the status stays empty, and the entry is written
  // from that.
  if (snapshot && take) status = take_info(*snapshot, *take);
  json::Object out;
  views::player_entry_to_value(out, status);
  return json::Value(std::move(out));
}

// Checks and sends a batch of commands to the running player, then answers with the playback view.
base::Result<json::Value, ApiError> player_command(ApiHost& host, std::vector<core::PlayerCommand> commands) {
  {
    auto runtime = host.lock_runtime();
    if (!*runtime) return base::unexpected(record_body::no_scene());
    AppRuntime& rt = **runtime;
    if (!rt.playback) return base::unexpected(ApiError(ApiErrorCode::NotRunning, "재생 중인 테이크가 없어요."));
    // Every command is checked before any is sent, so a refused second command cannot leave the
    // first already applied.
    for (const core::PlayerCommand& c : commands) {
      if (auto problem = runtime_player_command_problem(rt, c)) {
        return base::unexpected(ApiError(ApiErrorCode::ValidationError, std::move(*problem)));
      }
    }
    // Still under the lock the checks ran under, so the commands go to the same playback that was
    // checked.
    for (core::PlayerCommand& c : commands) runtime_player_command(rt, std::move(c));
  }
  // The wait gives the player time to act, so the view below is likely to show the change. It is a
  // fixed pause, not a confirmation, and the runtime lock is already released so others are not
  // held up.
  std::this_thread::sleep_for(kPlayerCommandSettle);
  return playback_view(host);
}

base::Result<json::Value, ApiError> get_playback(ApiServer& server, const ApiRequest&) {
  return playback_view(server.host());
}

base::Result<json::Value, ApiError> start_playback(ApiServer& server, const ApiRequest& request) {
  auto body = record_body::read(request, kPlayBody);
  if (!body) return base::unexpected(std::move(body).error());
  // The speed is checked before anything starts, so a bad value cannot leave a take playing behind
  // an error answer.
  if (body->speed && !speed_in_range(*body->speed)) return base::unexpected(speed_out_of_range());

  ApiHost& host = server.host();
  // The take is resolved before the runtime lock is taken, so an unknown take is reported even
  // when no scene is open.
  auto take = resolve_take(api_recordings_dir(host), body->take);
  if (!take) return base::unexpected(std::move(take).error());
  {
    auto runtime = host.lock_runtime();
    if (!*runtime) return base::unexpected(record_body::no_scene());
    AppRuntime& rt = **runtime;
    // A take whose start the engine has not shown yet counts as being recorded too. A running
    // one is refused by runtime_start_playback, which looks past a status published before a
    // stop that has already completed.
    if (api_recording_start_pending()) {
      return base::unexpected(recording_busy());
    }
    auto started = runtime_start_playback(rt, take->native());
    if (!started) {
      // The refusal is recognized by its text, so kRecordingRefusal must stay equal to the message
      // runtime_start_playback returns; otherwise a running recording would be reported as
      // PlaybackFailed instead of Busy.
      if (started.error() == kRecordingRefusal) return base::unexpected(recording_busy());
      return base::unexpected(ApiError(ApiErrorCode::PlaybackFailed, "재생하지 못했어요: " + started.error()));
    }
    // Sent only after the start has succeeded and under the same lock, so no other request can
    // swap the playback in between. A loop of false sends nothing.
    if (body->loop) runtime_player_command(rt, pc::Loop{true});
    if (body->speed) runtime_player_command(rt, pc::Speed{*body->speed});
  }
  {
    // Reached only after a successful start, so a refused or failed one leaves the remembered take
    // path as it was.
    auto slot = host.lock_playback_take();
    *slot = *take;
  }
  std::this_thread::sleep_for(kPlayerCommandSettle);
  return playback_view(host);
}

// Stopping when nothing plays is not an error: the answer is then "stopped": false. An open scene
// is still required.
base::Result<json::Value, ApiError> stop_playback(ApiServer& server, const ApiRequest&) {
  ApiHost& host = server.host();
  bool was_playing = false;
  {
    auto runtime = host.lock_runtime();
    if (!*runtime) return base::unexpected(record_body::no_scene());
    AppRuntime& rt = **runtime;
    // Noted before the reset below, since the handle can no longer tell afterwards.
    was_playing = rt.playback.has_value();
    rt.playback_tracks.clear();
    // Dropping the handle stops the player thread and waits for it.
    rt.playback.reset();
    // Sent once the player thread has ended, and only if there was a playback to end.
    if (was_playing) rt.engine.send(core::cmd::SetPlaybackTargets{std::nullopt});
  }
  {
    auto slot = host.lock_playback_take();
    slot->reset();
  }
  json::Object out;
  out.insert_or_assign("stopped", was_playing);
  return json::Value(std::move(out));
}

base::Result<json::Value, ApiError> pause_playback(ApiServer& server, const ApiRequest&) {
  return single_command(server, pc::Pause{});
}

base::Result<json::Value, ApiError> resume_playback(ApiServer& server, const ApiRequest&) {
  return single_command(server, pc::Play{});
}

base::Result<json::Value, ApiError> seek_playback(ApiServer& server, const ApiRequest& request) {
  auto body = record_body::read(request, kSeekBody);
  if (!body) return base::unexpected(std::move(body).error());
  // The finite test is needed for NaN, which the comparison with 0 would let through, and it also
  // refuses infinity.
  if (!std::isfinite(body->ms) || body->ms < 0.0) {
    return base::unexpected(ApiError(ApiErrorCode::ValidationError, "ms는 0 이상이어야 해요."));
  }
  // Minus zero is the start as well.
  return single_command(server, pc::Seek{body->ms == 0.0 ? 0.0 : body->ms});
}

base::Result<json::Value, ApiError> set_playback_speed(ApiServer& server, const ApiRequest& request) {
  auto body = record_body::read(request, kSpeedBody);
  if (!body) return base::unexpected(std::move(body).error());
  if (!speed_in_range(body->speed)) return base::unexpected(speed_out_of_range());
  return single_command(server, pc::Speed{body->speed});
}

// Accepts a loop with both bounds or with neither, and always sends two commands: the loop switch
// first, then the range.
base::Result<json::Value, ApiError> set_playback_loop(ApiServer& server, const ApiRequest& request) {
  auto body = record_body::read(request, kLoopBody);
  if (!body) return base::unexpected(std::move(body).error());
  const bool both = body->start_ms && body->end_ms;
  const bool neither = !body->start_ms && !body->end_ms;
  // One bound alone is refused, and so is an empty or reversed range: 1000 to 1000 fails, 1000 to
  // 1001 passes. A NaN bound makes a comparison false and is refused too.
  if (!neither && !(both && *body->start_ms >= 0.0 && *body->end_ms > *body->start_ms)) {
    return base::unexpected(
        ApiError(ApiErrorCode::ValidationError, "구간은 start_ms와 end_ms를 함께, end_ms가 더 크게 적어 주세요."));
  }
  std::vector<core::PlayerCommand> commands;
  commands.push_back(pc::Loop{body->on});
  pc::LoopRange range;
  // With the loop off, given bounds are still checked above but not passed on. The range is then
  // sent empty, as it is when no bounds were given.
  if (body->on && both) range.range = core::PlayerLoopRange{*body->start_ms, *body->end_ms};
  commands.push_back(range);
  return player_command(server.host(), std::move(commands));
}

base::Result<json::Value, ApiError> mute_track(ApiServer& server, const ApiRequest& request) {
  auto body = record_body::read(request, kMuteBody);
  if (!body) return base::unexpected(std::move(body).error());
  // The track count is read in a lock scope of its own, because player_command takes the runtime
  // lock again.
  std::size_t tracks = 0;
  {
    auto runtime = server.host().lock_runtime();
    if (!*runtime) return base::unexpected(record_body::no_scene());
    if ((*runtime)->playback) tracks = core::player_status_snapshot(*(*runtime)->playback).tracks.size();
  }
  // With three tracks, 0 to 2 are accepted. A count of zero skips the test, which keeps tracks - 1
  // from wrapping; if nothing is playing, player_command then answers NotRunning.
  if (tracks >= 1 && body->track > tracks - 1) {
    return base::unexpected(
        ApiError(ApiErrorCode::ValidationError, "track은 0에서 " + std::to_string(tracks - 1) + " 사이여야 해요."));
  }
  return single_command(server, pc::Mute{static_cast<std::size_t>(body->track), body->muted});
}

base::Result<json::Value, ApiError> set_playback_fx(ApiServer& server, const ApiRequest& request) {
  auto body = record_body::read(request, kFxBody);
  if (!body) return base::unexpected(std::move(body).error());
  // No effect value is judged in this handler; beyond reading the body, the check in
  // player_command decides whether the settings are accepted.
  return single_command(server, pc::Fx{body->fx});
}

}  // namespace plimo::app::api

#pragma once
// The playback routes: the player's status, starting a take, and the player commands (pause,
// resume, seek, speed, loop, mute, filters), each answering the playback view
// {"player": status or null}; and stopping.
#include <chrono>
#include <vector>

#include "plimo/app/api/error.hpp"
#include "plimo/app/api/host.hpp"
#include "plimo/app/api/routes.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/recording/player.hpp"

namespace plimo::app::api {

// The player thread takes commands on its next pass: the answer is read this long after them.
inline constexpr std::chrono::milliseconds kPlayerCommandSettle{50};

// {"player": the status of the take being played, or null}. NO_SCENE_OPEN without a scene.
base::Result<json::Value, ApiError> playback_view(ApiHost& host);

// Hands the commands to the running player in order under one runtime lock, then answers the
// playback view kPlayerCommandSettle later. NO_SCENE_OPEN; NOT_RUNNING "재생 중인 테이크가
// 없어요." when nothing plays (the commands are dropped).
base::Result<json::Value, ApiError> player_command(ApiHost& host, std::vector<core::PlayerCommand> commands);

base::Result<json::Value, ApiError> get_playback(ApiServer& server, const ApiRequest& request);
base::Result<json::Value, ApiError> start_playback(ApiServer& server, const ApiRequest& request);
base::Result<json::Value, ApiError> stop_playback(ApiServer& server, const ApiRequest& request);
base::Result<json::Value, ApiError> pause_playback(ApiServer& server, const ApiRequest& request);
base::Result<json::Value, ApiError> resume_playback(ApiServer& server, const ApiRequest& request);
base::Result<json::Value, ApiError> seek_playback(ApiServer& server, const ApiRequest& request);
base::Result<json::Value, ApiError> set_playback_speed(ApiServer& server, const ApiRequest& request);
base::Result<json::Value, ApiError> set_playback_loop(ApiServer& server, const ApiRequest& request);
base::Result<json::Value, ApiError> mute_track(ApiServer& server, const ApiRequest& request);
base::Result<json::Value, ApiError> set_playback_fx(ApiServer& server, const ApiRequest& request);

}  // namespace plimo::app::api

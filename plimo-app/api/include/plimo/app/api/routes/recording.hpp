#pragma once
// The recording routes (GET /v1/recording, POST /v1/recording/start and /stop) and the two
// pieces other routes share: the recording status as a JSON object and the recordings folder
// whether or not a scene is open.
#include <chrono>
#include <filesystem>
#include <functional>

#include "plimo/app/api/error.hpp"
#include "plimo/app/api/host.hpp"
#include "plimo/app/api/routes.hpp"
#include "plimo/app/runtime/take_view.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/engine/status.hpp"

namespace plimo::app {
struct AppRuntime;
}  // namespace plimo::app

namespace plimo::app::api {

// How long stop_recording waits for the saved take; its route advertises the same time, so a
// client that waits the route's time (plus its margin) hears the answer of a long save.
inline constexpr std::chrono::seconds kStopRecordingWait = kRecordingStopWait;
// How long start_recording waits for the engine to show the take running, and how often it looks.
inline constexpr std::chrono::milliseconds kStartRecordingWait{1500};
inline constexpr std::chrono::milliseconds kStartRecordingPoll{25};
// How long a start waits at most for the engine's verdict once the take is asked for. The engine
// takes the request at its next tick even when a busy machine holds that tick back: answering
// "not started" sooner would leave a take running that its caller believes failed. Within the
// 30 s the route advertises.
inline constexpr std::chrono::seconds kStartRecordingVerdictWait{20};
// How long stop_recording waits at most, once the take is back, for the engine to publish that
// it no longer records (it publishes every 100 ms).
inline constexpr std::chrono::milliseconds kStopPublishedWait{1000};

// Once a stopped take has come back: waits (at most kStopPublishedWait, without holding the lock
// between looks) until the runtime that `lock` gives has published a status after it, so a read
// after the answer never shows the stopped take running. A take that status shows is a new one.
void wait_stop_published(const std::function<RuntimeGuard()>& lock);

// {"active", "take", "elapsed_s", "frames", "actors", "last_error"}.
json::Value recording_view(const core::RecordingStatus& status);

// The open scene's recordings folder; without one, that of the settings file (its defaults when
// it cannot be read). The runtime lock is held only to read the open scene's values.
std::filesystem::path api_recordings_dir(ApiHost& host);

// Whether the open scene's engine records. The engine publishes its status every 100 ms, so a
// status that shows a take may be older than a stop whose take has already come back: it is
// checked against the next publication (waiting at most 1 s, under the caller's runtime lock).
bool api_recording_active(const AppRuntime& rt);

// True while a start_recording request waits for the engine to start its take: the engine's
// status does not show such a take yet, so a playback start must ask here as well.
bool api_recording_start_pending();

base::Result<json::Value, ApiError> get_recording(ApiServer& server, const ApiRequest& request);
base::Result<json::Value, ApiError> start_recording(ApiServer& server, const ApiRequest& request);
base::Result<json::Value, ApiError> stop_recording(ApiServer& server, const ApiRequest& request);

}  // namespace plimo::app::api

// The recording routes. Neither start nor stop waits for the engine while it holds the runtime
// lock: the command goes out under the lock, the answer is waited for without it.
#include "plimo/app/api/routes/recording.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plimo/app/api/routes/helpers.hpp"
#include "plimo/app/api/server.hpp"
#include "plimo/app/common/paths.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/runtime/views/player.hpp"
#include "plimo/base/channel.hpp"
#include "plimo/base/json_record.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/core/config/checks.hpp"
#include "plimo/core/config/settings.hpp"
#include "record_body.hpp"

namespace plimo::app::api {

namespace fs = std::filesystem;

namespace {

struct RecordBody {
  std::string name;
  std::vector<std::uint32_t> actors;
  std::optional<float> fps;
};

const auto kRecordBody =
    json::record<RecordBody>("RecordBody", json::field("name", &RecordBody::name),
                             json::field("actors", &RecordBody::actors), json::field("fps", &RecordBody::fps))
        .refusing_unknown_keys();

// The engine's refusal of a second take, as it words it.
constexpr std::string_view kEngineAlreadyRecording = "이미 녹화 중이에요";

ApiError already_running() { return ApiError(ApiErrorCode::AlreadyRunning, "이미 녹화 중이에요."); }
ApiError not_started() { return ApiError(ApiErrorCode::Internal, "녹화가 시작되지 않았어요. 로그를 확인해 주세요."); }

// Starts waiting for the engine to start the take are counted while they run.
std::atomic<std::uint64_t> g_starts_pending{0};

class PendingStart {
 public:
  PendingStart() { g_starts_pending.fetch_add(1); }
  ~PendingStart() { g_starts_pending.fetch_sub(1); }
  PendingStart(const PendingStart&) = delete;
  PendingStart& operator=(const PendingStart&) = delete;
};

using StartVerdict = RecordingStartVerdict;

}  // namespace

// The engine publishes its status only every 100 ms: a status published after the take came back
// is waited for.
void wait_stop_published(const std::function<RuntimeGuard()>& lock) {
  std::optional<std::uint64_t> seen;
  const auto give_up = std::chrono::steady_clock::now() + kStopPublishedWait;
  for (;;) {
    {
      RuntimeGuard runtime = lock();
      if (!*runtime || !(*runtime)->engine.running()) return;
      const auto status = (*runtime)->engine.status();
      if (!status->recording.active) return;
      if (!seen) {
        seen = status->seq;
      } else if (status->seq > *seen) {
        return;
      }
    }
    if (std::chrono::steady_clock::now() >= give_up) return;
    std::this_thread::sleep_for(kStartRecordingPoll);
  }
}

json::Value recording_view(const core::RecordingStatus& status) {
  json::Object map;
  views::recording_status_to_value(map, status);
  json::Value* inner = map.find("recording");
  return inner ? std::move(*inner) : json::Value(json::Object());
}

fs::path api_recordings_dir(ApiHost& host) {
  {
    auto runtime = host.lock_runtime();
    if (*runtime) return recordings_dir((*runtime)->paths, (*runtime)->settings.recording.dir);
  }
  const core::DataPaths& paths = host.paths();
  auto settings = core::settings_load(paths.settings);
  return recordings_dir(paths, settings ? settings->recording.dir : core::settings_default().recording.dir);
}

bool api_recording_start_pending() { return g_starts_pending.load() != 0; }

bool api_recording_active(const AppRuntime& rt) {
  const auto seen = rt.engine.status();
  if (!seen->recording.active) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (rt.engine.running() && std::chrono::steady_clock::now() < end) {
    const auto next = rt.engine.status();
    if (next->seq > seen->seq) return next->recording.active;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return seen->recording.active;
}

base::Result<json::Value, ApiError> get_recording(ApiServer& server, const ApiRequest&) {
  auto runtime = server.host().lock_runtime();
  if (!*runtime) return base::unexpected(record_body::no_scene());
  AppRuntime& rt = **runtime;
  json::Object out;
  out.insert_or_assign("recording", recording_view(rt.engine.status()->recording));
  if (rt.last_saved_take) {
    out.insert_or_assign("last",
                         views::saved_take_to_value(saved_recording_value(saved_take_clone(*rt.last_saved_take))));
  } else {
    out.insert_or_assign("last", json::Value());
  }
  out.insert_or_assign("dir", base::utf8_lossy(recordings_dir(rt.paths, rt.settings.recording.dir).native()));
  return json::Value(std::move(out));
}

base::Result<json::Value, ApiError> start_recording(ApiServer& server, const ApiRequest& request) {
  auto body = record_body::read(request, kRecordBody);
  if (!body) return base::unexpected(std::move(body).error());

  ApiHost& host = server.host();
  const auto deadline = std::chrono::steady_clock::now() + kStartRecordingWait;
  std::optional<PendingStart> pending;
  base::OneshotReceiver<StartVerdict> verdict_rx;
  core::RecordingStatus last_seen;
  {
    auto runtime = host.lock_runtime();
    if (!*runtime) return base::unexpected(record_body::no_scene());
    AppRuntime& rt = **runtime;
    if (api_recording_active(rt) || api_recording_start_pending()) return base::unexpected(already_running());
    last_seen = rt.engine.status()->recording;
    if (runtime_take_playing(rt)) {
      return base::unexpected(ApiError(ApiErrorCode::Busy, std::string(kRecordingWhilePlaying)));
    }
    if (!body->actors.empty()) {
      for (std::uint32_t id : body->actors) {
        const bool known = std::any_of(rt.scene.actors.begin(), rt.scene.actors.end(),
                                       [id](const core::Actor& a) { return a.id == id; });
        if (!known) {
          return base::unexpected(
              ApiError(ApiErrorCode::ActorNotFound, std::to_string(id) + "번 액터가 열린 씬에 없어요."));
        }
      }
    } else if (std::none_of(rt.scene.actors.begin(), rt.scene.actors.end(),
                            [](const core::Actor& a) { return a.enabled; })) {
      return base::unexpected(ApiError(ApiErrorCode::NoActors, "녹화할 액터가 없어요. 켜진 액터가 하나도 없어요."));
    }
    const float fps = body->fps.value_or(rt.settings.recording.fps);
    if (!(fps >= 1.0f && fps <= 240.0f)) {
      return base::unexpected(ApiError(ApiErrorCode::ValidationError, "fps는 1에서 240 사이여야 해요."));
    }
    // Two actors of one id are the scene's fault, not a busy recorder: said as every route says it.
    if (auto problem = core::take_actors_problem(rt.scene, body->actors)) {
      return base::unexpected(ApiError(ApiErrorCode::ValidationError, std::move(*problem)));
    }

    // The engine's own verdict tells a take it refused (a second take, a folder it could not
    // make) from one that runs, which the status alone cannot when another take started
    // meanwhile.
    auto started = runtime_start_recording(rt, std::string(base::unicode::trim(body->name)), body->actors, fps);
    if (!started) return base::unexpected(ApiError(ApiErrorCode::Busy, std::move(started).error()));
    verdict_rx = std::move(*started);
    pending.emplace();
  }

  auto verdict = verdict_rx.recv_timeout(kStartRecordingVerdictWait);
  if (!verdict) return base::unexpected(not_started());
  if (!*verdict) {
    const std::string& why = verdict->error();
    if (why == kEngineAlreadyRecording) return base::unexpected(already_running());
    return base::unexpected(ApiError(ApiErrorCode::Internal, "녹화가 시작되지 않았어요: " + why));
  }

  // The take runs; the engine shows it with its next status (every 100 ms).
  const auto show_by = std::max(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  for (;;) {
    {
      auto runtime = host.lock_runtime();
      if (!*runtime) break;
      last_seen = (*runtime)->engine.status()->recording;
    }
    if (last_seen.active || std::chrono::steady_clock::now() >= show_by) break;
    std::this_thread::sleep_for(kStartRecordingPoll);
  }
  json::Object out;
  out.insert_or_assign("recording", recording_view(last_seen));
  return json::Value(std::move(out));
}

base::Result<json::Value, ApiError> stop_recording(ApiServer& server, const ApiRequest&) {
  ApiHost& host = server.host();
  base::OneshotReceiver<core::SavedTake> reply;
  {
    auto runtime = host.lock_runtime();
    if (!*runtime) return base::unexpected(record_body::no_scene());
    AppRuntime& rt = **runtime;
    if (!rt.engine.status()->recording.active) {
      return base::unexpected(ApiError(ApiErrorCode::NotRunning, "녹화 중이 아니에요."));
    }
    reply = runtime_request_recording_stop(rt.engine);
  }
  std::optional<core::SavedTake> saved = wait_recording_stop_reply(reply, kStopRecordingWait);
  if (!saved) {
    return base::unexpected(ApiError(ApiErrorCode::Internal, "녹화 결과를 받지 못했어요. 로그를 확인해 주세요."));
  }
  wait_stop_published([&host] { return host.lock_runtime(); });
  {
    auto runtime = host.lock_runtime();
    if (*runtime) (*runtime)->last_saved_take = saved_take_clone(*saved);
  }
  // A take of which no file could be written is a failed save, not a saved take.
  const bool failed = saved->is_empty() && !saved->errors.empty();
  std::optional<std::string> problem = saved_take_problem(*saved);
  views::SavedTakeSummary summary = saved_recording_value(std::move(*saved));
  if (failed) {
    json::Object details;
    details.insert_or_assign("saved", views::saved_take_to_value(summary));
    return base::unexpected(ApiError(ApiErrorCode::Internal, std::move(*problem), json::Value(std::move(details))));
  }
  json::Object out;
  out.insert_or_assign("saved", views::saved_take_to_value(summary));
  // Nothing recorded, or saved yet not as recorded: callers that only look at `ok` still find the
  // take, the rest are told what it is.
  if (problem) out.insert_or_assign("message", std::move(*problem));
  return json::Value(std::move(out));
}

}  // namespace plimo::app::api

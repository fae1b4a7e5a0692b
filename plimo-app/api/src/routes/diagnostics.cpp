// The diagnostics summary: what to look at first when something does not work.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plimo/app/api/routes/diag.hpp"
#include "plimo/app/api/routes/recording.hpp"
#include "plimo/app/api/routes/state.hpp"
#include "plimo/app/api/routes/system.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/runtime/views/app_views.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/base/version.hpp"
#include "plimo/core/config/validate.hpp"

namespace plimo::app::api {

namespace {

// Gathers one overall picture from separate places: the open scene, the log ring, the API server's
// own state and the data folders. Only the scene part needs the runtime, so the lock is held for
// that alone and the rest is read after its release. With no scene open the answer still comes,
// with a null scene.
constexpr std::size_t kRecentProblems = 10;
// The lowest level that counts as a problem: an entry of level 2 is left out, one of level 3 or 4
// is kept.
constexpr std::uint8_t kLevelWarn = 3;

// The lossy conversion is there because a path need not be valid UTF-8, while JSON text must be.
std::string path_text(const std::filesystem::path& p) { return base::utf8_lossy(p.string()); }

// A missing text becomes null, so its key stays in the answer and clients see the same shape each
// time.
json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// The open scene's part, built under the runtime lock (held by the caller).
json::Value scene_part(const AppRuntime& rt) {
  // One snapshot feeds the output, sources and recording parts, so their figures belong to the
  // same moment.
  const std::shared_ptr<const core::EngineStatus> status = rt.engine.status();
  json::Object output;
  output.reserve(5);
  output.insert_or_assign("target_host", rt.settings.output.target_host);
  output.insert_or_assign("paused", status->output_paused);
  output.insert_or_assign("datagrams", status->datagrams);
  output.insert_or_assign("send_errors", status->send_errors);
  output.insert_or_assign("last_send_error", text_or_null(status->last_send_error));

  json::Object o;
  o.reserve(7);
  o.insert_or_assign("name", text_or_null(rt.scene_name));
  o.insert_or_assign("actors", static_cast<std::uint64_t>(rt.scene.actors.size()));
  // Validated anew on each request, from the scene in memory and not the file on disk.
  o.insert_or_assign("issues", views::scene_issues_to_value(core::validate_scene(rt.scene)));
  o.insert_or_assign("sources", source_state_view(rt.settings, status->sources));
  o.insert_or_assign("output", std::move(output));
  o.insert_or_assign("recording", recording_view(status->recording));
  o.insert_or_assign("playing", rt.playback.has_value());
  return o;
}

json::Value recent_problems(const LogRing& ring) {
  // Works on a snapshot, so the ring may take new entries during the walk.
  const std::vector<LogEntry> entries = log_ring_snapshot(ring);
  std::vector<views::LogLine> lines;
  // Walks from the end of the snapshot and counts only the lines kept. With 200 entries of which
  // 12 are problems, the last 10 of those come back, the latest first, however many quieter
  // entries lie between.
  for (auto it = entries.rbegin(); it != entries.rend() && lines.size() < kRecentProblems; ++it) {
    if (it->level >= kLevelWarn) lines.push_back(views::log_line_from_entry(*it));
  }
  return views::log_lines_to_value(lines);
}

}  // namespace

base::Result<json::Value, ApiError> get_diag_summary(ApiServer& server, const ApiRequest&) {
  ApiHost& host = server.host();
  // Stays null unless the guarded block below fills it.
  json::Value scene;
  {
    RuntimeGuard rt = host.lock_runtime();
    if (*rt) scene = scene_part(**rt);
  }
  const json::Value problems = recent_problems(*host.logs());

  const ApiInfo info = api_info(server);
  json::Object api;
  api.reserve(6);
  api.insert_or_assign("enabled", info.enabled);
  api.insert_or_assign("port", info.port);
  api.insert_or_assign("running", info.running);
  api.insert_or_assign("url", text_or_null(info.url));
  api.insert_or_assign("error", text_or_null(info.error));
  api.insert_or_assign("token_file", info.token_file);

  const core::DataPaths& paths = host.paths();
  json::Object folders;
  folders.reserve(5);
  folders.insert_or_assign("data", path_text(paths.data_dir));
  folders.insert_or_assign("scenes", path_text(paths.scenes));
  // The recordings folder is asked of the host through its own function; the other four come
  // straight from the data paths.
  folders.insert_or_assign("recordings", path_text(api_recordings_dir(host)));
  folders.insert_or_assign("models", path_text(paths.models));
  folders.insert_or_assign("logs", path_text(paths.logs));

  json::Object o;
  o.reserve(8);
  o.insert_or_assign("version", base::kVersion);
  o.insert_or_assign("mode", host.mode());
  o.insert_or_assign("uptime_ms", api_uptime_ms(server));
  o.insert_or_assign("account", host.account_status());
  o.insert_or_assign("scene", std::move(scene));
  o.insert_or_assign("api", std::move(api));
  o.insert_or_assign("paths", std::move(folders));
  o.insert_or_assign("recent_problems", problems);
  return json::Value(std::move(o));
}

}  // namespace plimo::app::api

// The output metrics: counters, per-actor rates and source states of the engine's last status,
// and the load of the local API itself.
#include <map>
#include <memory>
#include <utility>

#include "plimo/app/api/routes/state.hpp"
#include "plimo/app/api/routes/system.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/core/engine/status.hpp"

namespace plimo::app::api {

namespace {

// Builds one actor's entry. Values that may be absent are written as null rather than left out, so
// every actor has the same keys.
json::Value actor_metrics(const core::ActorStatus& a, const std::map<std::uint32_t, std::string>& problems) {
  json::Array hands;
  hands.reserve(2);
  // The two rates are told apart by position alone: left first, then right.
  hands.emplace_back(a.left_hand_hz);
  hands.emplace_back(a.right_hand_hz);
  json::Object o;
  o.reserve(10);
  o.insert_or_assign("id", a.id);
  o.insert_or_assign("name", a.name);
  o.insert_or_assign("enabled", a.enabled);
  o.insert_or_assign("body_hz", a.body_hz);
  o.insert_or_assign("face_hz", a.face_hz);
  o.insert_or_assign("hand_hz", std::move(hands));
  o.insert_or_assign("body_age_ms", a.body_age_ms ? json::Value(*a.body_age_ms) : json::Value());
  o.insert_or_assign("frames_sent", a.frames_sent);
  o.insert_or_assign("on_playback", a.on_playback);
  auto problem = problems.find(a.id);
  o.insert_or_assign("rigwise_problem", problem != problems.end() ? json::Value(problem->second) : json::Value());
  return o;
}

}  // namespace

RouteResult get_metrics(ApiServer& server, const ApiRequest&) {
  // Collected before the runtime lock is taken, so this call is not made while holding it.
  const std::map<std::uint32_t, std::string> problems = rigwise_problems(server);
  // Shared ownership keeps the status alive after the lock is released, so all the JSON below is
  // built without blocking other users of the runtime.
  std::shared_ptr<const core::EngineStatus> status;
  {
    RuntimeGuard rt = server.host().lock_runtime();
    if (!*rt) return base::unexpected(ApiError(ApiErrorCode::NoSceneOpen, "열린 씬이 없어요. 먼저 씬을 열어 주세요."));
    // A published status never changes: holding it is the copy.
    status = (*rt)->engine.status();
  }
  const core::EngineStatus& s = *status;

  json::Array actors;
  actors.reserve(s.actors.size());
  for (const core::ActorStatus& a : s.actors) actors.push_back(actor_metrics(a, problems));
  json::Object sources;
  sources.reserve(s.sources.size());
  // Only the kind of each source's state is reported, as text under the source's key.
  for (const auto& [key, entry] : s.sources) sources.insert_or_assign(key, source_state_text(entry.state.kind));
  // The sampler gets the running datagram total and may have no rate to return, in which case pps
  // is null.
  const std::optional<float> pps = output_rate_sample(server, s.datagrams);
  json::Object api;
  api.reserve(2);
  // These two are read live from the server one after the other, unlike the engine figures, which
  // all come from a single published status.
  api.insert_or_assign("connections", server.live_connections.load());
  api.insert_or_assign("sse_clients", server.open_streams.load());

  json::Object o;
  o.reserve(12);
  o.insert_or_assign("datagrams", s.datagrams);
  o.insert_or_assign("bytes", s.bytes);
  o.insert_or_assign("pps", pps ? json::Value(*pps) : json::Value());
  o.insert_or_assign("send_errors", s.send_errors);
  o.insert_or_assign("last_send_error", s.last_send_error ? json::Value(*s.last_send_error) : json::Value());
  o.insert_or_assign("output_paused", s.output_paused);
  o.insert_or_assign("playback_active", s.playback_active);
  o.insert_or_assign("recording", s.recording.active);
  o.insert_or_assign("actors", std::move(actors));
  o.insert_or_assign("sources", std::move(sources));
  o.insert_or_assign("uptime_ms", api_uptime_ms(server));
  o.insert_or_assign("api", std::move(api));
  return json::Value(std::move(o));
}

}  // namespace plimo::app::api

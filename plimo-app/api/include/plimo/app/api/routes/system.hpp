#pragma once
// The routes that tell a client whether the application runs, what it is and what it is doing:
// health, system information, the finger model files, this computer's addresses and the output
// metrics. (The live state, GET /v1/state, is with the state view in state.hpp.)
#include "plimo/app/api/routes.hpp"
#include "plimo/app/api/server.hpp"

namespace plimo::app::api {

using RouteResult = base::Result<json::Value, ApiError>;

// GET /health (no token): {"ok": true, "api_version": "1", "mode", "scene_open"}.
RouteResult get_health(ApiServer& server, const ApiRequest& request);
// GET /v1/system/info: {"version", "api_version", "pid", "uptime_ms", "mode", "data_dir",
// "portable", "scene", "account", "api" {"port", "url", "token_file"}}.
RouteResult get_info(ApiServer& server, const ApiRequest& request);
// GET /v1/models: {"models": the finger model files of the models folder, in byte order}.
RouteResult list_models(ApiServer& server, const ApiRequest& request);
// GET /v1/system/local-ips: {"ips": this computer's IPv4 addresses}, through the server's
// route probe (ApiServerOptions::route_probe); empty under PLIMO_LOOPBACK_ONLY=1.
RouteResult get_local_ips(ApiServer& server, const ApiRequest& request);
// GET /v1/metrics: the output counters, per-actor rates, source states and the API's load.
RouteResult get_metrics(ApiServer& server, const ApiRequest& request);

// The milliseconds since the server state was made (0 when the clock reads earlier).
std::uint64_t api_uptime_ms(const ApiServer& server);

}  // namespace plimo::app::api

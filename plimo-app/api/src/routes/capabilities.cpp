// The capabilities answer: everything a client needs to drive the API without the OpenAPI
// document. Fixed apart from the operations, which come from the route table being served.
#include <utility>

#include "plimo/app/api/catalogue.hpp"
#include "plimo/app/api/events.hpp"
#include "plimo/app/api/routes/diag.hpp"
#include "plimo/base/version.hpp"

namespace plimo::app::api {

namespace {

// Open event streams the server allows at once.
constexpr std::uint64_t kSseClientsLimit = 8;

json::Object members(std::initializer_list<std::pair<std::string_view, json::Value>> list) {
  json::Object o;
  o.reserve(list.size());
  for (const auto& [k, v] : list) o.insert_or_assign(std::string(k), v);
  return o;
}

}  // namespace

base::Result<json::Value, ApiError> get_capabilities(ApiServer& server, const ApiRequest&) {
  json::Array topics;
  for (std::string_view t : kEventTopics) topics.emplace_back(t);
  json::Object o;
  o.reserve(9);
  o.insert_or_assign("api_version", "1");
  o.insert_or_assign("app_version", base::kVersion);
  o.insert_or_assign("auth",
                     members({{"scheme", "Bearer"}, {"header", "Authorization"}, {"token_file", "agent-api.token"}}));
  o.insert_or_assign("browser_origin_allowed", false);
  o.insert_or_assign("limits", members({{"body_bytes", kBodyLimit}, {"sse_clients", kSseClientsLimit}}));
  o.insert_or_assign("envelope", members({{"ok", "{ok:true, data, ts}"},
                                          {"error", "{ok:false, error:{code, message, details?}, ts}"}}));
  o.insert_or_assign("operations", capability_operations(server.options().routes));
  o.insert_or_assign("events", members({{"path", "/v1/events"}, {"transport", "SSE"}, {"topics", std::move(topics)}}));
  o.insert_or_assign("mcp", members({{"command", "plimo mcp"}, {"transport", "stdio"}}));
  return json::Value(std::move(o));
}

}  // namespace plimo::app::api

#pragma once
// The one table of the local API's operations: dispatch, and later the OpenAPI document, the
// capability list and the MCP tools, all read it. A route is a row here plus its handler and
// its input-schema function beside the handlers.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plimo/app/api/error.hpp"
#include "plimo/app/api/http.hpp"
#include "plimo/base/result.hpp"
#include "plimo/platform/tcp.hpp"

namespace plimo::app::api {

class ApiServer;

// What a Json or Stream handler receives.
struct ApiRequest {
  std::vector<std::pair<std::string, std::string>> params;  // per braced path piece, decoded
  QueryMap query;
  std::optional<json::Value> body;  // none when the body is empty or blank

  // The first parameter of that name; empty when there is none.
  std::string_view param(std::string_view name) const;
};

enum class RouteHandlerKind : std::uint8_t { Json, Document, Stream };

using JsonHandlerFn = base::Result<json::Value, ApiError> (*)(ApiServer& server, const ApiRequest& request);
using DocumentHandlerFn = json::Value (*)(ApiServer& server);
// Writes its own response on the lent socket and returns when the stream ends; watches `stop`
// (the listener is closing) and returns an error only before it has written anything.
using StreamHandlerFn = base::Status<ApiError> (*)(ApiServer& server, const ApiRequest& request,
                                                   platform::TcpStream& socket, std::string_view request_id,
                                                   const std::atomic<bool>& stop);

struct RouteHandler {
  RouteHandlerKind kind = RouteHandlerKind::Json;
  JsonHandlerFn json = nullptr;
  DocumentHandlerFn document = nullptr;
  StreamHandlerFn stream = nullptr;

  static constexpr RouteHandler of(JsonHandlerFn f) {
    return RouteHandler{RouteHandlerKind::Json, f, nullptr, nullptr};
  }
  static constexpr RouteHandler of(DocumentHandlerFn f) {
    return RouteHandler{RouteHandlerKind::Document, nullptr, f, nullptr};
  }
  static constexpr RouteHandler of(StreamHandlerFn f) {
    return RouteHandler{RouteHandlerKind::Stream, nullptr, nullptr, f};
  }
};

// Advice for clients on what a call does; the server enforces nothing by it.
enum class RouteHint : std::uint8_t { ReadOnly = 0, Idempotent = 1, Change = 2, Destructive = 3 };

struct Route {
  std::string_view name;     // snake_case, unique
  std::string_view method;   // "GET", "POST", "PUT", "PATCH" or "DELETE"
  std::string_view path;     // "/v1/scenes/{name}": a braced piece is a parameter
  std::string_view summary;  // Korean
  RouteHandler handler;
  json::Value (*input_schema)() = nullptr;
  std::uint64_t timeout_s = 30;  // advertised to clients; the server does not enforce it
  bool is_public = false;        // served without the bearer token
  RouteHint hint = RouteHint::ReadOnly;
};

// The table, in its order. Rows are added as their handlers are built.
std::span<const Route> api_routes();
const Route* route_by_name(std::span<const Route> routes, std::string_view name);

// The outcome of matching a request against a table: the first route whose path and method
// match, else the methods of the routes whose path matches (in table order, repeated per
// route; empty: no route has the path).
struct RouteMatch {
  const Route* route = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::string_view> allowed;
};

// `method` upper case, `segments` the decoded non-empty pieces of the request path.
RouteMatch match_route(std::span<const Route> routes, std::string_view method,
                       const std::vector<std::string>& segments);

}  // namespace plimo::app::api

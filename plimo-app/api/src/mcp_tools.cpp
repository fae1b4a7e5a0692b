// tools/call: one Json route of the local API called on the running instance.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "plimo/app/api/error.hpp"
#include "plimo/app/api/mcp.hpp"
#include "plimo/app/api/openapi.hpp"
#include "plimo/app/api/routes.hpp"
#include "plimo/base/json_write.hpp"

namespace plimo::app::api {
namespace {

// The JSON-RPC code for bad parameters.
constexpr std::int64_t kInvalidParams = -32602;

// The calling client's own margin over what the instance may take.
constexpr std::uint64_t kClientMarginS = 5;

// For calls that name no usable tool or pass malformed arguments; mcp_handle_message turns it into
// a JSON-RPC error, not a tool result.
base::Unexpected<McpError> invalid_params(std::string message) {
  return base::unexpected(McpError{kInvalidParams, std::move(message)});
}

// {"ok": false, "error": {"code", "message"}}, made here when the instance gave no answer.
json::Value local_failure(ApiErrorCode code, std::string message) {
  // The shape matches what tool_result looks for, so ok being false marks the result as an error.
  json::Object error;
  error.reserve(2);
  error.insert_or_assign("code", api_error_code_name(code));
  error.insert_or_assign("message", std::move(message));
  json::Object o;
  o.reserve(2);
  o.insert_or_assign("ok", false);
  o.insert_or_assign("error", std::move(error));
  return o;
}

// A route of another kind is treated as unknown. The pointer leads into the constant table, so it
// stays valid.
const Route* json_route(std::string_view name) {
  for (const Route& r : api_routes()) {
    if (r.handler.kind == RouteHandlerKind::Json && r.name == name) return &r;
  }
  return nullptr;
}

// The text a path argument puts into the path; none when it cannot name anything.
std::optional<std::string> path_argument_text(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  // A number is accepted as well as a string: 3 becomes the path text 3.
  if (v->is_number()) return json::to_compact(*v);
  // An empty string would leave a hole in the path, so it counts as missing, as do booleans, null,
  // arrays and objects.
  if (const std::string* s = v->if_string(); s != nullptr && !s->empty()) return *s;
  return std::nullopt;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // The search goes on after the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

json::Value tool_result(json::Value answer) {
  const json::Object* o = answer.if_object();
  const json::Value* ok = o != nullptr ? o->find("ok") : nullptr;
  // Only a literal true counts as success; an answer that is no object, has no ok, or has ok as
  // the text "true" is an error.
  const bool is_error = ok == nullptr || *ok != json::Value(true);
  json::Object text;
  text.reserve(2);
  text.insert_or_assign("type", "text");
  // The text copy has to be made before answer is moved into structuredContent below.
  text.insert_or_assign("text", json::to_compact(answer));
  json::Array content;
  content.push_back(std::move(text));
  json::Object result;
  result.reserve(3);
  result.insert_or_assign("content", std::move(content));
  result.insert_or_assign("structuredContent", std::move(answer));
  result.insert_or_assign("isError", is_error);
  return result;
}

}  // namespace

// Yields one query pair per call and skips null arguments. Strings go in without JSON quotes,
// other values as compact JSON, so true becomes the text true.
std::optional<std::pair<std::string, std::string>> mcp_query_pair(McpArgumentCursor& cursor) {
  while (cursor.at != cursor.end) {
    const json::Member& m = *cursor.at;
    ++cursor.at;
    if (m.value.is_null()) continue;
    if (const std::string* s = m.value.if_string()) return std::make_pair(m.key, *s);
    return std::make_pair(m.key, json::to_compact(m.value));
  }
  return std::nullopt;
}

// Turns a tool call into one HTTP request: template names are filled from the arguments, and what
// is left becomes the query or the body. Malformed calls return McpError; a missing path value or
// an unreachable instance returns a tool result with isError set.
base::Result<json::Value, McpError> mcp_tools_call(const McpContext& context, const json::Value& params) {
  const json::Object* p = params.if_object();
  const json::Value* name_field = p != nullptr ? p->find("name") : nullptr;
  const std::string* name = name_field != nullptr ? name_field->if_string() : nullptr;
  if (name == nullptr) return invalid_params("name이 없어요.");
  const Route* route = json_route(*name);
  if (route == nullptr) return invalid_params("'" + *name + "' 도구는 없어요.");

  json::Object args;
  if (const json::Value* a = p->find("arguments"); a != nullptr && !a->is_null()) {
    const json::Object* given = a->if_object();
    if (given == nullptr) return invalid_params("arguments는 객체여야 해요.");
    // A copy, because path arguments are taken out below while params is const.
    args = *given;
  }

  std::string path(route->path);
  for (std::string_view param : route_template_params(route->path)) {
    std::optional<std::string> text = path_argument_text(args.find(param));
    // The text is copied out first, since erase ends the life of the value. Removing it keeps a
    // path argument from being sent again in the query or body.
    args.erase(param);
    if (!text)
      return tool_result(local_failure(ApiErrorCode::ValidationError, "'" + std::string(param) + "' 값이 필요해요."));
    // Encoding the value keeps a slash inside it from adding a path segment.
    replace_all(path, "{" + std::string(param) + "}", percent_encode_component(*text));
  }

  QueryPairs query;
  std::optional<json::Value> body;
  if (route->method == "GET" || route->method == "DELETE") {
    McpArgumentCursor cursor{args.begin(), args.end()};
    while (auto pair = mcp_query_pair(cursor)) query.push_back(std::move(*pair));
  } else {
    // Methods other than GET and DELETE send a body even when no arguments are left, then as an
    // empty object.
    body = json::Value(std::move(args));
  }

  // The cap comes before the addition, so the sum fits 32 bits and the cast below loses nothing. A
  // route timeout of 30 gives 35.
  const std::uint64_t limit =
      std::min<std::uint64_t>(route->timeout_s, std::numeric_limits<std::uint32_t>::max() - kClientMarginS) +
      kClientMarginS;
  auto answer = api_client_request(context.target, route->method, path, query, body, static_cast<std::uint32_t>(limit));
  if (!answer) return tool_result(local_failure(ApiErrorCode::ApiUnavailable, std::move(answer.error().message)));
  return tool_result(std::move(*answer));
}

}  // namespace plimo::app::api

/*
 * Supplies a fixed route table whose answers show which row was chosen and what the server passed
 * to it. Handlers come in three shapes: one takes a request and returns a value or an error, one
 * builds a document without seeing the request, and one writes to the socket itself until its
 * stream ends. Most request handlers go through one echo function, while others give a fixed error
 * or throw. The handlers keep no state of their own; the stream only adjusts the server's count of
 * open streams.
 */
#pragma once
// A small route table for the server tests: the shapes of the real table (public routes, a
// document, a stream, literal paths before parameter paths, several methods on one path) with
// handlers that echo what they receive.
#include <array>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "plimo/app/api/events.hpp"
#include "plimo/app/api/routes.hpp"
#include "plimo/app/api/server.hpp"

namespace plimo::app::api::testing {

namespace json = base::json;

// Builds the echo answer. If a parameter or query name repeats, the last value wins.
inline json::Value named(std::string_view route, const ApiRequest& r) {
  json::Object params;
  for (const auto& [k, v] : r.params) params.insert_or_assign(k, v);
  json::Object query;
  for (const auto& [k, v] : r.query) query.insert_or_assign(k, v);
  json::Object o;
  o.insert_or_assign("route", route);
  o.insert_or_assign("params", std::move(params));
  o.insert_or_assign("query", std::move(query));
  // Tells a request without a body from one whose body is JSON null, since `body` is null in both
  // cases.
  o.insert_or_assign("has_body", r.body.has_value());
  o.insert_or_assign("body", r.body ? *r.body : json::Value());
  return o;
}

// Stamps out handlers that differ only in their label, so the answer's `route` names the handler
// that ran, not the row: the public_post row reuses echo_post and answers "echo_post".
#define PLIMO_TEST_ROUTE(fn, label) \
  inline base::Result<json::Value, ApiError> fn(ApiServer&, const ApiRequest& request) { return named(label, request); }
PLIMO_TEST_ROUTE(echo_get, "echo_get")
PLIMO_TEST_ROUTE(echo_post, "echo_post")
PLIMO_TEST_ROUTE(get_current_scene, "get_current_scene")
PLIMO_TEST_ROUTE(put_current_scene, "put_current_scene")
PLIMO_TEST_ROUTE(close_scene, "close_scene")
PLIMO_TEST_ROUTE(get_scene, "get_scene")
PLIMO_TEST_ROUTE(delete_scene, "delete_scene")
PLIMO_TEST_ROUTE(actor_part, "actor_part")
#undef PLIMO_TEST_ROUTE

inline base::Result<json::Value, ApiError> health(ApiServer& server, const ApiRequest&) {
  json::Object o;
  o.insert_or_assign("ok", true);
  o.insert_or_assign("mode", server.host().mode());
  return json::Value(std::move(o));
}

inline base::Result<json::Value, ApiError> no_scene(ApiServer&, const ApiRequest&) {
  return base::unexpected(ApiError(ApiErrorCode::NoSceneOpen, "열린 씬이 없어요. 먼저 씬을 열어 주세요."));
}

// Returns its error as a value, in contrast to `throws`, whose exception leaves the handler.
inline base::Result<json::Value, ApiError> fail(ApiServer&, const ApiRequest&) {
  return base::unexpected(ApiError(ApiErrorCode::Internal, "설정 파일을 쓰지 못했어요"));
}

inline base::Result<json::Value, ApiError> throws(ApiServer&, const ApiRequest&) {
  throw std::runtime_error("handler fault");
}

inline json::Value document(ApiServer&) {
  json::Object o;
  o.insert_or_assign("openapi", "3.1.0");
  return o;
}

// The frames of the topics asked for, then keep-alive comments every 20 ms until the listener
// stops or the client goes.
inline base::Status<ApiError> events(ApiServer& server, const ApiRequest& request, platform::TcpStream& socket,
                                     std::string_view request_id, const std::atomic<bool>& stop) {
  // Topics are read before anything is written to the socket, so a bad query can still be returned
  // as an ordinary error.
  auto topics = read_event_topics(request.query);
  if (!topics) return base::unexpected(std::move(topics).error());
  // Raised only once the topics are valid and lowered after the loop, so a test can watch the
  // count to see a stream open and end.
  server.open_streams.fetch_add(1);
  std::uint64_t counter = 1;
  bool alive = sse_start(socket, request_id, *topics).has_value();
  // Each topic gets one event with its own name as the data. After a failed send the remaining
  // topics are skipped.
  for (const std::string& t : *topics) {
    if (alive) alive = sse_send_event(counter, socket, t, json::Value(t));
  }
  // The flag is checked once per round, so a stop is noticed after at most one 20 ms sleep and one
  // ping. A client that left is noticed when a ping fails.
  while (alive && !stop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    alive = sse_send_ping(socket);
  }
  server.open_streams.fetch_sub(1);
  // A client that goes away is a normal end of the stream, not an error.
  return base::Ok{};
}

// Rows are not public unless they say so, and the flag belongs to the row, not the path:
// /openapi.json is public for GET but not for POST.
inline Route row(std::string_view name, std::string_view method, std::string_view path, RouteHandler handler,
                 bool is_public = false) {
  Route r;
  r.name = name;
  r.method = method;
  r.path = path;
  r.summary = "테스트";
  r.handler = handler;
  r.is_public = is_public;
  return r;
}

inline std::span<const Route> test_routes() {
  // Static, because the returned span and the callers that keep it point into this array. The size
  // must match the rows: a larger number would leave blank routes at the end, and a smaller one
  // does not compile.
  static const std::array<Route, 16> table{
      row("get_health", "GET", "/health", RouteHandler::of(&health), true),
      row("get_openapi", "GET", "/openapi.json", RouteHandler::of(&document), true),
      row("echo_get", "GET", "/v1/echo", RouteHandler::of(&echo_get)),
      row("echo_post", "POST", "/v1/echo", RouteHandler::of(&echo_post)),
      row("get_current_scene", "GET", "/v1/scenes/current", RouteHandler::of(&get_current_scene)),
      row("put_current_scene", "PUT", "/v1/scenes/current", RouteHandler::of(&put_current_scene)),
      row("close_scene", "POST", "/v1/scenes/current/close", RouteHandler::of(&close_scene)),
      row("get_scene", "GET", "/v1/scenes/{name}", RouteHandler::of(&get_scene)),
      row("delete_scene", "DELETE", "/v1/scenes/{name}", RouteHandler::of(&delete_scene)),
      row("actor_part", "POST", "/v1/actors/{id}/rigwise/{part}", RouteHandler::of(&actor_part)),
      row("no_scene", "GET", "/v1/state", RouteHandler::of(&no_scene)),
      row("fail", "GET", "/v1/fail", RouteHandler::of(&fail)),
      row("throws", "GET", "/v1/throw", RouteHandler::of(&throws)),
      row("document_post", "POST", "/openapi.json", RouteHandler::of(&document)),
      row("stream_events", "GET", "/v1/events", RouteHandler::of(&events)),
      row("public_post", "POST", "/v1/public", RouteHandler::of(&echo_post), true),
  };
  return table;
}

}  // namespace plimo::app::api::testing

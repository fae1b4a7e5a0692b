// The operation entries of the route table.
#include "plimo/app/api/catalogue.hpp"

#include <string>
#include <utility>

namespace plimo::app::api {

// Both ReadOnly and Destructive count as idempotent; only Change clears that hint.
json::Value mcp_tool_annotations(RouteHint hint) {
  json::Object o;
  o.reserve(4);
  o.insert_or_assign("readOnlyHint", hint == RouteHint::ReadOnly);
  o.insert_or_assign("destructiveHint", hint == RouteHint::Destructive);
  o.insert_or_assign("idempotentHint", hint != RouteHint::Change);
  o.insert_or_assign("openWorldHint", false);
  return o;
}

// Skips routes whose handler is not Json, then leaves the cursor just behind the route it returns.
// Repeated calls therefore walk the table once, in order, and give nullopt at its end.
std::optional<json::Value> capability_entry(RouteCursor& cursor) {
  while (cursor.at != cursor.end && cursor.at->handler.kind != RouteHandlerKind::Json) ++cursor.at;
  if (cursor.at == cursor.end) return std::nullopt;
  const Route& r = *cursor.at;
  ++cursor.at;
  json::Object o;
  o.reserve(8);
  o.insert_or_assign("name", r.name);
  o.insert_or_assign("method", r.method);
  o.insert_or_assign("path", r.path);
  o.insert_or_assign("summary", r.summary);
  // A route without a schema function gets an empty object, so the key is present in each entry.
  o.insert_or_assign("input_schema", r.input_schema != nullptr ? r.input_schema() : json::Value(json::Object()));
  o.insert_or_assign("annotations", mcp_tool_annotations(r.hint));
  o.insert_or_assign("requires_token", !r.is_public);
  o.insert_or_assign("timeout_s", r.timeout_s);
  return json::Value(std::move(o));
}

json::Array capability_operations(std::span<const Route> routes) {
  json::Array out;
  // The cursor walks the caller's span directly; the table must stay alive until the loop ends.
  RouteCursor cursor{routes.begin(), routes.end()};
  while (auto entry = capability_entry(cursor)) out.push_back(std::move(*entry));
  return out;
}

}  // namespace plimo::app::api

#pragma once
// The operations of the route table as clients see them: one entry per Json route with its
// input schema and behaviour hints. The capabilities answer lists them; the MCP tools and the
// OpenAPI document describe the same routes with the same annotations.
#include <optional>
#include <span>

#include "plimo/app/api/routes.hpp"
#include "plimo/base/json.hpp"

namespace plimo::app::api {

// {"readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"}: read-only for
// ReadOnly, destructive for Destructive, idempotent for every hint but Change, never open-world.
json::Value mcp_tool_annotations(RouteHint hint);

// A position in a route table and its end.
struct RouteCursor {
  std::span<const Route>::iterator at;
  std::span<const Route>::iterator end;
};

// The entry of the next Json route at or after the cursor, which then stands after it; none at
// the end. {"name", "method", "path", "summary", "input_schema", "annotations",
// "requires_token", "timeout_s"}, the schema built anew.
std::optional<json::Value> capability_entry(RouteCursor& cursor);

// Every entry of a table, in table order.
json::Array capability_operations(std::span<const Route> routes);

}  // namespace plimo::app::api

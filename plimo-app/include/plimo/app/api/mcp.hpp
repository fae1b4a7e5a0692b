#pragma once
// `plimo mcp`: a JSON-RPC 2.0 server on standard input and output whose tools are the
// operations of the local API; every tool call becomes one request to the running instance.
#include <memory>
#include <mutex>
#include <optional>

#include "plimo/app/api/client.hpp"
#include "plimo/base/json.hpp"

namespace plimo::app::api {

namespace json = base::json;

// Shared, read-only, by the read loop and every tool-call thread.
struct McpContext {
  ApiTarget target;
};

// Runs the read loop on standard input until it ends, then waits for running tool calls.
void mcp_serve(std::shared_ptr<const McpContext> context);

}  // namespace plimo::app::api

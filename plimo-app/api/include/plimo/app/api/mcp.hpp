#pragma once
// `plimo mcp`: a JSON-RPC 2.0 server on standard input and output whose tools are the
// operations of the local API; every tool call becomes one request to the running instance.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plimo/app/api/catalogue.hpp"
#include "plimo/app/api/client.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"

namespace plimo::app::api {

namespace json = base::json;

// Shared, read-only, by the read loop and every tool-call thread.
struct McpContext {
  ApiTarget target;
};

// The output of the server: one lock held for a whole line and its flush, so the lines of the
// read loop and of the tool-call threads never interleave.
class McpOutput {
 public:
  explicit McpOutput(int fd) : fd_(fd) {}
  McpOutput(const McpOutput&) = delete;
  McpOutput& operator=(const McpOutput&) = delete;

  // The text and a line feed, written whole; a closed or failing output loses the line quietly.
  void write_line(std::string_view text);

 private:
  std::mutex mutex_;
  int fd_;
};

// A line longer than this is answered with a parse error and skipped without being held.
inline constexpr std::size_t kMcpMaxLineBytes = std::size_t{16} << 20;

// A failure of a method: the JSON-RPC error code and its Korean message.
struct McpError {
  std::int64_t code = 0;
  std::string message;
};

// Runs the read loop on standard input until it ends, then waits for running tool calls.
void mcp_serve(std::shared_ptr<const McpContext> context);

// The same loop on any input and output. `max_line` bounds what one line may hold in memory.
void mcp_serve_fd(std::shared_ptr<const McpContext> context, int input_fd, std::shared_ptr<McpOutput> output,
                  std::size_t max_line = kMcpMaxLineBytes);

// The answer to one message (a single message or a batch element); none for notifications and
// for answers sent by the client.
std::optional<json::Value> mcp_handle_message(const McpContext& context, const json::Value& message);

// One message or batch answer as one line of compact JSON.
void mcp_write_message(McpOutput& output, const json::Value& message);

// The `initialize` result for the request's params.
json::Value mcp_initialize(const json::Value& params);

// Every tool of the route table: its Json routes but get_capabilities, in table order.
json::Array mcp_tools_list();

// The descriptor {"name", "description", "inputSchema", "annotations"} of the next listed route
// at or after the cursor, which then stands after it; none at the end.
std::optional<json::Value> mcp_tool_descriptor(RouteCursor& cursor);

// {"jsonrpc": "2.0", "id", "error": {"code", "message"}}.
json::Value jsonrpc_error_response(const json::Value& id, std::int64_t code, std::string message);
// The same with code -32600.
json::Value jsonrpc_invalid_request(const json::Value& id, std::string message);
json::Value jsonrpc_version_value();

// `tools/call`: the tool result {"content", "structuredContent", "isError"}, or -32602 for
// params that name no tool or carry arguments that are not an object.
base::Result<json::Value, McpError> mcp_tools_call(const McpContext& context, const json::Value& params);

// The remaining arguments of a tool call, consumed front to back.
struct McpArgumentCursor {
  std::vector<json::Member>::const_iterator at;
  std::vector<json::Member>::const_iterator end;
};

// The next query pair: null values skipped, a text as it is, anything else as compact JSON.
std::optional<std::pair<std::string, std::string>> mcp_query_pair(McpArgumentCursor& cursor);

}  // namespace plimo::app::api

// The MCP server: the read loop, one message's handling and the methods but tools/call.
#include "plimo/app/api/mcp.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include "plimo/app/api/routes.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/base/version.hpp"

namespace plimo::app::api {
namespace {

// JSON-RPC 2.0 reserves these two codes. kParseError also answers a line over the limit, and in
// both of its uses the id is null because none could be read.
constexpr std::int64_t kParseError = -32700;
constexpr std::int64_t kMethodNotFound = -32601;

constexpr std::string_view kParseFailed = "JSON을 읽지 못했어요: ";
constexpr std::string_view kLineTooLong = "한 줄이 16 MiB를 넘어요.";
constexpr std::string_view kEmptyBatch = "빈 배치예요.";
constexpr std::string_view kNoMethod = "method가 없어요.";
constexpr std::string_view kWrongVersion = "jsonrpc는 \"2.0\"이어야 해요.";

constexpr std::string_view kInstructions =
    "실행 중인 Plimo Dozedide를 로컬 API로 제어해요. 씬이나 액터를 고치기 전에 get_current_scene, "
    "list_actors로 지금 값을 먼저 읽어 주세요. 녹화와 재생 시작은 실패해도 자동으로 다시 시도하지 마세요.";

// The order matters: mcp_initialize answers with the first entry when the client asks for a
// version that is not listed here.
constexpr std::string_view kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

// One read adds at most this much, so the unfinished line in LineReader can pass its limit by up
// to one chunk before it is dropped.
constexpr std::size_t kReadChunk = 64 * 1024;

// The id goes back just as the client sent it, whatever its JSON type, because the client matches
// answers to requests by it.
json::Value success_response(const json::Value& id, json::Value result) {
  json::Object o;
  o.reserve(3);
  o.insert_or_assign("jsonrpc", jsonrpc_version_value());
  o.insert_or_assign("id", id);
  o.insert_or_assign("result", std::move(result));
  return o;
}

// A missing member or one that is not a string counts as a mismatch, so the result of find can be
// passed in unchecked.
bool is_text(const json::Value* v, std::string_view text) {
  const std::string* s = v != nullptr ? v->if_string() : nullptr;
  return s != nullptr && *s == text;
}

// Lines of an input, each held only up to the limit: a longer one is read on to its line feed
// and dropped as it comes.
class LineReader {
 public:
  // The caller's string is filled for Line alone; TooLong and End leave its old content in place.
  enum class Next : std::uint8_t { Line, TooLong, End };

  LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}

  // The next line without its line feed. A last line without one still counts; a read error
  // ends the input like its end.
  Next next(std::string& line) {
    // A local flag is enough, since next returns only once the line being dropped has reached its
    // line feed or the input has ended.
    bool dropping = false;
    for (;;) {
      // The search resumes at scan_, not start_, so a long line that arrives in many chunks is not
      // searched again from its beginning.
      const std::size_t nl = buf_.find('\n', scan_);
      if (nl != std::string::npos) {
        const std::size_t length = nl - start_;
        // The length is checked here too, because an overlong line can arrive complete with its
        // line feed before any dropping began. A line of exactly max_line_ bytes still passes.
        const bool too_long = dropping || length > max_line_;
        if (!too_long) line.assign(buf_, start_, length);
        start_ = nl + 1;
        scan_ = start_;
        return too_long ? Next::TooLong : Next::Line;
      }
      scan_ = buf_.size();
      // With a limit of 100000, 65536 bytes are kept, but 131072 are thrown away. The rest of that
      // line may be short, so dropping must stay set for it to be reported as TooLong.
      if (buf_.size() - start_ > max_line_) {
        dropping = true;
        buf_.clear();
        start_ = 0;
        scan_ = 0;
      }
      // The leftovers come before the end: a dropped line gives TooLong and a last line without a
      // line feed gives Line, and the following call finds the buffer empty and gives End. Input
      // ending in a line feed therefore yields no extra empty line.
      if (ended_) {
        if (dropping) return Next::TooLong;
        if (start_ == buf_.size()) return Next::End;
        line.assign(buf_, start_, std::string::npos);
        buf_.clear();
        start_ = 0;
        scan_ = 0;
        return Next::Line;
      }
      // Used bytes are removed only when more input is needed, so many short lines from one read
      // cost a single move. scan_ equals the buffer size here, so the subtraction cannot go below
      // zero.
      if (start_ > 0) {
        buf_.erase(0, start_);
        scan_ -= start_;
        start_ = 0;
      }
      const std::size_t old = buf_.size();
      // The buffer is grown first so that read can write straight into it, then cut back to the
      // bytes that came; an end or an error cuts it back to its old size.
      buf_.resize(old + kReadChunk);
      ssize_t n = 0;
      do {
        n = ::read(fd_, buf_.data() + old, kReadChunk);
      } while (n < 0 && errno == EINTR);
      buf_.resize(old + static_cast<std::size_t>(n > 0 ? n : 0));
      if (n <= 0) ended_ = true;
    }
  }

 private:
  int fd_;
  std::size_t max_line_;
  std::string buf_;
  std::size_t start_ = 0;  // first byte of the current line
  std::size_t scan_ = 0;   // bytes before this hold no line feed of the current line
  bool ended_ = false;
};

// The elements run one after another on the reading thread, tools/call included, and their answers
// go out as one array in the same order. An empty batch gets a single error object with a null id
// instead.
void handle_batch(const McpContext& context, McpOutput& output, const json::Array& batch) {
  if (batch.empty()) {
    mcp_write_message(output, jsonrpc_invalid_request(nullptr, std::string(kEmptyBatch)));
    return;
  }
  json::Array answers;
  for (const json::Value& element : batch) {
    if (auto answer = mcp_handle_message(context, element)) answers.push_back(std::move(*answer));
  }
  // A batch made up of notifications has no answers, and JSON-RPC wants silence then, not an empty
  // array.
  if (!answers.empty()) mcp_write_message(output, json::Value(std::move(answers)));
}

// Runs on whichever thread calls it: the read loop for quick methods, a call thread for
// tools/call.
void answer_inline(const McpContext& context, McpOutput& output, const json::Value& message) {
  if (auto answer = mcp_handle_message(context, message)) mcp_write_message(output, *answer);
}

}  // namespace

// The line is built before the lock is taken, and the lock is held until its last byte is out.
// Since write may take just a part, answers from several call threads would otherwise mix within a
// line.
void McpOutput::write_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // The rest of the line is given up here, and the caller is not told.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

json::Value jsonrpc_version_value() { return json::Value("2.0"); }

json::Value jsonrpc_error_response(const json::Value& id, std::int64_t code, std::string message) {
  json::Object error;
  error.reserve(2);
  error.insert_or_assign("code", code);
  error.insert_or_assign("message", std::move(message));
  json::Object o;
  o.reserve(3);
  o.insert_or_assign("jsonrpc", jsonrpc_version_value());
  o.insert_or_assign("id", id);
  o.insert_or_assign("error", std::move(error));
  return o;
}

// -32600 is the JSON-RPC code for a message that is readable JSON but not a proper request.
json::Value jsonrpc_invalid_request(const json::Value& id, std::string message) {
  return jsonrpc_error_response(id, -32600, std::move(message));
}

// Compact form is needed because a line feed ends a message in this stream.
void mcp_write_message(McpOutput& output, const json::Value& message) { output.write_line(json::to_compact(message)); }

json::Value mcp_initialize(const json::Value& params) {
  // This stays the answer when params is no object, or when protocolVersion is missing, not a
  // string or unknown. A client asking for 2024-11-05 gets that back; one asking for 2023-01-01
  // gets 2025-06-18.
  std::string_view version = kProtocolVersions[0];
  if (const json::Object* p = params.if_object()) {
    if (const json::Value* v = p->find("protocolVersion"); v != nullptr && v->is_string()) {
      for (std::string_view known : kProtocolVersions) {
        if (*v->if_string() == known) version = known;
      }
    }
  }
  json::Object tools;
  // The tools come from a constant route table, so there is no change to announce while the server
  // runs.
  tools.insert_or_assign("listChanged", false);
  json::Object capabilities;
  capabilities.insert_or_assign("tools", std::move(tools));
  json::Object server;
  server.reserve(3);
  server.insert_or_assign("name", "plimo");
  server.insert_or_assign("title", base::kProductName);
  server.insert_or_assign("version", base::kVersion);
  json::Object o;
  o.reserve(4);
  o.insert_or_assign("protocolVersion", version);
  o.insert_or_assign("capabilities", std::move(capabilities));
  o.insert_or_assign("serverInfo", std::move(server));
  o.insert_or_assign("instructions", kInstructions);
  return o;
}

// Each call moves the cursor past the routes it skips and the one it describes, so repeated calls
// walk the table once; at the end it keeps returning nullopt. Routes that are not Json are passed
// over, as tools/call does not accept them either.
std::optional<json::Value> mcp_tool_descriptor(RouteCursor& cursor) {
  while (cursor.at != cursor.end &&
         (cursor.at->handler.kind != RouteHandlerKind::Json || cursor.at->name == "get_capabilities")) {
    ++cursor.at;
  }
  if (cursor.at == cursor.end) return std::nullopt;
  const Route& r = *cursor.at;
  ++cursor.at;
  json::Object o;
  o.reserve(4);
  o.insert_or_assign("name", r.name);
  o.insert_or_assign("description", r.summary);
  // A route without a schema function still gets an object here, so that inputSchema is present in
  // each descriptor.
  o.insert_or_assign("inputSchema", r.input_schema != nullptr ? r.input_schema() : json::Value(json::Object()));
  o.insert_or_assign("annotations", mcp_tool_annotations(r.hint));
  return json::Value(std::move(o));
}

json::Array mcp_tools_list() {
  const std::span<const Route> routes = api_routes();
  RouteCursor cursor{routes.begin(), routes.end()};
  json::Array tools;
  while (auto descriptor = mcp_tool_descriptor(cursor)) tools.push_back(std::move(*descriptor));
  return tools;
}

// Returns the answer to write, or nullopt when the client must hear nothing. Both single messages
// and batch elements come through here. The shape is checked before the method name, so a
// malformed request gets an invalid-request error whatever it asks for.
std::optional<json::Value> mcp_handle_message(const McpContext& context, const json::Value& message) {
  const json::Object* o = message.if_object();
  if (o == nullptr) return jsonrpc_invalid_request(nullptr, std::string(kNoMethod));
  const json::Value* id_field = o->find("id");
  // An absent id becomes null for error answers, while id_field still tells absent from an
  // explicit null: the latter is answered like any other request.
  const json::Value id = id_field != nullptr ? *id_field : json::Value();
  const json::Value* method_field = o->find("method");
  if (method_field == nullptr || !method_field->is_string()) {
    // An answer from the client to nothing we asked: there is nothing to say back.
    if (o->contains("result") || o->contains("error")) return std::nullopt;
    return jsonrpc_invalid_request(id, std::string(kNoMethod));
  }
  if (!is_text(o->find("jsonrpc"), "2.0")) return jsonrpc_invalid_request(id, std::string(kWrongVersion));
  // Without an id the message is a notification. It ends here before any method runs, so even a
  // tools/call without an id does nothing.
  if (id_field == nullptr) return std::nullopt;

  const std::string& method = *method_field->if_string();
  const json::Value* params_field = o->find("params");
  // Missing params count as an empty object, but an explicit null stays null and each method has
  // to cope with it.
  const json::Value params = params_field != nullptr ? *params_field : json::Value(json::Object());
  if (method == "initialize") return success_response(id, mcp_initialize(params));
  if (method == "ping") return success_response(id, json::Object());
  if (method == "tools/list") {
    json::Object result;
    result.insert_or_assign("tools", mcp_tools_list());
    return success_response(id, std::move(result));
  }
  if (method == "tools/call") {
    // An error here means the call itself was malformed, such as an unknown tool. A failure of the
    // route or the connection arrives as a normal result with isError set.
    auto outcome = mcp_tools_call(context, params);
    if (!outcome) return jsonrpc_error_response(id, outcome.error().code, std::move(outcome.error().message));
    return success_response(id, std::move(*outcome));
  }
  return jsonrpc_error_response(id, kMethodNotFound, "'" + method + "' 메서드는 없어요.");
}

// Reads until the input ends, then waits for the running calls. Single tools/call messages get
// their own threads, so their answers may leave in a different order than the requests came;
// everything else is answered before the next line is read. Threads hold shared pointers to the
// context and the output.
void mcp_serve_fd(std::shared_ptr<const McpContext> context, int input_fd, std::shared_ptr<McpOutput> output,
                  std::size_t max_line) {
  std::vector<base::NamedThread> calls;
  LineReader reader(input_fd, max_line);
  std::string line;
  for (;;) {
    const LineReader::Next next = reader.next(line);
    if (next == LineReader::Next::End) break;
    if (next == LineReader::Next::TooLong) {
      mcp_write_message(
          *output, jsonrpc_error_response(nullptr, kParseError, std::string(kParseFailed) + std::string(kLineTooLong)));
      continue;
    }
    // Accepts clients that end lines with CR LF. The carriage return has already counted towards
    // the limit.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Text that is not UTF-8 ends the loop like the end of input and gets no answer; the calls in
    // progress are still joined below.
    if (!json::is_valid_utf8(line)) break;
    if (base::unicode::trim(line).empty()) continue;

    auto parsed = json::parse(line);
    if (!parsed) {
      mcp_write_message(
          *output, jsonrpc_error_response(nullptr, kParseError, std::string(kParseFailed) + parsed.error().text()));
      continue;
    }
    json::Value message = std::move(*parsed);
    if (const json::Array* batch = message.if_array()) {
      handle_batch(*context, *output, *batch);
      continue;
    }
    const json::Object* object = message.if_object();
    // A call can wait on the instance for as long as its route's timeout, so it must not hold up
    // the loop: a ping sent meanwhile is still answered.
    if (object == nullptr || !is_text(object->find("method"), "tools/call")) {
      answer_inline(*context, *output, message);
      continue;
    }
    // Finished threads are cleared before each new call, so the list does not keep growing over a
    // long session.
    std::erase_if(calls, [](const base::NamedThread& t) { return t.finished(); });
    // The message is shared so that it is still here when the thread cannot be started.
    auto shared = std::make_shared<const json::Value>(std::move(message));
    auto call = base::NamedThread::spawn("plimo-mcp-call",
                                         [context, output, shared] { answer_inline(*context, *output, *shared); });
    if (call) {
      calls.push_back(std::move(*call));
    } else {
      // Without a thread the call still gets its answer, but the loop reads nothing until it is
      // done.
      answer_inline(*context, *output, *shared);
    }
  }
  // In start order, so every running call still gets its answer written.
  for (base::NamedThread& call : calls) {
    if (call.joinable()) call.join();
  }
}

void mcp_serve(std::shared_ptr<const McpContext> context) {
  // A client that has gone away must not end the server with SIGPIPE; its lines are lost.
  ::signal(SIGPIPE, SIG_IGN);
  mcp_serve_fd(std::move(context), STDIN_FILENO, std::make_shared<McpOutput>(STDOUT_FILENO));
}

}  // namespace plimo::app::api

// The MCP server in process: message handling, tool calls against a loopback HTTP peer that
// records what it was sent, and the read loop on pipes.
#include "plimo/app/api/mcp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plimo/app/api/routes.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/platform/tcp.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/foreign_server.hpp"
#include "plimo/testsupport/loopback.hpp"

namespace plimo::app::api {
namespace {

using namespace std::chrono_literals;
using testsupport::wait_until;

// A parse failure is recorded as a non-fatal failure and a default Value is returned, so a test
// with a broken literal goes on and reports the text instead of dereferencing nothing.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

std::string compact(const std::optional<json::Value>& v) { return v ? json::to_compact(*v) : "<none>"; }

// ---------------------------------------------------------------------------------------------
// A loopback HTTP peer standing in for the instance: it records every request and answers with
// what the test's responder gives (which may hold the answer back).

struct SeenRequest {
  std::string method;
  // Kept as it stood on the request line, with percent escapes still in place.
  std::string target;
  // Request line and headers, cut before the blank line, so the last header has no CRLF after it.
  std::string head;
  std::optional<std::string> body;  // none without Content-Length
};

// The defaults form a successful answer, so tests that look at the request alone need no
// responder.
struct Reply {
  int status = 200;
  std::string body = R"({"ok":true,"data":null,"ts":"t"})";
};

// One thread accepts and each connection gets its own thread, which serves a single request and
// then ends. Responders run on those connection threads, so one that blocks holds up its own
// request and no other.
class FakeApi {
 public:
  using Responder = std::function<Reply(const SeenRequest&)>;

  // Binding to port 0 lets the system pick a free port, which is then read back for port(). The
  // listener, port and waker are set before the accept thread starts, because that thread uses
  // listener_ at once.
  explicit FakeApi(Responder respond = [](const SeenRequest&) { return Reply{}; }) : respond_(std::move(respond)) {
    auto l = platform::TcpListener::bind(platform::SocketAddr::v4_loopback(0), 16);
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    port_ = listener_.local_addr()->port();
    waker_ = listener_.waker();
    accept_ = std::thread([this] { accept_loop(); });
  }
  // The order matters: the wake makes accept() give up, and joining the accept thread then
  // guarantees that no further connection thread is added while the list is taken.
  ~FakeApi() {
    waker_.wake();
    accept_.join();
    std::vector<std::thread> conns;
    {
      // The threads are swapped out and joined after the lock is released. serve() takes the same
      // mutex to record its request, so joining with it held could deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      conns.swap(conns_);
    }
    for (std::thread& t : conns) t.join();
  }

  std::uint16_t port() const { return port_; }
  // Returns a copy made under the lock, since connection threads may still be appending.
  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  void accept_loop() {
    for (;;) {
      auto s = listener_.accept();
      // A failed accept, which is also how the destructor's wake shows up, ends the thread.
      if (!s) return;
      std::lock_guard<std::mutex> lock(mutex_);
      // The stream sits behind a shared_ptr because captures of a non-mutable lambda are const,
      // while serve() needs a stream it can read from and write to.
      conns_.emplace_back([this, stream = std::make_shared<platform::TcpStream>(std::move(*s))] { serve(*stream); });
    }
  }

  // Reads one request, records it, then answers. A read that fails or gives zero bytes before the
  // request is complete drops the connection with nothing recorded and no reply.
  void serve(platform::TcpStream& stream) {
    (void)stream.set_recv_timeout(10s);
    std::string raw;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    // The search starts from the beginning of raw each time, so a blank line split across two
    // reads is still found.
    while ((head_end = raw.find("\r\n\r\n")) == std::string::npos) {
      auto n = stream.read(buf);
      if (!n || *n == 0) return;
      raw.append(buf, *n);
    }
    SeenRequest req;
    req.head = raw.substr(0, head_end);
    // For "GET /v1/state HTTP/1.1" the spaces are at 3 and 13, so the method is the first 3
    // characters and the target is the 9 characters from position 4.
    const std::size_t sp1 = req.head.find(' ');
    const std::size_t sp2 = req.head.find(' ', sp1 + 1);
    req.method = req.head.substr(0, sp1);
    req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
    // The header must be spelled exactly like this. The searched text is 18 characters long, and
    // stoul stops at the CR that ends the number. A length of 0 gives an empty body, which stays
    // distinct from no body at all.
    if (const std::size_t cl = req.head.find("\r\nContent-Length: "); cl != std::string::npos) {
      const std::size_t length = std::stoul(req.head.substr(cl + 18));
      // The 4 is the blank line's CRLFCRLF. With head_end at 100 and a length of 2, reading goes
      // on until raw holds 106 bytes; part of the body may have arrived with the head.
      while (raw.size() < head_end + 4 + length) {
        auto n = stream.read(buf);
        if (!n || *n == 0) return;
        raw.append(buf, *n);
      }
      req.body = raw.substr(head_end + 4, length);
    }
    {
      // The request is recorded before the reply is sent, so a caller that already has its answer
      // will find the request in seen().
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(req);
    }
    // Called without the lock: a responder waiting on a Gate must not block seen() or the
    // recording of other requests.
    const Reply reply = respond_(req);
    (void)stream.write_all("HTTP/1.1 " + std::to_string(reply.status) +
                           " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body);
  }

  Responder respond_;
  platform::TcpListener listener_;
  platform::TcpListener::Waker waker_;
  std::uint16_t port_ = 0;
  std::thread accept_;
  // Guards conns_ and seen_, which the accept thread, the connection threads and the test thread
  // share.
  std::mutex mutex_;
  std::vector<std::thread> conns_;
  std::vector<SeenRequest> seen_;
};

// Lets a responder hold its answer until the test opens the gate.
class Gate {
 public:
  // The gate stays open once opened, so a responder that arrives later passes straight through.
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait is bounded so that a test which fails before open() ends instead of hanging. After
    // 60 seconds the responder goes on as if the gate were open.
    cv_.wait_for(lock, 60s, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The token "tok" is what ArgumentsFillPathQueryAndBody looks for in the Authorization header.
McpContext context_for(std::uint16_t port) { return McpContext{ApiTarget{port, token_source::Given{"tok"}}}; }

// ---------------------------------------------------------------------------------------------
// One message

struct MessageCase {
  const char* message;
  const char* answer;  // "<none>": no answer
};

// Whole compact texts are compared, so member order counts, and an id must come back with its own
// type and value: 1.5, null and even an object are echoed unchanged.
TEST(McpMessage, AnswersAndRefusals) {
  // Nothing listens here: a tool call that reached the network would show as API_UNAVAILABLE.
  FakeApi api;
  const McpContext context = context_for(api.port());
  // A null id still marks a request and gets an answer, while a missing id marks a notification.
  // The cases also fix the order of checks: {"id":3} lacks both jsonrpc and method and is told
  // about method, and {"id":5,"result":null} counts as a client's answer although it has no
  // jsonrpc.
  const MessageCase cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a-1","method":"ping","params":[1]})", R"({"jsonrpc":"2.0","id":"a-1","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.5,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"ping"})", R"({"jsonrpc":"2.0","id":{"k":[1]},"result":{}})"},
      // Notifications run nothing, whatever their method.
      {R"({"jsonrpc":"2.0","method":"ping"})", "<none>"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "<none>"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"get_state"}})", "<none>"},
      {R"({"jsonrpc":"2.0","method":"no/such"})", "<none>"},
      {R"({"jsonrpc":"2.0","id":2,"method":"no/such"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"'no/such' 메서드는 없어요."}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"'Ping' 메서드는 없어요."}})"},
      {R"({"id":3,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"jsonrpc는 \"2.0\"이어야 해요."}})"},
      {R"({"jsonrpc":"1.0","method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"jsonrpc는 \"2.0\"이어야 해요."}})"},
      {R"({"jsonrpc":2.0,"id":4,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"jsonrpc는 \"2.0\"이어야 해요."}})"},
      {R"({"id":3})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"method가 없어요."}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":7})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"method가 없어요."}})"},
      {"42", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"method가 없어요."}})"},
      {R"([{"id":1}])", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"method가 없어요."}})"},
      {R"("ping")", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"method가 없어요."}})"},
      // Answers from the client get none back.
      {R"({"jsonrpc":"2.0","id":5,"result":{}})", "<none>"},
      {R"({"jsonrpc":"2.0","id":5,"error":{"code":1,"message":"x"}})", "<none>"},
      {R"({"id":5,"result":null})", "<none>"},
  };
  for (const MessageCase& c : cases) {
    EXPECT_EQ(compact(mcp_handle_message(context, parse(c.message))), c.answer) << c.message;
  }
  // Covers the tools/call notification above in particular: it names a real tool, and still no
  // request may go out.
  EXPECT_TRUE(api.seen().empty());
}

// No peer is started here, so the answer has to be made without the instance.
TEST(McpMessage, InitializeAnswersAKnownVersionOrTheNewest) {
  const McpContext context = context_for(1);
  const auto answer = mcp_handle_message(
      context, parse(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"));
  EXPECT_EQ(
      compact(answer),
      R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":false}},)"
      R"("serverInfo":{"name":"plimo","title":"Plimo Dozedide","version":"1.2.6"},"instructions":)"
      R"("실행 중인 Plimo Dozedide를 로컬 API로 제어해요. 씬이나 액터를 고치기 전에 get_current_scene, list_actors로 )"
      R"(지금 값을 먼저 읽어 주세요. 녹화와 재생 시작은 실패해도 자동으로 다시 시도하지 마세요."}})");
  // size() counts UTF-8 bytes, and each Hangul syllable takes three. Any edit of the instructions
  // text changes this number.
  EXPECT_EQ(mcp_initialize(json::Object()).if_object()->find("instructions")->if_string()->size(), 253u);

  // A version is echoed when it is a string that matches a known one exactly. A trailing space, a
  // number, another member name, a newer date or params that are not an object all fall back to
  // 2025-06-18.
  const std::pair<const char*, const char*> versions[] = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-06-18"},
      {R"({"protocolVersion":"2024-11-05 "})", "2025-06-18"},
      {R"({"protocolVersion":20241105})", "2025-06-18"},
      {R"({"version":"2024-11-05"})", "2025-06-18"},
      {R"({})", "2025-06-18"},
      {R"(["2024-11-05"])", "2025-06-18"},
      {R"(null)", "2025-06-18"},
  };
  for (const auto& [params, version] : versions) {
    const json::Value result = mcp_initialize(parse(params));
    EXPECT_EQ(*result.if_object()->find("protocolVersion"), json::Value(version)) << params;
  }
  // Without params the request still gets the newest version.
  EXPECT_NE(compact(mcp_handle_message(context, parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})")))
                .find(R"("protocolVersion":"2025-06-18")"),
            std::string::npos);
}

// The expected list is built from the route table, so a new Json route moves both sides together.
// Entries are compared by index, which makes the table's order part of the check.
TEST(McpMessage, ToolListIsTheJsonRoutesButCapabilities) {
  const McpContext context = context_for(1);
  const auto answer = mcp_handle_message(context, parse(R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})"));
  ASSERT_TRUE(answer);
  const json::Value* tools = answer->if_object()->find("result")->if_object()->find("tools");
  ASSERT_TRUE(tools != nullptr && tools->is_array());
  const json::Array& list = *tools->if_array();

  std::vector<const Route*> listed;
  for (const Route& r : api_routes()) {
    // get_capabilities is left out of the list but can still be called, as
    // ArgumentsFillPathQueryAndBody shows.
    if (r.handler.kind == RouteHandlerKind::Json && r.name != "get_capabilities") listed.push_back(&r);
  }
  ASSERT_EQ(list.size(), listed.size());
  // With an empty list the loop below would check nothing, and front() and back() would be
  // undefined.
  ASSERT_FALSE(list.empty());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json::Object& tool = *list[i].if_object();
    // Asserted rather than expected, because the next lines index all four members.
    ASSERT_EQ(tool.size(), 4u);
    EXPECT_EQ(tool[0].key, "name");
    EXPECT_EQ(tool[1].key, "description");
    EXPECT_EQ(tool[2].key, "inputSchema");
    EXPECT_EQ(tool[3].key, "annotations");
    EXPECT_EQ(tool[0].value, json::Value(listed[i]->name));
    EXPECT_EQ(tool[1].value, json::Value(listed[i]->summary));
    // Every MCP client wants an object schema.
    EXPECT_EQ(*tool[2].value.if_object()->find("type"), json::Value("object")) << listed[i]->name;
    EXPECT_EQ(tool[3].value, mcp_tool_annotations(listed[i]->hint));
  }
  EXPECT_EQ(*list.front().if_object()->find("name"), json::Value("get_health"));
  EXPECT_EQ(*list.back().if_object()->find("name"), json::Value(listed.back()->name));
  // The name is spelled out besides the comparison with the table, so a Json route added at the
  // end of the table needs this line changed.
  EXPECT_EQ(*list.back().if_object()->find("name"), json::Value("capture_vmc"));

  // Gives nullptr for a name that is not listed. The pointer it returns points into answer, which
  // lives until the end of the test.
  auto tool_named = [&](std::string_view name) -> const json::Object* {
    for (const json::Value& t : list) {
      if (*t.if_object()->find("name") == json::Value(name)) return t.if_object();
    }
    return nullptr;
  };
  for (std::string_view absent : {"get_openapi", "get_capabilities", "stream_events"}) {
    EXPECT_EQ(tool_named(absent), nullptr) << absent;
  }
  // The loop above compares with mcp_tool_annotations itself; these literals pin the text it gives
  // for a reading, a deleting and a creating route.
  const std::pair<const char*, const char*> annotations[] = {
      {"get_health", R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})"},
      {"delete_scene", R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":true,"openWorldHint":false})"},
      {"create_scene",
       R"({"readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,"openWorldHint":false})"},
  };
  for (const auto& [name, expected] : annotations) {
    const json::Object* tool = tool_named(name);
    ASSERT_NE(tool, nullptr) << name;
    EXPECT_EQ(json::to_compact(*tool->find("annotations")), expected) << name;
  }
}

// ---------------------------------------------------------------------------------------------
// Tool calls

std::string call(const McpContext& context, std::string_view params) {
  // params is pasted in as raw JSON text, and the id is fixed at 1, which rpc_error() and the
  // expected results rely on.
  const std::string message = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + std::string(params) + "}";
  return compact(mcp_handle_message(context, parse(message)));
}

// The message is pasted in unescaped, so it must hold no double quote or backslash.
std::string rpc_error(int code, std::string_view message) {
  return R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
         std::string(message) + R"("}})";
}

// A call that names no usable tool, or gives arguments of the wrong type, is answered with a
// JSON-RPC error and not with a tool result marked isError.
TEST(McpToolCall, BadParamsAreProtocolErrorsAndSendNothing) {
  FakeApi api;
  const McpContext context = context_for(api.port());
  // get_openapi and stream_events are refused just like an unknown name, and "GET_STATE" shows
  // that names are matched by case. Compare the null arguments accepted in
  // ArgumentsFillPathQueryAndBody with the 5, [1] and "x" refused here.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "name이 없어요."},
      {R"({"name":5})", "name이 없어요."},
      {R"({"name":null})", "name이 없어요."},
      {R"("get_state")", "name이 없어요."},
      {R"([{"name":"get_state"}])", "name이 없어요."},
      {R"({"name":"get_openapi"})", "'get_openapi' 도구는 없어요."},
      {R"({"name":"stream_events"})", "'stream_events' 도구는 없어요."},
      {R"({"name":"GET_STATE"})", "'GET_STATE' 도구는 없어요."},
      {R"({"name":"no_such"})", "'no_such' 도구는 없어요."},
      {R"({"name":"get_state","arguments":5})", "arguments는 객체여야 해요."},
      {R"({"name":"get_state","arguments":[1]})", "arguments는 객체여야 해요."},
      {R"({"name":"get_state","arguments":"x"})", "arguments는 객체여야 해요."},
  };
  for (const auto& [params, message] : cases) EXPECT_EQ(call(context, params), rpc_error(-32602, message)) << params;
  // Without params at all there is no name either.
  EXPECT_EQ(compact(mcp_handle_message(context, parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"))),
            rpc_error(-32602, "name이 없어요."));
  EXPECT_TRUE(api.seen().empty());
}

// Here the tool exists, so the refusal is a tool result with isError true. The same error appears
// twice in it: as escaped text in content and as an object in structuredContent.
TEST(McpToolCall, MissingPathArgumentsAreRefusedWithoutARequest) {
  FakeApi api;
  const McpContext context = context_for(api.port());
  const std::string refused =
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"ok\":false,\"error\":)"
      R"({\"code\":\"VALIDATION_ERROR\",\"message\":\"'id' 값이 필요해요.\"}}"}],"structuredContent":)"
      R"({"ok":false,"error":{"code":"VALIDATION_ERROR","message":"'id' 값이 필요해요."}},"isError":true}})";
  // An empty string, null, a boolean, an array and an object cannot fill a path segment; the last
  // case has a value, but under another name. Numbers and non-empty strings are accepted in the
  // next test.
  for (const char* args : {"{}", R"({"id":""})", R"({"id":null})", R"({"id":true})", R"({"id":[7]})",
                           R"({"id":{"n":7}})", R"({"name":"7"})"}) {
    EXPECT_EQ(call(context, std::string(R"({"name":"get_actor","arguments":)") + args + "}"), refused) << args;
  }
  // Leaving out arguments altogether is treated like an empty object.
  EXPECT_EQ(call(context, R"({"name":"put_actor"})"), refused);
  // The message names the placeholder of the route at hand, here 'name' and not 'id'.
  EXPECT_NE(call(context, R"({"name":"open_scene","arguments":{"name":""}})").find("'name' 값이 필요해요."),
            std::string::npos);
  EXPECT_TRUE(api.seen().empty());
}

struct SentCase {
  const char* params;
  const char* method;
  // The target as sent, with path and query already percent-encoded.
  const char* target;
  const char* body;  // nullptr: no body
};

// Arguments that match a path placeholder are used up there. What remains goes into the query for
// GET and DELETE, and into a JSON object for POST, PUT and PATCH. Nulls are dropped from a query
// but kept in a body, and a POST with nothing left sends {}.
TEST(McpToolCall, ArgumentsFillPathQueryAndBody) {
  FakeApi api;
  const McpContext context = context_for(api.port());
  // In "a/b?c#é~" the slash, question mark and hash are escaped so they cannot end the segment, é
  // becomes its two UTF-8 bytes %C3%A9, and ~ stays. A value of "{name}" is escaped too and not
  // filled in again. For rename_scene, name goes into the path as Old%20one and leaves
  // {"to":"New","n":null} as the body. Arrays and objects enter a query as compact JSON, so [1,2]
  // becomes %5B1%2C2%5D.
  const SentCase cases[] = {
      {R"({"name":"get_state"})", "GET", "/v1/state", nullptr},
      {R"({"name":"get_state","arguments":null})", "GET", "/v1/state", nullptr},
      {R"({"name":"get_scene","arguments":{"name":"a b"}})", "GET", "/v1/scenes/a%20b", nullptr},
      {R"({"name":"get_scene","arguments":{"name":"a/b?c#é~"}})", "GET", "/v1/scenes/a%2Fb%3Fc%23%C3%A9~", nullptr},
      {R"({"name":"get_scene","arguments":{"name":"{name}"}})", "GET", "/v1/scenes/%7Bname%7D", nullptr},
      {R"({"name":"get_actor","arguments":{"id":7}})", "GET", "/v1/actors/7", nullptr},
      {R"({"name":"get_actor","arguments":{"id":-1.5}})", "GET", "/v1/actors/-1.5", nullptr},
      {R"({"name":"get_actor","arguments":{"id":"7","extra":null}})", "GET", "/v1/actors/7", nullptr},
      {R"({"name":"get_logs","arguments":{"since":10,"level":"warn","limit":null}})", "GET",
       "/v1/logs?since=10&level=warn", nullptr},
      {R"({"name":"get_logs","arguments":{"level":"a&b=c d","f":[1,2],"t":true,"o":{"k":"v"}}})", "GET",
       "/v1/logs?level=a%26b%3Dc%20d&f=%5B1%2C2%5D&t=true&o=%7B%22k%22%3A%22v%22%7D", nullptr},
      {R"({"name":"delete_actor","arguments":{"id":2,"force":false}})", "DELETE", "/v1/actors/2?force=false", nullptr},
      {R"({"name":"clear_logs","arguments":{}})", "DELETE", "/v1/logs", nullptr},
      {R"({"name":"put_actor","arguments":{"id":1,"name":"A"}})", "PUT", "/v1/actors/1", R"({"name":"A"})"},
      {R"({"name":"close_scene"})", "POST", "/v1/scenes/current/close", "{}"},
      {R"({"name":"rename_scene","arguments":{"name":"Old one","to":"New","n":null}})", "POST",
       "/v1/scenes/Old%20one/rename", R"({"to":"New","n":null})"},
      {R"({"name":"patch_settings","arguments":{"api":{"port":1}}})", "PATCH", "/v1/settings", R"({"api":{"port":1}})"},
      {R"({"name":"get_capabilities"})", "GET", "/v1/capabilities", nullptr},
  };
  for (const SentCase& c : cases) {
    // One peer serves all the cases, so each is measured by how much the record grows. Exactly one
    // more means the call was sent once and not repeated.
    const std::size_t before = api.seen().size();
    const std::string answer = call(context, c.params);
    EXPECT_EQ(answer, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":)"
                      R"("{\"ok\":true,\"data\":null,\"ts\":\"t\"}"}],"structuredContent":)"
                      R"({"ok":true,"data":null,"ts":"t"},"isError":false}})")
        << c.params;
    const std::size_t after = api.seen().size();
    ASSERT_EQ(after, before + 1) << c.params;
    const SeenRequest sent = api.seen().back();
    EXPECT_EQ(sent.method, c.method) << c.params;
    EXPECT_EQ(sent.target, c.target) << c.params;
    // Tells no body from an empty one: a GET or DELETE must carry no Content-Length at all.
    if (c.body == nullptr) {
      EXPECT_FALSE(sent.body) << c.params;
    } else {
      ASSERT_TRUE(sent.body) << c.params;
      EXPECT_EQ(*sent.body, c.body) << c.params;
    }
    // head ends without a CRLF, so one is added to let the header match even when it comes last.
    EXPECT_NE((sent.head + "\r\n").find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos) << sent.head;
  }
}

TEST(McpToolCall, TheAnswerIsPassedOnAndJudgedByItsOk) {
  std::string body;
  int status = 200;
  // The responder reads status and body by reference at the time of each request. The test changes
  // them between calls, when no request is waiting for its reply.
  FakeApi api([&](const SeenRequest&) { return Reply{status, body}; });
  const McpContext context = context_for(api.port());
  struct AnswerCase {
    int status;
    const char* body;
    bool is_error;
  };
  // A result is free of error when "ok" is the JSON value true. The string "true", the number 1
  // and a missing member all count as errors, even with status 200.
  const AnswerCase cases[] = {
      {200, R"({"ok":true,"data":{"a":[1,"é\n"]},"ts":"2024"})", false},
      {409, R"({"ok":false,"error":{"code":"NO_SCENE_OPEN","message":"열린 씬이 없어요.","details":null},"ts":"t"})",
       true},
      {401, R"({"ok":false,"error":{"code":"UNAUTHORIZED","message":"m"},"ts":"t"})", true},
      {200, R"({"ok":"true","data":1})", true},
      {200, R"({"ok":1})", true},
      {200, R"({"data":1})", true},
  };
  for (const AnswerCase& c : cases) {
    status = c.status;
    body = c.body;
    const json::Value answer = parse(call(context, R"({"name":"get_state"})"));
    const json::Object& result = *answer.if_object()->find("result")->if_object();
    // Both sides pass through the parser and writer, so this compares values and member order, not
    // the peer's spacing.
    EXPECT_EQ(json::to_compact(*result.find("structuredContent")), json::to_compact(parse(c.body))) << c.body;
    // Two conversions on purpose: the inner one gives the answer's compact JSON, and the outer one
    // turns that text into an escaped JSON string, as the text item carries it.
    EXPECT_EQ(*result.find("content"), parse(R"([{"type":"text","text":)" +
                                             json::to_compact(json::Value(json::to_compact(parse(c.body)))) + "}]"))
        << c.body;
    EXPECT_EQ(*result.find("isError"), json::Value(c.is_error)) << c.body;
  }
  // An answer that is not JSON means the instance could not be used.
  body = "not json";
  const json::Value answer = parse(call(context, R"({"name":"get_state"})"));
  const json::Object& result = *answer.if_object()->find("result")->if_object();
  EXPECT_EQ(*result.find("isError"), json::Value(true));
  // The unreadable body is not passed on; the structured content is an error made by the bridge.
  EXPECT_EQ(*result.find("structuredContent")->if_object()->find("error")->if_object()->find("code"),
            json::Value("API_UNAVAILABLE"));
}

TEST(McpToolCall, NoInstanceIsApiUnavailable) {
  const McpContext context = context_for(testsupport::free_port());
  const json::Value answer = parse(call(context, R"({"name":"get_state"})"));
  const json::Object& result = *answer.if_object()->find("result")->if_object();
  EXPECT_EQ(*result.find("isError"), json::Value(true));
  const json::Object& sc = *result.find("structuredContent")->if_object();
  // Both size checks are asserts because the members are then read by index.
  ASSERT_EQ(sc.size(), 2u);
  EXPECT_EQ(sc[0].key, "ok");
  EXPECT_EQ(sc[0].value, json::Value(false));
  const json::Object& error = *sc[1].value.if_object();
  ASSERT_EQ(error.size(), 2u);
  EXPECT_EQ(error[0].value, json::Value("API_UNAVAILABLE"));
  const std::string& message = *error[1].value.if_string();
  // The start of the message is pinned, including the port that was tried; what follows is left
  // open.
  EXPECT_TRUE(message.starts_with("http://127.0.0.1:" + std::to_string(context.target.port) + "에 연결하지 못했어요"))
      << message;
}

// The error of a tool result that the bridge made itself.
std::pair<std::string, std::string> local_error(const std::string& answer_text) {
  const json::Value answer = parse(answer_text);
  const json::Object& result = *answer.if_object()->find("result")->if_object();
  EXPECT_EQ(*result.find("isError"), json::Value(true));
  const json::Object& error = *result.find("structuredContent")->if_object()->find("error")->if_object();
  // The strings are copied out, since everything found above points into answer, which ends with
  // this function.
  return {*error.find("code")->if_string(), *error.find("message")->if_string()};
}

TEST(McpToolCall, AnOversizedAnswerIsRefusedAsItComes) {
  // 32 << 20 is 33554432 bytes, twice the limit of 16777216 named in the message. The reader may
  // leave early, so the peer's write can fail; serve() ignores that.
  const std::string huge(std::size_t{32} << 20, 'x');
  FakeApi api([&](const SeenRequest&) { return Reply{200, huge}; });
  const auto [code, message] = local_error(call(context_for(api.port()), R"({"name":"get_state"})"));
  EXPECT_EQ(code, "API_UNAVAILABLE");
  EXPECT_EQ(message, "응답이 너무 커요: 16777216바이트를 넘어서 읽지 않았어요.");
}

TEST(McpToolCall, NoTokenForAListenerOfAnotherUser) {
  if (!testsupport::ForeignServer::can_start()) GTEST_SKIP() << "a listener of another user needs root to start";
  // The prepared reply says ok is true, so if the call had gone through, local_error() would see
  // isError false and fail.
  auto foreign = testsupport::ForeignServer::start(65534, std::string("HTTP/1.1 200 OK\r\n\r\n{\"ok\":true}"));
  ASSERT_NE(foreign, nullptr);
  const auto [code, message] = local_error(call(context_for(foreign->port()), R"({"name":"get_state"})"));
  EXPECT_EQ(code, "API_UNAVAILABLE");
  EXPECT_TRUE(message.starts_with("127.0.0.1:" + std::to_string(foreign->port()) +
                                  "에서 기다리는 프로그램은 다른 사용자의 것이라 토큰을 보내지 않았어요."))
      << message;
  // The listener's record must be empty text: neither a request line nor the token reached it.
  EXPECT_EQ(foreign->request(), std::optional<std::string>(""));
}

TEST(McpToolCall, QueryPairsSkipNulls) {
  const json::Value args = parse(R"({"a":null,"b":"x y","c":null,"d":2.5,"e":false,"f":null})");
  // The cursor holds iterators into args, so args has to outlive it. Each call skips nulls,
  // returns one pair and leaves the cursor after it.
  McpArgumentCursor cursor{args.if_object()->begin(), args.if_object()->end()};
  std::vector<std::pair<std::string, std::string>> pairs;
  while (auto p = mcp_query_pair(cursor)) pairs.push_back(*p);
  // Values are still unescaped here, as "x y" shows; numbers and booleans come as their JSON text.
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"b", "x y"}, {"d", "2.5"}, {"e", "false"}}));
  // Asking again after the end gives nothing once more, even though the last member was a null.
  EXPECT_FALSE(mcp_query_pair(cursor));
}

// ---------------------------------------------------------------------------------------------
// The read loop on pipes

class LoopRun {
 public:
  // Runs mcp_serve_fd on its own thread between two pipes. A second thread drains the output all
  // the time, so the loop cannot get stuck on a full pipe while the test is still sending.
  explicit LoopRun(std::uint16_t api_port, std::size_t max_line = kMcpMaxLineBytes) {
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    auto output = std::make_shared<McpOutput>(out_[1]);
    auto context = std::make_shared<const McpContext>(context_for(api_port));
    loop_ = std::thread([this, context, output, max_line] {
      mcp_serve_fd(context, in_[0], output, max_line);
      // Set after the loop has returned, so a test can see that it ended without joining it.
      done_ = true;
    });
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(out_[0], buf, sizeof buf);
        // Zero means that the write end is closed, which finish() does once the loop has been
        // joined.
        if (n <= 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        output_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  // Also covers a test left early by an ASSERT. finish() can run twice because it checks
  // joinable() and sets closed descriptors to -1.
  ~LoopRun() { finish(); }

  // A write may take part of the bytes, so the rest is sent in further rounds, and a full pipe
  // makes this wait until the loop reads. The ASSERT leaves send() alone, not the calling test.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(in_[1], bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_input() {
    if (in_[1] >= 0) ::close(in_[1]);
    // The -1 keeps a second call from closing a descriptor number that may have been reused by
    // then.
    in_[1] = -1;
  }
  bool done() const { return done_; }
  std::string output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }
  // Ends the input, waits for the loop and gives everything it wrote.
  std::string finish() {
    // The steps depend on each other. Closing the input lets the loop end, and the loop must be
    // joined before its output descriptor is closed. That close in turn gives the reader its end
    // of file; joining the reader first would wait forever.
    close_input();
    if (loop_.joinable()) loop_.join();
    if (out_[1] >= 0) ::close(out_[1]);
    out_[1] = -1;
    if (reader_.joinable()) reader_.join();
    for (int* fd : {&in_[0], &out_[0]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    return output();
  }

 private:
  // As pipe2 fills it, index 0 is the read end and 1 the write end: the test writes to in_[1] and
  // the loop reads in_[0].
  int in_[2] = {-1, -1};
  // The loop writes to out_[1] and the reader thread reads out_[0].
  int out_[2] = {-1, -1};
  std::thread loop_;
  std::thread reader_;
  std::atomic<bool> done_{false};
  // Guards output_, which the reader thread appends to while the test looks at it.
  std::mutex mutex_;
  std::string output_;
};

std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }
// The exact answer to ping() with the same id, without the line feed the loop adds.
std::string pong(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})"; }

// Every input gets a fresh loop that runs to the end of input, and its entire output is compared,
// so a stray extra line would fail too. Port 1 will do, because the one tools/call here is a
// notification and runs nothing.
TEST(McpLoop, LinesBatchesAndParseFailures) {
  struct LoopCase {
    std::string input;
    std::string output;
  };
  // Left open at the end because the parser's own wording follows.
  const std::string bad_prefix =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"JSON을 읽지 못했어요: )";
  // Blank lines get no answer. A batch gets one array on one line with an entry for each item that
  // earns one: of [1], ping 5 and a client's result, the first two are answered. When no item
  // earns an answer, as with two notifications, nothing is written, not even [].
  const LoopCase cases[] = {
      {"\n   \n\t \r\n" + ping(1) + "\n", pong(1) + "\n"},
      {ping(1) + "\r\n" + ping(2) + "\n", pong(1) + "\n" + pong(2) + "\n"},
      // A last line without its line feed still counts.
      {ping(3), pong(3) + "\n"},
      // A blank that is not ASCII is blank too.
      {"\xe3\x80\x80\n" + ping(1) + "\n", pong(1) + "\n"},
      {"[]\n", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"빈 배치예요."}})"
               "\n"},
      {"[" + ping(1) + "," + ping(2) + "]\n", "[" + pong(1) + "," + pong(2) + "]\n"},
      {R"([{"jsonrpc":"2.0","method":"ping"},{"jsonrpc":"2.0","method":"tools/call","params":{"name":"get_state"}}])"
       "\n" +
           ping(4) + "\n",
       pong(4) + "\n"},
      {"[[1]," + ping(5) + R"(,{"jsonrpc":"2.0","id":6,"result":1}])" + "\n",
       R"([{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"method가 없어요."}},)" + pong(5) + "]\n"},
      {"42\n", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"method가 없어요."}})"
               "\n"},
  };
  for (const LoopCase& c : cases) {
    LoopRun run(1);
    run.send(c.input);
    EXPECT_EQ(run.finish(), c.output) << c.input;
  }
  // In turn an unfinished object, a bare word, text after a complete value, a bracket too many and
  // a lone surrogate escape. The ping sent after each shows that a parse failure does not end the
  // loop.
  for (const char* bad : {"{", "nope", R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", "[1]]", "\"\\ud800\""}) {
    LoopRun run(1);
    run.send(std::string(bad) + "\n" + ping(1) + "\n");
    const std::string out = run.finish();
    EXPECT_TRUE(out.starts_with(bad_prefix)) << bad << " -> " << out;
    EXPECT_TRUE(out.ends_with("\"}}\n" + pong(1) + "\n")) << bad << " -> " << out;
    // Two line feeds mean two lines: the parser's wording must not bring a raw line feed into the
    // output.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  }
}

TEST(McpLoop, AnOverlongLineIsAnsweredAndSkipped) {
  const std::string too_long = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":)"
                               R"("JSON을 읽지 못했어요: 한 줄이 16 MiB를 넘어요."}})"
                               "\n";
  {
    // A small limit: the line goes by in many reads.
    LoopRun run(1, 1000);
    const std::string line(100000, 'x');
    // The 1000 spaces are exactly at the limit and pass as a blank line without an answer. The
    // last overlong line has no line feed and is still refused when the input ends.
    run.send(ping(1) + "\n" + line + "\n" + ping(2) + "\n" + std::string(1000, ' ') + "\n" + line);
    EXPECT_EQ(run.finish(), pong(1) + "\n" + too_long + pong(2) + "\n" + too_long);
  }
  {
    // The real limit: a line of exactly 16 MiB is read, one byte more is not.
    LoopRun run(1);
    std::string line = "[" + ping(1);
    // The - 1 leaves room for the closing bracket. "[" and the ping make 41 bytes, so 16777174
    // spaces and "]" bring the line to 16777216.
    line += std::string(kMcpMaxLineBytes - line.size() - 1, ' ') + "]";
    ASSERT_EQ(line.size(), kMcpMaxLineBytes);
    run.send(line + "\n");
    // The leading space would be harmless JSON; it is there to push the same line one byte over
    // the limit.
    run.send(" " + line + "\n");
    run.send(ping(2) + "\n");
    EXPECT_EQ(run.finish(), "[" + pong(1) + "]\n" + too_long + pong(2) + "\n");
  }
}

// The byte 0xff cannot occur in UTF-8. Unlike a JSON failure, it brings no error answer, and the
// ping after it goes unanswered.
TEST(McpLoop, InvalidUtf8EndsTheLoop) {
  LoopRun run(1);
  run.send(ping(1) + "\n\"\xff\"\n" + ping(2) + "\n");
  // The input stays open: the bad line alone ends the loop.
  EXPECT_TRUE(wait_until([&] { return run.done(); }, 30s));
  EXPECT_EQ(run.finish(), pong(1) + "\n");
}

TEST(McpLoop, ToolCallsRunBesideTheLoopAndFinishAfterTheInputEnds) {
  Gate state_gate;
  FakeApi api([&](const SeenRequest& r) {
    // Holds the get_state call alone; get_health has another target and is answered at once.
    if (r.target == "/v1/state") state_gate.wait();
    return Reply{200, R"({"ok":true,"data":")" + r.target + R"(","ts":"t"})"};
  });
  // Declared after the gate and the peer so that it is destroyed first: its destructor waits for a
  // held call, which still needs both of them.
  LoopRun run(api.port());
  const std::string state_call = R"({"jsonrpc":"2.0","id":"s","method":"tools/call","params":{"name":"get_state"}})"
                                 "\n";
  const std::string health_call = R"({"jsonrpc":"2.0","id":"h","method":"tools/call","params":{"name":"get_health"}})"
                                  "\n";
  run.send(state_call + health_call + ping(3) + "\n");
  // The held call does not keep the later ones waiting.
  ASSERT_TRUE(wait_until([&] { return run.output().find(R"("id":"h")") != std::string::npos; }, 30s)) << run.output();
  EXPECT_NE(run.output().find(pong(3)), std::string::npos);
  // Proves that the call is really still held, so the other answers did overtake it.
  EXPECT_EQ(run.output().find(R"("id":"s")"), std::string::npos);

  // The input ends while the call is still held: the loop waits for it.
  run.close_input();
  // Gives a loop that does not wait for its calls time to end, which the next check would then
  // notice.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(run.done());
  state_gate.open();
  const std::string out = run.finish();
  // The held call was sent first but its answer comes last: answers are written as they are ready,
  // and the client matches them by id.
  EXPECT_TRUE(out.ends_with(R"({"jsonrpc":"2.0","id":"s","result":{"content":[{"type":"text","text":)"
                            R"("{\"ok\":true,\"data\":\"/v1/state\",\"ts\":\"t\"}"}],"structuredContent":)"
                            R"({"ok":true,"data":"/v1/state","ts":"t"},"isError":false}})"
                            "\n"))
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
}

// Inside a batch the calls are not handed off side by side; they run one after another, and their
// answers share one array in the order of the items.
TEST(McpLoop, ToolCallsInABatchRunInOrderOnTheLoop) {
  FakeApi api([](const SeenRequest& r) { return Reply{200, R"({"ok":true,"data":")" + r.target + R"("})"}; });
  LoopRun run(api.port());
  run.send(R"([{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_state"}},)"
           R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_health"}},)"
           R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope"}}])"
           "\n");
  const std::string out = run.finish();
  // The output still ends in a line feed, which the parser accepts as trailing blank.
  const json::Value batch = parse(out);
  ASSERT_TRUE(batch.is_array()) << out;
  ASSERT_EQ(batch.if_array()->size(), 3u);
  EXPECT_EQ(*(*batch.if_array())[0].if_object()->find("id"), json::Value(1));
  EXPECT_EQ(*(*batch.if_array())[1].if_object()->find("id"), json::Value(2));
  // An unknown tool gives an error entry in its own place and does not spoil the answers of the
  // other items.
  EXPECT_EQ(json::to_compact((*batch.if_array())[2]),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"'nope' 도구는 없어요."}})");
  const auto seen = api.seen();
  // Two requests for three items, since the unknown tool sends none. Their order in the record
  // shows the order in which the calls ran.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v1/state");
  EXPECT_EQ(seen[1].target, "/health");
}

}  // namespace
}  // namespace plimo::app::api

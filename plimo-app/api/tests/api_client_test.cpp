// The local API client against real loopback peers: small servers written here that answer
// with exact bytes and record what the client sent, and a real `plimo headless`.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "plimo/app/api/client.hpp"
#include "plimo/app/api/routes/recording.hpp"
#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/platform/tcp.hpp"
#include "plimo/testsupport/foreign_server.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::api {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A text that does not parse is recorded as a failure, but the helper still returns a default
// value, so the calling test runs on instead of dereferencing an empty result.
json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// One connection on a loopback port: reads the request (head and Content-Length body), keeps
// its bytes, sends `answer` and closes. With `answer` none it sends nothing and waits until the
// client gives up and closes.
class OneShotServer {
 public:
  explicit OneShotServer(std::optional<std::string> answer) : answer_(std::move(answer)) {
    // Port 0 lets the system choose a free port, so servers in tests running side by side do not
    // collide. The chosen number is read back from the bound listener.
    auto l = platform::TcpListener::bind(platform::SocketAddr::v4_loopback(0), 4);
    EXPECT_TRUE(l) << l.error().message;
    listener_ = std::move(*l);
    port_ = listener_.local_addr()->port();
    // The thread starts last, in the constructor body, when the listener is bound and every member
    // exists, including request_ and done_, which are declared after thread_. A client may connect
    // as soon as the constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    // If no client ever connected, the thread is still blocked in accept(). Waking the listener
    // makes accept() fail and serve() return, without which the join would hang.
    listener_.waker().wake();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // What the client sent; call after the client's request has returned.
  std::string request() {
    // done_ is set after request_ is filled and the answer is written, so waiting for it makes the
    // unlocked read of request_ below well defined.
    EXPECT_TRUE(testsupport::wait_until([&] { return done_.load(); }, 20s));
    return request_;
  }

 private:
  void serve() {
    auto s = listener_.accept();
    // done_ stays false on this path, so a test that then asks for request() fails after its 20
    // seconds rather than seeing an empty request.
    if (!s) return;
    (void)s->set_recv_timeout(20s);
    std::string got;
    char buf[4096];
    // npos means the end of the head has not been seen yet. Afterwards this holds the full request
    // size in bytes, head and body together.
    std::size_t want = std::string::npos;
    while (want == std::string::npos || got.size() < want) {
      auto n = s->read(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) break;
      got.append(buf, *n);
      const std::size_t end = got.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        // The end of the head is 4 bytes past the start of the blank-line mark. With the mark at
        // 180 and "Content-Length: 2", want becomes 184 and then 186, so the loop reads on until
        // both body bytes are in.
        want = end + 4;
        const std::size_t cl = got.find("Content-Length: ");
        // The header name with its colon and blank is 16 characters, and stoul stops at the CR
        // after the digits. The check against end keeps a body that happens to contain the same
        // text from being taken for a header.
        if (cl != std::string::npos && cl < end) want += std::stoul(got.substr(cl + 16));
      }
    }
    // Stored before anything is answered, so that a silent server, too, has the request on record.
    // A connection that ends early leaves whatever arrived.
    request_ = got;
    if (answer_) {
      (void)s->write_all(*answer_);
    } else {
      // Wait for the client to give up: its close ends this read.
      while (true) {
        auto n = s->read(std::span<char>(buf, sizeof buf));
        if (!n || *n == 0) break;
      }
    }
    // This must stay the last step: the atomic store publishes request_ to the test thread, which
    // reads it without a lock.
    done_ = true;
  }

  std::optional<std::string> answer_;
  platform::TcpListener listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
  std::atomic<bool> done_{false};
};

// The compact text of a member of an object, "<none>" when there is none.
std::string member(const json::Value& v, std::string_view key) {
  const json::Object* o = v.if_object();
  const json::Value* m = o ? o->find(key) : nullptr;
  return m ? json::to_compact(*m) : "<none>";
}

ApiTarget given(std::uint16_t port, std::string token) {
  return ApiTarget{port, token_source::Given{std::move(token)}};
}

// The result is compared byte for byte, so it fixes the order of the headers as well as their
// text. Each line in extra must bring its own CR LF; the last one added here is the blank line
// that ends the head. An empty extra therefore means no Authorization and no content headers.
std::string expected_head(std::uint16_t port, std::string_view first_line, std::string_view extra) {
  return std::string(first_line) + "\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAccept: application/json\r\nConnection: close\r\nUser-Agent: plimo/1.2.6\r\n" + std::string(extra) +
         "\r\n";
}

TEST(ApiClient, NoServerIsUnreachableWithTheAddress) {
  testsupport::LoopbackOnly loopback;
  const std::uint16_t port = testsupport::free_port();
  auto r = api_client_request(given(port, "t"), "GET", "/health", {}, std::nullopt, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiClientErrorKind::Unreachable);
  const std::string& m = r.error().message;
  const std::string head = "http://127.0.0.1:" + std::to_string(port) + "에 연결하지 못했어요 (";
  const std::string tail = "). 앱이 켜져 있는지, 설정에서 로컬 API가 켜져 있는지 확인해 주세요.";
  EXPECT_EQ(m.substr(0, head.size()), head) << m;
  // The size must be strictly greater, so at least one byte stands between the fixed head and
  // tail. Its wording comes from the system and is not compared.
  ASSERT_GT(m.size(), head.size() + tail.size()) << "the system's description is missing: " << m;
  EXPECT_EQ(m.substr(m.size() - tail.size()), tail) << m;
}

TEST(ApiClient, ServerThatNeverAnswersRunsIntoTheReceiveLimit) {
  // With no answer given, the server holds the connection open, so the client's limit of 1 is what
  // ends the call. The server's record becomes available once the client's close has ended its
  // waiting read.
  OneShotServer server(std::nullopt);
  auto r = api_client_request(given(server.port(), "t"), "GET", "/v1/state", {}, std::nullopt, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiClientErrorKind::Unreachable);
  const std::string prefix = "응답을 받지 못했어요: ";
  EXPECT_EQ(r.error().message.substr(0, prefix.size()), prefix) << r.error().message;
  EXPECT_GT(r.error().message.size(), prefix.size());
  // The request itself went out whole before the wait.
  EXPECT_EQ(server.request(), expected_head(server.port(), "GET /v1/state HTTP/1.1", "Authorization: Bearer t\r\n"));
}

// Each row sets either value or failure. The loop looks at value first and otherwise dereferences
// failure, so a row with neither would read an empty optional.
struct AnswerCase {
  const char* name;
  std::string answer;
  std::optional<std::string> value;    // the expected JSON, compact
  std::optional<std::string> failure;  // or the BadAnswer text
};

// Produces X-H0 up to X-H(n-1) without the blank line that ends a head; the caller adds that. The
// cases use it on both sides of the limit: 32 lines are read, 33 make the head unreadable.
std::string headers(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "X-H" + std::to_string(i) + ": v\r\n";
  return out;
}

TEST(ApiClient, AnswersAsTheyArrive) {
  const std::string envelope = R"({"ok":false,"error":{"code":"NOT_FOUND","message":"없어요"}})";
  const std::string bad_head = "HTTP 응답을 읽지 못했어요.";
  const std::string long_text(400, 'x');
  // 299 ASCII bytes and a three-byte syllable across the 300-byte cut.
  const std::string cut_text = std::string(299, 'a') + "가나";
  // The body {"a":1} is 7 bytes, which the length rows build on. A length of 7 cuts off what
  // follows, 100 takes what came before the close, and a value that is not a number, or is 2^64
  // and so one past the 64-bit range, is ignored and the whole body used. With two lengths the
  // first, 7, wins; the second would cut the body to 3 bytes and break the JSON. The status does
  // not decide the outcome: a 404 with a JSON body is a value.
  const std::vector<AnswerCase> cases{
      {"404 envelope",
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(envelope.size()) + "\r\n\r\n" + envelope,
       envelope,
       {}},
      {"500 hello",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\nhello",
       {},
       "JSON이 아닌 응답이에요 (HTTP 500): hello"},
      {"length shorter cuts", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"a\":1}garbage", R"({"a":1})", {}},
      {"length longer uses all", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":1}", R"({"a":1})", {}},
      {"length garbage uses all", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n{\"a\":1}", R"({"a":1})", {}},
      {"length garbage keeps the tail",
       "HTTP/1.1 200 OK\r\nContent-Length: 7x\r\n\r\n{\"a\":1}zz",
       {},
       "JSON이 아닌 응답이에요 (HTTP 200): {\"a\":1}zz"},
      {"length with plus and blanks", "HTTP/1.1 200 OK\r\ncontent-LENGTH:  +7 \r\n\r\n{\"a\":1}zz", R"({"a":1})", {}},
      {"first length counts",
       "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 3\r\n\r\n{\"a\":1}zz",
       R"({"a":1})",
       {}},
      {"length past 64 bits uses all", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n[1]", "[1]", {}},
      {"no length, blanks around", "HTTP/1.0 200 OK\r\n\r\n \r\n[1, 2]\n", "[1,2]", {}},
      {"32 header lines", "HTTP/1.1 200 OK\r\n" + headers(32) + "\r\ntrue", "true", {}},
      {"33 header lines", "HTTP/1.1 200 OK\r\n" + headers(33) + "\r\ntrue", {}, bad_head},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", {}, bad_head},
      {"status line only", "HTTP/1.1 200 OK", {}, bad_head},
      {"nothing", "", {}, bad_head},
      {"not HTTP", "hello\r\n\r\n{}", {}, bad_head},
      {"HTTP/2", "HTTP/2.0 200 OK\r\n\r\n{}", {}, bad_head},
      {"status not three digits", "HTTP/1.1 20 OK\r\n\r\n{}", {}, bad_head},
      {"blank before colon", "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\n{}", {}, bad_head},
      {"bare LF lines", "HTTP/1.1 200 OK\nContent-Length: 2\n\n{}zz", "{}", {}},
      {"empty body", "HTTP/1.1 204 No Content\r\n\r\n", {}, "JSON이 아닌 응답이에요 (HTTP 204): "},
      {"body quoted up to 300 bytes",
       "HTTP/1.1 502 Bad Gateway\r\n\r\n" + long_text,
       {},
       "JSON이 아닌 응답이에요 (HTTP 502): " + std::string(300, 'x')},
      {"cut inside a character",
       "HTTP/1.1 500 X\r\n\r\n" + cut_text,
       {},
       "JSON이 아닌 응답이에요 (HTTP 500): " + std::string(299, 'a') + "\xEF\xBF\xBD"},
      {"invalid UTF-8 replaced",
       "HTTP/1.1 500 X\r\n\r\nab\xFF",
       {},
       "JSON이 아닌 응답이에요 (HTTP 500): ab\xEF\xBF\xBD"},
      {"chunked is not decoded",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       {},
       "JSON이 아닌 응답이에요 (HTTP 200): 2\r\n{}\r\n0\r\n\r\n"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A server takes a single connection, so every case needs its own. It closes after answering,
    // which is what ends the bodies that have no usable length.
    OneShotServer server(c.answer);
    auto r = api_client_request(given(server.port(), "t"), "GET", "/v1/x", {}, std::nullopt, 10);
    if (c.value) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(json::to_compact(*r), *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ApiClientErrorKind::BadAnswer);
      EXPECT_EQ(r.error().message, *c.failure);
    }
    // The pure reader gives the same outcome.
    auto direct = parse_api_answer(c.answer);
    // Compares just whether both succeeded. It feeds the same bytes without a socket, so a
    // difference would point at the way the answer is received rather than at the parsing.
    EXPECT_EQ(static_cast<bool>(direct), static_cast<bool>(r));
  }
}

// The tests below share one path: sent() makes a real call against a fresh one-shot server and
// hands back the raw request bytes. The base fixture supplies dir_ and write() for the token
// files.
class ApiClientRequest : public testsupport::TempDirTest {
 protected:
  // The request bytes the client sent for one call, answered with {}.
  std::string sent(const ApiTokenSource& token, std::string_view method, std::string_view path, const QueryPairs& query,
                   const std::optional<json::Value>& body, std::uint16_t& port) {
    OneShotServer server(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"));
    // Handed back through the parameter because the Host header carries the port, and the caller
    // can build the expected head only after the system has chosen it.
    port = server.port();
    auto r = api_client_request(ApiTarget{port, token}, method, path, query, body, 10);
    EXPECT_TRUE(r) << r.error().message;
    return server.request();
  }
};

TEST_F(ApiClientRequest, WithoutBodyNoContentHeaders) {
  std::uint16_t port = 0;
  const std::string got = sent(token_source::Given{"ptk_abc"}, "GET", "/v1/state", {}, std::nullopt, port);
  EXPECT_EQ(got, expected_head(port, "GET /v1/state HTTP/1.1", "Authorization: Bearer ptk_abc\r\n"));
}

// An empty object is still a body: it goes out as {} with a type and a length of 2. Passing
// nullopt is what leaves both content headers out.
TEST_F(ApiClientRequest, EmptyObjectBodyHasLengthTwo) {
  std::uint16_t port = 0;
  const std::string got =
      sent(token_source::Given{"t"}, "POST", "/v1/recording/stop", {}, json::Value(json::Object{}), port);
  EXPECT_EQ(got, expected_head(port, "POST /v1/recording/stop HTTP/1.1",
                               "Authorization: Bearer t\r\nContent-Type: application/json\r\nContent-Length: 2\r\n") +
                     "{}");
}

TEST_F(ApiClientRequest, BodyIsCompactUtf8) {
  std::uint16_t port = 0;
  const json::Value body = parse_json(R"({ "name" : "씬 1", "n": [1, 2.5, null] })");
  const std::string got = sent(token_source::Given{"t"}, "POST", "/v1/scenes", {}, body, port);
  // The expected length is text.size(), which counts bytes. The syllable takes three bytes in
  // UTF-8, so the 31 characters make a Content-Length of 33. A count of characters would make the
  // receiver drop the end of the body.
  const std::string text = R"({"name":"씬 1","n":[1,2.5,null]})";
  EXPECT_EQ(got, expected_head(port, "POST /v1/scenes HTTP/1.1",
                               "Authorization: Bearer t\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(text.size()) + "\r\n") +
                     text);
}

TEST_F(ApiClientRequest, TargetIsEncoded) {
  std::uint16_t port = 0;
  const std::string got =
      sent(token_source::Given{"t"}, "GET", "/v1/actors/a b", {{"q", "a&b"}, {"n", "1"}}, std::nullopt, port);
  // Just the request line is compared. The & inside the value must become %26, or the receiver
  // would see a third parameter named b; the & between the pairs stays as it is.
  EXPECT_EQ(got.substr(0, got.find("\r\n")), "GET /v1/actors/a%20b?q=a%26b&n=1 HTTP/1.1");
}

TEST_F(ApiClientRequest, TokenSources) {
  const fs::path newline = write("newline.token", "ptk_file\n");
  const fs::path crlf = write("crlf.token", "  ptk_file\r\n");
  const fs::path blank = write("blank.token", " \t\n \n");
  const fs::path empty = write("empty.token", "");
  const fs::path bad_utf8 = write("bad.token", "ptk_\xFF\n");
  // A folder under a token name exists but cannot be read as a file, which is a different failure
  // from the missing path and must end the same way.
  fs::create_directories(dir_ / "folder.token");
  struct Case {
    const char* name;
    ApiTokenSource token;
    std::string header;  // the Authorization line, or empty for none
  };
  // Tokens from a file lose the blanks and line breaks around them. A file that is blank, not
  // UTF-8, missing or a folder yields no Authorization line, yet the request is still sent. A
  // given token is not touched: " a b " keeps its blanks, and an empty one still produces the
  // header with nothing after "Bearer ".
  const std::vector<Case> cases{
      {"file with line break", token_source::File{newline.string()}, "Authorization: Bearer ptk_file\r\n"},
      {"file with blanks and CR LF", token_source::File{crlf.string()}, "Authorization: Bearer ptk_file\r\n"},
      {"file of blanks", token_source::File{blank.string()}, ""},
      {"empty file", token_source::File{empty.string()}, ""},
      {"file not UTF-8", token_source::File{bad_utf8.string()}, ""},
      {"missing file", token_source::File{(dir_ / "missing.token").string()}, ""},
      {"folder", token_source::File{(dir_ / "folder.token").string()}, ""},
      {"empty given", token_source::Given{""}, "Authorization: Bearer \r\n"},
      {"given kept as it is", token_source::Given{" a b "}, "Authorization: Bearer  a b \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = 0;
    const std::string got = sent(c.token, "GET", "/v1/state", {}, std::nullopt, port);
    EXPECT_EQ(got, expected_head(port, "GET /v1/state HTTP/1.1", c.header));
  }
}

TEST_F(ApiClientRequest, TokenFileIsReadAtEveryRequest) {
  const fs::path file = write("agent-api.token", "first\n");
  // Holds the path, not the contents. The same object is used for both calls, so the change from
  // first to second can come only from reading the file again.
  const ApiTokenSource token = token_source::File{file.string()};
  std::uint16_t port = 0;
  EXPECT_NE(sent(token, "GET", "/", {}, std::nullopt, port).find("Authorization: Bearer first\r\n"), std::string::npos);
  write("agent-api.token", "second\n");
  EXPECT_NE(sent(token, "GET", "/", {}, std::nullopt, port).find("Authorization: Bearer second\r\n"),
            std::string::npos);
  // The lookup on its own gives the trimmed text too, without the line break that was written.
  EXPECT_EQ(api_token_value(token), std::optional<std::string>("second"));
}

// Connecting and writing are separate calls here, since the caller keeps the stream to read events
// from it. The head is spelled out instead of built by expected_head() because Accept differs; the
// other headers and their order are the same.
TEST(ApiClient, EventStreamRequestHead) {
  OneShotServer server(std::string("HTTP/1.1 200 OK\r\n\r\n"));
  const ApiTarget target = given(server.port(), "t");
  auto stream = api_client_connect(target, 60);
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE(
      api_client_write_request(target, *stream, "GET", "/v1/events?topics=log", std::nullopt, "text/event-stream"));
  EXPECT_EQ(server.request(), "GET /v1/events?topics=log HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                  "\r\nAccept: text/event-stream\r\nConnection: close\r\nUser-Agent: "
                                  "plimo/1.2.6\r\nAuthorization: Bearer t\r\n\r\n");
}

TEST(ApiClient, WriteToAClosedPeerFailsAsNotSent) {
  // A peer that takes the connection and closes it at once: the second write of a large body
  // meets the reset.
  auto l = platform::TcpListener::bind(platform::SocketAddr::v4_loopback(0), 4);
  ASSERT_TRUE(l);
  const std::uint16_t port = l->local_addr()->port();
  // Without a token: with one, the closing peer (which has no owner any more) gets nothing at all.
  const ApiTarget target{port, token_source::File{"/nonexistent/agent-api.token"}};
  auto stream = api_client_connect(target, 5);
  ASSERT_TRUE(stream) << stream.error().message;
  {
    // The peer lives in this block alone: leaving it closes the accepted side while the client's
    // stream stays open, which is the state the writes below need.
    auto peer = l->accept();
    ASSERT_TRUE(peer);
    // Unread bytes at close make the system reset the connection.
    (void)peer->write_all("x");
    char b[1];
    (void)stream->read(std::span<char>(b, 1));
  }
  // The token is refused before any write error can show. With the peer closed, its owner cannot
  // be established, and the client then reports that it could not check, a different text from the
  // one for a listener known to be another user's.
  auto with_token = api_client_write_request(given(port, "t"), *stream, "POST", "/v1/x", "{}", "application/json");
  ASSERT_FALSE(with_token);
  EXPECT_EQ(with_token.error().kind, ApiClientErrorKind::Unreachable);
  EXPECT_TRUE(with_token.error().message.starts_with("127.0.0.1:" + std::to_string(port) +
                                                     "에서 기다리는 프로그램이 이 사용자의 것인지 확인하지 못해서 "
                                                     "토큰을 보내지 않았어요 ("))
      << with_token.error().message;
  // The body is 8 MiB because a small write can succeed into the socket buffer even after the peer
  // has gone. Such a size gives the system time to report the closed connection.
  const std::string big(8 << 20, ' ');
  // Starts as Ok so that the loop's condition lets the first write happen. The loop stops at the
  // first failure and keeps that error for the checks; four writes without one would fail the
  // assertion after it.
  base::Status<ApiClientError> r = base::Ok{};
  for (int i = 0; i < 4 && r; ++i)
    r = api_client_write_request(target, *stream, "POST", "/v1/x", big, "application/json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiClientErrorKind::Unreachable);
  const std::string prefix = "요청을 보내지 못했어요: ";
  EXPECT_EQ(r.error().message.substr(0, prefix.size()), prefix) << r.error().message;
}

TEST_F(ApiClientRequest, PublicRoutesGoWithoutTheToken) {
  struct Case {
    const char* method;
    const char* path;
    QueryPairs query;
    bool token;
  };
  // The decision is made on the route the request reaches, not on its spelling. Doubled and
  // trailing slashes, %68 for h, a lower-case method and a query all still mean GET /health.
  // Another method, a longer path or another prefix is a different route and carries the token, as
  // does the malformed escape %zz.
  const std::vector<Case> cases{
      {"GET", "/health", {}, false},
      {"GET", "/openapi.json", {}, false},
      {"GET", "/health", {{"x", "1"}}, false},
      {"GET", "//health/", {}, false},
      {"GET", "/%68ealth", {}, false},
      {"get", "/health", {}, false},
      {"GET", "/v1/state", {}, true},
      {"POST", "/health", {}, true},
      {"GET", "/health/x", {}, true},
      {"GET", "/v1/health", {}, true},
      {"GET", "/", {}, true},
      {"GET", "/%zz", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    std::uint16_t port = 0;
    const std::string got = sent(token_source::Given{"secret"}, c.method, c.path, c.query, std::nullopt, port);
    EXPECT_EQ(got.find("secret") != std::string::npos, c.token) << got;
    // The predicate takes the encoded target, query included, so the case goes through
    // build_request_target() first. This ties its answer to what was seen on the wire.
    EXPECT_EQ(api_route_is_public(c.method, build_request_target(c.path, c.query)), !c.token);
  }
}

// A listener of another user gets no token: not on routes that need it (the call fails as if
// the instance were not there), and routes without one still work.
TEST(ApiClient, TokenOnlyToAListenerOfThisUser) {
  // Skipped, not failed, where the process may not start a listener as another user.
  if (!testsupport::ForeignServer::can_start()) GTEST_SKIP() << "a listener of another user needs root to start";
  auto foreign = testsupport::ForeignServer::start(
      65534, std::string("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}"));
  ASSERT_NE(foreign, nullptr);
  const ApiTarget target = given(foreign->port(), "secret");
  const std::string refused = "127.0.0.1:" + std::to_string(foreign->port()) +
                              "에서 기다리는 프로그램은 다른 사용자의 것이라 토큰을 보내지 않았어요. 이 사용자로 켠 "
                              "앱인지, 포트가 맞는지 확인해 주세요.";
  // "/" is not an API resource here but is not public either, so it counts among the routes that
  // need the token.
  for (const char* path : {"/v1/state", "/v1/actors/1", "/"}) {
    SCOPED_TRACE(path);
    auto r = api_client_request(target, "GET", path, {}, std::nullopt, 30);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApiClientErrorKind::Unreachable);
    EXPECT_EQ(r.error().message, refused);
    // The connection was made, but nothing at all was written to it, not even the request line.
    // Leaving out just the Authorization header would not pass this check.
    EXPECT_EQ(foreign->request(), std::optional<std::string>(""));
  }
  // The event stream's request is refused alike.
  auto stream = api_client_connect(target, 30);
  // Connecting succeeds, since the owner of the listener matters only once a request would carry
  // the token. The refusal comes from the write.
  ASSERT_TRUE(stream) << stream.error().message;
  auto w = api_client_write_request(target, *stream, "GET", "/v1/events", std::nullopt, "text/event-stream");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, refused);
  // This stream belongs to the test, unlike the one inside api_client_request(), so it is closed
  // here before asking what the peer received.
  stream->close();
  EXPECT_EQ(foreign->request(), std::optional<std::string>(""));

  // The same target with the same token now goes through, because the route is public. The checks
  // on the recorded head make sure the token was left out and not merely unused.
  auto health = api_client_request(target, "GET", "/health", {}, std::nullopt, 30);
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(json::to_compact(*health), R"({"ok":true})");
  const std::optional<std::string> head = foreign->request();
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->starts_with("GET /health HTTP/1.1\r\n")) << *head;
  EXPECT_EQ(head->find("Authorization"), std::string::npos) << *head;
  EXPECT_EQ(head->find("secret"), std::string::npos) << *head;
}

// A server that takes one request and then sends `prefix` and `chunk` after `chunk`, every
// `interval`, until `total` bytes are out or the client has gone.
class StreamingServer {
 public:
  StreamingServer(std::string prefix, std::string chunk, std::size_t total, std::chrono::milliseconds interval)
      : prefix_(std::move(prefix)), chunk_(std::move(chunk)), total_(total), interval_(interval) {
    auto l = platform::TcpListener::bind(platform::SocketAddr::v4_loopback(0), 4);
    EXPECT_TRUE(l) << l.error().message;
    listener_ = std::move(*l);
    port_ = listener_.local_addr()->port();
    thread_ = std::thread([this] { serve(); });
  }
  ~StreamingServer() {
    listener_.waker().wake();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Once the server has stopped: how much it sent, and whether the client's going stopped it.
  std::size_t sent() const { return sent_; }
  bool client_left() const { return client_left_; }
  // Wait for this before judging sent() or client_left(): until done_ is set, the count is still
  // growing and client_left() is false even if the client is about to go.
  bool wait_done() {
    return testsupport::wait_until([&] { return done_.load(); }, 120s);
  }

 private:
  void serve() {
    auto s = listener_.accept();
    if (!s) return;
    char buf[4096];
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      // The deadline is set anew for each read, so a client that connects and says nothing holds
      // the thread for about 20 seconds at most.
      auto n = s->read(buf, std::chrono::steady_clock::now() + 20s);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    bool ok = static_cast<bool>(s->write_all(prefix_));
    // total_ is checked between chunks, so the count can pass it by up to one chunk less a byte.
    // The prefix is not counted. A failed write of the prefix skips the loop and is reported as
    // the client having left.
    while (ok && sent_ < total_) {
      if (interval_.count() > 0) std::this_thread::sleep_for(interval_);
      ok = static_cast<bool>(s->write_all(chunk_));
      // Counts what the system accepted, which can be more than the client read, because socket
      // buffers sit in between.
      if (ok) sent_ += chunk_.size();
    }
    client_left_ = !ok;
    // Set last, after sent_ and client_left_ have their final values, so a test that has seen it
    // reads a settled result.
    done_ = true;
  }

  std::string prefix_;
  std::string chunk_;
  std::size_t total_;
  std::chrono::milliseconds interval_;
  platform::TcpListener listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> client_left_{false};
  std::atomic<bool> done_{false};
};

TEST(ApiClient, AnAnswerIsReadUpToTheLimitAndNoFurther) {
  // Right at the limit is read; one byte more is refused.
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const std::size_t limit = 4096;
  // The limit covers the head as well as the body. The head is 19 bytes, so 4096 - 19 - 2 leaves
  // 4075 letters, and with the two quotes the whole answer is exactly 4096 bytes.
  const std::string fits = head + "\"" + std::string(limit - head.size() - 2, 'a') + "\"";
  for (const bool over : {false, true}) {
    SCOPED_TRACE(over ? "over" : "at");
    // The extra byte is a blank after the JSON string, which a parser would accept. The size is
    // therefore the one reason this answer can be refused.
    OneShotServer server(over ? fits + " " : fits);
    auto r = api_client_request(given(server.port(), "t"), "GET", "/v1/x", {}, std::nullopt, ApiCallLimits{30s, limit});
    if (!over) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->if_string()->size(), limit - head.size() - 2);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ApiClientErrorKind::BadAnswer);
      EXPECT_EQ(r.error().message, "응답이 너무 커요: 4096바이트를 넘어서 읽지 않았어요.");
    }
  }

  // An endless array: the client stops at the limit and goes, long before the server is done.
  const std::size_t total = std::size_t{256} << 20;
  std::string chunk;
  // 32768 times two bytes gives a 64 KiB chunk, so the 256 MiB total would take 4096 of them. The
  // client's limit of 1 MiB is reached after about 16.
  for (int i = 0; i < 32768; ++i) chunk += "0,";
  StreamingServer flood("HTTP/1.1 200 OK\r\n\r\n[", chunk, total, 0ms);
  auto r = api_client_request(given(flood.port(), "t"), "GET", "/v1/state", {}, std::nullopt,
                              ApiCallLimits{60s, std::size_t{1} << 20});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiClientErrorKind::BadAnswer);
  EXPECT_EQ(r.error().message, "응답이 너무 커요: 1048576바이트를 넘어서 읽지 않았어요.");
  // The server notices the client's going only when a write fails, some time after the call has
  // returned. Checking the count before that would race with the thread.
  ASSERT_TRUE(flood.wait_done());
  EXPECT_TRUE(flood.client_left());
  EXPECT_LT(flood.sent(), total);
}

TEST(ApiClient, ADrippingAnswerEndsAtTheCallsDeadline) {
  // One byte every 20 ms never lets a single read wait long; only the whole call's limit ends it.
  StreamingServer drip("HTTP/1.1 200 OK\r\n", "x", 3000, 20ms);
  // The server would need at least 60 seconds for its 3000 bytes at 20 ms each, against a limit of
  // 500 ms. The head never gets its blank line either, so the client cannot finish early with an
  // unreadable answer.
  auto r = api_client_request(given(drip.port(), "t"), "GET", "/v1/state", {}, std::nullopt, ApiCallLimits{500ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiClientErrorKind::Unreachable);
  const std::string prefix = "응답을 받지 못했어요: ";
  EXPECT_TRUE(r.error().message.starts_with(prefix)) << r.error().message;
  ASSERT_TRUE(drip.wait_done());
  EXPECT_TRUE(drip.client_left());
}

TEST(ApiClient, AMethodThatIsNotAnHttpTokenIsRefusedBeforeConnecting) {
  // Nobody listens: any attempt to connect would fail as unreachable.
  const std::uint16_t port = testsupport::free_port();
  // The list holds std::string because the last entry contains a NUL: it is built with an explicit
  // length of 4, where a plain literal would end at "GE". The first entry would start a header
  // line of its own if it were written into the request.
  for (const std::string& method :
       {std::string("get\r\nX-Evil:"), std::string(""), std::string("GET "), std::string("G\tET"), std::string("G\nET"),
        std::string("GET/x"), std::string("(GET)"), std::string("GÉT"), std::string("GE\"T"), std::string("G\x7F"),
        std::string("GE\0T", 4)}) {
    SCOPED_TRACE(method);
    EXPECT_FALSE(is_http_method(method));
    auto r = api_client_request(given(port, "t"), method, "/v1/state", {}, std::nullopt, 30);
    ASSERT_FALSE(r);
    // BadRequest, and not Unreachable, is the proof of order: with no listener on the port, a
    // connection attempt would have ended in the other kind.
    EXPECT_EQ(r.error().kind, ApiClientErrorKind::BadRequest);
    EXPECT_EQ(r.error().message, kBadMethodMessage);
  }
  // Case does not matter to the check, and the last entry contains all the punctuation that HTTP
  // allows in a token besides letters and digits.
  for (const char* method : {"GET", "get", "M-SEARCH", "X!#$%&'*+-.^_`|~09az"}) {
    EXPECT_TRUE(is_http_method(method)) << method;
  }
}

// Stopping a recording shows the rule: the wait of the route, kStopRecordingWait, plus 5 seconds,
// so that the instance can give its own answer before the client stops waiting. A path that
// matches no route gets the same 35 as /v1/state. Method case is ignored, and the path may be
// given unencoded.
TEST(ApiClientText, CallTimeLimitsAreTheRoutesAndAMargin) {
  EXPECT_EQ(api_call_time_limit_s("GET", "/v1/state"), 35u);
  EXPECT_EQ(api_call_time_limit_s("get", "/health"), 35u);
  EXPECT_EQ(api_call_time_limit_s("POST", "/v1/takes/export"), 305u);
  EXPECT_EQ(api_call_time_limit_s("POST", "/v1/playback/start"), 65u);
  EXPECT_EQ(api_call_time_limit_s("POST", "/v1/recording/stop"), kStopRecordingWait.count() + 5u);
  EXPECT_EQ(api_call_time_limit_s("GET", "/v1/scenes/a b"), 35u);
  EXPECT_EQ(api_call_time_limit_s("GET", "/v1/nothing"), 35u);
}

TEST(ApiClientText, RequestTargets) {
  struct Case {
    std::string path;
    QueryPairs query;
    std::string target;
  };
  // In a path, an escape that is already there, such as %2F, is kept, and so are slashes and the
  // punctuation a path segment may hold. A ? or # is encoded, so a query can come only from the
  // pairs. Names and values are stricter: / and + are encoded, a % becomes %25 even before a
  // letter, and a blank is %20, not +. An empty pair still leaves its = sign.
  const std::vector<Case> cases{
      {"/v1/actors/a b", {}, "/v1/actors/a%20b"},
      {"/v1/actors/a b", {{"q", "a&b"}, {"n", "1"}}, "/v1/actors/a%20b?q=a%26b&n=1"},
      {"/v1/scenes/a%2Fb", {}, "/v1/scenes/a%2Fb"},
      {"/v1/scenes/씬", {}, "/v1/scenes/%EC%94%AC"},
      {"/-._~!$&'()*+,;=:@", {}, "/-._~!$&'()*+,;=:@"},
      {"/a?b#c\"<>\\^`{|}", {}, "/a%3Fb%23c%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string("/\x01\x7F\xFF", 4), {}, "/%01%7F%FF"},
      {"/v1/logs", {{"level", "warn"}, {"since", "10"}}, "/v1/logs?level=warn&since=10"},
      {"/x", {{"", ""}}, "/x?="},
      {"/x", {{"k y", "a+b/c%d=e"}}, "/x?k%20y=a%2Bb%2Fc%25d%3De"},
      {"/x", {{"이름", "값"}}, "/x?%EC%9D%B4%EB%A6%84=%EA%B0%92"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_request_target(c.path, c.query), c.target) << c.path;
  }
}

// Everything outside the unreserved set is encoded byte by byte, so a Hangul syllable becomes
// three escapes. Unlike in a path, an existing % is encoded too, which means applying this twice
// changes the text twice.
TEST(ApiClientText, PercentEncodeComponent) {
  const std::string unreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  EXPECT_EQ(percent_encode_component(unreserved), unreserved);
  EXPECT_EQ(percent_encode_component("한글"), "%ED%95%9C%EA%B8%80");
  EXPECT_EQ(percent_encode_component("/%&=+ !*'():@"), "%2F%25%26%3D%2B%20%21%2A%27%28%29%3A%40");
  EXPECT_EQ(percent_encode_component(std::string("\0\n", 2)), "%00%0A");
  EXPECT_EQ(percent_encode_component(""), "");
}

TEST(ApiClientText, AsciiUppercaseCopy) {
  EXPECT_EQ(ascii_uppercase_copy("get"), "GET");
  EXPECT_EQ(ascii_uppercase_copy("Patch-1_z"), "PATCH-1_Z");
  EXPECT_EQ(ascii_uppercase_copy("é가ß"), "é가ß");
  // The backtick and the brace are the direct neighbours of a and z in ASCII, so they catch a
  // range that is off by one. The length of 5 keeps the NUL inside the text, and the byte FF must
  // pass through unchanged.
  EXPECT_EQ(ascii_uppercase_copy(std::string("a\0\xFF{`", 5)), std::string("A\0\xFF{`", 5));
  EXPECT_EQ(ascii_uppercase_copy(""), "");
}

class ApiClientHeadless : public testsupport::TempDirTest {};

TEST_F(ApiClientHeadless, HealthAndStateOfARealInstance) {
  const fs::path data = dir_ / "data";
  // The data folder must be ready before the start, as the instance is launched on it. The free
  // port is written there, and the calls below ask the instance for the port instead of assuming
  // it.
  test::prepare_data_dir(data, testsupport::free_port());
  test::HeadlessInstance instance;
  // An empty text means the start succeeded; otherwise the comparison prints the reason.
  ASSERT_EQ(instance.start(dir_, data), "");

  // The file does not exist, so no token is sent. That is enough for /health and shows that a
  // missing token file does not stop a public call.
  const ApiTarget no_token{instance.port(), token_source::File{(dir_ / "none.token").string()}};
  auto health = api_client_request(no_token, "GET", "/health", {}, std::nullopt, 30);
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(member(*health, "ok"), "true") << json::to_compact(*health);

  // The data folder's token file, read by the client itself.
  const ApiTarget with_file{instance.port(), token_source::File{(data / "agent-api.token").string()}};
  auto state = api_client_request(with_file, "GET", "/v1/state", {{"fields", "scene,recording"}}, std::nullopt, 30);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(member(*state, "ok"), "true") << json::to_compact(*state);

  // A refused token is an answer, not a failure.
  auto refused = api_client_request(given(instance.port(), "wrong"), "GET", "/v1/state", {}, std::nullopt, 30);
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(member(*refused, "ok"), "false");
  // The member is compared as compact JSON, so the code is looked for with its quotes and without
  // a blank after the colon.
  EXPECT_NE(member(*refused, "error").find("\"code\":\"UNAUTHORIZED\""), std::string::npos);

  // The instance has to end with exit code 0; a result without a code does not equal it and fails
  // the test as well.
  EXPECT_EQ(instance.stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace plimo::app::api

// Requests against a running local API server over real loopback connections: raw request heads
// for everything a normal client would not send, curl for ordinary requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "plimo/app/api/auth.hpp"
#include "plimo/app/testsupport/api_test_routes.hpp"
#include "plimo/app/testsupport/api_test_support.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "plimo/testsupport/thread_nice.hpp"

namespace plimo::app::api {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using json::Value;

// Gives each test its own directory, host and server. The server is not started in SetUp but by
// start(), so a test can change the options first; start() has to come before anything that uses
// the port or the token.
class ApiRequests : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    // The base goes first because the host is built on dir_.
    TempDirTest::SetUp();
    host_ = std::make_shared<TestHost>(dir_);
  }
  void TearDown() override {
    // The pointer is still null when a test was skipped before start(). Otherwise the server must
    // stop within 20 seconds, and it does so before the base class finishes with the directory,
    // where the token file lies.
    if (server_) {
      EXPECT_TRUE(api_server_shutdown(*server_, 20s));
    }
    TempDirTest::TearDown();
  }

  static ApiServerOptions options() {
    ApiServerOptions o;
    // Replaces the real table with the small test one, whose handlers echo what reached them.
    o.routes = test_routes();
    return o;
  }

  // Returns void because the ASSERT macros need that.
  void start(ApiServerOptions o = options()) {
    // Port 0 leaves the choice of a free port to the system, so tests do not collide with another
    // server. The real number is known only after the start and is read back from the server.
    server_ = api_server_start(host_, core::ApiSettings{true, 0}, o);
    port_ = running_port(*server_);
    ASSERT_NE(port_, 0);
    // A missing token becomes an empty one, which the next line turns into a failure.
    token_ = server_->token().value_or("");
    ASSERT_FALSE(token_.empty());
  }

  // A whole header line with its line end, ready to be joined to others. It is right only after
  // start() has filled the token.
  std::string auth() const { return "Authorization: Bearer " + token_ + "\r\n"; }

  // A request with Host 127.0.0.1, the token, and the given further header lines and body.
  std::string request(std::string_view method, std::string_view target, std::string_view headers = {},
                      std::string_view body = {}) const {
    // The further headers are pasted in as they are, so each one must bring its own \r\n. The
    // blank line that ends the head is added last.
    std::string r = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + auth() + std::string(headers);
    // An empty body sends no Content-Length at all, while a body of blanks does send one. Tests
    // use this difference.
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + std::string(body);
  }

  // Opens a new connection for each call, which fits a server that closes after one answer.
  Response send(std::string_view bytes) const { return round_trip(port_, bytes); }

  testsupport::LoopbackOnly loopback_;
  std::shared_ptr<TestHost> host_;
  // Null until start() has run; TearDown uses that to tell whether there is anything to stop.
  std::shared_ptr<ApiServer> server_;
  std::uint16_t port_ = 0;
  std::string token_;
};

// Every answer: the envelope's head lines in order, the body's length, one request per connection.
void expect_envelope_head(const Response& r) {
  // At least five, not exactly five: some refusals add a header of their own after these. An
  // ASSERT here leaves only this helper, and the calling test goes on.
  ASSERT_GE(r.headers.size(), 5u) << r.raw;
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json; charset=utf-8"}));
  EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
  EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"Connection", "close"}));
  EXPECT_EQ(r.headers[3].first, "X-Request-Id");
  // Compared with the bytes that really arrived, so a body cut short or too long is noticed.
  EXPECT_EQ(r.headers[4], (std::pair<std::string, std::string>{"Content-Length", std::to_string(r.body.size())}));
  ASSERT_TRUE(r.json) << r.body;
  // The time stamp has to be there as an unsigned integer; its value is not checked.
  const auto* ts = r.at({"ts"});
  ASSERT_TRUE(ts && ts->if_uint()) << r.body;
}

// One raw request and the refusal it must get. The message is compared whole, so rewording one in
// the server means changing it here too.
struct Case {
  const char* what;
  std::string bytes;
  int status;
  std::string code;
  std::string message;
  bool early = false;  // answered before the request id is known
};

// The rows also fix the order of the checks: a foreign host wins over a foreign origin, an unknown
// path over a wrong token, and a wrong method over a missing token. Moving a check in the server
// changes which refusal such a request gets.
TEST_F(ApiRequests, RefusalsOfTheRequestHandler) {
  start();
  const std::string host = "Host: 127.0.0.1\r\n";
  std::string many = "GET /health HTTP/1.1\r\n" + host;
  // Together with the Host line this makes 65 headers.
  for (int i = 0; i < 64; ++i) many += "X-N" + std::to_string(i) + ": 1\r\n";
  // The row over the limit announces 1048577 bytes and sends none, so the refusal must come from
  // the length alone. For broken JSON the expected text is taken from our own parser, and its
  // wording may change without touching these rows. Rows that build on the token need the start()
  // above. Those with version 2.0 or a bad header name have no Host either, yet get the parse
  // error, because the head is parsed before the host is judged.
  const std::vector<Case> cases = {
      {"65 headers", many + "\r\n", 400, "BAD_REQUEST", "HTTP 요청을 읽지 못했어요: too many headers", true},
      {"version 2.0", "GET /health HTTP/2.0\r\n\r\n", 400, "BAD_REQUEST",
       "HTTP 요청을 읽지 못했어요: invalid HTTP version", true},
      {"bad header name", "GET /health HTTP/1.1\r\nBad Name: x\r\n\r\n", 400, "BAD_REQUEST",
       "HTTP 요청을 읽지 못했어요: invalid header name", true},
      {"bad header value", "GET /health HTTP/1.1\r\nX: a\x7f\r\n\r\n", 400, "BAD_REQUEST",
       "HTTP 요청을 읽지 못했어요: invalid header value", true},
      {"bad new line", "GET /health HTTP/1.1\rX\r\n\r\n", 400, "BAD_REQUEST",
       "HTTP 요청을 읽지 못했어요: invalid new line", true},
      {"bad method", "GE{T /health HTTP/1.1\r\n\r\n", 400, "BAD_REQUEST", "HTTP 요청을 읽지 못했어요: invalid token",
       true},
      {"transfer encoding",
       "POST /v1/echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n[]", 411,
       "LENGTH_REQUIRED", "본문은 Content-Length와 함께 보내 주세요.", true},
      {"negative length", "POST /v1/echo HTTP/1.1\r\n" + host + "Content-Length: -5\r\n\r\n", 400, "BAD_REQUEST",
       "Content-Length 값이 잘못됐어요.", true},
      {"empty length", "POST /v1/echo HTTP/1.1\r\n" + host + "Content-Length:\r\n\r\n", 400, "BAD_REQUEST",
       "Content-Length 값이 잘못됐어요.", true},
      {"huge length", "POST /v1/echo HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999\r\n\r\n", 400,
       "BAD_REQUEST", "Content-Length 값이 잘못됐어요.", true},
      {"body over the limit", "POST /v1/echo HTTP/1.1\r\n" + host + "Content-Length: 1048577\r\n\r\n", 413,
       "PAYLOAD_TOO_LARGE", "본문은 1048576바이트까지 보낼 수 있어요.", true},
      {"bad query", "GET /health?a=%zz HTTP/1.1\r\n" + host + "\r\n", 400, "BAD_REQUEST",
       "쿼리 문자열 인코딩이 잘못됐어요.", true},
      {"no host", "GET /health HTTP/1.1\r\n\r\n", 400, "BAD_HOST", "Host 헤더는 127.0.0.1이나 localhost여야 해요."},
      {"foreign host", "GET /health HTTP/1.1\r\nHost: example.com\r\n\r\n", 400, "BAD_HOST",
       "Host 헤더는 127.0.0.1이나 localhost여야 해요."},
      {"v6 loopback host", "GET /health HTTP/1.1\r\nHost: [::1]:9989\r\n\r\n", 400, "BAD_HOST",
       "Host 헤더는 127.0.0.1이나 localhost여야 해요."},
      {"foreign host and origin", "GET /health HTTP/1.1\r\nHost: evil\r\nOrigin: http://evil\r\n\r\n", 400, "BAD_HOST",
       "Host 헤더는 127.0.0.1이나 localhost여야 해요."},
      {"empty origin", "GET /health HTTP/1.1\r\n" + host + "Origin:\r\n\r\n", 403, "BROWSER_ORIGIN_FORBIDDEN",
       "브라우저에서 보낸 요청은 받지 않아요. CLI나 스크립트에서 호출해 주세요."},
      {"bad path", "GET /v1/%zz HTTP/1.1\r\n" + host + "\r\n", 400, "BAD_REQUEST", "경로 인코딩이 잘못됐어요."},
      {"no route, wrong token", "GET /v1/nope HTTP/1.1\r\n" + host + "Authorization: Bearer x\r\n\r\n", 404,
       "NOT_FOUND", "/v1/nope 경로는 없어요."},
      {"undecoded path in message", "GET /v1/a%20b HTTP/1.1\r\n" + host + "\r\n", 404, "NOT_FOUND",
       "/v1/a%20b 경로는 없어요."},
      {"wrong method before the token", "PATCH /v1/echo HTTP/1.1\r\n" + host + "\r\n", 405, "METHOD_NOT_ALLOWED",
       "PATCH /v1/echo는 지원하지 않아요."},
      {"no token", "GET /v1/echo HTTP/1.1\r\n" + host + "\r\n", 401, "UNAUTHORIZED",
       "토큰이 없거나 맞지 않아요. Authorization: Bearer <토큰> 헤더를 보내 주세요."},
      {"basic scheme", "GET /v1/echo HTTP/1.1\r\n" + host + "Authorization: Basic abc\r\n\r\n", 401, "UNAUTHORIZED",
       "토큰이 없거나 맞지 않아요. Authorization: Bearer <토큰> 헤더를 보내 주세요."},
      {"scheme alone", "GET /v1/echo HTTP/1.1\r\n" + host + "Authorization: Bearer\r\n\r\n", 401, "UNAUTHORIZED",
       "토큰이 없거나 맞지 않아요. Authorization: Bearer <토큰> 헤더를 보내 주세요."},
      {"glued scheme", "GET /v1/echo HTTP/1.1\r\n" + host + "Authorization: Bearer" + token_ + "\r\n\r\n", 401,
       "UNAUTHORIZED", "토큰이 없거나 맞지 않아요. Authorization: Bearer <토큰> 헤더를 보내 주세요."},
      {"token with one byte changed",
       "GET /v1/echo HTTP/1.1\r\n" + host + "Authorization: Bearer " + token_.substr(0, token_.size() - 1) +
           "#\r\n\r\n",
       401, "UNAUTHORIZED", "토큰이 없거나 맞지 않아요. Authorization: Bearer <토큰> 헤더를 보내 주세요."},
      {"token cut short",
       "GET /v1/echo HTTP/1.1\r\n" + host + "Authorization: Bearer " + token_.substr(0, token_.size() - 1) + "\r\n\r\n",
       401, "UNAUTHORIZED", "토큰이 없거나 맞지 않아요. Authorization: Bearer <토큰> 헤더를 보내 주세요."},
      {"second authorization ignored",
       "GET /v1/echo HTTP/1.1\r\n" + host + "Authorization: Bearer x\r\n" + auth() + "\r\n", 401, "UNAUTHORIZED",
       "토큰이 없거나 맞지 않아요. Authorization: Bearer <토큰> 헤더를 보내 주세요."},
      {"body without content type", request("POST", "/v1/echo", {}, "{}"), 415, "UNSUPPORTED_MEDIA_TYPE",
       "본문은 Content-Type: application/json으로 보내 주세요."},
      {"text body", request("POST", "/v1/echo", "Content-Type: text/plain\r\n", "{}"), 415, "UNSUPPORTED_MEDIA_TYPE",
       "본문은 Content-Type: application/json으로 보내 주세요."},
      {"json with a tail", request("POST", "/v1/echo", "Content-Type: application/json\r\n", "{} x"), 400,
       "INVALID_JSON", "JSON 본문을 읽지 못했어요: " + json::parse("{} x").error().text()},
      {"not json", request("POST", "/v1/echo", "Content-Type: application/json\r\n", "nope"), 400, "INVALID_JSON",
       "JSON 본문을 읽지 못했어요: " + json::parse("nope").error().text()},
      {"handler error", request("GET", "/v1/state"), 409, "NO_SCENE_OPEN", "열린 씬이 없어요. 먼저 씬을 열어 주세요."},
      {"handler failure", request("GET", "/v1/fail"), 500, "INTERNAL", "설정 파일을 쓰지 못했어요"},
      {"handler exception", request("GET", "/v1/throw"), 500, "INTERNAL",
       "요청을 처리하지 못했어요. 로그를 확인해 주세요."},
      {"unknown topic", request("GET", "/v1/events?topics=state,LOG"), 400, "VALIDATION_ERROR",
       "'LOG' topic은 없어요. state, log, sources 중에서 골라 주세요."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own connection, so a refused request cannot disturb the next one.
    const Response r = send(c.bytes);
    EXPECT_EQ(r.status, c.status) << r.raw;
    expect_envelope_head(r);
    EXPECT_EQ(r.code(), c.code);
    EXPECT_EQ(r.message(), c.message);
    // Tells a false "ok" from one that is missing or not a boolean.
    const auto* ok = r.at({"ok"});
    EXPECT_TRUE(ok && ok->if_bool() && !*ok->if_bool());
    if (c.early) {
      // Such a request was refused before its headers could supply an id, so a dash stands in its
      // place.
      EXPECT_EQ(r.header("X-Request-Id"), "-");
    } else {
      // A missing header becomes an empty text and fails the comparison instead of ending the
      // test.
      EXPECT_EQ(r.header("X-Request-Id").value_or("").substr(0, 4), "req-");
    }
  }
  // The server still serves after all of that.
  EXPECT_EQ(send(request("GET", "/v1/echo")).status, 200);
}

// Covers what some refusals carry beyond code and message: "details" in the body, and a sixth
// header line after the five common ones.
TEST_F(ApiRequests, DetailsAndExtraHeadersOfRefusals) {
  start();
  const Response too_large = send("POST /v1/echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1048577\r\n\r\n");
  // The details give the limit itself, not the length that was asked for, so a client can adjust
  // without reading the message.
  EXPECT_EQ(json::to_compact(*too_large.at({"error", "details"})), R"({"max":1048576})");

  const Response unauthorized = send("GET /v1/echo HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(unauthorized.status_line, "HTTP/1.1 401 Unauthorized");
  // The answer names the file where the token can be found, not the token.
  EXPECT_EQ(unauthorized.str_at({"error", "details", "token_file"}), (dir_ / "agent-api.token").string());
  ASSERT_EQ(unauthorized.headers.size(), 6u);
  EXPECT_EQ(unauthorized.headers[5], (std::pair<std::string, std::string>{"WWW-Authenticate", "Bearer"}));

  const Response not_allowed = send(request("POST", "/v1/scenes/current"));
  EXPECT_EQ(not_allowed.status_line, "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(not_allowed.message(), "POST /v1/scenes/current는 지원하지 않아요.");
  // Both the literal path and the one with a parameter match here, so GET comes twice. The list
  // keeps the order of the table and does not merge doubles.
  EXPECT_EQ(json::to_compact(*not_allowed.at({"error", "details"})), R"({"allowed":["GET","PUT","GET","DELETE"]})");
  ASSERT_EQ(not_allowed.headers.size(), 6u);
  // The header repeats the same list, joined by a comma and a blank.
  EXPECT_EQ(not_allowed.headers[5], (std::pair<std::string, std::string>{"Allow", "GET, PUT, GET, DELETE"}));

  // Nothing extra where nothing is due.
  EXPECT_EQ(send(request("GET", "/v1/fail")).headers.size(), 5u);
  // The key is absent when the handler gave no details; it is not sent as null.
  EXPECT_FALSE(send(request("GET", "/v1/state")).at({"error", "details"}));
}

// The echo handlers send back the route, parameters, query and body they were given, so comparing
// "data" checks the whole way from the raw bytes to the handler.
TEST_F(ApiRequests, ServedRequestsReachTheirHandlers) {
  start();
  struct Served {
    const char* what;
    std::string bytes;
    std::string data;  // compact JSON of "data"
  };
  // Some rules that the rows fix: of a=1&a=9 the first value stays, and keys come out sorted. A
  // plus is a blank in the query but stays a plus in the path, so "My%20Scene+1" becomes "My
  // Scene+1" while "a+b%2B" becomes "a b+". A body of blanks counts as none, but the JSON text
  // null counts as a body: has_body is true and the body is null.
  const std::vector<Served> cases = {
      {"public route, no token, host with port", "GET /health HTTP/1.1\r\nHost: localhost:9989\r\n\r\n",
       R"({"ok":true,"mode":"headless"})"},
      {"host in capitals", "GET /health HTTP/1.1\r\nHost: LOCALHOST\r\n\r\n", R"({"ok":true,"mode":"headless"})"},
      {"lower-case method, doubled slashes",
       "get //v1//echo/?b=2&a=1&a=9 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth() + "\r\n",
       R"({"route":"echo_get","params":{},"query":{"a":"1","b":"2"},"has_body":false,"body":null})"},
      {"HTTP/1.0", "GET /v1/echo HTTP/1.0\r\nHost: 127.0.0.1\r\n" + auth() + "\r\n",
       R"({"route":"echo_get","params":{},"query":{},"has_body":false,"body":null})"},
      {"scheme in lower case with blanks",
       "GET /v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: bearer    " + token_ + "   \r\n\r\n",
       R"({"route":"echo_get","params":{},"query":{},"has_body":false,"body":null})"},
      {"blank body without type", request("POST", "/v1/echo", {}, "   "),
       R"({"route":"echo_post","params":{},"query":{},"has_body":false,"body":null})"},
      {"json type in mixed case with charset",
       request("POST", "/v1/echo", "Content-Type: Application/JSON; Charset=UTF-8\r\n", R"({"a":1})"),
       R"({"route":"echo_post","params":{},"query":{},"has_body":true,"body":{"a":1}})"},
      {"array body", request("POST", "/v1/echo", "Content-Type: application/json\r\n", "[1,2]"),
       R"({"route":"echo_post","params":{},"query":{},"has_body":true,"body":[1,2]})"},
      {"string body", request("POST", "/v1/echo", "Content-Type: application/json\r\n", "\"x\""),
       R"({"route":"echo_post","params":{},"query":{},"has_body":true,"body":"x"})"},
      {"plus length",
       "POST /v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth() +
           "Content-Type: application/json\r\nContent-Length: +5\r\n\r\n[1,2]",
       R"({"route":"echo_post","params":{},"query":{},"has_body":true,"body":[1,2]})"},
      {"bytes after the body dropped",
       "POST /v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth() +
           "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n[]GET / HTTP/1.1\r\n\r\n",
       R"({"route":"echo_post","params":{},"query":{},"has_body":true,"body":[]})"},
      {"literal path first", request("GET", "/v1/scenes/current"),
       R"({"route":"get_current_scene","params":{},"query":{},"has_body":false,"body":null})"},
      {"delete on the literal path", request("DELETE", "/v1/scenes/current"),
       R"({"route":"delete_scene","params":{"name":"current"},"query":{},"has_body":false,"body":null})"},
      {"decoded parameter", request("GET", "/v1/scenes/My%20Scene+1?x=a+b%2B"),
       R"({"route":"get_scene","params":{"name":"My Scene+1"},"query":{"x":"a b+"},"has_body":false,"body":null})"},
      {"parameters in path order", request("POST", "/v1/actors/7/rigwise/size-fit"),
       R"({"route":"actor_part","params":{"id":"7","part":"size-fit"},"query":{},"has_body":false,"body":null})"},
      {"public route with a body",
       "POST /v1/public HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
       "Content-Length: 4\r\n\r\nnull",
       R"({"route":"echo_post","params":{},"query":{},"has_body":true,"body":null})"},
  };
  for (const Served& c : cases) {
    SCOPED_TRACE(c.what);
    const Response r = send(c.bytes);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << r.raw;
    // Successful answers must have the same head lines as the refusals.
    expect_envelope_head(r);
    const auto* ok = r.at({"ok"});
    EXPECT_TRUE(ok && ok->if_bool() && *ok->if_bool());
    const auto* data = r.at({"data"});
    // Must stop here when "data" is missing, since the next line reads through the pointer.
    ASSERT_TRUE(data) << r.body;
    EXPECT_EQ(json::to_compact(*data), c.data);
    ASSERT_TRUE(r.json && r.json->if_object());
    // The members are ok, data and ts. A success therefore has no "error" key, not even a null
    // one.
    EXPECT_EQ(r.json->if_object()->size(), 3u);
  }
}

// A document route answers with its own JSON and none of the envelope's keys, which is why
// expect_envelope_head is not used: there is no "ts" to find. The request has no token, so the
// route must also be public.
TEST_F(ApiRequests, DocumentIsSentBare) {
  start();
  const Response r = send("GET /openapi.json HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"openapi":"3.1.0"})");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(ApiRequests, RequestIds) {
  start();
  // The longest id that is taken over from the client; below, one more letter makes it too long.
  const std::string hundred(100, 'a');
  EXPECT_EQ(send(request("GET", "/health", "X-Request-Id: " + hundred + "\r\n")).header("X-Request-Id"), hundred);
  EXPECT_EQ(send(request("GET", "/health", "X-Request-Id: Ab-1.2_z\r\n")).header("X-Request-Id"), "Ab-1.2_z");
  // Refusals after the request is known carry the client's id too.
  EXPECT_EQ(send("GET /health HTTP/1.1\r\nX-Request-Id: mine\r\n\r\n").header("X-Request-Id"), "mine");

  // For ids the server must not take over. It returns the number after "req-", so the calls can be
  // compared with one another; stoull throws, and the test fails, if no digit follows.
  auto generated = [&](std::string_view extra) {
    const std::string id = send(request("GET", "/health", extra)).header("X-Request-Id").value_or("");
    EXPECT_EQ(id.substr(0, 4), "req-") << id;
    return std::stoull(id.substr(4));
  };
  // 101 characters, one too many. The next calls try an id with a blank inside, an empty one and
  // none at all, and each must get a generated id instead.
  const auto a = generated("X-Request-Id: " + hundred + "a\r\n");
  const auto b = generated("X-Request-Id: a b\r\n");
  const auto c = generated("X-Request-Id: \r\n");
  const auto d = generated({});
  // Only the rising order is checked, not steps of one, so the server may use up numbers in
  // between.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
}

TEST_F(ApiRequests, BodyLimitItself) {
  start();
  // A blank body of exactly the limit is read whole and reaches the handler as no body.
  const std::string blank(kBodyLimit, ' ');
  // Blanks need no Content-Type because they do not count as a body, which leaves the size as the
  // only thing under test.
  const Response r = send(request("POST", "/v1/echo", {}, blank));
  // Prints just the beginning, as the raw answer could be long.
  EXPECT_EQ(r.status, 200) << r.raw.substr(0, 300);
  EXPECT_EQ(r.str_at({"data", "route"}), "echo_post");
}

// With one byte per send, the end of the head and the start of the body can arrive in separate
// reads. The server has to put them together, whatever the reads look like.
TEST_F(ApiRequests, HeadSplitIntoSingleBytes) {
  start();
  RawClient c(port_);
  ASSERT_TRUE(c.drip(request("POST", "/v1/echo", "Content-Type: application/json\r\n", "[true]"), 0ms));
  const Response r = c.response();
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(json::to_compact(*r.at({"data", "body"})), "[true]");
}

TEST_F(ApiRequests, OversizedHeads) {
  start();
  // Incomplete past the limit.
  const std::string big = "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(17000, 'a');
  // The head comes to 17046 bytes and has no blank line at its end, so the server must refuse it
  // for its size without waiting for the rest.
  Response r = send(big);
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(r.code(), "HEADERS_TOO_LARGE");
  EXPECT_EQ(r.message(), "요청 헤더가 너무 커요.");
  EXPECT_EQ(r.header("X-Request-Id"), "-");

  // A client that goes on sending far more still gets the answer, not a reset.
  RawClient c(port_);
  // All 200000 bytes must be accepted from the client, although the answer is settled long before
  // the last one.
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(200000, 'b')));
  r = c.response();
  EXPECT_EQ(r.status, 431) << r.raw.substr(0, 200);

  // A complete head just under the limit is served.
  const std::string fits = "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(16000, 'a') + "\r\n\r\n";
  // 16050 bytes in all, so the limit lies between this head and the one of 17046 above.
  EXPECT_EQ(send(fits).status, 200);
}

TEST_F(ApiRequests, DebugLinesOfRequests) {
  start();
  // Request lines are written at debug level, so the level is lowered before the first request,
  // and the collector is set up before it too.
  ScopedLogLevel debug(base::LogLevel::Debug);
  LogCollector log;
  EXPECT_EQ(send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 200);
  EXPECT_EQ(send(request("DELETE", "/v1/echo?x=1")).status, 405);
  EXPECT_EQ(send("GET /health HTTP/9.9\r\n\r\n").status, 400);
  // Polls, because the line may be written after the client already has its answer. The query
  // "?x=1" is not part of the logged path.
  EXPECT_TRUE(eventually([&] { return log.count("API 요청 DELETE /v1/echo -> 405") == 1; }));
  EXPECT_EQ(log.count("API 요청 GET /health -> 200"), 1u);
  // Refusals before the request is known leave no request line.
  for (const auto& l : log.lines()) EXPECT_EQ(l.message.find("HTTP/9.9"), std::string::npos);
  EXPECT_EQ(log.count("API 요청 GET /health -> 400"), 0u);
}

// Failures of status 500 leave a warning, and what the client is told may be less than what is
// logged.
TEST_F(ApiRequests, FailuresOfHandlersAreLoggedAndTheServerGoesOn) {
  start();
  LogCollector log;
  EXPECT_EQ(send(request("GET", "/v1/throw")).status, 500);
  EXPECT_EQ(send(request("GET", "/v1/fail")).status, 500);
  EXPECT_EQ(send(request("GET", "/v1/state")).status, 409);
  EXPECT_TRUE(eventually([&] {
    return log.has(base::LogLevel::Warn, "plimo::api::server",
                   "로컬 API GET /v1/fail 처리 중 오류: 설정 파일을 쓰지 못했어요");
  }));
  EXPECT_TRUE(log.has(base::LogLevel::Warn, "plimo::api::server",
                      "로컬 API GET /v1/throw 처리 중 오류: 요청을 처리하지 못했어요. 로그를 확인해 주세요."));
  // The client gets only a general message for the thrown error, so its own text has to be found
  // in the log.
  EXPECT_TRUE(log.any_contains("handler fault"));
  // Errors below 500 are the caller's business, not the log's.
  EXPECT_FALSE(log.any_contains("/v1/state 처리 중 오류"));
  // Neither the exception nor the errors may stop later requests from being served.
  EXPECT_EQ(send(request("GET", "/health")).status, 200);
}

// A failing route that quotes its path parameter in its error.
base::Result<json::Value, ApiError> fail_named(ApiServer&, const ApiRequest& request) {
  // The message contains the decoded parameter, so a token sent in the path reaches the warning
  // about the failure as well as the request line. Both have to be masked.
  return base::unexpected(
      ApiError(ApiErrorCode::Internal, "파일을 쓰지 못했어요: " + std::string(request.param("name"))));
}

std::span<const Route> routes_with_a_named_failure() {
  // Static, because the function returns only a span: the rows have to live on after the return,
  // for as long as the server uses them.
  static const std::array<Route, 2> table{
      row("get_health", "GET", "/health", RouteHandler::of(&health), true),
      row("fail_named", "GET", "/v1/fail/{name}", RouteHandler::of(&fail_named)),
  };
  return table;
}

// A client that puts the token into a request (by mistake, percent-encoded, in other letter
// case, as the method) never finds it in the log.
TEST_F(ApiRequests, TokenInARequestNeverReachesTheLog) {
  ApiServerOptions o = options();
  // Swapped in before start(), since the server gets its table there.
  o.routes = routes_with_a_named_failure();
  start(o);
  // The lowest level, so that the search at the end also covers lines that are normally not
  // written.
  ScopedLogLevel trace(base::LogLevel::Trace);
  LogCollector log;
  const std::string lower = ascii_lowercase_copy(token_);
  std::string encoded;  // every byte as a percent escape
  // Unsigned, so that a byte above 127 would not become a negative number and print as more than
  // two hex digits.
  for (unsigned char ch : token_) {
    // Room for the percent sign, two digits and the closing zero.
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", ch);
    encoded += hex;
  }
  std::string twice;  // escaped once more
  // Escapes the percent signs again: "%41" becomes "%2541". One decoding still leaves escapes, so
  // the masking has to see through two layers.
  for (char ch : encoded) twice += ch == '%' ? std::string("%25") : std::string(1, ch);
  struct Sent {
    std::string method;
    std::string target;
    int status;
    std::string line;
  };
  // Only the token itself is replaced and its surroundings stay, as in "x***y". The row with "%zz"
  // shows that a path which cannot be decoded is masked too, and the row with the token as a query
  // value needs no mask because the query is not logged. Every expected line is different, so each
  // must be counted exactly once below.
  const std::vector<Sent> cases = {
      {"GET", "/v1/" + token_, 404, "API 요청 GET /v1/*** -> 404"},
      {"GET", "/v1/" + lower + "/" + token_, 404, "API 요청 GET /v1/***/*** -> 404"},
      {"GET", "/v1/x" + encoded + "y", 404, "API 요청 GET /v1/x***y -> 404"},
      {"GET", "/v1/twice" + twice, 404, "API 요청 GET /v1/twice*** -> 404"},
      {"GET", "/v1/%zz/" + token_, 400, "API 요청 GET /v1/%zz/*** -> 400"},
      {token_, "/health", 405, "API 요청 *** /health -> 405"},
      {"GET", "/health?t=" + token_, 200, "API 요청 GET /health -> 200"},
      {"GET", "/v1/fail/" + encoded, 500, "API 요청 GET /v1/fail/*** -> 500"},
  };
  // Sends everything first and looks at the log afterwards, so waiting for one line does not delay
  // the next request.
  for (const Sent& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(send(request(c.method, c.target)).status, c.status);
  }
  for (const Sent& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_TRUE(eventually([&] { return log.count(c.line) == 1; }));
  }
  EXPECT_TRUE(log.has(base::LogLevel::Warn, "plimo::api::server",
                      "로컬 API GET /v1/fail/*** 처리 중 오류: 파일을 쓰지 못했어요: ***"));
  // The token's random part, in any letter case, is nowhere.
  const std::string secret = lower.substr(4);
  // Goes through every collected line, not just the expected ones, with the letter case removed on
  // both sides.
  for (const auto& l : log.lines())
    EXPECT_EQ(ascii_lowercase_copy(l.message).find(secret), std::string::npos) << l.message;
}

// The accept thread and the connection threads (an event stream's among them) run below the
// engine and the sources.
TEST_F(ApiRequests, ServerThreadsRunAtTheBackgroundPriority) {
  const plimo::testsupport::RealBackgroundStep real_step;
  // Taken before the server starts, as the value to measure the server's threads against and to
  // compare with at the end.
  const int normal = plimo::testsupport::kernel_nice_here();
  // 19 is the highest nice value on Linux, so from there a thread could not be moved any lower and
  // the comparison would prove nothing.
  if (normal >= 19) GTEST_SKIP() << "the process already runs at the highest nice value";
  // Capped like the kernel's own range: from 18, a step of 5 gives 19 and not 23.
  const int background = std::min(19, normal + base::kBackgroundNiceStep);
  // Listed before start(), so that the lookups below can leave out threads that are older than
  // this server.
  const std::vector<pid_t> before = plimo::testsupport::kernel_thread_ids();
  start();
  RawClient stream(port_);
  ASSERT_TRUE(stream.send(request("GET", "/v1/events?topics=state")));
  // An open event stream keeps its connection thread alive while the threads are listed. Waiting
  // for the first event makes sure that the thread is already at work.
  ASSERT_NE(stream.read_until("event: state").find("event: state"), std::string::npos);
  const auto accept = plimo::testsupport::kernel_threads_named("plimo-api", before);
  // Exactly one, although a connection thread whose name begins the same way is running at this
  // moment.
  ASSERT_EQ(accept.size(), 1u);
  EXPECT_EQ(accept[0].nice, background);
  const auto connections = plimo::testsupport::kernel_threads_named("plimo-api-conn", before);
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(connections.empty());
  for (const auto& t : connections) EXPECT_EQ(t.nice, background);
  // Starting the server must not lower the thread that started it.
  EXPECT_EQ(plimo::testsupport::kernel_nice_here(), normal);
}

// ---------------------------------------------------------------------------------------------
// Slow and broken clients

class ApiSlowClients : public ApiRequests {
 protected:
  // Two separate limits, kept short for the tests: io_timeout bounds the wait for a single read,
  // and request_deadline bounds the whole request however steadily its bytes come.
  static ApiServerOptions quick() {
    ApiServerOptions o = options();
    o.io_timeout = 300ms;
    o.request_deadline = 1500ms;
    return o;
  }
};

TEST_F(ApiSlowClients, SilentAndClosingClientsGetNoAnswer) {
  start(quick());
  ScopedLogLevel debug(base::LogLevel::Debug);
  LogCollector log;
  {
    RawClient closing(port_);
    // Closes only the sending side, so the client could still read an answer if one came.
    closing.shutdown_write();
    const Response r = closing.response();
    EXPECT_FALSE(r.received) << r.raw;
  }
  {
    // Sends nothing and leaves the connection open, so it is the server's read limit that ends it.
    RawClient silent(port_);
    const Response r = silent.response();
    EXPECT_FALSE(r.received) << r.raw;
  }
  EXPECT_TRUE(eventually([&] { return log.any_contains("API 요청을 읽지 못했어요: "); }));
  // EAGAIN is what a socket read reports when its time runs out. One such line is expected, for
  // the silent client; the one that closed in an orderly way must not add another.
  EXPECT_EQ(log.count("API 요청을 읽지 못했어요: " + base::sys_error(EAGAIN).message), 1u);
}

// Stopping and closing are told apart: a client that falls silent gets 408, one that closes early
// gets 400. Head and body each have their own message for both.
TEST_F(ApiSlowClients, StalledAndCutRequests) {
  start(quick());
  struct Cut {
    const char* what;
    std::string bytes;
    bool close;  // the client closes its side; otherwise it just stops
    int status;
    std::string message;
  };
  // Announces 10 bytes of body, of which the cases send the three bytes "[1,".
  const std::string head = "POST /v1/echo HTTP/1.1\r\nHost: localhost\r\n" + auth() +
                           "Content-Type: application/json\r\nContent-Length: 10\r\n\r\n";
  const std::vector<Cut> cases = {
      {"head stalls", "GET /health HTTP/1.1\r\nHost: loc", false, 408, "요청을 다 받기 전에 시간이 지났어요."},
      {"head ends", "GET /health HTTP/1.1\r\nHost: loc", true, 400, "요청이 중간에 끊겼어요."},
      {"body stalls", head + "[1,", false, 408, "본문을 다 받기 전에 시간이 지났어요."},
      {"body ends", head + "[1,", true, 400, "본문이 Content-Length보다 짧아요."},
  };
  for (const Cut& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(port_);
    client.send(c.bytes);
    // Half a close: the server sees the end of the data, while the answer can still come back.
    if (c.close) client.shutdown_write();
    const Response r = client.response();
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.message(), c.message);
    // Holds for the two body cases as well, so the id is still unknown while the body is being
    // read.
    EXPECT_EQ(r.header("X-Request-Id"), "-");
  }
}

TEST_F(ApiSlowClients, DrippingClientCannotHoldItsPlace) {
  start(quick());
  // One byte every 50 ms keeps every single read within its limit; the whole head would take
  // far longer than the request may.
  const std::string head = "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + std::string(200, 'a') + "\r\n\r\n";
  RawClient c(port_);
  // Sends from a second thread, since the answer must be read while the bytes are still going out.
  std::thread dripper([&] { c.drip(head, 50ms); });
  const Response r = c.response();
  // Further sends fail from here on. The join must follow before the client goes out of scope,
  // because the thread uses it by reference.
  c.shutdown_write();
  dripper.join();
  EXPECT_EQ(r.status, 408) << r.raw;
  EXPECT_EQ(r.code(), "TIMEOUT");
  EXPECT_EQ(r.message(), "요청을 다 받기 전에 시간이 지났어요.");
}

// Clients that drip their heads lose their places at the head's own deadline, long before the
// request's: every place is free again and /health answers.
TEST_F(ApiSlowClients, DrippedHeadsFreeEveryPlaceAtTheHeadDeadline) {
  ApiServerOptions o = options();
  // The two deadlines are far apart on purpose. If only the request's 600 seconds applied, the
  // readers below would give up after their 60 seconds without an answer.
  o.head_deadline = 500ms;
  o.request_deadline = 600s;
  start(o);
  std::vector<std::unique_ptr<RawClient>> clients;
  // Takes every place the server has, so the request at the end can be served only if places were
  // given back.
  for (std::uint64_t i = 0; i < kMaxConnections; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->connected());
  }
  // One header byte to each client in turn, every 50 ms, without end.
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    // Results are ignored here and in the loop, because sends are bound to fail once the server
    // has answered and closed.
    for (auto& c : clients) (void)c->send("GET /health HTTP/1.1\r\nHost: localhost\r\nX-Slow: ");
    while (!stop.load()) {
      for (auto& c : clients) (void)c->send("a");
      std::this_thread::sleep_for(50ms);
    }
  });
  // Sized before the threads start and not changed afterwards, so each reader can write its own
  // element without a lock.
  std::vector<Response> answers(clients.size());
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    // The index is captured by value, as the loop variable has moved on by the time the thread
    // runs.
    readers.emplace_back([&, i] { answers[i] = clients[i]->response(60s); });
  }
  // The readers are joined while the bytes are still dripping. Stopping the dripper first would
  // let the read limit end the connections and hide whether the head's deadline works.
  for (std::thread& t : readers) t.join();
  stop.store(true);
  dripper.join();
  for (const Response& r : answers) {
    EXPECT_EQ(r.status, 408) << r.raw;
    EXPECT_EQ(r.message(), "요청을 다 받기 전에 시간이 지났어요.");
  }
  // The old client objects still exist here, so the places must have been freed by the server and
  // not by the clients going away.
  EXPECT_EQ(send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 200);
}

// The head's deadline leaves the body the whole request's time.
TEST_F(ApiSlowClients, BodyHasTheWholeRequestsTime) {
  ApiServerOptions o = options();
  o.head_deadline = 300ms;
  o.request_deadline = 60s;
  start(o);
  // 19 bytes at 100 ms each take almost two seconds, several times the head's 300 ms.
  const std::string body = "[1,2,3,4,5,6,7,8,9]";
  RawClient c(port_);
  // The whole head goes out in one send and so meets its own deadline with ease.
  ASSERT_TRUE(c.send("POST /v1/echo HTTP/1.1\r\nHost: localhost\r\n" + auth() +
                     "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  // Far past the head's deadline by the last byte.
  ASSERT_TRUE(c.drip(body, 100ms));
  const Response r = c.response();
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(json::to_compact(*r.at({"data", "body"})), body);
}

// ---------------------------------------------------------------------------------------------
// curl as an outside client

std::string run(const std::string& command) {
  // Returns what the command prints and ignores its exit status. If it cannot be started the
  // result is empty, just as for a command that prints nothing.
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The shell's "command -v" prints where a program is found and prints nothing otherwise.
bool have_curl() { return run("command -v curl").find("curl") != std::string::npos; }

// Starts the server with the usual options in SetUp, so tests of this class do not call start()
// themselves.
class ApiCurl : public ApiRequests {
 protected:
  void SetUp() override {
    ApiRequests::SetUp();
    // A skip in SetUp also keeps the test's body from running. No server exists then, which
    // TearDown allows for.
    if (!have_curl()) GTEST_SKIP() << "curl is not installed";
    start();
  }
  Response curl(const std::string& args) {
    // The -i option puts the head lines into the output, where parse_response needs them, and
    // --noproxy keeps a proxy set in the environment from coming between. The arguments pass
    // through a shell, so callers must quote them.
    return parse_response(run("curl -s -i --noproxy '*' --max-time 30 " + args + " 2>/dev/null"));
  }
  std::string url(std::string_view path) const {
    // The single quotes keep the shell from acting on characters such as "?" and "&" in the
    // target.
    return "'http://127.0.0.1:" + std::to_string(port_) + std::string(path) + "'";
  }
};

TEST_F(ApiCurl, OrdinaryRequests) {
  Response r = curl(url("/health"));
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.str_at({"data", "mode"}), "headless");

  // The query decodes to "a b+c": the bare plus is a blank, and %2B is a real plus.
  r = curl("-H 'Authorization: Bearer " + token_ + "' -H 'X-Request-Id: from-curl' " + url("/v1/echo?q=a+b%2Bc"));
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.header("X-Request-Id"), "from-curl");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(r.str_at({"data", "query", "q"}), "a b+c");

  // With --data curl sends a POST and would label it as form data. The explicit Content-Type
  // replaces that label, without which the body would be refused with 415.
  r = curl("-H 'Authorization: Bearer " + token_ + "' -H 'Content-Type: application/json' --data '{\"n\":[1,2]}' " +
           url("/v1/echo"));
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(json::to_compact(*r.at({"data", "body"})), R"({"n":[1,2]})");

  r = curl("-H 'Authorization: Bearer wrong' " + url("/v1/echo"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer");

  // No token is sent, and still the answer is 405 and not 401, because the method is checked
  // first.
  r = curl("-X PUT " + url("/v1/echo"));
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("Allow"), "GET, POST");

  // A browser page would send its origin.
  r = curl("-H 'Origin: http://example.com' " + url("/health"));
  // Refused even though /health needs no token.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.code(), "BROWSER_ORIGIN_FORBIDDEN");
}

TEST_F(ApiCurl, LargeBodyIsRefusedWithAnAnswer) {
  // Four times the limit. The content is only blanks, so nothing but the size can be the reason
  // for the refusal.
  const auto file = write("big.json", std::string(4 * 1024 * 1024, ' '));
  // With "Expect: 100-continue" curl waits for the refusal before sending; without it curl is
  // still sending the body when the refusal comes.
  for (const char* expect : {"", "-H 'Expect:' "}) {
    SCOPED_TRACE(expect);
    const Response r =
        curl(std::string(expect) + "-H 'Authorization: Bearer " + token_ +
             "' -H 'Content-Type: application/json' --data-binary @" + file.string() + " " + url("/v1/echo"));
    // Getting the status at all is the point: closing the connection on a client that is still
    // sending could reset it and lose the answer.
    EXPECT_EQ(r.status, 413) << r.raw.substr(0, 300);
    EXPECT_EQ(r.code(), "PAYLOAD_TOO_LARGE");
  }
}

}  // namespace
}  // namespace plimo::app::api

// The HTTP pieces of the local API on their own: the request-head parser, the header rules, the
// query and path decoding, the errors, envelopes and the exact bytes of a response head.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "plimo/app/api/http.hpp"
#include "plimo/app/testsupport/api_test_support.hpp"
#include "plimo/base/json_write.hpp"

namespace plimo::app::api {
namespace {

using json::Value;

// ---------------------------------------------------------------------------------------------
// Request heads

struct HeadCase {
  const char* what;
  // A std::string and not a char pointer, because one case carries a NUL byte in the middle.
  std::string bytes;
  HeadStatus status;
  // Stays empty for Complete and Incomplete rows, which also checks that the parser sets no error
  // text for them.
  std::string_view error = {};
};

TEST(ApiHeadParser, TableOfHeads) {
  // A request line and 64 headers, X-0 to X-63, without the closing empty line. Adding "\r\n"
  // completes the head at the limit; adding a single "X" already begins header 65 and is an error.
  const std::string h64 = [] {
    std::string s = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 64; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
    return s;
  }();
  // Incomplete means that more bytes could still make the head valid, so a final CR waits for its
  // LF, while a CR followed by another byte is an error. Which error depends on the place:
  // kNewLine after the version or at the closing empty line, kHeaderValue inside a value. A fault
  // is reported as soon as it is seen, even if the head has not ended, as with "GET / HTTP/9".
  const std::vector<HeadCase> cases = {
      {"simple", "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n", HeadStatus::Complete},
      {"bare LF", "GET / HTTP/1.0\nHost: a\n\n", HeadStatus::Complete},
      {"leading empty lines", "\r\n\nGET / HTTP/1.1\r\n\r\n", HeadStatus::Complete},
      {"no headers yet", "GET / HTTP/1.1\r\n", HeadStatus::Incomplete},
      {"inside a header", "GET / HTTP/1.1\r\nHost: loc", HeadStatus::Incomplete},
      {"CR at the end", "GET / HTTP/1.1\r\nHost: a\r\n\r", HeadStatus::Incomplete},
      {"inside the version", "GET / HTT", HeadStatus::Incomplete},
      {"empty", "", HeadStatus::Incomplete},
      {"64 headers", h64 + "\r\n", HeadStatus::Complete},
      {"65 headers", h64 + "X-64: v\r\n\r\n", HeadStatus::Error, head_error::kTooManyHeaders},
      {"65th header begun", h64 + "X", HeadStatus::Error, head_error::kTooManyHeaders},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", HeadStatus::Error, head_error::kVersion},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", HeadStatus::Error, head_error::kVersion},
      {"lower-case version", "GET / http/1.1\r\n\r\n", HeadStatus::Error, head_error::kVersion},
      {"version cut early", "GET / HTTP/2", HeadStatus::Error, head_error::kVersion},
      {"bad method byte", "G@T / HTTP/1.1\r\n\r\n", HeadStatus::Error, head_error::kToken},
      {"empty method", " / HTTP/1.1\r\n\r\n", HeadStatus::Error, head_error::kToken},
      {"two blanks", "GET  / HTTP/1.1\r\n\r\n", HeadStatus::Error, head_error::kToken},
      {"control byte in target", std::string("GET /a\x01 HTTP/1.1\r\n\r\n"), HeadStatus::Error, head_error::kToken},
      {"no target", "GET\r\n\r\n", HeadStatus::Error, head_error::kToken},
      {"junk after version", "GET / HTTP/1.1x\r\n\r\n", HeadStatus::Error, head_error::kNewLine},
      {"CR without LF after version", "GET / HTTP/1.1\rX", HeadStatus::Error, head_error::kNewLine},
      {"CR without LF at the end", "GET / HTTP/1.1\r\nA: b\r\n\rX", HeadStatus::Error, head_error::kNewLine},
      {"blank in a name", "GET / HTTP/1.1\r\nBad Header: x\r\n\r\n", HeadStatus::Error, head_error::kHeaderName},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", HeadStatus::Error, head_error::kHeaderName},
      {"folded line", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", HeadStatus::Error, head_error::kHeaderName},
      {"empty name", "GET / HTTP/1.1\r\n: x\r\n\r\n", HeadStatus::Error, head_error::kHeaderName},
      {"control byte in a value",
       std::string("GET / HTTP/1.1\r\nA: b\x01"
                   "c\r\n\r\n"),
       HeadStatus::Error, head_error::kHeaderValue},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nA: b") + '\0' + "c\r\n\r\n", HeadStatus::Error,
       head_error::kHeaderValue},
      {"CR inside a value", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", HeadStatus::Error, head_error::kHeaderValue},
      {"fault before the end wins", "GET / HTTP/9", HeadStatus::Error, head_error::kVersion},
  };
  for (const HeadCase& c : cases) {
    // A new head for each case keeps one parse from leaving parts behind for the next.
    RequestHead head;
    const HeadParse p = parse_request_head(c.bytes, head);
    EXPECT_EQ(p.status, c.status) << c.what;
    EXPECT_EQ(p.error, c.error) << c.what;
  }
}

TEST(ApiHeadParser, CompleteHeadGivesItsPartsAndLength) {
  const std::string bytes = "post /v1/x?a=1 HTTP/1.0\r\nHost:\t localhost:9989 \r\nX-Empty:\r\n\r\nBODY";
  RequestHead head;
  ASSERT_EQ(parse_request_head(bytes, head).status, HeadStatus::Complete);
  // The method keeps the case it was sent in.
  EXPECT_EQ(head.method, "post");
  EXPECT_EQ(head.target, "/v1/x?a=1");
  EXPECT_EQ(head.minor_version, 0);
  // Counts the filled entries of headers; a header with nothing after its colon is one of them.
  ASSERT_EQ(head.header_count, 2u);
  EXPECT_EQ(head.headers[0].name, "Host");
  // The parser drops the blank and the tab before the value but keeps the blank after it. That one
  // goes later, in header_list.
  EXPECT_EQ(head.headers[0].value, "localhost:9989 ");
  EXPECT_EQ(head.headers[1].value, "");
  // The length includes the closing empty line, so the body begins exactly at that offset.
  EXPECT_EQ(bytes.substr(head.length), "BODY");
}

TEST(ApiHeadParser, EveryPrefixOfAHeadIsIncomplete) {
  const std::string bytes = "GET /v1/state?fields=a HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer x\r\n\r\n";
  // Stops one byte short of the full head. A reader that parses again after each arrival relies on
  // this: if a cut at some byte gave an error, a good request would fail just because it came in
  // pieces.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    RequestHead head;
    EXPECT_EQ(parse_request_head(std::string_view(bytes).substr(0, n), head).status, HeadStatus::Incomplete) << n;
  }
}

TEST(ApiHeaders, ListLowerCasesNamesAndTrimsDecodedValues) {
  // The literal is split after \xff because a hex escape takes every hex digit that follows, and
  // "b" is one.
  const std::string bytes = std::string(
      "GET / HTTP/1.1\r\nX-Request-ID:  abc  \r\nX-Bin: a\xff"
      "b\r\n\r\n");
  RequestHead head;
  ASSERT_EQ(parse_request_head(bytes, head).status, HeadStatus::Complete);
  const HeaderList list = header_list(head);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].first, "x-request-id");
  EXPECT_EQ(list[0].second, "abc");
  // The byte 0xFF is not valid UTF-8 and turns into U+FFFD, the bytes EF BF BD, while the header
  // and the rest of its value stay.
  EXPECT_EQ(list[1].second,
            "a\xEF\xBF\xBD"
            "b");
  // The first of two equal names wins. The lookup compares case exactly, so callers must ask in
  // lower case, the form header_list produces.
  const HeaderList repeated = {{"host", "first"}, {"host", "second"}};
  EXPECT_EQ(header_get(repeated, "host"), "first");
  EXPECT_FALSE(header_get(repeated, "Host"));
}

TEST(ApiHeaders, ContentLength) {
  EXPECT_EQ(parse_content_length("0"), 0u);
  // A single leading plus is accepted, but a plus without digits or a second one is not.
  EXPECT_EQ(parse_content_length("+5"), 5u);
  // The largest 64-bit value, 2^64 - 1. The list below holds the next number, which must be
  // refused and not wrap round to 0.
  EXPECT_EQ(parse_content_length("18446744073709551615"), 18446744073709551615ull);
  for (const char* bad : {"", "+", "-5", "-", "++5", "5a", " 5", "0x10", "18446744073709551616", "1.0"}) {
    EXPECT_FALSE(parse_content_length(bad)) << bad;
  }
}

TEST(ApiHeaders, HostRule) {
  // Letter case does not matter and the port is not examined, so even "LocalHost:x" passes.
  for (const char* good :
       {"localhost", "localhost:9989", "LOCALHOST", "127.0.0.1", "127.0.0.1:1", "LocalHost:x", "[127.0.0.1]"}) {
    EXPECT_TRUE(host_is_local(std::string_view(good))) << good;
  }
  for (const char* bad :
       {"", ":9989", "[::1]:9989", "example.com", "localhost.", "127.0.0.2", "localhost.example.com:9989"}) {
    EXPECT_FALSE(host_is_local(std::string_view(bad))) << bad;
  }
  EXPECT_TRUE(host_is_local(std::string_view("[localhost]:1")));
  EXPECT_TRUE(host_is_local(std::string_view("[localhost")));
  // A request without a Host header does not count as local.
  EXPECT_FALSE(host_is_local(std::nullopt));
}

TEST(ApiHeaders, BearerToken) {
  EXPECT_EQ(bearer_token(std::string_view("Bearer abc")), "abc");
  EXPECT_EQ(bearer_token(std::string_view("bearer    abc   ")), "abc");
  EXPECT_EQ(bearer_token(std::string_view("BEARER\tabc")), "abc");
  // The separator may be Unicode whitespace, not just a blank or a tab.
  EXPECT_EQ(bearer_token(std::string_view("Bearer\u3000abc")), "abc");  // ideographic space
  // Only the outer whitespace is trimmed; a blank inside the token belongs to it.
  EXPECT_EQ(bearer_token(std::string_view("Bearer a b")), "a b");
  // Covers a missing token, one that is all blanks and so empty after trimming, a missing
  // separator, and schemes that merely start like Bearer.
  for (const char* bad : {"", "Bearer", "Bearer   ", "Bearerabc", "Basic abc", "Bearer: abc", "Bearerx abc"}) {
    EXPECT_FALSE(bearer_token(std::string_view(bad))) << bad;
  }
  EXPECT_FALSE(bearer_token(std::nullopt));
}

TEST(ApiHeaders, TokensEqualAndRequestIds) {
  EXPECT_TRUE(tokens_equal("abc", "abc"));
  EXPECT_FALSE(tokens_equal("abc", "abd"));
  // A shared prefix is not enough when the lengths differ.
  EXPECT_FALSE(tokens_equal("abc", "abcd"));
  // An id has 1 to 100 characters: 100 pass here, and 101 and none are refused below.
  EXPECT_TRUE(request_id_acceptable(std::string(100, 'a')));
  EXPECT_TRUE(request_id_acceptable("Az09-._"));
  EXPECT_FALSE(request_id_acceptable(std::string(101, 'a')));
  EXPECT_FALSE(request_id_acceptable(""));
  EXPECT_FALSE(request_id_acceptable("a b"));
  EXPECT_FALSE(request_id_acceptable("a/b"));
  // Form feed counts as blank but vertical tab does not, so a body holding one is treated as
  // content.
  EXPECT_TRUE(body_is_blank(" \t\r\n\f"));
  EXPECT_FALSE(body_is_blank(" \v"));
}

// ---------------------------------------------------------------------------------------------
// Query strings and paths

TEST(ApiQuery, Decoding) {
  // On a failed parse this marks the test as failed and gives an empty map, so the error result is
  // never dereferenced.
  auto q = [](std::string_view text) {
    auto r = parse_query(text);
    EXPECT_TRUE(r) << text;
    return r ? *r : QueryMap{};
  };
  // The first value of a repeated key is kept.
  EXPECT_EQ(q("a=1&a=2"), (QueryMap{{"a", "1"}}));
  EXPECT_EQ(q("a&b="), (QueryMap{{"a", ""}, {"b", ""}}));
  EXPECT_EQ(q("=x"), (QueryMap{{"", "x"}}));
  // Only the first equals sign splits the pair.
  EXPECT_EQ(q("a=b=c"), (QueryMap{{"a", "b=c"}}));
  // The plus becomes a blank before the escapes are decoded. In the other order %2B would turn
  // into a plus and then into a blank, giving "a b c".
  EXPECT_EQ(q("q=a+b%2Bc"), (QueryMap{{"q", "a b+c"}}));
  EXPECT_EQ(q("e=%E2%82%AC"), (QueryMap{{"e", "\xE2\x82\xAC"}}));
  // Empty pieces between ampersands are skipped, whereas "=x" above makes an entry with an empty
  // key.
  EXPECT_EQ(q("&&a=1&"), (QueryMap{{"a", "1"}}));
  EXPECT_EQ(q("k%20ey=%41"), (QueryMap{{"k ey", "A"}}));
  EXPECT_EQ(q(""), QueryMap{});
  std::vector<std::string> order;
  // The map goes by key bytes and not by arrival: B is 0x42, a is 0x61, b is 0x62, and the last
  // key begins with 0xC3.
  for (const auto& [k, v] : q("b=1&a=2&B=3&\xC3\xA9=4")) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
  // %C3 and %ff are well-formed escapes, but the bytes they give are not valid UTF-8. One bad pair
  // refuses the whole query, as in "a=1&b=%".
  for (const char* bad : {"a=%C3", "a=%4", "a=%zz", "%=1", "a=1&b=%", "x=%ff"}) {
    auto r = parse_query(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, "BAD_REQUEST");
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, "쿼리 문자열 인코딩이 잘못됐어요.");
  }
}

TEST(ApiPath, Segments) {
  // Doubled and trailing slashes leave no empty segments.
  EXPECT_EQ(path_segments("/v1//scenes/"), (std::vector<std::string>{"v1", "scenes"}));
  EXPECT_EQ(path_segments("/v1/scenes/My%20Scene"), (std::vector<std::string>{"v1", "scenes", "My Scene"}));
  // In a path the plus stays a plus, unlike in a query.
  EXPECT_EQ(path_segments("/a+b"), (std::vector<std::string>{"a+b"}));
  // The path is split before it is decoded, so an escaped slash becomes part of a segment and does
  // not separate two.
  EXPECT_EQ(path_segments("/%2F/x"), (std::vector<std::string>{"/", "x"}));
  EXPECT_EQ(path_segments("/"), std::vector<std::string>{});
  EXPECT_EQ(path_segments(""), std::vector<std::string>{});
  EXPECT_FALSE(path_segments("/v1/%zz"));
  EXPECT_FALSE(path_segments("/v1/%C3"));
  // The walk stops at the first bad segment and records it.
  PathSegments walk("/a/%/b");
  EXPECT_EQ(walk.next(), "a");
  EXPECT_FALSE(walk.next());
  EXPECT_TRUE(walk.failed());
  // Asking again after the failure still gives nothing, so "b" is never handed out.
  EXPECT_FALSE(walk.next());
}

TEST(ApiPath, PercentDecode) {
  EXPECT_EQ(percent_decode("a%2fb%2F"), "a/b/");
  EXPECT_EQ(percent_decode("+"), "+");
  // Built by count, because a literal "\0" would compare as an empty string.
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
  EXPECT_FALSE(percent_decode("%"));
  EXPECT_FALSE(percent_decode("%a"));
  EXPECT_FALSE(percent_decode("%g0"));
  // A raw byte that is not UTF-8 is refused even though the text holds no escape.
  EXPECT_FALSE(percent_decode("\xff"));
}

// ---------------------------------------------------------------------------------------------
// Errors, envelopes, responses

TEST(ApiErrors, CodesCarryTheirStatus) {
  EXPECT_EQ(ApiError(ApiErrorCode::NoSceneOpen, "x").code, "NO_SCENE_OPEN");
  EXPECT_EQ(ApiError(ApiErrorCode::NoSceneOpen, "x").status, 409);
  EXPECT_EQ(ApiError(ApiErrorCode::HeadersTooLarge, "x").status, 431);
  EXPECT_EQ(ApiError(ApiErrorCode::TooManyStreams, "x").status, 429);
  EXPECT_EQ(ApiError(ApiErrorCode::Busy, "x").status, 409);
  EXPECT_EQ(ApiError::server_busy().status, 503);
  // The same code text as Busy above but with status 503 instead of 409, so a client needs the
  // status to tell the two apart.
  EXPECT_EQ(ApiError::server_busy().code, "BUSY");
  EXPECT_EQ(api_error_code_name(ApiErrorCode::BrowserOriginForbidden), "BROWSER_ORIGIN_FORBIDDEN");
  // 0 is no HTTP status, so this code has none that a response could carry.
  EXPECT_EQ(api_error_code_status(ApiErrorCode::ApiUnavailable), 0);
  EXPECT_EQ(api_error_timeout().message, "본문을 다 받기 전에 시간이 지났어요.");
  EXPECT_EQ(api_error_timeout().status, 408);
  EXPECT_EQ(api_error_export_failed().code, "EXPORT_FAILED");
  EXPECT_EQ(api_error_busy("재생 중에는 녹화할 수 없어요. 재생을 먼저 멈춰 주세요.").status, 409);
  EXPECT_EQ(api_error_internal("/x/settings.json: denied").message, "/x/settings.json: denied");
  EXPECT_EQ(api_error_internal("x").status, 500);
}

TEST(ApiEnvelope, Shapes) {
  // Read before the envelope is built, which makes it a lower bound for ts; the exact time cannot
  // be known.
  const std::uint64_t before = api_unix_millis_now();
  const Value ok = api_ok_envelope(Value());
  std::string text = json::to_compact(ok);
  // 27 characters reach just past the "ts" key and leave out its changing value.
  EXPECT_EQ(text.substr(0, 27), R"({"ok":true,"data":null,"ts")");
  const std::uint64_t* ts = ok.if_object()->find("ts")->if_uint();
  // Stops the test here if ts is not an unsigned number, before the next check dereferences it.
  ASSERT_TRUE(ts);
  EXPECT_GE(*ts, before);

  const Value plain = api_error_envelope(ApiError(ApiErrorCode::NotFound, "/x 경로는 없어요."));
  text = json::to_compact(plain);
  // Cuts the text before ts so that the rest can be compared exactly.
  EXPECT_EQ(text.substr(0, text.find(",\"ts\"")),
            R"({"ok":false,"error":{"code":"NOT_FOUND","message":"/x 경로는 없어요."})");
  // Details set to null are written as "details":null, while an error without details, as above,
  // has no such key.
  const Value null_details = api_error_envelope(api_error_set_details(ApiError(ApiErrorCode::Internal, "m"), Value()));
  text = json::to_compact(null_details);
  EXPECT_EQ(text.substr(0, text.find(",\"ts\"")),
            R"({"ok":false,"error":{"code":"INTERNAL","message":"m","details":null})");
}

// The bytes a writer puts on a connection, read from the other end of a socket pair.
class WrittenBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    // A failed assertion in SetUp skips the test body, so the descriptors are never used unset.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    writer_ = platform::TcpStream(fds[0]);
    reader_ = platform::TcpStream(fds[1]);
  }
  // Closes the writer first, since otherwise the loop would wait for more bytes after the last
  // one. Call it once, after all writing is done. Both ends run on one thread, so what a test
  // writes has to fit into the socket's buffer.
  std::string written() {
    writer_.close();
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = reader_.read(buf);
      // A read of 0 bytes is the end of the stream. An error also ends the loop, and what came
      // before it is returned.
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }
  platform::TcpStream writer_;
  platform::TcpStream reader_;
};

TEST_F(WrittenBytes, ResponseHeadInOrder) {
  const ExtraHeader extra[] = {{"Allow", "GET, PUT"}};
  // Only the head is written: the length 12 is announced, but no body follows. Extra headers come
  // after the fixed ones.
  ASSERT_TRUE(write_http_response(writer_, 405, "application/json; charset=utf-8", 12, "req-7", extra));
  EXPECT_EQ(written(),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json; charset=utf-8\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\nX-Request-Id: req-7\r\nContent-Length: 12\r\n"
            "Allow: GET, PUT\r\n\r\n");
}

TEST_F(WrittenBytes, StatusWithoutPhraseAndNoLength) {
  // 418 has no phrase here, yet the blank after the number stays, as the status line requires.
  // Without a length there is no Content-Length header, and the closing of the connection marks
  // the end of the body.
  ASSERT_TRUE(write_http_response(writer_, 418, "text/event-stream; charset=utf-8", std::nullopt, "-", {}));
  EXPECT_EQ(written(),
            "HTTP/1.1 418 \r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-store\r\n"
            "Connection: close\r\nX-Request-Id: -\r\n\r\n");
}

TEST_F(WrittenBytes, ErrorAnswerIsAWholeJsonResponse) {
  const ExtraHeader extra[] = {{"WWW-Authenticate", "Bearer"}};
  EXPECT_EQ(api_send_error("r1", writer_, ApiError::server_busy(), extra), 503);
  const auto r = testing::parse_response(written());
  EXPECT_EQ(r.status_line, "HTTP/1.1 503 Service Unavailable");
  // The length has to count bytes, not characters: the Korean message takes three bytes in UTF-8
  // for each syllable.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.headers.back().first, "WWW-Authenticate");
  EXPECT_EQ(r.code(), "BUSY");
  EXPECT_EQ(r.message(), "동시 요청이 너무 많아요. 잠시 뒤 다시 해 주세요.");
}

TEST_F(WrittenBytes, SendErrorReportsItsStatusWhenTheWriteFails) {
  // With the other end closed the write fails. It has to come back as an error and not as SIGPIPE,
  // which by default would end the test program.
  reader_.close();
  EXPECT_EQ(api_send_error("r", writer_, ApiError(ApiErrorCode::NotFound, "x"), {}), 404);
}

}  // namespace
}  // namespace plimo::app::api

// The outgoing HTTPS client against a real TLS server on 127.0.0.1 (Python's http.server with a
// certificate of a test authority that only PLIMO_CA_FILE makes trusted).
#include "plimo/app/services/net/http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "plimo/testsupport/loopback.hpp"
#include "support/https_peer.hpp"

using namespace plimo;
using namespace plimo::app;
using plimo::apptest::HttpsPeer;

namespace {

TEST(HttpSplitUrl, AddressesAsTheExchangeReadsThem) {
  struct Case {
    std::string url;
    bool ok;
    bool secure;
    std::string host;
    std::uint16_t port;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"https://host", true, true, "host", 443, "/"},
      {"http://host/a/b?c=d#e", true, false, "host", 80, "/a/b?c=d#e"},
      {"https://host:+443/a", true, true, "host", 443, "/a"},
      {"https://host:0/", true, true, "host", 0, "/"},
      {"https://host:65535", true, true, "host", 65535, "/"},
      {"https://[::1]:8443/x", true, true, "[::1]", 8443, "/x"},
      {"HTTPS://host/", false, false, "", 0, ""},
      {"ftp://host/", false, false, "", 0, ""},
      {"http://host:8080?x=1", false, false, "", 0, ""},
      {"https://host:/a", false, false, "", 0, ""},
      {"https://host:+/a", false, false, "", 0, ""},
      {"https://host:-1/a", false, false, "", 0, ""},
      {"https://host:65536/", false, false, "", 0, ""},
      {"https://host:99999999999999999999/", false, false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto t = http_split_url(c.url);
    // The fatal form is needed: on a mismatch the test ends here, before t is dereferenced without
    // a value.
    ASSERT_EQ(t.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(t->secure, c.secure) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->path, c.path) << c.url;
  }
  EXPECT_EQ(http_split_url("HTTPS://host/").error(), "주소가 http(s)로 시작하지 않아요: HTTPS://host/");
  EXPECT_EQ(http_split_url("http://host:8080?x=1").error(), "포트가 이상해요: http://host:8080?x=1");
  // The same failures come out of the request itself, before anything is sent.
  EXPECT_EQ(http_request("GET", "https://host:+/a", {}, std::nullopt, 1).error(), "포트가 이상해요: https://host:+/a");
}

TEST(HttpHeaders, ParsedInOrderTrimmedAndLowerCased) {
  // The status line and the line without a colon yield no entry. The bytes around Name and after v
  // are UTF-8 encoded wide and no-break spaces, so trimming has to cover more than ASCII blanks.
  const auto h = http_parse_headers(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A:   b  \r\nSet-Cookie: a=1\r\n"
      "Set-Cookie: b=2\r\nno colon here\r\n\xE3\x80\x80Name\xE3\x80\x80: v\xC2\xA0\r\n\r\n");
  // The whole list is compared, so order counts, and the two Set-Cookie lines must stay two
  // entries and not be merged or overwritten.
  const HttpHeaders want = {
      {"content-type", "text/plain"}, {"x-a", "b"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"name", "v"}};
  EXPECT_EQ(h, want);
  // A bare newline also ends a line, and a reply with only a status line gives an empty list.
  EXPECT_TRUE(http_parse_headers("HTTP/1.1 204 No Content\n").empty());
}

TEST(HttpErrors, TextsForTheUser) {
  // The step name passed first shows up only when the curl code has no text of its own. Codes 28,
  // 6, 7 and 60 replace it entirely, while 52 falls back to the step followed by the failure word
  // and the code. The peer tests below expect these same strings.
  EXPECT_EQ(http_error_message("응답 받기", 28), "시간 안에 응답이 없어요 (curl 28)");
  EXPECT_EQ(http_error_message("연결", 6), "서버 주소를 찾지 못했어요 (curl 6)");
  EXPECT_EQ(http_error_message("연결", 7), "서버에 연결하지 못했어요 (curl 7)");
  EXPECT_EQ(http_error_message("연결", 60), "보안 연결(TLS)에 실패했어요. PC 시계가 맞는지 확인해 주세요 (curl 60)");
  EXPECT_EQ(http_error_message("요청 보내기", 52), "요청 보내기 실패 (curl 52)");
}

TEST(HttpPlain, OnlyToThisComputer) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.9.8.7", "[::1]"}) {
    EXPECT_TRUE(http_host_is_loopback(host)) << host;
  }
  // These are near misses: a name that merely begins with localhost, an IPv6 address one off, and
  // 127.0.0, which has three parts instead of four.
  for (const char* host : {"128.0.0.1", "10.0.0.1", "example.com", "localhost.example.com", "[::2]", "127.0.0"}) {
    EXPECT_FALSE(http_host_is_loopback(host)) << host;
  }
  // Refused before any connection, whatever the server would say.
  for (const char* url : {"http://10.0.0.1/x", "http://example.com/feed.json", "http://[::2]:80/"}) {
    auto r = http_request("POST", url, {{"Authorization", "Bearer secret"}}, std::string("{}"), 1);
    ASSERT_FALSE(r) << url;
    // The message repeats the URL and nothing from the headers, so the bearer value cannot reach
    // whoever reads the error.
    EXPECT_EQ(r.error(), std::string("암호화되지 않은 http 주소는 이 컴퓨터(localhost)에만 쓸 수 있어요: ") + url);
    EXPECT_EQ(r.error().find("secret"), std::string::npos);
  }
}

TEST(HttpPlain, LoopbackOnlyKeepsEveryRequestHome) {
  // While this object is alive, https is held to this computer too; without it only plain http is.
  // The refusal is an error that names the URL, so none of the three addresses is contacted.
  testsupport::LoopbackOnly loopback;
  for (const char* url : {"https://example.com/latest.json", "https://10.1.2.3:8443/", "https://[::2]:443/"}) {
    auto r = http_request("GET", url, {}, std::nullopt, 1);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), std::string("PLIMO_LOOPBACK_ONLY=1이라 이 컴퓨터 밖으로는 요청하지 않아요: ") + url);
  }
}

// Common ground for the tests that need a server. gtest builds a new fixture for each test, so
// both settings are in place before the body runs and are torn down after it, once the test's own
// peers are gone.
class HttpPeerTest : public ::testing::Test {
 protected:
  testsupport::LoopbackOnly loopback_;
  // The first use of test_ca() creates the certificates. The pointer stays good because the TestCa
  // it points into is a static that lives until the program ends.
  testsupport::ScopedEnv ca_{kHttpCaFileEnv, apptest::test_ca().ca.c_str()};
};

// A 404 or 500 is a successful result with a status and body; the error side is left for exchanges
// that brought no complete answer.
TEST_F(HttpPeerTest, AnyStatusIsAnAnswer) {
  HttpsPeer peer;
  PLIMO_REQUIRE_PEER(peer);
  peer.set_rules(R"([{"path": "/missing", "status": 404, "body": "nope"},
                     {"path": "/boom", "status": 500, "body": "{\"x\":1}"}])");
  auto r =
      http_request("GET", peer.url("/missing"), {{"Accept", "a"}, {"X-Test", "1"}, {"accept", "b"}}, std::nullopt, 10);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "nope");
  auto boom = http_request("GET", peer.url("/boom"), {}, std::nullopt, 10);
  ASSERT_TRUE(boom) << boom.error();
  EXPECT_EQ(boom->status, 500);
  EXPECT_EQ(boom->body, "{\"x\":1}");

  const auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("User-Agent"), "Plimo-Dozedide/1.2.6");
  // A later header of the same name replaces the earlier one.
  EXPECT_EQ(reqs[0].header("Accept"), "b");
  EXPECT_EQ(reqs[0].header("X-Test"), "1");
  int accepts = 0;
  // PeerRequest::header returns just the first match, so a second Accept in the other spelling
  // could go unnoticed. Counting both spellings in the raw list proves that a single one was sent.
  for (const auto& [k, v] : reqs[0].headers) accepts += (k == "Accept" || k == "accept") ? 1 : 0;
  EXPECT_EQ(accepts, 1);
}

TEST_F(HttpPeerTest, ResponseHeadersAndBodyText) {
  HttpsPeer peer;
  PLIMO_REQUIRE_PEER(peer);
  peer.set_rules(R"([{"path": "/h", "headers": [["Content-Type", "text/plain"], ["X-A", "  b "],
                       ["Set-Cookie", "a=1"], ["Set-Cookie", "b=2"]], "body": "ok"},
                     {"path": "/bytes", "body_hex": "61ff62c3"}])");
  auto r = http_request("GET", peer.url("/h"), {}, std::nullopt, 10);
  ASSERT_TRUE(r) << r.error();
  // Collects every value of a name in arrival order, so repeated headers can be checked. The
  // comparison is exact, which also proves that names arrive in lower case.
  auto find = [&](std::string_view name) {
    std::vector<std::string> values;
    for (const auto& [k, v] : r->headers) {
      if (k == name) values.push_back(v);
    }
    return values;
  };
  EXPECT_EQ(find("content-type"), std::vector<std::string>{"text/plain"});
  EXPECT_EQ(find("x-a"), std::vector<std::string>{"b"});
  EXPECT_EQ(find("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  auto bytes = http_request("GET", peer.url("/bytes"), {}, std::nullopt, 10);
  ASSERT_TRUE(bytes) << bytes.error();
  // The bytes 61 ff 62 c3 are not valid UTF-8: ff can never occur, and c3 starts a pair that never
  // ends. Each is replaced by U+FFFD, three bytes long, so four bytes become eight. The literal is
  // split because b is a hex digit and would otherwise be read as part of the escape before it.
  EXPECT_EQ(bytes->body,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST_F(HttpPeerTest, BodiesGoOutWithTheirMethod) {
  HttpsPeer peer;
  PLIMO_REQUIRE_PEER(peer);
  peer.set_rules(R"([{"path": "/u", "status": 201, "body": "made"}])");
  for (const char* method : {"POST", "PUT", "PATCH"}) {
    auto r = http_request(method, peer.url("/u"), {{"Content-Type", "application/json"}}, std::string("{\"a\":1}"), 10);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 201);
  }
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[2].method, "PATCH");
  for (const auto& q : reqs) EXPECT_EQ(q.body, "{\"a\":1}");
  // With an Expect header the client would wait for an interim reply before it sends the body, so
  // the POST must go out without one.
  EXPECT_FALSE(reqs[0].header("Expect"));
}

TEST_F(HttpPeerTest, BodyLimit) {
  HttpsPeer peer;
  PLIMO_REQUIRE_PEER(peer);
  // The limit is inclusive. 4194304 times 4 bytes is 16777216, exactly kHttpMaxBody, and passes;
  // 4400000 times 4 is 17600000 and fails, as does the 128 MiB body. A body that is too big gives
  // an error, not a shortened text.
  peer.set_rules(R"([{"path": "/exact", "repeat": ["abcd", 4194304]},
                     {"path": "/over", "repeat": ["abcd", 4400000]},
                     {"path": "/huge", "repeat": ["abcd", 33554432]}])");
  auto exact = http_request("GET", peer.url("/exact"), {}, std::nullopt, 30);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body.size(), kHttpMaxBody);
  for (const char* path : {"/over", "/huge"}) {
    auto over = http_request("GET", peer.url(path), {}, std::nullopt, 30);
    ASSERT_FALSE(over) << path;
    EXPECT_EQ(over.error(), "응답이 너무 커요");
  }
}

TEST_F(HttpPeerTest, BrokenAnswersAreFailures) {
  HttpsPeer peer;
  PLIMO_REQUIRE_PEER(peer);
  // Three ways to break off, told apart by step and code. The slow answer takes 6 seconds against
  // a limit of 1 and ends in the timeout text. The cut one fails while the body is read, because
  // fewer bytes arrive than were announced. The hang-up fails earlier, while waiting for a reply
  // that never starts.
  peer.set_rules(R"([{"path": "/slow", "delay": 6, "body": "late"},
                     {"path": "/cut", "body": "12345", "truncate": 100},
                     {"path": "/hangup", "close": true}])");
  auto slow = http_request("GET", peer.url("/slow"), {}, std::nullopt, 1);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "시간 안에 응답이 없어요 (curl 28)");
  auto cut = http_request("GET", peer.url("/cut"), {}, std::nullopt, 10);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "본문 읽기 실패 (curl 18)");
  auto hangup = http_request("GET", peer.url("/hangup"), {}, std::nullopt, 10);
  ASSERT_FALSE(hangup);
  EXPECT_EQ(hangup.error(), "응답 받기 실패 (curl 52)");
}

TEST_F(HttpPeerTest, RefusedConnection) {
  // No peer is started here, so nothing in this test listens on the port and the connection itself
  // is turned down.
  const std::uint16_t port = testsupport::free_port();
  auto r = http_request("GET", "https://127.0.0.1:" + std::to_string(port) + "/", {}, std::nullopt, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "서버에 연결하지 못했어요 (curl 7)");
}

TEST_F(HttpPeerTest, CertificatesAreChecked) {
  const std::string tls_failed = "보안 연결(TLS)에 실패했어요. PC 시계가 맞는지 확인해 주세요 (curl 60)";
  HttpsPeer::Options o;
  // This peer serves a certificate signed by the second authority, while ca_ names only the first.
  o.untrusted = true;
  HttpsPeer stranger(o);
  PLIMO_REQUIRE_PEER(stranger);
  stranger.set_rules(R"([{"path": "/", "body": "hello"}])");
  auto r = http_request("GET", stranger.url("/"), {{"Authorization", "Bearer t"}}, std::nullopt, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), tls_failed);
  // The handshake fails before any HTTP is sent, so the peer logs nothing and the Authorization
  // header never leaves the client.
  EXPECT_TRUE(stranger.requests().empty());

  // The trusted peer too, once its authority is no longer named.
  HttpsPeer peer;
  PLIMO_REQUIRE_PEER(peer);
  testsupport::ScopedEnv no_ca(kHttpCaFileEnv, nullptr);
  auto untrusted = http_request("GET", peer.url("/"), {}, std::nullopt, 10);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), tls_failed);
}

TEST_F(HttpPeerTest, PlainHttpOnLoopbackWorks) {
  HttpsPeer::Options o;
  o.tls = false;
  HttpsPeer peer(o);
  PLIMO_REQUIRE_PEER(peer);
  peer.set_rules(R"([{"path": "/p", "body": "plain"}])");
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto r = http_request("GET", peer.url_on(host, "/p"), {}, std::nullopt, 10);
    ASSERT_TRUE(r) << host << ": " << r.error();
    EXPECT_EQ(r->body, "plain");
  }
  // Shows that the plus sign accepted by http_split_url also works in a real request, not just in
  // parsing.
  auto plus = http_request("GET", "http://127.0.0.1:+" + std::to_string(peer.port()) + "/p", {}, std::nullopt, 10);
  ASSERT_TRUE(plus) << plus.error();
}

TEST_F(HttpPeerTest, RedirectsKeepCredentialsAtHome) {
  HttpsPeer peer;
  PLIMO_REQUIRE_PEER(peer);
  HttpsPeer::Options plain_o;
  plain_o.tls = false;
  HttpsPeer plain(plain_o);
  PLIMO_REQUIRE_PEER(plain);
  const std::string other_host = peer.url_on("localhost", "/target");
  // The raw string is cut open in two places to insert addresses that are known only after the
  // peers have picked their ports.
  const std::string rules = R"([{"path": "/same", "status": 302, "headers": [["Location", "/target"]]},
      {"path": "/away", "status": 301, "headers": [["Location", ")" +
                            other_host + R"("]]},
      {"path": "/see-other", "status": 303, "headers": [["Location", "/target"]]},
      {"path": "/keep", "status": 307, "headers": [["Location", "/target"]]},
      {"path": "/down", "status": 302, "headers": [["Location", ")" +
                            plain.url("/target") + R"("]]},
      {"path": "/loop", "status": 302, "headers": [["Location", "/loop"]]},
      {"path": "/outside", "status": 302, "headers": [["Location", "https://example.com/x"]]},
      {"path": "/target", "body": "arrived"}])";
  peer.set_rules(rules);
  const HttpHeaders creds = {{"Authorization", "Bearer access-token-1"},
                             {"apikey", "publishable-key"},
                             {"Accept", "application/json"},
                             {"Content-Type", "application/json"}};

  auto same = http_request("GET", peer.url("/same"), creds, std::nullopt, 10);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->body, "arrived");
  auto away = http_request("GET", peer.url("/away"), creds, std::nullopt, 10);
  ASSERT_TRUE(away) << away.error();
  EXPECT_EQ(away->body, "arrived");
  auto reqs = peer.requests();
  // Each redirected call logs two requests: 0 and 2 are the first legs, 1 and 3 the arrivals at
  // /target. On the same host the credentials go along; on the other one Authorization and apikey
  // are dropped while Accept stays.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].path, "/target");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer access-token-1");
  EXPECT_EQ(reqs[1].header("apikey"), "publishable-key");
  EXPECT_EQ(reqs[3].path, "/target");
  EXPECT_EQ(reqs[3].header("Host"), "localhost:" + std::to_string(peer.port()));
  EXPECT_FALSE(reqs[3].header("Authorization"));
  EXPECT_FALSE(reqs[3].header("apikey"));
  EXPECT_EQ(reqs[3].header("Accept"), "application/json");

  // 303 turns a POST into a GET without its body; 307 keeps both.
  ASSERT_TRUE(http_request("POST", peer.url("/see-other"), creds, std::string("{\"p\":1}"), 10));
  ASSERT_TRUE(http_request("POST", peer.url("/keep"), creds, std::string("{\"p\":2}"), 10));
  reqs = peer.requests();
  // The log keeps growing, so the POSTs add entries 4 to 7, and 5 and 7 are the second legs.
  ASSERT_EQ(reqs.size(), 8u);
  EXPECT_EQ(reqs[5].method, "GET");
  EXPECT_EQ(reqs[5].body, "");
  EXPECT_EQ(reqs[7].method, "POST");
  EXPECT_EQ(reqs[7].body, "{\"p\":2}");

  // From https down to http is not followed: the redirect is the answer.
  auto down = http_request("GET", peer.url("/down"), creds, std::nullopt, 10);
  ASSERT_TRUE(down) << down.error();
  EXPECT_EQ(down->status, 302);
  EXPECT_TRUE(plain.requests().empty());

  // With loopback_ in force, a redirect leading off this computer comes back as the 302 itself,
  // whereas asking for such an address directly is an error.
  auto outside = http_request("GET", peer.url("/outside"), {}, std::nullopt, 10);
  ASSERT_TRUE(outside) << outside.error();
  EXPECT_EQ(outside->status, 302);

  // A redirect to itself ends at the client's redirect limit, which curl reports as 47, so this
  // one is an error and not a 302.
  auto loop = http_request("GET", peer.url("/loop"), {}, std::nullopt, 10);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), "응답 받기 실패 (curl 47)");
}

TEST_F(HttpPeerTest, ManyCallsAtOnce) {
  HttpsPeer peer;
  PLIMO_REQUIRE_PEER(peer);
  peer.set_rules(R"([{"path": "/c", "body": "same"}])");
  // Ints and not bools, since vector<bool> packs its elements into shared bits and the threads
  // would then race when writing their own slots.
  std::vector<int> ok(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < ok.size(); ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. A slot
    // becomes 1 only after all five answers were right; any failure returns early and leaves 0.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto r = http_request("GET", peer.url("/c"), {}, std::nullopt, 20);
        if (!r || r->body != "same") return;
      }
      ok[t] = 1;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, std::vector<int>(4, 1));
  // Four threads with five calls each make 20 log entries, so no request was lost or sent twice.
  EXPECT_EQ(peer.requests().size(), 20u);
}

}  // namespace

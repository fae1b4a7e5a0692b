// The command-line client's calls, its printing of error envelopes and its event-stream readers,
// against loopback servers that answer with fixed bytes.
#include "plimo/app/cli/cli_client.hpp"

#include <gtest/gtest.h>

#include "plimo/app/cli/cli_format.hpp"
#include "plimo/app/testsupport/test_json.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/testsupport/foreign_server.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "support/canned_server.hpp"
#include "support/std_capture.hpp"

using namespace plimo;
using namespace plimo::app;
using plimo::app::test::CannedServer;
using plimo::app::test::parsed;
using plimo::app::test::StdCapture;

namespace {

// The token is given literally rather than through a file. That choice matters twice in the tests:
// requests carry "Bearer secret", and an UNAUTHORIZED error is followed by the hint about --token
// and PLIMO_API_TOKEN instead of a file path.
ApiClientConfig literal_config(std::uint16_t port, bool json_mode = false) {
  ApiClientConfig c;
  c.port = port;
  c.token = api::token_source::Given{"secret"};
  c.json = json_mode;
  return c;
}

// Content-Length comes from body.size(), which counts bytes, so the Korean texts in the bodies are
// announced with their encoded length and not their number of characters.
std::string http(std::string_view status, std::string_view body, std::string_view type = "application/json") {
  std::string r = "HTTP/1.1 ";
  r += status;
  r += "\r\nContent-Type: ";
  r += type;
  r += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  r += body;
  return r;
}

// The reply has no Content-Length, so the end of the connection is the only end of the stream. The
// readers report that end with kClosed.
std::string sse(std::string_view events, std::string_view status = "200 OK") {
  std::string r = "HTTP/1.1 ";
  r += status;
  r += "\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n";
  r += events;
  return r;
}

// Holds the exit status and both output streams of one command, so that a test can check that text
// went to the right stream and that the other one stayed empty.
struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
};

template <class F>
Outcome capture(F&& f) {
  // The capture has to exist before f runs, otherwise the command's output would go to the real
  // streams and both strings would come back empty.
  StdCapture cap;
  Outcome r;
  // cli_exit_status turns the result into the process status. In these tests that is 0 for
  // success, 1 when something answered but the call failed, and 2 when no usable instance was
  // reached.
  r.status = cli_exit_status(f());
  r.out = cap.out();
  r.err = cap.err();
  return r;
}

// Drops the JSON value, so that the result of cli_call_data has the type cli_exit_status takes in
// capture. The failure is passed on whole, which keeps the difference between status 1 and status
// 2.
CliResult as_status(const base::Result<json::Value, CliFailure>& r) {
  if (!r) return base::unexpected(r.error());
  return base::Ok{};
}

// Expected on standard error whenever a stream that was accepted ends without an error event. It
// comes with status 0, so it is a notice and not a failure.
constexpr std::string_view kClosed = "앱이 이벤트 스트림을 닫았어요.\n";

}  // namespace

// Only the boolean true in "ok" makes a success: "yes", 1, a missing member and a value that is no
// object all fail. A code or message that is not a string gives way to the generic text and ERROR.
// Details follow as one line of compact JSON unless they are null. For UNAUTHORIZED the token hint
// takes the place of the details, so {"x":1} is not printed; the lower-case code gets no hint and
// keeps its [1].
TEST(CliPrintError, EnvelopesAndTheirTexts) {
  // No server is started here. The port only fills the configuration, because cli_print_error
  // works on an answer that has already been parsed.
  const ApiClientConfig literal = literal_config(9989);
  ApiClientConfig file = literal;
  file.token = api::token_source::File{"/data/agent-api.token"};
  struct Case {
    const char* answer;
    const ApiClientConfig* config;
    // The text "null" and nullopt are different expectations: {"ok":true} without data succeeds
    // with a JSON null, while nullopt stands for a failed result.
    std::optional<const char*> data;  // the value given back, or a failure
    const char* err;
  } cases[] = {
      {R"({"ok":true,"data":{"a":[1]},"error":7})", &literal, R"({"a":[1]})", ""},
      {R"({"ok":true})", &literal, "null", ""},
      {R"({"ok":"yes","data":1})", &literal, std::nullopt, "알 수 없는 오류예요. (ERROR)\n"},
      {R"({"ok":1})", &literal, std::nullopt, "알 수 없는 오류예요. (ERROR)\n"},
      {R"({"data":1})", &literal, std::nullopt, "알 수 없는 오류예요. (ERROR)\n"},
      {R"([true])", &literal, std::nullopt, "알 수 없는 오류예요. (ERROR)\n"},
      {R"(null)", &literal, std::nullopt, "알 수 없는 오류예요. (ERROR)\n"},
      {R"({"ok":false,"error":{"code":"SCENE_NOT_FOUND","message":"씬이 없어요: x","details":{"name":"x"}}})", &literal,
       std::nullopt, "씬이 없어요: x (SCENE_NOT_FOUND)\n{\"name\":\"x\"}\n"},
      {R"({"ok":false,"error":{"code":"BAD","message":"m","details":null}})", &literal, std::nullopt, "m (BAD)\n"},
      {R"({"ok":false,"error":{"code":5,"message":["m"],"details":"d"}})", &literal, std::nullopt,
       "알 수 없는 오류예요. (ERROR)\n\"d\"\n"},
      {R"({"ok":false,"error":"oops"})", &literal, std::nullopt, "알 수 없는 오류예요. (ERROR)\n"},
      {R"({"ok":false,"error":{"code":"UNAUTHORIZED","message":"토큰이 맞지 않아요.","details":{"x":1}}})", &literal,
       std::nullopt, "토큰이 맞지 않아요. (UNAUTHORIZED)\n--token 또는 PLIMO_API_TOKEN으로 준 토큰을 확인해 주세요.\n"},
      {R"({"ok":false,"error":{"code":"UNAUTHORIZED","message":"토큰이 맞지 않아요."}})", &file, std::nullopt,
       "토큰이 맞지 않아요. (UNAUTHORIZED)\n토큰 파일: /data/agent-api.token (--data-dir나 PLIMO_API_TOKEN_FILE로 바꿀 "
       "수 있어요)\n"},
      {R"({"ok":false,"error":{"code":"unauthorized","message":"m","details":[1]}})", &literal, std::nullopt,
       "m (unauthorized)\n[1]\n"},
  };
  for (const Case& c : cases) {
    StdCapture cap;
    auto r = cli_print_error(*c.config, parsed(c.answer));
    // Standard output stays empty even for a success, because the data is handed back to the
    // caller and not printed.
    EXPECT_EQ(cap.out(), "") << c.answer;
    EXPECT_EQ(cap.err(), c.err) << c.answer;
    if (c.data) {
      ASSERT_TRUE(r) << c.answer;
      EXPECT_EQ(json::to_compact(*r), *c.data) << c.answer;
    } else {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error().status, 1) << c.answer;
    }
  }
}

// In JSON mode the function leaves both streams alone, even for UNAUTHORIZED, which would bring a
// token hint in text mode. The caller learns of the failure from the result alone.
TEST(CliPrintError, JsonModePrintsNothingMore) {
  const ApiClientConfig config = literal_config(9989, true);
  for (const char* answer : {R"({"ok":false,"error":{"code":"UNAUTHORIZED","message":"m"}})", R"({"ok":"yes"})",
                             R"({"ok":true,"data":3})"}) {
    StdCapture cap;
    auto r = cli_print_error(config, parsed(answer));
    EXPECT_EQ(cap.out(), "") << answer;
    EXPECT_EQ(cap.err(), "") << answer;
    // The expected result is read from the answer's own text: only the third answer contains
    // "true", so only that one must succeed. An answer added here with "true" anywhere else in it
    // would upset this check.
    EXPECT_EQ(static_cast<bool>(r), std::string_view(answer).find("true") != std::string_view::npos) << answer;
  }
}

// One server gives the same 409 answer to three requests, and its recorded request heads are
// checked at the end. The order of the calls therefore fixes the indexes into heads.
TEST(CliCall, AnswersWhateverTheirStatus) {
  const std::string envelope = R"({"ok":false,"error":{"code":"BUSY","message":"바빠요","details":{"n":"가"}}})";
  CannedServer server(http("409 Conflict", envelope));
  ASSERT_NE(server.port(), 0);

  // cli_call gives the envelope back unchanged; the HTTP status plays no part.
  {
    StdCapture cap;
    auto r = cli_call(literal_config(server.port()), "POST", "/v1/x", {{"a", "b c"}}, json::Value(json::Object{}), 30);
    ASSERT_TRUE(r);
    // The comparison is on text, so it also needs the members to keep their order through parsing
    // and writing, and the envelope above to be written without spaces.
    EXPECT_EQ(json::to_compact(*r), envelope);
    EXPECT_EQ(cap.err(), "");
  }
  // Text mode: the error on standard error.
  Outcome text = capture(
      [&] { return as_status(cli_call_data(literal_config(server.port()), "GET", "/v1/y", {}, std::nullopt, 30)); });
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "바빠요 (BUSY)\n{\"n\":\"가\"}\n");
  // JSON mode: the indented envelope on standard output, nothing on standard error.
  Outcome js = capture([&] {
    return as_status(cli_call_data(literal_config(server.port(), true), "GET", "/v1/y", {}, std::nullopt, 30));
  });
  // The status is 1 as in text mode. Only the place and the form of the error change with the
  // mode.
  EXPECT_EQ(js.status, 1);
  EXPECT_EQ(
      js.out,
      "{\n  \"ok\": false,\n  \"error\": {\n    \"code\": \"BUSY\",\n    \"message\": \"바빠요\",\n    \"details\": "
      "{\n      \"n\": \"가\"\n    }\n  }\n}\n");
  EXPECT_EQ(js.err, "");

  const auto heads = server.heads();
  ASSERT_EQ(heads.size(), 3u);
  // The request line is everything before the first CRLF. The space in the query value must be
  // sent as %20, not as a plus sign.
  EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), "POST /v1/x?a=b%20c HTTP/1.1");
  EXPECT_NE(heads[0].find("Authorization: Bearer secret"), std::string::npos);
  // With an empty parameter list the path has no question mark after it.
  EXPECT_EQ(heads[1].substr(0, heads[1].find("\r\n")), "GET /v1/y HTTP/1.1");
}

// The status tells two kinds of failure apart. It is 2 when no answer came, either because the
// connection failed or because the wait ran out, and 1 when bytes did come back but could not be
// used.
TEST(CliCall, TransportFailuresAndTheirStatus) {
  // Nobody listens: unreachable, also in JSON mode, and the message on standard error.
  const std::uint16_t closed = testsupport::free_port();
  for (bool json_mode : {false, true}) {
    Outcome r = capture([&] {
      return as_status(cli_call_data(literal_config(closed, json_mode), "GET", "/health", {}, std::nullopt, 30));
    });
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 only matches at the start, so this is a prefix test. The text between
    // the parentheses is left unchecked, and the fixed sentence after it is looked for separately.
    EXPECT_EQ(r.err.rfind("http://127.0.0.1:" + std::to_string(closed) + "에 연결하지 못했어요 (", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("). 앱이 켜져 있는지, 설정에서 로컬 API가 켜져 있는지 확인해 주세요.\n"), std::string::npos);
  }

  // An HTML page: an answer, but not JSON.
  CannedServer html(http("200 OK", "<html><body>hi</body></html>", "text/html"));
  Outcome page = capture(
      [&] { return as_status(cli_call_data(literal_config(html.port()), "GET", "/health", {}, std::nullopt, 30)); });
  // The HTTP status was 200, yet the call fails, since the body decides. The message quotes the
  // body to show what answered.
  EXPECT_EQ(page.status, 1);
  EXPECT_EQ(page.out, "");
  EXPECT_EQ(page.err, "JSON이 아닌 응답이에요 (HTTP 200): <html><body>hi</body></html>\n");

  // Bytes that are not HTTP at all.
  CannedServer garbage("garbage garbage\r\n\r\n{}");
  Outcome junk = capture(
      [&] { return as_status(cli_call_data(literal_config(garbage.port()), "GET", "/health", {}, std::nullopt, 30)); });
  EXPECT_EQ(junk.status, 1);
  EXPECT_EQ(junk.err, "HTTP 응답을 읽지 못했어요.\n");

  // A server that takes the request and never answers: the read time-out ends the wait.
  CannedServer silent("", true);
  // The last argument is 1 here instead of the 30 used elsewhere, which keeps the test short while
  // it waits for an answer that does not come.
  Outcome quiet = capture(
      [&] { return as_status(cli_call_data(literal_config(silent.port()), "GET", "/health", {}, std::nullopt, 1)); });
  EXPECT_EQ(quiet.status, 2);
  EXPECT_EQ(quiet.err.rfind("응답을 받지 못했어요: ", 0), 0u) << quiet.err;
}

// One stream goes through the framing rules, and the expected output shows which events survive
// them and how their data is written.
TEST(CliEventsCommand, PrintsEveryEventAsNameAndJson) {
  // Lines that start with a colon are skipped, and id and retry print nothing. A blank line ends
  // an event, with LF or CRLF. An event without data is dropped together with its name, so the
  // "data: 1" after "nodata" prints as "message", the name of an event that has none. The final
  // event has no blank line after it and is lost when the connection closes.
  CannedServer server(
      sse(": ping\n"
          ":\n"
          "event: state\n"
          "data: {\"a\":1}\n"
          "\n"
          "data: a\n"
          "data:b\n"
          "\n"
          "data:\n"
          "data:x\n"
          "\n"
          "event: nodata\n"
          "\n"
          "data: 1\n"
          "\n"
          "event:  log \n"
          "data: {\"level\":\"info\",\"message\":\"한글\"}\n"
          "\n"
          "id: 7\r\n"
          "retry: 10\r\n"
          "event: sources\r\n"
          "data: [1,\r\n"
          "data: 2]\r\n"
          "\r\n"
          "data:  two spaces\n"
          "\n"
          "event: unfinished\n"
          "data: 5\n"));
  remote_command::Events cmd;
  cmd.topics = "state,log";
  cmd.interval = 100;
  Outcome r = capture([&] { return cli_command(literal_config(server.port()), cmd); });
  EXPECT_EQ(r.status, 0);
  // Data lines are joined with a newline. "a" and "b" make a text that is not JSON, so it is
  // printed as the JSON string "a\nb"; "[1," and "2]" join into valid JSON and print as [1,2]. A
  // leading empty data line adds no newline, hence "x". The event name "  log " loses the spaces
  // around it, but data loses only one leading space, so "  two spaces" keeps the other.
  EXPECT_EQ(r.out,
            "state {\"a\":1}\n"
            "message \"a\\nb\"\n"
            "message \"x\"\n"
            "message 1\n"
            "log {\"level\":\"info\",\"message\":\"한글\"}\n"
            "sources [1,2]\n"
            "message \" two spaces\"\n");
  EXPECT_EQ(r.err, kClosed);

  const auto heads = server.heads();
  ASSERT_EQ(heads.size(), 1u);
  // The comma between topics is percent-encoded as %2C, and the interval goes out under the name
  // interval_ms.
  EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), "GET /v1/events?topics=state%2Clog&interval_ms=100 HTTP/1.1");
  EXPECT_NE(heads[0].find("\r\nAccept: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(heads[0].find("\r\nAuthorization: Bearer secret"), std::string::npos);

  // JSON mode changes nothing; no options send no query.
  Outcome js = capture([&] { return cli_command(literal_config(server.port(), true), remote_command::Events{}); });
  EXPECT_EQ(js.out, r.out);
  EXPECT_EQ(js.err, kClosed);
  EXPECT_EQ(server.heads()[1].substr(0, server.heads()[1].find("\r\n")), "GET /v1/events HTTP/1.1");
}

// The status code is read as a number and compared with 200, so "+200", "0200" and a code after
// several spaces are accepted, while 2000, "20O" with a letter and a missing code are not. Any
// other reply is handled as an error envelope, and a body that holds none gives the generic text.
TEST(CliEventsCommand, StatusLinesAndRefusals) {
  // Two rows end a stream early. An error event prints its envelope and gives status 1 without the
  // closing notice, so the "data: 2" after it is not shown. The byte 0xFF is not valid UTF-8;
  // reading stops there as if the stream had closed, so 1 is printed, 3 is not, and the status
  // stays 0.
  struct Case {
    std::string reply;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"HTTP/1.1 +200 OK\r\n\r\ndata: 1\n\n", 0, "message 1\n", std::string(kClosed)},
      {"HTTP/1.0   200\r\n  \r\ndata: 1\n\n", 0, "message 1\n", std::string(kClosed)},
      {"HTTP/1.1 0200 OK\r\n\r\ndata: 1\n\n", 0, "message 1\n", std::string(kClosed)},
      {"HTTP/1.1 2000 OK\r\n\r\ndata: 1\n\n", 1, "", "알 수 없는 오류예요. (ERROR)\n"},
      {"HTTP/1.1 20O OK\r\n\r\ndata: 1\n\n", 1, "", "알 수 없는 오류예요. (ERROR)\n"},
      {"HTTP/1.1\r\n\r\n", 1, "", "알 수 없는 오류예요. (ERROR)\n"},
      {"", 1, "", "알 수 없는 오류예요. (ERROR)\n"},
      {http("429 Too Many Requests",
            R"({"ok":false,"error":{"code":"TOO_MANY_STREAMS","message":"이벤트 스트림은 8개까지 열 수 있어요."}})"),
       1, "", "이벤트 스트림은 8개까지 열 수 있어요. (TOO_MANY_STREAMS)\n"},
      {http("401 Unauthorized", R"({"ok":false,"error":{"code":"UNAUTHORIZED","message":"토큰이 필요해요."}})"), 1, "",
       "토큰이 필요해요. (UNAUTHORIZED)\n--token 또는 PLIMO_API_TOKEN으로 준 토큰을 확인해 주세요.\n"},
      // A body that says ok is taken at its word.
      {http("503 Busy", R"({"ok":true,"data":null})"), 0, "", ""},
      {"HTTP/1.1 200 OK\r\n\r\nevent: error\ndata: {\"ok\":false,\"error\":{\"code\":\"INTERNAL\",\"message\":\"끝"
       "\"}}\n\ndata: 2\n\n",
       1, "", "끝 (INTERNAL)\n"},
      {"HTTP/1.1 200 OK\r\n\r\ndata: 1\n\ndata: \xFF\n\ndata: 3\n\n", 0, "message 1\n", std::string(kClosed)},
  };
  for (const Case& c : cases) {
    CannedServer server(c.reply);
    // Both modes share one expectation, so a refused stream prints its error as text on standard
    // error even in JSON mode, unlike cli_call_data.
    for (bool json_mode : {false, true}) {
      Outcome r =
          capture([&] { return cli_command(literal_config(server.port(), json_mode), remote_command::Events{}); });
      EXPECT_EQ(r.status, c.status) << c.reply;
      EXPECT_EQ(r.out, c.out) << c.reply;
      EXPECT_EQ(r.err, c.err) << c.reply;
    }
  }

  // An empty reply gave status 1 in the table because the connection was made. Here nobody
  // listens, so the status is 2.
  const std::uint16_t closed = testsupport::free_port();
  Outcome r = capture([&] { return cli_command(literal_config(closed), remote_command::Events{}); });
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("에 연결하지 못했어요 ("), std::string::npos) << r.err;
}

// The event name is checked first: the "state" event and the unnamed one are left out, although
// the latter has a level in its data. Only then does the level filter apply.
TEST(CliEvents, FollowsLogEventsWithTheLevelFilter) {
  // Log times are printed in local time, so the zone must be fixed for the expected lines to hold
  // on every machine. In UTC an "at" of 3 is 00:00:03 on 1 January.
  testsupport::ScopedEnv tz("TZ", "UTC");
  CannedServer server(
      sse("event: log\ndata: {\"seq\":1,\"at\":0,\"level\":\"trace\",\"target\":\"t\",\"message\":\"0\"}\n\n"
          "event: log\ndata: {\"seq\":2,\"at\":1,\"level\":\"debug\",\"target\":\"t\",\"message\":\"1\"}\n\n"
          "event: state\ndata: {\"scene_open\":false}\n\n"
          "event: log\ndata: {\"seq\":3,\"at\":2,\"level\":\"info\",\"target\":\"t\",\"message\":\"2\"}\n\n"
          "event: log\ndata: {\"seq\":4,\"at\":3,\"level\":\"warn\",\"target\":\"t\",\"message\":\"3\"}\n\n"
          "event: log\ndata: {\"seq\":5,\"at\":4,\"level\":\"error\",\"target\":\"t\",\"message\":\"4\"}\n\n"
          "event: log\ndata: {\"seq\":6,\"at\":5,\"level\":\"WARN\",\"target\":\"t\",\"message\":\"5\"}\n\n"
          "event:log\ndata: a\ndata:b\n\n"
          "data: {\"level\":\"error\"}\n\n"));
  // The last line comes from the log event whose data is the text "a\nb" and not an object. Its
  // time, level, target and message are all empty, which leaves the separators and the five
  // columns of the level: 1 + 5 + 1 = 7 spaces before the colon.
  const std::string all_lines =
      "01-01 00:00:00 TRACE t: 0\n"
      "01-01 00:00:01 DEBUG t: 1\n"
      "01-01 00:00:02 INFO  t: 2\n"
      "01-01 00:00:03 WARN  t: 3\n"
      "01-01 00:00:04 ERROR t: 4\n"
      "01-01 00:00:05 WARN  t: 5\n"
      "       : \n";
  // An empty or unknown filter such as "verbose" lets everything through. The filter's own case
  // does not matter, but the event's level does count by case: the event with level "WARN" is
  // missing under the filter "WARN", which keeps only seq 4 and 5. It still shows under "trace",
  // so an unrecognised level ranks no higher than trace.
  struct Case {
    const char* filter;
    bool json_mode;
    std::string out;
  } cases[] = {
      {"", false, all_lines},
      {"verbose", false, all_lines},
      {"trace", false, all_lines},
      {"WARN", false, "01-01 00:00:03 WARN  t: 3\n01-01 00:00:04 ERROR t: 4\n"},
      {"Error", false, "01-01 00:00:04 ERROR t: 4\n"},
      {"info", true,
       "{\"seq\":3,\"at\":2,\"level\":\"info\",\"target\":\"t\",\"message\":\"2\"}\n"
       "{\"seq\":4,\"at\":3,\"level\":\"warn\",\"target\":\"t\",\"message\":\"3\"}\n"
       "{\"seq\":5,\"at\":4,\"level\":\"error\",\"target\":\"t\",\"message\":\"4\"}\n"},
      {"", true,
       "{\"seq\":1,\"at\":0,\"level\":\"trace\",\"target\":\"t\",\"message\":\"0\"}\n"
       "{\"seq\":2,\"at\":1,\"level\":\"debug\",\"target\":\"t\",\"message\":\"1\"}\n"
       "{\"seq\":3,\"at\":2,\"level\":\"info\",\"target\":\"t\",\"message\":\"2\"}\n"
       "{\"seq\":4,\"at\":3,\"level\":\"warn\",\"target\":\"t\",\"message\":\"3\"}\n"
       "{\"seq\":5,\"at\":4,\"level\":\"error\",\"target\":\"t\",\"message\":\"4\"}\n"
       "{\"seq\":6,\"at\":5,\"level\":\"WARN\",\"target\":\"t\",\"message\":\"5\"}\n"
       "\"a\\nb\"\n"},
  };
  for (const Case& c : cases) {
    // Each case opens a new connection and gets the whole stream again, so no case depends on the
    // one before it. JSON mode applies the same filter and prints the data alone, without the
    // event name.
    Outcome r = capture([&] { return cli_events(literal_config(server.port(), c.json_mode), c.filter, c.json_mode); });
    EXPECT_EQ(r.status, 0) << c.filter;
    EXPECT_EQ(r.out, c.out) << c.filter << " " << c.json_mode;
    EXPECT_EQ(r.err, kClosed) << c.filter;
  }
  const auto heads = server.heads();
  ASSERT_FALSE(heads.empty());
  // The level is not part of the request. The server sends every log event, and the client does
  // the filtering.
  EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), "GET /v1/events?topics=log HTTP/1.1");
  EXPECT_NE(heads[0].find("\r\nAccept: text/event-stream\r\n"), std::string::npos);
}

TEST(CliEvents, RefusalsAndErrorEvents) {
  // Port 0 only holds the place until the server below has started and its real port is known.
  ApiClientConfig file = literal_config(0);
  CannedServer refused(http("401 Unauthorized", R"({"ok":false,"error":{"code":"UNAUTHORIZED","message":"m"}})"));
  file.port = refused.port();
  // The path cannot be read, yet the request is still made. The server's refusal then leads to the
  // hint that names this path, which tells the user where the token was looked for.
  file.token = api::token_source::File{"/nowhere/agent-api.token"};
  Outcome r = capture([&] { return cli_events(file, "", false); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "m (UNAUTHORIZED)\n토큰 파일: /nowhere/agent-api.token (--data-dir나 PLIMO_API_TOKEN_FILE로 바꿀 수 있어요)\n");
  // No Authorization header when the token file cannot be read.
  EXPECT_EQ(refused.heads()[0].find("Authorization"), std::string::npos);

  // For a stream, a refusal with a body that is not JSON gives the generic text, whereas
  // cli_call_data quotes the body.
  CannedServer html(http("500 Internal", "<html>", "text/html"));
  r = capture([&] { return cli_events(literal_config(html.port()), "", false); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "알 수 없는 오류예요. (ERROR)\n");

  // The error event ends the reading, so the log event with the message "after" must not be
  // printed in either mode.
  CannedServer error_event(
      sse("event: log\ndata: {\"level\":\"info\",\"target\":\"t\",\"message\":\"m\"}\n\n"
          "event: error\ndata: {\"ok\":false,\"error\":{\"code\":\"INTERNAL\",\"message\":\"x\","
          "\"details\":{\"a\":1}}}\n\n"
          "event: log\ndata: {\"level\":\"info\",\"target\":\"t\",\"message\":\"after\"}\n\n"));
  for (bool json_mode : {false, true}) {
    r = capture([&] { return cli_events(literal_config(error_event.port(), json_mode), "", json_mode); });
    EXPECT_EQ(r.status, 1);
    // The event has no "at", so the text line starts with the space that would follow the time.
    EXPECT_EQ(r.out, json_mode ? "{\"level\":\"info\",\"target\":\"t\",\"message\":\"m\"}\n" : " INFO  t: m\n");
    // The error goes to standard error as text with its details in JSON mode too, which leaves
    // standard output with nothing but log events.
    EXPECT_EQ(r.err, "x (INTERNAL)\n{\"a\":1}\n");
  }

  const std::uint16_t closed = testsupport::free_port();
  r = capture([&] { return cli_events(literal_config(closed), "", false); });
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

namespace {

// The data is pasted in unescaped, so it must already be valid JSON text.
std::string ok_envelope(std::string_view data) {
  return http("200 OK", R"({"ok":true,"data":)" + std::string(data) + "}");
}

// The health answer of an instance of ours.
std::string own_health(bool scene_open) {
  // The inner "ok" belongs to the health data and is separate from the envelope's. The status
  // command needs this shape: the answers without ok and api_version, or with scene_open as a
  // string, are taken for another program in HealthDecidesWhetherTheStateIsAskedFor.
  return ok_envelope(R"({"ok":true,"api_version":"1","mode":"headless","scene_open":)" +
                     std::string(scene_open ? "true" : "false") + R"(,"save_failed":[]})");
}

}  // namespace

// Many members here have the wrong type or are missing, to show that each cell falls back on its
// own and the summary is still printed with status 0.
TEST(CliStatusCommand, SummaryOfEveryShape) {
  // One answer serves as both the health and the state data.
  CannedServer server(ok_envelope(R"({
    "ok":true,"api_version":"1","mode":"window","scene_open":true,"scene":"무대","pps":59.6,"output_paused":true,"datagrams":12,
    "send_errors":{"n":1},"last_send_error":"refused",
    "sources":{"vmc_in":{"state":"connected","error":"","detail":"d"},"natnet":{"detail":"only"},"x":5},
    "actors":[
      {"id":1,"name":"A","enabled":true,"body_hz":59.5,"face_hz":"x","hand_hz":[30.4,29.6],"frames_sent":100,
       "targets":["a:1",5,"b:2"]},
      {"id":"2","enabled":false,"hand_hz":[1]},
      {"hand_hz":"no"}],
    "recording":{"active":true,"take":"T","elapsed_s":12.345,"frames":7},
    "player":{"take":"P","playing":true,"position_ms":1500,"end_ms":"x","looping":true}})"));
  Outcome r = capture([&] { return cli_command(literal_config(server.port()), remote_command::Status{}); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Rates are rounded to whole numbers: 59.6 and 59.5 give 60, and [30.4,29.6] gives 30/30. A rate
  // that is no number leaves its cell or its side empty, so [1] gives "1/". Times get one decimal:
  // 12.345 s prints as 12.3, 1500 ms as 1.5, and the end "x" as 0.0. IDs are printed as JSON, so
  // the string "2" keeps its quotes and a missing one is null. The 5 among the targets is skipped.
  // A Hangul character counts as two columns, and no line ends in spaces.
  EXPECT_EQ(r.out,
            "Plimo Dozedide (window) · 씬 '무대'\n"
            "출력: 멈춤 · 보낸 패킷 12개, 초당 60개 · 송신 오류 {\"n\":1}\n"
            "  마지막 송신 오류: refused\n"
            "소스:\n"
            "  소스    상태       내용\n"
            "  ------  ---------  ----\n"
            "  vmc_in  connected\n"
            "  natnet             only\n"
            "  x\n"
            "액터:\n"
            "  ID    이름  켜짐  바디Hz  얼굴Hz  손Hz L/R  보낸 프레임  대상\n"
            "  ----  ----  ----  ------  ------  --------  -----------  --------\n"
            "  1     A     켜짐  60              30/30     100          a:1, b:2\n"
            "  \"2\"         꺼짐                  1/        null\n"
            "  null        꺼짐                  /         null\n"
            "녹화: 'T' 녹화 중, 12.3초, 프레임 7\n"
            "재생: 'P' 재생 중 1.5/0.0초 (반복)\n");
  const auto heads = server.heads();
  ASSERT_EQ(heads.size(), 2u);
  // The health request comes first, because its answer decides whether the state is worth asking
  // for.
  EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), "GET /health HTTP/1.1");
  EXPECT_EQ(heads[1].substr(0, heads[1].find("\r\n")), "GET /v1/state HTTP/1.1");

  // Given a list, the server answers the requests in that order, so the health answer has to stand
  // before the state.
  CannedServer bare({own_health(true), ok_envelope(R"({"scene":null,"sources":{},"actors":[],"player":null,)"
                                                   R"("recording":{"active":"yes"}})")});
  r = capture([&] { return cli_command(literal_config(bare.port()), remote_command::Status{}); });
  EXPECT_EQ(r.status, 0);
  // The mode comes from the health answer, as this state has none. A missing pps drops the rate,
  // and an empty source list drops its whole section, while missing counters print as null. A
  // recording whose "active" is "yes" counts as off, since only the boolean true turns it on.
  EXPECT_EQ(r.out,
            "Plimo Dozedide (headless) · 이름 없는 빈 씬\n"
            "출력: 보내는 중 · 보낸 패킷 null개 · 송신 오류 null\n"
            "액터: 없음\n"
            "녹화: 꺼짐\n"
            "재생: 없음\n");

  // A pps of 0 is still printed, unlike a missing one. The take 1 is not a string and shows as an
  // empty name, 1234 ms becomes 1.2, and without "looping" the repeat mark is left out.
  CannedServer paused(
      {own_health(true),
       ok_envelope(
           R"({"scene":"s","pps":0,"recording":{"active":true},"player":{"take":1,"playing":false,"position_ms":1234,"end_ms":10000}})")});
  r = capture([&] { return cli_command(literal_config(paused.port()), remote_command::Status{}); });
  EXPECT_EQ(r.out,
            "Plimo Dozedide (headless) · 씬 's'\n"
            "출력: 보내는 중 · 보낸 패킷 null개, 초당 0개 · 송신 오류 null\n"
            "액터: 없음\n"
            "녹화: '' 녹화 중, 0.0초, 프레임 null\n"
            "재생: '' 일시정지 1.2/10.0초\n");
}

TEST(CliStatusCommand, HealthDecidesWhetherTheStateIsAskedFor) {
  // A health answer that is not ours (a refusal, another program's JSON) is no instance: status 2,
  // nothing on standard output, and no further request.
  const std::vector<std::string> foreign = {
      http("401 Unauthorized", R"({"ok":false,"error":{"code":"UNAUTHORIZED","message":"m"}})"),
      http("200 OK", R"({"status":"ok"})"),
      ok_envelope(R"({"mode":"headless","scene_open":false})"),
      ok_envelope(R"({"ok":true,"api_version":"1","mode":"headless","scene_open":"false"})"),
  };
  for (const std::string& answer : foreign) {
    SCOPED_TRACE(answer);
    CannedServer other(answer);
    for (bool json_mode : {false, true}) {
      Outcome r =
          capture([&] { return cli_command(literal_config(other.port(), json_mode), remote_command::Status{}); });
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "127.0.0.1:" + std::to_string(other.port()) +
                           "에서 응답한 프로그램은 Plimo Dozedide가 아니에요. 앱이 켜져 있는지, 포트가 맞는지 확인해 "
                           "주세요.\n");
    }
    // Two modes with one request each make two heads, so no state request followed either health
    // answer.
    EXPECT_EQ(other.heads().size(), 2u);
  }

  // No scene: the state request with the token confirms the instance before the line is printed.
  const std::string no_scene = R"({"ok":false,"error":{"code":"NO_SCENE_OPEN","message":"열린 씬이 없어요."}})";
  // The refusal NO_SCENE_OPEN is the expected answer once health has said that no scene is open,
  // so it gives status 0 and a hint. The same refusal after a health answer with an open scene is
  // an error with status 1, as the "racing" servers show.
  CannedServer idle({own_health(false), http("409 Conflict", no_scene)});
  Outcome r = capture([&] { return cli_command(literal_config(idle.port()), remote_command::Status{}); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Plimo Dozedide (headless): 열린 씬이 없어요. 'plimo scenes open <이름>'으로 열 수 있어요.\n");
  EXPECT_EQ(r.err, "");
  auto heads = idle.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), "GET /health HTTP/1.1");
  EXPECT_EQ(heads[1].substr(0, heads[1].find("\r\n")), "GET /v1/state HTTP/1.1");
  EXPECT_NE(heads[1].find("Authorization: Bearer secret"), std::string::npos) << heads[1];
  CannedServer idle_json({own_health(false), http("409 Conflict", no_scene)});
  r = capture([&] { return cli_command(literal_config(idle_json.port(), true), remote_command::Status{}); });
  EXPECT_EQ(r.status, 0);
  // JSON mode prints the health envelope here, not the refusal of the state request, so a script
  // sees "ok": true together with scene_open false.
  EXPECT_EQ(r.out, json::to_pretty(
                       parsed(R"({"ok":true,"data":{"ok":true,"api_version":"1","mode":"headless","scene_open":false,)"
                              R"("save_failed":[]}})")) +
                       "\n");

  // The token refused: the instance's error, status 1, and no line about the scene.
  const std::string refusal = R"({"ok":false,"error":{"code":"UNAUTHORIZED","message":"m"}})";
  CannedServer refused({own_health(false), http("401 Unauthorized", refusal)});
  r = capture([&] { return cli_command(literal_config(refused.port()), remote_command::Status{}); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Only the start is compared, because the token hint follows on the next line.
  EXPECT_TRUE(r.err.starts_with("m (UNAUTHORIZED)\n")) << r.err;
  CannedServer refused_json({own_health(false), http("401 Unauthorized", refusal)});
  r = capture([&] { return cli_command(literal_config(refused_json.port(), true), remote_command::Status{}); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, json::to_pretty(parsed(refusal)) + "\n");
  EXPECT_EQ(r.err, "");

  // A scene opened after the health answer: its state is shown.
  CannedServer opened({own_health(false), ok_envelope(R"({"scene":"s","actors":[]})")});
  r = capture([&] { return cli_command(literal_config(opened.port()), remote_command::Status{}); });
  EXPECT_EQ(r.status, 0);
  // The state wins over the earlier scene_open false. The mode in the heading can only come from
  // the health answer, since this state does not give one.
  EXPECT_TRUE(r.out.starts_with("Plimo Dozedide (headless) · 씬 's'\n")) << r.out;

  // A scene is open but the state is refused: nothing of the summary.
  const std::string state_error = R"({"ok":false,"error":{"code":"NO_SCENE_OPEN","message":"열린 씬이 없어요."}})";
  CannedServer racing({own_health(true), http("409 Conflict", state_error)});
  r = capture([&] { return cli_command(literal_config(racing.port()), remote_command::Status{}); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "열린 씬이 없어요. (NO_SCENE_OPEN)\n");
  // In JSON mode only the state envelope, never the health one.
  CannedServer racing_json({own_health(true), http("409 Conflict", state_error)});
  r = capture([&] { return cli_command(literal_config(racing_json.port(), true), remote_command::Status{}); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, json::to_pretty(parsed(state_error)) + "\n");
  EXPECT_EQ(r.err, "");

  // The health command asks for less than the status command: this answer has neither ok nor
  // api_version in its data and is still reported with status 0.
  CannedServer health(ok_envelope(R"({"mode":"headless","scene_open":false})"));
  r = capture([&] { return cli_command(literal_config(health.port()), remote_command::Health{}); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "응답해요 (headless, 열린 씬 없음, http://127.0.0.1:" + std::to_string(health.port()) + ")\n");
  // A mode that is not a string prints as a question mark, and the string "true" does not count as
  // an open scene.
  CannedServer odd(ok_envelope(R"({"mode":5,"scene_open":"true"})"));
  r = capture([&] { return cli_command(literal_config(odd.port()), remote_command::Health{}); });
  EXPECT_EQ(r.out, "응답해요 (?, 열린 씬 없음, http://127.0.0.1:" + std::to_string(odd.port()) + ")\n");
}

// Another user's program on the port gets no token: the commands that need one end as if the
// instance were unreachable, and nothing of them was sent.
TEST(CliCall, NoTokenForAListenerOfAnotherUser) {
  // Without the right to start a process as another user there is no foreign listener to test
  // against, so the test is skipped and does not fail.
  if (!testsupport::ForeignServer::can_start()) GTEST_SKIP() << "a listener of another user needs root to start";
  // It may even answer the health check as an instance would, with or without a scene.
  for (bool scene_open : {true, false}) {
    SCOPED_TRACE(scene_open ? "scene open" : "no scene");
    auto foreign = testsupport::ForeignServer::start(65534, own_health(scene_open));
    ASSERT_NE(foreign, nullptr);
    const std::string refused = "127.0.0.1:" + std::to_string(foreign->port()) +
                                "에서 기다리는 프로그램은 다른 사용자의 것이라 토큰을 보내지 않았어요. 이 사용자로 켠 "
                                "앱인지, 포트가 맞는지 확인해 주세요.\n";
    for (bool json_mode : {false, true}) {
      Outcome r =
          capture([&] { return cli_command(literal_config(foreign->port(), json_mode), remote_command::Status{}); });
      // Status 2 holds in both rounds, so an answer that looks like that of a real instance does
      // not change the decision about the token.
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, refused);
      // The health check went without the token; the state request sent nothing.
      const std::optional<std::string> health = foreign->request();
      ASSERT_TRUE(health);
      EXPECT_TRUE(health->starts_with("GET /health HTTP/1.1\r\n")) << *health;
      EXPECT_EQ(health->find("secret"), std::string::npos) << *health;
      // The empty text stands for a connection over which no bytes came. The check on the
      // listener's owner must therefore happen before the request is written, not after. Both
      // requests are taken in each round, so the next mode starts with its own health check.
      EXPECT_EQ(foreign->request(), std::optional<std::string>(""));
    }
    // The health command sends no token, so the owner of the listener does not stop it and it
    // succeeds against the same server.
    Outcome r = capture([&] { return cli_command(literal_config(foreign->port()), remote_command::Health{}); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
}

TEST(CliLogsCommand, LinesQueryAndFollow) {
  // The zone is nine hours ahead of UTC, so an "at" of 0 prints as 09:00:00 and 60 as 09:01:00.
  // This also shows that the times are converted to local time.
  testsupport::ScopedEnv tz("TZ", "Asia/Seoul");
  // The log answer, then the stream of `--follow`.
  CannedServer server({ok_envelope(R"({"lines":[{"seq":1,"at":0,"level":"info","target":"a","message":"m1"},
                                                {"seq":2,"at":60,"level":"error","target":"b","message":"m2"}]})"),
                       sse("event: log\ndata: {\"seq\":3,\"at\":120,\"level\":\"warn\",\"target\":\"c\",\"message\":"
                           "\"m3\"}\n\nevent: log\ndata: {\"seq\":4,\"at\":120,\"level\":\"info\",\"target\":\"c\","
                           "\"message\":\"m4\"}\n\n")});
  remote_command::Logs cmd;
  // Zero is a given value and not an absent one, so it must appear in the query as since=0.
  cmd.since = 0;
  // This is the largest 64-bit unsigned value. It must reach the query digit for digit, which a
  // detour through a double or a signed type would spoil.
  cmd.limit = 18446744073709551615ULL;
  cmd.level = "Warn";
  cmd.follow = true;
  Outcome r = capture([&] { return cli_command(literal_config(server.port()), cmd); });
  EXPECT_EQ(r.status, 0);
  // The level acts in two places. The first answer is printed as it came, so the info line m1
  // stays although the level is Warn: that part of the filtering is left to the server. The
  // followed stream is filtered by the client, which drops m4 and keeps m3.
  EXPECT_EQ(r.out,
            "01-01 09:00:00 INFO  a: m1\n"
            "01-01 09:01:00 ERROR b: m2\n"
            "01-01 09:02:00 WARN  c: m3\n");
  EXPECT_EQ(r.err, kClosed);
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 2u);
  // The level goes out as typed, in its original case. The stream request after it asks for the
  // log topic only, without since, limit or level.
  EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")),
            "GET /v1/logs?since=0&limit=18446744073709551615&level=Warn HTTP/1.1");
  EXPECT_EQ(heads[1].substr(0, heads[1].find("\r\n")), "GET /v1/events?topics=log HTTP/1.1");

  // No lines member prints nothing; --clear only clears, whatever else is given.
  CannedServer empty(ok_envelope("null"));
  // An option that was not set adds nothing to the query, so the request is the bare path.
  remote_command::Logs plain;
  r = capture([&] { return cli_command(literal_config(empty.port()), plain); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(empty.heads()[0].substr(0, empty.heads()[0].find("\r\n")), "GET /v1/logs HTTP/1.1");
  remote_command::Logs clear;
  clear.clear = true;
  clear.follow = true;
  clear.limit = 3;
  r = capture([&] { return cli_command(literal_config(empty.port()), clear); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "화면 로그를 비웠어요.\n");
  EXPECT_EQ(r.err, "");
  // One GET from the plain command and one DELETE make two requests. A third would mean that
  // follow had opened a stream after the clearing.
  EXPECT_EQ(empty.heads().size(), 2u);
  EXPECT_EQ(empty.heads()[1].substr(0, empty.heads()[1].find("\r\n")), "DELETE /v1/logs HTTP/1.1");
}

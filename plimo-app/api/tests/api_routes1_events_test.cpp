// The event stream over loopback: raw sockets for the exact bytes, curl -N and the `eventsource`
// npm package as outside clients, against a server whose scene opens and closes meanwhile.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "api_routes1_support.hpp"
#include "plimo/app/api/routes/events_route.hpp"
#include "plimo/testsupport/child.hpp"

namespace plimo::app::api::routes1 {
namespace {

struct Frame {
  std::string id;
  std::string event;
  std::string data;
};

// The event frames of a stream body (comments skipped), in order.
std::vector<Frame> frames_of(std::string_view body) {
  std::vector<Frame> out;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = body.find("\n\n", at);
    if (end == std::string_view::npos) break;
    const std::string_view block = body.substr(at, end - at);
    at = end + 2;
    if (block.starts_with(":")) continue;
    Frame f;
    std::size_t line_at = 0;
    while (line_at <= block.size()) {
      const std::size_t nl = block.find('\n', line_at);
      const std::string_view line =
          block.substr(line_at, nl == std::string_view::npos ? std::string_view::npos : nl - line_at);
      if (line.starts_with("id: ")) f.id = line.substr(4);
      if (line.starts_with("event: ")) f.event = line.substr(7);
      if (line.starts_with("data: ")) f.data = line.substr(6);
      if (nl == std::string_view::npos) break;
      line_at = nl + 1;
    }
    out.push_back(std::move(f));
  }
  return out;
}

// One stream connection and everything read from it so far.
class SseReader {
 public:
  SseReader(std::uint16_t port, std::string_view query, std::string_view token) : client_(port) {
    EXPECT_TRUE(client_.connected());
    client_.send("GET /v1/events" + std::string(query) +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Request-Id: sse-1\r\nAuthorization: Bearer " + std::string(token) +
                 "\r\n\r\n");
  }
  // Reads until `done(all bytes so far)` holds, the stream ends or `limit` passes.
  template <class Done>
  bool read_until(Done&& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (!done(got_)) {
      auto n = client_.stream().read(buf, deadline);
      if (!n || *n == 0) return done(got_);
      got_.append(buf, *n);
    }
    return true;
  }
  bool read_until_text(std::string_view text, std::size_t times = 1) {
    return read_until([&](const std::string& all) { return occurrences(all, text) >= times; });
  }
  static std::size_t occurrences(std::string_view all, std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = all.find(text); at != std::string_view::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  const std::string& got() const { return got_; }
  // The frames after the head.
  std::vector<Frame> frames() const {
    const std::size_t body = got_.find("\r\n\r\n");
    return body == std::string::npos ? std::vector<Frame>{} : frames_of(std::string_view(got_).substr(body + 4));
  }
  Response response() { return testing::parse_response(client_.read_all()); }
  void close() { client_.close(); }
  testing::RawClient& client() { return client_; }

 private:
  testing::RawClient client_;
  std::string got_;
};

std::size_t count_of(const std::vector<Frame>& frames, std::string_view event) {
  return static_cast<std::size_t>(
      std::count_if(frames.begin(), frames.end(), [&](const Frame& f) { return f.event == event; }));
}

class EventStreamTest : public RoutesTest {
 protected:
  std::unique_ptr<SseReader> stream(std::string_view query) {
    return std::make_unique<SseReader>(running(), query, token);
  }
  void open_scene_named(std::string_view name) {
    put_scene(core::Scene{1, std::string(name), {}}, name);
    open(name);
  }
};

TEST_F(EventStreamTest, HeadCommentAndFirstCycleWithoutScene) {
  auto c = stream("");
  ASSERT_TRUE(c->read_until_text("event: sources"));
  ASSERT_TRUE(c->read_until_text("\n\n", 3));
  EXPECT_EQ(c->got(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-store\r\n"
            "Connection: close\r\nX-Request-Id: sse-1\r\n\r\n: connected topics=state,log,sources\n\n"
            "id: 1\nevent: state\ndata: {\"scene_open\":false}\n\n"
            "id: 2\nevent: sources\ndata: null\n\n");
  EXPECT_EQ(server->open_streams.load(), 1u);

  // One scene_open false only; after the scene opens, full states; after it closes, one more.
  open_scene_named("show");
  ASSERT_TRUE(c->read_until_text("\"scene\":\"show\"", 2));
  std::vector<Frame> frames = c->frames();
  const json::Value last_state =
      parse(frames.back().event == "state" ? frames.back().data : frames[frames.size() - 2].data);
  EXPECT_EQ(keys_of(&last_state).size(), 16u);
  EXPECT_EQ(call("POST", "/v1/scenes/current/close").status, 200);
  ASSERT_TRUE(c->read_until_text("data: {\"scene_open\":false}", 2));
  std::this_thread::sleep_for(600ms);
  c->read_until([](const std::string&) { return false; }, 100ms);
  frames = c->frames();
  EXPECT_EQ(SseReader::occurrences(c->got(), "scene_open"), 2u);
  EXPECT_EQ(SseReader::occurrences(c->got(), "data: null"), 2u);
  // Ids run without gaps over every event.
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].id, std::to_string(i + 1));
}

TEST_F(EventStreamTest, QueryRefusedBeforeAnyOutput) {
  struct Case {
    std::string query;
    std::string code;
    std::string message;
  };
  for (const Case& k : std::vector<Case>{
           {"?interval_ms=abc", "VALIDATION_ERROR", "'interval_ms'는 0 이상의 정수여야 해요."},
           {"?topics=State", "VALIDATION_ERROR", "'State' topic은 없어요. state, log, sources 중에서 골라 주세요."},
           {"?fields=bogus", "FIELD_UNKNOWN", "'bogus' 키는 없어요."},
           {"?skeleton=maybe", "VALIDATION_ERROR", "'skeleton'는 true나 false여야 해요."},
       }) {
    auto c = stream(k.query);
    const Response r = c->response();
    EXPECT_EQ(r.status, 400) << k.query;
    EXPECT_EQ(r.code(), k.code);
    EXPECT_EQ(r.message(), k.message);
  }
  EXPECT_EQ(server->open_streams.load(), 0u);
}

// Within a cycle the state comes first whatever the order asked; log lines from before the
// stream are not sent, later ones once each with their ring numbers; fields cut the state.
TEST_F(EventStreamTest, TopicsOrderLogLinesAndFields) {
  open_scene_named("show");
  LogRing& ring = *host->logs();
  ring.push(2, "plimo", "before");
  auto c = stream("?topics=log,,state,log&fields=scene,recording&interval_ms=99999");
  ASSERT_TRUE(c->read_until_text("event: state"));
  EXPECT_NE(c->got().find(": connected topics=log,state,log\n\n"), std::string::npos);
  ring.push(3, "plimo::api", "first");
  ring.push(4, "plimo", "second");
  ASSERT_TRUE(c->read_until_text("second"));
  std::vector<Frame> frames = c->frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].event, "state");
  const json::Value state = parse(frames[0].data);
  EXPECT_EQ(keys_of(&state), (std::vector<std::string>{"scene", "recording"}));
  const json::Value first = parse(frames[1].data);
  EXPECT_EQ(keys_of(&first), (std::vector<std::string>{"seq", "at", "level", "target", "message"}));
  EXPECT_EQ(*first.if_object()->find("seq")->if_uint(), ring.next_seq() - 1);
  EXPECT_EQ(*first.if_object()->find("level")->if_string(), "warn");
  EXPECT_EQ(*parse(frames[2].data).if_object()->find("level")->if_string(), "error");
  EXPECT_EQ(c->got().find("before"), std::string::npos);
  // The interval is clamped to 10 s: no second state for a while.
  std::this_thread::sleep_for(400ms);
  ring.push(2, "plimo", "third");
  ASSERT_TRUE(c->read_until_text("third"));
  frames = c->frames();
  EXPECT_EQ(count_of(frames, "state"), 1u);
  EXPECT_EQ(count_of(frames, "log"), 3u);
}

// A short interval is raised to 50 ms; sources that never change are sent once.
TEST_F(EventStreamTest, StateEveryIntervalSourcesOnce) {
  open_scene_named("show");
  auto c = stream("?topics=state,sources&interval_ms=10");
  ASSERT_TRUE(c->read_until_text("event: state", 6));
  const std::vector<Frame> frames = c->frames();
  EXPECT_EQ(count_of(frames, "sources"), 1u);
  EXPECT_EQ(frames[1].event, "sources");
  EXPECT_EQ(parse(frames[1].data).if_array()->size(), 6u);
}

TEST_F(EventStreamTest, AtMostEightStreams) {
  std::vector<std::unique_ptr<SseReader>> open;
  for (int i = 0; i < 8; ++i) {
    open.push_back(stream("?topics=,%20,"));
    EXPECT_TRUE(open.back()->read_until_text(": connected topics=\n\n"));
  }
  EXPECT_EQ(server->open_streams.load(), 8u);
  Response r = stream("")->response();
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.code(), "TOO_MANY_STREAMS");
  EXPECT_EQ(r.message(), "이벤트 스트림은 8개까지 열 수 있어요.");
  EXPECT_EQ(server->open_streams.load(), 8u);
  // A client that goes is noticed at the next write; with no topics that is the keep-alive, so
  // close one through the listener instead: moving the port ends every stream.
  const std::uint16_t next = testsupport::free_port();
  ASSERT_EQ(call_text("PATCH", "/v1/settings", R"({"patch":{"api":{"port":)" + std::to_string(next) + "}}}").status,
            200);
  for (auto& c : open) {
    EXPECT_FALSE(c->read_until([](const std::string&) { return false; }, 10s));
    EXPECT_TRUE(c->got().ends_with(": connected topics=\n\n")) << c->got();
  }
  EXPECT_TRUE(testing::eventually([&] { return server->open_streams.load() == 0; }));
  auto again = stream("?topics=sources");
  EXPECT_TRUE(again->read_until_text("data: null"));
}

// A client that stops reading is dropped once a write has blocked for 5 s, and its place is
// given back.
TEST_F(EventStreamTest, StalledClientIsDropped) {
  auto c = stream("?topics=log");
  ASSERT_TRUE(c->read_until_text(": connected"));
  const int small = 4096;
  ASSERT_EQ(::setsockopt(c->client().stream().fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  const std::string big(16384, 'x');
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        for (int i = 0; i < 20; ++i) host->logs()->push(2, "plimo", big);
        return server->open_streams.load() == 0;
      },
      60s));
}

TEST_F(EventStreamTest, CurlReadsTheStream) {
  const auto curl = testsupport::find_program("curl");
  if (!curl) GTEST_SKIP() << "curl is not installed";
  open_scene_named("show");
  // Read until the fifth state has come (awk ends the pipe there, and curl with it); the
  // answer is curl's status, 23 for the output it could no longer write.
  const testsupport::RunResult r = testsupport::run_program(
      {"bash", "-c",
       "\"$0\" -sN --max-time 120 -H \"Authorization: Bearer $1\" \"$2\" | "
       "awk '{ print } /^event: state$/ { n++ } n == 5 && /^$/ { exit }'; exit ${PIPESTATUS[0]}",
       curl->string(), token,
       "http://127.0.0.1:" + std::to_string(running()) + "/v1/events?topics=sources,state&fields=scene"},
      dir_, {}, 150s);
  EXPECT_EQ(r.status, 23) << r.err;
  EXPECT_TRUE(
      r.out.starts_with(": connected topics=sources,state\n\nid: 1\nevent: state\ndata: {\"scene\":\"show\"}\n\n"
                        "id: 2\nevent: sources\ndata: [{\"key\":\"chingmu\""))
      << r.out;
  const std::vector<Frame> frames = frames_of(r.out);
  EXPECT_GE(count_of(frames, "state"), 5u);
  EXPECT_EQ(count_of(frames, "sources"), 1u);
}

// The `eventsource` npm package reads every kind of event, and is refused past the limit.
TEST_F(EventStreamTest, EventSourceClientReadsTheStream) {
  const fs::path script = fs::path(PLIMO_SOURCE_DIR) / "tests/node/sse_client.mjs";
  if (!fs::exists(script.parent_path() / "node_modules/eventsource")) {
    GTEST_SKIP() << "tests/node is not set up (scripts/setup runs npm ci)";
  }
  open_scene_named("show");
  std::atomic<bool> logging{true};
  std::thread logger([&] {
    while (logging.load()) {
      host->logs()->push(2, "plimo", "tick");
      std::this_thread::sleep_for(50ms);
    }
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(running()) + "/v1/events?interval_ms=50";
  testsupport::RunResult r = testsupport::run_program(
      {"node", script.string(), url, token, "state=3,log=2,sources=1", "20000"}, dir_, {}, 60s);
  logging = false;
  logger.join();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<json::Value> lines;
  std::size_t at = 0;
  while (at < r.out.size()) {
    const std::size_t nl = r.out.find('\n', at);
    lines.push_back(parse(std::string_view(r.out).substr(at, nl - at)));
    at = nl == std::string::npos ? r.out.size() : nl + 1;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(compact(lines.back()), R"({"done":true})");
  std::uint64_t expect_id = 1;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const json::Object& l = *lines[i].if_object();
    EXPECT_EQ(*l.find("id")->if_string(), std::to_string(expect_id++));
    const std::string& name = *l.find("event")->if_string();
    if (name == "state") {
      EXPECT_EQ(*l.find("data")->if_object()->find("scene")->if_string(), "show");
    } else if (name == "log") {
      EXPECT_EQ(*l.find("data")->if_object()->find("message")->if_string(), "tick");
    } else {
      EXPECT_EQ(l.find("data")->if_array()->size(), 6u);
    }
  }

  // Past eight open streams the client gets the refusal.
  ASSERT_TRUE(testing::eventually([&] { return server->open_streams.load() == 0; }));
  std::vector<std::unique_ptr<SseReader>> open;
  for (int i = 0; i < 8; ++i) {
    open.push_back(stream("?topics=,%20,"));
    ASSERT_TRUE(open.back()->read_until_text(": connected"));
  }
  r = testsupport::run_program({"node", script.string(), url, token, "state=1", "20000"}, dir_, {}, 60s);
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.out.find(R"("error":429)"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace plimo::app::api::routes1

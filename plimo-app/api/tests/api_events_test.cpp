// The framing of the event stream and the reading of its topics.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "plimo/app/api/events.hpp"

namespace plimo::app::api {
namespace {

using Topics = std::vector<std::string>;

// A refused reading fails the test here and gives an empty list, so a case that expects an empty
// list can't pass on an error.
Topics topics_of(const QueryMap& q) {
  auto r = read_event_topics(q);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : Topics{};
}

TEST(ApiEventTopics, Reading) {
  EXPECT_EQ(topics_of({}), (Topics{"state", "log", "sources"}));
  // An empty value counts as no value and gives the three defaults, unlike the lone comma below:
  // its pieces are all blank, so the list is empty.
  EXPECT_EQ(topics_of({{"topics", ""}}), (Topics{"state", "log", "sources"}));
  // Pieces are trimmed, but keep their order and their duplicates.
  EXPECT_EQ(topics_of({{"topics", "log, state,log"}}), (Topics{"log", "state", "log"}));
  EXPECT_EQ(topics_of({{"topics", ","}}), Topics{});
  EXPECT_EQ(topics_of({{"topics", " , \t,"}}), Topics{});
  EXPECT_EQ(topics_of({{"topics", "\u00a0sources\u3000"}}), Topics{"sources"});  // Unicode blanks
  // Names match by exact case, and the message quotes the piece after trimming: " nope " is
  // reported as 'nope'.
  for (const auto& [text, named] : std::vector<std::pair<std::string, std::string>>{
           {"state,LOG", "LOG"}, {"state, nope ,log", "nope"}, {"statelog", "statelog"}, {"state,\u00e9", "\u00e9"}}) {
    auto r = read_event_topics({{"topics", text}});
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().code, "VALIDATION_ERROR");
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, "'" + named + "' topic은 없어요. state, log, sources 중에서 골라 주세요.");
  }
  // The walk ends at the first bad piece.
  EventTopics walk("log,x,state");
  EXPECT_EQ(walk.next(), "log");
  // next() gives nothing both at the end and at a bad piece; error() tells the two apart. The
  // valid "state" after "x" is never handed out.
  EXPECT_FALSE(walk.next());
  EXPECT_TRUE(walk.error());
  EXPECT_FALSE(walk.next());
}

TEST(ApiEventTopics, Listed) {
  const Topics t{"log", "state"};
  EXPECT_TRUE(topic_listed(t, "state"));
  EXPECT_FALSE(topic_listed(t, "sources"));
  EXPECT_FALSE(topic_listed(t, "State"));
}

class ApiEventFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    writer_ = platform::TcpStream(fds[0]);
    reader_ = platform::TcpStream(fds[1]);
  }
  // Closes the writer first, because the loop ends only at end of stream or a read error; with the
  // writer open, read would wait for more. Call it last, since nothing can be sent afterwards.
  std::string written() {
    writer_.close();
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = reader_.read(buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }
  platform::TcpStream writer_;
  platform::TcpStream reader_;
};

TEST_F(ApiEventFrames, WholeStream) {
  const Topics t{"state", "log", "sources"};
  ASSERT_TRUE(sse_start(writer_, "req-3", t));
  std::uint64_t counter = 1;
  json::Object state;
  state.insert_or_assign("a", 1);
  // A raw line break would split the data line of the frame, so it has to arrive as the JSON
  // escape \n.
  state.insert_or_assign("text", "line\nbreak");
  EXPECT_TRUE(sse_send_event(counter, writer_, "state", json::Value(std::move(state))));
  EXPECT_TRUE(sse_send_ping(writer_));
  EXPECT_TRUE(sse_send_event(counter, writer_, "log", json::Value(0.5)));
  EXPECT_TRUE(sse_send_event(counter, writer_, "sources", json::Value()));
  // The counter holds the next id: three events used 1, 2 and 3, and the ping took none.
  EXPECT_EQ(counter, 4u);
  EXPECT_EQ(written(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-store\r\n"
            "Connection: close\r\nX-Request-Id: req-3\r\n\r\n"
            ": connected topics=state,log,sources\n\n"
            "id: 1\nevent: state\ndata: {\"a\":1,\"text\":\"line\\nbreak\"}\n\n"
            ": ping\n\n"
            "id: 2\nevent: log\ndata: 0.5\n\n"
            "id: 3\nevent: sources\ndata: null\n\n");
}

TEST_F(ApiEventFrames, EmptyTopicListAndFailedWrites) {
  ASSERT_TRUE(sse_start(writer_, "-", Topics{}));
  std::uint64_t counter = 7;
  // With the other end of the pair closed, the writes below have no receiver and must report
  // false.
  reader_.close();
  // The frame that fails still uses up its id.
  EXPECT_FALSE(sse_send_event(counter, writer_, "log", json::Value("x")));
  EXPECT_EQ(counter, 8u);
  EXPECT_FALSE(sse_send_ping(writer_));
}

}  // namespace
}  // namespace plimo::app::api

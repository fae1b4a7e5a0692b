#include "plimo/sources/gloves.hpp"

#include <gtest/gtest.h>
#include <lo/lo.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sources_test_util.hpp"

using namespace plimo;
using namespace plimo::sources;
using namespace plimo::sources::test;
using namespace std::chrono_literals;

namespace {

const base::MonoTime kT0 = base::MonoTime{} + 100s;

// "/v1/animation/slider/all" with `count` arguments: 0, performer, hand, 0, 0, then channel
// values 0.01, 0.02, ...
osc::Bytes slider(const std::function<void(lo_message)>& performer_and_hand, int count) {
  lo_message m = lo_message_new();
  lo_message_add_int32(m, 0);
  performer_and_hand(m);
  lo_message_add_int32(m, 0);
  lo_message_add_int32(m, 0);
  for (int i = 5; i < count; ++i) lo_message_add_float(m, static_cast<float>(i - 4) / 100);
  return LoBytes::message("/v1/animation/slider/all", m).bytes;
}

osc::Bytes slider(int performer, int hand, int count = 22) {
  return slider(
      [&](lo_message m) {
        lo_message_add_int32(m, performer);
        lo_message_add_int32(m, hand);
      },
      count);
}

// "/v1/performer/glove/status" with `count` arguments: performer, hand, zeros, battery at 10.
osc::Bytes glove_status(int performer, int hand, const std::function<void(lo_message)>& battery, int count = 11) {
  lo_message m = lo_message_new();
  lo_message_add_int32(m, performer);
  lo_message_add_int32(m, hand);
  for (int i = 2; i < std::min(count, 10); ++i) lo_message_add_int32(m, 0);
  if (count > 10) battery(m);
  return LoBytes::message("/v1/performer/glove/status", m).bytes;
}

osc::Bytes battery_f(int performer, int hand, float b) {
  return glove_status(performer, hand, [b](lo_message m) { lo_message_add_float(m, b); });
}

osc::Bytes performer_all(const std::function<void(lo_message)>& args) {
  lo_message m = lo_message_new();
  args(m);
  return LoBytes::message("/v1/performer/all", m).bytes;
}

osc::Bytes performer_all(int id, int active, const char* name = nullptr) {
  return performer_all([&](lo_message m) {
    lo_message_add_int32(m, id);
    lo_message_add_int32(m, active);
    if (name) lo_message_add_string(m, name);
  });
}

struct Gloves {
  GloveState state;
  CollectSink sink;
  base::Status<osc::OscError> feed(const osc::Bytes& d) {
    return glove_osc_dispatch(osc::ByteView(d.data(), d.size()), state, sink);
  }
  std::vector<const ev::Fingers*> fingers() const { return sink.all<ev::Fingers>(); }
  std::vector<const ev::GloveStatus*> statuses() const { return sink.all<ev::GloveStatus>(); }
};

const core::GloveValues& channels(const ev::Fingers& f) { return std::get<core::GloveValues>(f.frame); }

}  // namespace

TEST(GloveMessages, SliderFramesAndTheirArguments) {
  Gloves g;
  g.state.now = kT0;
  ASSERT_TRUE(g.feed(slider(3, 1)));  // 22 arguments: no extra channels
  ASSERT_EQ(g.fingers().size(), 1u);
  const ev::Fingers& f = *g.fingers()[0];
  EXPECT_EQ(f.performer, 3u);
  EXPECT_EQ(f.hand, 1);
  EXPECT_EQ(f.received, kT0);
  EXPECT_EQ(channels(f)[4], 0.01f);   // argument 5
  EXPECT_EQ(channels(f)[20], 0.17f);  // argument 21
  for (int k = 0; k < 4; ++k) EXPECT_EQ(channels(f)[k], 0.0f);

  ASSERT_TRUE(g.feed(slider(3, 2, 30)));  // only the first 26 are read
  ASSERT_EQ(g.fingers().size(), 2u);
  EXPECT_EQ(g.fingers()[1]->hand, 2);
  EXPECT_EQ(channels(*g.fingers()[1])[0], 0.18f);  // argument 22
  EXPECT_EQ(channels(*g.fingers()[1])[3], 0.21f);  // argument 25

  // Arguments that do not make a glove frame: ignored without a trace.
  ASSERT_TRUE(g.feed(slider(3, 1, 21)));
  ASSERT_TRUE(g.feed(slider(-1, 1)));
  ASSERT_TRUE(g.feed(slider(
      [](lo_message m) {
        lo_message_add_string(m, "3");
        lo_message_add_int32(m, 1);
      },
      22)));
  ASSERT_TRUE(g.feed(slider(
      [](lo_message m) {
        lo_message_add_int32(m, 3);
        lo_message_add_float(m, 1.0f);
      },
      22)));
  EXPECT_EQ(g.fingers().size(), 2u);
  // Integers may come as int64 or bool.
  ASSERT_TRUE(g.feed(slider(
      [](lo_message m) {
        lo_message_add_int64(m, 9);
        lo_message_add_true(m);
      },
      22)));
  ASSERT_EQ(g.fingers().size(), 3u);
  EXPECT_EQ(g.fingers()[2]->performer, 9u);
  EXPECT_EQ(g.fingers()[2]->hand, 1);
}

TEST(GloveMessages, InactivePerformersAreDropped) {
  Gloves g;
  ASSERT_TRUE(g.feed(performer_all(3, 0, "Kim")));
  ASSERT_TRUE(g.feed(slider(3, 1)));
  EXPECT_TRUE(g.fingers().empty());
  ASSERT_TRUE(g.feed(performer_all(3, 1)));  // no name this time: the old one stays
  ASSERT_TRUE(g.feed(slider(3, 1)));
  EXPECT_EQ(g.fingers().size(), 1u);
  EXPECT_EQ(g.state.performers.at(3).name, "Kim");
  // Too few arguments or the wrong kinds: ignored.
  ASSERT_TRUE(g.feed(performer_all([](lo_message m) { lo_message_add_int32(m, 3); })));
  ASSERT_TRUE(g.feed(performer_all([](lo_message m) {
    lo_message_add_float(m, 3);
    lo_message_add_int32(m, 0);
  })));
  ASSERT_TRUE(g.feed(performer_all([](lo_message m) {
    lo_message_add_int32(m, 3);
    lo_message_add_string(m, "0");
  })));
  EXPECT_EQ(g.state.performers.at(3).active, true);
  // Nothing is sent for a performer list.
  EXPECT_TRUE(g.statuses().empty());
}

TEST(GloveMessages, BatteriesOnlyWhenUsable) {
  Gloves g;
  g.state.now = kT0;
  ASSERT_TRUE(g.feed(slider(3, 1)));
  ASSERT_TRUE(g.feed(battery_f(3, 1, 0.85f)));
  ASSERT_TRUE(g.feed(battery_f(3, 1, -0.1f)));
  ASSERT_TRUE(g.feed(battery_f(3, 1, NAN)));
  ASSERT_TRUE(g.feed(glove_status(3, 1, [](lo_message m) { lo_message_add_string(m, "full"); })));
  const auto st = g.statuses();
  ASSERT_EQ(st.size(), 4u);  // a status goes out with or without a battery
  EXPECT_EQ(st[0]->battery, 0.85f);
  EXPECT_EQ(st[0]->performer, 3);
  EXPECT_EQ(st[0]->hand, 1);
  EXPECT_TRUE(st[0]->active);
  EXPECT_EQ(st[0]->performer_name, "");
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(st[i]->battery) << i;
  EXPECT_EQ(glove_listing(g.state, kT0), (std::vector<Discovered>{{3, "Performer 3", "L, 배터리 85%"}}));

  // Other number kinds; the hand selector 2 is the right hand, anything else the left.
  struct Case {
    std::function<void(lo_message)> battery;
    int selector;
    std::optional<float> expected;
    std::uint8_t hand;
  } cases[] = {
      {[](lo_message m) { lo_message_add_double(m, 0.5); }, 2, 0.5f, 2},
      {[](lo_message m) { lo_message_add_int64(m, 1); }, 5, 1.0f, 1},
      {[](lo_message m) { lo_message_add_int32(m, 0); }, 2, 0.0f, 2},
      {[](lo_message m) { lo_message_add_float(m, -0.0f); }, 0, -0.0f, 1},
      {[](lo_message m) { lo_message_add_double(m, 1e300); }, 2, std::nullopt, 2},
      {[](lo_message m) { lo_message_add_float(m, INFINITY); }, 2, std::nullopt, 2},
      {[](lo_message m) { lo_message_add_true(m); }, 2, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    Gloves h;
    ASSERT_TRUE(h.feed(glove_status(4, c.selector, c.battery)));
    ASSERT_EQ(h.statuses().size(), 1u);
    EXPECT_EQ(h.statuses()[0]->battery, c.expected);
    EXPECT_EQ(h.statuses()[0]->hand, c.hand);
  }
  // Ten arguments, a negative or non-integer performer: no status at all.
  Gloves h;
  ASSERT_TRUE(h.feed(glove_status(
      4, 1, [](lo_message m) { lo_message_add_float(m, 1); }, 10)));
  ASSERT_TRUE(h.feed(battery_f(-4, 1, 1)));
  EXPECT_TRUE(h.statuses().empty());
  EXPECT_TRUE(h.state.performers.empty());
}

TEST(GloveListing, NamesSidesBatteriesAndTheFiveSecondWindow) {
  Gloves g;
  g.state.now = kT0;
  ASSERT_TRUE(g.feed(slider(10, 2)));
  ASSERT_TRUE(g.feed(slider(10, 1)));
  ASSERT_TRUE(g.feed(slider(3, 1)));
  ASSERT_TRUE(g.feed(performer_all(10, 1, "Lee")));
  ASSERT_TRUE(g.feed(battery_f(10, 2, 0.125f)));  // 12.5 is printed as 12
  ASSERT_TRUE(g.feed(battery_f(10, 0, -0.0f)));
  EXPECT_EQ(
      glove_listing(g.state, kT0),
      (std::vector<Discovered>{{3, "Performer 3", "L"}, {10, "Lee", "L, 배터리 0%"}, {10, "Lee", "R, 배터리 12%"}}));
  // Hand 3 stops after 4.999 s; 5 s after its last frame it is gone, its performer stays.
  g.state.now = kT0 + 4s;
  ASSERT_TRUE(g.feed(slider(10, 1)));
  EXPECT_EQ(glove_listing(g.state, kT0 + 4999ms).size(), 3u);
  const auto later = glove_listing(g.state, kT0 + 5s);
  EXPECT_EQ(later, (std::vector<Discovered>{{10, "Lee", "L, 배터리 0%"}}));
  EXPECT_EQ(g.state.performers.count(3), 1u);
  // A last frame later than now still counts.
  EXPECT_EQ(glove_listing(g.state, kT0 - 1s).size(), 3u);
  EXPECT_TRUE(glove_listing(GloveState{}, kT0).empty());
}

// A flood of made-up performer ids cannot grow the table past its bound; the performers it
// already holds keep working.
TEST(GloveMessages, PerformerTableIsBounded) {
  LogCapture logs("plimo_sources::fingers");
  Gloves g;
  g.state.now = kT0;
  for (int id = 0; id < 300; ++id) ASSERT_TRUE(g.feed(slider(id, 1)));
  EXPECT_EQ(g.state.performers.size(), kGloveMaxPerformers);
  EXPECT_EQ(g.state.refused, 300 - kGloveMaxPerformers);
  EXPECT_EQ(g.fingers().size(), kGloveMaxPerformers);
  ASSERT_TRUE(g.feed(battery_f(299, 1, 1)));
  ASSERT_TRUE(g.feed(performer_all(299, 0)));
  EXPECT_TRUE(g.statuses().empty());
  ASSERT_TRUE(g.feed(battery_f(7, 1, 1)));
  ASSERT_TRUE(g.feed(slider(7, 2)));
  EXPECT_EQ(g.statuses().size(), 1u);
  EXPECT_EQ(g.fingers().size(), kGloveMaxPerformers + 1);
  EXPECT_EQ(glove_listing(g.state, kT0).size(), kGloveMaxPerformers + 1);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"fingers: 연주자가 너무 많아 무시한 메시지 1개"});

  // Names are cut at a character boundary.
  std::string long_name;
  while (long_name.size() < 1000) long_name += "가";  // three bytes each
  ASSERT_TRUE(g.feed(performer_all(7, 1, long_name.c_str())));
  EXPECT_EQ(g.state.performers.at(7).name, long_name.substr(0, 255));
}

TEST(GloveMessages, MalformedDatagramKeepsWhatCameBefore) {
  Gloves g;
  osc::Bytes d = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const osc::Bytes s = slider(1, 1);
  for (int sh = 24; sh >= 0; sh -= 8) d.push_back(static_cast<std::uint8_t>(s.size() >> sh));
  d.insert(d.end(), s.begin(), s.end());
  d.insert(d.end(), {0, 0, 0, 6, 1, 2});  // a size that is no multiple of 4
  EXPECT_FALSE(g.feed(d));
  EXPECT_EQ(g.fingers().size(), 1u);
  EXPECT_FALSE(g.feed(osc::Bytes{'/', 'x'}));
  // Other addresses are not glove messages but parse fine.
  EXPECT_TRUE(g.feed(LoBytes::message("/v1/animation/slider", lo_message_new()).bytes));
}

// ---- Over loopback ----------------------------------------------------------------------------------

namespace {

struct GloveSourceFixture {
  base::ManualClock clock;
  std::uint16_t port = free_port();
  EventReceiver rx;
  EventLog log{rx, {}};
  std::optional<SourceHandle> handle;

  GloveSourceFixture() {
    auto [tx, r] = base::channel_bounded<SourceEvent>(kGloveChannelCapacity);
    rx = std::move(r);
    core::FingerSettings settings;
    settings.enabled = true;
    settings.listen_port = port;
    handle.emplace(spawn_fingers_source(settings, std::move(tx), clock));
  }
  // The next glove listing: the clock moves on one second, the loop sees it within its poll.
  const ev::Discovered* next_listing() {
    const std::size_t from = log.seen.size();
    clock.advance(kGloveListingInterval);
    const long i = log.wait([](const SourceEvent& e) { return std::holds_alternative<ev::Discovered>(e); }, from);
    return i < 0 ? nullptr : &std::get<ev::Discovered>(log.seen[i]);
  }
};

bool status_is(const SourceEvent& e, SourceStateKind kind, const std::string& detail) {
  const auto* s = std::get_if<ev::Status>(&e);
  return s != nullptr && s->state.kind == kind && s->detail == detail && s->source == "fingers";
}

}  // namespace

TEST(GloveSource, OscsendGlovesAppearWithTheirBatteries) {
  if (!have_program("oscsend")) GTEST_SKIP() << "oscsend not installed";
  GloveSourceFixture f;
  const std::string p = std::to_string(f.port);
  ASSERT_EQ(f.log.wait([&](const SourceEvent& e) { return status_is(e, SourceStateKind::Connecting, "UDP " + p); }), 0);
  ASSERT_GE(f.log.wait([&](const SourceEvent& e) {
    return status_is(e, SourceStateKind::Connected, "UDP " + p + "에서 받는 중");
  }),
            0);
  // With no glove traffic the listing still comes, empty.
  const ev::Discovered* empty = f.next_listing();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_EQ(empty->kind, DiscoveryKind::gloves());
  EXPECT_EQ(empty->source, "fingers");

  ASSERT_EQ(run_child({"oscsend", "127.0.0.1", p, "/v1/performer/all", "iis", "3", "1", "Kim"}), 0);
  ASSERT_EQ(run_child({"oscsend", "127.0.0.1", p, "/v1/performer/glove/status", "iiiiiiiiiif", "3", "0", "0", "0", "0",
                       "0", "0", "0", "0", "0", "0.85"}),
            0);
  ASSERT_EQ(run_child({"oscsend", "127.0.0.1", p, "/v1/performer/glove/status", "iiiiiiiiiif", "3", "0", "0", "0", "0",
                       "0", "0", "0", "0", "0", "nan"}),
            0);
  std::vector<std::string> slider_args = {
      "oscsend", "127.0.0.1", p, "/v1/animation/slider/all", "iiiii" + std::string(17, 'f'), "0", "3", "1"};
  slider_args.insert(slider_args.end(), {"0", "0"});
  for (int i = 0; i < 17; ++i) slider_args.push_back("0.5");
  ASSERT_EQ(run_child(slider_args), 0);

  const long st = f.log.wait([](const SourceEvent& e) { return std::holds_alternative<ev::GloveStatus>(e); });
  ASSERT_GE(st, 0);
  const auto& gs = std::get<ev::GloveStatus>(f.log.seen[st]);
  EXPECT_EQ(gs.performer_name, "Kim");
  EXPECT_EQ(gs.battery, 0.85f);
  EXPECT_EQ(gs.hand, 1);
  const long nan = f.log.wait([](const SourceEvent& e) { return std::holds_alternative<ev::GloveStatus>(e); }, st + 1);
  ASSERT_GE(nan, 0);
  EXPECT_FALSE(std::get<ev::GloveStatus>(f.log.seen[nan]).battery);
  const long fr = f.log.wait([](const SourceEvent& e) { return std::holds_alternative<ev::Fingers>(e); });
  ASSERT_GE(fr, 0);
  EXPECT_EQ(std::get<ev::Fingers>(f.log.seen[fr]).performer, 3u);
  EXPECT_EQ(channels(std::get<ev::Fingers>(f.log.seen[fr]))[20], 0.5f);

  const ev::Discovered* listing = f.next_listing();
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->items, (std::vector<Discovered>{{3, "Kim", "L, 배터리 85%"}}));

  f.handle.reset();
  f.log.drain();
  EXPECT_TRUE(status_is(f.log.seen.back(), SourceStateKind::Stopped, ""));
}

// Many senders at once, with made-up performers and NaN batteries: the source keeps up, sends
// nothing for performers beyond its table and lists at most that many.
TEST(GloveSource, FloodFromManySenders) {
  GloveSourceFixture f;
  ASSERT_GE(f.log.wait([](const SourceEvent& e) { return is_status(e, SourceStateKind::Connected); }), 0);
  // A performer of our own, in the table first: its frame, sent after a round of the senders'
  // datagrams, is read after all of them. So a receiver that falls behind never has more waiting
  // than its socket's buffer holds, and nothing is dropped.
  auto fence_sock = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
  ASSERT_TRUE(fence_sock);
  static constexpr int kFence = 5000;
  const auto fence = [&] {
    const std::size_t from = f.log.seen.size();
    EXPECT_TRUE(fence_sock->send_to(slider(kFence, 1), platform::SocketAddr::v4_loopback(f.port)));
    return f.log.wait(
               [](const SourceEvent& e) {
                 const auto* fr = std::get_if<ev::Fingers>(&e);
                 return fr != nullptr && fr->performer == static_cast<std::uint32_t>(kFence);
               },
               from, 60s) >= 0;
  };
  ASSERT_TRUE(fence());
  constexpr int kSenders = 8, kEach = 100, kRound = 10;
  std::vector<platform::UdpSocket> socks;
  for (int s = 0; s < kSenders; ++s) {
    auto sock = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
    ASSERT_TRUE(sock);
    socks.push_back(std::move(*sock));
  }
  for (int round = 0; round < kEach; round += kRound) {
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&f, &socks, s, round] {
        for (int i = round; i < round + kRound; ++i) {
          const int id = s * kEach + i;
          for (const osc::Bytes& d : {slider(id, 1 + (i & 1)), battery_f(id, 1, NAN)}) {
            ASSERT_TRUE(socks[s].send_to(d, platform::SocketAddr::v4_loopback(f.port)));
          }
        }
      });
    }
    for (auto& t : senders) t.join();
    ASSERT_TRUE(fence()) << "round " << round / kRound;
  }
  f.log.drain();
  std::set<std::uint32_t> framed;
  std::size_t statuses = 0;
  for (const auto& e : f.log.seen) {
    if (const auto* fr = std::get_if<ev::Fingers>(&e)) framed.insert(fr->performer);
    if (const auto* gs = std::get_if<ev::GloveStatus>(&e)) {
      ++statuses;
      EXPECT_FALSE(gs->battery);
    }
  }
  // Ours and the senders' first performers fill the table; the rest add none.
  EXPECT_EQ(framed.size(), kGloveMaxPerformers);
  EXPECT_LE(statuses, kGloveMaxPerformers);
  const ev::Discovered* listing = f.next_listing();
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->items.size(), framed.size());
  EXPECT_TRUE(std::is_sorted(listing->items.begin(), listing->items.end(),
                             [](const Discovered& a, const Discovered& b) { return a.id < b.id; }));
}

// Broken datagrams are counted and logged on the first and every 1000th.
TEST(GloveSource, MalformedDatagramsAreCountedInTheLog) {
  LogCapture logs("plimo_sources::fingers");
  GloveSourceFixture f;
  ASSERT_GE(f.log.wait([](const SourceEvent& e) { return is_status(e, SourceStateKind::Connected); }), 0);
  auto sock = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
  ASSERT_TRUE(sock);
  const std::uint8_t junk[] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 1};
  // In batches, each closed by a good frame that is read after it: a receiver that falls behind
  // never has more waiting than its socket's buffer holds, so none of the 1000 is dropped.
  for (int batch = 0; batch < 20; ++batch) {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(sock->send_to(junk, platform::SocketAddr::v4_loopback(f.port)));
    ASSERT_TRUE(sock->send_to(slider(1, 1), platform::SocketAddr::v4_loopback(f.port)));
    ASSERT_GE(
        f.log.wait([](const SourceEvent& e) { return std::holds_alternative<ev::Fingers>(e); }, f.log.seen.size(), 60s),
        0)
        << "batch " << batch;
  }
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"fingers: 깨진 OSC 패킷 1개", "fingers: 깨진 OSC 패킷 1000개"}));
}

TEST(GloveSource, BindFailureLeavesTheErrorOnDisplay) {
  auto holder = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
  ASSERT_TRUE(holder);
  const std::uint16_t busy = holder->local_addr()->port();
  auto [tx, rx] = base::channel_bounded<SourceEvent>(kGloveChannelCapacity);
  EventLog log{rx, {}};
  core::FingerSettings settings;
  settings.listen_port = busy;
  SourceHandle h = spawn_fingers_source(settings, std::move(tx));
  const long err = log.wait([](const SourceEvent& e) { return is_status(e, SourceStateKind::Error); });
  ASSERT_GE(err, 0);
  EXPECT_EQ(std::get<ev::Status>(log.seen[err]).state.error,
            "포트 " + std::to_string(busy) + "을(를) 다른 프로그램이 쓰고 있어요");
  EXPECT_EQ(std::get<ev::Status>(log.seen[err]).detail, "");
  ASSERT_TRUE(wait_threads_named("plimo-src-finge", 0));  // the thread ends by itself
  h.stop();
  log.drain();
  EXPECT_EQ(log.statuses().size(), 2u);  // Connecting, Error; no Stopped after it
}

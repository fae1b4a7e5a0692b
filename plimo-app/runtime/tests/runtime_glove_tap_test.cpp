// The glove tap on its own thread between a glove channel and a frames channel.
#include <gtest/gtest.h>

#include <memory>
#include <variant>

#include "plimo/app/runtime/glove_tap.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"

namespace plimo::app::test {
namespace {

namespace ev = sources::ev;

// All values of the frame are equal, so a test can recognise a frame by looking at just one of
// them.
sources::SourceEvent fingers(std::uint32_t performer, float value) {
  core::GloveValues v{};
  v.fill(value);
  return ev::Fingers{v, base::MonoTime{} + 1s, performer, 1, {}};
}

// The same event type with the other kind of frame: solved joints instead of raw glove values. The
// tap has to tell the two apart by the frame's variant.
sources::SourceEvent solved_fingers(std::uint32_t performer) {
  return ev::Fingers{std::make_unique<sources::FingerJoints>(), base::MonoTime{}, performer, 2, {}};
}

// Keeps the outer ends of both channels, while the inner ends move into the tap's thread. The slot
// is shared with that thread, so a test can change the link while the tap runs.
struct Tap {
  std::shared_ptr<GloveRigwiseSlot> slot = std::make_shared<GloveRigwiseSlot>();
  sources::EventSender gloves;
  sources::EventReceiver frames;
  base::NamedThread thread;

  explicit Tap(std::size_t frames_capacity = 64) {
    auto [gtx, grx] = base::channel_bounded<sources::SourceEvent>(sources::kGloveChannelCapacity);
    auto [ftx, frx] = base::channel_bounded<sources::SourceEvent>(frames_capacity);
    gloves = std::move(gtx);
    frames = std::move(frx);
    auto t = glove_tap_spawn(std::move(grx), std::move(ftx), slot);
    EXPECT_TRUE(t);
    if (t) thread = std::move(*t);
  }
  ~Tap() {
    // The sender has to go before the join, because the thread ends only once its input has no
    // sender left. A test that copies the sender must release the copy first, or the join would
    // never return.
    gloves.reset();
    if (thread.joinable()) thread.join();
  }
  void link(const std::shared_ptr<FakeHub>& hub) {
    std::lock_guard lock(slot->mu);
    slot->link = RigwiseLink{{}, hub};
  }
  // Gives nothing both on a timeout and when the channel is closed.
  std::optional<sources::SourceEvent> next() {
    auto e = frames.recv_timeout(30s);
    if (!e) return std::nullopt;
    return std::move(*e);
  }
};

TEST(GloveTap, WithoutAHubEveryEventReachesTheEngineUnchanged) {
  Tap tap;
  ASSERT_TRUE(tap.gloves.send(fingers(3, 0.25f)));
  ASSERT_TRUE(tap.gloves.send(ev::GloveStatus{"Kim", 0.5f, 3, true, 2}));
  ASSERT_TRUE(tap.gloves.send(ev::Status{"x", sources::SourceState::connected(), sources::kSourceFingers}));
  auto a = tap.next();
  ASSERT_TRUE(a);
  const auto* f = std::get_if<ev::Fingers>(&*a);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->performer, 3u);
  EXPECT_EQ(std::get<core::GloveValues>(f->frame)[20], 0.25f);
  auto b = tap.next();
  ASSERT_TRUE(b && std::holds_alternative<ev::GloveStatus>(*b));
  EXPECT_EQ(std::get<ev::GloveStatus>(*b).performer_name, "Kim");
  auto c = tap.next();
  ASSERT_TRUE(c && std::holds_alternative<ev::Status>(*c));
}

TEST(GloveTap, OnlyGloveFramesOfTwentyOneValuesReachTheHub) {
  Tap tap;
  auto hub = std::make_shared<FakeHub>();
  tap.link(hub);
  ASSERT_TRUE(tap.gloves.send(solved_fingers(7)));
  ASSERT_TRUE(tap.gloves.send(ev::GloveStatus{"Lee", std::nullopt, 7, true, 1}));
  ASSERT_TRUE(tap.gloves.send(fingers(7, 0.5f)));
  // Taking the three events is the only wait before the hub is checked. The test therefore relies
  // on the tap serving the hub before it forwards a frame.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tap.next());
  ASSERT_EQ(hub->glove_count(), 1u);
  EXPECT_EQ(hub->gloves[0].performer, 7u);
  EXPECT_EQ(hub->gloves[0].hand, 1);
  EXPECT_EQ(hub->gloves[0].first, 0.5f);
}

TEST(GloveTap, AFullEngineCostsEventsButNotHubFrames) {
  Tap tap(4);  // nobody reads the frames channel
  auto hub = std::make_shared<FakeHub>();
  tap.link(hub);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(tap.gloves.send(fingers(1, static_cast<float>(i))));
  // The frames channel is full after 4 events, yet the hub must still get all 50. A tap that
  // waited for room would stall here, so the other 46 events are dropped on the way to the engine.
  EXPECT_TRUE(wait_until([&] { return hub->glove_count() == 50; }));
  EXPECT_EQ(tap.frames.len(), 4u);
}

TEST(GloveTap, AReplacedLinkTakesTheNextFrame) {
  Tap tap;
  auto first = std::make_shared<FakeHub>();
  auto second = std::make_shared<FakeHub>();
  tap.link(first);
  ASSERT_TRUE(tap.gloves.send(fingers(1, 1.0f)));
  // Receiving the first frame makes sure the tap is done with it before the link is replaced.
  ASSERT_TRUE(tap.next());
  tap.link(second);
  ASSERT_TRUE(tap.gloves.send(fingers(1, 2.0f)));
  ASSERT_TRUE(tap.next());
  EXPECT_EQ(first->glove_count(), 1u);
  ASSERT_EQ(second->glove_count(), 1u);
  EXPECT_EQ(second->gloves[0].first, 2.0f);
}

TEST(GloveTap, EndsOnlyWhenEverySenderIsGone) {
  Tap tap;
  sources::EventSender source_copy = tap.gloves;
  tap.gloves.reset();
  // Gives a tap that wrongly ends with the first sender time to do so.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(tap.thread.finished());
  ASSERT_TRUE(source_copy.send(fingers(2, 0.1f)));
  EXPECT_TRUE(tap.next());
  source_copy.reset();
  EXPECT_TRUE(wait_until([&] { return tap.thread.finished(); }));
  // With the tap gone, its copy of the frames sender is gone too.
  auto e = tap.frames.recv_timeout(1s);
  ASSERT_FALSE(e);
  // Disconnected, unlike a timeout, proves that no sender of the frames channel is left.
  EXPECT_EQ(e.error(), base::RecvError::Disconnected);
}

}  // namespace
}  // namespace plimo::app::test

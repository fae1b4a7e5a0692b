#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_util.hpp"
#include "plimo/base/log.hpp"
#include "plimo/core/engine/engine.hpp"

namespace plimo::core {
namespace {

using namespace std::chrono_literals;
using namespace test;
using platform::SocketAddr;

// The engine thread sends on its own time: give it longer before calling the socket quiet.
constexpr auto kEngineQuiet = 100ms;

// An engine state on a manual clock with its two channels, driven tick by tick.
class TickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = vmc::vmc_socket_open(SocketAddr::v4_loopback(0), clock);
    ASSERT_TRUE(s.has_value());
    state = engine_state_new("models", "takes", std::move(*s), vmc::VmcSender{}, std::make_shared<SharedStatus>(),
                             std::make_shared<LivePreview>(), clock);
    auto [ftx, frx] = base::channel_bounded<events::SourceEvent>(kEngineFramesCapacity);
    auto [ctx, crx] = base::channel_unbounded<EngineCommand>();
    frames_tx = std::move(ftx);
    frames_rx = std::move(frx);
    cmd_tx = std::move(ctx);
    cmd_rx = std::move(crx);
  }
  bool tick() { return engine_tick(state, frames_rx, cmd_rx); }
  // An actor holding a pose that arrived `age` ago, sending to the receiver.
  void add_actor(Nanos age) {
    ActorRuntime a;
    a.actor.id = static_cast<std::uint32_t>(state.actors.size() + 1);
    a.output_addrs = {rx.addr};
    vmc::HumanoidPose p;
    p.set(vmc::bone::Hips, vmc::BonePose{0, 0, 0, 1, 0, 1, 0});
    a.pose = p;
    a.body_at = clock.now() - age;
    state.actors.push_back(std::move(a));
  }
  events::ev::Pose unrouted_pose() {
    events::ev::Pose p;
    p.pose = std::make_unique<vmc::HumanoidPose>();
    p.source = {SourceBackend::VmcIn, 77};
    p.received = clock.now();
    return p;
  }

  base::ManualClock clock;
  EngineState state;
  events::EventSender frames_tx;
  events::EventReceiver frames_rx;
  EngineCommandSender cmd_tx;
  EngineCommandReceiver cmd_rx;
  LoopbackReceiver rx{kEngineQuiet};
};

TEST_F(TickTest, IdleTickPublishesStatusEvery100ms) {
  state.settings.output.hold_last_pose = false;
  state.status->replace(EngineStatus{});
  clock.advance(99ms);
  ASSERT_TRUE(tick());
  EXPECT_EQ(state.last_status_at, state.started_at);  // not yet due
  clock.advance(1ms);
  ASSERT_TRUE(tick());
  EXPECT_EQ(state.last_status_at, clock.now());
}

TEST_F(TickTest, HoldResendOnlyForActorsThatQualify) {
  state.settings.output.hold_last_pose = true;
  add_actor(100ms);  // 0: resent
  add_actor(30ms);   // 1: input too recent
  add_actor(100ms);  // 2: disabled
  state.actors[2].actor.enabled = false;
  add_actor(100ms);  // 3: shares an address with the take player
  state.actors[3].on_playback = true;
  add_actor(100ms);  // 4: no outputs
  state.actors[4].output_addrs.clear();
  add_actor(100ms);  // 5: sent 10 ms before the tick below
  state.actors[5].last_sent_at = clock.now() + 7ms;
  add_actor(100ms);  // 6: never had input
  state.actors[6].pose.reset();
  state.actors[6].body_at.reset();
  add_actor(-30ms);  // 7: input time still in the future at the tick counts as brand new

  clock.advance(17ms);
  ASSERT_TRUE(tick());
  EXPECT_EQ(state.last_hold_at, clock.now());
  EXPECT_EQ(rx.count(), 1u);
  EXPECT_EQ(state.actors[0].frames_sent, 1u);
  EXPECT_EQ(state.actors[0].last_sent_at, clock.now());
  for (std::size_t i = 1; i < state.actors.size(); ++i) EXPECT_EQ(state.actors[i].frames_sent, 0u) << i;

  // Not again before 16.667 ms; then again.
  clock.advance(16ms);
  ASSERT_TRUE(tick());
  EXPECT_EQ(state.actors[0].frames_sent, 1u);
  clock.advance(1ms);
  ASSERT_TRUE(tick());
  EXPECT_EQ(state.actors[0].frames_sent, 2u);
}

TEST_F(TickTest, PauseStopsHoldResendFromTheNextTick) {
  state.settings.output.hold_last_pose = true;
  add_actor(100ms);
  ASSERT_TRUE(cmd_tx.send(cmd::SetOutputPaused{true}));
  clock.advance(17ms);
  // The pause arrives in this tick; the resend of this tick still runs.
  ASSERT_TRUE(tick());
  EXPECT_TRUE(state.output_paused);
  EXPECT_EQ(state.actors[0].frames_sent, 1u);
  clock.advance(20ms);
  ASSERT_TRUE(tick());
  EXPECT_EQ(state.actors[0].frames_sent, 1u);

  ASSERT_TRUE(cmd_tx.send(cmd::SetOutputPaused{false}));
  ASSERT_TRUE(tick());
  clock.advance(20ms);
  ASSERT_TRUE(tick());
  EXPECT_EQ(state.actors[0].frames_sent, 2u);
}

TEST_F(TickTest, ShutdownQueuedBehindCommandsStopsAfterThem) {
  ASSERT_TRUE(cmd_tx.send(cmd::SetOutputPaused{true}));
  ASSERT_TRUE(cmd_tx.send(cmd::SetOutputPaused{false}));
  ASSERT_TRUE(cmd_tx.send(cmd::Shutdown{}));
  ASSERT_TRUE(cmd_tx.send(cmd::SetOutputPaused{true}));
  ASSERT_TRUE(tick());
  EXPECT_TRUE(state.output_paused);
  ASSERT_TRUE(tick());
  EXPECT_FALSE(state.output_paused);
  EXPECT_FALSE(tick());
  EXPECT_FALSE(state.output_paused);
}

TEST_F(TickTest, EitherChannelClosingStopsTheEngine) {
  frames_tx = events::EventSender{};
  EXPECT_FALSE(tick());
  SetUp();
  cmd_tx = EngineCommandSender{};
  EXPECT_FALSE(tick());
}

TEST_F(TickTest, BothChannelsReadyAreServedInAMix) {
  constexpr int kEach = 400;
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(frames_tx.send(unrouted_pose()));
    ASSERT_TRUE(cmd_tx.send(cmd::SetOutputPaused{i % 2 == 0}));
  }
  for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tick());
  const std::size_t events_left = frames_rx.len();
  const std::size_t commands_left = cmd_rx.len();
  EXPECT_EQ(events_left + commands_left, static_cast<std::size_t>(kEach));
  // A fair coin over 400 draws stays far from either end.
  EXPECT_GT(events_left, 100u);
  EXPECT_GT(commands_left, 100u);
}

TEST_F(TickTest, FullFramesChannelMakesSourcesWaitButTakesCommands) {
  for (std::size_t i = 0; i < kEngineFramesCapacity; ++i) ASSERT_TRUE(frames_tx.try_send(unrouted_pose()));
  // One more waits (here: gives up after its time-out) while commands still go in.
  EXPECT_FALSE(frames_tx.send_timeout(unrouted_pose(), 20ms));
  EXPECT_TRUE(cmd_tx.send(cmd::SetOutputPaused{true}));
  // Once the engine takes one event there is room again.
  while (cmd_rx.len() > 0 || frames_rx.len() == kEngineFramesCapacity) ASSERT_TRUE(tick());
  EXPECT_TRUE(state.output_paused);
  EXPECT_TRUE(frames_tx.send_timeout(unrouted_pose(), 20ms));
}

TEST_F(TickTest, WaitEndsAtTheEarliestDuePhase) {
  state.settings.output.hold_last_pose = false;
  state.live->wanted = 1;
  // The status is pushed far away, so only the preview (due 16 ms after start on the engine
  // clock) can end the wait: it lasts that long, never until the status.
  state.last_status_at = clock.now() + 60s;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(tick());
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 15ms);
  EXPECT_LT(waited, 30s);
}

TEST(EngineTickFailures, LoggedOnFirstAndEveryThousandth) {
  EngineState state;
  LogCapture log;
  for (int i = 0; i < 2500; ++i) engine_note_tick_failure(state, "boom");
  EXPECT_EQ(state.tick_failures, 2500u);
  const auto lines = log.with(base::LogLevel::Error);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "엔진 내부 오류가 났지만 계속 실행해요 (1번째): boom");
  EXPECT_EQ(lines[1].message, "엔진 내부 오류가 났지만 계속 실행해요 (1000번째): boom");
  EXPECT_EQ(lines[2].message, "엔진 내부 오류가 났지만 계속 실행해요 (2000번째): boom");

  struct Silent : std::exception {
    const char* what() const noexcept override { return ""; }
  };
  EXPECT_EQ(engine_failure_text(Silent{}), "panic");
  EXPECT_EQ(engine_failure_text(std::runtime_error("x")), "x");
}

class EngineThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("PLIMO_LOOPBACK_ONLY", "1", 1); }
};

TEST_F(EngineThreadTest, StartsSilentPublishesStatusAndShutsDown) {
  LoopbackReceiver rx{kEngineQuiet};
  auto h = engine_spawn("models", "takes");
  ASSERT_TRUE(h.has_value()) << h.error();
  EXPECT_TRUE(h->thread.joinable());
  // The first status follows about 100 ms after the start: empty, nothing sent.
  std::this_thread::sleep_for(250ms);
  const EngineStatus st = h->status->read();
  EXPECT_TRUE(st.actors.empty());
  EXPECT_EQ(st.datagrams, 0u);
  EXPECT_EQ(rx.count(), 0u);
  engine_shutdown(std::move(*h));
  EXPECT_FALSE(h->thread.joinable());
}

TEST_F(EngineThreadTest, CommandAfterTheEngineEndedIsDroppedAtOnce) {
  auto h = engine_spawn("models", "takes");
  ASSERT_TRUE(h.has_value()) << h.error();
  EngineCommandSender other = h->commands;
  ASSERT_TRUE(other.send(cmd::Shutdown{}));
  h->thread.join();
  const auto t0 = std::chrono::steady_clock::now();
  engine_send(*h, cmd::SetOutputPaused{true});
  engine_send(*h, cmd::Shutdown{});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // Source sends find no receiver either.
  EXPECT_FALSE(h->frames.send(events::ev::Status{}));
}

TEST_F(EngineThreadTest, DroppingTheHandleShutsTheEngineDown) {
  events::EventSender frames;
  {
    auto h = engine_spawn("models", "takes");
    ASSERT_TRUE(h.has_value()) << h.error();
    frames = h->frames;
  }
  // The engine is gone: its frames receiver is closed.
  EXPECT_FALSE(frames.send(events::ev::Status{}));
}

}  // namespace
}  // namespace plimo::core

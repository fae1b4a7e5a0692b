#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/loop.hpp"
#include "engine/reconfigure.hpp"
#include "engine/recording.hpp"
#include "engine/vmc_frame.hpp"
#include "engine_test_util.hpp"
#include "plimo/base/log.hpp"
#include "plimo/core/engine/engine.hpp"
#include "temp_dir.hpp"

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
                             std::make_shared<SharedPreview>(), clock);
    auto [ftx, frx] = base::channel_bounded<events::SourceEvent>(kEngineFramesCapacity);
    auto [ctx, crx] = base::channel_unbounded<EngineCommand>();
    frames_tx = std::move(ftx);
    frames_rx = std::move(frx);
    cmd_tx = std::move(ctx);
    cmd_rx = std::move(crx);
  }
  bool tick() { return engine_tick(state, frames_rx, cmd_rx); }
  // A tick whose wait ends at once: the tick waits on the manual clock, which only the test moves.
  bool tick_now() {
    EXPECT_TRUE(frames_tx.send(unrouted_pose()));
    return tick();
  }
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
  ASSERT_TRUE(tick_now());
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
  ASSERT_TRUE(tick_now());
  EXPECT_EQ(state.actors[0].frames_sent, 1u);
  clock.advance(1ms);
  ASSERT_TRUE(tick());
  EXPECT_EQ(state.actors[0].frames_sent, 2u);
}

// The held pose keeps to the body's rate limit as the live output does: 10 per second of it,
// not one at every hold tick.
TEST_F(TickTest, HoldResendKeepsToTheBodyRateLimit) {
  state.settings.output.hold_last_pose = true;
  state.settings.output.max_body_rate = 10.0f;
  add_actor(100ms);
  for (int i = 0; i < 300; ++i) {
    clock.advance(Nanos(16'667'000));
    ASSERT_TRUE(tick());
  }
  // 5 s of held pose.
  EXPECT_NEAR(static_cast<double>(state.actors[0].frames_sent), 50.0, 1.0);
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
  ASSERT_TRUE(tick_now());
  EXPECT_EQ(state.actors[0].frames_sent, 1u);

  ASSERT_TRUE(cmd_tx.send(cmd::SetOutputPaused{false}));
  ASSERT_TRUE(tick());
  clock.advance(20ms);
  ASSERT_TRUE(tick());
  EXPECT_EQ(state.actors[0].frames_sent, 2u);
}

// A held pose goes out at the tick's time; a pose that was received before that tick but
// handled after it carries its earlier receive time. Whichever actor sends it, a receiver must
// not see the time go back.
TEST_F(TickTest, TimeNeverGoesBackOnAnOutputAfterAHeldPose) {
  struct Case {
    const char* name;
    std::size_t late_actor;  // the actor the late pose is routed to
    bool late_own_output;    // that actor sends to a receiver of its own
  };
  const Case cases[] = {
      {"the held actor itself", 0, false},
      {"another actor on the same output", 1, false},
      {"another actor on another output", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    LoopbackReceiver other{kEngineQuiet};
    state.settings.output.hold_last_pose = true;
    add_actor(100ms);  // 0: held, resent at the next tick
    add_actor(100ms);  // 1: nothing to hold yet
    state.actors[1].pose.reset();
    state.actors[1].body_at.reset();
    if (c.late_own_output) state.actors[1].output_addrs = {other.addr};
    state.body_routes[{5, SourceBackend::VmcIn}] = {c.late_actor};

    clock.advance(17ms);
    const MonoTime held_at = clock.now();
    ASSERT_TRUE(tick());
    ASSERT_EQ(state.actors[0].frames_sent, 1u);

    events::ev::Pose late = unrouted_pose();
    late.pose->set(vmc::bone::Hips, vmc::BonePose{0, 0, 0, 1, 0, 2, 0});
    late.source = {SourceBackend::VmcIn, 5};
    late.received = held_at - 5ms;
    ASSERT_TRUE(frames_tx.send(std::move(late)));
    ASSERT_TRUE(tick());
    ASSERT_EQ(state.actors[c.late_actor].frames_sent, c.late_actor == 0 ? 2u : 1u);

    std::vector<float> times;
    for (const Msg& m : messages(rx.drain())) {
      if (m.address == "/VMC/Ext/T") times.push_back(m.nums.at(0));
    }
    const float held_t = engine_seconds_since(state.started_at, held_at);
    const float late_t = engine_seconds_since(state.started_at, held_at - 5ms);
    if (c.late_own_output) {
      EXPECT_EQ(times, std::vector<float>{held_t});
      std::vector<float> own;
      for (const Msg& m : messages(other.drain())) {
        if (m.address == "/VMC/Ext/T") own.push_back(m.nums.at(0));
      }
      EXPECT_EQ(own, std::vector<float>{late_t});
    } else {
      EXPECT_EQ(times, (std::vector<float>{held_t, held_t}));
    }
  }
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
  // clock) can end the wait: it waits until the clock gets there, never until the status.
  state.last_status_at = clock.now() + 60s;
  const MonoTime start = clock.now();
  std::atomic<bool> done{false};
  std::thread engine([&] {
    EXPECT_TRUE(tick());
    done = true;
  });
  clock.await_waits(1);
  clock.advance(15ms);
  // Woken by the move, still short of the preview: it waits again.
  clock.await_waits(2);
  EXPECT_FALSE(done);
  EXPECT_EQ(state.live->seq(), 0u);
  clock.advance(1ms);
  engine.join();
  EXPECT_EQ(state.last_preview_at, start + 16ms);
  EXPECT_EQ(state.live->seq(), 1u);
  EXPECT_EQ(state.last_status_at, start + 60s);
}

TEST_F(TickTest, WaitEndsAtOnceForAMessage) {
  state.settings.output.hold_last_pose = false;
  ASSERT_TRUE(cmd_tx.send(cmd::SetOutputPaused{true}));
  ASSERT_TRUE(tick());
  EXPECT_TRUE(state.output_paused);
  EXPECT_EQ(clock.waits(), 0u);
  // A message that arrives during the wait ends it too.
  std::thread engine([&] { EXPECT_TRUE(tick()); });
  clock.await_waits(1);
  ASSERT_TRUE(cmd_tx.send(cmd::SetOutputPaused{false}));
  engine.join();
  EXPECT_FALSE(state.output_paused);
}

// An engine held up behind its queue still records each pose in a slot of its own: a slot whose
// time passed while its input waited in the queue is not written without that input.
TEST_F(TickTest, AnEngineBehindItsQueueRecordsEveryPoseThatWaitedInIt) {
  state.settings.output.hold_last_pose = false;
  auto scene = std::make_shared<Scene>();
  Actor actor;
  actor.id = 1;
  actor.name = "A";
  actor.outputs.clear();
  actor.body = BodySource{SourceBackend::Vicon, 1, "A"};
  actor.face = 4;
  scene->actors = {actor};
  engine_reconfigure(state, cmd::Reconfigure{std::make_shared<const Settings>(state.settings), scene, {}});

  const Nanos T(16'666'667);
  auto [writer_tx, writer_rx] = base::channel_bounded<RecWriterMsg>(kRecWriterCapacity);
  ActiveRecording rec;
  rec.writer.sender = std::move(writer_tx);
  rec.writer.first_error = std::make_shared<FirstError>();
  rec.writer.result = std::make_shared<std::optional<SavedTake>>();
  rec.name = "Behind";
  rec.folder = "Behind";
  rec.started_at = rec.next_sample_at = clock.now();
  rec.fps = 60.0f;
  rec.interval = T;
  rec.channels = kChannelsAll;
  RecordingTrack track;
  track.state = TrackPending{clock.now()};
  track.actor = 1;
  rec.tracks.push_back(std::move(track));
  state.recording.emplace(std::move(rec));

  // Ten frames of body and face came in on time while the engine was busy; it gets to them late.
  const MonoTime t0 = clock.now();
  for (int k = 1; k <= 10; ++k) {
    auto p = std::make_unique<vmc::HumanoidPose>();
    p->set(vmc::bone::Hips, vmc::BonePose{0, 0, 0, 1, static_cast<float>(k), 1, 0});
    ASSERT_TRUE(frames_tx.send(events::ev::Pose{std::move(p), PropSourceId{SourceBackend::Vicon, 1}, t0 + T * k, {}}));
    events::ev::Face face;
    face.received = t0 + T * k;
    face.slot = 4;
    ASSERT_TRUE(frames_tx.send(std::move(face)));
  }
  clock.set(t0 + T * 12);
  while (frames_rx.len() != 0) ASSERT_TRUE(tick());
  clock.advance(T * 2);
  ASSERT_TRUE(tick_now());

  std::vector<float> distinct;
  while (auto m = writer_rx.try_recv()) {
    const auto* f = std::get_if<RecFrame>(&*m);
    if (f == nullptr || (f->flags & kChannelBody) == 0) continue;
    if (distinct.empty() || distinct.back() != f->body[0]) distinct.push_back(f->body[0]);
  }
  EXPECT_EQ(distinct, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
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
  EngineHandle spawn() {
    auto h = engine_spawn(EngineSpawnOptions{dir.path / "models", dir.path / "takes", &clock});
    EXPECT_TRUE(h.has_value()) << h.error();
    return h ? std::move(*h) : EngineHandle{};
  }
  // A scene of `n` actors sending to the receiver.
  std::shared_ptr<const Scene> scene_of(std::size_t n, const LoopbackReceiver& to) {
    auto scene = std::make_shared<Scene>(scene_default());
    for (std::size_t i = 0; i < n; ++i) {
      Actor a = actor_default();
      a.id = static_cast<std::uint32_t>(i + 1);
      a.name = "A" + std::to_string(i + 1);
      a.outputs = {OutputTarget{"127.0.0.1", to.addr.port()}};
      scene->actors.push_back(std::move(a));
    }
    return scene;
  }

  base::ManualClock clock;
  TempDir dir;
};

TEST_F(EngineThreadTest, StartsSilentPublishesStatusAndShutsDown) {
  LoopbackReceiver rx{kEngineQuiet};
  EngineHandle h = spawn();
  EXPECT_TRUE(h.running());
  EXPECT_EQ(h.status()->seq, 0u);
  // The first status follows 100 ms after the start on the engine's clock: empty, nothing sent.
  clock.await_waits(1);
  const unsigned long waits = clock.waits();
  clock.advance(100ms);
  clock.await_waits(waits + 1);  // the engine has published and waits for the next turn
  const auto st = h.status();
  EXPECT_EQ(st->seq, 1u);
  EXPECT_TRUE(st->actors.empty());
  EXPECT_EQ(st->datagrams, 0u);
  EXPECT_EQ(rx.count(), 0u);
  engine_shutdown(std::move(h));
  EXPECT_FALSE(h.running());
}

TEST_F(EngineThreadTest, ReconfigureIsConfirmedByItsGeneration) {
  LoopbackReceiver rx{kEngineQuiet};
  EngineHandle h = spawn();
  // A reader holding an old snapshot holds up nobody, and its snapshot never changes.
  const std::shared_ptr<const EngineStatus> before = h.status();

  const std::uint64_t first = h.send(cmd::Reconfigure{nullptr, scene_of(2, rx), {}});
  const std::uint64_t second = h.send(cmd::Reconfigure{nullptr, scene_of(3, rx), {}});
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(h.send(cmd::SetOutputPaused{false}), 0u);
  // The clock never moves: only the engine applying it ends the wait.
  ASSERT_TRUE(h.wait_applied(second, clock.now() + 1h));
  const auto st = h.status();
  EXPECT_EQ(st->applied_generation, second);
  EXPECT_EQ(st->actors.size(), 3u);
  EXPECT_GT(st->seq, before->seq);
  EXPECT_TRUE(h.wait_applied(first, clock.now()));
  EXPECT_EQ(before->seq, 0u);
  EXPECT_TRUE(before->actors.empty());

  // One never sent: the deadline on the engine's clock ends the wait, whenever the clock gets
  // there; so does the engine's end.
  EXPECT_FALSE(h.wait_applied(second + 1, clock.now()));
  const MonoTime deadline = clock.now() + 5s;
  std::thread late([&] { EXPECT_FALSE(h.wait_applied(second + 1, deadline)); });
  clock.advance(5s);
  late.join();
  std::thread waiting([&] { EXPECT_FALSE(h.wait_applied(second + 1, clock.now() + 1h)); });
  h.shutdown();
  waiting.join();
}

TEST_F(EngineThreadTest, ReconfigureKeepsTheSettingsAndSceneSentLast) {
  LoopbackReceiver rx{kEngineQuiet};
  EngineHandle h = spawn();
  auto settings = std::make_shared<Settings>();
  settings->output.max_datagram = 900;
  ASSERT_TRUE(h.wait_applied(h.send(cmd::Reconfigure{settings, scene_of(2, rx), {}}), clock.now() + 1h));
  // Settings only: the scene stays.
  ASSERT_TRUE(h.wait_applied(h.send(cmd::Reconfigure{settings, nullptr, {}}), clock.now() + 1h));
  EXPECT_EQ(h.status()->actors.size(), 2u);
}

TEST_F(EngineThreadTest, CommandAfterTheEngineEndedIsDroppedAtOnce) {
  EngineHandle h = spawn();
  ASSERT_EQ(h.send(cmd::Shutdown{}), 0u);
  // The end wakes every waiter; nothing more is applied.
  EXPECT_FALSE(h.wait_applied(1, clock.now() + 1h));
  EXPECT_FALSE(h.running());
  // Neither waits: the clock never moves, so a wait would never end.
  EXPECT_EQ(h.send(cmd::Reconfigure{}), 0u);
  engine_send(h, cmd::SetOutputPaused{true});
  EXPECT_EQ(clock.now(), MonoTime{} + 1h);
  // Source sends find no receiver either.
  EXPECT_FALSE(h.frames().send(events::ev::Status{}));
}

TEST_F(EngineThreadTest, DroppingTheHandleShutsTheEngineDown) {
  events::EventSender frames;
  {
    EngineHandle h = spawn();
    frames = h.frames();
  }
  // The engine is gone: its frames receiver is closed.
  EXPECT_FALSE(frames.send(events::ev::Status{}));
}

TEST_F(EngineThreadTest, PreviewIsPublishedOnlyWhileWanted) {
  EngineHandle h = spawn();
  EXPECT_EQ(h.preview()->seq, 0u);
  h.set_preview_wanted(true);
  // The flag is read at the start of a tick: a command makes the engine take a turn.
  ASSERT_TRUE(h.wait_applied(h.send(cmd::Reconfigure{}), clock.now() + 1h));
  while (h.preview()->seq == 0) {
    const unsigned long waits = clock.waits();
    clock.advance(16ms);
    clock.await_waits(waits + 1);
  }
  EXPECT_TRUE(h.preview()->entries.empty());
}

}  // namespace
}  // namespace plimo::core

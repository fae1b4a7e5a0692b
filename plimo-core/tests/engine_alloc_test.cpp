// The engine's hot path touches the heap only for what an event itself brings: once the tables
// and buffers exist, passing a routed pose, face or glove frame through the frames channel and
// handling it allocates nothing, and neither does a recording sample once the writer hands
// written frames back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "alloc_count.hpp"
#include "engine/process.hpp"
#include "engine/recording.hpp"
#include "engine_test_util.hpp"

namespace plimo::core {
namespace {

using namespace std::chrono_literals;
using platform::SocketAddr;
using test::LoopbackReceiver;

class EngineHotPathAlloc : public ::testing::Test {
 protected:
  void SetUp() override {
    PLIMO_REQUIRE_ALLOCATION_COUNTING();
    ASSERT_TRUE(test::open_loopback_vmc(state));
    ASSERT_TRUE(rx.socket.is_open());
    (void)rx.socket.set_recv_buffer(8 << 20);
    const SocketAddr a = rx.addr;
    SocketAddr b = a;
    b.set_port(static_cast<std::uint16_t>(a.port() == 65535 ? 1 : a.port() + 1));
    state.started_at = base::MonoTime{} + 10s;
    state.settings.output.max_datagram = 512;  // several datagrams per frame
    state.bundle = osc::OscBundleWriter(engine_clamp_datagram(512));
    for (std::uint32_t id : {1u, 2u}) {
      ActorRuntime rt;
      rt.actor.id = id;
      rt.output_addrs = {a, b};
      state.actors.push_back(std::move(rt));
    }
    state.body_routes[{1, SourceBackend::VmcIn}] = {0, 1};
    state.face_routes[10001] = {0, 1};
    state.finger_routes[{kRigwiseFingerIdOffset + 1, 1}] = {0};
    auto [tx, rx] = base::channel_bounded<events::SourceEvent>(events::kFramesChannelCapacity);
    frames_tx = std::move(tx);
    frames_rx = std::move(rx);
  }
  void TearDown() override { rx.drain(); }
  events::SourceEvent pose_event(int n) {
    events::ev::Pose p;
    p.pose = std::make_unique<vmc::HumanoidPose>();
    for (std::size_t b = 0; b < vmc::kHumanBoneCount; ++b) {
      p.pose->set(static_cast<vmc::HumanBone>(b), vmc::BonePose{0, 0, 0, 1, 0.01f * n, 0, 0});
    }
    p.source = {SourceBackend::VmcIn, 1};
    p.received = state.started_at + n * 8ms;
    return p;
  }
  events::SourceEvent face_event(int n) {
    events::ev::Face f;
    f.frame.values.fill(0.5f);
    f.slot = 10001;
    f.received = state.started_at + n * 20ms;
    return f;
  }
  events::SourceEvent finger_event(int n) {
    events::ev::Fingers f;
    auto joints = std::make_unique<events::FingerJoints>();
    joints->fill(vmc::BonePose{0, 0, 0, 1, 0, 0, 0});
    f.frame = std::move(joints);
    f.performer = kRigwiseFingerIdOffset + 1;
    f.hand = 1;
    f.received = state.started_at + n * 8ms;
    return f;
  }
  // Allocations made while sending `make(n)` for n = 1..count through the frames channel, taking
  // it out and handling it, not counting building the events.
  template <class Make>
  long allocations_while_handling(Make make, int count) {
    engine_process_frame(state, make(0));  // first use fills tables and sizes buffers
    long total = 0;
    int handled = 0;
    for (int n = 1; n <= count; ++n) {
      events::SourceEvent e = make(n);
      const long before = plimo_test_allocations();
      const bool sent = static_cast<bool>(frames_tx.try_send(std::move(e)));
      auto got = frames_rx.try_recv();
      if (got) {
        engine_process_frame(state, std::move(*got));
        ++handled;
      }
      total += plimo_test_allocations() - before;
      EXPECT_TRUE(sent);
    }
    EXPECT_EQ(handled, count);
    return total;
  }

  events::EventSender frames_tx;
  events::EventReceiver frames_rx;
  EngineState state;
  LoopbackReceiver rx{1ms};  // only emptied at the end
};

TEST_F(EngineHotPathAlloc, RoutedPoseToTwoActorsWithTwoTargets) {
  EXPECT_EQ(allocations_while_handling([this](int n) { return pose_event(n); }, 50), 0);
  EXPECT_EQ(state.actors[0].frames_sent, 51u);
}

TEST_F(EngineHotPathAlloc, MirroredPose) {
  state.settings.output.mirror = true;
  EXPECT_EQ(allocations_while_handling([this](int n) { return pose_event(n); }, 50), 0);
}

TEST_F(EngineHotPathAlloc, FaceAndFingerFrames) {
  EXPECT_EQ(allocations_while_handling([this](int n) { return face_event(n); }, 50), 0);
  EXPECT_EQ(allocations_while_handling([this](int n) { return finger_event(n); }, 50), 0);
}

TEST_F(EngineHotPathAlloc, PoseWithVrchatTrackers) {
  state.vrchat_target = rx.addr;
  state.settings.vrchat.enabled = true;
  state.settings.vrchat.actor = 2;
  EXPECT_EQ(allocations_while_handling([this](int n) { return pose_event(n); }, 50), 0);
  EXPECT_TRUE(state.actors[1].vrchat_sent_at.has_value());
}

// The test plays the take writer: it takes what the sampler queued and hands every frame back,
// as the writer thread does once a frame is on disk.
TEST_F(EngineHotPathAlloc, RecordingSampleRefillsTheFramesTheWriterHandsBack) {
  engine_process_frame(state, pose_event(0));
  engine_process_frame(state, face_event(0));
  engine_process_frame(state, finger_event(0));
  state.props.resize(1);
  state.props[0].name = "Bat";

  auto [tx, rx] = base::channel_bounded<RecWriterMsg>(kRecWriterCapacity);
  auto [back_tx, back_rx] = base::channel_bounded<RecFrame>(kRecRecycleCapacity);
  ActiveRecording rec;
  rec.writer.sender = std::move(tx);
  rec.writer.recycled = std::move(back_rx);
  rec.writer.first_error = std::make_shared<FirstError>();
  rec.writer.result = std::make_shared<std::optional<SavedTake>>();
  rec.name = "Alloc";
  rec.started_at = rec.next_sample_at = state.started_at;
  rec.fps = 50.0f;
  rec.interval = 20ms;
  for (std::uint32_t id : {1u, 2u}) {
    RecordingTrack t;
    t.state = TrackPending{state.started_at};
    t.actor = id;
    t.slot = rec.tracks.size();
    rec.tracks.push_back(std::move(t));
  }
  state.recording.emplace(std::move(rec));

  auto play_writer = [&rx = rx, &back_tx = back_tx] {
    int frames = 0;
    while (auto m = rx.try_recv()) {
      if (auto* f = std::get_if<RecFrame>(&*m)) {
        ++frames;
        EXPECT_NE(f->flags & kChannelBody, 0);
        EXPECT_TRUE(back_tx.try_send(std::move(*f)));
      }
    }
    return frames;
  };

  base::MonoTime now = state.started_at;
  state.props[0].seen_at = now;
  recording_sample(state, now);  // opens both tracks; their first frames are new
  ASSERT_EQ(play_writer(), 2);
  long total = 0;
  for (int n = 1; n <= 50; ++n) {
    now += 20ms;
    // Fresh input for every channel group at the slot's time, handled before the count starts.
    auto pose = pose_event(n);
    std::get<events::ev::Pose>(pose).received = now;
    auto face = face_event(n);
    std::get<events::ev::Face>(face).received = now;
    auto fingers = finger_event(n);
    std::get<events::ev::Fingers>(fingers).received = now;
    for (auto* e : {&pose, &face, &fingers}) engine_process_frame(state, std::move(*e));
    state.props[0].seen_at = now;
    const long before = plimo_test_allocations();
    recording_sample(state, now);
    total += plimo_test_allocations() - before;
    ASSERT_EQ(play_writer(), 2);
  }
  EXPECT_EQ(total, 0);
  EXPECT_EQ(state.recording->frames, 102u);
}

}  // namespace
}  // namespace plimo::core

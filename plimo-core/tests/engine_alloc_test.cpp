// The engine's hot path touches the heap only for what an event itself brings: once the tables
// and buffers exist, handling a routed pose, face or glove frame allocates nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "alloc_count.hpp"
#include "engine_test_util.hpp"
#include "plimo/core/engine/process.hpp"

namespace plimo::core {
namespace {

using namespace std::chrono_literals;
using platform::SocketAddr;
using test::LoopbackReceiver;

class EngineHotPathAlloc : public ::testing::Test {
 protected:
  void SetUp() override {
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
  // Allocations made while handling `make(n)` for n = 1..count, not counting building the events.
  template <class Make>
  long allocations_while_handling(Make make, int count) {
    engine_process_frame(state, make(0));  // first use fills tables and sizes buffers
    long total = 0;
    for (int n = 1; n <= count; ++n) {
      events::SourceEvent e = make(n);
      const long before = plimo_test_allocations();
      engine_process_frame(state, std::move(e));
      total += plimo_test_allocations() - before;
    }
    return total;
  }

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

}  // namespace
}  // namespace plimo::core

/*
 * Feeds prop samples to engine_process_frame one at a time and checks the three places a sample
 * can reach: the PropRuntime in the engine state, the process-wide prop registry and the datagrams
 * sent to a loopback socket. A sample finds its prop through prop_routes, which maps a source id
 * and backend to indices in state.props. The runtime and the datagrams carry the scaled and
 * mirrored pose, while the registry keeps the position as it came in. The scale and the registry
 * outlive an engine, so each test resets them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine/process.hpp"
#include "engine/props.hpp"
#include "engine_test_util.hpp"
#include "plimo/vmc/decode.hpp"

namespace plimo::core {
namespace {

using namespace std::chrono_literals;
using namespace test;

const base::MonoTime kT0 = base::MonoTime{} + 1h;

struct Device {
  std::string serial;
  vmc::VmcPose pose;
};

// One "/VMC/Ext/Tra/Pos" message per datagram, decoded.
std::vector<Device> devices(const std::vector<osc::Bytes>& datagrams) {
  std::vector<Device> out;
  for (const auto& d : datagrams) {
    int in_datagram = 0;
    // ASSERT_NE needs a function that returns void, which this callback is and devices() is not;
    // when it fails, it ends the callback for that message only.
    auto st = osc::osc_walk(osc::ByteView(d), [&](const osc::OscMessage& m) {
      ++in_datagram;
      EXPECT_EQ(m.type_tags, "sfffffff");
      const vmc::VmcMessage v = vmc::vmc_decode_message(m);
      const auto* dev = std::get_if<vmc::msg::DevicePos>(&v);
      ASSERT_NE(dev, nullptr);
      EXPECT_EQ(dev->kind, vmc::VmcDeviceKind::Tra);
      out.push_back(Device{std::string(dev->serial), dev->pose});
    });
    EXPECT_TRUE(st.has_value());
    EXPECT_EQ(in_datagram, 1);
  }
  return out;
}

class EnginePropsTest : public ::testing::Test {
 protected:
  // The route sends source 4 of Optitrack to index 0, the Bat added just before it. A failed
  // ASSERT_TRUE here keeps the test body from running without a socket.
  void SetUp() override {
    prop_registry_clear_for_tests();
    uniform_size_scale_set(1.0);
    ASSERT_TRUE(open_loopback_vmc(state));
    state.props_outputs = {rx.addr};
    add_prop("Bat");
    state.prop_routes[{4, SourceBackend::Optitrack}] = {0};
  }
  void TearDown() override {
    prop_registry_clear_for_tests();
    uniform_size_scale_set(1.0);
  }

  // Adds the runtime only. Appending keeps the indices already in prop_routes valid, and a test
  // adds the route for the new prop itself.
  void add_prop(std::string name) {
    PropRuntime p;
    p.name = std::move(name);
    state.props.push_back(std::move(p));
  }

  void prop(std::uint32_t id, Vec3 pos, Quat rot, bool tracked, base::MonoTime t,
            SourceBackend backend = SourceBackend::Optitrack) {
    engine_process_frame(state, events::SourceEvent(events::ev::Prop{t, rot, pos, tracked, PropSourceId{backend, id}}));
  }

  LoopbackReceiver rx;
  EngineState state;
};

TEST_F(EnginePropsTest, ScaledForOutputButNotForTheRegistry) {
  uniform_size_scale_set(1.2);
  prop(4, Vec3{1, 0, 2}, Quat{0, 0, 0, 1}, true, kT0);

  const PropRuntime& p = state.props[0];
  EXPECT_FLOAT_EQ(p.position.x, 1.2f);
  EXPECT_FLOAT_EQ(p.position.z, 2.4f);
  EXPECT_TRUE(p.tracked);
  EXPECT_EQ(p.seen_at, kT0);
  EXPECT_EQ(p.rate.last_at, kT0);

  const auto sent = devices(rx.drain());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].serial, "Bat");
  EXPECT_FLOAT_EQ(sent[0].pose.px, 1.2f);
  EXPECT_FLOAT_EQ(sent[0].pose.py, 0.0f);
  EXPECT_FLOAT_EQ(sent[0].pose.pz, 2.4f);
  EXPECT_EQ(sent[0].pose.rw, 1.0f);

  const auto reg = prop_registry_snapshot();
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].name, "Bat");
  EXPECT_EQ(reg[0].position, (Vec3{1, 0, 2}));
  EXPECT_EQ(reg[0].time, kT0);
}

// The mirror flips x, so a position x of 0.5 becomes -0.5, and a rotation keeps its x and w but
// gets y and z negated, as a reflection across the YZ plane requires.
TEST_F(EnginePropsTest, MirrorReflectsOutputOnly) {
  state.settings.output.mirror = true;
  prop(4, Vec3{0.5f, 1, 0}, Quat{0.1f, 0.2f, 0.3f, 0.9f}, true, kT0);
  const PropRuntime& p = state.props[0];
  EXPECT_EQ(p.position, (Vec3{-0.5f, 1, 0}));
  EXPECT_EQ(p.rotation, (Quat{0.1f, -0.2f, -0.3f, 0.9f}));
  const auto sent = devices(rx.drain());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].pose, (vmc::VmcPose{-0.5f, 1, 0, 0.1f, -0.2f, -0.3f, 0.9f}));
  EXPECT_EQ(prop_registry_snapshot().at(0).position, (Vec3{0.5f, 1, 0}));
}

TEST_F(EnginePropsTest, UntrackedSampleIsStoredNotSentNorRegistered) {
  prop(4, Vec3{1, 2, 3}, Quat{0, 1, 0, 0}, true, kT0);
  // Empties the socket of the first, tracked sample, so that the later check for silence covers
  // the untracked one alone.
  rx.drain();
  prop(4, Vec3{4, 5, 6}, Quat{1, 0, 0, 0}, false, kT0 + 10ms);
  const PropRuntime& p = state.props[0];
  EXPECT_FALSE(p.tracked);
  EXPECT_EQ(p.position, (Vec3{4, 5, 6}));
  EXPECT_EQ(p.rotation, (Quat{1, 0, 0, 0}));
  EXPECT_EQ(p.seen_at, kT0 + 10ms);
  EXPECT_EQ(p.rate.last_at, kT0 + 10ms);
  EXPECT_TRUE(rx.drain().empty());
  const auto reg = prop_registry_snapshot();
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].position, (Vec3{1, 2, 3}));
  EXPECT_EQ(reg[0].time, kT0);
}

TEST_F(EnginePropsTest, UnroutedSourceChangesNothing) {
  // Three misses in turn: the right id from another backend, another id from the right backend,
  // and the right pair once the routes are gone. None of them even counts towards the rate.
  prop(4, Vec3{1, 2, 3}, Quat{}, true, kT0, SourceBackend::Chingmu);
  prop(5, Vec3{1, 2, 3}, Quat{}, true, kT0);
  state.prop_routes.clear();
  prop(4, Vec3{1, 2, 3}, Quat{}, true, kT0);
  const PropRuntime& p = state.props[0];
  EXPECT_FALSE(p.rate.last_at.has_value());
  EXPECT_FALSE(p.seen_at.has_value());
  EXPECT_EQ(p.position, (Vec3{}));
  EXPECT_TRUE(prop_registry_snapshot().empty());
  EXPECT_TRUE(rx.drain().empty());
}

TEST_F(EnginePropsTest, NonFiniteSampleOnlyCountsTheRate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  prop(4, Vec3{nan, 0, 0}, Quat{}, true, kT0);
  prop(4, Vec3{0, 0, 0}, Quat{0, 0, std::numeric_limits<float>::infinity(), 1}, true, kT0 + 1ms);
  // So is a position no capture volume reaches, as sent or once scaled.
  prop(4, Vec3{0, 0, 1e30f}, Quat{}, true, kT0 + 2ms);
  prop(4, Vec3{0, -10001, 0}, Quat{}, true, kT0 + 3ms);
  uniform_size_scale_set(1e30);
  // Too large already before scaling, while the next sample's 1 is ordinary as sent and is turned
  // away only for its scaled value.
  prop(4, Vec3{1e30f, 0, 0}, Quat{}, true, kT0 + 4ms);
  prop(4, Vec3{1, 0, 0}, Quat{}, true, kT0 + 5ms);
  const PropRuntime& p = state.props[0];
  EXPECT_EQ(p.rate.last_at, kT0 + 5ms);
  EXPECT_FALSE(p.seen_at.has_value());
  EXPECT_TRUE(prop_registry_snapshot().empty());
  EXPECT_TRUE(rx.drain().empty());
}

TEST_F(EnginePropsTest, HeldOutputStillStoresAndRegisters) {
  // Three ways to hold output are tried one by one: paused, props on playback, and no output
  // address.
  state.output_paused = true;
  prop(4, Vec3{1, 2, 3}, Quat{}, true, kT0);
  state.output_paused = false;
  state.props_on_playback = true;
  prop(4, Vec3{2, 2, 3}, Quat{}, true, kT0 + 1ms);
  state.props_on_playback = false;
  state.props_outputs.clear();
  prop(4, Vec3{3, 2, 3}, Quat{}, true, kT0 + 2ms);

  const PropRuntime& p = state.props[0];
  EXPECT_TRUE(p.tracked);
  EXPECT_EQ(p.position, (Vec3{3, 2, 3}));
  EXPECT_EQ(p.seen_at, kT0 + 2ms);
  const auto reg = prop_registry_snapshot();
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].position, (Vec3{3, 2, 3}));
  EXPECT_TRUE(rx.drain().empty());
  // Neither counter moved, so no send was tried, let alone failed.
  EXPECT_EQ(state.vmc.packets + state.vmc.errors, 0u);
}

TEST_F(EnginePropsTest, TwoPropsOfOneSourceEachInTheirOwnDatagram) {
  LoopbackReceiver rx2;
  state.props_outputs.push_back(rx2.addr);
  add_prop("Sword");
  // Index 1 comes first in the route, so Sword leads in the datagrams and in the registry although
  // Bat is state.props[0].
  state.prop_routes[{4, SourceBackend::Optitrack}] = {1, 0};
  prop(4, Vec3{1, 2, 3}, Quat{}, true, kT0);
  for (LoopbackReceiver* r : {&rx, &rx2}) {
    const auto sent = devices(r->drain());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].serial, "Sword");
    EXPECT_EQ(sent[1].serial, "Bat");
  }
  EXPECT_TRUE(state.props[0].tracked);
  EXPECT_TRUE(state.props[1].tracked);
  const auto reg = prop_registry_snapshot();
  ASSERT_EQ(reg.size(), 2u);
  EXPECT_EQ(reg[0].name, "Sword");
  EXPECT_EQ(reg[1].name, "Bat");

  // Later samples update the entries in place.
  prop(4, Vec3{7, 8, 9}, Quat{}, true, kT0 + 1s);
  const auto again = prop_registry_snapshot();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].position, (Vec3{7, 8, 9}));
  EXPECT_EQ(again[1].time, kT0 + 1s);
}

TEST_F(EnginePropsTest, LongNameStillGoesOutAlone) {
  state.settings.output.max_datagram = 512;
  state.props[0].name = std::string(2000, 'p');
  prop(4, Vec3{1, 2, 3}, Quat{}, true, kT0);
  const auto datagrams = rx.drain();
  ASSERT_EQ(datagrams.size(), 1u);
  // A message is not split or dropped for passing the 512-byte limit; it leaves in a datagram of
  // its own.
  EXPECT_GT(datagrams[0].size(), 2000u);
  const auto sent = devices(datagrams);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].serial, state.props[0].name);
  EXPECT_EQ(sent[0].pose.px, 1.0f);
  EXPECT_EQ(state.bundle.max_datagram, 512u);
}

TEST(EnginePropsShared, ScaleAndRegistryAcrossThreads) {
  prop_registry_clear_for_tests();
  uniform_size_scale_set(1.0);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      const double s = uniform_size_scale();
      // The writer stores only these two values, so a third one would mean a torn read.
      EXPECT_TRUE(s == 1.0 || s == 2.5);
      for (const auto& e : prop_registry_snapshot()) EXPECT_EQ(e.position.y, 0.0f);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    uniform_size_scale_set(i % 2 ? 2.5 : 1.0);
    // i % 7 gives the names p0 to p6, so 2000 updates leave seven entries.
    prop_registry_update("p" + std::to_string(i % 7), Vec3{static_cast<float>(i), 0, 0}, kT0);
  }
  // Without this the reader would loop for ever and join() would never return.
  stop.store(true);
  reader.join();
  EXPECT_EQ(prop_registry_snapshot().size(), 7u);
  prop_registry_clear_for_tests();
  uniform_size_scale_set(1.0);
}

}  // namespace
}  // namespace plimo::core

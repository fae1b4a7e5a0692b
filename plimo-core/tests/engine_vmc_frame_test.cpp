/*
 * Checks the OSC datagrams that vmc_send_frame produces for one actor, by reading them back from a
 * loopback socket. The fixture's tests set the output settings and the actor's pose, call
 * vmc_send_frame with an explicit time, then drain the receiver and parse the bundles with
 * messages(). No engine thread or clock runs, so the time passed in alone decides the time value
 * sent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/vmc_frame.hpp"
#include "engine_test_util.hpp"

namespace plimo::core {
namespace {

using namespace std::chrono_literals;
using namespace test;

class VmcFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(open_loopback_vmc(state));
    // A start away from the clock's zero exposes a time measured from the wrong origin: 2500 ms
    // after it must read 2.5, not 102.5.
    state.started_at = base::MonoTime{} + 100s;
    state.actors.resize(1);
    state.actors[0].output_addrs = {rx.addr};
  }
  void pose_with(std::initializer_list<vmc::HumanBone> bones) {
    vmc::HumanoidPose p;
    // Rotation comes first in BonePose, here the identity, then the position. The x of 0.1 times
    // the bone's index tells the bones apart.
    for (auto b : bones) p.set(b, vmc::BonePose{0, 0, 0, 1, 0.1f * b, 1, 2});
    state.actors[0].pose = p;
  }
  std::vector<std::string> names(const std::vector<Msg>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.name);
    return out;
  }

  LoopbackReceiver rx;
  EngineState state;
};

TEST_F(VmcFrameTest, BonesOnlyInParentsFirstOrder) {
  state.settings.output.send_status = false;
  state.settings.output.send_root = false;
  // Given child first, so the expected order cannot come from the order of the set calls.
  pose_with({vmc::bone::LeftHand, vmc::bone::Spine, vmc::bone::Hips});
  vmc_send_frame(state, 0, state.started_at + 1s);
  auto ms = messages(rx.drain());
  ASSERT_EQ(ms.size(), 3u);
  for (const auto& m : ms) EXPECT_EQ(m.address, "/VMC/Ext/Bone/Pos");
  EXPECT_EQ(names(ms), (std::vector<std::string>{"Hips", "Spine", "LeftHand"}));
  // Position then rotation, as stored.
  EXPECT_EQ(ms[2].nums, (std::vector<float>{0.1f * vmc::bone::LeftHand, 1, 2, 0, 0, 0, 1}));
}

TEST_F(VmcFrameTest, StatusAndRootComeFirst) {
  state.settings.output.send_root = true;
  vmc::HumanoidPose p;
  // The hips are turned and moved so that the root check below proves the root stays at zero with
  // identity rotation.
  p.set(vmc::bone::Hips, vmc::BonePose{0.5f, 0.5f, 0.5f, 0.5f, 3, 4, 5});
  state.actors[0].pose = p;
  vmc_send_frame(state, 0, state.started_at + 2500ms);
  auto ms = messages(rx.drain());
  ASSERT_EQ(ms.size(), 4u);
  EXPECT_EQ(ms[0].address, "/VMC/Ext/OK");
  EXPECT_EQ(ms[0].ints, std::vector<int>{1});
  EXPECT_EQ(ms[1].address, "/VMC/Ext/T");
  ASSERT_EQ(ms[1].nums.size(), 1u);
  EXPECT_NEAR(ms[1].nums[0], 2.5f, 1e-4);
  EXPECT_EQ(ms[2].address, "/VMC/Ext/Root/Pos");
  EXPECT_EQ(ms[2].name, "root");
  EXPECT_EQ(ms[2].nums, (std::vector<float>{0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(ms[3].name, "Hips");
}

TEST_F(VmcFrameTest, UpperChestBetweenChestAndNeck) {
  // Root sending stays at its default; a root message would add a name to the list below.
  state.settings.output.send_status = false;
  pose_with({vmc::bone::Neck, vmc::bone::UpperChest, vmc::bone::Chest, vmc::bone::LeftUpperLeg,
             vmc::bone::RightThumbProximal});
  vmc_send_frame(state, 0, state.started_at);
  EXPECT_EQ(names(messages(rx.drain())),
            (std::vector<std::string>{"Chest", "UpperChest", "Neck", "LeftUpperLeg", "RightThumbProximal"}));
}

TEST(EngineSecondsSince, Cases) {
  const base::MonoTime start = base::MonoTime{} + 50s;
  // A time before the start gives 0, not -1.
  EXPECT_EQ(engine_seconds_since(start, start - 1s), 0.0f);
  EXPECT_EQ(engine_seconds_since(start, start), 0.0f);
  EXPECT_NEAR(engine_seconds_since(start, start + 2500ms), 2.5f, 1e-6);
  EXPECT_NEAR(engine_seconds_since(start, start + 1h + 1ns), 3600.0f, 1e-3);
}

TEST_F(VmcFrameTest, NoPoseSendsNothing) {
  vmc_send_frame(state, 0, state.started_at + 1s);
  EXPECT_TRUE(rx.drain().empty());
  EXPECT_EQ(state.actors[0].frames_sent, 0u);
  EXPECT_FALSE(state.actors[0].last_sent_at);
  EXPECT_EQ(state.vmc.packets, 0u);
}

TEST_F(VmcFrameTest, FullFrameSplitsAndGoesToEveryAddress) {
  LoopbackReceiver rx2;
  state.actors[0].output_addrs.push_back(rx2.addr);
  vmc::HumanoidPose p;
  // A pose for each bone makes the frame too large for one datagram.
  for (vmc::HumanBone b = 0; b < vmc::kHumanBoneCount; ++b) p.set(b, vmc::BonePose{});
  state.actors[0].pose = p;
  const auto t = state.started_at + 3s;
  vmc_send_frame(state, 0, t);
  auto d1 = rx.drain();
  auto d2 = rx2.drain();
  ASSERT_GT(d1.size(), 1u);
  EXPECT_EQ(d1, d2);
  for (const auto& d : d1) EXPECT_LE(d.size(), 1400u);
  auto ms = messages(d1);
  // The two extra messages are the status pair, OK and T, so bones start at index 2.
  ASSERT_EQ(ms.size(), 2u + vmc::kHumanBoneCount);
  for (std::size_t i = 0; i < vmc::kHumanBoneCount; ++i) {
    EXPECT_EQ(ms[2 + i].name, vmc::human_bone_name(vmc::kParentsFirstOrder[i]));
  }
  EXPECT_EQ(state.actors[0].frames_sent, 1u);
  EXPECT_EQ(state.actors[0].last_sent_at, t);
  // Packets count per datagram and address, while frames_sent rises once per frame: three
  // datagrams to two addresses would give 6 packets and 1 frame.
  EXPECT_EQ(state.vmc.packets, 2 * d1.size());
  // The bundle buffer lives in the state, so a leftover would leak into the next frame.
  EXPECT_EQ(state.bundle.bundle.size(), 0u);
}

TEST_F(VmcFrameTest, DatagramLimitIsClamped) {
  state.settings.output.max_datagram = 100;
  vmc::HumanoidPose p;
  for (vmc::HumanBone b = 0; b < vmc::kHumanBoneCount; ++b) p.set(b, vmc::BonePose{});
  state.actors[0].pose = p;
  vmc_send_frame(state, 0, state.started_at);
  auto ds = rx.drain();
  ASSERT_GT(ds.size(), 1u);
  std::size_t largest = 0;
  for (const auto& d : ds) largest = std::max(largest, d.size());
  EXPECT_LE(largest, 512u);
  EXPECT_GT(largest, 400u);  // packed to 512, not to 100
  // 65507 is the largest IPv4 UDP payload: 65535 less 20 bytes of IP header and 8 of UDP header.
  EXPECT_EQ(engine_clamp_datagram(1'000'000), 65507u);
}

}  // namespace
}  // namespace plimo::core

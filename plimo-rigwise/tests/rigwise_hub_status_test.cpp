// The hub's status snapshot, glove frames and preview pose with its real threads: actors in id
// order with the messages of each stage, the lab switch showing contact, a snapshot that never
// holds up routing while a worker holds its actor (nor shows an input's age below zero after
// waiting for one), and a glove frame reaching the finger bones
// of a Blender character with fingers (rigwise_blender.hpp: PLIMO_SOURCE_DIR's scripts, made in
// PLIMO_BINARY_DIR).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "plimo/rigwise/hub.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "rigwise_blender.hpp"

namespace plimo::rigwise {
namespace {

using namespace std::chrono_literals;
using testsupport::wait_until;
namespace ev = core::events::ev;

RigwiseSceneActor scene_actor(std::uint32_t id, std::uint32_t human, std::string character) {
  RigwiseSceneActor s;
  s.name = "actor" + std::to_string(id);
  s.rigwise.human = human;
  s.rigwise.character = std::move(character);
  s.rigwise.controls = rig::controls_to_value(rig::controls_default());
  s.id = id;
  return s;
}

class HubStatusTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto [tx, rx] = base::channel_bounded<core::events::SourceEvent>(core::events::kFramesChannelCapacity);
    events_ = std::move(rx);
    link_ = rigwise_dispatch_spawn(std::move(tx), dir_ / "rigwise", dir_ / "models");
  }
  void TearDown() override {
    link_ = {};
    events_ = {};
    EXPECT_TRUE(wait_until([] { return rigwise_threads_alive() == 0; }, 120s)) << rigwise_threads_alive();
    TempDirTest::TearDown();
  }
  std::optional<RigwiseActorStatus> status_of(std::uint32_t id) {
    for (auto& s : link_.hub->status()) {
      if (s.actor == id) return s;
    }
    return std::nullopt;
  }

  RigwiseDispatch link_;
  base::Receiver<core::events::SourceEvent> events_;
};

TEST_F(HubStatusTest, ActorsInIdOrderWithTheirStage) {
  EXPECT_TRUE(link_.hub->status().empty());
  EXPECT_FALSE(link_.hub->bones(1));
  link_.hub->apply_scene(
      {scene_actor(9, 1, ""), scene_actor(2, 1, (dir_ / "missing.fbx").string()), scene_actor(5, 3, "")});
  ASSERT_TRUE(wait_until([&] { return !status_of(2)->loading; }, 60s));
  const auto list = link_.hub->status();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].actor, 2u);
  EXPECT_EQ(list[1].actor, 5u);
  EXPECT_EQ(list[2].actor, 9u);
  EXPECT_EQ(list[0].message, status_text::kUnusable);
  EXPECT_TRUE(list[0].character_error);
  EXPECT_EQ(list[1].message, status_text::kChooseCharacter);
  EXPECT_EQ(list[1].human, 3u);
  for (const auto& s : list) {
    EXPECT_EQ(s.state, SolvePhase::Waiting);
    EXPECT_FALSE(s.character);
    EXPECT_FALSE(s.input_age_ms);
    EXPECT_EQ(s.input_hz, 0.0);
    EXPECT_FALSE(s.contact);
    EXPECT_EQ(s.effective_scale, s.controls.source_scale);
  }
  // No pose yet: no preview.
  EXPECT_FALSE(link_.hub->bones(2));
  link_.hub->apply_lab(true, false);
  const auto on = status_of(5);
  ASSERT_TRUE(on && on->contact);
  EXPECT_FALSE(on->contact->partner);
  EXPECT_EQ(on->contact->weight, 0.0);
  link_.hub->apply_lab(false, false);
  EXPECT_FALSE(status_of(5)->contact);
}

TEST_F(HubStatusTest, TheSnapshotNeverHoldsUpRouting) {
  link_.hub->apply_scene({scene_actor(1, 1, ""), scene_actor(2, 2, "")});
  // Actor 1's lock held on a thread of its own (as a long solve would), so this thread takes no
  // lock while it is held.
  std::promise<void> holding, release;
  auto held = holding.get_future();
  std::thread holder([&, released = release.get_future()]() mutable {
    auto lock = link_.hub->hold_actor_for_tests(1);
    holding.set_value();
    released.wait();
  });
  held.wait();
  auto snapshot = std::async(std::launch::async, [&] { return link_.hub->status(); });
  std::this_thread::sleep_for(50ms);  // let the snapshot reach actor 1 (a quicker run proves less, never fails)
  InputFrame f{};
  f.human = 2;
  f.received = std::chrono::steady_clock::now();
  auto routed = std::async(std::launch::async, [&] { link_.hub->route_frame(f, 1); });
  EXPECT_EQ(routed.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(wait_until([&] {
    return link_.hub->slot_pending_for_tests(2) ||
           link_.hub->actor_view(2).value_or(RigwiseActorView{}).frames_taken > 0;
  }));
  EXPECT_TRUE(wait_until([&] { return link_.hub->actor_view(2).value_or(RigwiseActorView{}).frames_taken > 0; }, 60s));
  release.set_value();
  holder.join();
  const auto list = snapshot.get();
  ASSERT_EQ(list.size(), 2u);
  // Actor 2 took its frame after the snapshot began, while it waited for actor 1: the input's
  // age is still counted from a time after the input, never negative.
  ASSERT_TRUE(list[1].input_age_ms);
  EXPECT_GE(*list[1].input_age_ms, 0.0);
}

TEST_F(HubStatusTest, AGloveFrameDrivesTheFingersOfACharacterWithFingers) {
  const auto fingers = test::blender_fingers();
  ASSERT_TRUE(fingers.error.empty()) << fingers.error;
  auto actor = scene_actor(4, 1, (fingers.dir / "fingers.fbx").string());
  actor.left_glove = 7;
  actor.right_glove = 7;
  link_.hub->apply_scene({actor});
  ASSERT_TRUE(wait_until([&] { return !status_of(4)->loading; }, 120s));
  ASSERT_TRUE(status_of(4)->character) << status_of(4)->character_error.value_or("");
  core::GloveValues c{};
  c[8] = 1.0f;  // indexBend1
  link_.hub->push_glove_frame(7, 1, c, std::chrono::steady_clock::now());
  link_.hub->push_glove_frame(8, 1, c, std::chrono::steady_clock::now());  // nobody's glove
  std::vector<ev::Fingers> got;
  while (auto e = events_.recv_timeout(200ms)) {
    if (auto* f = std::get_if<ev::Fingers>(&*e)) got.push_back(std::move(*f));
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].performer, core::events::kRigwisePerformerBase + 4);
  EXPECT_EQ(got[0].hand, 1);
  const auto& joints = *std::get<std::unique_ptr<core::events::FingerJoints>>(got[0].frame);
  for (const auto& j : joints) EXPECT_TRUE(std::isfinite(j.rw));  // all fifteen roles present
  // The finger model fitted to this character.
  auto model = link_.hub->save_finger_model(4, "");
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ(model->file_name, "fingers-Rigwise.json");
  EXPECT_EQ(link_.hub->save_finger_model(99, "").error(), hub_text::kNoActor);
}

}  // namespace
}  // namespace plimo::rigwise

namespace plimo::rigwise {
namespace {

TEST(ContactStep, WithTheLabSwitchOffOffsetsGoBackToZeroOnceAndTheEntryGoes) {
  RigwiseActorState a;
  a.actor_id = 3;
  a.controls = rig::controls_default();
  a.controls.goldilocks.reset();
  a.contact_offsets[4] = 0.3;
  a.prop_blend[0] = {1, 2, 3};
  a.last_contact_blend_time = 2.0;
  a.contact_state.lean = {5, 0, 0};
  ContactTable table;
  table.publish(3, ContactRecord{});
  table.publish(4, ContactRecord{});
  Body23Input frame;
  const ContactVec shift = rigwise_contact_step(a, table, frame);
  EXPECT_EQ(shift, (ContactVec{0, 0, 0}));
  EXPECT_EQ(a.contact_offsets, (std::array<double, 12>{}));
  EXPECT_EQ(a.settings_revision, 1u);  // no solve state to apply them to
  EXPECT_EQ(a.prop_blend[0], (ContactVec{0, 0, 0}));
  EXPECT_FALSE(a.last_contact_blend_time);
  EXPECT_EQ(a.contact_state.lean, (ContactVec{0, 0, 0}));
  EXPECT_EQ(table.size(), 1u);
  // Switched on, without arm bones or a solver: nothing moves and the offsets keep their values.
  a.contact_blending = true;
  a.contact_offsets[0] = 0.2;
  a.contact_state.lean = {5, 0, 0};
  EXPECT_EQ(rigwise_contact_step(a, table, frame), (ContactVec{0, 0, 0}));
  EXPECT_EQ(a.contact_offsets[0], 0.2);
  EXPECT_EQ(a.contact_state.lean, (ContactVec{5, 0, 0}));
}

}  // namespace
}  // namespace plimo::rigwise

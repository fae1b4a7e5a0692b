/*
 * Feeds hand-built source events into engine_process_frame and checks both what it leaves in
 * EngineState and which messages reach loopback sockets. A test adds actors, fills the route
 * tables that map a source to actor positions, then sends pose, face or finger events through the
 * fixture's helpers and drains the receivers between steps, so that each check sees only the
 * newest messages. Event times are passed in explicitly, so rate limits and quiet times are
 * exercised without sleeping. The later tests call the rotation, mirror, rate limit and rate meter
 * functions directly, with tables of inputs and expected results.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/process.hpp"
#include "engine_test_util.hpp"
#include "plimo/vmc/arkit.hpp"

namespace plimo::core {
namespace {

using namespace std::chrono_literals;
using namespace test;
using platform::SocketAddr;
namespace fs = std::filesystem;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Bone messages show up under their bone name and everything else under its address, so one string
// list checks kind and order together, for example "/VMC/Ext/OK", "/VMC/Ext/T", "Hips", "Head".
std::vector<std::string> names_of(const std::vector<Msg>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.address == "/VMC/Ext/Bone/Pos" ? m.name : m.address);
  return out;
}

// h is half the angle in radians, which is why the divisor is 360 and not 180: 120 degrees gives a
// half angle of 60 and the quaternion {0.866, 0, 0, 0.5}.
Quat about_x(float degrees) {
  const float h = degrees * 3.14159265f / 360.0f;
  return Quat{std::sin(h), 0, 0, std::cos(h)};
}
Quat about_z(float degrees) {
  const float h = degrees * 3.14159265f / 360.0f;
  return Quat{0, 0, std::sin(h), std::cos(h)};
}
// Taking the absolute value of w treats q and -q alike, so the result lies between 0 and 180
// degrees. The clamp matters because rounding can push w just above 1, where acos returns NaN.
float angle_degrees(const Quat& q) { return 2.0f * std::acos(std::clamp(std::fabs(q.w), 0.0f, 1.0f)) * 57.29578f; }

// A negative dot product means that got lies on the opposite side of the quaternion sphere from
// want, so want is negated before the components are compared. The tolerance applies to each
// component, not to the angle.
void expect_quat(const Quat& got, const Quat& want, float tol = 1e-5f) {
  // q and -q are the same rotation.
  const float sign = (got.x * want.x + got.y * want.y + got.z * want.z + got.w * want.w) < 0 ? -1.0f : 1.0f;
  EXPECT_NEAR(got.x, sign * want.x, tol);
  EXPECT_NEAR(got.y, sign * want.y, tol);
  EXPECT_NEAR(got.z, sign * want.z, tol);
  EXPECT_NEAR(got.w, sign * want.w, tol);
}

// The rotation is the same for every seed and the position follows the seed, so bones can be told
// apart by position. The squares of the rotation sum to 0.95, not 1, so tests that compare it
// exactly also show that it is passed on without being normalised.
vmc::BonePose bone_at(float seed) { return vmc::BonePose{0.1f, 0.2f, 0.3f, 0.9f, seed, 1.0f + seed, 2.0f + seed}; }

// One hour past the clock's epoch, which leaves room for times before it and keeps it distinct
// from a default time point.
const base::MonoTime kT0 = base::MonoTime{} + 1h;

// GoogleTest builds a new fixture for each test, so routes, rate tables and actors never carry
// over from one test to the next.
class EngineProcessTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on without an open
  // socket. Status messages are turned off to leave only bone and blend messages in the captures;
  // tests that check them turn them on again.
  void SetUp() override {
    ASSERT_TRUE(open_loopback_vmc(state));
    state.started_at = kT0;
    state.settings.output.send_status = false;
  }

  // Returns the position in state.actors, which is what the route tables hold, not the id: the
  // first actor added has id 1 in these tests but is routed to as 0. Adding an actor may move the
  // vector's storage, so references to actors must be taken afterwards.
  std::size_t add_actor(std::uint32_t id, std::vector<SocketAddr> addrs) {
    ActorRuntime a;
    a.actor.id = id;
    a.output_addrs = std::move(addrs);
    state.actors.push_back(std::move(a));
    return state.actors.size() - 1;
  }

  // The event owns its pose block, so p is copied to the heap and the caller can send the same
  // pose again. The backend is part of the source's identity and has to match the one in the
  // route.
  void pose(std::uint32_t subject, const vmc::HumanoidPose& p, base::MonoTime t,
            SourceBackend backend = SourceBackend::Chingmu) {
    events::ev::Pose e;
    e.pose = std::make_unique<vmc::HumanoidPose>(p);
    e.source = PropSourceId{backend, subject};
    e.received = t;
    engine_process_frame(state, events::SourceEvent(std::move(e)));
  }

  void face(std::uint32_t slot, const FaceFrame& f, base::MonoTime t) {
    engine_process_frame(state, events::SourceEvent(events::ev::Face{f, t, slot}));
  }

  // In these tests hand 1 is the left hand and hand 2 the right. The frame holds solved joint
  // transforms here, while channels() puts raw glove values into the same field, and that choice
  // decides whether a finger model is needed.
  void joints(std::uint32_t performer, std::uint8_t hand, const events::FingerJoints& j, base::MonoTime t) {
    events::ev::Fingers e;
    e.frame = std::make_unique<events::FingerJoints>(j);
    e.received = t;
    e.performer = performer;
    e.hand = hand;
    engine_process_frame(state, events::SourceEvent(std::move(e)));
  }

  // Raw channel values become joints only through the actor's loaded finger model. An actor
  // without one ignores the frame, though the glove itself is still recorded.
  void channels(std::uint32_t performer, std::uint8_t hand, const GloveValues& v, base::MonoTime t) {
    events::ev::Fingers e;
    e.frame = v;
    e.received = t;
    e.performer = performer;
    e.hand = hand;
    engine_process_frame(state, events::SourceEvent(std::move(e)));
  }

  EngineState state;
};

// ---- Body ----------------------------------------------------------------------------------------

TEST_F(EngineProcessTest, RoutedPoseGoesToEachActorsOwnOutputs) {
  LoopbackReceiver rx_a, rx_b, rx_off;
  add_actor(1, {rx_a.addr});
  add_actor(2, {rx_b.addr});
  add_actor(3, {rx_off.addr});
  // The disabled actor stays in the route below, so it is the enabled flag that must keep it
  // silent, not a missing route.
  state.actors[2].actor.enabled = false;
  // The route lists actors out of order, so an outcome that depended on position in the list would
  // show up as the wrong receiver or state.
  state.body_routes[{7, SourceBackend::Vicon}] = {1, 0, 2};
  state.settings.output.send_status = true;

  vmc::HumanoidPose p;
  p.set(vmc::bone::Hips, bone_at(0.5f));
  p.set(vmc::bone::Head, bone_at(1.5f));
  pose(7, p, kT0 + 2s, SourceBackend::Vicon);

  for (LoopbackReceiver* rx : {&rx_a, &rx_b}) {
    const auto ms = messages(rx->drain());
    EXPECT_EQ(names_of(ms), (std::vector<std::string>{"/VMC/Ext/OK", "/VMC/Ext/T", "Hips", "Head"}));
    ASSERT_EQ(ms.size(), 4u);
    // The time message counts seconds from started_at, which SetUp places at kT0, so an event at
    // kT0 + 2s reads 2.
    EXPECT_NEAR(ms[1].nums.at(0), 2.0f, 1e-5f);
    // On the wire the position comes before the rotation, the reverse of the order in BonePose.
    // Seed 1.5 gives the position 1.5, 2.5, 3.5, followed by the fixed rotation.
    EXPECT_EQ(ms[3].nums, (std::vector<float>{1.5f, 2.5f, 3.5f, 0.1f, 0.2f, 0.3f, 0.9f}));
  }
  EXPECT_TRUE(rx_off.drain().empty());
  for (std::size_t i : {0u, 1u}) {
    const ActorRuntime& a = state.actors[i];
    ASSERT_TRUE(a.pose.has_value());
    EXPECT_EQ(a.pose->mask, (1ull << vmc::bone::Hips) | (1ull << vmc::bone::Head));
    EXPECT_EQ(a.body_at, kT0 + 2s);
    EXPECT_EQ(a.frames_sent, 1u);
    EXPECT_EQ(a.last_sent_at, kT0 + 2s);
    EXPECT_EQ(a.body_rate.last_at, kT0 + 2s);
  }
  // A disabled actor neither stores the pose nor counts the frame, unlike an actor whose output is
  // merely held.
  EXPECT_FALSE(state.actors[2].pose.has_value());
  EXPECT_FALSE(state.actors[2].body_rate.last_at.has_value());
  EXPECT_EQ(state.subject_rates.at({7, SourceBackend::Vicon}).last_at, kT0 + 2s);
  // The same id from another backend is another source.
  EXPECT_EQ(state.subject_rates.count({7, SourceBackend::Chingmu}), 0u);
}

TEST_F(EngineProcessTest, UnroutedPoseOnlyCountsItsSource) {
  LoopbackReceiver rx, vr;
  add_actor(1, {rx.addr});
  state.body_routes[{1, SourceBackend::Chingmu}] = {0};
  state.vrchat_target = vr.addr;
  state.settings.vrchat.enabled = true;
  state.settings.vrchat.actor = 1;
  // An empty pose is put in place beforehand so that the mask check below can tell an untouched
  // pose from a replaced one.
  state.actors[0].pose = vmc::HumanoidPose{};

  vmc::HumanoidPose p;
  p.set(vmc::bone::Hips, bone_at(0));
  // Each of these two poses misses the route by one half of its key: the first has another id, the
  // second has the right id from another backend.
  pose(2, p, kT0);
  pose(1, p, kT0, SourceBackend::Optitrack);
  EXPECT_EQ(state.subject_rates.size(), 2u);
  EXPECT_TRUE(state.subject_rates.count({2, SourceBackend::Chingmu}));
  EXPECT_TRUE(state.subject_rates.count({1, SourceBackend::Optitrack}));
  EXPECT_EQ(state.actors[0].pose->mask, 0u);
  EXPECT_FALSE(state.actors[0].body_at.has_value());
  EXPECT_TRUE(rx.drain().empty());
  EXPECT_TRUE(vr.drain().empty());
  // The packet counter is checked as well as the sockets, so a packet sent to some other address
  // would also be noticed.
  EXPECT_EQ(state.vmc.packets, 0u);
}

TEST_F(EngineProcessTest, MirrorSwapsBonesAndReflectsTransforms) {
  LoopbackReceiver rx;
  add_actor(1, {rx.addr});
  state.body_routes[{1, SourceBackend::Chingmu}] = {0};
  state.settings.output.mirror = true;

  vmc::HumanoidPose p;
  // Seven different values make each sign traceable. Mirroring negates ry, rz and px, a reflection
  // across the plane x = 0, and leaves the other four numbers alone.
  p.set(vmc::bone::LeftHand, vmc::BonePose{0.1f, 0.2f, 0.3f, 0.9f, 0.4f, 0.5f, 0.6f});
  p.set(vmc::bone::Hips, vmc::BonePose{0.0f, 0.6f, 0.0f, 0.8f, 1.0f, 2.0f, 3.0f});
  // Left finger bones take indices 24 to 38 and right ones 39 to 53, so the mirrored index is 15
  // higher: 30 becomes 45.
  p.set(30, bone_at(0));  // a left finger
  pose(1, p, kT0);

  const vmc::HumanoidPose& got = *state.actors[0].pose;
  EXPECT_EQ(got.mask, (1ull << vmc::bone::RightHand) | (1ull << vmc::bone::Hips) | (1ull << 45));
  const vmc::BonePose& h = got.bones[vmc::bone::RightHand];
  EXPECT_EQ((std::vector<float>{h.rx, h.ry, h.rz, h.rw, h.px, h.py, h.pz}),
            (std::vector<float>{0.1f, -0.2f, -0.3f, 0.9f, -0.4f, 0.5f, 0.6f}));
  const vmc::BonePose& hips = got.bones[vmc::bone::Hips];
  EXPECT_EQ((std::vector<float>{hips.rx, hips.ry, hips.rz, hips.rw, hips.px, hips.py, hips.pz}),
            (std::vector<float>{0.0f, -0.6f, 0.0f, 0.8f, -1.0f, 2.0f, 3.0f}));
  // The vacated side is not left behind with the input's values.
  EXPECT_FALSE(got.has(vmc::bone::LeftHand));

  const auto ms = messages(rx.drain());
  // Messages follow bone index order, not the order in which the bones were set: Hips is 0,
  // RightHand 18 and the finger 45.
  EXPECT_EQ(names_of(ms), (std::vector<std::string>{"Hips", "RightHand", "RightMiddleProximal"}));
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[1].nums, (std::vector<float>{-0.4f, 0.5f, 0.6f, 0.1f, -0.2f, -0.3f, 0.9f}));
}

TEST_F(EngineProcessTest, NonFiniteBonesAreDropped) {
  LoopbackReceiver rx;
  add_actor(1, {rx.addr});
  state.body_routes[{1, SourceBackend::Chingmu}] = {0};

  vmc::HumanoidPose p;
  p.set(vmc::bone::Hips, bone_at(0));
  // One bone has a bad rotation and another a bad position, so both halves of the transform must
  // be tested for finite values. A single bad number drops the whole bone but leaves the rest of
  // the pose usable.
  vmc::BonePose bad_rot = bone_at(1);
  bad_rot.rw = kNaN;
  p.set(vmc::bone::Spine, bad_rot);
  vmc::BonePose bad_pos = bone_at(2);
  bad_pos.pz = -kInf;
  p.set(vmc::bone::Head, bad_pos);
  p.mask |= 1ull << 60;  // names no bone
  pose(1, p, kT0);
  EXPECT_EQ(state.actors[0].pose->mask, 1ull << vmc::bone::Hips);
  EXPECT_EQ(names_of(messages(rx.drain())), (std::vector<std::string>{"Hips"}));

  // Every bone bad: stored empty and still sent, carrying only the status messages.
  state.settings.output.send_status = true;
  vmc::HumanoidPose all_bad;
  all_bad.set(vmc::bone::Hips, bad_rot);
  pose(1, all_bad, kT0 + 1s);
  ASSERT_TRUE(state.actors[0].pose.has_value());
  EXPECT_EQ(state.actors[0].pose->mask, 0u);
  EXPECT_EQ(names_of(messages(rx.drain())), (std::vector<std::string>{"/VMC/Ext/OK", "/VMC/Ext/T"}));
  // The frame without bones still counts as sent, so the counter goes from 1 to 2.
  EXPECT_EQ(state.actors[0].frames_sent, 2u);
}

TEST_F(EngineProcessTest, MirroredNonFiniteBoneIsDroppedUnderItsNewIndex) {
  LoopbackReceiver rx;
  add_actor(1, {rx.addr});
  state.body_routes[{1, SourceBackend::Chingmu}] = {0};
  state.settings.output.mirror = true;
  vmc::HumanoidPose p;
  vmc::BonePose bad = bone_at(0);
  bad.px = kNaN;
  // After mirroring, the bad left foot is the right foot and the good right foot is the left one.
  // Clearing the bad bone's bit under its old index would remove the good foot and keep the NaN,
  // so only LeftFoot may remain.
  p.set(vmc::bone::LeftFoot, bad);
  p.set(vmc::bone::RightFoot, bone_at(1));
  pose(1, p, kT0);
  EXPECT_EQ(state.actors[0].pose->mask, 1ull << vmc::bone::LeftFoot);
}

TEST_F(EngineProcessTest, GloveHandSuppressesBodyFingersOfThatSide) {
  LoopbackReceiver rx;
  add_actor(1, {rx.addr});
  state.body_routes[{1, SourceBackend::Chingmu}] = {0};
  state.finger_routes[{3, 1}] = {0};

  vmc::HumanoidPose p;
  for (vmc::HumanBone b :
       {vmc::HumanBone{0}, vmc::HumanBone{24}, vmc::HumanBone{38}, vmc::HumanBone{39}, vmc::HumanBone{53}})
    p.set(b, bone_at(0));
  pose(1, p, kT0);
  // A finger route alone suppresses nothing: until the glove has sent a usable frame, the body's
  // fingers pass through unchanged.
  EXPECT_EQ(state.actors[0].pose->mask, p.mask);
  rx.drain();

  joints(3, 1, events::FingerJoints{}, kT0 + 10ms);
  rx.drain();
  pose(1, p, kT0 + 20ms);
  // Of the five bones, 24 and 38 are the first and last left finger bones and give way to the
  // glove. 39 and 53 bound the right side and stay, as does Hips.
  EXPECT_EQ(state.actors[0].pose->mask, (1ull << 0) | (1ull << 39) | (1ull << 53));
  EXPECT_EQ(names_of(messages(rx.drain())),
            (std::vector<std::string>{"Hips", "RightThumbProximal", "RightLittleDistal"}));

  // The glove goes quiet: the body's left fingers come back as they were, though the hand keeps
  // the time of its last glove data for its age.
  for (const auto after : {kGloveQuietAfter, std::chrono::duration_cast<Nanos>(15s)}) {
    // The first pass lands exactly on the quiet limit, which already counts as quiet; the second
    // lies far beyond it.
    pose(1, p, kT0 + 10ms + after);
    EXPECT_EQ(state.actors[0].pose->mask, p.mask);
    EXPECT_EQ(names_of(messages(rx.drain())), (std::vector<std::string>{"Hips", "LeftThumbProximal", "LeftLittleDistal",
                                                                        "RightThumbProximal", "RightLittleDistal"}));
  }
  EXPECT_EQ(state.actors[0].left_hand.received_at, kT0 + 10ms);

  // It sends again: its side gives way again.
  joints(3, 1, events::FingerJoints{}, kT0 + 16s);
  rx.drain();
  pose(1, p, kT0 + 16s + 20ms);
  EXPECT_EQ(state.actors[0].pose->mask, (1ull << 0) | (1ull << 39) | (1ull << 53));
}

// A glove whose every joint is refused (not finite, beyond reach) replaces nothing, so it never
// counts as sending: the body's fingers of that side stay, and once its last good frame is old,
// they come back while it still streams such frames.
TEST_F(EngineProcessTest, AGloveFrameWithoutAUsableJointLeavesTheBodysFingers) {
  LoopbackReceiver rx;
  add_actor(1, {rx.addr});
  state.body_routes[{1, SourceBackend::Chingmu}] = {0};
  state.finger_routes[{3, 1}] = {0};
  vmc::HumanoidPose p;
  for (vmc::HumanBone b :
       {vmc::HumanBone{0}, vmc::HumanBone{24}, vmc::HumanBone{38}, vmc::HumanBone{39}, vmc::HumanBone{53}})
    p.set(b, bone_at(0));
  const std::vector<std::string> whole = {"Hips", "LeftThumbProximal", "LeftLittleDistal", "RightThumbProximal",
                                          "RightLittleDistal"};
  events::FingerJoints bad{};
  // The three faults take turns over the joints: NaN in the rotation, infinity in the position,
  // and a finite position that is too far away. No joint is left usable, so the frame must count
  // as no glove data at all.
  for (std::size_t j = 0; j < bad.size(); ++j) {
    if (j % 3 == 0) bad[j].rw = kNaN;
    if (j % 3 == 1) bad[j].px = kInf;
    if (j % 3 == 2) bad[j].py = 2e4f;  // beyond reach
  }
  joints(3, 1, bad, kT0 + 10ms);
  rx.drain();
  pose(1, p, kT0 + 20ms);
  EXPECT_EQ(state.actors[0].pose->mask, p.mask);
  EXPECT_EQ(names_of(messages(rx.drain())), whole);
  // The hand's time stays unset because a body pose looks at it to decide whether the glove
  // replaces its fingers. Had the bad frame set it, the pose at 20 ms would have lost its left
  // fingers with nothing in their place.
  EXPECT_FALSE(state.actors[0].left_hand.received_at);

  // A good frame, then only bad ones: the good one counts for its quiet time, no longer.
  joints(3, 1, events::FingerJoints{}, kT0 + 100ms);
  pose(1, p, kT0 + 110ms);
  EXPECT_EQ(state.actors[0].pose->mask, (1ull << 0) | (1ull << 39) | (1ull << 53));
  // Bad frames keep coming every 100 ms until just before the final pose. By then the newest bad
  // frame is at most 100 ms old while the good one is 300 ms past the quiet limit, so only the age
  // of the good frame can explain the fingers' return.
  for (auto at = kT0 + 200ms; at < kT0 + 100ms + kGloveQuietAfter + 300ms; at += 100ms) joints(3, 1, bad, at);
  rx.drain();
  pose(1, p, kT0 + 100ms + kGloveQuietAfter + 300ms);
  EXPECT_EQ(state.actors[0].pose->mask, p.mask);
  EXPECT_EQ(names_of(messages(rx.drain())), whole);
  EXPECT_EQ(state.actors[0].left_hand.received_at, kT0 + 100ms);
}

TEST_F(EngineProcessTest, BodyRateLimiterSchedule) {
  LoopbackReceiver rx;
  add_actor(1, {rx.addr});
  state.body_routes[{1, SourceBackend::Chingmu}] = {0};
  state.settings.output.max_body_rate = 60;

  vmc::HumanoidPose p;
  p.set(vmc::bone::Hips, bone_at(0));
  std::vector<long> sent_us;
  for (int k = 0; k <= 15; ++k) {
    // The step is slightly over a quarter of a 16.667 ms slot. After the frame at 0 the next slot
    // is 16.667 ms and opens half a slot early, at 8.333, so 8.340 takes it. The slot at 33.333
    // opens at 25.000 and goes to 25.020, and so on.
    const auto t = kT0 + std::chrono::microseconds(4170 * k);
    const auto before = state.actors[0].frames_sent;
    pose(1, p, t);
    if (state.actors[0].frames_sent != before) sent_us.push_back(4170L * k);
    EXPECT_EQ(state.actors[0].body_at, t);  // stored whether sent or not
  }
  // One frame in each 1/60 s slot, the first that comes at most half a slot early: 60 per second.
  EXPECT_EQ(sent_us, (std::vector<long>{0, 8340, 25020, 41700, 58380}));
  EXPECT_EQ(messages(rx.drain()).size(), 5u);
}

TEST_F(EngineProcessTest, HeldOutputStoresButSendsNothing) {
  LoopbackReceiver rx;
  add_actor(1, {rx.addr});
  add_actor(2, {rx.addr});
  add_actor(3, {});
  state.actors[1].on_playback = true;
  state.body_routes[{1, SourceBackend::Chingmu}] = {0, 1, 2};
  state.face_routes[4] = {0, 1, 2};
  state.finger_routes[{3, 2}] = {0, 1, 2};
  state.output_paused = true;

  vmc::HumanoidPose p;
  p.set(vmc::bone::Hips, bone_at(0));
  FaceFrame f;
  f.values[0] = 0.5f;
  // In the first round the pause holds back all three actors. Before the second it is lifted and
  // actor 0 loses its addresses, leaving actor 1 held by playback and actors 0 and 2 by their
  // empty output lists.
  for (int round = 0; round < 2; ++round) {
    const auto t = kT0 + std::chrono::seconds(round);
    pose(1, p, t);
    face(4, f, t);
    joints(3, 2, events::FingerJoints{}, t);
    for (const auto& a : state.actors) {
      EXPECT_TRUE(a.pose.has_value());
      EXPECT_EQ(a.body_at, t);
      EXPECT_EQ(a.face_at, t);
      EXPECT_EQ(a.right_hand.received_at, t);
      // One bit for each of the hand's 15 finger joints, all set because every joint of the frame
      // was accepted.
      EXPECT_EQ(a.right_hand.mask, 0x7FFF);
      // The face rate measures incoming frames, so it advances even while frames_sent stays at
      // zero.
      EXPECT_EQ(a.face_rate.last_at, t);
      EXPECT_EQ(a.frames_sent, 0u);
    }
    // Playback and an empty output list hold their actors whatever the pause says.
    state.output_paused = false;
    state.actors[0].output_addrs.clear();
  }
  EXPECT_TRUE(rx.drain().empty());
  // Errors are added in so that a failed attempt to send shows up too: held output must not reach
  // the socket at all.
  EXPECT_EQ(state.vmc.packets + state.vmc.errors, 0u);
}

TEST_F(EngineProcessTest, DispatchAcceptsEveryEventKind) {
  // Kinds handled elsewhere arrive through the same entry point without disturbing the actors.
  add_actor(1, {});
  engine_process_frame(state, events::SourceEvent(events::ev::Prop{}));
  engine_process_frame(
      state, events::SourceEvent(events::ev::Status{"x", events::SourceState::connected(), events::kSourceVicon}));
  engine_process_frame(
      state, events::SourceEvent(events::ev::Discovered{{}, events::kSourceVicon, events::DiscoveryKind::gloves()}));
  engine_process_frame(state, events::SourceEvent(events::ev::GloveStatus{}));
  // A pose event whose pose block is missing counts its source and changes nothing else.
  state.body_routes[{0, SourceBackend::Chingmu}] = {0};
  engine_process_frame(state, events::SourceEvent(events::ev::Pose{nullptr, PropSourceId{}, kT0}));
  EXPECT_FALSE(state.actors[0].pose.has_value());
  // Only the pose event adds a subject; the four events before it leave the table empty.
  EXPECT_EQ(state.subject_rates.size(), 1u);
}

// ---- Face ----------------------------------------------------------------------------------------

TEST_F(EngineProcessTest, FaceValuesClampedAndApplied) {
  LoopbackReceiver rx;
  add_actor(1, {rx.addr});
  state.face_routes[10004] = {0};
  // Zero means no limit, which is why the frames 1 ms apart at the end of this test all go out.
  state.settings.output.max_face_rate = 0;
  state.settings.output.send_status = true;  // bodies only

  const std::size_t jaw = *vmc::arkit_find("jawOpen");
  const std::size_t blink_l = *vmc::arkit_find("eyeBlinkLeft");
  const std::size_t smile_l = *vmc::arkit_find("mouthSmileLeft");
  FaceFrame f;
  f.head_pose = FaceHeadPose{Quat{0, 0.6f, 0, 0.8f}, Vec3{1, 2, 3}};
  // The values lie above the range, below it and outside the numbers altogether. 1.5 becomes 1,
  // while -0.2 and NaN both become 0, so a bad value relaxes the shape instead of dropping it or
  // the frame.
  f.values[jaw] = 1.5f;
  f.values[blink_l] = -0.2f;
  f.values[smile_l] = kNaN;
  f.values[0] = 0.25f;
  face(10004, f, kT0);

  const FaceFrame& got = *state.actors[0].face_frame;
  EXPECT_EQ(got.head_pose, f.head_pose);
  EXPECT_EQ(got.values[jaw], 1.0f);
  EXPECT_EQ(got.values[blink_l], 0.0f);
  EXPECT_EQ(got.values[smile_l], 0.0f);
  EXPECT_EQ(got.values[0], 0.25f);
  EXPECT_EQ(state.actors[0].face_at, kT0);
  EXPECT_EQ(state.face_rates.at(10004).last_at, kT0);

  const auto ms = messages(rx.drain());
  // Every blend shape is sent, zeros included, and one Apply message closes the frame. Neither the
  // head pose nor the status messages appear, although the head pose is kept in the actor's state.
  ASSERT_EQ(ms.size(), vmc::kArkitCount + 1);
  for (std::size_t i = 0; i < vmc::kArkitCount; ++i) {
    EXPECT_EQ(ms[i].address, "/VMC/Ext/Blend/Val");
    EXPECT_EQ(ms[i].tags, "sf");
    EXPECT_EQ(ms[i].name, vmc::arkit_name(i));
    ASSERT_EQ(ms[i].nums.size(), 1u);
    EXPECT_EQ(ms[i].nums[0], got.values[i]);
  }
  EXPECT_EQ(ms.back().address, "/VMC/Ext/Blend/Apply");
  EXPECT_EQ(ms.back().tags, "");

  // Every frame goes out without a face rate limit, however close together.
  face(10004, f, kT0 + 1ms);
  face(10004, f, kT0 + 2ms);
  EXPECT_EQ(messages(rx.drain()).size(), 2 * (vmc::kArkitCount + 1));
}

TEST_F(EngineProcessTest, FaceAmplifyMirrorAndRateLimit) {
  LoopbackReceiver rx;
  add_actor(1, {rx.addr});
  state.actors[0].actor.face_amplify = 2.0f;
  state.face_routes[1] = {0};
  state.settings.output.mirror = true;  // default max_face_rate 60: one frame per 1/60 s

  const std::size_t jaw = *vmc::arkit_find("jawOpen");
  const std::size_t blink_l = *vmc::arkit_find("eyeBlinkLeft");
  const std::size_t blink_r = *vmc::arkit_find("eyeBlinkRight");
  FaceFrame f;
  f.values[jaw] = 0.3f;
  f.values[blink_l] = 0.2f;
  face(1, f, kT0);
  face(1, f, kT0 + 5ms);   // held back: too early for the next slot at 16.7 ms
  face(1, f, kT0 + 10ms);  // takes that slot; the next is at 33.3 ms
  face(1, f, kT0 + 16ms);  // held back
  const FaceFrame& got = *state.actors[0].face_frame;
  // The gain of 2 turns 0.3 into 0.6. The left blink of 0.2 becomes 0.4 and lands on the right
  // eye, and the left eye takes the right eye's input of 0.
  EXPECT_FLOAT_EQ(got.values[jaw], 0.6f);
  EXPECT_FLOAT_EQ(got.values[blink_r], 0.4f);
  EXPECT_EQ(got.values[blink_l], 0.0f);
  // The last frame was not sent, yet it is the one stored, so the state follows the input even
  // when the limiter drops the output.
  EXPECT_EQ(state.actors[0].face_at, kT0 + 16ms);

  const auto ms = messages(rx.drain());
  // Two of the four frames went out. The checks below index into the first of them, since the
  // messages of a frame follow the blend shape order.
  ASSERT_EQ(ms.size(), 2 * (vmc::kArkitCount + 1));
  EXPECT_EQ(ms[blink_r].name, "eyeBlinkRight");
  EXPECT_FLOAT_EQ(ms[blink_r].nums.at(0), 0.4f);
  EXPECT_EQ(ms[blink_l].nums.at(0), 0.0f);
  EXPECT_FLOAT_EQ(ms[jaw].nums.at(0), 0.6f);
}

TEST_F(EngineProcessTest, UnroutedFaceOnlyCountsItsSlot) {
  LoopbackReceiver rx;
  add_actor(1, {rx.addr});
  state.face_routes[1] = {0};
  face(2, FaceFrame{}, kT0);
  EXPECT_TRUE(state.face_rates.count(2));
  EXPECT_FALSE(state.actors[0].face_frame.has_value());
  EXPECT_TRUE(rx.drain().empty());
}

// ---- Fingers -------------------------------------------------------------------------------------

events::FingerJoints joints_rotated(const Quat& q) {
  events::FingerJoints j{};
  // Every joint gets the same rotation but its own x position, so joints that change places can be
  // noticed.
  for (std::size_t i = 0; i < j.size(); ++i) j[i] = vmc::BonePose{q.x, q.y, q.z, q.w, 0.01f * i, 0.02f, 0.03f};
  return j;
}

Quat joint_quat(const vmc::BonePose& p) { return Quat{p.rx, p.ry, p.rz, p.rw}; }

TEST_F(EngineProcessTest, GloveJointsAreAmplifiedUpToHalfATurn) {
  LoopbackReceiver rx;
  add_actor(1, {rx.addr});
  state.actors[0].actor.finger_amplify = 2.0f;  // thumb_amplify unset: thumbs follow
  state.finger_routes[{3, 1}] = {0};
  // Doubling 120 degrees would give 240, which is the same rotation as 120 the other way. The
  // limit stops it at 180, so a strongly bent finger does not flip backwards.
  joints(3, 1, joints_rotated(about_x(120)), kT0);

  // This is a reference into the state, so after the second frame it shows the new joints without
  // being fetched again.
  const HandState& h = state.actors[0].left_hand;
  ASSERT_TRUE(h.joints.has_value());
  EXPECT_EQ(h.mask, 0x7FFF);
  EXPECT_EQ(h.received_at, kT0);
  for (std::size_t j = 0; j < kFingerJointCount; ++j) {
    expect_quat(joint_quat((*h.joints)[j]), about_x(180));
    EXPECT_FLOAT_EQ((*h.joints)[j].px, 0.01f * j);  // positions untouched
  }
  EXPECT_TRUE(state.gloves.count({3, 1}));

  const auto ms = messages(rx.drain());
  ASSERT_EQ(ms.size(), kFingerJointCount);
  for (std::size_t j = 0; j < kFingerJointCount; ++j) {
    EXPECT_EQ(ms[j].address, "/VMC/Ext/Bone/Pos");
    EXPECT_EQ(ms[j].name, vmc::human_bone_name(static_cast<vmc::HumanBone>(24 + j)));
  }
  EXPECT_EQ(ms[0].name, "LeftThumbProximal");

  // A separate thumb factor of 1 leaves the thumbs alone.
  state.actors[0].actor.thumb_amplify = 1.0f;
  state.actors[0].actor.finger_amplify = 0.5f;
  joints(3, 1, joints_rotated(about_x(120)), kT0 + 1s);
  // Joints 0 to 2 are the thumb and keep their 120 degrees under a factor of 1. The other twelve
  // use the finger factor of 0.5 and drop to 60.
  for (std::size_t j = 0; j < 3; ++j) expect_quat(joint_quat((*h.joints)[j]), about_x(120));
  for (std::size_t j = 3; j < kFingerJointCount; ++j) expect_quat(joint_quat((*h.joints)[j]), about_x(60));
}

TEST_F(EngineProcessTest, SolvedJointsAreNeverAmplified) {
  LoopbackReceiver rx;
  add_actor(1, {rx.addr});
  state.actors[0].actor.finger_amplify = 2.0f;
  // Performer ids offset by this base mark joints that were already solved. They skip the actor's
  // gain, so 40 degrees stays 40 despite the factor of 2, and they add no entry to the glove
  // table.
  const std::uint32_t solved = events::kRigwisePerformerBase + 3;
  state.finger_routes[{solved, 2}] = {0};
  joints(solved, 2, joints_rotated(about_x(40)), kT0);
  const HandState& h = state.actors[0].right_hand;
  ASSERT_TRUE(h.joints.has_value());
  for (const auto& j : *h.joints) expect_quat(joint_quat(j), about_x(40));
  EXPECT_TRUE(state.gloves.empty());
  const auto ms = messages(rx.drain());
  ASSERT_EQ(ms.size(), kFingerJointCount);
  EXPECT_EQ(ms[0].name, "RightThumbProximal");
  EXPECT_EQ(ms.back().name, "RightLittleDistal");
}

TEST_F(EngineProcessTest, MirroredFingersChangeHands) {
  LoopbackReceiver rx;
  add_actor(1, {rx.addr});
  state.finger_routes[{3, 1}] = {0};
  state.settings.output.mirror = true;
  events::FingerJoints j = joints_rotated(Quat{0.1f, 0.2f, 0.3f, 0.9f});
  j[4].rz = kNaN;
  joints(3, 1, j, kT0);
  const ActorRuntime& a = state.actors[0];
  EXPECT_FALSE(a.left_hand.received_at.has_value());
  ASSERT_TRUE(a.right_hand.joints.has_value());
  // The joint number survives the change of hands, so the bad joint 4 of the left hand clears bit
  // 4 of the right, leaving 0x7FEF.
  EXPECT_EQ(a.right_hand.mask, 0x7FFF & ~(1 << 4));
  // Joint 1 started at x = 0.01. It gets the same reflection as a body bone: ry, rz and px change
  // sign.
  const vmc::BonePose& p = (*a.right_hand.joints)[1];
  EXPECT_EQ((std::vector<float>{p.rx, p.ry, p.rz, p.rw, p.px, p.py, p.pz}),
            (std::vector<float>{0.1f, -0.2f, -0.3f, 0.9f, -0.01f, 0.02f, 0.03f}));
  const auto ms = messages(rx.drain());
  ASSERT_EQ(ms.size(), kFingerJointCount - 1);
  EXPECT_EQ(ms[0].name, "RightThumbProximal");
  EXPECT_EQ(ms[3].name, "RightIndexProximal");
  EXPECT_EQ(ms[4].name, "RightIndexDistal");  // joint 4 was dropped
}

// Adds a scratch directory to the fixture, for tests that have to load a finger model from a file.
class EngineProcessModelTest : public EngineProcessTest {
 protected:
  void SetUp() override {
    EngineProcessTest::SetUp();
    // The directory carries the test's name so that tests running side by side do not share files.
    // It is removed before being created, in case an interrupted run left something behind.
    dir_ = fs::temp_directory_path() /
           ("plimo_engine_process_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<const FingerModel> load(const std::string& text) {
    const fs::path path = dir_ / "tiny_model.json";
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the loader opens the file.
    std::ofstream(path, std::ios::binary) << text;
    auto m = finger_model_load(path);
    // The ASSERT macros cannot be used in a function that returns a value, so a failed load is
    // recorded here and returned as null; the caller must assert on the pointer before going on.
    EXPECT_TRUE(m.has_value());
    if (!m) return nullptr;
    return std::make_shared<const FingerModel>(std::move(*m));
  }

  fs::path dir_;
};

TEST_F(EngineProcessModelTest, ChannelFramesGoThroughTheFingerModel) {
  LoopbackReceiver rx;
  add_actor(1, {rx.addr});
  add_actor(2, {rx.addr});  // no model: ignored
  // The model knows a single joint, which turns from no rotation to 90 degrees about z (z = w =
  // 0.7071) as indexBend1 goes from 0 to 1. An input of 0.5 therefore has to give 45 degrees.
  state.actors[0].loaded_model = load(
      R"({"Left":[{"jointName":"LeftIndexProximal","bendDriver":"indexBend1","startQuatBend":[0,0,0,1],
          "endQuatBend":[0,0,0.70710678,0.70710678],"boneLoc":[0.1,0.2,0.3]}]})");
  ASSERT_TRUE(state.actors[0].loaded_model);
  state.finger_routes[{5, 1}] = {0, 1};

  GloveValues v{};
  // Each channel gets its own value, so the bend table check further down would reveal a wrong
  // channel index.
  for (std::size_t c = 0; c < kGloveChannelCount; ++c) v[c] = 0.01f * static_cast<float>(c);
  v[static_cast<std::size_t>(GloveChannel::IndexBend1)] = 0.5f;
  channels(5, 1, v, kT0);

  const HandState& h = state.actors[0].left_hand;
  // The index finger's first joint is number 3, after the three thumb joints. The model gives no
  // other joint, so the mask has that one bit.
  EXPECT_EQ(h.mask, 1u << 3);
  ASSERT_TRUE(h.joints.has_value());
  expect_quat(joint_quat((*h.joints)[3]), about_z(45));
  EXPECT_FALSE(state.actors[1].left_hand.received_at.has_value());

  const auto ms = messages(rx.drain());
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].name, "LeftIndexProximal");
  ASSERT_EQ(ms[0].nums.size(), 7u);
  EXPECT_FLOAT_EQ(ms[0].nums[0], 0.1f);
  EXPECT_NEAR(angle_degrees(Quat{ms[0].nums[3], ms[0].nums[4], ms[0].nums[5], ms[0].nums[6]}), 45.0f, 1e-3f);

  // The glove's bend channels: 4-6, 8-10, 11-13, 14-16, 17-19.
  const GloveEntry& g = state.gloves.at({5, 1});
  EXPECT_EQ(g.rate.last_at, kT0);
  // The stored bend values leave out channels 0 to 3 and channel 7, packing the other fifteen
  // together: bend[2] is channel 6 and bend[3] is channel 8.
  const std::array<float, 15> want_bend = {v[4],  v[5],  v[6],  v[8],  v[9],  v[10], v[11], v[12],
                                           v[13], v[14], v[15], v[16], v[17], v[18], v[19]};
  EXPECT_EQ(g.bend, want_bend);

  // Amplified channels: 0.5 × 2 reaches the end of the range.
  state.actors[0].actor.finger_amplify = 2.0f;
  channels(5, 1, v, kT0 + 1s);
  expect_quat(joint_quat((*h.joints)[3]), about_z(90));
  rx.drain();

  // The model has no right hand: the frame gives no joint, so it is not sent and does not count
  // as the hand's glove sending (the body's right fingers stay); the glove itself is still heard.
  state.finger_routes[{5, 2}] = {0};
  channels(5, 2, v, kT0 + 2s);
  EXPECT_FALSE(state.actors[0].right_hand.received_at.has_value());
  EXPECT_EQ(state.actors[0].right_hand.mask, 0u);
  EXPECT_EQ(state.gloves.at({5, 2}).rate.last_at, kT0 + 2s);
  EXPECT_TRUE(rx.drain().empty());
}

// ---- Network-keyed tables ------------------------------------------------------------------------

TEST_F(EngineProcessTest, NetworkKeyedTablesStopGrowingAtTheirLimit) {
  // Indexing a missing key inserts an empty entry, which is enough to fill each table to its
  // limit. The keys come from network input, so without a limit a sender that kept changing ids
  // could grow the tables without end.
  for (std::uint32_t i = 0; i < kMaxNetworkKeyedEntries; ++i) {
    state.subject_rates[{i, SourceBackend::VmcIn}];
    state.face_rates[i];
    state.gloves[{i, 1}];
  }
  const std::uint32_t fresh = 1u << 20;
  pose(fresh, vmc::HumanoidPose{}, kT0, SourceBackend::VmcIn);
  face(fresh, FaceFrame{}, kT0);
  channels(fresh, 1, GloveValues{}, kT0);
  EXPECT_EQ(state.subject_rates.size(), kMaxNetworkKeyedEntries);
  EXPECT_EQ(state.face_rates.size(), kMaxNetworkKeyedEntries);
  EXPECT_EQ(state.gloves.size(), kMaxNetworkKeyedEntries);

  // Known keys keep updating.
  pose(7, vmc::HumanoidPose{}, kT0, SourceBackend::VmcIn);
  face(7, FaceFrame{}, kT0);
  GloveValues v{};
  // Channel 4 is the first bend channel, so this value has to turn up as bend[0].
  v[4] = 0.75f;
  channels(7, 1, v, kT0);
  EXPECT_EQ(state.subject_rates.at({7, SourceBackend::VmcIn}).last_at, kT0);
  EXPECT_EQ(state.face_rates.at(7).last_at, kT0);
  EXPECT_EQ(state.gloves.at({7, 1}).rate.last_at, kT0);
  EXPECT_EQ(state.gloves.at({7, 1}).bend[0], 0.75f);
}

TEST_F(EngineProcessTest, RoutedEventsStillReachActorsWhenTablesAreFull) {
  LoopbackReceiver rx;
  add_actor(1, {rx.addr});
  // The ids start at 100 so that performer 3, used below, is not among them and would need a new
  // entry.
  for (std::uint32_t i = 0; i < kMaxNetworkKeyedEntries; ++i) state.gloves[{i + 100, 1}];
  state.finger_routes[{3, 1}] = {0};
  joints(3, 1, events::FingerJoints{}, kT0);
  // The full table costs the glove only its own rate and bend record. Routing does not depend on
  // that entry, so the hand is stored and sent all the same.
  EXPECT_FALSE(state.gloves.count({3, 1}));
  EXPECT_EQ(state.actors[0].left_hand.received_at, kT0);
  EXPECT_EQ(messages(rx.drain()).size(), kFingerJointCount);
}

// ---- Arithmetic ----------------------------------------------------------------------------------

TEST(EngineProcessMath, AmplifyRotation) {
  // k scales the rotation angle. Zero, negative and NaN factors all give the identity. A negative
  // w is flipped first: {-0.5, 0, 0, -0.866} is 60 degrees about x, and doubling it gives 120.
  struct Case {
    Quat in;
    float k;
    Quat want;
  } cases[] = {
      {about_x(120), 2.0f, about_x(180)},  // limited to half a turn
      {about_x(30), 2.0f, about_x(60)},
      {about_z(80), 0.5f, about_z(40)},
      {about_x(30), 0.0f, Quat{0, 0, 0, 1}},
      {about_x(30), -3.0f, Quat{0, 0, 0, 1}},
      {about_x(30), kNaN, Quat{0, 0, 0, 1}},
      {Quat{0, 0, 0, 1}, 5.0f, Quat{0, 0, 0, 1}},
      {Quat{0, 0, 0, -1}, 5.0f, Quat{0, 0, 0, 1}},  // sign flipped first
      {Quat{-0.5f, 0, 0, -0.8660254f}, 2.0f, about_x(120)},
      {Quat{0, 0.3f, 0, 0.4f}, 1.0f, Quat{0, 0.6f, 0, 0.8f}},  // unit length out
  };
  for (const auto& c : cases) {
    // Puts the inputs of the current case into any failure message, since the loop reports the
    // same line for all of them.
    SCOPED_TRACE(testing::Message() << c.in.x << "," << c.in.y << "," << c.in.z << "," << c.in.w << " k=" << c.k);
    expect_quat(amplify_rotation(c.in, c.k), c.want, 1e-5f);
  }
  const Quat half = amplify_rotation(about_x(120), 2.0f);
  EXPECT_NEAR(angle_degrees(half), 180.0f, 1e-3f);
}

TEST(EngineProcessMath, MirrorBone) {
  EXPECT_EQ(mirror_bone(1), 2);
  EXPECT_EQ(mirror_bone(2), 1);
  EXPECT_EQ(mirror_bone(17), 18);
  EXPECT_EQ(mirror_bone(22), 21);
  EXPECT_EQ(mirror_bone(24), 39);
  EXPECT_EQ(mirror_bone(38), 53);
  EXPECT_EQ(mirror_bone(53), 38);
  // Bones on the body's midline have no partner and map to themselves, and so do values past the
  // last bone such as 255, so any bone number can be passed in.
  for (vmc::HumanBone b : {0, 7, 8, 9, 10, 23, 54, 55, 255}) EXPECT_EQ(mirror_bone(b), b);
  for (vmc::HumanBone b = 0; b < vmc::kHumanBoneCount; ++b) {
    // Mirroring twice must lead back to the same bone. If two bones shared a partner, one would
    // overwrite the other when a pose is mirrored.
    EXPECT_EQ(mirror_bone(mirror_bone(b)), b);
    // Names agree: Left and Right exchanged.
    std::string name(vmc::human_bone_name(b));
    // rfind with position 0 matches only at the start of the name. The second test has to be an
    // else, or a name just changed to "Right" would be changed straight back.
    if (name.rfind("Left", 0) == 0)
      name = "Right" + name.substr(4);
    else if (name.rfind("Right", 0) == 0)
      name = "Left" + name.substr(5);
    EXPECT_EQ(vmc::human_bone_name(mirror_bone(b)), name);
  }
  // Seven different numbers show exactly which components change sign: the rotation's y and z and
  // the position's x.
  const vmc::BonePose m = mirror_transform(vmc::BonePose{1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ((std::vector<float>{m.rx, m.ry, m.rz, m.rw, m.px, m.py, m.pz}),
            (std::vector<float>{1, -2, -3, 4, -5, 6, 7}));
}

TEST(EngineRateLimit, Interval) {
  EXPECT_EQ(rate_limit_interval(50.0f), Nanos(20'000'000));
  EXPECT_EQ(rate_limit_interval(100.0f), Nanos(10'000'000));
  // None of these rates gives a usable interval, and an empty result means no limit. 1e-30 per
  // second is positive, but its period of 1e30 s is beyond the 2^64 s (about 1.8e19) up to which
  // long intervals are still accepted.
  for (float none : {0.0f, -5.0f, kNaN, -kInf, 1e-30f, std::numeric_limits<float>::denorm_min()})
    EXPECT_FALSE(rate_limit_interval(none).has_value()) << none;
  // An infinite rate is still a limit, with slots of zero length, so it gives zero and not an
  // empty result.
  EXPECT_EQ(rate_limit_interval(kInf), Nanos(0));
  // Longer than the clock counts, shorter than 2^64 s: a limit that holds for centuries.
  const auto huge = rate_limit_interval(1e-15f);
  // A period of 1e15 s does not fit in 64-bit nanoseconds, which end near 9.2e9 s or 292 years.
  // The interval must come out very long, not wrapped round to something short or negative.
  ASSERT_TRUE(huge.has_value());
  EXPECT_GT(*huge, std::chrono::hours(24 * 365 * 100));
}

TEST(EngineRateLimit, ScheduleAndHugeIntervals) {
  // Holds the time of the next slot and is empty until the first frame, which always passes.
  std::optional<base::MonoTime> next;
  const Nanos iv = 20ms;
  EXPECT_TRUE(rate_limit_allows(next, kT0, iv));
  EXPECT_EQ(next, kT0 + 20ms);
  // The next slot is at 20 ms and opens half an interval early, at 10 ms, so 9 ms comes just too
  // soon. A refused frame leaves the schedule as it was.
  EXPECT_FALSE(rate_limit_allows(next, kT0 + 9ms, iv));
  EXPECT_TRUE(rate_limit_allows(next, kT0 + 10ms, iv));  // half an interval early takes the slot
  EXPECT_EQ(next, kT0 + 40ms);                           // and the schedule keeps its step
  EXPECT_FALSE(rate_limit_allows(next, kT0 + 29ms, iv));
  EXPECT_EQ(next, kT0 + 40ms);
  // After a pause the schedule restarts from t.
  EXPECT_TRUE(rate_limit_allows(next, kT0 + 1s, iv));
  // At 1 s the slot at 40 ms is long past. Stepping on from there would leave a row of overdue
  // slots and let a burst of frames through, so the schedule starts anew from this frame.
  EXPECT_EQ(next, kT0 + 1s + 20ms);
  // No second frame at once after it.
  EXPECT_FALSE(rate_limit_allows(next, kT0 + 1s, iv));
  EXPECT_EQ(next, kT0 + 1s + 20ms);

  // Inputs faster than the limit, with and without jitter, give the limit's rate: 10 s at 10/s.
  for (const double input_hz : {11.0, 15.0, 30.0, 59.94, 60.0, 120.0, 240.0}) {
    for (const int jitter_us : {0, 3000}) {
      std::optional<base::MonoTime> slot;
      int sent = 0;
      const double period_us = 1e6 / input_hz;
      for (int k = 0; k * period_us < 10e6; ++k) {
        // A fixed formula stands in for random jitter, so every run sees the same times, spread
        // between -3000 and 3000 microseconds.
        const int wobble = jitter_us == 0 ? 0 : ((k * 7919) % (2 * jitter_us + 1)) - jitter_us;
        // The 5000 microseconds added to every time keep the first frame at or after kT0 even with
        // the largest negative wobble.
        const auto t = kT0 + std::chrono::microseconds(static_cast<std::int64_t>(k * period_us) + wobble + 5000);
        if (rate_limit_allows(slot, t, *rate_limit_interval(10.0f))) ++sent;
      }
      // Input at 11 Hz is the telling case: a limiter that only measured from the last sent frame
      // would refuse every second one, as 91 ms is under 100, and pass about 55 frames instead of
      // 100.
      EXPECT_NEAR(sent, 100, 1) << input_hz << " Hz, jitter " << jitter_us << " us";
    }
  }

  std::optional<base::MonoTime> far;
  const Nanos huge = *rate_limit_interval(1e-15f);
  EXPECT_TRUE(rate_limit_allows(far, kT0, huge));
  // One frame passes and then none for at least fifty years, so a huge interval behaves as a very
  // strict limit and not as no limit.
  EXPECT_FALSE(rate_limit_allows(far, kT0 + 24h, huge));
  EXPECT_FALSE(rate_limit_allows(far, kT0 + 48h, huge));
  EXPECT_FALSE(rate_limit_allows(far, kT0 + 24h * 365 * 50, huge));
  // Near the end of the clock's range the schedule stops at the end instead of wrapping round.
  std::optional<base::MonoTime> end;
  // Only one second is left before the clock's last value, so adding the interval would overflow a
  // signed count.
  const base::MonoTime late = base::MonoTime::max() - 1s;
  EXPECT_TRUE(rate_limit_allows(end, late, huge));
  EXPECT_EQ(end, base::MonoTime::max());
  // Whether this frame passes is left open; what counts is that a second step from the end of the
  // range does not move past it.
  rate_limit_allows(end, late + 1ms, huge);
  EXPECT_EQ(end, base::MonoTime::max());
}

// ---- Rate meter ----------------------------------------------------------------------------------

TEST(EngineRateMeter, UpdateTable) {
  // Each step gives the time of a frame and the meter's state right after it. The steps share one
  // meter, so their order matters.
  struct Step {
    Nanos at;  // from kT0
    float hz;
    std::uint32_t count;
    std::optional<Nanos> window;  // from kT0
  };
  // A window closes once it spans at least half a second, and the rate is its frames divided by
  // its length. From 500 ms the frames at 400, 600 and 1250 ms count, so 3 / 0.75 s gives 4. The
  // restart test looks at the gap since the last frame, not at the window's length.
  const std::vector<Step> steps = {
      {0ms, 0.0f, 0, 0ms},        // first frame opens the window
      {100ms, 0.0f, 1, 0ms},      //
      {200ms, 0.0f, 2, 0ms},      //
      {500ms, 6.0f, 0, 500ms},    // three frames in 0.5 s
      {400ms, 6.0f, 1, 500ms},    // earlier than the last: no gap, zero elapsed
      {600ms, 6.0f, 2, 500ms},    //
      {1250ms, 4.0f, 0, 1250ms},  // three frames in 0.75 s
      {2250ms, 0.0f, 0, 2250ms},  // a gap of a whole second restarts
      {2500ms, 0.0f, 1, 2250ms},  //
      {3250ms, 2.0f, 0, 3250ms},  // two frames in 1 s, though one gap was 750 ms
  };
  RateMeter m;
  for (const auto& s : steps) {
    m.update(kT0 + s.at);
    SCOPED_TRACE(s.at.count());
    // The last time follows the input even backwards: after the frame at 400 ms, the gap to the
    // one at 600 ms is 200 ms.
    EXPECT_EQ(m.last_at, kT0 + s.at);
    EXPECT_FLOAT_EQ(m.hz, s.hz);
    EXPECT_EQ(m.count, s.count);
    EXPECT_EQ(m.window_at, s.window ? std::optional(kT0 + *s.window) : std::nullopt);
  }
}

TEST(EngineRateMeter, ShownRateAndAges) {
  RateMeter m;
  EXPECT_EQ(rate_meter_hz(m, kT0), 0.0f);
  m.last_at = kT0;
  m.hz = 30.0f;
  EXPECT_EQ(rate_meter_hz(m, kT0 + 999ms), 30.0f);
  // A stored rate would never fall by itself once frames stop coming, so it reads as zero from
  // exactly one second after the last frame.
  EXPECT_EQ(rate_meter_hz(m, kT0 + 1s), 0.0f);
  EXPECT_EQ(rate_meter_hz(m, kT0 - 5s), 30.0f);  // a last frame in the future counts as fresh

  EXPECT_EQ(engine_age_ms(kT0 + 1500ms, kT0), 1500u);
  // Ages are cut down to whole milliseconds, not rounded: 2000.999999 ms gives 2000.
  EXPECT_EQ(engine_age_ms(kT0 + 2s + 999999ns, kT0), 2000u);
  // The result is unsigned, so a time later than now has to give 0; a negative difference would
  // otherwise turn into an enormous age.
  EXPECT_EQ(engine_age_ms(kT0, kT0 + 1s), 0u);
  EXPECT_EQ(engine_age_ms(kT0, kT0), 0u);
}

}  // namespace
}  // namespace plimo::core

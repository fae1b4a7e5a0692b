/*
 * Checks how EngineState is turned into what readers see: a full EngineStatus record and a
 * separate live preview list of actor skeletons. Tests fill the state by hand, publish with a
 * fixed current time and read the result back through state.status or state.live. In the status
 * record a rate drops to 0 Hz once its last sample is one second old, while ages go on growing,
 * and stamps ahead of the current time count as just received. The preview has its own limit of
 * three seconds and a sequence number that grows with each publication.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/publish.hpp"

namespace plimo::core {
namespace {

using namespace std::chrono_literals;
using platform::SocketAddr;

// Kept well away from the clock's zero point, so the tests can subtract up to 10 s and still have
// a valid earlier time.
const MonoTime kNow = MonoTime{} + 1000s;
// Three places after the first left-hand bone, which matches joints[3] and mask bit 3 of left_hand
// in the actor test. The offset and the index must change together.
constexpr vmc::HumanBone kLeftIndexProximal = vmc::bone::LeftThumbProximal + 3;

// Sets the fields directly instead of feeding samples. The stored hz never decays by itself, so a
// published 0 comes from the age check on last_at.
RateMeter meter(float hz, std::optional<MonoTime> last_at) {
  RateMeter m;
  m.hz = hz;
  m.last_at = last_at;
  m.window_at = last_at;
  return m;
}

// Each bone gets an identity rotation and an x position of 0.1 times its number, so merged poses
// show which values came from the body and which from a glove, where the tests use 9.
vmc::HumanoidPose pose_with(std::initializer_list<vmc::HumanBone> bones) {
  vmc::HumanoidPose p;
  for (auto b : bones) p.set(b, vmc::BonePose{0, 0, 0, 1, 0.1f * b, 1, 2});
  return p;
}

ActorRuntime actor(std::uint32_t id, std::string name) {
  ActorRuntime a;
  a.actor.id = id;
  a.actor.name = std::move(name);
  return a;
}

class EngineStatusTest : public ::testing::Test {
 protected:
  // Goes through the same slot a reader uses and returns the record by value, so it does not
  // change when the test edits the state afterwards.
  EngineStatus publish(MonoTime now = kNow) {
    status_publish(state, now);
    return state.status->read();
  }
  EngineState state;
};

// The slot exists from the start and holds a default record, so reading ahead of the first
// publication gives empty tables and zero counters.
TEST_F(EngineStatusTest, EmptyBeforeFirstPublication) {
  const EngineStatus s = state.status->read();
  EXPECT_TRUE(s.actors.empty());
  EXPECT_TRUE(s.gloves.empty());
  EXPECT_TRUE(s.props.empty());
  EXPECT_FALSE(s.recording.active);
  EXPECT_EQ(s.datagrams, 0u);
  EXPECT_FALSE(s.output_paused);
  EXPECT_FALSE(s.playback_active);
}

// Body, pose, face and hand times are set apart on purpose so that each published age can be
// traced to its own stamp. The first actor covers stale, fresh and future stamps; the second has
// nothing but a send time.
TEST_F(EngineStatusTest, ActorFieldsFollowTheRateAndAgeRules) {
  // Body source gone 1.5 s ago, hold-pose resend still running, gloves and face fresh.
  ActorRuntime a = actor(7, "Mina");
  a.actor.enabled = false;
  a.on_playback = true;
  a.frames_sent = 42;
  a.output_addrs = {SocketAddr::v4(192, 168, 0, 9, 39539), SocketAddr::v6_loopback(39540)};
  a.pose = pose_with({vmc::bone::Hips, kLeftIndexProximal});
  a.body_at = kNow - 1500ms;
  a.body_rate = meter(60.0f, a.body_at);
  a.last_sent_at = kNow - 4ms;
  // One millisecond inside the one-second limit, so the face rate of 30 Hz is still shown.
  a.face_at = kNow - 999ms;
  a.face_rate = meter(30.0f, a.face_at);
  a.face_frame = FaceFrame{};
  a.face_frame->values[3] = 0.25f;
  a.left_hand.received_at = kNow + 5ms;  // a stamp from a clock slightly ahead
  a.left_hand.rate = meter(90.0f, a.left_hand.received_at);
  a.left_hand.joints.emplace();
  (*a.left_hand.joints)[3] = vmc::BonePose{0.5f, 0.5f, 0.5f, 0.5f, 9, 9, 9};
  // Bit i of the mask marks joints[i] as valid. Only joint 3 may replace a body bone; the other
  // joints here are default values and must stay out of the skeleton.
  a.left_hand.mask = 1u << 3;
  // The right glove went quiet 1.5 s ago: its joints no longer stand in for the body's fingers.
  a.right_hand.received_at = kNow - 1500ms;
  a.right_hand.rate = meter(90.0f, a.right_hand.received_at);
  a.right_hand.joints.emplace();
  // Bits 0 to 14 are set, all fifteen joints. If the quiet glove were merged, right-hand bones
  // would show up in the skeleton's mask.
  a.right_hand.mask = 0x7FFF;
  state.actors.push_back(a);

  // Only hold-pose resends so far: no body age, but a pose age.
  ActorRuntime b = actor(3, "Held");
  b.last_sent_at = kNow - 20ms;
  state.actors.push_back(b);

  const EngineStatus s = publish();
  ASSERT_EQ(s.actors.size(), 2u);
  const ActorStatus& sa = s.actors[0];
  EXPECT_EQ(sa.id, 7u);
  EXPECT_EQ(sa.name, "Mina");
  EXPECT_FALSE(sa.enabled);
  EXPECT_TRUE(sa.on_playback);
  EXPECT_EQ(sa.frames_sent, 42u);
  // An IPv6 address is put in brackets so its colons cannot be mistaken for the one before the
  // port.
  EXPECT_EQ(sa.targets, (std::vector<std::string>{"192.168.0.9:39539", "[::1]:39540"}));
  // The meter still holds 60, but its last sample is 1500 ms old, so the rate reads 0. The age is
  // reported all the same.
  EXPECT_EQ(sa.body_hz, 0.0f);
  EXPECT_EQ(sa.body_age_ms, 1500u);
  // Taken from last_sent_at, not body_at: resending a held pose keeps this age at 4 ms although
  // the body source has been gone for 1500 ms.
  EXPECT_EQ(sa.pose_age_ms, 4u);
  EXPECT_EQ(sa.face_hz, 30.0f);
  EXPECT_EQ(sa.face_age_ms, 999u);
  EXPECT_EQ(sa.left_hand_hz, 90.0f);
  // The stamp lies 5 ms ahead of the current time, and the age is held at 0 instead of going
  // negative.
  EXPECT_EQ(sa.left_hand_age_ms, 0u);
  EXPECT_EQ(sa.right_hand_hz, 0.0f);
  EXPECT_EQ(sa.right_hand_age_ms, 1500u);
  ASSERT_TRUE(sa.skeleton);
  EXPECT_TRUE(sa.skeleton->has(vmc::bone::Hips));
  EXPECT_EQ(sa.skeleton->bones[kLeftIndexProximal].px, 9.0f);  // the glove wins
  // The left index bone was already part of the body pose, so the fresh glove changes its value
  // without adding a mask bit.
  EXPECT_EQ(sa.skeleton->mask, a.pose->mask);                  // the quiet one adds nothing
  ASSERT_TRUE(sa.face);
  EXPECT_EQ(sa.face->values[3], 0.25f);

  const ActorStatus& sb = s.actors[1];
  EXPECT_EQ(sb.id, 3u);
  EXPECT_FALSE(sb.body_age_ms);
  EXPECT_EQ(sb.pose_age_ms, 20u);
  // Without a pose there is no skeleton, even though a send time is present.
  EXPECT_FALSE(sb.skeleton);
  EXPECT_FALSE(sb.face);
  EXPECT_FALSE(sb.face_age_ms);
}

// Entries are added in the order {5,2}, {5,1}, {2,1} and must come out sorted by performer, then
// hand, as {2,1}, {5,1}, {5,2}.
TEST_F(EngineStatusTest, GlovesInPerformerThenHandOrder) {
  GloveEntry g;
  g.name = "R5";
  g.battery = 0.5f;
  g.rate = meter(120.0f, kNow - 10ms);
  g.bend[14] = 0.75f;
  g.connected = true;
  state.gloves[{5, 2}] = g;
  // The same g is edited and copied in again, so fields not set here carry over: L5 keeps the
  // battery, bend and connected flag of R5, and L2 keeps the stale meter of L5.
  g.name = "L5";
  g.rate = meter(120.0f, kNow - 1s);  // exactly one second old: stale
  state.gloves[{5, 1}] = g;
  g.name = "L2";
  g.battery.reset();
  g.connected = false;
  state.gloves[{2, 1}] = g;

  const EngineStatus s = publish();
  ASSERT_EQ(s.gloves.size(), 3u);
  EXPECT_EQ(s.gloves[0].name, "L2");
  EXPECT_EQ(s.gloves[0].performer, 2u);
  EXPECT_EQ(s.gloves[0].hand, 1);
  EXPECT_FALSE(s.gloves[0].battery);
  EXPECT_FALSE(s.gloves[0].connected);
  EXPECT_EQ(s.gloves[1].name, "L5");
  EXPECT_EQ(s.gloves[1].hand, 1);
  EXPECT_EQ(s.gloves[1].hz, 0.0f);
  EXPECT_EQ(s.gloves[2].name, "R5");
  EXPECT_EQ(s.gloves[2].performer, 5u);
  EXPECT_EQ(s.gloves[2].hand, 2);
  EXPECT_EQ(s.gloves[2].hz, 120.0f);
  EXPECT_EQ(s.gloves[2].battery, 0.5f);
  EXPECT_EQ(s.gloves[2].bend[14], 0.75f);
  EXPECT_TRUE(s.gloves[2].connected);
}

// A prop is shown as tracked only if its source says so and its last sample is less than one
// second old. Position follows a looser rule: once received, it stays even when the prop is stale
// or untracked.
TEST_F(EngineStatusTest, PropPositionAndTracking) {
  struct Case {
    const char* name;
    std::optional<Nanos> seen_ago;  // none: never received; negative: in the future
    bool tracked;
    bool want_tracked;
  };
  const Case cases[] = {
      {"never", std::nullopt, true, false}, {"untracked", Nanos(10ms), false, false},
      {"fresh", Nanos(999ms), true, true},  {"stale", Nanos(1s), true, false},
      {"future", Nanos(-50ms), true, true},
  };
  for (const auto& c : cases) {
    PropRuntime p;
    p.name = c.name;
    p.position = {1, 2, 3};  // a sample value never counts before the first reception
    p.tracked = c.tracked;
    if (c.seen_ago) {
      // Subtracting a negative duration moves the stamp forward: -50 ms gives kNow + 50 ms, which
      // counts as fresh.
      p.seen_at = kNow - *c.seen_ago;
      p.rate = meter(100.0f, p.seen_at);
    }
    state.props.push_back(p);
  }
  const EngineStatus s = publish();
  // Props are published in the order they were added, which lets the loop pair index i with
  // cases[i].
  ASSERT_EQ(s.props.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(s.props[i].name, cases[i].name);
    EXPECT_EQ(s.props[i].tracked, cases[i].want_tracked);
    const bool received = cases[i].seen_ago.has_value();
    EXPECT_EQ(s.props[i].pos, received ? (std::array<float, 3>{1, 2, 3}) : (std::array<float, 3>{0, 0, 0}));
  }
  EXPECT_EQ(s.props[0].hz, 0.0f);
  EXPECT_EQ(s.props[2].hz, 100.0f);
  EXPECT_EQ(s.props[3].hz, 0.0f);
}

class EngineStatusRecordingTest : public EngineStatusTest {
 protected:
  // The returned reference points into state.recording and ends with it, so tests may adjust the
  // take until the recording is reset or emplaced again. The writer gets an empty error slot, and
  // the tracks use actors 4 and 2, out of numeric order, to show that sorting does not happen.
  ActiveRecording& start(MonoTime started_at) {
    state.recording.emplace();
    ActiveRecording& r = *state.recording;
    r.name = "take-01";
    r.started_at = started_at;
    r.frames = 77;
    r.writer.first_error = std::make_shared<FirstError>();
    r.tracks.resize(2);
    r.tracks[0].actor = 4;
    r.tracks[1].actor = 2;
    return r;
  }
};

TEST_F(EngineStatusRecordingTest, InactiveWithoutATake) {
  const RecordingStatus r = publish().recording;
  EXPECT_FALSE(r.active);
  EXPECT_TRUE(r.take.empty());
  EXPECT_EQ(r.elapsed_s, 0.0f);
  EXPECT_EQ(r.frames, 0u);
  EXPECT_TRUE(r.actors.empty());
  EXPECT_FALSE(r.last_error);
}

TEST_F(EngineStatusRecordingTest, RunningTake) {
  start(kNow - 2500ms);
  const RecordingStatus r = publish().recording;
  EXPECT_TRUE(r.active);
  EXPECT_EQ(r.take, "take-01");
  EXPECT_FLOAT_EQ(r.elapsed_s, 2.5f);
  EXPECT_EQ(r.frames, 77u);
  // Actors follow track order, so 4 stays ahead of 2.
  EXPECT_EQ(r.actors, (std::vector<std::uint32_t>{4, 2}));
  EXPECT_FALSE(r.last_error);
}

// The start lies one second ahead, and elapsed time stops at 0 instead of reading -1.
TEST_F(EngineStatusRecordingTest, StartInTheFutureShowsZeroElapsed) {
  start(kNow + 1s);
  EXPECT_EQ(publish().recording.elapsed_s, 0.0f);
}

// The writer's slot is present but empty here, so the text can only come from the take's own
// last_error.
TEST_F(EngineStatusRecordingTest, LostFramesShowEvenWhenTheWriterIsQuiet) {
  start(kNow - 1s).last_error = "디스크가 느려서 프레임을 버렸어요";
  EXPECT_EQ(publish().recording.last_error, "디스크가 느려서 프레임을 버렸어요");
}

// Two places can hold an error. The writer's slot is used only while the take's own last_error is
// empty, so setting the latter hides "disk full" on the next publication.
TEST_F(EngineStatusRecordingTest, WriterErrorWhenTheTakeHasNone) {
  ActiveRecording& r = start(kNow - 1s);
  r.writer.first_error->offer("disk full");
  EXPECT_EQ(publish().recording.last_error, "disk full");
  // The take's own problem comes first.
  r.last_error = "디스크가 느려서 프레임을 버렸어요";
  EXPECT_EQ(publish().recording.last_error, "디스크가 느려서 프레임을 버렸어요");
}

// The slot is a shared pointer that may be null; publishing has to check it before reading and
// then report no error.
TEST_F(EngineStatusRecordingTest, WriterWithoutErrorSlot) {
  start(kNow - 1s).writer.first_error.reset();
  EXPECT_FALSE(publish().recording.last_error);
}

// Counters of the IPv4 and IPv6 sockets are added up: 10 + 5 datagrams, 1000 + 300 bytes, 1 + 2
// errors. Only one error text fits, and the IPv6 one is shown as long as the IPv4 socket has none.
TEST_F(EngineStatusTest, CountersRatesTablesAndFlags) {
  state.vmc.packets = 10;
  state.vmc.bytes = 1000;
  state.vmc.errors = 1;
  state.vmc6.packets = 5;
  state.vmc6.bytes = 300;
  state.vmc6.errors = 2;
  state.vmc6.last_error = "[::1]:9: v6 failed";
  state.face_rates[10001] = meter(60.0f, kNow - 100ms);
  // Two seconds old, so its rate is published as 0, but the entry itself stays in the table.
  state.face_rates[1] = meter(30.0f, kNow - 2s);
  // The state keys rates by id, then backend, while the published table has the backend first.
  // Added as 9, 1, 3, the entries therefore come out as Chingmu 3, Chingmu 9, Vicon 1.
  state.subject_rates[{9, SourceBackend::Chingmu}] = meter(100.0f, kNow - 1ms);
  state.subject_rates[{1, SourceBackend::Vicon}] = meter(120.0f, kNow - 1ms);
  state.subject_rates[{3, SourceBackend::Chingmu}] = meter(90.0f, kNow - 1ms);
  state.source_status["vicon"] = SourceStatusEntry{"연결됨", events::SourceState::connected(), kNow - 5s};
  state.discovered[DiscoveryKey{events::DiscoveryKindTag::Subjects, SourceBackend::Vicon}] = {{1, "Alice", ""}};
  state.tick_failures = 3;
  state.output_paused = true;
  // Playback counts as active because the optional holds a value, even an empty list. Only reset()
  // below turns the flag off.
  state.playback_targets = std::vector<SocketAddr>{};

  EngineStatus s = publish();
  EXPECT_EQ(s.datagrams, 15u);
  EXPECT_EQ(s.bytes, 1300u);
  EXPECT_EQ(s.send_errors, 3u);
  EXPECT_EQ(s.last_send_error, "[::1]:9: v6 failed");
  ASSERT_EQ(s.face_hz.size(), 2u);
  EXPECT_EQ(s.face_hz.begin()->first, 1u);
  EXPECT_EQ(s.face_hz.begin()->second, 0.0f);
  EXPECT_EQ(s.face_hz.at(10001), 60.0f);
  std::vector<std::pair<SourceBackend, std::uint32_t>> keys;
  for (const auto& [k, hz] : s.subject_hz) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::pair<SourceBackend, std::uint32_t>>{
                      {SourceBackend::Chingmu, 3}, {SourceBackend::Chingmu, 9}, {SourceBackend::Vicon, 1}}));
  EXPECT_EQ(s.subject_hz.at({SourceBackend::Vicon, 1}), 120.0f);
  ASSERT_EQ(s.sources.count("vicon"), 1u);
  EXPECT_EQ(s.sources.at("vicon").detail, "연결됨");
  EXPECT_EQ(s.discovered, state.discovered);
  EXPECT_EQ(s.tick_failures, 3u);
  EXPECT_TRUE(s.output_paused);
  EXPECT_TRUE(s.playback_active);

  // The IPv4 socket's error is shown when it has one.
  state.vmc.last_error = "10.0.0.1:9: v4 failed";
  state.playback_targets.reset();
  state.output_paused = false;
  s = publish();
  EXPECT_EQ(s.last_send_error, "10.0.0.1:9: v4 failed");
  EXPECT_FALSE(s.output_paused);
  EXPECT_FALSE(s.playback_active);
}

// Each publication builds the record anew. Merging into the previous one would keep showing actors
// and gloves that have been removed.
TEST_F(EngineStatusTest, RepublishingReplacesTheWholeRecord) {
  state.actors.push_back(actor(1, "A"));
  state.gloves[{1, 1}] = GloveEntry{};
  EXPECT_EQ(publish().actors.size(), 1u);
  state.actors.clear();
  state.gloves.clear();
  const EngineStatus s = publish();
  EXPECT_TRUE(s.actors.empty());
  EXPECT_TRUE(s.gloves.empty());
}

// ---- Live preview ------------------------------------------------------------------------------

class EngineStatusPreviewTest : public EngineStatusTest {
 protected:
  std::vector<std::uint32_t> preview_ids() {
    std::vector<std::uint32_t> out;
    for (const auto& e : state.live->entries()) out.push_back(e.actor);
    return out;
  }
};

// The later of body_at and last_sent_at must be less than three seconds old, and a pose must
// exist. Actor 8 passes on its send time, 2500 ms, although its body data is 3500 ms old.
TEST_F(EngineStatusPreviewTest, KeepsActorsWithInputInTheLastThreeSeconds) {
  struct Case {
    std::uint32_t id;
    std::optional<Nanos> body_ago;
    std::optional<Nanos> sent_ago;
    bool has_pose;
  };
  const Case cases[] = {
      {1, Nanos(2999ms), std::nullopt, true},   // just inside
      {2, Nanos(3s), std::nullopt, true},       // 3 s old: gone
      {3, Nanos(10s), Nanos(16ms), true},       // held pose keeps it
      {4, std::nullopt, Nanos(5s), true},       // resends stopped long ago
      {5, Nanos(-10ms), std::nullopt, true},    // a stamp ahead of now
      {6, Nanos(1ms), Nanos(1ms), false},       // fingers alone never make a skeleton
      {7, std::nullopt, std::nullopt, true},    // pose but no time at all
      {8, Nanos(3500ms), Nanos(2500ms), true},  // the later instant counts
  };
  for (const auto& c : cases) {
    ActorRuntime a = actor(c.id, "A");
    if (c.has_pose) a.pose = pose_with({vmc::bone::Hips});
    if (c.body_ago) a.body_at = kNow - *c.body_ago;
    if (c.sent_ago) a.last_sent_at = kNow - *c.sent_ago;
    a.left_hand.joints.emplace();
    a.left_hand.mask = 1;
    // Each actor gets a fresh glove, so the absence of 2, 4 and 7 shows that hand data alone does
    // not keep an actor in the preview.
    a.left_hand.received_at = kNow;
    state.actors.push_back(a);
  }
  live_preview_publish(state, kNow);
  EXPECT_EQ(state.live->seq(), 1u);
  EXPECT_EQ(preview_ids(), (std::vector<std::uint32_t>{1, 3, 5, 8}));
  // The entries carry the merged skeleton.
  const auto entries = state.live->entries();
  EXPECT_TRUE(entries[0].pose.has(vmc::bone::Hips));
  // This bone is not in the body pose; it comes from mask bit 0 of the left glove, the first joint
  // of that hand.
  EXPECT_TRUE(entries[0].pose.has(vmc::bone::LeftThumbProximal));
}

// An empty list is still a publication. One call with the actor and three without give seq 4, so a
// reader that watches seq learns that the actor has gone.
TEST_F(EngineStatusPreviewTest, SeqGrowsEvenWhenNothingIsRecent) {
  ActorRuntime a = actor(1, "Idle");
  a.pose = pose_with({vmc::bone::Hips});
  a.body_at = kNow;
  state.actors.push_back(a);
  live_preview_publish(state, kNow);
  EXPECT_EQ(preview_ids(), std::vector<std::uint32_t>{1});
  // From 5 s on, the body stamp is past the three-second limit, so each of these calls publishes
  // no entries.
  for (int i = 0; i < 3; ++i) live_preview_publish(state, kNow + 5s + i * 16ms);
  EXPECT_EQ(state.live->seq(), 4u);
  EXPECT_TRUE(state.live->entries().empty());
}

}  // namespace
}  // namespace plimo::core

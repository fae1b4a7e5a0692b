// The take player: passes driven on a manual clock against loopback receivers, decoded with our
// own OSC reader; then the real thread with take files on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_util.hpp"
#include "plimo/base/log.hpp"
#include "plimo/core/recording/player.hpp"
#include "plimo/core/recording/ptk.hpp"
#include "plimo/testsupport/alloc_count.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "plimo/vmc/bones.hpp"
#include "recording/player_run.hpp"

namespace plimo::core {
namespace {

using namespace std::chrono_literals;
using platform::SocketAddr;
using test::Msg;
using testsupport::LoopbackReceiver;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- Takes in memory --------------------------------------------------------------------------

struct FrameSpec {
  // The order body, blend, fingers, props is the order in which take_of appends the parts. An
  // argument left out stays an empty vector, which take_of turns into a clear flag bit, so a frame
  // can be given as just a time and a body.
  FrameSpec(double t, std::vector<float> b = {}, std::vector<float> bl = {}, std::vector<float> f = {},
            std::vector<float> p = {})
      : time(t), body(std::move(b)), blend(std::move(bl)), fingers(std::move(f)), props(std::move(p)) {}
  double time = 0.0;
  std::vector<float> body;
  std::vector<float> blend;
  std::vector<float> fingers;
  std::vector<float> props;
};

// The setter is a plain function pointer, so a lambda passed here must not capture anything.
// Settings it does not touch keep the defaults of PlayerConfig.
PlayerConfig config_where(void (*set)(PlayerConfig&)) {
  PlayerConfig c;
  set(c);
  return c;
}

// One bone's share of the values: position x, y, z, then the rotation as a quaternion with w last.
// The defaults give an upright height of 1 and the identity rotation, so a test that cares about x
// alone passes just that.
std::vector<float> pose7(float x, float y = 1.0f, float z = 0.0f, float qx = 0, float qy = 0, float qz = 0,
                         float qw = 1) {
  return {x, y, z, qx, qy, qz, qw};
}

// Body values for `bones` bones, bone 0's x saying which frame it is.
std::vector<float> numbered_body(float n, std::size_t bones = 2) {
  // Bone 0 must stay first: the tests expect the first name from bone_names to arrive as Hips, and
  // hips_sent reads the frame number back from its x. The other bones get a fixed x of 0.1 times
  // their index, so bone 2 sits at 0.2 in each frame.
  std::vector<float> out = pose7(n);
  for (std::size_t b = 1; b < bones; ++b) {
    const auto p = pose7(0.1f * static_cast<float>(b));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

std::vector<std::string> bone_names(std::size_t n) {
  std::vector<std::string> out;
  // Indexes the order table directly, so n must not exceed its length. The largest count used here
  // is 55.
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(vmc::human_bone_name(vmc::kParentsFirstOrder[i]));
  return out;
}

PtkHeader header_for(TrackInfo names, std::string performer = "Dancer", std::int64_t id = 7) {
  PtkHeader h;
  h.fps = 60.0;
  h.tracks = std::move(names);
  h.performerId = id;
  h.performerName = std::move(performer);
  h.recordedAt = "2026-01-01T00:00:00Z";
  return h;
}

std::shared_ptr<const PtkTake> take_of(TrackInfo names, const std::vector<FrameSpec>& frames) {
  auto t = std::make_shared<PtkTake>();
  t->header = header_for(std::move(names));
  for (const FrameSpec& f : frames) {
    // The offset is read before the frame's parts are appended, so it points at the frame's first
    // value. With two-bone bodies of 14 floats, the frames get the offsets 0, 14, 28 and so on.
    PtkFrameEntry e{f.time, t->values.size(), 0};
    auto add = [&](std::uint8_t bit, const std::vector<float>& v) {
      // An empty part leaves its flag clear and adds no values, so a frame made from a time alone
      // has flags 0 and shares its offset with the next frame.
      if (v.empty()) return;
      e.flags |= bit;
      t->values.insert(t->values.end(), v.begin(), v.end());
    };
    // The values carry no markers of their own: a reader finds each part from the flags, the
    // counts of names in the header and this fixed order. Swapping two calls would hand one part's
    // numbers to another.
    add(FLAG_BODY, f.body);
    add(FLAG_BLENDSHAPES, f.blend);
    add(FLAG_FINGERS, f.fingers);
    add(FLAG_PROPS, f.props);
    t->frames.push_back(e);
  }
  return t;
}

TrackInfo body_names(std::size_t bones = 2) {
  TrackInfo t;
  t.boneNames = bone_names(bones);
  return t;
}

// Frames every `step_ms` from `first` to `last` ms, numbered by their index.
std::shared_ptr<const PtkTake> numbered_take(double first, double last, double step_ms) {
  std::vector<FrameSpec> frames;
  int n = 0;
  // The slack of 1e-9 keeps the last frame when repeated addition of step_ms drifts slightly above
  // the end. From 100 to 400 in steps of 50 this gives seven frames, numbered 0 to 6.
  for (double t = first; t <= last + 1e-9; t += step_ms) frames.push_back({t, numbered_body(static_cast<float>(n++))});
  return take_of(body_names(), frames);
}

// ---- What arrives ---------------------------------------------------------------------------

// The frame numbers (Hips x) that arrived, in order.
std::vector<float> hips_sent(const std::vector<Msg>& ms) {
  std::vector<float> out;
  for (const Msg& m : ms) {
    // Other bones are skipped, so one frame yields one number however many bones it has. at(0)
    // throws when a Hips message carries no floats, which fails the test instead of reading past
    // the end.
    if (m.address == "/VMC/Ext/Bone/Pos" && m.name == "Hips") out.push_back(m.nums.at(0));
  }
  return out;
}

std::size_t count(const std::vector<Msg>& ms, const std::string& address) {
  std::size_t n = 0;
  for (const Msg& m : ms) n += m.address == address ? 1 : 0;
  return n;
}

// Runs the player without its thread: commands queue up in tx_, a test moves clock_ by hand and
// calls player_pass, then looks at the datagrams and at the state in shared_. Timing is therefore
// exact, and nothing happens between two passes.
class PlayerPass : public ::testing::Test {
 protected:
  struct Track {
    std::shared_ptr<const PtkTake> take;
    std::vector<SocketAddr> targets;
  };

  // May be called more than once in a test. Each call replaces the sender and the run, while
  // clock_ and shared_ carry on, so a second take begins at whatever time the clock has reached.
  void open(std::vector<Track> tracks, PlayerConfig config = {}) {
    auto [tx, rx] = base::channel_unbounded<PlayerCommand>();
    tx_ = std::move(tx);
    std::vector<TrackSpec> specs;
    std::vector<std::shared_ptr<const PtkTake>> takes;
    for (Track& t : tracks) {
      TrackSpec s;
      // The published track name comes from the performer in the take's header ("Dancer"), not
      // from this field. The start test relies on that.
      s.name = "ignored";
      s.targets = std::move(t.targets);
      specs.push_back(std::move(s));
      takes.push_back(std::move(t.take));
    }
    auto run = player_run_open(std::move(rx), std::move(specs), std::move(takes), config, shared_, clock_);
    // A failed assertion leaves this helper, not the calling test, so run_ then keeps what it held
    // before, which is nothing on the first call.
    ASSERT_TRUE(run) << run.error();
    run_.emplace(std::move(*run));
  }
  // Asserts that the channel still has its receiver. After a Stop has been carried out that no
  // longer holds, so the stop test calls tx_.send itself.
  void send(PlayerCommand c) { ASSERT_TRUE(tx_.send(std::move(c))); }
  void pass() { ASSERT_TRUE(player_pass(*run_)); }
  // Moves the clock on and runs one pass.
  void at(base::Nanos d) {
    // The clock moves before the pass, so commands already queued meet the new time. A Pause sent
    // at 25 ms and followed by at(500ms) still leaves the position at 25: the command counts
    // before the elapsed time does.
    clock_.advance(d);
    pass();
  }
  PlayerShared published() const {
    // Copies the state under the mutex, so a test can keep the result and compare it after later
    // passes have changed the shared one.
    std::lock_guard lock(shared_->mu);
    return shared_->state;
  }
  // Draining empties the receiver: each call returns what has arrived since the previous one, and
  // an unread frame turns up in the next expectation.
  std::vector<float> frames_at(LoopbackReceiver& rx) { return hips_sent(test::messages(rx.drain())); }

  testsupport::LoopbackOnly loopback_;
  base::ManualClock clock_;
  base::Sender<PlayerCommand> tx_;
  std::shared_ptr<PlayerSharedBox> shared_ = std::make_shared<PlayerSharedBox>();
  std::optional<PlayerRun> run_;
};

TEST_F(PlayerPass, FramesAreHeldNotInterpolatedAndEachGoesOutOnce) {
  LoopbackReceiver rx;
  open({{take_of(body_names(), {{0.0, numbered_body(0)}, {16.7, numbered_body(1)}, {33.3, numbered_body(2)}}),
         {rx.addr}}});
  pass();
  EXPECT_EQ(frames_at(rx), (std::vector<float>{0}));
  at(10ms);
  EXPECT_TRUE(frames_at(rx).empty());
  // Frame 1 is due at 16.7 ms, so the pass at 17 ms sends it and the pass at 18 ms finds the same
  // frame and stays silent. Both passes are read together to show a single send.
  at(7ms);  // 17 ms
  at(1ms);
  EXPECT_EQ(frames_at(rx), (std::vector<float>{1}));
  // 38 ms lies beyond the last frame at 33.3 ms. The position is held at that end, the last frame
  // still goes out, and only then does the take rest as finished.
  at(20ms);  // 38 ms: past the end
  EXPECT_EQ(frames_at(rx), (std::vector<float>{2}));
  PlayerShared s = published();
  EXPECT_FALSE(s.playing);
  EXPECT_TRUE(s.finished);
  EXPECT_DOUBLE_EQ(s.position_ms, 33.3);
  EXPECT_DOUBLE_EQ(s.start_ms, 0.0);
  EXPECT_DOUBLE_EQ(s.end_ms, 33.3);
  at(100ms);
  EXPECT_TRUE(frames_at(rx).empty());
  EXPECT_DOUBLE_EQ(published().position_ms, 33.3);
  // Play in Finished starts again at the start.
  send(player_cmd::Play{});
  pass();
  EXPECT_EQ(frames_at(rx), (std::vector<float>{0}));
  EXPECT_TRUE(published().playing);
  EXPECT_FALSE(published().finished);
}

TEST_F(PlayerPass, TheTakeStartsAtItsEarliestFrameAndLaterTracksWait) {
  LoopbackReceiver a, b;
  open({{numbered_take(100, 400, 50), {a.addr}}, {numbered_take(250, 300, 50), {b.addr}}});
  pass();
  // The start is the smallest first time over the tracks, here 100 and not 250, and the end is the
  // largest last time. The clock's zero corresponds to that start, so 149 ms later the position is
  // 249.
  EXPECT_DOUBLE_EQ(published().start_ms, 100.0);
  EXPECT_DOUBLE_EQ(published().end_ms, 400.0);
  EXPECT_EQ(frames_at(a), (std::vector<float>{0}));
  EXPECT_TRUE(frames_at(b).empty());
  at(149ms);  // 249
  EXPECT_TRUE(frames_at(b).empty());
  at(1ms);  // 250
  EXPECT_EQ(frames_at(b), (std::vector<float>{0}));
  // Frame 1 of the first track (150 ms) was passed over: the position went from 100 to 249 in one
  // pass, and a pass sends just the frame that holds at its time. Frame 2 came from that pass,
  // frame 3 from the one at 250.
  EXPECT_EQ(frames_at(a), (std::vector<float>{2, 3}));
  const PlayerShared s = published();
  ASSERT_EQ(s.tracks.size(), 2u);
  EXPECT_EQ(s.tracks[0].name, "Dancer");
  EXPECT_EQ(s.tracks[0].performer_id, 7);
  EXPECT_EQ(s.tracks[0].frames, 7u);
  EXPECT_EQ(s.tracks[1].frames, 2u);
  EXPECT_EQ(s.tracks[1].targets, (std::vector<SocketAddr>{b.addr}));
  EXPECT_FALSE(s.tracks[1].error);
}

TEST_F(PlayerPass, PauseStopsSendingAndPlayGoesOnWithoutAJump) {
  LoopbackReceiver rx;
  open({{numbered_take(0, 1000, 10), {rx.addr}}});
  pass();
  at(25ms);
  EXPECT_EQ(frames_at(rx), (std::vector<float>{0, 2}));
  send(player_cmd::Pause{});
  // A whole second goes by on the clock while paused. None of it may be added later, or the pass
  // after Play would leap ahead by about a hundred frames.
  at(500ms);
  at(500ms);
  EXPECT_TRUE(frames_at(rx).empty());
  EXPECT_DOUBLE_EQ(published().position_ms, 25.0);
  EXPECT_FALSE(published().playing);
  send(player_cmd::Play{});
  pass();
  EXPECT_TRUE(frames_at(rx).empty());  // still frame 2
  // 25 ms plus 10 gives 35, inside frame 3 (30 to 40 ms). Had the paused time been kept, the
  // position would be 1035, past the end.
  at(10ms);
  EXPECT_EQ(frames_at(rx), (std::vector<float>{3}));
  EXPECT_DOUBLE_EQ(published().position_ms, 35.0);
}

TEST_F(PlayerPass, SeekClampsToTheTakeAndSendsTheFrameThereOnce) {
  LoopbackReceiver rx;
  open({{numbered_take(0, 3000, 100), {rx.addr}}});
  pass();
  EXPECT_EQ(frames_at(rx), (std::vector<float>{0}));
  send(player_cmd::Seek{5000});
  pass();
  EXPECT_DOUBLE_EQ(published().position_ms, 3000.0);
  EXPECT_EQ(frames_at(rx), (std::vector<float>{30}));
  send(player_cmd::Seek{-20});
  pass();
  EXPECT_DOUBLE_EQ(published().position_ms, 0.0);
  EXPECT_EQ(frames_at(rx), (std::vector<float>{0}));
  // A seek to the frame already sent sends it again.
  send(player_cmd::Seek{50});
  pass();
  EXPECT_EQ(frames_at(rx), (std::vector<float>{0}));
  // Seek in Finished: the frame goes out once, the take waits for Play.
  at(4000ms);
  EXPECT_TRUE(published().finished);
  (void)rx.drain();
  // Leaving Finished by a seek clears the finished flag but does not start playing, so the 500 ms
  // that follow move nothing and send nothing.
  send(player_cmd::Seek{1000});
  pass();
  EXPECT_EQ(frames_at(rx), (std::vector<float>{10}));
  EXPECT_FALSE(published().finished);
  EXPECT_FALSE(published().playing);
  at(500ms);
  EXPECT_TRUE(frames_at(rx).empty());
  send(player_cmd::Play{});
  pass();
  at(100ms);
  EXPECT_EQ(frames_at(rx), (std::vector<float>{11}));
  // A seek to no number goes to the start.
  send(player_cmd::Seek{std::nan("")});
  // A clamp built on comparisons would let NaN through, and a NaN position would stay NaN for
  // good, so this case is pinned to the start of the take.
  pass();
  EXPECT_DOUBLE_EQ(published().position_ms, 0.0);
}

TEST_F(PlayerPass, SpeedIsClampedAndScalesTheClock) {
  LoopbackReceiver rx;
  open({{numbered_take(0, 60000, 100), {rx.addr}}});
  pass();
  EXPECT_FLOAT_EQ(published().speed, 1.0f);
  struct Case {
    float given, want;
  };
  // The order of the cases matters: NaN keeps the speed in force, so it expects the 2.0 set just
  // before it, while infinity is clamped to 4. The position advances by about 1220 ms over the
  // loop, far from the end at 60000, so the end never cuts a step short.
  for (const Case& c : {Case{10.0f, 4.0f}, Case{0.0f, 0.1f}, Case{-3.0f, 0.1f}, Case{2.0f, 2.0f},
                        Case{std::nanf(""), 2.0f}, Case{kInf, 4.0f}}) {
    send(player_cmd::Speed{c.given});
    pass();
    EXPECT_FLOAT_EQ(published().speed, c.want) << c.given;
    const double before = published().position_ms;
    at(100ms);
    EXPECT_NEAR(published().position_ms - before, 100.0 * c.want, 1e-6) << c.given;
  }
}

TEST_F(PlayerPass, LoopingWrapsAndResendsTheFrameThere) {
  LoopbackReceiver rx;
  open({{numbered_take(0, 1000, 100), {rx.addr}}}, config_where([](PlayerConfig& c) { c.looping = true; }));
  pass();
  EXPECT_TRUE(published().looping);
  EXPECT_EQ(frames_at(rx), (std::vector<float>{0}));
  // What lies beyond the end carries over instead of being dropped: 1040 - 1000 = 40 ms into the
  // next round, which keeps the loop's rhythm independent of when passes happen.
  at(1040ms);  // 40 ms past the end
  EXPECT_NEAR(published().position_ms, 40.0, 1e-9);
  EXPECT_TRUE(published().playing);
  EXPECT_EQ(frames_at(rx), (std::vector<float>{0}));  // the same index, sent again
  // Starting from 40 ms, another 1000 ms passes the end again. With looping switched off in the
  // same pass, the take now finishes instead of wrapping.
  send(player_cmd::Loop{false});
  at(1000ms);
  EXPECT_TRUE(published().finished);
}

TEST_F(PlayerPass, LoopRangeRepeatsEvenWithLoopingOff) {
  LoopbackReceiver rx;
  open({{numbered_take(0, 3000, 100), {rx.addr}}});
  pass();
  for (const auto& bad : std::vector<std::optional<PlayerLoopRange>>{
           PlayerLoopRange{2000, 1000}, PlayerLoopRange{1000, 1000}, PlayerLoopRange{std::nan(""), 2000},
           PlayerLoopRange{-INFINITY, 1000}, std::nullopt}) {
    // A valid range is set first on each turn, so the check shows that an unusable range clears
    // the one in force and is not merely ignored. Both commands are applied in order within one
    // pass.
    send(player_cmd::LoopRange{PlayerLoopRange{1000, 2000}});
    send(player_cmd::LoopRange{bad});
    pass();
    EXPECT_FALSE(published().loop_range);
  }
  send(player_cmd::LoopRange{PlayerLoopRange{1000, 2000}});
  pass();
  ASSERT_TRUE(published().loop_range);
  EXPECT_EQ(*published().loop_range, (PlayerLoopRange{1000, 2000}));
  // A position before the range plays on until the range's end.
  at(1500ms);
  EXPECT_DOUBLE_EQ(published().position_ms, 1500.0);
  (void)rx.drain();
  // The overshoot past the range's end, 2050 - 2000 = 50, is added to its start, giving 1050 and
  // therefore frame 10.
  at(550ms);  // 2050 -> 1050
  EXPECT_NEAR(published().position_ms, 1050.0, 1e-9);
  EXPECT_EQ(frames_at(rx), (std::vector<float>{10}));
  EXPECT_FALSE(published().finished);
  // Play after the take finished starts at the range's from.
  send(player_cmd::LoopRange{std::nullopt});
  // With the range gone the take runs to its real end: 1050 + 5000 lies past 3000. Setting the
  // range again before Play shows that a restart picks the range's start, 1000, and not the
  // take's.
  at(5000ms);
  EXPECT_TRUE(published().finished);
  send(player_cmd::LoopRange{PlayerLoopRange{1000, 2000}});
  send(player_cmd::Play{});
  pass();
  EXPECT_DOUBLE_EQ(published().position_ms, 1000.0);
}

TEST_F(PlayerPass, ARangeShorterThanAMillisecondRepeatsEveryMillisecond) {
  LoopbackReceiver rx;
  open({{numbered_take(0, 100, 10), {rx.addr}}});
  send(player_cmd::LoopRange{PlayerLoopRange{50.0, 50.25}});
  send(player_cmd::Seek{50.0});
  pass();
  // The overshoot is counted from the range's end: 52.5 - 50.25 = 2.25. Dividing by the range's
  // true length of 0.25 would leave 0 and give 50.0, so the expected 50.25 tells that a period of
  // 1 ms was used.
  at(std::chrono::microseconds(2500));  // 52.5 -> 50 + fmod(2.25, 1)
  EXPECT_NEAR(published().position_ms, 50.25, 1e-9);
}

TEST_F(PlayerPass, MutedTracksAndTracksWithoutTargetsSendNothing) {
  LoopbackReceiver a, b;
  open({{numbered_take(0, 1000, 100), {a.addr}}, {numbered_take(0, 1000, 100), {}}});
  // Sent before the first pass, so not even frame 0 gets out. The position still moves on while
  // the track is muted.
  send(player_cmd::Mute{0, true});
  send(player_cmd::Mute{5, true});  // no such track
  pass();
  at(150ms);
  EXPECT_TRUE(frames_at(a).empty());
  EXPECT_TRUE(published().tracks[0].muted);
  EXPECT_FALSE(published().tracks[1].muted);
  // On unmuting, the frame that holds at 150 ms (index 1) goes out at once because it was never
  // sent. The muted frame 0 is not made up for.
  send(player_cmd::Mute{0, false});
  pass();
  EXPECT_EQ(frames_at(a), (std::vector<float>{1}));
  // Muted and unmuted within one frame: nothing new to send.
  send(player_cmd::Mute{0, true});
  pass();
  send(player_cmd::Mute{0, false});
  pass();
  EXPECT_TRUE(frames_at(a).empty());
  // The track without targets starts sending when it gets some; a bad index is ignored.
  send(player_cmd::SetTargets{{b.addr}, 1});
  send(player_cmd::SetTargets{{a.addr}, 2});
  pass();
  EXPECT_EQ(frames_at(b), (std::vector<float>{1}));
  EXPECT_EQ(published().tracks[1].targets, (std::vector<SocketAddr>{b.addr}));
  // New targets replace the old ones.
  send(player_cmd::SetTargets{{b.addr}, 0});
  at(100ms);
  EXPECT_TRUE(frames_at(a).empty());
  // Both tracks now point at the same receiver, so frame 2 (position 250) arrives twice, once from
  // each.
  EXPECT_EQ(frames_at(b), (std::vector<float>{2, 2}));
}

TEST_F(PlayerPass, FramesCarryWhatTheirFlagsSay) {
  LoopbackReceiver rx;
  TrackInfo names = body_names(1);
  names.blendshapeNames = {"jawOpen", "blinkL", "blinkR"};
  names.fingerBoneNames = {"LeftIndexProximal"};
  names.propNames = {"Sword"};
  open({{take_of(names, {{0.0, {}, {0.5f, kNaN, 0.25f}},
                         {10.0, pose7(1), {}, pose7(2), pose7(3)},
                         {20.0, pose7(4), {0.1f, 0.2f, kInf}}}),
         {rx.addr}}});
  pass();
  // Blendshapes only: no status pair even though it is on; the NaN value is left out.
  std::vector<Msg> ms = test::messages(rx.drain());
  // Two values and the closing Apply. The status pair goes out with a frame that has a body, as
  // the next frame shows, and this one has none.
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0].address, "/VMC/Ext/Blend/Val");
  EXPECT_EQ(ms[0].name, "jawOpen");
  EXPECT_EQ(ms[0].nums, (std::vector<float>{0.5f}));
  EXPECT_EQ(ms[1].name, "blinkR");
  EXPECT_EQ(ms[2].address, "/VMC/Ext/Blend/Apply");
  EXPECT_EQ(ms[2].tags, "");

  at(10ms);
  ms = test::messages(rx.drain());
  // The status pair, one body bone, one finger bone and one prop, in that order. Fingers travel at
  // the same address as body bones, while props have an address of their own. With no blendshape
  // part there is no Apply either.
  ASSERT_EQ(ms.size(), 5u);
  EXPECT_EQ(ms[0].address, "/VMC/Ext/OK");
  EXPECT_EQ(ms[0].ints, (std::vector<int>{1}));
  EXPECT_EQ(ms[1].address, "/VMC/Ext/T");
  EXPECT_EQ(ms[1].tags, "f");
  EXPECT_EQ(ms[2].address, "/VMC/Ext/Bone/Pos");
  EXPECT_EQ(ms[2].tags, "sfffffff");
  EXPECT_EQ(ms[2].name, "Hips");
  EXPECT_EQ(ms[2].nums, pose7(1));
  EXPECT_EQ(ms[3].address, "/VMC/Ext/Bone/Pos");
  EXPECT_EQ(ms[3].name, "LeftIndexProximal");
  EXPECT_EQ(ms[3].nums, pose7(2));
  EXPECT_EQ(ms[4].address, "/VMC/Ext/Tra/Pos");
  EXPECT_EQ(ms[4].name, "Sword");
  EXPECT_EQ(ms[4].nums, pose7(3));

  at(10ms);
  ms = test::messages(rx.drain());
  // The infinite third value is dropped on its own; the two finite ones still go out, followed by
  // one Apply for the whole frame.
  EXPECT_EQ(count(ms, "/VMC/Ext/Blend/Val"), 2u);
  EXPECT_EQ(count(ms, "/VMC/Ext/Blend/Apply"), 1u);
  EXPECT_EQ(count(ms, "/VMC/Ext/Root/Pos"), 0u);
  // T counts seconds since the player began.
  EXPECT_NEAR(ms[1].nums.at(0), 0.020f, 1e-6f);
}

TEST_F(PlayerPass, StatusPairCanBeLeftOut) {
  LoopbackReceiver rx;
  open({{numbered_take(0, 100, 10), {rx.addr}}}, config_where([](PlayerConfig& c) { c.send_status = false; }));
  pass();
  const std::vector<Msg> ms = test::messages(rx.drain());
  EXPECT_EQ(count(ms, "/VMC/Ext/OK"), 0u);
  EXPECT_EQ(count(ms, "/VMC/Ext/T"), 0u);
  EXPECT_EQ(count(ms, "/VMC/Ext/Bone/Pos"), 2u);
}

TEST_F(PlayerPass, DatagramLimitIsClamped) {
  for (const auto& [given, want] :
       std::vector<std::pair<std::uint64_t, std::uint64_t>>{{100, 512}, {100000, 65507}, {0, 512}, {1400, 1400}}) {
    PlayerConfig config;
    config.max_datagram = given;
    // The clamped limit is already in the run once it is open, so no pass and no target are
    // needed. The upper bound 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of
    // IP header and 8 of UDP header.
    open({{numbered_take(0, 10, 10), {}}}, config);
    EXPECT_EQ(run_->bundle.max_datagram, want) << given;
  }
}

TEST_F(PlayerPass, AFullBodyGoesOutAsSeveralBundlesToEveryTarget) {
  LoopbackReceiver a, b;
  std::vector<FrameSpec> frames;
  for (int i = 0; i < 3; ++i) frames.push_back({10.0 * i, numbered_body(static_cast<float>(i), 55)});
  open({{take_of(body_names(55), frames), {a.addr, b.addr}}});
  pass();
  const std::vector<osc::Bytes> da = a.drain(), db = b.drain();
  // One bone message takes at least 68 bytes: 20 for the padded address, 12 for the tags, 8 or
  // more for the name and 28 for seven floats. 55 of them need over 3700 bytes, so a limit of 1400
  // forces several bundles.
  EXPECT_GT(da.size(), 1u);
  EXPECT_EQ(da, db);  // every bundle to every target
  for (const auto& d : da) EXPECT_LE(d.size(), 1400u);
  const std::vector<Msg> ms = test::messages(da);
  // The status pair is sent once for the frame, not once for each bundle, and no bone is lost or
  // repeated where one bundle ends and the next begins.
  ASSERT_EQ(ms.size(), 2u + 55u);
  EXPECT_EQ(ms[0].address, "/VMC/Ext/OK");
  EXPECT_EQ(ms[1].address, "/VMC/Ext/T");
  const std::vector<std::string> names = bone_names(55);
  for (std::size_t k = 0; k < 55; ++k) EXPECT_EQ(ms[2 + k].name, names[k]);
}

TEST_F(PlayerPass, RotationsAreNormalisedAndBadValuesNeverReachTheWire) {
  LoopbackReceiver rx;
  std::vector<float> body;
  for (const auto& b : {pose7(1, 1, 1, 0, 0, 0, 0),           // zero rotation: identity
                        pose7(2, 1, 1, 0, 0, 0, 2),           // normalised
                        pose7(kNaN, 1, 1),                    // left out
                        pose7(3, kInf, 1),                    // left out
                        pose7(4, 1, 1, kNaN, 0, 0, 1),        // identity
                        pose7(5, 1, 1, 3e38f, 3e38f, 0, 0)})  // too long for f32 sums: still normalised
    body.insert(body.end(), b.begin(), b.end());
  open({{take_of(body_names(6), {{0.0, body}}), {rx.addr}}});
  pass();
  const std::vector<Msg> ms = test::messages(rx.drain());
  std::map<std::string, std::vector<float>> got;
  for (const Msg& m : ms) {
    if (m.address == "/VMC/Ext/Bone/Pos") got[m.name] = m.nums;
    for (float v : m.nums) EXPECT_TRUE(std::isfinite(v)) << m.address << " " << m.name;
  }
  const std::vector<std::string> names = bone_names(6);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[names[0]], pose7(1, 1, 1, 0, 0, 0, 1));
  EXPECT_EQ(got[names[1]], pose7(2, 1, 1, 0, 0, 0, 1));
  EXPECT_FALSE(got.contains(names[2]));
  EXPECT_FALSE(got.contains(names[3]));
  EXPECT_EQ(got[names[4]], pose7(4, 1, 1, 0, 0, 0, 1));
  // The square of 3e38 does not fit in a float, so a length summed in float would be infinite and
  // the result zero. Two equal components must each come out as the square root of one half.
  EXPECT_NEAR(got[names[5]][3], std::sqrt(0.5f), 1e-6f);
  EXPECT_NEAR(got[names[5]][4], std::sqrt(0.5f), 1e-6f);
}

// Filters on, with a broken frame in the middle: the broken bone is left out of that frame and
// every later frame goes out just as it does from the same take without the broken frame.
TEST_F(PlayerPass, ABrokenFrameDoesNotSpoilTheFramesAfterIt) {
  auto frames_with = [](bool broken) {
    std::vector<FrameSpec> out;
    for (int i = 0; i < 12; ++i) {
      const float x = 0.1f * static_cast<float>(i * i);
      std::vector<float> body = pose7(x, 1, 0, 0, std::sin(0.1f * i), 0, std::cos(0.1f * i));
      const auto second = pose7(static_cast<float>(i), 0.5f);
      body.insert(body.end(), second.begin(), second.end());
      if (i == 5) {
        // The comparison take lacks frame 5 altogether but keeps the times of the others, so both
        // runs can be stepped by the same 10 ms passes.
        if (!broken) continue;
        body[0] = kNaN;
        body[3] = kInf;
      }
      out.push_back({10.0 * i, body});
    }
    return out;
  };
  PlayerConfig config;
  config.fx.denoise = true;
  // The denoiser runs first, and the window reads the neighbouring frames from the take itself. A
  // bad frame can therefore reach beyond its own window in one way alone, through the state the
  // denoiser carries from frame to frame.
  config.fx.denoise_first = true;
  config.fx.smooth = true;
  config.fx.smooth_window = 3;
  std::vector<std::vector<float>> sent[2];
  for (int broken = 0; broken < 2; ++broken) {
    LoopbackReceiver rx;
    open({{take_of(body_names(2), frames_with(broken == 1)), {rx.addr}}}, config);
    for (int i = 0; i < 12; ++i) {
      // Frame 0 is due as soon as the player opens, so the first pass must not move the clock.
      // After that, pass i falls exactly on the time of frame i.
      if (i == 0) {
        pass();
      } else {
        at(10ms);
      }
      for (const Msg& m : test::messages(rx.drain())) {
        if (m.address != "/VMC/Ext/Bone/Pos" || m.name != "Hips") continue;
        for (float v : m.nums) EXPECT_TRUE(std::isfinite(v));
        if (i != 5) sent[broken].push_back(m.nums);
      }
    }
  }
  // The window around the broken frame sees it as absent, so frames 4 and 6 differ (their windows
  // hold one frame fewer); the denoiser never saw it, so from frame 7 on the outputs match.
  ASSERT_EQ(sent[0].size(), 11u);
  ASSERT_EQ(sent[1].size(), 11u);
  // Neither run recorded pass 5, so entry 5 holds frame 6 and entry 6 holds frame 7, the first
  // whose window of three (6, 7, 8) does not touch the broken frame.
  for (std::size_t i = 6; i < 11; ++i) {
    for (std::size_t c = 0; c < 7; ++c) EXPECT_NEAR(sent[1][i][c], sent[0][i][c], 1e-4f) << "frame " << i;
  }
}

TEST_F(PlayerPass, FxCommandAndSeekStartTheDenoiserAgain) {
  LoopbackReceiver rx;
  std::vector<FrameSpec> frames;
  for (int i = 0; i < 100; ++i) frames.push_back({10.0 * i, numbered_body(i < 3 ? 0.0f : 1.0f)});
  open({{take_of(body_names(), frames), {rx.addr}}});
  FxSettings fx;
  fx.denoise = true;
  // With beta 0 the cutoff does not rise with the speed of the signal, so the jump from 0 to 1 is
  // held back as strongly as slow movement is, and the output stays below one half.
  fx.denoise_beta = 0.0f;
  send(player_cmd::Fx{fx});
  pass();
  for (int i = 0; i < 3; ++i) at(10ms);
  // The jump at frame 3 is approached, not taken.
  std::vector<float> got = frames_at(rx);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_GT(got[3], 0.0f);
  EXPECT_LT(got[3], 0.5f);
  // After a new Fx the next denoised frame passes unchanged.
  send(player_cmd::Fx{fx});
  // Frame 4 also has x 1. Had the filter kept its state, the output would still be on its way up
  // from the value at frame 3; exactly 1.0 shows that it began afresh.
  at(10ms);
  EXPECT_EQ(frames_at(rx), (std::vector<float>{1.0f}));
  // After a seek too.
  send(player_cmd::Seek{0});
  pass();
  EXPECT_EQ(frames_at(rx), (std::vector<float>{0.0f}));
  // One step of 30 ms goes from frame 0 straight to frame 3. The filter has seen just the 0 from
  // after the seek, so the 1 is approached from there.
  at(30ms);
  got = frames_at(rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_LT(got[0], 0.5f);
  // Step every 2: frame 4 goes out, 5 holds it, 6 goes out.
  fx = FxSettings{};
  fx.step = FxStep::every_n(2);
  send(player_cmd::Fx{fx});
  // The three passes fall on 40, 50 and 60 ms, starting from frame 3 at 30 ms. With a step of 2,
  // frame 5 maps to 4, which has already gone out, so the middle pass sends nothing.
  at(10ms);
  at(10ms);
  at(10ms);
  EXPECT_EQ(frames_at(rx).size(), 2u);
}

TEST_F(PlayerPass, StopPublishesTheEndAndReleasesEverything) {
  LoopbackReceiver rx;
  open({{numbered_take(0, 1000, 10), {rx.addr}}});
  pass();
  send(player_cmd::Stop{});
  send(player_cmd::Play{});  // never applied
  // False tells the caller to make no further passes. Stop ends the handling of commands at once,
  // so the Play queued behind it cannot revive the take.
  EXPECT_FALSE(player_pass(*run_));
  const PlayerShared s = published();
  EXPECT_FALSE(s.playing);
  EXPECT_TRUE(s.finished);
  // The snapshot keeps its track list for whoever still asks for the status, although the run
  // itself has let go of its takes and its socket.
  EXPECT_EQ(s.tracks.size(), 1u);
  EXPECT_TRUE(run_->tracks.empty());
  EXPECT_FALSE(run_->socket.socket.is_open());
  // Commands sent now find no one.
  EXPECT_FALSE(tx_.send(player_cmd::Play{}));
}

TEST_F(PlayerPass, LosingEverySenderDoesNotStopThePlayer) {
  LoopbackReceiver rx;
  open({{numbered_take(0, 1000, 10), {rx.addr}}});
  pass();
  // Drops the only sender this fixture holds. A closed command channel must not be mistaken for a
  // Stop: the take plays on, and at 15 ms frame 1 goes out.
  tx_.reset();
  at(15ms);
  EXPECT_EQ(frames_at(rx), (std::vector<float>{0, 1}));
}

TEST_F(PlayerPass, EmptyTakesAndZeroFrameTracksAreHarmless) {
  LoopbackReceiver rx;
  open({{take_of(body_names(), {}), {rx.addr}}, {numbered_take(40, 60, 10), {rx.addr}}});
  pass();
  // The track without frames takes no part in finding the start. If it counted as 0, the second
  // track would wait 40 ms before its first frame.
  EXPECT_DOUBLE_EQ(published().start_ms, 40.0);
  EXPECT_EQ(published().tracks[0].frames, 0u);
  EXPECT_EQ(frames_at(rx), (std::vector<float>{0}));
  open({{take_of(body_names(), {}), {rx.addr}}});
  pass();
  at(5ms);
  // With no frame anywhere, start and end both fall back to 0, so the take is over by the pass at
  // 5 ms and nothing is sent.
  EXPECT_DOUBLE_EQ(published().start_ms, 0.0);
  EXPECT_DOUBLE_EQ(published().end_ms, 0.0);
  EXPECT_TRUE(published().finished);
  EXPECT_TRUE(rx.drain().empty());
  // No tracks at all.
  open({});
  pass();
  EXPECT_TRUE(published().tracks.empty());
}

TEST_F(PlayerPass, TimesThatDoNotRiseStillChooseAFrame) {
  LoopbackReceiver rx;
  open({{take_of(
             body_names(),
             {{0.0, numbered_body(0)}, {50.0, numbered_body(1)}, {20.0, numbered_body(2)}, {30.0, numbered_body(3)}}),
         {rx.addr}}});
  // Eighty milliseconds in steps of two cover the whole range of times and run past the largest,
  // 50. Which frame is chosen while the times fall from 50 to 20 is left open; what arrives must
  // be a frame number of the take.
  for (int i = 0; i < 40; ++i) at(2ms);
  for (float f : frames_at(rx)) EXPECT_GE(f, 0.0f);
}

TEST_F(PlayerPass, NextPassComesEarlierWhenAFrameIsDue) {
  LoopbackReceiver rx;
  open({{numbered_take(0, 100, 5), {rx.addr}}});
  pass();
  // The next frame is 5 ms away, further than the usual 2 ms between passes, so the usual interval
  // stands.
  EXPECT_EQ(player_next_pass_at(*run_), clock_.now() + 2ms);
  at(4ms);  // next frame at 5 ms
  EXPECT_EQ(player_next_pass_at(*run_), clock_.now() + 1ms);
  // At double speed the remaining 1 ms of take time lasts 500 microseconds on the clock, so the
  // distance to the next frame has to be divided by the speed.
  send(player_cmd::Speed{2.0f});
  pass();
  EXPECT_EQ(player_next_pass_at(*run_), clock_.now() + 500us);
  // While paused no frame comes due, however near the next one lies, so the interval goes back to
  // 2 ms.
  send(player_cmd::Pause{});
  pass();
  EXPECT_EQ(player_next_pass_at(*run_), clock_.now() + 2ms);
  // Frames packed closer than a quarter millisecond do not make the passes closer.
  std::vector<FrameSpec> dense;
  // Frames one microsecond apart would ask for a pass every microsecond. The floor of 250
  // microseconds keeps the thread from spinning, and frames in between are passed over.
  for (int i = 0; i < 100; ++i) dense.push_back({0.001 * i, numbered_body(static_cast<float>(i))});
  open({{take_of(body_names(), dense), {rx.addr}}});
  pass();
  EXPECT_EQ(player_next_pass_at(*run_), clock_.now() + 250us);
}

TEST_F(PlayerPass, IPv6TargetsLeaveThroughASocketOfTheirOwn) {
  LoopbackReceiver v6(SocketAddr::v6_loopback(0));
  if (!v6.socket.is_open()) GTEST_SKIP() << "no IPv6 loopback here";
  LoopbackReceiver v4;
  open({{numbered_take(0, 100, 10), {v6.addr, v4.addr}}});
  pass();
  EXPECT_EQ(frames_at(v6), (std::vector<float>{0}));
  EXPECT_EQ(frames_at(v4), (std::vector<float>{0}));
  EXPECT_EQ(run_->socket.errors, 0u);
}

TEST_F(PlayerPass, PassesAllocateNothingOnceWarm) {
  PLIMO_REQUIRE_ALLOCATION_COUNTING();
  LoopbackReceiver a, b;
  TrackInfo names = body_names(55);
  names.blendshapeNames = {"jawOpen", "blinkL"};
  std::vector<FrameSpec> frames;
  // 400 frames at 5 ms last almost two seconds, while the passes below cover 275 ms, so the
  // measurement stays inside normal playing and never reaches the end of the take.
  for (int i = 0; i < 400; ++i) frames.push_back({5.0 * i, numbered_body(static_cast<float>(i), 55), {0.1f, 0.2f}});
  PlayerConfig config;
  config.fx.smooth = true;
  config.fx.denoise = true;
  open({{take_of(names, frames), {a.addr, b.addr}}, {take_of(names, frames), {a.addr}}}, config);
  // The first passes may grow buffers to the size of a full frame. The count is taken after them,
  // because the rule concerns steady playing and not the start.
  for (int i = 0; i < 5; ++i) at(5ms);
  const long before = testsupport::allocation_count();
  // Half the frame interval: passes that send a frame alternate with passes that hold one, so both
  // paths are measured.
  for (int i = 0; i < 100; ++i) at(2500us);
  const long after = testsupport::allocation_count();
  EXPECT_EQ(after - before, 0);
  // Shows that frames were really sent, since a player that did nothing would also allocate
  // nothing. The receiver is read after the second count because draining builds vectors of its
  // own.
  EXPECT_FALSE(a.drain().empty());
}

// ---- The thread ---------------------------------------------------------------------------

class PlayerThread : public testsupport::TempDirTest {
 protected:
  std::filesystem::path write_take(const std::string& file, const std::vector<FrameSpec>& frames,
                                   TrackInfo names = body_names()) {
    const std::filesystem::path path = dir_ / file;
    auto w = ptk_writer_open(path, header_for(std::move(names)));
    EXPECT_TRUE(w);
    for (const FrameSpec& f : frames) {
      std::uint8_t flags = 0;
      if (!f.body.empty()) flags |= FLAG_BODY;
      if (!f.blend.empty()) flags |= FLAG_BLENDSHAPES;
      // Writes body and blendshapes; fingers and props of a FrameSpec are not passed on, and their
      // flags stay clear to match. A test that needs them on disk has to extend both the flags and
      // this call.
      EXPECT_TRUE(ptk_writer_write_frame(*w, f.time, flags, f.body, f.blend, {}, {}));
    }
    auto done = ptk_writer_finish(std::move(*w));
    EXPECT_TRUE(done);
    return path;
  }
  std::vector<FrameSpec> numbered(int n, double step_ms) {
    std::vector<FrameSpec> out;
    for (int i = 0; i < n; ++i) out.push_back({step_ms * i, numbered_body(static_cast<float>(i))});
    return out;
  }
  static TrackSpec spec(std::filesystem::path path, std::vector<SocketAddr> targets) {
    TrackSpec s;
    s.path = std::move(path);
    s.targets = std::move(targets);
    return s;
  }
  // Waits (generously) until the snapshot satisfies pred.
  template <class Pred>
  static bool wait_for(const PlayerHandle& h, Pred pred) {
    // Uses the real steady clock, as the thread does not run on the manual one. The ten seconds
    // bound a failing test; a passing one returns within about 2 ms of the state appearing.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (pred(player_status_snapshot(h))) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  testsupport::LoopbackOnly loopback_;
};

TEST_F(PlayerThread, ATrackThatCannotBeLoadedStopsTheStartWithItsPath) {
  const auto good = write_take("good.ptk", numbered(3, 10));
  const auto junk = write("junk.ptk", "this is no take at all");
  // The length 8 is given because the literal contains zero bytes, at which a plain conversion to
  // string would stop. The four bytes after the mark read as 64 with the highest byte first, but
  // only 12 bytes of header follow.
  const auto cut = write("cut.ptk", std::string("PTK\x01\0\0\0\x40", 8) + "{\"version\":1");
  struct Case {
    std::vector<std::filesystem::path> paths;
    std::string want;
  };
  // Tracks are loaded in the order given and the first failure is the one reported: in the second
  // case both paths are bad and the message names the first. A good track ahead of a bad one does
  // not let the player start.
  const Case cases[] = {
      {{good, junk}, junk.string() + ": .ptk 파일이 아니에요"},
      {{junk, dir_ / "missing.ptk"}, junk.string() + ": .ptk 파일이 아니에요"},
      {{good, cut}, cut.string() + ": 헤더가 깨졌어요: 헤더 길이 64"},
  };
  for (const Case& c : cases) {
    std::vector<TrackSpec> specs;
    for (const auto& p : c.paths) specs.push_back(spec(p, {}));
    auto h = player_start(std::move(specs), {});
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), c.want);
  }
  auto missing = player_start({spec(dir_ / "missing.ptk", {})}, {});
  // Only the path and the separator are compared, leaving the wording of the reason after them
  // free.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind((dir_ / "missing.ptk").string() + ": ", 0), 0u) << missing.error();
}

TEST_F(PlayerThread, PlaysATakeFromDiskAndStopsWhenDropped) {
  LoopbackReceiver rx(1000ms);
  const auto path = write_take("a.ptk", numbered(30, 10));
  {
    auto h = player_start({spec(path, {rx.addr})}, {});
    ASSERT_TRUE(h) << h.error();
    ASSERT_TRUE(wait_for(*h, [](const PlayerShared& s) { return s.finished; }));
    const PlayerShared s = player_status_snapshot(*h);
    ASSERT_EQ(s.tracks.size(), 1u);
    EXPECT_EQ(s.tracks[0].frames, 30u);
    EXPECT_DOUBLE_EQ(s.position_ms, 290.0);
    // Frames went out in order, from the first to the last (a stalled machine may skip some).
    std::vector<float> got;
    // Reads until the last frame has come, or until nothing arrives for a second. Finished is
    // published by another thread, so the datagrams are collected here and not assumed from the
    // status.
    while (got.empty() || got.back() != 29.0f) {
      auto d = rx.recv();
      if (!d) break;
      for (float f : hips_sent(test::messages({*d}))) got.push_back(f);
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), 0.0f);
    EXPECT_EQ(got.back(), 29.0f);
    // Sorted and without equal neighbours together mean strictly rising: no frame goes out twice
    // and none goes back, while gaps are allowed.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()) && std::adjacent_find(got.begin(), got.end()) == got.end());
    // Seek and play again while it runs.
    EXPECT_TRUE(h->send(player_cmd::Seek{100}));
    EXPECT_TRUE(h->send(player_cmd::Play{}));
    ASSERT_TRUE(wait_for(*h, [](const PlayerShared& s) { return s.finished; }));
  }
  // Dropping it stopped the thread: nothing more arrives.
  ASSERT_TRUE(rx.socket.set_recv_timeout(100ms));
  (void)rx.drain();
  EXPECT_FALSE(rx.recv());
}

TEST_F(PlayerThread, DamagedTakesPlayWhatTheyHold) {
  LoopbackReceiver rx(1000ms);
  // A working file cut in the middle of a record, and a finished take of no frames.
  const auto full = write_take("src.ptk", numbered(10, 10));
  auto take = ptk_load(full);
  ASSERT_TRUE(take);
  {
    auto w = ptk_writer_open(dir_ / "cut.ptk", header_for(body_names()));
    ASSERT_TRUE(w);
    for (std::size_t i = 0; i < take->frames.size(); ++i) {
      const PtkFrame f = ptk_frame_view(*take, i);
      ASSERT_TRUE(ptk_writer_write_frame(*w, f.time, f.flags, f.body, {}, {}, {}));
    }
  }  // unfinished: the working file stays
  const auto raw = ptk_raw_path(dir_ / "cut.ptk");
  // Five bytes off the end damage just the last record. Of ten frames nine remain, so the last
  // number to arrive is 8. The writer must be gone first, which is why it lives in a scope of its
  // own.
  std::filesystem::resize_file(raw, std::filesystem::file_size(raw) - 5);
  const auto empty = write_take("empty.ptk", {});
  // The path given is that of the finished file, which was never made. The loader has to find the
  // working file beside it for the nine frames to play.
  auto h = player_start({spec(dir_ / "cut.ptk", {rx.addr}), spec(empty, {rx.addr})}, {});
  ASSERT_TRUE(h) << h.error();
  ASSERT_TRUE(wait_for(*h, [](const PlayerShared& s) { return s.finished; }));
  const PlayerShared s = player_status_snapshot(*h);
  ASSERT_EQ(s.tracks.size(), 2u);
  EXPECT_EQ(s.tracks[0].frames, 9u);
  EXPECT_EQ(s.tracks[1].frames, 0u);
  std::vector<float> got;
  while (got.empty() || got.back() != 8.0f) {
    auto d = rx.recv();
    if (!d) break;
    for (float f : hips_sent(test::messages({*d}))) got.push_back(f);
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), 0.0f);
  EXPECT_EQ(got.back(), 8.0f);
}

// Keeps the error records of the player's log target.
struct PlayerLog {
  std::mutex mu;
  std::vector<std::string> errors;
  // Declared last on purpose: members are built in order, and from this point the sink may be
  // called on another thread, which needs mu and errors to exist already.
  base::LogSinkId id = base::add_log_sink([this](const base::LogRecord& r) {
    if (r.target != kPlayerLogTarget || r.level != base::LogLevel::Error) return;
    std::lock_guard lock(mu);
    errors.emplace_back(r.message);
  });
  // Removes the sink before the members go, so no later record is written into a destroyed list.
  ~PlayerLog() { base::remove_log_sink(id); }
};

// Sanitizer runtimes open descriptors of their own while checking (a pipe to probe memory):
// with none left they report errors that are not there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLIMO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define PLIMO_SANITIZED 1
#endif
#endif

TEST_F(PlayerThread, ASocketThatCannotOpenEndsTheThreadAndTheHandleStillDrops) {
#ifdef PLIMO_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  // Installed before the player starts, so the error cannot be missed, and declared before the
  // handle, so it is destroyed after it.
  PlayerLog log;
  // No descriptor left: the thread's socket cannot open (the take has no files to read).
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // A new descriptor takes the lowest free number. If 0 to 6 are in use this yields 7, and a limit
  // of 7 then allows numbers below 7 alone: those already open go on working, and no further one
  // can be opened.
  const int lowest_free = open("/dev/null", O_RDONLY);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be
  // restored without special rights.
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto h = player_start({}, {});
  bool ended = false;
  // No assertion between lowering and restoring the limit: one that failed would return at once
  // and leave the remaining tests of the process without descriptors. The result is therefore
  // checked after the limit is back.
  if (h) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!ended && std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(log.mu);
        ended = !log.errors.empty();
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(h) << h.error();
  ASSERT_TRUE(ended);
  {
    std::lock_guard lock(log.mu);
    EXPECT_EQ(log.errors[0].rfind("재생용 소켓을 열지 못했어요: ", 0), 0u) << log.errors[0];
  }
  const PlayerShared s = player_status_snapshot(*h);
  EXPECT_TRUE(s.tracks.empty());
  // A running player publishes speed 1, so 0 shows that the thread ended before publishing
  // anything and the snapshot is still the empty one.
  EXPECT_EQ(s.speed, 0.0f);
  EXPECT_FALSE(s.playing);
  EXPECT_FALSE(s.finished);
  // The thread is gone: commands find no one once it has let go of its end.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (h->send(player_cmd::Play{}) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(h->send(player_cmd::Play{}));
}

}  // namespace
}  // namespace plimo::core

// The live hub with its real threads: raw frames through the dispatch into the workers, a
// Blender character loaded and calibrated onto, solved poses offered on an engine channel, bad
// frames, lab switches and a long run of scene changes. The character comes from
// rigwise_blender.hpp (made with PLIMO_SOURCE_DIR's script in PLIMO_BINARY_DIR).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "plimo/base/log.hpp"
#include "plimo/core/engine/props.hpp"
#include "plimo/rig/calibration_input.hpp"
#include "plimo/rigwise/hub.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "rigwise_blender.hpp"
#include "rigwise_performer.hpp"

namespace plimo::rigwise {
namespace {

using namespace std::chrono_literals;
using test::standing;
using testsupport::wait_until;
namespace ev = core::events::ev;

core::RigwiseActor actor_block(std::uint32_t human, std::string character) {
  core::RigwiseActor a;
  a.human = human;
  a.character = std::move(character);
  a.controls = rig::controls_to_value(rig::controls_default());
  return a;
}

RigwiseSceneActor scene_actor(std::uint32_t id, std::uint32_t human, std::string character) {
  RigwiseSceneActor s;
  s.name = "actor" + std::to_string(id);
  s.rigwise = actor_block(human, std::move(character));
  s.id = id;
  return s;
}

// An actor's lock held by a thread of its own (as a long solve would hold it), so the test's own
// thread takes no lock while holding it.
class HeldActor {
 public:
  HeldActor(RigwiseHub& hub, std::uint32_t actor) {
    std::promise<void> held;
    auto is_held = held.get_future();
    thread_ = std::thread([&hub, actor, &held, released = release_.get_future()]() mutable {
      auto lock = hub.hold_actor_for_tests(actor);
      held.set_value();
      released.wait();
    });
    is_held.wait();
  }
  HeldActor(const HeldActor&) = delete;
  HeldActor& operator=(const HeldActor&) = delete;
  ~HeldActor() { unlock(); }
  void unlock() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

// The lines the hub logs, kept from the moment it is made.
class HubLog {
 public:
  HubLog()
      : id_(base::add_log_sink([this](const base::LogRecord& r) {
          if (r.target != hub_text::kLog) return;
          std::lock_guard lock(mu_);
          lines_.emplace_back(r.message);
        })) {}
  ~HubLog() { base::remove_log_sink(id_); }
  HubLog(const HubLog&) = delete;
  HubLog& operator=(const HubLog&) = delete;
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  base::LogSinkId id_;
};

class RigwiseHubTest : public testsupport::TempDirTest {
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
    EXPECT_EQ(core::uniform_size_scale(), 1.0);
    TempDirTest::TearDown();
  }

  RigwiseActorView view(std::uint32_t id) {
    auto v = link_.hub->actor_view(id);
    EXPECT_TRUE(v) << id;
    return v ? *v : RigwiseActorView{};
  }
  bool loaded(std::uint32_t id) {
    auto v = link_.hub->actor_view(id);
    return v && !v->loading && (v->has_solve_state || v->character_error);
  }
  void send(const InputFrame& f) { ASSERT_TRUE(link_.input.try_send(f)); }

  // Poses of the actor offered so far (other events are skipped).
  std::vector<ev::Pose> poses(std::uint32_t id, std::chrono::milliseconds wait = 0ms) {
    std::vector<ev::Pose> out;
    for (;;) {
      auto got = wait.count() == 0 ? events_.try_recv() : events_.recv_timeout(wait);
      if (!got) return out;
      if (auto* p = std::get_if<ev::Pose>(&*got); p && p->source.id == id) {
        out.push_back(std::move(*p));
        wait = 0ms;
      }
    }
  }

  // Sends standing frames one at a time, each after the previous one was taken, until the actor
  // streams; gives the messages seen on the way.
  std::vector<std::string> calibrate(std::uint32_t id, std::uint32_t human, std::int32_t& tc) {
    std::vector<std::string> seen;
    for (int i = 0; i < 40; ++i) {
      const std::uint64_t solved = view(id).solved_frames;
      const std::string before = view(id).message;
      send(standing(human, ++tc));
      EXPECT_TRUE(wait_until(
          [&] {
            const auto v = view(id);
            return v.message != before || v.solved_frames != solved;
          },
          60s));
      seen.push_back(view(id).message);
      if (view(id).phase == SolvePhase::Streaming) break;
    }
    return seen;
  }

  base::Receiver<core::events::SourceEvent> events_;
  RigwiseDispatch link_;
};

TEST_F(RigwiseHubTest, AStandingPerformerCalibratesAndStreamsFiniteBones) {
  const auto character = test::blender_character("plain").string();
  link_.hub->apply_scene({scene_actor(7, 1, character)});
  ASSERT_TRUE(wait_until([&] { return loaded(7); }, 120s));
  ASSERT_FALSE(view(7).character_error) << *view(7).character_error;
  EXPECT_EQ(view(7).phase, SolvePhase::Waiting);
  EXPECT_EQ(view(7).message, "Waiting for complete body-23 frames");
  EXPECT_EQ(link_.hub->source_humans(), std::vector<std::uint32_t>{1});

  std::int32_t tc = 0;
  const auto seen = calibrate(7, 1, tc);
  ASSERT_EQ(seen.size(), 8u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(seen[i], "Recovering source skeleton (" + std::to_string(i + 1) + "/8)");
  }
  EXPECT_EQ(seen[7], "Receiving body-23 with independent IK");

  const auto got = poses(7, 10s);
  ASSERT_EQ(got.size(), 1u);
  const vmc::HumanoidPose& pose = *got[0].pose;
  EXPECT_EQ(got[0].source.backend, core::SourceBackend::Rigwise);
  EXPECT_GE(std::popcount(pose.mask), 20);
  EXPECT_LE(std::popcount(pose.mask), 22);
  for (std::size_t b = 0; b < vmc::kHumanBoneCount; ++b) {
    if (((pose.mask >> b) & 1u) == 0) continue;
    EXPECT_FALSE(vmc::human_bone_is_finger(static_cast<vmc::HumanBone>(b)));
    const auto& bp = pose.bones[b];
    for (float v : {bp.rx, bp.ry, bp.rz, bp.rw, bp.px, bp.py, bp.pz}) EXPECT_TRUE(std::isfinite(v)) << b;
    EXPECT_NEAR(std::sqrt(bp.rx * bp.rx + bp.ry * bp.ry + bp.rz * bp.rz + bp.rw * bp.rw), 1.0, 1e-4);
  }

  // Every frame sent so far has been accounted for: the count read below is complete.
  ASSERT_TRUE(
      wait_until([&] { return view(7).frames_taken + view(7).slot_dropped == static_cast<std::uint64_t>(tc); }, 30s))
      << view(7).frames_taken << " taken, " << view(7).slot_dropped << " overwritten of " << tc;
  // A repeat is dropped before it is numbered: the next new frame leaves no gap.
  const auto before = view(7);
  const InputFrame f = standing(1, ++tc, 1.0, 1.0);
  send(f);
  ASSERT_TRUE(wait_until([&] { return view(7).solved_frames == before.solved_frames + 1; }, 60s));
  send(f);
  send(standing(1, ++tc, 1.0, 2.0));
  ASSERT_TRUE(wait_until([&] { return view(7).solved_frames == before.solved_frames + 2; }, 60s));
  EXPECT_EQ(view(7).dropped_frames, before.dropped_frames);
  // A frame counts as taken once the worker has accounted for it, a moment after its solve.
  EXPECT_TRUE(wait_until([&] { return view(7).frames_taken >= before.frames_taken + 2; }, 30s));
  std::size_t sent = 0;
  EXPECT_TRUE(wait_until([&] { return (sent += poses(7).size()) >= 2; }, 30s));
  EXPECT_EQ(sent, 2u);
  EXPECT_EQ(view(7).frames_taken, before.frames_taken + 2);
}

// The page's preview mesh: built from the loaded character once and then the kept bytes.
TEST_F(RigwiseHubTest, TheDisplayMeshIsBuiltOnceFromTheLoadedCharacter) {
  link_.hub->apply_scene({scene_actor(7, 1, test::blender_character("plain").string())});
  ASSERT_TRUE(wait_until([&] { return loaded(7); }, 120s));
  ASSERT_FALSE(view(7).character_error) << *view(7).character_error;
  auto first = link_.hub->display_mesh(7);
  ASSERT_TRUE(first) << first.error();
  ASSERT_GE((*first)->size(), 8u);
  EXPECT_EQ(std::string((*first)->begin(), (*first)->begin() + 4), "PVDM");
  auto again = link_.hub->display_mesh(7);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());
  auto unknown = link_.hub->display_mesh(8);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), hub_text::kNoActor);
}

// A mesh asked for while the scene closes is either the whole mesh or the missing actor's text;
// the closed actor answers that text afterwards.
TEST_F(RigwiseHubTest, AMeshAskedForWhileTheSceneClosesIsWholeOrRefused) {
  link_.hub->apply_scene({scene_actor(7, 1, test::blender_character("plain").string())});
  ASSERT_TRUE(wait_until([&] { return loaded(7); }, 120s));
  std::optional<base::Result<std::shared_ptr<const DisplayMesh>, std::string>> during;
  std::thread asker([&] { during = link_.hub->display_mesh(7); });
  link_.hub->apply_scene({});
  asker.join();
  ASSERT_TRUE(during);
  if (*during) {
    ASSERT_GE((**during)->size(), 8u);
    EXPECT_EQ(std::string((**during)->begin(), (**during)->begin() + 4), "PVDM");
  } else {
    EXPECT_EQ(during->error(), hub_text::kNoActor);
  }
  auto after = link_.hub->display_mesh(7);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), hub_text::kNoActor);
}

TEST_F(RigwiseHubTest, BadFramesShowTheirTextAndNeverGiveANonFinitePose) {
  const auto character = test::blender_character("plain").string();
  link_.hub->apply_scene({scene_actor(3, 2, character)});
  ASSERT_TRUE(wait_until([&] { return loaded(3); }, 120s));
  std::int32_t tc = 0;

  struct Bad {
    const char* what;
    std::function<void(InputFrame&)> spoil;
    std::string_view streaming;  // why the frame is refused once streaming; empty: the solver decides
  };
  const std::vector<Bad> cases = {
      {"nan", [](InputFrame& f) { f.pos[10 * 3] = std::nan(""); }, solve_text::kJointNotFinite},
      {"inf", [](InputFrame& f) { f.pos[14 * 3 + 1] = INFINITY; }, solve_text::kJointNotFinite},
      {"nan rotation", [](InputFrame& f) { f.quat[6 * 4 + 2] = std::nan(""); }, solve_text::kJointNotFinite},
      {"huge", [](InputFrame& f) { f.pos[7 * 3 + 1] = 1e300; }, solve_text::kJointBeyondReach},
      {"beyond 10 km", [](InputFrame& f) { f.pos[22 * 3] = -1.0001e7; }, solve_text::kJointBeyondReach},
      {"not unit", [](InputFrame& f) { f.quat[4 * 4 + 3] = 1.3; }, {}},
      {"untracked", [](InputFrame& f) { f.det[12] = 0; }, {}},
      {"odd flag", [](InputFrame& f) { f.det[3] = 7; }, {}},
  };
  std::uint64_t failed = 0;
  for (const Bad& b : cases) {
    InputFrame f = standing(2, ++tc);
    b.spoil(f);
    send(f);
    ASSERT_TRUE(wait_until([&] { return view(3).failed_frames > failed; }, 60s)) << b.what;
    failed = view(3).failed_frames;
    EXPECT_EQ(view(3).phase, SolvePhase::Invalid) << b.what;
    EXPECT_FALSE(view(3).message.empty()) << b.what;
  }
  // Calibrated afterwards, bad frames fail the solve and send nothing.
  calibrate(3, 2, tc);
  ASSERT_EQ(view(3).phase, SolvePhase::Streaming);
  (void)poses(3, 5s);
  for (const Bad& b : cases) {
    InputFrame f = standing(2, ++tc);
    b.spoil(f);
    const auto v = view(3);
    send(f);
    ASSERT_TRUE(wait_until(
        [&] {
          const auto w = view(3);
          return w.failed_frames != v.failed_frames || w.solved_frames != v.solved_frames;
        },
        60s))
        << b.what;
    if (!b.streaming.empty()) {
      EXPECT_EQ(view(3).failed_frames, v.failed_frames + 1) << b.what;
      EXPECT_EQ(view(3).solved_frames, v.solved_frames) << b.what;
      EXPECT_EQ(view(3).message, b.streaming) << b.what;
    }
  }
  // The same values on a hand the capture does not track are not used, and the frame is solved.
  for (std::size_t hand : {10u, 14u}) {
    for (double value : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
      InputFrame f = standing(2, ++tc);
      f.pos[hand * 3 + 1] = value;
      f.det[hand] = 0;
      const auto v = view(3);
      send(f);
      ASSERT_TRUE(wait_until(
          [&] { return view(3).solved_frames != v.solved_frames || view(3).failed_frames != v.failed_frames; }, 60s))
          << hand << " " << value;
      EXPECT_EQ(view(3).failed_frames, v.failed_frames) << hand << " " << value;
    }
  }
  for (const ev::Pose& p : poses(3, 1s)) {
    for (const auto& bp : p.pose->bones) {
      for (float v : {bp.rx, bp.ry, bp.rz, bp.rw, bp.px, bp.py, bp.pz}) ASSERT_TRUE(std::isfinite(v));
    }
  }
  // Time going back (a frame taken before the hub existed) is time 0 and is not lost.
  InputFrame old = standing(2, ++tc);
  old.received = link_.hub->epoch() - 5s;
  const auto v = view(3);
  send(old);
  EXPECT_TRUE(wait_until(
      [&] {
        return view(3).last_input_time &&
               view(3).solved_frames + view(3).failed_frames > v.solved_frames + v.failed_frames;
      },
      60s));
}

// While the solver rejects frames the status says so and why, instead of claiming the stream is
// received, for a second of the stream's time after the last one; the log says it at most once a
// second with the count.
TEST_F(RigwiseHubTest, RejectedFramesShowWhyInTheStatusAndTheLog) {
  HubLog log;
  link_.hub->apply_scene({scene_actor(3, 2, test::blender_character("plain").string())});
  ASSERT_TRUE(wait_until([&] { return loaded(3); }, 120s));
  std::int32_t tc = 0;
  calibrate(3, 2, tc);
  ASSERT_EQ(view(3).phase, SolvePhase::Streaming);
  const double t0 = std::chrono::duration<double>(std::chrono::steady_clock::now() - link_.hub->epoch()).count() + 10.0;
  std::string why;
  struct Step {
    bool bad;
    double at;
    bool rejecting;     // the status says frames are being rejected
    std::size_t lines;  // log lines about rejections so far
  };
  // A rejection is logged at once; the next ones once a second has passed since, with the next
  // frame, solved or not.
  const std::vector<Step> steps = {
      {true, 0.0, false, 1},  {false, 0.2, true, 1}, {true, 0.5, false, 1}, {false, 0.7, true, 1},
      {false, 1.6, false, 2}, {true, 2.0, false, 2}, {false, 2.7, true, 3}, {false, 3.1, false, 3},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& st = steps[i];
    InputFrame f = standing(2, ++tc, 1.0, 0.1 * static_cast<double>(i));
    f.received = link_.hub->epoch() +
                 std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(t0 + st.at));
    if (st.bad) f.pos[5] = INFINITY;  // out of the solver's range
    const auto v = view(3);
    send(f);
    ASSERT_TRUE(wait_until(
        [&] {
          const auto w = view(3);
          return w.failed_frames != v.failed_frames || w.solved_frames != v.solved_frames;
        },
        60s))
        << i;
    const auto w = view(3);
    ASSERT_EQ(w.failed_frames, v.failed_frames + (st.bad ? 1 : 0)) << i;
    if (st.bad) {
      EXPECT_EQ(w.phase, SolvePhase::Invalid) << i;
      why = w.message;
      ASSERT_FALSE(why.empty());
    } else {
      EXPECT_EQ(w.phase, SolvePhase::Streaming) << i;
      EXPECT_EQ(w.message,
                st.rejecting ? std::string(solve_text::kRejecting) + why : std::string(solve_text::kStreaming))
          << i;
    }
    const auto rejected = [&] {
      const auto all = log.lines();
      return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const std::string& l) {
        return l.find("받아들이지 못했어요") != std::string::npos;
      }));
    };
    EXPECT_TRUE(wait_until([&] { return rejected() >= st.lines; }, 30s)) << i;
    EXPECT_EQ(rejected(), st.lines) << i;
  }
  std::vector<std::string> lines;
  for (const auto& l : log.lines()) {
    if (l.find("받아들이지 못했어요") != std::string::npos) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) EXPECT_EQ(line, "Rigwise 액터 3: 프레임 1개를 받아들이지 못했어요: " + why);
  for (const auto& s : link_.hub->status()) EXPECT_EQ(s.rejected, view(3).failed_frames);
}

TEST_F(RigwiseHubTest, DispatchRoutesByHumanAndCountsOverwrittenFrames) {
  link_.hub->apply_scene({scene_actor(1, 5, ""), scene_actor(2, 5, ""), scene_actor(3, 6, "")});
  EXPECT_EQ(link_.hub->source_humans(), (std::vector<std::uint32_t>{5, 6}));
  std::int32_t tc = 0;
  send(standing(5, ++tc));
  ASSERT_TRUE(wait_until([&] { return view(1).frames_taken == 1 && view(2).frames_taken == 1; }, 30s));
  EXPECT_EQ(view(3).frames_taken, 0u);
  EXPECT_FALSE(view(3).last_input_time);

  // While actor 1's worker is busy, newer frames replace the waiting one. Actor 2 follows the
  // same human and shows when the dispatch has routed each frame (actor 1 comes first).
  {
    HeldActor hold(*link_.hub, 1);
    send(standing(5, ++tc));
    ASSERT_TRUE(wait_until([&] { return view(2).frames_taken == 2; }, 30s));
    ASSERT_TRUE(wait_until([&] { return !link_.hub->slot_pending_for_tests(1); }, 30s));  // taken, blocked
    send(standing(5, ++tc));
    ASSERT_TRUE(wait_until([&] { return view(2).frames_taken == 3; }, 30s));
    EXPECT_TRUE(link_.hub->slot_pending_for_tests(1));
    send(standing(5, ++tc));
    ASSERT_TRUE(wait_until([&] { return view(2).frames_taken == 4; }, 30s));
    EXPECT_EQ(link_.hub->slot_dropped(1), 1u);
  }
  ASSERT_TRUE(wait_until([&] { return view(1).frames_taken == 3; }, 30s));
  EXPECT_FALSE(link_.hub->slot_pending_for_tests(1));
  EXPECT_EQ(view(1).slot_dropped, 1u);
  EXPECT_EQ(view(2).slot_dropped, 0u);

  // A human that changes takes the actor's frames with it.
  auto moved = scene_actor(3, 5, "");
  link_.hub->apply_scene({scene_actor(1, 5, ""), scene_actor(2, 5, ""), moved});
  EXPECT_EQ(link_.hub->source_humans(), std::vector<std::uint32_t>{5});
  send(standing(5, ++tc));
  EXPECT_TRUE(wait_until([&] { return view(3).last_input_time.has_value(); }, 30s));
}

// The source reads an SDK frame again at every tick until the next one comes: a frame read again
// is taken once, also when it holds a NaN (which never equals itself).
TEST_F(RigwiseHubTest, AFrameReadAgainIsTakenOnceEvenWhenItHoldsANaN) {
  link_.hub->apply_scene({scene_actor(1, 5, ""), scene_actor(2, 6, "")});
  std::int32_t tc = 0;
  std::uint64_t marks = 0;
  // Sends frames of human 5, then one of human 6: once actor 2 has that, the others are routed.
  const auto send_all = [&](const std::vector<InputFrame>& frames) {
    for (const InputFrame& f : frames) send(f);
    send(standing(6, ++tc));
    ++marks;
    ASSERT_TRUE(wait_until([&] { return view(2).frames_taken == marks; }, 30s));
    ASSERT_TRUE(wait_until([&] { return !link_.hub->slot_pending_for_tests(1); }, 30s));
  };
  struct Case {
    const char* what;
    std::function<void(InputFrame&)> spoil;
  };
  const std::vector<Case> cases = {
      {"finite", [](InputFrame&) {}},
      {"nan position", [](InputFrame& f) { f.pos[10 * 3] = std::nan(""); }},
      {"nan rotation", [](InputFrame& f) { f.quat[3] = std::nan(""); }},
      {"nan on an untracked joint",
       [](InputFrame& f) {
         f.det[12] = 0;
         f.pos[12 * 3 + 2] = std::nan("");
       }},
  };
  for (const Case& c : cases) {
    InputFrame f = standing(5, ++tc);
    c.spoil(f);
    const auto seen = [&] { return view(1).frames_taken + view(1).slot_dropped; };
    const std::uint64_t before = seen();
    send_all({f, f, f});
    // Taken counts once the worker has accounted for the frame, a moment after it left the slot.
    EXPECT_TRUE(wait_until([&] { return seen() >= before + 1; }, 30s)) << c.what;
    EXPECT_EQ(seen(), before + 1) << c.what;
    // A frame that differs in one value is a new one.
    InputFrame g = f;
    g.pos[0] += 1.0;
    send_all({g});
    EXPECT_TRUE(wait_until([&] { return seen() >= before + 2; }, 30s)) << c.what;
    EXPECT_EQ(seen(), before + 2) << c.what;
  }
}

// A frame the source numbered, taken `at` seconds after the hub's epoch.
InputFrame numbered(const RigwiseHub& hub, std::int32_t tc, std::uint64_t number, std::uint32_t skipped, double at) {
  InputFrame f = standing(5, tc);
  f.received = hub.epoch() + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(at));
  f.number = number;
  f.skipped = skipped;
  f.poll_hz = 240.0f;
  f.capture_hz = 120.0f;
  return f;
}

// Every frame that never reaches the actor is counted in its dropped: numbers that never arrived
// (a full channel on the way) and time codes the source skipped; a frame read again, a new run of
// the source and unnumbered frames lose nothing. Log lines come at most once a second of the
// stream's time, with the count, and name chingmu.fps when the poll rate was the cause. An actor
// that cannot solve (actor 3, no character) counts the same losses but logs none of them: it
// loses nothing it could have made a pose of.
TEST_F(RigwiseHubTest, EveryFrameLostOnTheWayIsCountedAndLogged) {
  HubLog log;
  const auto character = test::blender_character("plain").string();
  link_.hub->apply_scene({scene_actor(1, 5, character), scene_actor(2, 6, ""), scene_actor(3, 5, "")});
  ASSERT_TRUE(wait_until([&] { return loaded(1); }, 120s));
  ASSERT_FALSE(view(1).character_error) << *view(1).character_error;
  // The lines about lost frames (actor 1 also says why it refuses to calibrate on these frames).
  const auto lost_lines = [&] {
    std::vector<std::string> out;
    for (std::string& l : log.lines()) {
      if (l.find("놓쳤어요") != std::string::npos) out.push_back(std::move(l));
    }
    return out;
  };
  struct Step {
    std::uint64_t number;
    std::uint32_t skipped;
    bool slow_poll;  // polled at the capture rate
    double at;
    std::uint64_t lost;  // total so far
    std::size_t lines;   // log lines so far
  };
  const std::vector<Step> steps = {
      {1, 0, false, 1.00, 0, 0},   // the first frame: nothing before it
      {2, 0, false, 1.01, 0, 0},   // the next one
      {2, 0, false, 1.02, 0, 0},   // the same frame read again (a new sway, so no exact repeat)
      {5, 0, false, 1.10, 2, 1},   // 3 and 4 lost on the way: logged at once
      {6, 3, false, 1.20, 5, 1},   // three time codes the source skipped: within the second
      {7, 2, true, 1.60, 7, 1},    // skipped at the capture rate: still within the second
      {8, 0, false, 2.05, 7, 1},   // no new loss: nothing to log
      {10, 0, false, 2.15, 8, 2},  // a second after the first line: the six since, with the hint
      {1, 4, false, 2.30, 8, 2},   // a new run of the source starts over
      {0, 9, false, 2.40, 8, 2},   // not numbered
      {3, 0, false, 3.50, 9, 3},   // one lost in the new run
  };
  std::int32_t tc = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& st = steps[i];
    InputFrame f = numbered(*link_.hub, ++tc, st.number, st.skipped, st.at);
    if (st.slow_poll) f.poll_hz = 120.0f;
    f.pos[0] += static_cast<double>(i);  // every frame a new one for the dispatch
    const auto taken = view(1).frames_taken;
    const auto taken_3 = view(3).frames_taken;
    send(f);
    ASSERT_TRUE(wait_until([&] { return view(1).frames_taken == taken + 1; }, 30s)) << i;
    // Actor 3 follows the same performer: it takes each frame before the next one comes, so none
    // is overwritten on its way however slowly its worker runs.
    ASSERT_TRUE(wait_until([&] { return view(3).frames_taken == taken_3 + 1; }, 30s)) << i;
    EXPECT_EQ(view(1).lost_frames, st.lost) << i;
    // The worker logs once it has let go of the actor; a line too many shows at a later step.
    EXPECT_TRUE(wait_until([&] { return lost_lines().size() >= st.lines; }, 30s)) << i;
    EXPECT_EQ(lost_lines().size(), st.lines) << i;
  }
  EXPECT_EQ(view(2).lost_frames, 0u);
  ASSERT_TRUE(wait_until([&] { return view(3).frames_taken == steps.size(); }, 30s));
  for (const std::string& l : log.lines()) EXPECT_EQ(l.find("Rigwise 액터 3:"), std::string::npos) << l;
  const auto lines = lost_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Rigwise 액터 1: 프레임 2개를 놓쳤어요 (모두 2개)");
  EXPECT_EQ(lines[1],
            "Rigwise 액터 1: 프레임 6개를 놓쳤어요 (모두 8개) · chingmu.fps(120)를 캡처 속도(약 120 Hz)보다 높게 "
            "설정해 주세요");
  EXPECT_EQ(lines[2], "Rigwise 액터 1: 프레임 1개를 놓쳤어요 (모두 9개)");
  for (const auto& s : link_.hub->status()) {
    EXPECT_EQ(s.dropped, s.actor == 2 ? 0u : 9u) << s.actor;
  }
}

// A performer that stops (or whose time code stops: the same frame again is no new frame) leaves
// the solve streaming; within a short while the status shows the actor waiting for it, in the
// words of an actor whose performer never sent, wherever its rates are shown.
TEST_F(RigwiseHubTest, APerformerThatStopsIsWaitedForAgain) {
  const auto character = test::blender_character("plain").string();
  link_.hub->apply_scene({scene_actor(7, 1, character)});
  ASSERT_TRUE(wait_until([&] { return loaded(7); }, 120s));
  ASSERT_FALSE(view(7).character_error) << *view(7).character_error;
  const std::string waiting = "ChingMu 퍼포머 1의 body-23 프레임을 기다리는 중이에요";
  const auto status_of = [&] {
    const auto all = link_.hub->status();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? RigwiseActorStatus{} : all[0];
  };
  // Before the first frame: waiting, in the user's words.
  EXPECT_EQ(status_of().state, SolvePhase::Waiting);
  EXPECT_EQ(status_of().message, waiting);
  EXPECT_EQ(rigwise_problem(status_of()), std::optional<std::string>(waiting));

  std::int32_t tc = 0;
  ASSERT_EQ(calibrate(7, 1, tc).size(), 8u);
  // New frames until the status shows it streaming (a slow machine may take longer than the
  // short while between two of them), then only the last one again.
  InputFrame last = standing(1, ++tc, 1.0, 0.5);
  send(last);
  RigwiseActorStatus s;
  bool streamed = false;
  ASSERT_TRUE(wait_until(
      [&] {
        s = status_of();
        if (!streamed) {
          if (s.state == SolvePhase::Streaming) {
            streamed = true;
            EXPECT_EQ(rigwise_problem(s), std::nullopt) << *rigwise_problem(s);
          } else {
            last = standing(1, ++tc, 1.0, 0.5);
            send(last);
          }
          return false;
        }
        send(last);
        return s.state == SolvePhase::Waiting;
      },
      60s))
      << s.message;
  EXPECT_EQ(s.message, waiting);
  EXPECT_EQ(s.input_hz, 0.0);
  ASSERT_TRUE(s.input_age_ms);
  EXPECT_GT(*s.input_age_ms, kInputStaleAfter * 1000.0);
  EXPECT_GE(s.accepted, 1u);
  EXPECT_EQ(rigwise_problem(s), std::optional<std::string>(waiting));
  std::string json;
  character_status_to_json(json, std::vector<RigwiseActorStatus>{s});
  EXPECT_NE(json.find(R"("state":"waiting","message":")" + waiting + "\""), std::string::npos) << json;

  // A new frame streams again at once, on the same calibration.
  send(standing(1, ++tc, 1.0, 1.0));
  ASSERT_TRUE(wait_until([&] { return status_of().state == SolvePhase::Streaming; }, 60s));
  EXPECT_EQ(view(7).phase, SolvePhase::Streaming);
}

// A switched-off actor costs nothing: its human's frames are not routed to it (another actor of
// the same human takes them), no solver is kept, its human is asked for only by actors that are
// on, and nothing asks why it is silent. Switched on again it calibrates afresh.
TEST_F(RigwiseHubTest, ASwitchedOffActorTakesNoFramesAndKeepsNoSolver) {
  const auto character = test::blender_character("plain").string();
  HubLog log;
  RigwiseSceneActor off = scene_actor(1, 3, character);
  link_.hub->apply_scene({off, scene_actor(2, 3, character)});
  ASSERT_TRUE(wait_until([&] { return loaded(1) && loaded(2); }, 120s));
  std::int32_t tc = 0;
  ASSERT_EQ(calibrate(1, 3, tc).size(), 8u);
  ASSERT_EQ(view(1).phase, SolvePhase::Streaming);

  off.enabled = false;
  link_.hub->apply_scene({off, scene_actor(2, 3, character)});
  EXPECT_EQ(view(1).phase, SolvePhase::Waiting);
  EXPECT_EQ(view(1).solved_frames, 0u);
  const std::uint64_t taken = view(1).frames_taken;
  const auto routed = [&] { return view(2).frames_taken + view(2).slot_dropped; };
  const std::uint64_t other = routed();
  for (int i = 0; i < 20; ++i) {
    InputFrame f = standing(3, ++tc, 1.0, 0.1 * i);
    f.number = static_cast<std::uint64_t>(2 * i + 1);  // every other frame lost on the way
    send(f);
  }
  ASSERT_TRUE(wait_until([&] { return routed() >= other + 20; }, 60s));
  EXPECT_EQ(view(1).frames_taken, taken);
  EXPECT_EQ(view(1).lost_frames, 0u);
  EXPECT_EQ(view(1).solved_frames, 0u);
  for (const RigwiseActorStatus& s : link_.hub->status()) {
    if (s.actor != 1) continue;
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.message, status_text::kSwitchedOff);
    EXPECT_EQ(s.accepted, 0u);
    EXPECT_EQ(s.dropped, 0u);
    EXPECT_EQ(rigwise_problem(s), std::nullopt);
  }
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("Rigwise 액터 1:"), std::string::npos) << line;

  // Alone and off, its human is asked for by no one.
  link_.hub->apply_scene({off});
  EXPECT_TRUE(link_.hub->source_humans().empty());

  off.enabled = true;
  link_.hub->apply_scene({off});
  EXPECT_EQ(link_.hub->source_humans(), std::vector<std::uint32_t>{3});
  const auto seen = calibrate(1, 3, tc);
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[0], "Recovering source skeleton (1/8)");
}

// A burst far over the input channel's room while the worker is busy: the sender never waits
// (what does not fit is dropped there), and every frame that got in but was not taken is counted.
TEST_F(RigwiseHubTest, ABurstIsDroppedAtTheSenderAndCountedInTheSlot) {
  // Actor 2 follows the same human and shows when a frame has been routed (actor 1 comes first).
  link_.hub->apply_scene({scene_actor(1, 5, ""), scene_actor(2, 5, "")});
  std::int32_t tc = 0;
  HeldActor hold(*link_.hub, 1);
  send(standing(5, ++tc));
  ASSERT_TRUE(wait_until([&] { return view(2).frames_taken == 1; }, 30s));
  ASSERT_TRUE(wait_until([&] { return !link_.hub->slot_pending_for_tests(1); }, 30s));  // taken, blocked
  std::uint64_t accepted = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) accepted += link_.input.try_send(standing(5, ++tc)) ? 1 : 0;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // offers, never waits
  ASSERT_GE(accepted, 1u);
  ASSERT_TRUE(wait_until([&] { return link_.hub->slot_dropped(1) == accepted - 1; }, 30s))
      << link_.hub->slot_dropped(1) << " of " << accepted;
  hold.unlock();
  EXPECT_TRUE(wait_until([&] { return view(1).frames_taken == 2; }, 30s));
}

// Applying the lab switches waits for an actor whose solve is running, but never holds up the
// routing of the other actors' frames meanwhile.
TEST_F(RigwiseHubTest, ApplyingWhileOneActorSolvesKeepsTheOthersFed) {
  link_.hub->apply_scene({scene_actor(1, 5, ""), scene_actor(2, 6, "")});
  std::int32_t tc = 0;
  HeldActor hold(*link_.hub, 1);
  std::atomic<bool> applied{false};
  std::thread lab([&] {
    link_.hub->apply_lab(true, false);
    applied = true;
  });
  std::this_thread::sleep_for(50ms);  // give the application time to reach actor 1 (not needed for the check)
  for (int i = 1; i <= 3; ++i) {
    send(standing(6, ++tc));
    ASSERT_TRUE(wait_until([&] { return view(2).frames_taken == static_cast<std::uint64_t>(i); }, 30s)) << i;
  }
  hold.unlock();
  lab.join();
  EXPECT_TRUE(applied);
  EXPECT_TRUE(view(1).contact_blending);
  EXPECT_TRUE(view(2).contact_blending);
}

TEST_F(RigwiseHubTest, UniformSizeIsPublishedOnlyWhileItIsOn) {
  const auto character = test::blender_character("plain").string();
  std::vector<RigwiseSceneActor> items;
  for (double scale : {1.0, 1.0, 1.1}) {
    rig::Controls c = rig::controls_default();
    c.source_scale = scale;
    auto a = scene_actor(static_cast<std::uint32_t>(items.size() + 1), 1, character);
    a.rigwise.controls = rig::controls_to_value(c);
    items.push_back(a);
  }
  items.push_back(scene_actor(9, 1, ""));
  link_.hub->apply_scene(items);
  for (std::uint32_t id : {1u, 2u, 3u}) ASSERT_TRUE(wait_until([&] { return loaded(id); }, 120s));

  link_.hub->apply_lab(false, true);
  EXPECT_EQ(core::uniform_size_scale(), 1.033);
  for (std::uint32_t id : {1u, 2u, 3u, 9u}) EXPECT_EQ(view(id).uniform_scale, std::optional<double>(1.033)) << id;
  const std::uint64_t revision = view(1).settings_revision;

  link_.hub->apply_lab(true, false);
  EXPECT_EQ(core::uniform_size_scale(), 1.0);
  EXPECT_EQ(view(1).uniform_scale, std::nullopt);
  EXPECT_TRUE(view(1).contact_blending);
  EXPECT_EQ(view(1).settings_revision, revision + 1);

  link_.hub->apply_lab(false, true);
  EXPECT_EQ(core::uniform_size_scale(), 1.033);
  // The hub going away takes the shared size with it (checked in TearDown).
}

// An old hub kept alive (as a character load finishing after a scene switch keeps it) goes after
// a newer hub published its scale: the newer hub's scale stays until the newer hub goes.
TEST_F(RigwiseHubTest, AnOldHubGoingAwayLeavesANewerHubsUniformScale) {
  const auto character = test::blender_character("plain").string();
  std::shared_ptr<RigwiseHub> old = link_.hub;
  old->apply_lab(false, false);
  EXPECT_EQ(core::uniform_size_scale(), 1.0);

  auto [tx, rx] = base::channel_bounded<core::events::SourceEvent>(core::events::kFramesChannelCapacity);
  auto newer = rigwise_dispatch_spawn(std::move(tx), dir_ / "rigwise", dir_ / "models");
  rig::Controls c = rig::controls_default();
  c.source_scale = 1.1;
  auto a = scene_actor(1, 1, character);
  a.rigwise.controls = rig::controls_to_value(c);
  newer.hub->apply_scene({a});
  ASSERT_TRUE(wait_until(
      [&] {
        auto v = newer.hub->actor_view(1);
        return v && !v->loading && v->has_solve_state;
      },
      120s));
  newer.hub->apply_lab(false, true);
  EXPECT_EQ(core::uniform_size_scale(), 1.1);

  link_ = {};
  old.reset();
  EXPECT_EQ(core::uniform_size_scale(), 1.1);
  newer = {};
  // The hub goes with the last of its threads (an actor's worker can still hold it a moment).
  EXPECT_TRUE(wait_until([] { return rigwise_threads_alive() == 0; }, 120s)) << rigwise_threads_alive();
  EXPECT_EQ(core::uniform_size_scale(), 1.0);
}

// A worker that could not start shows why in the actor's state, also after later scene
// applications, until one runs.
TEST_F(RigwiseHubTest, AWorkerThatCouldNotStartStaysVisibleUntilOneRuns) {
  auto a = scene_actor(3, 2, "");
  rigwise_fail_thread_starts_for_tests(true);
  link_.hub->apply_scene({a});
  const auto failed = [&] {
    const auto text = view(3).character_error;
    const auto status = link_.hub->status();
    return text && text->starts_with(hub_text::kWorkerThread) && status.size() == 1 &&
           status[0].character_error == text;
  };
  EXPECT_TRUE(failed()) << view(3).character_error.value_or("none");
  rig::Controls c = rig::controls_default();
  c.knee_floor.enabled = true;
  a.rigwise.controls = rig::controls_to_value(c);
  link_.hub->apply_scene({a});  // still no thread
  rigwise_fail_thread_starts_for_tests(false);
  EXPECT_TRUE(failed()) << view(3).character_error.value_or("none");
  send(standing(2, 1));  // waits in the slot: nobody takes it
  ASSERT_TRUE(wait_until([&] { return link_.hub->slot_pending_for_tests(3); }, 30s));
  EXPECT_EQ(view(3).frames_taken, 0u);

  link_.hub->apply_scene({a});  // the worker starts now and takes the waiting frame
  EXPECT_EQ(view(3).character_error, std::nullopt);
  EXPECT_TRUE(wait_until([&] { return view(3).frames_taken == 1; }, 30s));
}

TEST_F(RigwiseHubTest, ChangedControlsAreAppliedAndRejectedOnesKeepTheOld) {
  const auto character = test::blender_character("plain").string();
  auto a = scene_actor(4, 1, character);
  link_.hub->apply_scene({a});
  ASSERT_TRUE(wait_until([&] { return loaded(4); }, 120s));
  const std::uint64_t r0 = view(4).settings_revision;

  rig::Controls c = rig::controls_default();
  c.knee_floor.enabled = true;
  a.rigwise.controls = rig::controls_to_value(c);
  link_.hub->apply_scene({a});
  EXPECT_EQ(view(4).settings_revision, r0 + 1);
  EXPECT_TRUE(view(4).controls.knee_floor.enabled);
  EXPECT_FALSE(view(4).loading);  // same character: no new load
  link_.hub->apply_scene({a});
  EXPECT_EQ(view(4).settings_revision, r0 + 1);

  // A stored tree that cannot be used gives the defaults and shows its text.
  a.rigwise.controls = base::json::Value("nope");
  link_.hub->apply_scene({a});
  EXPECT_FALSE(view(4).controls.knee_floor.enabled);
  ASSERT_TRUE(view(4).character_error);
}

// Scene changes in quick succession while frames flow: actors come and go, characters, mappings
// and humans change, the scene closes in the middle of loads. Nothing may crash or stay behind.
TEST_F(RigwiseHubTest, ManySceneChangesLeaveNoThreadBehind) {
  const auto character = test::blender_character("plain").string();
  const auto missing = (dir_ / "missing.fbx").string();
  std::mt19937 rng(54);
  std::atomic<bool> run{true};
  std::mutex input_mu;
  auto input = link_.input;
  std::thread feeder([&] {
    std::int32_t tc = 0;
    while (run.load()) {
      {
        std::lock_guard lock(input_mu);
        for (std::uint32_t h = 1; h <= 3; ++h) {
          ++tc;
          (void)input.try_send(standing(h, tc, 1.0, tc % 3));
        }
      }
      std::this_thread::sleep_for(8ms);  // about 120 Hz
    }
  });
  for (int round = 0; round < 200; ++round) {
    std::vector<RigwiseSceneActor> items;
    for (std::uint32_t id = 1; id <= 4; ++id) {
      if (rng() % 4 == 0) continue;
      const char* chars[] = {"", "plain", "missing"};
      const std::string which = chars[rng() % 3];
      auto a = scene_actor(id, 1 + rng() % 3, which == "plain" ? character : which == "missing" ? missing : "");
      if (rng() % 8 == 0) a.rigwise.mapping["Head"] = std::nullopt;  // a load of its own
      if (rng() % 3 == 0) {
        rig::Controls c = rig::controls_default();
        c.source_scale = 0.9 + 0.1 * static_cast<double>(rng() % 3);
        a.rigwise.controls = rig::controls_to_value(c);
      }
      items.push_back(a);
    }
    link_.hub->apply_scene(items);
    if (round % 5 == 0) link_.hub->apply_lab(rng() % 2 == 0, rng() % 2 == 0);
    if (round % 50 == 49) {
      // The scene closes mid-load and a new hub takes over.
      auto [tx, rx] = base::channel_bounded<core::events::SourceEvent>(core::events::kFramesChannelCapacity);
      events_ = std::move(rx);
      link_ = rigwise_dispatch_spawn(std::move(tx), dir_ / "rigwise", dir_ / "models");
      std::lock_guard lock(input_mu);
      input = link_.input;  // the feeder's old sender goes with the old hub's channel
    }
    (void)events_.try_recv();
  }
  run = false;
  feeder.join();
}

}  // namespace
}  // namespace plimo::rigwise

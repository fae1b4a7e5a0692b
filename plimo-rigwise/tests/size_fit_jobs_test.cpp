// Size-fit jobs on the live hub with its real threads and a Blender character: a performer shaped
// like the character, scaled, is fitted back to the character's size; the refusals (too few
// frames, a job running, no actor), a cancel, the automatic mode once per key, the hub closing
// while a job runs, and trial solvers at character scales 0.2 and 5. The character comes from
// rigwise_blender.hpp (made with PLIMO_SOURCE_DIR's script in PLIMO_BINARY_DIR).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "plimo/rig/calibration_input.hpp"
#include "plimo/rig/solver_skeleton.hpp"
#include "plimo/rigwise/hub.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "rigwise_blender.hpp"

namespace plimo::rigwise {
namespace {

using namespace std::chrono_literals;
using testsupport::wait_until;

// The character's rest joints at the body-23 slots (solver axes: cm, y up), the hips at the
// origin; a slot the character lacks (Spine2, Spine3, toes) sits between its neighbours.
std::array<rig::Vec3, 23> character_slots(const CharacterModel& model) {
  std::array<rig::Vec3, 23> out{};
  auto skeleton = rig::rig_skeleton_copy(*model.setup);
  EXPECT_TRUE(skeleton) << skeleton.error();
  if (!skeleton) return out;
  auto rest = rig::solver_skeleton_rest_pose(*skeleton, model.setup->hip_height);
  EXPECT_TRUE(rest) << rest.error();
  if (!rest) return out;
  std::array<bool, 23> found{};
  for (std::size_t i = 0; i < 23; ++i) {
    for (std::size_t j = 0; j < skeleton->ids.size(); ++j) {
      if (skeleton->ids[j] == rig::kBody23Slots[i].joint) {
        out[i] = (*rest)[j].position;
        found[i] = true;
      }
    }
  }
  const auto lerp = [](const rig::Vec3& a, const rig::Vec3& b, double t) {
    return rig::Vec3{a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t};
  };
  if (!found[3]) out[3] = lerp(out[2], out[5], 1.0 / 3);
  if (!found[4]) out[4] = lerp(out[2], out[5], 2.0 / 3);
  for (std::size_t toe : {18u, 22u}) {
    if (!found[toe]) out[toe] = {out[toe - 1][0], out[toe - 1][1] - 5, out[toe - 1][2] + 12};
  }
  const rig::Vec3 hips = out[0];
  for (auto& p : out) p = {p[0] - hips[0], p[1] - hips[1], p[2] - hips[2]};
  return out;
}

// The slots scaled by k with both arms raised by `raise` radians about the forward axis at the
// shoulders, standing on the floor; hip height in cm.
struct Performer {
  std::array<rig::Vec3, 23> slots{};
  double k = 1.0;
  double floor_cm() const {
    return -std::min(slots[17][1], std::min(slots[18][1], std::min(slots[21][1], slots[22][1])));
  }
  double hip_cm() const { return k * floor_cm(); }

  InputFrame frame(std::uint32_t human, std::int32_t tc, base::MonoTime at, double raise) const {
    std::array<rig::Vec3, 23> p = slots;
    for (int side = 0; side < 2; ++side) {
      const std::size_t root = side == 0 ? 8 : 12;
      const double a = side == 0 ? raise : -raise;
      const rig::Vec3 c = p[root];
      for (std::size_t j = root + 1; j <= root + 2; ++j) {
        const double x = p[j][0] - c[0], y = p[j][1] - c[1];
        p[j] = {c[0] + x * std::cos(a) - y * std::sin(a), c[1] + x * std::sin(a) + y * std::cos(a), p[j][2]};
      }
    }
    InputFrame f;
    f.received = at;
    f.human = human;
    f.tc = tc;
    for (std::size_t i = 0; i < 23; ++i) {
      const rig::Vec3 q = {k * p[i][0], k * (p[i][1] + floor_cm()), k * p[i][2]};
      // Capture axes: millimetres, z up.
      f.pos[i * 3] = -10 * q[0];
      f.pos[i * 3 + 1] = 10 * q[2];
      f.pos[i * 3 + 2] = 10 * q[1];
      f.quat[i * 4 + 3] = 1.0;
      f.det[i] = 1;
    }
    // The upper arms' own rotations carry the raise (about the forward axis, capture y).
    for (int side = 0; side < 2; ++side) {
      const double a = side == 0 ? raise : -raise;
      const std::size_t q = side == 0 ? 8 : 12;
      f.quat[q * 4 + 1] = std::sin(a / 2);
      f.quat[q * 4 + 3] = std::cos(a / 2);
    }
    return f;
  }
};

core::RigwiseActor actor_block(std::uint32_t human, std::string character, const rig::Controls& controls) {
  core::RigwiseActor a;
  a.human = human;
  a.character = std::move(character);
  a.controls = rig::controls_to_value(controls);
  return a;
}

class SizeFitJobsTest : public testsupport::TempDirTest {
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
    EXPECT_TRUE(wait_until([] { return rigwise_threads_alive() == 0; }, 300s)) << rigwise_threads_alive();
    TempDirTest::TearDown();
  }

  RigwiseActorView view(std::uint32_t id) {
    auto v = link_.hub->actor_view(id);
    return v ? *v : RigwiseActorView{};
  }

  // Adds the actor, waits for its character and gives the performer shaped like it.
  Performer add(std::uint32_t id, std::uint32_t human, double k, const rig::Controls& controls) {
    RigwiseSceneActor s;
    s.name = "actor";
    s.rigwise = actor_block(human, test::blender_character("plain").string(), controls);
    s.id = id;
    link_.hub->apply_scene({s});
    EXPECT_TRUE(wait_until(
        [&] {
          const auto v = view(id);
          return !v.loading && (v.has_solve_state || v.character_error);
        },
        120s));
    EXPECT_FALSE(view(id).character_error) << *view(id).character_error;
    Performer p;
    p.k = k;
    if (auto model = link_.hub->character(id)) p.slots = character_slots(*model);
    return p;
  }

  // Sends `count` frames `step` apart, each after the previous one was solved; the first `still`
  // stand still (a calibration takes eight).
  void feed(std::uint32_t id, std::uint32_t human, const Performer& p, std::size_t count, double step,
            std::size_t still = 0) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t before = view(id).solved_frames + view(id).failed_frames;
      const std::uint64_t taken = view(id).frames_taken;
      const double t = static_cast<double>(tc_) * step;
      const double raise = i < still ? 0.0 : 0.6 * std::sin(t * 1.3);
      ++tc_;
      const auto at = start_ + std::chrono::duration_cast<base::MonoTime::duration>(std::chrono::duration<double>(t));
      ASSERT_TRUE(link_.input.try_send(p.frame(human, tc_, at, raise)));
      ASSERT_TRUE(wait_until(
          [&] {
            const auto v = view(id);
            return v.frames_taken > taken &&
                   (v.phase != SolvePhase::Streaming || v.solved_frames + v.failed_frames > before);
          },
          60s));
    }
    EXPECT_EQ(view(id).phase, SolvePhase::Streaming) << view(id).message;
  }

  SizeFitStatus finished(std::uint32_t id) {
    std::optional<SizeFitStatus> st;
    EXPECT_TRUE(wait_until(
        [&] {
          st = link_.hub->size_fit_status(id);
          return st && st->state != "running";
        },
        600s));
    return st ? *st : SizeFitStatus{};
  }

  base::Receiver<core::events::SourceEvent> events_;
  RigwiseDispatch link_;
  std::int32_t tc_ = 0;
  base::MonoTime start_ = std::chrono::steady_clock::now() + 1s;
};

rig::Controls manual(double source, double character) {
  rig::Controls c = rig::controls_default();
  c.auto_size = false;
  c.source_scale = source;
  c.character_scale = character;
  return c;
}

TEST_F(SizeFitJobsTest, APerformerShapedLikeTheCharacterFitsBackToItsSize) {
  const Performer p = add(4, 1, 0.85, manual(1.0, 1.0));
  EXPECT_FALSE(link_.hub->size_fit_status(4));
  feed(4, 1, p, 8 + 118, 1.0 / 30, 8);  // the eighth frame is solved too
  // 119 frames in the window: refused, nothing registered.
  auto refused = link_.hub->size_fit_start(4, 60, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "최근 입력이 119프레임뿐이에요 (120개 이상 필요). 액터가 움직이는 동안 몇 초 기다렸다 다시 해보세요.");
  EXPECT_FALSE(link_.hub->size_fit_status(4));

  feed(4, 1, p, 6, 1.0 / 30);
  ASSERT_TRUE(link_.hub->size_fit_start(4, 60, false));
  const auto running = link_.hub->size_fit_status(4);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->seconds, 30.0);  // 60 clamped
  EXPECT_EQ(running->frames, 125u);
  EXPECT_FALSE(running->is_auto);
  if (running->state == "running") {
    auto again = link_.hub->size_fit_start(4, 10, false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "이 액터의 최적 크기 분석이 이미 진행 중이에요");
  }
  const SizeFitStatus st = finished(4);
  ASSERT_EQ(st.state, "complete") << st.error.value_or("");
  EXPECT_EQ(st.completed, 0u);
  EXPECT_EQ(st.total, 0u);
  ASSERT_TRUE(st.result);
  const SizeFitResult& r = *st.result;
  EXPECT_NEAR(r.source_hip_cm, p.hip_cm(), 1.0);
  EXPECT_NEAR(r.best.cm_units, 1.0, 0.05) << size_fit_status_to_json(st);
  EXPECT_NEAR(r.normalisation, r.target_hip_cm / r.source_hip_cm, 1e-12);
  EXPECT_EQ(r.frames_total, 125u);
  EXPECT_EQ(r.frames_measured, 125u);
  EXPECT_GE(r.solves, r.curve.size() * 125);
  EXPECT_EQ(r.current.physical, 1.0);
  EXPECT_FALSE(r.notes.empty());
  // Not an automatic job: the poll hands nothing back.
  EXPECT_FALSE(link_.hub->size_fit_auto_poll(4));

  // A cancel ends the next one within 16 frames of a replay.
  ASSERT_TRUE(link_.hub->size_fit_start(4, 5, false));
  link_.hub->size_fit_cancel(4);
  const SizeFitStatus cancelled = finished(4);
  EXPECT_EQ(cancelled.state, "cancelled");
  EXPECT_EQ(cancelled.error, std::string(size_fit_text::kCancelled));
  EXPECT_FALSE(cancelled.result);  // the new start replaced the old result
  // Seconds below the window clamp to 5; a value that is not a number takes the default 20.
  for (const auto& [asked, used] : {std::pair{2.0, 5.0}, std::pair{std::nan(""), 20.0}}) {
    ASSERT_TRUE(link_.hub->size_fit_start(4, asked, false));
    EXPECT_EQ(link_.hub->size_fit_status(4)->seconds, used);
    link_.hub->size_fit_cancel(4);
    EXPECT_EQ(finished(4).state, "cancelled");
  }
  link_.hub->size_fit_cancel(99);  // no actor, no job: nothing happens
  EXPECT_EQ(link_.hub->size_fit_start(99, 20, false).error(), hub_text::kNoActor);
}

TEST_F(SizeFitJobsTest, TheAutomaticModeFitsOncePerKeyAndAppliesTimesTheCharacterScale) {
  rig::Controls c = manual(2.0, 2.0);
  c.auto_size = true;
  const Performer p = add(5, 2, 0.8, c);
  // Under 19.5 s of history (a frame every 0.15 s): no start.
  feed(5, 2, p, 8 + 120, 0.15, 8);
  EXPECT_FALSE(link_.hub->size_fit_auto_poll(5));
  EXPECT_FALSE(link_.hub->size_fit_status(5));
  feed(5, 2, p, 9, 0.15);  // 19.35 s
  EXPECT_FALSE(link_.hub->size_fit_auto_poll(5));
  EXPECT_FALSE(link_.hub->size_fit_status(5));
  feed(5, 2, p, 2, 0.15);                          // 19.65 s
  EXPECT_FALSE(link_.hub->size_fit_auto_poll(5));  // starts the fit
  auto st = link_.hub->size_fit_status(5);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_auto);
  EXPECT_EQ(st->seconds, 20.0);
  std::optional<double> applied;
  ASSERT_TRUE(wait_until(
      [&] {
        applied = link_.hub->size_fit_auto_poll(5);
        st = link_.hub->size_fit_status(5);
        return applied || (st && st->state != "running" && st->auto_note);
      },
      600s));
  ASSERT_TRUE(st && st->result) << (st ? size_fit_status_to_json(*st) : "");
  // The arms decide a clear minimum near the performer's size: applied, times characterScale.
  const auto verdict = size_fit_result_note(*st->result);
  const auto* a = std::get_if<SizeFitApply>(&verdict);
  ASSERT_TRUE(a) << std::get<std::string>(verdict);
  ASSERT_TRUE(applied);
  EXPECT_DOUBLE_EQ(*applied, 2.0 * a->physical);
  EXPECT_DOUBLE_EQ(a->physical, st->result->best.physical);
  EXPECT_NEAR(st->result->best.cm_units, 1.0, 0.05);
  EXPECT_EQ(st->auto_note, "자동으로 " + size_fit_fixed(st->result->best.cm_units, 2) + "로 맞췄어요");
  // Handled once; the same key starts nothing new.
  EXPECT_FALSE(link_.hub->size_fit_auto_poll(5));
  feed(5, 2, p, 3, 0.15);
  EXPECT_FALSE(link_.hub->size_fit_auto_poll(5));
  EXPECT_NE(link_.hub->size_fit_status(5)->state, "running");
}

TEST_F(SizeFitJobsTest, TrialSolversFollowTheRatioAtExtremeCharacterScales) {
  for (double k : {0.2, 5.0}) {
    SCOPED_TRACE(k);
    const std::uint32_t id = k < 1 ? 6 : 7;
    const std::uint32_t human = k < 1 ? 3 : 13;
    const Performer p = add(id, human, 1.0, manual(k, k));
    feed(id, human, p, 8 + 130, 1.0 / 30, 8);
    ASSERT_TRUE(link_.hub->size_fit_start(id, 20, false));
    // The first trial solver is built and solving (a trial refused at build would end the job
    // with an error at once); then the job is cancelled.
    ASSERT_TRUE(wait_until(
        [&] {
          auto st = link_.hub->size_fit_status(id);
          return st && (st->state != "running" || st->completed >= 40);
        },
        120s));
    link_.hub->size_fit_cancel(id);
    const SizeFitStatus st = finished(id);
    EXPECT_EQ(st.state, "cancelled") << st.error.value_or("");
  }
}

TEST_F(SizeFitJobsTest, ClosingTheHubEndsARunningJob) {
  const Performer p = add(8, 4, 0.9, manual(1.0, 1.0));
  feed(8, 4, p, 8 + 150, 1.0 / 30, 8);
  ASSERT_TRUE(link_.hub->size_fit_start(8, 20, false));
  link_.hub->apply_scene({});  // the actor goes: its job keeps its own copies
  EXPECT_FALSE(link_.hub->actor_view(8));
  EXPECT_TRUE(link_.hub->size_fit_status(8));
  link_ = {};  // the hub goes: the job is cancelled and its thread ends (TearDown waits)
}

}  // namespace
}  // namespace plimo::rigwise

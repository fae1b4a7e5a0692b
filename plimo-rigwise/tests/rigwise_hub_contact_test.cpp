// Contact between two self-retargeted actors on the hub with its real threads: two performers
// stand side by side with their facing hands about 24 cm apart (the second 0.9 times as tall),
// each onto an actor of the same Blender character. Their frames are replayed one at a time, each
// handed over once the actor has solved the one before, at stream times the test chooses: every
// frame of a 30 fps take, or only some of them at uneven gaps with the partner's frame arriving
// late, as a machine that cannot keep up takes them. With the lab switch on the actors partner,
// the hips move by the lean the status shows and the characters' facing hands come to the
// performers' gap; switched off, the pose is the one from before. The poses are read from the
// actors' preview (world positions of the solved joints). The character comes from
// rigwise_blender.hpp (made with PLIMO_SOURCE_DIR's script in PLIMO_BINARY_DIR).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <iostream>
#include <sstream>
#include <tuple>

#include "plimo/rigwise/hub.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "rigwise_blender.hpp"
#include "rigwise_performer.hpp"

namespace plimo::rigwise {
namespace {

using namespace std::chrono_literals;
using testsupport::wait_until;
using Vec = std::array<double, 3>;

Vec operator-(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double norm(const Vec& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

constexpr std::size_t kLeftHand = 10;
constexpr std::size_t kRightHand = 14;
// The second performer stands 1.5 m to the first's left (solver axes), 0.9 times as tall.
constexpr double kSecondPlaceMm = 1500.0;
constexpr double kSecondScale = 0.9;

InputFrame performer(std::uint32_t human, std::int32_t tc, base::MonoTime at) {
  InputFrame f = test::standing(human, tc, human == 0 ? 1.0 : kSecondScale);
  if (human == 1) {
    for (std::size_t j = 0; j < 23; ++j) f.pos[j * 3] -= kSecondPlaceMm;  // capture x is the solver's -x
  }
  f.received = at;
  return f;
}

// A joint of a frame in the solver's axes, metres.
Vec solver_metres(const InputFrame& f, std::size_t j) {
  return {-f.pos[j * 3] / 1000.0, f.pos[j * 3 + 2] / 1000.0, f.pos[j * 3 + 1] / 1000.0};
}

// Where the characters' facing hands and hips are (solver axes, metres).
struct Pose {
  Vec hips{};
  Vec hand{};
};

std::string text(const Vec& v) {
  std::ostringstream o;
  o << "(" << v[0] << ", " << v[1] << ", " << v[2] << ")";
  return o.str();
}

// How the frames come: the stream time between one frame of the first performer and the next,
// and how much later the second performer's frame of the same moment is taken.
struct Pace {
  const char* name;
  std::function<double(int)> gap;  // seconds, by frame number
  double second_late = 0.0;        // seconds
};

class HubContact : public testsupport::TempDirTest, public ::testing::WithParamInterface<Pace> {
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

  RigwiseActorView view(std::uint32_t id) {
    auto v = link_.hub->actor_view(id);
    EXPECT_TRUE(v) << id;
    return v ? *v : RigwiseActorView{};
  }
  std::optional<ContactStatus> contact(std::uint32_t id) {
    for (const auto& s : link_.hub->status()) {
      if (s.actor == id) return s.contact;
    }
    return std::nullopt;
  }
  // Hands one frame to an actor and waits until its worker has taken it and let go of it.
  void feed(std::uint32_t actor, const InputFrame& f) {
    const std::uint64_t taken = view(actor).frames_taken;
    ASSERT_TRUE(link_.input.try_send(f));
    ASSERT_TRUE(wait_until([&] { return view(actor).frames_taken == taken + 1; }, 60s)) << actor;
  }
  // The next moment of the take: the first performer's frame, then the second's.
  void step() {
    time_ += GetParam().gap(++tc_);
    const base::MonoTime at = link_.hub->epoch() + std::chrono::duration_cast<base::MonoTime::duration>(
                                                       std::chrono::duration<double>(1.0 + time_));
    feed(1, performer(0, tc_, at));
    feed(2, performer(1, tc_,
                      at + std::chrono::duration_cast<base::MonoTime::duration>(
                               std::chrono::duration<double>(GetParam().second_late))));
  }
  // The solved joint of the actor's character by its role, from the preview.
  Vec joint(const std::vector<float>& bones, std::uint32_t actor, const std::string& role) {
    const auto& roles = link_.hub->character(actor)->setup->roles;
    const auto at = std::find(roles.begin(), roles.end(), role);
    EXPECT_NE(at, roles.end()) << role;
    const std::size_t j = static_cast<std::size_t>(at - roles.begin());
    if (at == roles.end() || bones.size() < (j + 1) * 7) return {};
    return {bones[j * 7], bones[j * 7 + 1], bones[j * 7 + 2]};
  }
  Pose pose(std::uint32_t actor) {
    const auto bones = link_.hub->bones(actor);
    EXPECT_TRUE(bones) << actor;
    if (!bones) return {};
    return {joint(*bones, actor, "Hips"), joint(*bones, actor, actor == 1 ? "Hand.L" : "Hand.R")};
  }

  base::Receiver<core::events::SourceEvent> events_;
  RigwiseDispatch link_;
  std::int32_t tc_ = 0;
  double time_ = 0.0;
};

TEST_P(HubContact, SwitchedOnTheCharactersHandsMeetWhereThePerformersDoAndOffThePoseComesBack) {
  const auto character = test::blender_character("plain").string();
  std::vector<RigwiseSceneActor> actors;
  for (std::uint32_t id : {1u, 2u}) {
    RigwiseSceneActor a;
    a.name = id == 1 ? "Left" : "Right";
    a.id = id;
    a.rigwise.human = id - 1;
    a.rigwise.character = character;
    a.rigwise.controls = rig::controls_to_value(rig::controls_default());
    actors.push_back(a);
  }
  link_.hub->apply_scene(actors);
  for (std::uint32_t id : {1u, 2u}) {
    ASSERT_TRUE(wait_until(
        [&] {
          const auto v = view(id);
          return !v.loading && (v.has_solve_state || v.character_error);
        },
        120s));
    ASSERT_FALSE(view(id).character_error) << *view(id).character_error;
  }
  const Vec performer_gap =
      solver_metres(performer(0, 0, {}), kLeftHand) - solver_metres(performer(1, 0, {}), kRightHand);

  // Off: both calibrate and stream; standing still, the pose is the same from frame to frame.
  for (int i = 0; i < 40 && !(view(1).phase == SolvePhase::Streaming && view(2).phase == SolvePhase::Streaming); ++i) {
    step();
  }
  ASSERT_EQ(view(1).phase, SolvePhase::Streaming) << view(1).message;
  ASSERT_EQ(view(2).phase, SolvePhase::Streaming) << view(2).message;
  for (int i = 0; i < 5; ++i) step();
  const Pose off1 = pose(1), off2 = pose(2);
  step();
  EXPECT_LT(norm(pose(1).hips - off1.hips), 1e-5);
  EXPECT_LT(norm(pose(2).hand - off2.hand), 1e-5);
  EXPECT_FALSE(contact(1));
  const double off_error = norm((off1.hand - off2.hand) - performer_gap);
  EXPECT_GT(off_error, 0.1);  // the characters are the same size, the performers not

  // On: the actors partner. From two seconds of the stream on, every frame shows the characters'
  // facing hands at the performers' gap to within 2 cm, and the hips moved from where they stood
  // by the lean the status shows, level (standing still there is no drift). How the lean is split
  // between the two is theirs to find: it keeps trading slowly from one to the other, the hands
  // staying together.
  link_.hub->apply_lab(true, false);
  const double switched_at = time_;
  std::ostringstream trace;
  std::size_t checked = 0;
  while (time_ - switched_at < 4.0) {
    step();
    const Pose on1 = pose(1), on2 = pose(2);
    const auto c1 = contact(1), c2 = contact(2);
    ASSERT_TRUE(c1 && c2);
    const double on_error = norm((on1.hand - on2.hand) - performer_gap);
    trace << time_ - switched_at << " s: lean " << c1->lean_cm << " " << c2->lean_cm << ", shift "
          << 100.0 * norm(on1.hips - off1.hips) << " " << 100.0 * norm(on2.hips - off2.hips) << ", gap error "
          << 100.0 * on_error << " cm\n";
    if (time_ - switched_at < 2.0) continue;
    checked += 1;
    EXPECT_EQ(c1->partner, std::optional<std::uint32_t>(2));
    EXPECT_EQ(c2->partner, std::optional<std::uint32_t>(1));
    EXPECT_LT(on_error, 0.02) << "off " << off_error;
    for (const auto& [c, on, off] : {std::tuple{*c1, on1, off1}, std::tuple{*c2, on2, off2}}) {
      EXPECT_EQ(c.drift_cm, 0.0);
      EXPECT_GT(c.weight, 0.5);
      EXPECT_GT(c.lean_cm, 1.0);
      const Vec shift = on.hips - off.hips;
      EXPECT_NEAR(norm(shift) * 100.0, c.lean_cm, 0.1 + 0.02 * c.lean_cm) << text(shift);
      EXPECT_NEAR(shift[1], 0.0, 1e-4);
      EXPECT_GT(c.hand_cm, 0.0);
      EXPECT_LT(c.hand_cm, 40.0);  // below the cap
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(checked, 3u);
  if (HasFailure()) std::cout << trace.str();

  // Off: at the next solved frame contact is gone and the pose is the one from before.
  link_.hub->apply_lab(false, false);
  step();
  EXPECT_FALSE(contact(1));
  EXPECT_FALSE(contact(2));
  const Pose back1 = pose(1), back2 = pose(2);
  EXPECT_LT(norm(back1.hips - off1.hips), 0.001) << text(back1.hips - off1.hips);
  EXPECT_LT(norm(back2.hips - off2.hips), 0.001) << text(back2.hips - off2.hips);
  EXPECT_LT(norm(back1.hand - off1.hand), 0.002) << text(back1.hand - off1.hand);
  EXPECT_LT(norm(back2.hand - off2.hand), 0.002) << text(back2.hand - off2.hand);
}

INSTANTIATE_TEST_SUITE_P(Paces, HubContact,
                         ::testing::Values(Pace{"EveryFrameAt30Fps", [](int) { return 1.0 / 30.0; }, 0.0},
                                           // A machine that falls behind: the workers take the newest frame every 0.1
                                           // to 0.45 s, and the partner's frame of the moment comes up to 0.2 s later.
                                           Pace{"UnevenAndLate",
                                                [](int n) { return 0.1 + 0.05 * static_cast<double>(n % 8); }, 0.2}),
                         [](const ::testing::TestParamInfo<Pace>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plimo::rigwise

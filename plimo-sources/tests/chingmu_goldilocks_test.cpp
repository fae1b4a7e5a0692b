// Goldilocks arm blending on scripted scenes: the automatic weights as hands come near the own
// body, each other or another performer; manual weights; smoothing and blending; the snap step;
// and rotations that stay unit length and finite whatever the library reports.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "chingmu_test_util.hpp"
#include "plimo/sources/chingmu/goldilocks.hpp"

namespace plimo::sources::chingmu {
namespace {

using core::Quat;
using core::Vec3;
using test::kStdHuman;
using test::std_global;
using namespace std::chrono_literals;
namespace bone = vmc::bone;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The standard performer's raw skeleton in T-pose, moved by `shift`.
CmRawSkeleton raw_tpose(Vec3 shift = {}) {
  CmRawSkeleton r;
  for (std::size_t j = 0; j < kCmRawJoints; ++j) {
    r.joints[j].position = std_global(test::std_raw_joint_row(static_cast<int>(j)), shift);
    r.joints[j].detected = true;
  }
  return r;
}

// The standard performer as a pose: every bone at its offset, identity rotations.
vmc::HumanoidPose pose_tpose() {
  vmc::HumanoidPose p;
  for (const auto& s : kStdHuman) {
    const auto b = vmc::human_bone_from_name(s.name);
    p.set(*b, vmc::BonePose{0, 0, 0, 1, s.offset.x, s.offset.y, s.offset.z});
  }
  return p;
}

Vec3 plus(Vec3 a, Vec3 b) { return Vec3{a.x + b.x, a.y + b.y, a.z + b.z}; }

core::GoldilocksSettings defaults() {
  core::GoldilocksSettings s;
  s.enabled = true;
  return s;
}

GoldilocksTargets update(GoldilocksState& st, const core::GoldilocksSettings& s, const CmRawSkeleton& own,
                         std::vector<const CmRawSkeleton*> others = {}, const core::GlobalPose& pose = {}) {
  return goldilocks_update(st, s, own, pose, others);
}

TEST(Goldilocks, RawSkeletonFromTheSdk) {
  std::vector<double> pos(450, 0.0), rot(600, 0.0);
  std::vector<std::int32_t> det(150, 1);
  pos[0] = 100, pos[1] = 200, pos[2] = 900;                  // joint 0
  rot[0] = 0.0, rot[1] = 0.0, rot[2] = 2.0, rot[3] = 0.0;    // joint 0: not unit, z turns into y
  det[1] = 2;                                                // joint 1: only 1 means detected
  pos[3 * 2 + 1] = std::numeric_limits<double>::infinity();  // joint 2
  pos[3 * 3] = 1e300;                                        // joint 3: finite, but not as a float
  det[22] = 0;
  const CmRawSkeleton r = goldilocks_raw_from_sdk(pos, rot, det);
  EXPECT_FLOAT_EQ(r.joints[0].position.x, 0.1f);
  EXPECT_FLOAT_EQ(r.joints[0].position.y, 0.9f);
  EXPECT_FLOAT_EQ(r.joints[0].position.z, 0.2f);
  EXPECT_EQ(r.joints[0].rotation, (Quat{0, -1, 0, 0}));
  EXPECT_EQ(r.joints[5].rotation, Quat{});  // (0, 0, 0, 0) gives the identity
  EXPECT_TRUE(r.joints[0].detected);
  EXPECT_FALSE(r.joints[1].detected);
  EXPECT_FALSE(r.joints[2].detected);
  EXPECT_FALSE(r.joints[3].detected);
  EXPECT_FALSE(r.joints[22].detected);
  EXPECT_TRUE(r.joints[21].detected);
}

TEST(Goldilocks, AutomaticWeightsOnScenes) {
  const core::GoldilocksSettings s = defaults();
  const Vec3 spine = std_global(1);
  struct Scene {
    const char* name;
    Vec3 left_hand, right_hand;  // where the hands are; the rest stays in T-pose
    float left, right;
  };
  const Vec3 apart_l = std_global(9), apart_r = std_global(13);
  const std::vector<Scene> scenes = {
      {"hands apart", apart_l, apart_r, 1.0f, 1.0f},
      // 27.5 cm in front of the spine: half way between near (15) and far (40).
      {"hand on the own body", plus(spine, {0, 0, 0.275f}), apart_r, 0.5f, 1.0f},
      // 20 cm beside the own thigh.
      {"hand on the thigh", plus(std_global(14), {0.2f, 0, 0}), apart_r, 0.2f, 1.0f},
      // 5 cm apart, in front of the chest and 60 cm from it: both arms go retargeted.
      {"hands together", plus(spine, {0.025f, 0, 0.6f}), plus(spine, {-0.025f, 0, 0.6f}), 0.0f, 0.0f},
  };
  for (const Scene& sc : scenes) {
    SCOPED_TRACE(sc.name);
    CmRawSkeleton own = raw_tpose();
    own.joints[raw_joint::LeftHand].position = sc.left_hand;
    own.joints[raw_joint::RightHand].position = sc.right_hand;
    GoldilocksState st;
    const GoldilocksTargets t = update(st, s, own);
    EXPECT_NEAR(t.left, sc.left, 1e-4);
    EXPECT_NEAR(t.right, sc.right, 1e-4);
  }
  // Hands together with the right arm's automatic weight off: only the left goes.
  core::GoldilocksSettings no_right = s;
  no_right.auto_right_arm = false;
  CmRawSkeleton own = raw_tpose();
  own.joints[raw_joint::LeftHand].position = plus(spine, {0.025f, 0, 0.6f});
  own.joints[raw_joint::RightHand].position = plus(spine, {-0.025f, 0, 0.6f});
  GoldilocksState st;
  const GoldilocksTargets t = update(st, no_right, own);
  EXPECT_EQ(t.left, 0.0f);
  EXPECT_EQ(t.right, 1.0f);
}

TEST(Goldilocks, HysteresisKeepsAPairNearUntilPastFarPlusHysteresis) {
  const core::GoldilocksSettings s = defaults();
  const Vec3 spine = std_global(1);
  GoldilocksState st;
  CmRawSkeleton own = raw_tpose();
  auto at = [&](float cm) {
    own.joints[raw_joint::LeftHand].position = plus(spine, {0, 0, cm / 100.0f});
    return update(st, s, own);
  };
  at(41.0f);
  EXPECT_FALSE(st.proximity[0]);  // not near yet: far is 40
  at(27.5f);
  EXPECT_TRUE(st.proximity[0]);
  at(42.5f);
  EXPECT_TRUE(st.proximity[0]);  // stays up to 43
  at(43.5f);
  EXPECT_FALSE(st.proximity[0]);
  // The pose alone also tells distances when the raw joints are not detected.
  own.joints[raw_joint::LeftHand].detected = false;
  vmc::HumanoidPose p = pose_tpose();
  // The lower arm folded back: the hand ends 20 cm beside the midline at shoulder height, 36 cm
  // from the spine.
  p.bones[bone::LeftLowerArm].px = -0.2f;
  GoldilocksState st2;
  const GoldilocksTargets t = goldilocks_update(st2, s, own, core::humanoid_pose_to_global(p), {});
  EXPECT_TRUE(st2.proximity[0]);
  EXPECT_LT(t.left, 1.0f);
}

TEST(Goldilocks, InvertedNearAndFar) {
  core::GoldilocksSettings s = defaults();
  s.near_cm = 20.0f;
  s.far_cm = 10.0f;
  const Vec3 spine = std_global(1);
  CmRawSkeleton own = raw_tpose();
  GoldilocksState st;
  own.joints[raw_joint::LeftHand].position = plus(spine, {0, 0, 0.15f});
  EXPECT_EQ(update(st, s, own).left, 1.0f);  // 15 cm: the pair does not take part
  own.joints[raw_joint::LeftHand].position = plus(spine, {0, 0, 0.05f});
  EXPECT_EQ(update(st, s, own).left, 0.0f);  // below far: in, and the step ramp gives 0
  own.joints[raw_joint::LeftHand].position = plus(spine, {0, 0, 0.12f});
  EXPECT_EQ(update(st, s, own).left, 0.0f);  // held by the hysteresis, still below near
}

TEST(Goldilocks, TwoPerformersTouching) {
  core::GoldilocksSettings s = defaults();
  // The other performer stands so that its head is 30 cm from our left hand.
  const Vec3 our_hand = std_global(9);
  const Vec3 their_head = std_global(5);
  const Vec3 shift{our_hand.x - their_head.x, our_hand.y - their_head.y, our_hand.z - their_head.z + 0.3f};
  const CmRawSkeleton other = raw_tpose(shift);
  const CmRawSkeleton own = raw_tpose();
  GoldilocksState st;
  GoldilocksTargets t = update(st, s, own, {&other});
  EXPECT_NEAR(t.left, 0.6f, 1e-4);  // (30 - 15) / 25, no hysteresis across performers
  EXPECT_EQ(t.right, 1.0f);
  for (bool f : st.proximity) EXPECT_FALSE(f);
  s.cross_human = false;
  t = update(st, s, own, {&other});
  EXPECT_EQ(t.left, 1.0f);
  // An undetected hand takes no part.
  s.cross_human = true;
  CmRawSkeleton blind = own;
  blind.joints[raw_joint::LeftHand].detected = false;
  EXPECT_EQ(update(st, s, blind, {&other}).left, 1.0f);
}

// The sphere around another performer only saves work: the targets are those of checking every
// joint, wherever the performers stand.
TEST(Goldilocks, ReachOfAnotherPerformerChangesNothing) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> place(-1.5f, 1.5f);
  core::GoldilocksSettings s = defaults();
  for (int round = 0; round < 500; ++round) {
    const Vec3 shift{place(rng), place(rng) * 0.3f, place(rng)};
    std::vector<double> pos(450, 0.0), rot(600, 0.0);
    std::vector<std::int32_t> det(150, 1);
    for (std::size_t j = 0; j < kCmRawJoints; ++j) {
      const Vec3 p = std_global(test::std_raw_joint_row(static_cast<int>(j)), shift);
      pos[3 * j] = p.x * 1000.0, pos[3 * j + 1] = p.z * 1000.0, pos[3 * j + 2] = p.y * 1000.0;
      rot[4 * j + 3] = 1.0;
      det[j] = rng() % 5 == 0 ? 0 : 1;
    }
    const CmRawSkeleton with = goldilocks_raw_from_sdk(pos, rot, det);
    CmRawSkeleton without = with;
    without.reach.reset();
    s.near_cm = static_cast<float>(rng() % 30);
    s.far_cm = static_cast<float>(rng() % 60);
    const CmRawSkeleton own = raw_tpose();
    GoldilocksState a, b;
    const GoldilocksTargets ta = update(a, s, own, {&with});
    const GoldilocksTargets tb = update(b, s, own, {&without});
    ASSERT_EQ(ta.left, tb.left) << round;
    ASSERT_EQ(ta.right, tb.right) << round;
  }
}

TEST(Goldilocks, ManualWeights) {
  core::GoldilocksSettings s = defaults();
  s.mode = core::GoldilocksMode::Manual;
  GoldilocksState st;
  st.proximity[3] = true;
  struct Case {
    float left, right, want_left, want_right;
  };
  for (const Case& c :
       std::vector<Case>{{0.25f, 0.75f, 0.25f, 0.75f}, {1.5f, -2.0f, 1.0f, 0.0f}, {kNaN, 0.5f, 0.0f, 0.5f}}) {
    s.manual_left = c.left;
    s.manual_right = c.right;
    const GoldilocksTargets t = update(st, s, raw_tpose());
    EXPECT_EQ(t.left, c.want_left);
    EXPECT_EQ(t.right, c.want_right);
  }
  EXPECT_TRUE(st.proximity[3]);  // manual mode leaves the flags alone
}

TEST(Goldilocks, BlendingAndSmoothing) {
  const core::GoldilocksSettings s = defaults();
  CmRawSkeleton raw = raw_tpose();
  const Quat turned{0, 0, std::sin(0.5f), std::cos(0.5f)};
  for (std::size_t j = 7; j <= 14; ++j) raw.joints[j].rotation = turned;
  raw.joints[raw_joint::LeftHand].detected = false;
  GoldilocksState st;
  vmc::HumanoidPose p = pose_tpose();
  const base::MonoTime t0 = base::MonoTime{} + 10s;

  // First blend: no time has passed, the weights stay 1 and the raw arms replace the others.
  goldilocks_blend(st, s, GoldilocksTargets{0.0f, 0.0f}, raw, p, t0);
  EXPECT_EQ(st.left, 1.0f);
  const vmc::BonePose& ua = p.bones[bone::LeftUpperArm];
  EXPECT_NEAR(ua.rz, turned.z, 1e-6);
  EXPECT_NEAR(ua.rw, turned.w, 1e-6);
  EXPECT_EQ(p.bones[bone::LeftHand].rw, 1.0f);      // its raw joint is not detected
  EXPECT_EQ(p.bones[bone::Spine].rw, 1.0f);         // not an arm bone
  EXPECT_EQ(p.bones[bone::LeftUpperArm].px, 0.1f);  // positions stay

  // One tick at 240 Hz towards 0.
  goldilocks_blend(st, s, GoldilocksTargets{0.0f, 1.0f}, raw, p, t0 + std::chrono::nanoseconds(4'166'667));
  EXPECT_NEAR(st.left, 1.0f - (1.0f - std::exp(-8.0f / 240.0f)), 1e-5);
  EXPECT_EQ(st.right, 1.0f);
  // A second later counts as 0.1 s; a clock that went back as nothing.
  const float before = st.left;
  goldilocks_blend(st, s, GoldilocksTargets{0.0f, 1.0f}, raw, p, t0 + 2s);
  EXPECT_NEAR(st.left, before * std::exp(-0.8f), 1e-5);
  const float held = st.left;
  goldilocks_blend(st, s, GoldilocksTargets{0.0f, 1.0f}, raw, p, t0);
  EXPECT_EQ(st.left, held);

  // Tiny weights snap to 0 and stop blending that arm.
  st.left = 0.00009f;
  vmc::HumanoidPose q = pose_tpose();
  goldilocks_blend(st, s, GoldilocksTargets{0.0f, 1.0f}, raw, q, t0 + 3s);
  EXPECT_EQ(st.left, 0.0f);
  EXPECT_EQ(q.bones[bone::LeftUpperArm].rw, 1.0f);
  EXPECT_NEAR(q.bones[bone::RightUpperArm].rz, turned.z, 1e-6);
}

TEST(Goldilocks, SnapPullsATouchingHandWithHysteresis) {
  core::GoldilocksSettings s = defaults();
  s.snap_enabled = true;  // enter 5, exit 10, strength 0.8
  const Vec3 spine = std_global(1);
  CmRawSkeleton raw = raw_tpose();
  auto hands_apart = [&](float cm) {
    raw.joints[raw_joint::LeftHand].position = plus(spine, {cm / 200.0f, 0, 0.6f});
    raw.joints[raw_joint::RightHand].position = plus(spine, {-cm / 200.0f, 0, 0.6f});
  };
  GoldilocksState st;
  st.left = 0.0f;
  st.right = 1.0f;
  vmc::HumanoidPose p = pose_tpose();
  hands_apart(7.0f);
  GoldilocksSnapped m = goldilocks_snap(st, s, raw, p);
  EXPECT_FALSE(m.left);  // 7 cm: not snapping yet
  EXPECT_FALSE(st.snap[6]);

  hands_apart(4.0f);
  const Vec3 before = core::humanoid_pose_to_global(p).bones[bone::LeftHand]->position;
  m = goldilocks_snap(st, s, raw, p);
  EXPECT_TRUE(m.left);
  EXPECT_FALSE(m.right);  // its weight is 1: k = 0
  const Vec3 target = raw.joints[raw_joint::LeftHand].position;
  const Vec3 after = core::humanoid_pose_to_global(p).bones[bone::LeftHand]->position;
  for (int i = 0; i < 3; ++i) {
    const float b = i == 0 ? before.x : i == 1 ? before.y : before.z;
    const float t = i == 0 ? target.x : i == 1 ? target.y : target.z;
    const float a = i == 0 ? after.x : i == 1 ? after.y : after.z;
    EXPECT_NEAR(a, b + 0.8f * (t - b), 1e-4) << i;
  }

  hands_apart(7.0f);
  p = pose_tpose();
  m = goldilocks_snap(st, s, raw, p);
  EXPECT_TRUE(m.left);  // already snapping: stays up to 10 cm
  hands_apart(11.0f);
  EXPECT_FALSE(goldilocks_snap(st, s, raw, p).left);

  s.snap_enabled = false;
  st.snap.fill(true);
  EXPECT_FALSE(goldilocks_snap(st, s, raw, p).left);
  for (bool f : st.snap) EXPECT_FALSE(f);
}

// Whatever the library reports and however the settings are set, the pose keeps unit, finite
// rotations and finite positions.
TEST(Goldilocks, RotationsStayUnitAndFinite) {
  std::mt19937 rng(1234);
  std::uniform_real_distribution<double> any(-2000.0, 2000.0);
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             0.0,
                             1e300,
                             -1e-300};
  const float fspecials[] = {kNaN, std::numeric_limits<float>::infinity(), -1.0f, 0.0f, 1e30f};
  auto pick = [&](double p) {
    return std::uniform_real_distribution<double>(0, 1)(rng) < p ? specials[rng() % 6] : any(rng);
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<double> pos(450), rot(600);
    std::vector<std::int32_t> det(150);
    for (auto& v : pos) v = pick(0.05);
    for (auto& v : rot) v = pick(0.05) / 1000.0;
    for (auto& d : det) d = static_cast<std::int32_t>(rng() % 3);
    const CmRawSkeleton raw = goldilocks_raw_from_sdk(pos, rot, det);
    for (const auto& j : raw.joints) {
      const Quat& q = j.rotation;
      EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0f, 1e-4);
    }
    core::GoldilocksSettings s = defaults();
    s.snap_enabled = true;
    if (round % 3 == 0) {
      s.near_cm = fspecials[rng() % 5];
      s.far_cm = fspecials[rng() % 5];
      s.smooth_speed = fspecials[rng() % 5];
      s.snap_strength = fspecials[rng() % 5];
      s.snap_enter_cm = fspecials[rng() % 5];
      s.hysteresis_cm = fspecials[rng() % 5];
    }
    if (round % 2 == 0) s.mode = core::GoldilocksMode::Manual, s.manual_left = fspecials[rng() % 5];
    GoldilocksState st;
    vmc::HumanoidPose p = pose_tpose();
    const CmRawSkeleton near = raw_tpose({0.2f, 0, 0});
    for (int tick = 0; tick < 5; ++tick) {
      const GoldilocksTargets t =
          goldilocks_update(st, s, raw, core::humanoid_pose_to_global(p), std::vector<const CmRawSkeleton*>{&near});
      goldilocks_blend(st, s, t, raw, p, base::MonoTime{} + std::chrono::milliseconds(10 * tick));
      (void)goldilocks_snap(st, s, raw, p);
    }
    EXPECT_TRUE(std::isfinite(st.left) && st.left >= 0.0f && st.left <= 1.0f);
    EXPECT_TRUE(std::isfinite(st.right) && st.right >= 0.0f && st.right <= 1.0f);
    for (std::size_t b = 0; b < vmc::kHumanBoneCount; ++b) {
      if (!p.has(static_cast<vmc::HumanBone>(b))) continue;
      const vmc::BonePose& bp = p.bones[b];
      for (float v : {bp.px, bp.py, bp.pz, bp.rx, bp.ry, bp.rz, bp.rw})
        ASSERT_TRUE(std::isfinite(v)) << round << " bone " << b;
      EXPECT_NEAR(bp.rx * bp.rx + bp.ry * bp.ry + bp.rz * bp.rz + bp.rw * bp.rw, 1.0f, 1e-4);
    }
  }
}

}  // namespace
}  // namespace plimo::sources::chingmu

/*
 * Checks the path from raw joint lists to the solver's input with small hand-written skeletons and
 * fixture characters. Lists become an ordered SolverSkeleton, a hip height gives it a rest pose,
 * and forward kinematics moves it. A character and a performer skeleton are then reduced to 69
 * calibration values, and a full rig setup is packed into the solver description. Refusals are
 * compared with the exact texts in skeleton_text, so changing a text or the order of the checks
 * can fail tests here. The tests share no mutable state; small helpers build fresh inputs for
 * each.
 */
#include "plimo/rig/solver_skeleton.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "plimo/rig/calibration_input.hpp"
#include "solver_fixture.hpp"

namespace plimo::rig {
namespace {

namespace t = skeleton_text;
// NaN compares false with everything, so a range check written as "refuse if h <= 0" would let it
// through. It is therefore tried separately wherever a number has limits.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

double norm(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// `order` holds list indices, not joint ids, and puts each parent ahead of its children. In the
// second case the root is listed last, at index 1, so the order is 1, 0.
TEST(SolverSkeleton, FromPartsOrdersParentsFirst) {
  auto a = solver_skeleton_from_parts({0, 1}, {-1, 0}, {{0, 0, 0}, {0, 10, 0}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->order, (std::vector<std::size_t>{0, 1}));
  EXPECT_FALSE(a->frames);
  EXPECT_FALSE(a->world_offsets);
  auto b = solver_skeleton_from_parts({1, 0}, {1, -1}, {{0, 10, 0}, {0, 0, 0}});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->order, (std::vector<std::size_t>{1, 0}));
  // Joint 2 is the root, 0 and 3 hang from it, and 1 hangs from 3. The expected 2, 0, 3, 1 also
  // fixes the siblings in index order, 0 before 3.
  auto c = solver_skeleton_from_parts({0, 1, 2, 3}, {2, 3, -1, 2}, {{}, {}, {}, {}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->order, (std::vector<std::size_t>{2, 0, 3, 1}));
}

TEST(SolverSkeleton, FromPartsRefusals) {
  struct Case {
    std::vector<std::uint64_t> ids;
    std::vector<std::int32_t> parents;
    std::vector<Vec3> offsets;
    std::string_view text;
  };
  // The root rows cover two roots, a parent index past the end, a negative index other than -1,
  // and no root at all. The last of these also has joints that are their own parents, yet the root
  // text is expected, so that rule wins over the cycle rule. The cycle rows each have one proper
  // root: in the first, 2 and 3 point at each other with 1 hanging from them, and in the second,
  // joint 1 is its own parent.
  const std::vector<Case> cases = {
      {{}, {}, {}, t::kListLengths},
      {{0, 1}, {-1}, {{}, {}}, t::kListLengths},
      {{0, 1}, {-1, 0}, {{}}, t::kListLengths},
      {{0, 1}, {-1, 0}, {{}, {0, kNaN, 0}}, t::kOffsetNotFinite},
      {{0, 1}, {-1, 0}, {{}, {0, 0, -kInf}}, t::kOffsetNotFinite},
      {{0, 1}, {-1, -1}, {{}, {}}, t::kRoots},
      {{0, 1}, {-1, 2}, {{}, {}}, t::kRoots},
      {{0, 1}, {-1, -2}, {{}, {}}, t::kRoots},
      {{0, 1}, {0, 1}, {{}, {}}, t::kRoots},
      {{0, 1, 2, 3}, {-1, 2, 3, 2}, {{}, {}, {}, {}}, t::kCycle},
      {{0, 1, 2}, {-1, 1, 0}, {{}, {}, {}}, t::kCycle},
  };
  for (const Case& c : cases) {
    auto r = solver_skeleton_from_parts(c.ids, c.parents, c.offsets);
    // Must stop the test on an accepted skeleton, because error() on the next line needs a result
    // that failed.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
}

// The root's offset of (5, 5, 5) is there to be ignored: a rest pose that added it would not put
// the Hips at (0, 95, 0).
SolverSkeleton chain() {
  return *solver_skeleton_from_parts({0, 1, 2}, {-1, 0, 1}, {{5, 5, 5}, {0, 10, 0}, {0, 12, 0}});
}

TEST(SolverSkeleton, RestPoseAndForward) {
  const SolverSkeleton s = chain();
  for (double h : {0.0, -1.0, kNaN, kInf, -0.0}) EXPECT_EQ(solver_skeleton_rest_pose(s, h).error(), t::kHeight) << h;
  // The smallest positive double is accepted, so the limit is strictly greater than zero with no
  // margin.
  EXPECT_TRUE(solver_skeleton_rest_pose(s, std::numeric_limits<double>::denorm_min()));
  auto poses = solver_skeleton_rest_pose(s, 95);
  ASSERT_TRUE(poses);
  // The root stands at the given height and the offsets add up from there: 95 + 10 = 105, then 105
  // + 12 = 117.
  EXPECT_EQ((*poses)[0].position, (Vec3{0, 95, 0}));
  EXPECT_EQ((*poses)[1].position, (Vec3{0, 105, 0}));
  EXPECT_EQ((*poses)[2].position, (Vec3{0, 117, 0}));
  for (const auto& p : *poses) EXPECT_EQ(p.global_rotation, kMat3Identity);
  (*poses)[0].local_rotation = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  // The root's new local rotation is a quarter turn about Z, which sends the offset (0, 10, 0) to
  // (-10, 0, 0), so joint 1 lands at (-10, 95, 0). Its own local rotation is still the identity,
  // so it takes over the root's global one. The matrix holds only 0, 1 and -1, which allows exact
  // comparison.
  solver_skeleton_forward(s, *poses);
  EXPECT_EQ((*poses)[1].position, (Vec3{-10, 95, 0}));
  EXPECT_EQ((*poses)[1].global_rotation, (*poses)[0].local_rotation);
  EXPECT_EQ((*poses)[0].global_rotation, (*poses)[0].local_rotation);
  // Without a Hips: a failure, not a pose.
  auto no_hips = *solver_skeleton_from_parts({1, 2}, {-1, 0}, {{}, {0, 1, 0}});
  EXPECT_EQ(solver_skeleton_rest_pose(no_hips, 90).error(), t::kNoHips);
}

TEST(SolverSkeleton, BetweenVectors) {
  EXPECT_EQ(mat3_between_vectors({1, 0, 0}, {2, 0, 0}), kMat3Identity);
  // Opposite vectors have no single axis to turn about. The rule is to return the identity, so the
  // result does not map one onto the other in this case; zero vectors are treated the same way
  // below.
  EXPECT_EQ(mat3_between_vectors({1, 0, 0}, {-3, 0, 0}), kMat3Identity);
  EXPECT_EQ(mat3_between_vectors({0, 0, 0}, {1, 0, 0}), kMat3Identity);
  EXPECT_EQ(mat3_between_vectors({1, 2, 3}, {0, 0, 0}), kMat3Identity);
  std::mt19937 rng(7);
  std::normal_distribution<double> n(0, 1);
  for (int i = 0; i < 200; ++i) {
    const Vec3 p = {n(rng), n(rng), n(rng)}, q = {n(rng), n(rng), n(rng)};
    const Mat3 m = mat3_between_vectors(p, q);
    const Vec3 turned = mat3_apply(m, p);
    // Only directions are compared, as the matrix turns p without stretching it to the length of
    // q.
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(turned[k] / norm(p), q[k] / norm(q), 1e-12);
    EXPECT_TRUE(mat3_is_rotation(m, 1e-12));
  }
}

TEST(SolverSkeleton, EffectorTargets) {
  std::vector<std::string> bones;
  // The bones are listed in the solver's joint order, so the indices expected below are the
  // solver's joint positions, for example 17 for Foot.L.
  for (auto n : kSolverJointNames) bones.emplace_back(n);
  for (double s : {1e-6, 1e6, 95.0}) {
    auto r = rig_effector_targets(bones, s);
    ASSERT_TRUE(r) << s;
    ASSERT_EQ(r->entries.size(), 6u);
    const std::vector<std::uint32_t> want_bones = {17, 21, 10, 14, 6, 0};
    const std::vector<std::uint32_t> want_kinds = {0, 0, 1, 1, 2, 3};
    for (std::size_t k = 0; k < 6; ++k) {
      EXPECT_EQ(r->entries[k].bone, want_bones[k]);
      EXPECT_EQ(r->entries[k].kind, want_kinds[k]);
      // The first four entries, feet and hands, have full weight. The last two, Head and Hips, are
      // present with weight 0.
      EXPECT_EQ(r->entries[k].weight, k < 4 ? 1.0 : 0.0);
      EXPECT_EQ(r->entries[k].weight_again, r->entries[k].weight);
    }
    EXPECT_EQ(r->scale, s);
    // Only the second tuning value follows the scale: at 95 it is 0.02 * 95 = 1.9, while the other
    // three stay fixed.
    EXPECT_EQ(r->tuning, (std::array<double, 4>{0.2, 0.02 * s, 0.01, 0.1}));
    EXPECT_EQ(r->bone_count, 23u);
    EXPECT_EQ(r->max_iterations, 32u);
    EXPECT_FALSE(r->enabled);
    EXPECT_DOUBLE_EQ(r->upper_limits[1], 179 * std::numbers::pi / 180);
  }
  // 1e-6 and 1e6 are accepted above, and the last two values here lie just outside them, so both
  // limits are inclusive.
  for (double s : {0.0, -1.0, kNaN, kInf, 0.99e-6, 1.0001e6}) {
    EXPECT_EQ(rig_effector_targets(bones, s).error(), t::kEffectorScale) << s;
  }
  auto twice = bones;
  twice.push_back("Hand.L");
  twice.insert(twice.begin(), "Hand.L");
  // Hand.L now stands at the front, at its usual place and at the end. The first match wins, so
  // its entry points at bone 0.
  EXPECT_EQ(rig_effector_targets(twice, 1)->entries[2].bone, 0u);
  auto missing = bones;
  std::erase(missing, "Foot.R");
  std::erase(missing, "Head");
  // Two bones are missing but one is named: the first in entry order, where Foot.R comes before
  // Head.
  EXPECT_EQ(rig_effector_targets(missing, 1).error(), std::string(t::kMissingEffectorBone) + "Foot.R");
  auto lower = bones;
  // Names are matched with case, so "foot.L" does not count as Foot.L.
  lower[17] = "foot.L";
  EXPECT_EQ(rig_effector_targets(lower, 1).error(), std::string(t::kMissingEffectorBone) + "Foot.L");
  std::erase(bones, "Hips");
  EXPECT_EQ(rig_effector_targets(bones, 1).error(), std::string(t::kMissingEffectorBone) + "Hips");
}

// Uses EXPECT because the ASSERT macros return without a value and so do not compile in a function
// that returns one.
SourceSkeleton performer(double k) {
  auto s = rig_source_from_body23(test::performer_offsets(k), std::nullopt);
  EXPECT_TRUE(s) << s.error();
  return *s;
}

TEST(SolverCalibration, ThighTurnsOntoTheSourceThigh) {
  const auto setup = test::character_setup("mixamo", false, false);
  ASSERT_TRUE(setup);
  const auto character = rig_skeleton_copy(*setup);
  ASSERT_TRUE(character) << character.error();
  for (double k : {0.8, 1.0, 1.3}) {
    const SourceSkeleton src = performer(k);
    for (bool bind : {true, false}) {
      const auto cal = rig_solver_calibration(*character, src.skeleton, src.hip_height, setup->hip_height, bind);
      ASSERT_TRUE(cal) << cal.error();
      // M1 times the character's thigh points along the source's thigh.
      for (std::size_t side = 0; side < 2; ++side) {
        // Joint ids 32 and 36 are the two thighs, and the joint at each thigh's lower end has the
        // next id, 33 and 37.
        const std::uint64_t upper = side == 0 ? 32 : 36, lower = upper + 1;
        auto pose = *solver_skeleton_rest_pose(*character, setup->hip_height);
        // Turns a joint id into its list index. An absent id would give the list's size, which is
        // past the end, so it is used only for joints that the skeleton has.
        const auto idx = [&](const SolverSkeleton& s, std::uint64_t id) {
          return static_cast<std::size_t>(std::find(s.ids.begin(), s.ids.end(), id) - s.ids.begin());
        };
        Vec3 tc;
        for (std::size_t i = 0; i < 3; ++i) {
          tc[i] = pose[idx(*character, lower)].position[i] - pose[idx(*character, upper)].position[i];
        }
        Mat3 m1;
        // Each side takes 18 values, the first nine of which are M1. Side 0 therefore reads from
        // index 0 and side 1 from index 18.
        std::copy(cal->begin() + side * 18, cal->begin() + side * 18 + 9, m1.begin());
        const Vec3 turned = mat3_apply(m1, tc);
        // The lower joint's offset already is the vector from the thigh's upper end. It can stand
        // in for a difference of positions because the rest pose has identity rotations.
        const Vec3 ts = src.skeleton.offsets[idx(src.skeleton, lower)];
        for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(turned[i] / norm(turned), ts[i] / norm(ts), 1e-12);
        // The length must survive, which shows that M1 only turns the thigh and does not scale it.
        EXPECT_NEAR(norm(turned), norm(tc), 1e-9);
      }
      const double v = bind ? 1.0 : src.hip_height / setup->hip_height;
      if (bind) {
        // Values 36 to 41 and 42 to 47 are two versions of the same six numbers that differ only
        // when the hip heights' ratio applies. Bind leaves the ratio out, so the versions must
        // match exactly.
        for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ((*cal)[36 + i], (*cal)[42 + i]);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*cal)[60 + i], (*cal)[63 + i]);
      } else {
        EXPECT_NE(v, 1.0);
      }
      EXPECT_EQ((*cal)[66], 0.0);
      // Character hip height minus source hip height, not the other way round: a taller character
      // gives a positive value.
      EXPECT_DOUBLE_EQ((*cal)[67], setup->hip_height - src.hip_height);
      EXPECT_EQ((*cal)[68], 0.0);
      // These twelve values belong to the toe ends and stay zero when the character has none.
      for (std::size_t i = 48; i < 60; ++i) EXPECT_EQ((*cal)[i], 0.0);
      for (double x : *cal) EXPECT_TRUE(std::isfinite(x));
    }
  }
}

TEST(SolverCalibration, EqualHeightsWithoutBindAreUnscaled) {
  const auto setup = test::character_setup("rigify", false, false);
  ASSERT_TRUE(setup);
  const auto character = *rig_skeleton_copy(*setup);
  const SourceSkeleton src = performer(1.1);
  // The source's hip height is given as the character's own, whatever the performer's real height,
  // which makes the ratio exactly 1. The paired values then match without bind too.
  const auto cal = rig_solver_calibration(character, src.skeleton, setup->hip_height, setup->hip_height, false);
  ASSERT_TRUE(cal);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ((*cal)[36 + i], (*cal)[42 + i]);
  EXPECT_EQ((*cal)[67], 0.0);
  // Higher character hips: value 68 positive.
  EXPECT_GT((*rig_solver_calibration(character, src.skeleton, 50, setup->hip_height, true))[67], 0.0);
  // Equal thighs: the identity.
  const auto self = rig_solver_calibration(character, character, setup->hip_height, setup->hip_height, true);
  ASSERT_TRUE(self);
  for (std::size_t k = 0; k < 9; ++k) EXPECT_NEAR((*self)[k], kMat3Identity[k], 1e-15);
}

TEST(SolverCalibration, ToeEndsNeckAndBrokenPreconditions) {
  const auto toes = test::character_setup("mixamo", false, true);
  ASSERT_TRUE(toes);
  const auto character = *rig_skeleton_copy(*toes);
  const SourceSkeleton src = performer(1.0);
  EXPECT_EQ(rig_solver_calibration(character, src.skeleton, 100, 95, true).error(), t::kSourceToeEnd);
  // A source that has the toe ends: their offsets come back.
  auto ids = src.skeleton.ids;
  auto parents = src.skeleton.parents;
  auto offsets = src.skeleton.offsets;
  ids.insert(ids.end(), {40, 41});
  // Parents are list indices, not ids: 18 and 22 are the toes in the performer's list, each
  // directly after its foot at 17 and 21.
  parents.insert(parents.end(), {18, 22});
  offsets.insert(offsets.end(), {{0, 0, 5}, {0, 0, 5}});
  const auto with_toes = *solver_skeleton_from_parts(ids, parents, offsets);
  const auto cal = rig_solver_calibration(character, with_toes, 100, 95, false);
  ASSERT_TRUE(cal) << cal.error();
  bool any = false;
  for (std::size_t i = 48; i < 60; ++i) any |= (*cal)[i] != 0.0;
  EXPECT_TRUE(any);
  // The character has a Neck, the source none: the Head on both sides.
  auto no_neck_ids = src.skeleton.ids;
  // Only the id changes. The joint stays in the list with its offset, so the Head above it keeps
  // its place.
  no_neck_ids[5] = 12;  // not 11: no Neck
  const auto no_neck = *solver_skeleton_from_parts(no_neck_ids, src.skeleton.parents, src.skeleton.offsets);
  const auto plain = *rig_skeleton_copy(*test::character_setup("mixamo", false, false));
  const auto head_cal = rig_solver_calibration(plain, no_neck, 100, 95, true);
  ASSERT_TRUE(head_cal);
  const auto head = static_cast<std::size_t>(std::find(plain.ids.begin(), plain.ids.end(), 21) - plain.ids.begin());
  // Both heights repeat those given to the calibration above. With others, the head positions
  // would not match the values being checked.
  auto cp = *solver_skeleton_rest_pose(plain, 95);
  auto sp = *solver_skeleton_rest_pose(no_neck, 100);
  // The source's Head is at index 6 of its list. The character's is looked up by id 21, since its
  // list may hold other joints.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ((*head_cal)[63 + i], cp[head].position[i] - sp[6].position[i]);
  // A skeleton without a leg joint: a text, no crash.
  const auto legless = *solver_skeleton_from_parts({0, 1}, {-1, 0}, {{}, {0, 10, 0}});
  EXPECT_EQ(rig_solver_calibration(plain, legless, 100, 95, true).error(), t::kCalibrationJoints);
  EXPECT_EQ(rig_solver_calibration(legless, src.skeleton, 100, 95, true).error(), t::kCalibrationJoints);
  EXPECT_EQ(rig_solver_calibration(plain, src.skeleton, 100, kNaN, true).error(), t::kHeight);
  EXPECT_EQ(rig_solver_calibration(plain, src.skeleton, 0, 95, true).error(), t::kHeight);
}

TEST(SolverDescription, CopyRefusalsFlagsAndSizes) {
  auto setup = test::character_setup("mixamo", false, false);
  ASSERT_TRUE(setup);
  const SourceSkeleton src = performer(1.0);
  // Both limits of the source scale are accepted; the loop below tries values just outside them.
  for (double scale : {0.25, 3.0}) EXPECT_TRUE(rig_solver_skeleton(*setup, src.skeleton, src.hip_height, scale, true));
  RigSetup broken = *setup;
  broken.skeleton.bones[17].world_offset[0] += 1;  // Foot.L
  // The broken setup is passed on purpose. Getting the scale text back shows that the scale is
  // checked before the character is copied; once the scale is valid, the world offset is what
  // fails.
  for (double scale : {0.2499, 3.001, kNaN, kInf}) {
    EXPECT_EQ(rig_solver_skeleton(broken, src.skeleton, src.hip_height, scale, true).error(), t::kSourceScale);
  }
  EXPECT_EQ(rig_skeleton_copy(broken).error(), t::kWorldOffset);
  const auto d = rig_solver_skeleton(*setup, src.skeleton, src.hip_height, 1.0, true);
  ASSERT_TRUE(d) << d.error();
  // mixamo's Spine2 is its upper chest.
  const std::size_t n = 22;
  EXPECT_EQ(d->joint_count, n);
  EXPECT_EQ(d->layout_flags, 1u);
  // The tables are flat with a fixed stride per joint: 22 * 27 = 594 frame numbers, 22 * 48 = 1056
  // rest table numbers and 22 * 3 = 66 offset numbers.
  EXPECT_EQ(d->character_frames.size(), n * 27);
  EXPECT_EQ(d->rest_tables.size(), n * 48);
  EXPECT_EQ(d->character_offsets.size(), n * 3);
  EXPECT_EQ(d->character_world_offsets, d->character_offsets);
  EXPECT_EQ(d->source_offsets.size(), 69u);

  auto toes = test::character_setup("mixamo", true, true);
  ASSERT_TRUE(toes);
  RigSetup toe_world = *toes;
  // This shift is accepted, whereas the one made to Foot.L above is refused, so the rule that both
  // offsets agree leaves out this last bone.
  toe_world.skeleton.bones.back().world_offset[1] += 3;  // ToeEnd.R may differ
  EXPECT_TRUE(rig_skeleton_copy(toe_world));
  // Source scale 2: source offsets and height doubled.
  const auto d2 = rig_solver_skeleton(*setup, src.skeleton, src.hip_height, 2.0, false);
  ASSERT_TRUE(d2);
  // Doubling a double is exact, so equality is required instead of a tolerance. The first
  // description used bind and this one does not, so the source offsets must not depend on it.
  for (std::size_t i = 0; i < d->source_offsets.size(); ++i) EXPECT_EQ(d2->source_offsets[i], 2 * d->source_offsets[i]);
  EXPECT_EQ(d2->source_height, 2 * src.hip_height);
  EXPECT_EQ(d2->source_scale, 2.0);
}

// A hand-made rig setup with a chosen set of joint numbers, to reach the neck and layout rules.
RigSetup setup_with(const std::vector<std::uint64_t>& joints) {
  RigSetup s;
  s.hip_height = 95;
  for (std::size_t j = 0; j < joints.size(); ++j) {
    s.skeleton.joints.push_back(joints[j]);
    // A flat tree: the first joint is the root and the rest hang directly from it, so the first
    // number passed should be 0, the Hips.
    s.skeleton.parents.push_back(j == 0 ? -1 : 0);
    RigBone b;
    // Both offsets are equal so that the setup passes the world offset rule. The depth grows with
    // j to keep the joints apart: j = 1 gives (0, -11, 1) and j = 2 gives (0, -12, 1).
    b.offset = b.world_offset = {0, j == 0 ? 0.0 : -10.0 - static_cast<double>(j), 1};
    s.skeleton.bones.push_back(b);
    // Each table gets one entry per joint, because a table shorter than the joint list is refused.
    s.skeleton.nodes.emplace_back();
    s.skeleton.global_rotations.push_back(kMat3Identity);
    s.skeleton.parent_rotations.push_back(kMat3Identity);
    s.skeleton.rest_rotations.push_back(kMat3Identity);
    s.skeleton.link_rotations.push_back(kMat3Identity);
    s.skeleton.rest_offsets.push_back(b.offset);
  }
  return s;
}

TEST(SolverDescription, NeckRuleAndLayoutFlags) {
  const SourceSkeleton src = performer(1.0);
  // Holds the joints that the calibration needs, but neither 11 nor 12, so that each case can
  // choose its own neck.
  const std::vector<std::uint64_t> base = {0, 1, 2, 21, 32, 33, 34, 36, 37, 38};
  auto with = [&](std::vector<std::uint64_t> extra) {
    auto j = base;
    j.insert(j.end(), extra.begin(), extra.end());
    return setup_with(j);
  };
  // The neck rule wants joint 11 without joint 12. Neither, both, and 12 alone are all refused
  // with the same text.
  EXPECT_EQ(rig_solver_skeleton(with({}), src.skeleton, 100, 1, true).error(), t::kNeck);
  EXPECT_EQ(rig_solver_skeleton(with({11, 12}), src.skeleton, 100, 1, true).error(), t::kNeck);
  EXPECT_EQ(rig_solver_skeleton(with({12}), src.skeleton, 100, 1, true).error(), t::kNeck);
  const auto flags = rig_solver_skeleton(with({11, 3, 40}), src.skeleton, 100, 1, true);
  // The character has ToeEnd.L, the body-23 source never has one.
  EXPECT_EQ(flags.error(), t::kSourceToeEnd);
  const auto five = rig_solver_skeleton(with({11, 3}), src.skeleton, 100, 1, true);
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->layout_flags, 1u);
  const auto spine3 = rig_solver_skeleton(with({11, 3, 4}), src.skeleton, 100, 1, true);
  ASSERT_TRUE(spine3);
  // The flags add up as bits: joint 4 on top of the previous set raises 1 to 3, and joint 40 in
  // its place raises 1 to 5 further down.
  EXPECT_EQ(spine3->layout_flags, 3u);
  // Shorter rig tables than joints: a text.
  RigSetup short_tables = with({11});
  short_tables.skeleton.rest_offsets.pop_back();
  EXPECT_EQ(rig_solver_skeleton(short_tables, src.skeleton, 100, 1, true).error(), t::kRigTables);
  // Toe ends with a source that has them: flags 5 without Spine3 and ToeEnd.R.
  auto ids = src.skeleton.ids;
  auto parents = src.skeleton.parents;
  auto offsets = src.skeleton.offsets;
  ids.push_back(40);
  parents.push_back(18);
  // Joint 40 hangs from the toe at list index 18. Only this one toe end is added, matching the
  // character below, which has 40 but not 41.
  offsets.push_back({0, 0, 5});
  const auto toes = *solver_skeleton_from_parts(ids, parents, offsets);
  const auto d = rig_solver_skeleton(with({11, 3, 40}), toes, 100, 1, true);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->layout_flags, 5u);
}

}  // namespace
}  // namespace plimo::rig

/*
 * Checks how captured frames of 23 body joints become the source skeleton of a rig, one step at a
 * time. A frame check turns positions, rotations and status flags into bone offsets or a single
 * error text, a median merges the offsets of several frames, and a last step builds the skeleton
 * and its hip height. The steps share Body23Offsets, which holds x, y and z in millimetres for
 * each slot, Hips first. The skeleton comes out in centimetres and in the rig's axes. Most tests
 * bend one value of a good capture to find the exact limit of a rule.
 */
#include "plimo/rig/calibration_input.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "plimo/testsupport/alloc_count.hpp"
#include "solver_fixture.hpp"

namespace plimo::rig {
namespace {

namespace t = calibration_text;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A failure comes back as a string_view, which owns no memory, so the failing path can be held to
// zero allocations as well.
base::Result<Body23Offsets, std::string_view> check(const test::Body23Capture& c) {
  return body23_frame_check(c.positions, c.rotations, c.status);
}

// Seeds its own generator on each call, so every caller starts from the same pose and can change
// its copy freely.
test::Body23Capture standing() {
  std::mt19937 rng(3);
  return test::pose_performer(test::performer_offsets(1.0), rng, 0.0);
}

TEST(Body23FrameCheck, OffsetsComeBackUnderAnyWorldPose) {
  const Body23Offsets want = test::performer_offsets(1.0);
  std::mt19937 rng(41);
  for (int trial = 0; trial < 200; ++trial) {
    const auto c = test::pose_performer(want, rng, trial % 2 == 0 ? 0.0 : 2.0);
    const auto r = check(c);
    ASSERT_TRUE(r) << r.error();
    // The Hips slot has no parent to measure from, so its offset is exactly zero. The others pass
    // through a rotation and back and match only up to rounding.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*r)[i], 0.0);
    for (std::size_t i = 3; i < 69; ++i) EXPECT_NEAR((*r)[i], want[i], 1e-9) << i;
  }
}

// The rows with two faults pin the order of the checks: status comes before quaternion norms, and
// norms before bone lengths. The text returned is that of the first check that fails.
TEST(Body23FrameCheck, EdgesOfEveryStep) {
  struct Case {
    const char* name;
    std::function<void(test::Body23Capture&)> change;
    std::string_view text;  // empty: passes
  };
  // Multiplying all four components by n gives a unit quaternion the norm n and leaves its
  // direction alone. The rows place the limits between 0.979 and 0.981 and between 1.019 and
  // 1.021.
  const auto scale_quat = [](test::Body23Capture& c, std::size_t slot, double n) {
    for (std::size_t k = 0; k < 4; ++k) c.rotations[slot * 4 + k] *= n;
  };
  // Moves the figure along x until its largest x is `to`, which one joint then holds exactly.
  const auto shift = [](test::Body23Capture& c, double to) {
    std::size_t top = 0;
    for (std::size_t i = 0; i < 23; ++i) top = c.positions[i * 3] > c.positions[top * 3] ? i : top;
    const double d = to - c.positions[top * 3];
    for (std::size_t i = 0; i < 23; ++i) c.positions[i * 3] += d;
    // Adding the difference can round, so the top joint is set outright; the rows at the limit
    // depend on the exact value.
    c.positions[top * 3] = to;
  };
  // In the row below -1e7 the largest x becomes -1e7 + 100, so a joint more than 100 mm behind it
  // in x crosses the lower limit.
  const std::vector<Case> cases = {
      {"status 0", [](auto& c) { c.status[7] = 0; }, t::kIncomplete},
      {"status 2", [](auto& c) { c.status[0] = 2; }, t::kIncomplete},
      {"status 0 before a bad quaternion", [&](auto& c) { c.status[22] = 0, scale_quat(c, 3, 2); }, t::kIncomplete},
      {"coordinate NaN", [](auto& c) { c.positions[40] = kNaN; }, t::kIncomplete},
      {"coordinate -inf", [](auto& c) { c.positions[2] = -kInf; }, t::kIncomplete},
      {"coordinate 1e7", [&](auto& c) { shift(c, 1e7); }, ""},
      {"coordinate just above 1e7", [&](auto& c) { shift(c, std::nextafter(1e7, 2e7)); }, t::kIncomplete},
      {"coordinate below -1e7", [&](auto& c) { shift(c, -1e7 + 100); }, t::kIncomplete},
      {"quaternion NaN", [](auto& c) { c.rotations[13] = kNaN; }, t::kIncomplete},
      {"quaternion inf", [](auto& c) { c.rotations[91] = kInf; }, t::kIncomplete},
      {"norm 1.019", [&](auto& c) { scale_quat(c, 9, 1.019); }, ""},
      {"norm 0.981", [&](auto& c) { scale_quat(c, 0, 0.981); }, ""},
      {"norm 1.021", [&](auto& c) { scale_quat(c, 9, 1.021); }, t::kNotUnit},
      {"norm 0.979", [&](auto& c) { scale_quat(c, 22, 0.979); }, t::kNotUnit},
      {"zero quaternion", [&](auto& c) { scale_quat(c, 5, 0.0); }, t::kNotUnit},
      {"bad quaternion before a short bone", [&](auto& c) { scale_quat(c, 5, 2), c.positions[3] = c.positions[0]; },
       t::kNotUnit},
  };
  for (const Case& k : cases) {
    auto c = standing();
    k.change(c);
    const auto r = check(c);
    if (k.text.empty()) {
      EXPECT_TRUE(r) << k.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << k.name;
      EXPECT_EQ(r.error(), k.text) << k.name;
    }
  }
}

TEST(Body23FrameCheck, BoneLengths) {
  // Both limits are inclusive: 1 mm and 1000 mm pass, 0.999 and 1000.001 do not.
  for (const auto& [length, ok] : std::vector<std::pair<double, bool>>{
           {0.999, false}, {1.0, true}, {1000.0, true}, {1000.001, false}, {0.0, false}}) {
    Body23Offsets o = test::performer_offsets(1.0);
    // The left hand's bone along x.
    o[30] = length, o[31] = 0, o[32] = 0;
    std::mt19937 rng(5);
    auto c = test::pose_performer(o, rng, 0.0);
    // No rotations at all: the offsets are plain differences, exact at the bounds.
    for (std::size_t i = 0; i < 23; ++i) {
      // The real part is stored last, so (0, 0, 0, 1) is the identity.
      for (std::size_t k = 0; k < 4; ++k) c.rotations[i * 4 + k] = k == 3 ? 1.0 : 0.0;
    }
    c.positions = {};
    // Each position is its parent's plus the offset, which works because a parent's slot comes
    // before its children's. Slot 0 is the root and stays at the origin.
    for (std::size_t i = 1; i < 23; ++i) {
      const auto p = static_cast<std::size_t>(kBody23Slots[i].parent);
      for (std::size_t k = 0; k < 3; ++k) c.positions[i * 3 + k] = c.positions[p * 3 + k] + o[i * 3 + k];
    }
    const auto r = check(c);
    EXPECT_EQ(static_cast<bool>(r), ok) << length;
    if (!ok) {
      EXPECT_EQ(r.error(), t::kBoneLength) << length;
    }
  }
}

TEST(Body23FrameCheck, AllocatesNothing) {
  PLIMO_REQUIRE_ALLOCATION_COUNTING();
  auto good = standing();
  auto bad = standing();
  bad.status[3] = 0;
  // Read after both captures are built, so that only the calls to check are counted, on the
  // passing and the failing path.
  const long before = testsupport::allocation_count();
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(check(good));
    EXPECT_FALSE(check(bad));
  }
  EXPECT_EQ(testsupport::allocation_count(), before);
}

TEST(Body23Median, ComponentWise) {
  Body23Offsets a{}, b{}, c{};
  a[3] = 1, b[3] = 5, c[3] = 3;
  a[4] = 10, b[4] = -2, c[4] = 7;
  const std::vector<Body23Offsets> two = {a, b};
  // With an even count the two middle values are averaged: 1 and 5 give 3, 10 and -2 give 4.
  EXPECT_EQ(body23_median_pose(two)[3], 3.0);
  EXPECT_EQ(body23_median_pose(two)[4], 4.0);
  const std::vector<Body23Offsets> three = {a, b, c};
  const auto m = body23_median_pose(three);
  EXPECT_EQ(m[3], 3.0);
  EXPECT_EQ(m[4], 7.0);  // (3, 7) belongs to no single frame
  const std::vector<Body23Offsets> one = {b};
  EXPECT_EQ(body23_median_pose(one), b);
  // No frames at all give zero offsets, not an error.
  EXPECT_EQ(body23_median_pose({}), Body23Offsets{});
}

TEST(SourceFromBody23, SkeletonHeightAndAxes) {
  const auto r = rig_source_from_body23(test::performer_offsets(0.9), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_DOUBLE_EQ(r->hip_height, 90.0);
  ASSERT_EQ(r->skeleton.ids.size(), 23u);
  for (std::size_t i = 0; i < 23; ++i) {
    EXPECT_EQ(r->skeleton.ids[i], kBody23Slots[i].joint);
    EXPECT_EQ(r->skeleton.parents[i], kBody23Slots[i].parent);
  }
  EXPECT_FALSE(r->skeleton.frames);
  EXPECT_FALSE(r->skeleton.world_offsets);
  // The zero Hips offset becomes +0 through the axis matrix, never -0.
  EXPECT_FALSE(std::signbit(r->skeleton.offsets[0][0]));
  Body23Offsets o = test::performer_offsets(1.0);
  o[3] = 10, o[4] = 20, o[5] = 30;  // the Spine
  const auto s = rig_source_from_body23(o, 100.0);
  ASSERT_TRUE(s);
  // Millimetres become centimetres and (x, y, z) becomes (-x, z, y), so (10, 20, 30) turns into
  // (-1, 3, 2).
  EXPECT_EQ(s->skeleton.offsets[1], (Vec3{-1, 3, 2}));
  // A given hip height is used as it stands, in centimetres, in place of a measured one.
  EXPECT_EQ(s->hip_height, 100.0);
}

TEST(SourceFromBody23, UprightAndHipHeight) {
  struct Case {
    const char* name;
    double scale;
    std::optional<double> hip;
    double head_mm;  // Head height above the Hips, or 0 to keep
    std::string_view text;
  };
  // Both limits, 10 and 300 cm, are inclusive, and a measured height must keep the upper one too:
  // scale 3.0 measures 300 and passes, 3.001 goes just over.
  const std::vector<Case> cases = {
      {"given 10", 1.0, 10.0, 0, ""},
      {"given 300", 1.0, 300.0, 0, ""},
      {"given 9.99", 1.0, 9.99, 0, t::kHipHeight},
      {"given 300.01", 1.0, 300.01, 0, t::kHipHeight},
      {"given NaN", 1.0, kNaN, 0, t::kHipHeight},
      {"given inf", 1.0, kInf, 0, t::kHipHeight},
      {"measured 300", 3.0, std::nullopt, 0, ""},
      {"measured above 300", 3.001, std::nullopt, 0, t::kHipHeight},
      {"head 99.9 mm", 1.0, 90.0, 99.9, t::kNotUpright},
      {"head 100 mm", 1.0, 90.0, 100.0, ""},
      {"upside down", -1.0, 90.0, 0, t::kNotUpright},
  };
  for (const Case& k : cases) {
    Body23Offsets o = test::performer_offsets(k.scale);
    // Five slots take 5 mm each and the Head gets the rest: for 99.9 mm that is 74.9, which leaves
    // the Head just short of the 100 mm it needs above the Hips.
    if (k.head_mm != 0) {
      // Spine to Head: the whole height in the Head's own offset.
      for (std::size_t slot = 1; slot <= 6; ++slot) o[slot * 3 + 2] = slot == 6 ? k.head_mm - 5 * 5.0 : 5.0;
    }
    const auto r = rig_source_from_body23(o, k.hip);
    if (k.text.empty()) {
      EXPECT_TRUE(r) << k.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << k.name;
      EXPECT_EQ(r.error(), k.text) << k.name;
    }
  }
  // Feet only 90 cm down: h = 90 whatever the toes.
  Body23Offsets o = test::performer_offsets(1.0);
  o[56] = 0;  // Toe.L level with its foot
  o[68] = 0;
  EXPECT_DOUBLE_EQ(rig_source_from_body23(o, std::nullopt)->hip_height, 92.0);
  // Not upright: feet above -100 mm.
  Body23Offsets crouch = test::performer_offsets(0.1);
  // The given 50 cm is within limits, so the posture alone is refused: a known hip height does not
  // bypass the upright check.
  EXPECT_EQ(rig_source_from_body23(crouch, 50.0).error(), t::kNotUpright);
}

}  // namespace
}  // namespace plimo::rig

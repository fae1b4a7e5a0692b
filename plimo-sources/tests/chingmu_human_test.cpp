// The per-human work without a library: rows cut from the hierarchy, the unit of the offsets, the
// pose of one retargeted frame, the discovery items.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "chingmu_test_util.hpp"
#include "plimo/sources/chingmu/human.hpp"

namespace plimo::sources::chingmu {
namespace {

using core::Vec3;
using namespace std::chrono_literals;
namespace bone = vmc::bone;

const base::MonoTime kT0 = base::MonoTime{} + 100s;

// The standard performer's rows.
std::vector<core::SegmentRow> std_rows() {
  std::vector<core::SegmentRow> rows(150);
  for (std::size_t r = 0; r < test::kStdHuman.size(); ++r) {
    rows[r].name = test::kStdHuman[r].name;
    if (test::kStdHuman[r].parent >= 0) rows[r].parent = static_cast<std::uint32_t>(test::kStdHuman[r].parent);
  }
  return rows;
}

// Its frame: offsets in the library's millimetres and axes, identity rotations, all detected.
CmFrameBuffers std_frame(double unit = 1.0) {
  CmFrameBuffers f;
  for (std::size_t r = 0; r < test::kStdHuman.size(); ++r) {
    const Vec3 o = test::kStdHuman[r].offset;
    const double k = r == 0 ? 1000.0 : 1000.0 / unit;
    f.pos[3 * r] = o.x * k;
    f.pos[3 * r + 1] = o.z * k;
    f.pos[3 * r + 2] = o.y * k;
    f.rot[4 * r + 3] = 1.0;
    f.det[r] = 1;
  }
  return f;
}

ChingMuHuman std_human() {
  ChingMuHuman h(1, kT0);
  chingmu_skeleton_order(h, std_rows(), false);
  return h;
}

TEST(ChingMuHierarchyRows, CutOutOfTheHierarchy) {
  CmHierarchySnapshot s;
  const std::int32_t base = 300 + 150;  // human 1
  s.bones[base] = {static_cast<std::uint32_t>(-1), "Performer A:Hips"};
  s.bones[base + 1] = {static_cast<std::uint32_t>(base), "Rig|Performer A:Spine"};
  s.bones[base + 2] = {static_cast<std::uint32_t>(base + 1), ""};
  s.bones[base + 149] = {static_cast<std::uint32_t>(base + 150), "Tail"};  // parent in the next human
  s.bones[base - 1] = {static_cast<std::uint32_t>(base - 2), "Human0Last"};
  s.bones[base + 150] = {static_cast<std::uint32_t>(base + 150), "Human2First"};
  const CmHumanRows rows = hierarchy_human_rows(s, 1);
  ASSERT_EQ(rows.rows.size(), 150u);
  EXPECT_EQ(rows.name, "Performer A");
  EXPECT_EQ(rows.named, 3);
  EXPECT_EQ(hierarchy_named_count(s, 1), 3);
  EXPECT_EQ(rows.rows[0], (core::SegmentRow{std::nullopt, "Hips"}));
  EXPECT_EQ(rows.rows[1], (core::SegmentRow{0, "Spine"}));
  EXPECT_EQ(rows.rows[2], (core::SegmentRow{1, ""}));
  EXPECT_EQ(rows.rows[149], (core::SegmentRow{std::nullopt, "Tail"}));
  EXPECT_EQ(rows.rows[3], core::SegmentRow{});
  EXPECT_EQ(hierarchy_human_name(s, 1), "Performer A");
  EXPECT_EQ(hierarchy_human_name(s, 2), "Human2First");  // no ':' : the whole name
  // Ids whose segments would lie beyond the 32-bit range have none.
  EXPECT_EQ(hierarchy_named_count(s, 4000000000u), 0);
  EXPECT_EQ(hierarchy_human_rows(s, 4000000000u).named, 0);
}

TEST(ChingMuUnitScale, FromTheLimbLengths) {
  struct Case {
    const char* name;
    double middle;  // lengths of the reference segments are middle, middle ± a little
    int usable;     // how many of the eight are detected
    double want;
    bool known;
  };
  const std::vector<Case> cases = {
      {"millimetres", 400.0, 8, 1.0, true},  {"centimetres", 40.0, 8, 10.0, true},
      {"metres", 0.4, 8, 1000.0, true},      {"tiny, clamped", 0.001, 8, 10000.0, true},
      {"huge", 400000.0, 8, 0.001, true},    {"three usable", 0.4, 3, 1.0, false},
      {"four usable", 0.4, 4, 1000.0, true}, {"zero", 0.0, 8, 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChingMuHuman h = std_human();
    CmFrameBuffers f = std_frame();
    const vmc::HumanBone refs[] = {bone::LeftLowerArm, bone::LeftHand, bone::RightLowerArm, bone::RightHand,
                                   bone::LeftLowerLeg, bone::LeftFoot, bone::RightLowerLeg, bone::RightFoot};
    for (int i = 0; i < 8; ++i) {
      const std::uint32_t seg = *h.skeleton->bone_segment[refs[i]];
      f.pos[3 * seg] = c.middle * (0.9 + 0.025 * i);
      f.pos[3 * seg + 1] = 0;
      f.pos[3 * seg + 2] = 0;
      f.det[seg] = i < c.usable ? 1 : 0;
    }
    EXPECT_DOUBLE_EQ(chingmu_unit_scale(h, f, std::nullopt), c.want);
    EXPECT_EQ(h.unit_scale_known, c.known);
  }
  ChingMuHuman h = std_human();
  EXPECT_DOUBLE_EQ(chingmu_unit_scale(h, std_frame(), 10.0f), 10.0);  // local_scale decides
  EXPECT_TRUE(h.unit_scale_known);
  EXPECT_DOUBLE_EQ(chingmu_unit_scale(h, std_frame(), std::nullopt), 10.0);  // and stays
}

TEST(ChingMuPose, FromOneFrame) {
  ChingMuHuman h = std_human();
  CmFrameBuffers f = std_frame();
  f.pos[0] = 100, f.pos[1] = 200, f.pos[2] = 900;  // the hips, in millimetres
  f.rot[4 * 5 + 3] = 0.0;                          // the head: (0, 0, 0, 0)
  vmc::HumanoidPose p;
  chingmu_build_pose(h, f, 1.0, p);
  // A rotation of no length is refused, never taken for the identity: only the head goes.
  EXPECT_EQ(std::popcount(p.mask), 21);
  EXPECT_FALSE(p.has(bone::Head));
  EXPECT_FLOAT_EQ(p.bones[bone::Hips].px, 0.1f);
  EXPECT_FLOAT_EQ(p.bones[bone::Hips].py, 0.9f);
  EXPECT_FLOAT_EQ(p.bones[bone::Hips].pz, 0.2f);
  EXPECT_NEAR(p.bones[bone::LeftLowerArm].px, 0.28f, 1e-6);
  EXPECT_NEAR(p.bones[bone::LeftToes].pz, 0.12f, 1e-6);

  // Offsets in the human's unit; the hips stay millimetres.
  chingmu_build_pose(h, std_frame(10.0), 10.0, p);
  EXPECT_NEAR(p.bones[bone::LeftLowerArm].px, 0.28f, 1e-6);
  EXPECT_NEAR(p.bones[bone::Hips].py, 1.0f, 1e-6);

  // A turned segment: rotation axes exchanged and negated.
  f = std_frame();
  const double s = std::sin(0.3), c = std::cos(0.3);
  f.rot[4 * 1 + 1] = s;  // about the library's second axis
  f.rot[4 * 1 + 3] = c;
  chingmu_build_pose(h, f, 1.0, p);
  EXPECT_NEAR(p.bones[bone::Spine].rz, -s, 1e-6);
  EXPECT_NEAR(p.bones[bone::Spine].rw, c, 1e-6);
}

// A mapped ancestor missing from the frame: the child is given relative to the nearest bone that
// is in the pose, so walking the pose gives back the segment's own global transform.
TEST(ChingMuPose, RelativeToTheNearestPresentAncestor) {
  ChingMuHuman h = std_human();
  CmFrameBuffers f = std_frame();
  const double s = std::sin(0.4), c = std::cos(0.4);
  f.rot[4 * 1 + 0] = s;  // the spine is turned
  f.rot[4 * 1 + 3] = c;
  f.det[1] = 0;  // and not detected
  vmc::HumanoidPose p;
  chingmu_build_pose(h, f, 1.0, p);
  EXPECT_FALSE(p.has(bone::Spine));
  ASSERT_TRUE(p.has(bone::Chest));
  const core::GlobalPose g = core::humanoid_pose_to_global(p);
  for (vmc::HumanBone b : {bone::Chest, bone::Head, bone::LeftHand}) {
    const CmTransform& want = h.global_transforms[*h.skeleton->bone_segment[b]];
    ASSERT_TRUE(g.bones[b]);
    EXPECT_NEAR(g.bones[b]->position.x, want.position.x, 1e-5) << int(b);
    EXPECT_NEAR(g.bones[b]->position.y, want.position.y, 1e-5) << int(b);
    EXPECT_NEAR(g.bones[b]->position.z, want.position.z, 1e-5) << int(b);
    EXPECT_NEAR(std::fabs(g.bones[b]->rotation.w), std::fabs(want.rotation.w), 1e-5) << int(b);
  }
}

// A detected segment whose values the VMC input would refuse (not finite, beyond reach, a
// rotation of no length) leaves only its own bone out: it keeps its last transform, so every
// bone below it stays where the last good frame put it, and each refusal is counted.
TEST(ChingMuPose, BadValuesLeaveOnlyTheirBones) {
  ChingMuHuman h = std_human();
  const CmFrameBuffers good = std_frame();
  vmc::HumanoidPose before;
  chingmu_build_pose(h, good, 1.0, before);
  EXPECT_EQ(std::popcount(before.mask), 22);
  CmFrameBuffers f = good;
  f.pos[3 * 9] = std::numeric_limits<double>::quiet_NaN();  // the left hand's offset
  f.rot[4 * 12] = std::numeric_limits<double>::infinity();  // the right lower arm's rotation
  f.pos[3 * 15 + 2] = 1e300;                                // the left lower leg: beyond reach
  for (int i = 0; i < 4; ++i) f.rot[4 * 4 + i] = 0;         // the neck: a rotation of no length
  vmc::HumanoidPose p;
  chingmu_build_pose(h, f, 1.0, p);
  for (vmc::HumanBone b : {bone::LeftHand, bone::RightLowerArm, bone::LeftLowerLeg, bone::Neck}) {
    EXPECT_FALSE(p.has(b)) << int(b);
  }
  EXPECT_EQ(p.mask, before.mask & ~((1ull << bone::LeftHand) | (1ull << bone::RightLowerArm) |
                                    (1ull << bone::LeftLowerLeg) | (1ull << bone::Neck)));
  EXPECT_EQ(h.refused_values, 4u);
  // Every bone left is where it was, its children too (in the skeleton's own space).
  const core::GlobalPose was = core::humanoid_pose_to_global(before);
  const core::GlobalPose is = core::humanoid_pose_to_global(p);
  for (std::size_t b = 0; b < vmc::kHumanBoneCount; ++b) {
    if (!p.has(static_cast<vmc::HumanBone>(b))) continue;
    ASSERT_TRUE(is.bones[b] && was.bones[b]) << b;
    EXPECT_NEAR(is.bones[b]->position.x, was.bones[b]->position.x, 1e-5) << b;
    EXPECT_NEAR(is.bones[b]->position.y, was.bones[b]->position.y, 1e-5) << b;
    EXPECT_NEAR(is.bones[b]->position.z, was.bones[b]->position.z, 1e-5) << b;
    EXPECT_NEAR(std::fabs(is.bones[b]->rotation.w), std::fabs(was.bones[b]->rotation.w), 1e-5) << b;
  }
}

// An undetected segment only carries the detected ones below it: a position the shared rule
// refuses (not finite, beyond reach, beyond float's range) keeps where it last was and a rotation
// it refuses is the identity, so the bones below stay where they were and are never dropped as
// non-finite. Nothing of it counts as refused: undetected values are not used as the bone's own.
TEST(ChingMuPose, AnUndetectedSegmentsBadValuesNeverReachTheBonesBelowIt) {
  struct Case {
    const char* what;
    double value;
    bool rotation;
  };
  for (const Case& c : {Case{"NaN position", std::numeric_limits<double>::quiet_NaN(), false},
                        Case{"position beyond float", 1e300, false}, Case{"position beyond reach", 2e7, false},
                        Case{"infinite rotation", std::numeric_limits<double>::infinity(), true}}) {
    SCOPED_TRACE(c.what);
    ChingMuHuman h = std_human();
    const CmFrameBuffers good = std_frame();
    vmc::HumanoidPose before;
    chingmu_build_pose(h, good, 1.0, before);
    CmFrameBuffers f = good;
    f.det[15] = 0;  // the left lower leg
    if (c.rotation) {
      f.rot[4 * 15] = c.value;
    } else {
      f.pos[3 * 15 + 2] = c.value;
    }
    vmc::HumanoidPose p;
    chingmu_build_pose(h, f, 1.0, p);
    EXPECT_EQ(p.mask, before.mask & ~(1ull << bone::LeftLowerLeg));
    EXPECT_EQ(h.refused_values, 0u);
    const core::GlobalPose was = core::humanoid_pose_to_global(before);
    const core::GlobalPose is = core::humanoid_pose_to_global(p);
    for (vmc::HumanBone b : {bone::LeftFoot, bone::LeftToes}) {
      ASSERT_TRUE(is.bones[b] && was.bones[b]) << int(b);
      EXPECT_NEAR(is.bones[b]->position.x, was.bones[b]->position.x, 1e-5) << int(b);
      EXPECT_NEAR(is.bones[b]->position.y, was.bones[b]->position.y, 1e-5) << int(b);
      EXPECT_NEAR(is.bones[b]->position.z, was.bones[b]->position.z, 1e-5) << int(b);
    }
  }
}

TEST(ChingMuPose, SegmentsAboveTheHipsCountAsIdentity) {
  std::vector<core::SegmentRow> rows(150);
  rows[0] = {std::nullopt, "World"};
  auto std = std_rows();
  for (std::size_t r = 0; r < test::kStdHuman.size(); ++r) {
    rows[r + 1] = std[r];
    rows[r + 1].parent =
        std[r].parent ? std::optional<std::uint32_t>(*std[r].parent + 1) : std::optional<std::uint32_t>(0);
  }
  ChingMuHuman h(1, kT0);
  chingmu_skeleton_order(h, rows, false);
  ASSERT_TRUE(h.skeleton);
  CmFrameBuffers f;
  const CmFrameBuffers base = std_frame();
  for (std::size_t r = 0; r < test::kStdHuman.size(); ++r) {
    for (int k = 0; k < 3; ++k) f.pos[3 * (r + 1) + k] = base.pos[3 * r + k];
    f.rot[4 * (r + 1) + 3] = 1.0;
    f.det[r + 1] = 1;
  }
  f.pos[0] = 5000.0;  // the world segment is moved and turned: ignored
  f.rot[0] = 1.0;
  vmc::HumanoidPose p;
  chingmu_build_pose(h, f, 1.0, p);
  EXPECT_NEAR(p.bones[bone::Hips].py, 1.0f, 1e-6);
  EXPECT_NEAR(p.bones[bone::Hips].px, 0.0f, 1e-6);
  EXPECT_EQ(p.bones[bone::Hips].rw, 1.0f);
}

TEST(ChingMuDiscovery, HumansSeenInTheLastThreeSeconds) {
  ChingMuHumans humans;
  auto add = [&](std::uint32_t id, std::optional<base::Nanos> ago, bool skeleton, std::string name) {
    auto h = std::make_unique<ChingMuHuman>(id, kT0);
    if (ago) h->last_seen = kT0 - *ago;
    if (skeleton) chingmu_skeleton_order(*h, std_rows(), false);
    h->name = std::move(name);
    humans.emplace(id, std::move(h));
  };
  add(1, 2900ms, true, "Performer A");
  add(2, 3000ms, true, "");
  add(3, 0ms, false, "");
  add(4, std::nullopt, false, "");
  auto items = chingmu_discovered_humans(humans, kT0);
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (Discovered{1, "Performer A", "본 22개"}));
  EXPECT_EQ(items[1], (Discovered{3, "Human 3", "계층 구조 기다리는 중"}));
}

}  // namespace
}  // namespace plimo::sources::chingmu

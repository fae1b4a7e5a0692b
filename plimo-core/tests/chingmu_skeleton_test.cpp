// Which ChingMu segment plays which humanoid bone, and the parents-first walk of the segments.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "plimo/core/skeleton.hpp"

namespace plimo::core {
namespace {

namespace bone = vmc::bone;

std::vector<SegmentRow> rows(std::initializer_list<std::pair<int, const char*>> list, std::size_t n = 150) {
  std::vector<SegmentRow> out(n);
  std::size_t i = 0;
  for (const auto& [parent, name] : list) {
    if (parent >= 0) out[i].parent = static_cast<std::uint32_t>(parent);
    out[i].name = name;
    ++i;
  }
  return out;
}

// Eight body bones under a root at row 0.
std::vector<SegmentRow> body8() {
  return rows({{-1, "Hips"},
               {0, "Spine"},
               {1, "Chest"},
               {2, "Neck"},
               {3, "Head"},
               {0, "LeftUpperLeg"},
               {5, "LeftLowerLeg"},
               {6, "LeftFoot"}});
}

TEST(ChingMuSkeletonOrder, MapsAndOrdersParentsFirst) {
  auto r = body8();
  r[20] = SegmentRow{std::nullopt, "Unrelated"};
  // A row listed before its parent still comes after it in the order.
  r[21] = SegmentRow{22, "LeftToes"};
  r[22] = SegmentRow{7, "Effector"};
  const ChingMuSkeletonOrder o = chingmu_skeleton_order(r, false);
  ASSERT_TRUE(o.skeleton);
  const ChingMuSkeleton& s = *o.skeleton;
  EXPECT_EQ(o.hips_segment, 0u);
  EXPECT_EQ(s.parent.size(), 150u);
  EXPECT_EQ(s.bone_segment[bone::Hips], 0u);
  EXPECT_EQ(s.bone_segment[bone::Head], 4u);
  EXPECT_EQ(s.bone_segment[bone::LeftToes], 21u);
  EXPECT_EQ(std::popcount(s.bone_mask), 9);
  std::vector<std::size_t> at(150, SIZE_MAX);
  for (std::size_t i = 0; i < s.order.size(); ++i) at[s.order[i]] = i;
  for (std::uint32_t row : s.order) {
    if (s.parent[row]) {
      EXPECT_LT(at[*s.parent[row]], at[row]) << row;
    }
  }
  // Every row reaches a root here (unnamed rows are roots of their own), so all are ordered.
  EXPECT_EQ(s.order.size(), 150u);
  // Ties keep the lower index first: the roots in index order lead.
  EXPECT_EQ(s.order[0], 0u);
}

TEST(ChingMuSkeletonOrder, NearestTheRootWinsThenTheLowerIndex) {
  auto r = body8();
  r[30] = SegmentRow{1, "Hips"};            // deeper than row 0
  r[31] = SegmentRow{std::nullopt, "Hip"};  // a root too, but a higher index
  auto o = chingmu_skeleton_order(r, false);
  EXPECT_EQ(o.hips_segment, 0u);

  // Two heads at the same depth: the lower index.
  r = body8();
  r[10] = SegmentRow{3, "Head"};
  r[4] = SegmentRow{3, "Head"};
  o = chingmu_skeleton_order(r, false);
  ASSERT_TRUE(o.skeleton);
  EXPECT_EQ(o.skeleton->bone_segment[bone::Head], 4u);
  // A shallower one later in the list replaces it.
  r[11] = SegmentRow{0, "Head"};
  o = chingmu_skeleton_order(r, false);
  EXPECT_EQ(o.skeleton->bone_segment[bone::Head], 11u);
}

TEST(ChingMuSkeletonOrder, CyclesAndStrayParents) {
  auto r = body8();
  r[8] = SegmentRow{8, "RightHand"};       // its own parent
  r[9] = SegmentRow{10, "RightLowerArm"};  // 9 and 10 point at each other
  r[10] = SegmentRow{9, "RightUpperArm"};
  r[11] = SegmentRow{9, "RightShoulder"};           // hangs below the cycle
  r[12] = SegmentRow{150, "LeftHand"};              // parent outside the rows: a root
  r[13] = SegmentRow{4000000000u, "LeftLowerArm"};  // likewise
  const auto o = chingmu_skeleton_order(r, false);
  ASSERT_TRUE(o.skeleton);
  const ChingMuSkeleton& s = *o.skeleton;
  for (vmc::HumanBone b : {bone::RightHand, bone::RightLowerArm, bone::RightUpperArm, bone::RightShoulder}) {
    EXPECT_FALSE(s.bone_segment[b]) << int(b);
  }
  for (std::uint32_t row : {8u, 9u, 10u, 11u}) {
    EXPECT_EQ(std::count(s.order.begin(), s.order.end(), row), 0) << row;
  }
  EXPECT_EQ(s.bone_segment[bone::LeftHand], 12u);
  EXPECT_FALSE(s.parent[12]);
  EXPECT_FALSE(s.parent[13]);
  EXPECT_EQ(s.bone_segment[bone::Head], 4u);  // the rest is unaffected
}

TEST(ChingMuSkeletonOrder, FingersOnlyWhenAskedAndTheEightBoneThreshold) {
  auto seven = rows({{-1, "Hips"},
                     {0, "Spine"},
                     {1, "Chest"},
                     {2, "Neck"},
                     {3, "Head"},
                     {0, "LeftUpperLeg"},
                     {5, "LeftLowerLeg"},
                     {0, "LeftThumbProximal"}});
  auto o = chingmu_skeleton_order(seven, false);
  EXPECT_FALSE(o.skeleton);       // the finger does not count without fingers
  EXPECT_EQ(o.hips_segment, 0u);  // the hips are known all the same
  o = chingmu_skeleton_order(seven, true);
  ASSERT_TRUE(o.skeleton);
  EXPECT_EQ(std::popcount(o.skeleton->bone_mask), 8);
  EXPECT_EQ(o.skeleton->bone_segment[bone::LeftThumbProximal], 7u);
  EXPECT_TRUE(chingmu_skeleton_order(body8(), false).skeleton);
}

TEST(ChingMuSkeletonOrder, SegmentsAboveTheHips) {
  auto r = rows({{-1, "Reference"},
                 {0, "Root"},
                 {1, "Hips"},
                 {2, "Spine"},
                 {3, "Chest"},
                 {4, "Neck"},
                 {5, "Head"},
                 {2, "LeftUpperLeg"},
                 {7, "LeftLowerLeg"},
                 {8, "LeftFoot"}});
  auto o = chingmu_skeleton_order(r, false);
  ASSERT_TRUE(o.skeleton);
  EXPECT_EQ(o.hips_segment, 2u);
  EXPECT_EQ(o.skeleton->above_hips[0], 1);
  EXPECT_EQ(o.skeleton->above_hips[1], 1);
  EXPECT_EQ(o.skeleton->above_hips[2], 0);  // the hips themselves
  EXPECT_EQ(o.skeleton->above_hips[3], 0);
  // Hips as a root: nothing above.
  o = chingmu_skeleton_order(body8(), false);
  for (auto f : o.skeleton->above_hips) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace plimo::core

// The segment tree to humanoid mapping: naming schemes seen in the field, broken trees, and the
// solve checked against the humanoid forward kinematics.
#include "plimo/sources/segment_map.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "natnet_sim/natnet_sim.hpp"
#include "plimo/core/pose.hpp"
#include "plimo/core/skeleton.hpp"

namespace plimo::sources {
namespace {

// Checks how a list of named segments becomes a humanoid skeleton, and how per-segment transforms
// then become a humanoid pose. A test writes its tree as rows, turns them into builder input, and
// inspects the mask, depths, order and bone-to-segment table that come back. Tables cover naming
// schemes and damaged parent links, while a seeded generator compares the builder with a simple
// reference on arbitrary graphs. The later tests pass local transforms and validity flags to the
// solver, which fills world transforms and a pose. Parents are row indices in the same list, so
// inserting a row shifts the parents after it.
struct Seg {
  std::string name;
  long parent;  // -1: none; may point anywhere
};

std::vector<SegmentInput> inputs(const std::vector<Seg>& segs) {
  std::vector<SegmentInput> out;
  for (const auto& s : segs) {
    // Only a negative parent becomes "none". An index past the end goes through unchanged, so the
    // builder itself has to cope with it: in a three-row list, 7 arrives as 7.
    out.push_back(SegmentInput{s.parent < 0 ? std::nullopt : std::optional<std::size_t>(s.parent), s.name});
  }
  return out;
}

// Mapped bones by name, and the structural promises: one segment per bone, one bone per
// segment, the mask exactly the bones with a segment, only segments with a depth.
std::map<std::string, std::string> mapped(const SegmentSkeleton& sk, const std::vector<Seg>& segs) {
  // Keyed by segment name, so segments that share a name collapse into one entry. The size equals
  // the number of mapped bones only when names are distinct, which is why the random test drops
  // the result and uses just the checks.
  std::map<std::string, std::string> out;
  std::set<std::size_t> used;
  for (std::size_t b = 0; b < vmc::kHumanBoneCount; ++b) {
    const auto& s = sk.bone_segments[b];
    EXPECT_EQ(s.has_value(), ((sk.mask >> b) & 1u) != 0) << b;
    if (!s) continue;
    EXPECT_LT(*s, segs.size());
    // The insert reports false when an earlier bone already claimed this segment.
    EXPECT_TRUE(used.insert(*s).second) << "segment " << segs[*s].name << " drives two bones";
    EXPECT_TRUE(sk.depths[*s].has_value());
    out[segs[*s].name] = std::string(vmc::human_bone_name(static_cast<vmc::HumanBone>(b)));
  }
  // The loop above compares only the bits that belong to bones; this catches stray bits higher up.
  EXPECT_EQ(sk.mask >> vmc::kHumanBoneCount, 0u);
  return out;
}

std::vector<Seg> from_sim(natnet_sim::Naming naming, bool fingers, std::string& prefix) {
  const natnet_sim::SkeletonSpec spec{1, "Actor1", naming, fingers};
  prefix = spec.name;
  std::vector<Seg> out;
  // Subtracting one turns the simulator's parent 0 into -1, which means none here, and parent 1
  // into row 0. This relies on the bones being listed in the order of their ids.
  for (const auto& b : natnet_sim::skeleton_bones(spec)) out.push_back({b.name, b.parent - 1});
  return out;
}

TEST(SegmentMap, EveryBoneOfTheStreamedNamingSchemesMapsOnce) {
  for (const auto naming : {natnet_sim::Naming::Motive, natnet_sim::Naming::Prefixed, natnet_sim::Naming::Unity,
                            natnet_sim::Naming::Mixamo}) {
    std::string prefix;
    std::vector<Seg> segs = from_sim(naming, true, prefix);
    std::vector<std::string> names;
    for (auto& s : segs) names.push_back(std::string(core::normalize_bone_name(s.name, prefix)));
    std::vector<SegmentInput> in = inputs(segs);
    // The builder gets the normalized names, while segs keeps the streamed ones. The result can
    // therefore be looked up by the simulator's own bone names below.
    for (std::size_t i = 0; i < in.size(); ++i) in[i].name = names[i];
    const auto sk = segment_skeleton_build(in, true);
    const auto m = mapped(sk, segs);
    const auto bones = natnet_sim::skeleton_bones({1, "Actor1", naming, true});
    // Equal sizes mean that no bone is lost, and also that no two streamed names coincide, since
    // duplicates would shrink the map.
    ASSERT_EQ(m.size(), bones.size()) << static_cast<int>(naming);
    for (const auto& b : bones) EXPECT_EQ(m.at(b.name), b.humanoid) << b.name;
    // The order leaves out segments without a depth, so a full-length order shows that no segment
    // was taken for part of a cycle.
    EXPECT_EQ(sk.order.size(), segs.size());
  }
}

TEST(SegmentMap, NamingSchemesFromOtherTools) {
  struct Case {
    const char* what;
    std::vector<Seg> segs;
    bool fingers;
    std::map<std::string, std::string> expect;  // a part of the mapping that must hold
    std::size_t count;                          // how many bones map in all
  };
  // The damaged trees differ in outcome. Row 0 with parent 0 is a cycle of one, so that Hips gets
  // no bone and the count is 1. Parent 7 in a three-row list counts as no parent, so all three
  // rows map. In the larger cycle, rows 1 and 2 point at each other and row 3 hangs from them,
  // which leaves only rows 0 and 4.
  const std::vector<Case> cases = {
      {"suffixed .L/.R, fingers numbered",
       {{"hips", -1},
        {"spine", 0},
        {"chest", 1},
        {"neck", 2},
        {"head", 3},
        {"shoulder.L", 2},
        {"upper_arm.L", 5},
        {"forearm.L", 6},
        {"hand.L", 7},
        {"thumb.01.L", 8},
        {"thumb.02.L", 9},
        {"f_index.01.L", 8},
        {"thigh.R", 0},
        {"shin.R", 12},
        {"foot.R", 13},
        {"toe.R", 14}},
       true,
       {{"hips", "Hips"},
        {"upper_arm.L", "LeftUpperArm"},
        {"forearm.L", "LeftLowerArm"},
        {"thumb.02.L", "LeftThumbIntermediate"},
        {"f_index.01.L", "LeftIndexProximal"},
        {"shin.R", "RightLowerLeg"},
        {"toe.R", "RightToes"}},
       16},
      {"suffixed _l/_r, spine links numbered",
       {{"pelvis", -1},
        {"spine_01", 0},
        {"spine_02", 1},
        {"neck_01", 2},
        {"head", 3},
        {"clavicle_l", 2},
        {"upperarm_l", 5},
        {"lowerarm_l", 6},
        {"hand_l", 7},
        {"upperarm_twist_01_l", 6},
        {"thigh_l", 0},
        {"calf_l", 10},
        {"foot_l", 11},
        {"ball_l", 12}},
       true,
       {{"pelvis", "Hips"},
        {"neck_01", "Neck"},
        {"clavicle_l", "LeftShoulder"},
        {"lowerarm_l", "LeftLowerArm"},
        {"calf_l", "LeftLowerLeg"},
        {"ball_l", "LeftToes"}},
       11},
      {"fingers present but not wanted",
       {{"Hip", -1}, {"LHand", 0}, {"LThumb1", 1}, {"LIndex2", 1}, {"RPinky3", 0}},
       false,
       {{"Hip", "Hips"}, {"LHand", "LeftHand"}},
       2},
      {"no finger bones at all",
       {{"Hips", -1}, {"LeftHand", 0}, {"RightHand", 0}},
       true,
       {{"LeftHand", "LeftHand"}, {"RightHand", "RightHand"}},
       3},
      {"spine links missing: chest straight on the hips",
       {{"Hip", -1}, {"Chest", 0}, {"Head", 1}},
       true,
       {{"Hip", "Hips"}, {"Chest", "Chest"}, {"Head", "Head"}},
       3},
      {"a cycle and what hangs below it",
       {{"Hips", -1}, {"Spine", 2}, {"Chest", 1}, {"Neck", 2}, {"LeftUpperLeg", 0}},
       true,
       {{"Hips", "Hips"}, {"LeftUpperLeg", "LeftUpperLeg"}},
       2},
      {"a segment that names itself as parent", {{"Hips", 0}, {"Spine", -1}}, true, {{"Spine", "Spine"}}, 1},
      {"parents past the end of the list are roots",
       {{"Hips", 7}, {"Spine", 0}, {"Head", 99}},
       true,
       {{"Hips", "Hips"}, {"Spine", "Spine"}, {"Head", "Head"}},
       3},
      {"names nobody knows", {{"Root", -1}, {"Bone001", 0}, {"", 1}, {"|||", 0}, {"Left", 0}}, true, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto sk = segment_skeleton_build(inputs(c.segs), c.fingers);
    const auto m = mapped(sk, c.segs);
    for (const auto& [seg, bone] : c.expect) {
      // Stops here on a missing name, because the lookup on the next line would throw.
      ASSERT_TRUE(m.contains(seg)) << seg;
      EXPECT_EQ(m.at(seg), bone) << seg;
    }
    // The total catches bones that the partial expectation does not mention. The _l/_r case lists
    // 14 segments, names 6 of them and requires 11, so exactly three must stay unmapped.
    EXPECT_EQ(m.size(), c.count);
  }
}

TEST(SegmentMap, TheShallowerOrTheFirstSegmentWinsABone) {
  // A segment and its child both named like the hips: the parent drives it.
  auto sk = segment_skeleton_build(inputs({{"Root", -1}, {"Hip", 2}, {"Hips", 0}}), true);
  // Row 2 has depth 1 and its child, row 1, has depth 2. Choosing by index alone would give row 1,
  // so depth has to be compared first.
  EXPECT_EQ(sk.bone_segments[vmc::bone::Hips], 2u);
  // Equal depth: the smaller index.
  sk = segment_skeleton_build(inputs({{"Root", -1}, {"LHand", 0}, {"LeftHand", 0}}), true);
  EXPECT_EQ(sk.bone_segments[vmc::bone::LeftHand], 1u);
}

TEST(SegmentMap, CycleSegmentsHaveNoDepthAndStayOutOfTheOrder) {
  // Rows 0 and 1 point at each other. Row 2 is not on the loop, but its chain runs into it and
  // never reaches a root, so it has no depth either.
  const auto sk = segment_skeleton_build(inputs({{"a", 1}, {"b", 0}, {"c", 1}, {"Hips", -1}, {"Spine", 3}}), true);
  EXPECT_FALSE(sk.depths[0]);
  EXPECT_FALSE(sk.depths[1]);
  EXPECT_FALSE(sk.depths[2]);
  EXPECT_EQ(sk.depths[3], 0u);
  EXPECT_EQ(sk.depths[4], 1u);
  EXPECT_EQ(sk.order, (std::vector<std::size_t>{3, 4}));
}

// Depths by the plain definition: follow the parents, a chain of n + 1 links is a cycle.
std::optional<std::uint32_t> naive_depth(const SegmentSkeleton& sk, std::size_t s) {
  std::uint32_t count = 0;
  // The parents are read from the built skeleton, not from the input rows. They are used as
  // indices without a check, so the builder must already have dropped those past the end.
  while (sk.parents[s]) {
    s = *sk.parents[s];
    // Without a repeat, a chain over n segments has at most n - 1 links, so reaching n + 1 proves
    // a loop and also ends the walk.
    if (++count >= sk.size() + 1) return std::nullopt;
  }
  return count;
}

TEST(SegmentMap, RandomTreesAndGraphsKeepEveryPromise) {
  // Several spellings compete for the same bone, and 21 names for up to 40 rows force repeats in
  // the larger rounds.
  static const char* kNames[] = {"Hips",
                                 "Hip",
                                 "Spine",
                                 "Ab",
                                 "Chest",
                                 "UpperChest",
                                 "Neck",
                                 "Head",
                                 "LUArm",
                                 "LeftArm",
                                 "RightForeArm",
                                 "LHand",
                                 "RThumb1",
                                 "LIndex2",
                                 "LeftLittleDistal",
                                 "mixamorig:Spine1",
                                 "thigh_l",
                                 "calf_r",
                                 "x",
                                 "Jaw",
                                 "LeftEye"};
  // The fixed seed makes each run produce the same graphs, so a reported round number can be
  // reproduced.
  std::mt19937 rng(19);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = 1 + rng() % 40;
    std::vector<Seg> segs;
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned kind = rng() % 10;
      // Kind 0 is a root, kind 1 points zero to two places past the end, and the others start with
      // any row, the segment itself included, which is where cycles come from.
      long parent = kind == 0 ? -1 : kind == 1 ? static_cast<long>(n + rng() % 3) : static_cast<long>(rng() % n);
      // Kinds 2 to 6 are redrawn from earlier rows. Such links always lead to a smaller index, so
      // they cannot form a loop by themselves.
      if (kind >= 2 && kind < 7 && i > 0) parent = static_cast<long>(rng() % i);  // mostly trees
      segs.push_back({kNames[rng() % std::size(kNames)], parent});
    }
    const bool fingers = rng() % 2 == 0;
    const auto sk = segment_skeleton_build(inputs(segs), fingers);
    (void)mapped(sk, segs);
    std::size_t with_depth = 0;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(sk.depths[i], naive_depth(sk, i)) << round << " " << i;
      with_depth += sk.depths[i].has_value();
    }
    ASSERT_EQ(sk.order.size(), with_depth);
    std::vector<bool> placed(n, false);
    for (const std::size_t s : sk.order) {
      // Row numbers do not help here, since a parent may have a higher index than its child. Only
      // the order promises that a parent's world transform is ready when its child needs it.
      if (sk.parents[s]) {
        EXPECT_TRUE(placed[*sk.parents[s]]) << "a child before its parent";
      }
      placed[s] = true;
    }
    if (!fingers) {
      for (std::size_t b = vmc::bone::FirstFinger; b <= vmc::bone::LastFinger; ++b) {
        EXPECT_FALSE(sk.bone_segments[b]);
      }
    }
    // The solve never writes a bone outside the mask, whatever the transforms.
    std::vector<vmc::BonePose> local(n), world(n);
    std::vector<std::uint8_t> valid(n);
    for (std::size_t i = 0; i < n; ++i) {
      // About one segment in three is marked as not seen.
      valid[i] = static_cast<std::uint8_t>(rng() % 3 != 0);
      local[i] = vmc::BonePose{0.1f, 0.2f, 0.3f, 0.9f, 0.1f * static_cast<float>(i), 1, 0};
    }
    vmc::HumanoidPose pose;
    segment_skeleton_solve(sk, local, valid, world, pose);
    // One direction only: the pose may lack bones of the skeleton, because unseen segments clear
    // their bits, but it may not add any.
    EXPECT_EQ(pose.mask & ~sk.mask, 0u);
  }
}

// Scales the rotation to length 1 and leaves the position alone. The four rotation values must not
// all be zero. For (0, 0, 0.3, 1) the length is about 1.044, giving z 0.287 and w 0.958.
vmc::BonePose unit(float x, float y, float z, float w, float px, float py, float pz) {
  const float n = std::sqrt(x * x + y * y + z * z + w * w);
  return vmc::BonePose{x / n, y / n, z / n, w / n, px, py, pz};
}

void expect_near(const vmc::BonePose& a, const vmc::BonePose& b, const char* what) {
  const float tol = 1e-4f;
  // A rotation and its negation are the same rotation.
  const float sign = (a.rx * b.rx + a.ry * b.ry + a.rz * b.rz + a.rw * b.rw) < 0 ? -1.0f : 1.0f;
  // The sign flips all four rotation components together; flipping them one by one would accept
  // different rotations. Positions are compared as they are.
  EXPECT_NEAR(a.rx, sign * b.rx, tol) << what;
  EXPECT_NEAR(a.ry, sign * b.ry, tol) << what;
  EXPECT_NEAR(a.rz, sign * b.rz, tol) << what;
  EXPECT_NEAR(a.rw, sign * b.rw, tol) << what;
  EXPECT_NEAR(a.px, b.px, tol) << what;
  EXPECT_NEAR(a.py, b.py, tol) << what;
  EXPECT_NEAR(a.pz, b.pz, tol) << what;
}

TEST(SegmentMap, SolvedBonesComposeBackToTheSegmentsWorldTransforms) {
  // Unmapped segments in between (a root, a twist bone) fold into the next mapped bone.
  const std::vector<Seg> segs = {{"Root", -1},  {"Hips", 0},   {"Spine", 1}, {"Chest", 2}, {"LShoulder", 3},
                                 {"LUArm", 4},  {"twist", 5},  {"LFArm", 6}, {"LHand", 7}, {"Head", 3},
                                 {"LThigh", 1}, {"LShin", 10}, {"LFoot", 11}};
  const auto sk = segment_skeleton_build(inputs(segs), true);
  std::vector<vmc::BonePose> local, world(segs.size());
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // With w fixed at 2 the length is at least 2, so normalizing never divides by a value near zero.
  // The compiler may choose the order in which the arguments draw, so expectations must be
  // computed from these locals, not written as constants.
  for (std::size_t i = 0; i < segs.size(); ++i)
    local.push_back(unit(u(rng), u(rng), u(rng), 2.0f, u(rng), u(rng), u(rng)));
  const std::vector<std::uint8_t> valid(segs.size(), 1);
  vmc::HumanoidPose pose;
  segment_skeleton_solve(sk, local, valid, world, pose);
  // Every segment is valid here, so no mapped bone may be missing from the pose.
  EXPECT_EQ(pose.mask, sk.mask);
  // Hips carries its world transform (through the unmapped root).
  expect_near(pose.bones[vmc::bone::Hips], transform_compose(local[0], local[1]), "hips");
  // Forward kinematics of the humanoid pose lands every bone on its segment.
  const core::GlobalPose g = core::humanoid_pose_to_global(pose);
  // The twist segment, row 6, lies between the upper arm and the forearm, row 7. The forearm lands
  // on its segment only if its pose contains local 6 composed with local 7; dropping the twist
  // would also displace the hand.
  for (std::size_t b = 0; b < vmc::kHumanBoneCount; ++b) {
    const auto& s = sk.bone_segments[b];
    if (!s) continue;
    ASSERT_TRUE(g.bones[b]);
    const auto& gb = *g.bones[b];
    expect_near(vmc::BonePose{gb.rotation.x, gb.rotation.y, gb.rotation.z, gb.rotation.w, gb.position.x, gb.position.y,
                              gb.position.z},
                world[*s], segs[*s].name.c_str());
  }
}

TEST(SegmentMap, ABoneHangsFromItsNearestMappedAncestorAndStaleSegmentsStillPlaceChildren) {
  // LowerArm's upper arm is not mapped, its shoulder is.
  const std::vector<Seg> segs = {{"Hips", -1}, {"LShoulder", 0}, {"upper", 1}, {"LFArm", 2}, {"LHand", 3}};
  // Row 2 gets no bone, so the lower arm in row 3 is expressed relative to the shoulder in row 1,
  // as local 2 composed with local 3.
  const auto sk = segment_skeleton_build(inputs(segs), true);
  std::vector<vmc::BonePose> local = {unit(0, 0, 0, 1, 0, 1, 0), unit(0, 0, 0.3f, 1, 0.1f, 0.3f, 0),
                                      unit(0.2f, 0, 0, 1, 0.1f, 0, 0), unit(0, 0.1f, 0, 1, 0.3f, 0, 0),
                                      unit(0, 0, 0, 1, 0.25f, 0, 0)};
  std::vector<vmc::BonePose> world(5);
  std::vector<std::uint8_t> valid(5, 1);
  vmc::HumanoidPose pose;
  segment_skeleton_solve(sk, local, valid, world, pose);
  expect_near(pose.bones[vmc::bone::LeftLowerArm], transform_compose(local[2], local[3]), "lower arm over shoulder");

  // The shoulder is not seen: its bit is clear, the lower arm still hangs from its segment.
  valid[1] = 0;
  // The pose from the first solve is reused, so the shoulder's old bit has to be cleared, not
  // merely left unset.
  segment_skeleton_solve(sk, local, valid, world, pose);
  EXPECT_FALSE(pose.has(vmc::bone::LeftShoulder));
  EXPECT_TRUE(pose.has(vmc::bone::LeftLowerArm));
  expect_near(pose.bones[vmc::bone::LeftLowerArm], transform_compose(local[2], local[3]), "stale shoulder");

  // A subject with only hips.
  const auto hips = segment_skeleton_build(inputs({{"Hips", -1}}), true);
  std::vector<vmc::BonePose> one = {unit(0.1f, 0.2f, 0.3f, 0.9f, 1, 2, 3)}, w1(1);
  const std::vector<std::uint8_t> seen = {1};
  segment_skeleton_solve(hips, one, seen, w1, pose);
  // Hips is bit 0. The arm bits from the previous solve must be gone as well, although this
  // skeleton does not have those bones.
  EXPECT_EQ(pose.mask, 1u);
  expect_near(pose.bones[0], one[0], "hips only");

  // Spans shorter than the skeleton write nothing.
  segment_skeleton_solve(sk, std::span(local).first(2), valid, world, pose);
  // The pose came in with the hips bit set, so a zero mask shows that the early exit clears it.
  // Two local transforms are too few for five segments.
  EXPECT_EQ(pose.mask, 0u);
}

}  // namespace
}  // namespace plimo::sources

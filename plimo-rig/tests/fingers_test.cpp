#include "plimo/rig/fingers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rig_fixture.hpp"

namespace plimo::rig {
namespace {

using test::model;

struct ParseCase {
  std::string name;
  std::optional<std::string> role;
};

TEST(FingerNameParse, Table) {
  const std::vector<ParseCase> cases = {
      {"rig:LeftHandIndex1", "Index Proximal.L"},
      {"rig:RightHandPinky3", "Little Distal.R"},
      {"Thumb_01_L", "Thumb Proximal.L"},
      {"R.Finger.Index.Tip", "Index Distal.R"},
      {"IndexTip-R", "Index Distal.R"},
      {"hand_l_index_02", "Index Intermediate.L"},
      {"index_02", std::nullopt},
      {"LeftHandIndex4", std::nullopt},
      {"Index_Mid_L", "Index Intermediate.L"},
      {"Midfinger_L_1", "Middle Proximal.L"},
      {"MidFinger_L_1", std::nullopt},  // mid, finger: no finger word
      {"Thumb_Index_L_1", "Thumb Proximal.L"},
      {"L", std::nullopt},
      {"RThumb1", std::nullopt},
      {"", std::nullopt},
      {"___", std::nullopt},
      // Left words win over right words, a left letter over a right one.
      {"left_right_ring_1", "Ring Proximal.L"},
      {"l_right_ring_1", "Ring Proximal.L"},
      {"Ring1 R x L", "Ring Proximal.L"},
      {"Ring1 R", "Ring Proximal.R"},
      // The letter scan: first character followed by a digit, a letter followed by a digit.
      {"r2 Ring", "Ring Intermediate.R"},
      {"Ring_r2", "Ring Intermediate.R"},
      {"Ring_rx2", std::nullopt},
      {"LeftHandPinkie03", "Little Distal.L"},
      {"lft_pollex_base", "Thumb Proximal.L"},
      {"rgt_pointer_dist", "Index Distal.R"},
      {"RT_Longfinger_Inter", "Middle Intermediate.R"},
      // The last all-digit word decides.
      {"Bip01_L_Ring_2", "Ring Intermediate.L"},
      {"L_Ring_7", std::nullopt},
      {"LeftHandIndex3_end", "Index Distal.L"},
      // Full lower-casing: the Kelvin sign is no ASCII letter, but its lower case k is.
      {"Left\xE2\x84\xAA"
       "Index1",
       std::nullopt},
      {"Left\xC3\xA9Index1", "Index Proximal.L"},
  };
  for (const auto& c : cases) EXPECT_EQ(finger_name_parse(c.name), c.role) << c.name;
}

TEST(FingerNameParse, WordsStopAtNulTheLetterScanDoesNot) {
  using namespace std::string_literals;
  // Words from "Index_01" only; the side letter after the NUL still counts.
  EXPECT_EQ(finger_name_parse("Index_01\0_L"s), "Index Proximal.L");
  // "left" after the NUL is no word.
  EXPECT_EQ(finger_name_parse("Index_01\0left"s), std::nullopt);
  EXPECT_EQ(finger_name_parse("\0Index_01_L"s), std::nullopt);
}

TEST(FingerRoleNames, OrderAndVariants) {
  const auto& names = finger_role_names();
  EXPECT_EQ(names.front(), "Thumb Proximal.L");
  EXPECT_EQ(names[1], "Thumb Intermediate.L");
  EXPECT_EQ(names[3], "Index Proximal.L");
  EXPECT_EQ(names[15], "Thumb Proximal.R");
  EXPECT_EQ(names.back(), "Little Distal.R");
  EXPECT_EQ(finger_bone_name_variant("Thumb Distal.R"), "Thumb Intermediate.R");
  EXPECT_EQ(finger_bone_name_variant("Ring Proximal.L"), "Hand.L");
  EXPECT_EQ(finger_bone_name_variant("Little Intermediate.R"), "Little Proximal.R");
  for (const auto& n : names) EXPECT_EQ(finger_name_parse(n), n);
}

// A hand with five three-bone fingers under it, named by `name(finger, segment)`.
struct Hand {
  std::vector<fbx::FbxModel> models;
  std::vector<RoleBone> body;
};

template <typename Name>
Hand hand_with(Name name, bool ends = false) {
  Hand h;
  h.models.push_back(model(1, "Armature", std::nullopt, {0, 0, 0}, "Null"));
  h.models.push_back(model(2, "LeftHand", 1, {50, 140, 0}));
  h.models.push_back(model(3, "RightHand", 1, {-50, 140, 0}));
  h.body = {{"Hand.L", 2}, {"Hand.R", 3}};
  std::int64_t id = 10;
  for (int side = 0; side < 2; ++side) {
    for (int f = 0; f < 5; ++f) {
      std::int64_t parent = side == 0 ? 2 : 3;
      for (int s = 1; s <= 3; ++s) {
        h.models.push_back(model(id, name(side, f, s), parent, {side == 0 ? 3.0 : -3.0, 0, 1.0 * f}));
        parent = id++;
      }
      if (ends) h.models.push_back(model(id++, name(side, f, 3) + "_end", parent, {1, 0, 0}));
    }
  }
  return h;
}

const char* kMixFinger[] = {"Thumb", "Index", "Middle", "Ring", "Pinky"};

TEST(FingerDetect, MixamoNamesBySuffixEvenWithLeafEnds) {
  for (bool ends : {false, true}) {
    const auto h = hand_with(
        [](int side, int f, int s) {
          return std::string("mixamorig:") + (side ? "Right" : "Left") + "Hand" + kMixFinger[f] + std::to_string(s);
        },
        ends);
    const auto roles = rig_detect_finger_roles(h.models, h.body);
    EXPECT_TRUE(roles.role_issues.empty()) << roles.role_issues.front();
    EXPECT_TRUE(roles.generic_roles.empty());
    ASSERT_EQ(roles.role_bones.size(), 30u);
    EXPECT_EQ(roles.role_bones.at("Thumb Proximal.L"), 10);
    EXPECT_EQ(roles.role_bones.at("Little Distal.R"), ends ? 48 : 39);
    EXPECT_EQ(roles.rest_rotations.size(), 30u);
  }
}

TEST(FingerDetect, GenericStrategyListsItsRoles) {
  // rig:Left_Index-1 style: no candidate matches, the words do.
  const auto h = hand_with([](int side, int f, int s) {
    return std::string("rig:") + (side ? "Right" : "Left") + "_" + kMixFinger[f] + "_Seg" + std::to_string(s);
  });
  const auto roles = rig_detect_finger_roles(h.models, h.body);
  EXPECT_TRUE(roles.role_issues.empty());
  EXPECT_EQ(roles.role_bones.size(), 30u);
  ASSERT_EQ(roles.generic_roles.size(), 30u);
  EXPECT_EQ(std::vector<std::string>(finger_role_names().begin(), finger_role_names().end()), roles.generic_roles);
}

TEST(FingerDetect, GenericLeafEndsMakeDistalRolesAmbiguous) {
  const auto h =
      hand_with([](int side, int f,
                   int s) { return std::string("J_Bip_") + (side ? "R_" : "L_") + kMixFinger[f] + std::to_string(s); },
                true);
  const auto roles = rig_detect_finger_roles(h.models, h.body);
  EXPECT_EQ(roles.role_bones.size(), 20u);
  ASSERT_EQ(roles.role_issues.size(), 10u);
  EXPECT_EQ(roles.role_issues[0], "Thumb Distal.L" + std::string(kTextFingerAmbiguous));
}

TEST(FingerDetect, StrategiesAndCandidates) {
  const std::vector<fbx::FbxModel> m = {
      model(1, "Hand", std::nullopt),
      model(2, "index_01_l", 1),                          // exact, candidate 6
      model(3, "Hero L Finger1", 1),                      // also a candidate of Index Proximal.L, but exact came first
      model(4, "Hero L Finger0", 1),                      // suffix lfinger0: Thumb Proximal.L
      model(5, "Hero L Finger01", 4),                     // suffix lfinger01: Thumb Intermediate.L
      model(6, "f_pinky.02.R", 1),                        // exact, candidate 7
      model(7, "CC_Base_R_Ring1", 1),                     // suffix, candidate 5
      model(8, "LeftHandIndex2", 2),                      // suffix... exact, candidate 3
      model(9, "LeftHandMiddle1", 1, {0, 0, 0}, "Null"),  // no skeleton node: never a finger
  };
  const std::vector<RoleBone> body = {{"Hand.L", 1}, {"Hand.R", 1}};
  const auto r = rig_detect_finger_roles(m, body);
  EXPECT_EQ(r.role_bones.at("Index Proximal.L"), 2);
  EXPECT_EQ(r.role_bones.at("Index Intermediate.L"), 8);
  EXPECT_EQ(r.role_bones.at("Thumb Proximal.L"), 4);
  EXPECT_EQ(r.role_bones.at("Thumb Intermediate.L"), 5);
  EXPECT_EQ(r.role_bones.at("Little Intermediate.R"), 6);
  EXPECT_EQ(r.role_bones.at("Ring Proximal.R"), 7);
  EXPECT_EQ(r.role_bones.size(), 6u);
  EXPECT_TRUE(r.generic_roles.empty());
  // Little Intermediate.R's Proximal role has no bone: its chain is not examined.
  EXPECT_TRUE(r.role_issues.empty()) << r.role_issues.front();
}

TEST(FingerDetect, ExactAmbiguityStopsTheLaterStrategies) {
  const std::vector<fbx::FbxModel> m = {
      model(1, "Hand", std::nullopt),
      model(2, "Index01L", 1),
      model(3, "index_01_l", 1),
      model(4, "Left_Index_1_Generic", 1),
  };
  const auto r = rig_detect_finger_roles(m, std::vector<RoleBone>{{"Hand.L", 1}});
  EXPECT_FALSE(r.role_bones.contains("Index Proximal.L"));
  EXPECT_EQ(r.role_issues, std::vector<std::string>{"Index Proximal.L" + std::string(kTextFingerAmbiguous)});
}

TEST(FingerDetect, ChainIssues) {
  const std::vector<fbx::FbxModel> m = {
      model(1, "HandL", std::nullopt), model(2, "HandR", std::nullopt),
      model(3, "index01l", 2),                                      // under the other hand
      model(4, "Left_Ring_1", 1),      model(5, "Left_Ring_2", 1),  // beside its Proximal bone, not under it
      model(6, "Left_Ring_3", 5),
  };
  const std::vector<RoleBone> body = {{"Hand.L", 1}, {"Hand.R", 2}};
  const auto r = rig_detect_finger_roles(m, body);
  EXPECT_EQ(r.role_bones.at("Index Proximal.L"), 3);
  EXPECT_EQ(r.role_issues, (std::vector<std::string>{
                               "Index Proximal.L" + std::string(kTextFingerNotBelow) + "Hand.L",
                               "Ring Intermediate.L" + std::string(kTextFingerNotBelow) + "Ring Proximal.L",
                           }));
  // Without the hand in the table, the Proximal roles are not examined.
  const auto no_hand = rig_detect_finger_roles(m, std::vector<RoleBone>{{"Hand.R", 2}});
  EXPECT_EQ(no_hand.role_issues.size(), 1u);
}

TEST(FingerDetect, OneBoneInTwoRolesIsOneIssueAndBothStay) {
  // Thumb Proximal.L by its words, Index Proximal.L by the suffix lfinger1; a second shared bone
  // still gives one issue.
  const std::vector<fbx::FbxModel> m = {
      model(1, "Hand", std::nullopt),
      model(2, "Left_Thumb_1_lfinger1", 1),
      model(3, "Right_Ring_2_rfinger31", 4),
      model(4, "Right_Ring_1", 1),
  };
  const auto r = rig_detect_finger_roles(m, std::vector<RoleBone>{{"Hand.L", 1}, {"Hand.R", 1}});
  EXPECT_EQ(r.role_bones.at("Thumb Proximal.L"), 2);
  EXPECT_EQ(r.role_bones.at("Index Proximal.L"), 2);
  EXPECT_EQ(r.role_bones.at("Ring Intermediate.R"), 3);
  EXPECT_EQ(r.role_bones.at("Ring Proximal.R"), 4);
  EXPECT_EQ(r.generic_roles, (std::vector<std::string>{"Thumb Proximal.L", "Ring Proximal.R"}));
  EXPECT_EQ(r.role_issues, std::vector<std::string>{std::string(kTextFingerShared)});
  EXPECT_EQ(r.rest_rotations.size(), 4u);
}

TEST(FingerDetect, NoSkeletonNoIssues) {
  const std::vector<fbx::FbxModel> m = {model(1, "LeftHandIndex1", std::nullopt, {0, 0, 0}, "Null"),
                                        model(2, "Body", std::nullopt, {0, 0, 0}, "Mesh")};
  EXPECT_EQ(rig_detect_finger_roles(m, {}), FingerRoles{});
}

TEST(FingerDetect, ChainLongerThanTheWalkFails) {
  // 4,096 links between finger and hand: the hand is the parent of the object reached after
  // 4,096 moves. One link more is too far.
  for (const std::size_t depth : {std::size_t{4096}, std::size_t{4097}}) {
    std::vector<fbx::FbxModel> m = {model(1, "Hand", std::nullopt)};
    std::int64_t parent = 1;
    for (std::size_t i = 0; i < depth; ++i) {
      m.push_back(model(static_cast<std::int64_t>(10 + i), "Link" + std::to_string(i), parent));
      parent = static_cast<std::int64_t>(10 + i);
    }
    m.push_back(model(2, "LeftHandIndex1", parent));
    const auto r = rig_detect_finger_roles(m, std::vector<RoleBone>{{"Hand.L", 1}});
    EXPECT_EQ(r.role_issues.size(), depth == 4096 ? 0u : 1u) << depth;
  }
  // A parent cycle ends too.
  std::vector<fbx::FbxModel> cyc = {model(1, "Hand", std::nullopt), model(2, "LeftHandIndex1", 3), model(3, "Loop", 2)};
  EXPECT_EQ(rig_detect_finger_roles(cyc, std::vector<RoleBone>{{"Hand.L", 1}}).role_issues.size(), 1u);
}

TEST(NodeRestRotation, PreLocalPostAndSingularPost) {
  fbx::FbxModel m = model(1, "Bone", std::nullopt);
  m.pre_rotation = {0, 0, 90};
  m.lcl_rotation = {90, 0, 0};
  m.rotation_order = 5;  // XYZ
  m.post_rotation = {0, 90, 0};
  const Mat3 r = mat3_mul(mat3_mul(euler_to_mat3({0, 0, 90}, "ZYX"), euler_to_mat3({90, 0, 0}, "XYZ")),
                          mat3_transpose(euler_to_mat3({0, 90, 0}, "ZYX")));
  auto q = quat_from_mat3(r);
  if (q[3] < 0) {
    for (auto& v : q) v = -v;
  }
  const auto got = node_rest_rotation(m);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(got[k], q[k], 1e-6) << k;
  EXPECT_GE(got[3], 0.0f);
  // A post-rotation that is no number has no inverse: the identity stands in.
  m.post_rotation = {std::nan(""), 0, 0};
  const auto no_post = node_rest_rotation(m);
  auto q2 = quat_from_mat3(mat3_mul(euler_to_mat3({0, 0, 90}, "ZYX"), euler_to_mat3({90, 0, 0}, "XYZ")));
  if (q2[3] < 0) {
    for (auto& v : q2) v = -v;
  }
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(no_post[k], q2[k], 1e-6) << k;
}

TEST(FingerSetup, OffsetsRotationsAndWhatIsLeftOut) {
  std::vector<fbx::FbxModel> m = {
      model(1, "Hand", std::nullopt, {40, 120, 5}), model(2, "LeftHandIndex1", 1, {6, 0, 0}),
      model(3, "LeftHandIndex2", 2, {3, 0, 0}),
      model(4, "RightHandIndex1", 9, {3, 0, 0}),  // its hand is not in the table
  };
  m[1].lcl_scaling = {2, 2, 2};  // scaled in its rest pose: the columns are still unit length
  m[1].lcl_rotation = {0, 0, 30};
  const std::vector<RoleBone> body = {{"Hand.L", 1}, {"Middle Proximal.L", 3}};
  const auto roles = rig_detect_finger_roles(m, body);
  const auto rest = rig_finger_setup(m, body, kMat3Identity, 1.0, roles);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].role_name, "Index Proximal.L");
  EXPECT_EQ(rest[0].offset_from_parent, (std::array<float, 3>{0.06f, 0, 0}));
  const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
  const std::array<double, 9> rz = {c, -s, 0, s, c, 0, 0, 0, 1};
  for (std::size_t k = 0; k < 9; ++k) EXPECT_NEAR(rest[0].global_rotation[k], rz[k], 1e-6);
  EXPECT_EQ(rest[0].parent_global_rotation, (std::array<float, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(rest[1].role_name, "Index Intermediate.L");
  // 3 scene units along the scaled, rotated parent's x: 6 cm, in metres.
  EXPECT_NEAR(rest[1].offset_from_parent[0], 0.06 * c, 1e-7);
  EXPECT_NEAR(rest[1].offset_from_parent[1], 0.06 * s, 1e-7);
  // A role only the body table names is used with the table's bone; its parent role (the hand).
  EXPECT_EQ(rest[2].role_name, "Middle Proximal.L");

  // Axes and unit scale: Z up to Y up, 2.54 cm per unit.
  const Mat3 zup = {1, 0, 0, 0, 0, 1, 0, -1, 0};
  const auto inch = rig_finger_setup(m, body, zup, 2.54, roles);
  ASSERT_EQ(inch.size(), 3u);
  EXPECT_NEAR(inch[0].offset_from_parent[0], 6 * 0.0254, 1e-7);

  // A bone placed at NaN is left out instead of reaching the runtime.
  m[2].lcl_translation = {std::nan(""), 0, 0};
  const auto nan = rig_finger_setup(m, body, kMat3Identity, 1.0, roles);
  // Bone 3 fills Index Intermediate.L and, through the table, Middle Proximal.L.
  ASSERT_EQ(nan.size(), 1u);
  EXPECT_EQ(nan[0].role_name, "Index Proximal.L");
}

TEST(FingerSetup, DeepChainIsCutAt4096) {
  std::vector<fbx::FbxModel> m = {model(1, "Top", std::nullopt, {1000, 0, 0})};
  std::int64_t parent = 1;
  for (std::int64_t i = 0; i < 5000; ++i) {
    m.push_back(model(10 + i, "L" + std::to_string(i), parent, {0, 1, 0}));
    parent = 10 + i;
  }
  ModelIndex index;
  for (const auto& x : m) index.emplace(x.id, &x);
  std::unordered_map<std::int64_t, Mat4> cache;
  const Mat4 g = node_global_matrix(parent, index, cache);
  // The object at depth 4096 is a root: 4097 unit steps, no 1000 from the top.
  EXPECT_DOUBLE_EQ(mat4_translation(g)[1], 4097);
  EXPECT_DOUBLE_EQ(mat4_translation(g)[0], 0);
  EXPECT_EQ(cache.size(), 4097u);
}

}  // namespace
}  // namespace plimo::rig

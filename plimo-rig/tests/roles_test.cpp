// Role table lookups, bone-name normalising and splitting, and role detection over the naming
// schemes of common character sources and every edge case of detection.
#include "plimo/rig/roles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/rig/texts.hpp"
#include "rig_fixture.hpp"

namespace plimo::rig {
namespace {

using K = RoleMatchKind;
using test::model;

// Gives role detection small model lists and whole humanoids and compares the matches, assignments
// and issues it returns, or the single error text when it refuses the input. The names first go
// through the normalising and splitting helpers tested at the top, since the later cases depend on
// how a name is reduced to a side and a stem. An ambiguous or missing role is an issue in a
// successful result, while a bad parent link or override fails the whole call. The lookup here
// returns a reference into the detection, which must stay alive, and throws when the role has no
// match entry.
const RoleMatch& match_of(const RoleDetection& d, std::string_view role) {
  for (const auto& m : d.matches) {
    if (m.role == role) return m;
  }
  throw std::runtime_error("no role " + std::string(role));
}

// Builds the issue text of a role without a bone. The kind is the lower-case word used in issues,
// such as "ambiguous", not the name that role_match_kind_name gives.
std::string issue(std::string_view role, std::string_view kind) {
  return std::string(role) + ": " + std::string(kind) + std::string(kTextSelectBone);
}

TEST(RigRoles, TableLookups) {
  EXPECT_EQ(rig_role_index("Neck"), 11u);
  // The result is the joint number, not the position in the list of roles: the numbers have gaps,
  // so the last of the 25 roles asked for below is joint 41.
  EXPECT_EQ(rig_role_index("ToeEnd.R"), 41u);
  EXPECT_EQ(rig_role_index("Hips"), 0u);
  EXPECT_EQ(rig_role_index("Spine4"), std::nullopt);
  // Lookups are case-sensitive and do not normalise the name.
  EXPECT_EQ(rig_role_index("hips"), std::nullopt);
  EXPECT_EQ(rig_role_parent("ToeEnd.L"), "Toe.L");
  EXPECT_EQ(rig_role_parent("Shoulder.R"), "Spine3");
  EXPECT_EQ(rig_role_parent("Hips"), std::nullopt);
  // The root and an unknown name both give nullopt, so this result alone does not tell them apart.
  EXPECT_EQ(rig_role_parent("Tail"), std::nullopt);
  // Joint numbers increase along the table.
  for (std::size_t i = 1; i < kRigRoles.size(); ++i) EXPECT_LT(kRigRoles[i - 1].joint, kRigRoles[i].joint);
}

TEST(RigRoles, TreeOfPresentRoles) {
  std::vector<std::string> asked;
  const auto tree = rig_role_tree([&](std::string_view r) {
    // Recording the questions lets the test check how many roles are asked about and in what
    // order.
    asked.emplace_back(r);
    return r == "Hips" || r == "Spine3" || r == "UpperArm.L";
  });
  EXPECT_EQ(tree.roles, (std::vector<std::string>{"Hips", "Spine3", "UpperArm.L"}));
  EXPECT_EQ(tree.parents.at("Hips"), std::nullopt);
  // Absent roles are skipped when a parent is chosen: Spine3 hangs from Hips because the spine
  // roles between them are absent, and UpperArm.L from Spine3 because Shoulder.L is.
  EXPECT_EQ(tree.parents.at("Spine3"), "Hips");
  EXPECT_EQ(tree.parents.at("UpperArm.L"), "Spine3");
  // The 23 body roles come first and the two toe ends last.
  ASSERT_EQ(asked.size(), 25u);
  EXPECT_EQ(asked[23], "ToeEnd.L");
  EXPECT_EQ(asked[24], "ToeEnd.R");
}

TEST(RigRoles, KindNames) {
  const std::pair<K, std::string_view> cases[] = {{K::Exact, "Exact"},         {K::Suffix, "Suffix"},
                                                  {K::Manual, "Manual"},       {K::Unmapped, "Unmapped"},
                                                  {K::Ambiguous, "Ambiguous"}, {K::Missing, "Missing"}};
  for (const auto& [k, name] : cases) EXPECT_EQ(role_match_kind_name(k), name);
}

TEST(RigRoles, NormaliseKeepsAlphanumericsLowerCased) {
  // Letters and digits stay and separators go, so "Bip01 L Thigh" becomes "bip01lthigh". A name
  // made of separators alone becomes empty.
  const std::pair<std::string, std::string> cases[] = {
      {"mixamorig:LeftUpLeg", "mixamorigleftupleg"},
      {"Bip01 L Thigh", "bip01lthigh"},
      {"J_Bip_C_Hips", "jbipchips"},
      {"", ""},
      {"_.-: ", ""},
      {"ÄRM_Ω", "ärmω"},
      {"İ", "i\xcc\x87"},        // full mapping: two code points
      {"ΣΑΣ", "σασ"},            // per character, no final-sigma rule
      {"Ｈｉｐｓ", "ｈｉｐｓ"},  // full-width letters stay letters
      {"a\xff"
       "b\xc3",
       "ab"},                                    // bytes that are not UTF-8 are dropped
      {"hand\xe2\x85\xa0", "hand\xe2\x85\xb0"},  // Roman numeral one (Nl) lower-cases
      {"x²", "x²"},                              // superscript two (No) is numeric
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(bone_name_normalise(in), out) << in;
}

TEST(RigRoles, SplitTable) {
  struct Case {
    std::string name;
    Side side;
    std::string stem;
  };
  // A split drops rig prefixes, takes the first side word and joins the rest in lower case:
  // "J_Bip_L_UpperArm" gives Left and "upperarm". A second side word stays in the stem, so
  // "r_l_arm" gives Right and "larm". "Bip01" is all prefix and leaves an empty stem, but "bipx"
  // is no prefix and stays.
  const Case cases[] = {
      {"J_Bip_L_UpperArm", Side::Left, "upperarm"},
      {"Bip01 R Calf", Side::Right, "calf"},
      {"mixamorig:LeftUpLeg", Side::Left, "upleg"},
      {"DEF-thigh.L", Side::Left, "thigh"},
      {"upperarm_l", Side::Left, "upperarm"},
      {"J_Bip_C_Spine", Side::None, "spine"},
      {"HIPS", Side::None, "hips"},
      {"Bip01", Side::None, ""},
      {"Bip001 Pelvis", Side::None, "pelvis"},
      {"bipx Pelvis", Side::None, "bipxpelvis"},
      {"Spine1Left", Side::Left, "spine1"},
      {"LeftRightArm", Side::Left, "rightarm"},  // only the first side word counts
      {"r_l_arm", Side::Right, "larm"},
      {"J_Bip_C_UpperChest", Side::None, "upperchest"},
      {"calf_l", Side::Left, "calf"},
  };
  for (const auto& c : cases) {
    // The id 7 is arbitrary; it only has to come back unchanged.
    const auto s = bone_name_split(7, c.name);
    EXPECT_EQ(s.bone, 7);
    EXPECT_EQ(s.side, c.side) << c.name;
    EXPECT_EQ(s.stem, c.stem) << c.name;
  }
}

TEST(RigRoles, NextNameMatchWalksOnFromAPosition) {
  const std::vector<NamedNode> nodes = {{1, "spine"}, {2, "bodyspine"}, {3, "spinex"}, {4, "spine"}};
  // A hit moves the position past the found node, so repeated calls list all hits in turn and the
  // loop ends.
  std::size_t pos = 0;
  std::vector<std::int64_t> exact, suffix;
  while (auto id = next_name_match(nodes, pos, K::Exact, "spine")) exact.push_back(*id);
  // The first search ran to the end of the list, so the second has to start again from 0.
  pos = 0;
  while (auto id = next_name_match(nodes, pos, K::Suffix, "spine")) suffix.push_back(*id);
  EXPECT_EQ(exact, (std::vector<std::int64_t>{1, 4}));
  // A suffix match includes the whole name, hence 1 and 4 again, and adds "bodyspine". "spinex"
  // contains the word but does not end with it.
  EXPECT_EQ(suffix, (std::vector<std::int64_t>{1, 2, 4}));
  EXPECT_EQ(pos, nodes.size());
}

TEST(RigRoles, AssignedBoneIdsAndSet) {
  const RoleAssignments a = {{"Hips", 5}, {"Spine", std::nullopt}, {"Chest", 7}, {"Neck", 5}};
  const auto ids = assigned_bone_ids(a);
  // Roles without a bone are skipped, while order and repeats are kept. A set smaller than this
  // list, here 2 against 3, shows a bone used in two roles.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{5, 7, 5}));
  EXPECT_EQ(bone_id_set(ids).size(), 2u);
  EXPECT_TRUE(assigned_bone_ids({}).empty());
}

// Every naming scheme, with and without leaf bones, gives the expected bone and kind per role,
// no bone in two roles and no issue.
TEST(RigDetect, NamingSchemes) {
  for (const auto& s : test::kSchemes) {
    for (bool leaves : {false, true}) {
      SCOPED_TRACE(std::string(s.name) + (leaves ? " with leaf ends" : ""));
      const auto models = test::humanoid(s, true, leaves);
      auto det = rig_detect_roles(models, {}, false);
      ASSERT_TRUE(det) << det.error();
      // The streamed front() is evaluated only when the expectation fails, so an empty list is not
      // read.
      EXPECT_TRUE(det->issues.empty()) << det->issues.front();
      ASSERT_EQ(det->matches.size(), 23u);
      ASSERT_EQ(det->assignments.size(), 23u);
      // Matches and assignments follow the order of the role table, whose first 23 entries are the
      // roles without the toe ends.
      for (std::size_t i = 0; i < 23; ++i) {
        const auto& m = det->matches[i];
        EXPECT_EQ(m.role, kRigRoles[i].name);
        const auto& want = s.roles.at(kRigRoles[i].name);
        EXPECT_EQ(m.kind, want.kind) << m.role;
        if (want.key.empty()) {
          EXPECT_EQ(m.bone, std::nullopt) << m.role;
          // The empty candidate list tells a missing role from an ambiguous one, which has no bone
          // either but names the bones it could not choose between.
          EXPECT_TRUE(m.candidates.empty()) << m.role;
        } else {
          const auto id = test::id_of(models, s.names.at(want.key));
          EXPECT_EQ(m.bone, id) << m.role;
          EXPECT_EQ(m.candidates, std::vector<std::int64_t>{id}) << m.role;
        }
        EXPECT_EQ(det->assignments[i], std::make_pair(m.role, m.bone));
      }
      const auto ids = assigned_bone_ids(det->assignments);
      EXPECT_EQ(bone_id_set(ids).size(), ids.size());
    }
  }
}

TEST(RigDetect, ToeEndsOnlyWhenAsked) {
  const auto models = test::humanoid(test::scheme("mixamo"), true, true);
  // An override without a bone leaves the role empty on purpose, although the left toe has an
  // "_end" child just like the right one.
  auto det = rig_detect_roles(models, {{"ToeEnd.L", std::nullopt}}, true);
  ASSERT_TRUE(det) << det.error();
  ASSERT_EQ(det->matches.size(), 25u);
  // Toe ends are optional, so the unmapped one raises no issue.
  EXPECT_TRUE(det->issues.empty());
  EXPECT_EQ(match_of(*det, "ToeEnd.L").kind, K::Unmapped);
  EXPECT_EQ(match_of(*det, "ToeEnd.R").kind, K::Suffix);
  EXPECT_EQ(match_of(*det, "ToeEnd.R").bone, test::id_of(models, "mixamorig:RightToeBase_end"));

  auto plain = rig_detect_roles(models, {}, false);
  ASSERT_TRUE(plain);
  for (const auto& m : plain->matches) EXPECT_FALSE(m.role.starts_with("ToeEnd"));
  // Without the toe-end roles a toe-end override is an unknown key.
  auto refused = rig_detect_roles(models, {{"ToeEnd.L", std::nullopt}}, false);
  // An unknown override key refuses the whole detection instead of being ignored.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "ToeEnd.L" + std::string(kTextUnknownRoleKey));
}

TEST(RigDetect, MixamoBonesComeFromTheSuffixPass) {
  const auto models = test::humanoid(test::scheme("mixamo"));
  auto det = rig_detect_roles(models, {}, false);
  ASSERT_TRUE(det);
  // "mixamorig:Hips" normalises to "mixamorighips", which ends with "hips" without being equal to
  // it; hence Suffix and not Exact.
  const std::pair<std::string_view, std::string_view> cases[] = {{"Hips", "mixamorig:Hips"},
                                                                 {"UpperLeg.L", "mixamorig:LeftUpLeg"},
                                                                 {"Chest", "mixamorig:Spine1"},
                                                                 {"Toe.L", "mixamorig:LeftToeBase"}};
  for (const auto& [role, bone] : cases) {
    EXPECT_EQ(match_of(*det, role).kind, K::Suffix) << role;
    EXPECT_EQ(match_of(*det, role).bone, test::id_of(models, bone)) << role;
  }
}

TEST(RigDetect, KneeNamingMovesLegToTheThigh) {
  auto with_knee =
      rig_detect_roles(std::vector{model(1, "Hips", {}), model(2, "LeftLeg", 1), model(3, "LeftKnee", 2)}, {}, false);
  ASSERT_TRUE(with_knee);
  // LeftLeg alone means the lower leg, but a LeftKnee takes that role and pushes LeftLeg up to the
  // thigh.
  EXPECT_EQ(match_of(*with_knee, "UpperLeg.L").bone, 2);
  EXPECT_EQ(match_of(*with_knee, "LowerLeg.L").bone, 3);
  auto without = rig_detect_roles(std::vector{model(1, "Hips", {}), model(2, "LeftLeg", 1)}, {}, false);
  ASSERT_TRUE(without);
  EXPECT_EQ(match_of(*without, "LowerLeg.L").bone, 2);
  // Without a knee bone the thigh is reported as missing rather than guessed from the leg.
  EXPECT_EQ(match_of(*without, "UpperLeg.L").kind, K::Missing);
  // Generic knee naming: "leg" is the thigh's stem too.
  auto generic =
      rig_detect_roles(std::vector{model(1, "Hips", {}), model(2, "knee_l", 1), model(3, "Bip L Leg", 1)}, {}, false);
  ASSERT_TRUE(generic);
  EXPECT_EQ(match_of(*generic, "UpperLeg.L").bone, 3);
  EXPECT_EQ(match_of(*generic, "UpperLeg.L").kind, K::Suffix);
}

TEST(RigDetect, BipedBonesComeFromTheGenericStage) {
  auto det = rig_detect_roles(std::vector{model(1, "Bip01 Pelvis", {}), model(2, "Bip01 L Thigh", 1),
                                          model(3, "Bip01 L Calf", 2), model(4, "Bip01 L Toe0", 3)},
                              {}, false);
  ASSERT_TRUE(det);
  // "Bip01 L Thigh" is split into the left side and the stem "thigh", and the role is found from
  // those two. A hit of this stage is reported as Suffix too.
  for (auto [role, id] : {std::pair{"Hips", 1}, {"UpperLeg.L", 2}, {"LowerLeg.L", 3}, {"Toe.L", 4}}) {
    EXPECT_EQ(match_of(*det, role).kind, K::Suffix) << role;
    EXPECT_EQ(match_of(*det, role).bone, id) << role;
  }
}

TEST(RigDetect, AmbiguityAndItsResolution) {
  // One normalised name twice: ambiguous, both candidates, an issue.
  auto twice = rig_detect_roles(std::vector{model(1, "Hips", {}), model(2, "hips", 1)}, {}, false);
  ASSERT_TRUE(twice);
  EXPECT_EQ(match_of(*twice, "Hips").kind, K::Ambiguous);
  EXPECT_EQ(match_of(*twice, "Hips").candidates, (std::vector<std::int64_t>{1, 2}));
  // With two equal hits no bone is chosen, not even the first.
  EXPECT_EQ(match_of(*twice, "Hips").bone, std::nullopt);
  // Issues follow the role order and Hips is the first role; the missing roles add theirs after
  // it.
  EXPECT_EQ(twice->issues.front(), issue("Hips", "ambiguous"));

  // The suffix pass finds two, the generic stage one: that one, as Suffix.
  auto resolved =
      rig_detect_roles(std::vector{model(1, "J_Bip_C_Chest", {}), model(2, "J_Bip_C_UpperChest", 1)}, {}, false);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(match_of(*resolved, "Chest").kind, K::Suffix);
  // "jbipcchest" and "jbipcupperchest" both end with "chest", but their stems are "chest" and
  // "upperchest", so the stem settles on bone 1.
  EXPECT_EQ(match_of(*resolved, "Chest").candidates, std::vector<std::int64_t>{1});

  // Ambiguous in the exact stage and twice again in the generic one: the exact candidates stay.
  auto stays =
      rig_detect_roles(std::vector{model(1, "C_Chest", {}), model(2, "J_Chest", 1), model(3, "xchest", 1)}, {}, false);
  ASSERT_TRUE(stays);
  EXPECT_EQ(match_of(*stays, "Chest").kind, K::Ambiguous);
  // The three names all end with "chest", while the stem of "xchest" is not "chest". The longer
  // list of the earlier stage is the one reported.
  EXPECT_EQ(match_of(*stays, "Chest").candidates, (std::vector<std::int64_t>{1, 2, 3}));

  // Missing in the exact stage and two generic hits: ambiguous with those.
  auto generic = rig_detect_roles(
      std::vector{model(1, "x", {}), model(2, "Pelvis_hip", 1), model(3, "Hip", 1), model(4, "C_Hip", 1)}, {}, false);
  ASSERT_TRUE(generic);
  EXPECT_EQ(match_of(*generic, "Hips").kind, K::Ambiguous);
  // "Pelvis_hip" is no candidate because its stem is "pelvis" and "hip" joined, not "hip" alone.
  EXPECT_EQ(match_of(*generic, "Hips").candidates, (std::vector<std::int64_t>{3, 4}));
  // An ambiguous optional role is an issue too.
  auto spine2 = rig_detect_roles(std::vector{model(1, "a_spine2", {}), model(2, "b_spine2", 1)}, {}, false);
  ASSERT_TRUE(spine2);
  // The issue is searched for because the missing Hips puts another issue in front of it.
  EXPECT_NE(std::find(spine2->issues.begin(), spine2->issues.end(), issue("Spine2", "ambiguous")),
            spine2->issues.end());
}

TEST(RigDetect, OptionalRolesAndHierarchyAnchors) {
  auto models = test::humanoid(test::scheme("knee"));
  auto det = rig_detect_roles(models, {}, false);
  ASSERT_TRUE(det);
  EXPECT_TRUE(det->issues.empty());
  // Hang LeftShoulder under the Hips: the check against Chest (Spine2, Spine3 missing) fails.
  for (auto& m : models) {
    // Changing the parent leaves the names alone, so the same bones are detected and only the
    // hierarchy check can object.
    if (m.name == "LeftShoulder") m.parent = test::id_of(models, "Hips");
  }
  det = rig_detect_roles(models, {}, false);
  ASSERT_TRUE(det);
  // A role is checked against its nearest ancestor role that has a bone, and the issue names that
  // ancestor.
  EXPECT_EQ(det->issues, std::vector<std::string>{"Shoulder.L" + std::string(kTextNotBelow) + "Chest"});
  // With Spine2 present the shoulders are checked against Spine2.
  models = test::humanoid(test::scheme("knee"));
  // UpperChest has no role in this naming, so giving it to Spine2 does not put a bone in two
  // roles.
  det = rig_detect_roles(models, {{"Spine2", test::id_of(models, "UpperChest")}}, false);
  ASSERT_TRUE(det);
  EXPECT_TRUE(det->issues.empty());
  det = rig_detect_roles(models, {{"Spine2", test::id_of(models, "Head")}}, false);
  ASSERT_TRUE(det);
  // Spine2 on the head bone: one bone in two roles, and Neck and the shoulders are not below it.
  const std::string below = std::string(kTextNotBelow) + "Spine2";
  EXPECT_EQ(det->issues, (std::vector<std::string>{std::string(kTextBoneInTwoRoles), "Neck" + below,
                                                   "Shoulder.L" + below, "Shoulder.R" + below}));
}

TEST(RigDetect, OverridesAndTheirIssues) {
  const auto models = test::humanoid(test::scheme("knee"));
  auto head = rig_detect_roles(models, {{"Head", std::nullopt}}, false);
  ASSERT_TRUE(head);
  EXPECT_EQ(match_of(*head, "Head").kind, K::Unmapped);
  // A required role left empty by an override is still an issue, while the optional Spine2 below
  // is not.
  EXPECT_EQ(head->issues, std::vector<std::string>{issue("Head", "unmapped")});
  auto spine2 = rig_detect_roles(models, {{"Spine2", std::nullopt}}, false);
  ASSERT_TRUE(spine2);
  EXPECT_EQ(match_of(*spine2, "Spine2").kind, K::Unmapped);
  EXPECT_TRUE(spine2->issues.empty());

  const auto upper = test::id_of(models, "LeftArm");
  auto twice = rig_detect_roles(models, {{"UpperArm.L", upper}, {"LowerArm.L", upper}}, false);
  ASSERT_TRUE(twice);
  EXPECT_EQ(match_of(*twice, "LowerArm.L").kind, K::Manual);
  // A manual choice lists no candidates, since the bone does not come from a name search.
  EXPECT_TRUE(match_of(*twice, "LowerArm.L").candidates.empty());
  // A bone does not count as below itself, so sharing it between the two arm roles also breaks the
  // hierarchy check.
  EXPECT_EQ(twice->issues, (std::vector<std::string>{std::string(kTextBoneInTwoRoles),
                                                     "LowerArm.L" + std::string(kTextNotBelow) + "UpperArm.L"}));
}

TEST(RigDetect, NoSkeletonNodes) {
  // The names would match, but models of class "Mesh" and "Null" are no skeleton nodes and are not
  // searched.
  const std::vector models = {model(1, "Hips", {}, {}, "Mesh"), model(2, "Spine", 1, {}, "Null")};
  auto det = rig_detect_roles(models, {}, false);
  ASSERT_TRUE(det);
  ASSERT_EQ(det->matches.size(), 23u);
  for (const auto& m : det->matches) EXPECT_EQ(m.kind, K::Missing) << m.role;
  // 23 roles less the optional Spine2 and Spine3 leave 21 issues.
  EXPECT_EQ(det->issues.size(), 21u);
  // An override does not lift the limit to skeleton nodes: model 1 exists, yet it is refused as a
  // foreign bone.
  auto forced = rig_detect_roles(models, {{"Hips", 1}}, false);
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error(), "Hips" + std::string(kTextForeignBone));
}

TEST(RigDetect, ErrorTable) {
  struct Case {
    std::string what;
    std::vector<fbx::FbxModel> models;
    RoleOverrides overrides;
    std::string error;
  };
  // The refused key is repeated in full in the error, whatever its length.
  const std::string long_key(65536, 'k');
  // Each case gives the exact error text expected. In "cycle above" the Hips are not part of the
  // loop but hang below it, 2 to 3 and back to 2, so a check that only asks whether a model is its
  // own ancestor would miss it from there.
  const Case cases[] = {
      {"unknown key", {model(1, "Hips", {})}, {{"Tail", 1}}, "Tail" + std::string(kTextUnknownRoleKey)},
      {"64 KiB key", {model(1, "Hips", {})}, {{long_key, 1}}, long_key + std::string(kTextUnknownRoleKey)},
      {"key in another case", {model(1, "Hips", {})}, {{"hips", 1}}, "hips" + std::string(kTextUnknownRoleKey)},
      {"a finger role", {model(1, "Hips", {})}, {{"Index1.L", 1}}, "Index1.L" + std::string(kTextUnknownRoleKey)},
      {"empty key", {model(1, "Hips", {})}, {{"", 1}}, std::string(kTextUnknownRoleKey)},
      {"duplicate id", {model(1, "Hips", {}), model(1, "Spine", {})}, {}, std::string(kTextDuplicateModelId)},
      {"lost parent", {model(1, "Hips", {}), model(2, "Spine", 9)}, {}, std::string(kTextMissingParent)},
      {"self parent", {model(1, "Hips", 1)}, {}, std::string(kTextParentCycle)},
      {"cycle above", {model(1, "Hips", 2), model(2, "a", 3), model(3, "b", 2)}, {}, std::string(kTextParentCycle)},
      {"foreign bone",
       {model(1, "Hips", {}), model(2, "Mesh", {}, {}, "Mesh")},
       {{"Spine", 2}},
       "Spine" + std::string(kTextForeignBone)},
      {"unknown bone", {model(1, "Hips", {})}, {{"Neck", 42}}, "Neck" + std::string(kTextForeignBone)},
  };
  for (const auto& c : cases) {
    auto det = rig_detect_roles(c.models, c.overrides, false);
    ASSERT_FALSE(det) << c.what;
    EXPECT_EQ(det.error(), c.error) << c.what;
  }
}

TEST(RigDetect, HostileNames) {
  // Invalid UTF-8 and 64 KiB names are names like any other.
  std::string huge(65536, 'x');
  huge += "Hips";
  auto det = rig_detect_roles(std::vector{model(1, huge, {}), model(2,
                                                                    "\xff\xfe"
                                                                    "Spine\xc0",
                                                                    1)},
                              {}, false);
  ASSERT_TRUE(det);
  EXPECT_EQ(match_of(*det, "Hips").bone, 1);
  EXPECT_EQ(match_of(*det, "Spine").bone, 2);
  // Bytes that are not UTF-8 are dropped before comparing, which leaves exactly "spine"; hence
  // Exact.
  EXPECT_EQ(match_of(*det, "Spine").kind, K::Exact);
}

// A chain of 100k models, listed leaf first, is detected in linear time and without recursion:
// on a thread with a small stack.
TEST(RigDetect, LongChainOnASmallStack) {
  constexpr std::int64_t kCount = 100000;
  std::vector<fbx::FbxModel> models;
  models.reserve(kCount);
  // Listing the leaf first puts each child before its parent, so detection cannot rely on parents
  // having been handled already.
  for (std::int64_t i = kCount; i >= 1; --i) {
    models.push_back(model(i, i == 1 ? "Hips" : "n" + std::to_string(i), i == 1 ? std::nullopt : std::optional(i - 1)));
  }
  // The result starts as an error, so a thread body that did not run would fail the check after
  // the join.
  base::Result<RoleDetection, std::string> det = base::unexpected(std::string("not run"));
  // 256 KiB over 100000 levels is under 3 bytes a level, far too little for a call per ancestor.
  // The lambda writes to a local by reference, so the join must come before the result is read.
  auto t = base::NamedThread::spawn(
      "rig-chain", [&] { det = rig_detect_roles(models, {}, false); }, 256 * 1024);
  ASSERT_TRUE(t) << t.error();
  t->join();
  ASSERT_TRUE(det) << det.error();
  EXPECT_EQ(match_of(*det, "Hips").bone, 1);
  // A cycle at the far end of the same chain is still found.
  models[5].parent = kCount;
  // Index 5 holds model 99995, because the list runs downwards from 100000. Linking it to 100000
  // closes a loop of six models and cuts them off from the Hips.
  auto cyc = rig_detect_roles(models, {}, false);
  ASSERT_FALSE(cyc);
  EXPECT_EQ(cyc.error(), kTextParentCycle);
}

}  // namespace
}  // namespace plimo::rig

// Loading a character rig from the bytes of an FBX file written through the editable document.
#include "plimo/rig/character.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "plimo/rig/texts.hpp"
#include "rig_fixture.hpp"

namespace plimo::rig {
namespace {

using test::kYUp;

TEST(RigLoad, WholeCharacterGetsASetup) {
  const auto models = test::humanoid(test::scheme("mixamo"), true, true);
  const auto bytes = test::fbx_file(models, kYUp);
  auto rig = rig_load_character(bytes, {});
  ASSERT_TRUE(rig) << rig.error();
  EXPECT_TRUE(rig->issues.empty()) << rig->issues.front();
  ASSERT_TRUE(rig->setup);
  EXPECT_EQ(rig->scene.models.size(), models.size());
  EXPECT_EQ(rig->roles.assignments.size(), 23u);
  EXPECT_DOUBLE_EQ(rig->setup->hip_height, 95);
  EXPECT_EQ(rig->setup->roles.size(), 22u);
}

TEST(RigLoad, ToeEndOverrideAndUnmappedOptionalRole) {
  const auto bytes = test::fbx_file(test::humanoid(test::scheme("mixamo"), true, true), kYUp);
  auto rig = rig_load_character(bytes, {{"ToeEnd.L", std::nullopt}, {"Spine3", std::nullopt}});
  ASSERT_TRUE(rig) << rig.error();
  EXPECT_TRUE(rig->issues.empty());
  ASSERT_EQ(rig->roles.assignments.size(), 25u);
  EXPECT_EQ(rig->roles.matches[23].kind, RoleMatchKind::Unmapped);
  EXPECT_EQ(rig->roles.matches[24].kind, RoleMatchKind::Suffix);
  ASSERT_TRUE(rig->setup);
  EXPECT_EQ(rig->setup->roles.back(), "ToeEnd.R");
  // A toe-end key alone (no bone anywhere) is what turns the toe-end roles on.
  auto plain = rig_load_character(bytes, {{"Spine3", std::nullopt}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->roles.assignments.size(), 23u);
}

TEST(RigLoad, IssuesKeepTheSetupAway) {
  // Two bones named Hips: an issue, and the setup is not tried.
  auto models = test::humanoid(test::scheme("knee"));
  models.push_back(test::model(4000, "hips", models[1].id));
  auto rig = rig_load_character(test::fbx_file(models, kYUp), {});
  ASSERT_TRUE(rig) << rig.error();
  EXPECT_EQ(rig->issues, std::vector<std::string>{"Hips: ambiguous" + std::string(kTextSelectBone)});
  EXPECT_EQ(rig->issues, rig->roles.issues);
  EXPECT_FALSE(rig->setup);

  // Clean roles but a scaled armature: the setup's failure is the last issue.
  auto scaled = test::humanoid(test::scheme("knee"));
  scaled[0].lcl_scaling = {100, 100, 100};
  rig = rig_load_character(test::fbx_file(scaled, kYUp), {});
  ASSERT_TRUE(rig);
  EXPECT_TRUE(rig->roles.issues.empty());
  EXPECT_EQ(rig->issues, std::vector<std::string>{std::string(kTextScaledBone)});
  EXPECT_FALSE(rig->setup);

  // A file without GlobalSettings has left-handed default axes.
  AxisSettings left = kYUp;
  left.front_axis_sign = -1;
  rig = rig_load_character(test::fbx_file(test::humanoid(test::scheme("knee")), left), {});
  ASSERT_TRUE(rig);
  EXPECT_EQ(rig->issues, std::vector<std::string>{std::string(kTextBadAxisSystem)});
}

// Settings the file carries load with their issue and no setup.
TEST(RigLoad, FileSettingsTable) {
  const auto models = test::humanoid(test::scheme("knee"));
  struct Case {
    std::string what;
    AxisSettings axes;
    std::string issue;
  };
  const auto with = [](auto change) {
    AxisSettings a = kYUp;
    change(a);
    return a;
  };
  const std::vector<Case> cases = {
      {"unit 0", with([](AxisSettings& a) { a.unit_scale_factor = 0; }), std::string(kTextBadUnitScale)},
      {"unit NaN", with([](AxisSettings& a) { a.unit_scale_factor = std::nan(""); }), std::string(kTextBadUnitScale)},
      {"unit -inf", with([](AxisSettings& a) { a.unit_scale_factor = -INFINITY; }), std::string(kTextBadUnitScale)},
      // A subnormal unit is a positive number, but it leaves the hips at no height at all.
      {"unit subnormal", with([](AxisSettings& a) { a.unit_scale_factor = 5e-324; }), std::string(kTextNoHipHeight)},
      {"up axis 3", with([](AxisSettings& a) { a.up_axis = 3; }), std::string(kTextBadAxisValues)},
      {"sign 0", with([](AxisSettings& a) { a.coord_axis_sign = 0; }), std::string(kTextBadAxisValues)},
      {"left-handed", with([](AxisSettings& a) { a.coord_axis_sign = -1; }), std::string(kTextBadAxisSystem)},
  };
  for (const auto& c : cases) {
    auto rig = rig_load_character(test::fbx_file(models, c.axes), {});
    ASSERT_TRUE(rig) << c.what << ": " << rig.error();
    EXPECT_EQ(rig->issues, std::vector<std::string>{c.issue}) << c.what;
    EXPECT_FALSE(rig->setup) << c.what;
  }
  // Rotation order 6 on one bone, and the slight shear of a scaled parent.
  auto ordered = models;
  ordered[5].rotation_order = 6;
  auto rig = rig_load_character(test::fbx_file(ordered, kYUp), {});
  ASSERT_TRUE(rig);
  EXPECT_EQ(rig->issues, std::vector<std::string>{std::string(kTextBadRotationOrder)});
  auto sheared = models;
  sheared[2].lcl_scaling = {1 + 9e-6, 1, 1};
  sheared[3].lcl_rotation = {0, 0, 45};
  rig = rig_load_character(test::fbx_file(sheared, kYUp), {});
  ASSERT_TRUE(rig);
  EXPECT_EQ(rig->issues, std::vector<std::string>{std::string(kTextShearedBone)});
}

TEST(RigLoad, BadInputTable) {
  const auto good = test::humanoid(test::scheme("knee"));
  const auto bytes = test::fbx_file(good, kYUp);
  const std::string text_fbx = "; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n}\n";
  struct Case {
    std::string what;
    std::vector<std::uint8_t> bytes;
    RoleOverrides overrides;
    std::string error;
  };
  auto lost = good;
  lost[3].parent = 77777;
  auto twice = good;
  twice[4].id = twice[3].id;
  const std::vector<Case> cases = {
      {"empty", {}, {}, fbx::fbx_error_display(fbx::FbxError::not_fbx())},
      {"text FBX", std::vector<std::uint8_t>(text_fbx.begin(), text_fbx.end()), {}, ""},
      {"cut off", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 200), {}, ""},
      {"unknown key", bytes, {{"Tail", std::nullopt}}, "Tail" + std::string(kTextUnknownRoleKey)},
      {"foreign bone", bytes, {{"Head", 99}}, "Head" + std::string(kTextForeignBone)},
      {"the armature as a bone", bytes, {{"Head", good[0].id}}, "Head" + std::string(kTextForeignBone)},
  };
  for (const auto& c : cases) {
    auto rig = rig_load_character(c.bytes, c.overrides);
    ASSERT_FALSE(rig) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(rig.error(), c.error) << c.what;
    } else {
      EXPECT_FALSE(rig.error().empty()) << c.what;
    }
  }
  // A lost parent in the file is no parent at all for the scene (it keeps only links to Models),
  // so the bone becomes a root of its own: a hierarchy issue, not a failure.
  auto rig = rig_load_character(test::fbx_file(lost, kYUp), {});
  ASSERT_TRUE(rig) << rig.error();
  EXPECT_FALSE(rig->issues.empty());
  // Two objects with one id: the scene keeps the first, which the second's link to it makes its
  // own parent.
  rig = rig_load_character(test::fbx_file(twice, kYUp), {});
  ASSERT_FALSE(rig);
  EXPECT_EQ(rig.error(), kTextParentCycle);
}

}  // namespace
}  // namespace plimo::rig

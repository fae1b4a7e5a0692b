// The status view of a character model and its mesh state, on models built in memory.
#include "plimo/rigwise/character.hpp"

#include <gtest/gtest.h>

#include "plimo/base/json_write.hpp"
#include "surface_fixture.hpp"

namespace plimo::rigwise {
namespace {

// A loaded character that cannot be used: setup stays null and one issue says why. The tests start
// from it and change the part they are about.
std::shared_ptr<CharacterModel> unsupported_model() {
  auto m = std::make_shared<CharacterModel>();
  m->path = "/chars/hero.final.fbx";
  m->name = "hero.final";
  m->sha256 = std::string(64, 'c');
  m->roles.assignments = {{"Hips", -5}, {"Chest", std::nullopt}};
  // Matches run parallel to the assignments, so there must be one per role before they are set by
  // index: Hips is Manual, Chest is Unmapped.
  m->roles.matches.resize(2);
  m->roles.matches[0].kind = rig::RoleMatchKind::Manual;
  m->roles.matches[1].kind = rig::RoleMatchKind::Unmapped;
  m->issues = {"Chest: unmapped"};
  // The quote in the first name has to come out escaped. The first bone has no parent; the second
  // names the first by its id, -5.
  m->bones = {{"Root\"1", -5, std::nullopt}, {"Spine", 12, -5}};
  m->bone_count = 2;
  return m;
}

TEST(CharacterInfo, AModelWithoutSetupShowsItsMappingAndNulls) {
  const auto m = unsupported_model();
  auto info = character_info(*m);
  ASSERT_TRUE(info) << info.error();
  // Compares the whole text, so a change in key order or null handling shows up. Bone ids are
  // written as strings, "-5" and not -5, and an unmapped role has null in place of its id.
  EXPECT_EQ(base::json::to_compact(*info),
            R"({"path":"/chars/hero.final.fbx","name":"hero.final","sha256":")" + std::string(64, 'c') +
                R"(","supported":false,"issues":["Chest: unmapped"],"boneCount":2,"mapping":[["Hips","-5","manual"],)"
                R"(["Chest",null,"unmapped"]],"bones":[["-5","Root\"1"],["12","Spine"]],"hipHeightCm":null,)"
                R"("fingerRoles":0,"mesh":"none","meshError":null})");
}

TEST(CharacterInfo, SetupFingerRolesAndMeshStates) {
  auto m = unsupported_model();
  auto setup = std::make_shared<rig::RigSetup>();
  setup->hip_height = 95.5;
  m->setup = setup;
  m->finger_roles = rig::FingerRoles{};
  m->finger_roles->role_bones = {{"Index Proximal.L", 40}, {"Index Proximal.R", 41}};
  // Builds the text anew at every call, so it shows the mesh state set just before.
  auto text = [&] { return base::json::to_compact(*character_info(*m)); };
  EXPECT_NE(text().find(R"("supported":true)"), std::string::npos);
  EXPECT_NE(text().find(R"("hipHeightCm":95.5,"fingerRoles":2,"mesh":"none","meshError":null)"), std::string::npos);

  // The mesh is handed out in the Ready state alone; None and Preparing both give null.
  EXPECT_EQ(character_mesh_ready(*m), nullptr);
  character_set_mesh_state(*m, {MeshStatus::Preparing, nullptr, ""});
  EXPECT_NE(text().find(R"("mesh":"preparing","meshError":null)"), std::string::npos);
  EXPECT_EQ(character_mesh_ready(*m), nullptr);
  // The error text is shown with the Failed state; the states around it have null.
  character_set_mesh_state(*m, {MeshStatus::Failed, nullptr, "메시 오류"});
  EXPECT_NE(text().find(R"("mesh":"failed","meshError":"메시 오류")"), std::string::npos);
  auto built = contact_mesh_build(test::small_body());
  ASSERT_TRUE(built) << built.error();
  auto shared = std::make_shared<const ContactMesh>(std::move(*built));
  character_set_mesh_state(*m, {MeshStatus::Ready, shared, ""});
  // The same object comes back, not a copy, and the error from the failed try is gone from the
  // text below.
  EXPECT_EQ(character_mesh_ready(*m), shared);
  EXPECT_NE(text().find(R"("mesh":"ready","meshError":null)"), std::string::npos);
}

// Unlike a character's name, where a bad byte is replaced, a path is refused as a whole: a path
// with a replaced byte would point to another file.
TEST(CharacterInfo, APathThatIsNotUtf8CannotBeShown) {
  auto m = unsupported_model();
  m->path = "/chars/h\xffro.fbx";
  auto info = character_info(*m);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), kTextPathNotUtf8);
}

TEST(CharacterInfo, FingerBonesOnlyWithFingerRoles) {
  auto m = unsupported_model();
  m->finger_bones = {{"mixamorig:LeftHandIndex1", "Index Proximal.L", 40}};
  // Finger bones found by the loader do not count until finger roles are set. Setting even an
  // empty FingerRoles below is enough to list the one bone.
  EXPECT_TRUE(character_bone_ids(*m).empty());
  m->finger_roles = rig::FingerRoles{};
  ASSERT_EQ(character_bone_ids(*m).size(), 1u);
  EXPECT_EQ(character_bone_ids(*m)[0].role, "Index Proximal.L");
}

}  // namespace
}  // namespace plimo::rigwise

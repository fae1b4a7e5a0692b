// Glove routes of self-retargeted actors: which actors a glove frame drives, the finger joint
// frames they send (layout, NaN for joints without data, performer ids), the model cache's
// refusal of names outside the models folder and of files that are no model, the preview's
// finger bones chained onto the solved joints, and the finger-model file of a character.
#include "plimo/rigwise/glove_route.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "plimo/base/channel.hpp"
#include "plimo/rig/fingers.hpp"
#include "plimo/rigwise/character.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::rigwise {
namespace {

namespace fs = std::filesystem;
namespace events = core::events;
using base::MonoTime;

rig::Mat3 random_rotation(std::mt19937& rng) {
  std::normal_distribution<double> n;
  return glove_quat_matrix({n(rng), n(rng), n(rng), n(rng)});
}

// A character with the given finger roles (all 30 by default), random rest rotations.
std::shared_ptr<CharacterModel> hand_character(std::uint32_t seed, const std::vector<std::string>& roles) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-0.04, 0.04);
  auto m = std::make_shared<CharacterModel>();
  m->name = "Robot";
  m->finger_roles = rig::FingerRoles{};
  std::int64_t id = 100;
  std::map<std::string, rig::Mat3> globals;
  for (const std::string& role : roles) {
    rig::FingerRest rest;
    rest.role_name = role;
    const rig::Mat3 p = random_rotation(rng);
    // A parent bone of the list has its own rest rotation as the parent's.
    const auto parent = globals.find(rig::finger_bone_name_variant(role));
    const rig::Mat3 f = parent != globals.end() ? parent->second : random_rotation(rng);
    globals[role] = p;
    for (std::size_t i = 0; i < 9; ++i) {
      rest.global_rotation[i] = static_cast<float>(p[i]);
      rest.parent_global_rotation[i] = static_cast<float>(f[i]);
    }
    for (float& t : rest.offset_from_parent) t = static_cast<float>(u(rng));
    m->finger_setup.push_back(rest);
    m->finger_roles->role_bones[role] = id;
    m->finger_bones.push_back({"bone_" + role, role, id++});
  }
  auto setup = std::make_shared<rig::RigSetup>();
  setup->roles = {"Hips", "Hand.L", "Hand.R"};
  setup->bone_rotations = {rig::kMat3Identity, random_rotation(rng), random_rotation(rng)};
  m->setup = setup;
  return m;
}

std::vector<std::string> all_roles() {
  const auto& names = rig::finger_role_names();
  return {names.begin(), names.end()};
}

struct Received {
  std::uint32_t performer = 0;
  std::uint8_t hand = 0;
  events::FingerJoints joints{};
};

class GloveRouteTest : public ::testing::Test {
 protected:
  testsupport::TempDir models;
  GloveRouting routing{models.path};
  std::shared_ptr<base::Receiver<events::SourceEvent>> rx;
  events::EventSender tx;
  std::map<std::uint32_t, std::shared_ptr<const CharacterModel>> characters;

  GloveRouteTest() {
    auto [s, r] = base::channel_bounded<events::SourceEvent>(64);
    tx = std::move(s);
    rx = std::make_shared<base::Receiver<events::SourceEvent>>(std::move(r));
  }

  void apply(const std::vector<GloveRouteSettings>& settings) {
    routing.apply(settings, [&](std::uint32_t id) -> std::shared_ptr<const CharacterModel> {
      auto it = characters.find(id);
      return it == characters.end() ? nullptr : it->second;
    });
  }

  std::vector<Received> push(std::uint32_t performer, std::uint8_t hand, core::GloveValues c = {}) {
    routing.push(performer, hand, c, MonoTime{}, tx);
    std::vector<Received> out;
    while (auto e = rx->try_recv()) {
      auto* f = std::get_if<events::ev::Fingers>(&*e);
      if (f == nullptr) continue;
      Received r;
      r.performer = f->performer;
      r.hand = f->hand;
      r.joints = *std::get<std::unique_ptr<events::FingerJoints>>(f->frame);
      out.push_back(r);
    }
    return out;
  }
};

bool all_nan(const vmc::BonePose& b) {
  return std::isnan(b.rx) && std::isnan(b.ry) && std::isnan(b.rz) && std::isnan(b.rw) && std::isnan(b.px) &&
         std::isnan(b.py) && std::isnan(b.pz);
}

TEST_F(GloveRouteTest, EachHandFollowsItsPerformer) {
  characters[3] = hand_character(1, all_roles());
  apply({{3, "", 8, 7, 1.0f, 1.0f}});
  EXPECT_TRUE(push(7, 1).empty());  // 7 drives only the right hand
  auto right = push(7, 2);
  ASSERT_EQ(right.size(), 1u);
  EXPECT_EQ(right[0].performer, events::kRigwisePerformerBase + 3);
  EXPECT_EQ(right[0].hand, 2);
  auto left = push(8, 1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].hand, 1);
  for (std::uint8_t hand : {0, 3, 255}) EXPECT_TRUE(push(8, hand).empty()) << int(hand);
  // A performer id in the range of the actors' own finger ids drives nothing it is not set for.
  EXPECT_TRUE(push(events::kRigwisePerformerBase + 3, 1).empty());
}

TEST_F(GloveRouteTest, TwoActorsOfOnePerformerEachGetTheirOwnFrame) {
  characters[1] = hand_character(1, all_roles());
  characters[2] = hand_character(2, all_roles());
  apply({{1, "", 5, 5, 1.0f, 1.0f}, {2, "", 5, 5, 1.0f, 1.0f}, {4, "", 5, 5, 1.0f, 1.0f}});  // 4: no character
  auto got = push(5, 1);
  ASSERT_EQ(got.size(), 2u);
  std::set<std::uint32_t> performers = {got[0].performer, got[1].performer};
  EXPECT_EQ(performers,
            (std::set<std::uint32_t>{events::kRigwisePerformerBase + 1, events::kRigwisePerformerBase + 2}));
  EXPECT_NE(got[0].joints[3].rx, got[1].joints[3].rx);  // each its own character
}

TEST_F(GloveRouteTest, RecordsGoToTheirFingerAndSegment) {
  characters[1] = hand_character(1, {"Thumb Distal.R", "Index Proximal.R", "Index Proximal.L"});
  apply({{1, "", 5, 5, 1.0f, 1.0f}});
  core::GloveValues c{};
  c[4] = 0.5f;  // thumbBend1
  auto got = push(5, 2, c);
  ASSERT_EQ(got.size(), 1u);
  for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(all_nan(got[0].joints[i]), i != 2 && i != 3) << i;
  // Only the index finger: records 3 to 5.
  characters[1] = hand_character(2, {"Index Proximal.L", "Index Intermediate.L", "Index Distal.L"});
  apply({});
  apply({{1, "", 5, 5, 1.0f, 1.0f}});
  got = push(5, 1, c);
  ASSERT_EQ(got.size(), 1u);
  for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(all_nan(got[0].joints[i]), i < 3 || i > 5) << i;
  // The joint is the character's local rotation: mirror(quat(F^T P R(r))); at rest the rest pose.
  const CharacterModel& m = *characters[1];
  const CharacterFingerData data = character_finger_data(m);
  const FingerRecord& r = data.records[0];
  const rig::Quat k = rig::quat_from_mat3(rig::mat3_mul(rig::mat3_transpose(r.f), r.p));
  const vmc::BonePose& b = got[0].joints[3];
  const double dot = b.rx * k[0] - b.ry * k[1] - b.rz * k[2] + b.rw * k[3];
  EXPECT_NEAR(std::abs(dot), 1.0, 1e-6);
  const rig::Vec3 p = rig::mat3_apply(rig::mat3_transpose(r.f), r.t);
  EXPECT_FLOAT_EQ(b.px, static_cast<float>(-p[0]));
  EXPECT_FLOAT_EQ(b.py, static_cast<float>(p[1]));
}

TEST_F(GloveRouteTest, InvalidBendDriversStoreTheIdentityAndMissingRolesNothing) {
  characters[1] = hand_character(1, {"Index Proximal.L", "Middle Proximal.L"});
  apply({{1, "", 5, 5, 1.0f, 1.0f}});
  core::GloveValues c{};
  c[8] = 1.0f;   // indexBend1
  c[11] = 1.0f;  // middleBend1
  push(5, 1, c);
  auto route = routing.route_for_tests(1);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->rotations.size(), 2u);
  EXPECT_NE(route->rotations.at("Index Proximal.L"), (GloveQuat{0, 0, 0, 1}));
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -1e6f}) {
    c[8] = bad;
    auto got = push(5, 1, c);
    ASSERT_EQ(got.size(), 1u);
    route = routing.route_for_tests(1);
    EXPECT_EQ(route->rotations.at("Index Proximal.L"), (GloveQuat{0, 0, 0, 1}));
    for (const auto& j : {got[0].joints[3], got[0].joints[6]}) {
      for (float v : {j.rx, j.ry, j.rz, j.rw, j.px, j.py, j.pz}) EXPECT_TRUE(std::isfinite(v));
    }
  }
}

TEST_F(GloveRouteTest, ModelNamesStayInsideTheFolderAndBadFilesFallBack) {
  const std::string text(glove_builtin_model_text());
  std::ofstream(models.path / "good.json") << text;
  std::ofstream(models.path / "bom.json") << "\xEF\xBB\xBF" << text;
  {
    std::ofstream big(models.path / "big.json");
    big << text;
    big << std::string(10 * 1024 * 1024, ' ');
  }
  fs::create_directories(models.path / "sub");
  std::ofstream(models.path / "sub" / "x.json") << text;
  EXPECT_TRUE(routing.model("good.json"));
  EXPECT_TRUE(routing.model(""));
  for (const char* bad :
       {"bom.json", "big.json", "missing.json", "../good.json", "sub/x.json", ".", "..", "/etc/passwd", "sub"}) {
    EXPECT_FALSE(routing.model(bad)) << bad;
  }
  // A model once loaded is kept; one that failed is tried again.
  fs::remove(models.path / "good.json");
  EXPECT_TRUE(routing.model("good.json"));
  std::ofstream(models.path / "missing.json") << text;
  EXPECT_TRUE(routing.model("missing.json"));
  // An actor naming a model outside the folder gets the built-in model.
  characters[1] = hand_character(1, all_roles());
  apply({{1, "../../x", 5, 5, 1.0f, 1.0f}});
  EXPECT_EQ(routing.route_for_tests(1)->model, routing.model(""));
  EXPECT_EQ(push(5, 1).size(), 1u);
}

TEST_F(GloveRouteTest, PreviewChainsFingerBonesOntoTheSolvedJoints) {
  characters[1] = hand_character(
      9, {"Index Proximal.L", "Index Intermediate.L", "Index Distal.L", "Middle Intermediate.L", "Thumb Proximal.R"});
  apply({{1, "", 5, 5, 1.0f, 1.0f}});
  const auto& rig = *characters[1]->setup;
  // Solved joints at their rest rotations (quaternion of M), hand at (1, 2, 3).
  std::vector<float> preview;
  for (std::size_t i = 0; i < 3; ++i) {
    const rig::Quat q = rig::quat_from_mat3(rig.bone_rotations[i]);
    for (double v : {1.0, 2.0, 3.0, q[0], q[1], q[2], q[3]}) preview.push_back(static_cast<float>(v));
  }
  const std::vector<float> with_right = routing.append_finger_bones(1, preview);
  ASSERT_EQ(with_right.size(), preview.size() + 5 * 7);
  EXPECT_TRUE(std::equal(preview.begin(), preview.end(), with_right.begin()));
  // At rest every bone sits at its rest global rotation P, offset by F F^T t = t from its parent.
  const CharacterFingerData data = character_finger_data(*characters[1]);
  std::map<std::string, rig::Vec3> positions;
  for (std::size_t n = 0; n < data.bones.size(); ++n) {
    const std::string& role = data.bones[n];
    const float* v = &with_right[preview.size() + n * 7];
    SCOPED_TRACE(role);
    if (role == "Middle Intermediate.L") {  // its parent is missing
      EXPECT_EQ(std::vector<float>(v, v + 7), (std::vector<float>{0, 0, 0, 0, 0, 0, 1}));
      continue;
    }
    const auto r =
        std::find_if(data.records.begin(), data.records.end(), [&](const FingerRecord& x) { return x.role == role; });
    const rig::Quat p = rig::quat_from_mat3(r->p);
    EXPECT_NEAR(std::abs(v[3] * p[0] + v[4] * p[1] + v[5] * p[2] + v[6] * p[3]), 1.0, 1e-5);
    const std::string parent = rig::finger_bone_name_variant(role);
    const rig::Vec3 base = positions.count(parent) ? positions[parent] : rig::Vec3{1.0, 2.0, 3.0};
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(v[k], base[k] + r->t[k], 1e-5);
    positions[role] = {v[0], v[1], v[2]};
  }
  // Without a rig, or with an empty route, the preview comes back as it was.
  EXPECT_EQ(routing.append_finger_bones(2, preview), preview);
}

TEST(GloveFingerModel, FittedToTheCharacterAndNamedAfterIt) {
  testsupport::TempDir models;
  auto robot = hand_character(3, all_roles());
  auto fitted = glove_finger_model_for(*robot, models.path, "");
  ASSERT_TRUE(fitted) << fitted.error();
  EXPECT_EQ(fitted->file_name, "Robot-Rigwise.json");
  EXPECT_TRUE(glove_model_load(fitted->text));
  auto missing = glove_finger_model_for(*robot, models.path, "Gone.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Gone.json: ")) << missing.error();
  EXPECT_GT(missing.error().size(), std::string("Gone.json: ").size());
  EXPECT_FALSE(glove_finger_model_for(*robot, models.path, "../Gone.json"));
  CharacterModel bare;
  bare.name = "Bare";
  auto none = glove_finger_model_for(bare, models.path, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), glove_route_text::kNoFingers);
}

}  // namespace
}  // namespace plimo::rigwise

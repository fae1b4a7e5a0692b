// The assistant bone mapping end to end: the key in gnome-keyring on a private bus, a loopback
// HTTPS peer that plays the decision service in both body forms and answers from a ground-truth
// mapping over several skeletons.
#include <gtest/gtest.h>

#include <map>

#include "plimo/app/services/account/credential_store.hpp"
#include "plimo/app/services/decision/map_bones.hpp"
#include "plimo/app/services/decision/prompts.hpp"
#include "plimo/app/services/net/http.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/testsupport/keyring.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "support/https_peer.hpp"

using namespace plimo;
using namespace plimo::app;
namespace json = base::json;

namespace {

// (name, parent name) in bone order; ids are 10 * (index + 1), negative for every third bone.
struct Table {
  // Labels the failure trace, and is also compared with "MMD" for one extra check.
  const char* what;
  // A parent has to stand before its children, and an empty parent name marks a root.
  std::vector<std::pair<std::string, std::string>> bones;
  std::map<std::string, std::string> truth;  // role -> bone name
};

// Turns the name table into bones with ids. Indexes 0 to 3 get 10, 20, -30 and 40, so an id equals
// neither its index nor a positive number in every case.
std::vector<SkeletonBone> build(const Table& t) {
  std::vector<SkeletonBone> out;
  // Looks up parents by name, so the bone names in one table must be unique; a repeated name would
  // redirect later children to the newer bone.
  std::map<std::string, std::int64_t> ids;
  for (std::size_t i = 0; i < t.bones.size(); ++i) {
    const std::int64_t id = (i % 3 == 2 ? -1 : 1) * static_cast<std::int64_t>(10 * (i + 1));
    ids[t.bones[i].first] = id;
    std::optional<std::int64_t> parent;
    // at() throws if the parent has not been listed yet, so a table in the wrong order stops the
    // test here.
    if (!t.bones[i].second.empty()) parent = ids.at(t.bones[i].second);
    out.push_back({id, t.bones[i].first, parent});
  }
  return out;
}

// A humanoid from role names to bone names, with extra bones hung where `extra` says.
Table humanoid(const char* what, const std::map<std::string, std::string>& names,
               std::vector<std::pair<std::string, std::string>> extra = {}) {
  // Parents come before children, as build() needs. These are 21 roles; Spine2 and Spine3 are left
  // out, so the tests can expect them to have no bone.
  const std::vector<std::pair<std::string, std::string>> shape = {{"Hips", ""},
                                                                  {"Spine", "Hips"},
                                                                  {"Chest", "Spine"},
                                                                  {"Neck", "Chest"},
                                                                  {"Head", "Neck"},
                                                                  {"Shoulder.L", "Chest"},
                                                                  {"UpperArm.L", "Shoulder.L"},
                                                                  {"LowerArm.L", "UpperArm.L"},
                                                                  {"Hand.L", "LowerArm.L"},
                                                                  {"Shoulder.R", "Chest"},
                                                                  {"UpperArm.R", "Shoulder.R"},
                                                                  {"LowerArm.R", "UpperArm.R"},
                                                                  {"Hand.R", "LowerArm.R"},
                                                                  {"UpperLeg.L", "Hips"},
                                                                  {"LowerLeg.L", "UpperLeg.L"},
                                                                  {"Foot.L", "LowerLeg.L"},
                                                                  {"Toe.L", "Foot.L"},
                                                                  {"UpperLeg.R", "Hips"},
                                                                  {"LowerLeg.R", "UpperLeg.R"},
                                                                  {"Foot.R", "LowerLeg.R"},
                                                                  {"Toe.R", "Foot.R"}};
  Table t{what, {}, {}};
  // The map passed in must name each of the 21 roles, because at() throws on a missing one.
  for (const auto& [role, parent] : shape) {
    t.bones.emplace_back(names.at(role), parent.empty() ? "" : names.at(parent));
    t.truth[role] = names.at(role);
  }
  // Extra bones go last, so they can hang from any body bone or from an earlier extra. They are
  // not added to the truth.
  for (auto& e : extra) t.bones.push_back(std::move(e));
  return t;
}

// The Chest role is played by a bone called Spine1, and LeftLeg is the lower leg, so a bone name
// does not simply repeat its role. An empty prefix gives the bare names.
std::map<std::string, std::string> prefixed(const std::string& p) {
  return {{"Hips", p + "Hips"},           {"Spine", p + "Spine"},
          {"Chest", p + "Spine1"},        {"Neck", p + "Neck"},
          {"Head", p + "Head"},           {"Shoulder.L", p + "LeftShoulder"},
          {"UpperArm.L", p + "LeftArm"},  {"LowerArm.L", p + "LeftForeArm"},
          {"Hand.L", p + "LeftHand"},     {"Shoulder.R", p + "RightShoulder"},
          {"UpperArm.R", p + "RightArm"}, {"LowerArm.R", p + "RightForeArm"},
          {"Hand.R", p + "RightHand"},    {"UpperLeg.L", p + "LeftUpLeg"},
          {"LowerLeg.L", p + "LeftLeg"},  {"Foot.L", p + "LeftFoot"},
          {"Toe.L", p + "LeftToeBase"},   {"UpperLeg.R", p + "RightUpLeg"},
          {"LowerLeg.R", p + "RightLeg"}, {"Foot.R", p + "RightFoot"},
          {"Toe.R", p + "RightToeBase"}};
}

const std::map<std::string, std::string> kMmd = {
    {"Hips", "下半身"},    {"Spine", "上半身"},    {"Chest", "上半身2"},     {"Neck", "首"},
    {"Head", "頭"},        {"Shoulder.L", "左肩"}, {"UpperArm.L", "左腕"},   {"LowerArm.L", "左ひじ"},
    {"Hand.L", "左手首"},  {"Shoulder.R", "右肩"}, {"UpperArm.R", "右腕"},   {"LowerArm.R", "右ひじ"},
    {"Hand.R", "右手首"},  {"UpperLeg.L", "左足"}, {"LowerLeg.L", "左ひざ"}, {"Foot.L", "左足首"},
    {"Toe.L", "左つま先"}, {"UpperLeg.R", "右足"}, {"LowerLeg.R", "右ひざ"}, {"Foot.R", "右足首"},
    {"Toe.R", "右つま先"}};

const std::map<std::string, std::string> kChinese = {
    {"Hips", "髋"},      {"Spine", "脊柱"},        {"Chest", "胸"},          {"Neck", "颈"},
    {"Head", "头"},      {"Shoulder.L", "左锁骨"}, {"UpperArm.L", "左上臂"}, {"LowerArm.L", "左前臂"},
    {"Hand.L", "左手"},  {"Shoulder.R", "右锁骨"}, {"UpperArm.R", "右上臂"}, {"LowerArm.R", "右前臂"},
    {"Hand.R", "右手"},  {"UpperLeg.L", "左大腿"}, {"LowerLeg.L", "左小腿"}, {"Foot.L", "左脚"},
    {"Toe.L", "左脚趾"}, {"UpperLeg.R", "右大腿"}, {"LowerLeg.R", "右小腿"}, {"Foot.R", "右脚"},
    {"Toe.R", "右脚趾"}};

// Five three-bone fingers on each hand, plus hair and a twist bone.
std::vector<std::pair<std::string, std::string>> fingers(const std::string& left, const std::string& right) {
  // Makes 2 * 5 * 3 = 30 bones. The hand names must match bones already in the table, including
  // their prefix, or build() cannot find the parent.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [side, hand] : {std::pair{std::string("L"), left}, std::pair{std::string("R"), right}}) {
    for (const char* f : {"Thumb", "Index", "Middle", "Ring", "Pinky"}) {
      // Each finger starts again at the hand; within a finger the bone just made becomes the next
      // parent, as in hand, Index1_L, Index2_L, Index3_L.
      std::string parent = hand;
      for (int s = 1; s <= 3; ++s) {
        std::string name = std::string(f) + std::to_string(s) + "_" + side;
        out.emplace_back(name, parent);
        parent = name;
      }
    }
  }
  return out;
}

std::vector<std::string> all_roles() {
  std::vector<std::string> out;
  for (std::string_view r : decision_mapping_roles()) out.emplace_back(r);
  return out;
}

// Writes a one-rule list such as
// [{"path":"/v1/decisions","decision":{"truth":{"Hips":"..."},"sure":["Hips"]}}]. Going through
// the JSON writer leaves the quoting of bone names to it, and the outer brackets are added by
// hand.
std::string truth_rule(const std::string& path, const std::map<std::string, std::string>& truth,
                       const std::vector<std::string>& sure) {
  json::Object t;
  for (const auto& [role, bone] : truth) t.insert_or_assign(role, bone);
  json::Array s(sure.begin(), sure.end());
  json::Object decision;
  decision.insert_or_assign("truth", std::move(t));
  decision.insert_or_assign("sure", std::move(s));
  json::Object rule;
  rule.insert_or_assign("path", path);
  rule.insert_or_assign("decision", std::move(decision));
  return "[" + json::to_compact(json::Value(std::move(rule))) + "]";
}

class DecisionMapTest : public ::testing::Test {
 protected:
  // Keys from an earlier run would change which error or header a test sees, so the three
  // providers' keys are removed first. The result is ignored because there may be nothing to
  // delete.
  void SetUp() override {
    PLIMO_REQUIRE_KEYRING();
    PLIMO_REQUIRE_PEER(peer_);
    for (const char* p : {"jev", "openai", "typesafe"}) CredentialStore(decision_key_target(p)).cred_delete();
  }
  void TearDown() override {
    for (const char* p : {"jev", "openai", "typesafe"}) CredentialStore(decision_key_target(p)).cred_delete();
  }
  // Leaves model and auto_apply at their defaults. The tests that use it rely on the default model
  // name per provider and on the 0.9 threshold.
  core::DecisionSettings settings(const char* provider) const {
    core::DecisionSettings s;
    s.provider = provider;
    s.base_url = peer_.url("");
    return s;
  }
  // A failed ASSERT in a helper only returns from the helper, so the calling test carries on and
  // then fails for want of a key.
  static void store_key(const char* provider, const char* key) {
    ASSERT_TRUE(CredentialStore(decision_key_target(provider)).cred_write(key));
  }

  testsupport::LoopbackOnly loopback_;
  testsupport::ScopedEnv ca_{kHttpCaFileEnv, apptest::test_ca().ca.c_str()};
  apptest::HttpsPeer peer_;
};

TEST_F(DecisionMapTest, ReturnsThePlantedMappingInBothForms) {
  // The extras are distractors: finger chains in the first table, and hair and twist bones in the
  // others. センター also gives the MMD skeleton a second root.
  const std::vector<Table> tables = {
      humanoid("prefixed", prefixed("mixamorig:"), fingers("mixamorig:LeftHand", "mixamorig:RightHand")),
      humanoid("MMD", kMmd, {{"センター", ""}, {"左髪", "頭"}, {"左腕捩", "左腕"}}),
      humanoid("Chinese", kChinese, {{"左扭转", "左上臂"}, {"Hair_01", "头"}}),
  };
  // The peer reports these roles at 0.95 and the others it knows at 0.7, so one run covers rows
  // that skip the check and rows that need it.
  const std::vector<std::string> sure = {"Hips", "Spine", "Head", "Hand.L", "Foot.R"};
  // The two keys differ, so the Authorization header reveals which stored key was used.
  store_key("openai", "sk-openai");
  store_key("typesafe", "sk-typesafe");
  for (const Table& t : tables) {
    for (const char* provider : {"openai", "typesafe"}) {
      SCOPED_TRACE(std::string(t.what) + " " + provider);
      const std::string path = std::string(provider) == "openai" ? "/v1/decisions" : "/v1/systemone";
      peer_.set_rules(truth_rule(path, t.truth, sure));
      // The record keeps growing over tables and providers, so this run's requests are found
      // relative to this count.
      const std::size_t before = peer_.requests().size();
      const auto bones = build(t);
      auto rows = decision_map_bones(settings(provider), bones, all_roles());
      ASSERT_TRUE(rows) << rows.error();
      // The 21 roles of the table plus Spine2 and Spine3.
      ASSERT_EQ(rows->size(), 23u);
      for (std::size_t i = 0; i < rows->size(); ++i) {
        const BoneProposal& row = (*rows)[i];
        EXPECT_EQ(row.role, decision_mapping_roles()[i]);
        auto it = t.truth.find(row.role);
        if (it == t.truth.end()) {
          // Spine2 and Spine3: the model says none.
          EXPECT_EQ(row.bone, std::nullopt) << row.role;
          EXPECT_EQ(row.confidence, 0.9);
          // A confidence of 0.9 would be enough to apply a bone, but a "none" answer leaves
          // nothing to apply.
          EXPECT_FALSE(row.apply);
          continue;
        }
        EXPECT_EQ(row.bone_name, it->second) << row.role;
        const auto bone = std::find_if(bones.begin(), bones.end(), [&](const auto& b) { return b.name == it->second; });
        // The proposal carries the bone's id as decimal text, with the sign for negative ids, and
        // not its index.
        EXPECT_EQ(row.bone, std::to_string(bone->id));
        const bool is_sure = std::find(sure.begin(), sure.end(), row.role) != sure.end();
        EXPECT_EQ(row.confidence, is_sure ? 0.95 : 0.7) << row.role;
        // Below auto_apply (0.9) the second pass checks the bone; its 0.95 applies it.
        EXPECT_EQ(row.verified, is_sure ? std::nullopt : std::optional<double>(0.95)) << row.role;
        EXPECT_TRUE(row.apply) << row.role;
      }
      const auto sent = peer_.requests();
      // One request chooses and one checks. The 16 roles below the threshold share that second
      // request.
      ASSERT_EQ(sent.size(), before + 2);
      EXPECT_EQ(sent[before].path, path);
      EXPECT_EQ(sent[before].header("Authorization"), "Bearer sk-" + std::string(provider));
      auto body = json::parse(sent[before].body);
      ASSERT_TRUE(body);
      const json::Object& o = *body->if_object();
      // The settings name no model, so these are the defaults for the two providers.
      EXPECT_EQ(*o.find("mode")->if_string(), std::string(provider) == "openai" ? "gpt-6-luna" : "jev-latest");
      const json::Value* input = o.find(std::string(provider) == "openai" ? "input" : "state");
      ASSERT_NE(input, nullptr);
      // The legend closes the input of the choosing request only; the check request further down
      // must not end with it.
      EXPECT_TRUE(input->if_string()->ends_with(std::string(decision_legend())));
      // Finger fans and bones with English non-body words are never offered; the keywords are
      // English only, so the model itself has to pass over 左髪 (hair) and 左腕捩 (twist).
      for (const char* hidden : {"Index1_L", "Pinky3_R", "Hair_01"}) {
        // The opening quote ties the match to the start of a choice description, so a hidden bone
        // that is merely listed among another bone's children does not count.
        EXPECT_EQ(sent[before].body.find(std::string("\"") + hidden + " (parent"), std::string::npos) << hidden;
      }
      if (std::string(t.what) == "MMD") {
        // The same search pattern does find a bone that was offered, so the misses above are not
        // due to a wrong pattern.
        EXPECT_NE(sent[before].body.find("\"左髪 (parent: 頭"), std::string::npos);
      }
      auto check = json::parse(sent[before + 1].body);
      ASSERT_TRUE(check);
      EXPECT_FALSE(check->if_object()
                       ->find(std::string(provider) == "openai" ? "input" : "state")
                       ->if_string()
                       ->ends_with(std::string(decision_legend())));
    }
  }
}

TEST_F(DecisionMapTest, ChecksBeforeAnyRequest) {
  const auto bones = build(humanoid("prefixed", prefixed("")));
  // No roles: nothing is read or sent, even without a key.
  auto rows = decision_map_bones(settings("typesafe"), bones, {});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  // SetUp removed the keys and the bone names are meaningful, so the missing key is the first
  // thing to stop the call.
  auto r = decision_map_bones(settings("typesafe"), bones, all_roles());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "판단 모델 API 키가 없어요. 설정 > AI 에이전트 > AI 판단 모델에서 넣어주세요.");

  // Three meaningless names among five: refused, also without a key; two are not enough.
  std::vector<SkeletonBone> five = {
      {1, "Bone", std::nullopt}, {2, "bone.001", 1}, {3, "BONE_2", 2}, {4, "Hips", 3}, {5, "Spine", 4}};
  // Case and a number suffix make no difference to the name check. It runs before the key lookup,
  // which is why this error appears although no key is stored either.
  r = decision_map_bones(settings("typesafe"), five, all_roles());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "뼈 이름이 Bone, Bone.001처럼 의미 없는 이름이라 AI가 고를 수 없어요. 직접 골라주세요.");
  // "Bonus" only begins like a meaningless name. With two such names of five left the name check
  // passes, and the call gets as far as the missing key.
  five[2].name = "Bonus";
  r = decision_map_bones(settings("typesafe"), five, all_roles());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "판단 모델 API 키가 없어요. 설정 > AI 에이전트 > AI 판단 모델에서 넣어주세요.");
  EXPECT_TRUE(peer_.requests().empty());
}

TEST_F(DecisionMapTest, ProviderKeyAddressAndModel) {
  store_key("jev", "sk-jev");
  store_key("typesafe", "sk-typesafe");
  // Both addresses give the same empty answers, so the choice of address shows only in the
  // recorded request.
  peer_.set_rules(R"([{"path":"/v1/decisions","json":{"answers":{}}},{"path":"/v1/systemone","json":{"answers":{}}}])");
  const auto bones = build(humanoid("prefixed", prefixed("")));
  // Out of order, with one unknown role and one duplicate: the result must be Hips then Toe.L,
  // each once.
  const std::vector<std::string> roles = {"Toe.L", "Hips", "Foo", "Hips"};
  struct Case {
    const char* provider;
    std::string base_url;
    const char* model;
    const char* path;
    const char* key;
    const char* mode;
  };
  // The address loses its outer blanks and trailing slashes, and the model name is trimmed. The
  // provider is matched exactly, so "OpenAI" and " jev" fall back to the typesafe path and key.
  const Case cases[] = {
      {"jev", "  " + peer_.url("///") + " ", "", "/v1/decisions", "sk-jev", "typesafe/jev-1.14"},
      {"OpenAI", peer_.url(""), " m2 ", "/v1/systemone", "sk-typesafe", "m2"},
      {" jev", peer_.url(""), "", "/v1/systemone", "sk-typesafe", "jev-latest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    core::DecisionSettings s;
    s.provider = c.provider;
    s.base_url = c.base_url;
    s.model = c.model;
    auto rows = decision_map_bones(s, bones, roles);
    ASSERT_TRUE(rows) << rows.error();
    // No answers: the requested rows only, in role order, without bones.
    ASSERT_EQ(rows->size(), 2u);
    // The values are role, bone id, bone name, confidence, check result and apply. With no answer
    // the confidence is 0 and no check result is set.
    EXPECT_EQ((*rows)[0], (BoneProposal{"Hips", std::nullopt, std::nullopt, 0, std::nullopt, false}));
    EXPECT_EQ((*rows)[1].role, "Toe.L");
    const auto sent = peer_.requests().back();
    EXPECT_EQ(sent.path, c.path);
    EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + c.key);
    EXPECT_EQ(*json::parse(sent.body)->if_object()->find("mode")->if_string(), c.mode);
  }
}

TEST_F(DecisionMapTest, PicksThresholdsAndVerification) {
  store_key("typesafe", "k");
  // Choice values count candidates from 0, so b0 is Root, b1 Pelvis and b2 Waist, while b3 is one
  // past the end. The ids 5 to 7 keep an index from passing as an id.
  const std::vector<SkeletonBone> bones = {{5, "Root", std::nullopt}, {6, "Pelvis", 5}, {7, "Waist", 6}};
  // Candidate values b1, b01 and b+1 all mean Pelvis; B1, b-1, b, "b1 ", None and b3 are dropped.
  peer_.set_rules(R"([{"path":"/v1/systemone","method":"POST","json":{"answers":{
      "Hips":{"probabilities":[{"value":"B1","probability":0.99},{"value":"b-1","probability":0.99},
              {"value":"b","probability":0.99},{"value":"b1 ","probability":0.99},{"value":"None","probability":0.99},
              {"value":"b3","probability":0.99},{"value":"b+1","probability":0.5},{"value":"b01","probability":0.7}]},
      "Spine":{"choice":"b2","confidence":0.9},
      "v0":{"noul":0.6}}}}])");
  core::DecisionSettings s = settings("typesafe");
  s.auto_apply = 0.9f;
  // The rule gives the same body to both requests: the first pass takes Hips and Spine from it,
  // the second takes v0.
  auto rows = decision_map_bones(s, bones, all_roles());
  ASSERT_TRUE(rows) << rows.error();
  // Hips: Pelvis at its first pick's 0.5, checked (v0) at exactly 0.6: applied.
  EXPECT_EQ((*rows)[0], (BoneProposal{"Hips", "6", "Pelvis", 0.5, 0.6, true}));
  // Spine: 0.9 is above 0.9f widened (0.8999999761581421): applied without a check.
  EXPECT_EQ((*rows)[1], (BoneProposal{"Spine", "7", "Waist", 0.9, std::nullopt, true}));
  const auto sent = peer_.requests();
  ASSERT_EQ(sent.size(), 2u);
  auto check = json::parse(sent[1].body);
  const json::Object& qs = *check->if_object()->find("questions")->if_object();
  // Only Hips was below the threshold, and the checks are numbered from v0 by their own count, not
  // by role.
  ASSERT_EQ(qs.size(), 1u);
  EXPECT_EQ(*qs.find("v0")->if_object()->find("instructions")->if_string(),
            "Is the bone \"Pelvis\" (path from root: Root > Pelvis; children: Waist) the " +
                decision_role_hint("Hips", false) + "? Answer no for twist, helper, cloth, hair or accessory bones.");

  // Exactly auto_apply applies without a check: one request only.
  s.auto_apply = 0.5f;
  rows = decision_map_bones(s, bones, std::vector<std::string>{"Hips"});
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0], (BoneProposal{"Hips", "6", "Pelvis", 0.5, std::nullopt, true}));
  // The count includes the two requests of the first call, so this call made one.
  EXPECT_EQ(peer_.requests().size(), 3u);
}

TEST_F(DecisionMapTest, FailedCheckKeepsTheRows) {
  store_key("typesafe", "k");
  const std::vector<SkeletonBone> bones = {{5, "Root", std::nullopt}, {6, "Pelvis", 5}};
  // The first request is answered, the check fails: the rows stay as the first pass left them.
  peer_.set_rules(R"([{"path":"/v1/systemone","from":2,"status":500,"body":"busy"},)"
                  R"({"path":"/v1/systemone","json":{"answers":{"Hips":{"choice":"b1","confidence":0.3}}}}])");
  // The "from":2 rule stands first in the list but does not touch the first request, which the
  // second rule answers with b1, Pelvis, at 0.3. That is low enough to need a check.
  auto rows = decision_map_bones(settings("typesafe"), bones, std::vector<std::string>{"Hips"});
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ((*rows)[0], (BoneProposal{"Hips", "6", "Pelvis", 0.3, std::nullopt, false}));
  EXPECT_EQ(peer_.requests().size(), 2u);
  // A check answered without a number leaves the row unverified too.
  peer_.set_rules(R"([{"path":"/v1/systemone","json":{"answers":{"Hips":{"choice":"b1","confidence":0.3},)"
                  R"("v0":{"noul":"yes"}}}}])");
  // noul is text and there is no probability to fall back on, so the check yields no number. The
  // confidence from the first pass stays and the bone is not applied.
  rows = decision_map_bones(settings("typesafe"), bones, std::vector<std::string>{"Hips"});
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0], (BoneProposal{"Hips", "6", "Pelvis", 0.3, std::nullopt, false}));
  peer_.set_rules(R"([{"path":"/v1/systemone","status":500,"body":"down"}])");
  auto r = decision_map_bones(settings("typesafe"), bones, std::vector<std::string>{"Hips"});
  // A failure in the first pass leaves no rows to keep, so here the error is returned to the
  // caller.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "판단 모델 요청 실패 (HTTP 500): down");
}

TEST(DecisionCandidates, FingerFansAndTheShallowest) {
  // A hand with five three-bone chains: all fifteen are left out; one branching chain keeps them all.
  std::vector<SkeletonBone> bones = {{1, "Hand", std::nullopt}};
  std::int64_t id = 2;
  for (int f = 0; f < 5; ++f) {
    std::int64_t parent = 1;
    for (int s = 0; s < 3; ++s) {
      bones.push_back({id, "f" + std::to_string(f) + std::to_string(s), parent});
      // The bone just added becomes the parent of the next one, and id moves on to a free number.
      // The fingers take ids 2 to 16.
      parent = id++;
    }
  }
  // The result holds indexes into the bone list, so 0 is the hand, whose id is 1.
  EXPECT_EQ(decision_candidates(bones), std::vector<std::size_t>{0});
  bones.push_back({id, "branch", 3});  // the first finger's first bone gets a second child
  // All 17 bones are candidates again: one forked chain undoes the exclusion for the whole hand,
  // not just for its own finger.
  EXPECT_EQ(decision_candidates(bones).size(), bones.size());
  // A chain of five is no finger.
  std::vector<SkeletonBone> long_fingers = {{1, "Hand", std::nullopt}};
  id = 2;
  for (int f = 0; f < 3; ++f) {
    std::int64_t parent = 1;
    // The chains are 2, 2 and 5 bones long. The long one is enough to keep the two short ones in
    // as well, so all 10 bones remain.
    for (int s = 0; s < (f == 2 ? 5 : 2); ++s) {
      long_fingers.push_back({id, "g", parent});
      parent = id++;
    }
  }
  EXPECT_EQ(decision_candidates(long_fingers).size(), long_fingers.size());

  // 300 candidates: the 254 shallowest, equal depths in bone order.
  std::vector<SkeletonBone> many = {{0, "root", std::nullopt}};
  // Odd bones hang from the root and even ones from the odd bone before them. The plain 0 becomes
  // an optional that holds id 0, not an absent parent. That gives 150 bones at depth 1 and 149 at
  // depth 2.
  for (int i = 1; i < 300; ++i) many.push_back({i, "n", i % 2 == 0 ? std::optional<std::int64_t>(i - 1) : 0});
  const auto c = decision_candidates(many);
  // The root and the 150 bones at depth 1 leave room for 103 of the 149 at depth 2, which are
  // bones 2 to 206.
  ASSERT_EQ(c.size(), 254u);
  EXPECT_EQ(c[0], 0u);
  EXPECT_EQ(c[1], 1u);
  EXPECT_EQ(c[2], 3u);  // depth 1: the odd ones, then the even ones at depth 2
  // Positions 1 to 150 hold the odd bones, so position k is bone 2k - 1 and the last of them is
  // 299.
  EXPECT_EQ(c[150], 299u);
  EXPECT_EQ(c[151], 2u);
  auto pass = decision_choice_pass(many);
  // The 254 candidates and the closing "none", which is added after the limit has been applied.
  EXPECT_EQ(pass.choices.size(), 255u);
  EXPECT_EQ(pass.choices.back().value, "none");
  EXPECT_EQ(pass.questions.size(), 23u);
  // The question for role Hand.L is named with an underscore in place of the dot.
  EXPECT_EQ(pass.questions[10].name, "Hand_L");

  // Bones that are all non-body: every question still asks, with "none" alone.
  std::vector<SkeletonBone> hair = {{1, "Hair", std::nullopt}};
  pass = decision_choice_pass(hair);
  ASSERT_EQ(pass.choices.size(), 1u);
  // The first choice is already "none", because the only bone was filtered out by its name.
  EXPECT_EQ(pass.choices[0].description, "This skeleton really has no bone for this role (use only when nothing fits)");
}

}  // namespace

// The bone-mapping texts and the chain assignment; the assignment is checked against a
// brute-force search in Python that enumerates every path of every chain.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "plimo/app/services/decision/assign.hpp"
#include "plimo/app/services/decision/prompts.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

using namespace plimo;
using namespace plimo::app;
namespace json = base::json;

namespace {

// Checks the wording given to the model for a skeleton and the step that turns its ranked picks
// into one bone or none per role. The text tests compare whole strings, so a changed space or line
// break fails them. The assignment tests pass picks that name a candidate by index; the candidate
// list turns that index into a bone id, and the skeleton decides whether the bones of a chain fit
// together. The last test makes random cases, hands them to a script as JSON and compares the
// answers role by role.
constexpr std::string_view kHeader =
    "Humanoid character skeleton from an FBX file. Bones as an indented tree (child under parent):\n";

TEST(DecisionPrompts, SkeletonText) {
  const std::vector<SkeletonBone> one = {{1, "Root", std::nullopt}};
  EXPECT_EQ(decision_skeleton_text(SkeletonGraph(one)), std::string(kHeader) + "Root\n");
  // With no bones the text is the header alone, without an extra line.
  EXPECT_EQ(decision_skeleton_text(SkeletonGraph({})), kHeader);

  // Children in bone order, depth first; a bone whose parent is unknown is a root of its own;
  // a cycle that no root reaches is not written.
  const std::vector<SkeletonBone> bones = {
      {1, "Hips", std::nullopt}, {2, "Spine", 1}, {3, "LegL", 1}, {4, "Orphan", 99},
      {5, "Chest", 2},           {6, "A", 7},     {7, "B", 6},    {8, "LegR", 1}};
  // Each level adds two spaces. Orphan names parent 99, which no bone has, so it stands at the
  // margin. A and B are each other's parent, so no walk from a root reaches them and neither is
  // written.
  EXPECT_EQ(decision_skeleton_text(SkeletonGraph(bones)),
            std::string(kHeader) + "Hips\n  Spine\n    Chest\n  LegL\n  LegR\nOrphan\n");

  // A single chain of 70 bones, one level deeper each time, to reach the depth limit of the text.
  std::vector<SkeletonBone> chain;
  for (int i = 0; i < 70; ++i) {
    chain.push_back({i, "b" + std::to_string(i), i == 0 ? std::nullopt : std::optional<std::int64_t>(i - 1)});
  }
  const std::string text = decision_skeleton_text(SkeletonGraph(chain));
  // One newline ends the header and 65 end the lines b0 to b64, which makes 66; b65 to b69 are
  // left out. At two spaces per level b64 is indented by 128.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 66);
  EXPECT_TRUE(text.ends_with("\n" + std::string(128, ' ') + "b64\n"));
}

TEST(DecisionPrompts, LegendAndChildren) {
  // The size is in bytes, not characters: each kana takes three in UTF-8. An edit to the legend
  // has to update this number too.
  EXPECT_EQ(decision_legend().size(), 762u);
  EXPECT_TRUE(decision_legend().starts_with("\nLegend: names may be English, Japanese (MMD: センター"));
  EXPECT_TRUE(decision_legend().ends_with("sit inside a limb chain.\n"));

  // Leaf has the highest id but stands first among the children, so the expected text shows that
  // list order counts, not id order.
  std::vector<SkeletonBone> bones = {{0, "Hand", std::nullopt}, {100, "Leaf", 0}};
  for (int i = 1; i <= 8; ++i) bones.push_back({i, "F" + std::to_string(i), 0});
  const SkeletonGraph g(bones);
  // A bone without children and an id that is not in the graph give the same dash.
  EXPECT_EQ(decision_join_text(g, 100), "-");
  EXPECT_EQ(decision_join_text(g, 12345), "-");
  // Hand has nine children and six are written; F6, F7 and F8 are dropped without a mark.
  EXPECT_EQ(decision_join_text(g, 0), "Leaf, F1, F2, F3, F4, F5");
}

TEST(DecisionPrompts, RoleHints) {
  const std::string hand =
      "hand / wrist: the bone at the end of the arm chain whose children are the fingers (MMD 手首, 中文 手/手腕)";
  const std::string toe = "toe / ball of foot: the child of the foot/ankle (MMD つま先, 中文 脚趾); not an _end tip";
  // The flag adds the note on common name parts after the side. The calls below with false end at
  // the side itself.
  EXPECT_EQ(decision_role_hint("Hand.L", true),
            hand + " on the character's LEFT side (names often contain L, Left, 左)");
  EXPECT_EQ(decision_role_hint("Hand.R", false), hand + " on the character's RIGHT side");
  EXPECT_EQ(decision_role_hint("Toe.R", false), toe + " on the character's RIGHT side");
  // Spine2 has no side, so the flag changes nothing in its text.
  EXPECT_EQ(decision_role_hint("Spine2", true),
            "an extra spine bone between Chest and the neck, only if the rig has a third spine bone above the hips");
  EXPECT_TRUE(decision_role_hint("Hips", false).ends_with("lowest bone that is an ancestor of both legs"));
  // Side suffixes are case sensitive, and a role with an unknown suffix gets an empty hint, even
  // when the part before the dot is known.
  EXPECT_EQ(decision_role_hint("Hand.l", true), "");
  EXPECT_EQ(decision_role_hint("Head.X", true), "");
  // The side is added separately from the bone text: an unknown name with a valid suffix still
  // gets its side, with nothing before it.
  EXPECT_EQ(decision_role_hint("Foo.L", false), " on the character's LEFT side");
}

TEST(DecisionPrompts, NonBodyBones) {
  // The match ignores case, as SKIRT_01 and BRACELET show, and works inside longer names:
  // UpperArmTwist is refused here while UpperArm.L passes below.
  for (const char* name : {"ACC_Ribbon", "LeftEye", "Jaw", "Hand_end", "UpperArmTwist", "Ponytail", "Eyebrow",
                           "SKIRT_01", "Breast.L", "BRACELET", "Ärmel_Sleeve"}) {
    EXPECT_TRUE(bone_is_non_body(name)) << name;
  }
  // Names that must stay: a Japanese one, one with a side suffix and one with an exporter prefix.
  for (const char* name : {"Hips", "Spine", "左腕", "UpperArm.L", "Head", "mixamorig:LeftHand"}) {
    EXPECT_FALSE(bone_is_non_body(name)) << name;
  }
}

// ---- chain assignment -------------------------------------------------------------------------

struct Fixture {
  std::vector<SkeletonBone> bones;
  std::vector<std::int64_t> candidates;  // candidate i is bone id candidates[i]
};

// A chain 0 <- 1 <- 2 ... of n bones, every bone a candidate with its own index.
Fixture line(int n) {
  Fixture f;
  for (int i = 0; i < n; ++i) {
    f.bones.push_back({i, "n" + std::to_string(i), i == 0 ? std::nullopt : std::optional<std::int64_t>(i - 1)});
    // Index and bone id are equal here, so the expected ids below can be read straight from the
    // picks.
    f.candidates.push_back(i);
  }
  return f;
}

// The first value is an index into the candidates, not a bone id.
DecisionPick bone(std::size_t c, double p) { return {c, p}; }
// A pick that says the role has no bone, with its own probability; it competes with the bone picks
// of the same role.
DecisionPick none(double p) { return {std::nullopt, p}; }

TEST(DecisionAssign, SpineWithExtraSpineBonesNone) {
  Fixture f = line(5);
  // Spine2 and Spine3 answer none, so Neck on bone 3 must still be accepted directly below Chest
  // on bone 2.
  DecisionPickLists picks = {{"Hips", {bone(0, 0.9)}}, {"Spine", {bone(1, 0.8)}}, {"Chest", {bone(2, 0.7)}},
                             {"Spine2", {none(0.6)}},  {"Spine3", {none(0.6)}},   {"Neck", {bone(3, 0.9)}},
                             {"Head", {bone(4, 0.9)}}};
  auto out = decision_assign_chains(picks, f.candidates, SkeletonGraph(f.bones));
  EXPECT_EQ(out.at("Hips"), (DecisionAssignment{0, 0.9}));
  EXPECT_EQ(out.at("Chest"), (DecisionAssignment{2, 0.7}));
  // A none that wins is reported with the probability of that pick, not with zero.
  EXPECT_EQ(out.at("Spine2"), (DecisionAssignment{std::nullopt, 0.6}));
  EXPECT_EQ(out.at("Spine3"), (DecisionAssignment{std::nullopt, 0.6}));
  EXPECT_EQ(out.at("Neck"), (DecisionAssignment{3, 0.9}));
  EXPECT_EQ(out.at("Head"), (DecisionAssignment{4, 0.9}));
}

TEST(DecisionAssign, StepsBelowThePreviousBone) {
  // Chest 0, shoulder 1, then 2, 3, 4, 5 below it.
  Fixture f = line(7);
  const SkeletonGraph g(f.bones);
  auto arm = [&](DecisionPickLists picks) {
    // Every arm case needs the same anchor, so the lambda takes the picks by value and adds Chest
    // to its own copy.
    picks["Chest"] = {bone(0, 0.9)};
    return decision_assign_chains(picks, f.candidates, g);
  };
  // Three steps below the shoulder is too far for the upper arm.
  auto out = arm({{"Shoulder.L", {bone(1, 0.9)}}, {"UpperArm.L", {bone(4, 0.9)}}});
  EXPECT_EQ(out.at("UpperArm.L").bone, std::nullopt);
  // With the upper arm none, the forearm may lie four steps below the shoulder, not five.
  out = arm({{"Shoulder.L", {bone(1, 0.9)}}, {"UpperArm.L", {none(0.9)}}, {"LowerArm.L", {bone(5, 0.9)}}});
  EXPECT_EQ(out.at("LowerArm.L").bone, 5);
  out = arm({{"Shoulder.L", {bone(1, 0.9)}}, {"UpperArm.L", {none(0.9)}}, {"LowerArm.L", {bone(6, 0.9)}}});
  EXPECT_EQ(out.at("LowerArm.L").bone, std::nullopt);
}

TEST(DecisionAssign, LeftBeforeRightAndFirstPickConfidence) {
  // Chest 0 with two arms: 1-2 and 3-4.
  Fixture f;
  f.bones = {{0, "Chest", std::nullopt}, {1, "ShL", 0}, {2, "HandL", 1}, {3, "ShR", 0}, {4, "HandR", 3}};
  f.candidates = {0, 1, 2, 3, 4};
  // Hand.R prefers bone 2 at 0.95, but the left side is settled first and takes it, so the right
  // hand falls back to bone 4 at 0.3.
  DecisionPickLists picks = {{"Chest", {bone(0, 0.9)}},
                             {"Hand.L", {bone(2, 0.9)}},
                             {"Hand.R", {bone(2, 0.95), bone(4, 0.3)}},
                             {"Shoulder.L", {bone(1, 0.2), bone(3, 0.5), bone(1, 0.9)}}};
  auto out = decision_assign_chains(picks, f.candidates, SkeletonGraph(f.bones));
  EXPECT_EQ(out.at("Hand.L").bone, 2);
  EXPECT_EQ(out.at("Hand.R"), (DecisionAssignment{4, 0.3}));
  // The search ranks bone 1 at 0.9 first; the confidence is that of its first pick.
  EXPECT_EQ(out.at("Shoulder.L"), (DecisionAssignment{1, 0.2}));
  // A role without an entry in the picks gets no entry in the result, unlike a role whose list is
  // empty.
  EXPECT_FALSE(out.contains("UpperArm.L"));
}

TEST(DecisionAssign, NoneBeatsAnUnlikelyBone) {
  Fixture f = line(3);
  // Bone 1 lies between Hips and Head and would fit the chain, yet none at 0.5 wins over its
  // 0.004.
  DecisionPickLists picks = {{"Hips", {bone(0, 0.9)}}, {"Neck", {none(0.5), bone(1, 0.004)}}, {"Head", {bone(2, 0.9)}}};
  auto out = decision_assign_chains(picks, f.candidates, SkeletonGraph(f.bones));
  EXPECT_EQ(out.at("Neck"), (DecisionAssignment{std::nullopt, 0.5}));
  // With Hips none, the legs have no anchor: any unused bone may start them.
  picks = {{"Hips", {none(0.9)}}, {"UpperLeg.L", {bone(2, 0.9)}}, {"Toe.L", {}}};
  out = decision_assign_chains(picks, f.candidates, SkeletonGraph(f.bones));
  EXPECT_EQ(out.at("UpperLeg.L").bone, 2);
  // An empty pick list still yields an entry: no bone, confidence 0.
  EXPECT_EQ(out.at("Toe.L"), (DecisionAssignment{std::nullopt, 0}));
}

// Random skeletons and pick lists, solved here and by the Python brute force.
TEST(DecisionAssign, AgreesWithBruteForce) {
  testsupport::TempDir dir;
  // The fixed seed makes the cases repeat from run to run of one build. Adding or moving a random
  // draw changes all cases after it.
  std::mt19937 rng(20261214);
  std::vector<std::string_view> roles;
  // The roles come from the chains themselves, so a role added there is tested without a change
  // here.
  for (const auto& c : decision_chains()) roles.insert(roles.end(), c.roles.begin(), c.roles.end());
  struct Made {
    Fixture f;
    DecisionPickLists picks;
  };
  std::vector<Made> cases;
  json::Array doc;
  for (int n = 0; n < 150; ++n) {
    Made m;
    const int count = 8 + static_cast<int>(rng() % 30);
    for (int i = 0; i < count; ++i) {
      std::optional<std::int64_t> parent;
      // The parent is drawn from the bones made before, so these skeletons hold no cycles. About
      // one bone in twelve becomes a further root.
      if (i > 0 && rng() % 12 != 0) parent = static_cast<std::int64_t>(rng() % i) + 100;
      // Ids run from 100 to at most 136, so 999 is never a bone.
      if (i > 0 && rng() % 40 == 0) parent = 999;  // outside the graph
      m.f.bones.push_back({i + 100, "x", parent});
    }
    for (int i = 0; i < count; ++i) {
      // Leaving out about a fifth of the bones makes candidate index and bone index drift apart,
      // which shows a mix-up of the two.
      if (rng() % 5 != 0) m.f.candidates.push_back(i + 100);
    }
    // Without at least one candidate the modulo in the bone picks below would divide by zero.
    if (m.f.candidates.empty()) m.f.candidates.push_back(100);
    std::uniform_real_distribution<double> prob(0.0, 0.99);
    for (std::string_view role : roles) {
      if (rng() % 6 == 0) continue;
      // The entry is created before the number of picks is drawn, so a draw of 0 leaves a role
      // with an empty list, while the skip above leaves no entry at all.
      auto& list = m.picks[std::string(role)];
      const int k = static_cast<int>(rng() % 9);
      for (int j = 0; j < k; ++j) {
        if (rng() % 5 == 0) {
          list.push_back(none(prob(rng)));
        } else {
          // Rounding to steps of 0.05 makes equal probabilities common, so ties are tested too:
          // 0.37 * 20 = 7.4 becomes 7 and then 0.35. The same candidate can also appear twice in a
          // list.
          list.push_back(bone(rng() % m.f.candidates.size(), std::round(prob(rng) * 20) / 20));
        }
      }
    }
    json::Object c;
    json::Array bones;
    for (const auto& b : m.f.bones)
      bones.push_back(json::Array{b.id, b.parent ? json::Value(*b.parent) : json::Value()});
    json::Array cands(m.f.candidates.begin(), m.f.candidates.end());
    json::Object picks;
    // Each pick becomes a pair of candidate index and probability, with null for none. The script
    // depends on this shape.
    for (const auto& [role, list] : m.picks) {
      json::Array l;
      for (const auto& p : list) {
        l.push_back(json::Array{p.candidate ? json::Value(*p.candidate) : json::Value(), p.probability});
      }
      picks.insert_or_assign(role, std::move(l));
    }
    c.insert_or_assign("bones", std::move(bones));
    c.insert_or_assign("candidates", std::move(cands));
    c.insert_or_assign("picks", std::move(picks));
    doc.push_back(std::move(c));
    // Moved only now, because the JSON above is built from it.
    cases.push_back(std::move(m));
  }
  const auto in = testsupport::write_file(dir.path, "cases.json", json::to_compact(json::Value(std::move(doc))));
  const auto out = dir.path / "solved.json";
  auto run = testsupport::run_program(
      {"/usr/bin/python3", std::string(PLIMO_SOURCE_DIR) + "/plimo-app/services/tests/tools/chain_brute.py",
       in.string(), out.string()},
      dir.path, {}, std::chrono::seconds(120));
  ASSERT_EQ(run.status, 0) << run.err;
  auto solved = json::parse(testsupport::slurp(out));
  ASSERT_TRUE(solved && solved->is_array());
  ASSERT_EQ(solved->if_array()->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto ours = decision_assign_chains(cases[i].picks, cases[i].f.candidates, SkeletonGraph(cases[i].f.bones));
    const json::Object& want = *(*solved->if_array())[i].if_object();
    // Equal sizes together with the lookup of each expected key below prove that both sides answer
    // the same set of roles.
    ASSERT_EQ(ours.size(), want.size());
    for (const auto& m : want) {
      const json::Array& pair = *m.value.if_array();
      ASSERT_TRUE(ours.contains(m.key)) << m.key;
      const DecisionAssignment& a = ours.at(m.key);
      EXPECT_EQ(a.bone, pair[0].is_null() ? std::nullopt : std::optional<std::int64_t>(*pair[0].if_uint())) << m.key;
      // Compared without tolerance, so probabilities must pass through the JSON text and the
      // script with every bit kept.
      EXPECT_EQ(a.confidence, pair[1].as_f64()) << m.key;
    }
  }
}

}  // namespace

/*
 * Checks a settings tree from its defaults through validation to the numbers handed to the solver.
 * Nearly every test starts from a fresh controls_default(), changes a few fields and compares the
 * outcome of one conversion. A table of single changes, each with the exact error text it must
 * give, drives two validation tests: one applies the entries alone, the other in pairs to pin
 * which rule is reported first. The remaining tests pin the layout of the solver's flat arrays:
 * which index a field lands at, its scaling, and which switches zero or omit it.
 */
#include "plimo/rig/controls.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "plimo/base/json.hpp"

namespace plimo::rig {
namespace {

namespace t = controls_text;
// NaN makes each ordered comparison false, so a bound written as "reject if x < low or x > high"
// would let it through. The table feeds it to many fields to rule that form out.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Lists the member names in stored order, so comparing the result also checks the order in which
// keys are written. The value must be an object, since the result of if_object() is dereferenced
// unchecked.
std::vector<std::string> keys(const base::json::Value& v) {
  std::vector<std::string> out;
  for (const auto& m : *v.if_object()) out.push_back(m.key);
  return out;
}

TEST(ControlsDefaults, WrittenWithEveryKeyInDeclarationOrder) {
  const base::json::Value v = controls_to_value(controls_default());
  EXPECT_EQ(keys(v),
            (std::vector<std::string>{"enabled", "sourceScale", "effectors", "cm", "human", "kneeFloor", "meshContact",
                                      "goldilocks", "footOutwardCm", "autoSize", "characterScale"}));
  const auto& o = *v.if_object();
  // armReach is optional. When it is unset the key is left out altogether, not written as null.
  EXPECT_FALSE(o.find("human")->if_object()->contains("armReach"));
  EXPECT_EQ(keys(*o.find("human")), (std::vector<std::string>{"enabled", "confidenceLow", "confidenceHigh", "limbs"}));
  const auto& cm = *o.find("cm");
  EXPECT_EQ(keys(cm), (std::vector<std::string>{"matchSource", "bindMatchSource", "lockAxis", "joints",
                                                "stableHipThreshold", "toeBaseWeights", "hipLevelCm",
                                                "rotationOffsetsDeg", "compensateChildRotation", "spineOrigWeights"}));
  const auto offsets = keys(*cm.if_object()->find("rotationOffsetsDeg"));
  // The count is an ASSERT because front() and back() below need a non-empty list. These keys come
  // out sorted by name, unlike the declaration order of the enclosing objects.
  ASSERT_EQ(offsets.size(), 23u);
  EXPECT_EQ(offsets.front(), "Chest");
  EXPECT_EQ(offsets.back(), "UpperLeg.R");
  EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
  EXPECT_EQ(std::count(offsets.begin(), offsets.end(), "ToeEnd.L"), 0);
  for (const auto& m : *cm.if_object()->find("rotationOffsetsDeg")->if_object()) {
    EXPECT_EQ(m.value, base::json::Value(base::json::Array{0.0, 0.0, 0.0})) << m.key;
  }
  const auto& relations = *o.find("goldilocks")->if_object()->find("relations")->if_array();
  ASSERT_EQ(relations.size(), 11u);
  for (std::size_t i = 0; i < relations.size(); ++i) {
    // Default relation ids are the position plus one, so they run from 1 to 11. Later cases rely
    // on this when they pick a relation by index.
    EXPECT_EQ(*relations[i].if_object()->find("id"), base::json::Value(i + 1));
  }
  EXPECT_EQ(keys(*o.find("goldilocks")),
            (std::vector<std::string>{"enabled", "acquireSeconds", "releaseSeconds", "maxGapSeconds",
                                      "maxSampleGapSeconds", "maxRatePerSecond", "reversalDeadband", "relations",
                                      "props", "propNearCm", "propFarCm"}));
}

// Besides spot values, this checks that two default trees share no state. The list and the map of
// one copy are changed, then the other copy and a newly built default must still hold the old
// values.
TEST(ControlsDefaults, ValuesOfTheTablesAndIndependentCopies) {
  Controls a = controls_default();
  const Controls b = controls_default();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.cm, cm_controls_default());
  EXPECT_EQ(*a.goldilocks, goldilocks_controls_default());
  EXPECT_EQ(a.effectors.left_foot, (Effector{1, 1, 1, {0, 0, 0}}));
  EXPECT_EQ(a.effectors.left_hand, (Effector{1, 1, 0, {0, 0, 0}}));
  EXPECT_EQ(a.effectors.head, (Effector{0, 0, 0, {0, 0, 0}}));
  EXPECT_EQ(a.human.limbs.right_leg, (Limb{1, {0, 0, -1}}));
  EXPECT_EQ(a.knee_floor, (KneeControls{false, 1.0, 0.35, 0.8, 0.0}));
  EXPECT_EQ(a.goldilocks->relations[10], (Relation{11, true, 15, 40, 3}));
  a.goldilocks->relations.pop_back();
  a.cm.rotation_offsets_deg["Hips"] = {1, 2, 3};
  EXPECT_EQ(b.goldilocks->relations.size(), 11u);
  EXPECT_EQ(b.cm.rotation_offsets_deg.at("Hips"), (Vec3{0, 0, 0}));
  // A third tree, built after the changes to the first, shows that those edits did not reach
  // whatever the defaults are built from.
  EXPECT_EQ(controls_default(), b);
  EXPECT_TRUE(controls_validate(b));
}

// A change of the default tree and the text it must fail with (empty: it passes).
struct Rule {
  // Labels failures, and its prefix matters too: the pairing test leaves out entries whose name
  // starts with "goldilocks absent".
  std::string name;
  std::function<void(Controls&)> change;
  // Compared as a whole string, so texts that carry a key in front, such as those of the
  // effectors, must include it here.
  std::string expected;
};

// Makes a std::string so that a key can be joined to a text constant with +, which a string
// literal and a string_view do not offer.
std::string v(std::string_view s) { return std::string(s); }

// Builds the table anew for each caller. Each change expects a default tree, and several entries
// depend on default values they do not set, such as the 11 relations.
std::vector<Rule> rule_table() {
  std::vector<Rule> r;
  const auto add = [&](std::string name, std::function<void(Controls&)> f, std::string_view text) {
    r.push_back({std::move(name), std::move(f), std::string(text)});
  };
  // Each bound: just inside, just outside, NaN, +-inf; -0 passes a bound of 0.
  add(
      "characterScale 0.1", [](Controls& c) { c.character_scale = c.source_scale = 0.1; }, "");
  // Both scales move together so that their quotient stays 1. Changing one alone could break the
  // ratio rule and hide whether the bound of 10 itself is accepted.
  add(
      "characterScale 10", [](Controls& c) { c.character_scale = c.source_scale = 10; }, "");
  add(
      "characterScale 0.099", [](Controls& c) { c.character_scale = 0.099; }, t::kCharacterScale);
  add(
      "characterScale 10.001", [](Controls& c) { c.character_scale = 10.001; }, t::kCharacterScale);
  // A NaN here makes the quotient of the two scales NaN as well, so the expected text also pins
  // that this bound is tested before the ratio.
  add(
      "characterScale NaN", [](Controls& c) { c.character_scale = kNaN; }, t::kCharacterScale);
  add(
      "characterScale inf", [](Controls& c) { c.character_scale = kInf; }, t::kCharacterScale);
  add(
      "sourceScale 3", [](Controls& c) { c.source_scale = 3; }, "");
  add(
      "sourceScale 0.25", [](Controls& c) { c.source_scale = 0.25; }, "");
  add(
      "sourceScale 3.01", [](Controls& c) { c.source_scale = 3.01; }, t::kScaleRatio);
  add(
      "sourceScale 0.2499", [](Controls& c) { c.source_scale = 0.2499; }, t::kScaleRatio);
  add(
      "sourceScale NaN", [](Controls& c) { c.source_scale = kNaN; }, t::kScaleRatio);
  add(
      "sourceScale -inf", [](Controls& c) { c.source_scale = -kInf; }, t::kScaleRatio);
  // The limit of 3 applies to the quotient, not to sourceScale itself: 30 / 10 = 3 passes, though
  // 3.01 fails against the default character scale.
  add(
      "ratio with characterScale 10", [](Controls& c) { c.character_scale = 10, c.source_scale = 30; }, "");
  // Both hands are out of range, but the left one is reported because effectors are checked in a
  // fixed order.
  add(
      "leftHand pull 1.5", [](Controls& c) { c.effectors.left_hand.pull = 1.5, c.effectors.right_hand.pull = 2; },
      "leftHand" + v(t::kEffectorWeights));
  // Negative zero is not less than zero, so it passes a lower bound of 0. A check on the sign bit
  // would wrongly reject it.
  add(
      "rightHand weight -0", [](Controls& c) { c.effectors.right_hand.position_weight = -0.0; }, "");
  add(
      "rightHand rotation -0.001", [](Controls& c) { c.effectors.right_hand.rotation_weight = -0.001; },
      "rightHand" + v(t::kEffectorWeights));
  add(
      "leftFoot pull NaN", [](Controls& c) { c.effectors.left_foot.pull = kNaN; }, "leftFoot" + v(t::kEffectorWeights));
  // The limit holds for each component, not for the length: (1, -1, 0) is about 1.41 long and
  // still passes.
  add(
      "rightFoot offset 1",
      [](Controls& c) {
        c.effectors.right_foot.offset = {1, -1, 0};
      },
      "");
  add(
      "rightFoot offset 1.0001", [](Controls& c) { c.effectors.right_foot.offset[2] = 1.0001; },
      "rightFoot" + v(t::kEffectorOffset));
  add(
      "head weight inf", [](Controls& c) { c.effectors.head.rotation_weight = kInf; }, "head" + v(t::kEffectorWeights));
  // Within one effector the weights are checked before the offset, so the offset of 2 goes
  // unreported here.
  add(
      "weights before offset", [](Controls& c) { c.effectors.left_hand.offset[0] = 2, c.effectors.left_hand.pull = 2; },
      "leftHand" + v(t::kEffectorWeights));
  add(
      "footOutwardCm 30", [](Controls& c) { c.foot_outward_cm = 30; }, "");
  add(
      "footOutwardCm -30", [](Controls& c) { c.foot_outward_cm = -30; }, "");
  add(
      "footOutwardCm 30.01", [](Controls& c) { c.foot_outward_cm = 30.01; }, t::kFootOutward);
  add(
      "footOutwardCm NaN", [](Controls& c) { c.foot_outward_cm = kNaN; }, t::kFootOutward);
  // 0.5 is inside the component limit that other effectors have, yet the head fails: its offset
  // must be zero on each axis. The failure comes from a separate rule with its own text.
  add(
      "head offset 0.5",
      [](Controls& c) {
        c.effectors.head.offset = {0, 0.5, 0};
      },
      t::kHeadOffset);
  add(
      "head offset -0",
      [](Controls& c) {
        c.effectors.head.offset = {-0.0, 0, -0.0};
      },
      "");
  // Both rules are broken, and the foot distance is checked before the head offset.
  add(
      "head offset and footOutwardCm 40",
      [](Controls& c) {
        c.effectors.head.offset = {0, 0.5, 0}, c.foot_outward_cm = 40;
      },
      t::kFootOutward);
  // Joints, toe bases and the original spine weights share one text, so the error does not tell
  // which channel was out of range.
  add(
      "hips pull 1.1", [](Controls& c) { c.cm.joints.hips.pull = 1.1; }, t::kCmChannels);
  add(
      "rightKnee weight -inf", [](Controls& c) { c.cm.joints.right_knee.position_weight = -kInf; }, t::kCmChannels);
  add(
      "toe base right NaN", [](Controls& c) { c.cm.toe_base_weights.right.rotation_weight = kNaN; }, t::kCmChannels);
  add(
      "spineOrigWeights 1",
      [](Controls& c) {
        c.cm.spine_orig_weights = {1, 1, 1};
      },
      "");
  add(
      "spineOrigWeights 1.0000001", [](Controls& c) { c.cm.spine_orig_weights.pull = 1.0000001; }, t::kCmChannels);
  add(
      "stableHipThreshold -0", [](Controls& c) { c.cm.stable_hip_threshold = -0.0; }, "");
  // There is no upper limit short of infinity: 1e300 passes and inf fails. The lower bound has no
  // tolerance either, as the -1e-300 entry below shows.
  add(
      "stableHipThreshold 1e300", [](Controls& c) { c.cm.stable_hip_threshold = 1e300; }, "");
  add(
      "stableHipThreshold -1e-300", [](Controls& c) { c.cm.stable_hip_threshold = -1e-300; }, t::kStableHip);
  add(
      "stableHipThreshold inf", [](Controls& c) { c.cm.stable_hip_threshold = kInf; }, t::kStableHip);
  add(
      "hipLevelCm -1e8", [](Controls& c) { c.cm.hip_level_cm = -1e8; }, "");
  add(
      "hipLevelCm 1.0000001e8", [](Controls& c) { c.cm.hip_level_cm = 1.0000001e8; }, t::kHipLevel);
  add(
      "hipLevelCm NaN", [](Controls& c) { c.cm.hip_level_cm = kNaN; }, t::kHipLevel);
  // The limit of 360 degrees is inclusive and holds for each angle in both directions.
  add(
      "rotation 360",
      [](Controls& c) {
        c.cm.rotation_offsets_deg["Hips"] = {360, -360, 0};
      },
      "");
  add(
      "rotation 361",
      [](Controls& c) {
        c.cm.rotation_offsets_deg["Hips"] = {0, 361, 0};
      },
      t::kRotationOffsets);
  // Angles are checked for each map entry, whether or not its key names a known joint.
  add(
      "rotation NaN under an unknown key",
      [](Controls& c) {
        c.cm.rotation_offsets_deg["Tail"] = {kNaN, 0, 0};
      },
      t::kRotationOffsets);
  // An unknown joint name passes validation, which is not given the character's joints.
  // controls_solver_targets receives that list and rejects the name there.
  add(
      "rotation under an unknown key",
      [](Controls& c) {
        c.cm.rotation_offsets_deg["Tail"] = {5, 0, 0};
      },
      "");
  // Low must be strictly below high. Both values lie within 0 to 1 here, so the equality alone
  // causes the failure.
  add(
      "confidence equal", [](Controls& c) { c.human.confidence_low = c.human.confidence_high = 0.15; }, t::kConfidence);
  add(
      "confidence 0 and 1", [](Controls& c) { c.human.confidence_low = -0.0, c.human.confidence_high = 1; }, "");
  add(
      "confidenceHigh 1.01", [](Controls& c) { c.human.confidence_high = 1.01; }, t::kConfidence);
  add(
      "confidenceLow NaN", [](Controls& c) { c.human.confidence_low = kNaN; }, t::kConfidence);
  add(
      "preferred zero",
      [](Controls& c) {
        c.human.limbs.left_arm.preferred = {0, 0, 0};
      },
      t::kLimbs);
  // A vector that is merely close to zero is rejected like zero itself. The cut lies somewhere
  // between 1e-7 and the 0.001 accepted below.
  add(
      "preferred 1e-7",
      [](Controls& c) {
        c.human.limbs.right_arm.preferred = {0, 0, 1e-7};
      },
      t::kLimbs);
  add(
      "preferred 0.001",
      [](Controls& c) {
        c.human.limbs.right_arm.preferred = {0, 0, 0.001};
      },
      "");
  // This direction has unit length, since 0.36 + 0.64 = 1, and is accepted with a negative
  // component.
  add(
      "preferred (0.6, 0, -0.8)",
      [](Controls& c) {
        c.human.limbs.left_leg.preferred = {0.6, 0, -0.8};
      },
      "");
  add(
      "preferred 1.01",
      [](Controls& c) {
        c.human.limbs.left_leg.preferred = {1.01, 0, 0};
      },
      t::kLimbs);
  add(
      "limb weight 1.01", [](Controls& c) { c.human.limbs.right_leg.weight = 1.01; }, t::kLimbs);
  add(
      "limb weight NaN", [](Controls& c) { c.human.limbs.right_leg.weight = kNaN; }, t::kLimbs);
  add(
      "armReach 60",
      [](Controls& c) {
        c.human.arm_reach = ArmReach{true, 1, 60};
      },
      "");
  // Being disabled does not exempt the section from its bounds: 61 is over the limit of 60 and
  // fails with enabled set to false.
  add(
      "armReach disabled 61",
      [](Controls& c) {
        c.human.arm_reach = ArmReach{false, 0.5, 61};
      },
      t::kArmReach);
  add(
      "armReach weight -0.1",
      [](Controls& c) {
        c.human.arm_reach = ArmReach{true, -0.1, 10};
      },
      t::kArmReach);
  add(
      "armReach NaN",
      [](Controls& c) {
        c.human.arm_reach = ArmReach{true, 0.5, kNaN};
      },
      t::kArmReach);
  // Without the optional section its own rules are skipped, but validation carries on and still
  // finds the knee value of 5, which is over the limit of 4.
  add(
      "goldilocks absent and broken knee", [](Controls& c) { c.goldilocks.reset(), c.knee_floor.high = 5; },
      t::kKneeFloor);
  add(
      "goldilocks absent", [](Controls& c) { c.goldilocks.reset(); }, "");
  add(
      "acquire 0.001", [](Controls& c) { c.goldilocks->acquire_seconds = 0.001; }, "");
  add(
      "acquire 0.0009", [](Controls& c) { c.goldilocks->acquire_seconds = 0.0009; }, t::kGoldilocksTimes);
  add(
      "release 2.01", [](Controls& c) { c.goldilocks->release_seconds = 2.01; }, t::kGoldilocksTimes);
  add(
      "deadband 0.1", [](Controls& c) { c.goldilocks->reversal_deadband = 0.1; }, "");
  add(
      "deadband NaN", [](Controls& c) { c.goldilocks->reversal_deadband = kNaN; }, t::kGoldilocksTimes);
  add(
      "rate 1000.5", [](Controls& c) { c.goldilocks->max_rate_per_second = 1000.5; }, t::kGoldilocksTimes);
  // The sample gap may equal the maximum gap but not exceed it, so 0.26 fails and 0.25 passes. The
  // prop distances below are stricter and reject equality.
  add(
      "sample gap above gap", [](Controls& c) { c.goldilocks->max_sample_gap_seconds = 0.26; }, t::kGoldilocksGaps);
  add(
      "sample gap equal to gap", [](Controls& c) { c.goldilocks->max_sample_gap_seconds = 0.25; }, "");
  add(
      "prop far equal near", [](Controls& c) { c.goldilocks->prop_far_cm = 25; }, t::kGoldilocksProps);
  add(
      "prop near 200 far 300", [](Controls& c) { c.goldilocks->prop_near_cm = 200, c.goldilocks->prop_far_cm = 300; },
      "");
  add(
      "prop far 300.1", [](Controls& c) { c.goldilocks->prop_far_cm = 300.1; }, t::kGoldilocksProps);
  add(
      "16 relations",
      [](Controls& c) {
        for (std::uint32_t id : {18u, 19u, 3u, 4u, 5u}) {
          if (c.goldilocks->relations.size() < 16 && id > 11) c.goldilocks->relations.push_back({id, true, 1, 2, 0});
        }
      },
      "");
  // Growing from 11 to 17 adds six copies of id 1, so the ids are duplicated as well. The count
  // text must still win, because the count is checked before any single relation.
  add(
      "17 relations",
      [](Controls& c) {
        c.goldilocks->relations.resize(17, Relation{1, true, 15, 40, 3});
      },
      t::kGoldilocksCount);
  // Index 5 holds id 6 by default. Changing it to 3 repeats the id at index 2, and a repeated id
  // gives the same text as an unknown one.
  add(
      "id 3 twice", [](Controls& c) { c.goldilocks->relations[5].id = 3; }, t::kGoldilocksId);
  add(
      "id 12", [](Controls& c) { c.goldilocks->relations[0].id = 12; }, t::kGoldilocksId);
  add(
      "id 0", [](Controls& c) { c.goldilocks->relations[0].id = 0; }, t::kGoldilocksId);
  // Range errors start with a label that belongs to the relation's id, so the expected text is
  // spelled out in full. The relation is disabled and is checked all the same.
  add(
      "id 18 near equals far",
      [](Controls& c) {
        c.goldilocks->relations.push_back({18, false, 40, 40, 3});
      },
      "왼손-다른 액터: requires 0 <= near < far");
  // Hysteresis shares the text of the near and far distances, so 50.5 is reported with wording
  // that mentions only those two.
  add(
      "id 2 hysteresis 50.5", [](Controls& c) { c.goldilocks->relations[1].hysteresis_cm = 50.5; },
      "hand.R-head: requires 0 <= near < far");
  add(
      "near -0", [](Controls& c) { c.goldilocks->relations[1].near_cm = -0.0; }, "");
  // As with the confidences, low and high must differ; 0.35 for both fails.
  add(
      "knee low equal high", [](Controls& c) { c.knee_floor.low = c.knee_floor.high = 0.35; }, t::kKneeFloor);
  add(
      "knee high 4", [](Controls& c) { c.knee_floor.high = 4; }, "");
  add(
      "knee high 4.001", [](Controls& c) { c.knee_floor.high = 4.001; }, t::kKneeFloor);
  add(
      "knee offset -100", [](Controls& c) { c.knee_floor.offset_cm = -100; }, "");
  add(
      "knee offset 100.01", [](Controls& c) { c.knee_floor.offset_cm = 100.01; }, t::kKneeFloor);
  add(
      "knee low NaN", [](Controls& c) { c.knee_floor.low = kNaN; }, t::kKneeFloor);
  add(
      "knee weight -0", [](Controls& c) { c.knee_floor.weight = -0.0; }, "");
  add(
      "knee disabled still checked", [](Controls& c) { c.knee_floor.enabled = false, c.knee_floor.weight = 2; },
      t::kKneeFloor);
  return r;
}

// Runs each entry alone on a new default tree, so no change can leak into the next. It also checks
// that the tree reads the same after validation as before.
TEST(ControlsValidate, EveryRuleAtItsBounds) {
  for (const Rule& rule : rule_table()) {
    Controls c = controls_default();
    rule.change(c);
    const Controls before = c;
    const auto result = controls_validate(c);
    if (rule.expected.empty()) {
      EXPECT_TRUE(result) << rule.name << ": " << result.error();
    } else {
      // This has to be an ASSERT: the next line reads error(), which needs a failed result.
      ASSERT_FALSE(result) << rule.name;
      EXPECT_EQ(result.error(), rule.expected) << rule.name;
    }
    // Validation only reads (NaN fields aside, which never compare equal).
    EXPECT_EQ(controls_to_json(c), controls_to_json(before)) << rule.name;
  }
}

// Where a text stands in the rule order (texts of one step share a place).
std::size_t rule_rank(const std::string& text) {
  // The position in this list is the rank: 0 and 1 for the scales, 2 to 11 for the effectors and
  // 12 to 24 for the thirteen texts below. A new rule text needs its place here, in the order in
  // which validation checks it.
  std::vector<std::string> order = {v(t::kCharacterScale), v(t::kScaleRatio)};
  for (std::string_view key : {"leftHand", "rightHand", "leftFoot", "rightFoot", "head"}) {
    order.push_back(std::string(key) + v(t::kEffectorWeights));
    order.push_back(std::string(key) + v(t::kEffectorOffset));
  }
  for (std::string_view x : {t::kFootOutward, t::kHeadOffset, t::kCmChannels, t::kStableHip, t::kHipLevel,
                             t::kRotationOffsets, t::kConfidence, t::kLimbs, t::kArmReach, t::kGoldilocksTimes,
                             t::kGoldilocksGaps, t::kGoldilocksProps, t::kGoldilocksCount}) {
    order.push_back(v(x));
  }
  // Id and range errors share rank 25. A range error in relation 1 comes before a repeated id at
  // relation 5, while a bad id in relation 0 comes before both, so neither text is earlier in
  // general.
  const std::size_t relations = order.size();  // ids and ranges go relation by relation
  if (text == t::kGoldilocksId || text.ends_with(t::kRelationRange)) return relations;
  if (text == t::kKneeFloor) return relations + 1;
  const auto it = std::find(order.begin(), order.end(), text);
  // An unlisted text records a test failure and then returns the list size, 25, which is also the
  // rank of the relation errors.
  EXPECT_NE(it, order.end()) << text;
  return static_cast<std::size_t>(it - order.begin());
}

// A tree broken by several rules reports the earliest one in rule order.
TEST(ControlsValidate, SeveralBrokenRulesReportTheEarliest) {
  std::vector<Rule> failing;
  for (const Rule& r : rule_table()) {
    // The changes after a removed goldilocks section would write into nothing.
    if (!r.expected.empty() && !r.name.starts_with("goldilocks absent")) failing.push_back(r);
  }
  // Takes both orders of each pair, and each entry with itself. When two changes write the same
  // field, either can therefore be the one that lasts.
  for (const Rule& a : failing) {
    for (const Rule& b : failing) {
      Controls both = controls_default();
      a.change(both);
      b.change(both);
      const auto r = controls_validate(both);
      ASSERT_FALSE(r) << a.name << " + " << b.name;
      // Ranks are compared instead of texts because two relation errors may legitimately come out
      // in either wording.
      EXPECT_EQ(rule_rank(r.error()), std::min(rule_rank(a.expected), rule_rank(b.expected)))
          << a.name << " + " << b.name << ": " << r.error();
    }
  }
  // Breaks rules from the start to the end of the order in one tree. The scale bound has rank 0,
  // so it must be the one reported.
  Controls c = controls_default();
  c.character_scale = 0.099;
  c.source_scale = kNaN;
  c.effectors.left_hand.pull = 3;
  c.knee_floor.high = kNaN;
  c.goldilocks->relations.clear();
  c.goldilocks->relations.resize(20);
  EXPECT_EQ(controls_validate(c).error(), t::kCharacterScale);
}

std::vector<std::string> joints23() {
  std::vector<std::string> out;
  for (auto n : kSolverJointNames) out.emplace_back(n);
  return out;
}

// Finds the first match. A missing name gives joints.size(), so callers must pass a name that is
// present before they index or erase with the result.
std::size_t index_of(const std::vector<std::string>& joints, std::string_view name) {
  return static_cast<std::size_t>(std::find(joints.begin(), joints.end(), name) - joints.begin());
}

// Offsets hold three numbers per joint, in the order of the joint list passed in: 23 * 3 = 69.
TEST(ControlsTargets, DefaultsOnTwentyThreeJoints) {
  const auto joints = joints23();
  const auto r = controls_solver_targets(controls_default(), joints, true);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->offsets.size(), 69u);
  for (std::size_t j = 0; j < 23; ++j) {
    // The default outward distance moves the feet in opposite directions along x, +5 for Foot.L
    // and -5 for Foot.R.
    const Vec3 want = joints[j] == "Foot.L" ? Vec3{5, 0, 0} : joints[j] == "Foot.R" ? Vec3{-5, 0, 0} : Vec3{0, 0, 0};
    EXPECT_EQ((Vec3{r->offsets[j * 3], r->offsets[j * 3 + 1], r->offsets[j * 3 + 2]}), want) << joints[j];
  }
  // With zero angles and no child compensation the matrices are left out entirely, not written as
  // identities.
  EXPECT_TRUE(r->rotations.empty());
  EXPECT_EQ(r->rotations_present, 0);
  // Weights hold three channels per slot, starting at 3 * s, and are scaled by 100: a default of 1
  // arrives as 100.
  const auto slot = [&](std::size_t s) {
    return Vec3{r->weights[s * 3], r->weights[s * 3 + 1], r->weights[s * 3 + 2]};
  };
  EXPECT_EQ(slot(0), (Vec3{100, 100, 0}));
  EXPECT_EQ(slot(10), (Vec3{100, 100, 0}));
  EXPECT_EQ(slot(14), (Vec3{100, 100, 0}));
  EXPECT_EQ(slot(17), (Vec3{100, 100, 100}));
  EXPECT_EQ(slot(21), (Vec3{100, 100, 100}));
  EXPECT_EQ(slot(18), (Vec3{100, 100, 100}));
  EXPECT_EQ(slot(22), (Vec3{100, 100, 100}));
  EXPECT_EQ(slot(6), (Vec3{0, 0, 0}));
  for (std::size_t s : {2u, 3u, 5u, 7u, 8u, 11u, 12u, 15u, 19u, 23u, 27u, 32u})
    EXPECT_EQ(slot(s), (Vec3{0, 0, 0})) << s;
  EXPECT_EQ(r->flags, 23u);
  // The last argument accounts for bit 4 alone: 23 is 16 + 7, and passing false leaves 7.
  EXPECT_EQ(controls_solver_targets(controls_default(), joints, false)->flags, 7u);
}

// Uses a different value for each channel so that a swapped slot or channel shows up. An index is
// slot * 3 + channel: 62 is slot 20, channel 2, where the right knee's 0.9 arrives as 90.
TEST(ControlsTargets, ChannelsGoToTheirSlots) {
  Controls c = controls_default();
  c.cm.spine_orig_weights = {0.1, 0.2, 0.3};
  c.cm.joints.spine_end = {0.4, 0.5, 0.6};
  c.cm.joints.left_elbow = {0.01, 0.02, 0.03};
  c.cm.joints.right_knee = {0.7, 0.8, 0.9};
  c.effectors.head = {0.25, 0.5, 0.75, {0, 0, 0}};
  c.cm.stable_hip_threshold = 3.5;
  c.cm.hip_level_cm = -2;
  // Switching the controls off changes the flags but not the weights, which are still expected at
  // full value below.
  c.enabled = false;
  c.cm.match_source = false;
  const auto r = controls_solver_targets(c, joints23(), true);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->weights[3], 10);
  EXPECT_DOUBLE_EQ(r->weights[5], 30);
  EXPECT_DOUBLE_EQ(r->weights[12], 40);
  EXPECT_DOUBLE_EQ(r->weights[18], 25);
  EXPECT_DOUBLE_EQ(r->weights[20], 75);
  EXPECT_DOUBLE_EQ(r->weights[27], 1);
  EXPECT_DOUBLE_EQ(r->weights[62], 90);
  EXPECT_EQ(r->stable_hip_threshold, 3.5);
  EXPECT_EQ(r->hip_level_cm, -2);
  EXPECT_EQ(r->flags, kTargetLockAxis | kTargetRollGuard);
}

TEST(ControlsTargets, RotationOffsets) {
  const auto joints = joints23();
  Controls c = controls_default();
  // Compensation alone is enough to have the matrices written, one identity per joint, even though
  // each angle is zero.
  c.cm.compensate_child_rotation = true;
  auto r = controls_solver_targets(c, joints, true);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->rotations.size(), 23u * 9);
  for (std::size_t j = 0; j < 23; ++j) {
    for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(r->rotations[j * 9 + k], kMat3Identity[k]);
  }
  EXPECT_EQ(r->rotations_present, 1);
  EXPECT_EQ(r->flags, 23u | kTargetCompensateChild);

  c = controls_default();
  c.cm.rotation_offsets_deg["Hand.L"] = {90, 0, 0};
  r = controls_solver_targets(c, joints, true);
  ASSERT_TRUE(r);
  const std::size_t h = index_of(joints, "Hand.L");
  // cos(pi / 2) is a tiny non-zero number in floating point. The comparison below is exact, so the
  // expected matrix has to hold the same residue instead of 0.
  const double cz = std::cos(std::numbers::pi / 2);
  const std::vector<double> want = {1, 0, 0, 0, cz, -1, 0, 1, cz};
  EXPECT_EQ(std::vector<double>(r->rotations.begin() + h * 9, r->rotations.begin() + h * 9 + 9), want);
  EXPECT_EQ(r->flags, 23u);  // bit 3 only with compensateChildRotation

  c = controls_default();
  // An unknown joint with zero angles is ignored: it neither fails nor causes matrices to be
  // written.
  c.cm.rotation_offsets_deg["Tail"] = {0, 0, 0};
  r = controls_solver_targets(c, joints, true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->rotations.empty());
  c.cm.rotation_offsets_deg["Tail"] = {1, 0, 0};
  // Two unknown joints are present, and the error names "Tail", the first of them by name.
  c.cm.rotation_offsets_deg["Zzz"] = {1, 0, 0};
  EXPECT_EQ(controls_solver_targets(c, joints, true).error(), "Tail" + v(t::kUnknownRotationJoint));
  // A joint the character has without a map entry gets the identity.
  c = controls_default();
  c.cm.rotation_offsets_deg.erase("Neck");
  // A non-zero angle elsewhere is needed to have the matrices written at all; without it there
  // would be no Neck block to read.
  c.cm.rotation_offsets_deg["Head"] = {0, 0, 30};
  r = controls_solver_targets(c, joints, true);
  ASSERT_TRUE(r);
  const std::size_t neck = index_of(joints, "Neck");
  for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(r->rotations[neck * 9 + k], kMat3Identity[k]);
}

TEST(ControlsTargets, EffectorJointsAndFailures) {
  auto joints = joints23();
  Controls c = controls_default();
  c.effectors.left_hand.offset = {0.1, -0.2, 0.3};
  c.foot_outward_cm = -2;
  c.effectors.right_foot.offset = {0.5, 0, 0};
  joints.push_back("Hand.L");  // a second Hand.L gets nothing
  auto r = controls_solver_targets(c, joints, true);
  ASSERT_TRUE(r);
  const std::size_t h = index_of(joints, "Hand.L");
  EXPECT_DOUBLE_EQ(r->offsets[h * 3], 10);
  EXPECT_DOUBLE_EQ(r->offsets[h * 3 + 1], -20);
  EXPECT_DOUBLE_EQ(r->offsets[h * 3 + 2], 30);
  // The duplicate sits at index 23, after the regular joints, so its x offset is element 69.
  EXPECT_EQ(r->offsets[23 * 3], 0);
  EXPECT_DOUBLE_EQ(r->offsets[index_of(joints, "Foot.L") * 3], -2);
  // Outward distance and effector offset add up: -2 is mirrored to +2 for the right foot, and 0.5
  // * 100 adds 50.
  EXPECT_DOUBLE_EQ(r->offsets[index_of(joints, "Foot.R") * 3], 52);

  for (std::string_view missing : {"Foot.L", "Hand.R", "Head"}) {
    auto without = joints23();
    without.erase(without.begin() + static_cast<std::ptrdiff_t>(index_of(without, missing)));
    EXPECT_EQ(controls_solver_targets(controls_default(), without, true).error(), t::kMissingEffectorJoint) << missing;
  }
  EXPECT_EQ(controls_solver_targets(controls_default(), {}, true).error(), t::kMissingEffectorJoint);
  c = controls_default();
  // Conversion validates the tree first and passes on the validation text, so callers get the same
  // wording from either function.
  c.character_scale = 20;
  EXPECT_EQ(controls_solver_targets(c, joints23(), true).error(), t::kCharacterScale);
}

// The array holds four limb weights, four preferred directions from index 4, the two confidences
// at 16 and 17, and the arm reach weight and angle at 18 and 19. The switches zero the weights but
// leave the other values in place.
TEST(ControlsParams, GatesAndConversions) {
  Controls c = controls_default();
  c.human.arm_reach = ArmReach{true, 0.7, 45};
  c.human.limbs.left_arm = {0.3, {0.6, 0, 0.8}};
  auto p = controls_solver_params(c);
  // The human section is off by default, so the weights are 0 although the left arm was given 0.3.
  // The directions below are still filled in.
  EXPECT_EQ((std::vector<double>(p.begin(), p.begin() + 4)), (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ((std::vector<double>(p.begin() + 4, p.begin() + 16)),
            (std::vector<double>{0.6, 0, 0.8, 0, 0, 1, 0, 0, -1, 0, 0, -1}));
  EXPECT_EQ(p[16], 0.02);
  EXPECT_EQ(p[17], 0.15);
  EXPECT_EQ(p[18], 0.0);
  // Degrees become radians: 45 gives pi / 4.
  EXPECT_DOUBLE_EQ(p[19], std::numbers::pi / 4);
  c.human.enabled = true;
  p = controls_solver_params(c);
  EXPECT_EQ((std::vector<double>(p.begin(), p.begin() + 4)), (std::vector<double>{0.3, 1, 1, 1}));
  EXPECT_EQ(p[18], 0.7);
  // Disabling arm reach zeroes its weight but keeps its angle, whereas removing the section at the
  // end of this test gives an angle of 0.
  c.human.arm_reach->enabled = false;
  EXPECT_EQ(controls_solver_params(c)[18], 0.0);
  EXPECT_DOUBLE_EQ(controls_solver_params(c)[19], std::numbers::pi / 4);
  c.human.arm_reach->enabled = true;
  // The top-level switch overrides the human section, which is still enabled at this point.
  c.enabled = false;
  p = controls_solver_params(c);
  EXPECT_EQ(p[0], 0.0);
  EXPECT_EQ(p[18], 0.0);
  c.human.arm_reach.reset();
  EXPECT_EQ(controls_solver_params(c)[19], 0.0);
}

// Matrices follow one another, nine numbers each and row by row, so the second starts at index 9.
// A quarter turn about x takes y to z, which puts -1 at position 5 and 1 at position 7.
TEST(ControlsRotation, MatricesOfKnownAngles) {
  const std::vector<Vec3> angles = {{0, 0, 0}, {90, 0, 0}};
  const auto m = rotation_offset_matrices(angles);
  ASSERT_EQ(m.size(), 18u);
  for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(m[k], kMat3Identity[k]);
  const Mat3 want = {1, 0, 0, 0, 0, -1, 0, 1, 0};
  // The tolerance absorbs the rounding of cos(90 degrees), which does not come out as exactly 0.
  for (std::size_t k = 0; k < 9; ++k) EXPECT_NEAR(m[9 + k], want[k], 1e-15);
}

}  // namespace
}  // namespace plimo::rig

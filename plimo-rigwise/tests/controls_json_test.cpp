/*
 * Follows a tree of controls from JSON to the solver: reading with exact error texts, the range
 * rules, the relation list and its packed block, the storing of a fitted scale, and the runtime
 * reader with its warnings. Most cases take a fresh default tree, change one place through a path
 * helper and compare the complete text of the refusal. Reading comes before validation, so a tree
 * with a wrong kind never reaches the ranges. Only the reader's fixture shares state between
 * threads, a list of warnings behind a mutex.
 */
#include "plimo/rigwise/controls_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/log.hpp"

namespace plimo::rigwise {
namespace {

namespace json = base::json;
namespace t = rig::controls_text;

// A literal that does not parse is reported with its text and becomes a null value, so the test
// goes on to fail instead of reading an empty result.
Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().text());
  return v ? std::move(*v) : Value();
}

// Builds a new tree on every call, so an edit in one case cannot reach the next.
Value default_tree() { return rig::controls_to_value(rig::controls_default()); }

// The value at a path of object keys (or array indexes written as digits).
Value* at(Value& root, std::initializer_list<std::string_view> path) {
  // The pointer leads into the tree itself. Adding or removing a member further up may move what
  // it points to, so use it at once.
  Value* v = &root;
  for (std::string_view key : path) {
    if (json::Object* o = v->if_object()) {
      v = o->find(key);
    } else if (json::Array* a = v->if_array()) {
      // Array steps are digits in the path, such as "2" for the third relation. stoul throws on
      // other text, and an index past the end counts as a missing step.
      const std::size_t i = std::stoul(std::string(key));
      v = i < a->size() ? &(*a)[i] : nullptr;
    } else {
      v = nullptr;
    }
    // A missing step is recorded as a failure, and the root is returned so that callers can use
    // the result without a null check. What they then do to the root no longer matters, as the
    // test has failed already.
    if (v == nullptr) {
      ADD_FAILURE() << "no " << key;
      return &root;
    }
  }
  return v;
}

// Replaces a value that is already there and cannot add a key. New members need insert_or_assign
// on the object that is to hold them.
void set(Value& root, std::initializer_list<std::string_view> path, Value value) { *at(root, path) = std::move(value); }

// The path names the object and the key is given apart, because removal is done by the holder. The
// ASSERT leaves only this helper; the calling test runs on with the failure recorded.
void erase(Value& root, std::initializer_list<std::string_view> path, std::string_view key) {
  ASSERT_TRUE(at(root, path)->if_object()->erase(key)) << key;
}

// The default tree has no armReach key at all, so set() would not find it. Here it is added, or
// replaced when present.
void arm_reach(Value& root, Value value) {
  at(root, {"human"})->if_object()->insert_or_assign("armReach", std::move(value));
}

using Edit = std::function<void(Value&)>;

// One row of a table: the edit is applied to a fresh default tree, and the name goes into the
// failure message.
struct Case {
  const char* name;
  Edit edit;
  std::string want;  // the reader's or the validation's text; empty: the tree is used
};

// With validate the tree is read and its ranges are checked; without it only kinds, keys and
// counts are, so a row may hold values out of range. A tree that is accepted although a refusal
// was expected ends the table there, because the ASSERT returns from this function.
void run_cases(const std::vector<Case>& cases, bool validate) {
  for (const Case& c : cases) {
    Value v = default_tree();
    c.edit(v);
    auto r = validate ? controls_read_valid(v) : controls_read(v);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.want) << c.name;
      // Whatever fails, the runtime gets the whole default tree.
      EXPECT_EQ(controls_from_json(v), rig::controls_default()) << c.name;
    }
  }
}

// Writes a complete tree with this one relation and takes the relation out again, so its keys and
// number forms are those of the writer and not typed by hand. It is returned by value because the
// tree it lies in is a temporary that dies with the statement.
Value relation(std::uint32_t id, double near_cm = 15, double far_cm = 40, double hysteresis_cm = 3) {
  return rig::controls_to_value([&] {
           rig::Controls c;
           c.goldilocks->relations = {{id, true, near_cm, far_cm, hysteresis_cm}};
           return c;
         }())
      .if_object()
      ->find("goldilocks")
      ->if_object()
      ->find("relations")
      ->if_array()
      ->front();
}

Value relations(std::initializer_list<Value> items) { return Value(json::Array(items)); }

// ---- Written form -------------------------------------------------------------------------------

TEST(ControlsJson, TheDefaultTreeIsWrittenInDeclarationOrderAndReadsBack) {
  const Value v = default_tree();
  // The order of the keys is part of the format, since the array form has no names and is read by
  // position. Moving a field would change the meaning of stored arrays.
  std::vector<std::string> keys;
  for (const json::Member& m : *v.if_object()) keys.push_back(m.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"enabled", "sourceScale", "effectors", "cm", "human", "kneeFloor", "meshContact",
                                      "goldilocks", "footOutwardCm", "autoSize", "characterScale"}));
  const std::string text = json::to_compact(v);
  // An absent arm reach leaves no key behind, while an absent goldilocks is written as null.
  EXPECT_EQ(text.find("armReach"), std::string::npos);
  // Whole numbers keep their ".0", so a value written as a floating point number stays
  // recognisable as one.
  EXPECT_NE(text.find(R"("leftHand":{"positionWeight":1.0,"rotationWeight":1.0,"pull":0.0,"offset":[0.0,0.0,0.0]})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("rotationOffsetsDeg":{"Chest":[0.0,0.0,0.0],"Foot.L")"), std::string::npos) << text;
  // This joins the last rotation offset to the key that follows the map, so nothing can be written
  // in between.
  EXPECT_NE(text.find(R"("UpperLeg.R":[0.0,0.0,0.0]},"compensateChildRotation")"), std::string::npos) << text;
  // The direct text writer and the way through a tree of values must give the same bytes.
  EXPECT_EQ(rig::controls_to_json(rig::controls_default()), text);
  auto back = controls_read_valid(v);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, rig::controls_default());
}

// Pins where the notation changes: 1e15 is still written out while 1e16 takes an exponent, and
// 1e-5 is written out while 1e-6 takes one. The sign of -0.0 is kept, and NaN becomes null because
// JSON has no form for it.
TEST(ControlsJson, CompactEntriesWriteNumbersInTheirShortestForm) {
  struct Numbers {
    double a, b, c;
    const char* want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Numbers table[] = {
      {100, 0.5, 1.5e-7, R"({"positionWeight":100.0,"rotationWeight":0.5,"pull":1.5e-7})"},
      {1e16, -0.0, nan, R"({"positionWeight":1e+16,"rotationWeight":-0.0,"pull":null})"},
      {1e15, 1e-5, 1e-6, R"({"positionWeight":1000000000000000.0,"rotationWeight":0.00001,"pull":1e-6})"},
      {12.34, 0.0125, 2.5e300, R"({"positionWeight":12.34,"rotationWeight":0.0125,"pull":2.5e+300})"},
  };
  for (const Numbers& n : table) {
    std::string out;
    json::Writer w(out);
    // The entry writers add a key with its value, so they need an open object around them, and the
    // text is complete only after end_object.
    w.begin_object();
    channel_write_json(w, "hips", {n.a, n.b, n.c});
    w.end_object();
    EXPECT_EQ(out, std::string(R"({"hips":)") + n.want + "}");
  }
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // The three weights and the offset are written side by side in one object, without a nested
  // group for the weights. The reader expects the same flat form.
  effector_write_json(w, "leftHand", {1, 1, 0, {0.25, -1, 0}});
  effector_write_json(w, "head", {});
  limb_write_json(w, "leftArm", {1, {0, 0, 1}});
  w.end_object();
  EXPECT_EQ(out, R"({"leftHand":{"positionWeight":1.0,"rotationWeight":1.0,"pull":0.0,"offset":[0.25,-1.0,0.0]},)"
                 R"("head":{"positionWeight":0.0,"rotationWeight":0.0,"pull":0.0,"offset":[0.0,0.0,0.0]},)"
                 R"("leftArm":{"weight":1.0,"preferred":[0.0,0.0,1.0]}})");
}

// An infinite number turns into null on writing, and the reader refuses null where a number is
// needed. Such a tree can therefore be stored but not used again.
TEST(ControlsJson, ATreeWithANumberThatIsNotFiniteIsWrittenWithNullAndDoesNotReadBack) {
  rig::Controls c;
  c.foot_outward_cm = std::numeric_limits<double>::infinity();
  const Value v = rig::controls_to_value(c);
  EXPECT_TRUE(v.if_object()->find("footOutwardCm")->is_null());
  auto r = controls_read(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: null, expected f64");
}

// ---- Reading: kinds, keys and counts ------------------------------------------------------------

TEST(ControlsJson, RootReadingFollowsTheRecordRules) {
  // These rows check reading only. An integer is accepted where a number is expected, but text is
  // not, even if it looks like one. Unknown keys are passed over at each level tried. A missing
  // key is reported by name, the first in declaration order when several are missing.
  run_cases(
      {
          {"null", [](Value& v) { v = Value(); }, "invalid type: null, expected struct Controls"},
          {"number", [](Value& v) { v = Value(5); }, "invalid type: integer `5`, expected struct Controls"},
          {"string", [](Value& v) { v = Value("x"); }, R"(invalid type: string "x", expected struct Controls)"},
          {"empty object", [](Value& v) { v = Value(json::Object()); }, "missing field `enabled`"},
          {"no enabled", [](Value& v) { erase(v, {}, "enabled"); }, "missing field `enabled`"},
          {"no meshContact", [](Value& v) { erase(v, {}, "meshContact"); }, "missing field `meshContact`"},
          {"source scale as text", [](Value& v) { set(v, {"sourceScale"}, Value("2")); },
           R"(invalid type: string "2", expected f64)"},
          {"source scale as integer", [](Value& v) { set(v, {"sourceScale"}, Value(2)); }, ""},
          {"unknown keys anywhere",
           [](Value& v) {
             const Value extra = parse("[1, 2]");
             // The root last: a new member there moves the others.
             for (Value* o : {at(v, {"cm", "joints", "hips"}), at(v, {"goldilocks"}), at(v, {"human", "limbs"}),
                              at(v, {"effectors", "head"}), &v}) {
               o->if_object()->insert_or_assign("extra", extra);
             }
           },
           ""},
          {"enabled as number", [](Value& v) { set(v, {"enabled"}, Value(1)); },
           "invalid type: integer `1`, expected a boolean"},
          {"footOutwardCm null", [](Value& v) { set(v, {"footOutwardCm"}, Value()); },
           "invalid type: null, expected f64"},
          {"array of 6",
           [](Value& v) {
             // The member values in their written order are the array form. Seven fields are
             // required, so six are too few; the message nevertheless names the full count of 11.
             json::Array a;
             for (const json::Member& m : *v.if_object()) a.push_back(m.value);
             a.resize(6);
             v = Value(std::move(a));
           },
           "invalid length 6, expected struct Controls with 11 elements"},
          {"array of 12",
           [](Value& v) {
             // All 11 fields and one more. An array that is too long is refused, while an object
             // with an unknown key is not.
             json::Array a;
             for (const json::Member& m : *v.if_object()) a.push_back(m.value);
             a.push_back(Value(1));
             v = Value(std::move(a));
           },
           "invalid length 12, expected fewer elements in array"},
      },
      false);
}

// The last four of the eleven keys are optional. Three of them take their default value, but a
// missing goldilocks means that there is none, which differs from the default tree, where it is
// set.
TEST(ControlsJson, MissingOptionalRootKeysTakeTheirDefaultsAndGoldilocksIsThenAbsent) {
  Value v = default_tree();
  for (const char* key : {"goldilocks", "footOutwardCm", "autoSize", "characterScale"}) erase(v, {}, key);
  auto r = controls_read_valid(v);
  ASSERT_TRUE(r) << r.error();
  rig::Controls want;
  // Default controls come with a goldilocks part, so it has to be taken out of the expected value.
  want.goldilocks.reset();
  EXPECT_EQ(*r, want);

  // An array of the seven required fields reads the same.
  json::Array a;
  // With the four optional keys gone, the values left are just the seven required ones in order,
  // which is the shortest array that reads.
  for (const json::Member& m : *v.if_object()) a.push_back(m.value);
  ASSERT_EQ(a.size(), 7u);
  auto from_array = controls_read_valid(Value(std::move(a)));
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, want);

  // "goldilocks": null is absent too, and written back as null.
  Value with_null = default_tree();
  set(with_null, {"goldilocks"}, Value());
  auto n = controls_read_valid(with_null);
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->goldilocks);
  EXPECT_TRUE(rig::controls_to_value(*n).if_object()->find("goldilocks")->is_null());
}

// The offset is looked at before the weights, so a missing offset hides a missing or mistyped
// weight. Once it is there, the weights are reported in order. Unlike channels, limbs and
// relations, a single effector cannot be given as an array, though the group of five can.
TEST(ControlsJson, EffectorReadingReportsTheOffsetFirstAndHasNoArrayForm) {
  // Captured by reference in the table below. This is sound because run_cases calls the edits
  // before this function ends.
  const Value effector_array = parse("[1, 1, 0, [0, 0, 0]]");
  run_cases(
      {
          {"integers",
           [](Value& v) {
             set(v, {"effectors", "leftHand"},
                 parse(R"({"positionWeight": 1, "rotationWeight": 1, "pull": 0, "offset": [0, 0, 0]})"));
           },
           ""},
          {"no offset and no weight",
           [](Value& v) {
             set(v, {"effectors", "leftHand"}, parse(R"({"rotationWeight": 1, "pull": 0})"));
           },
           "missing field `offset`"},
          {"a mistyped weight before a missing offset",
           [](Value& v) {
             set(v, {"effectors", "leftHand"}, parse(R"({"positionWeight": "x", "pull": 0})"));
           },
           "missing field `offset`"},
          {"missing weights in order",
           [](Value& v) {
             set(v, {"effectors", "rightFoot"}, parse(R"({"offset": [0, 0, 0], "pull": 1})"));
           },
           "missing field `positionWeight`"},
          {"missing rotationWeight",
           [](Value& v) {
             set(v, {"effectors", "rightFoot"}, parse(R"({"pull": 1, "positionWeight": 1, "offset": [0, 0, 0]})"));
           },
           "missing field `rotationWeight`"},
          {"weights nested like a channel",
           [](Value& v) {
             set(v, {"effectors", "head"},
                 parse(R"({"weights": {"positionWeight": 0, "rotationWeight": 0, "pull": 0}, "offset": [0, 0, 0]})"));
           },
           "missing field `positionWeight`"},
          {"effector as array",
           [&](Value& v) {
             set(v, {"effectors", "leftHand"}, effector_array);
           },
           "invalid type: sequence, expected struct Effector"},
          {"extra key",
           [](Value& v) {
             at(v, {"effectors", "head"})->if_object()->insert_or_assign("note", Value("x"));
           },
           ""},
          {"weight null",
           [](Value& v) {
             set(v, {"effectors", "leftHand", "pull"}, Value());
           },
           "invalid type: null, expected f64"},
          {"offset of 2",
           [](Value& v) {
             set(v, {"effectors", "leftHand", "offset"}, parse("[0, 0]"));
           },
           "invalid length 2, expected an array of length 3"},
          {"offset of 4",
           [](Value& v) {
             set(v, {"effectors", "leftHand", "offset"}, parse("[0, 0, 0, 0]"));
           },
           "invalid length 4, expected fewer elements in array"},
          {"offset with a text",
           [](Value& v) {
             set(v, {"effectors", "leftHand", "offset"}, parse(R"([0, "1", 0])"));
           },
           R"(invalid type: string "1", expected f64)"},
          {"effectors as an array of five",
           [](Value& v) {
             json::Array a;
             // Collects the five effectors in declaration order, which is how the array form tells
             // them apart.
             for (const json::Member& m : *at(v, {"effectors"})->if_object()) a.push_back(m.value);
             set(v, {"effectors"}, Value(std::move(a)));
           },
           ""},
          {"effectors as an array of four",
           [](Value& v) {
             json::Array a;
             for (const json::Member& m : *at(v, {"effectors"})->if_object()) a.push_back(m.value);
             // Drops the last one, and no effector is optional, so four are refused.
             a.pop_back();
             set(v, {"effectors"}, Value(std::move(a)));
           },
           "invalid length 4, expected struct Effectors with 5 elements"},
          {"no head", [](Value& v) { erase(v, {"effectors"}, "head"); }, "missing field `head`"},
          {"no leftFoot nor head",
           [](Value& v) {
             // The head is removed first and the foot second, yet the foot is reported: the order
             // of the declaration decides and not that of the edits.
             erase(v, {"effectors"}, "head");
             erase(v, {"effectors"}, "leftFoot");
           },
           "missing field `leftFoot`"},
      },
      false);
}

// Every key of this part is required, but the map of rotation offsets may be empty and must be an
// object. Channels may be arrays of three, and the toe weights an array of such arrays. The second
// half checks which entries of the map survive.
TEST(ControlsJson, CmReadingNeedsAllTenKeysAndKeepsEveryRotationOffsetEntry) {
  run_cases(
      {
          {"no spineOrigWeights", [](Value& v) { erase(v, {"cm"}, "spineOrigWeights"); },
           "missing field `spineOrigWeights`"},
          {"no matchSource nor joints",
           [](Value& v) {
             // Both keys are missing and matchSource is named, because it is declared before
             // joints.
             erase(v, {"cm"}, "joints");
             erase(v, {"cm"}, "matchSource");
           },
           "missing field `matchSource`"},
          {"no hips",
           [](Value& v) {
             erase(v, {"cm", "joints"}, "hips");
           },
           "missing field `hips`"},
          {"channel without pull",
           [](Value& v) {
             erase(v, {"cm", "joints", "rightKnee"}, "pull");
           },
           "missing field `pull`"},
          {"channel array of 2",
           [](Value& v) {
             set(v, {"cm", "spineOrigWeights"}, parse("[0, 0]"));
           },
           "invalid length 2, expected struct Channel with 3 elements"},
          {"empty rotation offsets",
           [](Value& v) {
             set(v, {"cm", "rotationOffsetsDeg"}, parse("{}"));
           },
           ""},
          {"rotation offsets as array",
           [](Value& v) {
             set(v, {"cm", "rotationOffsetsDeg"}, parse("[]"));
           },
           "invalid type: sequence, expected a map"},
          {"short rotation offset",
           [](Value& v) {
             set(v, {"cm", "rotationOffsetsDeg", "Hips"}, parse("[0, 0]"));
           },
           "invalid length 2, expected an array of length 3"},
          {"long rotation offset",
           [](Value& v) {
             set(v, {"cm", "rotationOffsetsDeg", "Hips"}, parse("[0, 0, 0, 0]"));
           },
           "invalid length 4, expected fewer elements in array"},
          {"null rotation offset",
           [](Value& v) {
             set(v, {"cm", "rotationOffsetsDeg", "Hips"}, Value());
           },
           "invalid type: null, expected an array of length 3"},
          {"toe weights as arrays",
           [](Value& v) {
             set(v, {"cm", "toeBaseWeights"}, parse("[[1, 1, 1], [1, 1, 1]]"));
           },
           ""},
          {"joints as an array of five",
           [](Value& v) {
             set(v, {"cm", "joints"}, parse("[[1,1,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0]]"));
           },
           "invalid length 5, expected struct CmJoints with 6 elements"},
          {"lockAxis as text",
           [](Value& v) {
             set(v, {"cm", "lockAxis"}, Value("true"));
           },
           R"(invalid type: string "true", expected a boolean)"},
      },
      false);

  Value v = default_tree();
  // The entries go in as Tail, Spine2, Spine and come out sorted by name, with "Spine" before the
  // longer "Spine2". "Tail" is not among the default names and is kept all the same. The entries
  // of the default map are not filled in again.
  json::Object offsets;
  offsets.insert_or_assign("Tail", parse("[10, 0, 0]"));
  offsets.insert_or_assign("Spine2", parse("[0, 0, 1]"));
  offsets.insert_or_assign("Spine", parse("[0, 0, 2]"));
  set(v, {"cm", "rotationOffsetsDeg"}, Value(std::move(offsets)));
  auto r = controls_read_valid(v);
  ASSERT_TRUE(r) << r.error();
  const std::string text = json::to_compact(rig::controls_to_value(*r));
  EXPECT_NE(text.find(R"("rotationOffsetsDeg":{"Spine":[0.0,0.0,2.0],"Spine2":[0.0,0.0,1.0],"Tail":[10.0,0.0,0.0]})"),
            std::string::npos)
      << text;
}

// Covers the optional tail of each array form and the kinds of the ids. An integer is good enough
// for a number, but 2.0 is not accepted as an id although it is whole. Ids must fit 32 bits
// without sign, so -1 and 2^32 = 4294967296, the first value too large, are refused as values and
// not as kinds.
TEST(ControlsJson, HumanKneeAndGoldilocksReadingFollowTheirTables) {
  run_cases(
      {
          {"armReach null", [](Value& v) { arm_reach(v, Value()); }, ""},
          {"armReach as array", [](Value& v) { arm_reach(v, parse("[true, 0.5, 45]")); }, ""},
          {"armReach without maxShoulderDeg",
           [](Value& v) { arm_reach(v, parse(R"({"enabled": true, "weight": 1})")); },
           "missing field `maxShoulderDeg`"},
          {"human positional of 4",
           [](Value& v) {
             // The limbs are copied before the edit replaces the object that holds them. Four
             // entries are enough, since only the fifth, armReach, is optional.
             Value limbs = *at(v, {"human", "limbs"});
             set(v, {"human"}, Value(json::Array{Value(false), Value(0.02), Value(0.15), limbs}));
           },
           ""},
          {"human positional of 6",
           [](Value& v) {
             // The fifth entry is a null armReach, which is allowed. The sixth is one too many.
             Value limbs = *at(v, {"human", "limbs"});
             set(v, {"human"}, Value(json::Array{Value(false), Value(0.02), Value(0.15), limbs, Value(), Value(1)}));
           },
           "invalid length 6, expected fewer elements in array"},
          {"human positional of 3",
           [](Value& v) {
             set(v, {"human"}, Value(json::Array{Value(false), Value(0.02), Value(0.15)}));
           },
           "invalid length 3, expected struct HumanControls with 5 elements"},
          {"no limbs", [](Value& v) { erase(v, {"human"}, "limbs"); }, "missing field `limbs`"},
          {"preferred of 2",
           [](Value& v) {
             set(v, {"human", "limbs", "leftLeg", "preferred"}, parse("[0, 1]"));
           },
           "invalid length 2, expected an array of length 3"},
          {"preferred of 4",
           [](Value& v) {
             set(v, {"human", "limbs", "leftLeg", "preferred"}, parse("[0, 0, 1, 0]"));
           },
           "invalid length 4, expected fewer elements in array"},
          {"weight as text",
           [](Value& v) {
             set(v, {"human", "limbs", "rightArm", "weight"}, Value("1"));
           },
           R"(invalid type: string "1", expected f64)"},
          {"limb as array",
           [](Value& v) {
             set(v, {"human", "limbs", "rightArm"}, parse("[1, [0, 0, 1]]"));
           },
           ""},
          {"knee positional", [](Value& v) { set(v, {"kneeFloor"}, parse("[true, 1, 0.35, 0.8, 0]")); }, ""},
          {"knee positional of 4", [](Value& v) { set(v, {"kneeFloor"}, parse("[true, 1, 0.35, 0.8]")); },
           "invalid length 4, expected struct KneeControls with 5 elements"},
          {"knee without offsetCm", [](Value& v) { erase(v, {"kneeFloor"}, "offsetCm"); }, "missing field `offsetCm`"},
          {"goldilocks without props keys",
           [](Value& v) {
             // These are the last three of the eleven keys and the only ones that may be missing.
             // Their defaults are checked after the table.
             for (const char* k : {"props", "propNearCm", "propFarCm"}) erase(v, {"goldilocks"}, k);
           },
           ""},
          {"goldilocks without relations", [](Value& v) { erase(v, {"goldilocks"}, "relations"); },
           "missing field `relations`"},
          {"relations null",
           [](Value& v) {
             set(v, {"goldilocks", "relations"}, Value());
           },
           "invalid type: null, expected a sequence"},
          {"goldilocks positional of 8",
           [](Value& v) {
             json::Array a;
             for (const json::Member& m : *at(v, {"goldilocks"})->if_object()) a.push_back(m.value);
             // Eight entries leave out just those three optional fields, so the array still reads.
             a.resize(8);
             set(v, {"goldilocks"}, Value(std::move(a)));
           },
           ""},
          {"goldilocks positional of 7",
           [](Value& v) {
             json::Array a;
             for (const json::Member& m : *at(v, {"goldilocks"})->if_object()) a.push_back(m.value);
             // One entry fewer cuts off a required field, and the array is refused with the full
             // count of 11 in the text.
             a.resize(7);
             set(v, {"goldilocks"}, Value(std::move(a)));
           },
           "invalid length 7, expected struct Goldilocks with 11 elements"},
          {"relation positional",
           [](Value& v) {
             set(v, {"goldilocks", "relations"}, parse("[[3, true, 15, 40, 3]]"));
           },
           ""},
          {"relation positional of 4",
           [](Value& v) {
             set(v, {"goldilocks", "relations"}, parse("[[3, true, 15, 40]]"));
           },
           "invalid length 4, expected struct Relation with 5 elements"},
          {"relation without hysteresisCm",
           [](Value& v) {
             // The digit "2" picks the third relation of the default list. An error deep inside a
             // list is reported by the field's name alone, without the index.
             erase(v, {"goldilocks", "relations", "2"}, "hysteresisCm");
           },
           "missing field `hysteresisCm`"},
          {"id 2.0",
           [](Value& v) {
             set(v, {"goldilocks", "relations", "1", "id"}, Value(2.0));
           },
           "invalid type: floating point `2.0`, expected u32"},
          {"id -1",
           [](Value& v) {
             set(v, {"goldilocks", "relations", "1", "id"}, Value(-1));
           },
           "invalid value: integer `-1`, expected u32"},
          {"id 2^32",
           [](Value& v) {
             set(v, {"goldilocks", "relations", "1", "id"}, Value(std::uint64_t{1} << 32));
           },
           "invalid value: integer `4294967296`, expected u32"},
          {"id as text",
           [](Value& v) {
             set(v, {"goldilocks", "relations", "1", "id"}, Value("2"));
           },
           R"(invalid type: string "2", expected u32)"},
      },
      false);

  Value v = default_tree();
  for (const char* k : {"props", "propNearCm", "propFarCm"}) erase(v, {"goldilocks"}, k);
  auto r = controls_read_valid(v);
  ASSERT_TRUE(r);
  // Missing props keys read as off, with 25 and 60 cm, and on writing all three appear in full. A
  // tree therefore gains these keys once it has been read and written.
  EXPECT_FALSE(r->goldilocks->props);
  EXPECT_EQ(r->goldilocks->prop_near_cm, 25.0);
  EXPECT_EQ(r->goldilocks->prop_far_cm, 60.0);
  EXPECT_NE(json::to_compact(rig::controls_to_value(*r)).find(R"("props":false,"propNearCm":25.0,"propFarCm":60.0})"),
            std::string::npos);

  Value absent = default_tree();
  // A null armReach is accepted on reading but is not written back as null; the key is left out.
  arm_reach(absent, Value());
  auto a = controls_read_valid(absent);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->human.arm_reach);
  EXPECT_EQ(rig::controls_to_value(*a).if_object()->find("human")->if_object()->find("armReach"), nullptr);
}

// ---- Validation -----------------------------------------------------------------------------------

TEST(ControlsJson, ValueRangesOfEveryBranchDecideBetweenTheTreeAndTheDefaults) {
  // The texts are string views, which do not turn into std::string by themselves and cannot be
  // added to a literal. This makes the string that a row needs.
  const auto s = [](std::string_view text) { return std::string(text); };
  const auto num = [](std::initializer_list<std::string_view> path, double x) {
    // The path is copied into a vector because the array behind an initializer_list is gone once
    // the row has been built, long before the edit runs. The views in it point at literals and
    // stay valid.
    return [path = std::vector<std::string_view>(path), x](Value& v) {
      Value* p = &v;
      // Goes down one key at a time, since at() takes an initializer_list and none can be made
      // from a vector.
      for (std::string_view k : path) p = at(*p, {k});
      *p = Value(x);
    };
  };
  // Rows come in pairs around a limit where there is one: 30 passes and -30.5 fails, 60 passes and
  // 60.5 fails, 4 passes and 4.01 fails. Limits are inclusive, but pairs such as low and high or
  // near and far must really differ. The two gap times are the exception and may be equal. Prop
  // distances are checked even while props are off, and an absent goldilocks is not checked at
  // all.
  run_cases(
      {
          {"characterScale 0.05", num({"characterScale"}, 0.05), s(t::kCharacterScale)},
          {"sourceScale 4", num({"sourceScale"}, 4), s(t::kScaleRatio)},
          {"sourceScale 3", num({"sourceScale"}, 3), ""},
          {"sourceScale 0.25", num({"sourceScale"}, 0.25), ""},
          {"sourceScale 0", num({"sourceScale"}, 0), s(t::kScaleRatio)},
          {"head offset z",
           [](Value& v) {
             set(v, {"effectors", "head", "offset"}, parse("[0, 0, 0.01]"));
           },
           s(t::kHeadOffset)},
          {"hand offset at the bounds",
           [](Value& v) {
             set(v, {"effectors", "leftHand", "offset"}, parse("[1.0, -1.0, 0.5]"));
           },
           ""},
          {"hand offset beyond",
           [](Value& v) {
             set(v, {"effectors", "leftHand", "offset"}, parse("[1.01, 0, 0]"));
           },
           "leftHand" + s(t::kEffectorOffset)},
          {"weight 1.5", num({"effectors", "leftHand", "positionWeight"}, 1.5), "leftHand" + s(t::kEffectorWeights)},
          {"weight -0.1", num({"effectors", "rightFoot", "pull"}, -0.1), "rightFoot" + s(t::kEffectorWeights)},
          {"footOutwardCm 30", num({"footOutwardCm"}, 30), ""},
          {"footOutwardCm -30.5", num({"footOutwardCm"}, -30.5), s(t::kFootOutward)},
          {"Hips 361",
           [](Value& v) {
             set(v, {"cm", "rotationOffsetsDeg", "Hips"}, parse("[0, 0, 361]"));
           },
           s(t::kRotationOffsets)},
          {"Hips -360",
           [](Value& v) {
             set(v, {"cm", "rotationOffsetsDeg", "Hips"}, parse("[0, 0, -360]"));
           },
           ""},
          {"channel above 1", num({"cm", "joints", "leftKnee", "rotationWeight"}, 1.0000001), s(t::kCmChannels)},
          {"stableHipThreshold negative", num({"cm", "stableHipThreshold"}, -0.001), s(t::kStableHip)},
          {"stableHipThreshold 0 and hipLevelCm -1e8",
           [](Value& v) {
             set(v, {"cm", "stableHipThreshold"}, Value(0));
             set(v, {"cm", "hipLevelCm"}, Value(-1e8));
           },
           ""},
          {"hipLevelCm beyond", num({"cm", "hipLevelCm"}, 1.0000001e8), s(t::kHipLevel)},
          {"confidence equal", num({"human", "confidenceLow"}, 0.15), s(t::kConfidence)},
          {"confidence 0 and 1",
           [](Value& v) {
             set(v, {"human", "confidenceLow"}, Value(0));
             set(v, {"human", "confidenceHigh"}, Value(1));
           },
           ""},
          {"preferred zero",
           [](Value& v) {
             set(v, {"human", "limbs", "leftArm", "preferred"}, parse("[0, 0, 0]"));
           },
           s(t::kLimbs)},
          {"preferred tiny",
           [](Value& v) {
             set(v, {"human", "limbs", "leftArm", "preferred"}, parse("[0, 0, 1e-6]"));
           },
           ""},
          {"preferred long",
           [](Value& v) {
             set(v, {"human", "limbs", "leftArm", "preferred"}, parse("[0, 0, 2]"));
           },
           s(t::kLimbs)},
          {"armReach 60", [](Value& v) { arm_reach(v, parse(R"([false, 1, 60])")); }, ""},
          {"armReach 60.5", [](Value& v) { arm_reach(v, parse(R"([false, 1, 60.5])")); }, s(t::kArmReach)},
          {"knee low equal high", num({"kneeFloor", "low"}, 0.8), s(t::kKneeFloor)},
          {"knee 0 to 4",
           [](Value& v) {
             set(v, {"kneeFloor", "low"}, Value(0));
             set(v, {"kneeFloor", "high"}, Value(4));
           },
           ""},
          {"knee high 4.01", num({"kneeFloor", "high"}, 4.01), s(t::kKneeFloor)},
          {"knee offset -100", num({"kneeFloor", "offsetCm"}, -100), ""},
          {"knee offset 100", num({"kneeFloor", "offsetCm"}, 100), ""},
          {"knee offset 100.5", num({"kneeFloor", "offsetCm"}, 100.5), s(t::kKneeFloor)},
          {"no relations",
           [](Value& v) {
             set(v, {"goldilocks", "relations"}, parse("[]"));
           },
           ""},
          {"17 relations",
           [](Value& v) {
             // Seventeen copies of one relation also repeat its id, but the count is tested first
             // and gives its text.
             json::Array a(17, relation(1));
             set(v, {"goldilocks", "relations"}, Value(std::move(a)));
           },
           s(t::kGoldilocksCount)},
          {"id 3 twice",
           [](Value& v) {
             set(v, {"goldilocks", "relations"}, relations({relation(3), relation(3)}));
           },
           s(t::kGoldilocksId)},
          {"id 12",
           [](Value& v) {
             set(v, {"goldilocks", "relations"}, relations({relation(12)}));
           },
           s(t::kGoldilocksId)},
          {"id 19 alone",
           [](Value& v) {
             set(v, {"goldilocks", "relations"}, relations({relation(19)}));
           },
           ""},
          {"near equal far",
           [](Value& v) {
             set(v, {"goldilocks", "relations"}, relations({relation(1, 40, 40)}));
           },
           "hand.L-head: requires 0 <= near < far"},
          {"hysteresis 60",
           [](Value& v) {
             set(v, {"goldilocks", "relations"}, relations({relation(1, 15, 40, 60)}));
           },
           "hand.L-head: requires 0 <= near < far"},
          {"id 18 near equal far",
           [](Value& v) {
             set(v, {"goldilocks", "relations"}, relations({relation(18, 40, 40)}));
           },
           "왼손-다른 액터: requires 0 <= near < far"},
          {"gaps equal",
           [](Value& v) {
             set(v, {"goldilocks", "maxGapSeconds"}, Value(0.1));
             set(v, {"goldilocks", "maxSampleGapSeconds"}, Value(0.1));
           },
           ""},
          {"gap below sample gap",
           [](Value& v) {
             set(v, {"goldilocks", "maxGapSeconds"}, Value(0.09));
             set(v, {"goldilocks", "maxSampleGapSeconds"}, Value(0.1));
           },
           s(t::kGoldilocksGaps)},
          {"prop distances equal, props off", num({"goldilocks", "propFarCm"}, 25), s(t::kGoldilocksProps)},
          {"acquire 0", num({"goldilocks", "acquireSeconds"}, 0), s(t::kGoldilocksTimes)},
          {"deadband 0.1", num({"goldilocks", "reversalDeadband"}, 0.1), ""},
          {"a broken goldilocks is not looked at when absent", [](Value& v) { set(v, {"goldilocks"}, Value()); }, ""},
      },
      true);
}

// ---- Relation list for the solver -----------------------------------------------------------------

TEST(ControlsJson, PropsAddTheTwoPartnerRelationsToTheSolversListOnly) {
  rig::Goldilocks g = rig::goldilocks_controls_default();
  g.props = true;
  // The two partner relations are added to a copy behind the 11 listed ones, which gives 13. They
  // take the prop distances, 25 and 60 cm. The controls themselves must keep their 11, or the
  // additions would be stored with them.
  const rig::Goldilocks e = goldilocks_effective(g);
  ASSERT_EQ(e.relations.size(), 13u);
  EXPECT_EQ(e.relations[11], (rig::Relation{18, true, 25, 60, 3}));
  EXPECT_EQ(e.relations[12], (rig::Relation{19, true, 25, 60, 3}));
  EXPECT_EQ(g.relations.size(), 11u);

  // Relation 18 is now listed by hand and switched off. With props on it is switched on but keeps
  // its own 10 and 20 cm, and only 19 is added: 12 + 1 = 13 again, with no id twice.
  g.relations.push_back({18, false, 10, 20, 3});
  const rig::Goldilocks listed = goldilocks_effective(g);
  ASSERT_EQ(listed.relations.size(), 13u);
  EXPECT_EQ(listed.relations[11], (rig::Relation{18, true, 10, 20, 3}));
  EXPECT_EQ(listed.relations[12], (rig::Relation{19, true, 25, 60, 3}));

  // With props off the list comes back unchanged, so the relation 18 listed above stays switched
  // off.
  g.props = false;
  EXPECT_EQ(goldilocks_effective(g), g);

  // The block has a fixed layout with its version and size in front, so these two numbers must
  // change together with the layout. Relations fill the slots from the start in list order.
  const GoldilocksBlock b = goldilocks_block_build(e);
  EXPECT_EQ(b.version, 4u);
  EXPECT_EQ(b.size, 704u);
  EXPECT_EQ(b.enabled, 1u);
  EXPECT_EQ(b.relationCount, 13u);
  EXPECT_EQ(b.acquireSeconds, 0.12);
  EXPECT_EQ(b.releaseSeconds, 0.06);
  EXPECT_EQ(b.maxGapSeconds, 0.25);
  EXPECT_EQ(b.maxSampleGapSeconds, 0.1);
  EXPECT_EQ(b.relations[12].id, 19u);
  EXPECT_EQ(b.relations[12].enabled, 1u);
  EXPECT_EQ(b.relations[12].nearCm, 25.0);
  EXPECT_EQ(b.relations[12].farCm, 60.0);
  EXPECT_EQ(b.relations[12].hysteresisCm, 3.0);
  // Slot 13 is the first one not in use. Unused slots are zero, so nothing from memory gets
  // through to the solver.
  EXPECT_EQ(b.relations[13].id, 0u);
  EXPECT_EQ(b.relations[15].farCm, 0.0);

  // Switching the whole part off clears one flag only. The relations and times are packed as
  // before, so the count stays at 13.
  rig::Goldilocks off = e;
  off.enabled = false;
  off.max_rate_per_second = 7;
  off.reversal_deadband = 0.05;
  const GoldilocksBlock ob = goldilocks_block_build(off);
  EXPECT_EQ(ob.enabled, 0u);
  EXPECT_EQ(ob.relationCount, 13u);
  EXPECT_EQ(ob.maxRatePerSecond, 7.0);
  EXPECT_EQ(ob.reversalDeadband, 0.05);
}

// Two guards stand behind each other: the check refuses a list that is too long, and packing cuts
// it at the slots in case it is called without the check. The count in the block can thus never
// point past the array.
TEST(ControlsJson, AnEffectiveListBeyondSixteenIsRefusedAndNeverPackedBeyondTheSlots) {
  // Only a list that skipped validation can hold 16 relations without the two partner ids; the
  // solver refuses a count above its 16 slots, so such a list is refused here with its own text.
  rig::Goldilocks g = rig::goldilocks_controls_default();
  g.props = true;
  while (g.relations.size() < 16) g.relations.push_back({1, true, 15, 40, 3});
  const rig::Goldilocks e = goldilocks_effective(g);
  // The list is filled from 11 to 16 with copies of id 1, and props adds 18 and 19, which makes
  // 18.
  ASSERT_EQ(e.relations.size(), 18u);
  auto v = goldilocks_effective_validate(e);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), controls_json_text::kEffectiveRelations);
  EXPECT_TRUE(goldilocks_effective_validate(goldilocks_effective(rig::goldilocks_controls_default())));
  const GoldilocksBlock b = goldilocks_block_build(e);
  EXPECT_EQ(b.relationCount, 16u);
  // Slot 15 holds the last of the listed relations. The two partner relations stood at places 16
  // and 17 and were cut off.
  EXPECT_EQ(b.relations[15].id, 1u);

  rig::Controls c;
  c.goldilocks = g;
  auto checked = controls_check(c);
  ASSERT_FALSE(checked);
  // The stored list itself already breaks a rule of its own (a repeated id), which comes first.
  EXPECT_EQ(checked.error(), t::kGoldilocksId);
}

// ---- Storing a fitted size --------------------------------------------------------------------------

TEST(ControlsJson, AFittedSizeChangesOnlyTheSourceScaleOfTheStoredTree) {
  Value stored = default_tree();
  set(stored, {"characterScale"}, Value(2.0));
  // Two keys the reader does not know are put in, one at the root and one deep inside. Writing
  // through the controls type would lose both, so they prove that the stored tree itself is
  // edited.
  stored.if_object()->insert_or_assign("futureKey", parse(R"({"a": [1, 2]})"));
  at(stored, {"cm", "joints"})->if_object()->insert_or_assign("note", Value("kept"));
  auto scale = controls_source_scale(stored);
  ASSERT_TRUE(scale);
  EXPECT_EQ(*scale, 1.0);
  auto written = controls_with_source_scale(stored, 1.25);
  ASSERT_TRUE(written) << written.error();
  // The expected tree is the stored one with a single value replaced. Both are compared as text,
  // so the order of the keys counts as well.
  Value want = stored;
  set(want, {"sourceScale"}, Value(1.25));
  EXPECT_EQ(json::to_compact(*written), json::to_compact(want));
  // The result must also be usable when read again, with the character scale still at 2.0 and not
  // set back to its default.
  EXPECT_EQ(controls_from_json(*written).source_scale, 1.25);
  EXPECT_EQ(controls_from_json(*written).character_scale, 2.0);

  // The array form stays an array.
  json::Array a;
  // The tree gets a name because the loop walks members that lie inside it; a temporary would be
  // gone before the first pass.
  const Value tree = default_tree();
  for (const json::Member& m : *tree.if_object()) a.push_back(m.value);
  auto from_array = controls_with_source_scale(Value(a), 0.9);
  ASSERT_TRUE(from_array) << from_array.error();
  ASSERT_TRUE(from_array->is_array());
  // The source scale is the second field, so it is replaced at index 1.
  EXPECT_EQ((*from_array->if_array())[1], Value(0.9));
}

// A stored tree that cannot be used is refused instead of being replaced. The runtime would fall
// back to the defaults for it, and writing those would destroy what was stored. The new scale has
// to meet the same rule as a stored one, so 0, -0, NaN and infinity all end in the ratio text.
TEST(ControlsJson, NothingIsWrittenWhenTheStoredTreeOrTheNewScaleCannotBeUsed) {
  struct Refused {
    const char* name;
    Value stored;
    double scale;
    std::string want;
  };
  // A key is missing here, so reading fails. The next tree reads well but breaks a range, and each
  // is refused with the text of its own stage.
  Value unreadable = default_tree();
  erase(unreadable, {"cm"}, "lockAxis");
  Value invalid = default_tree();
  set(invalid, {"kneeFloor", "high"}, Value(9));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Refused table[] = {
      {"unreadable", unreadable, 1.0, "missing field `lockAxis`"},
      {"invalid", invalid, 1.0, std::string(t::kKneeFloor)},
      {"null", Value(), 1.0, "invalid type: null, expected struct Controls"},
      {"rounded to 0", default_tree(), 0.0, std::string(t::kScaleRatio)},
      {"rounded to -0", default_tree(), -0.0, std::string(t::kScaleRatio)},
      {"beyond the ratio", default_tree(), 3.5, std::string(t::kScaleRatio)},
      {"not a number", default_tree(), nan, std::string(t::kScaleRatio)},
      {"infinite", default_tree(), std::numeric_limits<double>::infinity(), std::string(t::kScaleRatio)},
  };
  for (const Refused& r : table) {
    auto w = controls_with_source_scale(r.stored, r.scale);
    // The result holds either a tree or a text, so a refusal leaves the caller with nothing it
    // could store.
    ASSERT_FALSE(w) << r.name;
    EXPECT_EQ(w.error(), r.want) << r.name;
  }
}

// ---- Reading in the runtime -------------------------------------------------------------------------

class ControlsReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink sees every record of the process, so it keeps only warnings of this target. It
    // holds a pointer to the fixture, which is why it has to be removed before the fixture goes
    // away.
    sink_ = base::add_log_sink([this](const base::LogRecord& r) {
      if (r.level == base::LogLevel::Warn && r.target == "plimo::rigwise") {
        // A record may arrive on whichever thread logs it. The text is copied under the lock,
        // because the record is only lent for the call.
        std::lock_guard lock(mu_);
        warnings_.emplace_back(r.message);
      }
    });
  }
  // From here on no record may reach the members below, which are destroyed right after.
  void TearDown() override { base::remove_log_sink(sink_); }
  // Returns a copy made under the lock, so a test can look at the texts without holding it.
  std::vector<std::string> warnings() {
    std::lock_guard lock(mu_);
    return warnings_;
  }

  base::LogSinkId sink_{};
  // Guards warnings_, both in the sink and in the copy handed to the tests.
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

// The reader remembers for each actor which stored value it last complained about. The error is
// returned on every read, for display, but the warning is logged only when the actor or the value
// is new. One reader must therefore live through the whole sequence.
TEST_F(ControlsReaderTest, AnUnusableTreeIsWarnedAboutOncePerStoredValueAndShownAsTheError) {
  ControlsReader reader;
  Value good = default_tree();
  set(good, {"sourceScale"}, Value(1.5));
  Value bad = default_tree();
  set(bad, {"effectors", "leftHand", "pull"}, Value(2));
  Value worse = default_tree();
  set(worse, {"sourceScale"}, Value("1"));

  auto r = reader.read(7, good);
  EXPECT_TRUE(r.error.empty());
  EXPECT_EQ(r.controls.source_scale, 1.5);
  EXPECT_TRUE(warnings().empty());

  r = reader.read(7, bad);
  // One weight out of range costs the whole tree: the result is the complete default and not the
  // stored tree with that weight corrected.
  EXPECT_EQ(r.controls, rig::controls_default());
  EXPECT_EQ(r.error, "leftHand" + std::string(t::kEffectorWeights));
  r = reader.read(7, bad);  // the same stored value on the next scene application
  EXPECT_EQ(r.error, "leftHand" + std::string(t::kEffectorWeights));
  ASSERT_EQ(warnings().size(), 1u);
  // The warning has to name the actor and the reason, since the log is read without the scene at
  // hand.
  EXPECT_NE(warnings()[0].find("액터 7"), std::string::npos) << warnings()[0];
  EXPECT_NE(warnings()[0].find(r.error), std::string::npos) << warnings()[0];

  r = reader.read(8, bad);  // another actor
  r = reader.read(7, worse);
  EXPECT_EQ(r.error, R"(invalid type: string "1", expected f64)");
  // The first warning, one for actor 8 with the same value, and one for actor 7 with another value
  // make 3.
  EXPECT_EQ(warnings().size(), 3u);

  // Fixed, then broken the same way again: warned again.
  EXPECT_TRUE(reader.read(7, good).error.empty());
  reader.read(7, worse);
  EXPECT_EQ(warnings().size(), 4u);
}

// ---- Hostile documents -------------------------------------------------------------------------------

TEST(ControlsJson, DeepNestingAndHugeNumbersStopAtTheJsonReader) {
  const std::string base_text = rig::controls_to_json(rig::controls_default());
  const auto nested = [&](int depth) {
    // The tree is one level; "extra" holds the rest.
    const std::string open(static_cast<std::size_t>(depth - 1), '[');
    const std::string close(static_cast<std::size_t>(depth - 1), ']');
    // Cuts the closing brace off the default text, adds the nested key and closes the object
    // again. The rest of the tree stays valid, so only the depth can be the cause of a refusal.
    return base_text.substr(0, base_text.size() - 1) + R"(,"extra":)" + open + close + "}";
  };
  auto ok = json::parse(nested(127));
  ASSERT_TRUE(ok) << ok.error().text();
  // The deepest text that still parses is also a usable tree, because the nested value sits under
  // a key the reader passes over.
  EXPECT_TRUE(controls_read_valid(*ok));
  auto deep = json::parse(nested(128));
  // One level more is stopped while parsing, before a tree exists, so the controls reader never
  // has to walk such a depth.
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");

  std::string huge = base_text;
  // 17 is the length of the text found, the quoted key with its colon and "1.0". The new number
  // lies beyond the largest double, about 1.8e308, and is an error rather than infinity.
  huge.replace(huge.find(R"("sourceScale":1.0)"), 17, R"("sourceScale":1e400)");
  auto h = json::parse(huge);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message, "number out of range");
}

// The time and memory spent must stay in proportion to the text, whatever its length. The two
// lists stop at different stages, the first in validation and the second in reading.
TEST(ControlsJson, HugeRelationListsAreRefusedWithoutHarm) {
  // A list of a hundred thousand well-formed relations reads (each costs less than its text) and is
  // refused by the count; a list of a million numbers fails at its first element.
  const auto with_relations = [](std::string_view element, int n) {
    std::string text = rig::controls_to_json(rig::controls_default());
    std::string list = "[";
    // Room for each element with its comma and for the brackets, so a list of a million entries is
    // built without growing the string again and again.
    list.reserve((element.size() + 1) * static_cast<std::size_t>(n) + 2);
    for (int i = 0; i < n; ++i) {
      list += element;
      list += ',';
    }
    // The last comma becomes the closing bracket. This needs at least one element, as with none it
    // would overwrite the opening bracket.
    list.back() = ']';
    // 12 is the length of the quoted key with its colon, so from stands on the opening bracket of
    // the old list.
    const std::size_t from = text.find(R"("relations":)") + 12;
    // The old list ends where the next key, "props", begins. This relies on the writer's order and
    // its compact form without spaces.
    text.replace(from, text.find(R"(,"props")") - from, list);
    auto v = json::parse(text);
    EXPECT_TRUE(v) << v.error().text();
    // A text that does not parse gives an error with an empty text, which matches neither
    // expectation below.
    return v ? controls_read_valid(*v) : base::Result<rig::Controls, std::string>(base::unexpected(std::string()));
  };
  auto many = with_relations("[1,true,15,40,3]", 100000);
  ASSERT_FALSE(many);
  // All these relations share the id 1 as well. The count is tested before the ids, so the list is
  // not searched for repeats.
  EXPECT_EQ(many.error(), t::kGoldilocksCount);
  auto numbers = with_relations("7", 1000000);
  ASSERT_FALSE(numbers);
  // The message names the first element that is not a relation; the other 999,999 are not turned
  // into relations.
  EXPECT_EQ(numbers.error(), "invalid type: integer `7`, expected struct Relation");
}

}  // namespace
}  // namespace plimo::rigwise

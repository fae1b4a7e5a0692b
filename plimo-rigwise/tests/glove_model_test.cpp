// Glove finger models: the entry reader's texts, loading and its refusals, the mapping of driver
// values to finger roles, the retarget onto a character, and both against scipy's rotations
// (tests/glove_check.py) on random drivers, bases and finger records.
#include "plimo/rigwise/glove_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/rig/fingers.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::rigwise {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;

// The check script is run from the source tree, whose path the build passes in as a macro.
const std::string kTests = std::string(PLIMO_SOURCE_DIR) + "/plimo-rigwise/tests/";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each call parses the text anew, so a test may change its tree without touching another's. The
// result is dereferenced unchecked, which relies on the built-in text being valid JSON.
json::Value builtin_tree() { return *json::parse(glove_builtin_model_text()); }

// The reference points into the tree passed in, so changes through it alter that tree, and it must
// not outlive it. The side has to be present as an array, since neither lookup is checked.
json::Array& hand_of(json::Value& tree, std::string_view side) { return *tree.if_object()->find(side)->if_array(); }

std::string text_of(const json::Value& v) { return json::to_compact(v); }

// Covers the roles of both hands, so a test can see that applying one hand leaves the other's
// roles out.
FingerBasis identity_basis() {
  FingerBasis b;
  for (const std::string& role : rig::finger_role_names()) b[role] = {0, 0, 0, 1};
  return b;
}

// Expects unit quaternions. The absolute value makes q and -q, which are the same rotation, zero
// apart. The minimum keeps a product that rounding pushed just above 1 inside the domain of acos.
double angle_between(const GloveQuat& a, const GloveQuat& b) {
  const double d = std::abs(a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]);
  return 2.0 * std::acos(std::min(1.0, d));
}

// ---- Entries ---------------------------------------------------------------------------------------

constexpr std::string_view kQuats =
    R"("startQuatBend":[0,0,0,1],"endQuatBend":[0,0,0.5,1],"startQuatSplay":[0,0,0,1],"endQuatSplay":[0,0,0,1])";

// The head supplies the names and numbers, without a trailing comma, and the four rotations are
// appended. A case about a missing or malformed rotation therefore writes its text out in full.
std::string entry(std::string_view head) { return "[{" + std::string(head) + "," + std::string(kQuats) + "}]"; }

TEST(GloveEntries, ReadTheFieldsAndTheirDefaults) {
  auto plain = glove_entries_from_json(entry(R"("jointName":"LeftIndexProximal","bendDriver":"indexBend1",)"
                                             R"("splayDriver":"None")"));
  ASSERT_TRUE(plain) << plain.error().text();
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ((*plain)[0].bend_start, 0.0);
  EXPECT_EQ((*plain)[0].splay_driver, "None");
  EXPECT_EQ((*plain)[0].end_quat_bend, (GloveQuat{0, 0, 0.5, 1}));  // kept as written, not normalised

  // The members bendEnd and boneLoc are skipped: the entry has to equal the one read without them.
  auto extra = glove_entries_from_json(entry(R"("jointName":"LeftIndexProximal","bendDriver":"indexBend1",)"
                                             R"("bendEnd":1,"boneLoc":[0.1,0.2,0.3],"splayDriver":"None")"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, *plain);
  auto half = glove_entries_from_json(entry(R"("jointName":"A","bendDriver":"B","bendStart":0.5,"splayDriver":"C")"));
  ASSERT_TRUE(half);
  EXPECT_EQ((*half)[0].bend_start, 0.5);
  // The array form goes by position: joint name, bend driver, bend start, splay driver, then the
  // start and end rotations for bend and for splay. A rotation of all zeros is accepted at this
  // stage; the loader is what refuses one for the bend.
  auto array = glove_entries_from_json(R"([["A","B",0.25,"C",[0,0,0,1],[0,0,0,1],[0,0,0,0],[1,2,3,4]]])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ((*array)[0].bend_start, 0.25);
  EXPECT_EQ((*array)[0].start_quat_splay, (GloveQuat{0, 0, 0, 0}));
  EXPECT_EQ((*array)[0].end_quat_splay, (GloveQuat{1, 2, 3, 4}));
  auto empty = glove_entries_from_json(" [] ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(GloveEntries, RefuseWithTheReaderTexts) {
  struct Case {
    std::string text;
    std::string message;
  };
  // bendStart may be left out but may not be null. That default also explains the short arrays:
  // ["A","B"] is reported as length 3 because the third element can be defaulted and reading stops
  // at the fourth, while ["A"] stops at the second and is reported as length 1. A rotation that is
  // too long gives "trailing characters", not a length error.
  const std::vector<Case> cases = {
      {entry(R"("jointName":"A","bendDriver":"B","bendStart":null,"splayDriver":"C")"),
       "invalid type: null, expected f64"},
      {R"([{"bendDriver":"B","splayDriver":"C","startQuatBend":[0,0,0,1],"endQuatBend":[0,0,0,1],)"
       R"("startQuatSplay":[0,0,0,1]}])",
       "missing field `jointName`"},
      {entry(R"("jointName":"A","jointName":"A","bendDriver":"B","splayDriver":"C")"), "duplicate field `jointName`"},
      {R"([{"jointName":"A","bendDriver":"B","splayDriver":"C","startQuatBend":[0,0,1]}])",
       "invalid length 3, expected an array of length 4"},
      {R"([{"jointName":"A","bendDriver":"B","splayDriver":"C","startQuatBend":[0,0,0,1,0]}])", "trailing characters"},
      {R"([{"jointName":"A","bendDriver":"B","splayDriver":"C","startQuatBend":[0,0,"0",1]}])",
       "invalid type: string \"0\", expected f64"},
      {R"(["LeftIndexProximal"])", "invalid type: string \"LeftIndexProximal\", expected struct Entry"},
      {R"([["A","B"]])", "invalid length 3, expected struct Entry with 8 elements"},
      {R"([["A"]])", "invalid length 1, expected struct Entry with 8 elements"},
      {R"([["A","B",0,"C",[0,0,0,1],[0,0,0,1],[0,0,0,1],[0,0,0,1],5]])", "trailing characters"},
      {R"({"jointName":"A"})", "invalid type: map, expected a sequence"},
      {"", "EOF while parsing a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = glove_entries_from_json(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    // Even the empty text must give a position with its error.
    EXPECT_TRUE(r.error().has_position());
  }
}

// ---- Loading -------------------------------------------------------------------------------------

TEST(GloveModelLoad, TheBuiltInModelHasFifteenJointsAHand) {
  auto m = glove_model_load(glove_builtin_model_text());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->revision, "RevG");
  for (const auto* hand : {&m->left, &m->right}) {
    ASSERT_EQ(hand->size(), 15u);
    for (const GloveJoint& j : *hand) {
      // The hand's 16 entries make 15 joints because two of them belong to the thumb's proximal
      // joint and become its two segments.
      const bool thumb_proximal = j.name == "LeftThumbProximal" || j.name == "RightThumbProximal";
      EXPECT_EQ(j.segments.size(), thumb_proximal ? 2u : 1u) << j.name;
    }
  }
  // Joints keep the order of the entries, so the thumb follows the twelve joints of the other
  // fingers. The roles carry the side as a suffix.
  EXPECT_EQ(m->left[12].name, "LeftThumbProximal");
  EXPECT_EQ(m->left[12].role, "Thumb Proximal.L");
  EXPECT_EQ(m->right[13].name, "RightThumbIntermediate");
  EXPECT_EQ(m->right[13].role, "Thumb Intermediate.R");
}

TEST(GloveModelLoad, RefusesWhatIsNoModel) {
  // Each case starts from a fresh copy of the valid model and changes one thing, so the refusal
  // can be put down to that change.
  const auto with = [](auto change) {
    json::Value t = builtin_tree();
    change(t);
    return text_of(t);
  };
  struct Case {
    std::string name;
    std::string text;
    std::string_view error_head;
  };
  // The checks after the loop pick cases 0 and 9 by index, so a new case belongs at the end, or
  // those indices must move with it.
  const std::vector<Case> cases = {
      {"lower-case revision", with([](json::Value& t) { t.if_object()->insert_or_assign("revision", "revg"); }),
       glove_text::kRevision},
      {"revision with a space", with([](json::Value& t) { t.if_object()->insert_or_assign("revision", "RevG "); }),
       glove_text::kRevision},
      {"other revision", with([](json::Value& t) { t.if_object()->insert_or_assign("revision", "RevH"); }),
       glove_text::kRevision},
      {"14 joints", with([](json::Value& t) { hand_of(t, "Left").pop_back(); }), glove_text::kJointCount},
      {"16 joints", with([](json::Value& t) {
         json::Array& l = hand_of(t, "Left");
         json::Value extra = l[0];
         // The new name is what makes this a sixteenth joint; a copy under the old name would be
         // one more entry for an existing joint.
         extra.if_object()->insert_or_assign("jointName", "LeftIndexTip");
         l.push_back(extra);
       }),
       glove_text::kJointCount},
      {"three segments", with([](json::Value& t) {
         json::Array& l = hand_of(t, "Right");
         // Entry 12 belongs to the thumb joint that already has two segments, so the copy would be
         // its third. The refusal is the same as for a wrong number of joints.
         l.push_back(l[12]);
       }),
       glove_text::kJointCount},
      {"zero rest rotation", with([](json::Value& t) {
         // The starting bend rotation has to be inverted, which a zero quaternion does not allow.
         // In the next case the inverse exists, but the product with the zero key cannot be
         // normalised, so the error is a different one.
         hand_of(t, "Left")[0].if_object()->insert_or_assign("startQuatBend", json::Array{0, 0, 0, 0});
       }),
       glove_text::kZeroInverse},
      {"zero key rotation", with([](json::Value& t) {
         hand_of(t, "Left")[0].if_object()->insert_or_assign("endQuatBend", json::Array{0, 0, 0, 0});
       }),
       glove_text::kZeroProduct},
      {"no splay driver", with([](json::Value& t) { hand_of(t, "Left")[3].if_object()->erase("splayDriver"); }),
       glove_text::kModelUnreadable},
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(glove_builtin_model_text()), glove_text::kModelUnreadable},
      {"trailing text", std::string(glove_builtin_model_text()) + " x", glove_text::kModelUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = glove_model_load(c.text);
    ASSERT_FALSE(m);
    // Only the head is compared, as some messages go on with a detail, such as the revision that
    // was found or the reader's own text.
    EXPECT_TRUE(m.error().starts_with(c.error_head)) << m.error();
  }
  auto revision = glove_model_load(cases[0].text);
  EXPECT_EQ(revision.error(), std::string(glove_text::kRevision) + "revg");
  auto bom = glove_model_load(cases[9].text);
  EXPECT_EQ(bom.error(), std::string(glove_text::kModelUnreadable) + "expected value at line 1 column 1");
}

TEST(GloveModelLoad, AcceptsRevFTheArrayFormAndUnknownMembers) {
  json::Value t = builtin_tree();
  t.if_object()->insert_or_assign("revision", "RevF");
  t.if_object()->insert_or_assign("comment", json::Array{1, "x"});
  // Without bendStart the entry falls back to the default of 0, so the model still loads.
  hand_of(t, "Left")[0].if_object()->erase("bendStart");
  auto f = glove_model_load(" \r\n" + text_of(t) + "\t\n");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->revision, "RevF");
  json::Value b = builtin_tree();
  // The array form holds the revision, the left hand and the right hand, in that order.
  json::Array as_array = {"RevG", *b.if_object()->find("Left"), *b.if_object()->find("Right")};
  auto a = glove_model_load(text_of(json::Value(as_array)));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->left.size(), 15u);
}

// ---- Names and quaternions -------------------------------------------------------------------------

TEST(GloveNames, JointsAndRoles) {
  // Only the thumb's metacarpal and proximal names move one joint outwards; its distal joint and
  // the other fingers keep theirs.
  const std::vector<std::pair<std::string, std::string>> next = {
      {"LeftThumbMetacarpal", "LeftThumbProximal"},
      {"RightThumbProximal", "RightThumbIntermediate"},
      {"LeftThumbDistal", "LeftThumbDistal"},
      {"LeftIndexProximal", "LeftIndexProximal"},
  };
  for (const auto& [in, out] : next) EXPECT_EQ(finger_joint_next_name(in), out);
  // A role is split and given a side only when the name ends in a known joint word. "LeftIndexTip"
  // just loses its side, and "Left" leaves nothing. "LittleDistal" has no "Left" in front and so
  // gets ".R", and "LeftDistal" keeps the space before the joint word although no finger name is
  // left.
  const std::vector<std::pair<std::string, std::string>> roles = {
      {"LeftIndexProximal", "Index Proximal.L"},
      {"RightThumbIntermediate", "Thumb Intermediate.R"},
      {"LeftThumbProximal", "Thumb Proximal.L"},
      {"LeftIndexTip", "IndexTip"},
      {"Pinky", "Pinky"},
      {"Left", ""},
      {"Abcd", "Abcd"},
      {"abc", "abc"},
      {"LittleDistal", "Little Distal.R"},
      {"LeftDistal", " Distal.L"},
  };
  for (const auto& [in, out] : roles) EXPECT_EQ(finger_role_name(in), out) << in;
  // The renaming comes first and the role second; the other way round there would be no joint name
  // left to move on.
  EXPECT_EQ(finger_role_name(finger_joint_next_name("LeftThumbMetacarpal")), "Thumb Proximal.L");
}

TEST(GloveQuats, SlerpTakesTheShortWayAndLerpsWhenClose) {
  const GloveQuat a = {0, 0, 0, 1};
  const GloveQuat b = {0, 0, -std::sqrt(0.5), -std::sqrt(0.5)};  // a quarter turn, written with w < 0
  const GloveQuat m = glove_quat_slerp(a, b, 0.5);
  // Half of a quarter turn is 45 degrees, whose half angle is pi / 8. Going the long way round
  // would give a different rotation.
  EXPECT_NEAR(angle_between(m, {0, 0, std::sin(M_PI / 8), std::cos(M_PI / 8)}), 0.0, 1e-12);
  // The factor is clamped to 0, and the result is the negated first quaternion: the sign is turned
  // on a, not on b. The zeros compare equal with either sign, so it is the -1 that shows this.
  EXPECT_EQ(glove_quat_slerp(a, b, -3.0), (GloveQuat{-0.0, -0.0, -0.0, -1.0}));
  EXPECT_NEAR(angle_between(glove_quat_slerp(a, b, 7.0), b), 0.0, 1e-12);
  // NaN counts as 0, so it cannot spread into the result.
  EXPECT_EQ(glove_quat_slerp(a, b, kNaN), glove_quat_slerp(a, b, 0.0));
  // These two are close enough for the linear branch: the midpoint is (0, 0, 0.005, 1), divided by
  // its length.
  const GloveQuat c = {0, 0, 0.01, 1};
  const GloveQuat l = glove_quat_slerp(a, c, 0.5);
  const double n = std::sqrt(0.005 * 0.005 + 1.0);
  EXPECT_DOUBLE_EQ(l[2], 0.005 / n);
  EXPECT_DOUBLE_EQ(l[3], 1.0 / n);
  EXPECT_FALSE(glove_quat_inverse({0, 0, 0, 0}));
  // The inverse divides the conjugate by the squared length: 2 / 4 = 0.5.
  EXPECT_EQ(*glove_quat_inverse({0, 0, 0, 2}), (GloveQuat{-0.0, -0.0, -0.0, 0.5}));
  // The comparison is exact, so a component as small as 1e-13 has to come out as a true zero.
  EXPECT_EQ(*glove_quat_mul_normalize({1e-13, 0, 0, 1}, {0, 0, 0, 1}), (GloveQuat{0, 0, 0, 1}));
  EXPECT_FALSE(glove_read_quat(json::Value(json::Array{1, 2, 3})));
  // Four elements are required, but one that is not a number reads as 0.
  EXPECT_EQ(*glove_read_quat(json::Value(json::Array{1, "x", nullptr, 2.5})), (GloveQuat{1, 0, 0, 2.5}));
}

// ---- Applying ---------------------------------------------------------------------------------------

GloveDriverValues drivers(std::initializer_list<std::pair<std::size_t, double>> set) {
  // Channels that are not named stay at 0.
  GloveDriverValues d{};
  for (const auto& [i, v] : set) d[i] = v;
  return d;
}

class GloveApply : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so gains changed in one test do not reach another.
  GloveModel model = *glove_model_load(glove_builtin_model_text());
  FingerBasis basis = identity_basis();
  GloveCalibration calibration;

  // Looks in the left hand only. The member pointer picks which of the segment's key rotations is
  // returned. An unknown joint records a failure and gives a zero quaternion, so the test still
  // runs to its end.
  GloveQuat relative_key(std::string_view joint, std::size_t segment, GloveQuat GloveSegment::*key) {
    for (const GloveJoint& j : model.left) {
      if (j.name == joint) return j.segments[segment].*key;
    }
    ADD_FAILURE() << joint;
    return {};
  }
  // With the identity basis a role's rotation is mirror(Q).
  GloveQuat q_of(const std::map<std::string, GloveQuat>& r, const std::string& role) {
    // Mirroring a second time undoes the first, which gives back the model's own rotation.
    return glove_mirror(r.at(role));
  }
};

TEST_F(GloveApply, DriversAtZeroGiveTheIdentityAndOnlyTheCharactersRoles) {
  auto r = glove_model_apply(GloveDriverValues{}, calibration, model, GloveHand::Left, basis);
  ASSERT_EQ(r.size(), 15u);
  for (const auto& [role, q] : r) {
    EXPECT_TRUE(role.ends_with(".L"));
    EXPECT_NEAR(angle_between(q, {0, 0, 0, 1}), 0.0, 1e-9) << role;
  }
  FingerBasis index_only;
  for (const auto& [role, q] : basis) {
    if (role.starts_with("Index")) index_only[role] = q;
  }
  // With a basis of index roles alone, the thumb and the other fingers are left out instead of
  // being filled in. The result is ordered by role name, hence distal before proximal.
  auto only = glove_model_apply(drivers({{5, 1.0}}), calibration, model, GloveHand::Right, index_only);
  std::vector<std::string> roles;
  for (const auto& [role, q] : only) roles.push_back(role);
  EXPECT_EQ(roles, (std::vector<std::string>{"Index Distal.R", "Index Intermediate.R", "Index Proximal.R"}));
}

TEST_F(GloveApply, BendSplitsTheThumbAndSplayLeansAway) {
  // indexBend1 (d[4]) at 1: the index proximal joint reaches its end bend rotation.
  auto r = glove_model_apply(drivers({{4, 1.0}}), calibration, model, GloveHand::Left, basis);
  EXPECT_NEAR(
      angle_between(q_of(r, "Index Proximal.L"), relative_key("LeftIndexProximal", 0, &GloveSegment::end_quat_bend)),
      0.0, 1e-9);
  // thumbBend1 (d[0]) at 0.5: the metacarpal pair's first segment at f = 1; at 0.75 the second at 0.5.
  auto half = glove_model_apply(drivers({{0, 0.5}}), calibration, model, GloveHand::Left, basis);
  EXPECT_NEAR(
      angle_between(q_of(half, "Thumb Proximal.L"), relative_key("LeftThumbProximal", 0, &GloveSegment::end_quat_bend)),
      0.0, 1e-9);
  auto three = glove_model_apply(drivers({{0, 0.75}}), calibration, model, GloveHand::Left, basis);
  // The thumb's drive is split at 0.5, so 0.75 is halfway through the second segment: (0.75 - 0.5)
  // / 0.5 = 0.5. The expected value interpolates between that segment's own two keys.
  const GloveQuat second = glove_quat_slerp(relative_key("LeftThumbProximal", 1, &GloveSegment::start_quat_bend),
                                            relative_key("LeftThumbProximal", 1, &GloveSegment::end_quat_bend), 0.5);
  EXPECT_NEAR(angle_between(q_of(three, "Thumb Proximal.L"), second), 0.0, 1e-9);
  // globalSplay (d[16]) at 1 with the finger open: the index proximal joint is fully splayed.
  auto splay = glove_model_apply(drivers({{16, 1.0}}), calibration, model, GloveHand::Left, basis);
  // Full splay is the start key, not the end key, so the splay runs against the order its names
  // suggest.
  EXPECT_NEAR(angle_between(q_of(splay, "Index Proximal.L"),
                            relative_key("LeftIndexProximal", 0, &GloveSegment::start_quat_splay)),
              0.0, 1e-9);
}

TEST_F(GloveApply, InvalidBendDriversLeaveTheFingerAtTheIdentity) {
  // The bound itself is among the bad values: -1e6 is invalid just as -2e6 is.
  for (double bad : {kNaN, kInf, -kInf, -1e6, -2e6}) {
    SCOPED_TRACE(bad);
    // Only the proximal bend is bad. The driver for the joints further out is at 1, yet they must
    // stay at the identity too, while the middle finger, driven by d[7], still bends.
    auto r = glove_model_apply(drivers({{4, bad}, {5, 1.0}, {7, 1.0}}), calibration, model, GloveHand::Left, basis);
    for (const char* role : {"Index Proximal.L", "Index Intermediate.L", "Index Distal.L"}) {
      EXPECT_EQ(r.at(role), (GloveQuat{0, 0, 0, 1})) << role;
    }
    EXPECT_GT(angle_between(r.at("Middle Proximal.L"), {0, 0, 0, 1}), 1.0);
    // On globalSplay the same value only takes the splay away.
    auto s = glove_model_apply(drivers({{16, bad}, {4, 1.0}}), calibration, model, GloveHand::Left, basis);
    auto plain = glove_model_apply(drivers({{4, 1.0}}), calibration, model, GloveHand::Left, basis);
    // An exact comparison: a bad splay must leave no trace, not even in the last digit.
    EXPECT_EQ(s, plain);
    for (const auto& [role, q] : s) {
      for (double v : q) EXPECT_TRUE(std::isfinite(v)) << role;
    }
  }
}

TEST_F(GloveApply, GainsClampAtOne) {
  calibration.finger_gain = 2.0;
  // 0.6 times the gain of 2 is 1.2, which has to act like a driver at 1.
  auto r = glove_model_apply(drivers({{4, 0.6}}), calibration, model, GloveHand::Left, basis);
  calibration.finger_gain = 1.0;
  auto full = glove_model_apply(drivers({{4, 1.0}}), calibration, model, GloveHand::Left, basis);
  EXPECT_NEAR(angle_between(r.at("Index Proximal.L"), full.at("Index Proximal.L")), 0.0, 1e-12);
  // The thumb gain scales only thumb drivers; unread channels change nothing.
  calibration.thumb_gain = 0.0;
  // A thumb gain of 0 holds the thumb at the identity although its driver is at 1.
  auto thumb = glove_model_apply(drivers({{0, 1.0}, {4, 0.6}}), calibration, model, GloveHand::Left, basis);
  EXPECT_NEAR(angle_between(thumb.at("Thumb Proximal.L"), {0, 0, 0, 1}), 0.0, 1e-9);
  // These channels have no joint reading them, so setting them all to 1 must give exactly the
  // result of all zeros.
  auto unread = glove_model_apply(drivers({{2, 1.0}, {6, 1.0}, {9, 1.0}, {12, 1.0}, {15, 1.0}, {17, 1.0}, {20, 1.0}}),
                                  GloveCalibration{}, model, GloveHand::Left, basis);
  EXPECT_EQ(unread, glove_model_apply(GloveDriverValues{}, GloveCalibration{}, model, GloveHand::Left, basis));
}

// ---- Retarget ----------------------------------------------------------------------------------------

rig::Mat3 random_rotation(std::mt19937& rng) {
  std::normal_distribution<double> n;
  // Four independent normal values favour no axis, so the rotations are spread evenly. The
  // quaternion is handed on without being brought to unit length.
  GloveQuat q = {n(rng), n(rng), n(rng), n(rng)};
  return glove_quat_matrix(q);
}

// Fills the records and the basis together. A role is kept with the given chance and is either in
// both or in neither, and its basis rotation is taken from the same matrix as its record, so the
// two agree. Whatever the basis held before is cleared.
std::vector<FingerRecord> random_records(std::mt19937& rng, FingerBasis& basis, double keep) {
  std::uniform_real_distribution<double> u(-0.05, 0.05);
  std::bernoulli_distribution take(keep);
  std::vector<FingerRecord> out;
  basis.clear();
  for (const std::string& role : rig::finger_role_names()) {
    if (!take(rng)) continue;
    FingerRecord r;
    r.role = role;
    r.p = random_rotation(rng);
    r.f = random_rotation(rng);
    r.t = {u(rng), u(rng), u(rng)};
    const rig::Quat c = rig::quat_from_mat3(r.p);
    basis[role] = {c[0], c[1], c[2], c[3]};
    out.push_back(r);
  }
  return out;
}

TEST(GloveRetarget, RewritesEveryEntryOfACharacterWithAllRoles) {
  std::mt19937 rng(7);
  FingerBasis basis;
  const auto records = random_records(rng, basis, 1.0);
  auto text = glove_model_retarget(glove_builtin_model_text(), basis, records);
  ASSERT_TRUE(text) << text.error();
  // The layout is part of the contract: line feeds, no newline at the end, two spaces of indent,
  // and whole numbers without a decimal point.
  EXPECT_EQ(text->find('\r'), std::string::npos);
  EXPECT_NE(text->back(), '\n');
  EXPECT_NE(text->find("\n  \"Left\": [\n    {\n      \"jointName\": \"LeftIndexProximal\",\n"), std::string::npos);
  EXPECT_NE(text->find("\"bendStart\": 0,"), std::string::npos);
  auto tree = json::parse(*text);
  ASSERT_TRUE(tree);
  const json::Value source = builtin_tree();
  std::size_t changed = 0;
  for (std::string_view side : {"Left", "Right"}) {
    const auto& out = *tree->if_object()->find(side)->if_array();
    const auto& in = *source.if_object()->find(side)->if_array();
    ASSERT_EQ(out.size(), 16u);
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Adds 1 for each entry that differs from its source. Two hands of 16 entries give the 32
      // expected below, so no entry may pass through unchanged.
      changed += out[i] != in[i];
      EXPECT_EQ(*out[i].if_object()->find("bendStart"), *in[i].if_object()->find("bendStart"));
    }
  }
  EXPECT_EQ(changed, 32u);
  // The result loads, and retargets again the same way.
  EXPECT_TRUE(glove_model_load(*text));
  // A byte-order mark is dropped here, unlike when loading.
  auto bom = glove_model_retarget("\xEF\xBB\xBF" + std::string(glove_builtin_model_text()), basis, records);
  ASSERT_TRUE(bom);
  EXPECT_EQ(*bom, *text);
}

TEST(GloveRetarget, RefusesWithoutMatchesOrAnObject) {
  auto none = glove_model_retarget(glove_builtin_model_text(), FingerBasis{}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), glove_text::kNoMatch);
  std::mt19937 rng(1);
  FingerBasis basis;
  const auto records = random_records(rng, basis, 1.0);
  json::Value b = builtin_tree();
  json::Array as_array = {"RevG", *b.if_object()->find("Left"), *b.if_object()->find("Right")};
  // The array form loads as a model, but retargeting takes only the object form.
  auto array = glove_model_retarget(text_of(json::Value(as_array)), basis, records);
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error(), glove_text::kNotObject);
  // The revision is right here, but both hands are missing, and the error is the loader's text for
  // an unreadable model.
  auto bad = glove_model_retarget("{\"revision\":\"RevG\"}", basis, records);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with(glove_text::kModelUnreadable));
}

// ---- Against scipy --------------------------------------------------------------------------------------

json::Value quat_json(const GloveQuat& q) { return json::Value(json::Array{q[0], q[1], q[2], q[3]}); }
json::Value mat_json(const rig::Mat3& m) {
  // The values go out in the matrix's own storage order, so the script has to read them in that
  // order.
  json::Array a;
  for (double v : m) a.push_back(v);
  return json::Value(std::move(a));
}
json::Value basis_json(const FingerBasis& basis) {
  json::Object o;
  for (const auto& [role, q] : basis) o.insert_or_assign(role, quat_json(q));
  return json::Value(std::move(o));
}

testsupport::RunResult run_check(std::string_view mode, const json::Array& cases, const fs::path& dir) {
  {
    // The inner block closes the stream, which puts the whole file on disk before Python opens it.
    std::ofstream f(dir / "cases.json", std::ios::binary);
    f << json::to_compact(json::Value(cases));
  }
  return testsupport::run_program(
      {"/usr/bin/python3", kTests + "glove_check.py", std::string(mode), (dir / "cases.json").string()}, dir, {},
      std::chrono::seconds(300));
}

// A model whose key rotations are random (unit or not), so that nothing rests on the built-in values.
std::string random_model(std::mt19937& rng) {
  json::Value t = builtin_tree();
  std::normal_distribution<double> n;
  for (std::string_view side : {"Left", "Right"}) {
    for (json::Value& e : hand_of(t, side)) {
      for (const char* key : {"startQuatBend", "endQuatBend", "startQuatSplay", "endQuatSplay"}) {
        // Adding 3 to w keeps nearly all of these away from zero length, which the loader would
        // refuse. The braces fix the order of the draws, so a seed gives the same model each time.
        e.if_object()->insert_or_assign(key, json::Array{n(rng), n(rng), n(rng), 3.0 + n(rng)});
      }
    }
  }
  return text_of(t);
}

TEST(GloveScipy, AppliedRotationsMatchScipyOnRandomDrivers) {
  // A missing interpreter fails the test; it is not skipped.
  ASSERT_TRUE(fs::exists("/usr/bin/python3")) << "Debian's python3 is needed (scripts/setup)";
  std::mt19937 rng(20261214);
  // The range reaches past 0 and 1 on both sides, so clamping is exercised as well.
  std::uniform_real_distribution<double> u(-0.2, 1.2);
  // Three of the twenty outcomes replace the value, so about 15 % of the channels hold an invalid
  // driver.
  std::uniform_int_distribution<int> odd(0, 19);
  json::Array cases;
  for (int i = 0; i < 200; ++i) {
    const std::string model_text = i % 2 == 0 ? std::string(glove_builtin_model_text()) : random_model(rng);
    const GloveModel model = *glove_model_load(model_text);
    FingerBasis basis;
    (void)random_records(rng, basis, 0.8);
    GloveDriverValues d{};
    for (double& v : d) {
      v = u(rng);
      const int k = odd(rng);
      if (k == 0) v = kNaN;
      if (k == 1) v = -1e6;
      if (k == 2) v = kInf;
    }
    GloveCalibration calibration;
    // The gains run from 0.5 - 0.3 = 0.2 up to 0.5 + 1.8 = 2.3, on both sides of 1.
    calibration.finger_gain = 0.5 + u(rng) * 1.5;
    calibration.thumb_gain = 0.5 + u(rng) * 1.5;
    const GloveHand hand = i % 3 == 0 ? GloveHand::Right : GloveHand::Left;
    const auto out = glove_model_apply(d, calibration, model, hand, basis);
    json::Object c;
    c.insert_or_assign("model", model_text);
    json::Array dj;
    for (double v : d) dj.push_back(v);
    c.insert_or_assign("d", std::move(dj));
    c.insert_or_assign("finger_gain", calibration.finger_gain);
    c.insert_or_assign("thumb_gain", calibration.thumb_gain);
    c.insert_or_assign("hand", hand == GloveHand::Left ? "L" : "R");
    c.insert_or_assign("basis", basis_json(basis));
    json::Object o;
    for (const auto& [role, q] : out) o.insert_or_assign(role, quat_json(q));
    c.insert_or_assign("out", std::move(o));
    cases.push_back(json::Value(std::move(c)));
  }
  testsupport::TempDir dir;
  // The cases are gathered first and checked in one run, so Python and scipy start once and not
  // 200 times.
  const auto run = run_check("apply", cases, dir.path);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

TEST(GloveScipy, RetargetedFilesMatchScipyAndFloat32Rounding) {
  ASSERT_TRUE(fs::exists("/usr/bin/python3")) << "Debian's python3 is needed (scripts/setup)";
  std::mt19937 rng(55);
  json::Array cases;
  for (int i = 0; i < 12; ++i) {
    const std::string model_text = i % 2 == 0 ? std::string(glove_builtin_model_text()) : random_model(rng);
    FingerBasis basis;
    // The first four cases have all roles; the others keep about 60 %, so some entries find no
    // match.
    const auto records = random_records(rng, basis, i < 4 ? 1.0 : 0.6);
    auto out = glove_model_retarget(model_text, basis, records);
    ASSERT_TRUE(out) << out.error();
    json::Object c;
    c.insert_or_assign("model", model_text);
    // The text itself is passed on as a string, so the script sees the digits as they were
    // written.
    c.insert_or_assign("out", *out);
    c.insert_or_assign("basis", basis_json(basis));
    json::Array recs;
    for (const FingerRecord& r : records) {
      json::Object rj;
      rj.insert_or_assign("role", r.role);
      rj.insert_or_assign("p", mat_json(r.p));
      rj.insert_or_assign("f", mat_json(r.f));
      rj.insert_or_assign("t", json::Array{r.t[0], r.t[1], r.t[2]});
      recs.push_back(json::Value(std::move(rj)));
    }
    c.insert_or_assign("records", std::move(recs));
    cases.push_back(json::Value(std::move(c)));
  }
  testsupport::TempDir dir;
  const auto run = run_check("retarget", cases, dir.path);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

}  // namespace
}  // namespace plimo::rigwise

/*
 * Checks the way from glove data to finger bone rotations. A finger model is parsed from JSON,
 * glove OSC arguments are decoded into 21 channel values, these may be amplified, and
 * finger_joint_rotation combines model and values into bone poses. The stages share two
 * numberings, channels 0 to 20 and joints 0 to 14 per hand, and a change to either affects every
 * stage. Parsing problems are compared by kind and often by exact text. A separate iterator lists
 * the finger bones a pose still lacks.
 */
#include "plimo/core/fingers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plimo/core/face.hpp"

namespace plimo::core {
namespace {

namespace fs = std::filesystem;

// Bends follow the splays in blocks of three after the thumb: index from 8, middle from 11, ring
// from 14, little from 17, so middleBend2 is 11 + 1 = 12. "pinky" is a second spelling of
// "little".
TEST(GloveChannelNames, AcceptedAndRefused) {
  struct Case {
    const char* name;
    // The two are different results: an empty name or "None" is a valid way to say that nothing
    // drives the joint, while an unknown name is an error.
    int channel;  // -1: unknown, 255: no channel
  } cases[] = {
      {"indexSplay", 0},    {"middleSplay", 1},   {"ringSplay", 2},
      {"littleSplay", 3},   {"pinkySplay", 3},    {"thumbBend1", 4},
      {"thumbBend3", 6},    {"thumbSplay", 7},    {"indexBend1", 8},
      {"middleBend2", 12},  {"ringBend3", 16},    {"littleBend1", 17},
      {"pinkyBend3", 19},   {"globalSplay", 20},  {"", 255},
      {"None", 255},        {"none", 255},        {"thumbBend01", 4},
      {"indexBend+2", 9},   {"indexBend003", 10}, {"indexBend0", -1},
      {"indexBend4", -1},   {"indexBend-1", -1},  {"indexBend", -1},
      {"IndexBend1", -1},   {"NONE", -1},         {"indexBend+", -1},
      {"indexBend256", -1}, {"indexBend1 ", -1},  {"pinkyBend2x", -1},
      {"littleSplay1", -1}, {"indexBend++1", -1}, {"indexBend1000000000000000001", -1},
  };
  // The bend number is read as an integer, so "+2" and "003" pass, but it must be 1 to 3 with
  // nothing after it. 256 and the very long number must be refused, not wrapped into range.
  for (const auto& c : cases) {
    auto ch = glove_channel_from_name(c.name);
    if (c.channel < 0) {
      EXPECT_FALSE(ch) << c.name;
    } else {
      ASSERT_TRUE(ch) << c.name;
      EXPECT_EQ(static_cast<int>(*ch), c.channel) << c.name;
    }
  }
}

// The number is 3 times the finger plus the place of the word, so little distal is 3 * 4 + 2 = 14.
// Left and Right give the same number, but one of them has to be there, in exact case. The thumb
// has a Metacarpal and no Intermediate.
TEST(FingerJointNames, SideAndWord) {
  EXPECT_EQ(finger_joint_from_name("LeftThumbMetacarpal"), 0);
  EXPECT_EQ(finger_joint_from_name("RightThumbDistal"), 2);
  EXPECT_EQ(finger_joint_from_name("RightIndexProximal"), 3);
  EXPECT_EQ(finger_joint_from_name("LeftMiddleIntermediate"), 7);
  EXPECT_EQ(finger_joint_from_name("RightLittleDistal"), 14);
  for (const char* bad : {"LeftThumbIntermediate", "IndexProximal", "LeftHand", "leftThumbProximal", "Left", ""}) {
    EXPECT_FALSE(finger_joint_from_name(bad)) << bad;
  }
}

// Gives no bend range, splay or location, so tests that embed it see the defaults for those.
constexpr const char* kEntry =
    R"({"jointName":"LeftIndexProximal","bendDriver":"indexBend1","startQuatBend":[0,0,0,1],"endQuatBend":[0,0,1,0]})";

TEST(FingerModelParse, EmptyModels) {
  // The file may be an object or an array, which holds the left list and then the right by
  // position. Missing lists are empty, unknown keys are ignored and one leading byte order mark is
  // skipped.
  for (const char* text : {"{}", "[]", "\xEF\xBB\xBF{}", " {\"Other\": 5} ", "[[]]", "{\"Left\":[]}"}) {
    auto m = finger_model_parse("m.json", text);
    ASSERT_TRUE(m) << text << ": " << m.error().text();
    EXPECT_TRUE(m->left.empty());
    EXPECT_TRUE(m->right.empty());
    EXPECT_EQ(m->name, "m.json");
  }
}

TEST(FingerModelParse, DefaultsAndNormalising) {
  // The first entry leaves its optional fields out and the second sets some of them to null. Both
  // ways must lead to the same defaults, a bend range of 0 to 1 and no splay channel.
  std::string text = R"({"Left":[)" + std::string(kEntry) + R"(,
    {"jointName":"LeftThumbMetacarpal","bendDriver":"thumbBend1","bendStart":null,"bendEnd":null,
     "startQuatBend":[0,0,0,2],"endQuatBend":[0,0,0,0],"splayDriver":null,"startQuatSplay":[0,3,0,4],
     "endQuatSplay":[1,0,0,0],"boneLoc":[0.01,0.02,-0.03],"comment":"ignored"}]})";
  auto m = finger_model_parse("basic.json", text);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->left.size(), 2u);
  const FingerJoint& index = m->left[0];
  EXPECT_EQ(index.joint, 3);
  EXPECT_EQ(index.bend, GloveChannel::IndexBend1);
  EXPECT_EQ(index.location, (Vec3{0, 0, 0}));
  ASSERT_EQ(index.segments.size(), 1u);
  EXPECT_EQ(index.segments[0].splay, GloveChannel::None);
  EXPECT_EQ(index.segments[0].start_splay, (Quat{0, 0, 0, 1}));
  EXPECT_EQ(index.segments[0].end_splay, (Quat{0, 0, 0, 1}));
  EXPECT_EQ(index.segments[0].end_bend, (Quat{0, 0, 1, 0}));
  EXPECT_EQ(index.segments[0].bend_start, 0.0f);
  EXPECT_EQ(index.segments[0].bend_end, 1.0f);

  const FingerJoint& thumb = m->left[1];
  EXPECT_EQ(thumb.joint, 0);
  EXPECT_EQ(thumb.location, (Vec3{0.01f, 0.02f, -0.03f}));
  const FingerSegment& s = thumb.segments[0];
  EXPECT_EQ(s.bend_start, 0.0f);
  EXPECT_EQ(s.bend_end, 1.0f);
  EXPECT_EQ(s.start_bend, (Quat{0, 0, 0, 1}));  // 0,0,0,2 normalised
  EXPECT_EQ(s.end_bend, (Quat{0, 0, 0, 1}));    // zero length: identity
  // 0, 3, 0, 4 has length 5, so normalising gives 0.6 and 0.8.
  EXPECT_FLOAT_EQ(s.start_splay.y, 0.6f);
  EXPECT_FLOAT_EQ(s.start_splay.w, 0.8f);
  EXPECT_TRUE(m->right.empty());
}

TEST(FingerModelParse, SegmentsSidesSkipsAndArrayForms) {
  // Two entries name the thumb metacarpal and become one joint with two segments.
  // LeftThumbIntermediate is no known joint, so its entry is skipped before its unknown driver can
  // count as an error.
  std::string text = R"({
    "Left": [
      {"jointName":"LeftThumbMetacarpal","bendDriver":"thumbBend1","bendStart":0,"bendEnd":0.5,
       "startQuatBend":[0,0,0,1],"endQuatBend":[0,0,1,0],"boneLoc":[1,2,3]},
      {"jointName":"LeftThumbIntermediate","bendDriver":"noSuchDriver","startQuatBend":[0,0,0,1],"endQuatBend":[0,0,0,1]},
      {"jointName":"RightIndexProximal","bendDriver":"indexBend2","splayDriver":"indexSplay",
       "startQuatBend":[0,0,0,1],"endQuatBend":[0,0,0,1]},
      {"jointName":"LeftThumbMetacarpal","bendDriver":"globalSplay","bendStart":0.5,"bendEnd":1,
       "startQuatBend":[0,0,1,0],"endQuatBend":[0,1,0,0],"splayDriver":"thumbSplay","boneLoc":[9,9,9]}
    ],
    "Right": [["RightLittleDistal","pinkyBend3",0.25,null,[0,0,0,1],[1,0,0,0]]]
  })";
  auto m = finger_model_parse("", text);
  ASSERT_TRUE(m) << m.error().text();
  // Four entries, less the skipped one and with the two for the thumb merged, leave two joints in
  // order of first appearance.
  ASSERT_EQ(m->left.size(), 2u);
  const FingerJoint& thumb = m->left[0];
  EXPECT_EQ(thumb.joint, 0);
  EXPECT_EQ(thumb.bend, GloveChannel::ThumbBend1);  // the first entry's driver and location
  EXPECT_EQ(thumb.location, (Vec3{1, 2, 3}));
  ASSERT_EQ(thumb.segments.size(), 2u);
  EXPECT_EQ(thumb.segments[0].bend_end, 0.5f);
  EXPECT_EQ(thumb.segments[1].bend_start, 0.5f);
  EXPECT_EQ(thumb.segments[1].splay, GloveChannel::ThumbSplay);
  EXPECT_EQ(m->left[1].joint, 3);  // filed under the list's hand, whatever side it spells
  EXPECT_EQ(m->left[1].segments[0].splay, GloveChannel::IndexSplay);
  ASSERT_EQ(m->right.size(), 1u);
  EXPECT_EQ(m->right[0].joint, 14);
  EXPECT_EQ(m->right[0].bend, GloveChannel::LittleBend3);
  // In the array form the fields go by position: name, bend driver, bend start, bend end, then the
  // two bend quaternions. Here null stands for the default end of 1, and the splay fields left off
  // at the end take defaults too.
  EXPECT_EQ(m->right[0].segments[0].bend_start, 0.25f);
  EXPECT_EQ(m->right[0].segments[0].bend_end, 1.0f);
  EXPECT_EQ(m->right[0].segments[0].end_splay, (Quat{0, 0, 0, 1}));

  // At the top level the first list is the left hand and the second the right, so the same entry
  // lands once in each.
  auto arr = finger_model_parse("x", std::string("[[") + kEntry + "],[" + kEntry + "]]");
  ASSERT_TRUE(arr) << arr.error().text();
  EXPECT_EQ(arr->left.size(), 1u);
  EXPECT_EQ(arr->right.size(), 1u);
}

TEST(FingerModelParse, UnknownDriversFailTheWholeFile) {
  auto bend = finger_model_parse(
      "m", R"({"Left":[{"jointName":"LeftIndexProximal","bendDriver":"indexBend4","startQuatBend":[0,0,0,1],
                       "endQuatBend":[0,0,0,1]}]})");
  ASSERT_FALSE(bend);
  EXPECT_EQ(bend.error().kind, FingerModelError::Kind::UnknownDriver);
  // The message is Korean for "joint …: unknown driver '…'". It has to name both, so that the
  // faulty entry can be found in the file.
  EXPECT_EQ(bend.error().text(), "관절 LeftIndexProximal: 알 수 없는 드라이버 'indexBend4'");

  // The left list is fine here and the fault is in the right one, yet no part of the model is
  // returned.
  auto splay = finger_model_parse(
      "m", std::string(R"({"Left":[)") + kEntry + R"(],"Right":[{"jointName":"RightRingDistal","bendDriver":"ringBend3",
           "splayDriver":"ringspread","startQuatBend":[0,0,0,1],"endQuatBend":[0,0,0,1]}]})");
  ASSERT_FALSE(splay);
  EXPECT_EQ(splay.error().text(), "관절 RightRingDistal: 알 수 없는 드라이버 'ringspread'");
}

TEST(FingerModelParse, MalformedFilesGiveJsonErrors) {
  struct Case {
    std::string text;
    std::string error;  // empty: only the kind is checked
  } cases[] = {
      {"{} x", "trailing characters at line 1 column 4"},
      {R"({"Left":[{"jointName":"LeftIndexProximal","bendDriver":"indexBend1","endQuatBend":[0,0,0,1]}]})",
       "missing field `startQuatBend` at line 1 column 92"},
      {R"({"Left":[],"Left":[]})", "duplicate field `Left` at line 1 column 17"},
      {R"({"Left":[["LeftIndexProximal","indexBend1"]]})",
       "invalid length 4, expected struct JointJson with 10 elements at line 1 column 43"},
      {R"({"Left":[{"jointName":"LeftIndexProximal","bendDriver":"indexBend1","startQuatBend":[0,0,1],"endQuatBend":[0,0,0,1]}]})",
       ""},
      {R"({"Left":[{"jointName":"LeftIndexProximal","bendDriver":"indexBend1","startQuatBend":[0,0,0,1,0],"endQuatBend":[0,0,0,1]}]})",
       ""},
      {R"({"Left":[{"jointName":5,"bendDriver":"indexBend1","startQuatBend":[0,0,0,1],"endQuatBend":[0,0,0,1]}]})", ""},
      {R"({"Left":[{"jointName":"LeftIndexProximal","bendDriver":"indexBend1","startQuatBend":[0,0,0,1e400],"endQuatBend":[0,0,0,1]}]})",
       ""},
      {R"({"Left":[{"jointName":"LeftIndexProximal","bendDriver":"indexBend1","startQuatSplay":null,"startQuatBend":[0,0,0,1],"endQuatBend":[0,0,0,1]}]})",
       ""},
      {R"({"Left":{}})", ""},
      {"[[],[],[]]", ""},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\"Left\"", ""},
      {"{\"Left\":[" + std::string(500, '['), ""},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", ""},
      {"{\"Left\":[{]}", ""},
  };
  for (const auto& c : cases) {
    auto m = finger_model_parse("m", c.text);
    // Asserted, because the lines below read the error, which exists only when parsing failed.
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().kind, FingerModelError::Kind::Json) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(m.error().text(), c.error) << c.text;
    }
    // Where the exact wording is left open, there must still be something to show.
    EXPECT_FALSE(m.error().text().empty());
  }
}

// Gives each test a directory named after it, so tests running at the same time do not touch each
// other's files.
class FingerModelFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("finger_models_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an interrupted earlier run may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    // Binary mode keeps the bytes as given, which the byte order mark and the invalid UTF-8 rely
    // on. The temporary stream closes at the end of the statement, so the file is complete before
    // it is loaded.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path dir_;
};

TEST_F(FingerModelFiles, LoadNamesTheModelAfterTheFile) {
  auto m = finger_model_load(
      write("glove_finger_model_basic.json", "\xEF\xBB\xBF{\"Right\":[" + std::string(kEntry) + "]}"));
  ASSERT_TRUE(m) << m.error().text();
  // The name is the last part of the path, without the directory.
  EXPECT_EQ(m->name, "glove_finger_model_basic.json");
  EXPECT_EQ(m->right.size(), 1u);
}

TEST_F(FingerModelFiles, ReadFailures) {
  auto missing = finger_model_load(dir_ / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FingerModelError::Kind::Read);
  EXPECT_FALSE(missing.error().text().empty());

  // A lone E9 byte is not valid UTF-8. The entry also lacks required fields, so getting Read and
  // not Json shows that the encoding is checked before parsing.
  auto not_utf8 = finger_model_load(write("latin1.json", "{\"Left\":[{\"jointName\":\"Caf\xE9\"}]}"));
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind, FingerModelError::Kind::Read);

  // On Linux a directory can be opened like a file and fails only when read, so a successful open
  // is not proof enough.
  auto folder = finger_model_load(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, FingerModelError::Kind::Read);

  auto bad_json = finger_model_load(write("bad.json", "{\"Left\": nope}"));
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(bad_json.error().kind, FingerModelError::Kind::Json);
}

// ---- Glove messages --------------------------------------------------------------------------

std::vector<osc::OscArg> glove_args(std::size_t n) {
  // The first five arguments are set without a check, so n must be at least 5.
  std::vector<osc::OscArg> a(n, osc::OscArg{osc::OscFloat{0.5f}});
  a[0] = osc::OscString{"glove"};
  a[1] = osc::OscInt{3};
  a[2] = osc::OscInt{1};
  a[3] = osc::OscString{"ignored"};
  a[4] = osc::OscString{"ignored"};
  // From argument 5 on, the value is the position divided by 100, so a decoded channel shows which
  // argument it came from.
  for (std::size_t k = 5; k < n; ++k) a[k] = osc::OscFloat{static_cast<float>(k) / 100.0f};
  return a;
}

TEST(GloveDecode, ArgumentCounts) {
  EXPECT_FALSE(glove_decode_args(glove_args(21)));
  EXPECT_FALSE(glove_decode_args({}));

  // Five leading arguments and 17 values make 22, the shortest list accepted. They fill channels 4
  // to 20, and channel k comes from argument k + 1. The splay channels 0 to 3 are not there and
  // stay 0.
  auto f22 = glove_decode_args(glove_args(22));
  ASSERT_TRUE(f22);
  EXPECT_EQ(f22->glove, 3);
  EXPECT_EQ(f22->hand, Hand::Left);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(f22->channels[k], 0.0f);
  for (std::size_t k = 4; k <= 20; ++k) EXPECT_FLOAT_EQ(f22->channels[k], static_cast<float>(k + 1) / 100.0f) << k;

  // The four splays come last in the list, as arguments 22 to 25, although they are the first
  // channels.
  auto f26 = glove_decode_args(glove_args(26));
  ASSERT_TRUE(f26);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(f26->channels[k], static_cast<float>(22 + k) / 100.0f);

  auto more = glove_args(40);
  // Even an argument of the wrong type does no harm beyond the 26 that are read.
  more[30] = osc::OscString{"never read"};
  auto f40 = glove_decode_args(more);
  ASSERT_TRUE(f40);
  EXPECT_EQ(f40->channels, f26->channels);
}

TEST(GloveDecode, GloveIdAndHand) {
  struct Case {
    osc::OscArg id;
    osc::OscArg hand;
    bool ok;
    std::int32_t glove;
    Hand side;
  } cases[] = {
      {osc::OscInt{0}, osc::OscInt{2}, true, 0, Hand::Right},
      {osc::OscInt{7}, osc::OscInt{0}, true, 7, Hand::Left},
      {osc::OscInt{7}, osc::OscInt{1}, true, 7, Hand::Left},
      {osc::OscInt{7}, osc::OscInt{3}, true, 7, Hand::Left},
      {osc::OscInt{7}, osc::OscInt{-1}, true, 7, Hand::Left},
      {osc::OscLong{2}, osc::OscLong{2}, true, 2, Hand::Right},
      {osc::OscLong{2147483647}, osc::OscInt{2}, true, 2147483647, Hand::Right},
      {osc::OscBool{true}, osc::OscBool{false}, true, 1, Hand::Left},
      {osc::OscLong{2147483648LL}, osc::OscInt{2}, false, 0, Hand::Left},
      {osc::OscInt{-1}, osc::OscInt{2}, false, 0, Hand::Left},
      {osc::OscFloat{1}, osc::OscInt{2}, false, 0, Hand::Left},
      {osc::OscString{"1"}, osc::OscInt{2}, false, 0, Hand::Left},
      {osc::OscInt{1}, osc::OscFloat{2}, false, 0, Hand::Left},
      {osc::OscInt{1}, osc::OscLong{1LL << 40}, false, 0, Hand::Left},
      {osc::OscInt{1}, osc::OscNil{}, false, 0, Hand::Left},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto a = glove_args(22);
    a[1] = cases[i].id;
    a[2] = cases[i].hand;
    auto f = glove_decode_args(a);
    ASSERT_EQ(f.has_value(), cases[i].ok) << i;
    if (f) {
      EXPECT_EQ(f->glove, cases[i].glove) << i;
      EXPECT_EQ(f->hand, cases[i].side) << i;
    }
  }
}

// An unusable value becomes 0 and the rest of the frame is kept, unlike a bad id or hand, which
// refuses the whole message.
TEST(GloveDecode, ChannelValueKinds) {
  // The blob argument is a view of this array, which therefore has to outlive the cases.
  const std::uint8_t blob[4] = {1, 2, 3, 4};
  struct Case {
    osc::OscArg arg;
    float value;
  } cases[] = {
      {osc::OscInt{1}, 1.0f},
      {osc::OscLong{-3}, -3.0f},
      {osc::OscFloat{0.25f}, 0.25f},
      {osc::OscDouble{0.1}, 0.1f},
      {osc::OscDouble{-2'000'000.0}, 0.0f},
      {osc::OscFloat{-1'000'000.0f}, 0.0f},
      {osc::OscFloat{-999'999.0f}, -999'999.0f},
      {osc::OscDouble{1e300}, 0.0f},
      {osc::OscDouble{-1e300}, 0.0f},
      {osc::OscDouble{3.4028235e38}, 3.4028235e38f},
      {osc::OscFloat{std::nanf("")}, 0.0f},
      {osc::OscFloat{INFINITY}, 0.0f},
      {osc::OscDouble{NAN}, 0.0f},
      {osc::OscString{"0.5"}, 0.0f},
      {osc::OscBlob{osc::ByteView(blob, 4)}, 0.0f},
      {osc::OscBool{true}, 0.0f},
      {osc::OscTimeTag{1}, 0.0f},
      {osc::OscNil{}, 0.0f},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto a = glove_args(26);
    // One position among the bends and one among the trailing splays, so both parts of the list
    // are shown to treat values alike.
    a[9] = cases[i].arg;   // index bend 1 (channel 8)
    a[25] = cases[i].arg;  // little splay (channel 3)
    auto f = glove_decode_args(a);
    ASSERT_TRUE(f) << i;
    EXPECT_EQ(f->channels[8], cases[i].value) << i;
    EXPECT_EQ(f->channels[3], cases[i].value) << i;
  }
}

TEST(GloveAmplify, FactorsAndClamping) {
  GloveValues v{};
  v.fill(0.8f);
  // Out of range on purpose: whether 1.7 survives shows if clamping took place.
  v[0] = 1.7f;
  v[1] = -0.9f;
  EXPECT_EQ(glove_frame_amplify(v, 1.0f, 1.0f), v);  // untouched, not even clamped
  // Factors this close to 1 count as 1, so these values are not clamped either.
  EXPECT_EQ(glove_frame_amplify(v, 1.0000005f, 0.9999995f), v);

  // The second argument scales every channel except the thumb's 4 to 7, which follow the third.
  // 0.8 * 1.5 = 1.2 is cut to 1, and -0.9 * 1.5 = -1.35 to -1.
  auto a = glove_frame_amplify(v, 1.5f, 1.0f);
  for (std::size_t k = 4; k <= 7; ++k) EXPECT_FLOAT_EQ(a[k], 0.8f) << k;
  EXPECT_EQ(a[8], 1.0f);
  EXPECT_EQ(a[0], 1.0f);
  EXPECT_EQ(a[1], -1.0f);
  EXPECT_EQ(a[20], 1.0f);

  auto t = glove_frame_amplify(v, 1.0f, 0.5f);
  for (std::size_t k = 4; k <= 7; ++k) EXPECT_FLOAT_EQ(t[k], 0.4f) << k;
  EXPECT_FLOAT_EQ(t[8], 0.8f);
  EXPECT_EQ(t[0], 1.0f);  // clamped now that a factor is not 1
}

// ---- Joint rotation --------------------------------------------------------------------------

Quat about_z(float degrees) {
  // Multiplying by pi / 360 converts to radians and halves the angle in one step: 90 degrees gives
  // 0.785.
  const float h = degrees * 3.14159265f / 360.0f;
  return Quat{0, 0, std::sin(h), std::cos(h)};
}
Quat about_x(float degrees) {
  const float h = degrees * 3.14159265f / 360.0f;
  return Quat{std::sin(h), 0, 0, std::cos(h)};
}

// Compares component by component, so q and -q count as different although they are the same
// rotation. Expected values need the matching sign.
void expect_quat(const vmc::BonePose& p, const Quat& q) {
  EXPECT_NEAR(p.rx, q.x, 1e-5f);
  EXPECT_NEAR(p.ry, q.y, 1e-5f);
  EXPECT_NEAR(p.rz, q.z, 1e-5f);
  EXPECT_NEAR(p.rw, q.w, 1e-5f);
}

// Left index proximal bent by index bend 1 in two ranges (0..0.5: 0 to 40 degrees, 0.5..1: 40
// to 90), splayed by index splay towards X; left thumb metacarpal with a zero-width range.
FingerModel two_segment_model() {
  FingerModel m;
  FingerJoint index;
  index.joint = 3;
  index.location = Vec3{0.1f, 0.2f, 0.3f};
  index.bend = GloveChannel::IndexBend1;
  // The fields are bend start and end rotation, splay start and end rotation, bend range, splay
  // channel.
  FingerSegment s1{about_z(0), about_z(40), about_x(0), about_x(30), 0.0f, 0.5f, GloveChannel::IndexSplay};
  // Starts at the bend and the rotation where the first segment ends, so the joint does not jump
  // at 0.5.
  FingerSegment s2{about_z(40), about_z(90), about_x(30), about_x(60), 0.5f, 1.0f, GloveChannel::None};
  index.segments = {s1, s2};
  FingerJoint thumb;
  thumb.joint = 0;
  thumb.bend = GloveChannel::ThumbBend1;
  // The range has no width, and working out the fraction in the usual way would divide by zero.
  thumb.segments = {FingerSegment{about_z(10), about_z(80), about_x(5), about_x(50), 0.3f, 0.3f, GloveChannel::None}};
  // The right list stays empty, which the test for a hand without joints depends on.
  m.left = {index, thumb};
  return m;
}

TEST(FingerRotation, SegmentChoiceAndFraction) {
  const FingerModel m = two_segment_model();
  struct Case {
    float bend;
    float splay;
    Quat expect;
  } cases[] = {
      {0.25f, 0.0f, about_z(20)},                                // first segment, f = 0.5
      {0.75f, 0.0f, about_z(65)},                                // second segment, f = 0.5
      {0.5f, 0.0f, about_z(40)},                                 // the first segment reaches 0.5
      {-0.3f, 0.0f, about_z(0)},                                 // clamped to 0
      {1.7f, 0.0f, about_z(90)},                                 // clamped to 1
      {0.0f, 1.0f, about_x(0)},                                  // full splay: the splay rotation
      {0.25f, 0.0f, quat_slerp(about_z(0), about_z(40), 0.5f)},  // the same through quat_slerp
      {0.75f, 1.0f, about_z(65)},                                // the second segment has no splay channel
  };
  for (const auto& c : cases) {
    GloveValues v{};
    v[static_cast<std::size_t>(GloveChannel::IndexBend1)] = c.bend;
    v[static_cast<std::size_t>(GloveChannel::IndexSplay)] = c.splay;
    std::array<vmc::BonePose, kFingerJointCount> out{};
    const std::uint16_t mask = finger_joint_rotation(m, Hand::Left, v, out);
    // One bit per joint written: bit 3 for the index proximal and bit 0 for the thumb metacarpal.
    EXPECT_EQ(mask, 0b1001);
    SCOPED_TRACE(c.bend);
    expect_quat(out[3], c.expect);
    EXPECT_EQ(out[3].px, 0.1f);
    EXPECT_EQ(out[3].pz, 0.3f);
    expect_quat(out[0], about_z(10));  // zero-width range: f = 0 whatever the bend
  }

  // Half splay between the bend and splay rotations of the first segment.
  GloveValues v{};
  v[static_cast<std::size_t>(GloveChannel::IndexBend1)] = 0.5f;
  v[static_cast<std::size_t>(GloveChannel::IndexSplay)] = 0.5f;
  std::array<vmc::BonePose, kFingerJointCount> out{};
  finger_joint_rotation(m, Hand::Left, v, out);
  // Bend 0.5 is the end of the first segment, so bend stands at 40 degrees about Z and splay at 30
  // about X. The splay value then sets how far to go from the one to the other.
  expect_quat(out[3], quat_slerp(about_z(40), about_x(30), 0.5f));
}

TEST(FingerRotation, NothingWrittenWithoutAHandOrJoints) {
  const FingerModel m = two_segment_model();
  GloveValues v{};
  std::array<vmc::BonePose, kFingerJointCount> out{};
  // A marker that would be lost if the call cleared or wrote the output. Callers can rely on
  // joints outside the mask keeping what they had.
  out[3].px = 42;
  EXPECT_EQ(finger_joint_rotation(m, std::nullopt, v, out), 0);
  EXPECT_EQ(finger_joint_rotation(m, Hand::Right, v, out), 0);  // the model's right list is empty
  EXPECT_EQ(out[3].px, 42);
}

TEST(FingerBonesMissing, HandByHandThumbToLittle) {
  auto collect = [](std::vector<Hand> hands, std::vector<vmc::HumanBone> present) {
    // The iterator is handed the hands to go through and the bones already present. It moves on
    // with each call, so one object serves a single pass.
    FingerBonesMissing it{hands, present};
    std::vector<int> out;
    while (auto b = finger_bones_missing_next(it)) out.push_back(*b);
    // Once finished it stays finished: a further call must not start again.
    EXPECT_FALSE(finger_bones_missing_next(it));
    return out;
  };
  std::vector<vmc::HumanBone> all_left;
  // Bones 24 to 38 are the fifteen of the left hand, and 39 to 53 those of the right.
  for (int b = 24; b <= 38; ++b) all_left.push_back(static_cast<vmc::HumanBone>(b));
  std::vector<int> right;
  for (int b = 39; b <= 53; ++b) right.push_back(b);
  EXPECT_EQ(collect({Hand::Left, Hand::Right}, all_left), right);
  EXPECT_EQ(collect({Hand::Right}, {}), right);
  // Only 24 and 30 belong to the left hand and are taken out, leaving 13 of 15. Present bones from
  // elsewhere, here 0 and 39, change nothing.
  EXPECT_EQ(collect({Hand::Left}, {24, 30, 0, 39}),
            (std::vector<int>{25, 26, 27, 28, 29, 31, 32, 33, 34, 35, 36, 37, 38}));
  EXPECT_TRUE(collect({}, {}).empty());
  // A hand listed twice is gone through twice, 2 * 15 = 30, so callers who want each bone once
  // must list each hand once.
  EXPECT_EQ(collect({Hand::Right, Hand::Right}, all_left).size(), 30u);
}

}  // namespace
}  // namespace plimo::core

/*
 * Checks the table of 52 ARKit blend names through its three lookups: index to name, index to
 * mirrored index, and free-form text to index. Fixed indices pin the order, since a shifted entry
 * would change the meaning of stored positions. Loops over the whole table then check properties
 * that single examples would miss, such as mirroring twice leading back to the start.
 */
#include "plimo/vmc/arkit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace plimo::vmc {
namespace {

TEST(Arkit, TableIsTheFixedAlphabeticalSet) {
  ASSERT_EQ(kArkitCount, 52u);
  EXPECT_EQ(arkit_name(0), "browDownLeft");
  EXPECT_EQ(arkit_name(8), "eyeBlinkLeft");
  EXPECT_EQ(arkit_name(24), "jawOpen");
  EXPECT_EQ(arkit_name(33), "mouthLowerDownLeft");
  EXPECT_EQ(arkit_name(44), "mouthSmileRight");
  EXPECT_EQ(arkit_name(51), "tongueOut");
  // One past the end gives an empty name, not an error, unlike the mirror lookup, which throws.
  EXPECT_EQ(arkit_name(52), "");
  for (std::size_t i = 1; i < kArkitCount; ++i) {
    EXPECT_LT(arkit_name(i - 1), arkit_name(i)) << i;  // strictly ascending, so no duplicates
  }
}

TEST(Arkit, MirrorPairsSidesAndKeepsCentre) {
  EXPECT_EQ(arkit_mirror_index(8), 9u);
  EXPECT_EQ(arkit_mirror_index(9), 8u);
  EXPECT_EQ(arkit_mirror_index(32), 38u);
  EXPECT_EQ(arkit_mirror_index(38), 32u);
  // Partners need not be neighbours: jawOpen at 24 sits between the two jaw sides at 23 and 25,
  // and maps to itself.
  EXPECT_EQ(arkit_mirror_index(23), 25u);
  EXPECT_EQ(arkit_mirror_index(24), 24u);
  EXPECT_EQ(arkit_mirror_index(51), 51u);

  int unchanged = 0;
  for (std::size_t i = 0; i < kArkitCount; ++i) {
    const std::size_t m = arkit_mirror_index(i);
    // Checked with ASSERT because m is fed back into the mirror lookup, which throws for 52 and
    // above.
    ASSERT_LT(m, kArkitCount);
    EXPECT_EQ(arkit_mirror_index(m), i) << arkit_name(i);
    if (m == i) {
      ++unchanged;
      const std::string_view n = arkit_name(i);
      EXPECT_FALSE(n.ends_with("Left") || n.ends_with("Right")) << n;
    } else {
      // The partner differs only in its side word.
      std::string a(arkit_name(i)), b(arkit_name(m));
      // With the side word cut off, eyeBlinkLeft and eyeBlinkRight both become eyeBlink and must
      // match.
      for (auto* s : {&a, &b}) {
        if (s->ends_with("Left")) s->resize(s->size() - 4);
        if (s->ends_with("Right")) s->resize(s->size() - 5);
      }
      EXPECT_EQ(a, b);
    }
  }
  // The other 40 names form 20 left and right pairs.
  EXPECT_EQ(unchanged, 12);
}

TEST(Arkit, MirrorOutOfRangeThrows) {
  EXPECT_THROW(arkit_mirror_index(52), std::logic_error);
  // The largest size_t value would wrap to 0 in a range check that adds one first.
  EXPECT_THROW(arkit_mirror_index(static_cast<std::size_t>(-1)), std::logic_error);
}

TEST(Arkit, FindTable) {
  struct Case {
    std::string_view input;
    std::optional<std::size_t> want;
  };
  // Matching ignores case, blanks, punctuation and non-ASCII bytes, and a final l or r may stand
  // for the side word. An input that leaves no key, or a key without its needed side, finds
  // nothing.
  const Case cases[] = {
      {"eyeBlinkLeft", 8},
      {"eyeblinkleft", 8},  // case folding
      {"EYEBLINKLEFT", 8},
      {"eye_blink_L", 8},  // key + left variant
      {"Mouth-Smile R", 44},
      {"JAW OPEN", 24},
      {"tongue_out", 51},
      {"CHEEK PUFF", 5},
      {"eye.Look.Up.Right", 17},
      {"jawL", 23},
      {"mouthR", 38},
      {"browDown_Right", 1},
      {"", std::nullopt},
      {" _-.:: ", std::nullopt},
      {"\xec\x9e\x85\xeb\xb0\x94\xeb\x9e\x8c", std::nullopt},  // only non-ASCII letters
      {"eyeBlinkLeftl", std::nullopt},                         // key already says left before the l
      {"eyeBlinkRightr", std::nullopt},
      {"blendShape.jawOpen", std::nullopt},  // prefixes are not removed
      {"eyeBlink1Left", std::nullopt},       // digits stay in the key
      {"eyeBlinkLeft ", 8},                  // trailing blank dropped by the key
      {"eye\xc3\xa9"
       "BlinkLeft",
       8},  // non-ASCII bytes dropped by the key
      {"l", std::nullopt},
      {"r", std::nullopt},
      {"eyeBlink", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(arkit_find(c.input), c.want) << "input: " << c.input;
  }
}

TEST(Arkit, FindRoundTripsEveryName) {
  for (std::size_t i = 0; i < kArkitCount; ++i) {
    EXPECT_EQ(arkit_find(arkit_name(i)), i);
    std::string upper(arkit_name(i));
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
    EXPECT_EQ(arkit_find(upper), i);
  }
}

}  // namespace
}  // namespace plimo::vmc

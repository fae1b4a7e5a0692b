// The shared UTF-8, ASCII case and FNV-1a helpers, and the Result try macros.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/ascii.hpp"
#include "plimo/base/hash.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/base/utf8.hpp"

namespace plimo::base {
namespace {

// U+FFFD, the replacement character, as UTF-8 bytes.
const std::string kFffd = "\xEF\xBF\xBD";

// check describes the first fault only: how many bytes before it are valid, then either the length
// of the bad part or, when the input ends inside a sequence that could still be completed, length
// 0 and truncated set.
struct Utf8Case {
  std::string_view bytes;
  bool valid;
  std::string lossy;
  Utf8Check check;
};

TEST(Utf8, CheckValidAndLossyAgree) {
  // The lossy text has one U+FFFD per bad part, not per byte. E2 82 before an x is a good start
  // cut off, so it gives one; in ED A0 80 the A0 can never follow ED, so each byte gives its own.
  const std::vector<Utf8Case> cases = {
      {"", true, "", {0, 0, false}},
      {"plain ascii text, longer than eight", true, "plain ascii text, longer than eight", {35, 0, false}},
      {"\xED\x95\x9C\xEA\xB8\x80", true, "\xED\x95\x9C\xEA\xB8\x80", {6, 0, false}},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80", {4, 0, false}},
      {"a\xE2\x82", false, "a" + kFffd, {1, 0, true}},
      {"\xED\xA0\x80", false, kFffd + kFffd + kFffd, {0, 1, false}},              // surrogate
      {"\xC0\xAF", false, kFffd + kFffd, {0, 1, false}},                          // overlong
      {"\xE0\x80\x80", false, kFffd + kFffd + kFffd, {0, 1, false}},              // overlong
      {"\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd, {0, 1, false}},  // above U+10FFFF
      {"\xF5", false, kFffd, {0, 1, false}},
      {"ab\xE2\x82x", false, "ab" + kFffd + "x", {2, 2, false}},
      {"12345678\xF0\x9F\x98", false, "12345678" + kFffd, {8, 0, true}},
      {"\xF0\x9F\x98\x41", false, kFffd + "A", {0, 3, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(utf8_valid(c.bytes), c.valid);
    // The json and unicode namespaces have entry points of their own for the same work; they must
    // not drift from the base functions.
    EXPECT_EQ(json::is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    EXPECT_EQ(unicode::utf8_lossy(c.bytes), c.lossy);
    const Utf8Check got = utf8_check(c.bytes);
    EXPECT_EQ(got.ok(), c.valid);
    EXPECT_EQ(got.valid_up_to, c.check.valid_up_to);
    EXPECT_EQ(got.error_len, c.check.error_len);
    EXPECT_EQ(got.truncated, c.check.truncated);
  }
}

TEST(Utf8, DecodeGivesCodePoints) {
  const std::string_view s = "A\xC3\xA9\xED\x95\x9C\xF0\x9F\x98\x80";
  std::vector<char32_t> got;
  // The loop advances only by the decoded length, so the assertion inside has to stop the test
  // before a failed decode could leave i in place.
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = utf8_decode_at(s, i);
    ASSERT_TRUE(c.ok);
    got.push_back(c.cp);
    i += c.len;
  }
  EXPECT_EQ(got, (std::vector<char32_t>{U'A', U'\u00E9', U'\uD55C', U'\U0001F600'}));
}

TEST(Fnv1a, KnownVectors) {
  // With no bytes to mix in, the hash is the FNV-1a starting value itself.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
  // Bytes above 0x7F count as unsigned.
  EXPECT_NE(fnv1a64("\xFF"), fnv1a64("\x7F"));
  // Fails the build if fnv1a64 stops being usable in constant expressions.
  static_assert(fnv1a64("a") == 0xaf63dc4c8601ec8cull);
}

TEST(Ascii, CaseInsensitiveEqualityOnlyFoldsAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The unequal pairs [ and {, @ and `, and the last bytes of the two accented letters differ by
  // exactly 0x20, as upper and lower case do. Folding by that bit alone would wrongly make them
  // equal.
  const std::vector<Case> cases = {
      {"LocalHost", "localhost", true},
      {"jawOpen", "JAWOPEN", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"[", "{", false},
      {"@", "`", false},
      {"\xC3\x89", "\xC3\xA9", false},
      {"a-b", "A-B", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_EQ(ascii_lower('Z'), 'z');
  EXPECT_EQ(ascii_lower('\xC9'), '\xC9');
}

Result<int, std::string> half(int v) {
  if (v % 2 != 0) return unexpected(std::string("odd ") + std::to_string(v));
  return v / 2;
}

// An error from either step leaves the function at once with its text unchanged. quarter(6) gets h
// = 3 from the first step, and the second fails with "odd 3".
Result<int, std::string> quarter(int v) {
  PLIMO_TRY_ASSIGN(h, half(v));
  PLIMO_TRY_ASSIGN(q, half(h));
  return q;
}

// a is tried first, so with 1 and 7 the error is "odd 1" and b is not looked at. The halves
// themselves are dropped.
Status<std::string> both_even(int a, int b) {
  PLIMO_TRY(half(a));
  PLIMO_TRY(half(b));
  return Ok{};
}

TEST(ResultTry, ReturnsTheFirstErrorOrGoesOn) {
  EXPECT_EQ(*quarter(12), 3);
  EXPECT_EQ(quarter(6).error(), "odd 3");
  EXPECT_EQ(quarter(5).error(), "odd 5");
  EXPECT_TRUE(both_even(2, 4));
  EXPECT_EQ(both_even(2, 7).error(), "odd 7");
  EXPECT_EQ(both_even(1, 7).error(), "odd 1");
}

}  // namespace
}  // namespace plimo::base

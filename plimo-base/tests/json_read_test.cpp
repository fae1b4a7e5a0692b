/*
 * Checks the JSON reader: the exact failure texts with line and column, the kind each number
 * takes, string decoding and the nesting limit. Two paths are exercised. json::parse builds a
 * value, and json::from_text with a small record passes over the values of keys the record lacks,
 * which has to find malformed text without building anything. nlohmann-json serves as a second
 * opinion on which documents are valid and what they mean.
 */
#include "plimo/base/json_read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plimo/base/json_record.hpp"
#include "plimo/base/json_write.hpp"

using namespace plimo::base;
using json::Kind;
using json::Value;

namespace {

// A document that is wrongly accepted yields a text no failure has, so the comparison shows the
// mistake and error() is not called on a success.
std::string parse_error(std::string_view text, const json::ReadOptions& opts = {}) {
  auto r = json::parse(text, opts);
  if (r) return "(no error)";
  return r.error().text();
}

struct SyntaxCase {
  std::string text;
  std::string error;
};

// Every syntax failure text, with the place where the reader stopped.
TEST(JsonParse, SyntaxFailuresWithPositions) {
  // The column is the number of bytes taken on the line, so an early end names the last byte, and
  // empty text gives column 0. A wrong byte is itself counted: in [1 2] the 2 is column 4. Some
  // failures come later, once a whole piece is read: 1e400 fails at its last digit, and a lone
  // surrogate at the end of its escape. A very long exponent is given up at its tenth digit.
  const SyntaxCase cases[] = {
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul1", "expected ident at line 1 column 4"},
      {"[truth]", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"-x", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e99999999999]", "number out of range at line 1 column 16"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n x", "trailing characters at line 3 column 2"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\x\"", "unexpected end of hex escape at line 1 column 9"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonParse, NumbersKeepTheirForm) {
  // Whole numbers stay exact while 64 bits hold them: unsigned from zero up to
  // 18446744073709551615, signed for negatives down to -9223372036854775808. One step beyond
  // either end, or with a point or an exponent, the number becomes a Float.
  auto v = json::parse(
      "[0, 7, -3, 18446744073709551615, 18446744073709551616, -9223372036854775808, "
      "-9223372036854775809, -0, 1.0, 1e3, 0.5]");
  ASSERT_TRUE(v) << v.error().text();
  const json::Array& a = *v->if_array();
  ASSERT_EQ(a.size(), 11u);
  EXPECT_EQ(a[0].kind(), Kind::UInt);
  EXPECT_EQ(*a[1].if_uint(), 7u);
  EXPECT_EQ(*a[2].if_int(), -3);
  EXPECT_EQ(*a[3].if_uint(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(a[4].kind(), Kind::Float);  // beyond 64 bits
  EXPECT_DOUBLE_EQ(*a[4].if_float(), 18446744073709551616.0);
  EXPECT_EQ(*a[5].if_int(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(a[6].kind(), Kind::Float);
  // An integer zero has no sign, so -0 has to be a Float to keep it.
  ASSERT_EQ(a[7].kind(), Kind::Float);  // "-0"
  EXPECT_TRUE(std::signbit(*a[7].if_float()));
  EXPECT_EQ(a[8].kind(), Kind::Float);
  EXPECT_EQ(*a[9].if_float(), 1000.0);
  EXPECT_EQ(*a[10].if_float(), 0.5);
}

TEST(JsonParse, FloatsAreCorrectlyRounded) {
  // Too small a number rounds to zero with its sign kept, whereas too large a one is refused.
  // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, so it must
  // arrive as an integer. A zero stays zero whatever its exponent.
  auto v = json::parse("[0.1, 2.2250738585072011e-308, 1e-400, -1e-400, 9007199254740993, 0e99999999999]");
  ASSERT_TRUE(v) << v.error().text();
  const json::Array& a = *v->if_array();
  EXPECT_EQ(*a[0].if_float(), 0.1);
  EXPECT_EQ(*a[1].if_float(), 2.2250738585072011e-308);
  EXPECT_EQ(*a[2].if_float(), 0.0);
  EXPECT_TRUE(std::signbit(*a[3].if_float()));
  EXPECT_EQ(*a[4].if_uint(), 9007199254740993u);
  EXPECT_EQ(*a[5].if_float(), 0.0);
}

TEST(JsonParse, RepeatedKeyTakesLaterValueAtEarlierPlace) {
  auto v = json::parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  const json::Object& o = *v->if_object();
  // The second "a" replaces the value in the first entry and adds no entry, so "a" still stands
  // before "b".
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].key, "a");
  EXPECT_EQ(*o[0].value.if_uint(), 3u);
  EXPECT_EQ(o[1].key, "b");
}

TEST(JsonParse, StringsDecodeEscapes) {
  // In the raw literal the backslashes reach the reader as they are. The two escapes d83d and de00
  // form one surrogate pair, U+1F600, which takes four bytes in UTF-8.
  auto v = json::parse(R"(["c\u0061mera", "\ud83d\ude00", "\"\\\/\b\f\n\r\t", "한글"])");
  ASSERT_TRUE(v) << v.error().text();
  const json::Array& a = *v->if_array();
  EXPECT_EQ(*a[0].if_string(), "camera");
  EXPECT_EQ(*a[1].if_string(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(*a[2].if_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(*a[3].if_string(), "한글");
}

TEST(JsonParse, DepthLimit) {
  // The default allows 127 open levels and refuses the 128th. With max_depth at 128 the 128th is
  // taken and the 129th refused, so the setting is the number of levels allowed.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse(ok));
  json::ReadOptions deeper;
  deeper.max_depth = 128;
  std::string d128 = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(json::parse(d128, deeper));
  EXPECT_EQ(parse_error(std::string(129, '['), deeper), "recursion limit exceeded at line 1 column 129");
  // Objects count the same as arrays.
  std::string objs;
  for (int i = 0; i < 128; ++i) objs += "{\"a\":";
  // Each opening is five bytes long, so the 128th brace stands after 127 * 5 bytes, at column 636.
  EXPECT_EQ(parse_error(objs), "recursion limit exceeded at line 1 column " + std::to_string(127 * 5 + 1));
}

TEST(JsonParse, HugeNestingFailsWithoutCrashing) {
  // A reader that recursed once per bracket without a limit would run out of stack here. The
  // missing closing brackets do not matter, as the limit is met first.
  std::string deep(1'000'000, '[');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
}

// Values of ignored keys are skipped without the depth limit and without recursion.
TEST(JsonParse, SkippedValuesHaveNoDepthLimit) {
  struct Rec {
    bool on = false;
  };
  constexpr auto kRec = json::record<Rec>("Rec", json::field("on", &Rec::on));
  const std::size_t depth = 200'000;
  // The record has no member x, so its value is skipped. The member after it shows that reading
  // goes on at the right place behind 200000 closing brackets.
  std::string doc = "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"on\":true}";
  auto r = json::from_text(doc, kRec);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->on);

  std::string open = "{\"x\":" + std::string(depth, '[');
  auto bad = json::from_text(open, kRec);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "EOF while parsing a list at line 1 column " + std::to_string(open.size()));
}

TEST(JsonParse, SkippedValuesAreCheckedForForm) {
  struct Rec {
    bool on = false;
  };
  constexpr auto kRec = json::record<Rec>("Rec", json::field("on", &Rec::on));
  // A trailing comma is reported differently here than by json::parse: a skipped [1,] says
  // "expected value" and a skipped object says "key must be a string", where the parser says
  // "trailing comma" for both.
  const SyntaxCase cases[] = {
      {R"({"x": [1 2]})", "expected `,` or `]` at line 1 column 10"},
      {R"({"x": {"a" 1}})", "expected `:` at line 1 column 12"},
      {R"({"x": {1:1}})", "key must be a string at line 1 column 8"},
      {R"({"x": 01})", "invalid number at line 1 column 8"},
      {R"({"x": -})", "invalid number at line 1 column 8"},
      {R"({"x": 1.})", "invalid number at line 1 column 9"},
      {R"({"x": "\q"})", "invalid escape at line 1 column 9"},
      {R"({"x": [1,]})", "expected value at line 1 column 10"},
      {R"({"x": {"a":1,}})", "key must be a string at line 1 column 14"},
      {R"({"x": nope})", "expected ident at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text(c.text, kRec);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  // Numbers of skipped values are not converted, so no range failure.
  EXPECT_TRUE(json::from_text(R"({"x": 1e99999, "on": true})", kRec));
}

// A skipped value fails where and as the same text read as a value fails.
TEST(JsonParse, SkippedStringsMustBeValidUtf8) {
  struct Rec {
    bool on = false;
  };
  constexpr auto kRec = json::record<Rec>("Rec", json::field("on", &Rec::on));
  // UTF-8 is checked when the string ends, so a control character or bad escape later in the same
  // string is reported before the bad byte.
  const std::string cases[] = {
      "{\"x\": \"caf\xE9\"}",           // a Latin-1 byte
      "{\"x\": [\"ok\", \"\xC3\"]}",    // a sequence cut short by the quote
      "{\"x\": {\"k\xFF\": 1}}",        // in a key of a skipped object
      "{\"x\": \"\xC3\\u00e9\"}",       // cut short by an escape
      "{\"x\": \"\\n\x80\"}",           // a lone continuation byte after an escape
      "{\"x\": \"\xED\xA0\x80\"}",      // an encoded surrogate
      "{\"x\": \"\xC0\xAF\"}",          // an overlong form
      "{\"x\": \"\xF4\x90\x80\x80\"}",  // beyond U+10FFFF
      "{\"x\": \"\xE9\x01\"}",          // a control character is found first
      "{\"x\": \"\xE9\\q\"}",           // so is a bad escape
  };
  for (const std::string& text : cases) {
    auto skipped = json::from_text(text, kRec);
    ASSERT_FALSE(skipped) << text;
    // The expected text comes from json::parse on the same document, which ties the two paths
    // together.
    EXPECT_EQ(skipped.error().text(), parse_error(text)) << text;
  }
  // One text is written out, so that both paths going wrong in the same way would still show.
  // Column 12 is the closing quote, not the bad byte at column 11.
  EXPECT_EQ(json::from_text("{\"x\": \"caf\xE9\"}", kRec).error().text(),
            "invalid unicode code point at line 1 column 12");
  // Valid text of every length is still skipped.
  auto ok = json::from_text(
      "{\"x\": [\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\u00e9\", {\"\xED\x95\x9C\": 1}], \"on\": true}", kRec);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(ok->on);
}

TEST(JsonParse, VeryLongNumbers) {
  // The length alone is no failure: 100000 ones are too large for a double, but a tiny number
  // rounds to 0 and a tail far behind the point rounds away to 1.0.
  EXPECT_EQ(parse_error(std::string(100000, '1')), "number out of range at line 1 column 100000");
  auto tiny = json::parse("0." + std::string(100000, '0') + "1");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(*tiny->if_float(), 0.0);
  auto exact = json::parse("1." + std::string(100000, '0') + "1");
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact->if_float(), 1.0);
}

TEST(JsonParse, ByteOrderMarkHelper) {
  EXPECT_EQ(json::strip_utf8_bom("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(json::strip_utf8_bom("{}"), "{}");
  // Two of the three bytes are not a mark and stay in the text.
  EXPECT_EQ(json::strip_utf8_bom("\xEF\xBB"), "\xEF\xBB");
}

TEST(JsonParse, PositionsCountBytesOnTheLine) {
  // Column counts bytes: the Korean text before the error takes three bytes per letter.
  EXPECT_EQ(parse_error("{\"한\":1,\n  \"b\" 2}"), "expected `:` at line 2 column 7");
  // The bracket and quote take columns 1 and 2, the two letters 3 to 8, the closing quote 9 and
  // the space 10, so x is column 11.
  EXPECT_EQ(parse_error("[\"한글\" x]"), "expected `,` or `]` at line 1 column 11");
}

// nlohmann-json as an independent oracle: documents we accept mean the same to it after our
// compact writer has written them, and both refuse the same malformed texts.
TEST(JsonParse, AgreesWithNlohmann) {
  const std::vector<std::string> valid = {
      R"({"a":[1,2,{"b":null}],"c":"x\u00e9\n","d":-0.5e-3,"e":true,"f":false})",
      R"([18446744073709551615, -9223372036854775808, 1.7976931348623157e308, 5e-324])",
      R"("\ud834\udd1e")",
      R"({"":{"":{"":[[[]]]}}})",
      R"(  [ 1 , 2.5 , "한글" , {"k" : "v"} ]  )",
      R"({"order":1,"matters":2,"here":3})",
  };
  for (const auto& doc : valid) {
    auto ours = json::parse(doc);
    ASSERT_TRUE(ours) << doc << ": " << ours.error().text();
    nlohmann::json theirs = nlohmann::json::parse(doc);
    // Meanings are compared instead of texts, because the two writers may lay out the same value
    // differently. nlohmann::json sorts object keys, so a changed member order would not show
    // here.
    nlohmann::json back = nlohmann::json::parse(json::to_compact(*ours));
    EXPECT_EQ(back, theirs) << doc;
    nlohmann::json back_pretty = nlohmann::json::parse(json::to_pretty(*ours));
    EXPECT_EQ(back_pretty, theirs) << doc;
  }
  const std::vector<std::string> invalid = {
      "[1,]", "{\"a\":1,}", "01", "[1 2]",    "{'a':1}",     "\"\\x\"", "nul",     "[", "\"\t\"",
      "1.",   ".5",         "+1", "\"\xc3\"", "\"\\ud800\"", "[1]]",    "{\"a\"}", "-", "1e+",
  };
  for (const auto& doc : invalid) {
    EXPECT_FALSE(json::parse(doc)) << doc;
    // accept answers with a bool, where nlohmann's parse would throw on these texts.
    EXPECT_FALSE(nlohmann::json::accept(doc)) << doc;
  }
}

TEST(JsonParse, F32FromTextIsRoundedOnce) {
  // Halfway between two floats in 32 bits, but just above it in the decimal text: a double
  // in between would round down first and then to the even float.
  constexpr auto kF32 = json::F32Codec{};
  // The midpoint between 1.0 and the next float, 1.00000011920928955078125, is
  // 1.000000059604644775390625. The text lies just above it, so reading straight to a float gives
  // the upper one.
  auto once = json::from_text("1.00000005960464477539062500001", kF32);
  ASSERT_TRUE(once);
  EXPECT_EQ(*once, 1.00000011920928955078125f);
  // The C++ literal is a double and has already been rounded to the midpoint. Narrowing a tie
  // picks the even float, 1.0.
  auto twice = json::from_value(Value(1.00000005960464477539062500001), kF32);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, 1.0f);
}

}  // namespace

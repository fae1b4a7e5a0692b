/*
 * Pins down the behaviour of the JSON value type, its parser and its writers through exact
 * results. Values are built directly or parsed from text, then checked by kind, by equality or by
 * the precise string they serialize to. Several tests feed written text back through the parser,
 * so reading and writing must agree on number kinds and escapes. Each test builds its own data, so
 * none depends on another having run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "plimo/base/json.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"

using namespace plimo::base;
using json::Kind;
using json::Value;

namespace {

TEST(JsonValue, NumbersKeepTheirKind) {
  // The sign picks the integer kind, not the C++ type: a plain int 5 becomes UInt, and only a
  // negative number becomes Int. This is why an int64_t 7 equals an int 7 below, while 1 and 1.0
  // differ.
  EXPECT_EQ(Value(5).kind(), Kind::UInt);
  EXPECT_EQ(Value(-5).kind(), Kind::Int);
  EXPECT_EQ(Value(std::uint64_t{18446744073709551615u}).kind(), Kind::UInt);
  EXPECT_EQ(Value(5.0).kind(), Kind::Float);
  EXPECT_FALSE(Value(1) == Value(1.0));
  EXPECT_TRUE(Value(7) == Value(std::int64_t{7}));
  // Not finite: null, as a document cannot hold it.
  EXPECT_TRUE(Value(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_TRUE(Value(std::numeric_limits<float>::quiet_NaN()).is_null());
  // A float is widened exactly, so the expected value is the cast of 0.8f and not the double
  // literal 0.8, which differs.
  EXPECT_EQ(*Value(0.8f).if_float(), static_cast<double>(0.8f));
}

TEST(JsonValue, ObjectKeepsOrderAndReplacesInPlace) {
  json::Object o;
  o.insert_or_assign("b", 1);
  o.insert_or_assign("a", 2);
  o.insert_or_assign("b", 3);
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(*o[0].value.if_uint(), 3u);
  EXPECT_EQ(json::to_compact(Value(o)), R"({"b":3,"a":2})");
  EXPECT_TRUE(o.erase("b"));
  EXPECT_FALSE(o.erase("b"));
  EXPECT_EQ(json::to_compact(Value(o)), R"({"a":2})");
}

// Member order is ignored, but array order still counts: [1,2] against [2,1] makes the objects
// unequal.
TEST(JsonValue, ObjectEqualityIgnoresOrder) {
  auto a = json::parse(R"({"x":1,"y":[1,2]})");
  auto b = json::parse(R"({"y":[1,2],"x":1})");
  auto c = json::parse(R"({"y":[2,1],"x":1})");
  EXPECT_TRUE(*a == *b);
  EXPECT_FALSE(*a == *c);
}

TEST(JsonValue, LargeObjectsKeepEveryKeyAndTheFirstPlaceOfARepeat) {
  // Lookups go through the index in a huge object with distinct keys, and a repeated key still
  // collapses onto its first place. (How the parse time grows with the size: json_bench.)
  std::string doc = "{";
  const int n = 200000;
  for (int i = 0; i < n; ++i) doc += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The loop leaves a trailing comma, so this last member also completes the syntax. Its negative
  // value reads back as Int, which tells it apart from the first k5, stored as UInt 5.
  doc += "\"k5\":-1}";
  auto v = json::parse(doc);
  ASSERT_TRUE(v);
  const json::Object& o = *v->if_object();
  EXPECT_EQ(o.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(*o.find("k5")->if_int(), -1);
  EXPECT_EQ(o[5].key, "k5");
  EXPECT_EQ(*o.find("k199999")->if_uint(), 199999u);
  EXPECT_EQ(o.find("nope"), nullptr);

  // Erasing the first member shifts all later ones down by one, so finding the last key shows that
  // lookups still match the new positions.
  json::Object copy = o;
  EXPECT_TRUE(copy.erase("k0"));
  EXPECT_EQ(*copy.find("k199999")->if_uint(), 199999u);
  EXPECT_EQ(copy.find("k0"), nullptr);
}

TEST(JsonValue, Describe) {
  EXPECT_EQ(json::describe(Value()), "null");
  EXPECT_EQ(json::describe(Value(true)), "boolean `true`");
  EXPECT_EQ(json::describe(Value(-3)), "integer `-3`");
  EXPECT_EQ(json::describe(Value(80.0)), "floating point `80.0`");
  EXPECT_EQ(json::describe(Value(1e20)), "floating point `1e+20`");
  EXPECT_EQ(json::describe(Value(2.5e-7)), "floating point `2.5e-7`");
  EXPECT_EQ(json::describe(Value("a\"\x1b")), R"(string "a\"\u001b")");
  EXPECT_EQ(json::describe(Value(json::Array{})), "sequence");
  EXPECT_EQ(json::describe(Value(json::Object{})), "map");
}

// The wording depends on the count: a lone name, two joined by "or", and "one of" with commas for
// three.
TEST(JsonValue, NameLists) {
  std::string_view one[] = {"name"};
  std::string_view two[] = {"a", "b"};
  std::string_view three[] = {"on", "start_ms", "end_ms"};
  EXPECT_EQ(json::name_list(one), "`name`");
  EXPECT_EQ(json::name_list(two), "`a` or `b`");
  EXPECT_EQ(json::name_list(three), "one of `on`, `start_ms`, `end_ms`");
  EXPECT_EQ(json::unknown_field("x", {}), "unknown field `x`, there are no fields");
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
  auto v = json::parse(R"({"a": [], "b": {}, "c": [1, {"d": null}], "e": "x"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_compact(*v), R"({"a":[],"b":{},"c":[1,{"d":null}],"e":"x"})");
  EXPECT_EQ(json::to_pretty(*v),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": null\n"
            "    }\n"
            "  ],\n"
            "  \"e\": \"x\"\n"
            "}");
  EXPECT_EQ(json::to_pretty(Value(json::Array{})), "[]");
  EXPECT_EQ(json::to_pretty(Value(3)), "3");
}

TEST(JsonWriter, TextEscapes) {
  // A hex escape takes in every hex digit that follows, so the spaces after \x1f and \x7f matter.
  // DEL, the Hangul text and the slash are written unescaped.
  std::string s = "q\" b\\ \b\t\n\f\r \x01\x1f \x7f 한글 /";
  EXPECT_EQ(json::to_compact(Value(s)), "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f \x7f 한글 /\"");
  auto back = json::parse(json::to_compact(Value(s)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->if_string(), s);
}

TEST(JsonWriter, NumbersRoundTripWithTheirKind) {
  // Covers both integer limits and the smallest positive double. 100.0 must keep its ".0", or it
  // would be read back as UInt and the final comparison would fail.
  auto v = json::parse(R"([0, -1, 18446744073709551615, -9223372036854775808, 0.1, -0.0, 1e300, 5e-324, 100.0])");
  ASSERT_TRUE(v);
  std::string text = json::to_compact(*v);
  EXPECT_EQ(text, "[0,-1,18446744073709551615,-9223372036854775808,0.1,-0.0,1e+300,5e-324,100.0]");
  auto back = json::parse(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == *v);
}

TEST(JsonWriter, StreamingWriter) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_object();
  w.key("f32");
  w.f32(0.1f);
  w.key("f64");
  // The same 0.1f gets more digits here because it is widened to double first; f32 writes the
  // short form, 0.1.
  w.f64(0.1f);
  w.key("nan");
  w.f32(std::nanf(""));
  w.key("list");
  w.begin_array();
  w.u64(1);
  w.i64(-2);
  w.end_array();
  w.end_object();
  EXPECT_EQ(
      out,
      "{\n  \"f32\": 0.1,\n  \"f64\": 0.10000000149011612,\n  \"nan\": null,\n  \"list\": [\n    1,\n    -2\n  ]\n}");
}

}  // namespace

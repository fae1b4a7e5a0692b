// The writer's output checked byte for byte against a plain recursive printer of the same
// layout, over documents that reach the corners of the fast paths: deep nesting past the
// indentation copied with a fixed length, texts with escapes at their ends and in runs, empty
// containers; and the typed pretty writer against nlohmann's dump(2).
#include "plimo/base/json_write.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "plimo/base/float_text.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/json_record.hpp"

namespace plimo::base::json {
namespace {

// One byte at a time, no shortcuts.
std::string plain_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative. They
    // would pass the c < 0x20 test below and index hex out of range instead of being copied as
    // UTF-8.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          const char* hex = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// Appends v to out, calling itself for children. depth is the level of the line v starts on, and
// its closing bracket returns to that level. The caller writes the line break before a value, so
// the root starts without one.
void print(const Value& v, bool pretty, int depth, std::string& out) {
  auto line = [&](int d) {
    if (!pretty) return;
    out += '\n';
    // Two spaces per level, built afresh for each line, so the depth has no special length: level
    // 16 simply gives 32 spaces.
    out += std::string(static_cast<std::size_t>(d) * 2, ' ');
  };
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      break;
    case Kind::Bool:
      out += *v.if_bool() ? "true" : "false";
      break;
    case Kind::UInt:
      out += std::to_string(*v.if_uint());
      break;
    case Kind::Int:
      out += std::to_string(*v.if_int());
      break;
    case Kind::Float:
      // The digits come from the library's own f64_to_json, so this printer is no independent
      // check of how a float is spelled. The comparison with nlohmann further down is.
      out += f64_to_json(*v.if_float());
      break;
    case Kind::String:
      out += plain_quoted(*v.if_string());
      break;
    case Kind::Array: {
      out += '[';
      const Array& a = *v.if_array();
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out += ',';
        line(depth + 1);
        print(a[i], pretty, depth + 1, out);
      }
      // Only a container with elements puts its closing bracket on a new line. Without the check
      // an empty array would be split over two lines in the pretty form instead of staying [].
      if (!a.empty()) line(depth);
      out += ']';
      break;
    }
    case Kind::Object: {
      out += '{';
      const Object& o = *v.if_object();
      // Members are printed in the order the Object gives them by index, with no sorting, so the
      // writer has to keep that same order to match.
      for (std::size_t i = 0; i < o.size(); ++i) {
        if (i > 0) out += ',';
        line(depth + 1);
        out += plain_quoted(o[i].key);
        out += pretty ? ": " : ":";
        print(o[i].value, pretty, depth + 1, out);
      }
      if (!o.empty()) line(depth);
      out += '}';
      break;
    }
  }
}

std::string reference(const Value& v, bool pretty) {
  std::string out;
  print(v, pretty, 0, out);
  return out;
}

// Arrays and objects in turn, `levels` deep, with a sibling at every level.
Value nested(int levels) {
  // Built from the inside out: i = 0 wraps the text and the last i is the outermost container.
  // nested(3) is an array around an object around ["bottom",0,[]], and nested(0) is the bare text.
  Value v("bottom");
  for (int i = 0; i < levels; ++i) {
    if (i % 2 == 0) {
      // The right side is complete before the assignment happens, so the old v has moved into the
      // new array by the time v takes that array over.
      v = Value(Array{std::move(v), Value(i), Value(Array{})});
    } else {
      Object o;
      o.insert_or_assign("k" + std::to_string(i), std::move(v));
      o.insert_or_assign("e", Value(Object{}));
      v = Value(std::move(o));
    }
  }
  return v;
}

TEST(JsonWriterLayout, MatchesAPlainPrinterByteForByte) {
  std::string all_bytes;
  // The counter is an int because a char could not reach 256. The 256 bytes in a row are not valid
  // UTF-8, so the document also requires the writer to pass bytes from 0x80 up through unchanged,
  // as plain_quoted does.
  for (int c = 0; c < 256; ++c) all_bytes.push_back(static_cast<char>(c));
  Object texts;
  // Key and value are each a single character that needs an escape, so the escape is the first and
  // the last thing in the text at once.
  texts.insert_or_assign("\"", Value("\\"));
  texts.insert_or_assign("runs", Value("plain run \n then \x01\x1f\"\\ and a long plain tail 한글"));
  texts.insert_or_assign("", Value(""));
  texts.insert_or_assign("all", Value(all_bytes));
  texts.insert_or_assign("key\twith\rescapes", Value(Array{Value(nullptr), Value(true), Value(false)}));
  // The innermost values of nested(n) stand at depth n: nested(15) indents them by 30 spaces,
  // nested(16) by 32.
  const std::vector<Value> docs = {
      Value(nullptr), Value(-12), Value(0.5), Value(Array{}), Value(Object{}), Value(std::move(texts)), nested(3),
      nested(15),  // the deepest line at the last level copied with a fixed length
      nested(16),  // and one past it
      nested(31),     nested(80),
  };
  for (std::size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(to_compact(docs[i]), reference(docs[i], false));
    EXPECT_EQ(to_pretty(docs[i]), reference(docs[i], true));
  }
}

// Values written one after another at the top level, and closing calls with nothing open.
TEST(JsonWriterLayout, TopLevelSequenceAndUnbalancedCloses) {
  for (Style style : {Style::Compact, Style::Pretty}) {
    std::string out;
    Writer w(out, style);
    // Nothing is open yet, so this must write nothing: both expected texts begin with the 1.
    w.end_object();
    w.u64(1);
    w.begin_array();
    w.end_array();
    // The array was closed by the call before, so this one must add no second bracket and must not
    // disturb the values that follow.
    w.end_array();
    // Top-level values get no comma, space or line break between them in either style, which is
    // why the expected texts run []"x" together.
    w.string("x");
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.boolean(true);
    w.end_array();
    w.end_object();
    w.null();
    EXPECT_EQ(out,
              style == Style::Compact ? R"(1[]"x"{"a":[true]}null)" : "1[]\"x\"{\n  \"a\": [\n    true\n  ]\n}null");
  }
}

// A typed document of the kinds our files hold: records with omitted and optional fields,
// lists, a map, enumerations, 32- and 64-bit floats and a free-form tree.
enum class Backend { Chingmu, Vicon, Rigwise };
// In the order of the enumerators above, so a new enumerator needs its name at the same position.
constexpr std::string_view kBackendNames[] = {"chingmu", "vicon", "rigwise"};

struct Target {
  std::optional<std::string> host;
  std::uint16_t port = 0;
};
// A Target without a host leaves the member out altogether. Performer's face, also optional, has
// no such condition, so the document covers both ways of declaring an optional.
constexpr auto kTarget = record<Target>("Target", field("host", &Target::host).omit_when(&is_none<std::string>),
                                        required("port", &Target::port));

struct Performer {
  std::uint32_t id = 0;
  std::string name;
  bool enabled = true;
  Backend backend = Backend::Chingmu;
  std::optional<std::uint32_t> face;
  float amplify = 1.0f;
  double weight = 0.0;
  std::int64_t offset = 0;
  std::vector<Target> outputs;
  std::map<std::string, std::optional<std::int64_t>> mapping;
  std::vector<float> curve;
  Value controls;
};
constexpr auto kPerformer = record<Performer>(
    "Performer", field("id", &Performer::id), field("name", &Performer::name), field("enabled", &Performer::enabled),
    field("backend", &Performer::backend, enumeration<Backend>(kBackendNames)), field("face", &Performer::face),
    field("amplify", &Performer::amplify), field("weight", &Performer::weight), field("offset", &Performer::offset),
    field("outputs", &Performer::outputs, list(kTarget)), field("mapping", &Performer::mapping),
    field("curve", &Performer::curve), field("controls", &Performer::controls));

struct Stage {
  std::uint32_t version = 1;
  std::string name;
  std::vector<Performer> performers;
};
constexpr auto kStage = record<Stage>("Stage", field("version", &Stage::version), field("name", &Stage::name),
                                      field("performers", &Stage::performers, list(kPerformer)));

Stage varied_stage() {
  // Floats only where nlohmann writes them the way we do: plain, from 10^-4 to below 10^15.
  const double weights[] = {0.0, -0.0, 0.125, 1.25, 1000.0, 1.0 / 3.0, 0.1 + 0.2, 0.0001, 123456789012345.6, -7.5};
  // The three tables have 10, 7 and 6 entries and are indexed modulo their size, so the 12
  // performers below use every entry at least once. A longer table needs more performers to keep
  // that true.
  const float amplifies[] = {1.0f, 0.8f, 0.81f, 1.1f, 240.0f, -2.5f, 0.0004f};
  const char* names[] = {"Performer", "무대 위 배우", "tab\there", "quote \"q\" back\\slash", "ctl \x01\x1f end", ""};
  Stage s;
  s.name = "Stage \u00e9 \n 한글";
  for (std::uint32_t i = 0; i < 12; ++i) {
    Performer p;
    p.id = i;
    p.name = names[i % std::size(names)];
    p.enabled = i % 3 != 0;
    p.backend = static_cast<Backend>(i % 3);
    if (i % 2 == 0) p.face = i * 1000;
    p.amplify = amplifies[i % std::size(amplifies)];
    p.weight = weights[i % std::size(weights)];
    // The cast comes before the minus because negating the unsigned i would wrap. The last
    // performer gets -11000000077, which does not fit 32 bits.
    p.offset = -static_cast<std::int64_t>(i) * 1'000'000'007;
    for (std::uint32_t t = 0; t < i % 3; ++t) {
      p.outputs.push_back(Target{t == 0 ? std::nullopt : std::optional<std::string>("10.0.0." + std::to_string(t)),
                                 static_cast<std::uint16_t>(39539 + t)});
    }
    // The count is (i % 4) * 3, so 0, 3, 6 or 9 entries; every fourth, from Bone0 on, holds no
    // value. Performers with i a multiple of 4 keep an empty map.
    for (std::uint32_t b = 0; b < i % 4 * 3; ++b) {
      p.mapping["Bone" + std::to_string(b)] = b % 4 == 0 ? std::nullopt : std::optional<std::int64_t>(b * 7 - 10);
    }
    for (std::uint32_t c = 0; c < i % 5; ++c) p.curve.push_back(0.25f * static_cast<float>(c) + 0.1f);
    // Performers 1, 5 and 9 keep the default Value. The others get a tree as deep as their index,
    // from the bare text for 0 to eleven levels for 11.
    if (i % 4 != 1) p.controls = nested(static_cast<int>(i));
    s.performers.push_back(std::move(p));
  }
  return s;
}

TEST(JsonWriterLayout, TypedPrettyMatchesNlohmannDump2) {
  const Stage stage = varied_stage();
  const std::string pretty = to_json_pretty(kStage, stage);
  // The expected text is the compact output parsed and printed again, so this checks layout and
  // number spelling; a wrong value written by both forms would not show. ordered_json keeps the
  // members as read, where plain json would sort them by key.
  const auto theirs = nlohmann::ordered_json::parse(to_json(kStage, stage));
  EXPECT_EQ(pretty, theirs.dump(2));
}

}  // namespace
}  // namespace plimo::base::json

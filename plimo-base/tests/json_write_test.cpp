// The writer's output checked byte for byte against a plain recursive printer of the same
// layout, over documents that reach the corners of the fast paths: deep nesting past the
// precomputed indentation, texts with escapes at their ends and in runs, empty containers.
#include "plimo/base/json_write.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plimo/base/float_text.hpp"
#include "plimo/base/json.hpp"

namespace plimo::base::json {
namespace {

// One byte at a time, no shortcuts.
std::string plain_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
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

void print(const Value& v, bool pretty, int depth, std::string& out) {
  auto line = [&](int d) {
    if (!pretty) return;
    out += '\n';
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
      if (!a.empty()) line(depth);
      out += ']';
      break;
    }
    case Kind::Object: {
      out += '{';
      const Object& o = *v.if_object();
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
  Value v("bottom");
  for (int i = 0; i < levels; ++i) {
    if (i % 2 == 0) {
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
  for (int c = 0; c < 256; ++c) all_bytes.push_back(static_cast<char>(c));
  Object texts;
  texts.insert_or_assign("\"", Value("\\"));
  texts.insert_or_assign("runs", Value("plain run \n then \x01\x1f\"\\ and a long plain tail 한글"));
  texts.insert_or_assign("", Value(""));
  texts.insert_or_assign("all", Value(all_bytes));
  texts.insert_or_assign("key\twith\rescapes", Value(Array{Value(nullptr), Value(true), Value(false)}));
  const std::vector<Value> docs = {
      Value(nullptr), Value(-12), Value(0.5), Value(Array{}), Value(Object{}), Value(std::move(texts)), nested(3),
      nested(31),  // just inside the precomputed indentation
      nested(33),  // and past it
      nested(80),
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
    w.end_object();
    w.u64(1);
    w.begin_array();
    w.end_array();
    w.end_array();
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

}  // namespace
}  // namespace plimo::base::json

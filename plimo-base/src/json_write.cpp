#include "plimo/base/json_write.hpp"

#include <array>
#include <cstddef>

#include "plimo/base/float_text.hpp"

namespace plimo::base::json {

namespace {
// ",\n" and enough blanks for the usual depths; deeper levels add blanks in a second step.
constexpr std::size_t kIndentBlanks = 64;
constexpr auto kIndent = [] {
  std::array<char, 2 + kIndentBlanks> a{};
  a[0] = ',';
  a[1] = '\n';
  for (std::size_t i = 2; i < a.size(); ++i) a[i] = ' ';
  return a;
}();
}  // namespace

void Writer::newline_indent(std::size_t depth, bool comma) {
  const std::size_t blanks = depth * 2;
  const char* from = comma ? kIndent.data() : kIndent.data() + 1;
  const std::size_t lead = comma ? 2 : 1;
  if (blanks <= kIndentBlanks) {
    out_.append(from, lead + blanks);
    return;
  }
  out_.append(from, lead);
  out_.append(blanks, ' ');
}

void Writer::f64(double v) {
  before_value();
  append_json_f64(out_, v);
}

void Writer::f32(float v) {
  before_value();
  append_json_f32(out_, v);
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      null();
      return;
    case Kind::Bool:
      boolean(*v.if_bool());
      return;
    case Kind::UInt:
      u64(*v.if_uint());
      return;
    case Kind::Int:
      i64(*v.if_int());
      return;
    case Kind::Float:
      f64(*v.if_float());
      return;
    case Kind::String:
      string(*v.if_string());
      return;
    case Kind::Array:
      begin_array();
      for (const Value& item : *v.if_array()) value(item);
      end_array();
      return;
    case Kind::Object:
      begin_object();
      for (const Member& m : *v.if_object()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      return;
  }
}

std::string to_compact(const Value& v) {
  std::string out;
  Writer w(out, Style::Compact);
  w.value(v);
  return out;
}

std::string to_pretty(const Value& v) {
  std::string out;
  Writer w(out, Style::Pretty);
  w.value(v);
  return out;
}

}  // namespace plimo::base::json

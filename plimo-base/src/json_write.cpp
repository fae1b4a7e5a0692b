#include "plimo/base/json_write.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "plimo/base/float_text.hpp"

namespace plimo::base::json {

namespace {

// Levels below this get their line break and blanks from one copy of fixed length.
constexpr std::size_t kFixedDepths = 16;
constexpr auto kLine = [] {
  std::array<char, 1 + 2 * kFixedDepths> a{};
  a[0] = '\n';
  for (std::size_t i = 1; i < a.size(); ++i) a[i] = ' ';
  return a;
}();

template <std::size_t... D>
bool append_fixed_line(std::string& out, std::size_t depth, std::index_sequence<D...>) {
  return ((depth == D && (out.append(kLine.data(), 1 + 2 * D), true)) || ...);
}

}  // namespace

void Writer::newline_indent(std::size_t depth, bool comma) {
  if (comma) out_.push_back(',');
  // One copy of a length known at compile time per depth: a copy of varying length compiles to
  // a `rep movs` whose start-up cost outweighs the whole copy, and a fill to a call.
  if (append_fixed_line(out_, depth, std::make_index_sequence<kFixedDepths>{})) return;
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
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

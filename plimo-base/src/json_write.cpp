#include "plimo/base/json_write.hpp"

#include <cstddef>

#include "plimo/base/float_text.hpp"

namespace plimo::base::json {

void Writer::newline_indent(std::size_t depth, bool comma) {
  // Filled rather than copied from a run of blanks: the short copy of varying length compiles
  // to a `rep movs` whose start-up cost outweighs the whole fill.
  if (comma) out_.push_back(',');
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

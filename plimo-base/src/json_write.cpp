#include "plimo/base/json_write.hpp"

#include <charconv>

#include "plimo/base/float_text.hpp"

namespace plimo::base::json {

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) {
    out_.push_back(',');
  } else {
    has_items_.back() = true;
  }
  if (style_ == Style::Pretty) newline_indent(has_items_.size());
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void Writer::u64(std::uint64_t v) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::i64(std::int64_t v) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::f64(double v) {
  before_value();
  append_json_f64(out_, v);
}

void Writer::f32(float v) {
  before_value();
  append_json_f32(out_, v);
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
}

void Writer::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  out_.push_back(':');
  if (style_ == Style::Pretty) out_.push_back(' ');
  after_key_ = true;
}

void Writer::end_object() {
  if (has_items_.empty()) return;  // unbalanced call: nothing open
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had && style_ == Style::Pretty) newline_indent(has_items_.size());
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
}

void Writer::end_array() {
  if (has_items_.empty()) return;
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had && style_ == Style::Pretty) newline_indent(has_items_.size());
  out_.push_back(']');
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

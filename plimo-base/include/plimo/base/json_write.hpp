#pragma once
// Writing JSON text, compact or pretty, straight into a growing byte buffer.
//
// Compact: no blank, tab or line break outside texts. Pretty: two spaces of indentation per
// level, every member and element on a line of its own, ": " between key and value, an empty
// array or object as [] or {}, no line break after the last closing bracket.
// Texts keep non-ASCII characters as they are; floats use the shortest round-trip form and
// null when not finite.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plimo/base/json.hpp"

namespace plimo::base::json {

enum class Style : std::uint8_t { Compact, Pretty };

// The small calls are defined here so that typed writers, which make one call per key and
// value, get them inlined.
class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  Style style() const { return style_; }
  std::string& buffer() { return out_; }

  void null() {
    before_value();
    out_.append("null", 4);
  }
  void boolean(bool b) {
    before_value();
    if (b) {
      out_.append("true", 4);
    } else {
      out_.append("false", 5);
    }
  }
  void u64(std::uint64_t v) {
    before_value();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void i64(std::int64_t v) {
    before_value();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void f64(double v);  // shortest 64-bit form; null when not finite
  void f32(float v);   // shortest 32-bit form; null when not finite
  void string(std::string_view s) {
    before_value();
    append_quoted(out_, s);
  }
  void value(const Value& v);

  void begin_object() { open('{'); }
  // Inside an object: the key of the next member, whose value follows.
  void key(std::string_view k) {
    before_value();
    append_quoted(out_, k);
    if (style_ == Style::Pretty) {
      out_.append(": ", 2);
    } else {
      out_.push_back(':');
    }
    after_key_ = true;
  }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

 private:
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ == 0) return;
    const bool comma = has_items_;
    has_items_ = true;
    if (style_ == Style::Pretty) {
      newline_indent(depth_, comma);
    } else if (comma) {
      out_.push_back(',');
    }
  }
  void open(char bracket) {
    before_value();
    out_.push_back(bracket);
    ++depth_;
    has_items_ = false;
  }
  void close(char bracket) {
    if (depth_ == 0) return;  // unbalanced call: nothing open
    const bool had = has_items_;
    --depth_;
    // The enclosing level holds at least this container, so it has items.
    has_items_ = true;
    if (had && style_ == Style::Pretty) newline_indent(depth_, false);
    out_.push_back(bracket);
  }
  // An optional comma, a line break and two spaces per level.
  void newline_indent(std::size_t depth, bool comma);

  std::string& out_;
  Style style_;
  std::size_t depth_ = 0;   // open arrays and objects
  bool has_items_ = false;  // the innermost open one has a member or element
  bool after_key_ = false;
};

std::string to_compact(const Value& v);
std::string to_pretty(const Value& v);

}  // namespace plimo::base::json

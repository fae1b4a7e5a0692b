#pragma once
// Writing JSON text, compact or pretty, straight into a growing byte buffer.
//
// Compact: no blank, tab or line break outside texts. Pretty: two spaces of indentation per
// level, every member and element on a line of its own, ": " between key and value, an empty
// array or object as [] or {}, no line break after the last closing bracket.
// Texts keep non-ASCII characters as they are; floats use the shortest round-trip form and
// null when not finite.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/json.hpp"

namespace plimo::base::json {

enum class Style : std::uint8_t { Compact, Pretty };

class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  Style style() const { return style_; }
  std::string& buffer() { return out_; }

  void null();
  void boolean(bool b);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);  // shortest 64-bit form; null when not finite
  void f32(float v);   // shortest 32-bit form; null when not finite
  void string(std::string_view s);
  void value(const Value& v);

  void begin_object();
  // Inside an object: the key of the next member, whose value follows.
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

 private:
  void before_value();
  void newline_indent(std::size_t depth);

  std::string& out_;
  Style style_;
  std::vector<bool> has_items_;  // one per open array or object
  bool after_key_ = false;
};

std::string to_compact(const Value& v);
std::string to_pretty(const Value& v);

}  // namespace plimo::base::json

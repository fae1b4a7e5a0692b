#pragma once
// What the inspection tools' JSON writers have in common: number lists, text lists, object ids
// that may be missing, and bytes as hex.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plimo/base/json_write.hpp"

namespace plimo::tools {

// Each value as a 64-bit float (a 32-bit one widened).
template <class Range>
void write_numbers(base::json::Writer& w, const Range& values) {
  w.begin_array();
  for (auto v : values) w.f64(static_cast<double>(v));
  w.end_array();
}

// Each value as a signed integer.
template <class Range>
void write_integers(base::json::Writer& w, const Range& values) {
  w.begin_array();
  for (auto v : values) w.i64(static_cast<std::int64_t>(v));
  w.end_array();
}

inline void write_texts(base::json::Writer& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const std::string& t : texts) w.string(t);
  w.end_array();
}

// An object id, or null.
inline void write_optional_id(base::json::Writer& w, const std::optional<std::int64_t>& id) {
  if (id) {
    w.i64(*id);
  } else {
    w.null();
  }
}

// Lower-case hex, two digits a byte.
inline std::string hex_text(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace plimo::tools

/*
 * Each rule turns one JSON value into a typed setting, or into nothing when the value doesn't fit.
 * The numeric rules, apart from the integer pair, pass through one finite-number gate and then
 * range-check or clamp before any narrowing cast. Null pointers are accepted throughout, so
 * lookups can be chained without checks in between. File reading, parsing and the text of the skip
 * warning complete the set.
 */
#include "legacy_rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "plimo/base/json_read.hpp"
#include "plimo/base/json_record.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/platform/files.hpp"

namespace plimo::core::legacy {

namespace {

// Comparisons with NaN are false and would slip past the range checks of the callers, so NaN and
// infinities stop here, along with null and non-numbers.
std::optional<double> finite_number(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  double d = v->as_f64();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

float to_f32(double d) {
  float out = 0.0f;
  json::detail::narrow_f32(d, out);  // rounds to nearest; an infinity beyond the range
  return out;
}

}  // namespace

const json::Value* member(const json::Value* v, std::string_view key) {
  if (v == nullptr) return nullptr;
  const json::Object* o = v->if_object();
  return o == nullptr ? nullptr : o->find(key);
}

std::optional<std::string> text_rule(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  const std::string* s = v->if_string();
  if (s == nullptr) return std::nullopt;
  std::string_view t = base::unicode::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<bool> flag_rule(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  const bool* b = v->if_bool();
  if (b == nullptr) return std::nullopt;
  return *b;
}

std::optional<float> float_rule(const json::Value* v) {
  auto d = finite_number(v);
  if (!d) return std::nullopt;
  return to_f32(*d);
}

std::optional<float> positive_rule(const json::Value* v) {
  auto d = finite_number(v);
  if (!d || !(*d > 0.0)) return std::nullopt;
  return to_f32(*d);
}

std::optional<std::uint16_t> port_rule(const json::Value* v) {
  auto d = finite_number(v);
  // The range is tested before truncation: 8080.9 gives 8080, while 0.5 and 65535.5 are refused.
  if (!d || *d < 1.0 || *d > 65535.0) return std::nullopt;
  return static_cast<std::uint16_t>(*d);
}

std::optional<std::uint32_t> identifier_rule(const json::Value* v) {
  auto d = finite_number(v);
  if (!d) return std::nullopt;
  // Clamping comes first because casting an out-of-range double to an integer is undefined: -5
  // gives 0, 7.9 gives 7, 5e9 gives 4294967295.
  return static_cast<std::uint32_t>(std::clamp(*d, 0.0, 4294967295.0));
}

float fraction_rule(const json::Value* v) {
  auto d = finite_number(v);
  if (!d) return 0.0f;
  return static_cast<float>(std::clamp(*d, 0.0, 1.0));
}

std::optional<std::int64_t> signed_integer(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (const std::uint64_t* u = v->if_uint()) {
    // Unsigned values above 2^63-1 have no signed counterpart and are refused, not wrapped.
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (const std::int64_t* i = v->if_int()) return *i;
  return std::nullopt;
}

std::optional<std::uint32_t> whole_number_rule(const json::Value* v) {
  auto i = signed_integer(v);
  if (!i || *i < 0) return std::nullopt;
  // 4294967297 becomes 1 here; nothing is clamped.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(*i) & 0xFFFFFFFFu);
}

std::optional<float> percentage_rule(const json::Value* v) {
  auto d = finite_number(v);
  if (!d) return std::nullopt;
  // 150 gives 1.5, 250 is held at 2 and -10 at 0.
  return static_cast<float>(std::clamp(*d / 100.0, 0.0, 2.0));
}

base::Result<std::string, std::error_code> read_regular_file(const std::filesystem::path& path) {
  return platform::read_regular_file(path, kFileMaxBytes);
}

std::string skipped_file_warning(const std::filesystem::path& path, const std::error_code& why) {
  std::string out = base::unicode::utf8_lossy(path.native());
  out += ": 읽을 수 없어서 건너뛰었어요";
  // A default-constructed error code tests false, which leaves the brackets out.
  if (why) {
    out += " (";
    out += why.message();
    out += ')';
  }
  return out;
}

std::optional<json::Value> parse_document(std::string_view bytes) {
  try {
    auto parsed = json::parse(json::strip_utf8_bom(bytes));
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
  } catch (const std::bad_alloc&) {
    // Running out of memory while parsing counts as an unreadable document; other exceptions still
    // reach the caller.
    return std::nullopt;
  }
}

}  // namespace plimo::core::legacy

#pragma once
// Records read and written through field descriptions.
//
// A record is described once, with its fields in declaration order:
//
//   struct ApiSettings { bool enabled = true; std::uint16_t port = 9989; };
//   inline constexpr auto kApiSettings = json::record<ApiSettings>(
//       "ApiSettings", json::field("enabled", &ApiSettings::enabled), json::field("port", &ApiSettings::port));
//
// and that description reads the record from JSON text, from an owned JSON value and from a
// borrowed one, and writes it as compact text, pretty text and a JSON value:
//
//   Result<ApiSettings, ReadError> a = json::from_text(text, kApiSettings);
//   std::string s = json::to_json(kApiSettings, a.value());
//
// Every field's type has a codec that knows its reported text ("u16", "a string", ...), how to
// read it in each entry form and how to write it. Plain member types get theirs by default
// (bool, integers, float, double, std::string, json::Value, std::optional, std::vector,
// std::map from text, std::array); records, enums and special cases are passed explicitly:
//
//   json::field("outputs", &Actor::outputs, json::list(kOutputTarget))
//   json::field("max_datagram", &OutputSettings::max_datagram, json::uint_named<std::uint64_t>("usize"))
//   json::required("backend", &BodySource::backend, kSourceBackend)
//
// Any type with the members of a codec (value_type, expected(), read(TextReader&, T&),
// read(ValueReader&, V&, T&) for V = Value or const Value, write(Writer&, const T&),
// to_value(const T&)) can serve as a codec.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "plimo/base/json.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/result.hpp"

namespace plimo::base::json {

namespace detail {

// In the owned entry form texts and values are moved out of the document.
template <class V, class T>
decltype(auto) take(T& x) {
  if constexpr (std::is_const_v<V>) {
    return static_cast<const T&>(x);
  } else {
    return std::move(x);
  }
}

inline bool is_digit_byte(int c) { return c >= '0' && c <= '9'; }

inline std::size_t find_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() == name.size() && names[i] == name) return i;
  }
  return names.size();
}

template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    if constexpr (sizeof(I) == 2) return "i16";
    if constexpr (sizeof(I) == 4) return "i32";
    if constexpr (sizeof(I) == 8) return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    if constexpr (sizeof(I) == 2) return "u16";
    if constexpr (sizeof(I) == 4) return "u32";
    if constexpr (sizeof(I) == 8) return "u64";
  }
}

// Nearest 32-bit float of a 64-bit one; false when it lies beyond the 32-bit range.
inline bool narrow_f32(double d, float& out) {
  constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
  // Halfway between the largest float and the next power of two: from here on the nearest
  // float is infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::fabs(d) <= kMax) {
    out = static_cast<float>(d);
    return true;
  }
  if (std::fabs(d) < kOverflow) {
    out = d < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
    return true;
  }
  out = d < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  return false;
}

inline bool number_of(const Value& v, Number& n) {
  if (const auto* u = v.if_uint()) {
    n.kind = Number::Kind::UInt;
    n.u = *u;
    return true;
  }
  if (const auto* i = v.if_int()) {
    n.kind = Number::Kind::Int;
    n.i = *i;
    return true;
  }
  if (const auto* f = v.if_float()) {
    n.kind = Number::Kind::Float;
    n.f = *f;
    return true;
  }
  return false;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Scalars

struct BoolCodec {
  using value_type = bool;
  std::string expected() const { return "a boolean"; }
  bool read(TextReader& r, bool& out) const {
    int c = r.peek_ws();
    if (c == 't') {
      r.eat();
      out = true;
      return r.parse_ident("rue");
    }
    if (c == 'f') {
      r.eat();
      out = false;
      return r.parse_ident("alse");
    }
    if (c < 0) return r.fail_peek(msg::kEofValue);
    return r.fail_invalid_type("a boolean");
  }
  template <class V>
  bool read(ValueReader& r, V& v, bool& out) const {
    if (const bool* b = v.if_bool()) {
      out = *b;
      return true;
    }
    return r.fail(invalid_type(describe(v), "a boolean"));
  }
  void write(Writer& w, bool v) const { w.boolean(v); }
  Value to_value(bool v) const { return Value(v); }
};

// Integers: only numbers without fraction or exponent, within the type's range.
template <class I>
struct IntCodec {
  using value_type = I;
  std::string_view name = detail::int_name<I>();

  std::string expected() const { return std::string(name); }

  // Empty when n fits; else the failure text.
  std::string check(const Number& n, I& out) const {
    switch (n.kind) {
      case Number::Kind::UInt:
        if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
          out = static_cast<I>(n.u);
          return {};
        }
        return invalid_value(describe_uint(n.u), name);
      case Number::Kind::Int:
        if constexpr (std::is_signed_v<I>) {
          if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
            out = static_cast<I>(n.i);
            return {};
          }
        }
        return invalid_value(describe_int(n.i), name);
      case Number::Kind::Float:
        break;
    }
    return invalid_type(describe_float(n.f), name);
  }

  bool read(TextReader& r, I& out) const {
    int c = r.peek_ws();
    if (c == '-' || detail::is_digit_byte(c)) {
      Number n;
      if (!r.parse_number(n)) return false;
      std::string err = check(n, out);
      return err.empty() ? true : r.fail(err);
    }
    if (c < 0) return r.fail_peek(msg::kEofValue);
    return r.fail_invalid_type(name);
  }
  template <class V>
  bool read(ValueReader& r, V& v, I& out) const {
    Number n;
    if (!detail::number_of(v, n)) return r.fail(invalid_type(describe(v), name));
    std::string err = check(n, out);
    return err.empty() ? true : r.fail(std::move(err));
  }
  void write(Writer& w, I v) const {
    if constexpr (std::is_signed_v<I>) {
      w.i64(v);
    } else {
      w.u64(v);
    }
  }
  Value to_value(I v) const { return Value(v); }
};

// 32-bit floats take any number. From text a fraction or exponent is rounded once, straight
// to 32 bits; from a value the 64-bit number is rounded to 32 bits. Beyond the 32-bit range:
// see F32Overflow. Written as text in the shortest 32-bit form; into a value widened to 64 bits.
struct F32Codec {
  using value_type = float;
  std::string expected() const { return "f32"; }
  bool read(TextReader& r, float& out) const {
    int c = r.peek_ws();
    if (c == '-' || detail::is_digit_byte(c)) {
      Number n;
      if (!r.parse_number(n, true)) return false;
      switch (n.kind) {
        case Number::Kind::UInt:
          out = static_cast<float>(n.u);
          break;
        case Number::Kind::Int:
          out = static_cast<float>(n.i);
          break;
        case Number::Kind::Float:
          detail::narrow_f32(n.f, out);  // already a 32-bit value (or an allowed infinity)
          break;
      }
      return true;
    }
    if (c < 0) return r.fail_peek(msg::kEofValue);
    return r.fail_invalid_type("f32");
  }
  template <class V>
  bool read(ValueReader& r, V& v, float& out) const {
    if (const auto* u = v.if_uint()) {
      out = static_cast<float>(*u);
      return true;
    }
    if (const auto* i = v.if_int()) {
      out = static_cast<float>(*i);
      return true;
    }
    if (const auto* f = v.if_float()) {
      if (detail::narrow_f32(*f, out) || r.options().f32_overflow == F32Overflow::Infinity) return true;
      return r.fail_number(invalid_value(describe_float(*f), "f32"), NumberProblem::Kind::BeyondF32);
    }
    if (v.is_null()) return r.fail_number(invalid_type("null", "f32"), NumberProblem::Kind::NotFinite);
    return r.fail(invalid_type(describe(v), "f32"));
  }
  void write(Writer& w, float v) const { w.f32(v); }
  Value to_value(float v) const { return Value(v); }
};

struct F64Codec {
  using value_type = double;
  std::string expected() const { return "f64"; }
  bool read(TextReader& r, double& out) const {
    int c = r.peek_ws();
    if (c == '-' || detail::is_digit_byte(c)) {
      Number n;
      if (!r.parse_number(n)) return false;
      out = n.kind == Number::Kind::UInt  ? static_cast<double>(n.u)
            : n.kind == Number::Kind::Int ? static_cast<double>(n.i)
                                          : n.f;
      return true;
    }
    if (c < 0) return r.fail_peek(msg::kEofValue);
    return r.fail_invalid_type("f64");
  }
  template <class V>
  bool read(ValueReader& r, V& v, double& out) const {
    if (v.is_null()) return r.fail_number(invalid_type("null", "f64"), NumberProblem::Kind::NotFinite);
    if (!v.is_number()) return r.fail(invalid_type(describe(v), "f64"));
    out = v.as_f64();
    return true;
  }
  void write(Writer& w, double v) const { w.f64(v); }
  Value to_value(double v) const { return Value(v); }
};

struct StringCodec {
  using value_type = std::string;
  std::string expected() const { return "a string"; }
  bool read(TextReader& r, std::string& out) const {
    int c = r.peek_ws();
    if (c == '"') {
      r.eat();
      std::string_view s;
      if (!r.parse_str(s)) return false;
      out.assign(s);
      return true;
    }
    if (c < 0) return r.fail_peek(msg::kEofValue);
    return r.fail_invalid_type("a string");
  }
  template <class V>
  bool read(ValueReader& r, V& v, std::string& out) const {
    if (auto* s = v.if_string()) {
      out = detail::take<V>(*s);
      return true;
    }
    return r.fail(invalid_type(describe(v), "a string"));
  }
  void write(Writer& w, const std::string& v) const { w.string(v); }
  Value to_value(const std::string& v) const { return Value(v); }
};

// Any JSON value, kept as it is (object keys in their order, numbers in their form).
struct AnyCodec {
  using value_type = Value;
  std::string expected() const { return "any valid JSON value"; }
  bool read(TextReader& r, Value& out) const { return r.read_value(out); }
  template <class V>
  bool read(ValueReader&, V& v, Value& out) const {
    out = detail::take<V>(v);
    return true;
  }
  void write(Writer& w, const Value& v) const { w.value(v); }
  Value to_value(const Value& v) const { return v; }
};

// ---------------------------------------------------------------------------------------------
// Containers

// null (or a missing key) is none; anything else is read as the inner type.
template <class C>
struct OptionalCodec {
  using inner_type = typename C::value_type;
  using value_type = std::optional<inner_type>;
  C inner;

  std::string expected() const { return inner.expected(); }
  bool read(TextReader& r, value_type& out) const {
    if (r.peek_ws() == 'n') {
      r.eat();
      out.reset();
      return r.parse_ident("ull");
    }
    out.emplace();
    return inner.read(r, *out);
  }
  template <class V>
  bool read(ValueReader& r, V& v, value_type& out) const {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return inner.read(r, v, *out);
  }
  void write(Writer& w, const value_type& v) const {
    if (v) {
      inner.write(w, *v);
    } else {
      w.null();
    }
  }
  Value to_value(const value_type& v) const { return v ? inner.to_value(*v) : Value(); }
};

template <class C>
struct ListCodec {
  using elem_type = typename C::value_type;
  using value_type = std::vector<elem_type>;
  C elem;

  std::string expected() const { return "a sequence"; }
  bool read(TextReader& r, value_type& out) const {
    int c = r.peek_ws();
    if (c == '[') {
      out.clear();
      return r.seq([&] {
        bool first = true;
        for (;;) {
          bool more = false;
          if (!r.next_element(first, more)) return false;
          if (!more) return true;
          out.emplace_back();
          if (!elem.read(r, out.back())) return false;
        }
      });
    }
    if (c < 0) return r.fail_peek(msg::kEofValue);
    return r.fail_invalid_type("a sequence");
  }
  template <class V>
  bool read(ValueReader& r, V& v, value_type& out) const {
    auto* items = v.if_array();
    if (items == nullptr) return r.fail(invalid_type(describe(v), "a sequence"));
    out.clear();
    // Room for at most 1 MiB of elements in advance; a long array grows from there.
    constexpr std::size_t kMaxReserve = (std::size_t{1} << 20) / (sizeof(elem_type) ? sizeof(elem_type) : 1);
    out.reserve(std::min(items->size(), kMaxReserve));
    for (auto& item : *items) {
      out.emplace_back();
      if (!elem.read(r, item, out.back())) {
        r.failed_under(std::to_string(out.size() - 1));
        return false;
      }
    }
    return true;
  }
  void write(Writer& w, const value_type& v) const {
    w.begin_array();
    for (const auto& e : v) elem.write(w, e);
    w.end_array();
  }
  Value to_value(const value_type& v) const {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(elem.to_value(e));
    return Value(std::move(a));
  }
};

// A map from text, held in ascending byte order of the keys; a repeated key keeps its later
// value (no duplicate-key failure).
template <class C>
struct MapCodec {
  using elem_type = typename C::value_type;
  using value_type = std::map<std::string, elem_type>;
  C elem;

  std::string expected() const { return "a map"; }
  bool read(TextReader& r, value_type& out) const {
    int c = r.peek_ws();
    if (c == '{') {
      out.clear();
      return r.map([&] {
        bool first = true;
        for (;;) {
          bool more = false;
          std::string_view key;
          if (!r.next_key(first, more, key)) return false;
          if (!more) return true;
          std::string k(key);
          if (!r.colon()) return false;
          elem_type e{};
          if (!elem.read(r, e)) return false;
          out.insert_or_assign(std::move(k), std::move(e));
        }
      });
    }
    if (c < 0) return r.fail_peek(msg::kEofValue);
    return r.fail_invalid_type("a map");
  }
  template <class V>
  bool read(ValueReader& r, V& v, value_type& out) const {
    auto* members = v.if_object();
    if (members == nullptr) return r.fail(invalid_type(describe(v), "a map"));
    out.clear();
    for (auto& m : *members) {
      if (r.options().write && m.value.is_null()) {
        out.erase(m.key);
        continue;
      }
      elem_type e{};
      if (!elem.read(r, m.value, e)) {
        r.failed_under(m.key);
        return false;
      }
      out.insert_or_assign(detail::take<V>(m.key), std::move(e));
    }
    return true;
  }
  void write(Writer& w, const value_type& v) const {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      elem.write(w, e);
    }
    w.end_object();
  }
  Value to_value(const value_type& v) const {
    Object o;
    o.reserve(v.size());
    for (const auto& [k, e] : v) o.insert_or_assign(k, elem.to_value(e));
    return Value(std::move(o));
  }
};

// A map whose keys are integers written as JSON strings ("7": ...), in ascending key order.
template <class K, class C>
struct IntKeyMapCodec {
  using elem_type = typename C::value_type;
  using value_type = std::map<K, elem_type>;
  C elem;
  IntCodec<K> key_codec{};

  std::string expected() const { return "a map"; }
  bool read(TextReader& r, value_type& out) const {
    int c = r.peek_ws();
    if (c == '{') {
      out.clear();
      return r.map([&] {
        bool first = true;
        for (;;) {
          bool more = false;
          Number n;
          if (!r.next_int_key(first, more, n)) return false;
          if (!more) return true;
          K key{};
          std::string err = key_codec.check(n, key);
          if (!err.empty()) return r.fail(err);
          if (!r.colon()) return false;
          elem_type e{};
          if (!elem.read(r, e)) return false;
          out.insert_or_assign(key, std::move(e));
        }
      });
    }
    if (c < 0) return r.fail_peek(msg::kEofValue);
    return r.fail_invalid_type("a map");
  }
  template <class V>
  bool read(ValueReader& r, V& v, value_type& out) const {
    auto* members = v.if_object();
    if (members == nullptr) return r.fail(invalid_type(describe(v), "a map"));
    out.clear();
    for (auto& m : *members) {
      TextReader kr(m.key);
      Number n;
      int c = kr.peek();
      if (!(c == '-' || detail::is_digit_byte(c)) || !kr.parse_number(n) || kr.peek() >= 0) {
        return r.fail(invalid_type(describe_string(m.key), key_codec.name));
      }
      K key{};
      std::string err = key_codec.check(n, key);
      if (!err.empty()) return r.fail(std::move(err));
      elem_type e{};
      if (!elem.read(r, m.value, e)) return false;
      out.insert_or_assign(key, std::move(e));
    }
    return true;
  }
  void write(Writer& w, const value_type& v) const {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(std::to_string(k));
      elem.write(w, e);
    }
    w.end_object();
  }
  Value to_value(const value_type& v) const {
    Object o;
    for (const auto& [k, e] : v) o.insert_or_assign(std::to_string(k), elem.to_value(e));
    return Value(std::move(o));
  }
};

// Exactly N elements ("an array of length N").
template <class C, std::size_t N>
struct ArrayCodec {
  using elem_type = typename C::value_type;
  using value_type = std::array<elem_type, N>;
  C elem;

  std::string expected() const { return "an array of length " + std::to_string(N); }
  bool read(TextReader& r, value_type& out) const {
    int c = r.peek_ws();
    if (c == '[') {
      return r.seq([&] {
        bool first = true;
        for (std::size_t i = 0; i < N; ++i) {
          bool more = false;
          if (!r.next_element(first, more)) return false;
          if (!more) return r.fail_later(invalid_length(i, expected()));
          if (!elem.read(r, out[i])) return false;
        }
        return true;
      });
    }
    if (c < 0) return r.fail_peek(msg::kEofValue);
    return r.fail_invalid_type(expected());
  }
  template <class V>
  bool read(ValueReader& r, V& v, value_type& out) const {
    auto* items = v.if_array();
    if (items == nullptr) return r.fail(invalid_type(describe(v), expected()));
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= items->size()) return r.fail(invalid_length(i, expected()));
      if (!elem.read(r, (*items)[i], out[i])) return false;
    }
    if (items->size() > N) return r.fail(invalid_length(items->size(), "fewer elements in array"));
    return true;
  }
  void write(Writer& w, const value_type& v) const {
    w.begin_array();
    for (const auto& e : v) elem.write(w, e);
    w.end_array();
  }
  Value to_value(const value_type& v) const {
    Array a;
    a.reserve(N);
    for (const auto& e : v) a.push_back(elem.to_value(e));
    return Value(std::move(a));
  }
};

// A two-element array read into a pair ("a tuple of size 2").
template <class A, class B>
struct PairCodec {
  using value_type = std::pair<typename A::value_type, typename B::value_type>;
  A first_codec;
  B second_codec;

  std::string expected() const { return "a tuple of size 2"; }
  bool read(TextReader& r, value_type& out) const {
    int c = r.peek_ws();
    if (c == '[') {
      return r.seq([&] {
        bool first = true;
        bool more = false;
        if (!r.next_element(first, more)) return false;
        if (!more) return r.fail_later(invalid_length(0, expected()));
        if (!first_codec.read(r, out.first)) return false;
        if (!r.next_element(first, more)) return false;
        if (!more) return r.fail_later(invalid_length(1, expected()));
        return second_codec.read(r, out.second);
      });
    }
    if (c < 0) return r.fail_peek(msg::kEofValue);
    return r.fail_invalid_type(expected());
  }
  template <class V>
  bool read(ValueReader& r, V& v, value_type& out) const {
    auto* items = v.if_array();
    if (items == nullptr) return r.fail(invalid_type(describe(v), expected()));
    if (items->size() < 1) return r.fail(invalid_length(0, expected()));
    if (!first_codec.read(r, (*items)[0], out.first)) return false;
    if (items->size() < 2) return r.fail(invalid_length(1, expected()));
    if (!second_codec.read(r, (*items)[1], out.second)) return false;
    if (items->size() > 2) return r.fail(invalid_length(items->size(), "fewer elements in array"));
    return true;
  }
  void write(Writer& w, const value_type& v) const {
    w.begin_array();
    first_codec.write(w, v.first);
    second_codec.write(w, v.second);
    w.end_array();
  }
  Value to_value(const value_type& v) const {
    Array a;
    a.push_back(first_codec.to_value(v.first));
    a.push_back(second_codec.to_value(v.second));
    return Value(std::move(a));
  }
};

// ---------------------------------------------------------------------------------------------
// Tagged values and enumerations

// A variant given by name: "Name" or {"Name": payload}. on_variant(index, has_payload) is
// called once the name is known; with has_payload the reader stands before the payload, which
// on_variant must read. Failures: end of input "EOF while parsing a value" (before the value)
// or "EOF while parsing an object"; {} "expected value"; a key that is not a string "key must
// be a string"; a name not in names "unknown variant `{}`, expected {}"; anything after the
// payload but the closing brace "expected value"; any other value "expected value".
template <class F>
bool read_tagged(TextReader& r, std::span<const std::string_view> names, F&& on_variant) {
  int c = r.peek_ws();
  if (c < 0) return r.fail_peek(msg::kEofValue);
  if (c == '"') {
    r.eat();
    std::string_view name;
    if (!r.parse_str(name)) return false;
    std::size_t idx = detail::find_name(names, name);
    if (idx == names.size()) return r.fail(unknown_variant(name, names));
    return on_variant(idx, false);
  }
  if (c != '{') return r.fail_peek(msg::kExpectedValue);
  if (!r.enter()) return false;
  r.eat();
  c = r.peek_ws();
  if (c < 0) return r.fail_peek(msg::kEofObject);
  if (c == '}') return r.fail_peek(msg::kExpectedValue);
  if (c != '"') return r.fail_peek(msg::kKeyMustBeString);
  r.eat();
  std::string_view name;
  if (!r.parse_str(name)) return false;
  std::size_t idx = detail::find_name(names, name);
  if (idx == names.size()) return r.fail(unknown_variant(name, names));
  if (!r.colon()) return false;
  if (!on_variant(idx, true)) return false;
  r.leave();
  c = r.peek_ws();
  if (c == '}') {
    r.eat();
    return true;
  }
  return r.fail(c < 0 ? msg::kEofObject : msg::kExpectedValue);
}

// The same from a JSON value: a string is the name; an object must have exactly one member
// ("invalid value: map, expected map with a single key"), whose key is the name and whose value
// the payload; any other kind "invalid type: {}, expected string or map". on_variant(index,
// payload) gets a null payload for the string form.
template <class V, class F>
bool read_tagged(ValueReader& r, V& v, std::span<const std::string_view> names, F&& on_variant) {
  if (const std::string* s = v.if_string()) {
    std::size_t idx = detail::find_name(names, *s);
    if (idx == names.size()) return r.fail(unknown_variant(*s, names));
    return on_variant(idx, static_cast<V*>(nullptr));
  }
  if (auto* o = v.if_object()) {
    if (o->size() != 1) return r.fail(invalid_value("map", "map with a single key"));
    auto& m = (*o)[0];
    std::size_t idx = detail::find_name(names, m.key);
    if (idx == names.size()) return r.fail(unknown_variant(m.key, names));
    return on_variant(idx, &m.value);
  }
  return r.fail(invalid_type(describe(v), "string or map"));
}

// An enumeration without data, written as its name; read from the name or from an object
// whose only key is the name and whose value is null. E's values are the indexes of names.
template <class E>
struct EnumCodec {
  using value_type = E;
  std::span<const std::string_view> names;

  std::string expected() const { return "string or map"; }
  bool read(TextReader& r, E& out) const {
    return read_tagged(r, names, [&](std::size_t idx, bool has_payload) {
      out = static_cast<E>(idx);
      if (!has_payload) return true;
      int c = r.peek_ws();
      if (c == 'n') {
        r.eat();
        return r.parse_ident("ull");
      }
      if (c < 0) return r.fail_peek(msg::kEofValue);
      return r.fail_invalid_type("unit");
    });
  }
  template <class V>
  bool read(ValueReader& r, V& v, E& out) const {
    return read_tagged(r, v, names, [&](std::size_t idx, V* payload) {
      out = static_cast<E>(idx);
      if (payload == nullptr || payload->is_null()) return true;
      return r.fail(invalid_type(describe(*payload), "unit"));
    });
  }
  std::string_view name_of(E v) const {
    auto idx = static_cast<std::size_t>(v);
    return idx < names.size() ? names[idx] : std::string_view();
  }
  void write(Writer& w, E v) const { w.string(name_of(v)); }
  Value to_value(E v) const { return Value(name_of(v)); }
};

// ---------------------------------------------------------------------------------------------
// Default codecs of member types

template <class T>
struct DefaultCodecFor;
template <class T>
using Codec = typename DefaultCodecFor<T>::type;

template <>
struct DefaultCodecFor<bool> {
  using type = BoolCodec;
};
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) struct DefaultCodecFor<T> {
  using type = IntCodec<T>;
};
template <>
struct DefaultCodecFor<float> {
  using type = F32Codec;
};
template <>
struct DefaultCodecFor<double> {
  using type = F64Codec;
};
template <>
struct DefaultCodecFor<std::string> {
  using type = StringCodec;
};
template <>
struct DefaultCodecFor<Value> {
  using type = AnyCodec;
};
template <class T>
struct DefaultCodecFor<std::optional<T>> {
  using type = OptionalCodec<Codec<T>>;
};
template <class T>
struct DefaultCodecFor<std::vector<T>> {
  using type = ListCodec<Codec<T>>;
};
template <class T>
struct DefaultCodecFor<std::map<std::string, T>> {
  using type = MapCodec<Codec<T>>;
};
template <class T, std::size_t N>
struct DefaultCodecFor<std::array<T, N>> {
  using type = ArrayCodec<Codec<T>, N>;
};

// Codec builders for members whose codec is not the default one.
template <class C>
constexpr OptionalCodec<C> optional(C inner) {
  return {inner};
}
template <class C>
constexpr ListCodec<C> list(C elem) {
  return {elem};
}
template <class C>
constexpr MapCodec<C> map_of(C elem) {
  return {elem};
}
template <class K, class C>
constexpr IntKeyMapCodec<K, C> int_key_map_of(C elem) {
  return {elem};
}
template <std::size_t N, class C>
constexpr ArrayCodec<C, N> array_of(C elem) {
  return {elem};
}
template <class A, class B>
constexpr PairCodec<A, B> pair_of(A first, B second) {
  return {first, second};
}
template <class E>
constexpr EnumCodec<E> enumeration(std::span<const std::string_view> names) {
  return {names};
}
// An integer whose reported text is not its width's, e.g. a size as "usize".
template <class I>
constexpr IntCodec<I> uint_named(std::string_view name) {
  return {name};
}

// ---------------------------------------------------------------------------------------------
// Records

template <class R, class M, class C>
struct Field {
  using record_type = R;
  using member_type = M;
  static_assert(std::is_same_v<typename C::value_type, M>, "codec does not match the member type");

  std::string_view key;
  M R::*member;
  C codec;
  bool required = false;
  bool (*omit)(const M&) = nullptr;

  // Writers leave the member out when pred says so (e.g. an unset host).
  constexpr Field omit_when(bool (*pred)(const M&)) const {
    Field f = *this;
    f.omit = pred;
    return f;
  }
};

// A field with a default: the record's default value supplies it when the document lacks it.
template <class R, class M>
constexpr Field<R, M, Codec<M>> field(std::string_view key, M R::*member) {
  return {key, member, Codec<M>{}};
}
template <class R, class M, class C>
constexpr Field<R, M, C> field(std::string_view key, M R::*member, C codec) {
  return {key, member, codec};
}
// A field that must be present ("missing field `{}`", or "invalid length" in the array form).
template <class R, class M>
constexpr Field<R, M, Codec<M>> required(std::string_view key, M R::*member) {
  return {key, member, Codec<M>{}, true};
}
template <class R, class M, class C>
constexpr Field<R, M, C> required(std::string_view key, M R::*member, C codec) {
  return {key, member, codec, true};
}

// Omit predicates.
template <class T>
constexpr bool is_none(const std::optional<T>& v) {
  return !v.has_value();
}
inline bool is_empty_text(const std::string& s) { return s.empty(); }

template <class R, class... Fs>
class Record {
 public:
  using value_type = R;
  static constexpr std::size_t kFieldCount = sizeof...(Fs);
  static_assert(kFieldCount <= 64, "a record holds at most 64 fields");

  constexpr Record(std::string_view name, Fs... fs) : name_(name), fields_(fs...), keys_{fs.key...} {}

  // The reported text in type errors; "struct " and the name unless set here.
  constexpr Record expecting(std::string_view text) const {
    Record r = *this;
    r.expected_ = text;
    return r;
  }
  // Keys that name no field fail with "unknown field `{}`, expected {}" instead of being skipped.
  constexpr Record refusing_unknown_keys() const {
    Record r = *this;
    r.deny_unknown_ = true;
    return r;
  }
  // An array is a type error instead of the fields by position.
  constexpr Record without_array_form() const {
    Record r = *this;
    r.array_form_ = false;
    return r;
  }
  // The value that supplies every field a document leaves out (default: R{}).
  constexpr Record with_default(R (*make)()) const {
    Record r = *this;
    r.make_ = make;
    return r;
  }

  std::string expected() const {
    if (!expected_.empty()) return std::string(expected_);
    std::string s = "struct ";
    s += name_;
    return s;
  }
  std::string array_expected() const {
    std::string s = expected();
    s += " with ";
    s += std::to_string(kFieldCount);
    s += kFieldCount == 1 ? " element" : " elements";
    return s;
  }
  std::span<const std::string_view> keys() const { return keys_; }
  // The field's index in declaration order, or the field count for any other key.
  std::size_t field_id(std::string_view key) const { return detail::find_name(keys_, key); }
  R make_default() const { return make_ ? make_() : R{}; }

  bool read(TextReader& r, R& out) const {
    out = make_default();
    int c = r.peek_ws();
    if (c == '{') return r.map([&] { return read_object(r, out); });
    if (c == '[' && array_form_ && !r.options().write) return r.seq([&] { return read_array(r, out); });
    if (c < 0) return r.fail_peek(msg::kEofValue);
    return r.fail_invalid_type(expected());
  }

  template <class V>
  bool read(ValueReader& r, V& v, R& out) const {
    out = make_default();
    if (auto* members = v.if_object()) {
      std::uint64_t seen = 0;
      for (auto& m : *members) {
        std::size_t id = field_id(m.key);
        if (id == kFieldCount) {
          if (deny_unknown_ || r.options().write) return r.fail(unknown_field(m.key, keys_));
          continue;
        }
        seen |= std::uint64_t{1} << id;
        if (!with_field(id, [&](const auto& f) { return f.codec.read(r, m.value, out.*(f.member)); })) {
          r.name_number(keys_[id]);
          r.failed_under(keys_[id]);
          return false;
        }
      }
      return check_required(seen, [&](std::string message) { return r.fail(std::move(message)); });
    }
    auto* items = v.if_array();
    if (items != nullptr && array_form_ && !r.options().write) {
      bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) { return (read_element<I>(r, *items, out) && ...); }
      (std::index_sequence_for<Fs...>{});
      if (!ok) return false;
      if (items->size() > kFieldCount) return r.fail(invalid_length(items->size(), "fewer elements in array"));
      return true;
    }
    return r.fail(invalid_type(describe(v), expected()));
  }

  void write(Writer& w, const R& v) const {
    w.begin_object();
    for_each_field([&](const auto& f) {
      if (f.omit != nullptr && f.omit(v.*(f.member))) return;
      w.key(f.key);
      f.codec.write(w, v.*(f.member));
    });
    w.end_object();
  }

  Value to_value(const R& v) const {
    Object o;
    o.reserve(kFieldCount);
    for_each_field([&](const auto& f) {
      if (f.omit != nullptr && f.omit(v.*(f.member))) return;
      o.insert_or_assign(std::string(f.key), f.codec.to_value(v.*(f.member)));
    });
    return Value(std::move(o));
  }

 private:
  template <class F>
  void for_each_field(F&& fn) const {
    std::apply([&](const auto&... f) { (fn(f), ...); }, fields_);
  }

  template <class F>
  bool with_field(std::size_t id, F&& fn) const {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool ok = true;
      (void)((I == id ? (ok = fn(std::get<I>(fields_)), true) : false) || ...);
      return ok;
    }
    (std::index_sequence_for<Fs...>{});
  }

  template <class Fail>
  bool check_required(std::uint64_t seen, Fail&& fail) const {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool ok = true;
      (void)(((std::get<I>(fields_).required && (seen & (std::uint64_t{1} << I)) == 0)
                  ? (ok = fail(missing_field(std::get<I>(fields_).key)), true)
                  : false) ||
             ...);
      return ok;
    }
    (std::index_sequence_for<Fs...>{});
  }

  bool read_object(TextReader& r, R& out) const {
    std::uint64_t seen = 0;
    bool first = true;
    for (;;) {
      bool more = false;
      std::string_view key;
      if (!r.next_key(first, more, key)) return false;
      if (!more) break;
      std::size_t id = field_id(key);
      if (id == kFieldCount) {
        if (deny_unknown_ || r.options().write) return r.fail_later(unknown_field(key, keys_));
        if (!r.colon() || !r.skip_value()) return false;
        continue;
      }
      std::uint64_t bit = std::uint64_t{1} << id;
      if (seen & bit) return r.fail_later(duplicate_field(keys_[id]));
      seen |= bit;
      if (!r.colon()) return false;
      if (!with_field(id, [&](const auto& f) { return f.codec.read(r, out.*(f.member)); })) return false;
    }
    return check_required(seen, [&](std::string message) { return r.fail_later(std::move(message)); });
  }

  bool read_array(TextReader& r, R& out) const {
    bool first = true;
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return ([&] {
        const auto& f = std::get<I>(fields_);
        bool more = false;
        if (!r.next_element(first, more)) return false;
        if (!more) return f.required ? r.fail_later(invalid_length(I, array_expected())) : true;
        return f.codec.read(r, out.*(f.member));
      }() && ...);
    }
    (std::index_sequence_for<Fs...>{});
  }

  template <std::size_t I, class Items>
  bool read_element(ValueReader& r, Items& items, R& out) const {
    const auto& f = std::get<I>(fields_);
    if (I >= items.size()) return f.required ? r.fail(invalid_length(I, array_expected())) : true;
    if (f.codec.read(r, items[I], out.*(f.member))) return true;
    r.name_number(f.key);
    r.failed_under(f.key);
    return false;
  }

  std::string_view name_;
  std::string_view expected_;
  std::tuple<Fs...> fields_;
  std::array<std::string_view, kFieldCount> keys_;
  R (*make_)() = nullptr;
  bool deny_unknown_ = false;
  bool array_form_ = true;
};

template <class R, class... Fs>
constexpr Record<R, Fs...> record(std::string_view name, Fs... fs) {
  return Record<R, Fs...>(name, fs...);
}

// ---------------------------------------------------------------------------------------------
// Codecs compiled once

// Stands in for the codec D::codec wherever it is used, with every member out of line (D is a
// small struct naming the codec, which keeps symbol names short and stable). A header that
// describes the codec also declares `extern template struct json::Compiled<D>;` and one source
// file instantiates it (`template struct json::Compiled<D>;`): every other file then calls its
// readers and writers instead of compiling them again, and a record nesting Compiled<D> calls
// the nested record instead of inlining it. Reads and writes are those of D::codec.
template <class D>
struct Compiled {
  using value_type = typename std::remove_cvref_t<decltype(D::codec)>::value_type;

  std::string expected() const;
  bool read(TextReader& r, value_type& out) const;
  bool read(ValueReader& r, Value& v, value_type& out) const;
  bool read(ValueReader& r, const Value& v, value_type& out) const;
  void write(Writer& w, const value_type& v) const;
  Value to_value(const value_type& v) const;
};

template <class D>
std::string Compiled<D>::expected() const {
  return D::codec.expected();
}
template <class D>
bool Compiled<D>::read(TextReader& r, value_type& out) const {
  return D::codec.read(r, out);
}
template <class D>
bool Compiled<D>::read(ValueReader& r, Value& v, value_type& out) const {
  return D::codec.read(r, v, out);
}
template <class D>
bool Compiled<D>::read(ValueReader& r, const Value& v, value_type& out) const {
  return D::codec.read(r, v, out);
}
template <class D>
void Compiled<D>::write(Writer& w, const value_type& v) const {
  D::codec.write(w, v);
}
template <class D>
Value Compiled<D>::to_value(const value_type& v) const {
  return D::codec.to_value(v);
}

// ---------------------------------------------------------------------------------------------
// Entry forms

// gcc 12 at -O2 warns that a std::map inside the record read here (rig::Controls) may be used
// uninitialized in its destructor in libstdc++'s stl_tree.h: a false positive (the map's own
// constructor sets its header), which a pragma at the reader's call site does not reach.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// JSON text holding one whole document: after the value only blanks may follow. Failures end
// with " at line {} column {}".
template <class C>
Result<typename C::value_type, ReadError> from_text(std::string_view text, const C& codec,
                                                    const ReadOptions& options = {}) {
  TextReader r(text, options);
  typename C::value_type out{};
  if (!codec.read(r, out) || !r.end()) {
    r.settle_position();
    return unexpected(r.error());
  }
  return out;
}

// A parsed value that the reader takes over (texts and values are moved out of it).
template <class C>
Result<typename C::value_type, ReadError> from_value(Value&& v, const C& codec, const ReadOptions& options = {}) {
  ValueReader r(options);
  typename C::value_type out{};
  Value& owned = v;
  if (!codec.read(r, owned, out)) return unexpected(r.error());
  return out;
}

// A parsed value that stays with the caller.
template <class C>
Result<typename C::value_type, ReadError> from_value_ref(const Value& v, const C& codec,
                                                         const ReadOptions& options = {}) {
  ValueReader r(options);
  typename C::value_type out{};
  if (!codec.read(r, v, out)) return unexpected(r.error());
  return out;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

template <class C>
std::string to_json(const C& codec, const typename C::value_type& v) {
  std::string out;
  Writer w(out, Style::Compact);
  codec.write(w, v);
  return out;
}

template <class C>
std::string to_json_pretty(const C& codec, const typename C::value_type& v) {
  std::string out;
  Writer w(out, Style::Pretty);
  codec.write(w, v);
  return out;
}

template <class C>
Value to_value(const C& codec, const typename C::value_type& v) {
  return codec.to_value(v);
}

}  // namespace plimo::base::json

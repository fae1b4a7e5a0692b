#pragma once
// The JSON value of the whole system: an order-preserving document tree that keeps unsigned,
// signed and floating-point numbers apart, and the read error every JSON reader returns.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace plimo::base::json {

enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

class Value;
struct Member;
using Array = std::vector<Value>;

// Object members in insertion order; each key at most once. Lookups stay fast for large
// objects through a hash index that is built once an object grows past a few members.
class Object {
 public:
  Object();
  ~Object();
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;

  std::size_t size() const;
  bool empty() const;
  void reserve(std::size_t n);
  void clear();

  std::vector<Member>::iterator begin();
  std::vector<Member>::iterator end();
  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;
  Member& operator[](std::size_t i);
  const Member& operator[](std::size_t i) const;

  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Sets the value of key: an existing member keeps its place and gets the new value, a new
  // key is appended. This is also how a parser treats a key that a document repeats.
  Value& insert_or_assign(std::string key, Value value);
  // Removes the member of key, keeping the order of the others. False when there was none.
  bool erase(std::string_view key);

  // Same members with equal values, in any order.
  bool operator==(const Object& other) const;

 private:
  std::size_t index_of(std::string_view key) const;  // size() when absent
  void rebuild_index();
  void index_insert(std::size_t pos);

  std::vector<Member> members_;
  std::vector<std::uint32_t> slots_;  // open addressing: member position + 1, 0 when empty
};

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) : v_(b) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_.template emplace<std::int64_t>(i);
        return;
      }
    }
    v_.template emplace<std::uint64_t>(static_cast<std::uint64_t>(i));
  }
  // A value that is not finite becomes null: a JSON document cannot hold it.
  Value(double d);
  // Widened to 64 bits first: 0.8f is held as 0.800000011920929.
  Value(float f) : Value(static_cast<double>(f)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::UInt || kind() == Kind::Int || kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Checked access: null when the value is of another kind.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const std::uint64_t* if_uint() const { return std::get_if<std::uint64_t>(&v_); }
  const std::int64_t* if_int() const { return std::get_if<std::int64_t>(&v_); }
  const double* if_float() const { return std::get_if<double>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  std::string* if_string() { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  // Any number as a 64-bit float; 0 for other kinds.
  double as_f64() const;

  // Numbers are equal only when of the same kind (1 and 1.0 differ), like the documents.
  bool operator==(const Value& other) const { return v_ == other.v_; }

  // Raw numbers exactly as a parser found them.
  static Value from_uint(std::uint64_t u) { return Value(u); }
  static Value from_int(std::int64_t i) { return Value(i); }

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member& other) const = default;
};

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }
inline std::vector<Member>::iterator Object::begin() { return members_.begin(); }
inline std::vector<Member>::iterator Object::end() { return members_.end(); }
inline std::vector<Member>::const_iterator Object::begin() const { return members_.begin(); }
inline std::vector<Member>::const_iterator Object::end() const { return members_.end(); }
inline Member& Object::operator[](std::size_t i) { return members_[i]; }
inline const Member& Object::operator[](std::size_t i) const { return members_[i]; }

// ---------------------------------------------------------------------------------------------
// Read errors

// A number member read from a JSON value that met null (how the writers give a value that is
// not finite) or a number beyond the 32-bit float range: the readers of user input name such a
// value in their own words.
struct NumberProblem {
  enum class Kind : std::uint8_t { NotFinite, BeyondF32 };
  Kind kind = Kind::NotFinite;
  // The key of the nearest member around the value; none when it has no key around it.
  std::optional<std::string> key = std::nullopt;
};

// The one failure of every reader: a message and, for readers of JSON text, where the reader
// stopped (line from 1; column in bytes from the start of the line).
struct ReadError {
  std::string message;
  std::size_t line = 0;  // 0: no position (the readers of JSON values)
  std::size_t column = 0;
  std::optional<NumberProblem> number = std::nullopt;  // set along with message, which keeps the reader's words
  // Where in a JSON value the failure lies: member keys and item indexes from the top, joined
  // by dots; empty at the top (and for the readers of JSON text).
  std::string at = {};

  bool has_position() const { return line != 0; }
  // Puts a member key or an item index in front of `at`.
  void under(std::string_view step);
  // The message followed by " at line {} column {}" when there is a position.
  std::string text() const;
};

// How a found value is named in "invalid type" and "invalid value" messages: null,
// boolean `true`, integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe(const Value& v);
std::string describe_uint(std::uint64_t v);
std::string describe_int(std::int64_t v);
std::string describe_float(double v);
std::string describe_string(std::string_view s);

// Message texts of the reading rules.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string_view> fields);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);
// `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string name_list(std::span<const std::string_view> names);

// The JSON string form of s: quotes, backslash escapes for ", \ and control characters
// (\b \t \n \f \r, others \u00XX with lower-case hex), every other byte unchanged.
void append_quoted(std::string& out, std::string_view s);

bool is_valid_utf8(std::string_view s);
// Drops a leading UTF-8 byte-order mark (EF BB BF).
std::string_view strip_utf8_bom(std::string_view bytes);

}  // namespace plimo::base::json

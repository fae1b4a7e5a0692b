/*
 * Lookup in JSON objects, the wording of read errors and the quoting of texts. An object keeps its
 * members in a vector in insertion order; from twelve members on, a hash table of positions beside
 * it answers lookups, and insertion and erasing keep the two in step. The describe functions put a
 * found value into words, which the message builders combine with what was expected. String
 * descriptions use the same quoting as written JSON.
 */
#include "plimo/base/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "plimo/base/float_text.hpp"
#include "plimo/base/hash.hpp"
#include "plimo/base/utf8.hpp"

namespace plimo::base::json {

// ---------------------------------------------------------------------------------------------
// Object

namespace {

// Objects up to this size are searched linearly; larger ones get a hash index so that a
// document with a huge object cannot make parsing quadratic.
constexpr std::size_t kIndexFrom = 12;

std::uint64_t hash_key(std::string_view s) {
  const std::uint64_t h = fnv1a64(s);
  // The table mask keeps only the low bits, so the high ones are folded into them.
  return h ^ (h >> 29);
}

}  // namespace

Object::Object() = default;
Object::~Object() = default;
Object::Object(const Object& other) : members_(other.members_), slots_(other.slots_) {}
Object::Object(Object&& other) noexcept : members_(std::move(other.members_)), slots_(std::move(other.slots_)) {
  // Both vectors are emptied together, leaving a usable empty object: slots that outlived their
  // members would point past the end.
  other.members_.clear();
  other.slots_.clear();
}
Object& Object::operator=(const Object& other) {
  if (this != &other) {
    members_ = other.members_;
    slots_ = other.slots_;
  }
  return *this;
}
Object& Object::operator=(Object&& other) noexcept {
  if (this != &other) {
    members_ = std::move(other.members_);
    slots_ = std::move(other.slots_);
    other.members_.clear();
    other.slots_.clear();
  }
  return *this;
}

void Object::clear() {
  members_.clear();
  slots_.clear();
}

// Gives the member's position, or members_.size() when the key is absent. An empty slots_ means
// there is no table and the members are searched in order.
std::size_t Object::index_of(std::string_view key) const {
  if (slots_.empty()) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].key == key) return i;
    }
    return members_.size();
  }
  // A slot holds a position plus one, and 0 means free. The table is at most half full, so a probe
  // for an absent key meets a free slot and ends.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = hash_key(key) & mask;; s = (s + 1) & mask) {
    std::uint32_t slot = slots_[s];
    if (slot == 0) return members_.size();
    if (members_[slot - 1].key == key) return slot - 1;
  }
}

// The member must already be in members_, its key not yet in the table, and a slot free: nothing
// here checks for duplicates or grows the table.
void Object::index_insert(std::size_t pos) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = hash_key(members_[pos].key) & mask;
  while (slots_[s] != 0) s = (s + 1) & mask;
  slots_[s] = static_cast<std::uint32_t>(pos + 1);
}

void Object::rebuild_index() {
  slots_.clear();
  if (members_.size() < kIndexFrom) return;
  // The capacity stays a power of two, because the masks rely on it, and at least twice the member
  // count.
  std::size_t cap = 32;
  while (cap < members_.size() * 2) cap *= 2;
  slots_.assign(cap, 0);
  for (std::size_t i = 0; i < members_.size(); ++i) index_insert(i);
}

Value* Object::find(std::string_view key) {
  std::size_t i = index_of(key);
  return i < members_.size() ? &members_[i].value : nullptr;
}

const Value* Object::find(std::string_view key) const {
  std::size_t i = index_of(key);
  return i < members_.size() ? &members_[i].value : nullptr;
}

// An existing key keeps its place and only its value changes. The returned reference may dangle
// after a later insertion or erase, as members_ can move its elements.
Value& Object::insert_or_assign(std::string key, Value value) {
  std::size_t i = index_of(key);
  if (i < members_.size()) {
    members_[i].value = std::move(value);
    return members_[i].value;
  }
  members_.push_back(Member{std::move(key), std::move(value)});
  // The 12th member builds the first table, with 32 slots. The 16th still fits (32 <= 32); the
  // 17th needs 34, so the table is rebuilt with 64.
  if (!slots_.empty() && members_.size() * 2 <= slots_.size()) {
    index_insert(members_.size() - 1);
  } else if (members_.size() >= kIndexFrom) {
    rebuild_index();
  }
  return members_.back().value;
}

bool Object::erase(std::string_view key) {
  std::size_t i = index_of(key);
  if (i >= members_.size()) return false;
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
  // Members behind the erased one have moved down by one, so their stored positions are stale.
  // Each erase therefore costs time linear in the object's size.
  rebuild_index();
  return true;
}

// Member order does not count. Keys are unique, so with equal sizes it is enough to find each
// member of one side in the other.
bool Object::operator==(const Object& other) const {
  if (members_.size() != other.members_.size()) return false;
  for (const Member& m : members_) {
    const Value* v = other.find(m.key);
    if (v == nullptr || !(*v == m.value)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Value

Value::Value(double d) {
  // A NaN or an infinity is not stored, since JSON has no number for it; v_ keeps its initial
  // state.
  if (std::isfinite(d)) v_.emplace<double>(d);
}

// Integers beyond 2^53 may lose their last digits. Anything but a number gives 0.0, so a caller
// that must tell it from a real zero checks kind() first.
double Value::as_f64() const {
  switch (kind()) {
    case Kind::UInt:
      return static_cast<double>(std::get<std::uint64_t>(v_));
    case Kind::Int:
      return static_cast<double>(std::get<std::int64_t>(v_));
    case Kind::Float:
      return std::get<double>(v_);
    default:
      return 0.0;
  }
}

// ---------------------------------------------------------------------------------------------
// Errors and descriptions

void ReadError::under(std::string_view step) {
  // Steps are added from the innermost level outward: under("b") and then under("a") give "a.b".
  if (at.empty()) {
    at = step;
  } else {
    at.insert(0, ".");
    at.insert(0, step);
  }
}

std::string ReadError::text() const {
  if (line == 0) return message;
  std::string s = message;
  s += " at line ";
  s += std::to_string(line);
  s += " column ";
  s += std::to_string(column);
  return s;
}

std::string describe_uint(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_int(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }

std::string describe_float(double v) {
  std::string s = "floating point `";
  if (std::isfinite(v)) {
    // The same limits as in append_json_f64, so the number reads as it would in written JSON: 1.0
    // stays 1.0, and 1e16 becomes 1e+16.
    append_decimal(s, shortest_decimal(v), -5, 15);
  } else if (std::isnan(v)) {
    s += "NaN";
  } else {
    s += v < 0 ? "-inf" : "inf";
  }
  s += '`';
  return s;
}

std::string describe_string(std::string_view str) {
  std::string s = "string ";
  // Escaping keeps a line break inside the text from splitting the message.
  append_quoted(s, str);
  return s;
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return *v.if_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::UInt:
      return describe_uint(*v.if_uint());
    case Kind::Int:
      return describe_int(*v.if_int());
    case Kind::Float:
      return describe_float(*v.if_float());
    case Kind::String:
      return describe_string(*v.if_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "null";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string s = "invalid type: ";
  s += found;
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string s = "invalid value: ";
  s += found;
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  std::string s = "invalid length ";
  s += std::to_string(n);
  s += ", expected ";
  s += expected;
  return s;
}

std::string missing_field(std::string_view key) {
  std::string s = "missing field `";
  s += key;
  s += '`';
  return s;
}

std::string duplicate_field(std::string_view key) {
  std::string s = "duplicate field `";
  s += key;
  s += '`';
  return s;
}

// Two names are joined by "or", three or more follow "one of". An empty list would give a bare
// "one of ", so unknown_field and unknown_variant handle that case themselves.
std::string name_list(std::span<const std::string_view> names) {
  std::string s;
  if (names.size() == 1) {
    s += '`';
    s += names[0];
    s += '`';
  } else if (names.size() == 2) {
    s += '`';
    s += names[0];
    s += "` or `";
    s += names[1];
    s += '`';
  } else {
    s += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) s += ", ";
      s += '`';
      s += names[i];
      s += '`';
    }
  }
  return s;
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  std::string s = "unknown field `";
  s += key;
  s += "`, ";
  if (fields.empty()) {
    s += "there are no fields";
  } else {
    s += "expected ";
    s += name_list(fields);
  }
  return s;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  std::string s = "unknown variant `";
  s += name;
  s += "`, ";
  if (variants.empty()) {
    s += "there are no variants";
  } else {
    s += "expected ";
    s += name_list(variants);
  }
  return s;
}

namespace {
// Per byte: 0 when it goes out as it is, else the letter after the backslash ('u': \u00XX).
constexpr std::array<char, 256> kEscapeOf = [] {
  std::array<char, 256> t{};
  // This loop has to come first: the short forms below replace some of its entries.
  for (std::size_t c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  return t;
}();

// True when one of the 8 bytes in w is below 0x20, a quote or a backslash. Exact for "any",
// which is all the caller asks.
inline bool any_to_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t slash = w ^ (kOnes * '\\');
  // Each term sets a byte's high bit on a match: a quote becomes 0 in the XOR, and 0 - 1 gives
  // 0xFF. The masks with the complement drop bytes from 0x80 up, so non-ASCII text is not flagged.
  // A borrow can mark the following byte wrongly, but only next to a true match.
  const std::uint64_t found = ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash);
  return (found & kHigh) != 0;
}
}  // namespace

// Bytes from 0x80 up are copied unchecked, so valid JSON needs valid UTF-8 in s. s must not view
// into out, whose growth may move the bytes.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* run = s.data();
  const char* const end = s.data() + s.size();
  // Plain bytes are skipped eight at a time and copied a run at a time; only the escaped ones
  // are handled one by one.
  for (const char* p = run; p != end;) {
    if (end - p >= 8) {
      std::uint64_t w;
      // A copy, because p may be unaligned. Byte order is irrelevant to a test for any match.
      std::memcpy(&w, p, 8);
      if (!any_to_escape(w)) {
        p += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(*p);
    const char e = kEscapeOf[c];
    ++p;
    if (e == 0) continue;
    // Copies the plain bytes from run up to the escaped one, which p has already passed. For a"b
    // this writes a, then the escaped quote, and the next run starts at b.
    out.append(run, static_cast<std::size_t>(p - 1 - run));
    run = p;
    if (e == 'u') {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 6);
    } else {
      const char esc[2] = {'\\', e};
      out.append(esc, 2);
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

bool is_valid_utf8(std::string_view s) { return utf8_valid(s); }

std::string_view strip_utf8_bom(std::string_view bytes) {
  // Where char is signed, 0xEF would compare as -17, hence the casts. The result still views the
  // caller's bytes.
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF) {
    bytes.remove_prefix(3);
  }
  return bytes;
}

}  // namespace plimo::base::json

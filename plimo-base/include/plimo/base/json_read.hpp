#pragma once
// Reading JSON text in one pass, with the exact failure texts and positions of our readers,
// and the small context that the readers of parsed JSON values share.
//
// Reader functions return false on failure; the reader then holds the first failure. Failures
// that concern a whole record (missing, duplicate or unknown field, invalid length) are given
// their position when the enclosing array or object has been closed, so that they point after
// its closing bracket when it directly follows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"

namespace plimo::base::json {

// What a 32-bit float field does with a number beyond the 32-bit range.
enum class F32Overflow : std::uint8_t {
  Error,     // text: "number out of range"; values: "invalid value: floating point `{}`, expected f32"
  Infinity,  // the number becomes an infinity
};

struct ReadOptions {
  // Arrays and objects that may be open inside one another while JSON text is read; opening
  // one more fails with "recursion limit exceeded". Values of ignored keys are skipped
  // without this limit. Values above kMaxDepthLimit are treated as kMaxDepthLimit.
  int max_depth = 127;
  F32Overflow f32_overflow = F32Overflow::Error;
  // A caller's write (local API, MCP, window) rather than a file: a record refuses a key it
  // does not know and its array form, and a null entry of a map stands for a removed key (the
  // null of a merge patch). Files keep the lenient reading.
  bool write = false;
};

// The options a caller's write is read with.
inline ReadOptions write_options() {
  ReadOptions o;
  o.write = true;
  return o;
}

inline constexpr int kMaxDepthLimit = 1000;

// Syntax failure texts of the JSON-text form.
namespace msg {
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedDoubleQuote = "expected `\"`";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
}  // namespace msg

// A JSON number in the form the text gave it: an integer without fraction or exponent that
// fits 0..2^64-1 is UInt, one that fits -2^63..-1 is Int; everything else ("1.0", "1e3",
// "-0", larger integers) is Float.
struct Number {
  enum class Kind : std::uint8_t { UInt, Int, Float };
  Kind kind = Kind::UInt;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;

  std::string describe() const;
  Value to_value() const;
};

class TextReader {
 public:
  explicit TextReader(std::string_view text, const ReadOptions& options = {});

  const ReadOptions& options() const { return opts_; }

  // --- Bytes. peek() gives the next byte (0..255) or -1 at the end.
  int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
  // Skips blanks (space, tab, line feed, carriage return), then peeks.
  int peek_ws() {
    while (p_ < end_) {
      char c = *p_;
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++p_;
    }
    return -1;
  }
  void eat() { ++p_; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // --- Failures. Each records the first failure only and returns false.
  bool fail(std::string_view message);       // at the last byte read
  bool fail_peek(std::string_view message);  // at the next byte
  // Without a position yet: it gets the one of the last byte read when the enclosing array or
  // object has been closed (or at the end of the reading).
  bool fail_later(std::string message);
  // "invalid type: {found}, expected {expected}" for the value at the cursor. Reads that value
  // to name it (a syntax failure inside it is reported instead); arrays and objects are named
  // without being read.
  bool fail_invalid_type(std::string_view expected);
  bool failed() const { return failed_; }
  const ReadError& error() const { return error_; }
  // Gives unpositioned failures the position of the last byte read.
  void settle_position();

  // --- Scalars.
  // After the first letter of null, true or false: the remaining letters.
  bool parse_ident(std::string_view rest);
  // At '-' or a digit. single: fractions and exponents are rounded once, straight to the
  // nearest 32-bit float (kept widened in Number::f).
  bool parse_number(Number& out, bool single = false);
  // After the opening quote: the decoded text, valid until the next read.
  bool parse_str(std::string_view& out);
  // After the opening quote of a key in an integer-keyed map: "-"? digits then the closing
  // quote; another byte where the closing quote belongs fails with "expected `\"`".
  bool parse_int_key(Number& out);

  // --- Whole values.
  bool skip_value();            // any JSON value, read and dropped; no depth limit
  bool read_value(Value& out);  // any JSON value (counts against the depth limit)
  bool end();                   // after a whole document: only blanks may follow

  // --- Containers. seq()/map() expect the opening bracket as the next byte; they count the
  // depth, call body() and close the container.
  template <class Body>
  bool seq(Body&& body) {
    if (!enter()) return false;
    ++p_;
    bool ok = body();
    leave();
    bool end_ok = end_seq();  // attempted even after a failure: its position depends on it
    if (!ok) {
      settle_position();
      return false;
    }
    return end_ok;
  }
  template <class Body>
  bool map(Body&& body) {
    if (!enter()) return false;
    ++p_;
    bool ok = body();
    leave();
    bool end_ok = end_map();
    if (!ok) {
      settle_position();
      return false;
    }
    return end_ok;
  }
  // Inside seq(): more is false at the closing bracket (which stays for seq() to read).
  bool next_element(bool& first, bool& more);
  // Inside map(): more is false at the closing brace; otherwise key holds the decoded key,
  // valid until the next read.
  bool next_key(bool& first, bool& more, std::string_view& key);
  // The same for integer-keyed maps.
  bool next_int_key(bool& first, bool& more, Number& key);
  bool colon();

  // One more level of nesting ("recursion limit exceeded" at the next byte when none is left).
  bool enter() {
    if (--remaining_ == 0) {
      ++remaining_;
      return fail_peek(msg::kRecursionLimit);
    }
    return true;
  }
  void leave() { ++remaining_; }

 private:
  bool key_start(bool& first, bool& more);
  bool end_seq();
  bool end_map();
  bool parse_escape(std::string& out);
  bool skip_str();
  bool skip_escape();
  bool decode_hex(std::uint16_t& out);
  bool finish_float(const char* start, bool single, bool negative, Number& out);
  bool skip_number();
  void set_error(std::string message, std::size_t at, bool positioned);

  const char* begin_;
  const char* p_;
  const char* end_;
  ReadOptions opts_;
  int remaining_;
  bool failed_ = false;
  ReadError error_;
  std::string scratch_;
};

// The context of the readers of parsed JSON values: options and the first failure.
class ValueReader {
 public:
  explicit ValueReader(const ReadOptions& options = {}) : opts_(options) {}
  const ReadOptions& options() const { return opts_; }
  bool fail(std::string message) {
    if (!failed_) {
      failed_ = true;
      error_.message = std::move(message);
    }
    return false;
  }
  // A number member met null or a number beyond the 32-bit float range (NumberProblem).
  bool fail_number(std::string message, NumberProblem::Kind kind) {
    if (failed_) return false;
    fail(std::move(message));
    error_.number = NumberProblem{kind, std::nullopt};
    return false;
  }
  // Names the failed number with the key of the member it was read for, unless a member nearer
  // to it already did.
  void name_number(std::string_view key) {
    if (error_.number && !error_.number->key) error_.number->key = std::string(key);
  }
  // Puts a member key or an item index in front of the failure's place, on the way out.
  void failed_under(std::string_view step) {
    if (failed_) error_.under(step);
  }
  bool failed() const { return failed_; }
  const ReadError& error() const { return error_; }

 private:
  ReadOptions opts_;
  bool failed_ = false;
  ReadError error_;
};

// Parses one whole JSON document into a value. A key repeated in an object keeps its first
// place and takes the later value. Only blanks may follow the document.
Result<Value, ReadError> parse(std::string_view text, const ReadOptions& options = {});

}  // namespace plimo::base::json

/*
 * Turns JSON text into values in one forward pass, with no separate token step: p_ moves from
 * begin_ to end_ and each reading step returns false on failure. The first failure is kept in
 * error_, so callers only pass the false upwards. read_value builds a whole Value, while
 * next_element, next_key, colon, end_seq and end_map let a caller walk a container piece by piece,
 * and skip_value checks and drops a value. The reader only points into the caller's text, which
 * must outlive it. Strings with escapes are decoded into the shared scratch_, so such a view lasts
 * only until the next escaped string.
 */
#include "plimo/base/json_read.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace plimo::base::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is no hex digit, which decode_hex turns into an error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks the shortest UTF-8 form by range, as the standard demands. U+20AC takes the three-byte
// branch: 0xE0|0x2, 0x80|0x02, 0x80|0x2C, giving E2 82 AC. Surrogates are not checked here;
// parse_escape rejects or combines them first.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Bytes that end the plain run of a string: '"', '\\' and control characters.
inline bool string_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// Skips the plain bytes of a string eight at a time.
inline const char* scan_plain(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t w;
    // memcpy lets the word be loaded from an address with any alignment.
    std::memcpy(&w, p, 8);
    std::uint64_t quote = w ^ (kOnes * '"');
    std::uint64_t slash = w ^ (kOnes * '\\');
    // A byte is flagged when it is zero (quote or backslash) or below 0x20; high bytes
    // (UTF-8) must not be flagged, hence the & ~w.
    std::uint64_t hit = ((quote - kOnes) | (slash - kOnes) | (w - kOnes * 0x20)) & ~w & kHigh;
    // A subtraction can borrow into the next byte, but only from a byte that is itself special, so
    // a word without special bytes never stops the loop. The flagged position may be inexact after
    // a borrow; the byte loop below therefore finds the exact place, which also makes byte order
    // irrelevant.
    if (hit != 0) break;
    p += 8;
  }
  while (p < end && !string_special(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The power of ten of the first significant digit of a JSON number text (sign, digits,
// fraction, exponent already checked); only its sign matters to the caller.
long long decimal_magnitude(const char* p, const char* end) {
  if (p < end && *p == '-') ++p;
  long long int_digits = 0;
  // The minimum value marks "no nonzero digit seen yet".
  long long first_nonzero = std::numeric_limits<long long>::min();
  long long pos = 0;  // position of the next digit relative to the decimal point, from 0
  bool in_fraction = false;
  long long frac_index = 0;
  for (; p < end && (is_digit(*p) || *p == '.'); ++p) {
    if (*p == '.') {
      in_fraction = true;
      continue;
    }
    if (!in_fraction) {
      ++int_digits;
      if (*p != '0' && first_nonzero == std::numeric_limits<long long>::min()) first_nonzero = pos;
      ++pos;
    } else {
      ++frac_index;
      // Fraction positions are stored as -2, -3 and so on, which keeps them apart from integer
      // positions that start at 0. In 0.05 the 5 is the second fraction digit, stored as -3, and
      // the return below adds 1 to get -2, as in 5e-2.
      if (*p != '0' && first_nonzero == std::numeric_limits<long long>::min()) first_nonzero = -frac_index - 1;
    }
  }
  long long exp = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool neg = false;
    if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
    // The cap keeps exp * 10 from overflowing however many digits follow.
    for (; p < end && is_digit(*p); ++p) exp = std::min<long long>(exp * 10 + (*p - '0'), 1ll << 40);
    if (neg) exp = -exp;
  }
  // With all digits zero the result is the lowest value, so the caller sees a negative magnitude
  // and never an overflow.
  if (first_nonzero == std::numeric_limits<long long>::min()) return std::numeric_limits<long long>::min();
  // For 250e3 there are three integer digits and the first is nonzero, so this gives 3 - 1 - 0 + 3
  // = 5, as in 2.5e5.
  if (first_nonzero >= 0) return (int_digits - 1 - first_nonzero) + exp;
  return (first_nonzero + 1) + exp;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Number

std::string Number::describe() const {
  switch (kind) {
    case Kind::UInt:
      return describe_uint(u);
    case Kind::Int:
      return describe_int(i);
    case Kind::Float:
      return describe_float(f);
  }
  // Reached only if kind holds none of the listed values.
  return describe_float(f);
}

Value Number::to_value() const {
  switch (kind) {
    case Kind::UInt:
      return Value::from_uint(u);
    case Kind::Int:
      return Value::from_int(i);
    case Kind::Float:
      return Value(f);
  }
  return Value();
}

// ---------------------------------------------------------------------------------------------
// TextReader: failures

TextReader::TextReader(std::string_view text, const ReadOptions& options)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), opts_(options) {
  // A negative max_depth counts as 0, and one above kMaxDepthLimit is lowered to it, whatever the
  // caller asked for.
  int depth = std::clamp(opts_.max_depth, 0, kMaxDepthLimit);
  remaining_ = depth + 1;
}

void TextReader::set_error(std::string message, std::size_t at, bool positioned) {
  if (failed_) return;
  failed_ = true;
  error_.message = std::move(message);
  if (!positioned) return;
  const char* stop = begin_ + at;
  const char* line_start = begin_;
  std::size_t line = 1;
  for (const char* q = begin_; q < stop; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  error_.line = line;
  error_.column = static_cast<std::size_t>(stop - line_start);
}

// Places the error after the bytes already consumed, so the column names the last byte read.
// Returns false so that callers can return the call itself.
bool TextReader::fail(std::string_view message) {
  set_error(std::string(message), offset(), true);
  return false;
}

// For a byte that was looked at but not consumed: one more than the offset makes the column name
// that byte. At the end of the text there is no such byte, hence the cap at the text size.
bool TextReader::fail_peek(std::string_view message) {
  std::size_t size = static_cast<std::size_t>(end_ - begin_);
  set_error(std::string(message), std::min(size, offset() + 1), true);
  return false;
}

// Records a failure without a position; settle_position fills it in later from where the reader
// then stands.
bool TextReader::fail_later(std::string message) {
  set_error(std::move(message), 0, false);
  return false;
}

void TextReader::settle_position() {
  if (!failed_ || error_.line != 0) return;
  std::string message = std::move(error_.message);
  // set_error ignores everything once failed_ is set, so the flag must be cleared before the
  // message is recorded again.
  failed_ = false;
  set_error(std::move(message), offset(), true);
}

// Always returns false. A scalar is read in full so that the message can describe it; if the
// scalar is itself malformed, its syntax error is reported instead of the type mismatch.
bool TextReader::fail_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case 'n':
      ++p_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++p_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++p_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      Number n;
      if (!parse_number(n)) return false;
      found = n.describe();
      break;
    }
    case '"': {
      ++p_;
      std::string_view s;
      if (!parse_str(s)) return false;
      found = describe_string(s);
      break;
    }
    // Containers are named without being entered, so the error sits just before the bracket,
    // whereas for a scalar it sits after its last byte.
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      return fail_peek(msg::kExpectedValue);
  }
  return fail(invalid_type(found, expected));
}

// ---------------------------------------------------------------------------------------------
// TextReader: scalars

bool TextReader::parse_ident(std::string_view rest) {
  // The caller has consumed the first letter, so rest is "ull", "rue" or "alse". A wrong byte is
  // consumed before the failure, which puts the error column on it.
  for (char want : rest) {
    if (p_ == end_) return fail(msg::kEofValue);
    if (*p_++ != want) return fail(msg::kExpectedIdent);
  }
  return true;
}

// Starts at the sign or first digit and checks the grammar while it collects the integer digits.
// Non-negative integers up to 64 bits become UInt, negative ones down to -2^63 become Int, and all
// else becomes Float. single asks for rounding to float instead of double.
bool TextReader::parse_number(Number& out, bool single) {
  const char* start = p_;
  bool negative = false;
  if (p_ < end_ && *p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ == end_) return fail(msg::kEofValue);
  char c = *p_++;
  std::uint64_t sig = 0;
  bool nonzero = false;
  bool long_integer = false;
  if (c == '0') {
    // JSON allows no leading zeros, so 0 may be followed by a fraction or exponent but not by
    // another digit.
    if (p_ < end_ && is_digit(*p_)) return fail_peek(msg::kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    nonzero = true;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (p_ < end_ && is_digit(*p_)) {
      auto digit = static_cast<std::uint64_t>(*p_ - '0');
      // Tests before multiplying, since unsigned overflow would wrap unnoticed. kMax / 10 is
      // 1844674407370955161 and kMax % 10 is 5, so 18446744073709551615 still fits and
      // 18446744073709551616 becomes a float.
      if (sig >= kMax / 10 && (sig > kMax / 10 || digit > kMax % 10)) {
        // Beyond 64 bits: the number is held as a float.
        while (p_ < end_ && is_digit(*p_)) ++p_;
        long_integer = true;
        break;
      }
      ++p_;
      sig = sig * 10 + digit;
    }
  } else {
    return fail(msg::kInvalidNumber);
  }

  bool is_float = long_integer;
  if (p_ < end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    bool any = false;
    while (p_ < end_ && is_digit(*p_)) {
      // Needed for huge exponents: 0.0 stays zero whatever the exponent, while 0.1 with a huge
      // positive one is out of range.
      if (*p_ != '0') nonzero = true;
      ++p_;
      any = true;
    }
    // At least one digit must follow the point. "1." at the end of the text counts as cut off,
    // "1.x" as invalid.
    if (!any) return fail_peek(p_ < end_ ? msg::kInvalidNumber : msg::kEofValue);
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    bool positive_exp = true;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) positive_exp = *p_++ == '+';
    if (p_ == end_) return fail(msg::kEofValue);
    char d = *p_++;
    if (!is_digit(d)) return fail(msg::kInvalidNumber);
    std::int32_t exp = d - '0';
    constexpr std::int32_t kMaxExp = std::numeric_limits<std::int32_t>::max();
    while (p_ < end_ && is_digit(*p_)) {
      std::int32_t digit = *p_++ - '0';
      if (exp >= kMaxExp / 10 && (exp > kMaxExp / 10 || digit > kMaxExp % 10)) {
        // An exponent beyond 32 bits: infinity is refused, anything else is zero.
        if (nonzero && positive_exp) return fail(msg::kNumberOutOfRange);
        while (p_ < end_ && is_digit(*p_)) ++p_;
        out.kind = Number::Kind::Float;
        out.f = negative ? -0.0 : 0.0;
        return true;
      }
      exp = exp * 10 + digit;
    }
  }

  if (!is_float) {
    if (!negative) {
      out.kind = Number::Kind::UInt;
      out.u = sig;
      return true;
    }
    if (sig != 0 && sig <= (std::uint64_t{1} << 63)) {
      out.kind = Number::Kind::Int;
      // Negating as unsigned also covers the lowest value: for sig = 2^63, 0 - sig is 2^63 again,
      // which converts to -2^63 without signed overflow.
      out.i = static_cast<std::int64_t>(0 - sig);
      return true;
    }
    // An integer cannot hold a negative zero, so "-0" becomes a float to keep its sign.
    if (sig == 0) {
      out.kind = Number::Kind::Float;
      out.f = -0.0;
      return true;
    }
    // Below -2^63: held as a float; fall through to the decimal conversion.
  }
  return finish_float(start, single, negative, out);
}

// Converts the whole text from start, sign included, because sig holds neither fraction nor
// exponent. from_chars reports too large and too small with the same code and leaves the value
// unset, so the sign of decimal_magnitude tells them apart: 1e400 gives 400 and is an overflow,
// 1e-400 gives -400 and becomes a signed zero.
bool TextReader::finish_float(const char* start, bool single, bool negative, Number& out) {
  out.kind = Number::Kind::Float;
  if (single) {
    float f = 0.0f;
    // Parsing straight to float rounds once; going through double could round twice and end on a
    // neighbouring float.
    auto res = std::from_chars(start, p_, f);
    if (res.ec == std::errc::result_out_of_range) {
      if (decimal_magnitude(start, p_) >= 0) {
        // Only single reads have a choice on overflow: an error, or infinity with the number's
        // sign. Double reads always fail.
        if (opts_.f32_overflow == F32Overflow::Error) return fail(msg::kNumberOutOfRange);
        f = negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
      } else {
        f = negative ? -0.0f : 0.0f;
      }
    } else if (res.ec != std::errc() || res.ptr != p_) {
      return fail(msg::kInvalidNumber);
    }
    out.f = static_cast<double>(f);
    return true;
  }
  double d = 0.0;
  auto res = std::from_chars(start, p_, d);
  if (res.ec == std::errc::result_out_of_range) {
    if (decimal_magnitude(start, p_) >= 0) return fail(msg::kNumberOutOfRange);
    d = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || res.ptr != p_) {
    return fail(msg::kInvalidNumber);
  }
  out.f = d;
  return true;
}

// Expects the opening quote to be consumed. Without escapes the result is a view into the input
// and nothing is copied; with escapes it is a view of scratch_, which the next escaped string
// overwrites.
bool TextReader::parse_str(std::string_view& out) {
  const char* start = p_;
  bool escaped = false;
  for (;;) {
    p_ = scan_plain(p_, end_);
    if (p_ == end_) return fail(msg::kEofString);
    char c = *p_;
    if (c == '"') {
      if (!escaped) {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
      } else {
        scratch_.append(start, p_);
        ++p_;
        out = scratch_;
      }
      // Checks the decoded text as a whole, after the closing quote is consumed.
      if (!is_valid_utf8(out)) return fail(msg::kInvalidUnicode);
      return true;
    }
    if (c == '\\') {
      if (!escaped) {
        // Cleared at the first escape only, so that later escapes in the same string append to
        // what is already decoded.
        scratch_.clear();
        escaped = true;
      }
      // Copies the plain run before the backslash. After the escape, start moves behind it, so
      // each byte is copied once.
      scratch_.append(start, p_);
      ++p_;
      if (!parse_escape(scratch_)) return false;
      start = p_;
      continue;
    }
    // Consumes the control character so that the error column lands on it.
    ++p_;
    return fail(msg::kControlCharacter);
  }
}

bool TextReader::decode_hex(std::uint16_t& out) {
  if (end_ - p_ < 4) {
    // Too few bytes left for four digits: moving to the end places the error there.
    p_ = end_;
    return fail(msg::kEofString);
  }
  unsigned n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(*p_++);
    if (v < 0) return fail(msg::kInvalidEscape);
    // Each digit shifts the earlier ones up four bits: 20AC builds 0x2, 0x20, 0x20A, 0x20AC.
    n = (n << 4) | static_cast<unsigned>(v);
  }
  out = static_cast<std::uint16_t>(n);
  return true;
}

// Expects the backslash to be consumed and appends one decoded character to out.
bool TextReader::parse_escape(std::string& out) {
  if (p_ == end_) return fail(msg::kEofString);
  char ch = *p_++;
  switch (ch) {
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '/':
      out.push_back('/');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u': {
      std::uint16_t n1;
      if (!decode_hex(n1)) return false;
      // A low surrogate is valid only as the second half of a pair, which is read further down.
      if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail(msg::kLoneSurrogate);
      std::uint32_t cp = n1;
      if (n1 >= 0xD800 && n1 <= 0xDBFF) {
        if (p_ == end_) return fail(msg::kEofString);
        if (*p_++ != '\\') return fail(msg::kEndOfHexEscape);
        if (p_ == end_) return fail(msg::kEofString);
        if (*p_++ != 'u') return fail(msg::kEndOfHexEscape);
        std::uint16_t n2;
        if (!decode_hex(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(msg::kLoneSurrogate);
        cp = ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
      }
      append_utf8(out, cp);
      return true;
    }
    default:
      return fail(msg::kInvalidEscape);
  }
}

// Accepts and refuses the same escapes as parse_escape, with the same messages, but produces no
// text. A change to one must be made in the other, or skipped and read strings will differ in what
// is valid.
bool TextReader::skip_escape() {
  if (p_ == end_) return fail(msg::kEofString);
  char ch = *p_++;
  switch (ch) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    case 'u': {
      std::uint16_t n1;
      if (!decode_hex(n1)) return false;
      if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail(msg::kLoneSurrogate);
      if (n1 >= 0xD800 && n1 <= 0xDBFF) {
        if (p_ == end_) return fail(msg::kEofString);
        if (*p_++ != '\\') return fail(msg::kEndOfHexEscape);
        if (p_ == end_) return fail(msg::kEofString);
        if (*p_++ != 'u') return fail(msg::kEndOfHexEscape);
        std::uint16_t n2;
        if (!decode_hex(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(msg::kLoneSurrogate);
      }
      return true;
    }
    default:
      return fail(msg::kInvalidEscape);
  }
}

// A skipped string must be as valid as a read one. Escapes always decode to whole characters,
// so checking each plain run between them is the same as checking the decoded text; the
// failure is reported where parse_str reports it, after the closing quote.
bool TextReader::skip_str() {
  bool valid = true;
  for (;;) {
    const char* run = p_;
    p_ = scan_plain(p_, end_);
    // Bad UTF-8 is only remembered here, so a later syntax error in the same string, such as a
    // missing quote, is reported first, as in parse_str.
    if (valid && !is_valid_utf8(std::string_view(run, static_cast<std::size_t>(p_ - run)))) valid = false;
    if (p_ == end_) return fail(msg::kEofString);
    char c = *p_++;
    if (c == '"') return valid || fail(msg::kInvalidUnicode);
    if (c == '\\') {
      if (!skip_escape()) return false;
      continue;
    }
    return fail(msg::kControlCharacter);
  }
}

// Reads a number written as an object key, with the opening quote already consumed. The closing
// quote must follow the last digit directly, so "12 " is refused. Fractions pass too: "1.5" comes
// back as a Float, and out.kind tells the caller.
bool TextReader::parse_int_key(Number& out) {
  if (!parse_number(out)) return false;
  if (p_ < end_ && *p_ == '"') {
    ++p_;
    return true;
  }
  return fail_peek(msg::kExpectedDoubleQuote);
}

// Numbers of skipped values are checked for their form only.
bool TextReader::skip_number() {
  // Starts at the first digit, since skip_value consumes a minus sign itself. As no value is
  // computed, 1e999 passes here although parse_number refuses it. Cut-off numbers are reported as
  // invalid, not as end of input.
  if (p_ == end_) return fail(msg::kInvalidNumber);
  char c = *p_++;
  if (c == '0') {
    if (p_ < end_ && is_digit(*p_)) return fail_peek(msg::kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    return fail(msg::kInvalidNumber);
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    bool any = false;
    while (p_ < end_ && is_digit(*p_)) {
      ++p_;
      any = true;
    }
    if (!any) return fail_peek(msg::kInvalidNumber);
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail(msg::kInvalidNumber);
    if (!is_digit(*p_++)) return fail(msg::kInvalidNumber);
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// TextReader: containers and whole values

bool TextReader::next_element(bool& first, bool& more) {
  // Moves to the next element and leaves p_ on its first byte. The caller starts with first = true
  // and keeps it between calls; it decides whether a comma is required. The closing bracket is
  // seen but not consumed, which leaves it for end_seq.
  int c = peek_ws();
  if (c == ']') {
    more = false;
    return true;
  }
  if (c == ',' && !first) {
    ++p_;
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return fail_peek(msg::kExpectedListCommaOrEnd);
    first = false;
  } else {
    return fail_peek(msg::kEofList);
  }
  // Only reachable after a comma, because a bracket in the first position has already returned
  // above.
  if (c == ']') return fail_peek(msg::kTrailingComma);
  if (c < 0) return fail_peek(msg::kEofValue);
  more = true;
  return true;
}

// The part of next_key and next_int_key before the key itself: the comma or closing brace, and
// the key's opening quote (consumed). False on failure; more false at the closing brace.
bool TextReader::key_start(bool& first, bool& more) {
  int c = peek_ws();
  if (c == '}') {
    more = false;
    return true;
  }
  if (c == ',' && !first) {
    ++p_;
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return fail_peek(msg::kExpectedObjectCommaOrEnd);
    first = false;
  } else {
    return fail_peek(msg::kEofObject);
  }
  if (c == '"') {
    ++p_;
    more = true;
    return true;
  }
  // A brace here can only follow a comma; an empty or properly ended object returned earlier.
  if (c == '}') return fail_peek(msg::kTrailingComma);
  if (c < 0) return fail_peek(msg::kEofValue);
  return fail_peek(msg::kKeyMustBeString);
}

bool TextReader::next_key(bool& first, bool& more, std::string_view& key) {
  if (!key_start(first, more)) return false;
  // At the closing brace this succeeds and leaves key untouched, so callers must look at more
  // first.
  return !more || parse_str(key);
}

bool TextReader::next_int_key(bool& first, bool& more, Number& key) {
  if (!key_start(first, more)) return false;
  return !more || parse_int_key(key);
}

bool TextReader::colon() {
  int c = peek_ws();
  if (c == ':') {
    ++p_;
    return true;
  }
  // Input that ends after a key counts as an unfinished object.
  return fail_peek(c >= 0 ? msg::kExpectedColon : msg::kEofObject);
}

bool TextReader::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    ++p_;
    return true;
  }
  if (c == ',') {
    ++p_;
    // The comma is consumed to see what follows: a bracket means a trailing comma, anything else
    // means elements were left unread.
    return fail_peek(peek_ws() == ']' ? msg::kTrailingComma : msg::kTrailingCharacters);
  }
  return fail_peek(c >= 0 ? msg::kTrailingCharacters : msg::kEofList);
}

bool TextReader::end_map() {
  int c = peek_ws();
  if (c == '}') {
    ++p_;
    return true;
  }
  // Unlike end_seq, this reports any comma as a trailing one without looking behind it.
  if (c == ',') return fail_peek(msg::kTrailingComma);
  return fail_peek(c >= 0 ? msg::kTrailingCharacters : msg::kEofObject);
}

bool TextReader::end() {
  if (peek_ws() >= 0) return fail_peek(msg::kTrailingCharacters);
  return true;
}

// Works in a loop instead of recursing, so deep nesting costs one byte of heap per level and no
// call stack. It stops right after the value. In [{"a":1}] the '[' is pushed when '{' opens; after
// the 1, '}' closes the object, '[' is popped, and ']' ends the skip.
bool TextReader::skip_value() {
  // One byte per open container ('[' or '{'): the containers around the one being read.
  std::string stack;
  // The innermost open container is held here, outside the stack; 0 means the value is at the top
  // level.
  char enclosing = 0;
  for (;;) {
    int c = peek_ws();
    if (c < 0) return fail_peek(msg::kEofValue);
    char frame = 0;
    switch (c) {
      case 'n':
        ++p_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++p_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++p_;
        if (!parse_ident("alse")) return false;
        break;
      case '-':
        ++p_;
        if (!skip_number()) return false;
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!skip_number()) return false;
        break;
      case '"':
        ++p_;
        if (!skip_str()) return false;
        break;
      case '[':
      case '{':
        if (enclosing != 0) stack.push_back(enclosing);
        enclosing = 0;
        ++p_;
        frame = static_cast<char>(c);
        break;
      default:
        return fail_peek(msg::kExpectedValue);
    }

    bool accept_comma;
    if (frame != 0) {
      // A container just opened may close at once but may not start with a comma; "[," goes on to
      // the value switch and fails there.
      accept_comma = false;
    } else if (enclosing != 0) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!stack.empty()) {
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    } else {
      // A scalar with no container around it is the whole value.
      return true;
    }

    for (;;) {
      int d = peek_ws();
      if (d == ',' && accept_comma) {
        ++p_;
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++p_;
        if (stack.empty()) return true;
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        // The closed container is itself a finished element of its parent, so the loop looks for
        // the parent's comma or bracket next.
        continue;
      }
      if (d >= 0) {
        if (accept_comma) {
          return fail_peek(frame == '[' ? msg::kExpectedListCommaOrEnd : msg::kExpectedObjectCommaOrEnd);
        }
        break;
      }
      return fail_peek(frame == '[' ? msg::kEofList : msg::kEofObject);
    }

    // An object needs its key and colon passed before the outer loop can read the member's value.
    if (frame == '{') {
      int d = peek_ws();
      if (d == '"') {
        ++p_;
      } else {
        return fail_peek(d >= 0 ? msg::kKeyMustBeString : msg::kEofObject);
      }
      if (!skip_str()) return false;
      d = peek_ws();
      if (d == ':') {
        ++p_;
      } else {
        return fail_peek(d >= 0 ? msg::kExpectedColon : msg::kEofObject);
      }
    }
    enclosing = frame;
  }
}

// Reads one value of any type, calling itself for nested ones. out is assigned only on success, so
// a failure leaves it as it was.
bool TextReader::read_value(Value& out) {
  int c = peek_ws();
  switch (c) {
    case -1:
      return fail_peek(msg::kEofValue);
    case 'n':
      ++p_;
      if (!parse_ident("ull")) return false;
      out = Value();
      return true;
    case 't':
      ++p_;
      if (!parse_ident("rue")) return false;
      out = Value(true);
      return true;
    case 'f':
      ++p_;
      if (!parse_ident("alse")) return false;
      out = Value(false);
      return true;
    case '"': {
      ++p_;
      std::string_view s;
      if (!parse_str(s)) return false;
      out = Value(std::string(s));
      return true;
    }
    case '[': {
      Array items;
      bool ok = seq([&] {
        bool first = true;
        for (;;) {
          bool more = false;
          if (!next_element(first, more)) return false;
          if (!more) return true;
          // The element is built in place. Nested arrays fill their own items, so the reference
          // passed on stays valid during the recursive call.
          items.emplace_back();
          if (!read_value(items.back())) return false;
        }
      });
      if (!ok) return false;
      out = Value(std::move(items));
      return true;
    }
    case '{': {
      Object members;
      bool ok = map([&] {
        bool first = true;
        for (;;) {
          bool more = false;
          std::string_view key;
          if (!next_key(first, more, key)) return false;
          if (!more) return true;
          // The key must be copied before the value is read: it may be a view of scratch_, which
          // an escaped string in the value would overwrite.
          std::string k(key);
          if (!colon()) return false;
          Value v;
          if (!read_value(v)) return false;
          // A repeated key keeps the later value: {"a":1,"a":2} ends with a = 2.
          members.insert_or_assign(std::move(k), std::move(v));
        }
      });
      if (!ok) return false;
      out = Value(std::move(members));
      return true;
    }
    default:
      // End of input was handled as -1 above, so c is a real byte and the cast is exact.
      if (c == '-' || is_digit(static_cast<char>(c))) {
        Number n;
        if (!parse_number(n)) return false;
        out = n.to_value();
        return true;
      }
      return fail_peek(msg::kExpectedValue);
  }
}

Result<Value, ReadError> parse(std::string_view text, const ReadOptions& options) {
  TextReader r(text, options);
  Value v;
  // end runs only after a successful read and refuses anything but blanks behind the value, so "1
  // 2" is an error.
  if (!r.read_value(v) || !r.end()) {
    // Must come before error() is read, so that a failure recorded without a position gets one.
    r.settle_position();
    return unexpected(r.error());
  }
  return v;
}

}  // namespace plimo::base::json

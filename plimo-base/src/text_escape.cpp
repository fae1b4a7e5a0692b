/*
 * Rewrites text so that control characters, bidirectional formatting and malformed UTF-8 show up
 * as visible ASCII escapes. One scanner serves both the plain and the quoted form, and the public
 * functions differ in whether they append or return and whether they add quotes. Text that is
 * already JSON has its own scanner, because its escapes must remain valid JSON.
 */
#include "plimo/base/text_escape.hpp"

#include "plimo/base/utf8.hpp"

namespace plimo::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Bytes that may start something to escape: C0, DEL, and every non-ASCII byte (decoded first).
inline bool plain_ascii(unsigned char b) { return b >= 0x20 && b < 0x7f; }

void append_code_escape(std::string& out, char32_t c) {
  switch (c) {
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    case 0:
      out += "\\0";
      return;
    default:
      break;
  }
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const unsigned digit = (static_cast<unsigned>(c) >> shift) & 0xfu;
    if (digit != 0 || started || shift == 0) {
      out += kLowerHex[digit];
      started = true;
    }
  }
  out += '}';
}

void append_byte_escape(std::string& out, unsigned char b) {
  out += "\\x";
  out += kUpperHex[b >> 4];
  out += kUpperHex[b & 0xf];
}

// The bytes from run up to i are accepted but not yet copied. They are appended in one piece when
// an escape interrupts them or the input ends, so each branch that writes an escape must also move
// run past the bytes it replaced.
void append_escaped(std::string& out, std::string_view s, bool quoted) {
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (plain_ascii(b)) {
      // Backslash is escaped only in quoted text. The plain form passes it through, so a\b stays
      // a\b there.
      if (quoted && (b == '"' || b == '\\')) {
        out.append(s, run, i - run);
        out += '\\';
        out += static_cast<char>(b);
        run = ++i;
      } else {
        ++i;
      }
      continue;
    }
    const Utf8Char ch = utf8_decode_at(s, i);
    if (ch.ok && !is_escaped_char(ch.cp)) {
      i += ch.len;
      continue;
    }
    out.append(s, run, i - run);
    if (ch.ok) {
      append_code_escape(out, ch.cp);
    } else {
      // A malformed sequence is shown byte by byte, so a lone 0xFF becomes \xFF.
      for (std::size_t k = 0; k < ch.len; ++k) append_byte_escape(out, static_cast<unsigned char>(s[i + k]));
    }
    i += ch.len;
    run = i;
  }
  out.append(s, run, s.size() - run);
}

}  // namespace

// Covers the C0 controls, DEL and the C1 controls, then the formatting characters. A character
// above U+FFFF added here would break json_text_for_terminal, which writes four hex digits.
bool is_escaped_char(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  // Bidirectional formatting: marks, embeddings, overrides and isolates.
  return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

void append_escaped_controls(std::string& out, std::string_view s) { append_escaped(out, s, false); }

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s, false);
  return out;
}

void append_debug_quoted(std::string& out, std::string_view s) {
  out += '"';
  append_escaped(out, s, true);
  out += '"';
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_debug_quoted(out, s);
  return out;
}

// Expects serialized JSON. Pretty-printed line breaks stay, while DEL, C1 and bidirectional
// characters become JSON escapes that parse back to the same characters.
std::string json_text_for_terminal(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < json_text.size()) {
    const auto b = static_cast<unsigned char>(json_text[i]);
    // C0 bytes are the JSON's own white space here: its strings already escape them.
    if (b < 0x7f) {
      ++i;
      continue;
    }
    const Utf8Char ch = utf8_decode_at(json_text, i);
    if (ch.ok && !is_escaped_char(ch.cp)) {
      i += ch.len;
      continue;
    }
    out.append(json_text, run, i - run);
    if (ch.ok) {
      // Every escaped character lies in the Basic Multilingual Plane.
      const auto c = static_cast<unsigned>(ch.cp);
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(c >> shift) & 0xfu];
    } else {
      // Only inside a string can such bytes stand; keep the JSON valid.
      out += "\xEF\xBF\xBD";
    }
    i += ch.len;
    run = i;
  }
  out.append(json_text, run, json_text.size() - run);
  return out;
}

}  // namespace plimo::base

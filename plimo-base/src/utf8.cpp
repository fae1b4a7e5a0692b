/*
 * Decodes and checks UTF-8 by the strict rules, without overlong forms, surrogates or values above
 * U+10FFFF. The single-character decoder holds those rules, and the check, validity and repair
 * functions loop over it, relying on it to report at least one byte even on failure so that they
 * advance.
 */
#include "plimo/base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace plimo::base {

// Needs i < s.size(). A failure's len counts the bytes that belong to the bad sequence.
Utf8Char utf8_decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true, false};
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // The second byte's range excludes bad values early: E0 80 would be overlong, ED A0 starts a
    // surrogate, F0 80 is overlong and F4 90 exceeds U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false, false};
  }
  for (std::size_t j = 1; j <= need; ++j) {
    if (i + j >= s.size()) return {0, j, false, true};
    const auto b = static_cast<unsigned char>(s[i + j]);
    const unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
    // The offending byte is not counted, so in E2 82 41 the failure covers two bytes and the 41 is
    // then read as "A".
    if (b < l || b > h) return {0, j, false, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true, false};
}

Utf8Check utf8_check(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Char c = utf8_decode_at(s, i);
    if (!c.ok) return {i, c.truncated ? 0 : c.len, c.truncated};
    i += c.len;
  }
  return {i, 0, false};
}

bool utf8_valid(std::string_view s) {
  const auto* data = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII runs eight bytes at a time.
    while (s.size() - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, data + i, 8);
      // The mask tests the top bit of all eight bytes, so byte order does not matter. After a hit,
      // the code below steps singly to the non-ASCII byte.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (data[i] < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = utf8_decode_at(s, i);
    if (!c.ok) return false;
    i += c.len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = utf8_decode_at(s, i);
    if (c.ok) {
      out.append(s.substr(i, c.len));
    } else {
      // One U+FFFD stands for the whole bad sequence, not for each of its bytes.
      out += "\xEF\xBF\xBD";
    }
    i += c.len;
  }
  return out;
}

}  // namespace plimo::base

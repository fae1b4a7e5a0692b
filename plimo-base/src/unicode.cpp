/*
 * Answers questions about Unicode text with ICU's data: decoding code points, classifying them,
 * trimming white space and lower-casing. Decoding gives a negative value for malformed UTF-8, and
 * the classifiers answer false to it, so trimming stops at broken bytes instead of removing them.
 */
#include "plimo/base/unicode.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "plimo/base/utf8.hpp"

namespace plimo::base::unicode {

// Needs i < s.size(), and moves i past what it read, also when the bytes are malformed.
int next_code_point(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::size_t length = s.size();
  UChar32 c = 0;
  U8_NEXT(p, i, length, c);
  return c;
}

bool is_white_space(int c) { return c >= 0 && u_isUWhiteSpace(c); }

// Digits and other numbers are not alphabetic in Unicode, so their categories are tested
// separately; "½" passes as U_OTHER_NUMBER.
bool is_alphanumeric(int c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto gc = static_cast<UCharCategory>(u_charType(c));
  return gc == U_DECIMAL_DIGIT_NUMBER || gc == U_LETTER_NUMBER || gc == U_OTHER_NUMBER;
}

std::string utf8_lossy(std::string_view bytes) { return base::utf8_lossy(bytes); }

// Returns a view into s, so the caller's text must outlive it. Text of nothing but white space
// gives an empty view.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the lead byte of the last code point (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    int c = next_code_point(s, next);
    // If decoding from start does not end exactly at end, the tail is malformed and stays.
    if (next != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Falls back to an unchanged copy of the input whenever ICU fails or the text is too long.
std::string to_lower(std::string_view s) {
  // Far beyond any name we lower-case; ICU counts in 32-bit lengths.
  constexpr std::size_t kMax = std::numeric_limits<std::int32_t>::max() / 4;
  if (s.empty() || s.size() > kMax) return std::string(s);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return std::string(s);
  // Lower-casing can lengthen text, hence the spare bytes. On overflow ICU reports the full length
  // in n, so the second attempt has a buffer that fits.
  std::string out(s.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                                     static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) return std::string(s);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(s);
}

}  // namespace plimo::base::unicode

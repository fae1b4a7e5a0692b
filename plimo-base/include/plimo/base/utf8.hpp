#pragma once
// UTF-8 checking and lossy decoding, one implementation for every reader of outside text.
// Well-formed means no overlong forms, no surrogates and nothing above U+10FFFF.
#include <cstddef>
#include <string>
#include <string_view>

namespace plimo::base {

struct Utf8Char {
  char32_t cp = 0;      // the code point when ok
  std::size_t len = 1;  // bytes taken: the whole character, or the maximal valid prefix (>= 1)
  bool ok = false;
  bool truncated = false;  // not ok because the text ended inside the sequence
};

// The character at s[i] (i < s.size()). An ill-formed sequence takes the length of its maximal
// valid prefix, so replacing each one by U+FFFD follows the Unicode practice.
Utf8Char utf8_decode_at(std::string_view s, std::size_t i);

// Where a check stopped: the length of the valid prefix and the sequence that ended it.
struct Utf8Check {
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;  // bytes of the ill-formed sequence; 0 with `truncated` or when valid
  bool truncated = false;     // the text ends inside a sequence
  bool ok() const { return error_len == 0 && !truncated; }
};
Utf8Check utf8_check(std::string_view s);

// True when s is well-formed (ASCII runs are checked eight bytes at a time).
bool utf8_valid(std::string_view s);

// s with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace plimo::base

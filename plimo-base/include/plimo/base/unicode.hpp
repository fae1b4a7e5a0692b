#pragma once
// Unicode text helpers (ICU underneath). Texts are UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace plimo::base::unicode {

// Decodes the code point at s[i] and advances i past it; an ill-formed sequence (its maximal
// subpart) is consumed as a whole and gives a negative value.
int next_code_point(std::string_view s, std::size_t& i);

// Unicode White_Space.
bool is_white_space(int c);
// Letter or digit: Alphabetic, or general category Nd, Nl or No.
bool is_alphanumeric(int c);

// Valid UTF-8: every ill-formed part of bytes (each maximal subpart) becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// s without White_Space at either end. A byte that is not valid UTF-8 ends the trimming.
std::string_view trim(std::string_view s);

// Full Unicode lower-casing (language-neutral, final sigma included) of valid UTF-8.
std::string to_lower(std::string_view s);

}  // namespace plimo::base::unicode

#pragma once
// ASCII-only case handling for names of our own (options, bone and blendshape names, host
// names): independent of the C locale, other bytes compared as they are.
#include <cstddef>
#include <string_view>

namespace plimo::base {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace plimo::base

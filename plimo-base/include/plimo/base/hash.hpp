#pragma once
// Small non-cryptographic hashes.
#include <cstdint>
#include <string_view>

namespace plimo::base {

// 64-bit FNV-1a. Lock names and stored file names are made from it, so it must never change.
constexpr std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace plimo::base

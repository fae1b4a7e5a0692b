#pragma once
// Lookup tables of the proxy build. They only answer "seen before, and as which number?": every
// order that reaches a result comes from lists in insertion order, so the seed (new for every
// build) changes nothing but where entries sit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "plimo/rig/proxy.hpp"

namespace plimo::rig::proxy {

std::uint64_t hash_seed();

inline std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}
inline std::uint64_t hash_u64(std::uint64_t k, std::uint64_t seed) { return mix(k ^ seed); }
inline std::uint64_t hash_words(std::span<const std::uint64_t> words, std::uint64_t seed) {
  std::uint64_t h = seed;
  for (auto w : words) h = mix(h ^ w) + 0x9e3779b97f4a7c15ULL;
  return h;
}

// Open addressing over dense ids; the caller keeps the keys and says when one is equal.
class IdTable {
 public:
  explicit IdTable(std::size_t expected) {
    std::size_t n = 16;
    while (n < expected + expected / 2) n *= 2;
    slots_.assign(n, ~0u);
    hashes_.assign(n, 0);
  }
  // The id of an equal key, or `fresh` after storing it.
  template <class Equal>
  std::uint32_t find_or_add(std::uint64_t hash, std::uint32_t fresh, Equal&& equal) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask, probe = 1;; i = (i + probe++) & mask) {
      if (slots_[i] == ~0u) {
        slots_[i] = fresh;
        hashes_[i] = hash;
        if (++used_ * 3 > slots_.size() * 2) grow();
        return fresh;
      }
      if (hashes_[i] == hash && equal(slots_[i])) return slots_[i];
    }
  }

 private:
  void grow() {
    std::vector<std::uint32_t> slots(slots_.size() * 2, ~0u);
    std::vector<std::uint64_t> hashes(slots.size(), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t j = 0; j < slots_.size(); ++j) {
      if (slots_[j] == ~0u) continue;
      std::size_t i = hashes_[j] & mask;
      for (std::size_t probe = 1; slots[i] != ~0u; i = (i + probe++) & mask) {
      }
      slots[i] = slots_[j];
      hashes[i] = hashes_[j];
    }
    slots_.swap(slots);
    hashes_.swap(hashes);
  }
  std::vector<std::uint32_t> slots_;
  std::vector<std::uint64_t> hashes_;
  std::size_t used_ = 0;
};

WeldedMesh weld_mesh(const SurfaceMesh& mesh, std::uint64_t seed);
ProxyPatches build_patches(WeldedMesh& mesh, std::span<const std::string> roles, const ProxyParams& params,
                           std::span<std::uint8_t> locks, std::uint64_t seed);

// Per-mesh scratch of the patch simplification, so a patch costs what its vertices cost.
struct PatchScratch {
  std::vector<std::uint32_t> local_of;  // welded vertex -> patch vertex, ~0 outside
  std::vector<std::uint32_t> welded_of;
  std::vector<std::uint32_t> corners;
  std::vector<float> positions, attributes, weights;
  std::vector<std::uint8_t> locks;
};
std::vector<std::uint32_t> simplify_patch(const WeldedMesh& mesh, std::span<const float> positions,
                                          std::span<const std::uint8_t> locks, const ProxyPatch& patch,
                                          const ProxyParams& params, PatchScratch& scratch);

}  // namespace plimo::rig::proxy

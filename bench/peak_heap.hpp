// Counts every byte that operator new hands out and gives back (the usable size of each block), so
// a benchmark can report the peak heap of one step. Include it in exactly one file of a program:
// it replaces the global operator new and delete.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace peak_heap {

inline std::atomic<long long> g_live{0};
inline std::atomic<long long> g_peak{0};

inline void count_alloc(void* p) {
  const long long size = static_cast<long long>(malloc_usable_size(p));
  const long long now = g_live.fetch_add(size) + size;
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

inline void* counted_new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  count_alloc(p);
  return p;
}

inline void counted_delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace peak_heap

void* operator new(std::size_t n) { return peak_heap::counted_new(n); }
void* operator new[](std::size_t n) { return peak_heap::counted_new(n); }
void operator delete(void* p) noexcept { peak_heap::counted_delete(p); }
void operator delete[](void* p) noexcept { peak_heap::counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { peak_heap::counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { peak_heap::counted_delete(p); }

/*
 * Counts heap allocations by replacing the global new and delete operators: the non-aligned new
 * forms go through one malloc-backed helper that raises a shared atomic counter. The total is
 * never reset, so a measurement is the difference between two readings. Under ThreadSanitizer the
 * replacements are left out and the counter stays 0.
 */
#include "plimo/testsupport/alloc_count.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define PLIMO_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLIMO_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef PLIMO_COUNT_ALLOCATIONS
#define PLIMO_COUNT_ALLOCATIONS 1
#endif

// All non-aligned forms are replaced so that new and delete pair; aligned ones stay the
// library's own and are not counted.
namespace {

std::atomic<long> g_allocations{0};

}  // namespace

#if PLIMO_COUNT_ALLOCATIONS
namespace {

void* counted_alloc(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null without having failed, so a zero-size request takes one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace plimo::testsupport {

long allocation_count() { return g_allocations.load(std::memory_order_relaxed); }

// Tells a true count of 0 from a counter that nothing raises.
bool allocation_counting() { return PLIMO_COUNT_ALLOCATIONS != 0; }

}  // namespace plimo::testsupport

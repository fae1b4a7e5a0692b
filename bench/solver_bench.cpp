// An unchanged process call on a primed solver answers from its cached output. It is compared
// with what the answer cannot do without: comparing the same frame and params blocks with the
// stored ones (memcmp) and copying the output (memcpy), measured in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bench_ratio.hpp"
#include "plimo_solver.h"
#include "solver_fixture.hpp"
#include "testing.hpp"

namespace t = plimo::native_solver::test;

// Every non-aligned form is replaced so that new and delete pair; the count shows whether the
// cached answer allocates.
namespace {

// Atomic because any thread may allocate. Relaxed order is enough, as the number guards no other
// data.
std::atomic<long> g_allocations{0};

void* counted_alloc(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc may return null for zero bytes, which would look like a failure here, so an empty
  // request asks for one byte. The count is raised first, so failed requests are included.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  // The nothrow form must report failure as null, so the bad_alloc from counted_alloc is caught
  // here and does not reach the noexcept boundary, where it would end the program.
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
// Forwards to the single-object nothrow form, so a request is counted once.
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Members are initialised in the order they are declared, and the solver is made from config, so
// config has to stay above it.
struct Primed {
  SolverConfig config = t::make_config(15);
  t::SolverPtr solver = t::make_solver(config);
  SolverFrame frame = t::make_frame(1, 4);
  HumanParams params = t::make_params(1);
  Primed() {
    SolverOutput out;
    solver_process_basic(solver.get(), &frame, &params, &out);
    // The body solve goes through the testing entry point on the same solver. A nonzero result
    // aborts, so no timing is taken after a failed solve.
    const t::Body23 pose = t::make_pose(config, 0.2);
    if (plimo::native_solver::testing::solve_body23(solver.get(), 1, pose.positions, pose.quaternions, pose.valid, 0,
                                                    &out) != 0)
      std::abort();
  }
};

void BM_CachedProcessCall(benchmark::State& state) {
  Primed p;
  SolverOutput out;
  // Read after Primed is built, so the allocations of its setup are left out.
  const long before = g_allocations.load();
  for (auto _ : state) {
    // Both ids advance together on each pass, while the rest of the two blocks stays as it was.
    ++p.frame.frameId;
    p.params.paramsId = p.frame.frameId;
    const uint32_t status = solver_process_basic(p.solver.get(), &p.frame, &p.params, &out);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(out);
  }
  // This is the total over the whole loop, not a count per call: one allocation per call over 1000
  // iterations would show as 1000.
  state.counters["allocations"] = static_cast<double>(g_allocations.load() - before);
}

void BM_MemcmpMemcpy(benchmark::State& state) {
  Primed p;
  SolverFrame stored_frame = p.frame;
  HumanParams stored_params = p.params;
  // Zeros will do for the cached block, as the cost of the copy depends on its size and not on its
  // contents.
  SolverOutput cached{}, out;
  for (auto _ : state) {
    ++p.frame.frameId;
    p.params.paramsId = p.frame.frameId;
    // Makes the compiler treat both blocks as changed, so it cannot work out the comparisons ahead
    // of time.
    benchmark::DoNotOptimize(p.frame);
    benchmark::DoNotOptimize(p.params);
    const int a = std::memcmp(&stored_frame, &p.frame, sizeof stored_frame);
    const int b = std::memcmp(&stored_params, &p.params, sizeof stored_params);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    // Storing the new blocks means the next pass again differs from them by a single id step.
    std::memcpy(&stored_frame, &p.frame, sizeof stored_frame);
    std::memcpy(&stored_params, &p.params, sizeof stored_params);
    std::memcpy(&out, &cached, sizeof out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_CachedProcessCall);
BENCHMARK(BM_MemcmpMemcpy);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The strings must stay equal to the registered function names.
  reporter.print_ratio("cached process call vs memcmp + memcpy", "BM_CachedProcessCall", "BM_MemcmpMemcpy");
  benchmark::Shutdown();
  return 0;
}

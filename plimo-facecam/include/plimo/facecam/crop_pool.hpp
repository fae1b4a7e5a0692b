#pragma once
// A small data-parallel pool for the face crops of one model run: the caller and a few named
// workers take the crops by index; a run returns when every crop is written, without waiting for
// workers that woke too late to take one.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "plimo/base/thread.hpp"

namespace plimo::facecam {

class CropPool {
 public:
  // `workers` threads beside the caller ("facecam-crop"); 0 runs everything on the caller.
  explicit CropPool(unsigned workers);
  ~CropPool();
  CropPool(const CropPool&) = delete;
  CropPool& operator=(const CropPool&) = delete;

  // Calls fn(ctx, k) once for every k below n; allocates nothing.
  void run(std::size_t n, void (*fn)(void*, std::size_t), void* ctx);
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

 private:
  struct Job {
    std::uint32_t generation = 0;
    std::size_t count = 0;
    void (*fn)(void*, std::size_t) = nullptr;
    void* ctx = nullptr;
  };
  void work();
  void drain(const Job& job);

  std::mutex mutex_;
  std::condition_variable wake_;
  Job job_;
  // The run's generation (high half) and its next index (low half): a worker still holding an
  // earlier run takes nothing from this one.
  std::atomic<std::uint64_t> next_{0};
  std::atomic<std::size_t> done_{0};
  bool stop_ = false;
  std::vector<base::NamedThread> threads_;
};

}  // namespace plimo::facecam

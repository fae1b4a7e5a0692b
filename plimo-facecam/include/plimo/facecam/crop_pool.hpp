#pragma once
// A small data-parallel pool for the face crops of one model run: the caller and a few named
// workers take the crops by index; a run returns when every crop is written.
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
  void work();
  void drain();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::uint64_t job_ = 0;
  std::size_t count_ = 0;
  void (*fn_)(void*, std::size_t) = nullptr;
  void* ctx_ = nullptr;
  std::atomic<std::size_t> next_{0};
  std::size_t busy_ = 0;
  bool stop_ = false;
  std::vector<base::NamedThread> threads_;
};

}  // namespace plimo::facecam

/*
 * Calls a function for each index from 0 to n-1 on worker threads, with the calling thread taking
 * a share. run publishes a job under a new generation, wakes the workers and drains beside them
 * until all indices are counted done. Job, index counter and done count are shared by the whole
 * pool, so one run has to return before the next begins.
 */
#include "plimo/facecam/crop_pool.hpp"

namespace plimo::facecam {

CropPool::CropPool(unsigned workers) {
  for (unsigned i = 0; i < workers; ++i) {
    auto t = base::NamedThread::spawn("facecam-crop", [this] { work(); });
    // Fewer workers only make the caller do more.
    if (t) threads_.push_back(std::move(*t));
  }
}

CropPool::~CropPool() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  threads_.clear();  // joins
}

void CropPool::drain(const Job& job) {
  // The high 32 bits hold the generation, the low 32 the next index. A worker late from an older
  // job meets another generation and leaves without claiming an index of the new one.
  std::uint64_t v = next_.load(std::memory_order_acquire);
  for (;;) {
    if (static_cast<std::uint32_t>(v >> 32) != job.generation) return;
    const std::size_t k = static_cast<std::uint32_t>(v);
    if (k >= job.count) return;
    if (!next_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) continue;
    job.fn(job.ctx, k);
    // The run cannot end, nor its context go, before this index is counted.
    if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 >= job.count) done_.notify_one();
    v = next_.load(std::memory_order_acquire);
  }
}

void CropPool::work() {
  std::uint32_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || job_.generation != seen; });
    if (stop_) return;
    const Job job = job_;
    seen = job.generation;
    lock.unlock();
    drain(job);
    lock.lock();
  }
}

void CropPool::run(std::size_t n, void (*fn)(void*, std::size_t), void* ctx) {
  if (n == 0) return;
  // A larger count would spill from the index half of next_ into the generation.
  if (threads_.empty() || n == 1 || n > UINT32_MAX) {
    for (std::size_t k = 0; k < n; ++k) fn(ctx, k);
    return;
  }
  Job job;
  {
    std::lock_guard lock(mutex_);
    job = Job{job_.generation + 1, n, fn, ctx};
    job_ = job;
    done_.store(0, std::memory_order_relaxed);
    next_.store(static_cast<std::uint64_t>(job.generation) << 32, std::memory_order_release);
  }
  wake_.notify_all();
  drain(job);
  for (std::size_t d = done_.load(std::memory_order_acquire); d < n; d = done_.load(std::memory_order_acquire))
    done_.wait(d, std::memory_order_acquire);
}

}  // namespace plimo::facecam

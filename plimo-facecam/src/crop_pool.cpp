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

void CropPool::drain() {
  for (;;) {
    const std::size_t k = next_.fetch_add(1);
    if (k >= count_) return;
    fn_(ctx_, k);
  }
}

void CropPool::work() {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || job_ != seen; });
    if (stop_) return;
    seen = job_;
    lock.unlock();
    drain();
    lock.lock();
    if (--busy_ == 0) done_.notify_one();
  }
}

void CropPool::run(std::size_t n, void (*fn)(void*, std::size_t), void* ctx) {
  if (n == 0) return;
  if (threads_.empty() || n == 1) {
    for (std::size_t k = 0; k < n; ++k) fn(ctx, k);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    count_ = n;
    fn_ = fn;
    ctx_ = ctx;
    next_.store(0);
    busy_ = threads_.size();
    ++job_;
  }
  wake_.notify_all();
  drain();
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return busy_ == 0; });
}

}  // namespace plimo::facecam

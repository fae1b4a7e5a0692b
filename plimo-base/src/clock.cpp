#include "plimo/base/clock.hpp"

#include <thread>

namespace plimo::base {

void SystemClock::sleep_until(MonoTime deadline) { std::this_thread::sleep_until(deadline); }

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

MonoTime ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::sleep_until(MonoTime deadline) {
  std::unique_lock lock(mu_);
  ++sleeps_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= deadline; });
}

void ManualClock::advance(Nanos d) {
  std::lock_guard lock(mu_);
  now_ += d;
  cv_.notify_all();
}

void ManualClock::set(MonoTime t) {
  std::lock_guard lock(mu_);
  now_ = t;
  cv_.notify_all();
}

unsigned long ManualClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace plimo::base

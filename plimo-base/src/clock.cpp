/*
 * Real time and a hand-driven clock for condition-variable waits. A wait on the manual clock lists
 * the caller's condition variable as a waiter; advance and set change the time under mu_, copy
 * that list and wake the copies after releasing mu_. The manual clock's own cv_ serves threads
 * blocked in sleep_until and await_waits.
 */
#include "plimo/base/clock.hpp"

#include <thread>

namespace plimo::base {

void Clock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline) {
  const MonoTime at = now();
  // May end early on a notify or a spurious wake-up, so callers check their condition again.
  if (at < deadline) (void)cv.wait_for(lock, deadline - at);
}

void SystemClock::sleep_until(MonoTime deadline) { std::this_thread::sleep_until(deadline); }

void SystemClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline) {
  (void)cv.wait_until(lock, deadline);
}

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

void ManualClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline) {
  auto w = std::make_shared<Waiter>();
  w->cv = &cv;
  w->cv_mu = lock.mutex();
  {
    std::lock_guard g(mu_);
    ++waits_;
    cv_.notify_all();
    // A deadline already reached counts in waits_ but is never listed.
    if (now_ >= deadline) return;
    waiters_.push_back(w);
  }
  // The caller's lock is held from the look at the time until the wait releases it, and a move
  // of the clock takes that lock before notifying: no move is missed.
  cv.wait(lock);
  // wake() takes w->mu first and the caller's mutex second; keeping the caller's lock while taking
  // w->mu could deadlock.
  lock.unlock();
  {
    std::lock_guard g(w->mu);
    // From here on no wake() touches cv or its mutex, so the caller may destroy them after
    // returning.
    w->live = false;
  }
  {
    std::lock_guard g(mu_);
    std::erase(waiters_, w);
    cv_.notify_all();
  }
  lock.lock();
}

void ManualClock::wake(std::vector<std::shared_ptr<Waiter>> waiters) {
  for (const auto& w : waiters) {
    // Held through the notify, so the waiter cannot return while its condition variable is in use.
    std::lock_guard g(w->mu);
    if (!w->live) continue;
    { std::lock_guard g2(*w->cv_mu); }
    w->cv->notify_all();
  }
}

void ManualClock::advance(Nanos d) {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    waiters = waiters_;
    cv_.notify_all();
  }
  // Called without mu_: a waiter takes mu_ while holding its own mutex, which wake() needs.
  wake(std::move(waiters));
}

void ManualClock::set(MonoTime t) {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    now_ = t;
    waiters = waiters_;
    cv_.notify_all();
  }
  wake(std::move(waiters));
}

unsigned long ManualClock::waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

unsigned long ManualClock::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void ManualClock::await_waits(unsigned long n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return waits_ >= n; });
}

unsigned long ManualClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace plimo::base

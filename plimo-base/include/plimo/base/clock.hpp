#pragma once
// Injectable monotonic clock, so timers (ticks, debounces, time-outs) can be tested without sleeping.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace plimo::base {

using MonoTime = std::chrono::steady_clock::time_point;
using Nanos = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  // Blocks until the clock reaches `deadline` (returns at once when it already has).
  virtual void sleep_until(MonoTime deadline) = 0;
  // Waits on `cv` with `lock` held (as condition_variable::wait does) until it is notified or
  // this clock reaches `deadline`. May return early, like any condition wait: callers check
  // their condition and the clock again. By default the time left is waited in real time.
  virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline);
};

class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  void sleep_until(MonoTime deadline) override;
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline) override;
};

// The process-wide real clock.
Clock& system_clock();

// A clock that moves only when told to. sleep_until and wait_until block until another thread
// advances the clock to the deadline (a wait also ends when its condition is notified); tests
// drive time explicitly.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(MonoTime start = MonoTime{} + std::chrono::hours(1)) : now_(start) {}
  MonoTime now() const override;
  void sleep_until(MonoTime deadline) override;
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline) override;
  void advance(Nanos d);
  void set(MonoTime t);
  // Number of sleep_until calls that have started; lets a test wait until a thread sleeps.
  unsigned long sleeps() const;
  // Number of wait_until calls that have started, and how many are waiting now.
  unsigned long waits() const;
  unsigned long waiting() const;
  // Blocks until waits() reaches n: lets a test know a thread waits on this clock.
  void await_waits(unsigned long n) const;

 private:
  // A waiter's condition, reachable while `live`; its own lock keeps an advance from notifying
  // a condition that is gone.
  struct Waiter {
    std::mutex mu;
    bool live = true;
    std::condition_variable* cv = nullptr;
    std::mutex* cv_mu = nullptr;
  };
  void wake(std::vector<std::shared_ptr<Waiter>> waiters);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  MonoTime now_;
  unsigned long sleeps_ = 0;
  unsigned long waits_ = 0;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace plimo::base

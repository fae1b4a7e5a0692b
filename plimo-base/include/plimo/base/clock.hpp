#pragma once
// Injectable monotonic clock, so timers (ticks, debounces, time-outs) can be tested without sleeping.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace plimo::base {

using MonoTime = std::chrono::steady_clock::time_point;
using Nanos = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  // Blocks until the clock reaches `deadline` (returns at once when it already has).
  virtual void sleep_until(MonoTime deadline) = 0;
};

class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  void sleep_until(MonoTime deadline) override;
};

// The process-wide real clock.
Clock& system_clock();

// A clock that moves only when told to. sleep_until blocks until another thread advances
// the clock to the deadline; tests drive time explicitly.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(MonoTime start = MonoTime{} + std::chrono::hours(1)) : now_(start) {}
  MonoTime now() const override;
  void sleep_until(MonoTime deadline) override;
  void advance(Nanos d);
  void set(MonoTime t);
  // Number of sleep_until calls that have started; lets a test wait until a thread sleeps.
  unsigned long sleeps() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  MonoTime now_;
  unsigned long sleeps_ = 0;
};

}  // namespace plimo::base

// Waiting on a condition with a deadline on an injected clock: a manual clock ends the wait when
// it is moved to the deadline, whatever the real time, and a select on two channels waits on it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "plimo/base/channel.hpp"
#include "plimo/base/clock.hpp"

namespace plimo::base {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockWait, EndsOnlyWhenMovedToTheDeadlineOrNotified) {
  ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool flag = false;
  const MonoTime deadline = clock.now() + 10ms;
  std::atomic<int> rounds{0};
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    while (!flag && clock.now() < deadline) {
      clock.wait_until(cv, lock, deadline);
      ++rounds;
    }
  });
  clock.await_waits(1);
  clock.advance(9ms);  // short of the deadline: it wakes, looks and waits again
  clock.await_waits(2);
  EXPECT_EQ(rounds, 1);
  clock.advance(1ms);
  waiter.join();
  EXPECT_EQ(rounds, 2);
  EXPECT_EQ(clock.waiting(), 0u);

  // A notification ends it too, with the clock standing still.
  std::thread notified([&] {
    std::unique_lock lock(mu);
    while (!flag) clock.wait_until(cv, lock, clock.now() + 1h);
  });
  clock.await_waits(3);
  {
    std::lock_guard lock(mu);
    flag = true;
  }
  cv.notify_all();
  notified.join();
  // A deadline already reached returns at once.
  std::unique_lock lock(mu);
  clock.wait_until(cv, lock, clock.now());
  EXPECT_EQ(clock.waits(), 4u);
}

TEST(ManualClockWait, SelectTimesOutOnTheManualClock) {
  ManualClock clock;
  auto [atx, arx] = channel_unbounded<int>();
  auto [btx, brx] = channel_unbounded<int>();
  SelectResult<int, int> got;
  // Named captures: clang cannot capture structured bindings implicitly.
  std::thread t([&, &arx = arx, &brx = brx] { got = select_recv(arx, brx, clock, clock.now() + 50ms); });
  clock.await_waits(1);
  clock.advance(50ms);
  t.join();
  EXPECT_EQ(got.which, Selected::Timeout);

  // A value ends the wait although the clock never moves.
  std::thread u([&, &arx = arx, &brx = brx] { got = select_recv(arx, brx, clock, clock.now() + 1h); });
  clock.await_waits(2);
  ASSERT_TRUE(btx.send(7));
  u.join();
  ASSERT_EQ(got.which, Selected::Second);
  EXPECT_EQ(*got.second, 7);
}

TEST(SystemClockWait, SelectWithTheRealClockTimesOut) {
  auto [atx, arx] = channel_unbounded<int>();
  auto [btx, brx] = channel_unbounded<int>();
  const auto got = select_recv(arx, brx, system_clock(), system_clock().now() + 1ms);
  EXPECT_EQ(got.which, Selected::Timeout);
}

}  // namespace
}  // namespace plimo::base

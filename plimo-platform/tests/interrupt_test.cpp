/*
 * Sends this process real signals, then raises an interrupt by call, and checks that one
 * registered callback runs once for each, on the thread named "plimo-signal". The steps share one
 * running count, so their order matters: it must read 1, 2 and then 3.
 */
#include "plimo/platform/interrupt.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "plimo/base/thread.hpp"
#include "plimo/testsupport/child.hpp"

using namespace plimo::platform;
using namespace std::chrono_literals;

TEST(ConsoleInterrupt, CallbackRunsOnTheWatchingThread) {
  // The callback stays registered for the rest of the process, so it owns what it touches.
  struct Seen {
    std::atomic<int> calls{0};
    std::mutex mu;
    std::string thread_name;
  };
  auto seen = std::make_shared<Seen>();
  std::atomic<int>& calls = seen->calls;
  ASSERT_TRUE(install_console_interrupt([seen] {
    std::lock_guard lock(seen->mu);
    seen->thread_name = std::string(plimo::base::current_thread_name());
    // Counted after the name is stored and still under the lock, so a test that sees the count and
    // then takes the lock reads a finished name.
    seen->calls.fetch_add(1);
  }));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_TRUE(plimo::testsupport::wait_until([&] { return calls.load() > 0; }, 60s));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(console_interrupted());
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->thread_name, "plimo-signal");
  }
  // SIGTERM goes the same way.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(plimo::testsupport::wait_until([&] { return calls.load() > 1; }, 60s));
  EXPECT_EQ(calls.load(), 2);
  raise_console_interrupt();
  EXPECT_TRUE(plimo::testsupport::wait_until([&] { return calls.load() > 2; }, 60s));
  EXPECT_EQ(calls.load(), 3);
}

#include "plimo/platform/interrupt.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "plimo/base/thread.hpp"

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
    seen->calls.fetch_add(1);
  }));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  for (int i = 0; i < 500 && calls.load() == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(console_interrupted());
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->thread_name, "plimo-signal");
  }
  // SIGTERM goes the same way.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  for (int i = 0; i < 500 && calls.load() < 2; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(calls.load(), 2);
  raise_console_interrupt();
  for (int i = 0; i < 500 && calls.load() < 3; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(calls.load(), 3);
}

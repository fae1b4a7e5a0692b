// Thread priorities: the nice value each thread runs at, read from the kernel's own view of the
// thread rather than through the functions under test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "plimo/base/thread.hpp"
#include "plimo/testsupport/thread_nice.hpp"

namespace plimo::base {
namespace {

int my_nice() { return testsupport::kernel_thread_nice(::gettid()).value_or(-100); }

class ThreadPriorities : public ::testing::Test {
 protected:
  void SetUp() override {
    normal_ = my_nice();
    ASSERT_NE(normal_, -100);
    if (normal_ >= 19) GTEST_SKIP() << "the process already runs at the highest nice value";
    background_ = std::min(19, normal_ + kBackgroundNiceStep);
  }

  // Runs `fn` on a plain thread that has lowered itself.
  static void on_lowered_thread(const std::function<void()>& fn) {
    std::thread t([&] {
      ASSERT_TRUE(lower_current_thread_priority());
      fn();
    });
    t.join();
  }

  testsupport::RealBackgroundStep real_step_;
  int normal_ = 0;
  int background_ = 0;
};

TEST_F(ThreadPriorities, LoweringChangesOnlyTheCallingThread) {
  int seen = 0;
  bool lowered = false;
  on_lowered_thread([&] {
    seen = my_nice();
    lowered = current_thread_lowered();
    // A second call keeps the value where it is.
    ASSERT_TRUE(lower_current_thread_priority());
    EXPECT_EQ(my_nice(), background_);
  });
  EXPECT_EQ(seen, background_);
  EXPECT_TRUE(lowered);
  EXPECT_EQ(my_nice(), normal_);
  EXPECT_EQ(current_thread_nice(), normal_);
  EXPECT_FALSE(current_thread_lowered());
}

// Which nice value a thread gets by how it is started and by whom.
TEST_F(ThreadPriorities, NamedThreadsRunAtTheirOwnPriorityWhoeverStartsThem) {
  struct Case {
    const char* what;
    bool from_lowered;
    ThreadPriority priority;
    bool expect_lowered;
  };
  const Case cases[] = {
      {"normal from normal", false, ThreadPriority::Normal, false},
      {"background from normal", false, ThreadPriority::Background, true},
      {"normal from lowered", true, ThreadPriority::Normal, false},
      {"background from lowered", true, ThreadPriority::Background, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<int> inside;
    std::optional<int> outside;
    auto start = [&] {
      std::mutex mu;
      std::condition_variable cv;
      pid_t tid = 0;
      bool release = false;
      auto t = NamedThread::spawn(
          "plimo-prio-test",
          [&] {
            std::unique_lock lock(mu);
            tid = ::gettid();
            inside = current_thread_nice();
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
          },
          0, c.priority);
      ASSERT_TRUE(t);
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return tid != 0; });
        // Read from another thread while the thread is still alive.
        outside = testsupport::kernel_thread_nice(tid);
        release = true;
      }
      cv.notify_all();
      t->join();
    };
    if (c.from_lowered) {
      on_lowered_thread(start);
    } else {
      start();
    }
    const int want = c.expect_lowered ? background_ : normal_;
    EXPECT_EQ(outside, want);
    EXPECT_EQ(inside, want);
  }
  EXPECT_EQ(my_nice(), normal_);
}

TEST_F(ThreadPriorities, PlainThreadsOfALoweredThreadInheritItsValue) {
  int child = 0;
  on_lowered_thread([&] {
    std::thread t([&] { child = my_nice(); });
    t.join();
  });
  EXPECT_EQ(child, background_);
}

// The test runs set the step through the environment; without it the step is the real one.
TEST(BackgroundStep, TheEnvironmentSetsIt) {
  const char* text = std::getenv("PLIMO_BACKGROUND_NICE_STEP");
  EXPECT_EQ(background_nice_step(), text != nullptr ? std::atoi(text) : kBackgroundNiceStep);
}

}  // namespace
}  // namespace plimo::base

#pragma once
// This process's threads as the kernel sees them (/proc/self/task): their names and nice values,
// an outside view of what a thread's priority really is.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/thread.hpp"

namespace plimo::testsupport {

// Background threads take their real step while this lives: the test runs may set it to 0.
class RealBackgroundStep {
 public:
  RealBackgroundStep() : before_(base::background_nice_step()) {
    base::set_background_nice_step(base::kBackgroundNiceStep);
  }
  ~RealBackgroundStep() { base::set_background_nice_step(before_); }
  RealBackgroundStep(const RealBackgroundStep&) = delete;
  RealBackgroundStep& operator=(const RealBackgroundStep&) = delete;

 private:
  int before_;
};

struct KernelThread {
  pid_t tid = 0;
  std::string name;  // the first 15 bytes the operating system keeps
  int nice = 0;
};

// The nice value of one thread of this process; none when it has ended.
std::optional<int> kernel_thread_nice(pid_t tid);
// The nice value of the calling thread.
int kernel_nice_here();
// Every thread of this process.
std::vector<KernelThread> kernel_threads();
// The threads named `name` but for those in `except`, once at least one is there (or none after
// `limit`).
std::vector<KernelThread> kernel_threads_named(std::string_view name, const std::vector<pid_t>& except = {},
                                               std::chrono::milliseconds limit = std::chrono::seconds(20));
// The ids of every thread of this process now.
std::vector<pid_t> kernel_thread_ids();

}  // namespace plimo::testsupport

#pragma once
// Named threads: the full name shows in logs, the operating system gets its first 15 bytes.
// The body runs inside a catch-all, so an exception is logged and never ends the process.
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "plimo/base/result.hpp"

namespace plimo::base {

// The name given to the running thread by NamedThread, or "" for threads it did not start.
std::string_view current_thread_name();
// Names the calling thread (e.g. the main thread) for logs and the operating system.
void set_current_thread_name(std::string_view name);
// The first 15 bytes of `name`, cut back to a whole UTF-8 character.
std::string os_thread_name(std::string_view name);

class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&&) noexcept;
  NamedThread& operator=(NamedThread&&) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  // Joins a thread that is still joinable.
  ~NamedThread();

  // stack_size 0 keeps the system default. Fails with the system's error text.
  static Result<NamedThread, std::string> spawn(std::string name, std::function<void()> body,
                                                std::size_t stack_size = 0);

  bool joinable() const;
  // True once the body has returned (the thread may still need joining); lets an owner reap
  // finished threads without waiting on the others.
  bool finished() const { return done_ && done_->load(std::memory_order_acquire); }
  void join();
  const std::string& name() const { return name_; }

 private:
  pthread_t handle_{};
  bool joinable_ = false;
  std::string name_;
  std::shared_ptr<std::atomic<bool>> done_;
};

}  // namespace plimo::base

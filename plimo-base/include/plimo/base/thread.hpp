#pragma once
// Named threads: the full name shows in logs, the operating system gets its first 15 bytes.
// The body runs inside a catch-all, so an exception is logged and never ends the process.
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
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

// How the scheduler weighs a thread against the others. The live path (engine, sources,
// recording, playback) keeps Normal; work that may wait (the local API, event streams, exports,
// self-test, captures, update checks) runs at Background, so a busy machine serves the live path
// first.
enum class ThreadPriority : std::uint8_t { Normal, Background };

// A Background thread's nice value is the process's normal one plus this step (at most 19).
inline constexpr int kBackgroundNiceStep = 10;

// The step in use: kBackgroundNiceStep, or PLIMO_BACKGROUND_NICE_STEP (0 to 19) when the
// environment sets it, read once. The test runs set 0: beside other programs' busy processes a
// lowered thread gets a tenth of a core, and those tests check what the threads do, not how the
// scheduler weighs them. The tests of the weighing set the step themselves.
int background_nice_step();
void set_background_nice_step(int step);

// The nice value of the calling thread (each thread has its own).
int current_thread_nice();
// Puts the calling thread at Background by raising its nice value: no privilege is needed, and
// the thread cannot undo it. Threads it starts inherit the raised value, except NamedThreads
// spawned at Normal, which are started from a thread at the normal value. Fails with the
// system's error text.
Status<std::string> lower_current_thread_priority();
// The calling thread runs at a raised nice value, set by lower_current_thread_priority or
// inherited from the thread that started it.
bool current_thread_lowered();

class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&&) noexcept;
  NamedThread& operator=(NamedThread&&) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  // Joins a thread that is still joinable.
  ~NamedThread();

  // stack_size 0 keeps the system default. A Normal thread runs at the normal priority also when
  // the caller is lowered; a Background one lowers itself before its body runs. Fails with the
  // system's error text.
  static Result<NamedThread, std::string> spawn(std::string name, std::function<void()> body,
                                                std::size_t stack_size = 0,
                                                ThreadPriority priority = ThreadPriority::Normal);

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

/*
 * Turns SIGINT and SIGTERM into a flag that can be polled and into callbacks on an ordinary
 * thread. A signal handler may do very little, so it sets the flag and writes one byte to a pipe.
 * The watching thread blocks on the other end and runs the callbacks, where locks and allocation
 * are allowed. Setup runs once, at the first install call.
 */
#include "plimo/platform/interrupt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <vector>

#include "plimo/base/log.hpp"
#include "plimo/base/thread.hpp"

namespace plimo::platform {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;
// Write end of the wake-up pipe; -1 until the watching thread runs. Read by the handler.
std::atomic<int> g_wake_fd{-1};
// An atomic built on a lock could deadlock when the handler interrupts the thread that holds it.
static_assert(std::atomic<int>::is_always_lock_free);

struct Watcher {
  std::mutex mu;
  std::vector<std::shared_ptr<std::function<void()>>> callbacks;
  bool handlers_ok = false;
  bool thread_ok = false;
  base::NamedThread* thread = nullptr;  // never joined: it waits for signals until the process ends
};

// Lives until the process ends: the thread may still run while static objects are destroyed.
Watcher& watcher() {
  static Watcher* w = new Watcher;
  return *w;
}

extern "C" void on_signal(int) {
  // The interrupted code may be about to look at errno, which the write below can overwrite.
  const int saved = errno;
  g_interrupted = 1;
  const int fd = g_wake_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char b = 1;
    // A full pipe already holds a pending wake-up.
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

void run_callbacks() {
  // Copied under the lock but run outside it, so a callback can register another one without
  // deadlock.
  std::vector<std::shared_ptr<std::function<void()>>> list;
  {
    std::lock_guard lock(watcher().mu);
    list = watcher().callbacks;
  }
  for (auto& cb : list) {
    try {
      (*cb)();
    } catch (const std::exception& e) {
      base::log_error("plimo_platform::interrupt", "interrupt callback failed", {{"error", e.what()}});
    } catch (...) {
      base::log_error("plimo_platform::interrupt", "interrupt callback failed", {{"error", "unknown"}});
    }
  }
}

void watch(int read_fd) {
  char buf[64];
  for (;;) {
    ssize_t n = ::read(read_fd, buf, sizeof buf);
    if (n > 0) {
      // One byte stands for one signal, so a read that returns 3 runs the whole list three times.
      for (ssize_t i = 0; i < n; ++i) run_callbacks();
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

void start_once() {
  Watcher& w = watcher();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    auto thread = base::NamedThread::spawn("plimo-signal", [fd = fds[0]] { watch(fd); });
    if (thread) {
      w.thread = new base::NamedThread(std::move(*thread));
      // Published only once the thread exists, so the handler does not write to a pipe that has no
      // reader.
      g_wake_fd.store(fds[1]);
      w.thread_ok = true;
    } else {
      ::close(fds[0]);
      ::close(fds[1]);
    }
  }
  // The handlers go in even if the pipe or the thread failed; console_interrupted then still sees
  // the flag.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  bool ok = ::sigaction(SIGINT, &sa, nullptr) == 0;
  ok = ::sigaction(SIGTERM, &sa, nullptr) == 0 && ok;
  w.handlers_ok = ok;
}

}  // namespace

bool install_console_interrupt() {
  static std::once_flag once;
  std::call_once(once, start_once);
  return watcher().handlers_ok && watcher().thread_ok;
}

bool install_console_interrupt(std::function<void()> on_interrupt) {
  {
    // Stored before setup, so a signal that arrives right after the handlers go in finds this
    // callback.
    std::lock_guard lock(watcher().mu);
    watcher().callbacks.push_back(std::make_shared<std::function<void()>>(std::move(on_interrupt)));
  }
  return install_console_interrupt();
}

bool console_interrupted() { return g_interrupted != 0; }

// Takes the same path as a real signal. Before any install the wake descriptor is -1, so only the
// flag is set.
void raise_console_interrupt() { on_signal(SIGINT); }

}  // namespace plimo::platform

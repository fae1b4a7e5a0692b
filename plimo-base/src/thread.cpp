/*
 * Starts named threads, runs them at normal or background priority, and joins them when their
 * handle goes. The creator passes a Start record to the new thread, which sets its priority, takes
 * its name, runs the body and finally sets the shared done flag. Before a thread first lowers its
 * priority, a helper thread is started that stays at the normal nice value. Lowered threads later
 * send their requests for normal threads through it, waiting on a shared queue until the thread is
 * made.
 */
#include "plimo/base/thread.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "plimo/base/log.hpp"
#include "plimo/base/sys_error.hpp"

namespace plimo::base {
namespace {

thread_local std::string t_name;

constexpr int kMaxNice = 19;

// Accepts a whole decimal number from 0 to 19. Values such as "20", "-1" or "5x" fall back to the
// built-in step, the last because end does not reach the terminator.
int step_from_environment() {
  const char* text = std::getenv("PLIMO_BACKGROUND_NICE_STEP");
  if (text == nullptr || *text == '\0') return kBackgroundNiceStep;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  return *end == '\0' && v >= 0 && v <= kMaxNice ? static_cast<int>(v) : kBackgroundNiceStep;
}

// The environment is read once, on first use; later changes go through set_background_nice_step.
std::atomic<int>& step_in_use() {
  static std::atomic<int> step{step_from_environment()};
  return step;
}

// Everything the new thread needs. It crosses pthread_create as a raw pointer, and thread_main
// takes ownership.
struct Start {
  std::string name;
  std::function<void()> body;
  std::shared_ptr<std::atomic<bool>> done;
  ThreadPriority priority = ThreadPriority::Normal;
};

// A thread inherits its creator's nice value and may never lower its own again, so a lowered
// thread cannot start a Normal one itself: this thread, kept at the normal value, starts them.
// Made by the first thread that lowers itself, before it does; it lives as long as the process.
class Spawner {
 public:
  explicit Spawner(int normal) : normal_nice(normal) {}

  const int normal_nice;

  // The request lives on this stack frame and the queue holds only its address. Waiting for done
  // is what keeps that address, and the caller's attr and out pointers, valid while the spawner
  // uses them.
  int create(pthread_t* out, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
    Request r{out, attr, fn, arg};
    std::unique_lock lock(mu_);
    queue_.push_back(&r);
    // One condition variable serves the ready, queue and done conditions, so notify_one could wake
    // a waiter that cannot proceed.
    cv_.notify_all();
    cv_.wait(lock, [&] { return r.done; });
    return r.rc;
  }

  void await_ready() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_; });
  }

  // Holds the mutex except while waiting, so rc and done are written under the same lock that
  // create reads them with.
  void run() {
    std::unique_lock lock(mu_);
    ready_ = true;
    cv_.notify_all();
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Request* r = queue_.front();
      queue_.pop_front();
      r->rc = pthread_create(r->out, r->attr, r->fn, r->arg);
      r->done = true;
      cv_.notify_all();
    }
  }

 private:
  struct Request {
    pthread_t* out;
    const pthread_attr_t* attr;
    void* (*fn)(void*);
    void* arg;
    int rc = 0;
    bool done = false;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request*> queue_;
  bool ready_ = false;
};

// Stays null until some thread first asks to be lowered. The release store pairs with the acquire
// loads, so whoever sees the pointer sees a finished Spawner.
std::atomic<Spawner*> g_spawner{nullptr};
std::mutex g_spawner_mu;

void* spawner_main(void* arg) {
  set_current_thread_name("plimo-spawner");
  static_cast<Spawner*>(arg)->run();
  return nullptr;
}

// The spawner, started on the first call; none when its thread could not be started.
Spawner* spawner() {
  if (Spawner* s = g_spawner.load(std::memory_order_acquire)) return s;
  std::lock_guard lock(g_spawner_mu);
  // Checked again under the mutex, as another thread may have made it between the first look and
  // the lock.
  if (Spawner* s = g_spawner.load(std::memory_order_acquire)) return s;
  // Never freed: the thread waits on it until the process ends.
  auto made = std::make_unique<Spawner>(current_thread_nice());
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return nullptr;
  // Nobody joins the spawner, so it is detached.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t handle;
  const int rc = pthread_create(&handle, &attr, spawner_main, made.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return nullptr;
  // Until it has named itself the thread shows its creator's name.
  made->await_ready();
  Spawner* s = made.release();
  // Published only after the thread is running and ready. On the failure paths above, the
  // unique_ptr frees the object and a later call tries again.
  g_spawner.store(s, std::memory_order_release);
  return s;
}

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // Lowered before it takes its name: whoever finds the thread by its name sees its priority.
  std::optional<std::string> not_lowered;
  if (start->priority == ThreadPriority::Background) {
    if (auto lowered = lower_current_thread_priority(); !lowered) not_lowered = lowered.error();
  }
  set_current_thread_name(start->name);
  // Logged after the name is set, so the record carries this thread's name.
  if (not_lowered) {
    log_warn("plimo_base::thread", "thread runs at the normal priority",
             {{"thread", start->name}, {"error", *not_lowered}});
  }
  // An exception that left the thread's entry function would end the process, so both kinds are
  // caught and logged here.
  try {
    start->body();
  } catch (const std::exception& e) {
    log_error("plimo_base::thread", "thread ended by an exception", {{"thread", start->name}, {"error", e.what()}});
  } catch (...) {
    log_error("plimo_base::thread", "thread ended by an exception", {{"thread", start->name}, {"error", "unknown"}});
  }
  // Set after the body and any error log, so whoever sees the flag with an acquire load also sees
  // their effects.
  start->done->store(true, std::memory_order_release);
  return nullptr;
}

}  // namespace

std::string_view current_thread_name() { return t_name; }

int background_nice_step() { return step_in_use().load(std::memory_order_relaxed); }

void set_background_nice_step(int step) {
  step_in_use().store(std::clamp(step, 0, kMaxNice), std::memory_order_relaxed);
}

// A nice value of -1 is a valid result of getpriority, so only errno tells it from a failure.
// Linux applies the call to the single thread whose id is given. A failure reads as 0.
int current_thread_nice() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return errno == 0 ? nice : 0;
}

// The spawner must exist before the nice value rises, since it inherits its creator's. With a
// normal value of 0 and a step of 5 the target is 5, and the sum is capped at 19. A thread already
// at or above the target is left alone, so calling twice does not lower it twice.
Status<std::string> lower_current_thread_priority() {
  Spawner* s = spawner();
  if (!s) return unexpected(std::string("the thread that starts normal threads could not be started"));
  const int target = std::min(kMaxNice, s->normal_nice + background_nice_step());
  if (current_thread_nice() >= target) return Ok{};
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), target) != 0) {
    return unexpected(last_sys_error().message);
  }
  return Ok{};
}

bool current_thread_lowered() {
  const Spawner* s = g_spawner.load(std::memory_order_acquire);
  return s && current_thread_nice() > s->normal_nice;
}

std::string os_thread_name(std::string_view name) {
  if (name.size() <= 15) return std::string(name);
  // name[n] is the first byte that would be cut off. If it is a continuation byte, the cut falls
  // inside a character and moves back to that character's lead byte.
  std::size_t n = 15;
  // Do not cut a UTF-8 sequence in half: back up over continuation bytes.
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

// The full name stays in the thread-local string, and the system gets the form shortened to its
// 15-byte limit.
void set_current_thread_name(std::string_view name) {
  t_name.assign(name);
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

NamedThread::NamedThread(NamedThread&& other) noexcept
    : handle_(other.handle_), joinable_(other.joinable_), name_(std::move(other.name_)), done_(std::move(other.done_)) {
  other.joinable_ = false;
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // The old thread is joined before its handle is overwritten, so assigning to a handle in use
    // blocks until that thread ends.
    if (joinable()) join();
    handle_ = other.handle_;
    joinable_ = other.joinable_;
    name_ = std::move(other.name_);
    done_ = std::move(other.done_);
    other.joinable_ = false;
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (joinable()) join();
}

// Blocks only for the creation itself. Errors come back as strerror text, and the attributes are
// destroyed on every path after their setup.
Result<NamedThread, std::string> NamedThread::spawn(std::string name, std::function<void()> body,
                                                    std::size_t stack_size, ThreadPriority priority) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return unexpected(std::string(std::strerror(rc)));
  if (stack_size > 0) {
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
      pthread_attr_destroy(&attr);
      return unexpected(std::string(std::strerror(rc)));
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto start = std::make_unique<Start>(Start{name, std::move(body), done, priority});
  NamedThread t;
  t.done_ = std::move(done);
  t.name_ = std::move(name);
  // Only a Normal thread requested from a lowered one takes the detour; any other request creates
  // the thread directly.
  Spawner* via = priority == ThreadPriority::Normal ? g_spawner.load(std::memory_order_acquire) : nullptr;
  if (via && current_thread_nice() <= via->normal_nice) via = nullptr;
  int rc = via ? via->create(&t.handle_, &attr, thread_main, start.get())
               : pthread_create(&t.handle_, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return unexpected(std::string(std::strerror(rc)));
  // The new thread owns the record now. On the error path above, start still owns it and frees it.
  start.release();
  t.joinable_ = true;
  return t;
}

bool NamedThread::joinable() const { return joinable_; }

void NamedThread::join() {
  if (!joinable()) return;
  pthread_join(handle_, nullptr);
  joinable_ = false;
}

}  // namespace plimo::base

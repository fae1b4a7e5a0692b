#include "plimo/base/thread.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <memory>

#include "plimo/base/log.hpp"

namespace plimo::base {
namespace {

thread_local std::string t_name;

struct Start {
  std::string name;
  std::function<void()> body;
  std::shared_ptr<std::atomic<bool>> done;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  set_current_thread_name(start->name);
  try {
    start->body();
  } catch (const std::exception& e) {
    log_error("plimo_base::thread", "thread ended by an exception", {{"thread", start->name}, {"error", e.what()}});
  } catch (...) {
    log_error("plimo_base::thread", "thread ended by an exception", {{"thread", start->name}, {"error", "unknown"}});
  }
  start->done->store(true, std::memory_order_release);
  return nullptr;
}

}  // namespace

std::string_view current_thread_name() { return t_name; }

std::string os_thread_name(std::string_view name) {
  if (name.size() <= 15) return std::string(name);
  std::size_t n = 15;
  // Do not cut a UTF-8 sequence in half: back up over continuation bytes.
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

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

Result<NamedThread, std::string> NamedThread::spawn(std::string name, std::function<void()> body,
                                                    std::size_t stack_size) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return unexpected(std::string(std::strerror(rc)));
  if (stack_size > 0) {
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
      pthread_attr_destroy(&attr);
      return unexpected(std::string(std::strerror(rc)));
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto start = std::make_unique<Start>(Start{name, std::move(body), done});
  NamedThread t;
  t.done_ = std::move(done);
  t.name_ = std::move(name);
  int rc = pthread_create(&t.handle_, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return unexpected(std::string(std::strerror(rc)));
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

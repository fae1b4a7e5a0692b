#pragma once
// Shared by the source tests: loopback-only sockets, OSC datagrams built with liblo (an OSC
// implementation we did not write), child processes for oscsend, and a reader of the events a
// source sends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lo/lo.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "plimo/base/log.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/sources/events.hpp"
#include "plimo/testsupport/collect.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/thread_nice.hpp"

extern char** environ;

namespace plimo::sources::test {

using namespace std::chrono_literals;

// Every socket of these tests stays on 127.0.0.1.
class LoopbackOnlyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { setenv("PLIMO_LOOPBACK_ONLY", "1", 1); }
};

using testsupport::free_port;

// Collects what a sink is given.
using CollectSink = testsupport::CollectEvents<EventSink, SourceEvent>;

// Reads a source's channel until a wanted event arrives, keeping everything read.
struct EventLog {
  EventReceiver& rx;
  std::vector<SourceEvent> seen;

  // The index in `seen` of the first event from `from` on that satisfies `pred`, reading more
  // as needed; -1 when none came within `patience`.
  long wait(const std::function<bool(const SourceEvent&)>& pred, std::size_t from = 0,
            std::chrono::milliseconds patience = 30000ms) {
    for (std::size_t i = from; i < seen.size(); ++i) {
      if (pred(seen[i])) return static_cast<long>(i);
    }
    const auto end = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < end) {
      auto e = rx.recv_timeout(20ms);
      if (!e) {
        if (e.error() == base::RecvError::Disconnected) break;
        continue;
      }
      keep(std::move(*e));
      if (pred(seen.back())) return static_cast<long>(seen.size() - 1);
    }
    return -1;
  }
  // Reads whatever arrives within `quiet`.
  void drain(std::chrono::milliseconds quiet = 50ms) {
    while (auto e = rx.recv_timeout(quiet)) keep(std::move(*e));
  }
  // Kept events give their place in the source's share back, as the engine's consumed ones do.
  void keep(SourceEvent&& e) {
    source_event_release(e);
    seen.push_back(std::move(e));
  }
  std::vector<const ev::Status*> statuses() const {
    std::vector<const ev::Status*> out;
    for (const auto& e : seen) {
      if (const auto* s = std::get_if<ev::Status>(&e)) out.push_back(s);
    }
    return out;
  }
};

inline bool is_status(const SourceEvent& e, SourceStateKind kind) {
  const auto* s = std::get_if<ev::Status>(&e);
  return s != nullptr && s->state.kind == kind;
}

// Keeps the log records of one target while alive.
class LogCapture {
 public:
  struct Line {
    base::LogLevel level;
    std::string message;
    std::string source;  // the field "source", when given
  };
  explicit LogCapture(std::string target) : target_(std::move(target)) {
    id_ = base::add_log_sink([this](const base::LogRecord& r) {
      if (r.target != target_) return;
      std::string source;
      for (const auto& f : r.fields) {
        if (f.key == "source") source = f.value;
      }
      std::lock_guard lock(mu_);
      lines_.push_back({r.level, std::string(r.message), source});
    });
  }
  ~LogCapture() { base::remove_log_sink(id_); }
  std::vector<Line> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.message);
    return out;
  }

 private:
  std::string target_;
  base::LogSinkId id_;
  std::mutex mu_;
  std::vector<Line> lines_;
};

// ---- liblo --------------------------------------------------------------------------------------

// One serialised message or bundle, freed with the object.
struct LoBytes {
  osc::Bytes bytes;
  static LoBytes message(const char* path, lo_message m) {
    LoBytes out;
    std::size_t size = 0;
    void* data = lo_message_serialise(m, path, nullptr, &size);
    out.bytes.assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
    std::free(data);
    lo_message_free(m);
    return out;
  }
  static LoBytes bundle(lo_bundle b) {
    LoBytes out;
    std::size_t size = 0;
    void* data = lo_bundle_serialise(b, nullptr, &size);
    out.bytes.assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
    std::free(data);
    lo_bundle_free_recursive(b);
    return out;
  }
};

inline lo_message lo_pose(const char* name, std::initializer_list<float> values) {
  lo_message m = lo_message_new();
  lo_message_add_string(m, name);
  for (float v : values) lo_message_add_float(m, v);
  return m;
}

// ---- Threads -----------------------------------------------------------------------------------

// Threads of this process whose system name (at most 15 bytes) is `comm`.
inline std::size_t threads_named(const std::string& comm) {
  const auto threads = testsupport::kernel_threads();
  return static_cast<std::size_t>(std::count_if(threads.begin(), threads.end(),
                                                [&](const testsupport::KernelThread& t) { return t.name == comm; }));
}

// Waits until at most `count` such threads are left; false after `patience`.
inline bool wait_threads_named(const std::string& comm, std::size_t count,
                               std::chrono::milliseconds patience = 30000ms) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (threads_named(comm) > count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---- Child processes ---------------------------------------------------------------------------

inline bool have_program(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Starts a program with its standard output in the file `out` (made or emptied); its pid, or -1.
inline pid_t spawn_with_output(const std::vector<std::string>& argv, const std::filesystem::path& out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Ends a child started so, and waits for it.
inline void stop_child(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// How often `what` occurs in `text`.
inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs a program to its end, output discarded; its exit code, or -1.
inline int run_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace plimo::sources::test

/*
 * Reads the names and nice values of this process's threads from /proc/self/task, so that tests
 * see what the kernel holds. A stable list of thread ids is taken first, then each thread's files
 * are read, and threads that end in between drop out.
 */
#include "plimo/testsupport/thread_nice.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace plimo::testsupport {

namespace {

std::string task_file(pid_t tid, const char* name) { return "/proc/self/task/" + std::to_string(tid) + "/" + name; }

std::vector<pid_t> listed_thread_ids() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    try {
      out.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    } catch (...) {
    }
  }
  // Sorted so that two listings of the same threads compare equal whatever order the directory
  // gave.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::optional<int> kernel_thread_nice(pid_t tid) {
  std::ifstream in(task_file(tid, "stat"));
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name (field 2) may hold blanks: count the fields after its parenthesis.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // The first field after the parenthesis is number 3, the state; the loop ends with field 19, the
  // nice value, left in the string.
  for (int i = 3; i <= 19; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  return std::stoi(field);
}

int kernel_nice_here() { return kernel_thread_nice(::gettid()).value_or(0); }

std::vector<KernelThread> kernel_threads() {
  // The kernel's listing can skip a live thread when another one ends while it is read: the
  // listing is taken again until two in a row agree.
  std::vector<pid_t> tids = listed_thread_ids();
  // The limit ends the loop even if threads keep coming and going.
  for (int tries = 0; tries < 1000; ++tries) {
    std::vector<pid_t> again = listed_thread_ids();
    if (again == tids) break;
    tids = std::move(again);
  }
  std::vector<KernelThread> out;
  for (pid_t tid : tids) {
    KernelThread t;
    t.tid = tid;
    std::ifstream comm(task_file(t.tid, "comm"));
    // The thread has ended since the listing, so it is left out.
    if (!std::getline(comm, t.name)) continue;
    auto nice = kernel_thread_nice(t.tid);
    if (!nice) continue;
    t.nice = *nice;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<pid_t> kernel_thread_ids() {
  std::vector<pid_t> out;
  for (const KernelThread& t : kernel_threads()) out.push_back(t.tid);
  return out;
}

// Polls every 10 ms until a match appears or the limit passes, and looks at least once even with a
// zero limit. The name must be as the kernel stores it, cut to 15 characters.
std::vector<KernelThread> kernel_threads_named(std::string_view name, const std::vector<pid_t>& except,
                                               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<KernelThread> out;
    for (KernelThread& t : kernel_threads()) {
      if (t.name == name && std::find(except.begin(), except.end(), t.tid) == except.end()) {
        out.push_back(std::move(t));
      }
    }
    if (!out.empty() || std::chrono::steady_clock::now() >= deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace plimo::testsupport

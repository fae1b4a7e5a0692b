#pragma once
// Child processes for tests: outside tools and peers started with an environment of their own,
// their output in files, ended (and reaped) when the handle goes and killed by the system when
// the test program dies first.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace plimo::testsupport {

struct ChildOptions {
  // Changes to the test program's environment: a value sets the variable, none removes it.
  std::map<std::string, std::optional<std::string>> env;
  std::filesystem::path out = "/dev/null";  // standard output, created or truncated
  std::filesystem::path err = "/dev/null";  // standard error
  std::optional<std::string> input;         // standard input (closed after it); /dev/null when none
  int death_signal = 9;                     // what the child gets when the test program ends
};

class ChildProcess {
 public:
  // argv[0] is looked up in PATH when it holds no "/".
  ChildProcess(std::vector<std::string> argv, ChildOptions options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit status (128 + signal number for a killed child), or none while it still runs after
  // the wait.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  bool running();
  // Sends the signal, waits up to five seconds and kills it for good after that.
  void stop(int sig);
  // Asks the child itself to end with `sig` (SIGINT: Ctrl+C), again every five seconds while it
  // runs: ThreadSanitizer drops a signal that the kernel hands to one of the child's threads as
  // that thread ends. The exit status, or none when it still runs after `limit`.
  std::optional<int> end_with(int sig, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The program's path: name itself when it holds a "/", else the first match in PATH.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Runs a program to its end (at most `timeout`); gives its exit status and standard output.
struct RunResult {
  int status = -1;  // -1: did not start or did not end in time
  std::string out;
  std::string err;
};
RunResult run_program(std::vector<std::string> argv, const std::filesystem::path& scratch_dir,
                      std::map<std::string, std::optional<std::string>> env = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Polls the condition every 20 ms until it holds or the deadline passes; gives its last value.
template <class Cond>
bool wait_until(Cond&& cond, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace plimo::testsupport

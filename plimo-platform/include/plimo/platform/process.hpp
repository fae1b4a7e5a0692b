#pragma once
// Child processes of the program with their three standard streams piped: start with an
// explicit environment, write to the child's input without SIGPIPE, read its output with a way
// to be woken, end it, wait for it and learn how it ended.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/platform/files.hpp"

namespace plimo::platform {

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class Process {
 public:
  Process() = default;
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A child not yet waited for is killed and waited for.
  ~Process();

  // Starts `program` (a path, not looked up in PATH) with `args` after its name and exactly the
  // environment `env` ("NAME=value" entries). Standard input, output and error are new pipes
  // whose parent ends this object holds; the child gets no other descriptor of ours and a
  // process group of its own (a Ctrl+C at the terminal is for the program, not for it). Fails
  // with the system's error, also when the program cannot be executed.
  static base::Result<Process, std::error_code> spawn(const std::filesystem::path& program,
                                                      std::span<const std::string> args,
                                                      std::span<const std::string> env);

  pid_t pid() const { return pid_; }
  // The parent ends of the pipes; move them out to hand them to other threads.
  UniqueFd& input() { return in_; }
  UniqueFd& output() { return out_; }
  UniqueFd& error() { return err_; }

  // SIGKILL, unless the child has already been waited for.
  std::error_code kill();
  // Waits for the child to end (at once when it already has).
  base::Result<ExitStatus, std::error_code> wait();
  // How the child ended, or none while it still runs.
  std::optional<ExitStatus> try_wait();

 private:
  void reset() noexcept;

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  UniqueFd in_, out_, err_;
};

// This process's environment, "NAME=value" entries.
std::vector<std::string> current_environment();

// Writes all of `data` to a pipe or file, repeating short and interrupted writes. A pipe whose
// reader is gone gives errc::broken_pipe; the calling thread gets no SIGPIPE.
std::error_code write_all(int fd, std::string_view data);

// A flag other threads can wait on with read_or_wake (an eventfd).
class WakeFd {
 public:
  WakeFd();
  bool valid() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  void wake();

 private:
  UniqueFd fd_;
};

// Reads what is there from `fd` (waiting for it), unless `wake` has been woken and nothing is
// waiting to be read. The byte count (0 at the end of the stream), errc::operation_canceled when
// woken, or the read error. Interrupted calls are repeated.
base::Result<std::size_t, std::error_code> read_or_wake(int fd, std::span<char> buffer, const WakeFd& wake);

}  // namespace plimo::platform

/*
 * Starts programs as child processes and collects their exit status and output. The constructor
 * finds the program, merges the environment, opens the output files and forks; wait_for reaps the
 * child and stores its status, and the other methods build on that. A stored status ends all
 * signalling, because the pid of a reaped child may be given to another process. run_program takes
 * one child from its start to the reading of its output files.
 */
#include "plimo/testsupport/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace plimo::testsupport {
namespace fs = std::filesystem;

std::optional<fs::path> find_program(std::string_view name) {
  // A name with a slash is taken as a path without a check, so a wrong one shows only when execve
  // fails and the child exits with 127.
  if (name.find('/') != std::string_view::npos) return fs::path(name);
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Empty entries, which a shell reads as the current folder, are skipped: "/a::/b" searches /a
    // and /b.
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Each early return leaves pid_ without a child, which the other methods accept: wait_for gives -1
// and stop does nothing.
ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions options) {
  if (argv.empty()) return;
  auto program = find_program(argv[0]);
  if (!program) return;
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : options.env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  // Everything the child needs is built before the fork: after it only system calls run.
  std::vector<std::string> env_text;
  env_text.reserve(vars.size());
  for (auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, since adding strings could move the earlier
  // ones.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string path = program->string();
  const std::string out = options.out.string();
  const std::string err = options.err.string();
  int in_pipe[2] = {-1, -1};
  // Close-on-exec keeps the program from holding the write end itself, so it sees end of input
  // once the parent closes its own.
  if (options.input && ::pipe2(in_pipe, O_CLOEXEC) != 0) return;
  // Emptied here, before the child exists: a reader that starts once this returns never sees what
  // an earlier child wrote to the same files.
  const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const auto close_files = [&] {
    for (int fd : {o, e, in_pipe[0], in_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (o < 0 || e < 0) {
    close_files();
    return;
  }
  const int death_signal = options.death_signal;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child goes when the test program does, even when it crashes.
    ::prctl(PR_SET_PDEATHSIG, death_signal);
    // The death signal covers only a parent that ends after prctl; a changed parent pid shows it
    // was already gone by then.
    if (::getppid() != parent) ::_exit(127);
    int in = in_pipe[0] >= 0 ? in_pipe[0] : ::open("/dev/null", O_RDONLY);
    if (in < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::setpgid(0, 0);
    ::execve(path.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  ::close(o);
  ::close(e);
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  if (pid < 0) {
    if (in_pipe[1] >= 0) ::close(in_pipe[1]);
    return;
  }
  pid_ = pid;
  ::setpgid(pid, pid);  // also here: stop() may run before the child's own call
  if (in_pipe[1] >= 0) {
    std::string_view text = *options.input;
    // A pipe may take only part of the text at a time. The child's output goes to files, so it
    // cannot block on a full output pipe while this loop feeds it.
    while (!text.empty()) {
      const ssize_t n = ::write(in_pipe[1], text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in_pipe[1]);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) stop(SIGTERM);
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (status_) return status_;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported as a shell does: SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      return status_;
    }
    // The deadline is checked after the poll, so a timeout of 0 still reaps a child that has
    // ended.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::running() { return pid_ > 0 && !wait_for(std::chrono::milliseconds(0)); }

void ChildProcess::stop(int sig) {
  if (pid_ <= 0 || status_) return;
  // The child leads a process group of its own: what it started goes with it.
  ::kill(-pid_, sig);
  if (!wait_for(std::chrono::seconds(5))) {
    ::kill(-pid_, SIGKILL);
    (void)wait_for(std::chrono::seconds(30));
  }
}

// Signals the child alone, not its group, and repeats the signal about every 5 seconds: a child
// that ignores it under a 12 s limit gets it at about 0, 5, 10 and 12 s.
std::optional<int> ChildProcess::end_with(int sig, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (status_) return status_;
    ::kill(pid_, sig);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return wait_for(std::chrono::milliseconds(0));
    if (auto st = wait_for(std::min<std::chrono::milliseconds>(left, std::chrono::seconds(5)))) return st;
  }
}

RunResult run_program(std::vector<std::string> argv, const fs::path& scratch_dir,
                      std::map<std::string, std::optional<std::string>> env, std::chrono::milliseconds timeout) {
  static int counter = 0;
  const std::string base = "run" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  ChildOptions o;
  o.env = std::move(env);
  o.out = scratch_dir / (base + ".out");
  o.err = scratch_dir / (base + ".err");
  RunResult r;
  {
    ChildProcess child(std::move(argv), o);
    if (!child.started()) return r;
    auto st = child.wait_for(timeout);
    if (!st) {
      // After a timeout the status keeps its default, but what the child wrote so far is still
      // read below.
      child.stop(SIGKILL);
    } else {
      r.status = *st;
    }
  }
  auto read = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  r.out = read(o.out);
  r.err = read(o.err);
  std::error_code ec;
  fs::remove(o.out, ec);
  fs::remove(o.err, ec);
  return r;
}

}  // namespace plimo::testsupport

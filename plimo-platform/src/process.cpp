/*
 * Starts child processes with their three standard streams on pipes, and helps to feed, read and
 * stop them. spawn leaves the parent's pipe ends in a Process, whose wait and try_wait reap the
 * child once and remember its status. A Process destroyed or assigned over before that kills its
 * child and reaps it. write_all and read_or_wake work on plain descriptors, and a WakeFd lets
 * another thread break off a read_or_wake that is waiting for data.
 */
#include "plimo/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

extern char** environ;

namespace plimo::platform {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// A pipe whose two ends are close-on-exec and above the standard descriptors, so that the
// child's dup2 onto 0, 1 and 2 always makes a fresh, inheritable copy.
struct PipeEnds {
  UniqueFd read, write;
};

// Owns fd from the first line on. A low descriptor is duplicated to a number of 3 or more, and the
// original is closed on return.
base::Result<UniqueFd, std::error_code> above_std(int fd) {
  UniqueFd owned(fd);
  if (fd > 2) return owned;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return base::unexpected(last_error());
  return UniqueFd(moved);
}

base::Result<PipeEnds, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::unexpected(last_error());
  UniqueFd r0(fds[0]);
  UniqueFd w0(fds[1]);
  // above_std owns the read end from here, while w0 still guards the write end should this step
  // fail.
  auto r = above_std(r0.release());
  if (!r) return base::unexpected(r.error());
  auto w = above_std(w0.release());
  if (!w) return base::unexpected(w.error());
  return PipeEnds{std::move(*r), std::move(*w)};
}

// Sets the code or the signal, depending on how the child ended: exit(3) gives code 3, and SIGKILL
// gives signal 9.
ExitStatus decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

// posix_spawn's attribute and file actions, released on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  // Each flag is set only after its init succeeded, because destroying an object that was never
  // initialized is undefined.
  bool attr_ok = false, actions_ok = false;
  ~SpawnSetup() {
    if (attr_ok) posix_spawnattr_destroy(&attr);
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      status_(std::move(o.status_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The child held so far has to go first; with pid_ overwritten nobody could wait for it any
    // more.
    reset();
    pid_ = std::exchange(o.pid_, -1);
    status_ = std::move(o.status_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Process::~Process() { reset(); }

void Process::reset() noexcept {
  in_ = UniqueFd();
  out_ = UniqueFd();
  err_ = UniqueFd();
  // Without a status the child has not been reaped here. The kill comes before the wait, which
  // could otherwise last as long as the child cares to run.
  if (pid_ > 0 && !status_) {
    (void)kill();
    (void)wait();
  }
  pid_ = -1;
  status_.reset();
}

base::Result<Process, std::error_code> Process::spawn(const std::filesystem::path& program,
                                                      std::span<const std::string> args,
                                                      std::span<const std::string> env) {
  auto in = make_pipe();
  if (!in) return base::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return base::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return base::unexpected(err.error());

  std::string program_text = program.string();
  std::vector<std::string> arg_text;
  arg_text.reserve(args.size() + 1);
  // By convention the first argument is the program itself, so args {"-l"} gives the child the
  // program path, then "-l".
  arg_text.push_back(program_text);
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  // These pointers lead into arg_text, which must not grow from here on: a reallocation would
  // leave them dangling. The same goes for envp and env_text.
  std::vector<char*> argv;
  for (std::string& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text(env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnSetup setup;
  // The posix_spawn family returns the error number and need not set errno, so the code is built
  // from rc.
  if (int rc = posix_spawnattr_init(&setup.attr); rc != 0)
    return base::unexpected(std::error_code(rc, std::generic_category()));
  setup.attr_ok = true;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) {
    return base::unexpected(std::error_code(rc, std::generic_category()));
  }
  setup.actions_ok = true;

  // The child starts with no blocked signals, SIGPIPE at its default whatever this process does
  // with it, and in a process group of its own.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  // Group 0 means a new group named after the child's pid. Ctrl-C at the terminal goes to the
  // foreground group and so does not reach the child.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  // The values set above count only if their flags are named here.
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  // The ends are crossed: the child reads from in and writes to out and err, while the parent
  // keeps the opposite ends.
  posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), STDERR_FILENO);
  // Descriptors that some library opened without close-on-exec stay with us too.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  pid_t pid = -1;
  // posix_spawn does not search PATH, so a name without a slash is looked up in the current
  // folder.
  const int rc = ::posix_spawn(&pid, program_text.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return base::unexpected(std::error_code(rc, std::generic_category()));

  Process p;
  p.pid_ = pid;
  // The child's ends stay behind in the locals and close on return. If the parent kept the write
  // end of out, reading out_ would never reach end of file.
  p.in_ = std::move(in->write);
  p.out_ = std::move(out->read);
  p.err_ = std::move(err->read);
  return p;
}

std::error_code Process::kill() {
  // Once reaped, the pid may belong to an unrelated process, so no signal is sent when the status
  // is known.
  if (pid_ <= 0 || status_) return {};
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return last_error();
  return {};
}

base::Result<ExitStatus, std::error_code> Process::wait() {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return *status_;
  if (pid_ <= 0) return base::unexpected(std::make_error_code(std::errc::no_child_process));
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return base::unexpected(last_error());
  }
  status_ = decode(status);
  return *status_;
}

std::optional<ExitStatus> Process::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t r = -1;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // Zero means that the child is still running. An error gives nullopt as well, so the caller
  // cannot tell the two apart.
  if (r != pid_) return std::nullopt;
  status_ = decode(status);
  return status_;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  // Entries are copied in the NAME=value form, which is also what spawn takes as env.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::error_code write_all(int fd, std::string_view data) {
  // SIGPIPE is held back for this thread while it writes; one raised by our write is taken
  // off again, one that was already pending stays.
  sigset_t pipe_only, old_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  std::error_code ec;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      break;
    }
    // write may take only part of the data: if 60 of 100 bytes went out, the next round sends the
    // other 40.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Has to come before the old mask returns, or the pending SIGPIPE would be delivered then and by
  // default end the process. The zero timeout keeps this from waiting if no signal is there.
  if (ec == std::errc::broken_pipe && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return ec;
}

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Nothing here reads the counter back, so the descriptor stays readable after one wake, and later
// read_or_wake calls that find no data are cancelled too.
void WakeFd::wake() {
  if (!fd_) return;
  const std::uint64_t one = 1;
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

base::Result<std::size_t, std::error_code> read_or_wake(int fd, std::span<char> buffer, const WakeFd& wake) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    // Without a valid wake descriptor only the first entry is polled, and the wait has no time
    // limit.
    const int n = ::poll(fds, wake.valid() ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::unexpected(last_error());
    }
    // Looked at before the wake, so output already in the pipe is delivered before the
    // cancellation. Hang-up and errors go to read as well, which returns 0 at end of file or gives
    // the actual error.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      const ssize_t r = ::read(fd, buffer.data(), buffer.size());
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::unexpected(last_error());
    }
    if (wake.valid() && (fds[1].revents & POLLIN) != 0) {
      return base::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
  }
}

}  // namespace plimo::platform

/*
 * Blocking TCP streams and a listener over plain descriptors, with connect and receive limits kept
 * by poll to the millisecond. Streams come from connect or accept, which clear the non-blocking
 * flag before handing them out; calls with a deadline then use MSG_DONTWAIT and wait_for instead
 * of switching the mode again. The helpers leave errno set, so it must be read before any other
 * system call. A listener pairs its socket with an eventfd in a shared state, and waking that ends
 * a pending accept.
 */
#include "plimo/platform/tcp.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

namespace plimo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll: never negative, rounded up so a wait never ends
// just before its deadline, capped to what poll takes.
int ms_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // With 0.3 ms left this gives 1. Cut down to 0, it would make wait_for spin through empty polls
  // until the deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Waits until fd has one of `events` or `deadline` passes (no deadline: wait without limit).
// True when an event came; false with errno EAGAIN when the time ran out.
bool wait_for(int fd, short events, const Clock::time_point* deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // Worked out anew on each pass, so a wait broken by signals does not grow past its deadline.
    const int timeout = deadline ? ms_until(*deadline) : -1;
    const int rc = ::poll(&p, 1, timeout);
    // Also true for POLLERR and POLLHUP, which poll reports unasked: the caller's next call on the
    // socket finds the actual error.
    if (rc > 0) return true;
    if (rc == 0) {
      if (deadline && Clock::now() < *deadline) continue;  // woke a little early
      errno = EAGAIN;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

base::Status<SysError> set_opt(int fd, int level, int name, const void* value, socklen_t len) {
  if (fd < 0) return base::unexpected(sys_error(EBADF));
  if (::setsockopt(fd, level, name, value, len) != 0) return base::unexpected(last_sys_error());
  return base::Ok{};
}

// A closed object passes -1 here, and the kernel answers with EBADF.
base::Result<SocketAddr, SysError> name_of(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return base::unexpected(last_sys_error());
  return SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TcpStream

TcpStream::TcpStream(TcpStream&& o) noexcept : fd_(o.fd_), recv_timeout_ms_(o.recv_timeout_ms_) { o.fd_ = -1; }

// The old descriptor is closed first, or it would leak; the self check keeps a self-move from
// closing the descriptor it should keep.
TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    recv_timeout_ms_ = o.recv_timeout_ms_;
    o.fd_ = -1;
  }
  return *this;
}

TcpStream::~TcpStream() { close(); }

// Resetting to -1 makes a second call do nothing, where closing the old number again could hit a
// descriptor opened since.
void TcpStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Starts the handshake without blocking so that `timeout` can bound it. Running out gives
// ETIMEDOUT, not the EAGAIN of wait_for. A zero timeout still polls once.
base::Result<TcpStream, SysError> TcpStream::connect(const SocketAddr& to, std::chrono::milliseconds timeout) {
  const int fd = ::socket(to.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::unexpected(last_sys_error());
  // Owns the descriptor from here on, so each early return closes it.
  TcpStream s(fd);
  if (::connect(fd, to.raw(), to.raw_len()) != 0) {
    if (errno != EINPROGRESS) return base::unexpected(last_sys_error());
    const auto deadline = Clock::now() + timeout;
    if (!wait_for(fd, POLLOUT, &deadline)) {
      return base::unexpected(sys_error(errno == EAGAIN ? ETIMEDOUT : errno));
    }
    // Writable only means that the attempt is over. SO_ERROR tells how it ended: 0 when connected,
    // else an errno value such as ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return base::unexpected(last_sys_error());
    if (err != 0) return base::unexpected(sys_error(err));
  }
  // Back to blocking, with the other flags kept: write_all without a deadline takes EAGAIN for a
  // failure and would stop at the first full send buffer.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return base::unexpected(last_sys_error());
  return s;
}

base::Status<SysError> TcpStream::set_recv_timeout(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return base::unexpected(sys_error(EBADF));
  // Kept here and not in the kernel, since read does its own waiting. Zero or less is stored as
  // -1, no limit.
  recv_timeout_ms_ = timeout.count() > 0 ? static_cast<int>(std::min<long long>(timeout.count(), INT_MAX)) : -1;
  return base::Ok{};
}

base::Status<SysError> TcpStream::set_send_timeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us. Zero or less leaves the timeval at zero, which the kernel
  // takes as no limit. The limit holds for each blocking send, not for a whole write_all, and the
  // overload with a deadline does not use it.
  if (timeout.count() > 0) {
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  }
  return set_opt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

base::Status<SysError> TcpStream::set_nodelay(bool on) {
  const int v = on ? 1 : 0;
  return set_opt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

// Gives what is there, up to the size of buf; 0 for a non-empty buf means that the peer has
// finished sending. With a receive timeout set, the overload below does the work, counting from
// now.
base::Result<std::size_t, SysError> TcpStream::read(std::span<char> buf) {
  if (recv_timeout_ms_ < 0) {
    if (fd_ < 0) return base::unexpected(sys_error(EBADF));
    if (!wait_for(fd_, POLLIN, nullptr)) return base::unexpected(last_sys_error());
  } else {
    return read(buf, Clock::now() + std::chrono::milliseconds(recv_timeout_ms_));
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::unexpected(last_sys_error());
  }
}

base::Result<std::size_t, SysError> TcpStream::read(std::span<char> buf, Deadline deadline) {
  if (fd_ < 0) return base::unexpected(sys_error(EBADF));
  // The earlier limit wins: a 500 ms receive timeout with a deadline 2 s away gives up after 500
  // ms. Either one running out shows as EAGAIN.
  if (recv_timeout_ms_ >= 0) deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(recv_timeout_ms_));
  for (;;) {
    if (!wait_for(fd_, POLLIN, &deadline)) return base::unexpected(last_sys_error());
    // Readable: the receive does not wait (a spurious wake-up gives EAGAIN and waits again).
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
      // wait_for returns true on any event, even past the deadline, so without this check repeated
      // false wake-ups could hold the call beyond it.
      if (Clock::now() >= deadline) return base::unexpected(sys_error(EAGAIN));
      continue;
    }
    return base::unexpected(last_sys_error());
  }
}

// Loops because send may take only part of the bytes. After an error some of them may already be
// on their way, and the caller is not told how many.
base::Status<SysError> TcpStream::write_all(std::string_view bytes) {
  if (fd_ < 0) return base::unexpected(sys_error(EBADF));
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; SIGPIPE would end the process
    // by default.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::unexpected(last_sys_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok{};
}

base::Status<SysError> TcpStream::write_all(std::string_view bytes, Deadline deadline) {
  if (fd_ < 0) return base::unexpected(sys_error(EBADF));
  while (!bytes.empty()) {
    // Sends first and waits only when the buffer is full, so a deadline already past does not stop
    // bytes that the kernel can take at once.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::unexpected(last_sys_error());
    if (!wait_for(fd_, POLLOUT, &deadline)) return base::unexpected(last_sys_error());
  }
  return base::Ok{};
}

// Ends only the sending direction: the peer reads end of stream, while its answer can still be
// read here.
void TcpStream::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

base::Result<SocketAddr, SysError> TcpStream::local_addr() const { return name_of(fd_, false); }
base::Result<SocketAddr, SysError> TcpStream::peer_addr() const { return name_of(fd_, true); }

// ---------------------------------------------------------------------------------------------
// TcpListener

struct TcpListener::Waker::State {
  int fd = -1;  // eventfd: readable once woken, and it stays so
  // Runs when the last holder of the shared state goes. TcpListener::close() leaves the state
  // alone, so a wake after it still has an open eventfd to write to.
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

void TcpListener::Waker::wake() const {
  if (!state_ || state_->fd < 0) return;
  const std::uint64_t one = 1;
  // A full counter is still readable: a failed write changes nothing that matters.
  [[maybe_unused]] const ssize_t n = ::write(state_->fd, &one, sizeof one);
}

// The source is left with neither socket nor waker state, and accept() on it gives EBADF.
TcpListener::TcpListener(TcpListener&& o) noexcept : fd_(o.fd_), waker_(std::move(o.waker_)) { o.fd_ = -1; }

TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    waker_ = std::move(o.waker_);
    o.fd_ = -1;
  }
  return *this;
}

TcpListener::~TcpListener() { close(); }

void TcpListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Port 0 lets the kernel pick one, which local_addr() then tells. The descriptors have owners
// before the later steps, so a failure there closes both.
base::Result<TcpListener, SysError> TcpListener::bind(const SocketAddr& local, int backlog) {
  auto state = std::make_shared<Waker::State>();
  state->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->fd < 0) return base::unexpected(last_sys_error());
  const int fd = ::socket(local.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::unexpected(last_sys_error());
  TcpListener l;
  l.fd_ = fd;
  l.waker_ = std::move(state);
  const int on = 1;
  // Must come before bind, which looks at it: a restarted server can then take its port while old
  // connections sit in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return base::unexpected(last_sys_error());
  if (::bind(fd, local.raw(), local.raw_len()) != 0) return base::unexpected(last_sys_error());
  if (::listen(fd, backlog) != 0) return base::unexpected(last_sys_error());
  return l;
}

base::Result<TcpStream, SysError> TcpListener::accept() {
  if (fd_ < 0 || !waker_) return base::unexpected(sys_error(EBADF));
  for (;;) {
    std::array<pollfd, 2> p{pollfd{fd_, POLLIN, 0}, pollfd{waker_->fd, POLLIN, 0}};
    const int rc = ::poll(p.data(), p.size(), -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return base::unexpected(last_sys_error());
    }
    // Looked at first, so a wake wins over a connection that is ready at the same moment. The
    // eventfd is not read here, so later calls end with ECANCELED as well.
    if (p[1].revents != 0) return base::unexpected(sys_error(ECANCELED));
    if (p[0].revents == 0) continue;
    // The listener is blocking, but a connection that went away between the poll and here must
    // not keep this call waiting, so the accept itself does not wait.
    const int cfd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (cfd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return base::unexpected(last_sys_error());
    }
    TcpStream s(cfd);
    // Gives the accepted stream the same blocking mode as one from connect.
    const int flags = ::fcntl(cfd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(cfd, F_SETFL, flags & ~O_NONBLOCK) != 0) return base::unexpected(last_sys_error());
    return s;
  }
}

base::Result<SocketAddr, SysError> TcpListener::local_addr() const { return name_of(fd_, false); }

}  // namespace plimo::platform

/*
 * Exchanges short text lines between processes on one machine over a Unix stream socket.
 * LocalListener binds a path, and its accept hands out a LocalConnection carrying the peer's user
 * id, which it reports without judging. local_request is the client side: it connects, checks the
 * user at the other end, sends one line and reads one back. The sockets are non-blocking, and
 * waits go through poll with a deadline.
 */
#include "plimo/platform/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace plimo::platform {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  // Never negative, because poll takes a negative timeout as waiting without limit.
  return left <= 0 ? 0 : static_cast<int>(left);
}

// The deadline is a point in time, so a wait broken off by a signal goes on with the time left and
// not with the full span. True also covers hang-up and error, which poll reports unasked; the next
// call on the descriptor shows which it was.
bool wait_fd(int fd, short events, Clock::time_point end) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(end));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // One byte is needed for the closing null: with the 108 bytes of sun_path on Linux, the longest
  // path has 107.
  if (text.empty() || text.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

std::optional<uid_t> peer_uid_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, so they do not depend on anything the peer sends.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

}  // namespace

// Returns the line without its newline. The timeout covers the whole line, not each byte. The
// limit counts the newline too, so 256 allows 255 characters before it. A timeout, a closed peer,
// an error and a line that is too long all give nullopt, and the part already read is dropped.
std::optional<std::string> LocalConnection::read_line(std::size_t limit, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  std::string line;
  while (line.size() < limit) {
    if (!wait_fd(fd_.get(), POLLIN, end)) return std::nullopt;
    char c = 0;
    // Reading single bytes leaves whatever follows the newline in the socket for the next call.
    const ssize_t n = ::recv(fd_.get(), &c, 1, MSG_DONTWAIT);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (n == 0) {
      return std::nullopt;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool LocalConnection::write_all(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error, where SIGPIPE would by default end
    // the process. send may take only part of the text, hence the running offset.
    const ssize_t n = ::send(fd_.get(), text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

base::Result<LocalListener, base::SysError> LocalListener::bind(const std::filesystem::path& path) {
  auto addr = socket_address(path);
  if (!addr) return base::unexpected(base::sys_error(ENAMETOOLONG));
  struct stat st {};
  // bind refuses a name that exists, even a socket file left by a process that has ended. Anything
  // other than a socket is left in place and makes bind fail.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) (void)::unlink(path.c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::unexpected(base::last_sys_error());
  // Only this user may connect; the peer's user is checked on every connection all the same.
  const mode_t old_mask = ::umask(0077);
  const int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  // Saved at once, so that no later call can replace the reason.
  const int bind_errno = errno;
  ::umask(old_mask);
  if (rc != 0) return base::unexpected(base::sys_error(bind_errno));
  if (::listen(fd.get(), 8) != 0) {
    auto err = base::last_sys_error();
    (void)::unlink(path.c_str());
    return base::unexpected(err);
  }
  return LocalListener(std::move(fd), path);
}

std::optional<LocalConnection> LocalListener::accept(std::chrono::milliseconds timeout) {
  if (!fd_) return std::nullopt;
  if (!wait_fd(fd_.get(), POLLIN, Clock::now() + timeout)) return std::nullopt;
  UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!conn) return std::nullopt;
  auto uid = peer_uid_of(conn.get());
  if (!uid) return std::nullopt;
  return LocalConnection(std::move(conn), *uid);
}

LocalListener::~LocalListener() {
  // Without a descriptor the path is left alone, so a listener whose descriptor has moved away
  // does not remove the name its successor uses.
  if (fd_ && !path_.empty()) (void)::unlink(path_.c_str());
}

base::Result<std::string, std::string> local_request(const std::filesystem::path& path, const std::string& line,
                                                     std::chrono::milliseconds timeout) {
  // One deadline spans connecting and the reply: if 200 ms of a 500 ms timeout go into connecting
  // and sending, about 300 ms remain for read_line.
  const auto end = Clock::now() + timeout;
  auto addr = socket_address(path);
  if (!addr) return base::unexpected(std::string("socket path too long"));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::unexpected(base::last_sys_error().message);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return base::unexpected(base::last_sys_error().message);
    if (!wait_fd(fd.get(), POLLOUT, end)) return base::unexpected(std::string("connect timed out"));
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      return base::unexpected(base::sys_error(err).message);
    }
  }
  auto uid = peer_uid_of(fd.get());
  // Checked before anything is sent, so a process of another user listening at this path does not
  // get the line.
  if (!uid || *uid != ::geteuid()) return base::unexpected(std::string("socket owned by another user"));
  const uid_t owner = *uid;
  LocalConnection conn(std::move(fd), owner);
  if (!conn.write_all(line + "\n")) return base::unexpected(std::string("send failed"));
  auto reply = conn.read_line(256, std::chrono::milliseconds(remaining_ms(end)));
  if (!reply) return base::unexpected(std::string("no reply"));
  return *reply;
}

}  // namespace plimo::platform

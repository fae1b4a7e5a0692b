#pragma once
// A TCP server on 127.0.0.1 that belongs to another user: a child process that drops to that user
// before it binds, for tests of clients that must not hand a secret to it. Starting it needs
// root (tests that use it skip otherwise). The child allocates nothing after the fork, so a test
// program with threads of its own may start it.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace plimo::testsupport {

class ForeignServer {
 public:
  ForeignServer(const ForeignServer&) = delete;
  ForeignServer& operator=(const ForeignServer&) = delete;
  ~ForeignServer() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(events_);
    ::close(control_);
  }

  static bool can_start() { return ::geteuid() == 0; }

  // Listens as `uid`. With an answer it takes connections one at a time: tells that it took one,
  // reads the request (its head and a Content-Length body, or up to the client's end), tells
  // what it read, sends the answer and closes. Without one, connections stay in the queue.
  static std::unique_ptr<ForeignServer> start(std::uint32_t uid, std::optional<std::string> answer) {
    int events[2];
    int control[2];
    if (::pipe2(events, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(control, O_CLOEXEC) != 0) {
      ::close(events[0]);
      ::close(events[1]);
      return nullptr;
    }
    const pid_t pid = ::fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
      ::close(events[0]);
      ::close(control[1]);
      child(uid, answer ? answer->data() : nullptr, answer ? answer->size() : 0, events[1], control[0]);
    }
    ::close(events[1]);
    ::close(control[0]);
    std::unique_ptr<ForeignServer> out(new ForeignServer(pid, events[0], control[1]));
    char tag = 0;
    std::uint16_t port = 0;
    if (!out->read_exact(&tag, 1) || tag != 'P' || !out->read_exact(&port, sizeof port)) return nullptr;
    out->port_ = ntohs(port);
    return out;
  }

  std::uint16_t port() const { return port_; }

  // Waits for the child to take the next connection off its queue.
  bool accepted() {
    char tag = 0;
    return read_exact(&tag, 1) && tag == 'A';
  }

  // Waits for what the child read of the next connection; none when the child is gone.
  std::optional<std::string> request() {
    char tag = 0;
    if (!read_exact(&tag, 1)) return std::nullopt;
    if (tag == 'A' && !read_exact(&tag, 1)) return std::nullopt;
    std::uint32_t size = 0;
    if (tag != 'R' || !read_exact(&size, sizeof size)) return std::nullopt;
    std::string bytes(size, '\0');
    if (size > 0 && !read_exact(bytes.data(), size)) return std::nullopt;
    return bytes;
  }

 private:
  static constexpr int kWaitMs = 60000;
  static constexpr std::size_t kMaxRequest = 64 * 1024;

  ForeignServer(pid_t pid, int events, int control) : pid_(pid), events_(events), control_(control) {}

  bool read_exact(void* out, std::size_t size) {
    auto* at = static_cast<char*>(out);
    while (size > 0) {
      pollfd p{events_, POLLIN, 0};
      if (::poll(&p, 1, kWaitMs) <= 0) return false;
      const ssize_t n = ::read(events_, at, size);
      if (n <= 0) return false;
      at += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  static void put(int fd, const void* bytes, std::size_t size) {
    const auto* at = static_cast<const char*>(bytes);
    while (size > 0) {
      const ssize_t n = ::write(fd, at, size);
      if (n <= 0) ::_exit(7);
      at += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  // The number after "Content-Length:" in a head, 0 when there is none.
  static std::size_t content_length(const char* head, std::size_t size) {
    constexpr char kName[] = "content-length:";
    constexpr std::size_t kLen = sizeof kName - 1;
    for (std::size_t i = 0; i + kLen <= size; ++i) {
      std::size_t k = 0;
      while (k < kLen && (head[i + k] | 0x20) == kName[k]) ++k;
      if (k < kLen) continue;
      std::size_t at = i + kLen;
      while (at < size && head[at] == ' ') ++at;
      std::size_t n = 0;
      while (at < size && head[at] >= '0' && head[at] <= '9') n = n * 10 + static_cast<std::size_t>(head[at++] - '0');
      return n;
    }
    return 0;
  }

  // True when `control` has closed (the test let go), so the child ends.
  static bool wait_readable(int fd, int control) {
    std::array<pollfd, 2> p{pollfd{fd, POLLIN, 0}, pollfd{control, POLLIN, 0}};
    for (;;) {
      const int rc = ::poll(p.data(), p.size(), kWaitMs);
      if (rc < 0) continue;
      if (rc == 0 || p[1].revents != 0) return false;
      if (p[0].revents != 0) return true;
    }
  }

  [[noreturn]] static void child(std::uint32_t uid, const char* answer, std::size_t answer_size, int events,
                                 int control) {
    // Only this thread exists in the child: the raw call changes the whole process.
    if (::syscall(SYS_setuid, uid) != 0) ::_exit(3);
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(l, 8) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      ::_exit(4);
    }
    put(events, "P", 1);
    put(events, &at.sin_port, sizeof at.sin_port);
    if (answer == nullptr) {
      char b = 0;
      while (::read(control, &b, 1) > 0) {
      }
      ::_exit(0);
    }
    static char got[kMaxRequest];
    for (;;) {
      if (!wait_readable(l, control)) ::_exit(0);
      const int c = ::accept(l, nullptr, nullptr);
      if (c < 0) continue;
      put(events, "A", 1);
      std::size_t size = 0;
      std::size_t want = kMaxRequest;
      while (size < want && wait_readable(c, control)) {
        const ssize_t n = ::read(c, got + size, kMaxRequest - size);
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
        for (std::size_t i = 0; want == kMaxRequest && i + 4 <= size; ++i) {
          if (std::memcmp(got + i, "\r\n\r\n", 4) == 0) {
            want = std::min(kMaxRequest, i + 4 + content_length(got, i));
          }
        }
      }
      const auto size32 = static_cast<std::uint32_t>(size);
      put(events, "R", 1);
      put(events, &size32, sizeof size32);
      put(events, got, size);
      if (size > 0) (void)::send(c, answer, answer_size, MSG_NOSIGNAL);
      ::close(c);
    }
  }

  pid_t pid_;
  int events_;
  int control_;
  std::uint16_t port_ = 0;
};

}  // namespace plimo::testsupport

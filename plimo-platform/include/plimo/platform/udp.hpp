#pragma once
// UDP sockets and IPv4/IPv6 socket addresses.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plimo/base/result.hpp"
#include "plimo/base/sys_error.hpp"

namespace plimo::platform {

using base::last_sys_error;
using base::sys_error;
using base::SysError;

class SocketAddr {
 public:
  SocketAddr();  // 0.0.0.0:0
  static SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);
  static SocketAddr v4_any(std::uint16_t port) { return v4(0, 0, 0, 0, port); }
  static SocketAddr v4_loopback(std::uint16_t port) { return v4(127, 0, 0, 1, port); }
  static SocketAddr v6_loopback(std::uint16_t port);
  // "a.b.c.d:port" or "[v6]:port"; no host names.
  static std::optional<SocketAddr> parse(std::string_view text);
  // An IPv4 or IPv6 literal without a port.
  static std::optional<SocketAddr> parse_ip(std::string_view ip, std::uint16_t port);
  static SocketAddr from_sockaddr(const sockaddr* sa, socklen_t len);

  bool is_v6() const { return storage_.ss_family == AF_INET6; }
  std::uint16_t port() const;
  void set_port(std::uint16_t port);
  std::string ip_string() const;
  std::string to_string() const;  // "1.2.3.4:5" or "[::1]:5"

  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t raw_len() const;

  friend bool operator==(const SocketAddr& a, const SocketAddr& b);

 private:
  sockaddr_storage storage_{};
};

// True when the environment variable PLIMO_LOOPBACK_ONLY is exactly "1".
bool loopback_only();

class UdpSocket {
 public:
  UdpSocket() = default;
  UdpSocket(UdpSocket&& o) noexcept;
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  static base::Result<UdpSocket, SysError> bind(const SocketAddr& local);

  // Options that must be in place before the bind.
  struct BindOptions {
    bool reuse_address = false;  // SO_REUSEADDR, so another program may share the port
    int recv_buffer = 0;         // SO_RCVBUF in bytes when above 0; a refusal is ignored
  };
  static base::Result<UdpSocket, SysError> bind(const SocketAddr& local, const BindOptions& options);

  bool is_open() const { return fd_ >= 0; }
  void close();

  base::Status<SysError> set_send_buffer(int bytes);
  base::Status<SysError> set_recv_buffer(int bytes);
  base::Status<SysError> set_broadcast(bool on);
  base::Status<SysError> set_recv_timeout(std::chrono::milliseconds timeout);
  // Each received datagram carries the socket's count of kernel drops (SO_RXQ_OVFL).
  base::Status<SysError> set_drop_count(bool on);
  // A send that would wait for room fails at once (EAGAIN) instead.
  base::Status<SysError> set_nonblocking(bool on);
  // Joins an IPv4 multicast group on the interface with address `iface` (any interface when
  // none is given). Both must be IPv4.
  base::Status<SysError> join_multicast_v4(const SocketAddr& group, const std::optional<SocketAddr>& iface);

  // Sends one datagram; gives the number of bytes sent.
  base::Result<std::size_t, SysError> send_to(std::span<const std::uint8_t> data, const SocketAddr& to);

  struct Outgoing {
    std::span<const std::uint8_t> data;
    const SocketAddr* to = nullptr;
  };
  struct SendOutcome {
    std::size_t bytes = 0;
    int error = 0;  // errno of a failed send, 0 when sent
  };
  // Sends the datagrams in order with as few system calls as the kernel allows (sendmmsg).
  // `outcomes` (at least as long as `items`) gets each datagram's own result: one that fails is
  // counted there and the rest still go out.
  void send_batch(std::span<const Outgoing> items, std::span<SendOutcome> outcomes);

  struct Received {
    std::size_t size;
    SocketAddr from;
    // The socket's own count of datagrams the kernel dropped for want of room, as it stood when
    // this one was taken; only with set_drop_count on (and 0 until the first drop on Linux).
    std::optional<std::uint32_t> socket_drops;
  };
  // Waits for one datagram (up to the receive time-out, when one is set). A datagram longer
  // than the buffer is cut to it.
  base::Result<Received, SysError> recv_from(std::span<std::uint8_t> buf);

  base::Result<SocketAddr, SysError> local_addr() const;
  int fd() const { return fd_; }

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
  int recv_timeout_ms_ = -1;  // -1: wait without limit
  bool drop_count_ = false;   // SO_RXQ_OVFL asked for
};

}  // namespace plimo::platform

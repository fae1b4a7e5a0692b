#pragma once
// Blocking TCP streams and listeners with time limits, for servers that serve each connection on a
// thread of its own. A listener's accept can be ended from another thread (TcpListener::Waker),
// so an accept thread never needs a wake-up connection to see its stop flag.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "plimo/base/result.hpp"
#include "plimo/base/sys_error.hpp"
#include "plimo/platform/udp.hpp"

namespace plimo::platform {

class TcpStream {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  TcpStream() = default;
  explicit TcpStream(int fd) : fd_(fd) {}
  TcpStream(TcpStream&& o) noexcept;
  TcpStream& operator=(TcpStream&& o) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  // Connects within `timeout` (ETIMEDOUT after it). The stream is blocking afterwards.
  static base::Result<TcpStream, SysError> connect(const SocketAddr& to, std::chrono::milliseconds timeout);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

  // How long one read waits for bytes; zero or less waits without limit. Fails only on a closed
  // stream.
  base::Status<SysError> set_recv_timeout(std::chrono::milliseconds timeout);
  // How long one send waits for room (SO_SNDTIMEO); zero waits without limit.
  base::Status<SysError> set_send_timeout(std::chrono::milliseconds timeout);
  base::Status<SysError> set_nodelay(bool on);

  // Reads what is there, up to buf.size() bytes, after waiting for bytes at most the receive
  // time limit. 0: the peer has closed its side. A wait that runs out fails with EAGAIN.
  base::Result<std::size_t, SysError> read(std::span<char> buf);
  // The same, but the wait also ends at `deadline` (EAGAIN), whichever comes first.
  base::Result<std::size_t, SysError> read(std::span<char> buf, Deadline deadline);
  // Sends every byte, in as many sends as it takes; each send waits at most the send time limit.
  // Never raises SIGPIPE: a peer that is gone gives EPIPE or ECONNRESET.
  base::Status<SysError> write_all(std::string_view bytes);
  // The same, but it gives up at `deadline` (EAGAIN) when the peer takes the bytes too slowly.
  base::Status<SysError> write_all(std::string_view bytes, Deadline deadline);

  // No more bytes from this side; the peer reads the end of the stream.
  void shutdown_write();

  base::Result<SocketAddr, SysError> local_addr() const;
  base::Result<SocketAddr, SysError> peer_addr() const;

 private:
  int fd_ = -1;
  int recv_timeout_ms_ = -1;  // -1: wait without limit
};

class TcpListener {
 public:
  // Ends the accepts of one listener: a waiting accept and every later one fail with ECANCELED.
  // Copies share the state; a waker stays safe to use after its listener is gone.
  class Waker {
   public:
    Waker() = default;
    void wake() const;
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class TcpListener;
    struct State;
    explicit Waker(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  TcpListener() = default;
  TcpListener(TcpListener&& o) noexcept;
  TcpListener& operator=(TcpListener&& o) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  // Binds and listens (SO_REUSEADDR, so a port whose old connections linger can be bound again;
  // a port another socket listens on still fails with EADDRINUSE).
  static base::Result<TcpListener, SysError> bind(const SocketAddr& local, int backlog);

  bool is_open() const { return fd_ >= 0; }
  void close();

  // Waits for the next connection; the accepted stream is blocking, without time limits.
  base::Result<TcpStream, SysError> accept();
  Waker waker() const { return Waker(waker_); }

  base::Result<SocketAddr, SysError> local_addr() const;

 private:
  int fd_ = -1;
  std::shared_ptr<Waker::State> waker_;
};

// The user id that owns the socket at the other end of a connection to a loopback address: the
// connection the peer accepted or has queued for accepting or, while the handshake settles, the
// listening socket it reached. The kernel's socket diagnostics tell, as it would look up an
// arriving segment. EADDRNOTAVAIL: the peer is not a loopback address; ENOENT: no socket of the
// peer holds the connection any more (closed, or closing).
base::Result<std::uint32_t, SysError> loopback_peer_uid(const TcpStream& stream);

// This process's effective user id, the one to compare loopback_peer_uid with.
std::uint32_t effective_uid();

}  // namespace plimo::platform

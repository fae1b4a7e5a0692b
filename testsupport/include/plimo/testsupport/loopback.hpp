#pragma once
// Loopback sockets for tests: a receiver on a free port, a port that was free a moment ago, and
// PLIMO_LOOPBACK_ONLY set for a scope.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plimo/osc/osc.hpp"
#include "plimo/platform/udp.hpp"

namespace plimo::testsupport {

// A loopback port that was free for UDP and TCP a moment ago, outside the range the system hands
// out on its own.
std::uint16_t free_port();

// True once a UDP socket is bound to the port (any address), as the system lists it: a peer
// started as another process (oscdump) is listening.
bool udp_port_bound(std::uint16_t port);

// A UDP socket on a free loopback port. Loopback delivery is complete when the send returns, so
// the receive timeout only ends a drain; a test whose sender runs on another thread waits longer.
struct LoopbackReceiver {
  static constexpr std::chrono::milliseconds kQuiet{30};

  platform::UdpSocket socket;
  platform::SocketAddr addr;

  explicit LoopbackReceiver(std::chrono::milliseconds quiet = kQuiet);
  // A host may have no IPv6 loopback: such a bind leaves the socket closed for the test to skip.
  explicit LoopbackReceiver(const platform::SocketAddr& local, std::chrono::milliseconds quiet = kQuiet);

  // The next datagram, or none when the socket stays quiet.
  std::optional<osc::Bytes> recv();
  // Every datagram until the socket goes quiet.
  std::vector<osc::Bytes> drain();
  std::size_t count() { return drain().size(); }
};

// Sets (or with null, removes) an environment variable and puts the previous value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sockets bind to loopback only while it lives.
struct LoopbackOnly : ScopedEnv {
  LoopbackOnly() : ScopedEnv("PLIMO_LOOPBACK_ONLY", "1") {}
};

}  // namespace plimo::testsupport

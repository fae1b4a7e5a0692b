// The free ports the tests of every module bind later: outside the range the system hands out to
// connections and to binds of port 0 (where a closed connection keeps a TCP listener off its port
// for a minute), free for both a TCP listener and a UDP socket, and a new one on every call.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "plimo/platform/tcp.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/testsupport/loopback.hpp"

namespace plimo::platform {
namespace {

TEST(FreePort, OutsideTheAutomaticRangeFreeForTcpAndUdpAndNewEachTime) {
  unsigned low = 0;
  unsigned high = 0;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  ASSERT_TRUE(range >> low >> high);
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 20; ++i) {
    const std::uint16_t port = testsupport::free_port();
    EXPECT_TRUE(port < low || port > high) << port;
    EXPECT_TRUE(seen.insert(port).second) << port;
    EXPECT_TRUE(TcpListener::bind(SocketAddr::v4_loopback(port), 1)) << port;
    EXPECT_TRUE(UdpSocket::bind(SocketAddr::v4_loopback(port))) << port;
  }
}

}  // namespace
}  // namespace plimo::platform

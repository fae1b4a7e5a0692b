// Socket options that must be set before the bind, and the multicast join's argument checks.
// Nothing here sends to a multicast group.
#include <gtest/gtest.h>

#include <cerrno>

#include "plimo/platform/udp.hpp"

using namespace plimo::platform;

TEST(UdpBindOptions, ReuseAddressLetsTwoSocketsShareALoopbackPort) {
  auto first = UdpSocket::bind(SocketAddr::v4_loopback(0), UdpSocket::BindOptions{true, 1 << 20});
  ASSERT_TRUE(first) << first.error().message;
  const std::uint16_t port = first->local_addr()->port();
  auto second = UdpSocket::bind(SocketAddr::v4_loopback(port), UdpSocket::BindOptions{true, 0});
  EXPECT_TRUE(second) << second.error().message;
  // Without the option the port stays taken.
  auto plain = UdpSocket::bind(SocketAddr::v4_loopback(port), UdpSocket::BindOptions{});
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().address_in_use());
}

TEST(UdpBindOptions, MulticastJoinRefusesIpv6Addresses) {
  auto s = UdpSocket::bind(SocketAddr::v4_loopback(0), UdpSocket::BindOptions{});
  ASSERT_TRUE(s);
  auto st = s->join_multicast_v4(SocketAddr::v6_loopback(0), std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, EAFNOSUPPORT);
  st = s->join_multicast_v4(*SocketAddr::parse_ip("239.255.42.99", 0), SocketAddr::v6_loopback(0));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, EAFNOSUPPORT);
}

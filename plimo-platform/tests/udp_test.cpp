/*
 * Exercises the address parser, the bound UDP socket and the loopback switch over real loopback
 * sockets; no other host is contacted. Sockets are bound to port 0, so the kernel picks a free
 * port, and local_addr() then tells the peer where to send. Receiving tests set a time-out before
 * reading, which turns a lost datagram into a failed assertion instead of a hang. The last test
 * changes an environment variable of the whole process and leaves it unset.
 */
#include "plimo/platform/udp.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace plimo::platform;
using namespace std::chrono_literals;

TEST(SocketAddr, ParsesAndPrints) {
  // An empty out beside ok = true means that only acceptance is checked, because the printed form
  // depends on the machine.
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"127.0.0.1:39539", true, "127.0.0.1:39539"},
      {"[::1]:9000", true, "[::1]:9000"},
      {"0.0.0.0:0", true, "0.0.0.0:0"},
      {"255.255.255.255:65535", true, "255.255.255.255:65535"},
      {"127.0.0.1:65536", false, ""},
      {"127.0.0.1", false, ""},
      {"localhost:39539", false, ""},  // no host names
      {"::1:9000", false, ""},         // IPv6 needs brackets
      {"[127.0.0.1]:5", false, ""},
      {"127.0.0.1:-1", false, ""},
      {"127.0.0.1:", false, ""},
      {"", false, ""},
      {"[fe80::1%2]:5", true, "[fe80::1%2]:5"},
      {"[fe80::1%lo]:5", true, ""},  // interface name; its index varies
      {"[fe80::1%]:5", false, ""},
      {"[fe80::1%nosuchif0]:5", false, ""},
      {"127.0.0.1%2:5", false, ""},
  };
  for (const auto& c : cases) {
    auto a = SocketAddr::parse(c.in);
    EXPECT_EQ(a.has_value(), c.ok) << c.in;
    // Skips the text comparison for "[fe80::1%lo]:5": it must parse, but no fixed output can be
    // expected.
    if (a && c.ok && *c.out) {
      EXPECT_EQ(a->to_string(), c.out);
    }
  }
  EXPECT_TRUE(SocketAddr::parse("[::1]:1")->is_v6());
  // Whatever follows an embedded NUL must not be ignored.
  EXPECT_FALSE(SocketAddr::parse(std::string_view("127.0.0.1\0junk:5", 16)));
}

TEST(UdpSocket, LoopbackRoundTripWithSender) {
  auto rx = UdpSocket::bind(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(rx) << rx.error().message;
  ASSERT_TRUE(rx->set_recv_timeout(2000ms));
  auto rx_addr = rx->local_addr();
  ASSERT_TRUE(rx_addr);
  EXPECT_NE(rx_addr->port(), 0);

  auto tx = UdpSocket::bind(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(tx);
  std::vector<std::uint8_t> msg = {1, 2, 3, 4, 5};
  auto sent = tx->send_to(msg, *rx_addr);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 5u);

  std::vector<std::uint8_t> buf(64);
  auto got = rx->recv_from(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size, 5u);
  // The sender was bound to port 0 as well, so its address has to be read back from the socket
  // before it can be compared.
  EXPECT_EQ(got->from, *tx->local_addr());
}

TEST(UdpSocket, ReceiveTimesOut) {
  auto rx = UdpSocket::bind(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(rx);
  ASSERT_TRUE(rx->set_recv_timeout(20ms));
  std::vector<std::uint8_t> buf(16);
  auto got = rx->recv_from(buf);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().timed_out());
}

TEST(UdpSocket, SecondBindToSamePortIsAddressInUse) {
  auto a = UdpSocket::bind(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(a);
  // Binds to the address the first socket really got; asking for port 0 again would simply yield
  // another free port and no conflict.
  auto b = UdpSocket::bind(*a->local_addr());
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().address_in_use());
  EXPECT_FALSE(b.error().message.empty());
}

TEST(UdpSocket, Ipv6Loopback) {
  auto rx = UdpSocket::bind(SocketAddr::v6_loopback(0));
  // A machine without IPv6 skips here, so the assertions below apply only once a v6 bind has
  // worked.
  if (!rx) GTEST_SKIP() << "no IPv6 here: " << rx.error().message;
  ASSERT_TRUE(rx->set_recv_timeout(2000ms));
  auto tx = UdpSocket::bind(SocketAddr::v6_loopback(0));
  ASSERT_TRUE(tx);
  std::vector<std::uint8_t> msg = {9};
  ASSERT_TRUE(tx->send_to(msg, *rx->local_addr()));
  std::vector<std::uint8_t> buf(4);
  auto got = rx->recv_from(buf);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->from.is_v6());
}

TEST(LoopbackOnly, OnlyExactlyOne) {
  struct Case {
    const char* value;
    bool expect;
  } cases[] = {{"1", true}, {"1 ", false}, {"true", false}, {"0", false}, {"", false}, {nullptr, false}};
  // Each value is set in turn, with nullptr standing for an unset variable; "1 " shows that
  // trailing blanks are not trimmed.
  for (const auto& c : cases) {
    if (c.value)
      setenv("PLIMO_LOOPBACK_ONLY", c.value, 1);
    else
      unsetenv("PLIMO_LOOPBACK_ONLY");
    EXPECT_EQ(loopback_only(), c.expect) << (c.value ? c.value : "(unset)");
  }
  unsetenv("PLIMO_LOOPBACK_ONLY");
}

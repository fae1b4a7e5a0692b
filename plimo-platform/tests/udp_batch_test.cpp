// Batched sends over real loopback sockets: order per destination, and a failing datagram that
// costs only itself.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include "plimo/platform/udp.hpp"
#include "plimo/testsupport/loopback.hpp"

namespace plimo::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

using Peer = testsupport::LoopbackReceiver;

UdpSocket sender() {
  auto s = UdpSocket::bind(SocketAddr::v4_loopback(0));
  EXPECT_TRUE(s.has_value());
  EXPECT_TRUE(s->set_nonblocking(true).has_value());
  return std::move(s).value();
}

// Datagram i is i + 1 bytes, each holding i, so order and size are both visible.
Bytes datagram(std::size_t i) { return Bytes(i + 1, static_cast<std::uint8_t>(i)); }

TEST(UdpSendBatch, TwoDestinationsGetEverythingInOrder) {
  UdpSocket tx = sender();
  Peer a, b;
  // Two hundred datagrams wait in the receive buffers before the drain.
  (void)a.socket.set_recv_buffer(4 << 20);
  (void)b.socket.set_recv_buffer(4 << 20);
  std::vector<Bytes> data;
  std::vector<UdpSocket::Outgoing> items;
  // More than one system call's worth, interleaved as a fan-out writes them.
  constexpr std::size_t kPerPeer = 100;
  for (std::size_t i = 0; i < kPerPeer; ++i) data.push_back(datagram(i));
  for (std::size_t i = 0; i < kPerPeer; ++i) {
    items.push_back({data[i], &a.addr});
    items.push_back({data[i], &b.addr});
  }
  std::vector<UdpSocket::SendOutcome> out(items.size(), UdpSocket::SendOutcome{0, -1});
  tx.send_batch(items, out);
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(out[i].error, 0) << i;
    EXPECT_EQ(out[i].bytes, items[i].data.size()) << i;
  }
  EXPECT_EQ(a.drain(), data);
  EXPECT_EQ(b.drain(), data);
}

TEST(UdpSendBatch, AFailingDatagramCostsOnlyItself) {
  UdpSocket tx = sender();
  Peer a;
  const SocketAddr port_zero = SocketAddr::v4_loopback(0);     // refused by the kernel
  const SocketAddr wrong_family = SocketAddr::v6_loopback(9);  // an IPv4 socket cannot reach it
  struct Case {
    const char* name;
    std::vector<const SocketAddr*> to;
  };
  const std::vector<Case> cases = {
      {"first", {&port_zero, &a.addr, &a.addr}},
      {"middle", {&a.addr, &port_zero, &a.addr, &wrong_family, &a.addr}},
      {"last", {&a.addr, &a.addr, &wrong_family}},
      {"all", {&wrong_family, &port_zero}},
      {"adjacent", {&a.addr, &port_zero, &wrong_family, &port_zero, &a.addr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> data;
    std::vector<UdpSocket::Outgoing> items;
    for (std::size_t i = 0; i < c.to.size(); ++i) data.push_back(datagram(i));
    for (std::size_t i = 0; i < c.to.size(); ++i) items.push_back({data[i], c.to[i]});
    std::vector<UdpSocket::SendOutcome> out(items.size());
    tx.send_batch(items, out);
    std::vector<Bytes> want;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (c.to[i] == &a.addr) {
        want.push_back(data[i]);
        EXPECT_EQ(out[i].error, 0) << i;
        EXPECT_EQ(out[i].bytes, data[i].size()) << i;
      } else {
        // The same errors a single send gives for these destinations.
        auto single = tx.send_to(data[i], *c.to[i]);
        ASSERT_FALSE(single.has_value());
        EXPECT_EQ(out[i].error, single.error().code) << i;
        EXPECT_NE(out[i].error, 0) << i;
        EXPECT_EQ(out[i].bytes, 0u) << i;
      }
    }
    EXPECT_EQ(a.drain(), want);
  }
}

TEST(UdpSendBatch, ClosedSocketFailsEveryDatagram) {
  UdpSocket tx;
  Peer a;
  const Bytes d{1, 2, 3};
  const std::vector<UdpSocket::Outgoing> items = {{d, &a.addr}, {d, &a.addr}};
  std::vector<UdpSocket::SendOutcome> out(items.size());
  tx.send_batch(items, out);
  for (const auto& o : out) EXPECT_EQ(o.error, EBADF);
  EXPECT_TRUE(a.drain().empty());
}

}  // namespace
}  // namespace plimo::platform

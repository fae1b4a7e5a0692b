#include "plimo/platform/udp_receiver.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace plimo::platform;
using namespace std::chrono_literals;

namespace {

// Sets PLIMO_LOOPBACK_ONLY for one test and puts the previous value back.
class LoopbackEnv {
 public:
  explicit LoopbackEnv(const char* value) {
    if (const char* old = std::getenv("PLIMO_LOOPBACK_ONLY")) old_ = old;
    if (value) {
      setenv("PLIMO_LOOPBACK_ONLY", value, 1);
    } else {
      unsetenv("PLIMO_LOOPBACK_ONLY");
    }
  }
  ~LoopbackEnv() {
    if (old_) {
      setenv("PLIMO_LOOPBACK_ONLY", old_->c_str(), 1);
    } else {
      unsetenv("PLIMO_LOOPBACK_ONLY");
    }
  }

 private:
  std::optional<std::string> old_;
};

// The drops column of /proc/net/udp for the IPv4 socket bound to 127.0.0.1:port; -1 when absent.
long long proc_udp_drops(std::uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    if (f.size() >= 13 && f[1] == want) return std::stoll(f.back());
  }
  return -1;
}

}  // namespace

TEST(UdpReceiver, AddressFollowsTheLoopbackSwitchOnlyWithoutAnExplicitAddress) {
  struct Case {
    const char* env;
    const char* expected;
  } cases[] = {
      {"1", "127.0.0.1:39540"}, {"true", "0.0.0.0:39540"},  {"01", "0.0.0.0:39540"},
      {"", "0.0.0.0:39540"},    {nullptr, "0.0.0.0:39540"},
  };
  for (const auto& c : cases) {
    LoopbackEnv env(c.env);
    EXPECT_EQ(udp_receiver_address(std::nullopt, 39540).to_string(), c.expected) << (c.env ? c.env : "(unset)");
  }
  LoopbackEnv env("1");
  EXPECT_EQ(udp_receiver_address(SocketAddr::parse("[::1]:0"), 9000).to_string(), "[::1]:9000");
  EXPECT_EQ(udp_receiver_address(SocketAddr::v4(127, 0, 0, 2, 1), 9000).to_string(), "127.0.0.2:9000");
}

TEST(UdpReceiver, BindsLoopbackReceivesAndTimesOutWithinAPoll) {
  LoopbackEnv env("1");
  auto rx = udp_bind_receiver(std::nullopt, 0);
  ASSERT_TRUE(rx) << rx.error().message;
  auto local = rx->local_addr();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->ip_string(), "127.0.0.1");

  int buf = 0;
  socklen_t len = sizeof buf;
  ASSERT_EQ(getsockopt(rx->fd(), SOL_SOCKET, SO_RCVBUF, &buf, &len), 0);
  EXPECT_GT(buf, 0);

  auto tx = UdpSocket::bind(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(tx);
  std::vector<std::uint8_t> msg = {9, 8, 7};
  ASSERT_TRUE(tx->send_to(msg, *local));
  std::vector<std::uint8_t> in(16);
  auto got = rx->recv_from(in);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size, 3u);

  // Nothing more: the receive gives up after the poll time-out instead of blocking.
  auto start = std::chrono::steady_clock::now();
  auto none = rx->recv_from(in);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().timed_out()) << none.error().message;
  EXPECT_GE(waited, 80ms);
  EXPECT_LT(waited, 2000ms);
}

// A receiver that does not read while a burst arrives: every datagram is either read later or
// counted by the kernel, and the count rides on the datagrams read after the drops.
TEST(UdpReceiver, DatagramsTheKernelDroppedAreCountedOnTheNextOnesRead) {
  LoopbackEnv env("1");
  auto rx = udp_bind_receiver(std::nullopt, 0);
  ASSERT_TRUE(rx) << rx.error().message;
  auto local = rx->local_addr();
  ASSERT_TRUE(local);
  auto tx = UdpSocket::bind(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(tx);
  std::vector<std::uint8_t> in(2048);

  // Nothing dropped yet: the count is there, at zero.
  const std::vector<std::uint8_t> one = {1};
  ASSERT_TRUE(tx->send_to(one, *local));
  auto first = rx->recv_from(in);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->socket_drops, std::optional<std::uint32_t>(0));

  // Far more than the receive buffer holds (each datagram costs its own bookkeeping too). A small
  // buffer, so the socket overflows before the loopback device's own queue does.
  ASSERT_TRUE(rx->set_recv_buffer(64 * 1024));
  int buf = 0;
  socklen_t len = sizeof buf;
  ASSERT_EQ(getsockopt(rx->fd(), SOL_SOCKET, SO_RCVBUF, &buf, &len), 0);
  const std::vector<std::uint8_t> datagram(1000, 7);
  const std::size_t sent = 3 * static_cast<std::size_t>(buf) / datagram.size() + 100;
  for (std::size_t i = 0; i < sent; ++i) ASSERT_TRUE(tx->send_to(datagram, *local));
  std::size_t read = 0;
  while (auto got = rx->recv_from(in)) {
    ++read;
    EXPECT_TRUE(got->socket_drops);
  }
  // The count stands on each datagram as it was when that one was queued: the next one tells.
  ASSERT_TRUE(tx->send_to(one, *local));
  auto after = rx->recv_from(in);
  ASSERT_TRUE(after);
  ASSERT_TRUE(after->socket_drops);
  EXPECT_GT(*after->socket_drops, 0u);
  // The kernel's own table says the same for this socket; what it did not queue at all was lost
  // before the socket (the loopback device's backlog) and is no drop of this socket's.
  EXPECT_EQ(static_cast<long long>(*after->socket_drops), proc_udp_drops(local->port()));
  EXPECT_LE(read + *after->socket_drops, sent);

  // A socket that did not ask for the count gets none.
  auto plain = UdpSocket::bind(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->set_recv_timeout(2000ms));
  ASSERT_TRUE(tx->send_to(one, *plain->local_addr()));
  auto got = plain->recv_from(in);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->socket_drops);
}

TEST(UdpReceiver, ExplicitIpv6Address) {
  LoopbackEnv env("1");
  auto rx = udp_bind_receiver(SocketAddr::v6_loopback(0), 0);
  if (!rx && rx.error().code == EADDRNOTAVAIL) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(rx) << rx.error().message;
  EXPECT_TRUE(rx->local_addr()->is_v6());
}

TEST(UdpReceiver, PortInUseGivesTheUserText) {
  LoopbackEnv env("1");
  auto first = udp_bind_receiver(std::nullopt, 0);
  ASSERT_TRUE(first);
  const std::uint16_t port = first->local_addr()->port();
  auto second = udp_bind_receiver(std::nullopt, port);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().address_in_use());
  // Another receiver of this very program holds it: no other program is to blame.
  EXPECT_TRUE(udp_port_held_here(port));
  EXPECT_EQ(udp_bind_error_text(second.error(), port),
            "포트 " + std::to_string(port) + "을(를) 이 프로그램의 다른 입력이나 모니터가 이미 쓰고 있어요");

  // Once closed it no longer counts, even when a socket that is no receiver takes its descriptor
  // number and its port.
  first->close();
  auto other = UdpSocket::bind(SocketAddr::v4_loopback(port));
  ASSERT_TRUE(other);
  EXPECT_FALSE(udp_port_held_here(port));
  auto third = udp_bind_receiver(std::nullopt, port);
  ASSERT_FALSE(third);
  EXPECT_EQ(udp_bind_error_text(third.error(), port),
            "포트 " + std::to_string(port) + "을(를) 다른 프로그램이 쓰고 있어요");
}

TEST(UdpReceiver, ErrorTexts) {
  EXPECT_EQ(udp_bind_error_text(sys_error(EACCES), 80), "포트 80: 접근이 거부됐어요 (방화벽이나 예약된 포트)");
  EXPECT_EQ(udp_bind_error_text(sys_error(EADDRINUSE), 39540), "포트 39540을(를) 다른 프로그램이 쓰고 있어요");
  EXPECT_EQ(udp_bind_error_text(sys_error(EADDRNOTAVAIL), 7), "포트 7: " + sys_error(EADDRNOTAVAIL).message);
}

// ---- Local addresses -------------------------------------------------------------------------

namespace {

// Answers from a table instead of the system, and remembers what it was asked.
struct FakeRoutes {
  std::vector<std::optional<SocketAddr>> answers;
  std::vector<std::string> asked;
  RouteProbe probe() {
    return [this](const SocketAddr& target) -> std::optional<SocketAddr> {
      asked.push_back(target.to_string());
      const std::size_t i = asked.size() - 1;
      return i < answers.size() ? answers[i] : std::nullopt;
    };
  }
};

}  // namespace

TEST(LocalIpv4Probe, ListsEachRoutesAddressOnceInProbeOrder) {
  LoopbackEnv env(nullptr);
  struct Case {
    std::vector<std::optional<SocketAddr>> answers;
    std::vector<std::string> expected;
  } cases[] = {
      // One default route: all three probes pick the same interface.
      {{SocketAddr::v4(192, 168, 1, 20, 50000), SocketAddr::v4(192, 168, 1, 20, 50001),
        SocketAddr::v4(192, 168, 1, 20, 50002)},
       {"192.168.1.20"}},
      // No internet route; two local networks.
      {{std::nullopt, SocketAddr::v4(192, 168, 0, 7, 1), SocketAddr::v4(10, 0, 0, 9, 1)}, {"192.168.0.7", "10.0.0.9"}},
      // Unbound answers and IPv6 answers are not addresses to show.
      {{SocketAddr::v4_any(0), SocketAddr::v6_loopback(1), SocketAddr::v4(10, 1, 2, 3, 4)}, {"10.1.2.3"}},
      // No network at all.
      {{std::nullopt, std::nullopt, std::nullopt}, {}},
  };
  for (auto& c : cases) {
    FakeRoutes routes{c.answers, {}};
    EXPECT_EQ(local_ipv4_probe(routes.probe()), c.expected);
    EXPECT_EQ(routes.asked, (std::vector<std::string>{"8.8.8.8:80", "192.168.0.1:80", "10.0.0.1:80"}));
  }
}

TEST(LocalIpv4Probe, LoopbackOnlyListsNothingAndAsksNothing) {
  struct Case {
    const char* env;
    bool probed;
  } cases[] = {{"1", false}, {"true", true}, {"01", true}};
  for (const auto& c : cases) {
    LoopbackEnv env(c.env);
    FakeRoutes routes{{SocketAddr::v4(192, 168, 1, 20, 1)}, {}};
    const auto ips = local_ipv4_probe(routes.probe());
    EXPECT_EQ(!routes.asked.empty(), c.probed) << c.env;
    EXPECT_EQ(ips.empty(), !c.probed) << c.env;
  }
}

TEST(LocalIpv4Probe, FailingProbeAddsNothing) {
  LoopbackEnv env(nullptr);
  int calls = 0;
  auto ips = local_ipv4_probe([&](const SocketAddr&) -> std::optional<SocketAddr> {
    if (++calls == 1) throw std::runtime_error("no socket");
    return SocketAddr::v4(10, 0, 0, 5, 0);
  });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.5"}));
}

// The system probe itself, only towards loopback.
TEST(LocalIpv4Probe, SystemProbeAnswersForLoopback) {
  auto local = system_route_probe(SocketAddr::v4_loopback(80));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->ip_string(), "127.0.0.1");
  EXPECT_NE(local->port(), 0);
}

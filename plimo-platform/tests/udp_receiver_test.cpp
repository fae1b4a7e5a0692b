#include "plimo/platform/udp_receiver.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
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
  EXPECT_EQ(udp_bind_error_text(second.error(), port),
            "포트 " + std::to_string(port) + "을(를) 다른 프로그램이 쓰고 있어요");
}

TEST(UdpReceiver, ErrorTexts) {
  EXPECT_EQ(udp_bind_error_text(sys_error(EACCES), 80), "포트 80: 접근이 거부됐어요 (방화벽이나 예약된 포트)");
  EXPECT_EQ(udp_bind_error_text(sys_error(EADDRINUSE), 39540), "포트 39540을(를) 다른 프로그램이 쓰고 있어요");
  EXPECT_EQ(udp_bind_error_text(sys_error(EADDRNOTAVAIL), 7), "포트 7: " + sys_error(EADDRNOTAVAIL).message);
}

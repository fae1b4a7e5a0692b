// TCP streams and listeners on loopback: time limits and the waker of a waiting accept.
#include "plimo/platform/tcp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

namespace plimo::platform {
namespace {

using namespace std::chrono_literals;

struct Pair {
  TcpListener listener;
  TcpStream client;
  TcpStream server;
};

Pair connected_pair() {
  Pair p;
  auto l = TcpListener::bind(SocketAddr::v4_loopback(0), 8);
  EXPECT_TRUE(l);
  if (!l) return p;
  p.listener = std::move(*l);
  auto addr = p.listener.local_addr();
  EXPECT_TRUE(addr);
  auto c = TcpStream::connect(*addr, 5000ms);
  EXPECT_TRUE(c);
  if (c) p.client = std::move(*c);
  auto s = p.listener.accept();
  EXPECT_TRUE(s);
  if (s) p.server = std::move(*s);
  return p;
}

std::string read_to_end(TcpStream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = s.read(buf, std::chrono::steady_clock::now() + 20s);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(Tcp, BytesBothWaysAndAddresses) {
  Pair p = connected_pair();
  ASSERT_TRUE(p.server.is_open());
  EXPECT_EQ(p.client.peer_addr()->port(), p.listener.local_addr()->port());
  EXPECT_EQ(p.server.local_addr()->port(), p.listener.local_addr()->port());
  EXPECT_EQ(p.server.peer_addr()->ip_string(), "127.0.0.1");
  ASSERT_TRUE(p.client.write_all("hello"));
  p.client.shutdown_write();
  EXPECT_EQ(read_to_end(p.server), "hello");
  ASSERT_TRUE(p.server.write_all(std::string(100000, 'x')));
  p.server.close();
  EXPECT_EQ(read_to_end(p.client).size(), 100000u);
}

TEST(Tcp, ReadsEndAtTheirLimit) {
  Pair p = connected_pair();
  ASSERT_TRUE(p.server.set_recv_timeout(50ms));
  char buf[16];
  auto r = p.server.read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().timed_out()) << r.error().message;
  // A deadline that has passed ends the wait at once, whatever the receive limit.
  ASSERT_TRUE(p.server.set_recv_timeout(0ms));
  r = p.server.read(buf, std::chrono::steady_clock::now() - 1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().timed_out());
  // Bytes that are there are read even past the deadline's wait.
  ASSERT_TRUE(p.client.write_all("ab"));
  std::size_t got = 0;
  for (int i = 0; i < 200 && got == 0; ++i) {
    auto n = p.server.read(buf, std::chrono::steady_clock::now() + 100ms);
    if (n) got = *n;
  }
  EXPECT_EQ(got, 2u);
}

TEST(Tcp, WritesEndAtTheirDeadline) {
  Pair p = connected_pair();
  // The server reads nothing: once the buffers are full the write waits, until its deadline.
  const std::string big(64 << 20, 'x');
  auto r = p.client.write_all(big, std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().timed_out()) << r.error().message;
  // What fits goes out whole before the deadline.
  Pair q = connected_pair();
  ASSERT_TRUE(q.client.write_all("hello", std::chrono::steady_clock::now() + 60s));
  q.client.shutdown_write();
  EXPECT_EQ(read_to_end(q.server), "hello");
}

TEST(Tcp, WakerEndsAWaitingAcceptForGood) {
  auto l = TcpListener::bind(SocketAddr::v4_loopback(0), 8);
  ASSERT_TRUE(l);
  const TcpListener::Waker waker = l->waker();
  std::atomic<int> error{0};
  std::thread t([&] {
    auto s = l->accept();
    error = s ? 0 : s.error().code;
  });
  // Whether the accept already waits or not, the wake ends it.
  std::this_thread::sleep_for(20ms);
  waker.wake();
  t.join();
  EXPECT_EQ(error.load(), ECANCELED);
  auto again = l->accept();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, ECANCELED);
  // The waker outlives its listener harmlessly.
  l->close();
  *l = TcpListener();
  waker.wake();
}

TEST(Tcp, BindAndConnectFailures) {
  auto l = TcpListener::bind(SocketAddr::v4_loopback(0), 8);
  ASSERT_TRUE(l);
  const std::uint16_t port = l->local_addr()->port();
  auto second = TcpListener::bind(SocketAddr::v4_loopback(port), 8);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().address_in_use());
  l->close();
  auto refused = TcpStream::connect(SocketAddr::v4_loopback(port), 2000ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ECONNREFUSED);
  // The port can be listened on again at once.
  EXPECT_TRUE(TcpListener::bind(SocketAddr::v4_loopback(port), 8));
}

TEST(Tcp, WritingToAPeerThatIsGoneFailsWithoutASignal) {
  Pair p = connected_pair();
  p.client.close();
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) failed = !p.server.write_all(std::string(65536, 'x'));
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace plimo::platform

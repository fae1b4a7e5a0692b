// The owner of the other end of a loopback connection: our own listeners, a listener of another
// user in a child process, and a peer that has already closed.
#include <gtest/gtest.h>

#include <cerrno>

#include "plimo/platform/tcp.hpp"
#include "plimo/testsupport/foreign_server.hpp"

namespace plimo::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kNobody = 65534;

TEST(TcpOwner, OwnListenerIsOursBeforeAndAfterTheAccept) {
  for (const SocketAddr& at : {SocketAddr::v4_loopback(0), SocketAddr::v6_loopback(0)}) {
    SCOPED_TRACE(at.ip_string());
    auto listener = TcpListener::bind(at, 8);
    ASSERT_TRUE(listener) << listener.error().message;
    auto client = TcpStream::connect(*listener->local_addr(), 10s);
    ASSERT_TRUE(client) << client.error().message;
    // Queued, not yet accepted.
    auto queued = loopback_peer_uid(*client);
    ASSERT_TRUE(queued) << queued.error().message;
    EXPECT_EQ(*queued, effective_uid());
    auto server = listener->accept();
    ASSERT_TRUE(server);
    auto accepted = loopback_peer_uid(*client);
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_EQ(*accepted, effective_uid());
  }
}

TEST(TcpOwner, ListenerOfAnotherUserIsTold) {
  if (!testsupport::ForeignServer::can_start()) GTEST_SKIP() << "a listener of another user needs root to start";
  for (const bool accepting : {false, true}) {
    SCOPED_TRACE(accepting ? "accepted" : "queued");
    auto foreign = testsupport::ForeignServer::start(
        kNobody, accepting ? std::optional<std::string>("HTTP/1.1 200 OK\r\n\r\n{}") : std::nullopt);
    ASSERT_NE(foreign, nullptr);
    auto client = TcpStream::connect(SocketAddr::v4_loopback(foreign->port()), 10s);
    ASSERT_TRUE(client) << client.error().message;
    if (accepting) {
      ASSERT_TRUE(foreign->accepted());
    }
    auto uid = loopback_peer_uid(*client);
    ASSERT_TRUE(uid) << uid.error().message;
    EXPECT_EQ(*uid, kNobody);
    EXPECT_NE(*uid, effective_uid());
  }
}

TEST(TcpOwner, PeerThatClosedHasNoOwner) {
  auto listener = TcpListener::bind(SocketAddr::v4_loopback(0), 8);
  ASSERT_TRUE(listener);
  auto client = TcpStream::connect(*listener->local_addr(), 10s);
  ASSERT_TRUE(client);
  auto server = listener->accept();
  ASSERT_TRUE(server);
  server->close();
  listener->close();
  // The end of the stream has arrived: the peer's side is closing.
  char buf[16];
  auto n = client->read(buf, std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 0U);
  auto uid = loopback_peer_uid(*client);
  ASSERT_FALSE(uid) << *uid;
  EXPECT_EQ(uid.error().code, ENOENT);
}

}  // namespace
}  // namespace plimo::platform

#include "plimo/platform/udp_receiver.hpp"

namespace plimo::platform {

SocketAddr udp_receiver_address(const std::optional<SocketAddr>& bind, std::uint16_t port) {
  if (bind) {
    SocketAddr a = *bind;  // keeps an IPv6 flow label and scope id
    a.set_port(port);
    return a;
  }
  return loopback_only() ? SocketAddr::v4_loopback(port) : SocketAddr::v4_any(port);
}

base::Result<UdpSocket, SysError> udp_bind_receiver(const std::optional<SocketAddr>& bind, std::uint16_t port) {
  auto sock = UdpSocket::bind(udp_receiver_address(bind, port));
  if (!sock) return base::unexpected(std::move(sock).error());
  // A smaller buffer only means more drops under bursts; not worth failing over.
  (void)sock->set_recv_buffer(kReceiveBufferBytes);
  if (auto st = sock->set_recv_timeout(kReceivePollTimeout); !st) return base::unexpected(std::move(st).error());
  return std::move(*sock);
}

std::string udp_bind_error_text(const SysError& error, std::uint16_t port) {
  const std::string p = std::to_string(port);
  if (error.access_denied()) return "포트 " + p + ": 접근이 거부됐어요 (방화벽이나 예약된 포트)";
  if (error.address_in_use()) return "포트 " + p + "을(를) 다른 프로그램이 쓰고 있어요";
  return "포트 " + p + ": " + error.message;
}

}  // namespace plimo::platform

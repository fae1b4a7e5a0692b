#include "plimo/platform/udp_receiver.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>

namespace plimo::platform {

namespace {

// The sockets this program's receivers bound, by descriptor and socket inode: a descriptor that
// was closed and reused for another socket has another inode and no longer counts.
struct HeldSocket {
  int fd = -1;
  ino_t inode = 0;
  std::uint16_t port = 0;
};
std::mutex g_held_mu;
std::vector<HeldSocket> g_held;

std::optional<ino_t> socket_inode(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return st.st_ino;
}

std::optional<std::uint16_t> bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len).port();
}

// Whether the descriptor still names the socket it was given: read through /proc, not through the
// descriptor itself, which the receiver's own thread may be closing meanwhile.
bool still_open(const HeldSocket& h) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(h.fd), ec);
  return !ec && target.string() == "socket:[" + std::to_string(h.inode) + "]";
}

// Called by the binding thread on the socket it has just bound.
void remember_receiver(int fd) {
  const auto inode = socket_inode(fd);
  const auto port = bound_port(fd);
  if (!inode || !port) return;
  std::lock_guard lock(g_held_mu);
  std::erase_if(g_held, [](const HeldSocket& h) { return !still_open(h); });
  g_held.push_back(HeldSocket{fd, *inode, *port});
}

}  // namespace

bool udp_port_held_here(std::uint16_t port) {
  std::lock_guard lock(g_held_mu);
  std::erase_if(g_held, [](const HeldSocket& h) { return !still_open(h); });
  return std::any_of(g_held.begin(), g_held.end(), [&](const HeldSocket& h) { return h.port == port; });
}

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
  // So an input can show what the kernel dropped before it could read; a refusal leaves no count.
  (void)sock->set_drop_count(true);
  if (auto st = sock->set_recv_timeout(kReceivePollTimeout); !st) return base::unexpected(std::move(st).error());
  remember_receiver(sock->fd());
  return std::move(*sock);
}

std::string udp_bind_error_text(const SysError& error, std::uint16_t port) {
  const std::string p = std::to_string(port);
  if (error.access_denied()) return "포트 " + p + ": 접근이 거부됐어요 (방화벽이나 예약된 포트)";
  if (error.address_in_use()) {
    // Two inputs of this program (or the monitor) on one port: blaming another program would
    // send the user looking for one that does not exist.
    if (udp_port_held_here(port)) return "포트 " + p + "을(를) 이 프로그램의 다른 입력이나 모니터가 이미 쓰고 있어요";
    return "포트 " + p + "을(를) 다른 프로그램이 쓰고 있어요";
  }
  return "포트 " + p + ": " + error.message;
}

std::optional<SocketAddr> system_route_probe(const SocketAddr& target) {
  auto sock = UdpSocket::bind(SocketAddr::v4_any(0));
  if (!sock) return std::nullopt;
  if (::connect(sock->fd(), target.raw(), target.raw_len()) != 0) return std::nullopt;
  auto local = sock->local_addr();
  if (!local) return std::nullopt;
  return *local;
}

std::vector<std::string> local_ipv4_probe(const RouteProbe& probe) {
  std::vector<std::string> out;
  if (loopback_only() || !probe) return out;
  for (std::string_view text : kLocalIpv4ProbeTargets) {
    const auto target = SocketAddr::parse(text);
    if (!target) continue;
    std::optional<SocketAddr> local;
    try {
      local = probe(*target);
    } catch (...) {
      continue;  // a probe that cannot answer adds nothing
    }
    if (!local || local->is_v6()) continue;
    std::string ip = local->ip_string();
    if (ip == "0.0.0.0" || std::find(out.begin(), out.end(), ip) != out.end()) continue;
    out.push_back(std::move(ip));
  }
  return out;
}

}  // namespace plimo::platform

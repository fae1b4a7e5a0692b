// Who owns the other end of a loopback TCP connection, asked of the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG). A client uses it before it hands a secret to a local server: any user may
// bind a free loopback port.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "plimo/platform/files.hpp"
#include "plimo/platform/tcp.hpp"

namespace plimo::platform {
namespace {

// The kernel's state of a connection still in its handshake (a request socket); not in the
// user-space headers.
constexpr std::uint8_t kNewSynRecv = 12;
constexpr int kAnswerWaitMs = 2000;

struct Endpoint {
  std::array<std::uint32_t, 4> addr{};  // network order, as inet_diag takes it
  std::uint16_t port = 0;               // network order
};

struct DiagAnswer {
  std::uint8_t state = 0;
  std::uint32_t uid = 0;
};

bool is_loopback(const SocketAddr& a) {
  if (!a.is_v6()) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a.raw());
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a.raw());
  if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
  return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
}

Endpoint endpoint_of(const SocketAddr& a) {
  Endpoint e;
  if (!a.is_v6()) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a.raw());
    e.addr[0] = in->sin_addr.s_addr;
    e.port = in->sin_port;
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a.raw());
    std::memcpy(e.addr.data(), &in6->sin6_addr, sizeof in6->sin6_addr);
    e.port = in6->sin6_port;
  }
  return e;
}

// The one TCP socket that a segment from `remote` to `local` would reach: a connection first,
// else the listener. ENOENT when there is none.
base::Result<DiagAnswer, SysError> diag_lookup(int family, const Endpoint& local, const Endpoint& remote) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return base::unexpected(last_sys_error());

  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.head.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<std::uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0U;
  msg.req.id.idiag_sport = local.port;
  msg.req.id.idiag_dport = remote.port;
  std::memcpy(msg.req.id.idiag_src, local.addr.data(), sizeof msg.req.id.idiag_src);
  std::memcpy(msg.req.id.idiag_dst, remote.addr.data(), sizeof msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = 0;
  do {
    sent = ::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return base::unexpected(last_sys_error());

  alignas(nlmsghdr) std::array<char, 8192> buf{};
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, kAnswerWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return base::unexpected(last_sys_error());
    if (ready == 0) return base::unexpected(sys_error(ETIMEDOUT));
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::unexpected(last_sys_error());
    // NLMSG_OK compares the signed length with the unsigned header field; the same test, in one sign.
    const auto fits = [](const nlmsghdr* h, std::size_t left) {
      return left >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= left;
    };
    const auto next = [](nlmsghdr* h, std::size_t& left) {
      const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(h->nlmsg_len), left);
      left -= step;
      return reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(h) + step);
    };
    std::size_t left = static_cast<std::size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); fits(h, left); h = next(h, left)) {
      if (h->nlmsg_seq != msg.head.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return base::unexpected(sys_error(EPROTO));
        const int error = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        return base::unexpected(sys_error(error < 0 ? -error : EPROTO));
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return base::unexpected(sys_error(EPROTO));
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        return DiagAnswer{m->idiag_state, m->idiag_uid};
      }
    }
  }
}

}  // namespace

base::Result<std::uint32_t, SysError> loopback_peer_uid(const TcpStream& stream) {
  auto local = stream.local_addr();
  if (!local) return base::unexpected(std::move(local.error()));
  auto peer = stream.peer_addr();
  if (!peer) return base::unexpected(std::move(peer.error()));
  if (!is_loopback(*peer)) return base::unexpected(sys_error(EADDRNOTAVAIL));
  const int family = peer->is_v6() ? AF_INET6 : AF_INET;
  const Endpoint server = endpoint_of(*peer);

  auto found = diag_lookup(family, server, endpoint_of(*local));
  if (!found) return base::unexpected(std::move(found.error()));
  switch (found->state) {
    case TCP_ESTABLISHED:
    case TCP_CLOSE_WAIT:
    case TCP_LISTEN:
      return found->uid;
    case TCP_SYN_RECV:
    case kNewSynRecv: {
      // Still in the handshake, the connection has no owner of its own yet: the listener that
      // will hand it over tells.
      auto listener = diag_lookup(family, server, Endpoint{});
      if (!listener) return base::unexpected(std::move(listener.error()));
      if (listener->state != TCP_LISTEN) return base::unexpected(sys_error(ENOENT));
      return listener->uid;
    }
    default:
      // Closing or closed: nobody reads what would be sent, and the kernel names no owner.
      return base::unexpected(sys_error(ENOENT));
  }
}

std::uint32_t effective_uid() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace plimo::platform

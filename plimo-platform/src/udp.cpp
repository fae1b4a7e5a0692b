/*
 * Socket addresses of both IP families and a UDP socket that sends to and receives from them.
 * SocketAddr holds one storage block, and is_v6() decides whether its fields are read as
 * sockaddr_in or sockaddr_in6; ports and addresses stay in network order inside it. UdpSocket owns
 * its descriptor: bind creates it, a move hands it over and leaves -1 behind. Failures come back
 * as errno values. Timed receives wait in poll before reading, and a batch send reports one
 * outcome for each datagram.
 */
#include "plimo/platform/udp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace plimo::platform {

// Starts as IPv4, so a fresh object already has a family.
SocketAddr::SocketAddr() { storage_.ss_family = AF_INET; }

SocketAddr SocketAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  SocketAddr s;
  s.storage_ = {};
  auto* in = reinterpret_cast<sockaddr_in*>(&s.storage_);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  // The octets are joined in host order and then swapped: 127, 0, 0, 1 make 0x7F000001, which lies
  // in memory as 7F 00 00 01.
  in->sin_addr.s_addr = htonl((std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | d);
  return s;
}

SocketAddr SocketAddr::v6_loopback(std::uint16_t port) {
  SocketAddr s;
  s.storage_ = {};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&s.storage_);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  in6->sin6_addr = in6addr_loopback;
  return s;
}

// Takes an IP literal only and does no host lookup. IPv4 is tried before IPv6, and text that is
// neither gives nullopt.
std::optional<SocketAddr> SocketAddr::parse_ip(std::string_view ip, std::uint16_t port) {
  // The text goes to C functions: an embedded NUL would hide whatever follows it.
  if (ip.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(ip);
  std::uint32_t scope = 0;
  // fe80::1%3 splits into the address fe80::1 and the zone 3.
  if (auto pct = text.find('%'); pct != std::string::npos) {
    // An IPv6 zone: a number or an interface name.
    const std::string zone = text.substr(pct + 1);
    text.resize(pct);
    if (zone.empty() || text.find(':') == std::string::npos) return std::nullopt;
    unsigned long long n = 0;
    auto [zp, zec] = std::from_chars(zone.data(), zone.data() + zone.size(), n);
    // The zone counts as a number only if all of it is digits and fits 32 bits. Something like 3a
    // is looked up as an interface name, and the lookup gives 0 when there is no such interface.
    if (zec == std::errc{} && zp == zone.data() + zone.size() && n <= 0xFFFFFFFFull) {
      scope = static_cast<std::uint32_t>(n);
    } else {
      scope = if_nametoindex(zone.c_str());
      if (scope == 0) return std::nullopt;
    }
  }
  SocketAddr s;
  s.storage_ = {};
  in_addr a4{};
  if (scope == 0 && text.find('%') == std::string::npos && inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    auto* in = reinterpret_cast<sockaddr_in*>(&s.storage_);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr = a4;
    return s;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s.storage_);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_addr = a6;
    in6->sin6_scope_id = scope;
    return s;
  }
  return std::nullopt;
}

// Splits off the port and leaves the host to parse_ip, so host names are refused. [::1]:443 gives
// ::1 and 443; ::1:443 is refused, because its last group could be part of the address or a port.
std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string_view host, port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The colon must follow the bracket directly. For [::1]:80 the bracket is at 4, so the host is
    // the 3 characters from 1 and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;  // brackets hold IPv6 only
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // bare IPv6 needs brackets
  }
  // Five digits are enough for 65535 and cannot overflow the number below. 99999 passes here and
  // fails the range test.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end pointer catches trailing text: 80x parses as 80 but stops before the x.
  if (ec != std::errc{} || p != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  return parse_ip(host, static_cast<std::uint16_t>(port));
}

// `sa` must have `len` readable bytes, up to the size of the storage. The cap matters because the
// kernel can report an address length greater than the buffer it was given. Bytes not copied stay
// zero.
SocketAddr SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
  SocketAddr s;
  s.storage_ = {};
  std::memcpy(&s.storage_, sa, std::min<std::size_t>(len, sizeof s.storage_));
  return s;
}

std::uint16_t SocketAddr::port() const {
  if (is_v6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
}

void SocketAddr::set_port(std::uint16_t port) {
  if (is_v6())
    reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = htons(port);
  else
    reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = htons(port);
}

// The buffer fits the longest IPv6 text with its NUL, and so IPv4 too. The zone is left out here;
// to_string adds it.
std::string SocketAddr::ip_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v6())
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, buf, sizeof buf);
  return buf;
}

// Writes the form that parse reads. The zone goes out as a number, as in [fe80::1%3]:53, and a
// zero zone is dropped.
std::string SocketAddr::to_string() const {
  if (is_v6()) {
    const auto scope = reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_scope_id;
    const std::string zone = scope ? "%" + std::to_string(scope) : std::string();
    return "[" + ip_string() + zone + "]:" + std::to_string(port());
  }
  return ip_string() + ":" + std::to_string(port());
}

// The kernel is given the size of the actual family's structure, not of the whole storage.
socklen_t SocketAddr::raw_len() const { return is_v6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

// Compares family, port and address, but not the zone: fe80::1%2 and fe80::1%3 with the same port
// are equal. An IPv4-mapped IPv6 address differs from its plain IPv4 form.
bool operator==(const SocketAddr& a, const SocketAddr& b) {
  if (a.is_v6() != b.is_v6() || a.port() != b.port()) return false;
  if (a.is_v6()) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&a.storage_)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&b.storage_)->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return reinterpret_cast<const sockaddr_in*>(&a.storage_)->sin_addr.s_addr ==
         reinterpret_cast<const sockaddr_in*>(&b.storage_)->sin_addr.s_addr;
}

// Only the exact value 1 turns this on; unset, empty or "true" all mean off. The environment is
// read again on each call.
bool loopback_only() {
  const char* v = std::getenv("PLIMO_LOOPBACK_ONLY");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

UdpSocket::UdpSocket(UdpSocket&& o) noexcept
    : fd_(o.fd_), recv_timeout_ms_(o.recv_timeout_ms_), drop_count_(o.drop_count_) {
  o.fd_ = -1;
}

// The timeout and the drop-count flag move along with the descriptor, since they describe how that
// socket was set up.
UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    recv_timeout_ms_ = o.recv_timeout_ms_;
    drop_count_ = o.drop_count_;
    o.fd_ = -1;
  }
  return *this;
}

UdpSocket::~UdpSocket() { close(); }

void UdpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<UdpSocket, SysError> UdpSocket::bind(const SocketAddr& local) {
  int fd = ::socket(local.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::unexpected(last_sys_error());
  // From here `s` closes the descriptor if bind fails.
  UdpSocket s(fd);
  if (::bind(fd, local.raw(), local.raw_len()) != 0) return base::unexpected(last_sys_error());
  return s;
}

// Options go in before bind: address reuse has no effect on a bind already done, and datagrams can
// arrive as soon as the port is taken, so the buffer should have its size by then.
base::Result<UdpSocket, SysError> UdpSocket::bind(const SocketAddr& local, const BindOptions& options) {
  int fd = ::socket(local.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::unexpected(last_sys_error());
  UdpSocket s(fd);
  if (options.reuse_address) {
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return base::unexpected(last_sys_error());
  }
  // Only a wish: if the kernel refuses the size, the socket is still bound with the buffer it has.
  if (options.recv_buffer > 0) (void)s.set_recv_buffer(options.recv_buffer);
  if (::bind(fd, local.raw(), local.raw_len()) != 0) return base::unexpected(last_sys_error());
  return s;
}

namespace {
base::Status<SysError> set_int_opt(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return base::unexpected(last_sys_error());
  return base::Ok{};
}
}  // namespace

base::Status<SysError> UdpSocket::set_send_buffer(int bytes) { return set_int_opt(fd_, SOL_SOCKET, SO_SNDBUF, bytes); }
// Linux doubles the value for its own bookkeeping and quietly caps it at a system limit, so
// success does not prove that the full size was granted.
base::Status<SysError> UdpSocket::set_recv_buffer(int bytes) { return set_int_opt(fd_, SOL_SOCKET, SO_RCVBUF, bytes); }
base::Status<SysError> UdpSocket::set_broadcast(bool on) {
  return set_int_opt(fd_, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}

base::Status<SysError> UdpSocket::set_recv_timeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  // Set before the member changes, so a value the kernel refuses leaves the old timeout in force.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return base::unexpected(last_sys_error());
  // The socket option counts in scheduler ticks (a 1 ms wait lasts 4 to 12 ms), so the receive
  // waits with poll, which keeps to the millisecond; the option stays as a backstop.
  recv_timeout_ms_ = timeout.count() <= 0 ? -1 : static_cast<int>(std::min<long long>(timeout.count(), INT32_MAX));
  return base::Ok{};
}

// Changes one flag and keeps the rest. With a receive timeout set, recv_from still waits in poll;
// without one, it then gives EAGAIN at once when nothing is queued.
base::Status<SysError> UdpSocket::set_nonblocking(bool on) {
  const int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags < 0) return base::unexpected(last_sys_error());
  if (::fcntl(fd_, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) != 0) {
    return base::unexpected(last_sys_error());
  }
  return base::Ok{};
}

// IPv4 only. `iface` names the interface by its own IPv4 address, with the port ignored; without
// it the kernel chooses.
base::Status<SysError> UdpSocket::join_multicast_v4(const SocketAddr& group, const std::optional<SocketAddr>& iface) {
  if (group.is_v6() || (iface && iface->is_v6())) return base::unexpected(sys_error(EAFNOSUPPORT));
  ip_mreq req{};
  req.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(group.raw())->sin_addr;
  req.imr_interface.s_addr =
      iface ? reinterpret_cast<const sockaddr_in*>(iface->raw())->sin_addr.s_addr : htonl(INADDR_ANY);
  if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0)
    return base::unexpected(last_sys_error());
  return base::Ok{};
}

base::Result<std::size_t, SysError> UdpSocket::send_to(std::span<const std::uint8_t> data, const SocketAddr& to) {
  ssize_t n;
  do {
    n = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, to.raw(), to.raw_len());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::unexpected(last_sys_error());
  return static_cast<std::size_t>(n);
}

// outcomes[i] belongs to items[i]; entries past the shorter span are left untouched. A failed
// datagram does not stop the rest. If the 11th of 100 fails, the first call sends 10, the second
// starts at the 11th and gets its error, and the third goes on from the 12th.
void UdpSocket::send_batch(std::span<const Outgoing> items, std::span<SendOutcome> outcomes) {
  // Headers live on the stack, so a batch costs no allocation; longer lists go in chunks.
  constexpr std::size_t kChunk = 64;
  std::array<mmsghdr, kChunk> msgs;
  std::array<iovec, kChunk> iov;
  const std::size_t total = std::min(items.size(), outcomes.size());
  std::size_t next = 0;
  while (next < total) {
    const std::size_t count = std::min(kChunk, total - next);
    for (std::size_t i = 0; i < count; ++i) {
      const Outgoing& item = items[next + i];
      // The kernel only reads through these pointers when sending; the casts are needed because
      // the same structures serve for receiving.
      iov[i].iov_base = const_cast<std::uint8_t*>(item.data.data());
      iov[i].iov_len = item.data.size();
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(item.to->raw());
      msgs[i].msg_hdr.msg_namelen = item.to->raw_len();
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n;
    do {
      n = ::sendmmsg(fd_, msgs.data(), static_cast<unsigned>(count), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // Zero is treated as a failure too, so each pass moves `next` on by at least one and the loop
    // ends.
    if (n <= 0) {
      // The kernel reports the error of the first datagram only when it is the first of the
      // call: that one failed, the next call starts after it.
      outcomes[next] = SendOutcome{0, n < 0 ? errno : EIO};
      next += 1;
      continue;
    }
    for (int i = 0; i < n; ++i) outcomes[next + static_cast<std::size_t>(i)] = SendOutcome{msgs[i].msg_len, 0};
    // A short count hides the failing datagram's error: the next call starts with it.
    next += static_cast<std::size_t>(n);
  }
}

// A datagram longer than buf is cut to fit and its rest is lost, so buf needs room for the largest
// one expected. A timeout gives EAGAIN, as an empty non-blocking socket does.
base::Result<UdpSocket::Received, SysError> UdpSocket::recv_from(std::span<std::uint8_t> buf) {
  if (recv_timeout_ms_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    int r;
    // Fixed once before the loop, so signals cannot stretch the wait. What is left is rounded up,
    // 0.4 ms to 1, and held at 0 once the time has passed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(recv_timeout_ms_);
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (r >= 0 || errno != EINTR) break;
    }
    if (r < 0) return base::unexpected(last_sys_error());
    if (r == 0) return base::unexpected(sys_error(EAGAIN));
  }
  sockaddr_storage from{};
  iovec iov{buf.data(), buf.size()};
  // Room for one 32-bit counter record, aligned because the kernel's cmsghdr is read in place.
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint32_t))> control{};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  ssize_t n;
  do {
    n = ::recvmsg(fd_, &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::unexpected(last_sys_error());
  Received out{static_cast<std::size_t>(n),
               SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from), msg.msg_namelen), std::nullopt};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(std::uint32_t))) {
      // The kernel's count runs from the creation of the socket, so the drops between two receives
      // are the difference of their values. It is copied out, as the payload is raw bytes.
      std::uint32_t drops = 0;
      std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
      out.socket_drops = drops;
    }
  }
  // With the count asked for, no record means none dropped yet.
  if (!out.socket_drops && drop_count_) out.socket_drops = 0;
  return out;
}

base::Status<SysError> UdpSocket::set_drop_count(bool on) {
  const int v = on ? 1 : 0;
  if (::setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &v, sizeof v) != 0) return base::unexpected(last_sys_error());
  // Follows the kernel's consent, so recv_from does not report 0 drops for a count that was never
  // switched on.
  drop_count_ = on;
  return base::Ok{};
}

// After a bind to port 0 this tells which port the kernel chose.
base::Result<SocketAddr, SysError> UdpSocket::local_addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return base::unexpected(last_sys_error());
  return SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace plimo::platform

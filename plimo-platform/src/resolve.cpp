/*
 * Looks a host name up through the system resolver, a blocking call, and gives back the first IPv4
 * address in the answer; a failed lookup and a name without IPv4 look the same to the caller.
 */
#include "plimo/platform/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <string>

namespace plimo::platform {

std::optional<SocketAddr> resolve_host_ipv4(std::string_view name, std::uint16_t port) {
  // getaddrinfo reads a C string, so an embedded NUL would cut the name short.
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string host(name);
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return std::nullopt;
  // Frees the whole list on each return below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
      SocketAddr addr = SocketAddr::from_sockaddr(a->ai_addr, a->ai_addrlen);
      addr.set_port(port);
      return addr;
    }
  }
  return std::nullopt;
}

}  // namespace plimo::platform

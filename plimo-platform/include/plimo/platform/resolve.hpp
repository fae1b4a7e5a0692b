#pragma once
// Host name resolution through the system's resolver (getaddrinfo: /etc/hosts, DNS, ...).
#include <cstdint>
#include <optional>
#include <string_view>

#include "plimo/platform/udp.hpp"

namespace plimo::platform {

// The first IPv4 address the resolver gives for `name`, with `port`. None when the name does not
// resolve, has no IPv4 address, or holds a NUL (the resolver would read it cut short). Blocks for
// as long as the resolver takes.
std::optional<SocketAddr> resolve_host_ipv4(std::string_view name, std::uint16_t port);

}  // namespace plimo::platform

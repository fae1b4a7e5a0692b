#pragma once
// The one way every UDP input opens its socket, so that all inputs share the receive buffer
// size, the poll time-out and the loopback-only switch, and the user texts of a failed bind.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/platform/udp.hpp"

namespace plimo::platform {

inline constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kReceivePollTimeout{100};

// Where a receiver binds: `bind` with `port` when given (PLIMO_LOOPBACK_ONLY is then not
// consulted), else 127.0.0.1 under PLIMO_LOOPBACK_ONLY=1, else 0.0.0.0.
SocketAddr udp_receiver_address(const std::optional<SocketAddr>& bind, std::uint16_t port);

// A UDP socket bound as udp_receiver_address says, with a 4 MiB receive buffer (a refusal is
// ignored), the kernel's drop count on every datagram (Received::socket_drops) and a 100 ms
// receive time-out, so a receive loop wakes up to check its stop flag.
// A failed bind or time-out gives the system error; the socket is closed then.
base::Result<UdpSocket, SysError> udp_bind_receiver(const std::optional<SocketAddr>& bind, std::uint16_t port);

// Whether a socket that udp_bind_receiver gave and that is still open holds `port`.
bool udp_port_held_here(std::uint16_t port);

// The user text for a failed bind on `port`; a port in use says whether this program's own
// receivers hold it (udp_port_held_here) or another program does.
std::string udp_bind_error_text(const SysError& error, std::uint16_t port);

// ---- Local addresses -----------------------------------------------------------------------

// The destinations whose routes tell which local addresses other devices can reach: a public
// internet host, then the usual home and office router addresses. Port 80; nothing is sent.
inline constexpr std::array<std::string_view, 3> kLocalIpv4ProbeTargets = {"8.8.8.8:80", "192.168.0.1:80",
                                                                           "10.0.0.1:80"};

// The local address the system would send from to reach `target`, or none when there is no
// route. Replaceable so that tests never ask about an address off this machine.
using RouteProbe = std::function<std::optional<SocketAddr>(const SocketAddr& target)>;

// The system's answer: a UDP socket bound to 0.0.0.0:0 and connected to the target (connecting
// a UDP socket sends nothing), then its local address.
std::optional<SocketAddr> system_route_probe(const SocketAddr& target);

// The IPv4 addresses ("a.b.c.d") of this computer that devices on the network can use to reach
// it: the local address of each probe target's route, in target order, without 0.0.0.0, IPv6
// or repeats; at most three. Empty under PLIMO_LOOPBACK_ONLY=1 (the probe is then not asked).
// Never fails: a probe without an answer adds nothing.
std::vector<std::string> local_ipv4_probe(const RouteProbe& probe = system_route_probe);

}  // namespace plimo::platform

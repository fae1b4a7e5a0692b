#pragma once
// The one way every UDP input opens its socket, so that all inputs share the receive buffer
// size, the poll time-out and the loopback-only switch, and the user texts of a failed bind.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "plimo/base/result.hpp"
#include "plimo/platform/udp.hpp"

namespace plimo::platform {

inline constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kReceivePollTimeout{100};

// Where a receiver binds: `bind` with `port` when given (PLIMO_LOOPBACK_ONLY is then not
// consulted), else 127.0.0.1 under PLIMO_LOOPBACK_ONLY=1, else 0.0.0.0.
SocketAddr udp_receiver_address(const std::optional<SocketAddr>& bind, std::uint16_t port);

// A UDP socket bound as udp_receiver_address says, with a 4 MiB receive buffer (a refusal is
// ignored) and a 100 ms receive time-out, so a receive loop wakes up to check its stop flag.
// A failed bind or time-out gives the system error; the socket is closed then.
base::Result<UdpSocket, SysError> udp_bind_receiver(const std::optional<SocketAddr>& bind, std::uint16_t port);

// The user text for a failed bind on `port`.
std::string udp_bind_error_text(const SysError& error, std::uint16_t port);

}  // namespace plimo::platform

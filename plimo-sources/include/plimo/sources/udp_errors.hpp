#pragma once
// Which receive errors a UDP source loop treats as a quiet pass rather than a broken socket.
#include <cerrno>

#include "plimo/platform/udp.hpp"

namespace plimo::sources {

// Timed out, would block, interrupted, an ICMP "refused" or "reset" from an earlier send, or a
// datagram too long for the buffer.
inline bool receive_error_is_harmless(const platform::SysError& e) {
  return e.timed_out() || e.code == EINTR || e.code == ECONNREFUSED || e.code == ECONNRESET || e.code == EMSGSIZE;
}

}  // namespace plimo::sources

#pragma once
// The address of an output target's host, as take playback sends to it.
#include <optional>
#include <string_view>

#include "plimo/platform/udp.hpp"

namespace plimo::app {

// The target's own host when given and not blank, else the default host (the output settings'
// target host); "localhost" (any case) or an empty text is 127.0.0.1, an IP literal is itself,
// any other name is looked up and its first IPv4 address used. None when that fails (the
// caller then leaves the target out). The port of the result is 0. Blocks while a name is
// looked up.
std::optional<platform::SocketAddr> resolve_target_host(std::string_view default_host,
                                                        std::optional<std::string_view> target_host);

}  // namespace plimo::app

#pragma once
// Mistakes that only show across the actors of a scene, and the resolution of output hosts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/core/config/scene.hpp"
#include "plimo/platform/udp.hpp"

namespace plimo::core {

struct SceneIssue {
  std::optional<std::uint32_t> actor;  // id of the actor concerned
  std::string message;                 // for the user
  friend bool operator==(const SceneIssue&, const SceneIssue&) = default;
};

// The problems of a scene in the order found; empty when there are none. Changes nothing and
// refuses nothing: disabled actors are examined like enabled ones.
std::vector<SceneIssue> validate_scene(const Scene& scene);

// The destination of an output host and port: empty or "localhost" (any case, blanks around
// it allowed) is 127.0.0.1, an IPv4 or IPv6 literal is used as it is, any other name is
// resolved by the system and its first IPv4 address taken. None when that fails. Blocks while
// the system resolves a name.
std::optional<platform::SocketAddr> resolve_host_port(std::string_view host, std::uint16_t port);

}  // namespace plimo::core

/*
 * Picks the target's own host, or the default one when that is missing or blank, and resolves the
 * trimmed text with port 0.
 */
#include "plimo/app/common/target_host.hpp"

#include "plimo/app/common/paths.hpp"
#include "plimo/core/config/validate.hpp"

namespace plimo::app {

std::optional<platform::SocketAddr> resolve_target_host(std::string_view default_host,
                                                        std::optional<std::string_view> target_host) {
  std::string_view host = default_host;
  if (target_host && !trim_white_space(*target_host).empty()) host = *target_host;
  return core::resolve_host_port(trim_white_space(host), 0);
}

}  // namespace plimo::app

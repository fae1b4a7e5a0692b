#include "plimo/rig/proxy.hpp"

namespace plimo::rig {

base::Result<ProxyBody, std::string> rig_build_proxy(const SkinnedSurface&, const ProxyParams&, const KeptVertices&) {
  return base::unexpected(std::string("proxy body not built yet"));
}

}  // namespace plimo::rig

#pragma once
// Output destinations: turning configured hosts into addresses without touching the network,
// and the sink that hands each finished bundle to every address of a list.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "plimo/core/engine/state.hpp"

namespace plimo::core {

// None for port 0, and for a host name that is neither a literal, empty nor "localhost" and has
// no address in the state's `hosts` table.
std::optional<platform::SocketAddr> engine_resolve_output(const EngineState& state,
                                                          std::optional<std::string_view> host, std::uint16_t port);

// Sends one datagram to every address, first to last; a failing address does not stop the rest.
// IPv6 addresses go through `v6` when it is given and open, else through `sender` (which then
// counts the failure).
class VmcFanOutSink final : public osc::DatagramSink {
 public:
  VmcFanOutSink(vmc::VmcSender& sender, std::span<const platform::SocketAddr> targets, vmc::VmcSender* v6 = nullptr)
      : sender_(sender), v6_(v6), targets_(targets) {}
  void send(osc::ByteView datagram) override;

 private:
  vmc::VmcSender& sender_;
  vmc::VmcSender* v6_;
  std::span<const platform::SocketAddr> targets_;
};

void vmc_flush_to_targets(VmcFanOutSink& sink, osc::ByteView bundle);

}  // namespace plimo::core

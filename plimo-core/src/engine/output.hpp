#pragma once
// Output destinations: turning configured hosts into addresses without touching the network,
// and the sink that hands each finished bundle to every address of a list.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/state.hpp"
#include "plimo/vmc/sender_batch.hpp"

namespace plimo::core {

// None for port 0, and for a host name that is neither a literal, empty nor "localhost" and has
// no address in the state's `hosts` table.
std::optional<platform::SocketAddr> engine_resolve_output(const EngineState& state,
                                                          std::optional<std::string_view> host, std::uint16_t port);

// Sends each datagram to every address, first to last; a failing address does not stop the
// rest. IPv6 addresses go through `v6` when it is given and open, else through `sender` (which
// then counts the failure).
//
// Without batches every datagram leaves at once. With batches (one per sender) datagrams are
// queued and leave on flush(), one system call per sender, in the same order per address and
// with the same counting; the destructor flushes what is left.
class VmcFanOutSink final : public osc::DatagramSink {
 public:
  VmcFanOutSink(vmc::VmcSender& sender, std::span<const platform::SocketAddr> targets, vmc::VmcSender* v6 = nullptr)
      : sender_(sender), v6_(v6), targets_(targets) {}
  VmcFanOutSink(vmc::VmcSender& sender, std::span<const platform::SocketAddr> targets, vmc::VmcSender* v6,
                vmc::VmcSendBatch& batch, vmc::VmcSendBatch& batch6)
      : sender_(sender), v6_(v6), targets_(targets), batch_(&batch), batch6_(&batch6) {}
  VmcFanOutSink(const VmcFanOutSink&) = delete;
  VmcFanOutSink& operator=(const VmcFanOutSink&) = delete;
  ~VmcFanOutSink() override;

  void send(osc::ByteView datagram) override;
  void flush();

 private:
  vmc::VmcSender& sender_;
  vmc::VmcSender* v6_;
  std::span<const platform::SocketAddr> targets_;
  vmc::VmcSendBatch* batch_ = nullptr;
  vmc::VmcSendBatch* batch6_ = nullptr;
};

// The engine's sink for one send group (an actor's frame, a prop sample, the VRChat trackers):
// batched unless `state.batch_sends` is off. The caller flushes when the group is complete.
VmcFanOutSink engine_output_sink(EngineState& state, std::span<const platform::SocketAddr> targets);

void vmc_flush_to_targets(VmcFanOutSink& sink, osc::ByteView bundle);

}  // namespace plimo::core

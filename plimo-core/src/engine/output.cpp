#include "engine/output.hpp"

#include "plimo/base/ascii.hpp"
#include "plimo/base/unicode.hpp"

namespace plimo::core {

namespace {

bool is_localhost(std::string_view h) { return base::ascii_iequals(h, "localhost"); }

}  // namespace

std::optional<platform::SocketAddr> engine_resolve_output(const EngineState& state,
                                                          std::optional<std::string_view> host, std::uint16_t port) {
  if (port == 0) return std::nullopt;
  std::string_view h = host ? base::unicode::trim(*host) : std::string_view{};
  if (h.empty()) h = base::unicode::trim(state.settings.output.target_host);
  // Plain literals only: brackets and zone suffixes are names for the table.
  if (!h.empty() && h.front() != '[' && h.find('%') == std::string_view::npos) {
    if (auto a = platform::SocketAddr::parse_ip(h, port)) return a;
  }
  if (h.empty() || is_localhost(h)) return platform::SocketAddr::v4_loopback(port);
  const auto it = state.hosts.find(h);
  if (it == state.hosts.end() || !it->second) return std::nullopt;
  platform::SocketAddr a = *it->second;
  a.set_port(port);
  return a;
}

VmcFanOutSink::~VmcFanOutSink() {
  // Only left over when a group ended early (a failure while writing it); what was written
  // still goes out, as it would have without batching.
  try {
    flush();
  } catch (...) {
  }
}

void VmcFanOutSink::send(osc::ByteView datagram) {
  for (const auto& target : targets_) {
    const bool via_v6 = target.is_v6() && v6_ != nullptr && v6_->socket.is_open();
    if (batch_ != nullptr) {
      (via_v6 ? *batch6_ : *batch_).add(datagram, target);
    } else {
      vmc::vmc_send_datagram(via_v6 ? *v6_ : sender_, datagram, target);
    }
  }
}

void VmcFanOutSink::flush() {
  if (batch_ == nullptr) return;
  batch_->flush(sender_);
  if (v6_ != nullptr) batch6_->flush(*v6_);
}

VmcFanOutSink engine_output_sink(EngineState& state, std::span<const platform::SocketAddr> targets) {
  if (!state.batch_sends) return VmcFanOutSink(state.vmc, targets, &state.vmc6);
  return VmcFanOutSink(state.vmc, targets, &state.vmc6, state.vmc_batch, state.vmc6_batch);
}

void vmc_flush_to_targets(VmcFanOutSink& sink, osc::ByteView bundle) { sink.send(bundle); }

}  // namespace plimo::core

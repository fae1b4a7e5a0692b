/*
 * Opens a UDP socket for outgoing VMC, writes messages into an OSC bundle and records how each
 * datagram fared. The writers build one message at a time in the bundle writer's buffer and push
 * it; finished datagrams reach the socket through the sink. Single and batched sends both end in
 * vmc_count_send, which alone changes the counters, the last error and the warning time. Only
 * opening a socket reports failure to the caller.
 */
#include "plimo/vmc/sender.hpp"

#include <cerrno>
#include <utility>

#include "plimo/base/log.hpp"

namespace plimo::vmc {

namespace {

constexpr int kSendBufferBytes = 1 << 20;
constexpr std::string_view kLogTarget = "plimo_vmc::sender";

// Names from outside may carry a NUL; the wire string must end at the first one.
std::string_view cut_at_nul(std::string_view s) {
  const auto nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

}  // namespace

base::Result<VmcSender, platform::SysError> vmc_socket_open(std::optional<platform::SocketAddr> bind,
                                                            base::Clock& clock) {
  platform::SocketAddr local = bind                        ? *bind
                               : platform::loopback_only() ? platform::SocketAddr::v4_loopback(0)
                                                           : platform::SocketAddr::v4_any(0);
  // A port in the given bind address is discarded, so the system picks a free one and several
  // senders can share an address.
  local.set_port(0);
  auto sock = platform::UdpSocket::bind(local);
  if (!sock) return base::unexpected(std::move(sock).error());
  // Neither option is essential: a small buffer only drops under bursts, and without broadcast
  // only broadcast targets fail (and are counted as such).
  (void)sock->set_send_buffer(kSendBufferBytes);
  (void)sock->set_broadcast(true);
  // Live output never waits for room in the send buffer: a datagram that does not fit is
  // dropped and counted like any failed send.
  (void)sock->set_nonblocking(true);
  VmcSender s;
  s.socket = std::move(sock).value();
  // Only the pointer is kept, so the clock must outlive the sender.
  s.clock = &clock;
  return s;
}

platform::SocketAddr vmc_local_for(const platform::SocketAddr& target) {
  if (target.is_v6()) {
    if (platform::loopback_only()) return platform::SocketAddr::v6_loopback(0);
    return *platform::SocketAddr::parse_ip("::", 0);
  }
  return platform::loopback_only() ? platform::SocketAddr::v4_loopback(0) : platform::SocketAddr::v4_any(0);
}

base::Result<VmcSender, platform::SysError> vmc_socket_open_for(const platform::SocketAddr& target,
                                                                base::Clock& clock) {
  return vmc_socket_open(vmc_local_for(target), clock);
}

// Turns the socket's result into the outcome form that batched sends use, so both are counted by
// the same rules.
void vmc_send_datagram(VmcSender& sender, osc::ByteView datagram, const platform::SocketAddr& target) {
  auto sent = sender.socket.send_to(datagram, target);
  platform::UdpSocket::SendOutcome outcome;
  if (sent) {
    outcome.bytes = *sent;
  } else {
    // Zero means success in an outcome; a failure without errno still counts as one.
    outcome.error = sent.error().code != 0 ? sent.error().code : EIO;
  }
  vmc_count_send(sender, outcome, target);
}

void vmc_count_send(VmcSender& sender, const platform::UdpSocket::SendOutcome& outcome,
                    const platform::SocketAddr& target) {
  // Success returns before any text is built or the clock is read. It leaves last_error alone, so
  // that field may describe a failure older than the latest packets.
  if (outcome.error == 0) {
    sender.packets += 1;
    sender.bytes += outcome.bytes;
    return;
  }
  sender.errors += 1;
  const std::string to = target.to_string();
  const std::string what = platform::sys_error(outcome.error).message;
  const base::MonoTime now = sender.clock->now();
  // The interval runs from the last logged warning, not the last failure: with failures at 0, 2, 4
  // and 6 seconds, those at 0 and 6 are logged. The error count and last_error still change with
  // each failure.
  if (!sender.last_warning || now - *sender.last_warning >= kVmcWarnInterval) {
    sender.last_warning = now;
    base::log_warn(kLogTarget, "VMC를 보낼 수 없어요", {{"target", to}, {"error", what}});
  }
  sender.last_error = to + ": " + what;
}

// Both messages are built in the same buffer, so the first must be pushed before the buffer is
// cleared for the second.
void vmc_write_status(osc::OscBundleWriter& w, float seconds, osc::DatagramSink& sink) {
  w.message.clear();
  osc::osc_write_head(w.message, kVmcOk, kVmcOkTags);
  osc::osc_write_i32(w.message, 1);
  osc::osc_bundle_push(w, sink);
  w.message.clear();
  osc::osc_write_head(w.message, kVmcTime, kVmcTimeTags);
  osc::osc_write_f32(w.message, seconds);
  osc::osc_bundle_push(w, sink);
}

void vmc_write_blend(osc::OscBundleWriter& w, std::string_view name, float value, osc::DatagramSink& sink) {
  w.message.clear();
  osc::osc_write_head(w.message, kVmcBlendVal, kVmcBlendTags);
  osc::osc_write_string(w.message, cut_at_nul(name));
  osc::osc_write_f32(w.message, value);
  osc::osc_bundle_push(w, sink);
}

void vmc_write_pose(osc::OscBundleWriter& w, std::string_view address, std::string_view name,
                    const std::array<float, 3>& position, const std::array<float, 4>& rotation,
                    osc::DatagramSink& sink) {
  w.message.clear();
  // The tags promise one string and seven floats, so the name, three position values and four
  // rotation values must follow in exactly this order.
  osc::osc_write_head(w.message, address, kVmcPoseTags);
  osc::osc_write_string(w.message, cut_at_nul(name));
  for (float v : position) osc::osc_write_f32(w.message, v);
  for (float v : rotation) osc::osc_write_f32(w.message, v);
  osc::osc_bundle_push(w, sink);
}

}  // namespace plimo::vmc

#pragma once
// The outgoing end of VMC: the address table, the pose and blendshape message writers and the
// UDP sender that counts what went out and logs failures without bothering the frame's author.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/base/clock.hpp"
#include "plimo/base/result.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/platform/udp.hpp"

namespace plimo::vmc {

inline constexpr std::string_view kVmcOk = "/VMC/Ext/OK";                   // "i": 1
inline constexpr std::string_view kVmcTime = "/VMC/Ext/T";                  // "f": seconds
inline constexpr std::string_view kVmcRootPos = "/VMC/Ext/Root/Pos";        // pose, name "root"
inline constexpr std::string_view kVmcBonePos = "/VMC/Ext/Bone/Pos";        // pose, bone name
inline constexpr std::string_view kVmcTraPos = "/VMC/Ext/Tra/Pos";          // pose, tracker name
inline constexpr std::string_view kVmcBlendVal = "/VMC/Ext/Blend/Val";      // "sf": name, value
inline constexpr std::string_view kVmcBlendApply = "/VMC/Ext/Blend/Apply";  // no arguments

inline constexpr std::string_view kVmcOkTags = "i";
inline constexpr std::string_view kVmcTimeTags = "f";
inline constexpr std::string_view kVmcPoseTags = "sfffffff";
inline constexpr std::string_view kVmcBlendTags = "sf";
inline constexpr std::string_view kVmcRootName = "root";

// Send failures are logged at most this often per sender.
inline constexpr std::chrono::seconds kVmcWarnInterval{5};

// One UDP sender, owned by one thread. The counters only grow.
struct VmcSender {
  std::optional<std::string> last_error;  // "<target>: <description>" of the latest failure
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t errors = 0;
  std::optional<base::MonoTime> last_warning;
  platform::UdpSocket socket;
  base::Clock* clock = &base::system_clock();  // paces the failure warnings
};

// Binds a UDP socket on port 0: to `bind` when given, else 127.0.0.1 under PLIMO_LOOPBACK_ONLY=1,
// else 0.0.0.0. A 1 MiB send buffer, broadcast and non-blocking sends are asked for; refusals
// are ignored.
base::Result<VmcSender, platform::SysError> vmc_socket_open(std::optional<platform::SocketAddr> bind = std::nullopt,
                                                            base::Clock& clock = base::system_clock());

// The local address a socket sending to `target` binds to: the any address of the target's
// family (127.0.0.1 or ::1 under PLIMO_LOOPBACK_ONLY=1), port 0. An IPv4 socket cannot reach an
// IPv6 target and the other way round.
platform::SocketAddr vmc_local_for(const platform::SocketAddr& target);

// vmc_socket_open bound to vmc_local_for(target).
base::Result<VmcSender, platform::SysError> vmc_socket_open_for(const platform::SocketAddr& target,
                                                                base::Clock& clock = base::system_clock());

// Sends one datagram. The outcome lands in the sender's counters and last error, never with the caller.
void vmc_send_datagram(VmcSender& sender, osc::ByteView datagram, const platform::SocketAddr& target);

// Counts one datagram's outcome in the sender (counters, last error, the paced warning); every
// send, single or batched, ends here.
void vmc_count_send(VmcSender& sender, const platform::UdpSocket::SendOutcome& outcome,
                    const platform::SocketAddr& target);

// Writes the frame's status pair, "/VMC/Ext/OK" (loaded: 1) and "/VMC/Ext/T" (seconds), and
// pushes both into the bundle.
void vmc_write_status(osc::OscBundleWriter& w, float seconds, osc::DatagramSink& sink);

// Writes one "/VMC/Ext/Blend/Val" message and pushes it into the bundle.
void vmc_write_blend(osc::OscBundleWriter& w, std::string_view name, float value, osc::DatagramSink& sink);

// Writes one "sfffffff" pose message (position x, y, z; rotation x, y, z, w) and pushes it.
void vmc_write_pose(osc::OscBundleWriter& w, std::string_view address, std::string_view name,
                    const std::array<float, 3>& position, const std::array<float, 4>& rotation,
                    osc::DatagramSink& sink);

// A sink that sends every datagram to one target through a sender.
class VmcTargetSink final : public osc::DatagramSink {
 public:
  VmcTargetSink(VmcSender& sender, const platform::SocketAddr& target) : sender_(sender), target_(target) {}
  void send(osc::ByteView datagram) override { vmc_send_datagram(sender_, datagram, target_); }
  const platform::SocketAddr& target() const { return target_; }

 private:
  VmcSender& sender_;
  platform::SocketAddr target_;
};

}  // namespace plimo::vmc

#pragma once
// The engine thread's own state: what the output side of a frame reads and writes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plimo/base/clock.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/fingers.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/vmc/bones.hpp"
#include "plimo/vmc/sender.hpp"

namespace plimo::core {

inline constexpr std::uint64_t kMinDatagram = 512;
inline constexpr std::uint64_t kMaxDatagram = 65507;  // largest UDP payload over IPv4

inline std::size_t engine_clamp_datagram(std::uint64_t max_datagram) {
  return static_cast<std::size_t>(std::clamp(max_datagram, kMinDatagram, kMaxDatagram));
}

// A glove hand's latest joints: joint j = 3 × finger + segment, thumb to little; mask bit j set
// when joint j holds a value.
struct HandState {
  std::optional<std::array<vmc::BonePose, kFingerJointCount>> joints;
  std::uint16_t mask = 0;
};

struct ActorRuntime {
  std::optional<vmc::HumanoidPose> pose;
  HandState left_hand;
  HandState right_hand;
  std::vector<platform::SocketAddr> output_addrs;
  std::uint64_t frames_sent = 0;
  std::optional<base::MonoTime> last_sent_at;
};

struct EngineState {
  Settings settings;
  base::MonoTime started_at{};  // kept across reconfiguration
  osc::OscBundleWriter bundle{1400};
  vmc::VmcSender vmc;
  // IPv6 destinations cannot be reached from the IPv4 socket; they leave through this one when
  // it is open.
  vmc::VmcSender vmc6;
  std::vector<ActorRuntime> actors;
  // Host names resolved by the runtime before reconfiguring; the port of an address is unused.
  std::map<std::string, std::optional<platform::SocketAddr>, std::less<>> hosts;
};

}  // namespace plimo::core

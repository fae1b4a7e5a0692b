#pragma once
// Commands to the companion SteamVR driver PlimoVR: its height scale and virtual controller
// buttons, sent as single OSC messages to the address where it takes VMC, and the eye-height
// measurement from a VMC stream that the `vr eye` command turns into a scale.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/base/clock.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/pose.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/vmc/bones.hpp"

namespace plimo::app {

inline constexpr std::string_view kVrScaleAddress = "/PlimoVR/Scale";
inline constexpr std::string_view kVrButtonAddress = "/PlimoVR/Button";
inline constexpr float kVrScaleMin = 0.2f;
inline constexpr float kVrScaleMax = 5.0f;
// From the Head bone's origin up to the eyes.
inline constexpr float kVrEyeAboveHead = 0.08f;

// Sends "/PlimoVR/Scale" with the scale; a value outside 0.2..5 (or NaN) is refused before any
// socket is opened. Errors are user texts.
base::Status<std::string> vrdriver_scale(const platform::SocketAddr& driver, float value);

// Sends "/PlimoVR/Button" with hand, button and 1 or 0. The hand is checked before the button.
base::Status<std::string> vrdriver_button(const platform::SocketAddr& driver, std::string_view hand,
                                          std::string_view button, bool pressed);

// The VMC folded into one pose while the eye height is measured.
struct VmcPoseCollector {
  vmc::HumanoidPose pose;
  core::Quat root_rotation;
  core::Vec3 root_position;
};

// The walk handler: a known bone's message sets that bone, the root message the root transform.
class VmcWalkIntoPose final : public osc::OscMessageHandler {
 public:
  explicit VmcWalkIntoPose(VmcPoseCollector& into) : into_(into) {}
  void on_message(const osc::OscMessage& m) override;

 private:
  VmcPoseCollector& into_;
};

// Walks one datagram into the collector; walk failures are left to the caller.
base::Status<osc::OscError> vmc_walk_into_pose(osc::ByteView datagram, VmcPoseCollector& into);

// Eye height of the collected pose: Head's skeleton-space height under the root transform,
// plus 0.08 m; none without a Head bone.
std::optional<float> vrdriver_eye_height_of(const VmcPoseCollector& collected);

// The collected pose's eye height as `vr eye` takes it, with the user text of a refusal: no Head
// bone ("{port} 포트에서 Head 본을 받지 못했어요"), or coordinates so large that the height is not a
// finite number ("{port} 포트에서 받은 좌표가 너무 커서 눈 높이를 잴 수 없어요").
base::Result<float, std::string> vrdriver_eye_height_from(const VmcPoseCollector& collected, std::uint16_t port);

// Listens for VMC on `port` for one second (each receive waits at most 200 ms) and gives the
// current eye height in metres, or the refusal of vrdriver_eye_height_from.
base::Result<float, std::string> vrdriver_eye_height(std::uint16_t port, base::Clock& clock = base::system_clock());

// The `vr` subcommand's three tasks: each prints its line on success and gives the user text of
// any failure.
base::Status<std::string> run_vr_scale(const platform::SocketAddr& driver, float value, std::ostream& out);
base::Status<std::string> run_vr_eye(const platform::SocketAddr& driver, float meters, std::uint16_t listen,
                                     std::ostream& out);
base::Status<std::string> run_vr_button(const platform::SocketAddr& driver, std::string_view hand,
                                        std::string_view button, std::uint8_t state, std::ostream& out);

}  // namespace plimo::app

#pragma once
// Incoming VMC: one parsed OSC message turned into a typed message, or Other. Addresses are
// compared exactly; any number type is accepted where a number is expected. Texts borrow from
// the datagram, so a caller that keeps one beyond it copies it.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "plimo/osc/osc.hpp"
#include "plimo/vmc/bones.hpp"

namespace plimo::vmc {

inline constexpr std::string_view kVmcHmdPos = "/VMC/Ext/Hmd/Pos";
inline constexpr std::string_view kVmcConPos = "/VMC/Ext/Con/Pos";

// Position in metres, rotation as a quaternion; all seven values finite.
struct VmcPose {
  float px = 0, py = 0, pz = 0;
  float rx = 0, ry = 0, rz = 0, rw = 1;
  friend bool operator==(const VmcPose&, const VmcPose&) = default;
};

enum class VmcDeviceKind : std::uint8_t { Hmd = 0, Con = 1, Tra = 2 };

namespace msg {
struct Ok {
  bool loaded;
  friend bool operator==(const Ok&, const Ok&) = default;
};
struct Time {
  float seconds;
  friend bool operator==(const Time&, const Time&) = default;
};
struct RootPos {
  VmcPose pose;
  friend bool operator==(const RootPos&, const RootPos&) = default;
};
struct BonePos {
  HumanBone bone;  // kNoBone when the name is none of the 55
  VmcPose pose;
  std::string_view name;
  friend bool operator==(const BonePos&, const BonePos&) = default;
};
struct BlendVal {
  std::string_view name;
  float value;
  friend bool operator==(const BlendVal&, const BlendVal&) = default;
};
struct BlendApply {
  friend bool operator==(const BlendApply&, const BlendApply&) = default;
};
struct DevicePos {
  VmcDeviceKind kind;
  std::string_view serial;
  VmcPose pose;
  friend bool operator==(const DevicePos&, const DevicePos&) = default;
};
struct Other {
  friend bool operator==(const Other&, const Other&) = default;
};
}  // namespace msg

using VmcMessage = std::variant<msg::Ok, msg::Time, msg::RootPos, msg::BonePos, msg::BlendVal, msg::BlendApply,
                                msg::DevicePos, msg::Other>;

struct VmcPoseArgs {
  std::string_view name;
  VmcPose pose;
};

// Never fails: unknown addresses and arguments of the wrong shape give Other.
VmcMessage vmc_decode_message(const osc::OscMessage& m);

// The name and seven finite numbers of a pose message; arguments after the eighth are not read.
std::optional<VmcPoseArgs> vmc_decode_pose_args(const osc::OscMessage& m);

}  // namespace plimo::vmc

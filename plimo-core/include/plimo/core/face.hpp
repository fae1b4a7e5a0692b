#pragma once
// Phone face apps (iFacialMocap, Facemotion3D) send their 52 ARKit blendshape weights as short
// text datagrams. This turns one datagram into a FacePacket, and a packet into a clean
// FaceFrame: values in 0..1, percent-scaled streams detected, gaps bridged, noise smoothed
// with a One Euro filter, jumps limited and small values cut to zero. Plain functions over
// caller-owned state; the phone face source keeps one FaceFilterState per device.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "plimo/base/clock.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/pose.hpp"
#include "plimo/vmc/arkit.hpp"

namespace plimo::core {

inline constexpr std::size_t kFaceValueCount = vmc::kArkitCount;
// Values beyond this magnitude are not blendshape weights in any scale the apps use.
inline constexpr float kFaceMaxAbsValue = 150.0f;

struct FaceHeadPose {
  Quat rotation;
  Vec3 position;
  friend bool operator==(const FaceHeadPose&, const FaceHeadPose&) = default;
};

// One face sample as sources hand it to the engine; values in ARKit name-table order.
struct FaceFrame {
  std::optional<FaceHeadPose> head_pose;
  std::array<float, kFaceValueCount> values{};
};

struct FacePacket {
  std::array<float, kFaceValueCount> values;  // NaN where the packet named no value
  std::uint64_t names_set = 0;                // distinct blendshapes that got a value
  std::uint64_t rejected = 0;                 // malformed or out-of-range items
  float max_abs = 0;                          // largest accepted magnitude
  bool dash_form = false;                     // some accepted value came as name-value
};

struct OneEuroChannel {
  std::uint32_t initialised = 0;
  float value = 0;
  float derivative = 0;
  float min_cutoff = 0;  // Hz
  float beta = 0;
  float d_cutoff = 1;  // Hz
};

// The processing state of one phone device, from its first packet on.
struct FaceFilterState {
  std::array<OneEuroChannel, kFaceValueCount> channels{};
  std::optional<base::MonoTime> last_time;
  std::array<float, kFaceValueCount> held{};
  std::array<bool, kFaceValueCount> seen{};
  FaceProcessing settings;     // as they were when the state was made
  bool percent_scale = false;  // once on, stays on

  FaceFilterState() : FaceFilterState(FaceProcessing{}) {}
  explicit FaceFilterState(const FaceProcessing& settings);
};

// Never fails: what does not read is counted in `rejected` or skipped.
FacePacket face_parse_packet(std::string_view text);

FaceFrame face_process_frame(const FacePacket& packet, FaceFilterState& state, base::MonoTime now);

// Spherical interpolation from a to b along the shorter arc; t is clamped to 0..1. The ends
// (t <= 0, t >= 1) come back as given (b negated when it lies on the far side); only
// interpolated results are normalised.
Quat quat_slerp(const Quat& a, const Quat& b, float t);

}  // namespace plimo::core

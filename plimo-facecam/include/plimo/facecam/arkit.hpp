#pragma once
// The tracker's 52 ARKit blendshape names in output order, the blendshape model's 52 outputs,
// the map between them, and the per-blendshape gains of the setting face.camera.gains.
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace plimo::facecam {

inline constexpr std::size_t kBlendshapeCount = 52;

extern const std::array<std::string_view, kBlendshapeCount> arkit_names;
extern const std::array<std::string_view, kBlendshapeCount> model_blendshape_names;

struct ArkitIndex {
  bool found = false;
  std::size_t position = kBlendshapeCount;  // into arkit_names; 52 when not found
};
// One entry per model output, in model order.
std::array<ArkitIndex, kBlendshapeCount> arkit_index_map();

using ArkitGains = std::array<float, kBlendshapeCount>;
// The 52 gains from the settings map (names are case-sensitive, values clamped to 0.2..5.0,
// non-finite ones ignored); none when no gain differs from 1 by more than a thousandth.
std::optional<ArkitGains> arkit_gains_from_map(const std::map<std::string, float>& gains);
// The settings map of the first 52 gains: only those whose stored value (clamped, three
// decimals) is not 1.000.
std::map<std::string, float> arkit_gains_to_map(std::span<const float> gains);

}  // namespace plimo::facecam

/*
 * Keeps two orderings of blendshape names, maps one to the other, and converts gains between a
 * full vector in arkit_names order and a sparse map keyed by name. The map holds just the gains
 * that differ from 1, and reading it back fills the remaining channels with 1. Both directions
 * limit gains to 0.2 through 5.
 */
#include "plimo/facecam/arkit.hpp"

#include <algorithm>
#include <cmath>

namespace plimo::facecam {

// A name's place in this list is its index in a gain vector, so reordering the list gives existing
// vectors another meaning. Maps keyed by name are not affected.
const std::array<std::string_view, kBlendshapeCount> arkit_names = {
    "eyeBlinkLeft",      "eyeLookDownLeft",    "eyeLookInLeft",
    "eyeLookOutLeft",    "eyeLookUpLeft",      "eyeSquintLeft",
    "eyeWideLeft",       "eyeBlinkRight",      "eyeLookDownRight",
    "eyeLookInRight",    "eyeLookOutRight",    "eyeLookUpRight",
    "eyeSquintRight",    "eyeWideRight",       "jawForward",
    "jawLeft",           "jawRight",           "jawOpen",
    "mouthClose",        "mouthFunnel",        "mouthPucker",
    "mouthLeft",         "mouthRight",         "mouthSmileLeft",
    "mouthSmileRight",   "mouthFrownLeft",     "mouthFrownRight",
    "mouthDimpleLeft",   "mouthDimpleRight",   "mouthStretchLeft",
    "mouthStretchRight", "mouthRollLower",     "mouthRollUpper",
    "mouthShrugLower",   "mouthShrugUpper",    "mouthPressLeft",
    "mouthPressRight",   "mouthLowerDownLeft", "mouthLowerDownRight",
    "mouthUpperUpLeft",  "mouthUpperUpRight",  "browDownLeft",
    "browDownRight",     "browInnerUp",        "browOuterUpLeft",
    "browOuterUpRight",  "cheekPuff",          "cheekSquintLeft",
    "cheekSquintRight",  "noseSneerLeft",      "noseSneerRight",
    "tongueOut",
};

// Has "_neutral", which arkit_names lacks, and has no "tongueOut", so nothing here leads to that
// channel.
const std::array<std::string_view, kBlendshapeCount> model_blendshape_names = {
    "_neutral",         "browDownLeft",      "browDownRight",      "browInnerUp",
    "browOuterUpLeft",  "browOuterUpRight",  "cheekPuff",          "cheekSquintLeft",
    "cheekSquintRight", "eyeBlinkLeft",      "eyeBlinkRight",      "eyeLookDownLeft",
    "eyeLookDownRight", "eyeLookInLeft",     "eyeLookInRight",     "eyeLookOutLeft",
    "eyeLookOutRight",  "eyeLookUpLeft",     "eyeLookUpRight",     "eyeSquintLeft",
    "eyeSquintRight",   "eyeWideLeft",       "eyeWideRight",       "jawForward",
    "jawLeft",          "jawOpen",           "jawRight",           "mouthClose",
    "mouthDimpleLeft",  "mouthDimpleRight",  "mouthFrownLeft",     "mouthFrownRight",
    "mouthFunnel",      "mouthLeft",         "mouthLowerDownLeft", "mouthLowerDownRight",
    "mouthPressLeft",   "mouthPressRight",   "mouthPucker",        "mouthRight",
    "mouthRollLower",   "mouthRollUpper",    "mouthShrugLower",    "mouthShrugUpper",
    "mouthSmileLeft",   "mouthSmileRight",   "mouthStretchLeft",   "mouthStretchRight",
    "mouthUpperUpLeft", "mouthUpperUpRight", "noseSneerLeft",      "noseSneerRight",
};

namespace {

// kBlendshapeCount, one past the last position, stands for a name that was not found.
std::size_t arkit_position(std::string_view name) {
  for (std::size_t p = 0; p < kBlendshapeCount; ++p) {
    if (arkit_names[p] == name) return p;
  }
  return kBlendshapeCount;
}

// The value the settings file keeps: clamped, three decimals, half away from zero.
float stored_gain(float g) { return static_cast<float>(std::round(std::clamp(g, 0.2f, 5.0f) * 1000.0) / 1000.0); }

}  // namespace

std::array<ArkitIndex, kBlendshapeCount> arkit_index_map() {
  std::array<ArkitIndex, kBlendshapeCount> out{};
  for (std::size_t i = 0; i < kBlendshapeCount; ++i) {
    const std::size_t p = arkit_position(model_blendshape_names[i]);
    // The flag must be read before the position: "_neutral" gives false and a position past the
    // end, while "browDownLeft", at 1 here, gives true and 41.
    out[i] = ArkitIndex{p < kBlendshapeCount, p};
  }
  return out;
}

// Unknown names and values that are not finite are skipped, leaving their channels at 1. Nothing
// comes back when no gain is more than 0.001 away from 1.
std::optional<ArkitGains> arkit_gains_from_map(const std::map<std::string, float>& gains) {
  ArkitGains out;
  out.fill(1.0f);
  bool changed = false;
  for (const auto& [name, value] : gains) {
    const std::size_t p = arkit_position(name);
    if (p == kBlendshapeCount || !std::isfinite(value)) continue;
    out[p] = std::clamp(value, 0.2f, 5.0f);
    // This decides just whether there is a result at all: a 1.0005 beside a 1.2 is still returned
    // as 1.0005.
    if (std::fabs(out[p] - 1.0f) > 0.001f) changed = true;
  }
  if (!changed) return std::nullopt;
  return out;
}

std::map<std::string, float> arkit_gains_to_map(std::span<const float> gains) {
  std::map<std::string, float> out;
  // A shorter span covers the first channels, and values beyond the last channel are ignored.
  const std::size_t n = std::min(kBlendshapeCount, gains.size());
  for (std::size_t p = 0; p < n; ++p) {
    const float g = gains[p];
    if (!std::isfinite(g)) continue;
    // Decided on what is stored: a gain that rounds to 1.000 would read back as no change.
    const float stored = stored_gain(g);
    // 1.0004 is stored as 1.000 and left out; 1.0006 becomes 1.001 and is kept.
    if (stored == 1.0f) continue;
    out.emplace(std::string(arkit_names[p]), stored);
  }
  return out;
}

}  // namespace plimo::facecam

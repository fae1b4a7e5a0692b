/*
 * Maps between the ARKit blendshape names and their table indices, and pairs each left shape with
 * its right one. Lookup by name goes from strict to lenient: exact spelling, then any letter case,
 * then letters and digits only, and last a trailing l or r read as a side. The functions share one
 * constant table and keep no other state.
 */
#include "plimo/vmc/arkit.hpp"

#include <array>
#include <stdexcept>
#include <string>

#include "plimo/base/ascii.hpp"

namespace plimo::vmc {
namespace {

// A name's position is the index these functions take and return, so moving one renumbers the
// shapes for callers. A list shorter than kArkitCount would still compile and leave empty names at
// the end.
constexpr std::array<std::string_view, kArkitCount> kArkitNames = {
    "browDownLeft",      "browDownRight",      "browInnerUp",         "browOuterUpLeft",
    "browOuterUpRight",  "cheekPuff",          "cheekSquintLeft",     "cheekSquintRight",
    "eyeBlinkLeft",      "eyeBlinkRight",      "eyeLookDownLeft",     "eyeLookDownRight",
    "eyeLookInLeft",     "eyeLookInRight",     "eyeLookOutLeft",      "eyeLookOutRight",
    "eyeLookUpLeft",     "eyeLookUpRight",     "eyeSquintLeft",       "eyeSquintRight",
    "eyeWideLeft",       "eyeWideRight",       "jawForward",          "jawLeft",
    "jawOpen",           "jawRight",           "mouthClose",          "mouthDimpleLeft",
    "mouthDimpleRight",  "mouthFrownLeft",     "mouthFrownRight",     "mouthFunnel",
    "mouthLeft",         "mouthLowerDownLeft", "mouthLowerDownRight", "mouthPressLeft",
    "mouthPressRight",   "mouthPucker",        "mouthRight",          "mouthRollLower",
    "mouthRollUpper",    "mouthShrugLower",    "mouthShrugUpper",     "mouthSmileLeft",
    "mouthSmileRight",   "mouthStretchLeft",   "mouthStretchRight",   "mouthUpperUpLeft",
    "mouthUpperUpRight", "noseSneerLeft",      "noseSneerRight",      "tongueOut"};

using base::ascii_lower;

std::optional<std::size_t> find_ci(std::string_view name) {
  for (std::size_t i = 0; i < kArkitCount; ++i) {
    if (base::ascii_iequals(kArkitNames[i], name)) return i;
  }
  return std::nullopt;
}

// Variant for a trailing side letter: "eyeblinkl" -> "eyeblinkleft". None when the key does not
// end with the letter or already spells the side out before it.
std::optional<std::string> side_variant(const std::string& key, char letter, std::string_view word) {
  if (key.empty() || key.back() != letter) return std::nullopt;
  std::string_view stem(key.data(), key.size() - 1);
  if (stem.ends_with(word)) return std::nullopt;
  std::string out(stem);
  out += word;
  return out;
}

}  // namespace

std::string_view arkit_name(std::size_t index) { return index < kArkitCount ? kArkitNames[index] : std::string_view{}; }

// Swaps the side word at the end of the name and looks the result up: 8, eyeBlinkLeft, becomes
// eyeBlinkRight, 9. A name without a side, such as jawOpen, is its own mirror. Unlike arkit_name,
// an index out of range throws.
std::size_t arkit_mirror_index(std::size_t index) {
  if (index >= kArkitCount) throw std::logic_error("arkit_mirror_index: index out of range");
  const std::string_view n = kArkitNames[index];
  std::string other;
  if (n.ends_with("Left")) {
    other = std::string(n.substr(0, n.size() - 4)) + "Right";
  } else if (n.ends_with("Right")) {
    other = std::string(n.substr(0, n.size() - 5)) + "Left";
  } else {
    return index;
  }
  for (std::size_t i = 0; i < kArkitCount; ++i) {
    if (kArkitNames[i] == other) return i;
  }
  return index;
}

std::optional<std::size_t> arkit_find(std::string_view name) {
  for (std::size_t i = 0; i < kArkitCount; ++i) {
    if (kArkitNames[i] == name) return i;
  }
  if (auto hit = find_ci(name)) return hit;

  // Separators and other bytes are dropped here: "Eye_Blink_L" becomes "eyeblinkl", which matches
  // nothing until the side is spelled out as "eyeblinkleft", index 8.
  std::string key;
  key.reserve(name.size());
  for (char c : name) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (digit || letter) key.push_back(ascii_lower(c));
  }
  // A name with no ASCII letter or digit leaves nothing to compare.
  if (key.empty()) return std::nullopt;
  if (auto hit = find_ci(key)) return hit;
  if (auto left = side_variant(key, 'l', "left")) {
    if (auto hit = find_ci(*left)) return hit;
  }
  if (auto right = side_variant(key, 'r', "right")) {
    if (auto hit = find_ci(*right)) return hit;
  }
  return std::nullopt;
}

}  // namespace plimo::vmc

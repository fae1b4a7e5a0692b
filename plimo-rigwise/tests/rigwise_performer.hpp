#pragma once
// Raw body-23 frames of a standing performer for the hub tests, as the capture sends them.
#include <chrono>
#include <cstdint>

#include "plimo/rig/calibration_input.hpp"
#include "plimo/rigwise/hub.hpp"

namespace plimo::rigwise::test {

// A standing performer, hip height 100 cm times k: each slot's offset from its parent in the
// solver's axes (cm, y up, z forward, left at +x).
inline constexpr double kSlots[23][3] = {{0, 0, 0},   {0, 8, 0},   {0, 10, 0},  {0, 10, 0},   {0, 10, 0},  {0, 12, 0},
                                         {0, 10, 1},  {3, 8, 0},   {13, 0, 0},  {28, 0, 0},   {25, 0, 0},  {-3, 8, 0},
                                         {-13, 0, 0}, {-28, 0, 0}, {-25, 0, 0}, {9, -6, 0},   {0, -43, 1}, {0, -43, -1},
                                         {0, -8, 13}, {-9, -6, 0}, {0, -43, 1}, {0, -43, -1}, {0, -8, 13}};

// The performer's hips `sway_mm` along the capture's x, arms out to the sides.
inline InputFrame standing(std::uint32_t human, std::int32_t tc, double k = 1.0, double sway_mm = 0.0) {
  InputFrame f;
  f.received = std::chrono::steady_clock::now();
  f.human = human;
  f.tc = tc;
  for (std::size_t i = 0; i < 23; ++i) {
    const std::int32_t p = rig::kBody23Slots[i].parent;
    // Capture axes: millimetres, z up.
    const double off[3] = {-10 * kSlots[i][0] * k, 10 * kSlots[i][2] * k, 10 * kSlots[i][1] * k};
    for (std::size_t c = 0; c < 3; ++c) {
      f.pos[i * 3 + c] =
          p < 0 ? (c == 2 ? 1000 * k : (c == 0 ? sway_mm : 0.0)) : f.pos[static_cast<std::size_t>(p) * 3 + c] + off[c];
    }
    f.quat[i * 4 + 3] = 1.0;
    f.det[i] = 1;
  }
  return f;
}

}  // namespace plimo::rigwise::test

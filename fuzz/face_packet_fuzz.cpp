// Phone face packets are outside input: any bytes must parse into counts and values without
// a fault, and processing must still give 52 values within 0..1.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plimo/core/face.hpp"

namespace {

void check(const plimo::core::FacePacket& p) {
  if (p.names_set > plimo::core::kFaceValueCount) __builtin_trap();
  std::size_t named = 0;
  for (float v : p.values) {
    if (std::isnan(v)) continue;
    ++named;
    if (!std::isfinite(v) || std::fabs(v) > plimo::core::kFaceMaxAbsValue) __builtin_trap();
    if (std::fabs(v) > p.max_abs) __builtin_trap();
  }
  if (named != p.names_set) __builtin_trap();
}

void check(const plimo::core::FaceFrame& f) {
  if (f.head_pose) __builtin_trap();
  for (float v : f.values) {
    if (!(v >= 0.0f && v <= 1.0f)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const plimo::core::FacePacket p = plimo::core::face_parse_packet(text);
  check(p);

  // Two devices' worth of settings, each fed the packet twice and then an empty one.
  const plimo::base::MonoTime t0 = plimo::base::MonoTime{} + std::chrono::hours(1);
  plimo::core::FaceProcessing all_on;
  plimo::core::FaceProcessing loose;
  loose.clamp01 = false;
  loose.spike_clamp = false;
  loose.smoothing_factor = 1.0f;
  for (const auto& cfg : {all_on, loose}) {
    plimo::core::FaceFilterState s(cfg);
    check(plimo::core::face_process_frame(p, s, t0));
    check(plimo::core::face_process_frame(p, s, t0 + std::chrono::milliseconds(7)));
    check(plimo::core::face_process_frame(plimo::core::face_parse_packet(""), s, t0 + std::chrono::seconds(3)));
  }
  return 0;
}

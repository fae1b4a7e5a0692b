#pragma once
// The affine sampler that prepares every model input from an rgb24 frame.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace plimo::facecam {

// One rgb24 picture: rows of 3 x width bytes, top to bottom.
struct FrameView {
  const std::uint8_t* rgb = nullptr;
  std::size_t width = 0;
  std::size_t height = 0;
};

enum class Layout : std::uint8_t { Planar, Interleaved };

// Fills ow x oh x 3 floats of `out`: output pixel (j, i) samples the frame bilinearly at the
// matrix's image of its centre (m00, m01, m02, m10, m11, m12: output to frame, pixel centres at
// +0.5); neighbours outside the frame count 0. Channels R, G, B (B, G, R with swap) times
// value_scale. A buffer shorter than ow x oh x 3 or a frame smaller than its size gets nothing
// written. Allocates nothing.
void warp_affine_bilinear(const FrameView& frame, const std::array<float, 6>& m, std::size_t ow, std::size_t oh,
                          std::span<float> out, Layout layout, float value_scale, bool swap_rb);

// The same for the output rows [row_begin, row_end) only, so that bands of one output can be
// filled side by side.
void warp_affine_bilinear_rows(const FrameView& frame, const std::array<float, 6>& m, std::size_t ow, std::size_t oh,
                               std::span<float> out, Layout layout, float value_scale, bool swap_rb,
                               std::size_t row_begin, std::size_t row_end);

// The first of the rows at the bottom of the output whose every sample has all four neighbours
// outside the frame (the sampler writes them as zeros); oh when the last row has content.
std::size_t warp_zero_rows_from(const FrameView& frame, const std::array<float, 6>& m, std::size_t ow, std::size_t oh);

}  // namespace plimo::facecam

#include "plimo/facecam/image.hpp"

#include <cmath>
#include <limits>

namespace plimo::facecam {

namespace {

// floor() to an integer, saturating; NaN becomes 0. Done by truncation: std::floor is a library
// call on the baseline instruction set, and this runs for every sample of every crop.
inline std::int64_t floor_sat(float v) {
  if (!(v > -9.2e18f)) return std::isnan(v) ? 0 : std::numeric_limits<std::int64_t>::min();
  if (!(v < 9.2e18f)) return std::numeric_limits<std::int64_t>::max();
  const auto t = static_cast<std::int64_t>(v);
  return static_cast<float>(t) > v ? t - 1 : t;
}

// Bytes as floats by table: twelve conversions a sample cost more than twelve loads from it.
struct ByteFloat {
  float v[256];
  constexpr ByteFloat() : v() {
    for (int i = 0; i < 256; ++i) v[i] = static_cast<float>(i);
  }
};
constexpr ByteFloat kByteFloat;

// One output row. In the fast loop the four neighbours lie inside the frame; a sample whose
// neighbours do not (or a row whose positions could leave the 32-bit range) takes the general
// path, which saturates and reads every neighbour checked.
template <bool Planar, bool Swap>
void warp_row(const FrameView& frame, const std::array<float, 6>& mat, std::size_t i, std::size_t ow, std::size_t oh,
              float* out, float value_scale) {
  const float m00 = mat[0], m01 = mat[1], m02 = mat[2], m10 = mat[3], m11 = mat[4], m12 = mat[5];
  const std::size_t w = frame.width;
  const std::size_t h = frame.height;
  const std::int64_t wi = static_cast<std::int64_t>(w);
  const std::int64_t hi = static_cast<std::int64_t>(h);
  const std::uint8_t* px = frame.rgb;
  const std::size_t stride = w * 3;
  const std::size_t plane = ow * oh;
  constexpr std::size_t k0 = Swap ? 2 : 0;
  constexpr std::size_t k2 = Swap ? 0 : 2;
  const float yi = static_cast<float>(i) + 0.5f;
  const float rx = m01 * yi + m02 - 0.5f;
  const float ry = m11 * yi + m12 - 0.5f;
  auto put = [&](std::size_t j, float r, float g, float b) {
    if constexpr (Planar) {
      const std::size_t o = i * ow + j;
      out[k0 * plane + o] = r * value_scale;
      out[plane + o] = g * value_scale;
      out[k2 * plane + o] = b * value_scale;
    } else {
      float* o = out + (i * ow + j) * 3;
      o[k0] = r * value_scale;
      o[1] = g * value_scale;
      o[k2] = b * value_scale;
    }
  };
  // Positions are affine in j: their extremes lie at the row's ends.
  const float last = static_cast<float>(ow - 1) + 0.5f;
  const float xs[2] = {m00 * 0.5f + rx, m00 * last + rx};
  const float ys[2] = {m10 * 0.5f + ry, m10 * last + ry};
  const bool small = px != nullptr && w >= 2 && h >= 2 && w < (1u << 30) && h < (1u << 30) && std::fabs(xs[0]) < 1e9f &&
                     std::fabs(xs[1]) < 1e9f && std::fabs(ys[0]) < 1e9f && std::fabs(ys[1]) < 1e9f;
  // A row whose every sample has all four neighbours outside the frame is zeros (the detector's
  // square below a wide frame is such rows).
  const bool finite = std::isfinite(xs[0]) && std::isfinite(xs[1]) && std::isfinite(ys[0]) && std::isfinite(ys[1]);
  const float fw = static_cast<float>(w);
  const float fh = static_cast<float>(h);
  if (finite && ((ys[0] >= fh && ys[1] >= fh) || (ys[0] < -1 && ys[1] < -1) || (xs[0] >= fw && xs[1] >= fw) ||
                 (xs[0] < -1 && xs[1] < -1))) {
    for (std::size_t j = 0; j < ow; ++j) put(j, 0.0f, 0.0f, 0.0f);
    return;
  }
  const auto wlim = static_cast<std::uint32_t>(w - 1);
  const auto hlim = static_cast<std::uint32_t>(h - 1);
  for (std::size_t j = 0; j < ow; ++j) {
    const float xj = static_cast<float>(j) + 0.5f;
    const float sx = m00 * xj + rx;
    const float sy = m10 * xj + ry;
    if (small) {
      auto x0 = static_cast<std::int32_t>(sx);
      auto y0 = static_cast<std::int32_t>(sy);
      x0 -= static_cast<float>(x0) > sx ? 1 : 0;
      y0 -= static_cast<float>(y0) > sy ? 1 : 0;
      if (static_cast<std::uint32_t>(x0) < wlim && static_cast<std::uint32_t>(y0) < hlim) {
        const float fx = sx - static_cast<float>(x0);
        const float fy = sy - static_cast<float>(y0);
        const std::uint8_t* a = px + static_cast<std::size_t>(y0) * stride + static_cast<std::size_t>(x0) * 3;
        const std::uint8_t* c = a + stride;
        const float gx = 1 - fx;
        const float gy = 1 - fy;
        const float* u = kByteFloat.v;
        const float r = (gx * u[a[0]] + fx * u[a[3]]) * gy + (gx * u[c[0]] + fx * u[c[3]]) * fy;
        const float g = (gx * u[a[1]] + fx * u[a[4]]) * gy + (gx * u[c[1]] + fx * u[c[4]]) * fy;
        const float b = (gx * u[a[2]] + fx * u[a[5]]) * gy + (gx * u[c[2]] + fx * u[c[5]]) * fy;
        put(j, r, g, b);
        continue;
      }
    }
    const std::int64_t x0 = floor_sat(sx);
    const std::int64_t y0 = floor_sat(sy);
    const float fx = sx - static_cast<float>(x0);
    const float fy = sy - static_cast<float>(y0);
    auto at = [&](std::int64_t x, std::int64_t y, int k) -> float {
      if (px == nullptr || x < 0 || y < 0 || x >= wi || y >= hi) return 0.0f;
      return px[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 3 + static_cast<std::size_t>(k)];
    };
    // Saturated corners stay outside; x0 + 1 must not wrap.
    const std::int64_t x1 = x0 == std::numeric_limits<std::int64_t>::max() ? x0 : x0 + 1;
    const std::int64_t y1 = y0 == std::numeric_limits<std::int64_t>::max() ? y0 : y0 + 1;
    float v[3];
    for (int k = 0; k < 3; ++k) {
      const float top = (1 - fx) * at(x0, y0, k) + fx * at(x1, y0, k);
      const float bottom = (1 - fx) * at(x0, y1, k) + fx * at(x1, y1, k);
      v[k] = top * (1 - fy) + bottom * fy;
    }
    put(j, v[0], v[1], v[2]);
  }
}

template <bool Planar, bool Swap>
void warp_all(const FrameView& frame, const std::array<float, 6>& m, std::size_t ow, std::size_t oh, float* out,
              float value_scale, std::size_t row_begin, std::size_t row_end) {
  for (std::size_t i = row_begin; i < row_end; ++i) warp_row<Planar, Swap>(frame, m, i, ow, oh, out, value_scale);
}

}  // namespace

void warp_affine_bilinear(const FrameView& frame, const std::array<float, 6>& m, std::size_t ow, std::size_t oh,
                          std::span<float> out, Layout layout, float value_scale, bool swap_rb) {
  warp_affine_bilinear_rows(frame, m, ow, oh, out, layout, value_scale, swap_rb, 0, oh);
}

void warp_affine_bilinear_rows(const FrameView& frame, const std::array<float, 6>& m, std::size_t ow, std::size_t oh,
                               std::span<float> out, Layout layout, float value_scale, bool swap_rb,
                               std::size_t row_begin, std::size_t row_end) {
  if (ow == 0 || oh == 0) return;
  if (ow > out.size() / 3 / oh) return;
  row_end = row_end < oh ? row_end : oh;
  if (row_begin >= row_end) return;
  if (layout == Layout::Planar) {
    if (swap_rb) {
      warp_all<true, true>(frame, m, ow, oh, out.data(), value_scale, row_begin, row_end);
    } else {
      warp_all<true, false>(frame, m, ow, oh, out.data(), value_scale, row_begin, row_end);
    }
  } else if (swap_rb) {
    warp_all<false, true>(frame, m, ow, oh, out.data(), value_scale, row_begin, row_end);
  } else {
    warp_all<false, false>(frame, m, ow, oh, out.data(), value_scale, row_begin, row_end);
  }
}

}  // namespace plimo::facecam

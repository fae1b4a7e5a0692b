#include "plimo/facecam/image.hpp"

#include <cmath>
#include <limits>

namespace plimo::facecam {

namespace {

// floor() to an integer, saturating; NaN becomes 0.
inline std::int64_t floor_sat(float v) {
  if (std::isnan(v)) return 0;
  const float f = std::floor(v);
  if (f >= 9.2e18f) return std::numeric_limits<std::int64_t>::max();
  if (f <= -9.2e18f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

}  // namespace

void warp_affine_bilinear(const FrameView& frame, const std::array<float, 6>& m, std::size_t ow, std::size_t oh,
                          std::span<float> out, Layout layout, float value_scale, bool swap_rb) {
  if (ow == 0 || oh == 0) return;
  if (ow > out.size() / 3 / oh) return;
  const std::size_t w = frame.width;
  const std::size_t h = frame.height;
  const std::int64_t wi = static_cast<std::int64_t>(w);
  const std::int64_t hi = static_cast<std::int64_t>(h);
  const std::uint8_t* px = frame.rgb;
  const bool planar = layout == Layout::Planar;
  const std::size_t plane = ow * oh;
  const std::size_t k0 = swap_rb ? 2 : 0;
  const std::size_t k2 = swap_rb ? 0 : 2;
  const std::size_t stride = w * 3;
  for (std::size_t i = 0; i < oh; ++i) {
    const float yi = static_cast<float>(i) + 0.5f;
    for (std::size_t j = 0; j < ow; ++j) {
      const float xj = static_cast<float>(j) + 0.5f;
      const float sx = m[0] * xj + m[1] * yi + m[2] - 0.5f;
      const float sy = m[3] * xj + m[4] * yi + m[5] - 0.5f;
      const std::int64_t x0 = floor_sat(sx);
      const std::int64_t y0 = floor_sat(sy);
      const float fx = sx - static_cast<float>(x0);
      const float fy = sy - static_cast<float>(y0);
      float v[3];
      if (px != nullptr && x0 >= 0 && y0 >= 0 && x0 < wi - 1 && y0 < hi - 1) {
        const std::uint8_t* a = px + static_cast<std::size_t>(y0) * stride + static_cast<std::size_t>(x0) * 3;
        const std::uint8_t* c = a + stride;
        for (int k = 0; k < 3; ++k) {
          const float top = (1 - fx) * a[k] + fx * a[k + 3];
          const float bottom = (1 - fx) * c[k] + fx * c[k + 3];
          v[k] = top * (1 - fy) + bottom * fy;
        }
      } else {
        auto at = [&](std::int64_t x, std::int64_t y, int k) -> float {
          if (px == nullptr || x < 0 || y < 0 || x >= wi || y >= hi) return 0.0f;
          return px[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 3 +
                    static_cast<std::size_t>(k)];
        };
        // Saturated corners stay outside; x0 + 1 must not wrap.
        const std::int64_t x1 = x0 == std::numeric_limits<std::int64_t>::max() ? x0 : x0 + 1;
        const std::int64_t y1 = y0 == std::numeric_limits<std::int64_t>::max() ? y0 : y0 + 1;
        for (int k = 0; k < 3; ++k) {
          const float top = (1 - fx) * at(x0, y0, k) + fx * at(x1, y0, k);
          const float bottom = (1 - fx) * at(x0, y1, k) + fx * at(x1, y1, k);
          v[k] = top * (1 - fy) + bottom * fy;
        }
      }
      if (planar) {
        const std::size_t o = i * ow + j;
        out[k0 * plane + o] = v[0] * value_scale;
        out[plane + o] = v[1] * value_scale;
        out[k2 * plane + o] = v[2] * value_scale;
      } else {
        float* o = out.data() + (i * ow + j) * 3;
        o[k0] = v[0] * value_scale;
        o[1] = v[1] * value_scale;
        o[k2] = v[2] * value_scale;
      }
    }
  }
}

}  // namespace plimo::facecam

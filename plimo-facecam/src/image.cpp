#include "plimo/facecam/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Eight samples at a time where the processor has AVX2, chosen at run time (the build targets
// the baseline instruction set).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PLIMO_WARP_AVX2 1
#include <immintrin.h>
#else
#define PLIMO_WARP_AVX2 0
#endif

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

// What the vector loops need of one output row. Lanes do the same operations in the same order
// as the scalar sample in warp_row, so every path gives the same bits.
struct RowFast {
  const std::uint8_t* px;
  std::size_t stride;
  float m00, m10, rx, ry, value_scale;
  std::int32_t wlim, hlim;  // a sample is fast when 0 <= x0 < wlim and 0 <= y0 < hlim
  float* out;               // the row's first output (planar: in the first plane)
  std::size_t plane;        // planar: floats from one plane to the next
};

#if defined(__SSE2__)
// Groups of four from j while every lane is fast; returns where it stopped (a group with a lane
// that is not, or fewer than four left).
template <bool Planar, bool Swap>
std::size_t warp_fast_sse2(const RowFast& f, std::size_t j, std::size_t ow) {
  constexpr std::size_t k0 = Swap ? 2 : 0;
  constexpr std::size_t k2 = Swap ? 0 : 2;
  const __m128 vm00 = _mm_set1_ps(f.m00), vm10 = _mm_set1_ps(f.m10);
  const __m128 vrx = _mm_set1_ps(f.rx), vry = _mm_set1_ps(f.ry);
  const __m128 half = _mm_set1_ps(0.5f), one = _mm_set1_ps(1.0f), scale = _mm_set1_ps(f.value_scale);
  const __m128i vwlim = _mm_set1_epi32(f.wlim), vhlim = _mm_set1_epi32(f.hlim);
  const __m128i minus_one = _mm_set1_epi32(-1), byte = _mm_set1_epi32(0xff);
  for (; j + 4 <= ow; j += 4) {
    const auto jj = static_cast<std::int32_t>(j);
    const __m128 xj = _mm_add_ps(_mm_cvtepi32_ps(_mm_setr_epi32(jj, jj + 1, jj + 2, jj + 3)), half);
    const __m128 sx = _mm_add_ps(_mm_mul_ps(vm00, xj), vrx);
    const __m128 sy = _mm_add_ps(_mm_mul_ps(vm10, xj), vry);
    __m128i x0 = _mm_cvttps_epi32(sx);
    __m128i y0 = _mm_cvttps_epi32(sy);
    // Truncation went up for negative fractions: step down one (the mask is -1).
    x0 = _mm_add_epi32(x0, _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(x0), sx)));
    y0 = _mm_add_epi32(y0, _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(y0), sy)));
    const __m128i inside = _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi32(x0, minus_one), _mm_cmpgt_epi32(vwlim, x0)),
                                         _mm_and_si128(_mm_cmpgt_epi32(y0, minus_one), _mm_cmpgt_epi32(vhlim, y0)));
    if (_mm_movemask_ps(_mm_castsi128_ps(inside)) != 0xf) break;
    const __m128 fx = _mm_sub_ps(sx, _mm_cvtepi32_ps(x0));
    const __m128 fy = _mm_sub_ps(sy, _mm_cvtepi32_ps(y0));
    alignas(16) std::int32_t xs[4], ys[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(xs), x0);
    _mm_store_si128(reinterpret_cast<__m128i*>(ys), y0);
    // Per lane the left pixel's three bytes (and one more) and, from two bytes on, the right
    // pixel's in the upper three: no read past the right neighbour. Lanes are put together in
    // registers (four narrow stores read back wide would stall).
    const std::uint8_t* a[4];
    for (std::size_t q = 0; q < 4; ++q) {
      a[q] = f.px + static_cast<std::size_t>(ys[q]) * f.stride + static_cast<std::size_t>(xs[q]) * 3;
    }
    auto lanes = [&](std::size_t at) {
      std::int32_t v[4];
      for (std::size_t q = 0; q < 4; ++q) std::memcpy(&v[q], a[q] + at, 4);
      return _mm_setr_epi32(v[0], v[1], v[2], v[3]);
    };
    const __m128i tl = lanes(0), tr = lanes(2), bl = lanes(f.stride), br = lanes(f.stride + 2);
    auto at = [&](__m128i v, int b) { return _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(v, 8 * b), byte)); };
    const __m128 gx = _mm_sub_ps(one, fx);
    const __m128 gy = _mm_sub_ps(one, fy);
    __m128 ch[3];
    for (int k = 0; k < 3; ++k) {
      const __m128 top = _mm_add_ps(_mm_mul_ps(gx, at(tl, k)), _mm_mul_ps(fx, at(tr, k + 1)));
      const __m128 bottom = _mm_add_ps(_mm_mul_ps(gx, at(bl, k)), _mm_mul_ps(fx, at(br, k + 1)));
      ch[k] = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(top, gy), _mm_mul_ps(bottom, fy)), scale);
    }
    const __m128 r = ch[k0], g = ch[1], b = ch[k2];
    if constexpr (Planar) {
      _mm_storeu_ps(f.out + j, r);
      _mm_storeu_ps(f.out + f.plane + j, g);
      _mm_storeu_ps(f.out + 2 * f.plane + j, b);
    } else {
      // r0 g0 b0 r1 | g1 b1 r2 g2 | b2 r3 g3 b3
      const __m128 rg_lo = _mm_unpacklo_ps(r, g), rg_hi = _mm_unpackhi_ps(r, g);
      const __m128 br_lo = _mm_unpacklo_ps(b, r), br_hi = _mm_unpackhi_ps(b, r);
      const __m128 gb_lo = _mm_unpacklo_ps(g, b), gb_hi = _mm_unpackhi_ps(g, b);
      float* o = f.out + j * 3;
      _mm_storeu_ps(o, _mm_shuffle_ps(rg_lo, br_lo, _MM_SHUFFLE(3, 0, 1, 0)));
      _mm_storeu_ps(o + 4, _mm_shuffle_ps(gb_lo, rg_hi, _MM_SHUFFLE(1, 0, 3, 2)));
      _mm_storeu_ps(o + 8, _mm_shuffle_ps(br_hi, gb_hi, _MM_SHUFFLE(3, 2, 3, 0)));
    }
  }
  return j;
}
#endif

#if PLIMO_WARP_AVX2
// The same eight at a time, the neighbours gathered by byte offset (the caller makes sure that
// every offset into the frame fits 31 bits). No FMA: it would round differently.
template <bool Planar, bool Swap>
__attribute__((target("avx2"))) std::size_t warp_fast_avx2(const RowFast& f, std::size_t j, std::size_t ow) {
  constexpr std::size_t k0 = Swap ? 2 : 0;
  constexpr std::size_t k2 = Swap ? 0 : 2;
  const __m256 vm00 = _mm256_set1_ps(f.m00), vm10 = _mm256_set1_ps(f.m10);
  const __m256 vrx = _mm256_set1_ps(f.rx), vry = _mm256_set1_ps(f.ry);
  const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f), scale = _mm256_set1_ps(f.value_scale);
  const __m256i vwlim = _mm256_set1_epi32(f.wlim), vhlim = _mm256_set1_epi32(f.hlim);
  const __m256i minus_one = _mm256_set1_epi32(-1);
  const __m256i vstride = _mm256_set1_epi32(static_cast<std::int32_t>(f.stride));
  const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const auto* base = reinterpret_cast<const int*>(f.px);
  const auto* below = reinterpret_cast<const int*>(f.px + f.stride);
  // Byte b of each 32-bit lane alone in its lane (the shuffle indexes within 128-bit halves).
  __m256i pick[4];
  for (std::uint32_t b = 0; b < 4; ++b) {
    const auto z = [b](std::uint32_t q) { return static_cast<std::int32_t>(0x80808000u | (b + 4 * q)); };
    pick[b] = _mm256_setr_epi32(z(0), z(1), z(2), z(3), z(0), z(1), z(2), z(3));
  }
  for (; j + 8 <= ow; j += 8) {
    const __m256i jv = _mm256_add_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(j)), steps);
    const __m256 xj = _mm256_add_ps(_mm256_cvtepi32_ps(jv), half);
    const __m256 sx = _mm256_add_ps(_mm256_mul_ps(vm00, xj), vrx);
    const __m256 sy = _mm256_add_ps(_mm256_mul_ps(vm10, xj), vry);
    __m256i x0 = _mm256_cvttps_epi32(sx);
    __m256i y0 = _mm256_cvttps_epi32(sy);
    x0 = _mm256_add_epi32(x0, _mm256_castps_si256(_mm256_cmp_ps(_mm256_cvtepi32_ps(x0), sx, _CMP_GT_OQ)));
    y0 = _mm256_add_epi32(y0, _mm256_castps_si256(_mm256_cmp_ps(_mm256_cvtepi32_ps(y0), sy, _CMP_GT_OQ)));
    const __m256i inside =
        _mm256_and_si256(_mm256_and_si256(_mm256_cmpgt_epi32(x0, minus_one), _mm256_cmpgt_epi32(vwlim, x0)),
                         _mm256_and_si256(_mm256_cmpgt_epi32(y0, minus_one), _mm256_cmpgt_epi32(vhlim, y0)));
    if (_mm256_movemask_ps(_mm256_castsi256_ps(inside)) != 0xff) break;
    const __m256 fx = _mm256_sub_ps(sx, _mm256_cvtepi32_ps(x0));
    const __m256 fy = _mm256_sub_ps(sy, _mm256_cvtepi32_ps(y0));
    const __m256i off =
        _mm256_add_epi32(_mm256_mullo_epi32(y0, vstride), _mm256_add_epi32(x0, _mm256_add_epi32(x0, x0)));
    const __m256i off2 = _mm256_add_epi32(off, _mm256_set1_epi32(2));
    const __m256i tl = _mm256_i32gather_epi32(base, off, 1), tr = _mm256_i32gather_epi32(base, off2, 1);
    const __m256i bl = _mm256_i32gather_epi32(below, off, 1), br = _mm256_i32gather_epi32(below, off2, 1);
    const __m256 gx = _mm256_sub_ps(one, fx);
    const __m256 gy = _mm256_sub_ps(one, fy);
    __m256 ch[3];
    for (std::size_t k = 0; k < 3; ++k) {
      const __m256 top = _mm256_add_ps(_mm256_mul_ps(gx, _mm256_cvtepi32_ps(_mm256_shuffle_epi8(tl, pick[k]))),
                                       _mm256_mul_ps(fx, _mm256_cvtepi32_ps(_mm256_shuffle_epi8(tr, pick[k + 1]))));
      const __m256 bottom = _mm256_add_ps(_mm256_mul_ps(gx, _mm256_cvtepi32_ps(_mm256_shuffle_epi8(bl, pick[k]))),
                                          _mm256_mul_ps(fx, _mm256_cvtepi32_ps(_mm256_shuffle_epi8(br, pick[k + 1]))));
      ch[k] = _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(top, gy), _mm256_mul_ps(bottom, fy)), scale);
    }
    const __m256 r = ch[k0], g = ch[1], b = ch[k2];
    if constexpr (Planar) {
      _mm256_storeu_ps(f.out + j, r);
      _mm256_storeu_ps(f.out + f.plane + j, g);
      _mm256_storeu_ps(f.out + 2 * f.plane + j, b);
    } else {
      // Each 128-bit half as in the four-lane loop, then the halves put in order.
      const __m256 rg_lo = _mm256_unpacklo_ps(r, g), rg_hi = _mm256_unpackhi_ps(r, g);
      const __m256 br_lo = _mm256_unpacklo_ps(b, r), br_hi = _mm256_unpackhi_ps(b, r);
      const __m256 gb_lo = _mm256_unpacklo_ps(g, b), gb_hi = _mm256_unpackhi_ps(g, b);
      const __m256 v0 = _mm256_shuffle_ps(rg_lo, br_lo, _MM_SHUFFLE(3, 0, 1, 0));
      const __m256 v1 = _mm256_shuffle_ps(gb_lo, rg_hi, _MM_SHUFFLE(1, 0, 3, 2));
      const __m256 v2 = _mm256_shuffle_ps(br_hi, gb_hi, _MM_SHUFFLE(3, 2, 3, 0));
      float* o = f.out + j * 3;
      _mm256_storeu_ps(o, _mm256_permute2f128_ps(v0, v1, 0x20));
      _mm256_storeu_ps(o + 8, _mm256_permute2f128_ps(v2, v0, 0x30));
      _mm256_storeu_ps(o + 16, _mm256_permute2f128_ps(v1, v2, 0x31));
    }
  }
  return j;
}

// The half-size mean of four pixels, four outputs at a time, into three planes (p0 gets the
// frame's first channel): the rows' bytes added as 16-bit lanes, each lane then added to the one
// three further on (the same channel of the next pixel), and the sums of every other pixel picked
// out per channel. Reads bytes [6j, 6j + 24) of both rows for the outputs from j, so it stops where
// the last four of `stop` would read past them. Integer sums, then the scalar loop's two products.
__attribute__((target("avx2"))) std::size_t half_mean_avx2(const std::uint8_t* a, const std::uint8_t* c, float* p0,
                                                           float* p1, float* p2, float value_scale, std::size_t j,
                                                           std::size_t stop) {
  const __m128i zero = _mm_setzero_si128();
  const __m128 quarter = _mm_set1_ps(0.25f), scale = _mm_set1_ps(value_scale);
  // Sums m = 6q + k (pixel q of four, channel k) sit at u0[m] (m < 8), u1[m - 8], u2[m - 16]; each
  // mask moves them into 32-bit lanes q, zero above (-1 clears a byte).
  const __m128i r0 = _mm_setr_epi8(0, 1, -1, -1, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i r1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 8, 9, -1, -1, -1, -1, -1, -1);
  const __m128i r2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 4, 5, -1, -1);
  const __m128i g0 = _mm_setr_epi8(2, 3, -1, -1, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i g1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 10, 11, -1, -1, -1, -1, -1, -1);
  const __m128i g2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 6, 7, -1, -1);
  const __m128i b0 = _mm_setr_epi8(4, 5, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i b1 = _mm_setr_epi8(-1, -1, -1, -1, 0, 1, -1, -1, 12, 13, -1, -1, -1, -1, -1, -1);
  const __m128i b2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 8, 9, -1, -1);
  for (; j + 4 <= stop; j += 4) {
    const std::uint8_t* pa = a + 6 * j;
    const std::uint8_t* pc = c + 6 * j;
    const __m128i a01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pa));
    const __m128i c01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pc));
    const __m128i a2 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pa + 16));
    const __m128i c2 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pc + 16));
    const __m128i s0 = _mm_add_epi16(_mm_unpacklo_epi8(a01, zero), _mm_unpacklo_epi8(c01, zero));
    const __m128i s1 = _mm_add_epi16(_mm_unpackhi_epi8(a01, zero), _mm_unpackhi_epi8(c01, zero));
    const __m128i s2 = _mm_add_epi16(_mm_unpacklo_epi8(a2, zero), _mm_unpacklo_epi8(c2, zero));
    const __m128i u0 = _mm_add_epi16(s0, _mm_alignr_epi8(s1, s0, 6));
    const __m128i u1 = _mm_add_epi16(s1, _mm_alignr_epi8(s2, s1, 6));
    const __m128i u2 = _mm_add_epi16(s2, _mm_srli_si128(s2, 6));
    const __m128i r =
        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(u0, r0), _mm_shuffle_epi8(u1, r1)), _mm_shuffle_epi8(u2, r2));
    const __m128i g =
        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(u0, g0), _mm_shuffle_epi8(u1, g1)), _mm_shuffle_epi8(u2, g2));
    const __m128i b =
        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(u0, b0), _mm_shuffle_epi8(u1, b1)), _mm_shuffle_epi8(u2, b2));
    _mm_storeu_ps(p0 + j, _mm_mul_ps(_mm_mul_ps(_mm_cvtepi32_ps(r), quarter), scale));
    _mm_storeu_ps(p1 + j, _mm_mul_ps(_mm_mul_ps(_mm_cvtepi32_ps(g), quarter), scale));
    _mm_storeu_ps(p2 + j, _mm_mul_ps(_mm_mul_ps(_mm_cvtepi32_ps(b), quarter), scale));
  }
  return j;
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// Where output row i's samples fall: positions are affine in j, so their extremes lie at the row's
// ends.
struct RowSpan {
  float rx, ry;
  float xs[2], ys[2];
};

RowSpan row_span(const std::array<float, 6>& mat, std::size_t i, std::size_t ow) {
  RowSpan r;
  const float yi = static_cast<float>(i) + 0.5f;
  r.rx = mat[1] * yi + mat[2] - 0.5f;
  r.ry = mat[4] * yi + mat[5] - 0.5f;
  const float last = static_cast<float>(ow - 1) + 0.5f;
  r.xs[0] = mat[0] * 0.5f + r.rx;
  r.xs[1] = mat[0] * last + r.rx;
  r.ys[0] = mat[3] * 0.5f + r.ry;
  r.ys[1] = mat[3] * last + r.ry;
  return r;
}

// Every sample of the row has all four neighbours outside the frame: the row is zeros (the
// detector's square below a wide frame is such rows).
bool row_outside(const RowSpan& r, std::size_t w, std::size_t h) {
  const bool finite =
      std::isfinite(r.xs[0]) && std::isfinite(r.xs[1]) && std::isfinite(r.ys[0]) && std::isfinite(r.ys[1]);
  const float fw = static_cast<float>(w);
  const float fh = static_cast<float>(h);
  return finite && ((r.ys[0] >= fh && r.ys[1] >= fh) || (r.ys[0] < -1 && r.ys[1] < -1) ||
                    (r.xs[0] >= fw && r.xs[1] >= fw) || (r.xs[0] < -1 && r.xs[1] < -1));
}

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
  const RowSpan span = row_span(mat, i, ow);
  const float rx = span.rx;
  const float ry = span.ry;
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
  const float* xs = span.xs;
  const float* ys = span.ys;
  const bool small = px != nullptr && w >= 2 && h >= 2 && w < (1u << 30) && h < (1u << 30) && std::fabs(xs[0]) < 1e9f &&
                     std::fabs(xs[1]) < 1e9f && std::fabs(ys[0]) < 1e9f && std::fabs(ys[1]) < 1e9f;
  if (row_outside(span, w, h)) {
    const float zero = 0.0f * value_scale;
    if constexpr (Planar) {
      for (std::size_t k = 0; k < 3; ++k) std::fill_n(out + k * plane + i * ow, ow, zero);
    } else {
      std::fill_n(out + i * ow * 3, ow * 3, zero);
    }
    return;
  }
  const auto wlim = static_cast<std::uint32_t>(w - 1);
  const auto hlim = static_cast<std::uint32_t>(h - 1);
  auto sample = [&](std::size_t j) {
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
        return;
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
  };
  std::size_t j = 0;
  // The detector's input from a frame twice its size: every sample lies on the corner shared by
  // four pixels, and with weights of exactly one half the bilinear sum is their mean to the bit.
  // Adding the bytes as integers skips the weights and the gathers.
  const auto y0 = 2 * i;
  if (small && m00 == 2 && m01 == 0 && m02 == 0 && m10 == 0 && m11 == 2 && m12 == 0 && y0 + 1 < h) {
    const std::uint8_t* a = px + y0 * stride;
    const std::uint8_t* c = a + stride;
    const std::size_t stop = std::min(ow, w / 2);
#if PLIMO_WARP_AVX2
    if constexpr (Planar) {
      if (have_avx2()) {
        float* row = out + i * ow;
        j = half_mean_avx2(a, c, row + k0 * plane, row + plane, row + k2 * plane, value_scale, j, stop);
      }
    }
#endif
    for (; j < stop; ++j) {
      const std::uint8_t* p = a + 6 * j;
      const std::uint8_t* q = c + 6 * j;
      put(j, 0.25f * static_cast<float>(p[0] + p[3] + q[0] + q[3]),
          0.25f * static_cast<float>(p[1] + p[4] + q[1] + q[4]), 0.25f * static_cast<float>(p[2] + p[5] + q[2] + q[5]));
    }
  }
#if defined(__SSE2__)
  if (small && ow < (1u << 30)) {
    const RowFast f{px,
                    stride,
                    m00,
                    m10,
                    rx,
                    ry,
                    value_scale,
                    static_cast<std::int32_t>(wlim),
                    static_cast<std::int32_t>(hlim),
                    Planar ? out + i * ow : out + i * ow * 3,
                    plane};
#if PLIMO_WARP_AVX2
    // Gathers take 32-bit offsets.
    const bool wide = have_avx2() && h * stride < (std::size_t{1} << 31) - stride;
#endif
    while (j < ow) {
#if PLIMO_WARP_AVX2
      j = wide ? warp_fast_avx2<Planar, Swap>(f, j, ow) : warp_fast_sse2<Planar, Swap>(f, j, ow);
#else
      j = warp_fast_sse2<Planar, Swap>(f, j, ow);
#endif
      // A group with a sample near or past the edge, or the row's last few, one by one.
      for (const std::size_t stop = std::min(j + 8, ow); j < stop; ++j) sample(j);
    }
  }
#endif
  for (; j < ow; ++j) sample(j);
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

std::size_t warp_zero_rows_from(const FrameView& frame, const std::array<float, 6>& m, std::size_t ow, std::size_t oh) {
  if (ow == 0) return oh;
  std::size_t r = oh;
  while (r > 0 && row_outside(row_span(m, r - 1, ow), frame.width, frame.height)) --r;
  return r;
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

#include "plimo/core/euler.hpp"

#include <cmath>

namespace plimo::core {

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;

// The axes of each order as applied: R = R(third) R(second) R(first).
constexpr int kOrderAxes[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 2, 0}, {1, 0, 2}, {2, 0, 1}, {2, 1, 0}};

using Mat3 = double[3][3];

}  // namespace

std::optional<std::array<double, 3>> quat_to_euler_degrees(const std::array<double, 4>& q, EulerOrder order) {
  double x = q[0], y = q[1], z = q[2], w = q[3];
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z) || !std::isfinite(w)) return std::nullopt;
  const double len2 = x * x + y * y + z * z + w * w;
  if (!(len2 >= 1e-12) || !std::isfinite(len2)) return std::nullopt;
  const double len = std::sqrt(len2);
  x /= len;
  y /= len;
  z /= len;
  w /= len;
  const Mat3 m = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                  {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                  {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};

  const auto o = static_cast<std::size_t>(order) < 6 ? static_cast<std::size_t>(order) : 0;
  const int i = kOrderAxes[o][0], j = kOrderAxes[o][1], k = kOrderAxes[o][2];
  const double s = j == (i + 1) % 3 ? 1.0 : -1.0;

  // M = R_k(c) R_j(b) R_i(a); row k of M is cos b (.., sin a, cos a) on the first axis's plane.
  const double cos_b = std::hypot(m[k][j], m[k][k]);
  const double a = cos_b < kEulerPoleCosine ? 0.0 : std::atan2(s * m[k][j] + 0.0, m[k][k]);
  // N = M R_i(a)^T = R_k(c) R_j(b): the other two angles from what the first leaves, so the
  // three compose back to M however rough the first one is.
  const double ca = std::cos(a), sa = s * std::sin(a);
  Mat3 n{};
  for (int r = 0; r < 3; ++r) {
    n[r][i] = m[r][i];
    n[r][j] = m[r][j] * ca - m[r][k] * sa;
    n[r][k] = m[r][j] * sa + m[r][k] * ca;
  }
  // + 0.0: a negative zero would turn a half turn into -180.
  const double b = std::atan2(-s * n[k][i] + 0.0, std::hypot(n[k][j], n[k][k]));
  const double c = std::atan2(-s * n[i][j] + 0.0, n[j][j]);
  std::array<double, 3> out{};
  out[static_cast<std::size_t>(i)] = a * kDegreesPerRadian;
  out[static_cast<std::size_t>(j)] = b * kDegreesPerRadian;
  out[static_cast<std::size_t>(k)] = c * kDegreesPerRadian;
  return out;
}

}  // namespace plimo::core

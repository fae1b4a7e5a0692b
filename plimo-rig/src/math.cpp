/*
 * Provides the matrix, quaternion and FBX transform arithmetic of the rig code in double
 * precision. Matrices are stored row by row and act on column vectors, so in a product the
 * rightmost factor applies first and a translation sits in the fourth column. Euler angles become
 * matrices through single-axis rotations, and the local matrix of an FBX node is chained from
 * those together with its pivots, offsets and scaling. Scene axis settings turn into a matrix only
 * if they describe a proper rotation.
 */
#include "plimo/rig/math.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "plimo/rig/texts.hpp"

namespace plimo::rig {

namespace {

constexpr double kDegree = std::numbers::pi / 180.0;

// Angles turn counter-clockwise for column vectors: 90 degrees about Z takes (1, 0, 0) to (0, 1,
// 0). Any letter other than X or Y means Z.
Mat3 axis_rotation(char axis, double radians) {
  const double c = std::cos(radians), s = std::sin(radians);
  switch (axis) {
    case 'X':
      return {1, 0, 0, 0, c, -s, 0, s, c};
    case 'Y':
      return {c, 0, s, 0, 1, 0, -s, 0, c};
    default:
      return {c, -s, 0, s, c, 0, 0, 0, 1};
  }
}

Mat4 embed(const Mat3& m) { return {m[0], m[1], m[2], 0, m[3], m[4], m[5], 0, m[6], m[7], m[8], 0, 0, 0, 0, 1}; }

Mat4 translation(const Vec3& t) { return {1, 0, 0, t[0], 0, 1, 0, t[1], 0, 0, 1, t[2], 0, 0, 0, 1}; }
Mat4 translation_neg(const Vec3& t) { return translation({-t[0], -t[1], -t[2]}); }

// The inverse transpose (cofactors over the determinant).
Mat3 inverse_transpose(const Mat3& m, double det) {
  // The caller passes the determinant and must have ruled out zero, as mat3_polar_rotation does.
  const auto at = [&](int r, int c) { return m[static_cast<std::size_t>(r * 3 + c)]; };
  Mat3 cof{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      const int r1 = (r + 1) % 3, r2 = (r + 2) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
      // The cyclic choice of rows and columns carries the cofactor's sign itself.
      cof[static_cast<std::size_t>(r * 3 + c)] = (at(r1, c1) * at(r2, c2) - at(r1, c2) * at(r2, c1)) / det;
    }
  }
  return cof;
}

}  // namespace

// The letters give the order of the factors from left to right, so the last one acts first: order
// 0 is "ZYX", which turns about X, then Y, then Z.
std::string_view rotation_order_axes(std::int64_t order) {
  // All six axis strings, three letters each, for the orders 0 to 5.
  static constexpr std::string_view kPacked = "ZYXYZXXZYZXYYXZXYZ";
  // An unknown order is treated as order 0.
  if (order < 0 || order > 5) return kPacked.substr(0, 3);
  return kPacked.substr(static_cast<std::size_t>(order) * 3, 3);
}

Mat3 euler_to_mat3(const Vec3& degrees, std::string_view axes) {
  Mat3 m = kMat3Identity;
  for (char a : axes) {
    // The angles are picked by axis, not by position in the string: degrees[0] is the X angle in
    // every order.
    const double angle = a == 'X' ? degrees[0] : a == 'Y' ? degrees[1] : degrees[2];
    m = mat3_mul(m, axis_rotation(a, angle * kDegree));
  }
  return m;
}

Mat3 mat3_mul(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      r[i * 3 + j] = a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j] + a[i * 3 + 2] * b[6 + j];
    }
  }
  return r;
}

Mat4 mat4_mul(const Mat4& a, const Mat4& b) {
  Mat4 r{};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      double s = 0;
      for (std::size_t k = 0; k < 4; ++k) s += a[i * 4 + k] * b[k * 4 + j];
      r[i * 4 + j] = s;
    }
  }
  return r;
}

// Both inputs must have 0, 0, 0, 1 as their last row; it is not read, and the result's last row is
// set directly.
Mat4 mat4_mul_affine(const Mat4& a, const Mat4& b) {
  Mat4 r{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      double s = a[i * 4] * b[j] + a[i * 4 + 1] * b[4 + j] + a[i * 4 + 2] * b[8 + j];
      // Stands for a's translation times the 1 in b's bottom right corner.
      if (j == 3) s += a[i * 4 + 3];
      r[i * 4 + j] = s;
    }
  }
  r[15] = 1;
  return r;
}

Mat3 mat3_transpose(const Mat3& m) { return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]}; }

Vec3 mat3_apply(const Mat3& m, const Vec3& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

double mat3_det(const Mat3& m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
}

Mat3 mat4_linear(const Mat4& m) { return {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]}; }
Vec3 mat4_translation(const Mat4& m) { return {m[3], m[7], m[11]}; }

// Tests that the columns have unit length and are perpendicular, within the tolerance. The
// comparisons are written as !(x <= tolerance) so that a NaN fails too.
bool mat3_is_rotation(const Mat3& m, double tolerance) {
  if (!std::all_of(m.begin(), m.end(), [](double v) { return std::isfinite(v); })) return false;
  const auto dot = [&](std::size_t i, std::size_t j) {
    return m[i] * m[j] + m[3 + i] * m[3 + j] + m[6 + i] * m[6 + j];
  };
  for (std::size_t i = 0; i < 3; ++i) {
    if (!(std::abs(dot(i, i) - 1) <= tolerance)) return false;
    for (std::size_t j = i + 1; j < 3; ++j) {
      if (!(std::abs(dot(i, j)) <= tolerance)) return false;
    }
  }
  // Mirrorings pass the column tests but have determinant -1, so only this rejects them.
  return std::abs(mat3_det(m) - 1) <= tolerance;
}

// Repeatedly averages the matrix with its inverse transpose, which converges to the nearest
// orthogonal matrix. Twice the identity goes 2, 1.25, 1.025 and on towards 1. The sign of the
// determinant is kept, so a mirrored input gives a mirrored result; a singular one gives nothing.
std::optional<Mat3> mat3_polar_rotation(const Mat3& m) {
  Mat3 r = m;
  Mat3 next = m;
  for (int i = 0; i < 64; ++i) {
    const double det = mat3_det(r);
    if (!std::isfinite(det) || std::abs(det) < 1e-300) return std::nullopt;
    const Mat3 it = inverse_transpose(r, det);
    double change = 0;
    for (std::size_t k = 0; k < 9; ++k) {
      next[k] = (r[k] + it[k]) / 2;
      change = std::max(change, std::abs(next[k] - r[k]));
    }
    if (change < 1e-16) break;
    r = next;
  }
  return next;
}

// Builds the quaternion, in x, y, z, w order, around its largest component and normalises it at
// the end. The identity has trace 3 and gives (0, 0, 0, 4) before scaling. Unlike in
// node_rest_rotation, w may come out negative.
Quat quat_from_mat3(const Mat3& m) {
  const auto at = [&](std::size_t r, std::size_t c) { return m[r * 3 + c]; };
  const double t = m[0] + m[4] + m[8];
  std::size_t i = m[4] > m[0] ? 1 : 0;
  if (m[8] > m[0] && m[8] > m[4]) i = 2;
  Quat q{};
  if (at(i, i) < t) {
    q = {at(2, 1) - at(1, 2), at(0, 2) - at(2, 0), at(1, 0) - at(0, 1), 1 + t};
  } else {
    const std::size_t j = (i + 1) % 3, k = (i + 2) % 3;
    q[i] = 1 + 2 * at(i, i) - t;
    q[j] = at(i, j) + at(j, i);
    q[k] = at(i, k) + at(k, i);
    q[3] = at(k, j) - at(j, k);
  }
  const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (auto& v : q) v /= len;
  return q;
}

Mat3 mat3_from_rotvec(const Vec3& v) {
  const double theta = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  const double t2 = theta * theta;
  // Near zero, sin(theta / 2) / theta would end in 0 / 0, so its series is used. A zero vector
  // gives k = 0.5 and w = 1, hence the identity.
  const double k = theta <= 0.001 ? 0.5 - t2 / 48 + t2 * t2 / 3840 : std::sin(theta / 2) / theta;
  double x = k * v[0], y = k * v[1], z = k * v[2], w = std::cos(theta / 2);
  const double len = std::sqrt(x * x + y * y + z * z + w * w);
  x /= len;
  y /= len;
  z /= len;
  w /= len;
  return {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
          2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
          2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
}

// Read from right to left, a point is scaled about the scaling pivot, moved by the scaling offset,
// rotated about the rotation pivot, then moved by the rotation offset and the translation.
Mat4 fbx_local_matrix(const fbx::FbxModel& m) {
  const Mat4 pre = embed(euler_to_mat3(m.pre_rotation, "ZYX"));
  const Mat4 rot = embed(euler_to_mat3(m.lcl_rotation, rotation_order_axes(m.rotation_order)));
  // For a rotation the transpose is the inverse. Pre and post rotation use "ZYX" whatever the
  // node's own rotation order is.
  const Mat4 post_inv = embed(mat3_transpose(euler_to_mat3(m.post_rotation, "ZYX")));
  const Mat4 scale = {m.lcl_scaling[0], 0, 0, 0, 0, m.lcl_scaling[1], 0, 0, 0, 0, m.lcl_scaling[2], 0, 0, 0, 0, 1};
  Mat4 r = translation(m.lcl_translation);
  for (const Mat4& f : {translation(m.rotation_offset), translation(m.rotation_pivot), pre, rot, post_inv,
                        translation_neg(m.rotation_pivot), translation(m.scaling_offset), translation(m.scaling_pivot),
                        scale, translation_neg(m.scaling_pivot)}) {
    r = mat4_mul_affine(r, f);
  }
  return r;
}

AxisSettings axis_settings_of(const fbx::FbxScene& s) {
  return {s.up_axis,    s.up_axis_sign,    s.front_axis,       s.front_axis_sign,
          s.coord_axis, s.coord_axis_sign, s.unit_scale_factor};
}

// The rows pick the source axes for right, up and front. With coord axis 0, up axis 2 and front
// axis 1 of sign -1, (x, y, z) becomes (x, z, -y).
base::Result<Mat3, std::string> fbx_axis_matrix(const AxisSettings& s) {
  const std::int64_t axes[3] = {s.coord_axis, s.up_axis, s.front_axis};
  const std::int64_t signs[3] = {s.coord_axis_sign, s.up_axis_sign, s.front_axis_sign};
  Mat3 c{};
  for (std::size_t row = 0; row < 3; ++row) {
    // The range must be checked first, because the axis serves as a column index below.
    if (axes[row] < 0 || axes[row] > 2 || (signs[row] != 1 && signs[row] != -1)) {
      return base::unexpected(std::string(kTextBadAxisValues));
    }
    c[row * 3 + static_cast<std::size_t>(axes[row])] = static_cast<double>(signs[row]);
  }
  double deviation = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = i; j < 3; ++j) {
      const double d = c[i] * c[j] + c[3 + i] * c[3 + j] + c[6 + i] * c[6 + j];
      deviation = std::max(deviation, std::abs(i == j ? d - 1 : d));
    }
  }
  // The entries are only 0, 1 and -1, so comparing exactly with 0 works. An axis used twice gives
  // a column product of 2 and fails; a negative determinant means a mirrored system.
  if (deviation != 0 || mat3_det(c) < 0) return base::unexpected(std::string(kTextBadAxisSystem));
  return c;
}

}  // namespace plimo::rig

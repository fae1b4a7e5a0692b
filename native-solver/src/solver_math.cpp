/*
 * Plain arithmetic for the solver: products of matrices and quaternions, conversions between
 * rotation forms, vector normalisation, and the range and unit checks for numeric input. Nothing
 * here keeps state. Composite routines such as quat_compose3 and quat_angle_between chain quat_mul
 * with a conjugate, which stands in for the inverse and so needs unit quaternions. The products
 * finish their result in locals before writing out, and those chains rely on it when they multiply
 * in place.
 */
#include "solver_math.hpp"

#include <algorithm>
#include <cmath>

namespace plimo::native_solver {

// The result is gathered in r first, so out may be the same array as a or b.
void mat3_mul(double out[9], const double a[9], const double b[9]) {
  double r[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
  std::copy(r, r + 9, out);
}

void mat3_transpose(double out[9], const double m[9]) {
  double r[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[3 * i + j] = m[3 * j + i];
  std::copy(r, r + 9, out);
}

void mat3_identity(double out[9]) {
  // In a row-major 3x3 the diagonal sits at 0, 4 and 8, the indices divisible by 4.
  for (int i = 0; i < 9; ++i) out[i] = (i % 4 == 0) ? 1.0 : 0.0;
}

void mat3_mul_vec(double out[3], const double m[9], const double v[3]) {
  double r[3];
  for (int i = 0; i < 3; ++i) r[i] = m[3 * i] * v[0] + m[3 * i + 1] * v[1] + m[3 * i + 2] * v[2];
  std::copy(r, r + 3, out);
}

// As rotations, b acts first and a second.
void quat_mul(double out[4], const double a[4], const double b[4]) {
  const double x = a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1];
  const double y = a[3] * b[1] + a[1] * b[3] + a[2] * b[0] - a[0] * b[2];
  const double z = a[3] * b[2] + a[2] * b[3] + a[0] * b[1] - a[1] * b[0];
  const double w = a[3] * b[3] - (a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
  out[0] = x;
  out[1] = y;
  out[2] = z;
  out[3] = w;
}

// q must have non-zero length, since the division has no guard.
void quat_normalize(double out[4], const double q[4]) {
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (int i = 0; i < 4; ++i) out[i] = q[i] / n;
}

namespace {
void conj(double out[4], const double q[4]) {
  out[0] = -q[0];
  out[1] = -q[1];
  out[2] = -q[2];
  out[3] = q[3];
}
void cross(double out[3], const double a[3], const double b[3]) {
  const double x = a[1] * b[2] - a[2] * b[1];
  const double y = a[2] * b[0] - a[0] * b[2];
  const double z = a[0] * b[1] - a[1] * b[0];
  out[0] = x;
  out[1] = y;
  out[2] = z;
}
double len3(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
}  // namespace

void quat_compose3(double out[4], const double a[4], const double b[4], const double c[4]) {
  double cc[4], t[4];
  conj(cc, c);
  quat_mul(t, b, c);
  // Multiplying by c on the left and its conjugate on the right turns the axis of a by c and
  // leaves its angle alone.
  quat_mul(t, t, a);
  quat_mul(t, t, cc);
  quat_normalize(out, t);
}

// Equal unit a and b give the identity, whatever unit c is.
void quat_relative_in_frame(double out[4], const double a[4], const double b[4], const double c[4]) {
  double cc[4], bc[4], t[4];
  conj(cc, c);
  conj(bc, b);
  quat_mul(t, cc, bc);
  quat_mul(t, t, a);
  quat_mul(out, t, c);
}

// For unit q this equals q * v * q* with two cross products. A quarter turn about z, q = (0, 0,
// 0.707, 0.707), on v = (1, 0, 0) gives t = (0, 1.414, 0) and u = (-1, 0, 0), so out = (0, 1, 0).
void quat_rotate_vec(double out[3], const double q[4], const double v[3]) {
  double t[3], u[3];
  cross(t, q, v);
  for (double& x : t) x *= 2.0;
  cross(u, q, t);
  for (int i = 0; i < 3; ++i) out[i] = v[i] + q[3] * t[i] + u[i];
}

void quat_to_rotvec(double out[3], double q[4]) {
  quat_normalize(q, q);
  // q and -q are the same rotation; non-negative w picks the angle in 0 to pi. At w = 0, a half
  // turn, both signs qualify, so the first non-zero component is made positive to keep the answer
  // unique.
  bool flip = q[3] < 0.0;
  if (q[3] == 0.0) {
    for (int i = 0; i < 3; ++i) {
      if (q[i] != 0.0) {
        flip = q[i] < 0.0;
        break;
      }
    }
  }
  if (flip)
    for (int i = 0; i < 4; ++i) q[i] = -q[i];
  const double h = len3(q);
  // The vector part has length sin(angle / 2), so angle / h tends to 2 as h goes to zero; the
  // constant avoids 0 / 0.
  const double factor = h < 1e-12 ? 2.0 : 2.0 * std::atan2(h, q[3]) / h;
  for (int i = 0; i < 3; ++i) out[i] = q[i] * factor;
}

void quat_from_euler(double out[4], const double v[3]) {
  const double a = std::fabs(v[0]);
  // sin(a / 2) / a tends to 0.5 at zero. The sign of v[0] survives because only its magnitude
  // enters sa: v[0] = 1.0472 gives x = 0.5, w = 0.866.
  const double sa = a < 1e-12 ? 0.5 : std::sin(a / 2) / a;
  double q1[4] = {v[0] * sa, 0.0, 0.0, std::cos(a / 2)};
  quat_normalize(q1, q1);
  const double b = std::sqrt(v[1] * v[1] + v[2] * v[2]);
  const double sb = b < 1e-12 ? 0.5 : std::sin(b / 2) / b;
  double q2[4] = {0.0, v[1] * sb, v[2] * sb, std::cos(b / 2)};
  quat_normalize(q2, q2);
  quat_mul(out, q2, q1);
}

// The result lies in 0 to pi, and negating either input does not change the rotation measured.
double quat_angle_between(const double a[4], const double b[4]) {
  double bc[4], d[4], r[3];
  conj(bc, b);
  quat_mul(d, a, bc);
  quat_to_rotvec(r, d);
  return len3(r);
}

void quat_to_mat3(double out[9], const double q[4]) {
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  out[0] = 1 - 2 * (y * y + z * z);
  out[1] = 2 * (x * y - w * z);
  out[2] = 2 * (x * z + w * y);
  out[3] = 2 * (x * y + w * z);
  out[4] = 1 - 2 * (x * x + z * z);
  out[5] = 2 * (y * z - w * x);
  out[6] = 2 * (x * z - w * y);
  out[7] = 2 * (y * z + w * x);
  out[8] = 1 - 2 * (x * x + y * y);
}

void mat3_to_quat(double out[4], const double m[9]) {
  auto at = [m](int r, int c) { return m[3 * r + c]; };
  double w, v[3];
  const double trace = at(0, 0) + at(1, 1) + at(2, 2);
  // A positive trace keeps s at 2 or more, so the divisions are well conditioned. Otherwise the
  // largest diagonal entry picks the component to solve first.
  if (trace > 0) {
    const double s = 2 * std::sqrt(trace + 1);
    w = s / 4;
    v[0] = (at(2, 1) - at(1, 2)) / s;
    v[1] = (at(0, 2) - at(2, 0)) / s;
    v[2] = (at(1, 0) - at(0, 1)) / s;
  } else {
    int i = at(1, 1) > at(0, 0) ? 1 : 0;
    if (at(2, 2) > at(i, i)) i = 2;
    const int j = (i + 1) % 3, k = (i + 2) % 3;
    // The clamp stops rounding from putting a negative under the root. A half turn about x,
    // diagonal (1, -1, -1), gives i = 0, t = 4, s = 4, hence v[0] = 1 and w = 0.
    const double t = std::max(at(i, i) - at(j, j) - at(k, k) + 1, 0.0);
    const double s = 2 * std::sqrt(t);
    w = (at(k, j) - at(j, k)) / s;
    v[i] = s / 4;
    v[j] = (at(i, j) + at(j, i)) / s;
    v[k] = (at(i, k) + at(k, i)) / s;
  }
  const double n = std::sqrt(w * w + v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  out[0] = w / n;
  out[1] = v[0] / n;
  out[2] = v[1] / n;
  out[3] = v[2] / n;
}

void mat3_to_quat_xyzw(double out[4], const double m[9]) {
  double wxyz[4];
  mat3_to_quat(wxyz, m);
  out[0] = wxyz[1];
  out[1] = wxyz[2];
  out[2] = wxyz[3];
  out[3] = wxyz[0];
}

bool vec3_normalize_or_fail(double v[3]) {
  const double l = len3(v);
  // Written as a negated comparison so that a NaN length fails too; v is left untouched on
  // failure.
  if (!(l >= 1e-10)) return false;
  for (int i = 0; i < 3; ++i) v[i] /= l;
  return true;
}

bool vec3_normalize_in_place(double v[3]) {
  const double l = len3(v);
  if (!std::isfinite(l) || !(l > 0)) return false;
  for (int i = 0; i < 3; ++i) v[i] /= l;
  return true;
}

// Reports no failure: a vector of length 1e-6 or less is copied unscaled, so the result may not be
// unit.
void vec3_normalize_above(double out[3], const double v[3]) {
  const double l = len3(v);
  for (int i = 0; i < 3; ++i) out[i] = l > 1e-6 ? v[i] / l : v[i];
}

void vec3_normalize_or_keep(double out[3], const double v[3]) {
  const double l = len3(v);
  for (int i = 0; i < 3; ++i) out[i] = l > 0 ? v[i] / l : v[i];
}

// Gives a vector along ab whose signed length is |ab| - |ac|. With a at the origin, b = (2, 0, 0)
// and c = (1.5, 0, 0), f = 0.25 and out = (0.5, 0, 0), which carries c onto b. It points back
// toward a when c is too far.
void segment_length_correction(double out[3], const double a[3], const double b[3], const double c[3]) {
  const double ab[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const double ac[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  const double d = len3(ab);
  if (d == 0.0) {
    out[0] = out[1] = out[2] = 0.0;
    return;
  }
  const double f = (d - len3(ac)) / d;
  for (int i = 0; i < 3; ++i) out[i] = ab[i] * f;
}

bool quat_check_unit(const double q[4]) {
  if (!check_finite_bounded(q, 4, 1e9)) return false;
  const double n2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
  return std::fabs(n2 - 1.0) < 1e-7;
}

bool rotation_check(const double m[9], double tolerance) {
  for (int i = 0; i < 9; ++i)
    if (!std::isfinite(m[i])) return false;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // Dot product of columns i and j, which must match the identity.
      const double v = m[i] * m[j] + m[3 + i] * m[3 + j] + m[6 + i] * m[6 + j];
      if (!(std::fabs(v - (i == j ? 1.0 : 0.0)) <= tolerance)) return false;
    }
  }
  const double det =
      m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
  // Reflections also have orthonormal columns; only the determinant, -1 for them, tells them
  // apart.
  return std::fabs(det - 1.0) < tolerance;
}

bool check_finite_bounded(const double* values, uint32_t n, double bound) {
  for (uint32_t i = 0; i < n; ++i)
    if (!std::isfinite(values[i]) || !(std::fabs(values[i]) <= bound)) return false;
  return true;
}

bool check_finite_1e8(const double* values, uint32_t n) {
  return values != nullptr && check_finite_bounded(values, n, 1e8);
}

bool finite_in_range(double x, double low, double high) { return std::isfinite(x) && x >= low && x <= high; }

bool unit_vector3_check(const double v[3]) {
  // No component may exceed 1 even slightly, although the length test alone would allow it.
  if (!check_finite_bounded(v, 3, 1.0)) return false;
  return std::fabs(len3(v) - 1.0) < 1e-7;
}

void solver_quat_slerp(double out[4], const double a[4], const double b[4], double t) {
  const double c = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
  // Negating b when the dot product is negative takes the shorter way round.
  const double sign = c < 0 ? -1.0 : 1.0;
  const double m = std::min(std::max(std::fabs(c), 0.0), 1.0);
  double wa, wb;
  if (m < 0.9995) {
    const double theta = std::acos(m);
    wa = std::sin((1 - t) * theta) / std::sin(theta);
    wb = std::sin(t * theta) / std::sin(theta);
  } else {
    // Near-parallel inputs make sin(theta) vanish, so linear weights are used and the final
    // normalisation restores the length.
    wa = 1 - t;
    wb = t;
  }
  double r[4];
  for (int i = 0; i < 4; ++i) r[i] = wa * a[i] + sign * wb * b[i];
  quat_normalize(out, r);
}

}  // namespace plimo::native_solver

/*
 * Finds exact poses for a limb of two rigid bones whose end must land on a target.
 * limb_chain_prepare checks the input and derives the circle on which the middle joint can lie.
 * limb_chain_solve then turns a swivel and two twists into joint rotations, and needs a chain for
 * which prepare returned kChainOk. Both build their result in locals and copy it out at the end,
 * so a failed call leaves the caller's output as it was. limb_pose_error measures how far apart
 * two such poses are.
 */
#include "solver_limb_chain.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "solver_math.hpp"

namespace plimo::native_solver {
namespace {

double dot3(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double len3(const double a[3]) { return std::sqrt(dot3(a, a)); }
void cross3(double out[3], const double a[3], const double b[3]) {
  const double r[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  std::memcpy(out, r, sizeof r);
}
bool finite_within(const double* v, int n, double bound) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i]) || std::fabs(v[i]) > bound) return false;
  return true;
}
// Divides by the length; false for a zero or non-finite length.
bool normalise(double v[3]) {
  const double n = len3(v);
  if (!(n > 0) || !std::isfinite(n)) return false;
  for (int k = 0; k < 3; ++k) v[k] /= n;
  return true;
}
void conj(double out[4], const double q[4]) {
  out[0] = -q[0];
  out[1] = -q[1];
  out[2] = -q[2];
  out[3] = q[3];
}

}  // namespace

void quat_from_rotation_vector(double out[4], const double v[3]) {
  const double a = len3(v);
  // sin(a/2)/a tends to 0.5 as a goes to 0, so the limit replaces the division for tiny vectors. A
  // vector (0, 0, pi/2) gives s = 0.7071/1.5708 = 0.450 and the quaternion (0, 0, 0.7071, 0.7071),
  // with the scalar part last.
  const double s = a < 1e-12 ? 0.5 : std::sin(a / 2) / a;
  const double q[4] = {v[0] * s, v[1] * s, v[2] * s, std::cos(a / 2)};
  quat_normalize(out, q);
}

void limb_chain_init(LimbChain& c) {
  std::memset(&c, 0, sizeof c);
  c.root_rotation[3] = c.middle_rotation[3] = c.end_rotation[3] = 1.0;
}

uint32_t limb_chain_prepare(const LimbChain& in, LimbChain& out) {
  // Reads upper, lower, target and pole as one run of 12 doubles, so these four fields must stay
  // adjacent and in this order.
  if (!finite_within(in.upper, 12, 1e6)) return kChainInvalid;
  if (!quat_check_unit(in.root_rotation) || !quat_check_unit(in.middle_rotation) || !quat_check_unit(in.end_rotation))
    return kChainInvalid;
  LimbChain c;
  limb_chain_init(c);
  std::memcpy(c.upper, in.upper, 12 * sizeof(double));
  quat_normalize(c.root_rotation, in.root_rotation);
  quat_normalize(c.middle_rotation, in.middle_rotation);
  quat_normalize(c.end_rotation, in.end_rotation);
  const double e = len3(c.upper), h = len3(c.lower);
  if (e <= 1e-9 || h <= 1e-9) return kChainInvalid;
  const double t = len3(c.target);
  // The slack for rounding scales with the limb's size, so the reach tests behave alike in any
  // length unit.
  const double eps = (e + h) * std::ldexp(1.0, -46);
  if (t <= eps) return kChainAtRoot;
  if (t > e + h + eps || t < std::fabs(e - h) - eps) return kChainOutOfReach;
  for (int k = 0; k < 3; ++k) c.direction[k] = c.target[k] / t;
  const double along = dot3(c.pole, c.direction);
  double b[3];
  for (int k = 0; k < 3; ++k) b[k] = c.pole[k] - along * c.direction[k];
  // A zero pole, or one that lies along the target direction, leaves no sideways part to measure
  // the swivel from. The test is relative to the pole's own length.
  if (len3(b) <= len3(c.pole) * std::ldexp(1.0, -46) || !normalise(b)) return kChainPole;
  cross3(c.side, c.direction, b);
  if (!normalise(c.side)) return kChainPole;
  cross3(c.bend, c.side, c.direction);
  if (!normalise(c.bend)) return kChainPole;
  // Distance from the root to the circle's centre along the direction. The factored (e - h)(e + h)
  // loses less precision than e*e - h*h. For e = 3, h = 4, t = 5 it gives (-7/5 + 5)/2 = 1.8.
  const double R = ((e - h) * (e + h) / t + t) / 2;
  for (int k = 0; k < 3; ++k) c.centre[k] = c.direction[k] * R;
  double s[3] = {e, h, t};
  // Heron's area formula stays accurate for thin triangles only with the sides sorted from longest
  // to shortest and the brackets kept as written. With 5, 4, 3 the product is 12*2*4*6 = 576, so
  // the radius is 24/(2*5) = 2.4. A limb at full stretch can make X slightly negative, hence the
  // clamp to 0.
  std::sort(s, s + 3, [](double x, double y) { return x > y; });
  const double A = s[0], B = s[1], C = s[2];
  const double X = C - (A - B);
  if (X < -eps) return kChainOutOfReach;
  c.radius = std::sqrt((C + B + A) * std::max(X, 0.0) * ((A - B) + C) * ((B - C) + A)) / (2 * t);
  c.upper_length = e;
  c.lower_length = h;
  out = c;
  return kChainOk;
}

void swing_between(double out[4], const double a_in[3], const double b_in[3], const double f1[3], const double f2[3]) {
  double a[3] = {a_in[0], a_in[1], a_in[2]}, b[3] = {b_in[0], b_in[1], b_in[2]};
  // A zero vector stays zero here; the sine and cosine below are then both 0 and the result is the
  // identity.
  normalise(a);
  normalise(b);
  double c[3];
  cross3(c, a, b);
  const double s = len3(c);
  const double d = std::clamp(dot3(a, b), -1.0, 1.0);
  if (s > std::ldexp(1.0, -47)) {
    const double f = std::atan2(s, d) / s;
    const double v[3] = {c[0] * f, c[1] * f, c[2] * f};
    quat_from_rotation_vector(out, v);
    return;
  }
  if (d < 0) {
    double axis[3];
    const double p1 = dot3(a, f1);
    for (int k = 0; k < 3; ++k) axis[k] = f1[k] - a[k] * p1;
    if (len3(axis) < 1e-12) {
      const double p2 = dot3(a, f2);
      for (int k = 0; k < 3; ++k) axis[k] = f2[k] - a[k] * p2;
    }
    normalise(axis);
    const double v[3] = {axis[0] * std::numbers::pi, axis[1] * std::numbers::pi, axis[2] * std::numbers::pi};
    quat_from_rotation_vector(out, v);
    return;
  }
  out[0] = out[1] = out[2] = 0;
  out[3] = 1;
}

bool limb_chain_solve(const LimbChain& c, const double angles[3], LimbChainPose& out) {
  if (!finite_within(angles, 3, 1e6)) return false;
  const double th = angles[0];
  double E[3], F[3];
  for (int k = 0; k < 3; ++k) {
    // Angle 0 puts the middle joint on the bend side and pi/2 on the side axis.
    E[k] = (std::cos(th) * c.bend[k] + std::sin(th) * c.side[k]) * c.radius + c.centre[k];
    F[k] = c.target[k] - E[k];
  }
  double dE[3] = {E[0], E[1], E[2]}, dF[3] = {F[0], F[1], F[2]};
  if (!normalise(dE) || !normalise(dF)) return false;
  double cur[3], s1[4], s2[4], tw[4], tmp[4], tmp2[4], U[4], L[4];
  quat_rotate_vec(cur, c.root_rotation, c.upper);
  swing_between(s1, cur, dE, c.bend, c.side);
  const double v1[3] = {dE[0] * angles[1], dE[1] * angles[1], dE[2] * angles[1]};
  quat_from_rotation_vector(tw, v1);
  // The twist is applied after the swing and turns about the bone's new direction, so it cannot
  // move the bone off that direction.
  quat_mul(tmp, tw, s1);
  quat_mul(tmp2, tmp, c.root_rotation);
  quat_normalize(U, tmp2);
  quat_rotate_vec(cur, c.middle_rotation, c.lower);
  swing_between(s2, cur, dF, c.bend, c.side);
  const double v2[3] = {dF[0] * angles[2], dF[1] * angles[2], dF[2] * angles[2]};
  quat_from_rotation_vector(tw, v2);
  quat_mul(tmp, tw, s2);
  quat_mul(tmp2, tmp, c.middle_rotation);
  quat_normalize(L, tmp2);
  double Ui[4], Li[4], middle[4], end[4];
  conj(Ui, U);
  conj(Li, L);
  // U and L are in the reference frame; multiplying by the parent's inverse makes the middle and
  // end rotations relative. The end therefore keeps its reference-frame rotation.
  quat_mul(tmp, Ui, L);
  quat_normalize(middle, tmp);
  quat_mul(tmp, Li, c.end_rotation);
  quat_normalize(end, tmp);
  double m[3], l[3], n[3];
  quat_rotate_vec(m, U, c.upper);
  quat_rotate_vec(l, L, c.lower);
  for (int k = 0; k < 3; ++k) n[k] = m[k] + l[k];
  if (!finite_within(n, 3, 1e9)) return false;
  const double miss[3] = {n[0] - c.target[0], n[1] - c.target[1], n[2] - c.target[2]};
  // The pose is rebuilt from the final rotations and must hit the target to within rounding. The
  // negated comparison also rejects NaN.
  if (!(len3(miss) <= (c.upper_length + c.lower_length) * std::ldexp(1.0, -44))) return false;
  std::memcpy(out.root, U, sizeof U);
  std::memcpy(out.middle, middle, sizeof middle);
  std::memcpy(out.end, end, sizeof end);
  std::memcpy(out.middle_position, m, sizeof m);
  std::memcpy(out.end_position, n, sizeof n);
  return true;
}

bool quat_pair_check(const double pair[2][4]) { return quat_check_unit(pair[0]) && quat_check_unit(pair[1]); }

bool limb_pose_error(const double p[2][4], const double q[2][4], double out[3]) {
  if (!quat_pair_check(p) || !quat_pair_check(q)) return false;
  double pm[4], qm[4];
  // The second quaternion of a pair is relative to the first, so the product gives the middle
  // joint's rotation in the chain's frame before the angles are compared.
  quat_mul(pm, p[0], p[1]);
  quat_mul(qm, q[0], q[1]);
  const double a = quat_angle_between(p[0], q[0]);
  const double b = quat_angle_between(pm, qm);
  if (!std::isfinite(a) || !std::isfinite(b)) return false;
  out[0] = a;
  out[1] = b;
  out[2] = a * a + b * b;
  return true;
}

}  // namespace plimo::native_solver

/*
 * A source pose is carried over to a character of other proportions and the result is turned into
 * bone frames. body_retarget sets up through retarget_prepare, which poses the source and copies
 * its rotations, then moves hips, legs, trunk, head and arms towards blended targets and writes
 * its outputs last. The stages share one RetargetFrame and hand limbs to chain_reach, which solves
 * a copied chain by backward and forward sweeps or answers from a memo. A stage updates some
 * joints and leaves others stale, so forward passes in between refresh them; these need parents in
 * lower slots than their children.
 */
#include "solver_retarget.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "solver_math.hpp"

namespace plimo::native_solver {

namespace {

constexpr double kPi = std::numbers::pi;

void copy3(double out[3], const double v[3]) { std::copy_n(v, 3, out); }
void copy9(double out[9], const double m[9]) { std::copy_n(m, 9, out); }
double dot3(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double len3(const double v[3]) { return std::sqrt(dot3(v, v)); }
void sub3(double out[3], const double a[3], const double b[3]) {
  for (int i = 0; i < 3; ++i) out[i] = a[i] - b[i];
}
void cross3(double out[3], const double a[3], const double b[3]) {
  const double x = a[1] * b[2] - a[2] * b[1];
  const double y = a[2] * b[0] - a[0] * b[2];
  const double z = a[0] * b[1] - a[1] * b[0];
  out[0] = x;
  out[1] = y;
  out[2] = z;
}
// normalise(v) that leaves a zero vector as it is.
void normalise(double out[3], const double v[3]) {
  const double l = len3(v);
  for (int i = 0; i < 3; ++i) out[i] = l > 0 ? v[i] / l : v[i];
}
// a^T * b, in the order of mat3_transpose then mat3_mul (the same roundings), without the calls.
[[gnu::always_inline]] inline void mul_tn(double out[9], const double a[9], const double b[9]) {
  double r[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[3 * i + j] = a[i] * b[j] + a[3 + i] * b[3 + j] + a[6 + i] * b[6 + j];
  copy9(out, r);
}
// a * b^T, likewise.
[[gnu::always_inline]] inline void mul_nt(double out[9], const double a[9], const double b[9]) {
  double r[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      r[3 * i + j] = a[3 * i] * b[3 * j] + a[3 * i + 1] * b[3 * j + 1] + a[3 * i + 2] * b[3 * j + 2];
  copy9(out, r);
}
void mul_tvec(double out[3], const double m[9], const double v[3]) {
  double r[3];
  for (int i = 0; i < 3; ++i) r[i] = m[i] * v[0] + m[3 + i] * v[1] + m[6 + i] * v[2];
  copy3(out, r);
}
double clamp1(double x) { return std::min(std::max(x, -1.0), 1.0); }

// The matrix of the quaternion (x, y, z, w), without normalising it.
void quat_matrix(double out[9], double x, double y, double z, double w) {
  // A quaternion of length L gives the rotation times L squared: (0, 0, 0, 2) gives four times the
  // identity. quaternion_projection relies on this and returns the factor to its caller.
  out[0] = x * x + w * w - y * y - z * z;
  out[1] = 2 * (x * y - z * w);
  out[2] = 2 * (x * z + y * w);
  out[3] = 2 * (x * y + z * w);
  out[4] = w * w - x * x + y * y - z * z;
  out[5] = 2 * (y * z - x * w);
  out[6] = 2 * (x * z - y * w);
  out[7] = 2 * (y * z + x * w);
  out[8] = w * w - x * x - y * y + z * z;
}

void rot_x(double out[9], double a) {
  const double x[3] = {1, 0, 0};
  mat3_from_axis_angle(out, x, a);
}

}  // namespace

// Keeps the ids and parents pointers, not copies, so both arrays must outlive the skeleton. An id
// outside the slot table is left unindexed, and of duplicate ids the last one wins. Basis and aim
// are cleared, so retarget_prepare sets them after building.
void retarget_skeleton_build(RetargetSkeleton& sk, const int32_t* ids, const int32_t* parents, const double* offsets,
                             double h, int count) {
  std::fill_n(sk.slot_of_id, kRetargetMaxId, -1);
  sk.ids = ids;
  sk.parents = parents;
  sk.count = count;
  sk.basis = nullptr;
  sk.aim = nullptr;
  for (int j = 0; j < count; ++j) {
    if (ids[j] >= 0 && ids[j] < kRetargetMaxId) sk.slot_of_id[ids[j]] = j;
    RetargetJoint& r = sk.joints[j];
    mat3_identity(r.world);
    mat3_identity(r.local);
    std::fill_n(r.pos, 3, 0.0);
    copy3(r.offset, &offsets[3 * j]);
  }
  sk.joints[0].pos[0] = 0;
  sk.joints[0].pos[1] = h;
  sk.joints[0].pos[2] = 0;
  retarget_skeleton_forward(sk);
}

// Works in one sweep, so each parent must sit in a lower slot than its children or they would be
// placed from its old pose. A root keeps the position its caller set, which is how moving the hips
// moves the whole body.
void retarget_skeleton_forward(RetargetSkeleton& sk) {
  for (int i = 0; i < sk.count; ++i) {
    RetargetJoint& j = sk.joints[i];
    const int p = sk.parents[i];
    if (p < 0) {
      copy9(j.world, j.local);
      continue;
    }
    const RetargetJoint& pj = sk.joints[p];
    mat3_mul(j.world, pj.world, j.local);
    double o[3];
    mat3_mul_vec(o, pj.world, j.offset);
    for (int k = 0; k < 3; ++k) j.pos[k] = o[k] + pj.pos[k];
  }
}

// The matrices are copied before they are checked, so out is filled even when this returns false
// and must not be used then.
bool joint_basis_load(const double src[27], JointBasis& out) {
  copy9(out.in_basis, src);
  copy9(out.pre_rotation, src + 9);
  copy9(out.axis_basis, src + 18);
  return rotation_check(out.in_basis, 1e-8) && rotation_check(out.pre_rotation, 1e-8) &&
         rotation_check(out.axis_basis, 1e-8);
}

// Rodrigues' formula: I + sin(angle) K + (1 - cos(angle)) K^2, with K the cross-product matrix of
// the axis. The axis must already have unit length, since nothing here normalises it; a zero axis
// gives the identity.
void mat3_from_axis_angle(double out[9], const double axis[3], double angle) {
  const double x = axis[0], y = axis[1], z = axis[2];
  const double k[9] = {0, -z, y, z, 0, -x, -y, x, 0};
  double k2[9];
  mat3_mul(k2, k, k);
  const double s = std::sin(angle), c = 1 - std::cos(angle);
  for (int i = 0; i < 9; ++i) out[i] = (i % 4 == 0 ? 1.0 : 0.0) + s * k[i] + c * k2[i];
}

// Turns a by the fraction t of the rotation a^T b: t = 0 gives a, t = 1 gives b, and t = 0.5 from
// the identity to a 90 degree turn gives 45 degrees. Two rotations with no measurable difference
// have no axis, so a is returned.
void mat3_slerp(double out[9], const double a[9], const double b[9], double t) {
  double d[9], q[4];
  mul_tn(d, a, b);
  mat3_to_quat(q, d);
  const double v[3] = {q[1], q[2], q[3]};
  const double n = len3(v);
  if (n < 1e-16) {
    copy9(out, a);
    return;
  }
  // The relative quaternion keeps its sign: with w < 0 the turn goes the longer way round.
  const double axis[3] = {v[0] / n, v[1] / n, v[2] / n};
  double r[9];
  mat3_from_axis_angle(r, axis, 2 * std::atan2(n, q[0]) * t);
  double a_copy[9];
  copy9(a_copy, a);
  mat3_mul(out, a_copy, r);
}

void arc_rotation(double out[9], const double a_in[3], const double b_in[3], double eps) {
  const double la = len3(a_in), lb = len3(b_in);
  if (la == 0 || lb == 0) {
    mat3_identity(out);
    return;
  }
  const double a[3] = {a_in[0] / la, a_in[1] / la, a_in[2] / la};
  const double b[3] = {b_in[0] / lb, b_in[1] / lb, b_in[2] / lb};
  double c[3];
  cross3(c, a, b);
  const double d = len3(c);
  // Opposite directions give the identity too: no half turn is guessed.
  if (d < eps) {
    mat3_identity(out);
    return;
  }
  const double axis[3] = {c[0] / d, c[1] / d, c[2] / d};
  mat3_from_axis_angle(out, axis, std::acos(clamp1(dot3(a, b))));
}

void arc_rotation_quat(double out[9], const double a[3], const double b[3]) {
  double c[3];
  cross3(c, a, b);
  const double cl = len3(c);
  if (cl < 1e-12) {
    mat3_identity(out);
    return;
  }
  const double theta = std::acos(clamp1(dot3(a, b)));
  if (std::fabs(theta) < 1e-8) {
    mat3_identity(out);
    return;
  }
  double q = cl * cl;
  // The guard enlarges the divisor when the sine is under 1e-4, so such turns come out smaller
  // than asked: a sine of 5e-5 gives q near 1.0025e-6 and only about a twentieth of the full
  // vector part.
  if (q < 1e-8) q += 1e-6;
  const double f = std::sin(theta / 2) / std::sqrt(q);
  quat_matrix(out, c[0] * f, c[1] * f, c[2] * f, std::cos(theta / 2));
}

void arc_rotation_ortho(double out[9], const double a[3], const double b[3]) {
  arc_rotation_quat(out, a, b);
  mat3_reorthonormalize(out);
}

// Gram-Schmidt over the columns, run for each row that still holds an entry above 1 in size when
// it is reached. The first column keeps its direction and the others give way. A matrix that
// drifted without such an entry stays as it is, so an orthonormal result is not promised.
void mat3_reorthonormalize(double m[9]) {
  for (int row = 0; row < 3; ++row) {
    bool big = false;
    for (int c = 0; c < 3; ++c)
      if (std::fabs(m[3 * row + c]) > 1) big = true;
    if (!big) continue;
    double c0[3] = {m[0], m[3], m[6]}, c1[3] = {m[1], m[4], m[7]}, c2[3] = {m[2], m[5], m[8]};
    normalise(c0, c0);
    double d = dot3(c0, c1);
    for (int i = 0; i < 3; ++i) c1[i] -= d * c0[i];
    normalise(c1, c1);
    const double d1 = dot3(c1, c2), d0 = dot3(c0, c2);
    for (int i = 0; i < 3; ++i) c2[i] -= d1 * c1[i] + d0 * c0[i];
    normalise(c2, c2);
    for (int i = 0; i < 3; ++i) {
      m[3 * i] = c0[i];
      m[3 * i + 1] = c1[i];
      m[3 * i + 2] = c2[i];
    }
  }
}

// Reads angle and axis of qm through its quaternion, maps the axis by cm and turns by the same
// angle about the mapped axis. For a proper rotation cm that is cm qm cm^T, up to rounding and the
// small-turn cut-offs.
void rotation_in_basis(double out[9], const double qm[9], const double cm[9]) {
  auto at = [qm](int r, int c) { return qm[3 * r + c]; };
  double w, v[3];
  const double trace = at(0, 0) + at(1, 1) + at(2, 2);
  // Written this way, a positive trace too small to survive the addition goes to the other branch.
  // There the largest diagonal entry picks the component to divide by, which keeps the divisor
  // away from zero near half turns.
  if (trace + 1 > 1) {
    w = std::sqrt(trace + 1) / 2;
    v[0] = (at(2, 1) - at(1, 2)) / (4 * w);
    v[1] = (at(0, 2) - at(2, 0)) / (4 * w);
    v[2] = (at(1, 0) - at(0, 1)) / (4 * w);
  } else {
    int i;
    if (at(2, 2) > std::max(at(0, 0), at(1, 1)))
      i = 2;
    else
      i = at(1, 1) > at(0, 0) ? 1 : 0;
    const int j = (i + 1) % 3, k = (i + 2) % 3;
    const double r = std::sqrt(1 + at(i, i) - at(j, j) - at(k, k));
    v[i] = r / 2;
    w = (at(k, j) - at(j, k)) / (2 * r);
    v[j] = (at(i, j) + at(j, i)) / (2 * r);
    v[k] = (at(i, k) + at(k, i)) / (2 * r);
  }
  const double ql = std::sqrt(w * w + dot3(v, v));
  w /= ql;
  for (double& x : v) x /= ql;
  const double n = len3(v);
  double u[3] = {0, 0, 0};
  if (n >= 1e-8)
    for (int i = 0; i < 3; ++i) u[i] = v[i] / n;
  const double alpha = std::atan2(n, w);
  if (std::fabs(2 * alpha) < 1e-8) {
    mat3_identity(out);
    return;
  }
  double up[3];
  mat3_mul_vec(up, cm, u);
  double q = dot3(up, up);
  if (q < 1e-8) q += 1e-6;
  const double f = std::sin(alpha) / std::sqrt(q);
  quat_matrix(out, up[0] * f, up[1] * f, up[2] * f, std::cos(alpha));
  mat3_reorthonormalize(out);
}

// Reduces a local rotation to its turn about one hinge axis. m is taken into the joint's own axes
// as e = pre (axis^T m axis) in, the hinge angle is read from e, and a pure turn by that angle is
// carried back. hinge_prepared does the same steps in folded form, so a change here has to be made
// there too.
void hinge_constrain(double out[9], const double m[9], int kind, const JointBasis& basis) {
  if (kind == 0) {
    copy9(out, m);
    return;
  }
  const double* c0 = basis.in_basis;
  const double* c1 = basis.pre_rotation;
  const double* c2 = basis.axis_basis;
  double c2t[9], r1[9], e[9], t[9];
  mat3_transpose(c2t, c2);
  rotation_in_basis(r1, m, c2t);
  mat3_mul(t, c1, r1);
  mat3_mul(e, t, c0);
  // Kind 1 takes the second row of the axis basis as the hinge, other nonzero kinds the first. a
  // is that axis in e's coordinates; at unit length at most one entry can pass 0.8, since two
  // would need a squared length above 1.28.
  const double* h = kind == 1 ? &c2[3] : &c2[0];
  double a[3];
  mul_tvec(a, c0, h);
  auto E = [&e](int r, int c) { return e[3 * r + c]; };
  const double half = kPi / 2;
  if (std::fabs(a[0]) > 0.8) {
    const double beta = std::asin(clamp1(E(0, 2)));
    double th;
    // e is read as the hinge turn times a turn by beta times a third turn, and the last two are
    // dropped. At beta = +-pi/2 the first and third turn about the same line, so their combined
    // angle goes to the hinge.
    if (beta >= half)
      th = std::atan2(E(1, 0), E(1, 1));
    else if (beta <= -half)
      th = -std::atan2(E(1, 0), E(1, 1));
    else
      th = std::atan2(-E(1, 2), E(2, 2));
    const double c = std::cos(th), s = std::sin(th);
    const double r[9] = {1, 0, 0, 0, c, -s, 0, s, c};
    copy9(e, r);
  } else if (std::fabs(a[1]) > 0.8) {
    const double beta = std::asin(clamp1(-E(1, 2)));
    double th;
    if (beta >= half)
      th = std::atan2(-E(0, 1), E(0, 0));
    else if (beta <= -half)
      th = -std::atan2(-E(0, 1), E(0, 0));
    else
      th = std::atan2(E(0, 2), E(2, 2));
    const double c = std::cos(th), s = std::sin(th);
    const double r[9] = {c, 0, s, 0, 1, 0, -s, 0, c};
    copy9(e, r);
  } else if (std::fabs(a[2]) > 0.8) {
    const double beta = std::asin(clamp1(E(2, 1)));
    double th;
    if (beta >= half)
      th = std::atan2(E(0, 2), E(0, 0));
    else if (beta <= -half)
      th = -std::atan2(E(0, 2), E(0, 0));
    else
      th = std::atan2(-E(0, 1), E(1, 1));
    const double c = std::cos(th), s = std::sin(th);
    const double r[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
    copy9(e, r);
  }
  // When no axis passed 0.8, e was left whole and this only undoes the change of axes, so the turn
  // comes back unreduced.
  double back[9];
  mul_tn(t, c1, e);
  mul_nt(back, t, c0);
  rotation_in_basis(out, back, c2);
}

namespace {
// The turn arc_rotation_ortho gives for unit a and b, without its trigonometry. With a = (1, 0, 0)
// and b = (0.5, 0.866, 0), c is (0, 0, 0.866), d is 0.5 and k is 2/3, so zz is 0.5 and the first
// entry is 0.5, the cosine of 60 degrees.
[[gnu::always_inline]] inline void arc_unit(double out[9], const double a[3], const double b[3]) {
  double c[3];
  cross3(c, a, b);
  const double cc = dot3(c, c);
  if (cc < 1e-24) {  // |c| < 1e-12
    mat3_identity(out);
    return;
  }
  // acos of the clamped dot product is below 1e-8 only at 1: the next double down gives 1.5e-8.
  const double d = clamp1(dot3(a, b));
  if (d >= 1) {
    mat3_identity(out);
    return;
  }
  // From cc = 1e-8 up the small-turn guard does not act, and d > 0 keeps the divisor 1 + d above
  // 1; the direct form needs both.
  if (cc >= 1e-8 && d > 0) {
    // The unit quaternion (c, 1 + d) / sqrt(2 (1 + d)) of the turn, as a matrix:
    // I + [c]x + [c]x^2 / (1 + d), since |c|^2 = 1 - d^2 for unit a and b.
    const double k = 1 / (1 + d);
    const double xy = k * c[0] * c[1], xz = k * c[0] * c[2], yz = k * c[1] * c[2];
    const double xx = k * c[0] * c[0], yy = k * c[1] * c[1], zz = k * c[2] * c[2];
    out[0] = 1 - (yy + zz);
    out[1] = xy - c[2];
    out[2] = xz + c[1];
    out[3] = xy + c[2];
    out[4] = 1 - (xx + zz);
    out[5] = yz - c[0];
    out[6] = xz - c[1];
    out[7] = yz + c[0];
    out[8] = 1 - (xx + yy);
    return;
  }
  // Near a half turn, and under the small-turn guard that shortens the quaternion (the rotation is
  // then slightly less than the angle, and scaled): arc_rotation_ortho's quaternion (c f, w) with
  // f^2 = (1 - d) / 2q and w^2 = (1 + d) / 2, its matrix from the squares and one root.
  double q = cc;
  if (q < 1e-8) q += 1e-6;
  const double ff = (1 - d) / (2 * q), ww = (1 + d) / 2, fw = std::sqrt(ff * ww);
  const double xx = ff * c[0] * c[0], yy = ff * c[1] * c[1], zz = ff * c[2] * c[2];
  const double xy = ff * c[0] * c[1], xz = ff * c[0] * c[2], yz = ff * c[1] * c[2];
  const double wx = fw * c[0], wy = fw * c[1], wz = fw * c[2];
  out[0] = xx + ww - yy - zz;
  out[1] = 2 * (xy - wz);
  out[2] = 2 * (xz + wy);
  out[3] = 2 * (xy + wz);
  out[4] = ww - xx + yy - zz;
  out[5] = 2 * (yz - wx);
  out[6] = 2 * (xz - wy);
  out[7] = 2 * (yz + wx);
  out[8] = ww - xx - yy + zz;
  for (int e = 0; e < 9; ++e) {
    if (std::fabs(out[e]) > 1) {
      mat3_reorthonormalize(out);
      break;
    }
  }
}

}  // namespace

void arc_rotation_unit(double out[9], const double a[3], const double b[3]) { arc_unit(out, a, b); }

namespace {

// mat3_mul_vec without the call.
[[gnu::always_inline]] inline void mul_vec(double out[3], const double m[9], const double v[3]) {
  double r[3];
  for (int i = 0; i < 3; ++i) r[i] = m[3 * i] * v[0] + m[3 * i + 1] * v[1] + m[3 * i + 2] * v[2];
  copy3(out, r);
}

// normalise of both vectors in place, each by one reciprocal (independent, so the two divisions
// overlap).
[[gnu::always_inline]] inline void normalise_pair(double a[3], double b[3]) {
  const double la = len3(a), lb = len3(b);
  const double ia = la > 0 ? 1 / la : 1, ib = lb > 0 ? 1 / lb : 1;
  for (int i = 0; i < 3; ++i) {
    a[i] *= ia;
    b[i] *= ib;
  }
}

[[gnu::always_inline]] inline void mul33(double out[9], const double a[9], const double b[9]) {
  // Built in r because chain_solve writes the product over one of its own factors.
  double r[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
  copy9(out, r);
}

// The rotation rotation_in_basis reads from m through its unit quaternion, the identity for a turn
// under 1e-8. The passes' matrices drift from orthonormal by up to about 1e-5 (the arc rotation's
// small-turn guard shortens its quaternion), and this projection is what keeps the hinge's angle
// the same as hinge_constrain's. rotation_in_basis's quaternion scaled by 4w (or 2r), so no square
// root: out is the rotation times the returned positive factor.
[[gnu::always_inline]] inline double quaternion_projection(double out[9], const double m[9]) {
  auto at = [m](int r, int c) { return m[3 * r + c]; };
  double w, v[3];
  const double trace = at(0, 0) + at(1, 1) + at(2, 2);
  if (trace + 1 > 1) {
    // A quarter turn about z has trace 1, so w = 2, v = (0, 0, 2) and qq = 8: out is 8 times the
    // rotation and 8 is returned.
    w = trace + 1;
    v[0] = at(2, 1) - at(1, 2);
    v[1] = at(0, 2) - at(2, 0);
    v[2] = at(1, 0) - at(0, 1);
  } else {
    int i;
    if (at(2, 2) > std::max(at(0, 0), at(1, 1)))
      i = 2;
    else
      i = at(1, 1) > at(0, 0) ? 1 : 0;
    const int j = (i + 1) % 3, k = (i + 2) % 3;
    v[i] = 1 + at(i, i) - at(j, j) - at(k, k);
    w = at(k, j) - at(j, k);
    v[j] = at(i, j) + at(j, i);
    v[k] = at(i, k) + at(k, i);
  }
  const double vv = dot3(v, v);
  const double qq = w * w + vv;
  // Below 1e-8 rotation_in_basis has no axis or no angle: the identity, or cos^2 of at most 1e-8.
  if (vv < 1e-16 * qq) {
    mat3_identity(out);
    return 1;
  }
  quat_matrix(out, v[0], v[1], v[2], w);
  return qq;
}

// Row r of a times column s of b.
[[gnu::always_inline]] inline double row_col(const double a[9], int r, const double b[9], int s) {
  return a[3 * r] * b[s] + a[3 * r + 1] * b[3 + s] + a[3 * r + 2] * b[6 + s];
}

// (m b)'s column s.
[[gnu::always_inline]] inline void column_of_product(double out[3], const double m[9], const double b[9], int s) {
  for (int r = 0; r < 3; ++r) out[r] = row_col(m, r, b, s);
}

}  // namespace

// Folds the three basis matrices into a and b, so that hinge_constrain's e is a m b and its way
// back is a^T R b^T for the reduced turn R. The frame keeps a pointer to basis, which must outlive
// it.
void hinge_frame_prepare(HingeFrame& out, int kind, const JointBasis& basis) {
  out.kind = kind;
  out.basis = &basis;
  out.axis = -1;
  if (kind == 0) return;
  const double* c0 = basis.in_basis;
  const double* c2 = basis.axis_basis;
  const double* h = kind == 1 ? &c2[3] : &c2[0];
  double a[3];
  mul_tvec(a, c0, h);
  for (int k = 0; k < 3 && out.axis < 0; ++k)
    if (std::fabs(a[k]) > 0.8) out.axis = k;
  mul_nt(out.a, basis.pre_rotation, c2);
  mat3_mul(out.b, c2, c0);
  if (out.axis < 0) return;
  // The turn about axis e is e e^T + c (I - e e^T) + s [e]x; A^T R B^T splits the same way.
  double at[9], bt[9], ee[9] = {}, rest[9], cross[9] = {}, t[9];
  mat3_transpose(at, out.a);
  mat3_transpose(bt, out.b);
  const int k = out.axis, i = (k + 1) % 3, j = (k + 2) % 3;
  ee[4 * k] = 1;
  mat3_identity(rest);
  rest[4 * k] = 0;
  cross[3 * j + i] = 1;  // [e_k]x: e_j e_i^T - e_i e_j^T
  cross[3 * i + j] = -1;
  // These three parts let hinge_prepared write its result as p_axis + cos p_cos + sin p_sin, one
  // sum per entry in place of two matrix products.
  mul33(t, at, ee);
  mul33(out.p_axis, t, bt);
  mul33(t, at, rest);
  mul33(out.p_cos, t, bt);
  mul33(t, at, cross);
  mul33(out.p_sin, t, bt);
}

namespace {
[[gnu::always_inline]] inline void hinge_prepared(double out[9], const double m0[9], const HingeFrame& f) {
  if (f.axis < 0) {
    // No axis near the hinge (or no hinge): hinge_constrain leaves the turn as it is.
    double t[9];
    // Goes through t because chain_solve passes the same array as input and output.
    hinge_constrain(t, m0, f.kind, *f.basis);
    copy9(out, t);
    return;
  }
  const double* A = f.a;
  const double* B = f.b;
  double mq[9];
  const double scale = quaternion_projection(mq, m0);
  const double* m = mq;
  // E = A m B (times scale, which no ratio below sees): the column the angle needs in the usual
  // case, the rest only at beta = +-pi/2, where asin of the clamped entry reaches +-pi/2 exactly
  // when the entry is at least 1 in size.
  double col[3];
  double y, x, sign = 1;
  if (f.axis == 0) {
    // Entry (r, s) of E is row r of A times column s of m B. This axis needs E(0,2), E(1,2) and
    // E(2,2), all in column 2, so one column serves the usual case; the last axis uses column 1 in
    // the same way.
    column_of_product(col, m, B, 2);
    const double sb = dot3(A, col);
    // E carries the factor scale, so this compares the true entry with 1, which is
    // hinge_constrain's test for beta = +-pi/2.
    if (sb >= scale || sb <= -scale) {
      double mb0[3], mb1[3];
      column_of_product(mb0, m, B, 0);
      column_of_product(mb1, m, B, 1);
      y = dot3(A + 3, mb0);
      x = dot3(A + 3, mb1);
      sign = sb >= scale ? 1 : -1;
    } else {
      y = -dot3(A + 3, col);
      x = dot3(A + 6, col);
    }
  } else if (f.axis == 1) {
    column_of_product(col, m, B, 2);
    const double sb = -dot3(A + 3, col);
    if (sb >= scale || sb <= -scale) {
      double mb0[3], mb1[3];
      column_of_product(mb0, m, B, 0);
      column_of_product(mb1, m, B, 1);
      y = -dot3(A, mb1);
      x = dot3(A, mb0);
      sign = sb >= scale ? 1 : -1;
    } else {
      y = dot3(A, col);
      x = dot3(A + 6, col);
    }
  } else {
    column_of_product(col, m, B, 1);
    const double sb = dot3(A + 6, col);
    if (sb >= scale || sb <= -scale) {
      double mb0[3], mb2[3];
      column_of_product(mb0, m, B, 0);
      column_of_product(mb2, m, B, 2);
      y = dot3(A, mb2);
      x = dot3(A, mb0);
      sign = sb >= scale ? 1 : -1;
    } else {
      y = -dot3(A, col);
      x = dot3(A + 3, col);
    }
  }
  // cos and sin of sign * atan2(y, x) from the normalised pair; atan2 itself where it is 0 / 0.
  double c, s;
  const double rr = x * x + y * y;
  if (rr > 0) {
    const double inv = 1 / std::sqrt(rr);
    c = x * inv;
    s = sign * y * inv;
  } else {
    const double th = sign * std::atan2(y, x);
    c = std::cos(th);
    s = std::sin(th);
  }
  for (int e = 0; e < 9; ++e) out[e] = f.p_axis[e] + c * f.p_cos[e] + s * f.p_sin[e];
}

}  // namespace

void hinge_constrain_prepared(double out[9], const double m0[9], const HingeFrame& f) { hinge_prepared(out, m0, f); }

// Null means no observer. chain_reach loads it once per call, so the same probe gets both the
// before and the after of a solve even if the pointer changes in between.
std::atomic<ChainSolveProbe*> chain_solve_probe{nullptr};

// Bends a copied chain, base first, so that its last joint meets the target. Returns the number of
// passes, or 0 for three joints or fewer. The base's rotation is held fixed, and with more than
// three joints the end joint's rotation is left for the caller to set. n may be at most 64, the
// size of the work arrays.
int chain_solve(RetargetJoint* c, int n, const int* kinds, const double target_in[3], bool lock, bool shift,
                double threshold, const JointBasis* basis) {
  double target[3];
  copy3(target, target_in);
  double q[9], t9[9];
  if (n == 3) {
    const double l = len3(c[2].offset);
    double u[3], v[3], d[3];
    mat3_mul_vec(u, c[1].world, c[2].offset);
    normalise(u, u);
    sub3(d, target, c[1].pos);
    normalise(v, d);
    // With three joints only the last bone is turned. The middle joint is drawn along its line to
    // the target until it is one bone length away, so it can leave its offset from the base; the
    // hinge lock is not applied here.
    for (int k = 0; k < 3; ++k) c[1].pos[k] = target[k] - l * v[k];
    arc_rotation_ortho(q, u, v);
    mat3_mul(t9, q, c[1].world);
    copy9(c[1].world, t9);
    mul_tn(c[1].local, c[0].world, c[1].world);
    mat3_mul(c[2].world, c[1].world, c[2].local);
    double o[3];
    mat3_mul_vec(o, c[1].world, c[2].offset);
    for (int k = 0; k < 3; ++k) c[2].pos[k] = o[k] + c[1].pos[k];
    return 0;
  }
  if (n < 3) return 0;
  double reach = 0;
  for (int k = 2; k < n; ++k) reach += len3(c[k].offset);
  double p1[3], o[3];
  mat3_mul_vec(o, c[0].world, c[1].offset);
  for (int k = 0; k < 3; ++k) p1[k] = o[k] + c[0].pos[k];
  double diff[3];
  sub3(diff, target, p1);
  const double d = len3(diff);
  // The reach counts the bones after joint 1, which hangs from the fixed base. With a reach of 100
  // and d of 120 the distance is brought to 99.8, short of a straight chain: the base moves 20.2
  // closer if shift is on and threshold is above 1.2, otherwise the target is pulled in.
  if (d > 0.998 * reach && d > 0) {
    double r[3];
    normalise(r, diff);
    for (double& x : r) x *= 0.998 * reach;
    if (shift && d < reach * threshold) {
      for (int k = 0; k < 3; ++k) c[0].pos[k] = target[k] - r[k] - o[k];
      for (int k = 0; k < 3; ++k) p1[k] = o[k] + c[0].pos[k];
    } else {
      for (int k = 0; k < 3; ++k) target[k] = p1[k] + r[k];
    }
  }
  // Fixed for the passes: bone lengths and the hinges' folded bases.
  double len[64];
  HingeFrame hinges[64];
  for (int k = 0; k < n; ++k) {
    len[k] = len3(c[k].offset);
    if (lock && kinds[k] != 0) hinge_frame_prepare(hinges[k], kinds[k], basis[k]);
  }
  int passes = 0;
  // Each pass sweeps from the target back to joint 1 and then out again from p1. It ends once the
  // end joint is within 0.001 of the target; after 201 passes a chain that is still off is
  // returned as it stands.
  while (passes < 201) {
    ++passes;
    copy3(c[n - 1].pos, target);
    for (int i = n - 1; i >= 2; --i) {
      const int p = i - 1;
      const double l = len[i];
      double u[3], v[3];
      mul_vec(u, c[p].world, c[i].offset);
      sub3(v, c[i].pos, c[p].pos);
      normalise_pair(u, v);
      for (int k = 0; k < 3; ++k) c[p].pos[k] = c[i].pos[k] - l * v[k];
      arc_unit(q, u, v);
      mul33(c[p].world, q, c[p].world);
      // Other joints' locals come from the forward pass below, which sets every one it reads.
      if (i < n - 1 && lock && kinds[i] != 0) {
        // The child's world rotation is kept and the parent gives way: its world rotation is
        // rebuilt from the constrained local one, and it moves so that the bone fits again. The
        // forward sweep does the reverse.
        mul_tn(c[i].local, c[p].world, c[i].world);
        hinge_prepared(c[i].local, c[i].local, hinges[i]);
        mul_nt(c[p].world, c[i].world, c[i].local);
        double w[3];
        mul_vec(w, c[p].world, c[i].offset);
        for (int k = 0; k < 3; ++k) c[p].pos[k] = c[i].pos[k] - w[k];
      }
    }
    // The backward sweep has pulled joint 1 off the base, so it is put back, and the forward sweep
    // passes the error on to the end joint.
    copy3(c[1].pos, p1);
    for (int k = 1; k <= n - 2; ++k) {
      const int i = k + 1;
      const double l = len[i];
      double u[3], v[3];
      mul_vec(u, c[k].world, c[i].offset);
      sub3(v, c[i].pos, c[k].pos);
      normalise_pair(u, v);
      for (int m = 0; m < 3; ++m) c[i].pos[m] = c[k].pos[m] + l * v[m];
      arc_unit(q, u, v);
      mul33(c[k].world, q, c[k].world);
      // Only a hinge reads its local during the passes; the others' come after the last one.
      if (lock && kinds[k] != 0) {
        // Joint k - 1 is already final for this pass, so here the hinge's own frame gives way and
        // the next joint moves to the end of the turned bone.
        mul_tn(c[k].local, c[k - 1].world, c[k].world);
        hinge_prepared(c[k].local, c[k].local, hinges[k]);
        mul33(c[k].world, c[k - 1].world, c[k].local);
        double w[3];
        mul_vec(w, c[k].world, c[i].offset);
        for (int m = 0; m < 3; ++m) c[i].pos[m] = w[m] + c[k].pos[m];
      }
    }
    double rest[3];
    sub3(rest, c[n - 1].pos, target);
    if (len3(rest) < 0.001) break;
  }
  // Neither world is written after joint k's forward step, so these are the last pass's locals.
  for (int k = 1; k <= n - 2; ++k)
    if (!(lock && kinds[k] != 0)) mul_tn(c[k].local, c[k - 1].world, c[k].world);
  return passes;
}

namespace {

// The kept solve of exactly this input (every bit of joints, bases and settings), or none.
ChainMemoEntry* chain_memo_find(ChainMemo& memo, int32_t base_id, int32_t end_id, const RetargetJoint* c, int n,
                                const int* kinds, bool lock, bool shift, double threshold, const JointBasis* b) {
  for (ChainMemoEntry& e : memo.entries) {
    // A kept n of 0 marks an unfinished entry and cannot match, because chain_reach asks with n of
    // at least 1. The cheap fields are compared before the memory blocks.
    if (e.n != n || e.base_id != base_id || e.end_id != end_id || e.lock != lock || e.shift != shift) continue;
    if (std::memcmp(&e.threshold, &threshold, sizeof threshold) != 0) continue;
    if (std::memcmp(e.kinds, kinds, sizeof(int) * static_cast<size_t>(n)) != 0) continue;
    if (std::memcmp(e.in, c, sizeof(RetargetJoint) * static_cast<size_t>(n)) != 0) continue;
    if (std::memcmp(e.basis, b, sizeof(JointBasis) * static_cast<size_t>(n)) != 0) continue;
    return &e;
  }
  return nullptr;
}

}  // namespace

// Solves the chain towards the end joint's present position, so callers move that joint first and
// then call. The joints are worked on as copies and written back together; joints hanging off the
// chain keep their old world poses until the next forward pass. Unknown ids, or a base not found
// above the end within 64 joints, leave the skeleton unchanged.
void chain_reach(RetargetSkeleton& sk, int32_t base_id, int32_t end_id, bool lock, bool shift, double threshold) {
  if (base_id < 0 || base_id >= kRetargetMaxId || end_id < 0 || end_id >= kRetargetMaxId) return;
  const int base = sk.slot_of_id[base_id];
  const int end = sk.slot_of_id[end_id];
  if (base < 0 || end < 0) return;
  int slots[64];
  int n = 0;
  for (int j = end; j >= 0 && n < 64; j = sk.parents[j]) {
    slots[n++] = j;
    if (j == base) break;
  }
  if (n == 0 || slots[n - 1] != base) return;
  std::reverse(slots, slots + n);
  RetargetJoint c[64];
  JointBasis b[64];
  int kinds[64];
  for (int k = 0; k < n; ++k) {
    c[k] = sk.joints[slots[k]];
    const int32_t id = sk.ids[slots[k]];
    // Only lower arms and lower legs are hinges; the kind selects the row of the axis basis they
    // turn about. With identity bases that is y for arms and x for legs.
    kinds[k] = (id == 25 || id == 30) ? 1 : ((id == 33 || id == 37) ? 2 : 0);
    if (sk.basis != nullptr) {
      b[k] = sk.basis[slots[k]];
    } else {
      mat3_identity(b[k].in_basis);
      mat3_identity(b[k].pre_rotation);
      mat3_identity(b[k].axis_basis);
    }
  }
  const double target[3] = {c[n - 1].pos[0], c[n - 1].pos[1], c[n - 1].pos[2]};
  ChainSolveProbe* probe = chain_solve_probe.load(std::memory_order_relaxed);
  if (probe != nullptr) probe->before(probe->context, c, n, kinds, target, lock, shift, threshold, b);
  int passes = 0;
  ChainMemoEntry* known =
      sk.memo != nullptr ? chain_memo_find(*sk.memo, base_id, end_id, c, n, kinds, lock, shift, threshold, b) : nullptr;
  if (known != nullptr) {
    std::copy_n(known->out, n, c);
    passes = known->passes;
    ++sk.memo->answered;
  } else {
    // Three joints are solved in closed form: cheaper than a comparison.
    const bool keep = sk.memo != nullptr && n > 3 && n <= ChainMemo::kLongest;
    // Entries are reused in a ring, the one written longest ago first. The inputs are kept before
    // the solve because chain_solve overwrites c.
    ChainMemoEntry* e = keep ? &sk.memo->entries[sk.memo->next] : nullptr;
    if (e != nullptr) {
      sk.memo->next = (sk.memo->next + 1) % ChainMemo::kEntries;
      e->n = 0;  // not an answer until it is whole
      std::copy_n(c, n, e->in);
      std::copy_n(b, n, e->basis);
      std::copy_n(kinds, n, e->kinds);
    }
    passes = chain_solve(c, n, kinds, target, lock, shift, threshold, b);
    if (e != nullptr) {
      std::copy_n(c, n, e->out);
      e->base_id = base_id;
      e->end_id = end_id;
      e->lock = lock;
      e->shift = shift;
      e->threshold = threshold;
      e->passes = passes;
      e->n = n;
    }
  }
  if (probe != nullptr) probe->after(probe->context, c, n, passes);
  for (int k = 0; k < n; ++k) sk.joints[slots[k]] = c[k];
}

// When the middle joint bends to the side that sign rules out, both bones get a half turn about
// their own length. Neither changes direction, so no joint moves, and the end keeps its world
// rotation, but the bend now reads with the other sign. The ids index the slot table directly and
// must lie in its range.
bool limb_roll_guard(RetargetSkeleton& sk, int32_t upper_id, int32_t middle_id, int32_t end_id, bool arm, double sign) {
  const int u = sk.slot_of_id[upper_id], m = sk.slot_of_id[middle_id], e = sk.slot_of_id[end_id];
  if (u < 0 || m < 0 || e < 0) return false;
  RetargetJoint& ju = sk.joints[u];
  RetargetJoint& jm = sk.joints[m];
  RetargetJoint& je = sk.joints[e];
  const double* a = jm.offset;
  const double* b = je.offset;
  const double la = len3(a), lb = len3(b);
  if (la <= 1e-8 || lb <= 1e-8) return false;
  double w[3];
  mat3_mul_vec(w, jm.local, b);
  // One component of a x w, with w the lower bone in the upper joint's frame: y for arms, x for
  // legs. For an arm with a = (30, 0, 0) and w = (0, 0, 25) it is -750, which sign = 1 rejects;
  // after the half turns it is 750.
  const double v = arm ? a[2] * w[0] - a[0] * w[2] : a[1] * w[2] - a[2] * w[1];
  if (v * sign >= -1e-12 * la * lb) return false;
  double h1[9], h2[9], t[9];
  const double an[3] = {a[0] / la, a[1] / la, a[2] / la};
  const double bn[3] = {b[0] / lb, b[1] / lb, b[2] / lb};
  mat3_from_axis_angle(h1, an, kPi);
  mat3_from_axis_angle(h2, bn, kPi);
  const double middle_world[9] = {jm.world[0], jm.world[1], jm.world[2], jm.world[3], jm.world[4],
                                  jm.world[5], jm.world[6], jm.world[7], jm.world[8]};
  mat3_mul(t, ju.world, h1);
  copy9(ju.world, t);
  const int pu = sk.parents[u];
  if (pu >= 0)
    mul_tn(ju.local, sk.joints[pu].world, ju.world);
  else
    copy9(ju.local, ju.world);
  mat3_mul(jm.world, middle_world, h2);
  mul_tn(jm.local, ju.world, jm.world);
  mul_tn(je.local, jm.world, je.world);
  return true;
}

namespace {

// Canonical ids by name.
enum : int32_t {
  kHips = 0,
  kSpine = 1,
  kChest = 2,
  kSpine2 = 3,
  kSpine3 = 4,
  kNeck = 11,
  kHead = 21,
  kShoulderL = 22,
  kUpperArmL = 24,
  kLowerArmL = 25,
  kHandL = 26,
  kShoulderR = 27,
  kUpperArmR = 29,
  kLowerArmR = 30,
  kHandR = 31,
  kUpperLegL = 32,
  kLowerLegL = 33,
  kFootL = 34,
  kToeL = 35,
  kUpperLegR = 36,
  kLowerLegR = 37,
  kFootR = 38,
  kToeR = 39,
  kToeEndL = 40,
  kToeEndR = 41,
};

// The stages also use these slots as channel numbers, for instance 9 and 13 for the lower arms and
// 17 and 21 for the feet, so reordering would mix up the weights. The last two entries, the toe
// ends, count only when the source has them.
constexpr int32_t kSourceIds[25] = {0,  1,  2,  3,  4,  11, 21, 22, 24, 25, 26, 27, 29,
                                    30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41};
constexpr int32_t kSourceParents[25] = {-1, 0,  1, 2,  3,  4,  5, 4,  7,  8,  9,  4, 11,
                                        12, 13, 0, 15, 16, 17, 0, 19, 20, 21, 18, 22};

// The part of A->Q that lies beyond |E - A|.
void excess(double out[3], const double a[3], const double q[3], const double e[3]) {
  double aq[3], ae[3];
  sub3(aq, q, a);
  sub3(ae, e, a);
  const double d = len3(aq);
  if (d == 0) {
    std::fill_n(out, 3, 0.0);
    return;
  }
  // Negative when Q is nearer than E, so the vector then points back. With |E - A| = 40, a Q at
  // distance 50 gives 10 outwards and a Q at 30 gives 10 inwards.
  const double f = (d - len3(ae)) / d;
  for (int i = 0; i < 3; ++i) out[i] = aq[i] * f;
}

void scaled(double out[3], double s, const double v[3]) {
  for (int i = 0; i < 3; ++i) out[i] = s * v[i];
}

}  // namespace

// Shifts the hips by how far the scaled source joints lie beyond the character's own, each limb
// weighted by its pull and position channels. Only the hip position changes, so body_retarget runs
// a forward pass straight after.
void hip_pull(RetargetFrame& r) {
  const double* P = r.P;
  const double* L = r.L;
  const double rv[5] = {L[6], std::max(L[10], L[9]), std::max(L[14], L[13]), std::max(L[17], L[16]),
                        std::max(L[21], L[20])};
  double m = 0, sum = 0;
  for (double x : rv) {
    m = std::max(m, x);
    sum += x;
  }
  // Keeps several pulls from adding up: five pulls of 1 give 0.2, so the limbs average, while a
  // single pull of 0.5 gives 1. With no pull at all the limb weights below are 0 anyway.
  const double N = m > 0 ? m / sum : 1.0;
  const double s = r.s;
  double acc[3], x[3], t[3];
  {
    const double up_c[3] = {0, 15 * s, 0}, up_s[3] = {0, 15, 0};
    double hc[3], hs[3];
    mat3_mul_vec(t, r.c(kHead).world, up_c);
    for (int i = 0; i < 3; ++i) hc[i] = r.c(kHead).pos[i] + t[i];
    mat3_mul_vec(t, r.sj(kHead).world, up_s);
    for (int i = 0; i < 3; ++i) hs[i] = s * (r.sj(kHead).pos[i] + t[i]);
    excess(x, r.c(kNeck).pos, hs, hc);
    for (int i = 0; i < 3; ++i) acc[i] = L[6] * P[6] * x[i];
  }
  for (int side = 0; side < 2; ++side) {
    const int32_t ua = side ? kUpperArmR : kUpperArmL, la = side ? kLowerArmR : kLowerArmL,
                  hand = side ? kHandR : kHandL, ul = side ? kUpperLegR : kUpperLegL,
                  ll = side ? kLowerLegR : kLowerLegL, foot = side ? kFootR : kFootL;
    const int e = side ? 13 : 9, h = side ? 14 : 10, k = side ? 20 : 16, f = side ? 21 : 17;
    const double* F = &r.in.calibration[side ? 39 : 36];
    double q[3], xe[3], xh[3], xf[3], xk[3];
    scaled(q, s, r.sj(la).pos);
    excess(xe, r.c(ua).pos, q, r.c(la).pos);
    scaled(q, s, r.sj(hand).pos);
    excess(xh, r.c(ua).pos, q, r.c(hand).pos);
    mat3_mul_vec(t, r.sj(foot).world, F);
    for (int i = 0; i < 3; ++i) q[i] = s * (r.sj(foot).pos[i] + t[i]);
    excess(xf, r.c(ul).pos, q, r.c(foot).pos);
    scaled(q, s, r.sj(ll).pos);
    excess(xk, r.c(ul).pos, q, r.c(ll).pos);
    const double we = L[e] * L[e] * P[e], wh = P[h] * L[h] * (1 - L[e]), wf = P[f] * L[f], wk = L[k] * L[k] * P[k];
    // The foot excess counts twice: once damped by the knee pull and once in full.
    for (int i = 0; i < 3; ++i) acc[i] += we * xe[i] + wh * xh[i] + wk * xk[i] + wf * xf[i] * (1 - L[k]) + wf * xf[i];
  }
  double xs[3] = {0, 0, 0};
  {
    const int u_slot = r.ch.parents[r.cs(kNeck)];
    double v[3], du[3];
    scaled(v, s, r.sj(kSpine3).pos);
    sub3(v, v, r.c(kSpine).pos);
    const double d = len3(v);
    if (d != 0) {
      sub3(du, r.ch.joints[u_slot].pos, r.c(kSpine).pos);
      const double f = (d - len3(du)) / d;
      for (int i = 0; i < 3; ++i) xs[i] = v[i] * f;
    }
  }
  const double ws = L[4] * L[4] * P[4];
  // A full pull on channel 4 shuts out the limbs through 1 - L[4], and a full pull on the hips
  // themselves holds them still through 1 - L[0].
  for (int i = 0; i < 3; ++i) r.c(kHips).pos[i] += (ws * xs[i] + (1 - L[4]) * N * acc[i]) * (1 - L[0]);
}

// Hangs the hips from the foot that moved less since the last result. If the left foot moved 3 and
// the right 1, the right one is chosen; a tie picks the left. Only the hips are written, by
// subtracting the leg's turned offsets from the foot, so a forward pass must follow.
void stance_anchor(RetargetFrame& r) {
  double d[3];
  sub3(d, r.c(kFootL).pos, &r.carried[0]);
  const double dl = len3(d);
  sub3(d, r.c(kFootR).pos, &r.carried[3]);
  const double dr = len3(d);
  const bool right = dl > dr;
  double p[3];
  copy3(p, r.c(right ? kFootR : kFootL).pos);
  const int32_t chain[3] = {right ? kFootR : kFootL, right ? kLowerLegR : kLowerLegL, right ? kUpperLegR : kUpperLegL};
  for (int32_t id : chain) {
    double pw[9], o[3];
    r.parent_world(pw, id);
    mat3_mul_vec(o, pw, r.c(id).offset);
    for (int i = 0; i < 3; ++i) p[i] -= o[i];
  }
  copy3(r.c(kHips).pos, p);
}

// Blends the joint's own position with the scaled source position, then solves the chain up to it.
// With m = 0.5, s = 1.2, a source height of 50 and an own height of 40 the target is 50, before
// the effector offset is added. At m = 0 that offset still applies.
void joint_reach_blend(RetargetFrame& r, int32_t base, int32_t joint, int k) {
  const double m = r.P[k];
  RetargetJoint& j = r.c(joint);
  double e[3];
  mat3_mul_vec(e, j.world, r.eff(joint));
  const double* sp = r.sj(joint).pos;
  for (int i = 0; i < 3; ++i) j.pos[i] = e[i] + m * r.s * sp[i] + (1 - m) * j.pos[i];
  chain_reach(r.ch, base, joint, r.lock, false, 0.0);
  r.forward();
}

// Turns the upper joint so that its line to the end joint points at the end's effector target,
// then applies x as a further turn in the upper joint's own axes. The end joint's position is read
// but not moved; the middle joint follows the turn, joints beyond it do not.
void limb_aim(RetargetFrame& r, int32_t u, int32_t m, int32_t e, const double x[9], bool upper_frame) {
  RetargetJoint& ju = r.c(u);
  RetargetJoint& jm = r.c(m);
  RetargetJoint& je = r.c(e);
  double t[3], o[3];
  mat3_mul_vec(o, je.world, r.eff(e));
  for (int i = 0; i < 3; ++i) t[i] = je.pos[i] + o[i];
  const double* f = upper_frame ? ju.world : je.world;
  double a[3], b[3], d[3];
  sub3(d, je.pos, ju.pos);
  mul_tvec(a, f, d);
  sub3(d, t, ju.pos);
  mul_tvec(b, f, d);
  double q[9], m9[9];
  arc_rotation(q, a, b, 1e-6);
  mat3_mul(m9, ju.local, q);
  mat3_mul(ju.local, m9, x);
  double pw[9];
  r.parent_world(pw, u);
  mat3_mul(ju.world, pw, ju.local);
  mat3_mul_vec(o, ju.world, jm.offset);
  for (int i = 0; i < 3; ++i) jm.pos[i] = o[i] + ju.pos[i];
  mat3_mul(jm.world, ju.world, jm.local);
}

// Y turns the x axis onto the horizontal direction of g's x axis.
void heading(double y[9], const double g[9]) {
  double hx = g[0], hz = g[6];
  const double n = std::hypot(hx, hz);
  if (n > 0) {
    hx /= n;
    hz /= n;
  }
  // acos loses the side, so the sign of z restores it. A turn about y by +90 degrees sends x to
  // -z, so for an x axis along +z alpha is 90 degrees and the turn is -90.
  const double alpha = std::acos(clamp1(hx));
  const double up[3] = {0, 1, 0};
  mat3_from_axis_angle(y, up, hz > 0 ? -alpha : alpha);
}

// Blends the character point c with the source point q plus its offset d. The offset turns with
// the full rotation g when matching and with the heading alone otherwise, but its height d[1] is
// used unturned in both cases. With s = 1, w = 0.5, a source height of 10, c at 6 and 1 from e,
// the result is 9.
void foot_target_point(double out[3], const double c[3], const double q[3], const double g[9], const double d[3],
                       const double e[3], double s, double w, bool match) {
  double y[9];
  heading(y, g);
  const double* turn = match ? g : y;
  const double t[3] = {turn[0] * d[0] + turn[1] * d[1] + turn[2] * d[2], d[1],
                       turn[6] * d[0] + turn[7] * d[1] + turn[8] * d[2]};
  double ye[3];
  mat3_mul_vec(ye, y, e);
  for (int i = 0; i < 3; ++i) out[i] = s * w * (q[i] + t[i]) + (1 - w) * c[i] + ye[i];
}

// Places toe end and foot at their targets and fits the toe joint between them. Without a toe end
// it does nothing, and foot_place computes the foot's target itself. It must run before
// foot_place, which solves the leg for the foot position left here.
void toe_place(RetargetFrame& r, int side) {
  const int32_t te_id = side ? kToeEndR : kToeEndL;
  const int te = r.cs(te_id);
  if (te < 0) return;
  const int32_t foot = side ? kFootR : kFootL, toe = side ? kToeR : kToeL;
  const int toe_ch = side ? 22 : 18, foot_ch = side ? 21 : 17;
  RetargetJoint& jte = r.ch.joints[te];
  RetargetJoint& jf = r.c(foot);
  RetargetJoint& jt = r.c(toe);
  const double* q = &r.in.toe_end_calibration[(r.match ? 6 : 0) + 3 * side];
  double p[3];
  foot_target_point(p, jte.pos, r.sj(te_id).pos, r.sj(foot).world, q, r.eff(te_id), r.s, r.P[toe_ch], r.match);
  copy3(jte.pos, p);
  const double* d = &r.in.calibration[(r.match ? 42 : 36) + 3 * side];
  foot_target_point(p, jf.pos, r.sj(foot).pos, r.sj(foot).world, d, r.eff(foot), r.s, r.P[foot_ch], r.match);
  copy3(jf.pos, p);
  if (r.P[toe_ch] < 1e-6) return;
  const double* a = r.ch.aim != nullptr ? &r.ch.aim[3 * te] : jte.offset;
  double v[3];
  sub3(v, jte.pos, jf.pos);
  const double t = len3(v);
  // Two bones span at most their summed length, and 0.998 keeps them slightly bent: lengths of 10
  // and 5 allow 14.97. A longer gap pulls the foot towards the toe end, which stays put.
  const double dmax = (len3(jt.offset) + len3(jte.offset)) * 0.998;
  if (t > dmax)
    for (int i = 0; i < 3; ++i) jf.pos[i] = jte.pos[i] - v[i] * dmax / t;
  double n[3];
  sub3(n, jte.pos, jt.pos);
  const double nl = len3(n), tl = len3(jte.offset);
  // Keeps the toe one bone length from the toe end, on the line through its former position. If
  // both coincide, n is zero, the toe lands on the toe end and arc_rotation gives no turn.
  for (int i = 0; i < 3; ++i) jt.pos[i] = jte.pos[i] - (nl > 0 ? n[i] / nl : n[i]) * tl;
  double u[3], qm[9], m9[9];
  mat3_mul_vec(u, jt.world, a);
  arc_rotation(qm, u, n, 1e-12);
  mat3_mul(m9, qm, jt.world);
  copy9(jt.world, m9);
  mul_tn(jt.local, jf.world, jt.world);
  mat3_slerp(m9, jt.world, r.sj(toe).world, r.R[toe_ch]);
  copy9(jt.world, m9);
  mul_tn(jt.local, jf.world, jt.world);
}

// Solves the leg for the foot target and then sets the foot's rotation. The order matters: the
// chain solve takes the foot's position as its target, and only after it is the lower leg's
// rotation final, which the foot's blend starts from.
void foot_place(RetargetFrame& r, int side, double pw, double rw) {
  const int32_t ul = side ? kUpperLegR : kUpperLegL, ll = side ? kLowerLegR : kLowerLegL, foot = side ? kFootR : kFootL;
  double x[9];
  rot_x(x, -kPi / 2);
  limb_aim(r, ul, ll, foot, x, true);
  double y[9];
  heading(y, r.sj(foot).world);
  RetargetJoint& jf = r.c(foot);
  if (r.cs(side ? kToeEndR : kToeEndL) < 0) {
    const double* d = &r.in.calibration[(r.match ? 42 : 36) + 3 * side];
    double p[3];
    foot_target_point(p, jf.pos, r.sj(foot).pos, r.sj(foot).world, d, r.eff(foot), r.s, pw, r.match);
    copy3(jf.pos, p);
  }
  // Twelve values per limb, position then rotation, in the order left hand, right hand, left foot,
  // right foot. They are stored before the solve, so they show what was asked for and not what was
  // reached.
  double* entry = &r.limb_targets[side ? 36 : 24];
  copy3(entry, jf.pos);
  copy9(entry + 3, y);
  // This chain may shift its base: a foot just out of reach moves the hips, within the limit of
  // the threshold.
  chain_reach(r.ch, kHips, foot, r.lock, true, r.in.stable_hip_threshold);
  double rf[9];
  mat3_mul(rf, r.c(ll).world, jf.local);
  mat3_slerp(jf.world, rf, r.sj(foot).world, rw);
  mul_tn(jf.local, r.c(ll).world, jf.world);
}

// Leans the trunk, aims the neck and then rotates the joint that carries the neck. The lean is up
// to 9 degrees about x for each trunk joint, scaled by pw. That carrying joint, top, depends on
// which upper spine joints the character has.
void spine_place(RetargetFrame& r, double pw, double rw) {
  double b[9], t[9];
  rot_x(b, -pw * kPi / 20);
  RetargetJoint& spine = r.c(kSpine);
  mat3_mul(t, spine.local, b);
  copy9(spine.local, t);
  const int spine_slot = r.cs(kSpine);
  const int top = r.ch.parents[r.cs(kNeck)];
  for (int j = top; j >= 0 && j != spine_slot; j = r.ch.parents[j]) {
    mat3_mul(t, r.ch.joints[j].local, b);
    copy9(r.ch.joints[j].local, t);
  }
  for (int32_t id : {kSpine, kChest, kSpine2, kSpine3}) {
    if (r.cs(id) < 0) continue;
    RetargetJoint& j = r.c(id);
    const RetargetJoint& p = r.ch.joints[r.ch.parents[r.cs(id)]];
    mat3_mul(j.world, p.world, j.local);
    double o[3];
    mat3_mul_vec(o, p.world, j.offset);
    for (int i = 0; i < 3; ++i) j.pos[i] = o[i] + p.pos[i];
  }
  RetargetJoint& neck = r.c(kNeck);
  double d[3];
  sub3(d, neck.pos, spine.pos);
  const double l = len3(d);
  // A target direction of zero length leaves the neck where it is.
  double t1[3], t2[3], v[3];
  // t1 lies towards the scaled source neck but at the character's own spine-to-neck distance l, so
  // the source gives a direction and not a length.
  scaled(v, r.s, r.sj(kNeck).pos);
  sub3(v, v, spine.pos);
  const double vl = len3(v);
  for (int i = 0; i < 3; ++i) t1[i] = vl > 0 ? spine.pos[i] + l / vl * v[i] : neck.pos[i];
  if (r.match) {
    double k[3];
    mat3_mul_vec(k, r.sj(kNeck).world, &r.in.calibration[51]);
    for (int i = 0; i < 3; ++i) k[i] += r.sj(kNeck).pos[i] - spine.pos[i];
    const double kl = len3(k);
    for (int i = 0; i < 3; ++i) t2[i] = kl > 0 ? (spine.pos[i] + l / kl * k[i]) * r.s : neck.pos[i];
  } else {
    copy3(t2, neck.pos);
  }
  double e[3];
  mat3_mul_vec(e, neck.world, &r.in.effector_offsets[3 * top]);
  for (int i = 0; i < 3; ++i) neck.pos[i] = e[i] + pw * t1[i] + (1 - pw) * t2[i];
  chain_reach(r.ch, kHips, kNeck, r.lock, false, 0.0);
  r.forward();
  RetargetJoint& u = r.ch.joints[top];
  mat3_slerp(t, u.world, r.sj(kSpine3).world, r.match ? 1.0 : rw);
  copy9(u.world, t);
  mul_tn(u.local, r.ch.joints[r.ch.parents[top]].world, u.world);
  r.forward();
}

// Turns the neck so that a point above the head, 15 source units up in the head's own frame, meets
// its blended target; the head then blends towards the source rotation. The head's position is
// stale until the next forward pass.
void head_place(RetargetFrame& r, double pw, double rw) {
  RetargetJoint& head = r.c(kHead);
  RetargetJoint& neck = r.c(kNeck);
  const double up_c[3] = {0, 15 * r.s, 0}, up_s[3] = {0, 15, 0};
  double hc[3], hs[3], o[3], target[3];
  mat3_mul_vec(o, head.world, up_c);
  for (int i = 0; i < 3; ++i) hc[i] = head.pos[i] + o[i];
  mat3_mul_vec(o, r.sj(kHead).world, up_s);
  for (int i = 0; i < 3; ++i) hs[i] = r.s * (r.sj(kHead).pos[i] + o[i]);
  for (int i = 0; i < 3; ++i) target[i] = pw * hs[i] + (1 - pw) * hc[i];
  double a[3], b[3], q[9], t[9];
  sub3(a, hc, neck.pos);
  sub3(b, target, neck.pos);
  arc_rotation(q, a, b, 1e-12);
  mat3_mul(t, q, neck.world);
  copy9(neck.world, t);
  double pw9[9];
  r.parent_world(pw9, kNeck);
  mul_tn(neck.local, pw9, neck.world);
  mat3_mul(head.world, neck.world, head.local);
  mat3_slerp(t, head.world, r.sj(kHead).world, rw);
  copy9(head.world, t);
  mul_tn(head.local, neck.world, head.world);
}

void hand_place(RetargetFrame& r, int side, double pw, double rw) {
  const int32_t sh = side ? kShoulderR : kShoulderL, ua = side ? kUpperArmR : kUpperArmL,
                la = side ? kLowerArmR : kLowerArmL, hand = side ? kHandR : kHandL;
  RetargetJoint& jh = r.c(hand);
  double t[3], o[3];
  mat3_mul_vec(o, jh.world, r.eff(hand));
  for (int i = 0; i < 3; ++i) t[i] = o[i] + r.s * pw * r.sj(hand).pos[i] + (1 - pw) * jh.pos[i];
  double* entry = &r.limb_targets[side ? 12 : 0];
  copy3(entry, t);
  copy9(entry + 3, jh.world);
  const double up[3] = {0, 1, 0};
  double x[9];
  mat3_from_axis_angle(x, up, side ? -kPi / 20 : kPi / 20);
  limb_aim(r, ua, la, hand, x, false);
  // Written after limb_aim, which needs the hand's old position to know where the arm points now.
  copy3(jh.pos, t);
  chain_reach(r.ch, sh, hand, r.lock, false, 0.0);
  double rf[9];
  mat3_mul(rf, r.c(la).world, jh.local);
  mat3_slerp(jh.world, rf, r.sj(hand).world, rw);
  mul_tn(jh.local, r.c(la).world, jh.world);
  r.forward();
}

namespace {

// Pitch kept only on the side the elbow can bend to.
void elbow_guard(double l[9], double sign) {
  // The rotation is read as yaw about z, pitch about y and roll about x. A pitch on the wrong side
  // is dropped and the other two rebuilt: with sign = 1 a pitch of +20 degrees becomes 0 and -20
  // stays.
  const double pitch = std::asin(clamp1(-l[6]));
  if (!(pitch * sign > 0)) return;
  const double yaw = std::atan2(l[3], l[0]);
  const double roll = std::atan2(l[7], l[8]);
  const double z[3] = {0, 0, 1};
  double rz[9], rx[9];
  mat3_from_axis_angle(rz, z, yaw);
  rot_x(rx, roll);
  mat3_mul(l, rz, rx);
}

void pose_record(SolverJointPose& out, const RetargetJoint& j) {
  copy3(out.position, j.pos);
  copy9(out.localRotation, j.local);
  copy9(out.worldRotation, j.world);
}

bool all_finite(const double* v, int n) { return check_finite_1e8(v, static_cast<uint32_t>(n)); }

}  // namespace

// Validates the input, then brings both skeletons to their starting pose. Some checks need the
// built skeletons, so a failure can leave r half filled, but out is only read here. Range tests
// are written as !(x > 0) so that NaN fails them too.
uint32_t retarget_prepare(RetargetFrame& r, const RetargetOutput& out) {
  const RetargetInput& in = r.in;
  const int n = static_cast<int>(in.joint_count);
  // Validation.
  if (out.solved_joints == nullptr || out.source_pose_records == nullptr || out.limb_end_targets == nullptr ||
      out.carried_feet == nullptr)
    return SOLVER_INVALID;
  if (n < 1 || n > kRetargetMaxJoints || in.joint_ids == nullptr || in.parents == nullptr) return SOLVER_INVALID;
  // Five flag bits are known: 1 match, 2 hinge lock, 4 solve stages, 8 compensation, 16 roll
  // guard.
  if (in.flags > 31) return SOLVER_INVALID;
  if ((in.flags & 8u) && in.rotation_offsets == nullptr) return SOLVER_INVALID;
  const double b = in.source_hip_height, c = in.character_hip_height;
  if (!std::isfinite(b) || !(b > 0) || !(std::fabs(b) <= 1e8)) return SOLVER_INVALID;
  if (!std::isfinite(c) || !(c > 0) || !(std::fabs(c) <= 1e8)) return SOLVER_INVALID;
  if (!check_finite_1e8(in.character_offsets, 3 * n)) return SOLVER_INVALID;
  if (!check_finite_1e8(in.source_offsets, 69)) return SOLVER_INVALID;
  if (!check_finite_1e8(in.calibration, 57)) return SOLVER_INVALID;
  if (!check_finite_1e8(in.root, 3)) return SOLVER_INVALID;
  if (!check_finite_1e8(in.rotations, 207)) return SOLVER_INVALID;
  if (!check_finite_1e8(in.channels, 99)) return SOLVER_INVALID;
  if (!check_finite_1e8(in.effector_offsets, 3 * n)) return SOLVER_INVALID;
  if (!check_finite_1e8(out.carried_feet, 6)) return SOLVER_INVALID;
  if (!std::isfinite(in.stable_hip_threshold) || !(in.stable_hip_threshold >= 0)) return SOLVER_INVALID;
  if (!std::isfinite(in.hip_level_cm) || !(std::fabs(in.hip_level_cm) <= 1e8)) return SOLVER_INVALID;
  for (int i = 0; i < 99; ++i)
    if (!(in.channels[i] >= 0 && in.channels[i] <= 100)) return SOLVER_INVALID;
  if (in.basis != nullptr) {
    for (int j = 0; j < n; ++j)
      if (!joint_basis_load(&in.basis[j].inBasis[0], r.basis[j])) return SOLVER_INVALID;
  }
  if (in.aim_offsets != nullptr) {
    if (!check_finite_1e8(in.aim_offsets, 3 * n)) return SOLVER_INVALID;
    for (int j = 0; j < n; ++j) {
      const double* a = &in.aim_offsets[3 * j];
      if (in.joint_ids[j] == kToeEndL || in.joint_ids[j] == kToeEndR) {
        if (!(len3(a) > 1e-8)) return SOLVER_INVALID;
      } else {
        for (int k = 0; k < 3; ++k)
          if (!(a[k] == in.character_offsets[3 * j + k])) return SOLVER_INVALID;
      }
    }
  }
  if (in.source_toe_ends) {
    if (!check_finite_1e8(in.source_offsets + 69, 6)) return SOLVER_INVALID;
    if (!check_finite_1e8(in.toe_end_calibration, 12)) return SOLVER_INVALID;
    if (!(len3(in.source_offsets + 69) > 1e-8) || !(len3(in.source_offsets + 72) > 1e-8)) return SOLVER_INVALID;
  }
  if (in.rotation_offsets != nullptr) {
    if (!check_finite_1e8(in.rotation_offsets, 9 * n)) return SOLVER_INVALID;
    for (int j = 0; j < n; ++j) {
      const double* m = &in.rotation_offsets[9 * j];
      if (!rotation_check(m, 1e-4)) return SOLVER_INVALID;
      double mmt[9];
      mul_nt(mmt, m, m);
      for (int k = 0; k < 9; ++k)
        if (!(std::fabs(mmt[k] - (k % 4 == 0 ? 1.0 : 0.0)) <= 1e-7)) return SOLVER_INVALID;
    }
  }

  // Setup.
  const int source_count = in.source_toe_ends ? 25 : 23;
  retarget_skeleton_build(r.src, kSourceIds, kSourceParents, in.source_offsets, b, source_count);
  retarget_skeleton_build(r.ch, in.joint_ids, in.parents, in.character_offsets, c, n);
  // The skeletons and the stage's own checks need these joints where they are used.
  for (int32_t id : {kHips,      kSpine, kChest,     kNeck,      kHead,      kShoulderL, kUpperArmL,
                     kLowerArmL, kHandL, kShoulderR, kUpperArmR, kLowerArmR, kHandR,     kUpperLegL,
                     kLowerLegL, kFootL, kToeL,      kUpperLegR, kLowerLegR, kFootR,     kToeR})
    if (r.cs(id) < 0) return SOLVER_INVALID;
  if (r.cs(kHips) != 0) return SOLVER_INVALID;
  // Must follow the build, which clears both the basis and the aim.
  if (in.basis != nullptr) r.ch.basis = r.basis;
  r.ch.aim = in.aim_offsets;
  r.ch.memo = in.chain_memo;
  for (int32_t id : {kToeEndL, kToeEndR}) {
    if (r.cs(id) < 0) continue;
    if (!in.source_toe_ends || !(len3(r.c(id).offset) > 1e-8)) return SOLVER_INVALID;
  }
  r.match = (in.flags & 1u) != 0;
  r.lock = (in.flags & 2u) != 0;
  // Source lengths are scaled by the ratio of hip heights: 90 over 120 gives 0.75. Matching keeps
  // the source's own scale.
  r.s = r.match ? 1.0 : c / b;
  for (int k = 0; k < 33; ++k) {
    const double pos = in.channels[3 * k], rot = in.channels[3 * k + 1], pull = in.channels[3 * k + 2];
    r.P[k] = pos / 100;
    r.R[k] = rot / 100;
    // Pull is capped by the position channel, so position 40 with pull 70 gives 0.4. The hips'
    // pull is exempt.
    r.L[k] = k == 0 ? pull / 100 : std::min(pull, pos) / 100;
  }
  for (int k = 0; k < 23; ++k) {
    if (!rotation_check(&in.rotations[9 * k], 1e-4)) return SOLVER_INVALID;
    copy9(r.src.joints[k].local, &in.rotations[9 * k]);
  }
  copy3(r.src.joints[0].pos, in.root);
  retarget_skeleton_forward(r.src);

  // Rotation copy, spine merge, elbow guard and leg calibration.
  for (int j = 0; j < n; ++j) {
    const int ss = r.src.slot_of_id[in.joint_ids[j]];
    if (ss >= 0) copy9(r.ch.joints[j].local, r.src.joints[ss].local);
  }
  if (r.cs(kSpine2) >= 0 && r.cs(kSpine3) < 0) {
    // With one upper spine joint less, the chest takes the product of two source turns and the
    // next joint the third, so the turn over the whole trunk is the same.
    mat3_mul(r.c(kChest).local, r.sj(kChest).local, r.sj(kSpine2).local);
    copy9(r.c(kSpine2).local, r.sj(kSpine3).local);
  }
  elbow_guard(r.c(kLowerArmL).local, 1.0);
  elbow_guard(r.c(kLowerArmR).local, -1.0);
  {
    const int32_t legs[4] = {kUpperLegL, kLowerLegL, kUpperLegR, kLowerLegR};
    for (int k = 0; k < 4; ++k) {
      double t[9];
      mat3_mul(t, r.c(legs[k]).local, &in.calibration[9 * k]);
      copy9(r.c(legs[k]).local, t);
    }
  }

  // Root translation.
  double root_t[3];
  if (!r.match) {
    scaled(root_t, r.s, in.root);
  } else {
    // w tells how far the legs are from vertical and blends from a hip offset fixed in the world
    // to one turned with the hips. Tilts of 15 degrees each give (15 + 15) / 60 = 0.5; from 60
    // degrees in total it is 1.
    double w = 0;
    double dl[3], dr[3];
    sub3(dl, r.sj(kUpperLegL).pos, r.sj(kFootL).pos);
    sub3(dr, r.sj(kUpperLegR).pos, r.sj(kFootR).pos);
    const double ll = len3(dl), lr = len3(dr);
    // Legs of no length give no tilt: the hips stay on the plain offset.
    if (ll > 0 && lr > 0) {
      const double tl = std::acos(clamp1(dl[1] / ll));
      const double tr = std::acos(clamp1(dr[1] / lr));
      w = std::min((tl + tr) * 180 / kPi / 60, 1.0);
    }
    const double v[3] = {in.calibration[54], in.calibration[55] + in.hip_level_cm, in.calibration[56]};
    double hv[3];
    mat3_mul_vec(hv, r.sj(kHips).world, v);
    for (int i = 0; i < 3; ++i) root_t[i] = w * (in.root[i] + hv[i]) + (1 - w) * (in.root[i] + v[i]);
  }
  {
    double o[3];
    mat3_mul_vec(o, r.c(kHips).local, r.eff(kHips));
    for (int i = 0; i < 3; ++i) r.c(kHips).pos[i] = o[i] + root_t[i];
  }
  r.forward();
  // The feet of the last result, read here for stance_anchor and replaced at the end of
  // body_retarget.
  std::copy_n(out.carried_feet, 6, r.carried);
  return SOLVER_OK;
}

// Runs the stages in a fixed order, hips, legs, trunk, head and arms, because later ones start
// from joints the earlier ones have placed. Without the enabling flag the copied rotations go
// straight to the offsets and results. On failure out is left as it was.
uint32_t body_retarget(const RetargetInput& in, const RetargetOutput& out) {
  RetargetFrame r(in);
  const uint32_t status = retarget_prepare(r, out);
  if (status != SOLVER_OK) return status;
  const int n = static_cast<int>(in.joint_count);
  const int source_count = in.source_toe_ends ? 25 : 23;
  const double b = in.source_hip_height, c = in.character_hip_height;
  const bool enabled = (in.flags & 4u) != 0;
  const bool compensate = (in.flags & 8u) != 0;
  const bool roll_guard = (in.flags & 16u) != 0;
  if (enabled) {
    hip_pull(r);
    r.forward();
    joint_reach_blend(r, kHips, kLowerLegL, 16);
    toe_place(r, 0);
    foot_place(r, 0, r.P[17], r.R[17]);
    joint_reach_blend(r, kHips, kLowerLegR, 20);
    toe_place(r, 1);
    foot_place(r, 1, r.P[21], r.R[21]);
    // The right leg's solve may have shifted the hips, so the left leg is placed a second time
    // from where they are now.
    toe_place(r, 0);
    foot_place(r, 0, r.P[17], r.R[17]);
    // Only a matched source with higher hips than the character's hangs the hips from a foot; the
    // forward pass after it moves the rest of the body along.
    if (r.match && b > c) stance_anchor(r);
    r.forward();
    spine_place(r, r.P[4], r.R[4]);
    head_place(r, r.P[6], r.R[6]);
    joint_reach_blend(r, kShoulderL, kLowerArmL, 9);
    hand_place(r, 0, r.P[10], r.R[10]);
    joint_reach_blend(r, kShoulderR, kLowerArmR, 13);
    hand_place(r, 1, r.P[14], r.R[14]);
    r.forward();
    if (roll_guard) {
      // The |= runs each guard, where || would stop at the first change. The arm signs differ
      // because the two elbows bend in mirrored directions.
      bool changed = false;
      changed |= limb_roll_guard(r.ch, kUpperArmL, kLowerArmL, kHandL, true, -1.0);
      changed |= limb_roll_guard(r.ch, kUpperArmR, kLowerArmR, kHandR, true, 1.0);
      changed |= limb_roll_guard(r.ch, kUpperLegL, kLowerLegL, kFootL, false, 1.0);
      changed |= limb_roll_guard(r.ch, kUpperLegR, kLowerLegR, kFootR, false, 1.0);
      if (changed) r.forward();
    }
  }

  if (in.rotation_offsets != nullptr) {
    for (int k = 0; k < n; ++k) {
      RetargetJoint& j = r.ch.joints[k];
      double t[9];
      mat3_mul(t, j.local, &in.rotation_offsets[9 * k]);
      copy9(j.local, t);
      const int p = r.ch.parents[k];
      if (p < 0)
        copy9(j.world, j.local);
      else
        mat3_mul(j.world, r.ch.joints[p].world, j.local);
      // A later slot's world rotation is still the one from before this step: its children keep it.
      if (compensate) {
        // The child's local rotation is recomputed against the turned parent, so one joint's
        // offset does not turn the joints below it; the child's own offset is added when the loop
        // reaches it.
        for (int i = k + 1; i < n; ++i)
          if (r.ch.parents[i] == k) mul_tn(r.ch.joints[i].local, j.world, r.ch.joints[i].world);
      }
    }
    r.forward();
  }

  // Results: nothing is written unless everything is in range.
  SolverJointPose solved[kRetargetMaxJoints];
  SolverJointPose source[kRetargetMaxJoints];
  for (int j = 0; j < n; ++j) {
    pose_record(solved[j], r.ch.joints[j]);
    if (!all_finite(&solved[j].position[0], 21)) return SOLVER_INTERNAL;
  }
  for (int j = 0; j < source_count; ++j) {
    pose_record(source[j], r.src.joints[j]);
    if (!all_finite(&source[j].position[0], 21)) return SOLVER_INTERNAL;
  }
  if (!all_finite(r.limb_targets, 48)) return SOLVER_INTERNAL;
  std::copy_n(solved, n, out.solved_joints);
  std::copy_n(source, source_count, out.source_pose_records);
  for (int k = 0; k < 4; ++k) {
    copy3(out.limb_end_targets[k].position, &r.limb_targets[12 * k]);
    copy9(out.limb_end_targets[k].rotation, &r.limb_targets[12 * k + 3]);
  }
  // Written only on success, so after a failed frame the next one still measures from the last
  // good feet.
  copy3(out.carried_feet, r.c(kFootL).pos);
  copy3(out.carried_feet + 3, r.c(kFootR).pos);
  return SOLVER_OK;
}

// Reads yaw, pitch and roll from rr and builds the rotation anew, which drops small drift in rr.
// The result goes through r, so e may be rr itself.
void euler_zyx_rebuild(double e[9], const double rr[9]) {
  auto R = [&rr](int r, int c) { return rr[3 * r + c]; };
  const double pitch = std::asin(clamp1(-R(2, 0)));
  double roll, yaw;
  if (pitch >= kPi / 2) {
    // At a pitch of +-90 degrees yaw and roll turn about one line and only their combination can
    // be read, so roll is set to 0 and yaw takes it all.
    roll = 0;
    yaw = std::atan2(-R(0, 1), R(0, 2));
  } else if (pitch <= -kPi / 2) {
    roll = 0;
    yaw = std::atan2(-R(0, 1), -R(0, 2));
  } else {
    roll = std::atan2(R(2, 1), R(2, 2));
    yaw = std::atan2(R(1, 0), R(0, 0));
  }
  const double cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch), cr = std::cos(roll),
               sr = std::sin(roll);
  const double r[9] = {cy * cp,
                       cy * sp * sr - sy * cr,
                       cy * sp * cr + sy * sr,
                       sy * cp,
                       sy * sp * sr + cy * cr,
                       sy * sp * cr - cy * sr,
                       -sp,
                       cp * sr,
                       cp * cr};
  std::copy_n(r, 9, e);
}

// Turns the solved joint rotations into world and local bone frames, positions and records.
// Parents must come before children, as a child reads its parent's finished frame. When it returns
// false, w may already hold part of the new frames.
bool bone_frames(const SolverConfig& config, uint32_t joint_count, const int32_t* ids, const int32_t* parents,
                 SolverOutput& w) {
  const uint32_t n = std::min<uint32_t>(joint_count, SOLVER_MAX_JOINTS);
  for (uint32_t i = 0; i < n; ++i) {
    const JointBasisRecord& basis = config.jointFrames[i];
    const JointBindRecord& bind = config.jointModel[i];
    double f[9], t[9];
    // Ids from 40 up, the toe ends among them, ignore the solved rotation and stay in their bind
    // rotation.
    const bool body = ids[i] < 40;
    if (body) {
      const double* q = w.solvedJoints[i].localRotation;
      if (!rotation_check(q, 0.01)) return false;
      double axis_t[9], r1[9], rr[9];
      mat3_transpose(axis_t, basis.axisBasis);
      rotation_in_basis(r1, q, axis_t);
      mat3_mul(t, basis.preRotation, r1);
      mat3_mul(rr, t, basis.inBasis);
      double e[9];
      euler_zyx_rebuild(e, rr);
      mat3_mul(t, bind.outBasis, e);
      mul_nt(f, t, basis.inBasis);
    } else {
      copy9(f, bind.bindRotation);
    }
    double* W = w.jointWorldFrames[i];
    double* L = w.jointLocalFrames[i];
    double* p = w.jointPositions[i];
    const int parent = parents[i];
    if (parent < 0) {
      mat3_mul(W, bind.rootWorldBasis, f);
      double rbt[9], bt[9];
      mat3_transpose(rbt, bind.rootBindBasis);
      mat3_transpose(bt, bind.bindRotation);
      mat3_mul(t, bt, rbt);
      mat3_mul(L, t, W);
      copy3(p, w.solvedJoints[i].position);
    } else {
      // joint_set_world_pose undoes this rule to get a local frame from a world frame, so the two
      // must change together.
      mat3_mul(t, w.jointWorldFrames[parent], bind.parentBindRotation);
      mat3_mul(W, t, f);
      if (body)
        mul_tn(L, bind.bindRotation, f);
      else
        mat3_identity(L);
      double o[3];
      mat3_mul_vec(o, w.jointWorldFrames[parent], bind.bindOffset);
      for (int k = 0; k < 3; ++k) p[k] = o[k] + w.jointPositions[parent][k];
    }
    SolverJointRecord& rec = w.jointRecords[i];
    for (int k = 0; k < 3; ++k) rec.position[k] = p[k] * 0.01;
    mat3_to_quat_xyzw(rec.localRotation, L);
    mat3_to_quat_xyzw(rec.worldRotation, W);
  }
  return check_finite_1e8(&w.jointPositions[0][0], 3 * n) && check_finite_1e8(&w.jointWorldFrames[0][0], 9 * n) &&
         check_finite_1e8(&w.jointLocalFrames[0][0], 9 * n) && check_finite_1e8(&w.jointRecords[0].position[0], 11 * n);
}

}  // namespace plimo::native_solver

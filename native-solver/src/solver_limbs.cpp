/*
 * Adjusts the character pose in work_output so that its limb bends, shoulders and knees follow the
 * source pose more closely. stage_human_limbs builds a request for each weighted limb, has
 * stage_human_limb_solve swing the middle joint about the root-to-end line, writes the result back
 * and then runs the arm reach on it. The bend state returned in each limb report is meant to be
 * passed in again as the incoming state, which keeps the bend steady when the source limb is
 * nearly straight. stage_knee_floor lowers knees towards the source's height and records a
 * strength for each leg; stage_knee_floor_output reads those strengths, so it must run afterwards.
 * World positions and frames are changed first, and local frames and records are derived from
 * them.
 */
#include "solver_limbs.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "solver_math.hpp"
#include "solver_pose.hpp"
#include "solver_retarget.hpp"

namespace plimo::native_solver {

namespace {

constexpr double kPi = 3.14159265358979323846;

double dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const double a[3]) { return std::sqrt(dot(a, a)); }
void cross(double out[3], const double a[3], const double b[3]) {
  const double x = a[1] * b[2] - a[2] * b[1], y = a[2] * b[0] - a[0] * b[2], z = a[0] * b[1] - a[1] * b[0];
  out[0] = x;
  out[1] = y;
  out[2] = z;
}
void sub(double out[3], const double a[3], const double b[3]) {
  for (int k = 0; k < 3; ++k) out[k] = a[k] - b[k];
}
// v - (v . d) d
void perp(double out[3], const double v[3], const double d[3]) {
  const double a = dot(v, d);
  for (int k = 0; k < 3; ++k) out[k] = v[k] - a * d[k];
}
// On failure the vector keeps its old value, so callers must test the result before they use it as
// a direction.
bool try_normalize(double v[3]) {
  const double l = norm(v);
  if (!(l >= 1e-12) || !std::isfinite(l)) return false;
  for (int k = 0; k < 3; ++k) v[k] /= l;
  return true;
}
// Angle from a to b, positive counter-clockwise about n. It expects unit a and b that are both
// perpendicular to unit n; the result lies between -pi and pi.
double signed_angle(const double a[3], const double b[3], const double n[3]) {
  double c[3];
  cross(c, a, b);
  return std::atan2(dot(c, n), std::clamp(dot(a, b), -1.0, 1.0));
}
// Applies to v the shortest turn that takes unit a to unit b. When a and b are parallel or
// opposite there is no unique axis, and v is copied unchanged.
void rotate_by_arc(double out[3], const double v[3], const double a[3], const double b[3]) {
  double k[3];
  cross(k, a, b);
  const double kl = norm(k);
  if (!(kl > 1e-12)) {
    std::copy_n(v, 3, out);
    return;
  }
  for (double& x : k) x /= kl;
  double r[9];
  mat3_from_axis_angle(r, k, std::atan2(kl, std::clamp(dot(a, b), -1.0, 1.0)));
  mat3_mul_vec(out, r, v);
}
bool rotation_matrix_valid(const double m[9]) {
  double t[9], p[9];
  mat3_transpose(t, m);
  mat3_mul(p, m, t);
  // Entries 0, 4 and 8 are the diagonal, which i % 4 == 0 picks out. The negated comparison makes
  // a NaN entry fail too.
  for (int i = 0; i < 9; ++i)
    if (!(std::fabs(p[i] - (i % 4 == 0 ? 1.0 : 0.0)) <= 1e-7)) return false;
  // A mirrored matrix also passes the orthogonality test; only the sign of the determinant tells
  // it from a rotation.
  const double det =
      m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
  return det > 0;
}
bool unit_within(const double v[3], double tol) { return std::fabs(norm(v) - 1.0) <= tol; }
void mul_tn(double out[9], const double a[9], const double b[9]) {
  double t[9];
  mat3_transpose(t, a);
  mat3_mul(out, t, b);
}
void mul_tv(double out[3], const double m[9], const double v[3]) {
  double t[9];
  mat3_transpose(t, m);
  mat3_mul_vec(out, t, v);
}

}  // namespace

// An active state must hold a unit reach and a unit bend at right angles to each other. While a
// flag is 0 its vectors need only be finite and bounded, so a zeroed state is valid.
bool limb_swivel_state_valid(const LimbSwivelState& s) {
  if (s.active > 1 || s.hinge_valid > 1 || s.reserved != 0 || s.reserved2 != 0) return false;
  if (!check_finite_bounded(s.reach, 3, 1e12) || !check_finite_bounded(s.bend, 3, 1e12) ||
      !check_finite_bounded(s.hinge_axis, 3, 1e12))
    return false;
  if (s.hinge_valid && !unit_within(s.hinge_axis, 1e-7)) return false;
  if (s.active &&
      (!unit_within(s.reach, 1e-7) || !unit_within(s.bend, 1e-7) || !(std::fabs(dot(s.reach, s.bend)) < 1e-7)))
    return false;
  return true;
}

// Returns 0 with a full report, 1 for unusable input and 2 when the result fails its own check; on
// 1 and 2 the caller's report is not written. In the report, status 0 means the source bend was
// fully used, 1 the carried bend, 2 the preferred direction, 5 the limb's current bend, 3 that no
// bend could be determined and 4 that the weight was zero.
uint32_t stage_human_limb_solve(const LimbSwivelRequest* rq, const LimbSwivelState* in, LimbSwivelReport* out) {
  if (rq == nullptr || in == nullptr || out == nullptr) return 1;
  if (rq->version != 3 || rq->size != 664 || !limb_swivel_state_valid(*in)) return 1;
  const LimbSwivelRequest& r = *rq;
  if (!(std::isfinite(r.weight) && r.weight >= 0 && r.weight <= 1)) return 1;
  if (!(std::isfinite(r.low) && std::isfinite(r.high) && r.low >= 0 && r.high <= 1 && r.low < r.high)) return 1;
  if (!check_finite_bounded(r.preferred, 3, 1e12) || !(norm(r.preferred) >= 1e-12)) return 1;
  if (!check_finite_bounded(r.source, 9, 1e12) || !check_finite_bounded(r.character, 9, 1e12) ||
      !check_finite_bounded(r.fa, 9, 1e12) || !check_finite_bounded(r.fb, 9, 1e12) ||
      !check_finite_bounded(r.frames, 27, 1e12))
    return 1;
  if (!rotation_matrix_valid(r.fa) || !rotation_matrix_valid(r.fb)) return 1;
  if (r.hinge_flag > 1 || r.reserved != 0) return 1;
  if (r.hinge_flag == 1 && (!check_finite_bounded(r.hinge_matrix, 9, 1e12) || !rotation_matrix_valid(r.hinge_matrix) ||
                            !check_finite_bounded(r.hinge_axis, 3, 1e12) || !unit_within(r.hinge_axis, 1e-7)))
    return 1;
  for (int k = 0; k < 3; ++k)
    if (!rotation_matrix_valid(&r.frames[9 * k])) return 1;

  // The report starts as a copy of the input pose and state, so the early exits below hand back an
  // unchanged limb and keep the carried state.
  LimbSwivelReport rep{};
  rep.version = 3;
  std::copy_n(r.character, 9, rep.positions);
  std::copy_n(r.frames, 27, rep.frames);
  rep.state = *in;
  if (r.weight == 0) {
    rep.status = 4;
    *out = rep;
    return 0;
  }
  const double* B0 = &r.character[0];
  const double* B1 = &r.character[3];
  const double* B2 = &r.character[6];
  double u[3], l2v[3], d[3];
  sub(u, B1, B0);
  sub(l2v, B2, B1);
  const double L1 = norm(u), L2 = norm(l2v);
  if (L1 < 1e-9 || L2 < 1e-9) return 1;
  // Lengths under a billionth of the limb count as zero from here on. An end joint sitting on the
  // root gives no line to swing about, which is status 3.
  const double tol = (L1 + L2) * 1e-9;
  sub(d, B2, B0);
  const double reach = norm(d);
  if (reach < tol) {
    rep.status = 3;
    *out = rep;
    return 0;
  }
  for (double& x : d) x /= reach;
  double p[3];
  // p is the current bend: the part of the first bone across the root-to-end line. When a is
  // within tol the limb is straight and p is not normalised, so later uses are guarded by a > tol.
  perp(p, u, d);
  const double a = norm(p);
  if (a > tol)
    for (double& x : p) x /= a;

  // The hint: the carried bend, else the preferred direction, else the current bend.
  uint32_t status = in->active ? 1 : 2;
  double h[3] = {};
  if (in->active) {
    // The state is stored relative to the body frame fb. It is brought into the current frame,
    // then turned by the same arc that takes the old reach to the new one, so a bend follows the
    // limb without adding twist of its own.
    double fb_bend[3], fb_reach[3], t[3];
    mat3_mul_vec(fb_bend, r.fb, in->bend);
    mat3_mul_vec(fb_reach, r.fb, in->reach);
    rotate_by_arc(t, fb_bend, fb_reach, d);
    perp(h, t, d);
  }
  // An inactive state leaves h at zero, which fails here as well, so both cases fall through to
  // the preferred direction.
  if (!try_normalize(h)) {
    status = 2;
    double fp[3];
    mat3_mul_vec(fp, r.fb, r.preferred);
    perp(h, fp, d);
  }
  double N[3] = {};
  bool hint = false;
  if (try_normalize(h)) {
    std::copy_n(h, 3, N);
    hint = true;
  } else {
    // The preferred direction lies along the limb and has no sideways part. A straight limb then
    // has no hint at all, and only a confident source bend can help it.
    status = 5;
    if (a > tol) {
      std::copy_n(p, 3, N);
      hint = true;
    }
  }

  // The source bend and how far it is trusted.
  const double* A0 = &r.source[0];
  const double* A1 = &r.source[3];
  const double* A2 = &r.source[6];
  double sA[3], sB[3], sx[3], dA[3];
  sub(sA, A1, A0);
  sub(sB, A2, A1);
  const double la = norm(sA), lb = norm(sB);
  if (la * lb < 1e-18) return 1;
  cross(sx, sA, sB);
  // This is the sine of the angle between the source bones: 0 for a straight limb, 0.5 at a 30
  // degree bend and 1 at a right angle. It falls again when the limb folds further.
  const double t_raw = std::clamp(norm(sx) / (la * lb), 0.0, 1.0);
  rep.confidence = t_raw;
  sub(dA, A2, A0);
  double t = 0;
  double qp[3] = {};
  if (try_normalize(dA)) {
    double q[3];
    perp(q, sA, dA);
    const bool qok = try_normalize(q);
    bool hinge_taken = false;
    // With a hinge, the bend direction is taken perpendicular to both the source reach and the
    // hinge axis, so it stays defined even where the source limb is straight. An axis learned
    // earlier takes precedence over the one in the request.
    if (r.hinge_flag == 1) {
      const double* U = in->hinge_valid ? in->hinge_axis : r.hinge_axis;
      double mu[3], c[3];
      mat3_mul_vec(mu, r.hinge_matrix, U);
      cross(c, dA, mu);
      if (try_normalize(c)) {
        // Since high is above low, hi2 is too, and the division cannot be by zero. With low 0.1,
        // high 0.3 and t_raw 0.3, hi2 is 0.5 and J is 0.2/0.4 = 0.5, so the result lies between
        // the hinge direction and the observed bend. J is 0 if the source shows no bend of its
        // own.
        const double hi2 = std::max(r.high, 0.5);
        const double J = qok ? std::clamp((t_raw - r.low) / (hi2 - r.low), 0.0, 1.0) : 0.0;
        const double s1 = smoothstep01(J);
        if (s1 > 0) {
          double z[9], c2[3];
          mat3_from_axis_angle(z, dA, s1 * signed_angle(c, q, dA));
          mat3_mul_vec(c2, z, c);
          std::copy_n(c2, 3, c);
        }
        // The axis is learned when none is stored yet, or when the bend is clear enough that c
        // already matches the observed one. Crossing c with the reach recovers the axis, and the
        // transposed hinge matrix stores it in that matrix's own frame, so it can be reused as the
        // limb turns.
        if (!in->hinge_valid || t_raw >= hi2) {
          double cd[3], ax[3];
          cross(cd, c, dA);
          mul_tv(ax, r.hinge_matrix, cd);
          if (try_normalize(ax)) {
            rep.state.hinge_valid = 1;
            std::copy_n(ax, 3, rep.state.hinge_axis);
          }
        }
        std::copy_n(c, 3, q);
        hinge_taken = true;
      }
    }
    if (qok || hinge_taken) {
      double fat[3], mapped[3];
      // The bend is carried from the source body frame to the character's by way of body
      // coordinates, then cleared of any part along the character's own reach. If nothing is left,
      // the source is given no trust.
      mul_tv(fat, r.fa, q);
      mat3_mul_vec(mapped, r.fb, fat);
      perp(qp, mapped, d);
      if (!try_normalize(qp))
        t = 0;
      else
        t = hinge_taken ? 1.0 : t_raw;
    }
    // With a hinge the report keeps the raw sine, although t itself is set to 1 for a usable hinge
    // bend.
    if (r.hinge_flag == 0) rep.confidence = t;
  }

  // The target bend.
  if (!hint) {
    // Without a hint there is nothing to blend with, so the source bend must be fully trusted or
    // the limb is left alone.
    if (t < r.high) {
      rep.status = 3;
      *out = rep;
      return 0;
    }
    status = 0;
    std::copy_n(qp, 3, N);
  }
  // Trust is remapped so that low keeps the hint and high gives the source bend. With low 0.1,
  // high 0.3 and t 0.2 the ratio is 0.5. Turning N about d, rather than mixing the two vectors,
  // keeps T unit length and avoids a collapse when they are opposite.
  const double s2 = smoothstep01((t - r.low) / (r.high - r.low));
  double T[3];
  if (s2 > 0) {
    double z[9];
    mat3_from_axis_angle(z, d, s2 * signed_angle(N, qp, d));
    mat3_mul_vec(T, z, N);
  } else {
    std::copy_n(N, 3, T);
  }
  if (s2 == 1) status = 0;
  rep.status = status;

  double final_bend[3];
  if (a > tol) {
    // The weight scales the turn angle: at 0.5, a bend that is 80 degrees off is moved by 40. Root
    // and end both lie on the axis d, so only the middle joint moves, bone lengths hold, and just
    // the first two frames are turned.
    const double applied = r.weight * signed_angle(p, T, d);
    rep.angle = applied;
    double z[9], rel[3], m1[3], f[9];
    mat3_from_axis_angle(z, d, applied);
    sub(rel, B1, B0);
    mat3_mul_vec(m1, z, rel);
    for (int k = 0; k < 3; ++k) rep.positions[3 + k] = m1[k] + B0[k];
    for (int j = 0; j < 2; ++j) {
      mat3_mul(f, z, &r.frames[9 * j]);
      std::copy_n(f, 9, &rep.frames[9 * j]);
    }
    mat3_mul_vec(final_bend, z, p);
  } else {
    // Turning a straight limb about its own line moves no joint, so the pose stays and only the
    // state takes the chosen bend.
    std::copy_n(T, 3, final_bend);
  }
  LimbSwivelState& st = rep.state;
  st.active = 1;
  double fr[3], fbend[3], pb[3];
  // The state goes back into body coordinates, which lets it survive a turn of the whole body. The
  // bend is made perpendicular to the stored reach again, because limb_swivel_state_valid demands
  // that below and on the next call.
  mul_tv(fr, r.fb, d);
  if (try_normalize(fr)) std::copy_n(fr, 3, st.reach);
  mul_tv(fbend, r.fb, final_bend);
  perp(pb, fbend, st.reach);
  try_normalize(pb);
  std::copy_n(pb, 3, st.bend);
  if (!check_finite_bounded(rep.positions, 9, 1e12) || !check_finite_bounded(rep.frames, 27, 1e12) ||
      !limb_swivel_state_valid(st))
    return 2;
  *out = rep;
  return 0;
}

// Builds a rotation whose columns are x from L to R, y the part of H to N across x, and z their
// cross product. It returns false, with out untouched, when points coincide or the two directions
// are parallel.
bool body_frame_from_points(double out[9], const double H[3], const double N[3], const double L[3], const double R[3]) {
  double x[3], y[3], z[3];
  sub(x, R, L);
  const double lx = norm(x);
  if (!(lx >= 1e-8)) return false;
  for (double& v : x) v /= lx;
  double up[3];
  sub(up, N, H);
  if (!(norm(up) >= 1e-8)) return false;
  perp(y, up, x);
  const double ly = norm(y);
  if (!(ly >= 1e-8)) return false;
  for (double& v : y) v /= ly;
  cross(z, x, y);
  for (int i = 0; i < 3; ++i) {
    out[3 * i + 0] = x[i];
    out[3 * i + 1] = y[i];
    out[3 * i + 2] = z[i];
  }
  return true;
}

bool knee_hinge_fix(const LimbHingeRecord& g, double p0[3], double p1[3], double p2[3], const double m[9]) {
  if (!g.valid) return false;
  double at[9], mat[9], n[3], u1[3], u2[3], c[3], a[3];
  // The product m times the transposed frame_a carries the recorded axis from the pose it was
  // recorded in to the current one.
  mat3_transpose(at, g.frame_a);
  mat3_mul(mat, m, at);
  mat3_mul_vec(n, mat, g.axis);
  sub(u1, p1, p0);
  sub(u2, p2, p1);
  cross(c, u1, u2);
  // The cross product of the two bones is the normal of the bend. If it agrees with the hinge
  // axis, or the leg is straight, the knee is left as it is.
  if (dot(n, c) >= 0) return false;
  sub(a, p2, p0);
  const double al = norm(a);
  if (!(al >= 1e-10)) return false;
  for (double& v : a) v /= al;
  double pp[3];
  perp(pp, u1, a);
  // Subtracting the sideways offset twice mirrors the middle point across the line from p0 to p2,
  // which keeps both bone lengths. With p0 (0,0,0), p2 (0,-2,0) and p1 (0,-1,-0.1), p1 becomes
  // (0,-1,0.1).
  for (int k = 0; k < 3; ++k) p1[k] -= 2 * pp[k];
  return true;
}

// Shortest rotation from a to b, which need not be unit length. Vectors that are too short,
// parallel or exactly opposite give the identity, since none of these yields an axis.
void rotation_between(double out[9], const double a_in[3], const double b_in[3]) {
  double a[3], b[3];
  std::copy_n(a_in, 3, a);
  std::copy_n(b_in, 3, b);
  const double la = norm(a), lb = norm(b);
  if (!(la >= 1e-10) || !(lb >= 1e-10)) {
    mat3_identity(out);
    return;
  }
  for (int k = 0; k < 3; ++k) {
    a[k] /= la;
    b[k] /= lb;
  }
  double k[3];
  cross(k, a, b);
  const double kl = norm(k);
  if (kl < 1e-12) {
    mat3_identity(out);
    return;
  }
  for (double& v : k) v /= kl;
  mat3_from_axis_angle(out, k, std::atan2(kl, std::clamp(dot(a, b), -1.0, 1.0)));
}

double arm_reach_cost(double D, double c1, double L1, double L2, double alpha, double phi_s, double w, double theta) {
  // By the law of cosines, the first terms are the squared distance from the turned P1 to P3, and
  // phi is the elbow bend that spans it, 0 being straight. With L1 = L2 = 1 and a squared distance
  // of 2, phi is acos(0), or 90 degrees. The cost weighs the mismatch with the source bend against
  // the size of the turn.
  const double phi = std::acos(std::clamp(
      (D * D + c1 * c1 - 2 * D * c1 * std::cos(alpha - theta) - L1 * L1 - L2 * L2) / (2 * L1 * L2), -1.0, 1.0));
  return w * (phi - phi_s) * (phi - phi_s) + theta * theta;
}

// Swings P1 about P0 towards P3 so that the elbow can bend more like the source's, while P3 stays
// fixed. Returns the angle used; 0 means that no point or frame was changed.
double arm_reach_solve(double P0[3], double P1[3], double P2[3], const double P3[3], double G0[9], double G1[9],
                       double G2[9], const double S0[3], const double S1[3], const double S2[3], double w, double m) {
  if (!(w > 0) || !(m > 0)) return 0;
  double c[3], up[3], fo[3], r[3], sh[3], sU[3], sF[3];
  sub(c, P1, P0);
  sub(up, P2, P1);
  sub(fo, P3, P2);
  sub(r, P3, P1);
  sub(sh, P3, P0);
  const double c1 = norm(c), L1 = norm(up), L2 = norm(fo), o = norm(r), D = norm(sh);
  sub(sU, S1, S0);
  sub(sF, S2, S1);
  const bool su_ok = vec3_normalize_or_fail(sU), sf_ok = vec3_normalize_or_fail(sF);
  if (std::min({c1, L1, L2, o, D}) < 1e-8 || !su_ok || !sf_ok) return 0;
  if (o > L1 + L2 + 1e-7 || o < std::fabs(L1 - L2) - 1e-7) return 0;
  double e[3] = {r[0] / o, r[1] / o, r[2] / o}, b[3];
  perp(b, up, e);
  if (!vec3_normalize_or_fail(b)) return 0;
  const double uh[3] = {sh[0] / D, sh[1] / D, sh[2] / D};
  const double phi_s = std::acos(std::clamp(dot(sU, sF), -1.0, 1.0));
  const double phi_c = std::acos(std::clamp((o * o - L1 * L1 - L2 * L2) / (2 * L1 * L2), -1.0, 1.0));
  // Moving P1 towards P3 can only add bend, so there is nothing to gain when the elbow is already
  // bent as much as the source's.
  if (phi_c >= phi_s) return 0;
  const double alpha = std::acos(std::clamp(dot(c, uh) / c1, -1.0, 1.0));
  double n[3];
  const double k = dot(uh, c) / (c1 * c1);
  for (int i = 0; i < 3; ++i) n[i] = uh[i] - k * c[i];
  if (!vec3_normalize_or_fail(n)) return 0;
  // beta is the angle at which P1 would come within |L1 - L2| of P3, closer than the two bones can
  // fold. Stopping at alpha - beta keeps the elbow solvable, and m caps the turn as well.
  const double beta = std::acos(std::clamp((D * D + c1 * c1 - (L1 - L2) * (L1 - L2)) / (2 * D * c1), -1.0, 1.0));
  const double theta_max = std::min(alpha - beta, m);
  if (!(theta_max > 1e-10)) return 0;
  const auto cost = [&](double th) { return arm_reach_cost(D, c1, L1, L2, alpha, phi_s, w, th); };
  // Golden-section search: the probes sit at 0.382 and 0.618 of the interval, and each step keeps
  // 0.618 of it. After 32 steps about 2e-7 of the starting range is left.
  const double g1 = (3 - std::sqrt(5.0)) / 2, g2 = (std::sqrt(5.0) - 1) / 2;
  double lo = 0, hi = theta_max;
  for (int i = 0; i < 32; ++i) {
    const double x1 = lo + g1 * (hi - lo), x2 = lo + g2 * (hi - lo);
    if (cost(x1) < cost(x2))
      hi = x2;
    else
      lo = x1;
  }
  const double theta = (lo + hi) / 2;
  // The search returns some angle in any case, so the turn is taken only if it beats leaving the
  // shoulder alone.
  if (theta < 1e-8 || cost(theta) >= cost(0)) return 0;
  double p1n[3], rn[3];
  for (int i = 0; i < 3; ++i) p1n[i] = P0[i] + c[i] * std::cos(theta) + n[i] * c1 * std::sin(theta);
  sub(rn, P3, p1n);
  const double on = norm(rn);
  // A new root on the hand leaves no reach line to bend about.
  if (!(on >= 1e-8)) return 0;
  const double en[3] = {rn[0] / on, rn[1] / on, rn[2] / on};
  // Places the elbow by its distance along the new reach and its height off it. For L1 = L2 = 1
  // and on = 1.5, along is 2.25/3 = 0.75 and height is sqrt(1 - 0.5625) = 0.661. The old bend
  // direction is turned with the reach, so the elbow stays on its side.
  const double along = (on * on + L1 * L1 - L2 * L2) / (2 * on);
  const double height = std::sqrt(std::max(L1 * L1 - along * along, 0.0));
  double rb[9], bn[3], p2n[3];
  rotation_between(rb, e, en);
  mat3_mul_vec(bn, rb, b);
  for (int i = 0; i < 3; ++i) p2n[i] = p1n[i] + en[i] * along + bn[i] * height;
  double v0[3], v1[3], rot[9], t[9];
  // Each frame gets the shortest turn from its old bone to its new one. P1 and P2 still hold the
  // old positions here and must not be overwritten until all three turns are computed.
  sub(v0, P1, P0);
  sub(v1, p1n, P0);
  rotation_between(rot, v0, v1);
  mat3_mul(t, rot, G0);
  std::copy_n(t, 9, G0);
  sub(v0, P2, P1);
  sub(v1, p2n, p1n);
  rotation_between(rot, v0, v1);
  mat3_mul(t, rot, G1);
  std::copy_n(t, 9, G1);
  sub(v0, P3, P2);
  sub(v1, P3, p2n);
  rotation_between(rot, v0, v1);
  mat3_mul(t, rot, G2);
  std::copy_n(t, 9, G2);
  std::copy_n(p1n, 3, P1);
  std::copy_n(p2n, 3, P2);
  return theta;
}

namespace {

// Kind 0 and no pull toward the rest pose: the arm reach may move the joint.
bool limit_allows_move(const JointLimit& l) {
  if (l.kind != 0) return false;
  for (double v : l.stiffness)
    if (v > 0) return false;
  return !(l.restWeight > 0);
}

}  // namespace

void human_arm_reach(NativeSolver& s) {
  const HumanParams& hp = s.stored_params;
  if (!(hp.armReachWeight > 0)) return;
  const bool limited = s.model_stored() && s.stored_model.model.fullBodyMode != 0;
  SolverOutput& w = s.work_output;
  for (int arm = 0; arm < 2; ++arm) {
    const int sj = layout_index_of(s, arm == 0 ? 22 : 27);
    const int uj = layout_index_of(s, arm == 0 ? 24 : 29);
    const int lj = layout_index_of(s, arm == 0 ? 25 : 30);
    const int hj = layout_index_of(s, arm == 0 ? 26 : 31);
    if (sj < 0 || uj < 0 || lj < 0 || hj < 0) continue;
    // The solve treats the four joints as directly linked bones, so an arm with an extra joint
    // between them is skipped.
    if (s.joint_parents[uj] != sj || s.joint_parents[lj] != uj || s.joint_parents[hj] != lj) continue;
    if (limited) {
      const JointLimit* lim = s.stored_model.model.limits;
      if (!limit_allows_move(lim[sj]) || !limit_allows_move(lim[uj]) || !limit_allows_move(lim[lj])) continue;
    }
    double P[4][3], G[4][9];
    const int js[4] = {sj, uj, lj, hj};
    for (int i = 0; i < 4; ++i) {
      std::copy_n(w.jointPositions[js[i]], 3, P[i]);
      std::copy_n(w.jointWorldFrames[js[i]], 9, G[i]);
    }
    const int base = arm == 0 ? 8 : 12;
    const double theta = arm_reach_solve(P[0], P[1], P[2], P[3], G[0], G[1], G[2], w.sourcePoseRecords[base].position,
                                         w.sourcePoseRecords[base + 1].position, w.sourcePoseRecords[base + 2].position,
                                         hp.armReachWeight, hp.maxShoulder);
    if (theta == 0) continue;
    // Poses are written from parent to child, ending with the hand, whose world pose is the one
    // read at the start.
    for (int i = 0; i < 4; ++i) joint_set_world_pose(s, js[i], G[i], P[i]);
  }
}

namespace {

// Rows 0 and 1 are the arms, 2 and 3 the legs, each listing root, middle and end slots. kLimbRefs
// gives the pair of slots that sets the sideways axis of the body frame for that limb.
constexpr int kLimbChain[4][3] = {{8, 9, 10}, {12, 13, 14}, {15, 16, 17}, {19, 20, 21}};
constexpr int kLimbRefs[4][2] = {{7, 11}, {7, 11}, {15, 19}, {15, 19}};

int slot_joint(const NativeSolver& s, int slot) { return layout_index_of(s, kSolverJointSlots[slot].id); }

}  // namespace

uint32_t stage_human_limbs(NativeSolver& s, const LimbSwivelState incoming[4]) {
  HumanLimbReport& rep = s.human_report;
  rep = HumanLimbReport{};
  rep.version = 3;
  rep.limb_count = 4;
  rep.params_id = s.stored_params.paramsId;
  // Filled in before any early exit, so a limb that is skipped reports status 4 and passes its
  // incoming state on unchanged.
  for (int k = 0; k < 4; ++k) {
    rep.limbs[k].version = 3;
    rep.limbs[k].status = 4;
    rep.limbs[k].state = incoming[k];
  }
  const HumanParams& hp = s.stored_params;
  if (hp.armReachWeight == 0 && hp.limbWeights[0] == 0 && hp.limbWeights[1] == 0 && hp.limbWeights[2] == 0 &&
      hp.limbWeights[3] == 0)
    return 0;
  SolverOutput& w = s.work_output;
  const SolverJointPose* src = w.sourcePoseRecords;
  for (int k = 0; k < 4; ++k) {
    if (hp.limbWeights[k] == 0) continue;
    const int r = slot_joint(s, kLimbChain[k][0]);
    const int m = slot_joint(s, kLimbChain[k][1]);
    const int e = slot_joint(s, kLimbChain[k][2]);
    if (r < 0 || m < 0 || e < 0 || s.joint_parents[m] != r || s.joint_parents[e] != m) return 1;
    const int left = slot_joint(s, kLimbRefs[k][0]);
    const int right = slot_joint(s, kLimbRefs[k][1]);
    const int neck = layout_index_of(s, 11);
    if (left < 0 || right < 0 || neck < 0) return 1;
    LimbSwivelRequest rq;
    // The same construction is used on the source points and on the character's joints, which
    // makes the two body frames comparable. The character's is rebuilt for each limb from the
    // current pose.
    if (!body_frame_from_points(rq.fa, src[0].position, src[5].position, src[kLimbRefs[k][0]].position,
                                src[kLimbRefs[k][1]].position) ||
        !body_frame_from_points(rq.fb, w.jointPositions[0], w.jointPositions[neck], w.jointPositions[left],
                                w.jointPositions[right]))
      return 2;
    rq.weight = hp.limbWeights[k];
    rq.low = hp.confidenceLow;
    rq.high = hp.confidenceHigh;
    std::copy_n(hp.limbDirections[k], 3, rq.preferred);
    const int js[3] = {r, m, e};
    for (int i = 0; i < 3; ++i) {
      std::copy_n(src[kLimbChain[k][i]].position, 3, &rq.source[3 * i]);
      std::copy_n(w.jointPositions[js[i]], 3, &rq.character[3 * i]);
      std::copy_n(w.jointWorldFrames[js[i]], 9, &rq.frames[9 * i]);
    }
    const double* upper_world = src[kLimbChain[k][0]].worldRotation;
    // Arms use hinge records 4 and 5 to find the bend. For legs, records 2 and 3 flip a source
    // knee that bends against its hinge, and records 0 and 1 serve the twist step after the solve.
    if (k < 2 && s.hinge_records[4 + k].valid) {
      rq.hinge_flag = 1;
      std::copy_n(upper_world, 9, rq.hinge_matrix);
      std::copy_n(s.hinge_records[4 + k].axis, 3, rq.hinge_axis);
    }
    if (k >= 2) {
      double p[9];
      std::copy_n(rq.source, 9, p);
      // Works on a copy, so the source records stay as they were. Only the middle point can
      // change, so it alone is copied back.
      if (knee_hinge_fix(s.hinge_records[k], &p[0], &p[3], &p[6], upper_world)) std::copy_n(&p[3], 3, &rq.source[3]);
    }
    LimbSwivelReport& lr = rep.limbs[k];
    const uint32_t status = stage_human_limb_solve(&rq, &incoming[k], &lr);
    // Limbs are written to the pose as they are solved, so a non-zero return can leave earlier
    // limbs already moved.
    if (status != 0) return status;
    if (k >= 2)
      leg_hinge_twist_fix(s.hinge_records[k - 2], &lr.positions[0], &lr.positions[3], &lr.positions[6], &lr.frames[0],
                          &lr.frames[9], rq.weight);
    for (int i = 0; i < 3; ++i) joint_set_world_pose(s, js[i], &lr.frames[9 * i], &lr.positions[3 * i]);
  }
  // Runs after the limbs because it reads the arm positions and frames they have just written.
  human_arm_reach(s);
  // Each joint record is read as 11 doubles: three for position and four for each of the two
  // rotations.
  if (!check_finite_1e8(&w.jointRecords[0].position[0], s.joint_count * 11)) return 2;
  return 0;
}

// 0 is a straight leg and larger values are tighter folds. Points (0,2,0), (0,1,0), (1,1,0) give
// 90. Both bones need a non-zero length.
double knee_bend_angle_deg(const double p0[3], const double p1[3], const double p2[3]) {
  double a[3], b[3];
  sub(a, p2, p1);
  sub(b, p1, p0);
  return std::acos(std::clamp(dot(a, b) / (norm(a) * norm(b)), -1.0, 1.0)) * 180.0 / kPi;
}

namespace {

constexpr int kLegSlots[2][4] = {{15, 16, 17, 18}, {19, 20, 21, 22}};

// Every joint's local frame from its world frame and its parent's, and every record, from index
// `from` on (or the subtree of `root` when given).
void rebuild_local(NativeSolver& s, int j) {
  SolverOutput& w = s.work_output;
  const int p = s.joint_parents[j];
  if (p >= 0) {
    const JointBindRecord& b = s.config.jointModel[j];
    double t[9], u[9];
    // Solves world = parent world * parentBindRotation * bindRotation * local for the local frame
    // by applying the transposes from the left in turn. The parent's world frame must be final
    // before this is called. A joint without a parent keeps its local frame.
    mul_tn(t, w.jointWorldFrames[p], w.jointWorldFrames[j]);
    mul_tn(u, b.parentBindRotation, t);
    mul_tn(w.jointLocalFrames[j], b.bindRotation, u);
  }
  SolverJointRecord& rec = w.jointRecords[j];
  for (int k = 0; k < 3; ++k) rec.position[k] = w.jointPositions[j][k] * 0.01;
  mat3_to_quat_xyzw(rec.localRotation, w.jointLocalFrames[j]);
  mat3_to_quat_xyzw(rec.worldRotation, w.jointWorldFrames[j]);
}

// Working values for one leg. stage_knee_floor fills in the current joints, lengths and wanted
// turn, and knee_floor_place writes the applied rotation R, the new knee K and the unit shin
// direction D.
struct KneePlace {
  double cU[3], cL[3], cF[3];
  double c[3];  // current thigh direction
  double axis[3];
  double angle;
  bool turn;
  double Lt, Lc;
  double y_target;
  double v[3], hv;
  double R[9];
  double K[3];
  double D[3];
};

bool knee_floor_place(KneePlace& k, double s) {
  if (k.turn)
    mat3_from_axis_angle(k.R, k.axis, s * k.angle);
  else
    mat3_identity(k.R);
  double rc[3];
  mat3_mul_vec(rc, k.R, k.c);
  for (int i = 0; i < 3; ++i) k.K[i] = k.cU[i] + rc[i] * k.Lt;
  // The shin must end at height y_target, so its vertical part is fixed first and its level part
  // takes what length remains. For Lc = 40, knee height 34 and target 10, A is -24, the level part
  // is 32, and D has -0.6 vertically and 0.8 across.
  const double A = std::clamp(k.y_target - k.K[1], -k.Lc, k.Lc);
  double B = k.cF[0] - k.K[0], C = k.cF[2] - k.K[2];
  double E = std::sqrt(B * B + C * C);
  if (k.hv > 1e-6) {
    // The level heading is blended from the current shin to the source's by s. Opposite headings
    // can cancel out, and then the current one is kept.
    double J = s * k.v[0] / k.hv, Q = s * k.v[2] / k.hv;
    if (E > 1e-6) {
      J += (1 - s) * B / E;
      Q += (1 - s) * C / E;
    }
    const double jq = std::hypot(J, Q);
    if (jq > 0.001) {
      B = J;
      C = Q;
      E = jq;
    }
  }
  if (E < 1e-6) return false;
  const double kk = std::sqrt(std::max(0.0, k.Lc * k.Lc - A * A)) / (k.Lc * E);
  k.D[0] = B * kk;
  k.D[1] = A / k.Lc;
  k.D[2] = C * kk;
  return true;
}

}  // namespace

void stage_knee_floor(NativeSolver& s, const double ctl[4]) {
  // Cleared before any exit, because stage_knee_floor_output takes a non-zero strength to mean
  // that the leg was placed in this pass.
  s.knee_floor_strength[0] = s.knee_floor_strength[1] = 0;
  const double weight = ctl[0], low = ctl[1], high = ctl[2], offset = ctl[3];
  if (!(weight > 0) || (s.stored_frame.frameFlags & 4u) == 0) return;
  SolverOutput& w = s.work_output;
  const SolverJointPose* src = w.sourcePoseRecords;
  for (int leg = 0; leg < 2; ++leg) {
    const int U = slot_joint(s, kLegSlots[leg][0]);
    const int L = slot_joint(s, kLegSlots[leg][1]);
    const int F = slot_joint(s, kLegSlots[leg][2]);
    const int Toe = slot_joint(s, kLegSlots[leg][3]);
    if (U < 0 || L < 0 || F < 0) continue;
    const double* sU = src[kLegSlots[leg][0]].position;
    const double* sL = src[kLegSlots[leg][1]].position;
    const double* sF = src[kLegSlots[leg][2]].position;
    KneePlace k{};
    std::copy_n(w.jointPositions[U], 3, k.cU);
    std::copy_n(w.jointPositions[L], 3, k.cL);
    std::copy_n(w.jointPositions[F], 3, k.cF);
    double t3[3];
    sub(t3, sF, sL);
    const double Ls = norm(t3);
    sub(t3, k.cL, k.cU);
    k.Lt = norm(t3);
    sub(t3, k.cF, k.cL);
    k.Lc = norm(t3);
    if (Ls < 1e-6 || k.Lt < 1e-6 || k.Lc < 1e-6) continue;
    // Fades the effect out as the source knee rises, measured in source shin lengths; high must be
    // above low. With low 0.2, high 0.6 and a knee at 0.4, t is 0.5 and st is half the weight.
    const double t = std::clamp((sL[1] / Ls - low) / (high - low), 0.0, 1.0);
    const double st = weight * (1 - t * t * (3 - 2 * t));
    if (!(st > 0)) continue;
    const double h = std::hypot(sL[0] - sU[0], sL[2] - sU[2]);
    if (h < 1e-6) continue;
    // The thigh is aimed so that the knee reaches the source knee's height plus offset, along the
    // source's level heading. Clamping to the thigh length points it straight up or down when that
    // height is out of reach.
    const double hc = std::clamp(sL[1] + offset - k.cU[1], -k.Lt, k.Lt);
    const double f = std::sqrt(std::max(0.0, k.Lt * k.Lt - hc * hc)) / h;
    const double d[3] = {f * (sL[0] - sU[0]) / k.Lt, hc / k.Lt, f * (sL[2] - sU[2]) / k.Lt};
    for (int i = 0; i < 3; ++i) k.c[i] = (k.cL[i] - k.cU[i]) / k.Lt;
    double ax[3];
    cross(ax, k.c, d);
    const double g = norm(ax);
    k.turn = g >= 1e-12;
    k.angle = k.turn ? std::atan2(g, dot(k.c, d)) : 0.0;
    if (k.turn)
      for (int i = 0; i < 3; ++i) k.axis[i] = ax[i] / g;
    k.y_target = k.cF[1];
    // Shifts the foot joint's height by the toe's difference from the source toe, scaled by st, so
    // a toe that sits too high brings the foot down.
    if (Toe >= 0) k.y_target = k.cF[1] - (w.jointPositions[Toe][1] - src[kLegSlots[leg][3]].position[1]) * st;
    k.v[0] = sF[0] - sL[0];
    k.v[2] = sF[2] - sL[2];
    k.hv = std::hypot(k.v[0], k.v[2]);
    if (!knee_floor_place(k, st)) continue;
    double dF[3];
    for (int i = 0; i < 3; ++i) dF[i] = k.K[i] + k.D[i] * k.Lc - k.cF[i];
    double c1[3], WU[9], WL[9], s1[3], shin[3];
    mat3_mul_vec(c1, k.R, k.c);
    mat3_mul(WU, k.R, w.jointWorldFrames[U]);
    mat3_mul(WL, k.R, w.jointWorldFrames[L]);
    for (int i = 0; i < 3; ++i) shin[i] = (k.cF[i] - k.cL[i]) / k.Lc;
    mat3_mul_vec(s1, k.R, shin);
    // The thigh is rolled about its own direction until the plane of the old bend matches the new
    // one, and the shin goes with it. What is left is then a bend within that plane. A nearly
    // straight leg has no clear plane, so the roll is skipped.
    double av[3], bv[3];
    cross(av, c1, s1);
    cross(bv, c1, k.D);
    const double la = norm(av), lb = norm(bv);
    if (la > 0.001 && lb > 0.001) {
      for (int i = 0; i < 3; ++i) {
        av[i] /= la;
        bv[i] /= lb;
      }
      double ab[3], Q[9], t9[9], tv[3];
      cross(ab, av, bv);
      mat3_from_axis_angle(Q, c1, std::atan2(dot(ab, c1), dot(av, bv)));
      mat3_mul(t9, Q, WU);
      std::copy_n(t9, 9, WU);
      mat3_mul(t9, Q, WL);
      std::copy_n(t9, 9, WL);
      mat3_mul_vec(tv, Q, s1);
      std::copy_n(tv, 3, s1);
    }
    double bend[9], WL2[9];
    rotation_onto(bend, s1, k.D);
    mat3_mul(WL2, bend, WL);
    std::copy_n(WU, 9, w.jointWorldFrames[U]);
    std::copy_n(WL2, 9, w.jointWorldFrames[L]);
    std::copy_n(k.K, 3, w.jointPositions[L]);
    // The foot's subtree is shifted without being turned, so its world frames hold while the ankle
    // meets the new end of the shin.
    for_each_in_subtree(s, F, [&](int j) {
      for (int i = 0; i < 3; ++i) w.jointPositions[j][i] += dF[i];
    });
    // Done last, since every local frame here depends on world frames changed above.
    for_each_in_subtree(s, U, [&](int j) { rebuild_local(s, j); });
    s.knee_floor_strength[leg] = st;
  }
}

void stage_knee_floor_output(NativeSolver& s) {
  const double weight = s.knee_controls[0];
  if (!(weight > 0) || (s.stored_frame.frameFlags & 4u) == 0) return;
  SolverOutput& w = s.work_output;
  SolverOutput& snap = s.knee_floor_snapshot;
  // Measurements and new poses are taken from this copy, so no step builds on a half-changed pose,
  // and it can be put back if a leg cannot be placed.
  snap = w;
  int U[2], L[2], F[2];
  double Lt[2], Lc[2];
  bool active[2], folded[2];
  bool any_folded = false;
  for (int leg = 0; leg < 2; ++leg) {
    U[leg] = slot_joint(s, kLegSlots[leg][0]);
    L[leg] = slot_joint(s, kLegSlots[leg][1]);
    F[leg] = slot_joint(s, kLegSlots[leg][2]);
    if (U[leg] < 0 || L[leg] < 0 || F[leg] < 0) return;
    double t[3];
    sub(t, snap.jointPositions[L[leg]], snap.jointPositions[U[leg]]);
    Lt[leg] = norm(t);
    sub(t, snap.jointPositions[F[leg]], snap.jointPositions[L[leg]]);
    Lc[leg] = norm(t);
    active[leg] = s.knee_floor_strength[leg] > 1e-8;
    folded[leg] = active[leg] && knee_bend_angle_deg(snap.jointPositions[U[leg]], snap.jointPositions[L[leg]],
                                                     snap.jointPositions[F[leg]]) > 160;
    any_folded = any_folded || folded[leg];
  }
  if (!any_folded) return;
  // The hips rise by at most 25, and by no more than brings an active thigh upright over its knee.
  // With a thigh of 40, a knee at 5 and a hip at 30, the limit is 40 + 5 - 30 = 15.
  double H = 25;
  for (int leg = 0; leg < 2; ++leg)
    if (active[leg])
      H = std::min(H, std::max(0.0, Lt[leg] + snap.jointPositions[L[leg]][1] - snap.jointPositions[U[leg]][1]));
  // Knee and shin of an active leg with its hip raised by m; false on a leg with no horizontal extent.
  const auto place = [&](int leg, double m, double knee[3], double shin[3]) {
    const double* cU = snap.jointPositions[U[leg]];
    const double* cL = snap.jointPositions[L[leg]];
    const double* cF = snap.jointPositions[F[leg]];
    const double h1 = std::hypot(cL[0] - cU[0], cL[2] - cU[2]);
    const double h2 = std::hypot(cF[0] - cL[0], cF[2] - cL[2]);
    if (h1 < 1e-8 || h2 < 1e-8) return false;
    // Knee and foot keep their heights. A higher hip uses up more of the thigh's length
    // vertically, so the knee is drawn in under it along the same heading, and the foot moves with
    // it.
    const double dy = cU[1] + m - cL[1];
    const double r1 = std::sqrt(std::max(0.0, Lt[leg] * Lt[leg] - dy * dy)) / h1;
    const double ry = cF[1] - cL[1];
    const double r2 = std::sqrt(std::max(0.0, Lc[leg] * Lc[leg] - ry * ry)) / h2;
    knee[0] = cU[0] + r1 * (cL[0] - cU[0]);
    knee[1] = cL[1];
    knee[2] = cU[2] + r1 * (cL[2] - cU[2]);
    shin[0] = r2 * (cF[0] - cL[0]);
    shin[1] = ry;
    shin[2] = r2 * (cF[2] - cL[2]);
    return true;
  };
  double lo = 0, hi = H;
  // Halves the range 32 times in search of the smallest raise that brings the folded knees to 160
  // degrees or less, on the basis that raising the hips opens them. hi holds a raise that passed,
  // or stays at H if none did.
  for (int step = 0; step < 32; ++step) {
    const double m = (lo + hi) / 2;
    double largest = 0;
    for (int leg = 0; leg < 2; ++leg) {
      if (!folded[leg]) continue;
      double knee[3], shin[3], thigh[3];
      if (!place(leg, m, knee, shin)) {
        w = snap;
        return;
      }
      const double* cU = snap.jointPositions[U[leg]];
      const double hip[3] = {cU[0], cU[1] + m, cU[2]};
      sub(thigh, knee, hip);
      const double ang = std::acos(std::clamp(dot(thigh, shin) / (norm(thigh) * norm(shin)), -1.0, 1.0)) * 180.0 / kPi;
      largest = std::max(largest, ang);
    }
    if (largest <= 160)
      hi = m;
    else
      lo = m;
  }
  const double h = hi;
  bool in_leg[SOLVER_MAX_JOINTS] = {};
  for (int leg = 0; leg < 2; ++leg) for_each_in_subtree(s, U[leg], [&](int j) { in_leg[j] = true; });
  for (uint32_t j = 0; j < s.joint_count; ++j)
    if (!in_leg[j]) w.jointPositions[j][1] = snap.jointPositions[j][1] + h;
  for (int leg = 0; leg < 2; ++leg) {
    const double* cU = snap.jointPositions[U[leg]];
    const double* cL = snap.jointPositions[L[leg]];
    const double* cF = snap.jointPositions[F[leg]];
    const double hip[3] = {cU[0], cU[1] + h, cU[2]};
    double knee[3], foot[3];
    if (active[leg]) {
      double shin[3];
      if (!place(leg, h, knee, shin)) {
        // The rest of the body has already been raised by now, so the whole pose is restored
        // rather than left with one leg unfitted.
        w = snap;
        return;
      }
      for (int i = 0; i < 3; ++i) foot[i] = knee[i] + shin[i];
    } else {
      double d[3], p[3];
      sub(d, cF, hip);
      const double Dd = norm(d);
      if (Dd < 1e-8) {
        w = snap;
        return;
      }
      for (double& x : d) x /= Dd;
      // A leg that was not placed on the floor reaches for its old foot position. The reach is
      // capped just short of full length so that the knee keeps a bend, and the foot lifts if the
      // hip has risen too far. With bones of 40 and 40 the cap is 79.84, and a is half of that,
      // 39.92.
      const double Dc = std::min(Dd, 0.998 * (Lt[leg] + Lc[leg]));
      const double a = (Lt[leg] * Lt[leg] - Lc[leg] * Lc[leg] + Dc * Dc) / (2 * Dc);
      double kh[3];
      sub(kh, cL, hip);
      perp(p, kh, d);
      const double lp = norm(p);
      if (lp < 1e-8) {
        w = snap;
        return;
      }
      const double up = std::sqrt(std::max(0.0, Lt[leg] * Lt[leg] - a * a));
      for (int i = 0; i < 3; ++i) {
        knee[i] = hip[i] + a * d[i] + up * p[i] / lp;
        foot[i] = hip[i] + Dc * d[i];
      }
    }
    double a0[3], a1[3], rot[9];
    sub(a0, cL, cU);
    sub(a1, knee, hip);
    rotation_onto(rot, a0, a1);
    mat3_mul(w.jointWorldFrames[U[leg]], rot, snap.jointWorldFrames[U[leg]]);
    sub(a0, cF, cL);
    sub(a1, foot, knee);
    rotation_onto(rot, a0, a1);
    mat3_mul(w.jointWorldFrames[L[leg]], rot, snap.jointWorldFrames[L[leg]]);
    std::copy_n(hip, 3, w.jointPositions[U[leg]]);
    std::copy_n(knee, 3, w.jointPositions[L[leg]]);
    for_each_in_subtree(s, F[leg], [&](int j) {
      // Reads from the snapshot, so the foot's offset is counted once, from the original position.
      for (int i = 0; i < 3; ++i) w.jointPositions[j][i] = snap.jointPositions[j][i] + foot[i] - cF[i];
    });
  }
  // Positions changed for joints across the whole body, so each joint's record is rebuilt once the
  // world frames of both legs are final.
  for (uint32_t j = 0; j < s.joint_count; ++j) rebuild_local(s, static_cast<int>(j));
}

}  // namespace plimo::native_solver

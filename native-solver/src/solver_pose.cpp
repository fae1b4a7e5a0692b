/*
 * Rotations are measured against joint limits and poses are edited in place, one joint, arm or leg
 * at a time. The limit code splits a rotation into a twist about x and a swing about y and z,
 * clamps each part and joins them again. Pose edits work on the world frames of the work output,
 * from which local frames and records are derived, so a parent has to be written before its
 * children. The subtree check reads those world frames back as parent-relative rotations, and the
 * knee correction turns two leg frames about their own bones.
 */
#include "solver_pose.hpp"

#include <algorithm>
#include <cmath>

#include "solver_math.hpp"
#include "solver_retarget.hpp"

namespace plimo::native_solver {

namespace {

constexpr double kPi = 3.14159265358979323846;

double dot3(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double len3(const double a[3]) { return std::sqrt(dot3(a, a)); }
void cross3(double out[3], const double a[3], const double b[3]) {
  const double x = a[1] * b[2] - a[2] * b[1], y = a[2] * b[0] - a[0] * b[2], z = a[0] * b[1] - a[1] * b[0];
  out[0] = x;
  out[1] = y;
  out[2] = z;
}
void mul_tn(double out[9], const double a[9], const double b[9]) {
  double t[9];
  mat3_transpose(t, a);
  mat3_mul(out, t, b);
}

// lo below, hi above; the second test wins when lo > hi.
double clamp_range(double a, double lo, double hi) {
  double r = a;
  if (a < lo) r = lo;
  if (a > hi) r = hi;
  return r;
}

void quat_conj(double out[4], const double q[4]) {
  out[0] = -q[0];
  out[1] = -q[1];
  out[2] = -q[2];
  out[3] = q[3];
}

void write_record(SolverOutput& w, int j) {
  SolverJointRecord& rec = w.jointRecords[j];
  // Records hold positions at a hundredth of the solver's scale, so 150 is stored as 1.5;
  // bone_frames uses the same factor.
  for (int k = 0; k < 3; ++k) rec.position[k] = w.jointPositions[j][k] * 0.01;
  mat3_to_quat_xyzw(rec.localRotation, w.jointLocalFrames[j]);
  mat3_to_quat_xyzw(rec.worldRotation, w.jointWorldFrames[j]);
}

}  // namespace

double smoothstep01(double t) {
  const double x = std::clamp(t, 0.0, 1.0);
  return x * x * (3.0 - 2.0 * x);
}

void quat_from_rotvec(double out[4], const double v[3]) {
  const double a = len3(v);
  const double s = a < 1e-12 ? 0.5 : std::sin(a / 2) / a;
  const double q[4] = {v[0] * s, v[1] * s, v[2] * s, std::cos(a / 2)};
  quat_normalize(out, q);
}

void joint_limit_clamp(JointLimitClampResult& r, const JointLimit& lim, double q[4]) {
  r = JointLimitClampResult{};
  double l[4];
  quat_relative_in_frame(l, q, lim.referenceRotation, lim.frameB);
  quat_normalize(l, l);
  // q and -q are the same rotation, so the sign is fixed to w >= 0, or to a positive first nonzero
  // component when w is 0. Otherwise equal poses could report different angles.
  bool negate = l[3] < 0;
  if (l[3] == 0) {
    for (int i = 0; i < 3; ++i) {
      if (l[i] != 0) {
        negate = l[i] < 0;
        break;
      }
    }
  }
  if (negate)
    for (double& x : l) x = -x;
  double t[4] = {0, 0, 0, 1};
  // l is split as swing times twist, the twist being its x and w parts rescaled. In a half turn of
  // pure swing both vanish, so the twist falls back to the rest angle and singular is set.
  const double u = std::hypot(l[0], l[3]);
  if (u > 1e-10) {
    t[0] = l[0] / u;
    t[3] = l[3] / u;
  } else {
    const double rv[3] = {lim.restAngles[0], 0, 0};
    quat_from_rotvec(t, rv);
    r.singular = 1;
  }
  double tc[4], sw[4], sv[3];
  quat_conj(tc, t);
  quat_mul(sw, l, tc);
  quat_to_rotvec(sv, sw);
  double twist = std::remainder(2 * std::atan2(t[0], t[3]), 2 * kPi);
  if (lim.kind == 0) {
    r.angles[0] = twist;
    r.angles[1] = sv[1];
    r.angles[2] = sv[2];
    std::copy_n(q, 4, r.rotation);
    return;
  }
  const double* mn = lim.minAngles;
  const double* mx = lim.maxAngles;
  if (twist < mn[0] || twist > mx[0]) {
    // Distances to both bounds are taken round the circle. With a range of -0.5 to 2.0, a twist of
    // -3.0 is 2.5 from the lower bound but 1.28 from the upper one, so it goes to 2.0.
    const double d0 = std::remainder(twist - mn[0], 2 * kPi);
    const double d1 = std::remainder(twist - mx[0], 2 * kPi);
    twist = std::fabs(d0) <= std::fabs(d1) ? mn[0] : mx[0];
  }
  double Y = clamp_range(sv[1], mn[1], mx[1]);
  double Z = clamp_range(sv[2], mn[2], mx[2]);
  if (std::hypot(Y, Z) > lim.coneAngle) {
    const auto f = [&](double k) {
      return std::hypot(clamp_range(sv[1] / (1 + k), mn[1], mx[1]), clamp_range(sv[2] / (1 + k), mn[2], mx[2]));
    };
    // For the right k, the swing divided by 1 + k and then clamped is the point nearest the
    // measured swing that meets both ranges and cone. Doubling brackets k, and bisection moves hi
    // only to values inside the cone. A swing of (0.8, 0.6) with ranges of +-0.7 and a cone of 0.5
    // ends near k = 1, giving (0.4, 0.3).
    double k = 1;
    while (f(k) > lim.coneAngle && k < 1e16) k *= 2;
    double lo = 0, hi = k;
    for (int i = 0; i < 60; ++i) {
      const double m = (lo + hi) / 2;
      if (f(m) <= lim.coneAngle)
        hi = m;
      else
        lo = m;
    }
    Y = clamp_range(sv[1] / (1 + hi), mn[1], mx[1]);
    Z = clamp_range(sv[2] / (1 + hi), mn[2], mx[2]);
  }
  r.angles[0] = twist;
  r.angles[1] = Y;
  r.angles[2] = Z;
  const double tv[3] = {twist, 0, 0};
  const double svv[3] = {0, Y, Z};
  double tq[4], sq[4], lq[4], qn[4];
  quat_from_rotvec(tq, tv);
  quat_from_rotvec(sq, svv);
  quat_mul(lq, sq, tq);
  quat_compose3(qn, lq, lim.referenceRotation, lim.frameB);
  const double d = quat_angle_between(qn, q);
  r.change = d;
  // Below this q keeps its exact bits, so a rotation already within its limits does not drift
  // through the round trip.
  if (d > 1e-10) {
    r.changed = 1;
    std::copy_n(qn, 4, q);
  }
  std::copy_n(q, 4, r.rotation);
}

void joint_set_world_pose(NativeSolver& s, int j, const double W[9], const double p[3]) {
  SolverOutput& w = s.work_output;
  const int parent = s.joint_parents[j];
  const JointBindRecord& b = s.config.jointModel[j];
  double t[9], u[9];
  // The local frame is bind^T parentBind^T W_P^T W, so the parent's world frame must be final
  // before this call. The joint's own children are not moved.
  mul_tn(t, w.jointWorldFrames[parent], W);  // W_P^T W
  mul_tn(u, b.parentBindRotation, t);
  mul_tn(w.jointLocalFrames[j], b.bindRotation, u);
  std::copy_n(W, 9, w.jointWorldFrames[j]);
  std::copy_n(p, 3, w.jointPositions[j]);
  write_record(w, j);
}

void arm_pose_transplant(NativeSolver& s, int arm, const SolverOutput& source) {
  const int shoulder = layout_index_of(s, arm == 0 ? 22 : 27);
  if (shoulder < 0) return;
  SolverOutput& w = s.work_output;
  for_each_in_subtree(s, shoulder, [&](int j) {
    const int P = s.joint_parents[j];
    if (P < 0) return;
    double R[9], W[9], p[3];
    mul_tn(R, source.jointWorldFrames[P], source.jointWorldFrames[j]);
    mat3_mul(W, w.jointWorldFrames[P], R);
    mat3_mul_vec(p, w.jointWorldFrames[P], s.config.jointModel[j].bindOffset);
    for (int k = 0; k < 3; ++k) p[k] += w.jointPositions[P][k];
    joint_set_world_pose(s, j, W, p);
  });
}

bool subtree_limit_check(const NativeSolver& s, int a, const SolverOutput& x, bool strict) {
  if (!s.model_stored() || a < 0) return true;
  IkModel m = s.stored_model.model;
  ik_model_fill_pose(s, m, true);
  bool pass = true;
  for_each_in_subtree(s, a, [&](int i) {
    if (!pass) return;
    const JointLimit& lim = m.limits[i];
    double q1[4];
    std::copy_n(m.restRotations[i], 4, q1);
    JointLimitClampResult r1, r2;
    joint_limit_clamp(r1, lim, q1);
    bool closed = false;
    for (int k = 0; k < 3; ++k) closed = closed || lim.minAngles[k] == lim.maxAngles[k];
    // One axis with equal ends is enough to hold the whole joint to its limit; without such an
    // axis only strict does.
    if (lim.kind != 0 && (closed || strict) && r1.change > 1e-7) {
      pass = false;
      return;
    }
    const int p = s.joint_parents[i];
    double rel[9], q2[4];
    if (p < 0)
      std::copy_n(x.jointWorldFrames[i], 9, rel);
    else
      mul_tn(rel, x.jointWorldFrames[p], x.jointWorldFrames[i]);
    mat3_to_quat_xyzw(q2, rel);
    joint_limit_clamp(r2, lim, q2);
    for (int k = 0; k < 3; ++k) {
      if (lim.stiffness[k] >= 1 && std::fabs(std::remainder(r1.angles[k] - r2.angles[k], 2 * kPi)) > 1e-7) {
        pass = false;
        return;
      }
    }
  });
  return pass;
}

void ik_model_fill_pose(const NativeSolver& s, IkModel& model, bool with_pose) {
  ik_model_fill_pose_bind(s, model);
  if (!with_pose) return;
  const SolverOutput& w = s.work_output;
  const uint32_t n = std::min<uint32_t>(model.jointCount, SOLVER_MAX_JOINTS);
  for (uint32_t i = 0; i < n && i < s.joint_count; ++i) {
    const int p = s.joint_parents[i];
    double rel[9];
    if (p < 0)
      std::copy_n(w.jointWorldFrames[i], 9, rel);
    else
      mul_tn(rel, w.jointWorldFrames[p], w.jointWorldFrames[i]);
    mat3_to_quat_xyzw(model.restRotations[i], rel);
  }
  std::copy_n(w.jointPositions[0], 3, model.rootPosition);
}

void axis_angle_matrix(double out[9], const double n[3], double angle) { mat3_from_axis_angle(out, n, angle); }

void rotation_onto(double out[9], const double a[3], const double b[3]) {
  double m[3];
  cross3(m, a, b);
  const double ml = len3(m);
  if (ml >= 1e-12) {
    const double axis[3] = {m[0] / ml, m[1] / ml, m[2] / ml};
    mat3_from_axis_angle(out, axis, std::atan2(ml, dot3(a, b)));
    return;
  }
  if (dot3(a, b) >= 0) {
    mat3_identity(out);
    return;
  }
  // The half turn needs an axis across a: a x ex, or a x ey when a lies along x. For a = (1, 0, 0)
  // and b = (-1, 0, 0) that is z.
  double h[3];
  const double ex[3] = {1, 0, 0}, ey[3] = {0, 1, 0};
  cross3(h, a, ex);
  if (len3(h) < 1e-12) cross3(h, a, ey);
  const double hl = len3(h);
  if (hl < 1e-12) {
    mat3_identity(out);
    return;
  }
  for (double& v : h) v /= hl;
  mat3_from_axis_angle(out, h, kPi);
}

bool leg_hinge_twist_fix(const LimbHingeRecord& g, const double p0[3], const double p1[3], const double p2[3],
                         double w0[9], double w1[9], double x) {
  if (!g.valid || !(x > 0)) return false;
  double u[3], l[3], m[3], n[3];
  for (int k = 0; k < 3; ++k) {
    u[k] = p1[k] - p0[k];
    l[k] = p2[k] - p1[k];
  }
  if (!vec3_normalize_or_fail(u) || !vec3_normalize_or_fail(l)) return false;
  cross3(m, u, l);
  const double sine = len3(m);
  std::copy_n(m, 3, n);
  if (!vec3_normalize_or_fail(n)) return false;
  double at[9], h[3], wat[9];
  mat3_transpose(at, g.frame_a);
  mat3_mul(wat, w0, at);
  mat3_mul_vec(h, wat, g.axis);
  const double q = dot3(n, h);
  if (q >= 0) return false;
  // The weight fades in with the hinge's disagreement and the knee's bend: nothing up to a sine of
  // 0.02, where n is poorly defined, and full from 0.15. At q = -0.25 and a sine of 0.15, v is
  // half of x.
  const double v = smoothstep01(-2 * q) * x * smoothstep01((sine - 0.02) / 0.13);
  if (v == 0) return false;
  double out[2][9];
  const double* dirs[2] = {u, l};
  double* frames[2] = {w0, w1};
  const double* recs[2] = {g.frame_a, g.frame_b};
  for (int seg = 0; seg < 2; ++seg) {
    const double* d = dirs[seg];
    double ft[9], wf[9], hh[3];
    mat3_transpose(ft, recs[seg]);
    mat3_mul(wf, frames[seg], ft);
    mat3_mul_vec(hh, wf, g.axis);
    const double along = dot3(hh, d);
    // Only the part of the hinge axis across the bone can be turned about the bone. Results wait
    // in out, so a failure in the second segment leaves both frames as they were.
    for (int k = 0; k < 3; ++k) hh[k] -= along * d[k];
    if (!vec3_normalize_or_fail(hh)) return false;
    double hn[3];
    cross3(hn, hh, n);
    const double theta = std::atan2(dot3(hn, d), std::clamp(dot3(hh, n), -1.0, 1.0));
    double rot[9];
    axis_angle_matrix(rot, d, v * theta);
    mat3_mul(out[seg], rot, frames[seg]);
  }
  std::copy_n(out[0], 9, w0);
  std::copy_n(out[1], 9, w1);
  return true;
}

}  // namespace plimo::native_solver

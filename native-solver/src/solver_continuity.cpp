/*
 * Steers the limbs of a solved pose towards continuing the motion of an earlier solve, without
 * giving up contacts, targets or floor clearance. State lives in s.continuity and must be handled
 * in order: status_continuity picks the earlier record and clears the current one,
 * continuity_record_fill stores the input rotations, limb_continuity_refine edits the report, and
 * continuity_commit saves the final rotations for next time. Refinement predicts each limb's
 * rotations from the change in input, then limb_continuity_search tries swivel and twist angles.
 * Each improving pose goes through accept_candidate, which re-evaluates the whole skeleton before
 * it may win.
 */
#include "solver_continuity.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "solver_checks.hpp"
#include "solver_contact.hpp"
#include "solver_ik_entry.hpp"
#include "solver_ik_stage.hpp"
#include "solver_math.hpp"

namespace plimo::native_solver {
namespace {

// Each row runs from the limb's first joint to its end joint. The row number is also the limb's
// bit in refined_mask.
constexpr int32_t kLimbIds[4][3] = {{24, 25, 26}, {29, 30, 31}, {32, 33, 34}, {36, 37, 38}};

// Quaternions here are x, y, z, w. The conjugate equals the inverse only for unit length, so
// callers normalize or check first.
void conj(double out[4], const double q[4]) {
  out[0] = -q[0];
  out[1] = -q[1];
  out[2] = -q[2];
  out[3] = q[3];
}
// q and -q are the same rotation; this picks one of them so that stored values compare
// consistently. With w equal to 0 the first nonzero component decides: (0, -1, 0, 0) becomes (0,
// 1, 0, 0).
void canonical_sign(double q[4]) {
  bool negate = q[3] < 0;
  if (q[3] == 0) {
    for (int k = 0; k < 3; ++k)
      if (q[k] != 0) {
        negate = q[k] < 0;
        break;
      }
  }
  if (negate)
    for (int k = 0; k < 4; ++k) q[k] = -q[k];
}
void set_identity(double q[4]) {
  q[0] = q[1] = q[2] = 0;
  q[3] = 1;
}
double dot3(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double len3(const double a[3]) { return std::sqrt(dot3(a, a)); }
bool finite_within(const double* v, int n, double bound) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i]) || std::fabs(v[i]) > bound) return false;
  return true;
}
// Takes v from the outer frame into the frame of q, which must be a unit quaternion.
void rotate_inverse(double out[3], const double q[4], const double v[3]) {
  double c[4];
  conj(c, q);
  quat_rotate_vec(out, c, v);
}
int canonical_slot_of(int32_t id) {
  for (uint32_t k = 0; k < kCanonicalSlots; ++k)
    if (kSolverJointSlots[k].id == id) return static_cast<int>(k);
  return -1;
}

// The search's working state.
struct Search {
  // The chain and the result belong to the caller and must outlive the search. The evaluation
  // count inside r is what budget limits.
  const LimbChain* chain;
  double pred[2][4];
  uint32_t budget;
  LimbAccept accept;
  void* context;
  LimbSearchResult* r;
};

// Returns 1 only when the candidate becomes the new best. A refused or failed candidate leaves the
// best pose, angles and error untouched.
int candidate_eval(Search& s, const double angles[3]) {
  LimbSearchResult& r = *s.r;
  if (r.evaluations >= s.budget) return 0;
  // Counted before the solve, so that candidates the chain cannot reach also use up budget and the
  // search stays bounded.
  ++r.evaluations;
  LimbChainPose pose;
  if (!limb_chain_solve(*s.chain, angles, pose)) return 0;
  const double pair[2][4] = {{pose.root[0], pose.root[1], pose.root[2], pose.root[3]},
                             {pose.middle[0], pose.middle[1], pose.middle[2], pose.middle[3]}};
  double e[3];
  if (!limb_pose_error(s.pred, pair, e)) return 0;
  // Written as a negated less-than so that NaN is refused as well as a tie. It also spares equal
  // or worse poses the costly accept callback.
  if (!(e[2] < r.best_error[2])) return 0;
  ++r.improved;
  // The callback stores its own copy of the winning pose when it returns true, so nothing after
  // this point may refuse the candidate, or the two bests would differ.
  if (!s.accept(s.context, pose)) return 0;
  std::memcpy(r.best[0], pose.root, sizeof r.best[0]);
  std::memcpy(r.best[1], pose.middle, sizeof r.best[1]);
  std::memcpy(r.best[2], pose.end, sizeof r.best[2]);
  std::memcpy(r.extra, pose.middle_position, 3 * sizeof(double));
  std::memcpy(r.extra + 3, pose.end_position, 3 * sizeof(double));
  std::memcpy(r.best_angles, angles, sizeof r.best_angles);
  std::memcpy(r.best_error, e, sizeof r.best_error);
  r.angles_known = 1;
  r.found = 1;
  ++r.accepted;
  return 1;
}

void candidate_try(Search& s, const double angles[3], uint32_t limit) {
  if (s.r->evaluations >= limit) return;
  double a[3];
  // Brings each angle into -pi to pi, so best_angles stays wrapped however far a pattern step
  // reaches.
  for (int k = 0; k < 3; ++k) a[k] = std::remainder(angles[k], 2 * std::numbers::pi);
  candidate_eval(s, a);
}

// Tries the 26 neighbours of the centre in the three angles, those that change one angle first,
// then two, then three. The limit can be lower than the whole budget, which lets a caller reserve
// evaluations for later passes.
void pattern_pass(Search& s, const double centre[3], double h, uint32_t limit) {
  // A copy, because candidate_eval overwrites best_angles during the pass and a centre that
  // pointed there would drift.
  const double c[3] = {centre[0], centre[1], centre[2]};
  for (int i = 1; i <= 3; ++i) {
    // Dividing by the root of the number of changed angles puts all neighbours at distance h: with
    // two changed, each moves h/1.414.
    const double step = h / std::sqrt(static_cast<double>(i));
    for (int u = -1; u <= 1; ++u)
      for (int v = -1; v <= 1; ++v)
        for (int w = -1; w <= 1; ++w) {
          if ((u != 0) + (v != 0) + (w != 0) != i) continue;
          if (s.r->evaluations >= limit) return;
          const double a[3] = {c[0] + u * step, c[1] + v * step, c[2] + w * step};
          candidate_try(s, a, limit);
        }
  }
}

// Measures how far given is turned from solved about the unit axis dir, ignoring any rotation
// about other axes. For a difference of (0, 0, 0.707, 0.707) and the z axis it gives pi/2. The
// negated quaternion gives -3pi/2 before the remainder, which brings it back to pi/2.
double twist_of(const double given[4], const double solved[4], const double dir[3]) {
  double inv[4], d[4], dn[4];
  conj(inv, solved);
  quat_mul(d, given, inv);
  quat_normalize(dn, d);
  const double x = dn[0] * dir[0] + dn[1] * dir[1] + dn[2] * dir[2];
  // A half turn about an axis perpendicular to dir has no defined twist, so 0 is chosen.
  if (x == 0 && dn[3] == 0) return 0;
  return std::remainder(2 * std::atan2(x, dn[3]), 2 * std::numbers::pi);
}

// The swivel and twists that reproduce a pose pair; one chain evaluation.
bool angles_of(Search& s, const double pair[2][4], double out[3]) {
  const LimbChain& c = *s.chain;
  double U[4], V[4], L[4], t[4];
  quat_normalize(U, pair[0]);
  quat_normalize(V, pair[1]);
  // The pair holds the middle rotation relative to the root; the product puts it in the same frame
  // as U, where the lower twist is measured.
  quat_mul(t, U, V);
  quat_normalize(L, t);
  double m[3], d[3];
  quat_rotate_vec(m, U, c.upper);
  for (int k = 0; k < 3; ++k) d[k] = m[k] - c.centre[k];
  // The swivel is where the middle joint sits on its circle around centre, measured from bend
  // towards side.
  const double swivel = std::atan2(dot3(d, c.side), dot3(d, c.bend));
  if (s.r->evaluations >= s.budget) return false;
  ++s.r->evaluations;
  LimbChainPose pose;
  // Solving with both twists at zero gives a reference pose at this swivel. Whatever rotation
  // about each bone remains between it and the given pair is the twist.
  const double a[3] = {swivel, 0, 0};
  if (!limb_chain_solve(c, a, pose)) return false;
  double du[3] = {pose.middle_position[0], pose.middle_position[1], pose.middle_position[2]};
  double n = len3(du);
  // A bone of zero or non-finite length has no direction to twist about, so no angles can be
  // given.
  if (!(n > 0) || !std::isfinite(n)) return false;
  for (double& x : du) x /= n;
  const double t1 = twist_of(U, pose.root, du);
  double dl[3];
  for (int k = 0; k < 3; ++k) dl[k] = pose.end_position[k] - pose.middle_position[k];
  n = len3(dl);
  if (!(n > 0) || !std::isfinite(n)) return false;
  for (double& x : dl) x /= n;
  double L0[4];
  quat_mul(L0, pose.root, pose.middle);
  const double t2 = twist_of(L, L0, dl);
  out[0] = swivel;
  out[1] = t1;
  out[2] = t2;
  return true;
}

// What the acceptance of one limb's candidates compares with.
struct FloorCache {
  uint32_t joint_count = 0;
  // Bit j marks joint j as one whose position, or rotation in the next mask, the floor constraints
  // read. Only marked joints are compared when the cache is consulted.
  uint32_t position_mask = 0;
  uint32_t rotation_mask = 0;
  uint8_t enabled = 0;
  uint8_t valid = 0;
  uint8_t result = 0;
  double positions[kIkJoints][3] = {};
  double rotations[kIkJoints][4] = {};
  double lowest[2] = {};
};

// Context handed through the search to accept_candidate. The baseline is the pose before any limb
// was refined, while current is the pose this limb starts from. The best fields change only when a
// candidate passes every check, so they hold the last accepted one.
struct Accept {
  NativeSolver* s;
  const IkModel* model;
  const IkTargetBlock* block;
  uint8_t hold;
  const IkReport* baseline;
  const IkTargetReport* baseline_targets;
  const IkHoldOut* baseline_hold;
  const IkReport* current;
  // Indexed by contact, then 0 for position and 1 for orientation. Set when an earlier limb left
  // that error above its limit.
  uint8_t (*worse)[2];
  FloorCache* floor;
  int s0, s1, s2;
  // Rounding allowance for the end joint's position. Zero turns the allowance off.
  double motion;
  IkReport best;
  IkTargetReport best_targets;
  double best_lowest[2];
  // While the mesh-contact feature is active candidates are checked against the model mesh too.
  bool mesh = false;
  MeshContactResult best_mesh{};
  MeshContactSummary best_summary{};
};

// B is the baseline error, T the tolerance, Cc the current error, N the new error, D how far the
// joint moved and M the rounding allowance. The limit is the larger of B and T: with B 0.002 and T
// 0.005 a new error of 0.004 passes and 0.006 does not. Non-finite or negative errors fail.
bool error_allowed(double B, double T, double Cc, bool on_end, uint8_t mode, uint8_t worse, double N, double D,
                   bool unchanged, double M) {
  if (!(std::isfinite(N) && N >= 0 && std::isfinite(B) && B >= 0 && std::isfinite(Cc) && Cc >= 0)) return false;
  if (!(std::isfinite(T) && T > 0) || !(std::isfinite(D) && D >= 0)) return false;
  const double lim = std::max(B, T);
  if (N <= lim) return true;
  // An excess already admitted for an earlier limb must not block later limbs that leave this
  // joint exactly as it was.
  if (worse != 0 && unchanged && N == Cc) return true;
  // Mode 1 forgives only rounding: the contact must be on the end joint, and both its movement and
  // the excess over the limit must fit in M. M itself may be at most a millionth of the tolerance.
  return on_end && mode == 1 && std::isfinite(M) && M > 0 && M <= T * 1e-6 && D <= M && N - lim <= M;
}

// 0 when every contact passes, else 2 (position) or 3 (orientation) with the failing contact.
int contact_change_check(const Accept& a, const IkReport& R2, uint8_t mode, int& failing) {
  const IkModel& M = *a.model;
  const IkReport& C = *a.current;
  for (uint32_t c = 0; c < M.contactCount; ++c) {
    const IkContact& ct = M.contacts[c];
    const int j = ct.joint;
    const bool on_end = j == a.s2;
    if (ct.positionWeight > 0) {
      if (!finite_within(R2.world_pos[j], 3, 1e9) || !finite_within(C.world_pos[j], 3, 1e9)) {
        failing = static_cast<int>(c);
        return 2;
      }
      // Compared bit for bit, since the exemption for an existing excess covers only joints that
      // did not move at all.
      const bool unchanged = std::memcmp(R2.world_pos[j], C.world_pos[j], sizeof(double) * 3) == 0;
      double d[3];
      for (int k = 0; k < 3; ++k) d[k] = R2.world_pos[j][k] - C.world_pos[j][k];
      if (!error_allowed(a.baseline->contact_distance[c], ct.positionTolerance, C.contact_distance[c], on_end, mode,
                         a.worse[c][0], R2.contact_distance[c], len3(d), unchanged, a.motion)) {
        failing = static_cast<int>(c);
        return 2;
      }
    }
    if (ct.orientationWeight > 0) {
      // The angle allowance grows with the number of joints; for 25 joints it is 26 * 2^-46, about
      // 3.7e-13 radians. Other counts give 0, which disables it.
      const double tiny = M.jointCount >= 1 && M.jointCount <= 25 ? (M.jointCount + 1) * std::ldexp(1.0, -46) : 0.0;
      if (!quat_check_unit(R2.world_rot[j]) || !quat_check_unit(C.world_rot[j])) {
        failing = static_cast<int>(c);
        return 3;
      }
      const bool unchanged = std::memcmp(R2.world_rot[j], C.world_rot[j], sizeof(double) * 4) == 0;
      const double D = quat_angle_between(R2.world_rot[j], C.world_rot[j]);
      if (!error_allowed(a.baseline->contact_angle[c], ct.angleTolerance, C.contact_angle[c], on_end, mode,
                         a.worse[c][1], R2.contact_angle[c], D, unchanged, tiny)) {
        failing = static_cast<int>(c);
        return 3;
      }
    }
  }
  return 0;
}

// Returns whether every floor point clears the margin, with the smallest clearance per leg in
// lowest. A leg with no points keeps 1e100. After a failure the values cover only the points
// before it.
bool floor_clearance_check(NativeSolver& s, FloorCache& cache, const IkReport& R, double lowest[2]) {
  lowest[0] = lowest[1] = 1e100;
  const uint32_t n = cache.joint_count;
  // Many candidates leave the joints that matter unchanged, so a bitwise match on the marked
  // joints reuses the last answer, whether it was a pass or a failure.
  if (cache.enabled != 0 && cache.valid != 0) {
    bool same = true;
    for (uint32_t j = 0; j < n && same; ++j) {
      if ((cache.position_mask >> j & 1u) && std::memcmp(cache.positions[j], R.world_pos[j], sizeof(double) * 3) != 0)
        same = false;
      if ((cache.rotation_mask >> j & 1u) && std::memcmp(cache.rotations[j], R.world_rot[j], sizeof(double) * 4) != 0)
        same = false;
    }
    if (same) {
      lowest[0] = cache.lowest[0];
      lowest[1] = cache.lowest[1];
      return cache.result != 0;
    }
  }
  bool result = true;
  const FloorConstraintList& list = s.floor_list;
  if (list.enabled != 0) {
    double frames[kIkJoints][9];
    for (uint32_t j = 0; j < R.joint_count && j < static_cast<uint32_t>(kIkJoints); ++j)
      quat_to_mat3(frames[j], R.world_rot[j]);
    for (const FloorConstraint& fc : list.constraints) {
      double q[3];
      point_spec_world(fc.spec, R.world_pos, frames, q);
      // Clearance is the height along y less the margin: 0.015 with a margin of 0.01 leaves 0.005.
      // Exactly 0 still passes; NaN fails.
      const double c = q[1] - list.margin;
      if (!std::isfinite(c) || c < 0) {
        result = false;
        break;
      }
      const int leg = fc.leg == 0 ? 0 : 1;
      lowest[leg] = std::min(lowest[leg], c);
    }
  }
  if (cache.enabled != 0) {
    for (uint32_t j = 0; j < n; ++j) {
      std::memcpy(cache.positions[j], R.world_pos[j], sizeof(double) * 3);
      std::memcpy(cache.rotations[j], R.world_rot[j], sizeof(double) * 4);
    }
    cache.result = result ? 1 : 0;
    cache.lowest[0] = lowest[0];
    cache.lowest[1] = lowest[1];
    cache.valid = 1;
  }
  return result;
}

// Evaluates a full set of local rotations from the current root against the target block. The
// callers treat a nonzero return as failure.
uint32_t evaluate(const Accept& a, const double rotations[kIkJoints][4], IkReport& R2, IkTargetReport& tr,
                  IkHoldOut& hold) {
  return ik_solve_targets(a.model, a.current->root, rotations, a.block->entries, a.block->count, &R2, &tr, nullptr,
                          nullptr, a.hold != 0, &hold);
}

// Runs the checks in turn and stops at the first failure: contacts, hold, target shortfalls,
// floor, then the mesh if active. Examined and rejected are counted in the status even if the limb
// ends up unchanged.
bool accept_candidate(void* context, const LimbChainPose& P) {
  Accept& a = *static_cast<Accept*>(context);
  ContinuityStatus& st = a.s->continuity.status;
  ++st.examined;
  const auto reject = [&st] {
    ++st.rejected;
    return false;
  };
  double rot[kIkJoints][4];
  // Only the three limb joints take candidate values; every other joint keeps its current local
  // rotation.
  std::memcpy(rot, a.current->local, sizeof rot);
  std::memcpy(rot[a.s0], P.root, sizeof rot[0]);
  std::memcpy(rot[a.s1], P.middle, sizeof rot[0]);
  std::memcpy(rot[a.s2], P.end, sizeof rot[0]);
  IkReport R2{};
  IkTargetReport tr{};
  IkHoldOut hold{};
  if (evaluate(a, rot, R2, tr, hold) != 0) return reject();
  int failing = -1;
  const int kind = contact_change_check(a, R2, 0, failing);
  if (kind != 0) {
    // When the first failure is the orientation of the end joint, its local rotation is rebuilt
    // from the current world rotation as inverse(middle) * end. This removes error gathered along
    // the chain, which may be enough to pass.
    if (kind == 3 && a.model->contacts[failing].joint == a.s2) {
      double w1[4], inv[4], E[4];
      quat_normalize(w1, R2.world_rot[a.s1]);
      conj(inv, w1);
      quat_mul(E, inv, a.current->world_rot[a.s2]);
      // The rebuilt rotation may replace the solved one only if they differ by rounding; a larger
      // gap means the candidate really turned the end joint.
      if (quat_angle_between(E, P.end) > (a.model->jointCount + 1) * std::ldexp(1.0, -46)) return reject();
      std::memcpy(rot[a.s2], E, sizeof E);
      if (evaluate(a, rot, R2, tr, hold) != 0) return reject();
    }
    // The first check was strict. This one, on the possibly rebuilt pose, allows the rounding
    // excess of mode 1.
    if (contact_change_check(a, R2, 1, failing) != 0) return reject();
  }
  if (hold.hold_nonempty != 0 && hold.hold > a.baseline_hold->hold) return reject();
  for (uint32_t i = 0; i < a.block->count && i < kIkBlockTargets; ++i) {
    const IkTarget& t = a.block->entries[i];
    // A shortfall may grow up to the target's own tolerance, but not beyond both that and the
    // baseline.
    if (t.weight > 0 && tr.shortfall[i] > std::max(a.baseline_targets->shortfall[i], t.tolerance)) return reject();
  }
  double lowest[2];
  if (!floor_clearance_check(*a.s, *a.floor, R2, lowest)) return reject();
  MeshContactResult mesh{};
  MeshContactSummary summary{};
  if (a.mesh) {
    if (!ik_contact_candidate_check(*a.s, *a.model, *a.block, a.current->root, rot, a.hold != 0, R2, hold, mesh,
                                    summary))
      return reject();
    // Contacts and hold are tested again because R2 and hold took part in the mesh check.
    if (contact_change_check(a, R2, 1, failing) != 0) return reject();
    if (hold.hold_nonempty != 0 && hold.hold > a.baseline_hold->hold) return reject();
  }
  a.best = R2;
  a.best_mesh = mesh;
  a.best_summary = summary;
  a.best_targets = tr;
  a.best_lowest[0] = lowest[0];
  a.best_lowest[1] = lowest[1];
  return true;
}

}  // namespace

bool continuity_enabled(const NativeSolver& s) {
  return s.optional.reference_stored != 0 && s.optional.reference.enabled == 1;
}

// Must run before the current record is filled, since it clears it. The previous record survives
// only if the inputs match the last snapshot and the timing fits; otherwise refinement has nothing
// to continue from.
void status_continuity(NativeSolver& s, uint32_t type, bool has_timestamp, double t) {
  ContinuityState& c = s.continuity;
  c.status = ContinuityStatus{};
  c.status.version = 1;
  const bool enabled = continuity_enabled(s);
  c.status.enabled = enabled ? 1 : 0;
  c.status.block_id = s.optional.reference_stored != 0 ? s.optional.reference.sequence : 0;
  c.inputs_unchanged = c.snapshot_valid != 0 && solver_frame_equal(s.stored_frame, c.frame, s.joint_count) &&
                       solver_params_equal(s.stored_params, c.params) &&
                       ik_model_equal(s.stored_model.model, c.model.model);
  ContinuityRecord& P = c.previous;
  // Type 1 redoes the latest step, so it continues from the record before it. After commits 1, 2
  // and 3 it starts from 2, and the following commit replaces 3.
  P = type == 1 ? c.before_last : c.last;
  if (!enabled || !c.inputs_unchanged || type == 2 || !s.model_stored() || s.stored_model.model.fullBodyMode == 0 ||
      (s.stored_frame.frameFlags & 4u) == 0)
    P = ContinuityRecord{};
  // Both records must have a timestamp or neither. With timestamps, time must move forward by at
  // most 0.5: after 10.0, 10.5 is accepted, while 10.0 and 10.6 are not.
  if (P.valid != 0 &&
      ((P.has_timestamp != 0) != has_timestamp || (has_timestamp && (t <= P.timestamp || t - P.timestamp > 0.5))))
    P = ContinuityRecord{};
  c.status.previous_valid = P.valid;
  c.current = ContinuityRecord{};
  c.current.timestamp = t;
  c.current.has_timestamp = has_timestamp ? 1 : 0;
}

// Call once the report is final, because the rotations copied here are what the next prediction
// builds on.
void continuity_commit(NativeSolver& s, uint64_t sequence) {
  ContinuityState& c = s.continuity;
  if (c.current.valid != 0)
    for (uint32_t j = 0; j < s.joint_count && j < static_cast<uint32_t>(kIkJoints); ++j)
      std::memcpy(c.current.b[j], s.ik_report.report.local[j], sizeof c.current.b[j]);
  // Takes previous rather than last, so that a redone step keeps the same predecessor however
  // often it is repeated.
  c.before_last = c.previous;
  c.last = c.current;
  c.status.sequence = sequence;
  c.status_last = c.status;
  // The snapshot is refreshed only on a change. The first commit always takes one, as
  // inputs_unchanged is false until a snapshot exists.
  if (!c.inputs_unchanged) {
    c.snapshot_valid = 1;
    c.frame = s.stored_frame;
    c.params = s.stored_params;
    c.model = s.stored_model;
  }
}

// Computes b * a * inverse(b), the rotation a expressed through the basis b. On failure out is
// left untouched.
bool quat_conjugate_by(const double a[4], const double b[4], double out[4]) {
  if (!quat_check_unit(a) || !quat_check_unit(b)) return false;
  double an[4], bn[4], bi[4], t[4], t2[4], r[4];
  quat_normalize(an, a);
  quat_normalize(bn, b);
  conj(bi, bn);
  quat_mul(t, bn, an);
  quat_mul(t2, t, bi);
  quat_normalize(r, t2);
  canonical_sign(r);
  if (!quat_check_unit(r)) return false;
  std::memcpy(out, r, sizeof r);
  return true;
}

// Applies the input's change since the previous record to the previous output: c * inverse(a) * b.
// With turns about one axis, input going from 10 to 15 degrees and an old output of 12 predicts
// 17. Nothing is written to out unless both joints succeed.
bool limb_rotation_predict(const double pA[2][4], const double cA[2][4], const double pB[2][4], double out[2][4]) {
  for (int k = 0; k < 2; ++k)
    if (!quat_check_unit(pA[k]) || !quat_check_unit(cA[k]) || !quat_check_unit(pB[k])) return false;
  double r[2][4];
  for (int k = 0; k < 2; ++k) {
    double a[4], b[4], c[4], ai[4], t[4], t2[4];
    quat_normalize(c, cA[k]);
    quat_normalize(a, pA[k]);
    quat_normalize(b, pB[k]);
    conj(ai, a);
    quat_mul(t, c, ai);
    quat_mul(t2, t, b);
    quat_normalize(r[k], t2);
    canonical_sign(r[k]);
    if (!quat_check_unit(r[k])) return false;
  }
  std::memcpy(out, r, sizeof r);
  return true;
}

// The record becomes valid only after all joints succeed; an early return leaves valid at 0 and
// refinement is skipped.
void continuity_record_fill(NativeSolver& s) {
  if (!continuity_enabled(s)) return;
  ContinuityRecord& r = s.continuity.current;
  for (auto& q : r.a) set_identity(q);
  // The first two joints of each of the four limbs. End joints are left out because the prediction
  // uses only these pairs.
  for (int32_t id : {24, 25, 29, 30, 32, 33, 36, 37}) {
    const int i = layout_index_of(s, id);
    // A joint absent from the layout keeps the identity. Its limb is skipped later, so the record
    // can still be valid.
    if (i < 0) continue;
    const JointBindRecord& b = s.config.jointModel[i];
    const JointBasisRecord& f = s.config.jointFrames[i];
    double t1[9], t2[9], at[9], X[9];
    mat3_mul(t1, b.parentBindRotation, b.outBasis);
    mat3_mul(t2, t1, f.preRotation);
    mat3_transpose(at, f.axisBasis);
    mat3_mul(X, t2, at);
    const int slot = canonical_slot_of(id);
    double qs[4], qx[4];
    mat3_to_quat_xyzw(qs, s.work_output.sourcePoseRecords[slot].localRotation);
    mat3_to_quat_xyzw(qx, X);
    if (!quat_conjugate_by(qs, qx, r.a[i])) return;
  }
  r.valid = 1;
}

// Returns false for unusable input. True means only that the search ran; found tells whether a
// better pose was accepted. Each chain solve, including the two that recover angles, counts
// towards n.
bool limb_continuity_search(const LimbChain& chain, const double pred[2][4], const LimbConfiguration& cur, uint32_t n,
                            LimbAccept accept, void* context, LimbSearchResult& r) {
  if (n > 4096 || !quat_pair_check(pred)) return false;
  for (const auto& q : cur.rotations)
    if (!quat_check_unit(q)) return false;
  if (!check_finite_bounded(cur.pole, 3, 1e6) || !check_finite_bounded(cur.target, 3, 1e6)) return false;
  if (!(std::isfinite(chain.upper_length) && chain.upper_length > 1e-9 && std::isfinite(chain.lower_length) &&
        chain.lower_length > 1e-9))
    return false;
  r = LimbSearchResult{};
  // The current pose is the starting best, so a candidate has to beat its error and the result
  // falls back to it.
  std::memcpy(r.best, cur.rotations, sizeof r.best);
  Search s{&chain, {}, n, accept, context, &r};
  std::memcpy(s.pred, pred, sizeof s.pred);
  const double cur_pair[2][4] = {{cur.rotations[0][0], cur.rotations[0][1], cur.rotations[0][2], cur.rotations[0][3]},
                                 {cur.rotations[1][0], cur.rotations[1][1], cur.rotations[1][2], cur.rotations[1][3]}};
  double e0[3];
  if (!limb_pose_error(pred, cur_pair, e0)) return false;
  std::memcpy(r.best_error, e0, sizeof e0);
  std::memcpy(r.start_error, e0, sizeof e0);
  double a[3], p[3];
  // With no budget or a zero error there is nothing to improve. The angles of the current pose are
  // recovered first to anchor the search.
  if (n != 0 && e0[2] != 0 && angles_of(s, cur_pair, a)) {
    std::memcpy(r.best_angles, a, sizeof a);
    r.angles_known = 1;
    if (angles_of(s, pred, p)) {
      candidate_try(s, p, n);
      // Steps from the predicted angles back towards the current ones, halving the distance each
      // time along the shorter way round. From 3.0 to -3.0 the difference wraps to 0.283, so the
      // first step is 3.142, not 0.
      for (int i = 1; i <= 6; ++i) {
        double c[3];
        for (int k = 0; k < 3; ++k)
          c[k] = a[k] + std::remainder(p[k] - a[k], 2 * std::numbers::pi) * std::ldexp(1.0, -i);
        candidate_try(s, c, n);
      }
      const uint32_t m = r.evaluations;
      // The passes around the prediction may use a third of what is left. With n at 384 and 9
      // spent, L is 9 + 375 / 3 = 134, enough for all four passes of 26.
      const uint32_t L = std::min(m + (n - m) / 3, n);
      for (int j = 0; j < 4; ++j) pattern_pass(s, p, std::numbers::pi / 4 * std::ldexp(1.0, -j), L);
      // Starts each pass from the best angles so far, with a radius halving from pi/4. At 384
      // evaluations the budget ends this during the eleventh pass.
      for (int j = 0; j < 12; ++j) {
        const double centre[3] = {r.best_angles[0], r.best_angles[1], r.best_angles[2]};
        pattern_pass(s, centre, std::numbers::pi / 4 * std::ldexp(1.0, -j), n);
      }
    }
  }
  r.budget_used = r.evaluations == n ? 1 : 0;
  return true;
}

// Refines the limbs one after another, each starting from the report the previous one left. A limb
// that cannot be refined is skipped and its pose stays as it was.
void limb_continuity_refine(NativeSolver& s, const IkModel& M, const IkTargetBlock& block, uint8_t hold) {
  ContinuityState& cs = s.continuity;
  if (!continuity_enabled(s) || cs.previous.valid == 0 || cs.current.valid == 0) return;
  const bool mesh = mesh_contact_active(s);
  if (mesh && !ik_contact_continuity_allowed(s)) return;
  IkReport& report = s.ik_report.report;
  IkReport base{};
  IkTargetReport base_targets{};
  IkHoldOut base_hold{};
  // This one baseline serves all limbs, so allowed errors cannot creep upwards from limb to limb.
  if (ik_solve_targets(&M, report.root, report.local, block.entries, block.count, &base, &base_targets, nullptr,
                       nullptr, hold != 0, &base_hold) != 0)
    return;
  uint8_t worse[kIkContacts][2] = {};
  FloorCache floor;
  const FloorConstraintList& list = s.floor_list;
  // Works out which joints the floor constraints read, so clearance can be cached across
  // candidates and limbs. The joint limit keeps every shift within the 32-bit masks.
  if (list.enabled != 0 && M.jointCount >= 1 && M.jointCount <= 25) {
    const int n = static_cast<int>(M.jointCount);
    bool inside = true;
    uint32_t pm = 0, rm = 0;
    for (const FloorConstraint& fc : list.constraints) {
      const IkPointSpec& sp = fc.spec;
      if (sp.frame_joint != -2) {
        if (sp.frame_joint >= n) inside = false;
        // Index -1 marks only the position of joint 0, and -2 marks nothing.
        if (sp.frame_joint == -1) pm |= 1u;
        if (sp.frame_joint >= 0 && sp.frame_joint < n) {
          pm |= 1u << sp.frame_joint;
          rm |= 1u << sp.frame_joint;
        }
      }
      for (int k = 0; k < 12; ++k) {
        if (!(sp.weights[k] > 0) || sp.joints[k] == -2) continue;
        if (sp.joints[k] >= n) inside = false;
        if (sp.joints[k] == -1) pm |= 1u;
        if (sp.joints[k] >= 0 && sp.joints[k] < n) {
          pm |= 1u << sp.joints[k];
          rm |= 1u << sp.joints[k];
        }
      }
    }
    // An index beyond the joint count leaves the cache off, and clearance is then computed afresh
    // for each candidate.
    if (inside) {
      floor.enabled = 1;
      floor.joint_count = M.jointCount;
      floor.position_mask = pm;
      floor.rotation_mask = rm;
    }
  }
  for (int k = 0; k < 4; ++k) {
    const int s0 = layout_index_of(s, kLimbIds[k][0]);
    const int s1 = layout_index_of(s, kLimbIds[k][1]);
    const int s2 = layout_index_of(s, kLimbIds[k][2]);
    if (s0 < 0 || s1 < 0 || s2 < 0) continue;
    bool stiff = false;
    for (int j : {s0, s1, s2})
      for (double v : M.limits[j].stiffness) stiff = stiff || v == 1.0;
    // A limb is left alone if any of its axes has stiffness exactly 1, or if its three joints are
    // not direct parent and child.
    if (stiff || M.parents[s1] != s0 || M.parents[s2] != s1) continue;
    // A copy, as report is overwritten below while the acceptance still compares with this limb's
    // starting pose.
    const IkReport C = report;
    double R[4] = {0, 0, 0, 1};
    // Without a parent the identity stays, and the limb's frame is the world.
    if (s0 > 0 && M.parents[s0] >= 0) std::memcpy(R, C.world_rot[M.parents[s0]], sizeof R);
    LimbChain chain;
    limb_chain_init(chain);
    std::memcpy(chain.upper, M.offsets[s1], sizeof chain.upper);
    std::memcpy(chain.lower, M.offsets[s2], sizeof chain.lower);
    double d[3];
    // The target is where the end joint already is, seen from the limb's root, so the search
    // changes how the limb reaches it and not where it ends.
    for (int m = 0; m < 3; ++m) d[m] = C.world_pos[s2][m] - C.world_pos[s0][m];
    rotate_inverse(chain.target, R, d);
    for (int m = 0; m < 3; ++m) d[m] = C.world_pos[s1][m] - C.world_pos[s0][m];
    rotate_inverse(chain.pole, R, d);
    std::memcpy(chain.root_rotation, C.local[s0], sizeof chain.root_rotation);
    // The chain takes middle and end rotations accumulated from the limb's root, whereas the
    // report stores each relative to its parent.
    quat_mul(chain.middle_rotation, C.local[s0], C.local[s1]);
    quat_mul(chain.end_rotation, chain.middle_rotation, C.local[s2]);
    LimbChain prepared;
    if (limb_chain_prepare(chain, prepared) != kChainOk) continue;
    // Scales with the distances involved: a root 1.0 from the origin and two bones of 0.5 give 2 *
    // 2^-44, about 1.1e-13. It stays 0 if any input is unusable.
    double motion = 0;
    if (finite_within(C.world_pos[s0], 3, 1e9) && finite_within(C.world_pos[s1], 3, 1e9) &&
        finite_within(C.world_pos[s2], 3, 1e9) && std::isfinite(prepared.upper_length) &&
        std::isfinite(prepared.lower_length) && prepared.upper_length > 0 && prepared.lower_length > 0)
      motion = (len3(C.world_pos[s0]) + prepared.upper_length + prepared.lower_length) * std::ldexp(1.0, -44);
    LimbConfiguration cur;
    std::memcpy(cur.rotations[0], C.local[s0], sizeof cur.rotations[0]);
    std::memcpy(cur.rotations[1], C.local[s1], sizeof cur.rotations[1]);
    std::memcpy(cur.rotations[2], C.local[s2], sizeof cur.rotations[2]);
    std::memcpy(cur.pole, chain.pole, sizeof cur.pole);
    std::memcpy(cur.target, chain.target, sizeof cur.target);
    const double pa[2][4] = {{cs.previous.a[s0][0], cs.previous.a[s0][1], cs.previous.a[s0][2], cs.previous.a[s0][3]},
                             {cs.previous.a[s1][0], cs.previous.a[s1][1], cs.previous.a[s1][2], cs.previous.a[s1][3]}};
    const double ca[2][4] = {{cs.current.a[s0][0], cs.current.a[s0][1], cs.current.a[s0][2], cs.current.a[s0][3]},
                             {cs.current.a[s1][0], cs.current.a[s1][1], cs.current.a[s1][2], cs.current.a[s1][3]}};
    const double pb[2][4] = {{cs.previous.b[s0][0], cs.previous.b[s0][1], cs.previous.b[s0][2], cs.previous.b[s0][3]},
                             {cs.previous.b[s1][0], cs.previous.b[s1][1], cs.previous.b[s1][2], cs.previous.b[s1][3]}};
    double pred[2][4];
    if (!limb_rotation_predict(pa, ca, pb, pred)) continue;
    Accept acc{&s, &M, &block, hold,   &base, &base_targets,      &base_hold,     &C,  worse, &floor,
               s0, s1, s2,     motion, C,     s.ik_target_report, {1e100, 1e100}, mesh};
    LimbSearchResult result;
    if (!limb_continuity_search(prepared, pred, cur, 384, accept_candidate, &acc, result) || result.found == 0)
      continue;
    // The report comes from the acceptance and not from the search result, because
    // accept_candidate may have rebuilt the end rotation.
    IkReport& best = acc.best;
    for (uint32_t j = 0; j < M.contactCount; ++j) {
      const IkContact& ct = M.contacts[j];
      // Remembers errors that passed only through the rounding allowance, so the next limbs are
      // not refused for them.
      if (ct.positionWeight > 0 && best.contact_distance[j] > std::max(base.contact_distance[j], ct.positionTolerance))
        worse[j][0] = 1;
      if (ct.orientationWeight > 0 && best.contact_angle[j] > std::max(base.contact_angle[j], ct.angleTolerance))
        worse[j][1] = 1;
    }
    // The evaluation did not do the original solving, so its iteration count and joint flags are
    // carried over from the earlier report.
    best.iterations = C.iterations;
    best.clamped_mask |= C.clamped_mask;
    best.singular_mask |= C.singular_mask;
    report = best;
    s.ik_target_report = acc.best_targets;
    if (list.enabled != 0) {
      s.floor_list.record.last_lowest[0] = acc.best_lowest[0];
      s.floor_list.record.last_lowest[1] = acc.best_lowest[1];
    }
    if (mesh) ik_contact_continuity_keep(s, acc.best_mesh, acc.best_summary);
    cs.status.refined_mask |= 1u << k;
  }
}

}  // namespace plimo::native_solver

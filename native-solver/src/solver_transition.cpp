/*
 * Carries the foot plant's changed channel values into a pose that is already solved, then moves
 * each foot to clear the floor. When a leg's values changed, stage_transition_blend runs the body
 * stages a second time and transplants just the changed legs into the first pose; after that
 * leg_reach_solve shifts each foot by a bounded step. The pose being edited is work_output, and
 * transition_work holds the copies that are compared with it or put back. Trouble with a single
 * leg goes into that leg's report, not into the return value.
 */
#include "solver_transition.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "solver_ik_stage.hpp"
#include "solver_instance.hpp"
#include "solver_limb_chain.hpp"
#include "solver_limbs.hpp"
#include "solver_math.hpp"
#include "solver_pipeline.hpp"
#include "solver_pose.hpp"

namespace plimo::native_solver {
namespace {

constexpr int32_t kLegIds[2][3] = {{32, 33, 34}, {36, 37, 38}};

double len3(const double a[3]) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }
void mul_tn(double out[9], const double a[9], const double b[9]) {
  double at[9];
  mat3_transpose(at, a);
  mat3_mul(out, at, b);
}

struct Leg {
  int upper, lower, foot;
};
Leg leg_of(const NativeSolver& s, int leg) {
  return {layout_index_of(s, kLegIds[leg][0]), layout_index_of(s, kLegIds[leg][1]),
          layout_index_of(s, kLegIds[leg][2])};
}

// Re-attaches joint i under its parent's current frame with the rotation relative to its parent
// that `source` holds.
void attach_as(NativeSolver& s, int i, const SolverOutput& source) {
  // The parent must already hold its new pose, so a subtree has to be walked from the top down,
  // and joint i needs a parent. The position comes from the bind offset, not from source's
  // positions.
  const int p = s.joint_parents[i];
  const SolverOutput& w = s.work_output;
  double rel[9], W[9], o[3], pos[3];
  mul_tn(rel, source.jointWorldFrames[p], source.jointWorldFrames[i]);
  mat3_mul(W, w.jointWorldFrames[p], rel);
  mat3_mul_vec(o, w.jointWorldFrames[p], s.config.jointModel[i].bindOffset);
  for (int k = 0; k < 3; ++k) pos[k] = w.jointPositions[p][k] + o[k];
  joint_set_world_pose(s, i, W, pos);
}

// Blends the leg's two contact points into P, w = 0 giving the first and 1 the second, and returns
// the height of P above the floor margin.
double contact_y(const NativeSolver& s, int leg, double w, double P[3]) {
  double A[3], B[3];
  leg_contact_point(s, 2 * leg, A);
  leg_contact_point(s, 2 * leg + 1, B);
  for (int k = 0; k < 3; ++k) P[k] = (1 - w) * A[k] + w * B[k];
  return (1 - w) * A[1] + w * B[1] - s.floor_list.margin;
}

}  // namespace

// Takes the lowest of the leg's floor points. A leg without floor constraints gets 1e100, which
// reads as far above the floor and asks for no lift.
double leg_floor_clearance(const NativeSolver& s, int leg) {
  double lowest = 1e100;
  const SolverOutput& w = s.work_output;
  for (const FloorConstraint& fc : s.floor_list.constraints) {
    if (fc.leg != static_cast<uint32_t>(leg)) continue;
    double q[3];
    point_spec_world(fc.spec, w.jointPositions, w.jointWorldFrames, q);
    lowest = std::min(lowest, q[1] - s.floor_list.margin);
  }
  return lowest;
}

void leg_contact_point(const NativeSolver& s, int spec, double out[3]) {
  point_spec_world(s.leg_contact_specs[spec], s.work_output.jointPositions, s.work_output.jointWorldFrames, out);
}

bool leg_limit_check(const NativeSolver& s, int leg, const SolverOutput& reference) {
  const bool strict = s.block136_stored != 0 && s.stored_block136.strictLimits != 0;
  return subtree_limit_check(s, leg_of(s, leg).upper, reference, strict);
}

// First gives the leg B's rotations relative to each parent. With R, thigh and shin then keep
// those joint positions but take R's frames, swung onto the new bone directions, so that R's twist
// about the bone survives. keep also holds the foot's world frame at R's. A null R stops after the
// first step, which puts a leg back when B is the starting pose.
void leg_pose_transplant(NativeSolver& s, int leg, const SolverOutput& B, const SolverOutput* R, bool keep) {
  const Leg g = leg_of(s, leg);
  if (g.upper < 0 || g.lower < 0 || g.foot < 0) return;
  for_each_in_subtree(s, g.upper, [&](int i) { attach_as(s, i, B); });
  if (R == nullptr) return;
  SolverOutput& w = s.work_output;
  double foot_frame[9];
  std::memcpy(foot_frame, keep ? R->jointWorldFrames[g.foot] : w.jointWorldFrames[g.foot], sizeof foot_frame);
  const int pairs[2][2] = {{g.upper, g.lower}, {g.lower, g.foot}};
  for (const auto& pr : pairs) {
    const int D = pr[0], I = pr[1];
    const double* RW = R->jointWorldFrames[D];
    double a[3], b[3], sw[4], S[9], W[9], pos[3];
    mat3_mul_vec(a, RW, s.config.jointModel[I].bindOffset);
    for (int k = 0; k < 3; ++k) b[k] = w.jointPositions[I][k] - w.jointPositions[D][k];
    const double f1[3] = {RW[0], RW[3], RW[6]}, f2[3] = {RW[2], RW[5], RW[8]};
    swing_between(sw, a, b, f1, f2);
    quat_to_mat3(S, sw);
    mat3_mul(W, S, RW);
    std::memcpy(pos, w.jointPositions[D], sizeof pos);
    joint_set_world_pose(s, D, W, pos);
  }
  double pos[3];
  std::memcpy(pos, w.jointPositions[g.foot], sizeof pos);
  joint_set_world_pose(s, g.foot, foot_frame, pos);
  if (keep)
    for_each_in_subtree(s, g.foot, [&](int i) {
      if (i != g.foot) attach_as(s, i, B);
    });
}

// Two-bone reach of the foot to T from the current hip. R gives the bend direction, S0 the
// starting rotations and the reference for the limits. Neither may be transition_work.before,
// which is overwritten here, and S0 must not be work_output, since it is read after the new pose
// is written.
uint32_t leg_reach_solve(NativeSolver& s, int leg, const double T[3], const SolverOutput& S0, const SolverOutput& R) {
  const Leg g = leg_of(s, leg);
  if (g.upper < 0 || g.lower < 0 || g.foot < 0) return SOLVER_INTERNAL;
  SolverOutput& w = s.work_output;
  SolverOutput& W0 = s.transition_work.before;
  W0 = w;
  double H[3], v[3];
  std::memcpy(H, w.jointPositions[g.upper], sizeof H);
  const double a = len3(s.config.jointModel[g.lower].bindOffset), b = len3(s.config.jointModel[g.foot].bindOffset);
  for (int k = 0; k < 3; ++k) v[k] = T[k] - H[k];
  bool shortened = false;
  // Stops just short of a straight leg. Lengths 40 and 42 reach a little under 82; a target at 90
  // is pulled back along the same line.
  const double reach = 0.99999999 * (a + b);
  double lv = len3(v);
  if (lv > reach) {
    for (double& x : v) x *= reach / lv;
    lv = reach;
    shortened = true;
  }
  if (lv < std::fabs(a - b) + 1e-8) return SOLVER_INTERNAL;
  double d[3];
  for (int k = 0; k < 3; ++k) d[k] = R.jointPositions[g.foot][k] - H[k];
  if (!vec3_normalize_or_fail(d)) return SOLVER_INTERNAL;
  double pole[3];
  for (int k = 0; k < 3; ++k) pole[k] = R.jointPositions[g.lower][k] - H[k];
  const double along = pole[0] * d[0] + pole[1] * d[1] + pole[2] * d[2];
  for (int k = 0; k < 3; ++k) pole[k] -= along * d[k];
  const LimbHingeRecord& hinge = s.hinge_records[leg];
  // The pole is the knee's offset at right angles to the hip-foot line. A nearly straight
  // reference leg has almost none, so the cross product of that line and the hinge axis in world
  // space supplies the bend direction.
  if (len3(pole) < (a + b) * 1e-8 && hinge.valid != 0) {
    double At[9], M[9], h[3];
    mat3_transpose(At, hinge.frame_a);
    mat3_mul(M, R.jointWorldFrames[g.upper], At);
    mat3_mul_vec(h, M, hinge.axis);
    pole[0] = d[1] * h[2] - d[2] * h[1];
    pole[1] = d[2] * h[0] - d[0] * h[2];
    pole[2] = d[0] * h[1] - d[1] * h[0];
  }
  const double fx[3] = {1, 0, 0}, fz[3] = {0, 0, 1};
  double turn[4], turned[3];
  swing_between(turn, d, v, fx, fz);
  quat_rotate_vec(turned, turn, pole);
  LimbChain c;
  limb_chain_init(c);
  std::memcpy(c.upper, s.config.jointModel[g.lower].bindOffset, sizeof c.upper);
  std::memcpy(c.lower, s.config.jointModel[g.foot].bindOffset, sizeof c.lower);
  std::memcpy(c.target, v, sizeof c.target);
  std::memcpy(c.pole, turned, sizeof c.pole);
  std::memcpy(c.root_rotation, S0.jointRecords[g.upper].worldRotation, sizeof c.root_rotation);
  std::memcpy(c.middle_rotation, S0.jointRecords[g.lower].worldRotation, sizeof c.middle_rotation);
  std::memcpy(c.end_rotation, w.jointRecords[g.foot].worldRotation, sizeof c.end_rotation);
  LimbChain prepared;
  LimbChainPose pose;
  const double zero[3] = {0, 0, 0};
  if (limb_chain_prepare(c, prepared) != kChainOk || !limb_chain_solve(prepared, zero, pose)) return SOLVER_INTERNAL;
  double WU[9], WL[9], qm[4], knee[3], foot[3];
  quat_to_mat3(WU, pose.root);
  quat_mul(qm, pose.root, pose.middle);
  quat_to_mat3(WL, qm);
  for (int k = 0; k < 3; ++k) {
    knee[k] = H[k] + pose.middle_position[k];
    foot[k] = H[k] + pose.end_position[k];
  }
  leg_hinge_twist_fix(hinge, H, knee, foot, WU, WL, 1.0);
  joint_set_world_pose(s, g.upper, WU, H);
  joint_set_world_pose(s, g.lower, WL, knee);
  // The foot keeps its world frame and only moves, so it does not tilt with the shin.
  joint_set_world_pose(s, g.foot, W0.jointWorldFrames[g.foot], foot);
  for_each_in_subtree(s, g.foot, [&](int i) {
    if (i != g.foot) attach_as(s, i, W0);
  });
  if (!leg_limit_check(s, leg, S0)) {
    w = W0;
    return 3;
  }
  // A shortened reach leaves its new pose in place while reporting failure; the earlier
  // SOLVER_INTERNAL returns leave the pose as it was.
  return shortened ? SOLVER_INTERNAL : SOLVER_OK;
}

uint32_t stage_transition_blend(NativeSolver& s, const FrameInput& in) {
  FootPlantRecords& fp = s.foot_plant;
  if (fp.report.active == 0) return SOLVER_OK;
  TransitionWork& tw = s.transition_work;
  SolverOutput& w = s.work_output;
  tw.start = w;
  const HumanLimbReport H0 = s.human_report;
  const double* frame = s.stored_frame.channelValues;
  const double* copy = fp.values;
  const auto restore = [&] {
    w = tw.start;
    s.human_report = H0;
  };
  bool changed = false;
  for (int v : {51, 52, 63, 64}) changed = changed || !(copy[v] == frame[v]);
  if (changed) {
    // The retarget stage reads and rewrites the carried feet, so the second solve must start from
    // the frame's values and not from the first solve's result.
    std::copy_n(in.carried, 6, w.carriedValues);
    uint32_t status = stage_body_retarget(s, in, copy);
    if (status != SOLVER_OK) {
      restore();
      return status;
    }
    if (!stage_bone_frames(s)) {
      restore();
      return SOLVER_INTERNAL;
    }
    status = stage_human_limbs(s, in.limbs);
    if (status != SOLVER_OK) {
      restore();
      return status;
    }
    tw.second = w;
    const HumanLimbReport HB1 = s.human_report;
    restore();
    for (int leg = 0; leg < 2; ++leg) {
      const int v = leg == 0 ? 51 : 63;
      if (copy[v] == frame[v] && copy[v + 1] == frame[v + 1]) continue;
      const bool keep = frame[v + 1] == 100 && copy[v + 1] == 100;
      leg_pose_transplant(s, leg, tw.second, &tw.start, keep);
      if (leg_limit_check(s, leg, tw.start)) {
        s.human_report.limbs[2 + leg] = HB1.limbs[2 + leg];
      } else {
        // The limits refuse the new leg: the first pose's leg comes back, and the report shows the
        // values that pose was solved from.
        leg_pose_transplant(s, leg, tw.start, nullptr, false);
        FootPlantLegReport& rep = fp.report.legs[leg];
        rep.status = 3;
        rep.value1 = frame[v];
        rep.value2 = frame[v + 1];
      }
    }
  }
  // The index is 11. m is the farthest the reach may take the foot from p0, and must not be
  // negative for the clamp below.
  const double m = s.stored_block136.values[(112 - 24) / 8];
  const bool pull_switch = s.stored_block136.pull != 0;
  const double stiffness = s.floor_list.stiffness;
  for (int leg = 0; leg < 2; ++leg) {
    const Leg g = leg_of(s, leg);
    if (g.upper < 0 || g.lower < 0 || g.foot < 0) continue;
    FootPlantLegReport& rep = fp.report.legs[leg];
    const FootPlantOutput& o = fp.outputs[leg];
    const int v = leg == 0 ? 51 : 63;
    double p0[3];
    std::memcpy(p0, w.jointPositions[g.foot], sizeof p0);
    const double c0 = leg_floor_clearance(s, leg);
    rep.clearance_before = c0;
    double P[3];
    const double h = contact_y(s, leg, o.heel_toe, P);
    const double gap = stiffness - c0;
    // A foot too low rises by the full gap; one too high sinks by a share, measured on no more
    // than h. With stiffness 0, a clearance of -2 gives J = 2; a clearance of 3 with h = 5 and
    // compression_stance 0.5 gives -1.5.
    double J = std::max(gap, 0.0) + o.compression_stance * std::min(0.0, std::max(-h, gap));
    if (o.stance == 0) J = std::max(gap, 0.0);
    double target[3] = {p0[0], p0[1], p0[2]};
    if (pull_switch) {
      contact_y(s, leg, o.heel_toe, P);
      double pull = rep.value1 / 100;
      // The cap applies while the report still has the foot plant's value: a frame value of 80
      // with scale 0.5 cuts a value1 of 60 from 0.6 to 0.4.
      if (o.computed != 0 && fp.report.has_timestamp != 0 && rep.value1 == copy[v])
        pull = std::min(frame[v] / 100 * o.scale[2], pull);
      pull *= o.scaled_plant;
      rep.pull = pull;
      if (pull > 0) {
        target[0] = p0[0] + (o.contact[0] - P[0]) * pull;
        target[2] = p0[2] + (o.contact[2] - P[2]) * pull;
      }
    }
    target[1] = p0[1] + std::clamp(J, -m, m);
    double step[3];
    for (int k = 0; k < 3; ++k) step[k] = target[k] - p0[k];
    // The vertical step alone is within m, but with the pull added the whole may not be: (4, 3, 0)
    // with m = 4 is scaled by 0.8 to (3.2, 2.4, 0).
    if (pull_switch && len3(step) > m) {
      const double f = m / len3(step);
      for (int k = 0; k < 3; ++k) target[k] = p0[k] + step[k] * f;
    }
    for (int k = 0; k < 3; ++k) step[k] = target[k] - p0[k];
    if (len3(step) > 1e-9) {
      tw.reference = w;
      uint32_t r = leg_reach_solve(s, leg, target, tw.start, tw.reference);
      if (r != 0) {
        rep.status = r;
      } else {
        for (int attempt = 0; attempt < 3; ++attempt) {
          const double c = leg_floor_clearance(s, leg);
          if (c >= -1e-7) break;
          // Raises the foot until its lowest point sits at stiffness. With stiffness 0, if the
          // clamp cut a needed rise of 7 to m = 5, this asks for 7 again and ends in status 4.
          const double y = stiffness - c + w.jointPositions[g.foot][1];
          if (std::fabs(y - p0[1]) > m) {
            rep.status = 4;
            break;
          }
          const double t2[3] = {w.jointPositions[g.foot][0], y, w.jointPositions[g.foot][2]};
          r = leg_reach_solve(s, leg, t2, tw.start, tw.reference);
          if (r != 0) {
            rep.status = r;
            break;
          }
        }
      }
    }
    const double c1 = leg_floor_clearance(s, leg);
    rep.clearance_after = c1;
    // A leg with a failure status that is still below the floor is compared with the starting
    // pose's leg, and the one with more clearance stays; a tie keeps the current one.
    if (c1 < -1e-7 && rep.status != 0) {
      tw.kept = w;
      leg_pose_transplant(s, leg, tw.start, nullptr, false);
      const double c2 = leg_floor_clearance(s, leg);
      if (c2 > c1) {
        rep.clearance_after = c2;
        rep.value1 = frame[v];
        rep.value2 = frame[v + 1];
        s.human_report.limbs[2 + leg] = H0.limbs[2 + leg];
      } else {
        w = tw.kept;
      }
    }
    rep.contact_height = contact_y(s, leg, o.heel_toe, P);
    rep.vertical_displacement = w.jointPositions[g.foot][1] - p0[1];
    rep.horizontal_displacement = std::hypot(w.jointPositions[g.foot][0] - p0[0], w.jointPositions[g.foot][2] - p0[2]);
    if (rep.clearance_after < -1e-7 && rep.status == 0) rep.status = 4;
  }
  return SOLVER_OK;
}

}  // namespace plimo::native_solver

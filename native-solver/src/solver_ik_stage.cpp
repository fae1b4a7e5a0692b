/*
 * Runs one frame's IK: a copy of the stored model is filled from the current pose, its contacts go
 * to world space and are lowered to the floor, and the solve's report is turned back into the
 * output's pose arrays. The steps share the report in s.ik_report, which each solve overwrites and
 * the next step reads. Between solve and write-back, solver_iterative_solve adds targets for floor
 * constraints that are violated and solves again, and limb continuity may refine the result. The
 * order matters, since the floor steps expect world-space contacts and the write-back expects the
 * last report.
 */
#include "solver_ik_stage.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "solver_contact.hpp"
#include "solver_continuity.hpp"
#include "solver_ik_entry.hpp"
#include "solver_math.hpp"
#include "solver_pose.hpp"

namespace plimo::native_solver {
namespace {

// Zero targets under a header that passes the entry points' block check, so floor targets can be
// appended to it.
IkTargetBlock empty_block() {
  IkTargetBlock b{};
  b.version = 1;
  b.size = sizeof(IkTargetBlock);
  return b;
}

// Contact points come in as offsets along world axes from their joint: a joint at (0, 90, 10) and
// an offset of (0, -8, 0) give (0, 82, 10). Rotations are applied on the left of the joint's world
// frame. It may run once per model copy, as a second pass would add the joint position again.
void contacts_to_world(const NativeSolver& s, IkModel& m) {
  const SolverOutput& w = s.work_output;
  for (uint32_t c = 0; c < m.contactCount; ++c) {
    IkContact& ct = m.contacts[c];
    const int j = ct.joint;
    for (int k = 0; k < 3; ++k) ct.point[k] += w.jointPositions[j][k];
    double R[9], RW[9];
    quat_to_mat3(R, ct.rotation);
    mat3_mul(RW, R, w.jointWorldFrames[j]);
    mat3_to_quat_xyzw(ct.rotation, RW);
  }
}

// The output's pose arrays from the stage's solved world rotations and positions.
uint32_t write_back(NativeSolver& s) {
  SolverOutput& w = s.work_output;
  const IkReport& r = s.ik_report.report;
  for (uint32_t i = 0; i < s.joint_count; ++i) {
    const JointBindRecord& b = s.config.jointModel[i];
    double W[9], D[9], Dt[9], Bt[9], T[9], L[9];
    quat_to_mat3(W, r.world_rot[i]);
    const int p = s.joint_parents[i];
    // D is the frame in which the joint's bind rotation applies. For a child it uses the parent's
    // world frame already replaced in this loop, so parents must come before their children;
    // otherwise the pose from before the solve would leak in.
    if (p < 0)
      std::memcpy(D, b.rootBindBasis, sizeof D);
    else
      mat3_mul(D, w.jointWorldFrames[p], b.parentBindRotation);
    mat3_transpose(Dt, D);
    mat3_transpose(Bt, b.bindRotation);
    // Solves W = D * B * L for the local frame L, using transposes as inverses of the rotations D
    // and B.
    mat3_mul(T, Dt, W);
    mat3_mul(L, Bt, T);
    std::memcpy(w.jointWorldFrames[i], W, sizeof W);
    std::memcpy(w.jointLocalFrames[i], L, sizeof L);
    std::memcpy(w.jointPositions[i], r.world_pos[i], sizeof(double) * 3);
    SolverJointRecord& rec = w.jointRecords[i];
    // Joint records hold a hundredth of the solver's length: 90 becomes 0.9.
    for (int k = 0; k < 3; ++k) rec.position[k] = r.world_pos[i][k] * 0.01;
    mat3_to_quat_xyzw(rec.localRotation, L);
    mat3_to_quat_xyzw(rec.worldRotation, W);
  }
  // Eleven doubles per record: 3 for position and 4 for each rotation. The count must follow any
  // change of the record. A failure is reported after the arrays have been overwritten.
  return check_finite_1e8(&w.jointRecords[0].position[0], s.joint_count * 11) ? SOLVER_OK : SOLVER_INTERNAL;
}

}  // namespace

uint32_t ik_solve_dispatch(NativeSolver& s, const IkModel& model, const IkTargetBlock* block, bool rows, bool warm) {
  IkReport& report = s.ik_report.report;
  // The model mesh's contacts take over the plain solve.
  if (!rows && mesh_contact_active(s)) return ik_contact_mesh_dispatch(s, model, block);
  // Row solves skip the mesh contacts even when these are active. Without a block, rows has no
  // effect here and the plain solve runs.
  if (rows && block != nullptr)
    return ik_solve_rows(s.floor_list.work_state.get(), &model, block->entries, block->count, &report,
                         &s.ik_target_report, nullptr, warm, nullptr, true);
  if (block != nullptr) return ik_solve_with_block(&model, block, &report, &s.ik_target_report);
  return ik_solve_default(&model, &report);
}

void ik_floor_compensation(NativeSolver& s, IkModel& m) {
  FloorData& fd = s.floor_data;
  if (fd.enabled == 0) return;
  const SolverOutput& w = s.work_output;
  // Side k owns reference points 2k and 2k + 1; the joint of the first one selects the contacts to
  // lower.
  for (int k = 0; k < 2; ++k) {
    const int r = 2 * k;
    const int j = fd.points[r].joint;
    for (uint32_t c = 0; c < m.contactCount; ++c) {
      IkContact& ct = m.contacts[c];
      if (ct.joint != j || !(ct.positionWeight > 0)) continue;
      double R[9], Wt[9], C[9];
      quat_to_mat3(R, ct.rotation);
      mat3_transpose(Wt, w.jointWorldFrames[j]);
      // C turns the joint's present world orientation into the contact's, and its second row gives
      // the y component of a turned offset. So h is each reference point's height above the floor
      // as it would be with the contact reached.
      mat3_mul(C, R, Wt);
      const double* u = &C[3];
      double h[2];
      for (int e = 0; e < 2; ++e) {
        const FloorReference& ref = fd.points[r + e];
        double q[3];
        mat3_mul_vec(q, w.jointWorldFrames[ref.joint], ref.offset);
        double d = 0;
        for (int a = 0; a < 3; ++a) d += u[a] * (q[a] + w.jointPositions[ref.joint][a] - w.jointPositions[j][a]);
        h[e] = d + ct.point[1] - fd.base_height;
      }
      const double Q = std::min({h[0], h[1], 1e100});
      const double R0 = fd.selector[k] == 1 ? h[1] : (fd.selector[k] == 0 ? h[0] : 0.0);
      const double S = std::max(R0, 0.0);
      fd.raw_lowering[k] = S;
      // Limits the lowering by the selected height, the lower of both heights and the cap. Heights
      // 3 and 1.5 with selector 0, cap 2 and blend 0.5 give min(3, 1.5, 2) = 1.5 and lower the
      // contact by 0.75. A selector other than 0 or 1 gives no lowering.
      const double U = std::min({S, std::max(Q, 0.0), fd.lowering_cap});
      fd.applied_lowering[k] = fd.blend[k] * U;
      ct.point[1] -= fd.applied_lowering[k];
    }
  }
}

uint32_t stage_ik_solve(NativeSolver& s) {
  IkStageRecord& rec = s.ik_report;
  rec = IkStageRecord{};
  rec.version = 1;
  rec.model_stored = s.model_stored() ? 1 : 0;
  rec.model_sequence = s.model_stored() ? s.stored_model.sequence : 0;
  // Without a stored full-body model or the frame's flag bit 4 the stage succeeds with report
  // status 3 and leaves the output pose as it was.
  if (!s.model_stored() || s.stored_model.model.fullBodyMode == 0 || (s.stored_frame.frameFlags & 4u) == 0) {
    rec.report.version = 1;
    rec.report.status = 3;
    return SOLVER_OK;
  }
  // A copy, because the following steps move contacts in place and the stored model must keep its
  // joint-relative offsets for later frames.
  IkModel M = s.stored_model.model;
  ik_model_fill_pose(s, M, true);
  continuity_record_fill(s);
  contacts_to_world(s, M);
  ik_floor_compensation(s, M);
  const IkTargetBlock* targets = nullptr;
  uint32_t status = ik_contact_targets(s, M, targets);
  if (status != SOLVER_OK) return status;
  status = ik_contact_pose_push(s);
  if (status != SOLVER_OK) return status;
  status = ik_solve_dispatch(s, M, targets, false, false);
  if (status != SOLVER_OK) return status;
  // Defaults for the continuity step. The floor solve replaces them only when it has solved at
  // least once.
  IkModel M2 = M;
  IkTargetBlock B = targets != nullptr ? *targets : empty_block();
  uint8_t hold = 0;
  status = solver_iterative_solve(s, M, targets, &M2, &B, &hold);
  if (status != SOLVER_OK) return status;
  limb_continuity_refine(s, M2, B, hold);
  status = ik_contact_stage_finish(s);
  if (status != SOLVER_OK) return status;
  if (s.floor_list.record.ran != 0) {
    // The stage's own targets count, not the floor's working set.
    IkTargetReport& r = s.ik_target_report;
    r.count = targets != nullptr ? targets->count : 0;
    r.all_satisfied = 1;
    // Floor targets are appended behind the stage's own, so the first shortfalls still match
    // targets. With 3 stored and 2 floor targets, only the first 3 are judged here.
    for (uint32_t i = 0; i < r.count && i < kIkBlockTargets; ++i)
      if (targets->entries[i].weight > 0 && r.shortfall[i] > targets->entries[i].tolerance) r.all_satisfied = 0;
  }
  return write_back(s);
}

void point_spec_world(const IkPointSpec& spec, const double (*positions)[3], const double (*frames)[9], double out[3]) {
  double d[3], p[3] = {0, 0, 0};
  // The root's displacement from the spec's reference, which moves points and frames coded -1.
  for (int m = 0; m < 3; ++m) d[m] = positions[0][m] - spec.root_reference[m];
  for (int k = 0; k < 12; ++k) {
    const double w = spec.weights[k];
    if (!(w > 0)) continue;
    const double* l = spec.points[k];
    const int j = spec.joints[k];
    double q[3];
    // Joint -2 is a fixed world point, -1 follows the root's translation but not its rotation, and
    // 0 or more is carried rigidly by that joint.
    if (j == -2) {
      std::memcpy(q, l, sizeof q);
    } else if (j == -1) {
      for (int m = 0; m < 3; ++m) q[m] = l[m] + d[m];
    } else {
      mat3_mul_vec(q, frames[j], l);
      for (int m = 0; m < 3; ++m) q[m] += positions[j][m];
    }
    for (int m = 0; m < 3; ++m) p[m] += w * q[m];
  }
  // With frame_joint -2 the blended point is the result and the frame matrix is not read.
  if (spec.frame_joint == -2) {
    std::memcpy(out, p, sizeof p);
    return;
  }
  double v[3];
  for (int r = 0; r < 3; ++r)
    v[r] =
        spec.frame[4 * r] * p[0] + spec.frame[4 * r + 1] * p[1] + spec.frame[4 * r + 2] * p[2] + spec.frame[4 * r + 3];
  if (spec.frame_joint == -1) {
    for (int m = 0; m < 3; ++m) out[m] = v[m] + d[m];
    return;
  }
  const int f = spec.frame_joint;
  mat3_mul_vec(out, frames[f], v);
  for (int m = 0; m < 3; ++m) out[m] += positions[f][m];
}

uint32_t solver_iterative_solve(NativeSolver& s, const IkModel& M, const IkTargetBlock* stored, IkModel* model_out,
                                IkTargetBlock* block_out, uint8_t* hold_out) {
  FloorConstraintList& list = s.floor_list;
  if (list.enabled == 0) return SOLVER_OK;
  FloorRefineRecord& rec = list.record;
  rec.ran = 1;
  IkTargetBlock B = stored != nullptr ? *stored : empty_block();
  IkModel Mw = M;
  // Changes the working copy alone, and before the loop, since warm solves compare this model byte
  // for byte.
  for (uint32_t j = 0; j < Mw.jointCount; ++j)
    if (s.joint_ids[j] == 35 || s.joint_ids[j] > 38) std::fill_n(Mw.limits[j].stiffness, 3, 1.0);
  for (uint32_t c = 0; c < Mw.contactCount; ++c) Mw.contacts[c].kind = std::min(Mw.contacts[c].kind + 1, 3u);
  // Moves the stored targets down one level so that level 0 belongs to the floor targets: levels
  // 0, 2 and 3 become 1, 3 and 3.
  for (uint32_t t = 0; t < B.count; ++t) B.entries[t].level = std::min(B.entries[t].level + 1, 3u);
  uint32_t set[kIkBlockTargets];
  uint32_t set_size = 0;
  uint32_t n = 0;
  for (;;) {
    const IkReport& r = s.ik_report.report;
    double frames[kIkJoints][9];
    for (uint32_t j = 0; j < r.joint_count && j < static_cast<uint32_t>(kIkJoints); ++j)
      quat_to_mat3(frames[j], r.world_rot[j]);
    // A leg without constraints keeps 1e100 and so counts as clear.
    double lowest[2] = {1e100, 1e100};
    int index[2] = {-1, -1};
    rec.counts[0] = rec.counts[1] = 0;
    for (size_t c = 0; c < list.constraints.size(); ++c) {
      const FloorConstraint& fc = list.constraints[c];
      double q[3];
      point_spec_world(fc.spec, r.world_pos, frames, q);
      const double clearance = q[1] - list.margin;
      if (!std::isfinite(clearance)) return SOLVER_INTERNAL;
      const int leg = fc.leg == 0 ? 0 : 1;
      ++rec.counts[leg];
      if (clearance < lowest[leg]) {
        lowest[leg] = clearance;
        index[leg] = static_cast<int>(c);
      }
    }
    std::copy_n(lowest, 2, rec.last_lowest);
    if (n == 0) std::copy_n(lowest, 2, rec.first_lowest);
    if (lowest[0] >= 0 && lowest[1] >= 0) break;
    // Tested before solving: a limit of 3 allows three solves and a fourth look at the clearances,
    // and a limit of 0 fails on the first violation.
    if (n >= list.iteration_limit) return SOLVER_NO_CONVERGENCE;
    for (int leg = 0; leg < 2; ++leg) {
      if (!(lowest[leg] < 0)) continue;
      const uint32_t c = static_cast<uint32_t>(index[leg]);
      // A constraint already in the set is not added twice; the round still solves again from the
      // last pose.
      if (std::find(set, set + set_size, c) != set + set_size) continue;
      // The block holds 16 targets: a stored block's targets leave less room for the set.
      if (set_size == kIkBlockTargets || B.count == kIkBlockTargets) return SOLVER_NO_CONVERGENCE;
      set[set_size++] = c;
      IkTarget& t = B.entries[B.count++];
      t = IkTarget{};
      t.a = list.constraints[c].spec;
      // Point b is the fixed point (0, margin, 0) and the direction is world y, so the measured
      // value is the clearance. A stiffness of 0.4 aims at 0.4 and accepts 0.3 and up. The -2
      // frame joint is required for a spec with a fixed point.
      t.b.joints[0] = -2;
      t.b.weights[0] = 1.0;
      for (int k = 1; k < 12; ++k) t.b.joints[k] = -2;
      t.b.points[0][1] = list.margin;
      t.b.frame_joint = -2;
      t.direction_joint = -1;
      t.level = 0;
      t.direction[1] = 1.0;
      t.distance = list.stiffness;
      t.tolerance = list.stiffness * 0.25;
      t.weight = 1.0;
    }
    ++rec.iterations;
    rec.working_set = set_size;
    // The first round starts cold, because the work state may hold another model; later ones
    // continue from its final pose.
    const uint32_t status = ik_solve_dispatch(s, Mw, &B, true, n > 0);
    if (status != SOLVER_OK) return status;
    ++n;
  }
  if (n == 0) return SOLVER_OK;
  if (model_out != nullptr) *model_out = Mw;
  if (block_out != nullptr) *block_out = B;
  // The mesh-contact solve holds no reference pose, and its own rows would be lost to a re-solve.
  const bool mesh = mesh_contact_active(s);
  if (hold_out != nullptr) *hold_out = mesh ? 0 : 1;
  if (mesh) return SOLVER_OK;
  // Collects the joints named by all constraints, not just those in the working set. One bit per
  // joint needs joint numbers below 32.
  uint32_t mask = 0;
  for (const FloorConstraint& fc : list.constraints) {
    if (fc.spec.frame_joint >= 0) mask |= 1u << fc.spec.frame_joint;
    for (int k = 0; k < 12; ++k)
      if (fc.spec.weights[k] > 0 && fc.spec.joints[k] >= 0) mask |= 1u << fc.spec.joints[k];
  }
  // Valid because the last row solve stored this same Mw in the work state and its iterations are
  // still in the report.
  return ik_solve_cached(list.work_state.get(), &Mw, B.entries, B.count, mask, &s.ik_report.report,
                         &s.ik_target_report);
}

}  // namespace plimo::native_solver

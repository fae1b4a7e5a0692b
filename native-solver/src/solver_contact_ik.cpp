/*
 * Connects the IK step to mesh contact: it picks the contact targets, follows contact tracks, runs
 * the mesh contact solve and judges poses offered for limb continuity. Its shared state is the
 * solver's optional block, where results are kept as raw bytes and copied out and back around each
 * change. The pose push updates the track state that the mesh dispatch then reads, and the
 * dispatch stores the result that the pin refresh goes on to amend. Failure statuses are passed
 * up, except in the candidate check, where a failure turns the candidate down.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "solver_contact.hpp"
#include "solver_continuity.hpp"
#include "solver_ik_entry.hpp"
#include "solver_math.hpp"

namespace plimo::native_solver {

namespace {

// The stored flag is tested as well, so option values that were never stored cannot switch pinning
// on.
bool pinning_active(const NativeSolver& s) {
  return s.optional.contact_track_options_stored != 0 && s.optional.contact_track_options.pinning == 1;
}

void frame_pose(const SolverOutput& w, uint32_t joint_count, PoseBlock& out) {
  // Clearing the whole block first leaves the entries past joint_count at zero. joint_count must
  // fit the block's arrays.
  out = PoseBlock{};
  out.version = 1;
  out.size = sizeof(PoseBlock);
  out.jointCount = joint_count;
  for (uint32_t j = 0; j < joint_count; ++j) {
    std::copy_n(w.jointPositions[j], 3, out.positions[j]);
    std::copy_n(w.jointRecords[j].worldRotation, 4, out.rotations[j]);
  }
}

// The swept pass starts from the last committed pose while it is recent enough.
const PoseBlock* previous_pose(const NativeSolver& s, PoseBlock& storage) {
  const OptionalBlocks& o = s.optional;
  const MeshContactOptions& options = o.mesh_contact_options;
  if (options.previousPose != 1 || !s.primed || !o.frame_has_time || !s.last_has_timestamp) return nullptr;
  const double age = o.frame_time - s.last_timestamp;
  // Written as a negated test so that a NaN age is refused too. With maxPoseAge 0.1 and a last
  // time of 2.00, a frame at 2.05 has age 0.05 and is used, while one at 1.90 has a negative age
  // and gets null.
  if (!(age >= 0 && age <= options.maxPoseAge)) return nullptr;
  // The returned pointer refers to the caller's storage, which must therefore outlive the solve
  // that reads it.
  pose_block_from_output(s.cached_output, storage);
  return &storage;
}

// Returns a copy, so a change to it is lost unless store_result writes it back.
MeshContactResult stored_result(const OptionalBlocks& o) {
  MeshContactResult r;
  std::memcpy(&r, o.mesh_contact_report, sizeof r);
  return r;
}

void store_result(OptionalBlocks& o, const MeshContactResult& r) { std::memcpy(o.mesh_contact_report, &r, sizeof r); }

TrackStatus stored_track_status(const OptionalBlocks& o) {
  TrackStatus t;
  std::memcpy(&t, o.track_status, sizeof t);
  return t;
}

// The target report of a solve with the stage's target block: every target of the block counts,
// satisfied unless a weighted one falls short beyond its tolerance.
void finish_target_report(IkTargetReport& r, const IkTargetBlock& block) {
  r.count = block.count;
  r.all_satisfied = 1;
  // A shortfall equal to the tolerance still passes. With tolerance 0.01 and shortfall 0.02, a
  // target of weight 1 clears the flag and one of weight 0 does not; an empty block stays
  // satisfied.
  for (uint32_t i = 0; i < block.count && i < kIkBlockTargets; ++i)
    if (block.entries[i].weight > 0 && r.shortfall[i] > block.entries[i].tolerance) r.all_satisfied = 0;
}

// The conjugate is the inverse only for a unit quaternion, so q must be normalized.
void rotate_inverse(double out[3], const double q[4], const double v[3]) {
  const double c[4] = {-q[0], -q[1], -q[2], q[3]};
  quat_rotate_vec(out, c, v);
}

}  // namespace

bool contact_targets_active(const NativeSolver& s) {
  return s.optional.model_mesh != nullptr && s.optional.contact_targets.mode == 1;
}

uint32_t ik_contact_target_filter(NativeSolver& s, const IkModel& M) {
  ContactTargetFeature& f = s.optional.contact_targets;
  // The caller's block stays untouched. Targets keep their slots in the working copy and differ
  // only in weight, so index j means the same target in entries, states and results.
  f.working = f.block;
  for (IkTarget& t : f.working.entries) t.weight = 0;
  f.changed_mask = 0;
  if (f.settings_enabled == 0) return SOLVER_OK;
  // The world frames of the model's pose, root first.
  const uint32_t n = std::min<uint32_t>(M.jointCount, kIkJoints);
  double world[kIkJoints][4];
  // A parent must come before its children, because world[p] is read here and has to be filled
  // already.
  for (uint32_t j = 0; j < n; ++j) {
    const int p = M.parents[j];
    if (j == 0 || p < 0) {
      quat_normalize(world[j], M.restRotations[j]);
    } else {
      double w[4];
      quat_mul(w, world[p], M.restRotations[j]);
      quat_normalize(world[j], w);
    }
  }
  const uint32_t count = std::min({f.target_count, f.block.count, static_cast<uint32_t>(kIkBlockTargets)});
  for (uint32_t j = 0; j < count; ++j) {
    const IkTarget& t = f.block.entries[j];
    const ContactTargetEntry& e = f.entries[j];
    double a[3], b[3];
    uint32_t status = ik_forward_eval(&M, &t.a, a, nullptr);
    if (status == SOLVER_OK) status = ik_forward_eval(&M, &t.b, b, nullptr);
    if (status != SOLVER_OK) return status;
    static constexpr double kIdentity[4] = {0, 0, 0, 1};
    const int dj = t.direction_joint;
    // A direction joint outside the model falls back to identity, which makes the target's
    // direction a world direction.
    const double* W = dj >= 0 && static_cast<uint32_t>(dj) < n ? world[dj] : kIdentity;
    ContactSample sample{};
    sample.version = 1;
    sample.size = sizeof sample;
    sample.valid = f.mode;
    sample.gate = e.gate;
    sample.direction_check = e.reference;
    sample.mode = e.mode;
    // The bytes of the sequence are copied as they are, not converted to a number.
    std::memcpy(&sample.time, &f.sequence, sizeof sample.time);
    double ab[3];
    for (int k = 0; k < 3; ++k) ab[k] = a[k] - b[k];
    // The separation is brought into the direction joint's frame because the normal below is given
    // in that frame as well.
    rotate_inverse(sample.separation, W, ab);
    std::copy_n(t.direction, 3, sample.normal);
    if (e.reference != 0) {
      double d[3], v[3];
      quat_rotate_vec(d, W, t.direction);
      const int rj = e.reference_joint;
      if (rj >= 0 && static_cast<uint32_t>(rj) < n)
        quat_rotate_vec(v, world[rj], e.reference_vector);
      else
        std::copy_n(e.reference_vector, 3, v);
      // The sign is flipped so that opposed unit vectors give 1: d = (0, 0, 1) and v = (0, 0, -1)
      // have dot product -1 and alignment 1. The clamp removes rounding beyond that range.
      sample.alignment = std::clamp(-(d[0] * v[0] + d[1] * v[1] + d[2] * v[2]), -1.0, 1.0);
    }
    ContactSampleState previous;
    std::memcpy(&previous, f.states[j], sizeof previous);
    ContactClassification out{};
    status = contact_settings_solve(&f.settings, &sample, &previous, &out);
    if (status != SOLVER_OK) return status;
    std::memcpy(f.results[j], &out, sizeof out);
    // The state is fed back in as the previous state on the next call, so each call advances it.
    // If a later target fails, the states already written for earlier targets remain.
    std::memcpy(f.states[j], &out.state, sizeof out.state);
    if (out.contact != 0) {
      // Bit j marks target j as in contact in this call, so targets 0 and 2 give a mask of 5. Only
      // these targets get their weight back.
      f.changed_mask |= 1u << j;
      f.working.entries[j].weight = t.weight;
    }
  }
  return SOLVER_OK;
}

// A null out with SOLVER_OK means there are no targets to add. Otherwise out points into the
// solver's own feature block, and the filtered version is overwritten by the next filter run.
uint32_t ik_contact_targets(NativeSolver& s, const IkModel& model, const IkTargetBlock*& out) {
  out = nullptr;
  if (!contact_targets_active(s)) return SOLVER_OK;
  ContactTargetFeature& f = s.optional.contact_targets;
  if (f.settings_present == 0 || f.settings_enabled == 0) {
    out = &f.block;
    return SOLVER_OK;
  }
  const uint32_t status = ik_contact_target_filter(s, model);
  if (status == SOLVER_OK) out = &f.working;
  return status;
}

// Has to run before the mesh dispatch for the tracks and the status copied here to describe the
// current frame's pose.
uint32_t ik_contact_pose_push(NativeSolver& s) {
  if (!contact_track_active(s)) return SOLVER_OK;
  OptionalBlocks& o = s.optional;
  PoseBlock pose;
  frame_pose(s.work_output, s.joint_count, pose);
  const uint32_t status =
      contact_track_solve(o.contact_state, &pose, &o.mesh_contact.settings, &o.contact_track.settings,
                          o.contact_track_options_stored != 0 ? &o.contact_track_options : nullptr);
  if (status != SOLVER_OK) return status;
  std::memcpy(o.track_status, contact_state_block_b(o.contact_state), sizeof o.track_status);
  return SOLVER_OK;
}

// Works on the result that the dispatch stored, so it must come after that store. The pose is
// taken from the IK report, not from the work output.
uint32_t ik_contact_state_refresh(NativeSolver& s) {
  OptionalBlocks& o = s.optional;
  MeshContactResult result = stored_result(o);
  // New pins only on a converged solve whose tracks are complete.
  const bool allowed = result.converged != 0 && stored_track_status(o).complete != 0;
  const IkReport& r = s.ik_report.report;
  const SolvedPose pose{r.joint_count, r.world_pos, r.world_rot};
  const uint32_t status =
      contact_track_update(o.contact_state, pose, &o.mesh_contact.settings, &o.contact_track_options, allowed);
  if (status != SOLVER_OK) return status;
  const PinStatus& pins = *contact_state_block_a(o.contact_state);
  std::memcpy(o.pin_status, &pins, sizeof o.pin_status);
  // Pins that drift leave the solve unconverged; pins that ran out leave contacts unmet.
  if (pins.enabled != 0 && pins.hold == 0) {
    // Code 6 is set only when the solve had converged, so the code of an earlier failure is kept.
    // Exhausted pins then replace either one with code 4.
    if (result.converged != 0) result.code = 6;
    result.converged = 0;
    if (pins.exhausted != 0) {
      result.list_full = 1;
      result.code = 4;
    }
    store_result(o, result);
  }
  return SOLVER_OK;
}

// A null block means a solve without contact targets, and the target report is then left as it
// was. Without active tracks the solve gets null vectors and a count of 0.
uint32_t ik_contact_mesh_dispatch(NativeSolver& s, const IkModel& model, const IkTargetBlock* block) {
  OptionalBlocks& o = s.optional;
  PoseBlock previous;
  const PoseBlock* pose = previous_pose(s, previous);
  MeshContactResult result{};
  MeshContactSummary summary{};
  IkReport& report = s.ik_report.report;
  const bool tracks = contact_track_active(s);
  ContactState* cs = tracks ? o.contact_state : nullptr;
  const uint32_t status = mesh_contact_solve(
      o.mesh_state, &model, &o.mesh_contact.settings, block, pose, o.mesh_contact_options.sweepIterations,
      tracks ? contact_state_vec_b(cs) : nullptr, tracks ? contact_state_vec_a(cs) : nullptr,
      tracks ? contact_state_count(cs) : 0, &report, &result, &summary);
  if (status != SOLVER_OK) return status;
  // Stored before the pin refresh below, which reads the result back and may change it.
  store_result(o, result);
  std::memcpy(o.mesh_contact_summary, &summary, sizeof summary);
  if (block != nullptr) {
    s.ik_target_report = result.report;
    finish_target_report(s.ik_target_report, *block);
  }
  if (!tracks) return SOLVER_OK;
  // With limb continuity the pins are measured once, after it.
  if (pinning_active(s) && !continuity_enabled(s)) {
    const uint32_t refreshed = ik_contact_state_refresh(s);
    if (refreshed != SOLVER_OK) return refreshed;
  }
  const TrackStatus tracked = stored_track_status(o);
  // The result is read again because the refresh may have changed it. Flags are combined and
  // skipped is added up, so earlier findings survive, but code 3 replaces the code set by the
  // pins.
  if (tracked.complete == 0) {
    // Tracks that could not all be followed make the solve's outcome inconclusive.
    MeshContactResult r = stored_result(o);
    r.conclusive = 0;
    r.budget_reached |= tracked.budget_reached;
    r.capacity_reached |= tracked.capacity_reached;
    r.list_full |= tracked.overflow;
    r.skipped += tracked.skipped;
    r.code = 3;
    r.converged = 0;
    store_result(o, r);
  }
  return SOLVER_OK;
}

// The counterpart of the refresh in the dispatch: the two conditions on continuity exclude each
// other, so the refresh runs in one place or the other, not in both.
uint32_t ik_contact_stage_finish(NativeSolver& s) {
  if (!continuity_enabled(s) || !contact_track_active(s) || !pinning_active(s)) return SOLVER_OK;
  return ik_contact_state_refresh(s);
}

bool ik_contact_continuity_allowed(NativeSolver& s) {
  const OptionalBlocks& o = s.optional;
  // The reference state has to be built for the current mesh revision; after a mesh change
  // candidates are refused until the two match again.
  if (o.reference_state == nullptr || o.reference_state_revision != o.model_mesh_revision) return false;
  if (!contact_track_active(s)) return true;
  if (stored_track_status(o).complete == 0) return false;
  // With pinning on, continuity is also refused when the pin status has a nonzero taken count.
  return !pinning_active(s) || contact_state_block_a(o.contact_state)->taken == 0;
}

// Runs on reference_state, while the dispatch uses mesh_state. Nothing is stored in the optional
// block here; result and summary go back to the caller, and ik_contact_continuity_keep can store
// them.
bool ik_contact_candidate_check(NativeSolver& s, const IkModel& model, const IkTargetBlock& block, const double root[3],
                                const double (*rotations)[4], bool hold, IkReport& report, IkHoldOut& hold_out,
                                MeshContactResult& result, MeshContactSummary& summary) {
  OptionalBlocks& o = s.optional;
  PoseBlock previous;
  const PoseBlock* pose = previous_pose(s, previous);
  const bool tracks = contact_track_active(s);
  ContactState* cs = tracks ? o.contact_state : nullptr;
  const uint32_t status =
      mesh_contact_solve_targets(o.reference_state, &model, root, rotations, &o.mesh_contact.settings, &block, pose,
                                 o.mesh_contact_options.sweepIterations, tracks ? contact_state_vec_b(cs) : nullptr,
                                 tracks ? contact_state_vec_a(cs) : nullptr, tracks ? contact_state_count(cs) : 0,
                                 &report, &result, &summary, nullptr, hold, &hold_out);
  if (status != SOLVER_OK) return false;
  // A pair of the rules too close, or a check that could not finish, fails the candidate; the
  // caller's targets and contacts are judged against the solve's own baseline instead.
  return (result.code == 0 || result.code == 6) && result.violations == 0;
}

void ik_contact_continuity_keep(NativeSolver& s, MeshContactResult& result, MeshContactSummary& summary) {
  OptionalBlocks& o = s.optional;
  const MeshContactResult before = stored_result(o);
  MeshContactSummary before_summary;
  std::memcpy(&before_summary, o.mesh_contact_summary, sizeof before_summary);
  // The frame's solve count stays; the queries add up.
  result.solves = before.solves;
  // With 120 queries before and 40 for the candidate, 160 are stored. The sums are written into
  // the caller's records, so a second call with the same records would count the earlier work
  // twice.
  result.queries += before.queries;
  result.pair_tests += before.pair_tests;
  summary.swept_queries += before_summary.swept_queries;
  store_result(o, result);
  std::memcpy(o.mesh_contact_summary, &summary, sizeof summary);
}

}  // namespace plimo::native_solver

/*
 * Validates the optional contact blocks that come with a solver frame, compares them with the
 * copies an instance already holds, and swaps in new copies and contact states as one undoable
 * step. A frame goes through check, build and apply, then ends in either commit or rollback. Build
 * puts new states in an update record beside a snapshot of the old data, so the instance changes
 * only in apply. The remaining functions decide whether the features run in a frame, carry the
 * track flag from one committed frame to the next, and replace the model mesh whose revision ties
 * states and blocks together.
 */
#include <cmath>
#include <cstring>

#include "solver_checks.hpp"
#include "solver_contact.hpp"
#include "solver_math.hpp"

namespace plimo::native_solver {

namespace {

// Accepts a non-empty set of bits 0 to 6: 0x7F passes, while 0 and 0x80 fail.
bool mask_ok(uint32_t m) { return m != 0 && (m & ~0x7Fu) == 0; }

bool rule_valid(const MeshContactRule& r, double margin, uint32_t joint_count) {
  // The two sides must not share a group: masks 3 and 4 pass, but 3 and 6 both hold bit 1 and
  // fail.
  if (!mask_ok(r.maskA) || !mask_ok(r.maskB) || (r.maskA & r.maskB) != 0) return false;
  if (r.kind > 3 || r.reserved != 0 || r.reserved2 != 0) return false;
  // A joint of -1 is allowed. The cast keeps the comparison signed; against an unsigned count, -1
  // would become a huge number and be rejected.
  if (r.joint < -1 || r.joint >= static_cast<int32_t>(joint_count)) return false;
  if (!unit_vector3_check(r.direction)) return false;
  // The limit is on the sum, so a margin of 60 with an offset of 50 fails although each is below
  // 100.
  if (!(std::isfinite(r.offset) && r.offset >= 0 && margin + r.offset <= 100)) return false;
  return finite_in_range(r.tolerance, 1e-9, 1) && finite_in_range(r.weight, 0, 1);
}

}  // namespace

// Checks the header and counts first, because the loops below index the rules by ruleCount. Rules
// listed in a disabled block are still checked in full.
bool block616_validate(const MeshContactSettings& m, uint32_t joint_count) {
  if (m.version != 1 || m.size != sizeof(MeshContactSettings) || m.enabled > 1) return false;
  // A disabled block may have no rules, an enabled one needs at least one.
  if (m.ruleCount > 8 || (m.enabled == 1 && m.ruleCount == 0)) return false;
  if (m.maxSolves < 1 || m.maxSolves > 16 || m.pairBudget < 1 || m.pairBudget > 10000000) return false;
  if (m.maxPairs < 1 || m.maxPairs > 256 || m.reserved != 0) return false;
  if (!finite_in_range(m.margin, 0, 100)) return false;
  for (uint32_t i = 0; i < m.ruleCount; ++i)
    if (!rule_valid(m.rules[i], m.margin, joint_count)) return false;
  // No two rules may claim the same pair of groups, in either orientation.
  for (uint32_t i = 0; i < m.ruleCount; ++i)
    for (uint32_t j = i + 1; j < m.ruleCount; ++j) {
      const MeshContactRule& a = m.rules[i];
      const MeshContactRule& b = m.rules[j];
      // Both sides must overlap for a clash. Rules 1/2 and 2/1 clash through the swapped test,
      // while 1/2 and 3/4 pass because they share a group on one side only.
      if (((a.maskA & b.maskA) && (a.maskB & b.maskB)) || ((a.maskA & b.maskB) && (a.maskB & b.maskA))) return false;
    }
  return true;
}

// Returns 0 for a valid block and 1 otherwise. The null test comes first in the chain, so the
// block is dereferenced only when there is one.
uint32_t block616_invalid(const MeshContactSettings* m, uint32_t joint_count) {
  return m != nullptr && joint_count >= 1 && joint_count <= 25 && block616_validate(*m, joint_count) ? 0 : 1;
}

uint32_t block80_invalid(const ContactThresholds* t) { return t != nullptr && block80_validate(t) ? 0 : 1; }

bool block392_validate(const ContactTrackSettings& c, uint32_t joint_count) {
  if (c.version != 1 || c.size != sizeof(ContactTrackSettings) || c.enabled > 1) return false;
  if (c.entryCount > 8 || (c.enabled == 1 && c.entryCount == 0)) return false;
  // The comparison is negated rather than written as "greater than 100" so that a NaN distance
  // would be rejected too.
  if (block80_invalid(&c.thresholds) != 0 || !(c.thresholds.hysteresisDistance <= 100)) return false;
  // The merge radius must be positive and no larger than the hysteresis distance: with a distance
  // of 0.05, a radius of 0.02 passes and 0.06 fails.
  if (!(std::isfinite(c.mergeRadius) && c.mergeRadius > 0 && c.mergeRadius <= c.thresholds.hysteresisDistance))
    return false;
  for (uint32_t i = 0; i < c.entryCount; ++i) {
    if (c.modes[i] > 2 || c.directionChecks[i] > 1) return false;
    if (c.referenceJoints[i] < -1 || c.referenceJoints[i] >= static_cast<int32_t>(joint_count)) return false;
    // The direction must be finite and bounded even when its check is off; unit length is demanded
    // only when the check is on.
    if (!check_finite_bounded(c.referenceDirections[i], 3, 1)) return false;
    if (c.directionChecks[i] == 1 && !unit_vector3_check(c.referenceDirections[i])) return false;
  }
  return true;
}

bool block32_validate(const ContactTrackOptions& o) {
  return o.version == 1 && o.size == sizeof(ContactTrackOptions) && o.pinning <= 1 && o.maxPins >= 1 &&
         o.maxPins <= 256 && finite_in_range(o.normalTolerance, 1e-6, 10) &&
         finite_in_range(o.tangentialTolerance, 1e-6, 10);
}

// Compares content only. The frame id is left out, so the same settings sent in a later frame
// count as equal, and rules past ruleCount are ignored because their contents have no effect.
bool mesh_contact_block_equal(const MeshContactBlock& a, const MeshContactBlock& b) {
  const MeshContactSettings& x = a.settings;
  const MeshContactSettings& y = b.settings;
  if (a.meshRevision != b.meshRevision || x.enabled != y.enabled || x.ruleCount != y.ruleCount ||
      x.maxSolves != y.maxSolves || x.pairBudget != y.pairBudget || x.maxPairs != y.maxPairs || !(x.margin == y.margin))
    return false;
  for (uint32_t i = 0; i < x.ruleCount && i < 8; ++i) {
    const MeshContactRule& p = x.rules[i];
    const MeshContactRule& q = y.rules[i];
    if (p.maskA != q.maskA || p.maskB != q.maskB || p.kind != q.kind || p.joint != q.joint) return false;
    for (int k = 0; k < 3; ++k)
      if (!(p.direction[k] == q.direction[k])) return false;
    if (!(p.offset == q.offset) || !(p.tolerance == q.tolerance) || !(p.weight == q.weight)) return false;
  }
  return true;
}

// The frame ids are left out here as well; the caller compares those separately.
bool mesh_contact_options_equal(const MeshContactOptions& a, const MeshContactOptions& b) {
  return a.previousPose == b.previousPose && a.sweepIterations == b.sweepIterations && a.maxPoseAge == b.maxPoseAge;
}

bool block392_equal(const ContactTrackSettings& a, const ContactTrackSettings& b) {
  if (a.enabled != b.enabled || a.entryCount != b.entryCount) return false;
  const ContactThresholds& s = a.thresholds;
  const ContactThresholds& t = b.thresholds;
  // Listing the thresholds by value compares numbers, not bytes, so 0.0 equals -0.0. A threshold
  // added to the struct has to be added to both lists, or a change in it would go unnoticed.
  const double x[9] = {s.contactDistance, s.hysteresisDistance, s.normalSpeedBand, s.slidingSpeed, s.releaseSpeed,
                       s.holdTime,        s.maxTimeGap,         s.minAlignment,    s.maxTurn};
  const double y[9] = {t.contactDistance, t.hysteresisDistance, t.normalSpeedBand, t.slidingSpeed, t.releaseSpeed,
                       t.holdTime,        t.maxTimeGap,         t.minAlignment,    t.maxTurn};
  for (int i = 0; i < 9; ++i)
    if (!(x[i] == y[i])) return false;
  if (!(a.mergeRadius == b.mergeRadius)) return false;
  for (uint32_t i = 0; i < a.entryCount && i < 8; ++i) {
    if (a.modes[i] != b.modes[i] || a.directionChecks[i] != b.directionChecks[i] ||
        a.referenceJoints[i] != b.referenceJoints[i])
      return false;
    for (int k = 0; k < 3; ++k)
      if (!(a.referenceDirections[i][k] == b.referenceDirections[i][k])) return false;
  }
  return true;
}

bool block32_equal(const ContactTrackOptions& a, const ContactTrackOptions& b) {
  return a.pinning == b.pinning && a.maxPins == b.maxPins && a.normalTolerance == b.normalTolerance &&
         a.tangentialTolerance == b.tangentialTolerance;
}

// Decides whether the blocks may be accepted, without changing the instance. The unchanged flag
// means something only with SOLVER_OK: it starts true, a first-time or differing block clears it,
// and a block that is absent leaves it alone.
uint32_t optional_blocks_check(const NativeSolver& s, const SolverFrame& frame, const HumanParams& params,
                               const IkModelBlock* model, const ProcessBlocks& b, bool& unchanged) {
  const OptionalBlocks& o = s.optional;
  const uint64_t F = frame.frameId;
  const bool mesh_present = o.model_mesh != nullptr;
  unchanged = true;

  if (const ReferenceStateBlock* r = b.reference_state) {
    if (model == nullptr) return SOLVER_INVALID;
    if (r->version != 1 || r->size != sizeof(ReferenceStateBlock) || r->enabled > 1 || r->reserved != 0)
      return SOLVER_INVALID;
    if (r->sequence != F || params.paramsId != F || model->sequence != F) return SOLVER_INVALID;
    if (o.reference_stored) {
      // Sequences may not go back, and a repeated one must carry the same content. With 7 stored,
      // 6 fails, 7 passes only with the same enabled value, and 8 may change it.
      if (r->sequence < o.reference.sequence) return SOLVER_INVALID;
      if (r->sequence == o.reference.sequence && r->enabled != o.reference.enabled) return SOLVER_INVALID;
      unchanged = unchanged && r->enabled == o.reference.enabled;
    } else {
      unchanged = false;
    }
  }

  const MeshContactBlock* mc = b.mesh_contact;
  const MeshContactOptions* mco = b.mesh_contact_options;
  // The block and its options come together or not at all; apply relies on this when it copies
  // both.
  if ((mc == nullptr) != (mco == nullptr)) return SOLVER_INVALID;
  if (mc != nullptr) {
    if (model == nullptr) return SOLVER_INVALID;
    if (mc->version != 1 || mc->size != sizeof(MeshContactBlock)) return SOLVER_INVALID;
    if (block616_invalid(&mc->settings, s.joint_count) != 0 || !block32b_validate(mco)) return SOLVER_INVALID;
    // The mesh and its revision matter only to an enabled block, so a disabled one is accepted
    // without a mesh.
    if (mc->settings.enabled == 1) {
      if (!mesh_present || model->model.fullBodyMode == 0 || mc->meshRevision != o.model_mesh_revision)
        return SOLVER_INVALID;
    }
    if (mc->frameId != F || mco->frameId != F || model->sequence != F || params.paramsId != F) return SOLVER_INVALID;
    if (o.mesh_contact_stored) {
      const bool same = mesh_contact_block_equal(*mc, o.mesh_contact);
      const bool same_options = mesh_contact_options_equal(*mco, o.mesh_contact_options);
      if (F < o.mesh_contact.frameId || F < o.mesh_contact_options.frameId) return SOLVER_INVALID;
      if (F == o.mesh_contact.frameId && !same) return SOLVER_INVALID;
      if (F == o.mesh_contact_options.frameId && !same_options) return SOLVER_INVALID;
      unchanged = unchanged && same && same_options;
    } else {
      unchanged = false;
    }
  }

  const ContactTrackBlock* ct = b.contact_track;
  // Absent options count as no change, even if some are stored.
  bool options_same = true;
  if (const ContactTrackOptions* cto = b.contact_track_options) {
    if (ct == nullptr || !block32_validate(*cto)) return SOLVER_INVALID;
    if (o.contact_track_options_stored) {
      options_same = block32_equal(*cto, o.contact_track_options);
      // A change of options always comes with a new frame id.
      if (o.contact_track_stored && o.contact_track.frameId == ct->frameId && !options_same) return SOLVER_INVALID;
    } else {
      // First-time options count as a change, so further down they are rejected if a track block
      // with this frame id is already stored.
      options_same = false;
    }
  }
  if (ct != nullptr) {
    if (mc == nullptr) return SOLVER_INVALID;
    if (ct->version != 1 || ct->size != sizeof(ContactTrackBlock)) return SOLVER_INVALID;
    if (!block392_validate(ct->settings, s.joint_count)) return SOLVER_INVALID;
    if (ct->frameId != F || ct->meshContactFrameId != mc->frameId || ct->meshRevision != mc->meshRevision)
      return SOLVER_INVALID;
    // Each track entry belongs to the mesh-contact rule at the same index, so the counts must
    // match.
    if (ct->settings.entryCount != mc->settings.ruleCount) return SOLVER_INVALID;
    if (ct->settings.enabled == 1 && (!mesh_present || ct->meshRevision != o.model_mesh_revision))
      return SOLVER_INVALID;
    if (o.contact_track_stored) {
      // The mesh-contact block is compared with the copy accepted alongside the last track block,
      // not with the latest one. If tracks came in frame 5 and mesh contact alone changed in frame
      // 6, tracks in frame 7 still see that change.
      const bool same = ct->meshRevision == o.contact_track.meshRevision &&
                        block392_equal(ct->settings, o.contact_track.settings) &&
                        mesh_contact_block_equal(*mc, o.contact_track_mesh_contact) && options_same;
      if (F < o.contact_track.frameId) return SOLVER_INVALID;
      if (F == o.contact_track.frameId && !same) return SOLVER_INVALID;
      unchanged = unchanged && same;
    } else {
      unchanged = false;
    }
  }
  unchanged = unchanged && options_same;
  return SOLVER_OK;
}

// Creates the states the accepted blocks need and leaves the instance untouched. The update must
// arrive reset, because a null pointer in it means that the current state is kept.
uint32_t optional_blocks_build(const NativeSolver& s, const ProcessBlocks& b, OptionalBlocksUpdate& u) {
  const OptionalBlocks& o = s.optional;
  // The snapshot copies pointers, not the states behind them. It is taken before anything can
  // fail, so a rollback after a failed build restores the same data.
  u.before = o;
  // Clearing the pointers after freeing them keeps a later rollback from freeing the same states
  // twice.
  const auto fail = [&u](uint32_t status) {
    mesh_contact_state_free(u.mesh_state);
    contact_state_free(u.contact_state);
    mesh_contact_state_free(u.reference_state);
    u.mesh_state = nullptr;
    u.contact_state = nullptr;
    u.reference_state = nullptr;
    return status;
  };
  // A state fits one mesh revision: one built for revision 4 is replaced when an enabled block
  // names revision 5, and kept while the block still names 4.
  if (b.mesh_contact != nullptr && b.mesh_contact->settings.enabled == 1 &&
      (o.mesh_state == nullptr || o.mesh_state_revision != b.mesh_contact->meshRevision)) {
    const uint32_t status = mesh_contact_state_create(o.model_mesh, s.joint_count, &u.mesh_state);
    if (status != SOLVER_OK) return fail(status);
  }
  if (b.contact_track != nullptr && b.contact_track->settings.enabled == 1 &&
      (o.contact_state == nullptr || o.contact_state_revision != b.contact_track->meshRevision)) {
    u.contact_state = contact_state_create(o.model_mesh, s.joint_count);
    if (u.contact_state == nullptr) return fail(SOLVER_INTERNAL);
  }
  // A block in this frame overrides the stored one. Without one, the stored setting still applies,
  // so the state is rebuilt after a mesh change even if no block is sent.
  const bool reference =
      b.reference_state != nullptr ? b.reference_state->enabled == 1 : (o.reference_stored && o.reference.enabled == 1);
  if (reference && o.model_mesh != nullptr &&
      (o.reference_state == nullptr || o.reference_state_revision != o.model_mesh_revision)) {
    const uint32_t status = mesh_contact_state_create(o.model_mesh, s.joint_count, &u.reference_state);
    if (status != SOLVER_OK) return fail(status);
  }
  return SOLVER_OK;
}

// Takes over blocks that passed the check and states from a successful build. Overwritten state
// pointers survive in the snapshot, and the new ones are held by both the instance and the update
// until commit or rollback settles who owns them.
void optional_blocks_apply(NativeSolver& s, const ProcessBlocks& b, OptionalBlocksUpdate& u) {
  OptionalBlocks& o = s.optional;
  if (b.reference_state != nullptr) {
    o.reference = *b.reference_state;
    o.reference_stored = 1;
  }
  if (b.mesh_contact != nullptr) {
    o.mesh_contact = *b.mesh_contact;
    o.mesh_contact_options = *b.mesh_contact_options;
    o.mesh_contact_stored = 1;
  }
  if (b.contact_track != nullptr) {
    o.contact_track = *b.contact_track;
    // Dereferenced without a test because the check refuses a track block that has no mesh-contact
    // block.
    o.contact_track_mesh_contact = *b.mesh_contact;
    o.contact_track_stored = 1;
  }
  if (b.contact_track_options != nullptr) {
    o.contact_track_options = *b.contact_track_options;
    o.contact_track_options_stored = 1;
  }
  if (u.mesh_state != nullptr) {
    o.mesh_state = u.mesh_state;
    o.mesh_state_revision = b.mesh_contact->meshRevision;
  }
  if (u.contact_state != nullptr) {
    o.contact_state = u.contact_state;
    o.contact_state_revision = b.contact_track->meshRevision;
  }
  if (u.reference_state != nullptr) {
    o.reference_state = u.reference_state;
    o.reference_state_revision = o.model_mesh_revision;
  }
}

// Frees the old states that apply replaced. Equal pointers mean the state was kept and is still in
// use.
void optional_blocks_commit(NativeSolver& s, OptionalBlocksUpdate& u) {
  const OptionalBlocks& o = s.optional;
  if (u.before.mesh_state != o.mesh_state) mesh_contact_state_free(u.before.mesh_state);
  if (u.before.contact_state != o.contact_state) contact_state_free(u.before.contact_state);
  if (u.before.reference_state != o.reference_state) mesh_contact_state_free(u.before.reference_state);
  // Drops the update's pointers without freeing them, since the instance now owns those states.
  u = OptionalBlocksUpdate{};
}

// Restores the whole record, mesh pointer included, so no mesh may be installed between build and
// rollback: the snapshot would bring back a pointer already freed.
void optional_blocks_rollback(NativeSolver& s, OptionalBlocksUpdate& u) {
  s.optional = u.before;
  mesh_contact_state_free(u.mesh_state);
  contact_state_free(u.contact_state);
  mesh_contact_state_free(u.reference_state);
  u = OptionalBlocksUpdate{};
}

void optional_blocks_release(NativeSolver& s) {
  OptionalBlocks& o = s.optional;
  mesh_contact_state_free(o.mesh_state);
  contact_state_free(o.contact_state);
  mesh_contact_state_free(o.reference_state);
  mesh_free(o.model_mesh);
  // Resetting the record also clears the freed pointers, so nothing can reach them through the
  // instance.
  o = OptionalBlocks{};
}

// The state must match the installed mesh's revision, so a new mesh turns the feature off until a
// build has made a state for it.
bool mesh_contact_active(const NativeSolver& s) {
  const OptionalBlocks& o = s.optional;
  return o.model_mesh != nullptr && o.mesh_contact_stored && o.mesh_contact.settings.enabled == 1 &&
         o.mesh_state != nullptr && o.mesh_state_revision == o.model_mesh_revision &&
         (s.stored_frame.frameFlags & 4u) != 0 && s.model_stored() && s.stored_model.model.fullBodyMode != 0;
}

bool contact_track_active(const NativeSolver& s) {
  const OptionalBlocks& o = s.optional;
  return mesh_contact_active(s) && o.contact_track_stored && o.contact_track.settings.enabled == 1 &&
         o.contact_state != nullptr && o.contact_state_revision == o.model_mesh_revision;
}

// Call it once the frame's blocks are applied, since it reads the stored settings. The run flag is
// cleared before the early return, so a frame without a contact state counts as not having run
// tracks.
void contact_frame_begin(NativeSolver& s, uint32_t type, bool has_time, double time) {
  OptionalBlocks& o = s.optional;
  o.track_ran = 0;
  o.frame_has_time = has_time ? 1 : 0;
  o.frame_time = time;
  if (o.contact_state == nullptr) return;
  const bool active = contact_track_active(s);
  // Tracks continue only from a committed frame that ran the feature too.
  const bool reset = !(s.primed && type <= 1 && active && o.track_ran_last);
  contact_state_begin(o.contact_state, type == 1, reset, has_time, time, &o.contact_track.settings);
  o.track_ran = active ? 1 : 0;
}

// The run flag moves to its "last" copy only here, so a frame that is never committed cannot serve
// as the predecessor that tracks continue from.
void contact_frame_commit(NativeSolver& s) {
  OptionalBlocks& o = s.optional;
  if (o.contact_state != nullptr) contact_state_copy_hits(o.contact_state);
  o.track_ran_last = o.track_ran;
  o.request_report_last = o.request_report;
}

// Installs a private copy; the caller keeps its own mesh. Existing states are left alone and go
// stale by revision, so a different mesh needs a different revision or old states would pass as
// current.
uint32_t model_mesh_install(NativeSolver& s, const SolverMesh* mesh, uint64_t revision) {
  if (mesh == nullptr || revision == 0) return SOLVER_INVALID;
  SolverMesh* copy = nullptr;
  const uint32_t status = mesh_clone_checked(mesh, mesh->bone_count, mesh->root_bone, &copy);
  if (status != SOLVER_OK) return status;
  // The old mesh is freed only after the clone succeeds, so a failure leaves the previous mesh and
  // revision in place.
  mesh_free(s.optional.model_mesh);
  s.optional.model_mesh = copy;
  s.optional.model_mesh_revision = revision;
  return SOLVER_OK;
}

}  // namespace plimo::native_solver

/*
 * Moves one or two three-joint chains of the solved pose so that chosen triangle pairs of the mesh
 * reach a requested separation. The stage checks the pending request, solves each entry from the
 * same starting pose, merges the changed rotations and runs the rig again on the merged set. It
 * rebuilds the affected joints in a copy of the output, poses a second mesh from that copy and
 * compares the contacts of both meshes. The copy replaces the working output as the last step, so
 * an early return leaves the pose as it was and a status in the report.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

#include "solver_checks.hpp"
#include "solver_contact_request.hpp"
#include "solver_math.hpp"

namespace plimo::native_solver {

namespace {

// contact_request_validate accepts a pair_capacity up to this same 4096, so a request that passed
// it fits both lists. Raise the two together.
constexpr uint32_t kCacheList = 4096;
// The first index is the entry's side, the second the place in the chain: upper, middle, end. No
// id stands under both sides, which keeps the chains of two entries apart when their results are
// merged.
constexpr int32_t kArmIds[2][3] = {{24, 25, 26}, {29, 30, 31}};

// Each comparison is written so that a NaN fails it or is caught by isfinite. The side bound also
// protects the lookup in kArmIds, and locks stops at 7 because it holds one bit for each of the
// three chain joints.
bool entry_valid(const ContactRequestEntry& e) {
  if (e.id == 0 || e.side > 1 || e.mode < 1 || e.mode > 2 || e.triangle_a == e.triangle_b) return false;
  if (!barycentric_check(e.weights_a) || !barycentric_check(e.weights_b)) return false;
  if (!unit_vector3_check(e.direction)) return false;
  if (!check_finite_bounded(e.target_offset, 3, 1e6) || !check_finite_bounded(e.effector, 3, 1e6)) return false;
  if (!finite_in_range(e.target_distance, 0, 1e6)) return false;
  if (!(std::isfinite(e.tolerance) && e.tolerance > 0 && e.tolerance <= 1)) return false;
  if (!(std::isfinite(e.max_step) && e.max_step > 0 && e.max_step <= 100)) return false;
  if (!finite_in_range(e.max_change, 0, std::numbers::pi)) return false;
  return e.locks <= 7 && e.pass_limit >= 1 && e.pass_limit <= 32 && e.attempt_limit >= 1 && e.attempt_limit <= 4096 &&
         e.reserved == 0;
}

void quat_of(const double m[9], double out[4]) { mat3_to_quat_xyzw(out, m); }

// Root position and every joint's rotation under its parent's world frame, from an output.
void pose_input(const NativeSolver& s, const SolverOutput& w, ContactRequestInput& in) {
  // The root position is taken from joint 0, so joint 0 has to be the root; contact_rig_create
  // insists on the same.
  std::copy_n(w.jointPositions[0], 3, in.root);
  for (uint32_t j = 0; j < s.joint_count; ++j) {
    const int32_t p = s.joint_parents[j];
    if (p < 0) {
      quat_of(w.jointWorldFrames[j], in.rotations[j]);
    } else {
      double pt[9], r[9];
      // World frames compose as parent times child, so the transposed parent frame times the
      // joint's frame leaves the rotation between them. The bind rotations are still contained in
      // it; stage_contact_request takes them out again when it writes local frames.
      mat3_transpose(pt, w.jointWorldFrames[p]);
      mat3_mul(r, pt, w.jointWorldFrames[j]);
      quat_of(r, in.rotations[j]);
    }
    quat_normalize(in.rotations[j], in.rotations[j]);
  }
}

// The rotations come from the joint records, not from jointWorldFrames, so a changed output must
// have its records written before a mesh is posed from it.
void pose_mesh(const SolverOutput& w, uint32_t joint_count, double rotations[][4]) {
  for (uint32_t j = 0; j < joint_count; ++j) std::copy_n(w.jointRecords[j].worldRotation, 4, rotations[j]);
}

uint32_t mesh_pose_output(SolverMesh* mesh, const SolverOutput& w, uint32_t joint_count) {
  double rotations[SOLVER_MAX_JOINTS][4];
  pose_mesh(w, joint_count, rotations);
  MeshPoseResult posed{};
  return mesh_update_pose(mesh, joint_count, &w.jointPositions[0][0], &rotations[0][0], mesh_pose_drop_previous,
                          &posed);
}

// Builds a whole cache or nothing. The allocator returns zeroed memory, so members not reached yet
// are null when a failed step hands the partial cache to contact_cache_free. The out pointer is
// written on success alone, which lets the caller keep its old cache until the new one is
// complete.
uint32_t cache_build(const NativeSolver& s, ContactCache** out) {
  const OptionalBlocks& o = s.optional;
  auto* c = static_cast<ContactCache*>(mesh_alloc(sizeof(ContactCache)));
  if (c == nullptr) return SOLVER_INTERNAL;
  c->mesh_id = o.model_mesh_revision;
  c->joint_count = s.joint_count;
  ContactRigDesc desc{};
  desc.bone_count = s.joint_count;
  for (uint32_t j = 0; j < s.joint_count; ++j) {
    desc.parents[j] = s.joint_parents[j];
    std::copy_n(s.config.jointModel[j].bindOffset, 3, desc.offsets[j]);
  }
  uint32_t status = contact_rig_create(o.model_mesh, &desc, &c->rig);
  // Two separate copies are needed because the poses before and after the change must exist side
  // by side when the pair compares them.
  if (status == SOLVER_OK) status = mesh_clone_checked(o.model_mesh, s.joint_count, 0, &c->first);
  if (status == SOLVER_OK) status = mesh_clone_checked(o.model_mesh, s.joint_count, 0, &c->second);
  if (status == SOLVER_OK) status = mesh_pair_create(c->first, c->second, &c->pair);
  if (status == SOLVER_OK) {
    c->list_a = static_cast<SelfContactItem*>(mesh_alloc(sizeof(SelfContactItem) * kCacheList));
    c->list_b = static_cast<SelfContactItem*>(mesh_alloc(sizeof(SelfContactItem) * kCacheList));
    if (c->list_a == nullptr || c->list_b == nullptr) status = SOLVER_INTERNAL;
  }
  if (status != SOLVER_OK) {
    contact_cache_free(c);
    return status;
  }
  *out = c;
  return SOLVER_OK;
}

// Shortfall and offset error of one entry on a posed mesh.
uint32_t entry_evaluate(const SolverMesh* mesh, const ContactRequestEntry& e, ContactEntryReport& r, bool final_pass) {
  MeshSeparation sep{};
  uint32_t status = mesh_pair_separation(mesh, e.triangle_a, e.triangle_b, e.weights_a, e.weights_b, e.direction, &sep);
  if (status != SOLVER_OK) return status;
  const uint32_t triangles[2] = {e.triangle_a, e.triangle_b};
  // The surface query takes the weights of both triangles as one run of six, in the order of the
  // triangles array.
  double weights[6];
  std::copy_n(e.weights_a, 3, weights);
  std::copy_n(e.weights_b, 3, weights + 3);
  MeshQueryHit hits[2];
  status = mesh_surface_points(mesh, triangles, weights, 2, hits);
  if (status != SOLVER_OK) return status;
  const double along = sep.offset[0] * e.direction[0] + sep.offset[1] * e.direction[1] + sep.offset[2] * e.direction[2];
  const double shortfall = std::max(e.target_distance - along, 0.0);
  // In mode 1 this stays 0 and so passes the tolerance test below; the shortfall alone then
  // decides.
  double error = 0;
  if (e.mode == 2) {
    double d[3];
    for (int i = 0; i < 3; ++i) d[i] = hits[0].point[i] - hits[1].point[i] - e.target_offset[i];
    error = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  }
  r.evaluated = 1;
  // A degenerate triangle on either side prevents the entry from being met, however small the
  // errors are.
  r.met = hits[0].degenerate == 0 && hits[1].degenerate == 0 && shortfall <= e.tolerance && error <= e.tolerance;
  r.latest_shortfall = shortfall;
  r.latest_offset_error = error;
  if (final_pass) {
    r.final_shortfall = shortfall;
    r.final_offset_error = error;
  } else {
    r.first_shortfall = shortfall;
    r.first_offset_error = error;
  }
  return SOLVER_OK;
}

// The entry's chain and limits after the pose input.
bool solve_input_fill(const NativeSolver& s, const ContactRequestEntry& e, ContactRequestInput& in) {
  uint32_t chain[3];
  for (int k = 0; k < 3; ++k) {
    const int index = layout_index_of(s, kArmIds[e.side][k]);
    if (index < 0) return false;
    chain[k] = static_cast<uint32_t>(index);
    JointLimit limit{};
    if (s.model_stored()) {
      limit = s.stored_model.model.limits[index];
    } else {
      // Without a stored model the joint gets an identity frame and a cone just short of a half
      // turn, so that in practice the cone hardly restricts it.
      limit.frameB[3] = 1.0;
      limit.coneAngle = std::numbers::pi - 0.0001;
    }
    const JointBindRecord& b = s.config.jointModel[index];
    double rest[9];
    // The reference is the parent's bind rotation times the joint's own, the same convention as
    // the rotations from pose_input. A joint in its bind pose therefore equals its reference.
    mat3_mul(rest, b.parentBindRotation, b.bindRotation);
    mat3_to_quat_xyzw(limit.referenceRotation, rest);
    quat_normalize(limit.referenceRotation, limit.referenceRotation);
    in.limits[k] = limit;
    // Bit k belongs to chain joint k: a locks value of 5 gives 1, 0, 1, marking the upper and end
    // joints.
    in.locks[k] = static_cast<uint8_t>((e.locks >> k) & 1u);
  }
  in.upper = chain[0];
  in.middle = chain[1];
  in.end = chain[2];
  in.mode = e.mode;
  in.triangle_a = e.triangle_a;
  in.triangle_b = e.triangle_b;
  std::copy_n(e.weights_a, 3, in.weights_a);
  std::copy_n(e.weights_b, 3, in.weights_b);
  std::copy_n(e.direction, 3, in.direction);
  std::copy_n(e.target_offset, 3, in.target_offset);
  std::copy_n(e.effector, 3, in.effector);
  in.target_distance = e.target_distance;
  in.tolerance = e.tolerance;
  in.max_step = e.max_step;
  in.max_change = e.max_change;
  in.pass_limit = e.pass_limit;
  in.attempt_limit = e.attempt_limit;
  return true;
}

// The stage turns down a request with status 8 if a chain joint has any stiffness or rest weight,
// so stored models with such springs are not solved here.
bool limits_neutral(const ContactRequestInput& in) {
  for (const JointLimit& l : in.limits)
    if (l.stiffness[0] != 0 || l.stiffness[1] != 0 || l.stiffness[2] != 0 || l.restWeight != 0) return false;
  return true;
}

uint32_t intersecting(const SelfContactItem* items, uint32_t count) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) n += items[i].contact == 2 ? 1 : 0;
  return n;
}

}  // namespace

// Also takes the partly filled cache of a failed cache_build. The pair was created from the two
// meshes and goes before them.
void contact_cache_free(ContactCache* c) {
  if (c == nullptr) return;
  mesh_pair_free(c->pair);
  mesh_free(c->first);
  mesh_free(c->second);
  contact_rig_free(c->rig);
  mesh_release(c->list_a);
  mesh_release(c->list_b);
  mesh_release(c);
}

// Drops the cache, so the next accepted request builds a new one, and puts status 16 in the
// current and the last report.
void contact_request_cache_reset(NativeSolver& s) {
  contact_cache_free(static_cast<ContactCache*>(s.contact_cache));
  s.contact_cache = nullptr;
  s.optional.request_report = ContactRequestReport{};
  s.optional.request_report.two = 2;
  s.optional.request_report.one = 1;
  s.optional.request_report.status = 16;
  s.optional.request_report_last = s.optional.request_report;
}

// Version and size come first, as the other fields mean nothing under a different layout. A
// disabled request passes without further checks. Two entries must name different sides; otherwise
// both would solve the same chain and the later result would replace the earlier one in the merge.
bool contact_request_validate(const ContactRequest& q) {
  if (q.version != 1 || q.size != sizeof(ContactRequest) || q.enabled > 1) return false;
  if (q.enabled == 0) return true;
  if (q.entry_count < 1 || q.entry_count > 2 || q.request_id == 0 || q.token_a == 0 || q.token_b == 0) return false;
  if (q.pair_budget < 1 || q.pair_budget > 10000000 || q.pair_capacity < 1 || q.pair_capacity > 4096) return false;
  if (!finite_in_range(q.pair_tolerance, 1e-9, 0.01)) return false;
  for (uint32_t i = 0; i < q.entry_count; ++i)
    if (!entry_valid(q.entries[i])) return false;
  return q.entry_count < 2 || q.entries[0].side != q.entries[1].side;
}

void stage_contact_request(NativeSolver& s, uint64_t sequence) {
  OptionalBlocks& o = s.optional;
  ContactRequestReport& r = o.request_report;
  // The report starts afresh on each call, so no value of an earlier request survives an early
  // return.
  r = ContactRequestReport{};
  r.two = 2;
  r.one = 1;
  r.sequence = sequence;
  r.frame_id = s.stored_frame.frameId;
  r.params_id = s.stored_params.paramsId;
  r.model_sequence = s.model_stored() ? s.stored_model.sequence : 0;
  r.mesh_id = o.model_mesh_revision;
  const auto* q = static_cast<const ContactRequest*>(o.pending_request);
  if (q == nullptr) return;
  // The ids below are read from the request, so its layout must be confirmed before they are
  // copied. The full validation follows the copy, which lets a rejected request still be
  // identified in the report.
  if (q->version != 1 || q->size != sizeof(ContactRequest)) {
    r.status = 2;
    return;
  }
  r.request_id = q->request_id;
  r.token_a = q->token_a;
  r.token_b = q->token_b;
  if (!contact_request_validate(*q)) {
    r.status = 2;
    return;
  }
  if (q->enabled == 0) return;
  r.entry_count = q->entry_count;
  for (uint32_t i = 0; i < q->entry_count; ++i) {
    r.entries[i].entry_id = q->entries[i].id;
    r.entries[i].side = q->entries[i].side;
  }
  // A request counts just for the exact sequence, frame, parameters, model and mesh it names,
  // because its triangles and targets refer to that state. Without a stored model its
  // model_sequence has to be 0.
  if (q->sequence != sequence || q->frame_id != r.frame_id || q->params_id != r.params_id ||
      q->model_sequence != r.model_sequence || q->mesh_revision != r.mesh_id) {
    r.status = 1;
    return;
  }
  if ((s.stored_frame.frameFlags & 4u) == 0) {
    r.status = 3;
    return;
  }
  if (s.model_stored() && s.stored_model.model.fullBodyMode != 0) {
    r.status = 4;
    return;
  }
  if (o.model_mesh == nullptr) {
    r.status = 5;
    return;
  }
  auto* cache = static_cast<ContactCache*>(s.contact_cache);
  // A new mesh revision makes the cached copies stale. The replacement is built before the old
  // cache is freed; if building fails, the old one stays with its old revision and the next call
  // tries again.
  if (cache == nullptr || cache->mesh_id != o.model_mesh_revision) {
    ContactCache* fresh = nullptr;
    const uint32_t status = cache_build(s, &fresh);
    if (status != SOLVER_OK) {
      r.status = 6;
      r.inner_status = status;
      return;
    }
    contact_cache_free(cache);
    s.contact_cache = cache = fresh;
  }
  const SolverOutput& w = s.work_output;
  // The large records of the stage live on the heap once per call, not on a worker's stack.
  auto input = std::make_unique<ContactRequestInput>();
  auto baseline = std::make_unique<ContactRequestResult>();
  auto solved = std::make_unique<ContactRequestResult>();
  auto combined = std::make_unique<ContactRequestResult>();
  // pose_input writes the first joint_count rotations; setting w here gives the unused ones a w of
  // 1 too.
  for (auto& rot : input->rotations) rot[3] = 1.0;
  pose_input(s, w, *input);
  // No chain has been filled in yet, so this run shows what the rig makes of the current pose. Its
  // positions must match the output within 1e-6 at each joint, or moving joints through this rig
  // would also shift parts that no entry touched.
  uint32_t status = contact_request_solve(cache->rig, input.get(), baseline.get());
  if (status != SOLVER_OK) {
    r.status = 7;
    r.inner_status = status;
    return;
  }
  for (uint32_t j = 0; j < s.joint_count; ++j) {
    double d[3];
    for (int k = 0; k < 3; ++k) d[k] = baseline->positions[j][k] - w.jointPositions[j][k];
    if (std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) > 1e-6) {
      r.status = 7;
      return;
    }
  }
  if (mesh_pose_output(cache->first, w, s.joint_count) != SOLVER_OK) {
    r.status = 10;
    return;
  }
  // Starts at 1 and is narrowed by each entry's met flag. These first values describe the pose
  // before any change.
  r.all_met = 1;
  for (uint32_t i = 0; i < q->entry_count; ++i) {
    status = entry_evaluate(cache->first, q->entries[i], r.entries[i], false);
    if (status != SOLVER_OK) {
      r.status = 2;
      r.inner_status = status;
      return;
    }
    r.all_met &= r.entries[i].met;
  }
  *combined = *baseline;
  bool moved[SOLVER_MAX_JOINTS] = {};
  bool any_changed = false;
  for (uint32_t i = 0; i < q->entry_count; ++i) {
    const ContactRequestEntry& e = q->entries[i];
    // Each entry starts from the unchanged pose, not from the previous entry's result, so the
    // order of the entries does not affect their solutions.
    ContactRequestInput entry_input = *input;
    if (!solve_input_fill(s, e, entry_input) || !limits_neutral(entry_input)) {
      r.status = 8;
      return;
    }
    status = contact_request_solve(cache->rig, &entry_input, solved.get());
    if (status != SOLVER_OK) {
      r.status = 9;
      r.inner_status = status;
      return;
    }
    ContactEntryReport& er = r.entries[i];
    er.code = solved->status;
    er.passes = solved->passes;
    er.attempts = solved->attempts;
    er.changed = solved->changed;
    // An entry without a change adds nothing to the merge, and its joints keep the baseline
    // rotations.
    if (solved->changed != 0) {
      any_changed = true;
      for (uint32_t j : {entry_input.upper, entry_input.middle, entry_input.end}) {
        moved[j] = true;
        std::copy_n(solved->rotations[j], 4, combined->rotations[j]);
      }
    }
  }
  // Code 10 is also used when the first mesh cannot be posed. Here the entries have already been
  // evaluated, which tells the two cases apart.
  if (!any_changed) {
    r.status = 10;
    return;
  }
  // The merged rotations go through the rig once more without a chain, to obtain joint positions
  // that fit both changes together.
  ContactRequestInput combined_input = *input;
  std::memcpy(combined_input.rotations, combined->rotations, sizeof combined_input.rotations);
  status = contact_request_solve(cache->rig, &combined_input, combined.get());
  if (status != SOLVER_OK) {
    r.status = 9;
    r.inner_status = status;
    return;
  }
  // The new output: a moved joint (or a child of one) takes the combined pose.
  auto next = std::make_unique<SolverOutput>(w);
  // Parents have lower indices than their children, as contact_rig_create demands. One ascending
  // pass thus carries the moved flag down to all descendants and finds the parent's new world
  // frame ready. Joints that did not move keep their original values bit for bit.
  for (uint32_t j = 0; j < s.joint_count; ++j) {
    const int32_t p = s.joint_parents[j];
    if (p >= 0 && moved[p]) moved[j] = true;
    if (!moved[j]) continue;
    const JointBindRecord& b = s.config.jointModel[j];
    double L[9], W[9], Q[9], pbt[9];
    quat_to_mat3(L, combined->rotations[j]);
    if (p < 0) {
      std::copy_n(L, 9, W);
      std::copy_n(L, 9, Q);
    } else {
      // The rig's rotation under the parent's world frame holds the parent's bind rotation.
      mat3_mul(W, next->jointWorldFrames[p], L);
      // The local frame is the rotation under the parent with both bind rotations removed:
      // transposed bind times transposed parent bind times L. If L equals parent bind times bind,
      // the result is the identity.
      mat3_transpose(pbt, b.parentBindRotation);
      mat3_mul(Q, pbt, L);
    }
    double bt[9], local[9];
    mat3_transpose(bt, b.bindRotation);
    mat3_mul(local, bt, Q);
    std::copy_n(W, 9, next->jointWorldFrames[j]);
    std::copy_n(local, 9, next->jointLocalFrames[j]);
    std::copy_n(combined->positions[j], 3, next->jointPositions[j]);
    SolverJointRecord& rec = next->jointRecords[j];
    // The records hold positions at a hundredth of the scale of jointPositions: 150 becomes 1.5.
    for (int k = 0; k < 3; ++k) rec.position[k] = combined->positions[j][k] * 0.01;
    mat3_to_quat_xyzw(rec.localRotation, local);
    mat3_to_quat_xyzw(rec.worldRotation, W);
  }
  if (mesh_pose_output(cache->second, *next, s.joint_count) != SOLVER_OK) {
    r.status = 15;
    return;
  }
  // Both masks are 0, and the request's one pair tolerance serves as distance and as tolerance.
  const SelfContactParams params{1, 48, 0, 1, q->pair_budget, 1, 0, 0, q->pair_tolerance, q->pair_tolerance};
  uint64_t counts = 0;
  status = mesh_pair_update(cache->pair, &params, cache->list_a, q->pair_capacity, &r.first_stats, cache->list_b,
                            q->pair_capacity, &r.second_stats, &counts);
  if (status != SOLVER_OK) {
    r.status = 15;
    r.inner_status = status;
    return;
  }
  r.update_ran = 1;
  // One 64-bit value carries two counts: 0x0000000500000002 means 5 unchanged and 2 changed.
  r.update_unchanged = static_cast<uint32_t>(counts >> 32);
  r.update_changed = static_cast<uint32_t>(counts & 0xFFFFFFFFu);
  r.first_intersecting = intersecting(cache->list_a, r.first_stats.items);
  // An incomplete second list could hide a new intersection, so the change is refused. Gaps in the
  // first list need no such check here, as they can only make more contacts look new.
  if (r.second_stats.one == 0 || r.second_stats.conclusive == 0) {
    r.status = 13;
    return;
  }
  r.second_list = 1;
  r.second_intersecting = intersecting(cache->list_b, r.second_stats.items);
  for (uint32_t i = 0; i < r.second_stats.items; ++i) {
    const SelfContactItem& b = cache->list_b[i];
    if (b.contact != 2) continue;
    bool before = false;
    // A contact counts as old if the first list holds an intersecting item with the same two
    // triangles in the same order.
    for (uint32_t k = 0; k < r.first_stats.items && !before; ++k) {
      const SelfContactItem& a = cache->list_a[k];
      before = a.contact == 2 && a.triangle_a == b.triangle_a && a.triangle_b == b.triangle_b;
    }
    if (!before) ++r.new_contacts;
  }
  // Evaluated on copies, because a refusal below must leave met and the latest errors describing
  // the pose that stays in use. The final errors are copied over in either case.
  ContactEntryReport final_reports[2] = {r.entries[0], r.entries[1]};
  for (uint32_t i = 0; i < q->entry_count; ++i) {
    status = entry_evaluate(cache->second, q->entries[i], final_reports[i], true);
    if (status != SOLVER_OK) {
      r.status = 15;
      r.inner_status = status;
      return;
    }
    r.entries[i].final_shortfall = final_reports[i].final_shortfall;
    r.entries[i].final_offset_error = final_reports[i].final_offset_error;
  }
  if (r.new_contacts != 0) {
    r.status = 14;
    return;
  }
  r.all_met = 1;
  for (uint32_t i = 0; i < q->entry_count; ++i) {
    r.entries[i] = final_reports[i];
    r.all_met &= r.entries[i].met;
  }
  // The change is kept even if an entry still misses its target: status 11 means all entries are
  // met, 12 that at least one is not.
  r.committed = 1;
  r.status = r.all_met != 0 ? 11 : 12;
  s.work_output = *next;
}

}  // namespace plimo::native_solver

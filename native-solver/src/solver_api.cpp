// The library's C entries: argument checks, the instance lock, then the frame path.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include "plimo_solver.h"
#include "solver_checks.hpp"
#include "solver_contact.hpp"
#include "solver_instance.hpp"
#include "solver_mesh.hpp"
#include "solver_pipeline.hpp"

using namespace plimo::native_solver;

namespace {

// No entry lets an exception out: a failure the lock or the library reports becomes status 2.
template <typename F>
uint32_t guarded(F&& f) noexcept {
  try {
    // f runs inside the try block, so its status passes straight through and a throw from any
    // depth ends at the catch below instead of crossing the C boundary.
    return f();
  } catch (...) {
    return SOLVER_INTERNAL;
  }
}

// The lock is taken inside guarded, so a failing mutex also turns into a status, and unwinding
// releases it when f throws. Callers check for null first, because s is dereferenced here. The
// mutex is not recursive, so f must not call another locking entry on the same solver.
template <typename F>
uint32_t locked(NativeSolver* s, F&& f) noexcept {
  return guarded([&]() -> uint32_t {
    std::lock_guard<std::mutex> lock(s->mutex);
    return f(*s);
  });
}

}  // namespace

extern "C" {

// The version queries return constants and take no instance, so a host can call them before
// solver_create.
PLIMO_SOLVER_API uint32_t solver_abi_version(void) { return 1; }
PLIMO_SOLVER_API uint32_t solver_actor_abi_version(void) { return 1; }
PLIMO_SOLVER_API uint32_t solver_cm_controls_version(void) { return 4; }
PLIMO_SOLVER_API uint32_t solver_limb_roll_guard_version(void) { return 1; }

// Writes *out only as its last step, so after any failure the caller's pointer keeps its old
// value.
PLIMO_SOLVER_API uint32_t solver_create(const SolverConfig* config, NativeSolver** out) {
  if (config == nullptr || out == nullptr) return SOLVER_INVALID;
  if (!solver_config_validate(config)) return SOLVER_INVALID;
  return guarded([&]() -> uint32_t {
    // The nothrow form reports exhausted memory as null; an exception from the constructor itself
    // still reaches guarded.
    NativeSolver* s = new (std::nothrow) NativeSolver();
    if (s == nullptr) return SOLVER_INTERNAL;
    s->config = *config;
    s->stored_params = default_human_params();
    s->joint_count = joint_layout_from_flags(config->layoutFlags, s->joint_ids, s->joint_parents);
    // The build receives nothing but the instance, so config, default params and joint layout have
    // to be stored before it runs.
    solver_model_build(*s);
    *out = s;
    return SOLVER_OK;
  });
}

// Null is a no-op. No lock is taken, since the mutex is deleted along with the instance; the
// caller must ensure that no other call on this solver is running or follows.
PLIMO_SOLVER_API void solver_destroy(NativeSolver* solver) {
  if (solver == nullptr) return;
  solver_contact_cache_reset(*solver);
  optional_blocks_release(*solver);
  mesh_free(solver->contact_meshes.mesh_a);
  mesh_free(solver->contact_meshes.mesh_b);
  delete solver;
}

PLIMO_SOLVER_API uint32_t solver_set_input_filter(NativeSolver* solver, uint32_t enabled) {
  if (solver == nullptr || enabled > 1) return SOLVER_INVALID;
  return locked(solver, [&](NativeSolver& s) -> uint32_t {
    // Refused once primed is set, so the filter states below are never replaced on a primed
    // instance.
    if (s.primed) return SOLVER_INVALID;
    s.input_filter.enabled = static_cast<uint8_t>(enabled);
    // All three states are reset even when the enabled value does not change.
    s.input_filter.next = InputFilterState{};
    s.input_filter.start = InputFilterState{};
    s.input_filter.last = FilteredPose{};
    return SOLVER_OK;
  });
}

PLIMO_SOLVER_API uint32_t solver_reset_history(NativeSolver* solver, const double carried[6]) {
  if (solver == nullptr || carried == nullptr) return SOLVER_INVALID;
  // All six values are checked before any is stored, so one bad entry leaves the instance
  // untouched. The limit is inclusive: 1e8 passes, 1.5e8 is refused.
  for (int i = 0; i < 6; ++i)
    if (!std::isfinite(carried[i]) || !(std::fabs(carried[i]) <= 1e8)) return SOLVER_INVALID;
  return locked(solver, [&](NativeSolver& s) -> uint32_t {
    std::copy_n(carried, 6, s.carried_next);
    std::copy_n(carried, 6, s.carried_used);
    clear_histories(s);
    return SOLVER_OK;
  });
}

// Clones both meshes and fills a complete replacement before touching the installed set, so every
// failure return leaves the previous meshes in place.
PLIMO_SOLVER_API uint32_t solver_set_meshes(NativeSolver* solver, const SolverMesh* meshA, const SolverMesh* meshB,
                                            uint32_t vertexCount, const uint32_t* listA, uint32_t lengthA,
                                            const uint32_t* listB, uint32_t lengthB) {
  if (solver == nullptr || meshA == nullptr || meshB == nullptr || listA == nullptr || listB == nullptr)
    return SOLVER_INVALID;
  if (vertexCount < 1 || vertexCount > 1000000) return SOLVER_INVALID;
  if (lengthA < 1 || lengthA > 128 || lengthB < 1 || lengthB > 128) return SOLVER_INVALID;
  // Indices are zero-based: with vertexCount 500, 499 passes and 500 is refused.
  for (uint32_t i = 0; i < lengthA; ++i)
    if (listA[i] >= vertexCount) return SOLVER_INVALID;
  for (uint32_t i = 0; i < lengthB; ++i)
    if (listB[i] >= vertexCount) return SOLVER_INVALID;
  return locked(solver, [&](NativeSolver& s) -> uint32_t {
    SolverMesh* a = nullptr;
    SolverMesh* b = nullptr;
    uint32_t status = mesh_clone_checked(meshA, s.joint_count, 0, &a);
    if (status != SOLVER_OK) return status;
    status = mesh_clone_checked(meshB, s.joint_count, 0, &b);
    // From here the first clone is held by a raw pointer, so each failure path has to free it by
    // hand.
    if (status != SOLVER_OK) {
      mesh_free(a);
      return status;
    }
    // List indices were checked against vertexCount and the buffer is sized from it, so the count
    // in the first mesh has to agree.
    if (a->vertex_count != vertexCount) {
      mesh_free(a);
      mesh_free(b);
      return SOLVER_INVALID;
    }
    ContactMeshes next;
    // guarded would also catch this exception, but only this handler can still reach the two
    // clones and free them.
    try {
      // Three doubles per vertex, so the maximum of 1000000 vertices gives 3000000 entries.
      next.vertex_buffer.assign(3 * static_cast<size_t>(vertexCount), 0.0);
      next.list_a.assign(listA, listA + lengthA);
      next.list_b.assign(listB, listB + lengthB);
    } catch (const std::bad_alloc&) {
      mesh_free(a);
      mesh_free(b);
      return SOLVER_INTERNAL;
    }
    // The old meshes are freed only now that the allocations have succeeded; their pointers dangle
    // until the move below overwrites them.
    mesh_free(s.contact_meshes.mesh_a);
    mesh_free(s.contact_meshes.mesh_b);
    next.mesh_a = a;
    next.mesh_b = b;
    next.vertex_count = vertexCount;
    s.contact_meshes = std::move(next);
    // Records gathered with the old meshes must not be carried over to the new ones.
    s.mesh_contact_records = {};
    return SOLVER_OK;
  });
}

PLIMO_SOLVER_API uint32_t solver_set_goldilocks(NativeSolver* solver, const GoldilocksBlock* block) {
  if (solver == nullptr || block == nullptr) return SOLVER_INVALID;
  return locked(solver, [&](NativeSolver& s) -> uint32_t {
    if (s.primed) return SOLVER_INVALID;
    if (!goldilocks_block_validate(&s, block)) return SOLVER_INVALID;
    // Full-body mode counts only if a model is already stored; without one this is false and the
    // next check lets the block through.
    const bool full_body = s.model_stored() && s.stored_model.model.fullBodyMode != 0;
    // In full-body mode only an inert block is accepted, with zero relations and enabled at 0.
    if (full_body && (block->relationCount != 0 || block->enabled != 0)) return SOLVER_INVALID;
    s.stored_goldilocks = *block;
    // Current and last state and both trackers restart together, so nothing from the former
    // block's relations survives.
    s.goldilocks_state = empty_relation_state();
    s.goldilocks_state_last = empty_relation_state();
    s.goldilocks_tracker = GoldilocksTracker();
    s.goldilocks_tracker_next = GoldilocksTracker();
    return SOLVER_OK;
  });
}

PLIMO_SOLVER_API uint32_t solver_read_goldilocks_state(NativeSolver* solver, GoldilocksRelationState* out) {
  if (solver == nullptr || out == nullptr) return SOLVER_INVALID;
  return locked(solver, [&](NativeSolver& s) -> uint32_t {
    *out = s.goldilocks_state_last;
    // Overwrites the version in the caller's copy only; the stored state is unchanged.
    out->version = 4;
    return SOLVER_OK;
  });
}

PLIMO_SOLVER_API uint32_t solver_set_partner_distances(NativeSolver* solver, const double distances[2]) {
  if (solver == nullptr || distances == nullptr) return SOLVER_INVALID;
  return locked(solver, [&](NativeSolver& s) -> uint32_t {
    for (int i = 0; i < 2; ++i) {
      const double d = distances[i];
      // Unusable distances are not rejected but stored as NaN: {0.35, -1} becomes {0.35, NaN},
      // while 0 is kept.
      s.partner_distances[i] = std::isfinite(d) && d >= 0 ? d : std::numeric_limits<double>::quiet_NaN();
    }
    return SOLVER_OK;
  });
}

PLIMO_SOLVER_API uint32_t solver_set_params(NativeSolver* solver, double weight, double low, double high,
                                            double offset) {
  if (solver == nullptr) return SOLVER_INVALID;
  // The comparisons are negated so that NaN fails them. The accepted range is 0 <= low < high <=
  // 4, so low and high both at 0.5 are refused.
  if (!(0 <= weight && weight <= 1) || !(0 <= low) || !(low < high) || !(high <= 4)) return SOLVER_INVALID;
  if (!std::isfinite(offset) || !(std::fabs(offset) <= 100)) return SOLVER_INVALID;
  return locked(solver, [&](NativeSolver& s) -> uint32_t {
    const double values[4] = {weight, low, high, offset};
    bool same = !s.settings_changed;
    // The loop does not stop at the first difference, because all four values still have to be
    // stored. A stored NaN equals nothing and so counts as a change.
    for (int i = 0; i < 4; ++i) {
      if (!(s.knee_controls[i] == values[i])) same = false;
      s.knee_controls[i] = values[i];
    }
    // The flag is only raised here, never cleared, so repeating identical values keeps an earlier
    // pending change.
    if (!same) s.settings_changed = 1;
    return SOLVER_OK;
  });
}

PLIMO_SOLVER_API uint32_t solver_enable_feature(NativeSolver* solver, uint32_t enabled) {
  if (solver == nullptr || enabled > 1) return SOLVER_INVALID;
  return locked(solver, [&](NativeSolver& s) -> uint32_t {
    // Enabling needs both meshes installed by solver_set_meshes; disabling is always allowed.
    if (enabled == 1 && (s.contact_meshes.mesh_a == nullptr || s.contact_meshes.mesh_b == nullptr))
      return SOLVER_INVALID;
    // Compared before the assignment below, which would otherwise hide the change.
    if (enabled != s.mesh_contact_enabled) s.settings_changed = 1;
    s.mesh_contact_enabled = static_cast<uint8_t>(enabled);
    return SOLVER_OK;
  });
}

PLIMO_SOLVER_API uint32_t solver_process_basic(NativeSolver* solver, const SolverFrame* frame,
                                               const HumanParams* params, SolverOutput* out) {
  if (solver == nullptr) return SOLVER_INVALID;
  // frame, params and out are not checked here but handed on as given. The lock is held for the
  // whole frame, so setters on other threads wait until it ends.
  return locked(solver, [&](NativeSolver& s) { return solver_process_frame(s, frame, params, ProcessBlocks{}, out); });
}

PLIMO_SOLVER_API uint32_t solver_process_with_model(NativeSolver* solver, const SolverFrame* frame,
                                                    const HumanParams* params, const IkModelBlock* model,
                                                    SolverOutput* out) {
  if (model == nullptr || solver == nullptr) return SOLVER_INVALID;
  ProcessBlocks blocks;
  blocks.model = model;
  return locked(solver, [&](NativeSolver& s) { return solver_process_frame(s, frame, params, blocks, out); });
}

PLIMO_SOLVER_API uint32_t solver_process(NativeSolver* solver, const SolverFrame* frame, const HumanParams* params,
                                         const IkModelBlock* model, const MeshContactBlock* meshContact,
                                         const MeshContactOptions* meshContactOptions,
                                         const ContactTrackBlock* contactTrack,
                                         const ContactTrackOptions* contactTrackOptions,
                                         const ReferenceStateBlock* referenceState, const ChainPassBlock* chainPass,
                                         const GoldilocksBlock* goldilocks, SolverOutput* out) {
  // Of the optional blocks only goldilocks is required here; the others, model included, are
  // passed on even when null.
  if (solver == nullptr || goldilocks == nullptr) return SOLVER_INVALID;
  ProcessBlocks blocks;
  blocks.model = model;
  blocks.mesh_contact = meshContact;
  blocks.mesh_contact_options = meshContactOptions;
  blocks.contact_track = contactTrack;
  blocks.contact_track_options = contactTrackOptions;
  blocks.reference_state = referenceState;
  blocks.chain_pass = chainPass;
  blocks.goldilocks = goldilocks;
  return locked(solver, [&](NativeSolver& s) { return solver_process_frame(s, frame, params, blocks, out); });
}

}  // extern "C"

#pragma once
// For the library's own tests only: reach into an instance under its lock, solve a body-23 frame
// the way a scheduler worker does, make a stage fail, and install what no entry provides.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "plimo_solver.h"
#include "solver_contact.hpp"
#include "solver_contact_request.hpp"
#include "solver_instance.hpp"
#include "solver_pipeline.hpp"
#include "solver_scheduler.hpp"

namespace plimo::native_solver::testing {

// Runs f(const NativeSolver&) under the instance lock and returns its result.
template <typename F>
auto read_records(NativeSolver* s, F&& f) {
  std::lock_guard<std::mutex> lock(s->mutex);
  return f(static_cast<const NativeSolver&>(*s));
}

// Runs f(NativeSolver&) under the instance lock: sets up states no entry reaches directly.
template <typename F>
auto edit_records(NativeSolver* s, F&& f) {
  std::lock_guard<std::mutex> lock(s->mutex);
  return f(*s);
}

inline uint32_t solve_body23(NativeSolver* s, uint64_t sequence, const double positions[69],
                             const double quaternions[92], const int32_t valid[23], uint32_t frame_type,
                             SolverOutput* out, const double* timestamp = nullptr) {
  std::lock_guard<std::mutex> lock(s->mutex);
  return solver_solve_body23(*s, sequence, positions, quaternions, valid, frame_type, out, timestamp);
}

// The stage returns this status instead of running (0 lets it run again).
inline void inject_stage_status(NativeSolver* s, Stage stage, uint32_t status) {
  std::lock_guard<std::mutex> lock(s->mutex);
  s->injected_status[static_cast<uint32_t>(stage)] = status;
}

// Installs a copy of the mesh as the instance's model mesh, which no entry does.
inline uint32_t install_model_mesh(NativeSolver* s, const SolverMesh* mesh, uint64_t revision) {
  std::lock_guard<std::mutex> lock(s->mutex);
  return model_mesh_install(*s, mesh, revision);
}

// Installs the IK contact-target feature (its target block, classification settings and the values
// of each target), which no entry provides. The classifications start over; false when the block's
// header, its count or the settings are not valid.
inline bool install_contact_targets(NativeSolver* s, const ContactTargetFeature& feature) {
  const IkTargetBlock& b = feature.block;
  if (b.version != 1 || b.size != sizeof(IkTargetBlock) || b.count > kIkBlockTargets) return false;
  if (feature.target_count > b.count) return false;
  if (feature.settings_present != 0 && block80_invalid(&feature.settings) != 0) return false;
  std::lock_guard<std::mutex> lock(s->mutex);
  ContactTargetFeature& f = s->optional.contact_targets;
  f = feature;
  f.working = IkTargetBlock{};
  std::fill_n(&f.states[0][0], sizeof f.states, 0);
  std::fill_n(&f.results[0][0], sizeof f.results, 0);
  f.changed_mask = 0;
  return true;
}

// Installs a switched-on floor constraint list with its work state, which no entry provides.
inline bool install_floor_constraints(NativeSolver* s, uint32_t iteration_limit, double margin, double stiffness,
                                      const std::vector<FloorConstraint>& constraints) {
  std::lock_guard<std::mutex> lock(s->mutex);
  FloorConstraintList& l = s->floor_list;
  l.work_state.reset(ik_work_state_new(true, true));
  if (!l.work_state) return false;
  l.enabled = 1;
  l.iteration_limit = iteration_limit;
  l.margin = margin;
  l.stiffness = stiffness;
  l.constraints = constraints;
  return true;
}

// Whether the body retarget keeps its reaching solves to answer the same input again; how many
// it answered so.
inline void set_chain_memo(NativeSolver* s, bool on) {
  const std::lock_guard<std::mutex> lock(s->mutex);
  s->chain_memo.on = on;
}
inline uint64_t chain_memo_answered(NativeSolver* s) {
  const std::lock_guard<std::mutex> lock(s->mutex);
  return s->chain_memo.answered;
}

// Marks the chain pass as prepared, which no entry does: an enabled 136-byte block is then taken
// (with a switched-on floor constraint list).
inline void set_chain_pass_ready(NativeSolver* s, bool ready) {
  std::lock_guard<std::mutex> lock(s->mutex);
  s->chain_pass_ready = ready ? 1 : 0;
}

// The legs' contact point specs (left first, right second, two each), which no entry sets.
inline void set_leg_contact_specs(NativeSolver* s, const IkPointSpec specs[4]) {
  std::lock_guard<std::mutex> lock(s->mutex);
  std::copy_n(specs, 4, s->leg_contact_specs);
}

// A body-23 frame solved with a contact request, which no entry passes.
inline uint32_t solve_body23_with_request(NativeSolver* s, uint64_t sequence, const double positions[69],
                                          const double quaternions[92], const int32_t valid[23], uint32_t frame_type,
                                          SolverOutput* out, const double* timestamp, const ContactRequest* request) {
  std::lock_guard<std::mutex> lock(s->mutex);
  s->optional.pending_request = request;
  const uint32_t status = solver_solve_body23(*s, sequence, positions, quaternions, valid, frame_type, out, timestamp);
  s->optional.pending_request = nullptr;
  return status;
}

struct SchedulerCounters {
  uint64_t submitted, completed, busy_rejects, full_rejects, failed, over_budget;
  uint32_t depth, in_flight, max_depth;
};

inline SchedulerCounters scheduler_counters(NativeScheduler* s) {
  std::lock_guard<std::mutex> lock(s->mutex);
  return {s->submitted,   s->completed, s->busy_rejects, s->full_rejects, s->failed,
          s->over_budget, s->depth_now, s->in_flight,    s->max_depth};
}

// The stack size each started worker was given, in slot order.
inline size_t scheduler_worker_stack(NativeScheduler* s, uint32_t worker) {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(s->threads[worker].handle, &attr) != 0) return 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

// While held, a worker that takes a job keeps it unsolved (the job counts as in flight).
inline void scheduler_hold_jobs(NativeScheduler* s, bool hold) {
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->hold_jobs = hold;
  }
  s->gate.notify_all();
}

// The teardown no entry reaches: stops and joins every worker, then frees the scheduler.
inline void scheduler_teardown(NativeScheduler* s) { scheduler_destroy(s); }

}  // namespace plimo::native_solver::testing

#pragma once
// The worker pool that solves submitted body-23 frames. Workers are plain pthreads (this library
// uses no other plimo module) with a name and a fixed stack size of their own.
#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "plimo_solver.h"

namespace plimo::native_solver {

// Later stages keep their work buffers on the worker's stack.
constexpr size_t kSchedulerStackBytes = 4u << 20;

struct SchedulerJob {
  NativeSolver* instance = nullptr;
  uint64_t sequence = 0;
  uint32_t frame_type = 0;
  double budget_ms = 0.0;
  bool has_timestamp = false;
  double timestamp = 0.0;
  double positions[69];
  double quaternions[92];
  int32_t valid[23];
  SolverOutput output;
  double queue_ms = 0.0;
  double solve_ms = 0.0;
  double total_ms = 0.0;
  uint32_t over_budget = 0;
  int64_t submit_time = 0;
  uint32_t status = 1;
  bool done = false;
  // Only this job's submitter waits here: one shared signal woke every waiting submitter at each
  // job's end, and those wake-ups took processors from the workers still solving.
  std::condition_variable finished;
};

}  // namespace plimo::native_solver

struct NativeScheduler {
  struct Slot {
    pthread_t handle{};
    bool started = false;
  };

  std::mutex mutex;
  std::condition_variable work_ready;
  Slot threads[32];
  plimo::native_solver::SchedulerJob* job_ring[64] = {};
  uint32_t head = 0;
  uint32_t depth = 0;
  uint32_t capacity = 0;
  bool stopping = false;
  uint64_t submitted = 0;
  uint64_t completed = 0;
  uint64_t busy_rejects = 0;
  uint64_t full_rejects = 0;
  uint64_t failed = 0;
  uint64_t over_budget = 0;
  uint32_t depth_now = 0;
  uint32_t in_flight = 0;
  uint32_t max_depth = 0;
  uint32_t worker_count = 0;
  // Tests only: a taken job waits here before it is solved, so a worker can be kept busy.
  bool hold_jobs = false;
  std::condition_variable gate;
};

namespace plimo::native_solver {

// Stops the workers once the queue is empty, joins every started one and frees the scheduler.
void scheduler_destroy(NativeScheduler* s);

}  // namespace plimo::native_solver

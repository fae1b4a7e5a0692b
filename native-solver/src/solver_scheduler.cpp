/*
 * Runs body-23 solves on a fixed set of threads while each caller blocks until its own frame is
 * done. scheduler_submit builds the job on its own stack, queues a pointer to it in a ring and
 * sleeps; a worker takes the pointer, solves outside the scheduler mutex, writes the results into
 * the job and wakes that submitter. The scheduler mutex guards the ring, the counters and the done
 * flag, while the submitter keeps the instance mutex from before queueing until it returns.
 * scheduler_destroy drains the queue and joins the workers before it frees the scheduler.
 */
#include "solver_scheduler.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "solver_instance.hpp"
#include "solver_pipeline.hpp"

using namespace plimo::native_solver;

namespace {

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void worker_loop(NativeScheduler* s) {
  for (;;) {
    std::unique_lock<std::mutex> lock(s->mutex);
    s->work_ready.wait(lock, [s] { return s->stopping || s->depth > 0; });
    // Jobs still queued when the teardown begins are solved first.
    if (s->depth == 0) return;
    // Taking a job frees its slot at once, so capacity bounds the waiting jobs and not the ones
    // being solved: 2 busy workers and capacity 4 allow 6 accepted jobs.
    SchedulerJob* job = s->job_ring[s->head];
    s->head = (s->head + 1) % s->capacity;
    ++s->in_flight;
    --s->depth;
    s->depth_now = s->depth;
    s->gate.wait(lock, [s] { return !s->hold_jobs; });
    lock.unlock();

    // The submitter holds the instance's lock for the whole job.
    const int64_t t1 = steady_ns();
    uint32_t status = SOLVER_INTERNAL;
    // An exception must not leave the thread function, which would end the process; it becomes a
    // failed job, and the submitter still gets its wake-up.
    try {
      status = solver_solve_body23(*job->instance, job->sequence, job->positions, job->quaternions, job->valid,
                                   job->frame_type, &job->output, job->has_timestamp ? &job->timestamp : nullptr);
    } catch (...) {
      status = SOLVER_INTERNAL;
    }
    const int64_t t2 = steady_ns();
    const double queue_ms = static_cast<double>(t1 - job->submit_time) / 1e6;
    const double solve_ms = static_cast<double>(t2 - t1) / 1e6;
    const double total_ms = static_cast<double>(t2 - job->submit_time) / 1e6;
    const uint32_t over = total_ms > job->budget_ms ? 1u : 0u;

    lock.lock();
    job->status = status;
    job->queue_ms = queue_ms;
    job->solve_ms = solve_ms;
    job->total_ms = total_ms;
    job->over_budget = over;
    --s->in_flight;
    ++s->completed;
    if (status != SOLVER_OK) ++s->failed;
    s->over_budget += over;
    job->done = true;
    // Under the lock: once it is released the submitter may return and the job is gone.
    job->finished.notify_one();
  }
}

void* thread_entry(void* arg) {
  worker_loop(static_cast<NativeScheduler*>(arg));
  return nullptr;
}

}  // namespace

namespace plimo::native_solver {

void scheduler_destroy(NativeScheduler* s) {
  if (s == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    // Set under the mutex so that a worker between its check of the condition and its sleep cannot
    // miss the wake-up.
    s->stopping = true;
  }
  s->work_ready.notify_all();
  for (auto& slot : s->threads) {
    if (!slot.started) continue;
    pthread_join(slot.handle, nullptr);
    slot.started = false;
  }
  delete s;
}

}  // namespace plimo::native_solver

extern "C" {

PLIMO_SOLVER_API uint32_t scheduler_create(uint32_t worker_count, uint32_t capacity, NativeScheduler** out) {
  if (out == nullptr || worker_count < 1 || worker_count > 32 || capacity < 1 || capacity > 64) return SOLVER_INVALID;
  NativeScheduler* s = nullptr;
  try {
    s = new (std::nothrow) NativeScheduler();
  } catch (...) {
    s = nullptr;
  }
  if (s == nullptr) return SOLVER_INTERNAL;
  s->capacity = capacity;
  s->worker_count = worker_count;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete s;
    return SOLVER_INTERNAL;
  }
  bool ok = pthread_attr_setstacksize(&attr, kSchedulerStackBytes) == 0;
  for (uint32_t i = 0; ok && i < worker_count; ++i) {
    auto& slot = s->threads[i];
    if (pthread_create(&slot.handle, &attr, thread_entry, s) != 0) {
      ok = false;
      break;
    }
    slot.started = true;
    // Linux keeps 15 bytes of a thread's name; "plimo-solver-31" is 15.
    char name[16];
    std::snprintf(name, sizeof name, "plimo-solver-%u", static_cast<unsigned>(i));
    pthread_setname_np(slot.handle, name);
  }
  pthread_attr_destroy(&attr);
  // Some workers may already be running; scheduler_destroy stops them and joins the slots marked
  // started.
  if (!ok) {
    scheduler_destroy(s);
    return SOLVER_INTERNAL;
  }
  *out = s;
  return SOLVER_OK;
}

PLIMO_SOLVER_API uint32_t scheduler_submit(NativeScheduler* s, NativeSolver* instance, uint64_t sequence,
                                           const double* positions, const double* quaternions, const int32_t* valid,
                                           uint32_t frame_type, double timestamp, double budget_ms, SolverOutput* out,
                                           SchedulerTiming* timing) {
  if (s == nullptr || instance == nullptr || positions == nullptr || quaternions == nullptr || valid == nullptr ||
      out == nullptr || timing == nullptr)
    return SOLVER_INVALID;
  if (frame_type > 3) return SOLVER_INVALID;
  if (!std::isfinite(budget_ms) || !(budget_ms > 0)) return SOLVER_INVALID;
  if (!std::isfinite(timestamp) || timestamp < 0 || timestamp > 1e12) return SOLVER_INVALID;
  try {
    // A second submit for an instance already being solved is turned away with SOLVER_BUSY instead
    // of waiting.
    std::unique_lock<std::mutex> instance_lock(instance->mutex, std::try_to_lock);
    if (!instance_lock.owns_lock()) {
      std::lock_guard<std::mutex> lock(s->mutex);
      ++s->busy_rejects;
      return SOLVER_BUSY;
    }
    SchedulerJob job;
    job.instance = instance;
    job.sequence = sequence;
    job.frame_type = frame_type;
    job.budget_ms = budget_ms;
    job.has_timestamp = true;
    job.timestamp = timestamp;
    std::memcpy(job.positions, positions, sizeof job.positions);
    std::memcpy(job.quaternions, quaternions, sizeof job.quaternions);
    std::memcpy(job.valid, valid, sizeof job.valid);
    std::memset(&job.output, 0, sizeof job.output);
    job.submit_time = steady_ns();

    std::unique_lock<std::mutex> lock(s->mutex);
    if (s->stopping || s->depth == s->capacity) {
      ++s->full_rejects;
      return SOLVER_QUEUE_FULL;
    }
    // The tail follows from head and depth: capacity 4, head 3 and depth 2 give slot 1.
    s->job_ring[(s->head + s->depth) % s->capacity] = &job;
    ++s->depth;
    ++s->submitted;
    s->depth_now = s->depth;
    s->max_depth = std::max(s->max_depth, s->depth);
    s->work_ready.notify_one();
    // The wait gives up the mutex, so a worker can take the job. The job lives in this stack
    // frame, so the function must not return before done is set.
    job.finished.wait(lock, [&job] { return job.done; });

    const double total_ms = static_cast<double>(steady_ns() - job.submit_time) / 1e6;
    const bool over = total_ms > budget_ms;
    // The caller's total also includes the wake-up. With a budget of 10 ms, 9.9 at the worker and
    // 10.1 here are counted once, at this line; a job the worker already counted is left out.
    if (over && job.over_budget == 0) ++s->over_budget;
    SchedulerTiming t{};
    t.queueMs = job.queue_ms;
    t.solveMs = job.solve_ms;
    t.totalMs = total_ms;
    t.overBudget = over ? 1u : 0u;
    *timing = t;
    // A failed solve leaves out untouched, though timing is filled in either way.
    if (job.status == SOLVER_OK) std::memcpy(out, &job.output, sizeof job.output);
    lock.unlock();
    return job.status;
  } catch (...) {
    return SOLVER_INTERNAL;
  }
}

}  // extern "C"

// Size-fit jobs: one per actor at a time, on a thread of lowered priority over copies of the
// actor's recent input and calibration, with a status that requests read while it runs and after
// it ends, a cancel, and the automatic mode that starts a fit by itself and hands its
// recommendation back once.
//
// Lock order: the actor table, then an actor's state (both released before the job table); the
// job table before a job's status. The job thread takes only its status lock.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "plimo/base/log.hpp"
#include "plimo/base/text_escape.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/rigwise/hub.hpp"

namespace plimo::rigwise {

namespace {

// Used for automatic fits and when a requested length is not finite.
constexpr double kDefaultSeconds = 20.0;
// Just under the kDefaultSeconds window, so an automatic fit waits until that window is nearly
// full.
constexpr double kAutoHistorySeconds = 19.5;
constexpr std::string_view kThreadPrefix = "rigwise-fit";  // then the actor id

namespace text {
constexpr std::string_view kNoSolveState = "캐릭터 리그가 아직 준비되지 않아 크기를 분석할 수 없어요";
constexpr std::string_view kNotCalibrated = "연기자를 아직 캘리브레이션하지 않아 크기를 분석할 수 없어요";
constexpr std::string_view kRunning = "이 액터의 최적 크기 분석이 이미 진행 중이에요";
}  // namespace text

struct SharedStatus {
  // Read and written under mu once the job thread exists.
  std::mutex mu;
  SizeFitStatus status;
};

// What the job's thread and the table share.
struct JobShared {
  // Filled before the thread starts and then used by that thread alone, so it needs no lock.
  SizeFitJob job;
  std::atomic<bool> cancel{false};
  SizeFitProgress progress;
  SharedStatus status;
};

struct SizeFitJobEntry {
  std::shared_ptr<JobShared> shared;
  bool is_auto = false;
  // Set when size_fit_auto_poll has dealt with the finished automatic job, so its outcome is taken
  // once.
  bool handled = false;
};

void job_thread(const std::shared_ptr<JobShared>& shared) {
  if (auto lowered = base::lower_current_thread_priority(); !lowered) {
    base::log_warn(hub_text::kLog, "size fit runs at normal priority: " + lowered.error());
  }
  auto outcome = size_fit_analyze(shared->job, shared->cancel, shared->progress);
  // Done before taking the lock, so that status readers do not wait while the frames are freed.
  shared->job.frames = {};  // the copy is done with
  std::lock_guard lock(shared->status.mu);
  SizeFitStatus& st = shared->status.status;
  if (outcome) {
    st.state = "complete";
    st.result = std::move(*outcome);
  } else {
    // The cancel flag, not the error text, tells the two apart. A cancel that comes too late to
    // stop the analysis still ends as "complete".
    st.state = shared->cancel.load() ? "cancelled" : "error";
    st.error = std::move(outcome).error();
  }
}

}  // namespace

struct SizeFitJobTable {
  std::mutex mu;
  std::map<std::uint32_t, SizeFitJobEntry> jobs;

  // A hub that goes asks its running jobs to end; their threads finish on their own.
  ~SizeFitJobTable() {
    // Does not wait for the threads; each holds its own shared_ptr to its JobShared, so the data
    // outlives the table.
    for (auto& [id, entry] : jobs) entry.shared->cancel.store(true);
  }
};

std::shared_ptr<SizeFitJobTable> size_fit_job_table_new() { return std::make_shared<SizeFitJobTable>(); }

base::Status<std::string> size_fit_seconds_check(double seconds) {
  // NaN fails both comparisons and is refused, whereas size_fit_start replaces it with the
  // default.
  if (seconds >= kSizeFitMinSeconds && seconds <= kSizeFitMaxSeconds) return base::Ok{};
  return base::unexpected(std::string(size_fit_text::kSecondsRange));
}

// Copies what the job needs under the actor's lock, releases it, then takes the table lock to
// register the job. A request made while another job runs is therefore refused only after the
// copy.
base::Status<std::string> RigwiseHub::size_fit_start(std::uint32_t actor, double seconds, bool apply) {
  auto state = actor_state(actor);
  if (!state) return base::unexpected(std::string(hub_text::kNoActor));
  auto shared = std::make_shared<JobShared>();
  const double s =
      std::isfinite(seconds) ? std::clamp(seconds, kSizeFitMinSeconds, kSizeFitMaxSeconds) : kDefaultSeconds;
  {
    std::lock_guard lock(state->mu);
    const RigwiseActorState& a = *state;
    if (!a.solve || !a.solve->rig) return base::unexpected(std::string(text::kNoSolveState));
    if (!a.solve->calibration_pose || !a.solve->source_rig) return base::unexpected(std::string(text::kNotCalibrated));
    SizeFitJob& job = shared->job;
    job.settings = a.controls;
    // Takes the character scale out of the source scale, and size_fit_auto_poll multiplies it back
    // in: 1.8 at a character scale of 1.5 is analysed as 1.2, and a recommendation of 1.1 returns
    // as 1.65.
    job.settings.source_scale = std::clamp(a.controls.source_scale / a.controls.character_scale, 0.25, 3.0);
    job.rig = a.solve->rig;
    job.calibration_pose = *a.solve->calibration_pose;
    job.source_hip_cm = a.solve->source_rig->hip_height;
    if (!a.history.empty()) {
      const double newest = a.history.back().time;
      for (const Body23Input& f : a.history) {
        // The window counts back from the newest frame and not from the clock, so an actor that
        // has stopped sending can still be analysed.
        if (newest - f.time <= s) job.frames.push_back(f);
      }
    }
  }
  const std::size_t copied = shared->job.frames.size();
  if (copied < kSizeFitMinFrames) {
    return base::unexpected("최근 입력이 " + std::to_string(copied) + "프레임뿐이에요 (" +
                            std::to_string(kSizeFitMinFrames) +
                            "개 이상 필요). 액터가 움직이는 동안 몇 초 기다렸다 다시 해보세요.");
  }
  shared->status.status = SizeFitStatus{"running", 0, 0, s, copied, std::nullopt, std::nullopt, apply, std::nullopt};

  // Held through the spawn, so two starts for one actor cannot both pass the running check.
  std::lock_guard table(size_fits_->mu);
  if (auto it = size_fits_->jobs.find(actor); it != size_fits_->jobs.end()) {
    std::lock_guard lock(it->second.shared->status.mu);
    if (it->second.shared->status.status.state == "running") return base::unexpected(std::string(text::kRunning));
  }
  // Registered only once its thread runs: a job without a thread would stay "running" for good.
  auto started =
      rigwise_thread_spawn(std::string(kThreadPrefix) + std::to_string(actor), [shared]() { job_thread(shared); });
  if (!started) return base::unexpected(started.error());
  // Replaces the entry of a finished job, and its result with it. The thread's lambda has its own
  // copy of shared, so the move takes nothing from it.
  size_fits_->jobs[actor] = SizeFitJobEntry{std::move(shared), apply, false};
  return base::Ok{};
}

std::optional<SizeFitStatus> RigwiseHub::size_fit_status(std::uint32_t actor) {
  std::lock_guard table(size_fits_->mu);
  auto it = size_fits_->jobs.find(actor);
  if (it == size_fits_->jobs.end()) return std::nullopt;
  JobShared& shared = *it->second.shared;
  std::lock_guard lock(shared.status.mu);
  SizeFitStatus copy = shared.status.status;
  if (copy.state == "running") {
    const std::uint64_t done = shared.progress.completed.load();
    copy.completed = done;
    // The two counters are read separately while the job updates them; the max keeps completed
    // from exceeding total.
    copy.total = std::max(done, shared.progress.total.load());
  }
  return copy;
}

// Only raises the flag: the status stays "running" until the thread notices, and the entry remains
// for later reads.
void RigwiseHub::size_fit_cancel(std::uint32_t actor) {
  std::lock_guard table(size_fits_->mu);
  if (auto it = size_fits_->jobs.find(actor); it != size_fits_->jobs.end()) it->second.shared->cancel.store(true);
}

// Each call either hands over the recommendation of a finished automatic job or, if the conditions
// hold, starts a new one. The value returned is in the units of the actor's source_scale.
std::optional<double> RigwiseHub::size_fit_auto_poll(std::uint32_t actor) {
  auto state = actor_state(actor);
  double k = 1.0;
  if (state) {
    std::lock_guard lock(state->mu);
    // Read before the table is locked, because the lock order puts the actor's state first.
    k = state->controls.character_scale;
  }
  {
    std::lock_guard table(size_fits_->mu);
    if (auto it = size_fits_->jobs.find(actor); it != size_fits_->jobs.end()) {
      SizeFitJobEntry& entry = it->second;
      std::lock_guard lock(entry.shared->status.mu);
      SizeFitStatus& st = entry.shared->status.status;
      if (st.state == "running") return std::nullopt;
      if (entry.is_auto && !entry.handled) {
        entry.handled = true;
        if (st.result) {
          auto r = size_fit_result_note(*st.result);
          if (const auto* apply = std::get_if<SizeFitApply>(&r)) {
            st.auto_note = "자동으로 " + size_fit_fixed(st.result->best.cm_units, 2) + "로 맞췄어요";
            return k * apply->physical;
          }
          // The refusal stays in the status as a note, and the poll goes on to see whether a new
          // fit is due.
          st.auto_note = std::get<std::string>(std::move(r));
        }
      }
    }
  }
  if (!state) return std::nullopt;
  std::string key;
  {
    std::lock_guard lock(state->mu);
    RigwiseActorState& a = *state;
    if (!a.controls.auto_size || !a.solve || !a.solve->calibration_pose || !a.solve->source_rig) return std::nullopt;
    const bool short_history =
        a.history.empty() || a.history.back().time - a.history.front().time < kAutoHistorySeconds;
    // Names the setup that was fitted, with the hip height to one decimal, so tiny changes in
    // height do not start another fit.
    key = a.scene.character + "|" + std::to_string(a.human) + "|" + size_fit_fixed(a.solve->source_rig->hip_height, 1);
    if (short_history || a.last_auto_size_key == key) return std::nullopt;
    // Stored before the start, so a start that fails is not repeated on every poll while the key
    // stays the same.
    a.last_auto_size_key = key;
  }
  // size_fit_start locks the actor's state itself, so the block above has to release it first.
  if (auto started = size_fit_start(actor, kDefaultSeconds, true)) {
    std::fprintf(stderr, "자체 리타겟 액터 %u: 최적 크기 자동 분석 시작 (%s)\n", actor,
                 base::escape_controls(key).c_str());
  } else {
    std::fprintf(stderr, "자체 리타겟 액터 %u: 최적 크기 자동 분석을 못 했어요: %s\n", actor,
                 base::escape_controls(started.error()).c_str());
  }
  return std::nullopt;
}

}  // namespace plimo::rigwise

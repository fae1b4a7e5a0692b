// The status feed ("telemetry") and the skeleton feed ("skeletons").
#include "plimo/app/commands/live_feeds.hpp"

#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "plimo/app/api/routes/state.hpp"
#include "plimo/app/commands/gui_host.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/runtime/take_view.hpp"
#include "plimo/app/runtime/views/live.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/log.hpp"
#include "plimo/core/pose.hpp"

namespace plimo::app::commands {

namespace fs = std::filesystem;

namespace {

// Turns the state of the open runtime into two JSON event streams. A status step gathers what it
// needs under the runtime slot, lets the slot go, then works out the datagram rate and emits
// "telemetry". A skeleton step emits "skeletons" when a view is live and the preview's sequence
// number is new, and SkeletonFeedThread repeats that step on its own thread until stopped.
// WindowGoneWatch stands apart: a timer state machine driven by the presence flag and time its
// caller passes in.
constexpr std::string_view kLogTarget = "plimo::commands";
constexpr std::chrono::milliseconds kRateWindow{250};

// A sink that throws a std::exception costs this one message, and the calling step carries on as
// if it had been sent.
void emit(EventSink& events, std::string_view name, const std::string& payload) {
  try {
    events.emit(name, payload);
  } catch (const std::exception& e) {
    base::log_debug(kLogTarget, std::string(name) + " not sent: " + e.what());
  }
}

}  // namespace

std::string telemetry_json(const api::StatusSnapshot& s) {
  std::string out;
  out.reserve(1024 + s.actors.size() * 2048);
  json::Writer w(out, json::Style::Compact);
  api::telemetry_to_json(w, s);
  return out;
}

std::string skeletons_json(const core::LivePreview& preview) {
  std::string out;
  out.reserve(64 + preview.entries.size() * 2048);
  json::Writer w(out, json::Style::Compact);
  w.begin_array();
  for (const core::PreviewEntry& e : preview.entries) {
    w.begin_object();
    w.key("id");
    w.u64(e.actor);
    w.key("skeleton");
    views::skeleton_layout_to_json(w, core::skeleton_layout_from_pose(e.pose));
    w.end_object();
  }
  w.end_array();
  return out;
}

// The clock runs from the first miss, and one sighting of the window clears it. ForceEnd is tested
// first and repeats on later steps, while exit_requested_ limits RequestExit to a single answer.
WindowGoneWatch::Action WindowGoneWatch::step(bool window_present, std::chrono::steady_clock::time_point now) {
  if (window_present) {
    first_miss_.reset();
    return Action::None;
  }
  if (!first_miss_) first_miss_ = now;
  const auto gone = std::chrono::duration_cast<std::chrono::seconds>(now - *first_miss_);
  if (gone >= kForceAfter) return Action::ForceEnd;
  if (gone >= kExitAfter && !exit_requested_) {
    exit_requested_ = true;
    return Action::RequestExit;
  }
  return Action::None;
}

bool StatusFeed::step(AppState& state, EventSink& events) {
  std::optional<core::PlayerShared> played;
  std::shared_ptr<const core::EngineStatus> status;
  std::vector<api::SilentReceiver> silent;
  std::map<std::uint32_t, std::vector<std::string>> not_receiving;
  std::shared_ptr<RigwiseHub> hub;
  base::MonoTime at{};
  {
    api::RuntimeGuard slot = state.lock_runtime();
    if (!*slot) {
      // Dropping the baseline makes the next runtime start its own rate window instead of being
      // measured against the old count.
      window_.reset();
      return false;
    }
    AppRuntime& rt = **slot;
    runtime_tick(rt);
    if (rt.playback) played = core::player_status_snapshot(*rt.playback);
    // The engine publishes whole records that never change: holding one is the copy.
    status = rt.engine.status();
    silent = api::silent_receivers(rt.settings, status->sources);
    not_receiving = api::actors_not_receiving(rt.scene.actors, silent);
    // This shared copy keeps the hub alive after the slot is released, even if the scene closes
    // meanwhile.
    if (rt.rigwise) hub = rt.rigwise->hub;
    at = rt.services.clock->now();
  }
  // Asked after the runtime is released: the hub waits for each actor's solve.
  const std::map<std::uint32_t, std::string> problems = hub ? hub->problems() : std::map<std::uint32_t, std::string>{};
  rigwise_log_.note(problems, status->actors, at);
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t count = status->datagrams;
  if (!window_) {
    window_.emplace(now, count);
  } else if (now - window_->first >= kRateWindow) {
    // A counter that restarted below the baseline gives 0 instead of wrapping around. With 50 new
    // datagrams over 0.25 s the rate becomes 200 per second.
    const std::uint64_t sent = count >= window_->second ? count - window_->second : 0;
    pps_ = static_cast<float>(static_cast<double>(sent) / std::chrono::duration<double>(now - window_->first).count());
    window_.emplace(now, count);
  }
  std::optional<fs::path> take;
  {
    api::PlaybackTakeGuard slot = state.lock_playback_take();
    take = *slot;
  }
  std::optional<PlayerStatus> player;
  if (played && take) player = take_info(*played, *take);
  api::StatusSnapshot snapshot = api::sources_view(*status, pps_, std::move(player));
  api::note_live_problems(snapshot, silent, problems, not_receiving);
  emit(events, "telemetry", telemetry_json(snapshot));
  return true;
}

bool SkeletonFeed::step(AppState& state, EventSink& events) {
  const std::uint64_t views = state.live_views.load();
  std::shared_ptr<const core::LivePreview> preview;
  {
    api::RuntimeGuard slot = state.lock_runtime();
    if (!*slot) return false;
    AppRuntime& rt = **slot;
    // Set before the early return, so the engine also learns that no view is left.
    rt.engine.set_preview_wanted(views > 0);
    if (views == 0) return false;
    preview = rt.engine.preview();
    // A newly opened scene's engine counts its publications from the start again.
    if (engine_ != static_cast<const void*>(&rt)) {
      engine_ = &rt;
      last_seq_.reset();
    }
  }
  if (preview->seq == 0 || preview->seq == last_seq_) return false;
  // Recorded before sending: a message that fails is not retried, and the next new preview goes
  // out instead.
  last_seq_ = preview->seq;
  emit(events, "skeletons", skeletons_json(*preview));
  return true;
}

// The thread holds a raw pointer to the heap object, whose address stays the same when the
// unique_ptr moves, and a reference to state, which must outlive the thread.
base::Result<std::unique_ptr<SkeletonFeedThread>, std::string> SkeletonFeedThread::start(
    AppState& state, std::shared_ptr<EventSink> events, std::chrono::milliseconds period) {
  std::unique_ptr<SkeletonFeedThread> t(new SkeletonFeedThread());
  auto thread = base::NamedThread::spawn("plimo-ui-live", [self = t.get(), &state, events, period] {
    SkeletonFeed feed;
    for (;;) {
      {
        std::unique_lock lock(self->mu_);
        // Setting stop_ ends the wait early. The lock is released before the step runs, so stop()
        // can set the flag meanwhile.
        if (self->cv_.wait_for(lock, period, [self] { return self->stop_; })) return;
      }
      try {
        feed.step(state, *events);
      } catch (const std::exception& e) {
        base::log_error(kLogTarget, std::string("skeleton feed: ") + e.what());
      }
    }
  });
  if (!thread) return base::unexpected(std::move(thread.error()));
  t->thread_.emplace(std::move(*thread));
  return t;
}

SkeletonFeedThread::~SkeletonFeedThread() { stop(); }

// Returns after a step in progress has finished. The destructor relies on this join to keep the
// thread's pointer to the object valid.
void SkeletonFeedThread::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_ && thread_->joinable()) thread_->join();
}

}  // namespace plimo::app::commands

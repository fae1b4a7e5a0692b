#pragma once
// What keeps the page current while a scene is open: the status feed (the runtime's periodic
// tick, the log of Rigwise actors that solve nothing, and the event "telemetry" with the live
// status) and the skeleton feed (the page's live view count handed to the engine, and the event
// "skeletons" with each new set of stick figures the engine publishes while a view is on). Each
// pass takes the runtime slot only for its own short steps and emits after letting go of every
// lock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "plimo/app/api/routes/state.hpp"
#include "plimo/app/commands/app_state.hpp"
#include "plimo/app/runtime/runtime_links.hpp"
#include "plimo/base/result.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/core/engine/status.hpp"

namespace plimo::app::commands {

class EventSink;

// The snapshot as the event "telemetry" carries it: compact, the keys of the state without the
// scene's name, 32-bit floats in their shortest form, null for one that is not finite.
std::string telemetry_json(const api::StatusSnapshot& snapshot);

// [{"id", "skeleton"}] of the engine's published live poses, in its order.
std::string skeletons_json(const core::LivePreview& preview);

// The status feed's state between passes: the output rate over windows of at least 250 ms.
class StatusFeed {
 public:
  // One pass: the open scene's runtime tick, then "telemetry". Nothing happens and false comes
  // back while no scene is open.
  bool step(AppState& state, EventSink& events);

 private:
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> window_;
  float pps_ = 0.0f;
  RigwiseProblemLog rigwise_log_;
};

// What the status feed does while the window is gone and the program still runs: after 3 whole
// seconds it asks the window's loop to end (once), after 20 it ends the program itself. A window
// that comes back before forgets the run of misses.
class WindowGoneWatch {
 public:
  enum class Action { None, RequestExit, ForceEnd };
  static constexpr std::chrono::seconds kExitAfter{3};
  static constexpr std::chrono::seconds kForceAfter{20};
  Action step(bool window_present, std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::chrono::steady_clock::time_point> first_miss_;
  bool exit_requested_ = false;
};

// The skeleton feed's state between passes: the last publication sent.
class SkeletonFeed {
 public:
  // One pass: the live view count to the open scene's engine; "skeletons" when a view is on and
  // the engine published since the last pass. True when it emitted.
  bool step(AppState& state, EventSink& events);

 private:
  std::optional<std::uint64_t> last_seq_;
  const void* engine_ = nullptr;  // whose publications last_seq_ counts
};

// The thread "plimo-ui-live": a skeleton feed pass every 4 ms until stopped.
class SkeletonFeedThread {
 public:
  static base::Result<std::unique_ptr<SkeletonFeedThread>, std::string> start(
      AppState& state, std::shared_ptr<EventSink> events,
      std::chrono::milliseconds period = std::chrono::milliseconds(4));
  ~SkeletonFeedThread();
  SkeletonFeedThread(const SkeletonFeedThread&) = delete;
  SkeletonFeedThread& operator=(const SkeletonFeedThread&) = delete;
  void stop();

 private:
  SkeletonFeedThread() = default;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::optional<base::NamedThread> thread_;
};

}  // namespace plimo::app::commands

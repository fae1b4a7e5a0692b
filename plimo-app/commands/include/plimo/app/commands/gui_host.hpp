#pragma once
// The window application's ApiHost and its set-up: the local API serves with GuiHost (a change a
// client makes reaches the page as the event "remote"), the update service checks in the
// background, the runtime is ticked (delayed saves) and the page's commands are dispatched. The
// window and the browser bridge each build one GuiSession around the one AppState.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/app/api/host.hpp"
#include "plimo/app/api/server.hpp"
#include "plimo/app/commands/app_state.hpp"
#include "plimo/app/commands/dispatch.hpp"
#include "plimo/app/commands/live_feeds.hpp"
#include "plimo/app/services/update/update.hpp"
#include "plimo/base/thread.hpp"

namespace plimo::app::commands {

// Where the page's events go (the window's web view, the bridge's event streams). Any thread;
// a failure to deliver is the sink's affair.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const std::string& payload_json) = 0;
};

// The event "remote" with the change's name as a JSON string: every open page reloads what it
// shows. A failure to send is logged and dropped.
void send_remote(EventSink& events, api::RemoteChange change);

class GuiHost final : public api::ApiHost {
 public:
  GuiHost(AppState& state, std::shared_ptr<EventSink> events);
  const core::DataPaths& paths() const override { return paths_; }
  const std::shared_ptr<LogRing>& logs() const override { return logs_; }
  std::string_view mode() const override { return "gui"; }
  api::RuntimeGuard lock_runtime() override { return state_.lock_runtime(); }
  api::PlaybackTakeGuard lock_playback_take() override { return state_.lock_playback_take(); }
  base::json::Value account_status() override;
  // The event "remote" with the change's name as a JSON string.
  void notify(api::RemoteChange change) override;

 private:
  AppState& state_;
  const core::DataPaths paths_;
  const std::shared_ptr<LogRing> logs_;
  const std::shared_ptr<EventSink> events_;
};

struct GuiSessionOptions {
  api::ApiServerOptions api;
  // The background update checks; tests go without.
  bool update_checks = true;
  std::chrono::milliseconds tick_period{50};
  std::size_t task_workers = 4;
  // The program's own start opens the scene that was open last (`scene_last`), before any page
  // command runs; loading or reloading a page never opens one.
  bool open_last_scene = false;
  // The window's safety net: while `window_present` answers false the tick and "telemetry" rest,
  // `request_exit` runs once the window has been gone 3 s and `force_end` (which ends the
  // program) at 20 s. Unset, there is no window to lose (the browser bridge).
  std::function<bool()> window_present;
  std::function<void()> request_exit;
  std::function<void()> force_end;
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

class GuiSession {
 public:
  // Starts the runtime tick "plimo-ui-feed" (with the event "telemetry"), the skeleton feed
  // "plimo-ui-live", the local API with the `api` settings of the
  // settings file (enabled on 9989 when the file cannot be read), and the updater with its
  // thread "plimo-update". Fails only when a thread cannot be started.
  static base::Result<std::unique_ptr<GuiSession>, std::string> start(AppState& state,
                                                                      std::shared_ptr<EventSink> events,
                                                                      GuiSessionOptions options = {});
  ~GuiSession();
  GuiSession(const GuiSession&) = delete;
  GuiSession& operator=(const GuiSession&) = delete;

  Dispatcher& dispatcher() { return dispatcher_; }
  Registry& registry() { return registry_; }
  const std::shared_ptr<api::ApiServer>& api() const { return api_; }

  // The end, before the runtime is shut down: the local API first (no request starts work on a
  // runtime that is going away), then the update checks, the commands and the tick. Waits for
  // running commands. Idempotent.
  void end();

 private:
  GuiSession(AppState& state, std::shared_ptr<EventSink> events, GuiSessionOptions options);

  AppState& state_;
  std::shared_ptr<EventSink> events_;
  GuiSessionOptions options_;
  Registry registry_;
  CommandRunner runner_;
  Dispatcher dispatcher_;
  std::shared_ptr<GuiHost> host_;
  std::shared_ptr<api::ApiServer> api_;
  std::shared_ptr<Updater> updater_;
  std::unique_ptr<UpdatePoller> poller_;
  std::mutex tick_mu_;
  std::condition_variable tick_cv_;
  bool tick_stop_ = false;
  std::optional<base::NamedThread> tick_;
  std::unique_ptr<SkeletonFeedThread> live_;
  bool ended_ = false;
};

}  // namespace plimo::app::commands

/*
 * Runs the page's session: a command runner, a periodic feed thread, a skeleton feed, the API
 * server and the update checks, all around one AppState and one shared event sink. Starting queues
 * the reopening of the last scene first, then brings up the threads and the server, and hands the
 * server and updater to the registry so that commands can reach them. If a feed thread cannot
 * start, the whole start fails; update checks that cannot start are only logged. Ending stops the
 * parts in a fixed order and takes effect once, whether called directly or by the destructor.
 */
#include "plimo/app/commands/gui_host.hpp"

#include <exception>
#include <string>
#include <utility>

#include "plimo/app/commands/scene_commands.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/log.hpp"
#include "plimo/core/config/settings.hpp"

namespace plimo::app::commands {
namespace {

constexpr std::string_view kLogTarget = "plimo::commands";

// Passes the poller's updates on as "update" events. It shares ownership of the sink, so the sink
// lives as long as the poller needs it.
class UpdateEvents final : public UpdateEventSink {
 public:
  explicit UpdateEvents(std::shared_ptr<EventSink> events) : events_(std::move(events)) {}
  base::Status<std::string> emit_update(const UpdateStatus& status) override {
    events_->emit("update", update_status_to_json(status));
    return base::Ok{};
  }

 private:
  std::shared_ptr<EventSink> events_;
};

}  // namespace

GuiHost::GuiHost(AppState& state, std::shared_ptr<EventSink> events)
    : state_(state), paths_(state.paths), logs_(state.logs), events_(std::move(events)) {}

base::json::Value GuiHost::account_status() { return api_host_headless_account_status(paths_, state_.account); }

// An event that cannot be sent is logged and dropped, because the change it reports has already
// happened.
void send_remote(EventSink& events, api::RemoteChange change) {
  try {
    events.emit("remote", json::to_compact(json::Value(api::remote_change_name(change))));
  } catch (const std::exception& e) {
    base::log_debug(kLogTarget, std::string("remote event not sent: ") + e.what());
  }
}

void GuiHost::notify(api::RemoteChange change) { send_remote(*events_, change); }

// The worker count is read from options_ because options has been moved from. Members initialise
// in declaration order, so options_ has to be declared before runner_, and registry_ and runner_
// before dispatcher_.
GuiSession::GuiSession(AppState& state, std::shared_ptr<EventSink> events, GuiSessionOptions options)
    : state_(state),
      events_(std::move(events)),
      options_(std::move(options)),
      registry_(state),
      runner_(options_.task_workers),
      dispatcher_(registry_, runner_) {}

base::Result<std::unique_ptr<GuiSession>, std::string> GuiSession::start(AppState& state,
                                                                         std::shared_ptr<EventSink> events,
                                                                         GuiSessionOptions options) {
  // From here an early return destroys the session, and its destructor stops whatever had been
  // started.
  std::unique_ptr<GuiSession> s(new GuiSession(state, std::move(events), std::move(options)));
  if (s->options_.open_last_scene) {
    // First on the command thread: the page's first commands find the scene open.
    s->runner_.at_once([self = s.get()] {
      CommandResult last = scene_last(self->state_);
      const std::string* name = last ? last->if_string() : nullptr;
      // Having no last scene is normal, so it passes without a log line.
      if (name == nullptr) return;
      CommandResult opened = scene_open(self->state_, *name);
      if (!opened) {
        base::log_warn(kLogTarget, "씬 '" + *name + "'을(를) 다시 열지 못했어요: " + opened.error());
        return;
      }
      send_remote(*self->events_, api::RemoteChange::Opened);
    });
  }
  // The runtime's delayed saves and its periodic work.
  auto tick = base::NamedThread::spawn("plimo-ui-feed", [self = s.get()] {
    StatusFeed feed;
    WindowGoneWatch watch;
    const GuiSessionOptions& o = self->options_;
    for (;;) {
      {
        std::unique_lock lock(self->tick_mu_);
        // Returns true only on a stop request, which also cuts the wait short; a timeout falls
        // through to one round of work. The lock is dropped first, so end() can set the flag
        // during that work.
        if (self->tick_cv_.wait_for(lock, o.tick_period, [self] { return self->tick_stop_; })) return;
      }
      if (o.window_present) {
        const bool present = o.window_present();
        // After RequestExit the loop keeps running, so the watch can still move on to ForceEnd if
        // the window stays gone.
        switch (watch.step(present, o.clock())) {
          case WindowGoneWatch::Action::RequestExit:
            base::log_info(kLogTarget, "window gone: asking the loop to end");
            if (o.request_exit) o.request_exit();
            break;
          case WindowGoneWatch::Action::ForceEnd:
            base::log_warn(kLogTarget, "창이 닫혔는데 프로그램이 끝나지 않아서 직접 정리하고 종료해요");
            if (o.force_end) o.force_end();
            return;
          case WindowGoneWatch::Action::None:
            break;
        }
        if (!present) continue;
      }
      // An exception leaving the thread would end the program, so a failed step is logged and the
      // next tick tries again.
      try {
        feed.step(self->state_, *self->events_);
      } catch (const std::exception& e) {
        base::log_error(kLogTarget, std::string("status feed: ") + e.what());
      }
    }
  });
  if (!tick) return base::unexpected(std::move(tick.error()));
  s->tick_.emplace(std::move(*tick));
  auto live = SkeletonFeedThread::start(state, s->events_);
  if (!live) return base::unexpected(std::move(live.error()));
  s->live_ = std::move(*live);

  // If the settings cannot be loaded, the server starts with default API settings.
  core::ApiSettings api_settings;
  if (auto loaded = core::settings_load(state.paths.settings)) api_settings = loaded->api;
  s->host_ = std::make_shared<GuiHost>(state, s->events_);
  s->api_ = api::api_server_start(s->host_, api_settings, s->options_.api);
  s->registry_.manage_api(s->api_);
  s->registry_.set_events(s->events_);

  s->updater_ = update_cache_load(state.paths.data_dir, state.paths.settings);
  if (s->options_.update_checks) {
    auto poller = UpdatePoller::spawn(s->updater_, std::make_shared<UpdateEvents>(s->events_));
    if (poller) {
      s->poller_ = std::move(*poller);
    } else {
      base::log_debug(kLogTarget, "update checks not started: " + poller.error());
    }
  }
  // Registered even when checks are off, so commands still have the cached update state.
  s->registry_.manage_updater(s->updater_);
  return s;
}

GuiSession::~GuiSession() { end(); }

// The server goes first, so its requests stop before the runner does. Members may be empty when
// start() failed halfway, hence the tests.
void GuiSession::end() {
  if (ended_) return;
  ended_ = true;
  if (api_) (void)api::api_server_shutdown(*api_, std::chrono::seconds(5));
  if (poller_) poller_->stop();
  runner_.stop();
  if (live_) live_->stop();
  {
    // Setting the flag under the mutex keeps the feed thread from missing the wake-up between
    // testing it and going to sleep.
    std::lock_guard lock(tick_mu_);
    tick_stop_ = true;
  }
  tick_cv_.notify_all();
  if (tick_ && tick_->joinable()) tick_->join();
  poller_.reset();
}

}  // namespace plimo::app::commands

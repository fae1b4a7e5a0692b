/*
 * Runs the engine on its own thread and gives callers a handle to it. engine_spawn opens the
 * sockets, builds the state and starts engine_run, which repeats engine_tick until a shutdown or a
 * closed channel. Input frames and commands arrive through two channels, while status, preview and
 * applied generations go back through shared objects. EngineHandle::send prepares costly commands
 * on the caller's thread, so that the engine only installs them. Apart from those shared objects,
 * the engine state belongs to the engine thread once it has started.
 */
#include "plimo/core/engine/engine.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "engine/loop.hpp"
#include "engine/process.hpp"
#include "engine/publish.hpp"
#include "engine/reconfigure.hpp"
#include "engine/recording.hpp"
#include "engine/vmc_frame.hpp"
#include "plimo/base/log.hpp"

namespace plimo::core {

namespace {

// Shutdown goes into the same queue as the other commands, so those sent before it are handled
// first. Calling this twice does no harm to the join: after the first call the thread is no longer
// joinable, which lets the destructor follow an explicit shutdown().
void stop_and_join(EngineLink& link) {
  if (link.commands) {
    (void)link.commands.send(cmd::Shutdown{});
  }
  // A failure inside the thread was already caught and logged by the thread itself.
  if (link.thread.joinable()) link.thread.join();
}

bool older_than(MonoTime now, const std::optional<MonoTime>& t, Nanos age) {
  // An instant in the future counts as age 0.
  return t && *t <= now && now - *t >= age;
}

// When an input event came in; events that carry no input have none.
std::optional<MonoTime> event_received(const events::SourceEvent& event) {
  return std::visit(
      [](const auto& payload) -> std::optional<MonoTime> {
        // The check is made at compile time for each payload type, so a new event with a received
        // field is picked up without a change here.
        if constexpr (requires { payload.received; }) {
          return payload.received;
        } else {
          return std::nullopt;
        }
      },
      event);
}

}  // namespace

EngineHandle::EngineHandle() = default;
EngineHandle::EngineHandle(std::unique_ptr<EngineLink> link) : link_(std::move(link)) {}
// Moving empties the source's link, so its destructor has nothing to stop.
EngineHandle::EngineHandle(EngineHandle&&) noexcept = default;

// The engine held so far is stopped and joined before its link is replaced. The self check keeps
// an assignment to itself from ending the engine.
EngineHandle& EngineHandle::operator=(EngineHandle&& o) noexcept {
  if (this != &o) {
    if (link_) stop_and_join(*link_);
    link_ = std::move(o.link_);
  }
  return *this;
}

EngineHandle::~EngineHandle() {
  if (link_) stop_and_join(*link_);
}

// Returns the generation of a queued Reconfigure, to be passed to wait_applied. Zero means that
// there is nothing to wait for: another kind of command, a missing engine, a failed preparation or
// a closed channel.
std::uint64_t EngineHandle::send(EngineCommand command) {
  if (!link_ || !link_->commands) return 0;
  EngineLink& link = *link_;
  // Held from filling in the command until it is queued. Generations thus enter the queue in
  // rising order, and two callers who each change one half cannot undo each other's change.
  std::lock_guard lock(link.send_mu);
  std::uint64_t generation = 0;
  if (auto* c = std::get_if<cmd::Reconfigure>(&command)) {
    // A command may bring only settings or only a scene; the other half is taken from the last one
    // sent. The preparation below then sees a complete pair.
    if (!c->settings) c->settings = link.settings;
    if (!c->scene) c->scene = link.scene;
    engine_prepare_reconfigure(*c, link.models_dir, link.models);
    link.settings = c->settings;
    link.scene = c->scene;
    generation = c->generation = ++link.generation;
  } else if (auto* r = std::get_if<cmd::StartRecording>(&command)) {
    // A start that cannot be made ready has been answered already.
    if (!r->prepared && !engine_prepare_recording(*r, *link.scene, link.default_take_dir)) return 0;
  }
  // After the engine has ended the receiver is gone and the send fails at once; the command is
  // dropped, as callers expect.
  if (!link.commands.send(std::move(command))) return 0;
  return generation;
}

bool EngineHandle::wait_applied(std::uint64_t generation, base::MonoTime deadline) const {
  if (!link_) return false;
  return link_->applied->wait(generation, *link_->clock, deadline);
}

events::EventSender EngineHandle::frames() const { return link_ ? link_->frames : events::EventSender{}; }

std::shared_ptr<const EngineStatus> EngineHandle::status() const {
  // Without an engine the caller gets a default status instead of a null pointer.
  return link_ ? link_->status->snapshot() : std::make_shared<const EngineStatus>();
}

std::shared_ptr<const LivePreview> EngineHandle::preview() const {
  return link_ ? link_->live->snapshot() : std::make_shared<const LivePreview>();
}

void EngineHandle::set_preview_wanted(bool wanted) {
  // Relaxed order is enough because the flag guards no other data. It does not wake the engine,
  // which reads it at the start of its next tick.
  if (link_) link_->live->wanted.store(wanted ? 1 : 0, std::memory_order_relaxed);
}

// A thread that has finished stays joinable until it is joined, so has_ended is needed to notice
// an engine that stopped by itself.
bool EngineHandle::running() const { return link_ && link_->thread.joinable() && !link_->applied->has_ended(); }

void EngineHandle::shutdown() {
  if (link_) stop_and_join(*link_);
}

void engine_send(EngineHandle& handle, EngineCommand command) { (void)handle.send(std::move(command)); }

void engine_shutdown(EngineHandle&& handle) {
  // Taking the handle into a local leaves the caller's one empty, and the engine has stopped by
  // the time this returns.
  EngineHandle h = std::move(handle);
  h.shutdown();
}

EngineState engine_state_new(const std::filesystem::path& models_dir, const std::filesystem::path& default_take_dir,
                             vmc::VmcSender vmc, vmc::VmcSender vmc6, std::shared_ptr<SharedStatus> status,
                             std::shared_ptr<SharedPreview> live, base::Clock& clock) {
  EngineState s;
  s.models_dir = models_dir;
  s.default_take_dir = default_take_dir;
  s.settings = Settings{};
  s.scene = scene_default();
  s.bundle = osc::OscBundleWriter(engine_clamp_datagram(s.settings.output.max_datagram));
  s.vmc = std::move(vmc);
  s.vmc6 = std::move(vmc6);
  s.status = std::move(status);
  s.live = std::move(live);
  // Only a pointer is kept, so the clock must outlive the engine.
  s.clock = &clock;
  // One reading serves all the timers, so the first status, preview and hold each come due a full
  // period after the start.
  const MonoTime now = clock.now();
  s.started_at = now;
  s.last_status_at = now;
  s.last_preview_at = now;
  s.last_hold_at = now;
  return s;
}

base::Result<EngineHandle, std::string> engine_spawn(const std::filesystem::path& models_dir,
                                                     const std::filesystem::path& default_take_dir) {
  return engine_spawn(EngineSpawnOptions{models_dir, default_take_dir, &base::system_clock()});
}

base::Result<EngineHandle, std::string> engine_spawn(const EngineSpawnOptions& options) {
  auto [frames_tx, frames_rx] = base::channel_bounded<events::SourceEvent>(kEngineFramesCapacity);
  auto [cmd_tx, cmd_rx] = base::channel_unbounded<EngineCommand>();
  auto link = std::make_unique<EngineLink>();
  link->status = std::make_shared<SharedStatus>();
  link->live = std::make_shared<SharedPreview>();
  link->applied = std::make_shared<AppliedGenerations>();
  link->clock = options.clock;
  link->models_dir = options.models_dir;
  link->default_take_dir = options.default_take_dir;
  base::Clock& clock = *options.clock;

  auto vmc = vmc::vmc_socket_open(std::nullopt, clock);
  // The IPv4 socket is required and its failure ends the spawn before any thread exists.
  if (!vmc) return base::unexpected("VMC 출력 소켓을 열 수 없어요: " + vmc.error().message);
  // IPv6 targets need a socket of their own; without IPv6 on this machine they are counted as
  // send errors on the IPv4 socket instead.
  std::optional<platform::SocketAddr> v6_bind =
      platform::loopback_only() ? platform::SocketAddr::v6_loopback(0) : platform::SocketAddr::parse_ip("::", 0);
  vmc::VmcSender vmc6;
  if (v6_bind) {
    if (auto s6 = vmc::vmc_socket_open(v6_bind, clock)) vmc6 = std::move(*s6);
  }

  // The state is built on this thread and moved into the engine thread whole.
  auto state = std::make_shared<EngineState>(engine_state_new(
      options.models_dir, options.default_take_dir, std::move(*vmc), std::move(vmc6), link->status, link->live, clock));
  state->applied = link->applied;
  state->batch_sends = options.batch_sends;
  auto frx = std::make_shared<events::EventReceiver>(std::move(frames_rx));
  auto crx = std::make_shared<EngineCommandReceiver>(std::move(cmd_rx));
  // The thread function shares ownership of the state and both receivers, so they outlive this
  // call.
  auto thread = base::NamedThread::spawn(
      std::string(kEngineThreadName), [state, frx, crx] { engine_run(*state, *frx, *crx); }, kEngineThreadStack);
  if (!thread) return base::unexpected("엔진 스레드를 시작할 수 없어요: " + thread.error());
  // The senders and the thread enter the link only after the start has succeeded. On failure the
  // link is dropped without a thread to join.
  link->frames = std::move(frames_tx);
  link->commands = std::move(cmd_tx);
  link->thread = std::move(*thread);
  return EngineHandle(std::move(link));
}

std::string engine_failure_text(const std::exception& e) {
  const char* what = e.what();
  // A null or empty text becomes "panic", the same word used for exceptions of unknown type, so
  // the log line is not left blank.
  return what != nullptr && *what != '\0' ? std::string(what) : std::string("panic");
}

void engine_note_tick_failure(EngineState& state, const std::string& message) {
  state.tick_failures += 1;
  const std::uint64_t n = state.tick_failures;
  // Logs the first failure and then the 1000th, 2000th and so on, since a fault that repeats on
  // every tick would flood the log.
  if (n == 1 || n % 1000 == 0) {
    base::log_error(kEngineLogTarget,
                    "엔진 내부 오류가 났지만 계속 실행해요 (" + std::to_string(n) + "번째): " + message);
  }
}

void engine_run(EngineState& state, events::EventReceiver& frames, EngineCommandReceiver& commands) {
  for (;;) {
    // The try block sits inside the loop, so a failed tick costs only the rest of that tick and
    // the next one goes on with the same state.
    try {
      if (!engine_tick(state, frames, commands)) break;
    } catch (const std::exception& e) {
      engine_note_tick_failure(state, engine_failure_text(e));
    } catch (...) {
      engine_note_tick_failure(state, "panic");
    }
  }
  // Nothing more is read: close both channels at once, so senders stop waiting on us.
  frames.close();
  commands.close();
  try {
    engine_stop_recording(state, std::nullopt);
  } catch (const std::exception& e) {
    engine_note_tick_failure(state, engine_failure_text(e));
  } catch (...) {
    engine_note_tick_failure(state, "panic");
  }
  // Saves still running are waited for before ended() is called, so whoever learns of the end
  // finds them finished.
  for (auto& t : state.save_threads) {
    if (t.joinable()) t.join();
  }
  state.save_threads.clear();
  state.applied->ended();
}

void engine_dispatch_command(EngineState& state, EngineCommand&& command) {
  std::visit(
      [&state](auto&& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cmd::Reconfigure>) {
          // Copied before the command is moved away, as it is needed after the install.
          const std::uint64_t generation = c.generation;
          engine_install_reconfigure(state, std::move(c));
          if (generation != 0) {
            // The status shows the change at once, before anyone waiting for it wakes.
            state.applied_generation = std::max(state.applied_generation, generation);
            status_publish(state, state.clock->now());
            state.applied->applied(generation);
          }
        } else if constexpr (std::is_same_v<C, cmd::SetOutputPaused>) {
          engine_set_output_paused(state, c.paused);
        } else if constexpr (std::is_same_v<C, cmd::SetPlaybackTargets>) {
          engine_set_playback_targets(state, std::move(c.targets));
        } else if constexpr (std::is_same_v<C, cmd::StartRecording>) {
          engine_install_recording(state, std::move(c));
        } else if constexpr (std::is_same_v<C, cmd::StopRecording>) {
          engine_stop_recording(state, std::move(c.reply));
        } else {
          // Shutdown is the tick's own business.
        }
      },
      std::move(command));
}

// Sends the last pose again for actors whose body input has gone quiet. An actor is passed over if
// it is disabled, on playback, without targets or without a pose. The input must be at least
// kHoldMinAge old and the last send at least kHoldPeriod ago, so live frames and repeats do not
// mix.
void engine_hold_resend(EngineState& state, MonoTime now) {
  // The held pose keeps to the body's rate limit as the live one does.
  const std::optional<Nanos> interval = rate_limit_interval(state.settings.output.max_body_rate);
  for (std::size_t i = 0; i < state.actors.size(); ++i) {
    ActorRuntime& a = state.actors[i];
    if (!a.actor.enabled || a.on_playback || a.output_addrs.empty() || !a.pose) continue;
    if (!older_than(now, a.body_at, kHoldMinAge)) continue;
    if (a.last_sent_at && !older_than(now, a.last_sent_at, kHoldPeriod)) continue;
    if (interval && !rate_limit_allows(a.body_next_at, now, *interval)) continue;
    vmc_send_frame(state, i, now);
  }
}

// Waits for one frame, one command or the nearest deadline, handles it and then runs the periodic
// work that is due. Returns false to end the loop, on Shutdown or when either channel has lost its
// senders.
bool engine_tick(EngineState& state, events::EventReceiver& frames, EngineCommandReceiver& commands) {
  const bool preview_wanted = state.live->wanted.load(std::memory_order_relaxed) != 0;
  const bool hold_active = state.settings.output.hold_last_pose && !state.output_paused;

  // The wait lasts until the earliest job: with the status due at 500 ms and the hold at 120 ms,
  // it ends at 120 ms at the latest. The status is always in the set, so there is a deadline even
  // when nothing else is active.
  MonoTime deadline = state.last_status_at + kStatusPeriod;
  if (state.recording) deadline = std::min(deadline, state.recording->next_sample_at);
  if (preview_wanted) deadline = std::min(deadline, state.last_preview_at + kPreviewPeriod);
  if (hold_active) deadline = std::min(deadline, state.last_hold_at + kHoldPeriod);

  auto got = base::select_recv(frames, commands, *state.clock, deadline);
  std::optional<MonoTime> input_at;
  switch (got.which) {
    case base::Selected::Timeout:
      break;
    case base::Selected::First:
      // Read before the event is moved into the processing call.
      input_at = event_received(*got.first);
      engine_process_frame(state, std::move(*got.first));
      break;
    case base::Selected::FirstDisconnected:
    case base::Selected::SecondDisconnected:
      return false;
    case base::Selected::Second:
      if (std::holds_alternative<cmd::Shutdown>(*got.second)) return false;
      engine_dispatch_command(state, std::move(*got.second));
      break;
  }

  // Read after the event is handled, so the time spent on it counts. The checks below run after
  // events as well as timeouts, so steady input does not hold up the periodic work.
  const MonoTime now = state.clock->now();
  // While a track waits for a slot's late input, every event may be the one it waits for.
  if (state.recording && (now >= state.recording->next_sample_at || state.recording->waiting)) {
    // An engine behind its queue samples the take as of the input it has handled: a slot is not
    // closed while input that came in before its time still waits to be handled.
    const MonoTime sample_at = input_at && frames.len() != 0 ? std::min(now, *input_at) : now;
    recording_sample(state, sample_at);
  }
  if (hold_active && now >= state.last_hold_at + kHoldPeriod) {
    // Set to the current time rather than moved on by one period, so missed runs are dropped and
    // not caught up: with a period of 100 and a tick at 350, the next run is due at 450. Setting
    // it before the call also keeps a throwing run from being retried at once.
    state.last_hold_at = now;
    engine_hold_resend(state, now);
  }
  if (preview_wanted && now >= state.last_preview_at + kPreviewPeriod) {
    state.last_preview_at = now;
    live_preview_publish(state, now);
  }
  if (now >= state.last_status_at + kStatusPeriod) {
    state.last_status_at = now;
    status_publish(state, now);
  }
  return true;
}

}  // namespace plimo::core

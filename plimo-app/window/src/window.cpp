/*
 * Runs the program in its own desktop window. window_main takes the instance lock, loads the
 * native shell with its callbacks, starts the session and stays in the shell's loop until
 * something asks it to quit, then takes everything down in a fixed order. A command from the page
 * goes through Dispatcher to the shell or to the command layer, and events go back through
 * ShellEvents. Beside the loop, StartWatchdog ends a start whose page never loads, and
 * PresentServer lets a second start bring this window forward.
 */
#include "plimo/app/window/window.hpp"

#include <sys/random.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <utility>

#include "plimo/app/api/routes/recording.hpp"
#include "plimo/app/commands/gui_host.hpp"
#include "plimo/app/entry/instance.hpp"
#include "plimo/app/entry/logging.hpp"
#include "plimo/app/services/update/install.hpp"
#include "plimo/app/window/ui_bridge.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/base/version.hpp"
#include "plimo/platform/interrupt.hpp"
#include "plimo/platform/known_folders.hpp"
#include "plimo/platform/local_socket.hpp"
#include "plimo/sources/chingmu/sdk.hpp"

namespace plimo::app::window {
namespace {

// For failures that are a single text; the list of reasons, which the instance lock fills, stays
// empty.
TaskResult task_error(std::string text) { return base::unexpected(TaskError{std::move(text), {}}); }

// A fresh key per run for the page's bridge, from the system's random source.
std::string bridge_key() {
  unsigned char raw[32];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or fail when a signal comes in, so the loop goes
  // on until all 32 are there. They become 64 hex digits.
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char c : raw) {
    key += hex[c >> 4];
    key += hex[c & 15];
  }
  return key;
}

// An unknown name gives nullopt, which leads the dispatcher to its refusal. is_maximized is not in
// the list because it answers with a value and is handled apart.
std::optional<platform::WindowAction> window_action_named(std::string_view name) {
  if (name == "minimize") return platform::WindowAction::Minimize;
  if (name == "maximize") return platform::WindowAction::Maximize;
  if (name == "unmaximize") return platform::WindowAction::Unmaximize;
  if (name == "toggle_maximize") return platform::WindowAction::ToggleMaximize;
  if (name == "close") return platform::WindowAction::Close;
  if (name == "start_dragging") return platform::WindowAction::StartDragging;
  return std::nullopt;
}

std::string app_info_json(const WindowContext& ctx) {
  base::json::Object o;
  o.insert_or_assign("name", ctx.product_name);
  o.insert_or_assign("version", ctx.version);
  return base::json::to_compact(base::json::Value(std::move(o)));
}

// Puts the shell's messages into the program's own log at the matching level.
void log_from_shell(platform::WindowLogLevel level, const std::string& text) {
  switch (level) {
    case platform::WindowLogLevel::Debug:
      base::log_debug(kLogTarget, text);
      break;
    case platform::WindowLogLevel::Info:
      base::log_info(kLogTarget, text);
      break;
    case platform::WindowLogLevel::Warn:
      base::log_warn(kLogTarget, text);
      break;
    case platform::WindowLogLevel::Error:
      base::log_error(kLogTarget, text);
      break;
  }
}

// The start address and the page prefix have to fit what serve_asset answers, since the shell
// fetches the page through the serve callback.
platform::WindowSpec window_spec(const WindowContext& ctx, std::string key) {
  platform::WindowSpec spec;
  spec.title = ctx.product_name;
  spec.app_id = ctx.identifier;
  spec.wm_class = std::string(kWmClass);
  spec.width = kWindowWidth;
  spec.height = kWindowHeight;
  spec.min_width = kWindowMinWidth;
  spec.min_height = kWindowMinHeight;
  // Without a frame from the system, the page itself offers minimise, maximise, dragging and
  // close, and sends them as window commands.
  spec.decorations = false;
  spec.centred = true;
  spec.scheme = std::string(kScheme);
  spec.start_uri = std::string(kStartUri);
  spec.page_prefix = std::string(kPagePrefix);
  spec.bridge_key = std::move(key);
  if (ctx.assets != nullptr) {
    for (const AssetEntry& e : ctx.assets->entries()) {
      // The first matching file settles it: if it does not decompress, no other is tried and the
      // window goes without this icon.
      if (e.path.starts_with("/assets/plimo-") && e.path.ends_with(".svg")) {
        if (auto svg = EmbeddedAssets::decompress(e)) spec.icon_svg = std::move(*svg);
        break;
      }
    }
  }
  return spec;
}

// The page's events through the shell; the shell keeps the newest of each name.
class ShellEvents final : public commands::EventSink {
 public:
  // The shell is not owned and has to outlive the sink. With a null shell, emit() does nothing.
  explicit ShellEvents(platform::WindowShell* shell) : shell_(shell) {}
  void emit(std::string_view name, const std::string& payload_json) override {
    if (shell_ != nullptr) shell_->emit(std::string(name), payload_json);
  }

 private:
  platform::WindowShell* shell_;
};

}  // namespace

// Puts the cause between a fixed headline and the log folder, so that the user knows where to look
// further.
std::string fatal_startup_text(std::string_view text, const std::filesystem::path& logs_dir) {
  return std::string(base::kProductName) + "를 시작하지 못해서 종료해요.\n\n" + std::string(text) +
         "\n\n로그 폴더: " + logs_dir.string();
}

// The last step of both the window and the browser mode, and of the forced end. The runtime is
// shut down while its lock is held, so a second caller waits and then finds the slot empty instead
// of shutting it down twice.
void window_exit(AppState& state) {
  {
    api::RuntimeGuard slot = state.lock_runtime();
    std::unique_ptr<AppRuntime> rt = std::move(*slot);
    if (rt) (void)runtime_shutdown(std::move(rt));
  }
  sources::chingmu::cmvrpn_quit();
  // Last, so that messages from the shutdown are written too.
  flush_logs();
}

// Waits on its own thread until the page is ready, the object goes away or the time is up, and
// calls on_timeout only in the last case. If the thread does not start, the program goes on
// without a limit.
StartWatchdog::StartWatchdog(std::chrono::milliseconds timeout, std::function<void()> on_timeout) {
  auto thread = base::NamedThread::spawn("plimo-start-watchdog", [this, timeout, cb = std::move(on_timeout)] {
    std::unique_lock lock(mu_);
    // The condition is tested before waiting too, so a ready() that came before the thread got
    // here is not missed.
    if (cv_.wait_for(lock, timeout, [this] { return ready_ || stop_; })) return;
    // Set before the callback, because the callback ends the loop and window_main then reads this
    // flag to name the cause.
    timed_out_.store(true);
    // Released so that ready() or the destructor does not block on the mutex while the callback
    // runs.
    lock.unlock();
    cb();
  });
  if (thread) {
    thread_ = std::make_unique<base::NamedThread>(std::move(*thread));
  } else {
    base::log_warn(kLogTarget, "start watchdog not started: " + thread.error());
  }
}

// Joins the thread, also when the callback is just running. What the callback uses has to live
// until then, and the callback must not destroy the watchdog itself, as the thread would wait for
// itself.
StartWatchdog::~StartWatchdog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_) thread_->join();
}

// May be called repeatedly, as happens when the page reloads. After the time ran out it changes
// nothing, since the thread has already moved on.
void StartWatchdog::ready() {
  {
    std::lock_guard lock(mu_);
    ready_ = true;
  }
  cv_.notify_all();
}

// Shell commands are answered here and do not go on to the command layer, even when they are
// refused. The other names go to the command layer if there is one. Each path ends in a reply or
// leaves the reply to the command layer, so the page is not left waiting here.
void Dispatcher::operator()(platform::WindowCommand command) const {
  const std::string& name = command.name;
  if (name.starts_with(kShellCommandPrefix)) {
    // Only our own top document reaches here (the shell checks the bridge key), so the origin is
    // local and the window is the one window.
    if (!context_.access.permits(name, kWindowLabel, true)) {
      base::log_warn(kLogTarget, "refused shell command", {{"command", name}});
      command.reply(false, acl_refusal(name));
      return;
    }
    // After the prefix, "window|is_maximized" gives the plugin "window" and the command
    // "is_maximized". Without a bar the whole rest is the plugin and the command is empty, which
    // ends in the refusal below.
    const std::string_view rest = std::string_view(name).substr(kShellCommandPrefix.size());
    const auto bar = rest.find('|');
    const std::string_view plugin = rest.substr(0, bar);
    const std::string_view cmd = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
    if (plugin == "window") {
      if (cmd == "is_maximized") {
        command.reply(true, shell_ != nullptr && shell_->is_maximized() ? "true" : "false");
        return;
      }
      if (auto action = window_action_named(cmd)) {
        // In the browser mode there is no shell: the action is skipped but still answered, so the
        // same page works in both.
        if (shell_ != nullptr) shell_->window_action(*action);
        command.reply(true, "null");
        return;
      }
    }
    if (plugin == "event" && (cmd == "listen" || cmd == "unlisten")) {
      // The page keeps its listeners; every event is delivered to it.
      command.reply(true, "null");
      return;
    }
    // The access list may permit more than is handled here; the remainder gets the same refusal as
    // a forbidden command.
    command.reply(false, acl_refusal(name));
    return;
  }
  // Without the command layer (the frame alone) the shell says who it is; with it the command
  // layer answers, with the program's folders.
  if (name == "app_info" && commands_ == nullptr) {
    command.reply(true, app_info_json(context_));
    return;
  }
  if (commands_ != nullptr) {
    commands::Invocation inv;
    inv.name = name;
    // Arguments that do not parse as JSON are marked through the bytes flag; the call still goes
    // on to the command layer.
    if (auto args = base::json::parse(command.args_json)) {
      inv.args.value = std::move(*args);
    } else {
      inv.args.bytes = true;
    }
    // Copied, not moved, because the reply at the end is still needed when dispatch() does not
    // know the name.
    inv.reply = command.reply;
    inv.reply_bytes = command.reply_bytes;
    // True means the command layer has taken over the reply, which may come later and from another
    // thread.
    if (commands_->dispatch(std::move(inv))) return;
  }
  command.reply(false, commands::not_found_text(name));
}

// The socket lies beside the lock file and differs only in its extension: "a.lock" gives "a.sock".
// A second start that finds the lock taken thus also finds the holder's socket.
std::filesystem::path present_socket_path(const std::filesystem::path& lock_path) {
  std::filesystem::path p = lock_path;
  p.replace_extension(".sock");
  return p;
}

// Listens for other starts of the program. A null result is no reason to stop: the window works as
// usual, only a second start cannot bring it forward.
std::unique_ptr<PresentServer> PresentServer::start(const std::filesystem::path& socket_path,
                                                    std::function<void()> present) {
  auto listener = platform::LocalListener::bind(socket_path);
  if (!listener) {
    base::log_warn(kLogTarget, "present socket not opened",
                   {{"path", socket_path.string()}, {"error", listener.error().message}});
    return nullptr;
  }
  std::unique_ptr<PresentServer> server(new PresentServer);
  auto shared = std::make_shared<platform::LocalListener>(std::move(*listener));
  // Compared with the user behind each connection, so that another user on the machine cannot
  // raise this window.
  const uid_t me = ::geteuid();
  auto thread = base::NamedThread::spawn("plimo-present", [srv = server.get(), shared, me, present] {
    while (!srv->stop_.load()) {
      try {
        // Waits in short turns so that stop_ is noticed; the destructor has no other means to wake
        // the thread.
        auto conn = shared->accept(std::chrono::milliseconds(200));
        if (!conn) continue;
        if (conn->peer_uid() != me) {
          base::log_warn(kLogTarget, "present request from another user ignored");
          continue;
        }
        // Length and time are limited because requests are handled one after another, and a client
        // that stays silent would otherwise block the next.
        auto line = conn->read_line(64, std::chrono::seconds(2));
        // An unknown request gets no answer, which ask_to_present() takes as a no.
        if (!line || *line != kPresentRequest) continue;
        // Done before "ok" is written, so the asker ends only after the window was told to come
        // forward.
        present();
        (void)conn->write_all("ok\n");
      } catch (const std::exception& e) {
        base::log_error(kLogTarget, "present request failed", {{"error", e.what()}});
      }
    }
  });
  if (!thread) {
    base::log_warn(kLogTarget, "present thread not started: " + thread.error());
    return nullptr;
  }
  server->thread_ = std::make_unique<base::NamedThread>(std::move(*thread));
  return server;
}

// The thread uses this object's flag through a plain pointer, so it is joined before the object
// goes.
PresentServer::~PresentServer() {
  stop_.store(true);
  if (thread_) thread_->join();
}

// No reply in time and a reply other than "ok" both count as no; the caller then shows a message
// instead.
bool ask_to_present(const std::filesystem::path& socket_path, std::chrono::milliseconds timeout) {
  auto reply = platform::local_request(socket_path, std::string(kPresentRequest), timeout);
  return reply && *reply == "ok";
}

TaskResult window_main(const Cli& cli) {
  // Branches off before anything is set up, because the browser mode starts its own logging and
  // takes the instance lock itself.
  if (cli.ui_bridge) return ui_bridge_main(cli);
  LoggingStart start = init_logging(cli.data_dir, cli.verbose);
  std::filesystem::path lock_path;
  auto guard = single_instance_guard(start.paths.data_dir, platform::user_runtime_dir(), &lock_path);
  if (!guard) return base::unexpected(TaskError{std::string(kInstanceLockUnavailable), guard.error().reasons});
  if (*guard == InstanceGuard::AlreadyRunning) {
    base::log_info(kLogTarget, kAlreadyRunningLog);
    // Only this data folder's holder is asked; a headless holder or one that is still saving
    // after its window closed does not answer, and the message says why.
    if (ask_to_present(present_socket_path(lock_path), std::chrono::seconds(5))) return base::Ok{};
    // This shell exists only to show one message, so it gets a title and a class but no page and
    // no callbacks.
    platform::WindowSpec spec;
    spec.title = std::string(base::kProductName);
    spec.wm_class = std::string(kWmClass);
    auto shell = platform::load_window_shell(spec, platform::WindowCallbacks{});
    if (shell) {
      (*shell)->message_box(false, std::string(base::kProductName), std::string(kAlreadyRunning));
    } else {
      // When no shell can be loaded, for instance without a display, the text goes to the
      // terminal.
      std::cerr << base::kProductName << ": " << kAlreadyRunning << std::endl;
    }
    // A second start is no failure here, while the browser mode reports it as an error.
    return base::Ok{};
  }
  sweep_left_over_temp_files(start.paths);
  const std::filesystem::path logs_dir = start.paths.logs;
  AppState state;
  state.paths = start.paths;
  state.logs = std::move(start.ring);
  state.account = account_service_new(start.paths);

  const WindowContext context = build_window_context(EmbeddedAssets::builtin());
  Dispatcher dispatcher(context, nullptr);
  // The callbacks below capture these by reference before they hold anything, which is why they
  // test the pointers first. They are declared ahead of the shell so that they outlive it.
  std::unique_ptr<StartWatchdog> watchdog;
  std::mutex failure_mu;
  std::optional<std::string> failure;
  platform::WindowShell* shell_ptr = nullptr;

  platform::WindowCallbacks callbacks;
  auto page_up = std::make_shared<std::atomic<bool>>(false);
  callbacks.serve = [&context](const std::string& uri) {
    platform::SchemeReply reply = serve_asset(*context.assets, uri);
    base::log_debug(kLogTarget, "page request", {{"uri", uri}, {"status", std::to_string(reply.status)}});
    return reply;
  };
  callbacks.command = [&dispatcher](platform::WindowCommand c) { dispatcher(std::move(c)); };
  callbacks.page_loaded = [&watchdog, &state, page_up] {
    base::log_info(kLogTarget, kPageLoadedLog);
    page_up->store(true);
    // A page that loads again (a reload, a new web process) has no live view on yet, nor edits.
    state.live_views.store(0);
    state.page_unsaved.store(false);
    if (watchdog) watchdog->ready();
  };
  callbacks.log = log_from_shell;
  // The window manager's close (Alt+F4, a task bar's close) while a take runs or the page holds
  // unsaved edits keeps the window: the page asks, as its own close button does. Before the page
  // is there nobody could answer.
  callbacks.close_requested = [&state, &shell_ptr, page_up] {
    // A take that is still starting is asked for separately, as the runtime may not show it as
    // active yet.
    bool recording = api::api_recording_start_pending();
    {
      api::RuntimeGuard slot = state.lock_runtime();
      if (*slot && !recording) recording = api::api_recording_active(**slot);
    }
    const bool unsaved = state.page_unsaved.load();
    // True lets the window close: nothing would be lost, or no page is there to ask the user. With
    // a take running and the page up, the page gets {"recording":true} and the window stays. If a
    // take runs and edits are unsaved, the take is what is reported.
    if ((!recording && !unsaved) || !page_up->load() || shell_ptr == nullptr) return true;
    base::log_info(kLogTarget, recording ? kCloseAskedLog : kCloseUnsavedLog);
    shell_ptr->emit(std::string(kCloseRequestedEvent), recording ? R"({"recording":true})" : R"({"recording":false})");
    return false;
  };
  callbacks.web_failed = [&](const std::string& reason) {
    {
      // The first reason is kept and later ones are dropped. It is read under the same mutex after
      // the loop.
      std::lock_guard lock(failure_mu);
      if (!failure) failure = std::string(kWebViewAdvice) + "\n원인: " + reason;
    }
    if (shell_ptr != nullptr) shell_ptr->quit(1);
  };

  auto loaded = platform::load_window_shell(window_spec(context, bridge_key()), callbacks);
  if (!loaded) {
    // A missing display gets its own text, as advice about the web view would not help there.
    if (loaded.error().kind == platform::WindowShellError::Kind::NoDisplay) return task_error(std::string(kNoDisplay));
    const std::string text = std::string(kWebViewAdvice) + "\n원인: " + loaded.error().text;
    base::log_error(kLogTarget, std::string(kStartFailedLog) + text);
    return task_error(text);
  }
  std::unique_ptr<platform::WindowShell> shell = std::move(*loaded);
  shell_ptr = shell.get();
  dispatcher.set_shell(shell_ptr);

  // Ctrl+C and SIGTERM end the loop like closing the window. The signal callback stays installed
  // after this function returns, so it reaches the shell only through a reference cleared first.
  struct InterruptTarget {
    std::mutex mu;
    platform::WindowShell* shell = nullptr;
  };
  auto interrupt_target = std::make_shared<InterruptTarget>();
  interrupt_target->shell = shell_ptr;
  struct ClearTarget {
    std::shared_ptr<InterruptTarget> target;
    // Runs on every way out of the function, and before the shell is destroyed, because it is
    // declared after it. Taking the mutex also waits for a signal callback that is just calling
    // quit().
    ~ClearTarget() {
      std::lock_guard lock(target->mu);
      target->shell = nullptr;
    }
  } clear_target{interrupt_target};
  (void)platform::install_console_interrupt([interrupt_target] {
    std::lock_guard lock(interrupt_target->mu);
    if (interrupt_target->shell != nullptr) interrupt_target->shell->quit(0);
  });
  auto present = PresentServer::start(present_socket_path(lock_path), [shell_ptr] {
    base::log_info(kLogTarget, kPresentLog);
    shell_ptr->present();
  });
  // The time counts from here, so loading the shell is not part of it but starting the session
  // below is.
  watchdog = std::make_unique<StartWatchdog>(std::chrono::duration_cast<std::chrono::milliseconds>(kStartTimeout),
                                             [shell_ptr] {
                                               base::log_error(kLogTarget, kStartTimeoutLog);
                                               shell_ptr->quit(1);
                                             });

  // The local API with the window's host, the update checks and the page's commands.
  // The window is there until the loop ends. If the end then hangs (a command that never
  // finishes), the status feed asks the loop to end again and at last ends the program itself,
  // saving what the runtime holds.
  auto window_open = std::make_shared<std::atomic<bool>>(true);
  commands::GuiSessionOptions session_options;
  session_options.open_last_scene = true;
  session_options.window_present = [window_open] { return window_open->load(); };
  session_options.request_exit = [shell_ptr] { shell_ptr->quit(0); };
  // std::_Exit runs no destructors and no exit handlers, so a thread that hangs cannot hold the
  // end up. That is why the runtime is shut down and the logs are flushed first.
  session_options.force_end = [&state] {
    window_exit(state);
    std::_Exit(0);
  };
  auto session =
      commands::GuiSession::start(state, std::make_shared<ShellEvents>(shell_ptr), std::move(session_options));
  if (!session) {
    base::log_error(kLogTarget, std::string(kStartFailedLog) + session.error());
    return task_error(session.error());
  }
  // Until this line the dispatcher answers app_info and the shell commands itself and reports
  // other names as not found.
  dispatcher.set_commands(&(*session)->dispatcher());
  (*session)->registry().set_quit([shell_ptr] { shell_ptr->quit(0); });
  (*session)->registry().set_picker([shell_ptr](platform::PickRequest request, commands::Registry::PickDone done) {
    shell_ptr->pick(std::move(request), std::move(done));
  });

  // Blocks until the window closes or quit() is called from one of the callbacks above; the code
  // given to quit() is looked at further down.
  const int code = shell->run();
  window_open->store(false);
  base::log_info(kLogTarget, kEndingLog);
  // The API and the commands end before the runtime is shut down.
  dispatcher.set_commands(nullptr);
  (*session)->end();
  // Joins the thread while the shell it calls is still there. From here on a second start gets no
  // answer and tells its user that the program is already running.
  present.reset();
  // Read before the reset, which destroys the watchdog.
  const bool timed_out = watchdog->timed_out();
  watchdog.reset();
  window_exit(state);

  std::optional<std::string> why;
  {
    std::lock_guard lock(failure_mu);
    why = failure;
  }
  // A reason from the web view wins over the timeout, and either wins over the exit code. A failed
  // web view also quits with 1, yet the user reads its reason and not the number.
  if (!why && timed_out) why = std::string(kWebViewAdvice) + "\n원인: " + std::string(kStartTimeoutCause);
  if (why) {
    // Shown after the runtime was shut down, so saving does not wait until the user closes the
    // message.
    shell->message_box(true, std::string(base::kProductName), fatal_startup_text(*why, logs_dir));
    return task_error(*why);
  }
  // A nonzero code without a known reason is still reported as an error, and the waiting update is
  // then not put in place by this run.
  if (code != 0) return task_error("창이 코드 " + std::to_string(code) + "(으)로 끝났어요");
  // An update waiting for the end goes into place now, and the program starts again.
  update_finish_at_exit();
  return base::Ok{};
}

}  // namespace plimo::app::window

/*
 * Runs the app without a window. headless_main sets up logging, takes the instance lock, opens a
 * runtime, moves it into a host shared with the API server, then ticks it until a stop flag is set
 * and takes everything down. After headless_serve the runtime belongs to the host, and the tick
 * and the shutdown both reach it through lock_runtime, so they take turns with API requests.
 * HeadlessRun carries the host, the server and the tick count from one stage to the next.
 */
#include "plimo/app/entry/headless.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "plimo/app/entry/instance.hpp"
#include "plimo/app/entry/logging.hpp"
#include "plimo/app/runtime/runtime_links.hpp"
#include "plimo/base/log.hpp"
#include "plimo/platform/interrupt.hpp"
#include "plimo/sources/chingmu/sdk.hpp"

namespace plimo::app {
namespace {

TaskResult task_error(std::string text) { return base::unexpected(TaskError{std::move(text), {}}); }

// Rounds to a whole number for display: 59.94 becomes "60". The largest float has 39 digits before
// the point, so 48 bytes hold it with sign and terminator.
std::string whole_hz(float hz) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(hz));
  return buf;
}

}  // namespace

base::Result<std::unique_ptr<AppRuntime>, std::string> headless_open_runtime(const core::DataPaths& paths,
                                                                             const std::optional<std::string>& scene,
                                                                             RuntimeServices services) {
  // The services are moved into exactly one of the two start calls, so this branch has to return.
  if (!scene) return runtime_start(paths, std::move(services));
  // The named scene only: the last one is not opened first.
  auto started = runtime_start_with_scene(paths, *scene, std::move(services));
  // headless_main returns on this error and never reaches headless_end, so the quit call made
  // there is made here instead.
  if (!started) {
    sources::chingmu::cmvrpn_quit();
    return base::unexpected(std::move(started.error()));
  }
  return started;
}

std::string headless_start_line(const AppRuntime& rt) {
  return "창 없이 실행 중이에요 (씬: " + (rt.scene_name ? *rt.scene_name : std::string("없음")) +
         "). 멈추려면 Ctrl+C를 누르세요";
}

HeadlessRun headless_serve(core::DataPaths paths, std::shared_ptr<LogRing> logs, std::unique_ptr<AppRuntime> runtime,
                           std::shared_ptr<AccountService> account, api::ApiServerOptions api_options) {
  // Copied out before the runtime is moved into the host below. A null runtime gives the default
  // settings.
  const core::ApiSettings settings = runtime ? runtime->settings.api : core::ApiSettings{};
  HeadlessRun run;
  run.host =
      std::make_shared<api::HeadlessHost>(std::move(paths), std::move(logs), std::move(runtime), std::move(account));
  run.server = api::api_server_start(run.host, settings, api_options);
  // Where a client finds the instance; the token itself stays in its file.
  const api::ApiInfo info = api::api_info(*run.server);
  // A server that did not come up only leaves this line out; the run is returned all the same.
  if (info.running && info.url) {
    base::log_info(kHeadlessLogTarget, "로컬 API 주소: " + *info.url + ", 토큰 파일: " + info.token_file);
  }
  return run;
}

// With 120 datagrams, no errors and one actor A at 59.94 and 30 Hz, the line reads "보낸 패킷 120개, 오류
// 0개; A[몸 60Hz 얼굴 30Hz]".
std::string headless_status_line(const core::EngineStatus& status) {
  std::string actors;
  for (const core::ActorStatus& a : status.actors) {
    if (!actors.empty()) actors += ' ';
    actors += a.name + "[몸 " + whole_hz(a.body_hz) + "Hz 얼굴 " + whole_hz(a.face_hz) + "Hz]";
  }
  // Without actors (no scene open) the line ends with the counts.
  std::string line =
      "보낸 패킷 " + std::to_string(status.datagrams) + "개, 오류 " + std::to_string(status.send_errors) + "개";
  if (!actors.empty()) line += "; " + actors;
  return line;
}

// Empty when no save has failed, which headless_tick uses to choose between info and warning. The
// first entry brings the lead-in and later ones a comma; a name other than "settings" is shown as
// the scene.
std::string headless_save_note(const AppRuntime& rt) {
  std::string note;
  for (std::string_view what : runtime_failed_saves(rt)) {
    note += note.empty() ? "; 저장하지 못한 변경이 있어요: " : ", ";
    note += what == "settings" ? "설정" : "씬";
  }
  return note;
}

void headless_tick(HeadlessRun& run) {
  // These three are filled under the lock and used after it. The shared pointers keep hub and
  // status alive once another thread can take the runtime, and status is assigned before hub, so a
  // set hub implies an assigned status.
  std::shared_ptr<RigwiseHub> hub;
  std::shared_ptr<const core::EngineStatus> status;
  base::MonoTime now{};
  {
    api::RuntimeGuard slot = run.host->lock_runtime();
    // Without a runtime the tick is not counted and nothing is logged.
    if (!*slot) return;
    AppRuntime& rt = **slot;
    runtime_tick(rt);
    ++run.ticks;
    status = rt.engine.status();
    // The count was raised just above, so the first status line comes at tick
    // kHeadlessStatusEvery, not at the first tick.
    if (run.ticks % kHeadlessStatusEvery == 0) {
      const std::string note = headless_save_note(rt);
      if (note.empty()) {
        base::log_info(kHeadlessLogTarget, headless_status_line(*status));
      } else {
        base::log_warn(kHeadlessLogTarget, headless_status_line(*status) + note);
      }
    }
    if (rt.rigwise) hub = rt.rigwise->hub;
    now = rt.services.clock->now();
  }
  // Asked after the runtime is released: the hub waits for each actor's solve.
  if (hub) run.rigwise_log.note(hub->problems(), status->actors, now);
}

// Each wait is measured from the current time, so a slow tick pushes later ones back and causes no
// burst to catch up. The flag is read between ticks: a stop set during the sleep still lets one
// more tick run.
void headless_loop(HeadlessRun& run, const std::atomic<bool>& stop, base::Clock& clock) {
  while (!stop.load()) {
    clock.sleep_until(clock.now() + kHeadlessTickPeriod);
    headless_tick(run);
  }
}

void headless_end(HeadlessRun& run, std::chrono::milliseconds request_wait) {
  // The API first, so no request starts work on a runtime that is going away; requests already
  // holding the runtime finish before the shutdown below can take it.
  if (run.server) (void)api::api_server_shutdown(*run.server, request_wait);
  if (run.host) {
    // The guard ends with this block, before the reset below can drop the host it locks. An empty
    // slot skips the runtime shutdown but not the quit call.
    api::RuntimeGuard slot = run.host->lock_runtime();
    if (*slot) (void)runtime_shutdown(std::move(*slot));
    sources::chingmu::cmvrpn_quit();
  }
  // The server was started on this host, so it is let go first. Both pointers are null afterwards,
  // and a second call does nothing.
  run.server.reset();
  run.host.reset();
}

TaskResult headless_main(const Cli& cli) {
  LoggingStart start = init_logging(cli.data_dir, cli.verbose);
  // Comes before the sweep and the runtime start: another instance on this folder could still be
  // using the temporary files that the sweep deletes.
  auto guard = single_instance_guard(start.paths.data_dir);
  if (!guard) return base::unexpected(TaskError{std::string(kInstanceLockUnavailable), guard.error().reasons});
  if (*guard == InstanceGuard::AlreadyRunning) return task_error(std::string(kHeadlessAlreadyRunning));
  sweep_left_over_temp_files(start.paths);

  std::optional<std::string> scene;
  // No command, or one other than Headless, leaves the scene unset and leads to the plain
  // runtime_start.
  if (cli.command) {
    if (const auto* h = std::get_if<command::Headless>(&*cli.command)) scene = h->scene;
  }
  std::shared_ptr<AccountService> account = account_service_new(start.paths);
  auto runtime = headless_open_runtime(start.paths, scene, runtime_services_default());
  if (!runtime) return task_error(std::move(runtime.error()));

  // From here on Ctrl+C ends the loop; before, it ends the process the system's way. Without a
  // handler the instance runs until it is ended from outside.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  (void)platform::install_console_interrupt([stop] { stop->store(true); });
  // Reads the runtime, so it has to stay ahead of the headless_serve call that moves it away.
  base::log_info(kHeadlessLogTarget, headless_start_line(**runtime));

  HeadlessRun run = headless_serve(start.paths, std::move(start.ring), std::move(*runtime), std::move(account));
  // The interrupt handler holds its own reference to the flag, so a late Ctrl+C still writes to a
  // live object after this function returns.
  headless_loop(run, *stop);
  headless_end(run);
  return base::Ok{};
}

}  // namespace plimo::app

#include "plimo/app/entry/app_main.hpp"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "plimo/app/cli/cli.hpp"
#include "plimo/app/cli/remote_face.hpp"
#include "plimo/app/entry/headless.hpp"
#include "plimo/app/entry/import_task.hpp"
#include "plimo/app/entry/instance.hpp"
#include "plimo/app/entry/logging.hpp"
#include "plimo/app/services/update/update.hpp"
#include "plimo/app/tasks/agent_tasks.hpp"
#include "plimo/app/tasks/export_tasks.hpp"
#include "plimo/app/tasks/monitor_task.hpp"
#include "plimo/app/tasks/update_task.hpp"
#include "plimo/app/tasks/vrdriver.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/base/version.hpp"
#include "plimo/platform/interrupt.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/sources/chingmu/host.hpp"
#include "plimo/vmc/test_signal.hpp"

namespace plimo::app {
namespace {

// Faces that this build does not have yet answer with this text and the subcommand's name.
constexpr std::string_view kNotInThisBuild = "이 기능은 아직 이 빌드에 없어요: ";
constexpr std::string_view kWindowApplication = "창 앱";
constexpr std::string_view kLogTarget = "plimo";

constexpr std::string_view kWindowAlreadyRunning =
    "Plimo Dozedide가 이미 실행 중이에요.\n\n창이 안 보이면 방금 닫은 프로그램이 녹화를 저장하는 중일 수 있어요. "
    "잠시 뒤에 다시 실행해 주세요.";

TaskResult task_error(std::string text) { return base::unexpected(TaskError{std::move(text), {}}); }

TaskResult not_in_this_build(std::string_view what) {
  return task_error(std::string(kNotInThisBuild) + std::string(what));
}

// Without a lock file nothing tells whether another instance uses the data folder: the start
// stops rather than risk two writers.
TaskResult lock_unavailable(const InstanceLockFailure& failure) {
  return base::unexpected(TaskError{std::string(kInstanceLockUnavailable), failure.reasons});
}

std::string float_text(float v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// No subcommand: logging, then the data folder's instance guard. A second start with the same
// data folder ends here with success.
TaskResult run_window(const Cli& cli) {
  LoggingStart start = init_logging(cli.data_dir, cli.verbose);
  auto guard = single_instance_guard(start.paths.data_dir);
  if (!guard) return lock_unavailable(guard.error());
  if (*guard == InstanceGuard::AlreadyRunning) {
    base::log_info(kLogTarget, "이미 실행 중이라 이 창은 띄우지 않아요");
    // The running instance shows no window this process could raise yet, and this build has no
    // message boxes: the box's text goes to standard error instead.
    std::cerr << base::kProductName << ": " << kWindowAlreadyRunning << std::endl;
    return base::Ok{};
  }
  return not_in_this_build(kWindowApplication);
}

TaskResult run_monitor(const command::Monitor& task) {
  auto done = run_monitor_task(task.port);
  if (!done) return task_error(std::move(done.error()));
  return base::Ok{};
}

TaskResult run_test_signal(const command::TestSignal& task) {
  if (auto problem = vmc::test_signal_rate_problem(task.fps)) return task_error(std::move(*problem));
  auto handle = vmc::spawn_test_signal(task.to, task.fps);
  if (!handle) return task_error(handle.error().message);
  // Installed before the start line, so a Ctrl+C right after it already stops cleanly. Without
  // the handler the task runs until it is ended from outside.
  (void)platform::install_console_interrupt();
  std::cout << task.to.to_string() << "로 테스트 신호를 " << float_text(task.fps)
            << " fps로 보내는 중이에요. 멈추려면 Ctrl+C를 누르세요" << std::endl;
  while (!platform::console_interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  handle->stop();
  return base::Ok{};
}

TaskResult run_vr(const command::Vr& task) {
  base::Status<std::string> done = std::visit(
      [&](const auto& c) -> base::Status<std::string> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, vr_command::Scale>) {
          return run_vr_scale(task.driver, c.value, std::cout);
        } else if constexpr (std::is_same_v<C, vr_command::Eye>) {
          return run_vr_eye(task.driver, c.meters, c.listen, std::cout);
        } else {
          return run_vr_button(task.driver, c.hand, c.button, c.state, std::cout);
        }
      },
      task.command);
  if (!done) return task_error(std::move(done.error()));
  return base::Ok{};
}

// The face of the command line, with the logging that face needs set up first.
TaskResult run_face(const Cli& cli, WindowFace window_face) {
  if (!cli.command) return window_face != nullptr ? window_face(cli) : run_window(cli);
  const Command& cmd = *cli.command;
  if (std::holds_alternative<command::Headless>(cmd)) return headless_main(cli);
  if (const auto* t = std::get_if<command::ExportBvh>(&cmd)) {
    init_task_console_logging(cli.verbose);
    return run_export_bvh(*t, cli.data_dir, std::cout);
  }
  if (const auto* t = std::get_if<command::ExportFbx>(&cmd)) {
    init_task_console_logging(cli.verbose);
    return run_export_fbx(*t, cli.data_dir, std::cout);
  }
  if (const auto* t = std::get_if<command::ExportAnim>(&cmd)) {
    init_task_console_logging(cli.verbose);
    return run_export_anim(*t, cli.data_dir, std::cout);
  }
  if (const auto* t = std::get_if<command::Monitor>(&cmd)) {
    init_task_console_logging(cli.verbose);
    return run_monitor(*t);
  }
  if (const auto* t = std::get_if<command::TestSignal>(&cmd)) {
    init_task_console_logging(cli.verbose);
    return run_test_signal(*t);
  }
  if (const auto* t = std::get_if<command::Vr>(&cmd)) {
    init_task_console_logging(cli.verbose);
    return run_vr(*t);
  }
  if (std::holds_alternative<command::Update>(cmd)) {
    auto done = run_update_task(cli.data_dir, std::cout);
    return done ? TaskResult(base::Ok{}) : task_error(std::move(done.error()));
  }
  if (const auto* t = std::get_if<command::Connect>(&cmd)) {
    auto done = run_connect_task(t->client, cli.data_dir, std::cout);
    return done ? TaskResult(base::Ok{}) : task_error(std::move(done.error()));
  }
  if (const auto* t = std::get_if<command::Disconnect>(&cmd)) {
    auto done = run_disconnect_task(t->client, cli.data_dir, std::cout);
    return done ? TaskResult(base::Ok{}) : task_error(std::move(done.error()));
  }
  if (const auto* t = std::get_if<command::Import>(&cmd)) return run_import_task(cli, t->dir);
  // Anything else this face does not run.
  return not_in_this_build(command_name(cmd));
}

}  // namespace

std::string error_report(const TaskError& e) {
  std::string out = "Error: " + e.text;
  if (!e.causes.empty()) {
    out += "\n\nCaused by:";
    const bool numbered = e.causes.size() > 1;
    const std::string indent(numbered ? 7 : 4, ' ');
    for (std::size_t i = 0; i < e.causes.size(); ++i) {
      out += '\n';
      if (numbered) {
        char num[24];
        std::snprintf(num, sizeof num, "%5zu: ", i);
        out += num;
      } else {
        out += indent;
      }
      for (char c : e.causes[i]) {
        out += c;
        if (c == '\n') out += indent;
      }
    }
  }
  out += '\n';
  return out;
}

int app_main(int argc, char** argv, WindowFace window_face) {
  base::set_current_thread_name("main");
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = cli_parse(args);
  if (!parsed) {
    // Help and version (status 0) or a usage error (status 2): nothing else runs.
    const cli::Error& e = parsed.error();
    std::FILE* out = e.use_stderr() ? stderr : stdout;
    std::fwrite(e.text().data(), 1, e.text().size(), out);
    std::fflush(out);
    return e.exit_code();
  }
  const Cli& line = *parsed;
  if (line.command && std::holds_alternative<command::CmHost>(*line.command)) {
    // The isolated ChingMu host: its log goes to standard error, which the parent copies; its
    // failure is for the exit code only.
    init_console_logging();
    const bool ok = static_cast<bool>(sources::chingmu::cm_host_main());
    flush_logs();
    return ok ? 0 : 1;
  }
  // The command-line client and the MCP bridge end with a status of their own and set up no
  // logging.
  const auto* remote = line.command ? std::get_if<command::Remote>(&*line.command) : nullptr;
  int remote_status = 0;
  TaskResult result = base::Ok{};
  try {
    if (remote != nullptr) {
      remote_status = remote_face_main(line, *remote);
    } else {
      result = run_face(line, window_face);
    }
  } catch (...) {
    const std::string what = describe_current_exception();
    report_panic(what);
    std::cout.flush();
    std::cerr << "내부 오류(panic): " << what << std::endl;
    return 101;
  }
  std::cout.flush();
  if (remote != nullptr) {
    std::cerr.flush();
    return remote_status;
  }
  flush_logs();
  if (!result) {
    const std::string report = error_report(result.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace plimo::app

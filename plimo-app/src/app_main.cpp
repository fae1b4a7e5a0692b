#include "plimo/app/app_main.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "plimo/app/cli.hpp"
#include "plimo/app/test_signal.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/platform/interrupt.hpp"
#include "plimo/platform/udp.hpp"

namespace plimo::app {
namespace {

// Faces that this build does not have yet answer with this text and the subcommand's name.
constexpr std::string_view kNotInThisBuild = "이 기능은 아직 이 빌드에 없어요: ";
constexpr std::string_view kWindowApplication = "창 앱";

// A task that fails: "Error: " and the text on standard error, status 1.
int task_error(std::string_view text) {
  std::cerr << "Error: " << text << "\n";
  return 1;
}

int not_in_this_build(std::string_view what) { return task_error(std::string(kNotInThisBuild) + std::string(what)); }

std::string float_text(float v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Console-only logging for one-shot tasks: lines go to standard output with the task's own text.
void init_console_logging() {
  base::add_log_sink([](const base::LogRecord& r) {
    std::string line = base::format_log_line(r);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
}

int run_test_signal(const command::TestSignal& task) {
  const platform::SocketAddr& to = task.to;
  const float fps = task.fps;
  init_console_logging();
  auto handle = spawn_test_signal(to, fps);
  if (!handle) return task_error(handle.error().message);
  std::cout << to.to_string() << "로 테스트 신호를 " << float_text(fps)
            << " fps로 보내는 중이에요. 멈추려면 Ctrl+C를 누르세요" << std::endl;
  platform::install_console_interrupt();
  while (!platform::console_interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  handle->stop();
  return 0;
}

}  // namespace

int app_main(int argc, char** argv) {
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
  if (!line.command) return not_in_this_build(kWindowApplication);
  if (const auto* task = std::get_if<command::TestSignal>(&*line.command)) return run_test_signal(*task);
  return not_in_this_build(command_name(*line.command));
}

}  // namespace plimo::app

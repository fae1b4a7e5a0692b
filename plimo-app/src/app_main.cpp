#include "plimo/app/app_main.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plimo/app/test_signal.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/base/version.hpp"
#include "plimo/platform/interrupt.hpp"
#include "plimo/platform/udp.hpp"

namespace plimo::app {
namespace {

constexpr std::string_view kUsage =
    "Usage: plimo [COMMAND]\n"
    "\n"
    "Commands:\n"
    "  test-signal  Send a synthetic waving avatar to a VMC receiver\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

constexpr std::string_view kTestSignalUsage =
    "Send a synthetic waving avatar to a VMC receiver\n"
    "\n"
    "Usage: plimo test-signal [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --to <TO>    [default: 127.0.0.1:39539]\n"
    "      --fps <FPS>  [default: 60]\n"
    "  -h, --help       Print help\n";

int usage_error(std::string_view text, std::string_view usage_line) {
  std::cerr << "error: " << text << "\n\n" << usage_line << "\n\nFor more information, try '--help'.\n";
  return 2;
}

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

int run_test_signal(const std::vector<std::string_view>& args) {
  constexpr std::string_view usage_line = "Usage: plimo test-signal [OPTIONS]";
  platform::SocketAddr to = platform::SocketAddr::v4_loopback(39539);
  float fps = 60.0f;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "-h" || a == "--help") {
      std::cout << kTestSignalUsage;
      return 0;
    }
    std::string_view name = a, value;
    bool has_value = false;
    if (auto eq = a.find('='); a.starts_with("--") && eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    if (name != "--to" && name != "--fps") {
      return usage_error("unexpected argument '" + std::string(a) + "' found", usage_line);
    }
    if (!has_value) {
      if (i + 1 >= args.size() || args[i + 1].starts_with("-")) {
        return usage_error("a value is required for '" + std::string(name) + " <" +
                               (name == "--to" ? "TO" : "FPS") + ">' but none was supplied",
                           usage_line);
      }
      value = args[++i];
    }
    if (name == "--to") {
      auto parsed = platform::SocketAddr::parse(value);
      if (!parsed) {
        return usage_error("invalid value '" + std::string(value) + "' for '--to <TO>': invalid socket address syntax",
                           usage_line);
      }
      to = *parsed;
    } else {
      std::string v(value);
      char* end = nullptr;
      float f = std::strtof(v.c_str(), &end);
      if (v.empty() || end != v.c_str() + v.size()) {
        return usage_error("invalid value '" + v + "' for '--fps <FPS>': invalid float literal", usage_line);
      }
      fps = f;
    }
  }

  init_console_logging();
  auto handle = spawn_test_signal(to, fps);
  if (!handle) {
    std::cerr << "Error: " << handle.error().message << "\n";
    return 1;
  }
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
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cout << kUsage;
    return 0;
  }
  std::string_view cmd = args.front();
  std::vector<std::string_view> rest(args.begin() + 1, args.end());
  if (cmd == "-h" || cmd == "--help") {
    std::cout << kUsage;
    return 0;
  }
  if (cmd == "-V" || cmd == "--version") {
    std::cout << "plimo " << base::kVersion << "\n";
    return 0;
  }
  if (cmd == "test-signal") return run_test_signal(rest);
  return usage_error("unrecognized subcommand '" + std::string(cmd) + "'", "Usage: plimo [COMMAND]");
}

}  // namespace plimo::app

#include "xvfb.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace plimo::app::window::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Xvfb::Xvfb() {
  // Numbers spread by process id, so test programs running side by side rarely try the same one;
  // a taken number is skipped (its socket exists) or fails to start and the next is tried.
  const int base = 200 + static_cast<int>(::getpid() % 400) * 4;
  for (int n = base; n < base + 40; ++n) {
    const fs::path sock = "/tmp/.X11-unix/X" + std::to_string(n);
    const fs::path lock = "/tmp/.X" + std::to_string(n) + "-lock";
    if (fs::exists(sock) || fs::exists(lock)) continue;
    auto server = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"Xvfb", ":" + std::to_string(n), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                                 "-noreset"},
        testsupport::ChildOptions{});
    if (!server->started()) return;
    // The display is ours only when its lock file names our server: two programs that pick the
    // same number at once both see a socket appear, but only one server holds the lock (the other
    // exits, maybe too late to be noticed), and sharing a server mixes up their windows.
    const auto owner = [&] {
      std::ifstream in(lock);
      long pid = 0;
      return in >> pid ? pid : 0L;
    };
    const bool up =
        testsupport::wait_until([&] { return (fs::exists(sock) && owner() != 0) || !server->running(); }, 20s);
    if (up && server->running() && owner() == static_cast<long>(server->pid())) {
      server_ = std::move(server);
      display_ = ":" + std::to_string(n);
      bus_ = std::make_unique<testsupport::PrivateBus>(false);
      return;
    }
  }
}

Xvfb::~Xvfb() {
  if (server_) server_->stop(15);
}

testsupport::RunResult Xvfb::run(std::vector<std::string> argv, const fs::path& scratch) const {
  return testsupport::run_program(std::move(argv), scratch, {{"DISPLAY", display_}}, 60s);
}

std::optional<std::string> Xvfb::wait_window(const std::string& title, const fs::path& scratch,
                                             std::chrono::milliseconds timeout) const {
  std::optional<std::string> id;
  testsupport::wait_until(
      [&] {
        auto r = run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, scratch);
        if (r.status != 0) return false;
        const auto end = r.out.find('\n');
        std::string first = r.out.substr(0, end);
        if (first.empty()) return false;
        id = first;
        return true;
      },
      timeout);
  return id;
}

std::string Xvfb::copy_selection(const fs::path& scratch) const {
  (void)run({"xdotool", "key", "--delay", "80", "ctrl+a", "ctrl+c"}, scratch);
  return run({"xclip", "-o", "-selection", "clipboard"}, scratch).out;
}

std::string Xvfb::fill_field(const std::string& id, int px, int py, const std::string& text, const fs::path& scratch,
                             std::chrono::milliseconds timeout) const {
  std::string held;
  testsupport::wait_until(
      [&] {
        // Typing replaces the field's selected contents.
        (void)run({"xdotool", "mousemove", "--window", id, std::to_string(px), std::to_string(py), "click", "1", "key",
                   "ctrl+a", "type", "--delay", "30", text},
                  scratch);
        held = copy_selection(scratch);
        return held == text;
      },
      timeout);
  return held;
}

std::map<std::string, std::optional<std::string>> sanitizer_env() {
  std::string asan = "detect_leaks=0";
  if (const char* old = std::getenv("ASAN_OPTIONS")) asan = std::string(old) + ":detect_leaks=0";
  std::string tsan = "ignore_noninstrumented_modules=1:suppressions=" + std::string(PLIMO_SOURCE_DIR) +
                     "/plimo-app/window/tests/support/tsan-window.supp";
  if (const char* old = std::getenv("TSAN_OPTIONS")) tsan = std::string(old) + ":" + tsan;
  return {{"TSAN_OPTIONS", tsan}, {"ASAN_OPTIONS", asan}};
}

std::map<std::string, std::optional<std::string>> window_env(const Xvfb& x) {
  auto env = sanitizer_env();
  env.insert({{"DISPLAY", x.display()}, {"WAYLAND_DISPLAY", std::nullopt}, {"NO_AT_BRIDGE", "1"}, {"NO_COLOR", "1"}});
  // The window's credential store clears keys at start: it must never reach the user's session
  // bus (nor the keyring bus that some tests start). WebKit's sandbox needs a real one to proxy.
  const std::string bus = x.bus_address();
  env.insert({"DBUS_SESSION_BUS_ADDRESS", bus.empty() ? std::nullopt : std::optional<std::string>(bus)});
  return env;
}

}  // namespace plimo::app::window::test

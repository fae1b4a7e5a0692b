#include "xvfb.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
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
                                 // Keys typed by xdotool on a starved machine can stay down long
                                 // enough to repeat ("Winnddow Scene"): no autorepeat in tests.
                                 "-noreset", "-ardelay", "60000"},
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
      start_a11y();
      return;
    }
  }
}

Xvfb::~Xvfb() {
  if (a11y_) a11y_->stop(15);
  bus_.reset();
  if (server_) server_->stop(15);
}

// The launcher starts the accessibility bus and names it on the display's root window, where
// the toolkit and a11y-find look for it.
void Xvfb::start_a11y() {
  const fs::path launcher = "/usr/libexec/at-spi-bus-launcher";
  if (!bus_ || !bus_->failure().empty() || !fs::exists(launcher)) return;
  testsupport::ChildOptions o;
  o.env = {{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", bus_->address()}};
  o.death_signal = 15;
  a11y_ = std::make_unique<testsupport::ChildProcess>(
      std::vector<std::string>{launcher.string(), "--launch-immediately"}, std::move(o));
  if (!a11y_->started()) return;
  const fs::path scratch = bus_->dir();
  testsupport::wait_until(
      [&] {
        auto r = run({"xprop", "-root", "AT_SPI_BUS"}, scratch);
        const auto open = r.out.find('"');
        const auto close = r.out.rfind('"');
        if (r.status != 0 || open == std::string::npos || close <= open) return false;
        a11y_address_ = r.out.substr(open + 1, close - open - 1);
        return true;
      },
      30s);
}

// The accessibility library keeps its one-time allocations to the end, as the toolkit does.
std::map<std::string, std::optional<std::string>> Xvfb::a11y_env() const {
  auto env = sanitizer_env();
  env.insert({{"DISPLAY", display_}, {"AT_SPI_BUS_ADDRESS", a11y_address_}});
  return env;
}

std::optional<Xvfb::Point> Xvfb::find(const std::string& role, const std::string& name, const fs::path& scratch,
                                      const std::string& scope, std::chrono::milliseconds timeout) const {
  std::optional<Point> at;
  testsupport::wait_until(
      [&] {
        std::vector<std::string> argv{PLIMO_A11Y_FIND};
        if (!scope.empty()) argv.insert(argv.end(), {"--in", scope});
        argv.insert(argv.end(), {role, name});
        auto r = testsupport::run_program(std::move(argv), scratch, a11y_env(), 60s);
        int x0 = 0, y0 = 0, w = 0, h = 0;
        if (r.status != 0 || std::sscanf(r.out.c_str(), "%d %d %d %d", &x0, &y0, &w, &h) != 4) return false;
        at = Point{x0 + w / 2, y0 + h / 2};
        return true;
      },
      timeout);
  return at;
}

bool Xvfb::click(const std::string& role, const std::string& name, const fs::path& scratch, const std::string& scope,
                 std::chrono::milliseconds timeout) const {
  auto at = find(role, name, scratch, scope, timeout);
  if (!at) return false;
  return run({"xdotool", "mousemove", std::to_string(at->x), std::to_string(at->y), "click", "1"}, scratch).status == 0;
}

std::string Xvfb::dump(const fs::path& scratch) const {
  return testsupport::run_program({PLIMO_A11Y_FIND, "--dump", "*", "\x01"}, scratch, a11y_env(), 60s).err;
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

std::string Xvfb::fill_field(const std::string& name, const std::string& text, const fs::path& scratch,
                             std::chrono::milliseconds timeout) const {
  std::string held;
  testsupport::wait_until(
      [&] {
        auto at = find("entry", name, scratch, {}, std::chrono::seconds(10));
        if (!at) return false;
        (void)run({"xdotool", "mousemove", std::to_string(at->x), std::to_string(at->y), "click", "1", "key", "ctrl+a",
                   "type", "--delay", "30", text},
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
  std::map<std::string, std::optional<std::string>> env{{"TSAN_OPTIONS", tsan}, {"ASAN_OPTIONS", asan}};
#ifdef PLIMO_THREAD_SANITIZED
  // JavaScriptCore's collector stops the window's main thread with a signal and waits until the
  // thread answers. ThreadSanitizer holds such a signal back until the thread leaves the call it
  // is in, and a wait inside the toolkit, which it leaves alone, may be the wait for that very
  // collection: on a loaded machine the window hung for good. A signal ThreadSanitizer counts as
  // synchronous is handed over at once; nothing else in the window raises SIGTRAP. (The engine's
  // option parser also reads the variable and calls it an invalid option on standard error.)
  env["JSC_SIGNAL_FOR_GC"] = std::to_string(SIGTRAP);
#endif
  return env;
}

std::map<std::string, std::optional<std::string>> window_env(const Xvfb& x) {
  auto env = sanitizer_env();
  env.insert({{"DISPLAY", x.display()}, {"WAYLAND_DISPLAY", std::nullopt}, {"NO_COLOR", "1"}});
  // The page's controls are found on the display's own accessibility bus; without one, none.
  if (x.a11y_address().empty()) {
    env.insert({{"NO_AT_BRIDGE", "1"}, {"AT_SPI_BUS_ADDRESS", std::nullopt}});
  } else {
    env.insert({{"AT_SPI_BUS_ADDRESS", x.a11y_address()}, {"GTK_A11Y", std::nullopt}});
  }
  // The window's credential store clears keys at start: it must never reach the user's session
  // bus (nor the keyring bus that some tests start). WebKit's sandbox needs a real one to proxy.
  const std::string bus = x.bus_address();
  env.insert({"DBUS_SESSION_BUS_ADDRESS", bus.empty() ? std::nullopt : std::optional<std::string>(bus)});
  return env;
}

}  // namespace plimo::app::window::test

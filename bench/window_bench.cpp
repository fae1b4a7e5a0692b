// The window's costs, each against its outside reference in the same run:
// - `plimo --version` start against plimo-bare, the same program without the window face: the
//   toolkit is a module only the window maps, so every other start stays as fast (ratio <= 1.05).
// - a cold page load (a fresh process and web process each time) of the embedded frontend from
//   plimo:// against the same ui/dist from file:// (ratio <= 1.2).
// Needs an X display; without one it runs itself again under xvfb-run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_ratio.hpp"
#include "plimo/app/window/assets.hpp"
#include "plimo/app/window/identity.hpp"
#include "plimo/platform/window_shell.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string g_self;

// Runs the program to its end with its output on /dev/null (or into `out`); its exit status.
int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out != nullptr && ::pipe(fds) == 0) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (fds[1] >= 0) ::close(fds[1]);
  if (rc != 0) return -1;
  if (out != nullptr && fds[0] >= 0) {
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The two programs' starts interleaved, so a change in the machine's load hits both alike: the
// iteration's time is plimo's, and plimo-bare's total is kept for the ratio.
double g_plimo_total = 0;
double g_bare_total = 0;

double timed_version(const char* exe) {
  const auto t0 = Clock::now();
  const int rc = run({exe, "--version"});
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return rc == 0 ? s : -1;
}

void BM_PlimoVersionInterleaved(benchmark::State& state) {
  bool plimo_first = true;
  for (auto _ : state) {
    double a = 0;
    double b = 0;
    if (plimo_first) {
      a = timed_version(PLIMO_EXE);
      b = timed_version(PLIMO_BARE_EXE);
    } else {
      b = timed_version(PLIMO_BARE_EXE);
      a = timed_version(PLIMO_EXE);
    }
    plimo_first = !plimo_first;
    if (a < 0 || b < 0) {
      state.SkipWithError("--version failed");
      return;
    }
    g_plimo_total += a;
    g_bare_total += b;
    state.SetIterationTime(a);
  }
  state.counters["bare_ms"] = g_bare_total * 1000.0 / static_cast<double>(state.iterations());
}

// One cold load in a child process of this program; the seconds from the window's start to the
// page's load as the iteration's time.
void page_load(benchmark::State& state, const char* how) {
  for (auto _ : state) {
    std::string out;
    if (run({g_self, "--load-once", how}, &out) != 0 || out.empty()) {
      state.SkipWithError("page load failed");
      return;
    }
    state.SetIterationTime(std::strtod(out.c_str(), nullptr));
  }
}

void BM_PageLoadPlimoScheme(benchmark::State& state) { page_load(state, "plimo"); }
void BM_PageLoadFile(benchmark::State& state) { page_load(state, "file"); }

BENCHMARK(BM_PlimoVersionInterleaved)->Iterations(150)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageLoadPlimoScheme)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageLoadFile)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

// The child: the shell with the embedded page (plimo://) or ui/dist itself (file://); prints the
// seconds until the page has loaded.
int load_once(const std::string& how) {
  using namespace plimo;
  const app::window::EmbeddedAssets& assets = app::window::EmbeddedAssets::builtin();
  platform::WindowSpec spec;
  spec.title = "window-bench";
  spec.wm_class = "window-bench";
  spec.width = app::window::kWindowWidth;
  spec.height = app::window::kWindowHeight;
  spec.scheme = std::string(app::window::kScheme);
  spec.bridge_key = "bench";
  if (how == "file") {
    const std::string dist = fs::path(PLIMO_SOURCE_DIR) / "ui" / "dist";
    spec.start_uri = "file://" + dist + "/index.html";
    spec.page_prefix = "file://" + dist + "/";
  } else {
    spec.start_uri = std::string(app::window::kStartUri);
    spec.page_prefix = std::string(app::window::kPagePrefix);
  }
  platform::WindowShell* shell = nullptr;
  std::optional<Clock::time_point> loaded;
  platform::WindowCallbacks cb;
  cb.serve = [&assets](const std::string& uri) { return app::window::serve_asset(assets, uri); };
  cb.command = [](platform::WindowCommand c) { c.reply(true, "null"); };
  cb.page_loaded = [&] {
    loaded = Clock::now();
    shell->quit(0);
  };
  auto opened = platform::load_window_shell(spec, cb, PLIMO_WINDOW_MODULE_DIR);
  if (!opened) return 1;
  shell = opened->get();
  const auto start = Clock::now();
  (*opened)->run();
  if (!loaded) return 1;
  std::printf("%.6f\n", std::chrono::duration<double>(*loaded - start).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  g_self = fs::canonical("/proc/self/exe").string();
  if (argc == 3 && std::strcmp(argv[1], "--load-once") == 0) return load_once(argv[2]);
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    std::vector<std::string> again = {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", g_self};
    for (int i = 1; i < argc; ++i) again.emplace_back(argv[i]);
    std::vector<char*> args;
    for (std::string& a : again) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::perror("xvfb-run");
    return 1;
  }
  ::setenv("NO_AT_BRIDGE", "1", 1);
  // Both programs once through the page cache and the loader before any is timed.
  for (int i = 0; i < 5; ++i) {
    (void)run({PLIMO_EXE, "--version"});
    (void)run({PLIMO_BARE_EXE, "--version"});
  }
  benchmark::Initialize(&argc, argv);
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_bare_total > 0) {
    std::printf("ratio %-40s %6.3f  (plimo / plimo-bare, interleaved)\n", "plimo --version / without the window face",
                g_plimo_total / g_bare_total);
  }
  reporter.print_ratio("cold page load plimo:// / file://", "BM_PageLoadPlimoScheme", "BM_PageLoadFile");
  benchmark::Shutdown();
  return 0;
}

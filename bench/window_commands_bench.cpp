// The round trip of a page command in the real window against the local API in the same run:
// `workspace_get` invoked from the page (web process, the window's handler, the command thread
// and back through the main loop) against GET /v1/scenes/current asked by curl (a new connection
// per request, as the API serves them), both on the same open scene of 16 actors. curl is measured
// twice: one run per request from its start to its end (as a script asks), and its own transfer
// time of each request within one run. Prints p50 and p99 of each and the p99 ratios (goal: at
// most 0.5 of a curl run per request).
// Needs an X display; without one it runs itself again under xvfb-run.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "plimo/app/commands/gui_host.hpp"
#include "plimo/app/commands/scene_commands.hpp"
#include "plimo/app/window/assets.hpp"
#include "plimo/app/window/identity.hpp"
#include "plimo/app/window/window.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/platform/window_shell.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace plimo;

constexpr int kRounds = 400;
constexpr int kCurlRuns = 100;

constexpr const char* kBenchPage = R"html(<!doctype html><html><body><script>
(async () => {
  const b = window.__plimo;
  const times = [];
  try {
    for (let i = 0; i < 20; ++i) await b.invoke('workspace_get', {});
    for (let i = 0; i < ROUNDS; ++i) {
      const t0 = performance.now();
      await b.invoke('workspace_get', {});
      times.push(performance.now() - t0);
    }
  } catch (e) {
    await b.invoke('bench_result', {error: String(e.message || e)});
    return;
  }
  await b.invoke('bench_result', {times});
})();
</script></body></html>)html";

std::string output_of(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(fds[0]);
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

class ShellEvents final : public app::commands::EventSink {
 public:
  platform::WindowShell* shell = nullptr;
  void emit(std::string_view name, const std::string& payload) override {
    if (shell != nullptr) shell->emit(std::string(name), payload);
  }
};

int run_bench() {
  const fs::path dir = fs::temp_directory_path() / ("plimo-window-commands-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const core::DataPaths paths = core::data_paths_in(dir / "data");
  fs::create_directories(paths.scenes);
  core::Settings settings = core::settings_default();
  settings.api.port = 0;  // any free port
  if (!core::settings_save(paths.settings, settings)) return 1;
  core::Scene scene;
  scene.name = "Bench";
  for (std::uint32_t i = 0; i < 16; ++i) {
    core::Actor a = core::actor_default();
    a.id = i;
    a.name = "Actor " + std::to_string(i);
    a.outputs = {core::OutputTarget{"127.0.0.1", static_cast<std::uint16_t>(40000 + i)}};
    scene.actors.push_back(a);
  }
  if (!core::scene_save(core::scene_file_path(paths.scenes, "Bench"), scene)) return 1;

  app::AppState state;
  state.paths = paths;
  state.logs = std::make_shared<app::LogRing>(1000);
  auto events = std::make_shared<ShellEvents>();
  app::commands::GuiSessionOptions options;
  options.update_checks = false;
  auto session = app::commands::GuiSession::start(state, events, options);
  if (!session) return 1;
  if (!app::commands::scene_open(state, "Bench")) return 1;
  const app::api::ApiInfo info = app::api::api_info(*(*session)->api());
  const std::optional<std::string> token = (*session)->api()->token();
  if (!info.running || !token) {
    std::fprintf(stderr, "the local API did not open\n");
    return 1;
  }

  const app::window::EmbeddedAssets& assets = app::window::EmbeddedAssets::builtin();
  const app::window::WindowContext context = app::window::build_window_context(assets);
  app::window::Dispatcher dispatcher(context, nullptr);
  dispatcher.set_commands(&(*session)->dispatcher());
  platform::WindowSpec spec;
  spec.title = "window-commands-bench";
  spec.wm_class = "window-commands-bench";
  spec.width = app::window::kWindowWidth;
  spec.height = app::window::kWindowHeight;
  spec.scheme = std::string(app::window::kScheme);
  spec.start_uri = std::string(app::window::kPagePrefix) + "bench.html";
  spec.page_prefix = std::string(app::window::kPagePrefix);
  spec.bridge_key = "bench-key";
  std::string page = kBenchPage;
  page.replace(page.find("ROUNDS"), 6, std::to_string(kRounds));
  platform::WindowShell* shell = nullptr;
  std::vector<double> page_ms;
  std::string failure;
  platform::WindowCallbacks cb;
  cb.serve = [&](const std::string& uri) {
    if (uri == spec.start_uri) return platform::SchemeReply{200, "text/html", page, {}};
    return app::window::serve_asset(assets, uri);
  };
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  cb.command = [&](platform::WindowCommand c) {
    if (c.name == "workspace_get") arrivals.push_back(std::chrono::steady_clock::now());
    if (c.name != "bench_result") {
      dispatcher(std::move(c));
      return;
    }
    auto v = base::json::parse(c.args_json);
    const base::json::Object* o = v ? v->if_object() : nullptr;
    const base::json::Value* times = o != nullptr ? o->find("times") : nullptr;
    if (times != nullptr && times->is_array()) {
      for (const auto& t : *times->if_array()) page_ms.push_back(t.as_f64());
    } else {
      failure = c.args_json;
    }
    c.reply(true, "null");
    shell->quit(0);
  };
  auto opened = platform::load_window_shell(spec, cb, PLIMO_WINDOW_MODULE_DIR);
  if (!opened) {
    std::fprintf(stderr, "no window: %s\n", opened.error().text.c_str());
    return 1;
  }
  shell = opened->get();
  events->shell = shell;
  dispatcher.set_shell(shell);
  (*opened)->run();
  events->shell = nullptr;
  // The page's clock is coarse (whole milliseconds in WebKit): the round trips are the times
  // between one call's arrival and the next, which the page sends as soon as the answer came.
  if (arrivals.size() > 21) {
    page_ms.clear();
    for (std::size_t i = 21; i < arrivals.size(); ++i) {
      page_ms.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
    }
  }

  // The same scene through the local API, each request on its own connection.
  std::vector<std::string> argv = {"curl", "-s", "-H", "Authorization: Bearer " + *token, "-w", "\n@@%{time_total}\n"};
  const std::string url = *info.url + "/v1/scenes/current";
  for (int i = 0; i < kRounds + 20; ++i) argv.push_back(url);
  std::istringstream lines(output_of(argv));
  std::vector<double> curl_ms;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("@@")) curl_ms.push_back(std::strtod(line.c_str() + 2, nullptr) * 1000.0);
  }
  if (curl_ms.size() > 20) curl_ms.erase(curl_ms.begin(), curl_ms.begin() + 20);
  // And as a script asks it: one curl run per request, from its start to its end.
  std::vector<double> run_ms;
  for (int i = 0; i < kCurlRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string body = output_of({"curl", "-s", "-H", "Authorization: Bearer " + *token, url});
    if (body.find("\"ok\":true") == std::string::npos) break;
    run_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }

  (*session)->end();
  app::window::window_exit(state);
  fs::remove_all(dir);
  if (!failure.empty() || page_ms.empty() || curl_ms.empty() || run_ms.empty()) {
    std::fprintf(stderr, "no measurement: %s (page %zu, curl %zu)\n", failure.c_str(), page_ms.size(), curl_ms.size());
    return 1;
  }
  std::printf("workspace_get from the page (%zu):      p50 %.3f ms  p99 %.3f ms\n", page_ms.size(),
              percentile(page_ms, 0.5), percentile(page_ms, 0.99));
  std::printf("GET /v1/scenes/current by curl (%zu):   p50 %.3f ms  p99 %.3f ms\n", curl_ms.size(),
              percentile(curl_ms, 0.5), percentile(curl_ms, 0.99));
  std::printf("GET /v1/scenes/current, one curl run each (%zu): p50 %.3f ms  p99 %.3f ms\n", run_ms.size(),
              percentile(run_ms, 0.5), percentile(run_ms, 0.99));
  std::printf("ratio p99 page / one curl run per request: %.3f (goal <= 0.5)\n",
              percentile(page_ms, 0.99) / percentile(run_ms, 0.99));
  std::printf("ratio p99 page / curl's own transfer time: %.3f\n",
              percentile(page_ms, 0.99) / percentile(curl_ms, 0.99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    std::vector<std::string> again = {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1920x1080x24",
                                      fs::canonical("/proc/self/exe").string()};
    for (int i = 1; i < argc; ++i) again.emplace_back(argv[i]);
    std::vector<char*> args;
    for (std::string& a : again) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::perror("xvfb-run");
    return 1;
  }
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("PLIMO_LOOPBACK_ONLY", "1", 1);
  return run_bench();
}

// A character's preview mesh of about 5 MB reaching the page in the real window, against the same
// bytes fetched by the page as an asset of its own scheme, in the same run: `rigwise_display_mesh`
// invoked from the page (the window's handler, the command layer and the Rigwise hub of an open
// scene, the bytes handed over under a one-time address the page fetches) against
// fetch("mesh.bin") of the very bytes. The page alternates the two, first one then the other,
// and times each to its ArrayBuffer. Prints the medians and p90s and the ratio of the medians
// (goal: at most 1.2). The character is made by Blender with plimo-rigwise's test script.
// Needs an X display; without one it runs itself again under xvfb-run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "plimo/app/commands/gui_host.hpp"
#include "plimo/app/commands/rigwise_commands.hpp"
#include "plimo/app/commands/scene_commands.hpp"
#include "plimo/app/window/assets.hpp"
#include "plimo/app/window/identity.hpp"
#include "plimo/app/window/window.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/platform/window_shell.hpp"
#include "plimo/rig/controls.hpp"
#include "plimo/testsupport/blender.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plimo;
using namespace std::chrono_literals;

// Each side gets 60 timed samples. The number is even, so 30 rounds start with the command and 30
// with the asset, and neither side gains from running first.
constexpr int kRounds = 60;
// About 5 MB of preview mesh.
constexpr const char* kCharacter = "big:verts=25000";

// The first pair is untimed and proves that both routes yield an ArrayBuffer of identical bytes;
// three more pairs warm things up before timing starts. The query `?n=` changes on each fetch and
// `no-store` bypasses the HTTP cache, so every asset request reaches the window's serve callback.
// Success and failure both end in `bench_result`, the command that closes the window; without it
// the run loop would keep waiting.
constexpr const char* kBenchPage = R"html(<!doctype html><html><body><script>
(async () => {
  const b = window.__plimo;
  const viaCommand = [];
  const viaAsset = [];
  let n = 0;
  const command = async () => {
    const t0 = performance.now();
    const a = await b.invoke('rigwise_display_mesh', {actor: 1});
    return [performance.now() - t0, a];
  };
  const asset = async () => {
    const t0 = performance.now();
    const r = await fetch('mesh.bin?n=' + n++, {cache: 'no-store'});
    const a = await r.arrayBuffer();
    return [performance.now() - t0, a];
  };
  try {
    const [, x] = await command();
    const [, y] = await asset();
    const u = new Uint8Array(x);
    const v = new Uint8Array(y);
    if (!(x instanceof ArrayBuffer) || u.length !== v.length) throw new Error('the two answers differ in size');
    for (let i = 0; i < u.length; ++i) if (u[i] !== v[i]) throw new Error('the two answers differ at ' + i);
    for (let i = 0; i < 3; ++i) { await command(); await asset(); }
    for (let i = 0; i < ROUNDS; ++i) {
      if (i % 2 === 0) {
        viaCommand.push((await command())[0]);
        viaAsset.push((await asset())[0]);
      } else {
        viaAsset.push((await asset())[0]);
        viaCommand.push((await command())[0]);
      }
    }
    await b.invoke('bench_result', {command: viaCommand, asset: viaAsset, bytes: u.length});
  } catch (e) {
    await b.invoke('bench_result', {error: String(e.message || e)});
  }
})();
</script></body></html>)html";

// Nearest rank on a sorted copy, so the caller's order is kept. For 60 values the median is index
// 0.5 * 59 + 0.5 = 30, and p90 is 0.9 * 59 + 0.5 = 53.6, cut to 53. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// A missing key or a value that is not an array gives an empty list, which run_bench later reports
// as no measurement.
std::vector<double> numbers(const base::json::Object& o, std::string_view key) {
  std::vector<double> out;
  const base::json::Value* v = o.find(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& t : *v->if_array()) out.push_back(t.as_f64());
  return out;
}

// Passes the session's events on to the window. The session starts before the window exists and
// ends after its loop has returned, so events outside that span are dropped.
class ShellEvents final : public app::commands::EventSink {
 public:
  // Not owned. Set once the window is loaded and cleared when its loop returns.
  platform::WindowShell* shell = nullptr;
  void emit(std::string_view name, const std::string& payload) override {
    if (shell != nullptr) shell->emit(std::string(name), payload);
  }
};

// Settings and scene are written to disk first, because the session is started on those paths and
// the scene is opened by name. The mesh must exist before the window opens, since the page begins
// timing without waiting for a character to load. Returns 0 only when both lists of times arrived.
int run_bench() {
  const std::string source = PLIMO_SOURCE_DIR;
  const testsupport::BlenderOutput made = testsupport::blender_output_once(
      {source + "/plimo-rigwise/tests/tools/make-rigwise.py", source + "/plimo-fbx/tests/tools/make_character.py"},
      {kCharacter}, fs::temp_directory_path() / "plimo-bench", "rigwise-mesh-page");
  if (!made.error.empty()) {
    std::fprintf(stderr, "blender: %s\n", made.error.c_str());
    return 1;
  }
  // The process id keeps simultaneous runs apart; the removal below clears what an earlier process
  // with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("plimo-rigwise-mesh-page-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const core::DataPaths paths = core::data_paths_in(dir / "data");
  fs::create_directories(paths.scenes);
  core::Settings settings = core::settings_default();
  settings.api.port = 0;  // any free port
  // No motion source: the runtime would start its ChingMu host as "<this program> cm-host".
  settings.chingmu.enabled = false;
  settings.chingmu.isolated = false;
  if (!core::settings_save(paths.settings, settings)) return 1;
  core::Scene scene;
  scene.name = "Bench";
  core::Actor a = core::actor_default();
  // The page asks for `{actor: 1}` and the polling loop below asks for 1, so this id has to match
  // both.
  a.id = 1;
  a.name = "Big";
  a.body = core::BodySource{core::SourceBackend::Rigwise, 1, ""};
  a.outputs = {core::OutputTarget{"127.0.0.1", 40001}};
  core::RigwiseActor r;
  r.human = 0;
  r.character = (made.dir / "big.fbx").string();
  r.controls = rig::controls_to_value(rig::controls_default());
  a.rigwise = r;
  scene.actors.push_back(a);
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
  // The hub loads the character on its own; the first mesh built is kept and served from then on.
  std::shared_ptr<const std::vector<std::uint8_t>> mesh;
  std::string why;
  const auto until = std::chrono::steady_clock::now() + 300s;
  // An error here usually just means the mesh is not built yet, so it does not end the loop; the
  // last one is kept as the message in case the 300 seconds run out.
  while (!mesh && std::chrono::steady_clock::now() < until) {
    auto got = app::commands::rigwise_display_mesh(state, 1);
    if (got) {
      mesh = *got;
    } else {
      why = got.error();
      std::this_thread::sleep_for(100ms);
    }
  }
  if (!mesh) {
    std::fprintf(stderr, "no mesh: %s\n", why.c_str());
    return 1;
  }
  // The asset route serves this copy while the command route goes through the hub. The page
  // compares the two byte for byte before it times anything.
  const std::string bytes(mesh->begin(), mesh->end());

  const app::window::EmbeddedAssets& assets = app::window::EmbeddedAssets::builtin();
  const app::window::WindowContext context = app::window::build_window_context(assets);
  app::window::Dispatcher dispatcher(context, nullptr);
  // Page commands other than `bench_result` travel through this dispatcher into the session, the
  // route being measured.
  dispatcher.set_commands(&(*session)->dispatcher());
  platform::WindowSpec spec;
  spec.title = "rigwise-mesh-page-bench";
  spec.wm_class = "rigwise-mesh-page-bench";
  spec.width = app::window::kWindowWidth;
  spec.height = app::window::kWindowHeight;
  spec.scheme = std::string(app::window::kScheme);
  spec.start_uri = std::string(app::window::kPagePrefix) + "bench.html";
  spec.page_prefix = std::string(app::window::kPagePrefix);
  spec.bridge_key = "bench-key";
  std::string page = kBenchPage;
  // The page text is a constant, so the round count is put in here. `ROUNDS` occurs once in it,
  // and the loop bound becomes `i < 60`.
  page.replace(page.find("ROUNDS"), 6, std::to_string(kRounds));
  const std::string asset_uri = std::string(app::window::kPagePrefix) + "mesh.bin";
  platform::WindowShell* shell = nullptr;
  std::vector<double> command_ms, asset_ms;
  std::string failure;
  platform::WindowCallbacks cb;
  // The callbacks capture locals by reference, which works because run_bench does not leave this
  // scope until the window's loop is over.
  cb.serve = [&](const std::string& uri) {
    if (uri == spec.start_uri) return platform::SchemeReply{200, "text/html", page, {}};
    // A prefix match, because the page requests `mesh.bin?n=0`, `mesh.bin?n=1` and so on.
    if (uri.starts_with(asset_uri)) return platform::SchemeReply{200, "application/octet-stream", bytes, {}};
    return app::window::serve_asset(assets, uri);
  };
  cb.command = [&](platform::WindowCommand c) {
    if (c.name != "bench_result") {
      dispatcher(std::move(c));
      return;
    }
    auto v = base::json::parse(c.args_json);
    const base::json::Object* o = v ? v->if_object() : nullptr;
    // The page sends a `command` key only on success. An error report, or arguments that do not
    // parse as an object, is kept whole as the failure text.
    if (o != nullptr && o->find("command") != nullptr) {
      command_ms = numbers(*o, "command");
      asset_ms = numbers(*o, "asset");
    } else {
      failure = c.args_json;
    }
    // The page awaits this call, so it is answered before the loop is told to quit.
    c.reply(true, "null");
    shell->quit(0);
  };
  auto opened = platform::load_window_shell(spec, cb, PLIMO_WINDOW_MODULE_DIR);
  if (!opened) {
    std::fprintf(stderr, "no window: %s\n", opened.error().text.c_str());
    return 1;
  }
  // The `bench_result` handler calls quit through this variable, so it must be set before the loop
  // runs.
  shell = opened->get();
  events->shell = shell;
  dispatcher.set_shell(shell);
  (*opened)->run();
  // Ending the session may still emit events; from here on they find no window and are dropped.
  events->shell = nullptr;

  (*session)->end();
  app::window::window_exit(state);
  fs::remove_all(dir);
  // Also catches a window closed before the page reported, in which case the failure text is
  // empty.
  if (!failure.empty() || command_ms.empty() || asset_ms.empty()) {
    std::fprintf(stderr, "no measurement: %s\n", failure.c_str());
    return 1;
  }
  std::printf("mesh: %zu bytes, %d rounds\n", bytes.size(), kRounds);
  std::printf("rigwise_display_mesh from the page: median %.2f ms  p90 %.2f ms\n", percentile(command_ms, 0.5),
              percentile(command_ms, 0.9));
  std::printf("the same bytes as an asset:         median %.2f ms  p90 %.2f ms\n", percentile(asset_ms, 0.5),
              percentile(asset_ms, 0.9));
  // Above 1 means the command route is slower: 12 ms against 10 ms prints 1.200, just within the
  // goal.
  std::printf("ratio median command / asset: %.3f (goal <= 1.2)\n",
              percentile(command_ms, 0.5) / percentile(asset_ms, 0.5));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Started again as a child for a purpose of the program's own: not this benchmark's.
  if (argc >= 2) return 2;
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    // `-a` lets xvfb-run pick a free display number, and the screen description is one argument
    // that it hands to the server. The executable link is resolved now, since in the new process
    // `/proc/self/exe` would name a different program. The second start has no arguments and finds
    // DISPLAY set, so it goes on to the benchmark.
    std::vector<std::string> again = {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1920x1080x24",
                                      fs::canonical("/proc/self/exe").string()};
    for (int i = 1; i < argc; ++i) again.emplace_back(argv[i]);
    // These pointers refer to the strings in `again`, which must not change or go away before
    // execv. The list ends with a null pointer, as execv requires.
    std::vector<char*> args;
    for (std::string& a : again) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // Reached only if execv failed; on success it does not return.
    std::perror("xvfb-run");
    return 1;
  }
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("PLIMO_LOOPBACK_ONLY", "1", 1);
  return run_bench();
}

// The state, source, event, scene, actor and settings routes with arbitrary query strings, path
// names and bodies, on a headless host over a fresh data folder (with a scene open when the first
// byte's low three bits are set): never a crash, every answer an error of the API's table or a
// JSON value, and no file outside the data folder touched.
//
// Input: one byte of flags, then up to eight requests separated by 0x1e, each a route byte, the
// query text, 0x1f, the path parameter, 0x1f, the body text (used when it is JSON).
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_folder.hpp"
#include "plimo/app/api/host_headless.hpp"
#include "plimo/app/api/http.hpp"
#include "plimo/app/api/routes/actors.hpp"
#include "plimo/app/api/routes/events_route.hpp"
#include "plimo/app/api/routes/scenes.hpp"
#include "plimo/app/api/routes/settings.hpp"
#include "plimo/app/api/routes/state.hpp"
#include "plimo/app/api/server.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/log.hpp"
#include "plimo/core/config/actor.hpp"
#include "plimo/core/config/data_paths.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/platform/tcp.hpp"

namespace {

using namespace plimo;
using namespace plimo::app::api;
namespace fs = std::filesystem;

[[noreturn]] void fault() { __builtin_trap(); }

using Handler = base::Result<json::Value, ApiError> (*)(ApiServer&, const ApiRequest&);
struct Named {
  const char* param;  // the path parameter's name, or null
  Handler fn;
};
constexpr std::array<Named, 18> kHandlers = {{
    {nullptr, &get_state},
    {nullptr, &list_sources},
    {nullptr, &get_settings},
    {nullptr, &patch_settings},
    {nullptr, &list_scenes},
    {nullptr, &create_scene},
    {nullptr, &get_current_scene},
    {nullptr, &put_current_scene},
    {nullptr, &close_scene},
    {"name", &get_scene},
    {"name", &delete_scene},
    {"name", &open_scene},
    {"name", &rename_scene},
    {"name", &duplicate_scene},
    {nullptr, &list_actors},
    {"id", &get_actor},
    {"id", &put_actor},
    {"id", &delete_actor},
}};

constexpr std::string_view kOutsideName = "outside.json";
constexpr std::string_view kOutside = R"({"version":1,"name":"outside","actors":[]})";

std::vector<std::string_view> split(std::string_view text, char sep, std::size_t max) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < max) {
    const std::size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  out.push_back(text);
  return out;
}

void check_known(const ApiError& e) {
  if (e.code.empty() || e.status < 400 || e.status > 599 || e.message.empty()) fault();
}

// The stream's opening with the listener already stopped: its checks, its head and no cycle.
void run_stream(ApiServer& server, const ApiRequest& request) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  platform::TcpStream ours(fds[0]);
  const std::atomic<bool> stop{true};
  auto done = stream_events(server, request, ours, "fuzz", stop);
  if (!done) check_known(done.error());
  ::close(fds[1]);
  if (server.open_streams.load() != 0) fault();
}

void check_outside_untouched(const fs::path& root) {
  std::size_t entries = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    const std::string name = e.path().filename().string();
    if (name != "data" && name != kOutsideName) fault();
    ++entries;
  }
  if (entries != 2) fault();
  std::string text;
  if (FILE* f = std::fopen((root / kOutsideName).c_str(), "rb")) {
    char buf[256];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  if (text != kOutside) fault();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("PLIMO_LOOPBACK_ONLY", "1", 1);
  base::set_log_level(base::LogLevel::Error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // A runtime costs threads: one input in eight starts with the scene open.
  const bool open_first = (input[0] & 7) == 7;

  fuzz::FuzzFolder root("plimo-api-routes-fuzz");
  {
    FILE* f = std::fopen((root.path / kOutsideName).c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fwrite(kOutside.data(), 1, kOutside.size(), f);
    std::fclose(f);
  }
  const core::DataPaths paths = core::data_paths_in(root.path / "data");
  if (core::create_private_dirs(paths.scenes)) std::abort();
  core::Settings settings;
  settings.api.enabled = false;
  if (!core::settings_save(paths.settings, settings)) std::abort();
  core::Scene show;
  show.name = "show";
  core::Actor a = core::actor_default();
  a.id = 1;
  a.outputs = {core::OutputTarget{std::string("127.0.0.1"), 1}};
  show.actors.push_back(a);
  if (!core::scene_save(core::scene_file_path(paths.scenes, "show"), show)) std::abort();

  std::unique_ptr<app::AppRuntime> runtime;
  if (open_first) {
    auto made = app::runtime_new(paths);
    if (!made || !app::runtime_open_scene(**made, "show")) std::abort();
    runtime = std::move(*made);
  }
  auto host = std::make_shared<HeadlessHost>(paths, app::log_ring_new(64), std::move(runtime), nullptr);
  {
    ApiServerOptions options;
    ApiServer server(host, paths.data_dir / "agent-api.token", std::string(32, 't'), options);
    for (std::string_view record : split(input.substr(1), '\x1e', 8)) {
      if (record.empty()) continue;
      const auto route = static_cast<std::uint8_t>(record[0]) % (kHandlers.size() + 1);
      const std::vector<std::string_view> parts = split(record.substr(1), '\x1f', 3);
      ApiRequest request;
      if (auto query = parse_query(parts[0])) request.query = std::move(*query);
      if (parts.size() > 2) {
        if (auto body = json::parse(parts[2])) request.body = std::move(*body);
      }
      if (route == kHandlers.size()) {
        run_stream(server, request);
        continue;
      }
      const Named& h = kHandlers[route];
      if (h.param != nullptr && parts.size() > 1) request.params.emplace_back(h.param, std::string(parts[1]));
      auto answer = h.fn(server, request);
      if (!answer) check_known(answer.error());
    }
  }
  {
    RuntimeGuard rt = host->lock_runtime();
    if (*rt) app::runtime_shutdown(std::move(*rt));
  }
  check_outside_untouched(root.path);
  return 0;
}

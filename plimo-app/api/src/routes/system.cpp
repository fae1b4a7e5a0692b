// Health, system information, finger model files and this computer's addresses.
#include "plimo/app/api/routes/system.hpp"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "plimo/app/api/client.hpp"
#include "plimo/app/common/paths.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/base/version.hpp"

namespace plimo::app::api {

namespace {

// A path's bytes need not be valid UTF-8, but JSON text must be, so the result is for showing and
// may differ from the real path.
std::string path_text(const std::filesystem::path& p) { return base::utf8_lossy(p.string()); }

json::Value texts_value(const std::vector<std::string>& texts) {
  json::Array a;
  a.reserve(texts.size());
  for (const std::string& t : texts) a.emplace_back(t);
  return a;
}

}  // namespace

// Measured with the server's own clock, the one that set started_at. A clock standing at or before
// the start gives 0, so a negative count never reaches the unsigned cast. Parts of a millisecond
// are dropped: 1,999,999 ns gives 1.
std::uint64_t api_uptime_ms(const ApiServer& server) {
  const auto elapsed = server.clock().now() - server.started_at();
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

RouteResult get_health(ApiServer& server, const ApiRequest&) {
  ApiHost& host = server.host();
  bool scene_open = false;
  json::Array save_failed;
  {
    // The guard wraps a pointer that is null while no scene is open, so it is tested before each
    // use. The inner block ends the lock before the reply is put together.
    RuntimeGuard rt = host.lock_runtime();
    scene_open = *rt != nullptr;
    // Changes a save could not write yet: which files, never why (the route is public).
    if (*rt) {
      // Copied into an owning string because the reply outlives the lock on the runtime.
      for (std::string_view what : runtime_failed_saves(**rt)) save_failed.emplace_back(std::string(what));
    }
  }
  json::Object o;
  o.reserve(6);
  o.insert_or_assign("ok", true);
  o.insert_or_assign("api_version", "1");
  o.insert_or_assign("mode", host.mode());
  o.insert_or_assign("scene_open", scene_open);
  o.insert_or_assign("save_failed", std::move(save_failed));
  // Which data folder's instance answers (no secret): a client whose token this one refuses
  // learns that the port is another instance's.
  o.insert_or_assign("instance", api_instance_mark(server.token_path()));
  return json::Value(std::move(o));
}

RouteResult get_info(ApiServer& server, const ApiRequest&) {
  ApiHost& host = server.host();
  std::optional<std::string> scene;
  {
    // The name is copied out and the runtime lock released before api_info takes the server's
    // state mutex, so this route never holds both at once.
    RuntimeGuard rt = host.lock_runtime();
    if (*rt) scene = (*rt)->scene_name;
  }
  const core::DataPaths& paths = host.paths();
  const ApiInfo info = api_info(server);
  json::Object api;
  api.reserve(3);
  api.insert_or_assign("port", info.port);
  // api_info sets the url only while a listener is running; otherwise the key is still sent, with
  // null. The port is then the configured one instead of the bound one.
  api.insert_or_assign("url", info.url ? json::Value(*info.url) : json::Value());
  api.insert_or_assign("token_file", info.token_file);

  json::Object o;
  o.reserve(10);
  o.insert_or_assign("version", base::kVersion);
  o.insert_or_assign("api_version", "1");
  o.insert_or_assign("pid", static_cast<std::uint64_t>(::getpid()));
  o.insert_or_assign("uptime_ms", api_uptime_ms(server));
  o.insert_or_assign("mode", host.mode());
  o.insert_or_assign("data_dir", path_text(paths.data_dir));
  o.insert_or_assign("portable", paths.portable);
  // With no scene open the key stays in the reply as null, so clients can rely on it being there.
  o.insert_or_assign("scene", scene ? json::Value(*scene) : json::Value());
  o.insert_or_assign("account", host.account_status());
  o.insert_or_assign("api", std::move(api));
  return json::Value(std::move(o));
}

RouteResult list_models(ApiServer& server, const ApiRequest&) {
  json::Object o;
  o.insert_or_assign("models", texts_value(list_model_files(server.host().paths().models)));
  return json::Value(std::move(o));
}

RouteResult get_local_ips(ApiServer& server, const ApiRequest&) {
  json::Object o;
  o.insert_or_assign("ips", texts_value(platform::local_ipv4_probe(server.options().route_probe)));
  return json::Value(std::move(o));
}

}  // namespace plimo::app::api

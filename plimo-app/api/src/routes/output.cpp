// Output pause and source reconnect: both act on the open scene only and change no file.
#include "plimo/app/api/routes/output.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "plimo/app/api/server.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/base/json_record.hpp"
#include "plimo/base/utf8.hpp"
#include "record_body.hpp"

namespace plimo::app::api {

namespace {

struct PausedBody {
  bool paused = false;
};
const auto kPausedBody =
    json::record<PausedBody>("PausedBody", json::required("paused", &PausedBody::paused)).refusing_unknown_keys();

}  // namespace

base::Result<json::Value, ApiError> set_output_paused(ApiServer& server, const ApiRequest& request) {
  auto body = record_body::read(request, kPausedBody);
  if (!body) return base::unexpected(std::move(body).error());
  {
    auto runtime = server.host().lock_runtime();
    if (!*runtime) return base::unexpected(record_body::no_scene());
    // The engine applies it on its own thread; an engine that has ended drops it.
    (*runtime)->engine.send(core::cmd::SetOutputPaused{body->paused});
  }
  json::Object out;
  out.insert_or_assign("paused", body->paused);
  return json::Value(std::move(out));
}

base::Result<json::Value, ApiError> reconnect_source(ApiServer& server, const ApiRequest& request) {
  const std::string_view key = request.param("key");
  if (std::find(kReconnectSourceKeys.begin(), kReconnectSourceKeys.end(), key) == kReconnectSourceKeys.end()) {
    // The key comes from a decoded path: bytes that are not UTF-8 are shown replaced.
    return base::unexpected(ApiError(ApiErrorCode::SourceNotFound, "'" + base::utf8_lossy(key) + "' 소스는 없어요."));
  }
  {
    auto runtime = server.host().lock_runtime();
    if (!*runtime) return base::unexpected(record_body::no_scene());
    if (auto off = runtime_reconnect_source(**runtime, key)) {
      return base::unexpected(ApiError(ApiErrorCode::NotRunning, std::move(*off)));
    }
  }
  json::Object out;
  out.insert_or_assign("reconnected", std::string(key));
  return json::Value(std::move(out));
}

}  // namespace plimo::app::api

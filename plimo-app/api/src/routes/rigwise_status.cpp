#include "plimo/app/api/routes/rigwise_status.hpp"

#include <utility>

#include "plimo/app/api/server.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "route_common.hpp"

namespace plimo::app::api {

base::Result<json::Value, ApiError> get_rigwise(ApiServer& server, const ApiRequest& request) {
  (void)request;
  RuntimeGuard rt = server.host().lock_runtime();
  if (!*rt) return base::unexpected(route_detail::no_scene_open());
  AppRuntime& runtime = **rt;
  json::Object o;
  if (runtime.rigwise && runtime.rigwise->hub) {
    o.insert_or_assign("actors", runtime.rigwise->hub->status());
  } else {
    o.insert_or_assign("actors", json::Array{});
  }
  o.insert_or_assign("solver", runtime.services.rigwise ? runtime.services.rigwise->solver_info() : json::Value());
  return json::Value(std::move(o));
}

}  // namespace plimo::app::api

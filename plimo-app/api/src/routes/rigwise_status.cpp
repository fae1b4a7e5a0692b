#include "plimo/app/api/routes/rigwise_status.hpp"

#include <memory>
#include <utility>

#include "plimo/app/api/server.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "route_common.hpp"

namespace plimo::app::api {

base::Result<json::Value, ApiError> get_rigwise(ApiServer& server, const ApiRequest& request) {
  (void)request;
  // The hub and the solver are read after the runtime is released: the snapshot waits for each
  // actor's worker to finish its solve, and the engine tick and every other request need the
  // runtime meanwhile.
  std::shared_ptr<RigwiseHub> hub;
  std::shared_ptr<RigwiseRuntime> solver;
  {
    RuntimeGuard rt = server.host().lock_runtime();
    if (!*rt) return base::unexpected(route_detail::no_scene_open());
    AppRuntime& runtime = **rt;
    if (runtime.rigwise) hub = runtime.rigwise->hub;
    solver = runtime.services.rigwise;
  }
  json::Object o;
  o.insert_or_assign("actors", hub ? hub->status() : json::Value(json::Array{}));
  o.insert_or_assign("solver", solver ? solver->solver_info() : json::Value());
  return json::Value(std::move(o));
}

}  // namespace plimo::app::api

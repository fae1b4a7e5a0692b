#pragma once
// The status of every self-retargeted (Rigwise) actor of the open scene and the native solver's
// interface versions (GET /v1/rigwise).
#include "plimo/app/api/error.hpp"
#include "plimo/app/api/routes.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"

namespace plimo::app::api {

// Fails only without an open scene; actors are an empty array while the runtime has no hub.
base::Result<json::Value, ApiError> get_rigwise(ApiServer& server, const ApiRequest& request);

}  // namespace plimo::app::api

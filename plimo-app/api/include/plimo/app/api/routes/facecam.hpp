#pragma once
// The webcam face tracker's routes: its status (GET /v1/facecam) and the registration of a
// visible face as a named person in an output slot (POST /v1/facecam/register). Neither needs
// an open scene or the runtime lock.
#include "plimo/app/api/error.hpp"
#include "plimo/app/api/routes.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"

namespace plimo::app::api {

base::Result<json::Value, ApiError> get_facecam(ApiServer& server, const ApiRequest& request);
base::Result<json::Value, ApiError> register_facecam(ApiServer& server, const ApiRequest& request);

}  // namespace plimo::app::api

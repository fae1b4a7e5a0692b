#pragma once
// The face calibration's routes: its status (GET /v1/face/calibration), a start that records the
// webcam tracker and the open scene's phone face app together (POST .../start) and a cancel
// (POST .../cancel). The calibration runs process-wide on its own thread; the runtime lock is
// held only to copy the face settings.
#include "plimo/app/api/error.hpp"
#include "plimo/app/api/routes.hpp"
#include "plimo/app/runtime/facecal.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"

namespace plimo::app::api {

base::Result<json::Value, ApiError> get_face_calibration(ApiServer& server, const ApiRequest& request);
base::Result<json::Value, ApiError> start_face_calibration(ApiServer& server, const ApiRequest& request);
base::Result<json::Value, ApiError> cancel_face_calibration(ApiServer& server, const ApiRequest& request);

// The calibration's services the start route uses (tests give their own); none restores the
// program's.
void face_calibration_route_services(std::optional<FacecalServices> services);

}  // namespace plimo::app::api

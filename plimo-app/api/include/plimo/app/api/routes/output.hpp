#pragma once
// Two routes that act on the open scene's engine and sources: pausing the VMC output
// (POST /v1/output/pause, a state of the running engine, never saved) and restarting one kind
// of input source (POST /v1/sources/{key}/reconnect).
#include <array>
#include <string_view>

#include "plimo/app/api/error.hpp"
#include "plimo/app/api/routes.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"

namespace plimo::app::api {

// The keys reconnect_source takes, compared byte for byte.
inline constexpr std::array<std::string_view, 6> kReconnectSourceKeys = {"chingmu", "optitrack", "vicon",
                                                                         "vmc_in",  "face",      "fingers"};

base::Result<json::Value, ApiError> set_output_paused(ApiServer& server, const ApiRequest& request);
base::Result<json::Value, ApiError> reconnect_source(ApiServer& server, const ApiRequest& request);

}  // namespace plimo::app::api

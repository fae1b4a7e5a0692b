#pragma once
// The settings routes: the whole settings with their revision, and a JSON merge patch applied at
// once to the running engine and sources (or to the settings file while no scene is open),
// saved, and followed by the local API listener.
#include "plimo/app/api/error.hpp"
#include "plimo/app/api/host.hpp"
#include "plimo/app/api/routes.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/config/settings.hpp"

namespace plimo::app::api {

// The settings file (the defaults when it is missing); INTERNAL with the load error's text when
// it cannot be read.
base::Result<core::Settings, ApiError> api_read_settings(ApiHost& host);

// GET /v1/settings: {"settings", "revision"}.
base::Result<json::Value, ApiError> get_settings(ApiServer& server, const ApiRequest& request);
// PATCH /v1/settings {"patch", "revision"}.
base::Result<json::Value, ApiError> patch_settings(ApiServer& server, const ApiRequest& request);

}  // namespace plimo::app::api

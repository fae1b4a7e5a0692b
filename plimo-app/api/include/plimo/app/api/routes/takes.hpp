#pragma once
// The take routes: GET /v1/takes lists the recordings folder, POST /v1/takes/export writes BVH or
// Unity animation files beside a take; and the lookup of the take a request names, shared with
// the playback start.
#include <filesystem>
#include <string_view>

#include "plimo/app/api/error.hpp"
#include "plimo/app/api/routes.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"

namespace plimo::app::api {

// The take file a request names: the trimmed text as a path, then inside the recordings folder
// (a file, or one whose working file "<path>.raw" is there), then the newest take of that name
// found by the folder scan. The file, a link followed to its end, and its working file must all
// lie inside the recordings folder. Errors: VALIDATION_ERROR (blank), TAKE_NOT_FOUND (no such
// take; no recordings folder), INVALID_PATH (outside the folder). The path comes back as chosen.
base::Result<std::filesystem::path, ApiError> resolve_take(const std::filesystem::path& folder, std::string_view text);

base::Result<json::Value, ApiError> list_takes(ApiServer& server, const ApiRequest& request);
base::Result<json::Value, ApiError> export_take(ApiServer& server, const ApiRequest& request);

}  // namespace plimo::app::api

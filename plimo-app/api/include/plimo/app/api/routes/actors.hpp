#pragma once
// The actors of the open scene: the list with their live figures, one actor, creating or partly
// changing one (with the output-port clash check), and removing one. A change is applied to the
// running engine and sources and saved before the answer leaves.
#include "plimo/app/api/error.hpp"
#include "plimo/app/api/routes.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"

namespace plimo::app::api {

// GET /v1/actors
base::Result<json::Value, ApiError> list_actors(ApiServer& server, const ApiRequest& request);
// GET /v1/actors/{id}
base::Result<json::Value, ApiError> get_actor(ApiServer& server, const ApiRequest& request);
// PUT /v1/actors/{id}: a merge patch of the actor's fields, plus "allow_conflict".
base::Result<json::Value, ApiError> put_actor(ApiServer& server, const ApiRequest& request);
// DELETE /v1/actors/{id}
base::Result<json::Value, ApiError> delete_actor(ApiServer& server, const ApiRequest& request);

}  // namespace plimo::app::api

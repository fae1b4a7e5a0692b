#pragma once
// The routes that act on one self-retargeted (Rigwise) actor of the open scene: its size fit
// (start and status), its glove finger model written into the models folder, its character's
// mesh preparation, and the bone roles asked of the decision model.
#include "plimo/app/api/error.hpp"
#include "plimo/app/api/routes.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"

namespace plimo::app::api {

base::Result<json::Value, ApiError> rigwise_prepare_mesh(ApiServer& server, const ApiRequest& request);
base::Result<json::Value, ApiError> rigwise_finger_model(ApiServer& server, const ApiRequest& request);
base::Result<json::Value, ApiError> rigwise_size_fit(ApiServer& server, const ApiRequest& request);
base::Result<json::Value, ApiError> get_rigwise_size_fit(ApiServer& server, const ApiRequest& request);
// The decision model is asked with the runtime unlocked; the answer's mapping is written under
// a second lock, into the scene found then.
base::Result<json::Value, ApiError> rigwise_ai_map(ApiServer& server, const ApiRequest& request);

// An optional "+" or "-" and decimal digits that fit 64 bits; none otherwise (a lone sign too).
std::optional<std::int64_t> bone_id_from_text(std::string_view text);

}  // namespace plimo::app::api

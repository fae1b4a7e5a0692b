#pragma once
// What the scene, actor, settings and state handlers share: the refusal without an open scene,
// the reading of typed bodies, the check that a value will read back from its file, and the
// token kept out of every error.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "plimo/app/api/error.hpp"
#include "plimo/app/api/routes.hpp"
#include "plimo/app/api/server.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/json_record.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"

namespace plimo::app::api::route_detail {

inline ApiError no_scene_open() {
  return ApiError(ApiErrorCode::NoSceneOpen, "열린 씬이 없어요. 먼저 씬을 열어 주세요.");
}

// The request's body, an empty object when it has none.
inline json::Value body_or_empty(const ApiRequest& request) {
  if (!request.body || request.body->is_null()) return json::Object();
  return *request.body;
}

// The body read as a caller's write (json::write_options()); VALIDATION_ERROR "본문이 맞지 않아요: " and the reader's
// text.
template <class Codec>
base::Result<typename Codec::value_type, ApiError> read_body(const ApiRequest& request, const Codec& codec) {
  auto read = json::from_value(body_or_empty(request), codec, json::write_options());
  if (!read) {
    return base::unexpected(
        ApiError(ApiErrorCode::ValidationError, "본문이 맞지 않아요: " + api_read_problem(read.error())));
  }
  return std::move(*read);
}

inline ApiError value_invalid(std::string_view reader_text) {
  return ApiError(ApiErrorCode::ValidationError, "값이 맞지 않아요: " + std::string(reader_text));
}
inline ApiError value_invalid(const json::ReadError& error) { return value_invalid(api_read_problem(error)); }

// Why the file written for this scene (or these settings) would not read back: a control tree
// nested past the reader's depth limit, or a file larger than its reader takes. None when it
// would read back.
std::optional<std::string> scene_file_problem(const core::Scene& scene);
std::optional<std::string> settings_file_problem(const core::Settings& settings);

// Every occurrence of the API token (as it is and as a JSON string body) in the error's message
// and details replaced, so no answer can show it, whatever file or body an error quotes.
ApiError without_token(const ApiServer& server, ApiError error);

// Runs a handler and passes its error through without_token.
template <base::Result<json::Value, ApiError> (*Fn)(ApiServer&, const ApiRequest&)>
base::Result<json::Value, ApiError> token_safe(ApiServer& server, const ApiRequest& request) {
  auto out = Fn(server, request);
  if (out) return out;
  return base::unexpected(without_token(server, std::move(out).error()));
}

// The text with the token replaced (for texts that go into successful answers, such as the
// error of an unreadable scene file in the scene list).
std::string text_without_token(const ApiServer& server, std::string text);

}  // namespace plimo::app::api::route_detail

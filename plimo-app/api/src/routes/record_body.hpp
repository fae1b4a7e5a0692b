#pragma once
// The body records of the take, playback, recording and output routes: read from the request's
// JSON body (none or null counts as an empty object), refused as VALIDATION_ERROR
// "본문이 맞지 않아요: " and the reader's text.
#include <string>
#include <utility>

#include "plimo/app/api/error.hpp"
#include "plimo/app/api/routes.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/json_record.hpp"
#include "plimo/base/result.hpp"

namespace plimo::app::api::record_body {

inline ApiError body_error(std::string reader_text) {
  return ApiError(ApiErrorCode::ValidationError, "본문이 맞지 않아요: " + std::move(reader_text));
}

inline ApiError no_scene() { return ApiError(ApiErrorCode::NoSceneOpen, "열린 씬이 없어요. 먼저 씬을 열어 주세요."); }

// Read as a caller's write (json::write_options()). A number beyond the 32-bit range becomes an infinity, which the
// routes' own range checks then refuse with their texts.
template <class Codec>
base::Result<typename Codec::value_type, ApiError> read(const ApiRequest& request, const Codec& codec) {
  json::ReadOptions options = json::write_options();
  options.f32_overflow = json::F32Overflow::Infinity;
  const json::Value empty = json::Object();
  const json::Value& body = request.body && !request.body->is_null() ? *request.body : empty;
  auto read = json::from_value_ref(body, codec, options);
  if (!read) return base::unexpected(body_error(api_read_problem(read.error())));
  return std::move(*read);
}

}  // namespace plimo::app::api::record_body

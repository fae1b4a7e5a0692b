#pragma once
// Failures of the local API and the JSON envelope of every answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/base/json.hpp"

namespace plimo::app::api {

namespace json = base::json;

// Every code the API answers with. The HTTP status belongs to the code (api_error_code_status);
// only BUSY has a second one, 503, when the server is full (ApiError::server_busy).
enum class ApiErrorCode : std::uint8_t {
  BadRequest,
  BadHost,
  InvalidJson,
  ValidationError,
  FieldUnknown,
  InvalidPath,
  SceneInvalid,
  PlaybackFailed,
  Unauthorized,
  BrowserOriginForbidden,
  NotFound,
  SceneNotFound,
  ActorNotFound,
  TakeNotFound,
  FileNotFound,
  SourceNotFound,
  LogNotFound,
  MethodNotAllowed,
  Timeout,
  NoSceneOpen,
  RevisionConflict,
  SceneInUse,
  PortConflict,
  PortInUse,
  NotReady,
  NotRunning,
  Busy,
  AlreadyExists,
  AlreadyRunning,
  NoActors,
  LengthRequired,
  PayloadTooLarge,
  UnsupportedMediaType,
  TooManyStreams,
  HeadersTooLarge,
  Internal,
  ExportFailed,
  ApiUnavailable,  // made only by clients that cannot reach the API; never sent by the server
};

// "BAD_REQUEST", "NO_SCENE_OPEN", ...
std::string_view api_error_code_name(ApiErrorCode code);
// 400, 409, ...; 0 for API_UNAVAILABLE, which has none.
std::uint16_t api_error_code_status(ApiErrorCode code);

struct ApiError {
  std::string_view code;  // upper case, static
  std::uint16_t status = 0;
  std::string message;  // Korean, for the user
  std::optional<json::Value> details;

  ApiError(ApiErrorCode c, std::string msg);
  ApiError(ApiErrorCode c, std::string msg, json::Value det);
  // 503 BUSY "동시 요청이 너무 많아요. 잠시 뒤 다시 해 주세요.": every connection place is taken.
  static ApiError server_busy();
};

ApiError api_error_set_details(ApiError error, json::Value details);

// Ready-made errors shared by several places.
ApiError api_error_export_failed();
ApiError api_error_timeout();  // the body did not arrive in time
ApiError api_error_busy(std::string_view error_text);
ApiError api_error_internal(std::string_view save_error_text);

// What the reader found wrong in a request's value, in Korean as answers say it after
// "본문이 맞지 않아요: " or "값이 맞지 않아요: ", naming the member by its place ("outputs.0.Host"):
// a number member given null (where a value that is not finite ends up) or a number no 32-bit
// float holds, a value of the wrong kind or out of range, a key the record does not know, a
// missing key. A failure without such a form (JSON text that is not JSON) keeps the reader's
// text.
std::string api_read_problem(const json::ReadError& error);

// {"ok":true,"data":value,"ts":ms} and {"ok":false,"error":{"code","message"[,"details"]},"ts":ms}.
// "ts" is the wall clock in whole milliseconds since the Unix epoch (0 before it).
json::Value api_ok_envelope(json::Value value);
json::Value api_error_envelope(const ApiError& error);
std::uint64_t api_unix_millis_now();

// The reason phrase of a status line; empty for a status without one.
std::string_view http_reason_phrase(std::uint16_t status);

}  // namespace plimo::app::api

#pragma once
// Query parameters, the `fields` selection of the live state and the key check of patches,
// read the same way by every route.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "plimo/app/api/error.hpp"
#include "plimo/app/api/http.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"

namespace plimo::app::api {

// The top-level keys of the live state, in the order the `allowed` details list them.
inline constexpr std::array<std::string_view, 16> kStateFields = {
    "scene",     "sources", "discovered",  "actors",          "gloves",        "props",
    "datagrams", "pps",     "send_errors", "last_send_error", "output_paused", "playback_active",
    "recording", "face_hz", "subject_hz",  "player"};

// None when the parameter is absent or empty; else an optional "+" and decimal digits that fit
// 64 bits. VALIDATION_ERROR "'{name}'는 0 이상의 정수여야 해요." otherwise.
base::Result<std::optional<std::uint64_t>, ApiError> query_u64(const QueryMap& query, std::string_view name);

// None when absent or empty; 1/true/yes/on and 0/false/no/off in any ASCII case.
// VALIDATION_ERROR "'{name}'는 true나 false여야 해요." otherwise.
base::Result<std::optional<bool>, ApiError> query_bool(const QueryMap& query, std::string_view name);

// Every comma-separated, trimmed, non-empty piece must be one of kStateFields; the first other
// one gives FIELD_UNKNOWN "'{piece}' 키는 없어요." with details {"allowed": [...]}.
base::Status<ApiError> check_fields(std::string_view fields);

// The object cut down to the named keys, in the order named, each once; the value unchanged
// when no selection is given (or a blank one) or it is not an object.
json::Value select_fields(json::Value value, std::optional<std::string_view> fields);

// Every key of the patch, wherever patch and current are both objects, must exist in current;
// the first that does not gives VALIDATION_ERROR "'{path}' 항목은 없어요." (the path dotted
// from the top; the callers pass an empty prefix).
base::Status<ApiError> patch_check_keys(const json::Value& patch, const json::Value& current, std::string_view prefix);

}  // namespace plimo::app::api

#pragma once
// The log routes: the in-memory log ring (read, cleared) and the end of the log file on disk.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "plimo/app/api/routes.hpp"
#include "plimo/app/api/server.hpp"

namespace plimo::app::api {

// At most this much of the end of a log file is read.
inline constexpr std::uint64_t kLogTailWindowBytes = 2u << 20;
inline constexpr std::uint64_t kLogLinesDefault = 200;
inline constexpr std::uint64_t kLogLinesMax = 5000;

// GET /v1/logs?since=&limit=&level=: {"lines", "last_seq"}; the newest `limit` lines after
// `since` of at least `level`, and the seq of the newest line the ring ever took.
base::Result<json::Value, ApiError> get_logs(ApiServer& server, const ApiRequest& request);
// DELETE /v1/logs: {"cleared": true}; the numbering goes on.
base::Result<json::Value, ApiError> clear_logs(ApiServer& server, const ApiRequest& request);
// GET /v1/diag/logs?tail=&grep=&previous=: {"file", "lines"} of "plimo.log" or "plimo.log.1".
base::Result<json::Value, ApiError> tail_log_file(ApiServer& server, const ApiRequest& request);

// The lines of the last kLogTailWindowBytes of a log file (a partial first line dropped when
// the read began inside the file), those holding `filter` (lower case; empty: all) when
// lower-cased, the last `count` of them. LOG_NOT_FOUND "로그 파일이 없어요: {path}" or INTERNAL
// "로그 파일을 읽지 못했어요: {error}".
base::Result<std::vector<std::string>, ApiError> log_file_tail(const std::filesystem::path& path,
                                                               std::string_view filter, std::uint64_t count);

}  // namespace plimo::app::api

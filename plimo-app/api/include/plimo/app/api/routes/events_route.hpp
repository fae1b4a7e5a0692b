#pragma once
// GET /v1/events: the server-sent event stream of the live state, new log lines and changes of
// the tracking sources, on the request's own connection until the client goes or the listener
// stops.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "plimo/app/api/error.hpp"
#include "plimo/app/api/routes.hpp"
#include "plimo/base/result.hpp"
#include "plimo/platform/tcp.hpp"

namespace plimo::app::api {

// At most this many streams are open at once (the server's open-stream count).
inline constexpr std::uint64_t kMaxEventStreams = 8;
inline constexpr std::uint64_t kDefaultStateIntervalMs = 250;
inline constexpr std::uint64_t kMinStateIntervalMs = 50;
inline constexpr std::uint64_t kMaxStateIntervalMs = 10000;
// A cycle's pause, the keep-alive after this long without a write, and how long one write may
// block before the client counts as gone.
inline constexpr std::chrono::milliseconds kStreamCycle{50};
inline constexpr std::chrono::seconds kStreamKeepAlive{15};
inline constexpr std::chrono::milliseconds kStreamSendTimeout{5000};

// Query: topics, interval_ms, fields, skeleton. Errors only before anything is written:
// VALIDATION_ERROR and FIELD_UNKNOWN for the query, TOO_MANY_STREAMS 429 past 8 open streams.
base::Status<ApiError> stream_events(ApiServer& server, const ApiRequest& request, platform::TcpStream& socket,
                                     std::string_view request_id, const std::atomic<bool>& stop);

}  // namespace plimo::app::api

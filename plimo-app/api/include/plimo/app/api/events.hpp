#pragma once
// The framing of the event stream (GET /v1/events): server-sent events with lines ended by LF.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/app/api/error.hpp"
#include "plimo/app/api/http.hpp"
#include "plimo/base/result.hpp"
#include "plimo/platform/tcp.hpp"

namespace plimo::app::api {

// The topics a stream can carry.
inline constexpr std::string_view kEventTopics[] = {"state", "log", "sources"};

// The topics named in the text of the `topics` parameter, one at a time: pieces between commas,
// trimmed of white space, empty ones skipped. A piece that names no topic ends the walk with
// VALIDATION_ERROR "'{piece}' topic은 없어요. state, log, sources 중에서 골라 주세요.".
class EventTopics {
 public:
  explicit EventTopics(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next();
  const std::optional<ApiError>& error() const { return error_; }

 private:
  std::string_view rest_;
  bool done_ = false;
  std::optional<ApiError> error_;
};

// The topic list of a request: state, log, sources when the query has no `topics` or an empty
// one; else the topics named, in order, repeats kept.
base::Result<std::vector<std::string>, ApiError> read_event_topics(const QueryMap& query);

bool topic_listed(std::span<const std::string> topics, std::string_view name);

// The response head (200, "text/event-stream; charset=utf-8", no length) and the comment
// ": connected topics=a,b".
base::Status<base::SysError> sse_start(platform::TcpStream& socket, std::string_view request_id,
                                       std::span<const std::string> topics);
// "id: {counter}\nevent: {name}\ndata: {compact JSON}\n\n" in one write; the counter advances
// also when the write fails. False when the write failed.
bool sse_send_event(std::uint64_t& counter, platform::TcpStream& socket, std::string_view name,
                    const json::Value& value);
// The keep-alive comment ": ping\n\n".
bool sse_send_ping(platform::TcpStream& socket);

}  // namespace plimo::app::api

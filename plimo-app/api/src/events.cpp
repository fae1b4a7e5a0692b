/*
 * Serves the server-sent event stream: it reads the wanted topics from the query, opens the stream
 * and writes event and ping frames. read_event_topics drives an EventTopics walk to its end and
 * then checks its error, because next() returns nothing both at the end and on a bad name.
 * sse_start must go first, since it sends the response head.
 */
#include "plimo/app/api/events.hpp"

#include "plimo/base/json_write.hpp"
#include "plimo/base/unicode.hpp"

namespace plimo::app::api {

// Returns the matching entry of kEventTopics, not the caller's text. Blank pieces are skipped, so
// " log ,,state" yields log, then state.
std::optional<std::string_view> EventTopics::next() {
  while (!done_ && !rest_.empty()) {
    const std::size_t comma = rest_.find(',');
    const std::string_view raw = rest_.substr(0, comma);
    rest_ = comma == std::string_view::npos ? std::string_view{} : rest_.substr(comma + 1);
    const std::string_view piece = base::unicode::trim(raw);
    if (piece.empty()) continue;
    for (std::string_view topic : kEventTopics) {
      if (piece == topic) return topic;
    }
    done_ = true;
    error_ = ApiError(ApiErrorCode::ValidationError,
                      "'" + std::string(piece) + "' topic은 없어요. state, log, sources 중에서 골라 주세요.");
  }
  return std::nullopt;
}

base::Result<std::vector<std::string>, ApiError> read_event_topics(const QueryMap& query) {
  const auto it = query.find("topics");
  // A missing or empty parameter means all three topics, but "," gives an empty list. Repeated
  // names stay repeated.
  if (it == query.end() || it->second.empty()) return std::vector<std::string>{"state", "log", "sources"};
  std::vector<std::string> out;
  EventTopics walk(it->second);
  while (auto topic = walk.next()) out.emplace_back(*topic);
  if (walk.error()) return base::unexpected(*walk.error());
  return out;
}

bool topic_listed(std::span<const std::string> topics, std::string_view name) {
  for (const std::string& t : topics) {
    if (t == name) return true;
  }
  return false;
}

base::Status<base::SysError> sse_start(platform::TcpStream& socket, std::string_view request_id,
                                       std::span<const std::string> topics) {
  // No length is given because the stream has no known end.
  PLIMO_TRY(write_http_response(socket, 200, "text/event-stream; charset=utf-8", std::nullopt, request_id, {}));
  std::string comment = ": connected topics=";
  for (std::size_t i = 0; i < topics.size(); ++i) {
    if (i > 0) comment.push_back(',');
    comment += topics[i];
  }
  comment += "\n\n";
  return socket.write_all(comment);
}

bool sse_send_event(std::uint64_t& counter, platform::TcpStream& socket, std::string_view name,
                    const json::Value& value) {
  std::string frame = "id: ";
  frame += std::to_string(counter);
  // The id is used up even when the write below fails.
  ++counter;
  frame += "\nevent: ";
  frame += name;
  frame += "\ndata: ";
  json::Writer w(frame, json::Style::Compact);
  w.value(value);
  frame += "\n\n";
  return socket.write_all(frame).has_value();
}

bool sse_send_ping(platform::TcpStream& socket) { return socket.write_all(": ping\n\n").has_value(); }

}  // namespace plimo::app::api

// The event stream.
#include "plimo/app/api/routes/events_route.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plimo/app/api/events.hpp"
#include "plimo/app/api/routes/params.hpp"
#include "plimo/app/api/routes/state.hpp"
#include "plimo/app/api/server.hpp"
#include "plimo/app/runtime/views/app_views.hpp"
#include "plimo/base/json_write.hpp"
#include "route_common.hpp"

namespace plimo::app::api {

namespace {

// Gives the stream's place back however the handler ends.
class StreamSlot {
 public:
  // Takes over a place that the caller has already counted and adds nothing itself.
  explicit StreamSlot(std::atomic<std::uint64_t>& count) : count_(count) {}
  ~StreamSlot() { count_.fetch_sub(1); }
  // A copy would give the same place back twice and let more streams in than the limit.
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;

 private:
  std::atomic<std::uint64_t>& count_;
};

// An event frame whose data is JSON text already written; the counter advances as with
// sse_send_event.
bool send_text_event(std::uint64_t& counter, platform::TcpStream& socket, std::string_view name,
                     std::string_view json_text) {
  // In an event stream a blank line ends the event and a line break ends the data field, so the
  // JSON text must be on one line.
  std::string frame = "id: ";
  // The id is the value before the step: a counter of 1 writes "id: 1" and leaves 2 for the next
  // event, also when the write then fails.
  frame += std::to_string(counter);
  ++counter;
  frame += "\nevent: ";
  frame += name;
  frame += "\ndata: ";
  frame += json_text;
  frame += "\n\n";
  return socket.write_all(frame).has_value();
}

// Gives the sources a text form that can be compared with the last one sent.
std::string compact(const json::Value& v) {
  std::string out;
  json::Writer w(out, json::Style::Compact);
  w.value(v);
  return out;
}

}  // namespace

namespace {

struct StreamQuery {
  std::vector<std::string> topics;
  std::uint64_t interval_ms = kDefaultStateIntervalMs;
  std::optional<std::string> fields;
  bool skeleton = false;
};

// Reads and checks the whole query before the stream starts, while a mistake can still be answered
// as an ordinary error.
base::Result<StreamQuery, ApiError> read_stream_query(const QueryMap& query) {
  StreamQuery q;
  PLIMO_TRY_ASSIGN(topics, read_event_topics(query));
  q.topics = std::move(topics);
  PLIMO_TRY_ASSIGN(interval, query_u64(query, "interval_ms"));
  // An interval outside the range is pulled to the nearest bound, not refused.
  if (interval) q.interval_ms = std::clamp(*interval, kMinStateIntervalMs, kMaxStateIntervalMs);
  // An empty selection counts as none, so the full state is sent.
  if (auto it = query.find("fields"); it != query.end() && !it->second.empty()) {
    PLIMO_TRY(check_fields(it->second));
    q.fields = it->second;
  }
  PLIMO_TRY_ASSIGN(skeleton, query_bool(query, "skeleton"));
  q.skeleton = skeleton.value_or(false);
  return q;
}

}  // namespace

base::Status<ApiError> stream_events(ApiServer& server, const ApiRequest& request, platform::TcpStream& socket,
                                     std::string_view request_id, const std::atomic<bool>& stop) {
  auto read = read_stream_query(request.query);
  if (!read) return base::unexpected(route_detail::without_token(server, std::move(read).error()));
  const std::vector<std::string>& topics = read->topics;
  const std::uint64_t interval_ms = read->interval_ms;
  const std::optional<std::string>& fields = read->fields;
  const bool skeleton = read->skeleton;

  // Adding first and testing the old value keeps two connections from both taking the last place.
  // With a limit of 2, old values 0 and 1 pass and 2 is refused, which then takes back its own
  // addition.
  if (server.open_streams.fetch_add(1) >= kMaxEventStreams) {
    server.open_streams.fetch_sub(1);
    return base::unexpected(ApiError(ApiErrorCode::TooManyStreams,
                                     "이벤트 스트림은 " + std::to_string(kMaxEventStreams) + "개까지 열 수 있어요."));
  }
  // Created only after the limit check, since the refusal above has already undone its count. From
  // here each return frees the place.
  StreamSlot slot(server.open_streams);
  (void)socket.set_send_timeout(kStreamSendTimeout);
  // From this point a failed write means the client can't be reached, so the handler ends with Ok
  // instead of an error nobody would receive.
  if (!sse_start(socket, request_id, topics)) return base::Ok{};

  const bool want_state = topic_listed(topics, "state");
  const bool want_log = topic_listed(topics, "log");
  const bool want_sources = topic_listed(topics, "sources");
  const std::shared_ptr<LogRing>& ring = server.host().logs();
  base::Clock& clock = server.clock();
  const auto interval = std::chrono::milliseconds(interval_ms);

  std::uint64_t cursor = log_ring_next_seq(*ring);
  std::uint64_t event_id = 1;
  base::MonoTime last_write = clock.now();
  // Empty at first, so the first state goes out without waiting for an interval.
  std::optional<base::MonoTime> last_state;
  // Starts true so that a stream opened with no scene is told so once. Later passes without a
  // scene stay silent until a state has been sent again, and then the next close is reported,
  // once.
  bool state_reported = true;
  std::string last_sources;

  while (!stop.load()) {
    const base::MonoTime now = clock.now();
    if (want_state && (!last_state || now - *last_state >= interval)) {
      // Without a selection the state goes out as written straight from the snapshot.
      bool built = false;
      bool sent = false;
      if (fields) {
        if (auto state = state_view(server, skeleton)) {
          built = true;
          sent = sse_send_event(event_id, socket, "state", select_fields(std::move(*state), std::string_view(*fields)));
        }
      } else if (auto text = state_view_text(server, skeleton)) {
        built = true;
        sent = send_text_event(event_id, socket, "state", *text);
      }
      if (built) {
        if (!sent) return base::Ok{};
        state_reported = true;
        last_write = now;
      } else {
        if (state_reported) {
          json::Object closed;
          closed.insert_or_assign("scene_open", false);
          if (!sse_send_event(event_id, socket, "state", json::Value(std::move(closed)))) return base::Ok{};
          last_write = now;
        }
        state_reported = false;
      }
      // Set even when no state could be built, so the check for a scene is held to the interval as
      // well.
      last_state = now;
    }
    if (want_log) {
      const std::vector<LogEntry> entries = log_ring_since(*ring, cursor);
      for (const LogEntry& e : entries) {
        // Follows each entry, so the next pass asks only for what came after it.
        cursor = e.seq;
        if (!sse_send_event(event_id, socket, "log", views::log_line_to_value(views::log_line_from_entry(e)))) {
          return base::Ok{};
        }
      }
      if (!entries.empty()) last_write = now;
    }
    if (want_sources) {
      json::Value sources = sources_event_value(server.host());
      std::string text = compact(sources);
      // Sources are sent only when their text changes. The first pass differs from the empty start
      // value, so a new client gets them at once.
      if (text != last_sources) {
        if (!sse_send_event(event_id, socket, "sources", sources)) return base::Ok{};
        last_sources = std::move(text);
        last_write = now;
      }
    }
    // Events sent in this pass have already moved last_write, so a ping goes out only on a stream
    // that has been quiet for the whole period.
    if (now - last_write >= kStreamKeepAlive) {
      if (!sse_send_ping(socket)) return base::Ok{};
      last_write = now;
    }
    // Sets the pace for every topic, and a stop request is seen only after this sleep. A state may
    // go out later than its interval by about one cycle.
    std::this_thread::sleep_for(kStreamCycle);
  }
  return base::Ok{};
}

}  // namespace plimo::app::api

#pragma once
// The reading of the local API's event stream that `events` and `logs --follow` share.
#include <functional>
#include <string>
#include <string_view>

#include "plimo/app/cli/cli_client.hpp"

namespace plimo::app::cli_stream {

// One event as the stream gave it: its name and its data (JSON, or the data text as a JSON text
// when it is not JSON).
using EventSink = std::function<void(std::string_view name, const json::Value& data)>;

// GET /v1/events with `query`; every event but "error" goes to `sink`. A refused stream and an
// "error" event go through cli_print_error (as text, JSON mode or not: nothing of them is on
// standard output). The end of the stream, or a failed or timed-out read of it, is status 0
// after "앱이 이벤트 스트림을 닫았어요.".
CliResult follow(const ApiClientConfig& config, const api::QueryPairs& query, const EventSink& sink);

// Reads lines of a stream through an 8 KiB buffer. A line ends at "\n", a "\r" before it is
// dropped; a last line without "\n" is still a line.
class LineReader {
 public:
  enum class Outcome { Line, End, Failed };

  explicit LineReader(platform::TcpStream& stream) : stream_(stream) {}

  // Failed: `error` holds the system's text (or that the line was not UTF-8 or too long).
  Outcome next(std::string& line, std::string& error);
  // The rest of the stream, buffered bytes first; a failed read ends it with what has come.
  std::string rest();

 private:
  bool fill(std::string& error);  // false at the end (error empty) or on a failure

  platform::TcpStream& stream_;
  char buf_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// The status line's second word is 200 (an optional "+", digits only).
bool status_line_ok(std::string_view line);

}  // namespace plimo::app::cli_stream

// The client side of the local API's event stream: `logs --follow` (cli_events) and the reader
// that `events` shares.
#include <charconv>
#include <cstring>
#include <iostream>

#include "cli_event_stream.hpp"
#include "plimo/app/cli/cli_client.hpp"
#include "plimo/app/cli/cli_format.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/base/utf8.hpp"

namespace plimo::app {

namespace cli_stream {

namespace {

// A line or an event's data past this is taken as a broken stream, so a peer that never ends a
// line cannot make the client hold unbounded memory.
constexpr std::size_t kMaxLine = std::size_t{16} << 20;

// The six ASCII blanks that part the words of a status line; status_line_ok splits on them.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Overwrites buf_ from its start, so it may be called only once pos_ has reached len_; bytes not
// yet taken would be lost. After a failed read pos_ and len_ stay as they were.
bool LineReader::fill(std::string& error) {
  auto n = stream_.read(std::span<char>(buf_, sizeof buf_));
  if (!n) {
    error = n.error().message;
    return false;
  }
  pos_ = 0;
  len_ = *n;
  return len_ > 0;
}

// Gathers one line over as many fills as it needs. Both strings are cleared first, because fill
// tells the end of the stream from a failure by whether `error` is still empty.
LineReader::Outcome LineReader::next(std::string& line, std::string& error) {
  line.clear();
  error.clear();
  bool any = false;
  for (;;) {
    if (pos_ == len_) {
      if (!fill(error)) {
        if (!error.empty()) return Outcome::Failed;
        if (!any) return Outcome::End;
        break;
      }
    }
    // Set once bytes are in hand, so an empty line ("\n" alone) is a Line, while a stream that
    // ends with no further byte is End.
    any = true;
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    const std::size_t take =
        nl == nullptr ? len_ - pos_ : static_cast<std::size_t>(static_cast<const char*>(nl) - start);
    // Tested before the append, so `line` stays within kMaxLine however much the buffer still has.
    if (line.size() + take > kMaxLine) {
      error = "line too long";
      return Outcome::Failed;
    }
    line.append(start, take);
    pos_ += take;
    if (nl != nullptr) {
      ++pos_;
      break;
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Tested on the whole line, not on each fill, since a character's bytes can be split between two
  // reads.
  if (!base::utf8_valid(line)) {
    error = "stream did not contain valid UTF-8";
    return Outcome::Failed;
  }
  return Outcome::Line;
}

std::string LineReader::rest() {
  std::string out(buf_ + pos_, len_ - pos_);
  pos_ = len_;
  std::string error;
  // The limit is tested before each fill, so the result can pass kMaxLine by at most one buffer,
  // 8192 bytes.
  while (out.size() <= kMaxLine && fill(error)) {
    out.append(buf_, len_);
    pos_ = len_;
  }
  return out;
}

// "HTTP/1.1 200 OK" gives the words "HTTP/1.1" and "200"; the first is skipped and the rest is not
// looked at.
bool status_line_ok(std::string_view line) {
  std::size_t i = 0;
  auto word = [&]() -> std::string_view {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    return line.substr(start, i - start);
  };
  (void)word();
  std::string_view code = word();
  if (!code.empty() && code.front() == '+') code.remove_prefix(1);
  if (code.empty()) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  // from_chars reports a number too large for 64 bits as an error, which makes a very long digit
  // run false rather than wrapped.
  std::uint64_t value = 0;
  auto r = std::from_chars(code.data(), code.data() + code.size(), value);
  return r.ec == std::errc() && value == 200;
}

// Connects, sends the request, reads the status line and headers, then hands over events until the
// stream ends. A failure before the body starts prints its text and gives CliFailure{2}.
CliResult follow(const ApiClientConfig& config, const api::QueryPairs& query, const EventSink& sink) {
  const api::ApiTarget target = config.target();
  auto stream = api::api_client_connect(target, 60);
  if (!stream) {
    eprint_line(stream.error().message);
    return base::unexpected(CliFailure{2});
  }
  const std::string request_target = api::build_request_target("/v1/events", query);
  if (auto w = api::api_client_write_request(target, *stream, "GET", request_target, std::nullopt, "text/event-stream");
      !w) {
    eprint_line(w.error().message);
    return base::unexpected(CliFailure{2});
  }

  // Nothing of a refused stream or an error event is on standard output, so it is told as text
  // in JSON mode too.
  ApiClientConfig as_text = config;
  as_text.json = false;
  auto print_error = [&](const json::Value& v) -> CliResult {
    auto r = cli_print_error(as_text, v);
    if (!r) return base::unexpected(r.error());
    return base::Ok{};
  };

  LineReader reader(*stream);
  std::string line;
  std::string error;
  LineReader::Outcome o = reader.next(line, error);
  if (o == LineReader::Outcome::Failed) {
    eprint_line(error);
    return base::unexpected(CliFailure{2});
  }
  // Decided before the headers are read, because `line` is reused for each of them.
  const bool ok = o == LineReader::Outcome::Line && status_line_ok(line);
  while (o == LineReader::Outcome::Line) {
    o = reader.next(line, error);
    if (o == LineReader::Outcome::Failed) {
      eprint_line(error);
      return base::unexpected(CliFailure{2});
    }
    if (o == LineReader::Outcome::Line && base::unicode::trim(line).empty()) break;
  }

  if (!ok) {
    // Reads on through the same LineReader, whose buffer may already hold the start of the body. A
    // body that is not JSON is printed as a null value.
    const std::string body = reader.rest();
    auto parsed = json::parse(body);
    return print_error(parsed ? *parsed : json::Value());
  }

  std::string name = "message";
  std::string data;
  for (;;) {
    o = reader.next(line, error);
    // End and Failed are treated alike here; both lead to the closing message and status 0.
    if (o != LineReader::Outcome::Line) break;
    const std::string_view l = line;
    if (l.substr(0, 6) == "event:") {
      name = std::string(base::unicode::trim(l.substr(6)));
    } else if (l.substr(0, 5) == "data:") {
      std::string_view rest = l.substr(5);
      if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      // Several data lines of one event are joined with "\n": "data: a" then "data: b" gives
      // "a\nb".
      if (!data.empty()) data += '\n';
      if (data.size() + rest.size() > kMaxLine) break;
      data += rest;
    } else if (l.empty()) {
      // A blank line completes an event. One without data is dropped, and so is one the stream
      // ends in the middle of.
      if (!data.empty()) {
        auto parsed = json::parse(data);
        // `data` is moved from only when it did not parse; the clear below makes it usable again
        // either way.
        json::Value value = parsed ? std::move(*parsed) : json::Value(std::move(data));
        if (name == "error") return print_error(value);
        sink(name, value);
      }
      name = "message";
      data.clear();
    }
  }
  eprint_line("앱이 이벤트 스트림을 닫았어요.");
  return base::Ok{};
}

}  // namespace cli_stream

namespace {

// A higher rank is more severe. A filter of rank 0 turns filtering off in cli_events, so "trace"
// or an unknown word shows each entry.
int level_rank(std::string_view level) {
  if (level == "debug") return 1;
  if (level == "info") return 2;
  if (level == "warn") return 3;
  if (level == "error") return 4;
  return 0;  // trace, and anything else
}

}  // namespace

CliResult cli_events(const ApiClientConfig& config, std::string_view level_filter, bool json_mode) {
  std::string filter;
  // Lower-cased because level_rank compares exactly: "WARN" becomes "warn", rank 3, and then only
  // warn and error entries pass.
  for (char c : level_filter) filter.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  const int min_rank = level_rank(filter);
  const api::QueryPairs query = present_query_pairs({{"topics", std::string("log")}});
  return cli_stream::follow(config, query, [&](std::string_view name, const json::Value& data) {
    if (name != "log") return;
    if (min_rank > 0) {
      // An entry without a text level keeps this empty one, ranks 0 and is hidden whenever a
      // filter is in force.
      std::string_view level;
      if (const json::Object* o = data.if_object()) {
        if (const json::Value* l = o->find("level"); l != nullptr && l->if_string() != nullptr) level = *l->if_string();
      }
      if (level_rank(level) < min_rank) return;
    }
    // Flushed after each entry, so a reader at the end of a pipe gets it at once and not when a
    // buffer fills.
    std::cout << (json_mode ? compact_json_text(data) : print_log_line(data)) << '\n' << std::flush;
  });
}

}  // namespace plimo::app

// The log routes.
#include "plimo/app/api/routes/logs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "plimo/app/api/routes/params.hpp"
#include "plimo/app/runtime/views/app_views.hpp"
#include "plimo/base/ascii.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/platform/files.hpp"

namespace plimo::app::api {

namespace {

// The position is the level number, from trace at 0 to error at 4. get_logs compares it with
// LogEntry::level, so the order must match that numbering.
constexpr std::array<std::string_view, 5> kLevelWords = {"trace", "debug", "info", "warn", "error"};

// A missing count becomes the default, 0 becomes 1, and anything above kLogLinesMax is cut down to
// it.
std::uint64_t clamp_count(std::optional<std::uint64_t> value) {
  return std::clamp<std::uint64_t>(value.value_or(kLogLinesDefault), 1, kLogLinesMax);
}

std::string path_text(const std::filesystem::path& p) { return base::utf8_lossy(p.string()); }

// The bytes of the file from `offset` to its end as it stood at `size`, read in one pass.
std::error_code read_from(int fd, std::uint64_t offset, std::uint64_t size, std::string& out) {
  // Needs offset to be no greater than size, or the unsigned subtraction wraps to a huge length.
  out.resize(static_cast<std::size_t>(size - offset));
  std::size_t done = 0;
  while (done < out.size()) {
    // pread may deliver fewer bytes than asked, so each pass asks for what remains at offset +
    // done. It leaves the descriptor's own position alone.
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::generic_category());
    }
    if (n == 0) break;  // cut short since it was measured
    done += static_cast<std::size_t>(n);
  }
  // Drops the unread end of the buffer when the file shrank, so no filler bytes reach the caller.
  out.resize(done);
  return {};
}

}  // namespace

base::Result<json::Value, ApiError> get_logs(ApiServer& server, const ApiRequest& request) {
  auto since = query_u64(request.query, "since");
  if (!since) return base::unexpected(std::move(since).error());
  auto limit = query_u64(request.query, "limit");
  if (!limit) return base::unexpected(std::move(limit).error());
  // Zero lets every level through when the query names none. An empty "level=" is not treated as
  // absent: it matches no word and is refused.
  std::uint8_t threshold = 0;
  if (auto it = request.query.find("level"); it != request.query.end()) {
    std::string word = it->second;
    for (char& c : word) c = base::ascii_lower(c);
    const auto found = std::find(kLevelWords.begin(), kLevelWords.end(), word);
    if (found == kLevelWords.end()) {
      return base::unexpected(
          ApiError(ApiErrorCode::ValidationError, "level은 error, warn, info, debug, trace 중 하나여야 해요."));
    }
    threshold = static_cast<std::uint8_t>(found - kLevelWords.begin());
  }
  const std::uint64_t count = clamp_count(*limit);

  // Filled in by since() and returned untouched by the level filter and the limit below, so a
  // caller polling with it does not depend on which lines were left out.
  std::uint64_t last_seq = 0;
  const std::vector<LogEntry> entries = server.host().logs()->since(since->value_or(0), last_seq);
  std::vector<views::LogLine> lines;
  for (const LogEntry& e : entries) {
    if (e.level >= threshold) lines.push_back(views::log_line_from_entry(e));
  }
  // The limit is applied after the level filter and keeps the end of the list: with 500 matching
  // lines and a count of 200, the first 300 go.
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));

  json::Object o;
  o.reserve(2);
  o.insert_or_assign("lines", views::log_lines_to_value(lines));
  o.insert_or_assign("last_seq", last_seq);
  return json::Value(std::move(o));
}

base::Result<json::Value, ApiError> clear_logs(ApiServer& server, const ApiRequest& request) {
  // Every line goes: an argument such as a level would be taken to clear only some.
  if (!request.query.empty()) {
    return base::unexpected(
        ApiError(ApiErrorCode::ValidationError,
                 "'" + request.query.begin()->first + "' 항목은 없어요. 로그 지우기는 인자를 받지 않아요."));
  }
  log_ring_clear(*server.host().logs());
  json::Object o;
  o.insert_or_assign("cleared", true);
  return json::Value(std::move(o));
}

// Returns at most count lines from the end of the file, in file order. The filter must already be
// lower case, because only the line is lowered before the search; an empty filter matches every
// line.
base::Result<std::vector<std::string>, ApiError> log_file_tail(const std::filesystem::path& path,
                                                               std::string_view filter, std::uint64_t count) {
  // A missing file gets its own error code, so a caller can tell "no log yet" from a read that
  // failed.
  auto fail = [&](const std::error_code& ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      return ApiError(ApiErrorCode::LogNotFound, "로그 파일이 없어요: " + path_text(path));
    }
    return ApiError(ApiErrorCode::Internal, "로그 파일을 읽지 못했어요: " + ec.message());
  };
  // A log file of any size may be tailed; only the window at its end is read.
  auto opened = platform::open_regular_file(path, std::numeric_limits<std::uint64_t>::max());
  if (!opened) return base::unexpected(fail(opened.error()));
  const std::uint64_t size = opened->size;
  // Smaller files are read from the start; a file 10 bytes longer than the window is read from
  // byte 10.
  const std::uint64_t offset = size > kLogTailWindowBytes ? size - kLogTailWindowBytes : 0;
  std::string bytes;
  if (std::error_code ec = read_from(opened->fd.get(), offset, size, bytes)) return base::unexpected(fail(ec));
  // Assigning an empty handle gives up the descriptor before the text is decoded and split.
  opened->fd = platform::UniqueFd();

  std::string text = base::utf8_lossy(bytes);
  // The raw bytes are no longer needed once decoded, so a full window is not kept twice during the
  // split.
  bytes = std::string();
  std::string_view rest(text);
  if (offset > 0) {
    // The read began inside a line: that part of it goes.
    const std::size_t nl = rest.find('\n');
    // Everything up to the first newline goes, even if the window happened to begin exactly at a
    // line start. A window without any newline yields no lines.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  // These are views into text, which must stay alive and unchanged until the kept lines are copied
  // out below.
  std::vector<std::string_view> lines;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // A carriage return is removed only as part of a line ending; an unterminated last line keeps
    // its own.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!filter.empty() && base::unicode::to_lower(line).find(filter) == std::string::npos) continue;
    lines.push_back(line);
  }
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(count, lines.size()));
  std::vector<std::string> out;
  out.reserve(keep);
  for (std::size_t i = lines.size() - keep; i < lines.size(); ++i) out.emplace_back(lines[i]);
  return out;
}

base::Result<json::Value, ApiError> tail_log_file(ApiServer& server, const ApiRequest& request) {
  auto tail = query_u64(request.query, "tail");
  if (!tail) return base::unexpected(std::move(tail).error());
  auto previous = query_bool(request.query, "previous");
  if (!previous) return base::unexpected(std::move(previous).error());
  std::string filter;
  if (auto it = request.query.find("grep"); it != request.query.end() && !it->second.empty()) {
    // Lowered here because log_file_tail expects it; together with the lowered line this makes the
    // search ignore case.
    filter = base::unicode::to_lower(it->second);
  }
  // The file name is one of two fixed choices, so the query picks between them but never supplies
  // any part of the path.
  const std::filesystem::path path =
      server.host().paths().logs / (previous->value_or(false) ? "plimo.log.1" : "plimo.log");
  auto lines = log_file_tail(path, filter, clamp_count(*tail));
  if (!lines) return base::unexpected(std::move(lines).error());
  json::Array a;
  a.reserve(lines->size());
  for (std::string& l : *lines) a.emplace_back(std::move(l));
  json::Object o;
  o.reserve(2);
  o.insert_or_assign("file", path_text(path));
  o.insert_or_assign("lines", std::move(a));
  return json::Value(std::move(o));
}

}  // namespace plimo::app::api

/*
 * Holds the HTTP/1 plumbing of the API: error codes and JSON envelopes, request head parsing,
 * header, query and path rules, and response writing. A request goes from raw bytes through
 * parse_request_head, whose views point into the caller's buffer, to header_list, which makes
 * owned and normalised copies that the header lookups use. Failures become an ApiError, and
 * api_send_error turns that into an envelope and writes it with the error's own status. The
 * functions share no mutable state; the only table, kCodes, is constant and indexed by
 * ApiErrorCode.
 */
#include "plimo/app/api/http.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/base/ascii.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/base/utf8.hpp"

namespace plimo::app::api {

// ---------------------------------------------------------------------------------------------
// Errors and envelopes

namespace {

struct CodeRow {
  std::string_view name;
  // 0 marks a code that has no HTTP status.
  std::uint16_t status;
};

// In the order of ApiErrorCode.
constexpr std::array<CodeRow, 38> kCodes{{
    {"BAD_REQUEST", 400},
    {"BAD_HOST", 400},
    {"INVALID_JSON", 400},
    {"VALIDATION_ERROR", 400},
    {"FIELD_UNKNOWN", 400},
    {"INVALID_PATH", 400},
    {"SCENE_INVALID", 400},
    {"PLAYBACK_FAILED", 400},
    {"UNAUTHORIZED", 401},
    {"BROWSER_ORIGIN_FORBIDDEN", 403},
    {"NOT_FOUND", 404},
    {"SCENE_NOT_FOUND", 404},
    {"ACTOR_NOT_FOUND", 404},
    {"TAKE_NOT_FOUND", 404},
    {"FILE_NOT_FOUND", 404},
    {"SOURCE_NOT_FOUND", 404},
    {"LOG_NOT_FOUND", 404},
    {"METHOD_NOT_ALLOWED", 405},
    {"TIMEOUT", 408},
    {"NO_SCENE_OPEN", 409},
    {"REVISION_CONFLICT", 409},
    {"SCENE_IN_USE", 409},
    {"PORT_CONFLICT", 409},
    {"PORT_IN_USE", 409},
    {"NOT_READY", 409},
    {"NOT_RUNNING", 409},
    {"BUSY", 409},
    {"ALREADY_EXISTS", 409},
    {"ALREADY_RUNNING", 409},
    {"NO_ACTORS", 409},
    {"LENGTH_REQUIRED", 411},
    {"PAYLOAD_TOO_LARGE", 413},
    {"UNSUPPORTED_MEDIA_TYPE", 415},
    {"TOO_MANY_STREAMS", 429},
    {"HEADERS_TOO_LARGE", 431},
    {"INTERNAL", 500},
    {"EXPORT_FAILED", 500},
    {"API_UNAVAILABLE", 0},
}};
// Catches a row added or dropped without its enumerator. It can't see two swapped rows, so keep
// the order by hand.
static_assert(kCodes.size() == static_cast<std::size_t>(ApiErrorCode::ApiUnavailable) + 1);

// Indexes without a bounds check, so code must be a real enumerator and not a number cast to the
// type.
const CodeRow& row(ApiErrorCode code) { return kCodes[static_cast<std::size_t>(code)]; }

}  // namespace

std::string_view api_error_code_name(ApiErrorCode code) { return row(code).name; }
std::uint16_t api_error_code_status(ApiErrorCode code) { return row(code).status; }

ApiError::ApiError(ApiErrorCode c, std::string msg)
    : code(row(c).name), status(row(c).status), message(std::move(msg)) {}

ApiError::ApiError(ApiErrorCode c, std::string msg, json::Value det)
    : code(row(c).name), status(row(c).status), message(std::move(msg)), details(std::move(det)) {}

ApiError ApiError::server_busy() {
  ApiError e(ApiErrorCode::Busy, "동시 요청이 너무 많아요. 잠시 뒤 다시 해 주세요.");
  // Overrides the 409 that the table gives for BUSY. Clients see the same code name, and only the
  // status tells an overloaded server from an ordinary conflict.
  e.status = 503;
  return e;
}

ApiError api_error_set_details(ApiError error, json::Value details) {
  error.details = std::move(details);
  return error;
}

ApiError api_error_export_failed() { return ApiError(ApiErrorCode::ExportFailed, "내보내지 못했어요."); }
ApiError api_error_timeout() { return ApiError(ApiErrorCode::Timeout, "본문을 다 받기 전에 시간이 지났어요."); }
ApiError api_error_busy(std::string_view error_text) { return ApiError(ApiErrorCode::Busy, std::string(error_text)); }
ApiError api_error_internal(std::string_view save_error_text) {
  return ApiError(ApiErrorCode::Internal, std::string(save_error_text));
}

namespace {

// The found value of "invalid type"/"invalid value" as a user writes it.
std::string found_text(std::string_view found) {
  // The texts matched from here on are the JSON reader's own wording. If that wording changes,
  // these branches stop matching and the user gets the English text instead.
  if (found == "sequence") return "배열";
  if (found == "map") return "객체";
  for (std::string_view head : {"boolean `", "integer `", "floating point `"}) {
    if (found.starts_with(head) && found.ends_with('`'))
      return std::string(found.substr(head.size(), found.size() - head.size() - 1));
  }
  // Drops only the word and keeps the quotes, so string "abc" becomes "abc" with its quotes.
  if (found.starts_with("string ")) return std::string(found.substr(7));
  return std::string(found);
}

// Builds the range from the type's limits, so for std::uint8_t it reads 0 to 255. std::to_string
// prints the 8-bit types as numbers because they are promoted to int.
template <class I>
std::string int_range() {
  return std::to_string(std::numeric_limits<I>::min()) + "에서 " + std::to_string(std::numeric_limits<I>::max()) +
         " 사이의 정수여야 해요";
}

// What a reader's expected text asks for, ending in "…여야 해요"; none for a form not known here.
std::optional<std::string> expected_text(std::string_view expected) {
  if (expected == "a boolean") return "true나 false여야 해요";
  if (expected == "a string") return "문자열이어야 해요";
  if (expected == "u8") return int_range<std::uint8_t>();
  if (expected == "u16") return int_range<std::uint16_t>();
  if (expected == "u32") return int_range<std::uint32_t>();
  if (expected == "u64" || expected == "usize") return int_range<std::uint64_t>();
  if (expected == "i8") return int_range<std::int8_t>();
  if (expected == "i16") return int_range<std::int16_t>();
  if (expected == "i32") return int_range<std::int32_t>();
  if (expected == "i64") return int_range<std::int64_t>();
  if (expected == "f32" || expected == "f64") return "수여야 해요";
  if (expected == "a sequence") return "배열이어야 해요";
  if (expected == "unit") return "null이어야 해요";
  if (expected == "string or map") return "정해진 이름(문자열)이어야 해요";
  if (expected == "a map" || expected.starts_with("struct ") || expected.starts_with("internally tagged enum ")) {
    return "JSON 객체여야 해요";
  }
  for (std::string_view head : {"an array of length ", "a tuple of size "}) {
    if (expected.starts_with(head)) return "길이 " + std::string(expected.substr(head.size())) + "인 배열이어야 해요";
  }
  return std::nullopt;
}

// The names of "expected `a`, `b` or `c`" as "a, b, c".
std::string name_list_text(std::string_view list) {
  std::string out;
  for (std::size_t at = list.find('`'); at != std::string_view::npos; at = list.find('`', at)) {
    const std::size_t end = list.find('`', at + 1);
    if (end == std::string_view::npos) break;
    if (!out.empty()) out += ", ";
    out += list.substr(at + 1, end - at - 1);
    // Steps past the closing backquote, so the next search finds an opening one. Without it the
    // text between two names would be taken for a name.
    at = end + 1;
  }
  return out;
}

// The first name in backquotes after `head`.
std::string_view quoted_name(std::string_view message, std::string_view head) {
  // The caller must have checked that message starts with head. Without a closing backquote, the
  // whole rest is returned.
  std::string_view rest = message.substr(head.size());
  const std::size_t end = rest.find('`');
  return rest.substr(0, end);
}

// Joins the position of the failure and the key with a dot: at "a.b" with key "c" gives "a.b.c".
// An empty side drops out together with the dot.
std::string place(const json::ReadError& error, std::string_view key) {
  if (error.at.empty()) return std::string(key);
  if (key.empty()) return error.at;
  return error.at + "." + std::string(key);
}

// Empty for a failure at the top level, so the sentence then starts directly with what is
// required.
std::string subject(const json::ReadError& error) { return error.at.empty() ? std::string() : error.at + "는 "; }

// The reader's English failure in Korean; none for a failure without one of its forms.
std::optional<std::string> read_failure_text(const json::ReadError& error) {
  const std::string_view m = error.message;
  if (m.starts_with("unknown field `"))
    return "'" + place(error, quoted_name(m, "unknown field `")) + "' 항목은 없어요.";
  if (m.starts_with("missing field `")) {
    return "'" + place(error, quoted_name(m, "missing field `")) + "' 항목이 있어야 해요.";
  }
  if (m.starts_with("duplicate field `")) {
    return "'" + place(error, quoted_name(m, "duplicate field `")) + "' 항목이 두 번 있어요.";
  }
  if (m.starts_with("unknown variant `")) {
    const std::string_view name = quoted_name(m, "unknown variant `");
    const std::size_t list = m.find("`, expected ");
    if (list == std::string_view::npos) return std::nullopt;
    // 12 is the length of the text searched for above, so the list starts at the first quoted
    // name.
    return subject(error) + name_list_text(m.substr(list + 12)) + " 중 하나여야 해요 (받은 값: \"" + std::string(name) +
           "\").";
  }
  const bool type = m.starts_with("invalid type: ");
  if (type || m.starts_with("invalid value: ")) {
    // 14 and 15 are the lengths of the two prefixes tested above.
    const std::string_view body = m.substr(type ? 14 : 15);
    // Searches from the end because the received value may itself contain this text. The expected
    // part follows the last match, 11 characters on.
    const std::size_t cut = body.rfind(", expected ");
    if (cut == std::string_view::npos) return std::nullopt;
    auto wanted = expected_text(body.substr(cut + 11));
    // An unknown form gives up on the whole sentence, and api_read_problem then falls back to the
    // reader's own text.
    if (!wanted) return std::nullopt;
    return subject(error) + *wanted + " (받은 값: " + found_text(body.substr(0, cut)) + ").";
  }
  if (m.starts_with("invalid length ")) {
    // For "invalid length 3, expected a tuple of size 2" the body starts at the 3, cut is 1, and
    // the message asks for an array of length 2 and reports 3 items.
    const std::string_view body = m.substr(15);
    const std::size_t cut = body.find(", expected ");
    if (cut == std::string_view::npos) return std::nullopt;
    const std::string_view expected = body.substr(cut + 11);
    if (expected == "fewer elements in array") {
      return subject(error) + "항목이 너무 많아요 (" + std::string(body.substr(0, cut)) + "개).";
    }
    auto wanted = expected_text(expected);
    if (!wanted) return std::nullopt;
    return subject(error) + *wanted + " (받은 항목 " + std::string(body.substr(0, cut)) + "개).";
  }
  return std::nullopt;
}

}  // namespace

std::string api_read_problem(const json::ReadError& error) {
  // Number problems carry their own record and skip the text matching. All other failures are
  // translated if possible and otherwise shown as the reader words them.
  if (!error.number) {
    if (auto text = read_failure_text(error)) return std::move(*text);
    return error.text();
  }
  const std::string subject = error.number->key ? *error.number->key + "는 " : std::string();
  switch (error.number->kind) {
    case json::NumberProblem::Kind::BeyondF32:
      return subject + "-3.4e38에서 3.4e38 사이여야 해요.";
    case json::NumberProblem::Kind::NotFinite:
      // Leaves the switch for the shared sentence about finite numbers at the end.
      break;
  }
  return subject + "유한한 수여야 해요.";
}

std::uint64_t api_unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned value,
  // so it becomes 0.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

json::Value api_ok_envelope(json::Value value) {
  json::Object o;
  o.insert_or_assign("ok", true);
  o.insert_or_assign("data", std::move(value));
  o.insert_or_assign("ts", api_unix_millis_now());
  return o;
}

json::Value api_error_envelope(const ApiError& error) {
  json::Object e;
  e.insert_or_assign("code", error.code);
  e.insert_or_assign("message", error.message);
  // Without details the key is left out rather than sent as null.
  if (error.details) e.insert_or_assign("details", *error.details);
  json::Object o;
  o.insert_or_assign("ok", false);
  o.insert_or_assign("error", std::move(e));
  o.insert_or_assign("ts", api_unix_millis_now());
  return o;
}

std::string_view http_reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      // An unlisted status gets an empty phrase; the status line then ends in a blank after the
      // number. Add a case here when a new status comes into use.
      return "";
  }
}

// ---------------------------------------------------------------------------------------------
// Request heads

namespace {

// The characters HTTP allows in a token, used for both methods and header names. Blanks, colons
// and control characters end the scan.
constexpr bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Visible ASCII, and bytes of UTF-8 text sent raw.
constexpr bool is_target_byte(unsigned char c) { return (c >= 0x21 && c <= 0x7E) || c >= 0x80; }
// Tab, blank, visible ASCII and obs-text.
constexpr bool is_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80; }

HeadParse fault(std::string_view what) { return HeadParse{HeadStatus::Error, what}; }
HeadParse incomplete() { return HeadParse{HeadStatus::Incomplete, {}}; }

// Plain char may be signed, and then the tests for bytes from 0x80 up would fail on raw UTF-8.
unsigned char at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

}  // namespace

// Keeps no state between calls: after Incomplete, call again with the longer buffer and parsing
// starts over from its first byte. The head's fields may be partly filled until the result is
// Complete. Method, target and header fields are views, so buf must outlive them and must not be
// reallocated while they are in use.
HeadParse parse_request_head(std::string_view buf, RequestHead& head) {
  const std::size_t n = buf.size();
  std::size_t i = 0;
  head.header_count = 0;
  head.length = 0;

  // Empty lines before the request line.
  for (;;) {
    if (i >= n) return incomplete();
    if (buf[i] == '\n') {
      ++i;
    } else if (buf[i] == '\r') {
      // A CR as the last byte can't be judged yet, since its LF may come with the next read. The
      // same test guards each later look at i + 1.
      if (i + 1 >= n) return incomplete();
      if (buf[i + 1] != '\n') return fault(head_error::kNewLine);
      i += 2;
    } else {
      break;
    }
  }

  // Method, one blank, target, one blank.
  const std::size_t method_start = i;
  while (i < n && is_tchar(at(buf, i))) ++i;
  // Running out of bytes is tested before the delimiter, so a token cut off by the end of the
  // buffer asks for more data instead of failing.
  if (i >= n) return incomplete();
  // The second condition refuses an empty method, as when the line starts with a blank.
  if (buf[i] != ' ' || i == method_start) return fault(head_error::kToken);
  head.method = buf.substr(method_start, i - method_start);
  ++i;
  const std::size_t target_start = i;
  while (i < n && is_target_byte(at(buf, i))) ++i;
  if (i >= n) return incomplete();
  if (buf[i] != ' ' || i == target_start) return fault(head_error::kToken);
  head.target = buf.substr(target_start, i - target_start);
  ++i;

  // HTTP/1.0 or HTTP/1.1.
  constexpr std::string_view kVersionPrefix = "HTTP/1.";
  // Compares byte by byte so that a wrong version fails at once: "HTTP/2" is refused at the 2,
  // without waiting for the rest of the line.
  for (std::size_t k = 0; k < kVersionPrefix.size(); ++k, ++i) {
    if (i >= n) return incomplete();
    if (buf[i] != kVersionPrefix[k]) return fault(head_error::kVersion);
  }
  if (i >= n) return incomplete();
  if (buf[i] != '0' && buf[i] != '1') return fault(head_error::kVersion);
  head.minor_version = buf[i] - '0';
  ++i;

  if (i >= n) return incomplete();
  if (buf[i] == '\r') {
    if (i + 1 >= n) return incomplete();
    if (buf[i + 1] != '\n') return fault(head_error::kNewLine);
    i += 2;
  } else if (buf[i] == '\n') {
    ++i;
  } else {
    return fault(head_error::kNewLine);
  }

  // Header lines up to the empty line.
  for (;;) {
    if (i >= n) return incomplete();
    if (buf[i] == '\r') {
      if (i + 1 >= n) return incomplete();
      if (buf[i + 1] != '\n') return fault(head_error::kNewLine);
      // Counts everything from the start of buf, including skipped empty lines, so the body begins
      // at buf[head.length].
      head.length = i + 2;
      return HeadParse{HeadStatus::Complete, {}};
    }
    if (buf[i] == '\n') {
      head.length = i + 1;
      return HeadParse{HeadStatus::Complete, {}};
    }
    // Comes after the test for the empty line, so a head with exactly kMaxHeaders fields still
    // completes. It also keeps the index of the store below under kMaxHeaders.
    if (head.header_count == kMaxHeaders) return fault(head_error::kTooManyHeaders);

    const std::size_t name_start = i;
    while (i < n && is_tchar(at(buf, i))) ++i;
    if (i >= n) return incomplete();
    // Refuses a blank before the colon, and also a folded line, which starts with a blank and so
    // has an empty name.
    if (buf[i] != ':' || i == name_start) return fault(head_error::kHeaderName);
    const std::string_view name = buf.substr(name_start, i - name_start);
    ++i;
    while (i < n && (buf[i] == ' ' || buf[i] == '\t')) ++i;
    const std::size_t value_start = i;
    std::string_view value;
    for (;;) {
      if (i >= n) return incomplete();
      const unsigned char c = at(buf, i);
      if (c == '\r') {
        if (i + 1 >= n) return incomplete();
        if (buf[i + 1] != '\n') return fault(head_error::kHeaderValue);
        value = buf.substr(value_start, i - value_start);
        i += 2;
        break;
      }
      if (c == '\n') {
        value = buf.substr(value_start, i - value_start);
        ++i;
        break;
      }
      if (!is_value_byte(c)) return fault(head_error::kHeaderValue);
      ++i;
    }
    head.headers[head.header_count++] = HeadField{name, value};
  }
}

// ---------------------------------------------------------------------------------------------
// Header rules

std::string ascii_lowercase_copy(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) c = base::ascii_lower(c);
  return out;
}

std::string ascii_uppercase_copy(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Names become lowercase and values valid UTF-8 without outer white space. The strings are copies,
// so the list may outlive the request buffer. Repeated headers stay as separate entries in their
// order of arrival.
HeaderList header_list(const RequestHead& head) {
  HeaderList out;
  out.reserve(head.header_count);
  for (std::size_t k = 0; k < head.header_count; ++k) {
    const std::string value = base::utf8_lossy(head.headers[k].value);
    out.emplace_back(ascii_lowercase_copy(head.headers[k].name), std::string(base::unicode::trim(value)));
  }
  return out;
}

// The comparison is exact, so name must be given in lowercase. The first of several equal headers
// wins, and the returned view is good only while the list lives unchanged.
std::optional<std::string_view> header_get(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

bool header_present(const HeaderList& headers, std::string_view name) { return header_get(headers, name).has_value(); }

// Accepts digits with at most one leading plus: "+12" gives 12, while "-1", "1 2" and an empty
// text give nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The digits are already checked, so what fails here is a number too large for 64 bits.
  if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// The allowed set has no blanks or line breaks, so an accepted id fits on the X-Request-Id line as
// it is.
bool request_id_acceptable(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Compares the host without its port: "LOCALHOST:8080" is cut at the colon, lowercased and
// accepted. A missing header is refused. The comparison is with whole names, so a longer name that
// merely starts with localhost fails.
bool host_is_local(std::optional<std::string_view> host) {
  if (!host) return false;
  std::string_view v = *host;
  std::string_view part;
  // A bracketed host can contain colons, so it is cut at the closing bracket instead.
  if (!v.empty() && v.front() == '[') {
    v.remove_prefix(1);
    part = v.substr(0, v.find(']'));
  } else {
    part = v.substr(0, v.find(':'));
  }
  const std::string lower = ascii_lowercase_copy(part);
  return lower == "127.0.0.1" || lower == "localhost";
}

// Takes the token from an Authorization style value. "bearer  abc " gives "abc": the scheme
// ignores case and the blanks around the token are dropped. Another scheme, or a scheme without a
// token, gives nothing.
std::optional<std::string> bearer_token(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::string_view v = base::unicode::trim(*value);
  // The first white-space character, by code point.
  std::size_t i = 0;
  std::size_t split = std::string_view::npos;
  std::size_t after = 0;
  while (i < v.size()) {
    const std::size_t start = i;
    // Moves i past the character just read, so start marks where the white space begins and i
    // where it ends.
    const int cp = base::unicode::next_code_point(v, i);
    if (cp >= 0 && base::unicode::is_white_space(cp)) {
      split = start;
      after = i;
      break;
    }
  }
  if (split == std::string_view::npos) return std::nullopt;
  if (!base::ascii_iequals(v.substr(0, split), "Bearer")) return std::nullopt;
  const std::string_view token = base::unicode::trim(v.substr(after));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

// Collects the differences of all bytes instead of stopping at the first, so for equal lengths the
// time does not show how much of the token matched.
bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  // Keeps the compiler from ending the loop at the first difference.
  volatile unsigned char sink = diff;
  return sink == 0;
}

// True for an empty body as well.
bool body_is_blank(std::string_view body) {
  for (char c : body) {
    if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Query strings and paths

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Each escape becomes one byte: "%41" gives 4 * 16 + 1 = 65, the letter A. A cut-off or non-hex
// escape fails the whole text. A plus sign stays as it is here; parse_query handles it.
std::optional<std::string> percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '%') {
      out.push_back(bytes[i]);
      continue;
    }
    // An escape needs three bytes, counting the percent sign, and this keeps both digit reads
    // inside the text.
    if (bytes.size() - i < 3) return std::nullopt;
    const int hi = hex_value(bytes[i + 1]);
    const int lo = hex_value(bytes[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own step skips the percent sign.
    i += 2;
  }
  // Checked on the finished text because one character may be spread over several escapes, as in
  // "%EA%B0%80".
  if (!base::utf8_valid(out)) return std::nullopt;
  return out;
}

base::Result<QueryMap, ApiError> parse_query(std::string_view query) {
  QueryMap out;
  // Plus signs turn into blanks before the escapes are decoded, so an escaped plus survives:
  // "a+b%2Bc" gives "a b+c".
  auto plus_decoded = [](std::string_view s) {
    std::string t(s);
    for (char& c : t) {
      if (c == '+') c = ' ';
    }
    return percent_decode(t);
  };
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view raw_key = piece.substr(0, eq);
    // Splits at the first equals sign only, so "a=b=c" has the value "b=c". A key without one gets
    // an empty value.
    const std::string_view raw_value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    auto key = plus_decoded(raw_key);
    auto value = plus_decoded(raw_value);
    if (!key || !value) {
      return base::unexpected(ApiError(ApiErrorCode::BadRequest, "쿼리 문자열 인코딩이 잘못됐어요."));
    }
    out.emplace(std::move(*key), std::move(*value));
  }
  return out;
}

// Splits at slashes first and decodes afterwards, so "%2F" becomes a slash inside a segment and
// does not split it. Empty segments are skipped: "/a//b/" gives a and b.
std::optional<std::string> PathSegments::next() {
  while (!failed_ && !rest_.empty()) {
    const std::size_t slash = rest_.find('/');
    const std::string_view piece = rest_.substr(0, slash);
    rest_ = slash == std::string_view::npos ? std::string_view{} : rest_.substr(slash + 1);
    if (piece.empty()) continue;
    auto decoded = percent_decode(piece);
    if (!decoded) {
      // The end of the path also returns nothing, so this flag is what tells a bad escape from a
      // finished walk.
      failed_ = true;
      rest_ = {};
      return std::nullopt;
    }
    return decoded;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> path_segments(std::string_view path) {
  PathSegments walk(path);
  std::vector<std::string> out;
  while (auto seg = walk.next()) out.push_back(std::move(*seg));
  // One bad segment discards those already collected, so callers get the whole path or nothing.
  if (walk.failed()) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Responses

base::Status<base::SysError> write_http_response(platform::TcpStream& socket, std::uint16_t status,
                                                 std::string_view content_type,
                                                 std::optional<std::uint64_t> content_length,
                                                 std::string_view request_id, std::span<const ExtraHeader> extra) {
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += http_reason_phrase(status);
  head += "\r\nContent-Type: ";
  head += content_type;
  head += "\r\nCache-Control: no-store\r\nConnection: close\r\nX-Request-Id: ";
  head += request_id;
  head += "\r\n";
  if (content_length) {
    head += "Content-Length: ";
    head += std::to_string(*content_length);
    head += "\r\n";
  }
  for (const ExtraHeader& h : extra) {
    head += h.name;
    head += ": ";
    head += h.value;
    head += "\r\n";
  }
  head += "\r\n";
  return socket.write_all(head);
}

base::Status<base::SysError> write_json_response(platform::TcpStream& socket, std::uint16_t status,
                                                 const json::Value& value, std::string_view request_id,
                                                 std::span<const ExtraHeader> extra) {
  // The body is built before the head because Content-Length needs its size in bytes. If writing
  // the head fails, the body is not sent.
  std::string body;
  body.reserve(128);
  json::Writer w(body, json::Style::Compact);
  w.value(value);
  PLIMO_TRY(write_http_response(socket, status, "application/json; charset=utf-8", body.size(), request_id, extra));
  return socket.write_all(body);
}

std::uint16_t api_send_error(std::string_view request_id, platform::TcpStream& socket, ApiError error,
                             std::span<const ExtraHeader> extra) {
  // Taken from the error rather than looked up by code, so an override such as the 503 of
  // server_busy reaches the client and the caller.
  const std::uint16_t status = error.status;
  // The caller logs by status and closes: a failed write changes nothing.
  (void)write_json_response(socket, status, api_error_envelope(error), request_id, extra);
  return status;
}

}  // namespace plimo::app::api

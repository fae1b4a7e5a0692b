/*
 * Calls the local API over a loopback TCP connection and turns the answer into a JSON value or a
 * typed error. A call builds an escaped request target, connects, writes the head and optional
 * body, reads until the peer closes, and parses the collected bytes. The route table is consulted
 * on this side too, to decide whether a token is needed and how long a call may take. Connecting
 * and writing can also be used on their own by a caller that reads the answer itself. No state is
 * kept between calls; a token file is read anew for each request that needs it.
 */
#include "plimo/app/api/client.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "plimo/app/api/http.hpp"
#include "plimo/app/api/routes.hpp"
#include "plimo/base/hash.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/base/version.hpp"
#include "plimo/platform/files.hpp"

namespace plimo::app::api {

namespace {

constexpr std::chrono::milliseconds kConnectLimit{3000};
constexpr std::chrono::milliseconds kSendLimit{10000};
// More than any token file needs; a larger file is not a token file.
constexpr std::uint64_t kMaxTokenFileBytes = 64 * 1024;
constexpr std::size_t kMaxAnswerHeaders = 32;
// How much of a body that is not JSON goes into the error text.
constexpr std::size_t kBodyQuoteBytes = 300;

constexpr std::string_view kBadHead = "HTTP 응답을 읽지 못했어요.";
// The client's own margin over what a route may take.
constexpr std::uint32_t kClientMarginS = 5;
// Used when the path matches no route of the table.
constexpr std::uint32_t kUsualRouteLimitS = 30;

using Clock = std::chrono::steady_clock;

ApiClientError unreachable(std::string message) {
  return ApiClientError{ApiClientErrorKind::Unreachable, std::move(message)};
}

ApiClientError bad_answer(std::string message) {
  return ApiClientError{ApiClientErrorKind::BadAnswer, std::move(message)};
}

std::string listener_text(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port) + "에서 기다리는 프로그램"; }

// The token goes only to a listener of this user: any user may bind the port while the
// instance is down.
base::Status<ApiClientError> check_listener_owner(const ApiTarget& target, const platform::TcpStream& stream) {
  auto uid = platform::loopback_peer_uid(stream);
  // An owner that cannot be determined is treated like a foreign one: the request ends here,
  // before any byte is written.
  if (!uid) {
    return base::unexpected(unreachable(listener_text(target.port) +
                                        "이 이 사용자의 것인지 확인하지 못해서 토큰을 보내지 않았어요 (" +
                                        uid.error().message + ")."));
  }
  if (*uid != platform::effective_uid()) {
    return base::unexpected(unreachable(listener_text(target.port) +
                                        "은 다른 사용자의 것이라 토큰을 보내지 않았어요. 이 사용자로 켠 앱인지, "
                                        "포트가 맞는지 확인해 주세요."));
  }
  return base::Ok{};
}

// A receive that ran out of time says so rather than "try again".
std::string describe(const base::SysError& e) {
  // A socket timeout surfaces as EAGAIN or EWOULDBLOCK, whose system text would not mention time.
  if (e.code == EAGAIN || e.code == EWOULDBLOCK) return base::sys_error(ETIMEDOUT).message;
  return e.message;
}

// The unreserved characters of URIs, which need no escape in any part of a target.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The slash stays so that segments survive, and the percent sign stays so that a path escaped
// already is not escaped twice. '?' and '#' are missing from the list, so a path cannot start a
// query: "/a%20b?c" becomes "/a%20b%3Fc".
bool path_keeps(unsigned char c) {
  return unreserved(c) || std::string_view("/%!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

// High half first: 0xEA gives "%EA".
void append_escape(std::string& out, unsigned char c) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case, and no byte other than a letter lands
  // between 'a' and 'z' by it.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The end of the line that starts at `at` (the index of its LF), or npos when the bytes end first.
std::size_t line_end(std::string_view bytes, std::size_t at) { return bytes.find('\n', at); }

// The line from `at` to `lf` without its CR.
std::string_view line_at(std::string_view bytes, std::size_t at, std::size_t lf) {
  std::string_view line = bytes.substr(at, lf - at);
  // At most one CR goes, and a line ended by a bare LF is accepted as well.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The length value is a view into the parsed bytes, which must outlive this struct.
struct AnswerHead {
  unsigned status = 0;
  std::optional<std::string_view> content_length;  // the first one's raw value
  std::size_t length = 0;                          // bytes of the head, its empty line included
};

// "HTTP/1.x NNN reason": the status, or none.
std::optional<unsigned> status_line(std::string_view line) {
  constexpr std::string_view kPrefix = "HTTP/1.";
  // The shortest valid line has 12 bytes, as in "HTTP/1.1 200": the prefix of seven, the minor
  // version, a space and three digits.
  if (line.size() < kPrefix.size() + 5 || line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const char minor = line[kPrefix.size()];
  if (minor != '0' && minor != '1') return std::nullopt;
  if (line[kPrefix.size() + 1] != ' ') return std::nullopt;
  std::string_view rest = line.substr(kPrefix.size() + 2);
  if (rest.size() < 3) return std::nullopt;
  unsigned status = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
    status = status * 10 + static_cast<unsigned>(rest[i] - '0');
  }
  rest.remove_prefix(3);
  // The reason may be missing altogether, but whatever follows the digits must begin with a space,
  // so "HTTP/1.1 2000" is refused.
  if (rest.empty()) return status;
  if (rest.front() != ' ') return std::nullopt;
  for (char c : rest.substr(1)) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return std::nullopt;
  }
  return status;
}

// The header's value, or none when the line is not a header.
std::optional<std::pair<std::string_view, std::string_view>> header_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  // Neither a line without a colon nor one with an empty name is a header. A space before the
  // colon fails the name check below, as does a continuation line that begins with a space.
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = line.substr(0, colon);
  for (char c : name) {
    if (!is_token_char(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::string_view value = line.substr(colon + 1);
  // Control characters other than tab are refused before trimming; bytes from 0x80 up pass, so the
  // value need not be valid UTF-8.
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return std::nullopt;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return std::pair{name, value};
}

// A complete, valid HTTP/1.x response head of at most 32 header lines at the start of `bytes`.
std::optional<AnswerHead> parse_answer_head(std::string_view bytes) {
  AnswerHead head;
  std::size_t at = 0;
  // Empty lines before the status line are tolerated, as HTTP asks of a robust reader.
  while (at < bytes.size() &&
         (bytes[at] == '\n' || (bytes[at] == '\r' && at + 1 < bytes.size() && bytes[at + 1] == '\n'))) {
    at += bytes[at] == '\r' ? 2 : 1;
  }
  std::size_t lf = line_end(bytes, at);
  // A line without its LF means the head was cut off, which is refused rather than parsed as far
  // as it goes.
  if (lf == std::string_view::npos) return std::nullopt;
  auto status = status_line(line_at(bytes, at, lf));
  if (!status) return std::nullopt;
  head.status = *status;
  at = lf + 1;
  std::size_t count = 0;
  while (true) {
    lf = line_end(bytes, at);
    if (lf == std::string_view::npos) return std::nullopt;
    const std::string_view line = line_at(bytes, at, lf);
    at = lf + 1;
    if (line.empty()) break;
    // The count rises before the test: 32 headers pass and the 33rd refuses the whole head.
    if (++count > kMaxAnswerHeaders) return std::nullopt;
    auto field = header_line(line);
    if (!field) return std::nullopt;
    // Names compare without regard to case. The first Content-Length wins, and later ones are
    // ignored even if they differ.
    if (!head.content_length && ascii_lowercase_copy(field->first) == "content-length") {
      head.content_length = field->second;
    }
  }
  // `at` is now just behind the empty line, so this is also the offset of the body.
  head.length = at;
  return head;
}

}  // namespace

bool is_http_method(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Only the part before '?' is matched. A target that cannot be split or matches no route counts as
// not public, so api_client_write_request looks for a token for it.
bool api_route_is_public(std::string_view method, std::string_view request_target) {
  auto segments = path_segments(request_target.substr(0, request_target.find('?')));
  if (!segments) return false;
  const RouteMatch match = match_route(api_routes(), ascii_uppercase_copy(method), *segments);
  return match.route != nullptr && match.route->is_public;
}

std::uint32_t api_call_time_limit_s(std::string_view method, std::string_view path) {
  std::uint64_t limit = kUsualRouteLimitS;
  // The path is escaped the same way as when it is sent, so the lookup sees the target the server
  // will see.
  if (auto segments = path_segments(build_request_target(path, {}))) {
    const RouteMatch match = match_route(api_routes(), ascii_uppercase_copy(method), *segments);
    if (match.route != nullptr) limit = match.route->timeout_s;
  }
  // Capping before adding keeps the sum from wrapping at 32 bits. An unmatched path gets 30 + 5 =
  // 35 seconds.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, UINT32_MAX - kClientMarginS) + kClientMarginS);
}

// A given token is returned as it stands. A file is read on each call, so a replaced token takes
// effect with the next request. An unreadable, non-UTF-8 or blank file gives none, and the request
// then goes out without an Authorization header. Unlike api_token_read, this sets no minimum
// length.
std::optional<std::string> api_token_value(const ApiTokenSource& token) {
  if (const auto* given = std::get_if<token_source::Given>(&token)) return given->token;
  const auto& file = std::get<token_source::File>(token);
  auto text = platform::read_regular_file(file.path, kMaxTokenFileBytes);
  if (!text || !base::utf8_valid(*text)) return std::nullopt;
  const std::string_view trimmed = base::unicode::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A stable identifier for an instance, derived from where its token file lies. weakly_canonical
// resolves links and dots without needing the file to exist, so different spellings of one path
// give the same mark; if it fails, the path as given is hashed.
std::string api_instance_mark(const std::filesystem::path& token_file) {
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(token_file, ec);
  const std::string text = base::utf8_lossy(ec ? token_file.string() : resolved.string());
  // 16 hex digits, zero-padded, and the terminating NUL.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(base::fnv1a64(text)));
  return hex;
}

// Works byte by byte, so a multi-byte character becomes several escapes. Separators are escaped
// too: "a b/c" gives "a%20b%2Fc".
std::string percent_encode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (unreserved(b)) {
      out += c;
    } else {
      append_escape(out, b);
    }
  }
  return out;
}

// Path and query follow different rules: path "/v1/x y" with the pairs q = "a&b" and n = "1" gives
// "/v1/x%20y?q=a%26b&n=1". The pairs must come in raw, since a percent sign in them is escaped
// again.
std::string build_request_target(std::string_view path, const QueryPairs& query) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (path_keeps(b)) {
      out += c;
    } else {
      append_escape(out, b);
    }
  }
  for (std::size_t i = 0; i < query.size(); ++i) {
    out += i == 0 ? '?' : '&';
    out += percent_encode_component(query[i].first);
    out += '=';
    out += percent_encode_component(query[i].second);
  }
  return out;
}

// The HTTP status does not decide success here: an error answer with a JSON body comes back as a
// value, and the caller must look inside it. The status shows up only in the message for a body
// that is not JSON.
base::Result<json::Value, ApiClientError> parse_api_answer(std::string_view bytes) {
  auto head = parse_answer_head(bytes);
  if (!head) return base::unexpected(bad_answer(std::string(kBadHead)));
  std::string_view body = bytes.substr(head->length);
  if (head->content_length && base::utf8_valid(*head->content_length)) {
    // The length can only shorten the body, dropping bytes after the announced end. One that is
    // larger or unreadable leaves the body as received.
    if (auto n = parse_content_length(base::unicode::trim(*head->content_length)); n && *n < body.size()) {
      body = body.substr(0, static_cast<std::size_t>(*n));
    }
  }
  auto value = json::parse(body);
  if (!value) {
    // The quote is cut at a byte count, possibly inside a character, so it passes through
    // utf8_lossy.
    return base::unexpected(bad_answer("JSON이 아닌 응답이에요 (HTTP " + std::to_string(head->status) +
                                       "): " + base::utf8_lossy(body.substr(0, kBodyQuoteBytes))));
  }
  return std::move(value).value();
}

namespace {

base::Result<platform::TcpStream, ApiClientError> connect_within(const ApiTarget& target,
                                                                 std::chrono::milliseconds limit) {
  auto stream = platform::TcpStream::connect(platform::SocketAddr::v4_loopback(target.port), limit);
  if (!stream) {
    return base::unexpected(unreachable("http://127.0.0.1:" + std::to_string(target.port) + "에 연결하지 못했어요 (" +
                                        stream.error().message +
                                        "). 앱이 켜져 있는지, 설정에서 로컬 API가 켜져 있는지 확인해 주세요."));
  }
  return std::move(stream).value();
}

}  // namespace

// Returns an open connection on which nothing has been sent yet; api_client_write_request comes
// next. The timeouts set here apply to single socket operations, unlike the deadline of
// api_client_request, which spans the whole call.
base::Result<platform::TcpStream, ApiClientError> api_client_connect(const ApiTarget& target, std::uint32_t timeout_s) {
  auto stream = connect_within(target, kConnectLimit);
  if (!stream) return stream;
  (void)stream->set_recv_timeout(std::chrono::seconds(timeout_s));
  (void)stream->set_send_timeout(kSendLimit);
  return std::move(stream).value();
}

// The target is copied into the request line unchanged, so it must be escaped already, as
// build_request_target does. Without a deadline, writing is bounded only by the stream's own send
// timeout.
base::Status<ApiClientError> api_client_write_request(const ApiTarget& target, platform::TcpStream& stream,
                                                      std::string_view method, std::string_view request_target,
                                                      const std::optional<std::string>& body, std::string_view accept,
                                                      std::optional<platform::TcpStream::Deadline> deadline) {
  // A line break in the method would write header lines of the caller's choosing.
  if (!is_http_method(method))
    return base::unexpected(ApiClientError{ApiClientErrorKind::BadRequest, std::string(kBadMethodMessage)});
  std::optional<std::string> token;
  // A public route gets no token, which also spares the owner check below.
  if (!api_route_is_public(method, request_target)) token = api_token_value(target.token);
  if (token) {
    // This must precede the write, because the head built below carries the token.
    PLIMO_TRY(check_listener_owner(target, stream));
  }
  std::string head;
  head.reserve(256);
  head.append(method).append(" ").append(request_target).append(" HTTP/1.1\r\n");
  head.append("Host: 127.0.0.1:").append(std::to_string(target.port)).append("\r\n");
  head.append("Accept: ").append(accept).append("\r\n");
  // Asks the server to close after answering; the read loop of api_client_request takes that close
  // as the end of the answer.
  head.append("Connection: close\r\n");
  head.append("User-Agent: plimo/").append(base::kVersion).append("\r\n");
  if (token) head.append("Authorization: Bearer ").append(*token).append("\r\n");
  if (body) {
    head.append("Content-Type: application/json\r\n");
    head.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
  }
  head.append("\r\n");
  auto write = [&](std::string_view bytes) {
    return deadline ? stream.write_all(bytes, *deadline) : stream.write_all(bytes);
  };
  auto sent = write(head);
  // The body follows only once the whole head has been written.
  if (sent && body) sent = write(*body);
  if (!sent) return base::unexpected(unreachable("요청을 보내지 못했어요: " + describe(sent.error())));
  return base::Ok{};
}

base::Result<json::Value, ApiClientError> api_client_request(const ApiTarget& target, std::string_view method,
                                                             std::string_view path, const QueryPairs& query,
                                                             const std::optional<json::Value>& body,
                                                             std::uint32_t timeout_s) {
  // Only the time is given; the other limits keep their defaults.
  return api_client_request(target, method, path, query, body, ApiCallLimits{std::chrono::seconds(timeout_s)});
}

base::Result<json::Value, ApiClientError> api_client_request(const ApiTarget& target, std::string_view method,
                                                             std::string_view path, const QueryPairs& query,
                                                             const std::optional<json::Value>& body,
                                                             const ApiCallLimits& limits) {
  // api_client_write_request checks this as well, but testing here refuses a bad method before any
  // connection is made.
  if (!is_http_method(method))
    return base::unexpected(ApiClientError{ApiClientErrorKind::BadRequest, std::string(kBadMethodMessage)});
  // One deadline, fixed before connecting, covers the sending and each read, so a slow peer cannot
  // stretch the call by restarting a timeout.
  const auto deadline = Clock::now() + limits.time;
  const std::string request_target = build_request_target(path, query);
  std::optional<std::string> body_text;
  if (body) body_text = json::to_compact(*body);
  // Connecting gets the smaller limit: 1 second of a 1 second call, 3 seconds of a 60 second one.
  auto stream = connect_within(target, std::min<std::chrono::milliseconds>(kConnectLimit, limits.time));
  if (!stream) return base::unexpected(std::move(stream.error()));
  if (auto sent =
          api_client_write_request(target, *stream, method, request_target, body_text, "application/json", deadline);
      !sent) {
    return base::unexpected(std::move(sent.error()));
  }
  std::string answer;
  char buf[16384];
  while (true) {
    auto got = stream->read(std::span<char>(buf, sizeof buf), deadline);
    if (!got) return base::unexpected(unreachable("응답을 받지 못했어요: " + describe(got.error())));
    // Zero bytes mean the peer has closed its side, so the answer is as complete as it will get.
    if (*got == 0) break;
    // Refused as it comes: a peer cannot make the client hold more than the limit.
    if (*got > limits.max_answer_bytes - answer.size()) {
      return base::unexpected(bad_answer("응답이 너무 커요: " + std::to_string(limits.max_answer_bytes) +
                                         "바이트를 넘어서 읽지 않았어요."));
    }
    // Only what fits is appended, so the size never passes the limit and the subtraction above
    // cannot wrap. With a limit of 20000 and 16384 bytes held, a read of 3616 is kept and one of
    // 3617 refused.
    answer.append(buf, *got);
  }
  stream->close();
  return parse_api_answer(answer);
}

}  // namespace plimo::app::api

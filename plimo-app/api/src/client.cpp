#include "plimo/app/api/client.hpp"

#include <cerrno>
#include <chrono>
#include <string>

#include "plimo/app/api/http.hpp"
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
constexpr std::size_t kBodyQuoteBytes = 300;

constexpr std::string_view kBadHead = "HTTP 응답을 읽지 못했어요.";

ApiClientError unreachable(std::string message) {
  return ApiClientError{ApiClientErrorKind::Unreachable, std::move(message)};
}

ApiClientError bad_answer(std::string message) {
  return ApiClientError{ApiClientErrorKind::BadAnswer, std::move(message)};
}

// A receive that ran out of time says so rather than "try again".
std::string describe(const base::SysError& e) {
  if (e.code == EAGAIN || e.code == EWOULDBLOCK) return base::sys_error(ETIMEDOUT).message;
  return e.message;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool path_keeps(unsigned char c) {
  return unreserved(c) || std::string_view("/%!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

void append_escape(std::string& out, unsigned char c) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The end of the line that starts at `at` (the index of its LF), or npos when the bytes end first.
std::size_t line_end(std::string_view bytes, std::size_t at) { return bytes.find('\n', at); }

// The line from `at` to `lf` without its CR.
std::string_view line_at(std::string_view bytes, std::size_t at, std::size_t lf) {
  std::string_view line = bytes.substr(at, lf - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

struct AnswerHead {
  unsigned status = 0;
  std::optional<std::string_view> content_length;  // the first one's raw value
  std::size_t length = 0;                          // bytes of the head, its empty line included
};

// "HTTP/1.x NNN reason": the status, or none.
std::optional<unsigned> status_line(std::string_view line) {
  constexpr std::string_view kPrefix = "HTTP/1.";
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
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = line.substr(0, colon);
  for (char c : name) {
    if (!is_token_char(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::string_view value = line.substr(colon + 1);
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
    if (++count > kMaxAnswerHeaders) return std::nullopt;
    auto field = header_line(line);
    if (!field) return std::nullopt;
    if (!head.content_length && ascii_lowercase_copy(field->first) == "content-length") {
      head.content_length = field->second;
    }
  }
  head.length = at;
  return head;
}

}  // namespace

std::optional<std::string> api_token_value(const ApiTokenSource& token) {
  if (const auto* given = std::get_if<token_source::Given>(&token)) return given->token;
  const auto& file = std::get<token_source::File>(token);
  auto text = platform::read_regular_file(file.path, kMaxTokenFileBytes);
  if (!text || !base::utf8_valid(*text)) return std::nullopt;
  const std::string_view trimmed = base::unicode::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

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

base::Result<json::Value, ApiClientError> parse_api_answer(std::string_view bytes) {
  auto head = parse_answer_head(bytes);
  if (!head) return base::unexpected(bad_answer(std::string(kBadHead)));
  std::string_view body = bytes.substr(head->length);
  if (head->content_length && base::utf8_valid(*head->content_length)) {
    if (auto n = parse_content_length(base::unicode::trim(*head->content_length)); n && *n < body.size()) {
      body = body.substr(0, static_cast<std::size_t>(*n));
    }
  }
  auto value = json::parse(body);
  if (!value) {
    return base::unexpected(bad_answer("JSON이 아닌 응답이에요 (HTTP " + std::to_string(head->status) +
                                       "): " + base::utf8_lossy(body.substr(0, kBodyQuoteBytes))));
  }
  return std::move(value).value();
}

base::Result<platform::TcpStream, ApiClientError> api_client_connect(const ApiTarget& target, std::uint32_t timeout_s) {
  auto stream = platform::TcpStream::connect(platform::SocketAddr::v4_loopback(target.port), kConnectLimit);
  if (!stream) {
    return base::unexpected(unreachable("http://127.0.0.1:" + std::to_string(target.port) + "에 연결하지 못했어요 (" +
                                        stream.error().message +
                                        "). 앱이 켜져 있는지, 설정에서 로컬 API가 켜져 있는지 확인해 주세요."));
  }
  (void)stream->set_recv_timeout(std::chrono::seconds(timeout_s));
  (void)stream->set_send_timeout(kSendLimit);
  return std::move(stream).value();
}

base::Status<ApiClientError> api_client_write_request(const ApiTarget& target, platform::TcpStream& stream,
                                                      std::string_view method, std::string_view request_target,
                                                      const std::optional<std::string>& body, std::string_view accept) {
  std::string head;
  head.reserve(256);
  head.append(method).append(" ").append(request_target).append(" HTTP/1.1\r\n");
  head.append("Host: 127.0.0.1:").append(std::to_string(target.port)).append("\r\n");
  head.append("Accept: ").append(accept).append("\r\n");
  head.append("Connection: close\r\n");
  head.append("User-Agent: plimo/").append(base::kVersion).append("\r\n");
  if (auto token = api_token_value(target.token)) head.append("Authorization: Bearer ").append(*token).append("\r\n");
  if (body) {
    head.append("Content-Type: application/json\r\n");
    head.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
  }
  head.append("\r\n");
  auto sent = stream.write_all(head);
  if (sent && body) sent = stream.write_all(*body);
  if (!sent) return base::unexpected(unreachable("요청을 보내지 못했어요: " + sent.error().message));
  return base::Ok{};
}

base::Result<json::Value, ApiClientError> api_client_request(const ApiTarget& target, std::string_view method,
                                                             std::string_view path, const QueryPairs& query,
                                                             const std::optional<json::Value>& body,
                                                             std::uint32_t timeout_s) {
  const std::string request_target = build_request_target(path, query);
  std::optional<std::string> body_text;
  if (body) body_text = json::to_compact(*body);
  auto stream = api_client_connect(target, timeout_s);
  if (!stream) return base::unexpected(std::move(stream.error()));
  if (auto sent = api_client_write_request(target, *stream, method, request_target, body_text, "application/json");
      !sent) {
    return base::unexpected(std::move(sent.error()));
  }
  std::string answer;
  char buf[16384];
  while (true) {
    auto got = stream->read(std::span<char>(buf, sizeof buf));
    if (!got) return base::unexpected(unreachable("응답을 받지 못했어요: " + describe(got.error())));
    if (*got == 0) break;
    answer.append(buf, *got);
  }
  stream->close();
  return parse_api_answer(answer);
}

}  // namespace plimo::app::api

#pragma once
// The HTTP side of the local API: the request-head parser, the header rules, the query and path
// decoding and the response writers. One request per connection, "Connection: close" on every
// answer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plimo/app/api/error.hpp"
#include "plimo/base/result.hpp"
#include "plimo/base/sys_error.hpp"
#include "plimo/platform/tcp.hpp"

namespace plimo::app::api {

// ---------------------------------------------------------------------------------------------
// Request heads

inline constexpr std::size_t kMaxHeaders = 64;

struct HeadField {
  std::string_view name;   // as sent
  std::string_view value;  // as sent, without the blanks after the colon
};

struct RequestHead {
  std::string_view method;
  std::string_view target;
  int minor_version = 1;  // HTTP/1.0 or HTTP/1.1
  std::size_t header_count = 0;
  std::array<HeadField, kMaxHeaders> headers{};
  std::size_t length = 0;  // bytes of the head, its empty line included
};

enum class HeadStatus : std::uint8_t { Complete, Incomplete, Error };

// Faults of a head, as the error replies name them.
namespace head_error {
inline constexpr std::string_view kHeaderName = "invalid header name";
inline constexpr std::string_view kHeaderValue = "invalid header value";
inline constexpr std::string_view kNewLine = "invalid new line";
inline constexpr std::string_view kToken = "invalid token";
inline constexpr std::string_view kTooManyHeaders = "too many headers";
inline constexpr std::string_view kVersion = "invalid HTTP version";
}  // namespace head_error

struct HeadParse {
  HeadStatus status = HeadStatus::Incomplete;
  std::string_view error;  // one of head_error with Error
};

// Parses an HTTP/1.0 or HTTP/1.1 request head from the start of `buf`: complete (with its
// length in head.length), incomplete (more bytes may complete it) or a fault. A fault in the
// bytes present wins over a missing end. The views in `head` point into `buf`.
// Tolerated: empty lines before the request line, a bare LF for CR LF. Not tolerated: more than
// one blank between the parts of the request line, blanks before a header's colon, folded lines.
HeadParse parse_request_head(std::string_view buf, RequestHead& head);

// ---------------------------------------------------------------------------------------------
// Header rules

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Every header in arrival order: the name in ASCII lower case, the value as UTF-8 (invalid
// sequences replaced by U+FFFD) without white space at either end.
HeaderList header_list(const RequestHead& head);
// The value of the first header whose name equals `name` (lower case).
std::optional<std::string_view> header_get(const HeaderList& headers, std::string_view name);
bool header_present(const HeaderList& headers, std::string_view name);

std::string ascii_lowercase_copy(std::string_view bytes);
std::string ascii_uppercase_copy(std::string_view bytes);

// A decimal unsigned 64-bit number with at most one leading "+"; none for anything else.
std::optional<std::uint64_t> parse_content_length(std::string_view text);
// 1 to 100 characters, each an ASCII letter or digit, "-", "." or "_".
bool request_id_acceptable(std::string_view id);
// The Host value names 127.0.0.1 or localhost (any letter case, any port).
bool host_is_local(std::optional<std::string_view> host);
// The token of an Authorization value "Bearer <token>" (the scheme in any letter case).
std::optional<std::string> bearer_token(std::optional<std::string_view> value);
// Equal length and equal bytes, every byte compared whatever the first difference.
bool tokens_equal(std::string_view a, std::string_view b);
// Empty or only tab, line feed, form feed, carriage return and space.
bool body_is_blank(std::string_view body);

// ---------------------------------------------------------------------------------------------
// Query strings and paths

// By key in byte order; the first value of a repeated key.
using QueryMap = std::map<std::string, std::string>;

// "%XX" escapes replaced by their byte ("+" stays); none when an escape is broken or the result
// is not valid UTF-8.
std::optional<std::string> percent_decode(std::string_view bytes);
// "a=1&b=x+y": "+" is a blank in keys and values, then percent decoding. BAD_REQUEST
// "쿼리 문자열 인코딩이 잘못됐어요." when a part does not decode.
base::Result<QueryMap, ApiError> parse_query(std::string_view query);

// The decoded, non-empty segments of a path, one at a time; a segment that does not decode ends
// the walk and is recorded.
class PathSegments {
 public:
  explicit PathSegments(std::string_view path) : rest_(path) {}
  std::optional<std::string> next();
  bool failed() const { return failed_; }

 private:
  std::string_view rest_;
  bool failed_ = false;
};

// Every segment, or none when one does not decode.
std::optional<std::vector<std::string>> path_segments(std::string_view path);

// ---------------------------------------------------------------------------------------------
// Responses

struct ExtraHeader {
  std::string_view name;
  std::string value;
};

// The status line and the header block (Content-Type, Cache-Control: no-store, Connection:
// close, X-Request-Id, Content-Length when given, the extra headers), in one write.
base::Status<base::SysError> write_http_response(platform::TcpStream& socket, std::uint16_t status,
                                                 std::string_view content_type,
                                                 std::optional<std::uint64_t> content_length,
                                                 std::string_view request_id, std::span<const ExtraHeader> extra);
// A whole response whose body is the compact JSON text of `value`: head, then body.
base::Status<base::SysError> write_json_response(platform::TcpStream& socket, std::uint16_t status,
                                                 const json::Value& value, std::string_view request_id,
                                                 std::span<const ExtraHeader> extra);
// Answers with the error envelope under the error's status; gives that status, also when the
// write failed.
std::uint16_t api_send_error(std::string_view request_id, platform::TcpStream& socket, ApiError error,
                             std::span<const ExtraHeader> extra);

}  // namespace plimo::app::api

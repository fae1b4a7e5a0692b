#pragma once
// The small HTTP/1.1 client that talks to a running instance's local API on 127.0.0.1: one
// request per connection ("Connection: close"), the bearer token, an optional JSON body, time
// limits and a JSON answer. The command-line client and the MCP tool calls share it.
// The token goes only to routes that need it, and only to a listener of this same user: any user
// can bind the port while the instance is down.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"
#include "plimo/platform/tcp.hpp"

namespace plimo::app::api {

namespace json = base::json;

namespace token_source {
// Sent unchanged, also when empty ("Authorization: Bearer ").
struct Given {
  std::string token;
};
// Read and trimmed at every request; unreadable or blank: no Authorization header.
struct File {
  std::string path;
};
}  // namespace token_source
using ApiTokenSource = std::variant<token_source::Given, token_source::File>;

struct ApiTarget {
  std::uint16_t port = 0;
  ApiTokenSource token = token_source::File{};
};

enum class ApiClientErrorKind : std::uint8_t {
  Unreachable,  // no connection, request not sent (also to a listener of another user), or the
                // answer did not arrive in time
  BadAnswer,    // not a complete HTTP answer, its body is not JSON, or it is too large
  BadRequest,   // refused before anything was sent: a method that is not an HTTP token
};

struct ApiClientError {
  ApiClientErrorKind kind = ApiClientErrorKind::Unreachable;
  std::string message;  // Korean, for the user
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The most a call reads of an answer, head included. The largest real answers (5000 log lines,
// the 2 MiB log-file tail, the OpenAPI document) stay well below it.
inline constexpr std::size_t kMaxApiAnswerBytes = std::size_t{16} << 20;

// What one whole call may take: the time for connecting, sending and the whole answer, and the
// bytes of the answer.
struct ApiCallLimits {
  std::chrono::milliseconds time{30000};
  std::size_t max_answer_bytes = kMaxApiAnswerBytes;
};

// A method as HTTP allows it: one or more token characters (letters, digits, !#$%&'*+-.^_`|~).
bool is_http_method(std::string_view method);
// What the user is told of a method that is not one.
inline constexpr std::string_view kBadMethodMessage =
    "HTTP 메서드는 영문자, 숫자와 !#$%&'*+-.^_`|~ 로만 써야 해요. 예: GET, POST";

// The seconds a call of `method` on `path` may take in all: its route's time limit and a margin
// for the client's own part; a path no route serves gets the usual 30 s and the margin.
std::uint32_t api_call_time_limit_s(std::string_view method, std::string_view path);

// Whether the route table serves `method` on the path of `request_target` without the token.
bool api_route_is_public(std::string_view method, std::string_view request_target);

// The token the request carries, if any (a File source reads its file now).
std::optional<std::string> api_token_value(const ApiTokenSource& token);

// Which instance a listener is, told without a secret: a mark of the token file it keeps (the
// file's resolved path), which /health gives and a client compares with the file it reads its
// token from; a token refused by another data folder's instance is then said as such.
std::string api_instance_mark(const std::filesystem::path& token_file);

// One request; the JSON value of the answer's body whatever the HTTP status (an error envelope
// is a success here). `timeout_s` bounds the whole call; the answer is read up to
// kMaxApiAnswerBytes.
base::Result<json::Value, ApiClientError> api_client_request(const ApiTarget& target, std::string_view method,
                                                             std::string_view path, const QueryPairs& query,
                                                             const std::optional<json::Value>& body,
                                                             std::uint32_t timeout_s);
// The same within the given limits.
base::Result<json::Value, ApiClientError> api_client_request(const ApiTarget& target, std::string_view method,
                                                             std::string_view path, const QueryPairs& query,
                                                             const std::optional<json::Value>& body,
                                                             const ApiCallLimits& limits);

// The JSON value of a whole answer as received (head and body): the body after a response head of
// at most 32 header lines, cut to a usable Content-Length, parsed as one JSON value.
base::Result<json::Value, ApiClientError> parse_api_answer(std::string_view bytes);

// Connects to 127.0.0.1 at the target's port within 3 s; receive limit `timeout_s` (0: none),
// send limit 10 s.
base::Result<platform::TcpStream, ApiClientError> api_client_connect(const ApiTarget& target, std::uint32_t timeout_s);

// Writes the request head in one write, then the body (already serialised) in a second, both by
// `deadline` when one is given. A method that is not an HTTP token is refused (BadRequest). The
// token goes along unless the route is public, and only after the listener has been found to
// belong to this user; otherwise nothing is sent (Unreachable).
base::Status<ApiClientError> api_client_write_request(
    const ApiTarget& target, platform::TcpStream& stream, std::string_view method, std::string_view request_target,
    const std::optional<std::string>& body, std::string_view accept,
    std::optional<platform::TcpStream::Deadline> deadline = std::nullopt);

// The path with every byte outside the unreserved and sub-delimiter set (and '/', '%', ':', '@')
// escaped, then "?k=v&..." with key and value through percent_encode_component.
std::string build_request_target(std::string_view path, const QueryPairs& query);

// Keeps A-Z a-z 0-9 - . _ ~; every other byte becomes %XX (upper-case hex).
std::string percent_encode_component(std::string_view text);

// a-z raised to A-Z; every other byte unchanged.
std::string ascii_uppercase_copy(std::string_view bytes);

}  // namespace plimo::app::api

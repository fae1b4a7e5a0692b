#pragma once
// The program's own requests to web services (release feed, account service, decision model,
// face-tracking runtime manifest): one blocking call per exchange, on libcurl. The call judges
// no HTTP status: a 404 is an answer; only transport problems, a bad address and an oversized
// body fail, with one Korean text for the user.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plimo/base/result.hpp"

namespace plimo::app {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  std::string body;     // UTF-8, every invalid sequence replaced by U+FFFD
  HttpHeaders headers;  // in the order sent; names trimmed and ASCII lower-cased, values trimmed
  std::uint16_t status = 0;

  // The value of the first header of that (lower-case) name.
  const std::string* header(std::string_view name) const;
};

// The User-Agent of every request: "Plimo-Dozedide/" and the program's version.
std::string http_user_agent();

// A body may grow to this plus the last chunk the server had ready; one more chunk fails.
inline constexpr std::size_t kHttpMaxBody = 4u << 20;
// Redirects followed in one call.
inline constexpr int kHttpMaxRedirects = 10;
// A PEM file of certificate authorities trusted besides the system's (a company proxy's, a
// test's). Certificates are always checked.
inline constexpr const char* kHttpCaFileEnv = "PLIMO_CA_FILE";

// One exchange. `url` must begin with "https://" or "http://" (exactly so); plain http is only
// taken to this computer (127.0.0.0/8, localhost, [::1]). Headers are set in list order, a later
// one of the same name replacing the earlier. `timeout_seconds` (times 1000 in 32-bit
// arithmetic, 0 = none) limits connecting and each wait for data. Redirects are followed up to
// kHttpMaxRedirects; with PLIMO_LOOPBACK_ONLY=1 (tests, demos) nothing leaves this computer, not
// even a name lookup. A redirect to another origin carries only the content-negotiation headers (never
// Authorization or keys), and one from https to http is not followed: its answer is returned.
base::Result<HttpResponse, std::string> http_request(std::string_view method, std::string_view url,
                                                     const HttpHeaders& headers, const std::optional<std::string>& body,
                                                     std::uint32_t timeout_seconds);

// One GET whose body is handed over piece by piece instead of kept (large downloads). The same
// address rules as http_request, but a redirect is followed only within the same origin
// (scheme, host and port); one to anywhere else fails. `head` gets the final answer's status and
// headers before its first body piece (also when it has none); `body` gets each piece. Either
// returning false ends the transfer with kHttpStreamStopped. `timeout_seconds` limits connecting
// and each wait for data, never the whole transfer.
struct HttpStreamHead {
  std::uint16_t status = 0;
  HttpHeaders headers;
  const std::string* header(std::string_view name) const;
};
inline constexpr std::string_view kHttpStreamStopped = "받기를 멈췄어요";
base::Status<std::string> http_get_stream(std::string_view url, const HttpHeaders& headers,
                                          std::uint32_t timeout_seconds,
                                          const std::function<bool(const HttpStreamHead&)>& head,
                                          const std::function<bool(std::string_view)>& body);

// The raw header block (status line first) as the header list of HttpResponse.
HttpHeaders http_parse_headers(std::string_view raw);

// The failure text for a libcurl error met at a stage of the exchange ("연결", "요청 준비",
// "요청 보내기", "응답 받기", "본문 읽기"): time-outs, unknown names, refused connections and TLS
// failures have sentences of their own; anything else names the stage.
std::string http_error_message(std::string_view stage, int curl_code);

// The address as the exchange uses it.
struct HttpTarget {
  bool secure = true;
  std::string host;  // as written (an IPv6 address keeps its brackets)
  std::uint16_t port = 443;
  std::string path;  // from the first "/" after the host, query included; "/" when none
};
base::Result<HttpTarget, std::string> http_split_url(std::string_view url);

// Whether a host (as in HttpTarget) names this computer: localhost, 127.0.0.0/8 or [::1].
bool http_host_is_loopback(std::string_view host);

}  // namespace plimo::app

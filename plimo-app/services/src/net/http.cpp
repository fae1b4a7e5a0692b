/*
 * Sends HTTP requests through libcurl in two ways: http_request gathers a whole answer in memory,
 * and http_get_stream hands the head and then each chunk to callbacks. Both split and check the
 * URL first, use a fresh curl handle for each hop, and follow redirects themselves so that every
 * new address can be checked. They differ in where a redirect may lead: http_request may change
 * servers after dropping most headers, while a stream stays on its first origin. curl's callbacks
 * write into an Exchange or StreamExchange on the caller's stack, whose flags later tell why a
 * transfer ended.
 */
#include "plimo/app/services/net/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "plimo/base/ascii.hpp"
#include "plimo/base/text_escape.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/base/version.hpp"
#include "plimo/platform/udp.hpp"

namespace plimo::app {
namespace {

constexpr std::string_view kBadScheme = "주소가 http(s)로 시작하지 않아요: ";
constexpr std::string_view kBadPort = "포트가 이상해요: ";
constexpr std::string_view kTooLarge = "응답이 너무 커요";
constexpr std::string_view kNotLoopback = "PLIMO_LOOPBACK_ONLY=1이라 이 컴퓨터 밖으로는 요청하지 않아요: ";
constexpr std::string_view kPlainNotLocal = "암호화되지 않은 http 주소는 이 컴퓨터(localhost)에만 쓸 수 있어요: ";

// Stage names show up in a message only when http_error_message has no text for the curl code.
constexpr std::string_view kStageInit = "curl_easy_init";
constexpr std::string_view kStageConnect = "연결";
constexpr std::string_view kStagePrepare = "요청 준비";
constexpr std::string_view kStageSend = "요청 보내기";
constexpr std::string_view kStageReceive = "응답 받기";
constexpr std::string_view kStageBody = "본문 읽기";

// Headers a redirect to another origin still carries: they say what the answer should look
// like and nothing about who asks.
constexpr std::string_view kCrossOriginHeaders[] = {"accept", "accept-language", "content-type", "user-agent"};

// Far above any real header block; keeps a hostile server from growing it without end.
constexpr std::size_t kMaxHeaderBytes = 1u << 20;

// Changes A to Z only, whatever the locale; bytes of multi-byte characters pass through.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Global setup must come before the first easy handle and happen once. call_once also makes
// threads that arrive together wait for it to finish.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Filled by on_body and on_header during one curl_easy_perform and read after it returns, so it
// must outlive the transfer.
struct Exchange {
  std::string body;
  std::string raw_headers;
  bool too_large = false;
  bool headers_too_large = false;
  bool body_seen = false;
  bool status_seen = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  ex->body_seen = true;
  // Checked before each chunk: a body ends at most one chunk above the limit.
  if (ex->body.size() > kHttpMaxBody) {
    // Taking fewer bytes than offered makes curl abort with a write error. The flag lets
    // one_exchange report the size instead of that error.
    ex->too_large = true;
    return 0;
  }
  ex->body.append(data, len);
  return len;
}

// The header lines of an exchange (a whole answer or a streamed one), bounded in size.
template <class Ex>
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Ex*>(user);
  const size_t len = size * n;
  const std::string_view line(data, len);
  // Each response (an interim 100 Continue, say) starts a block of its own; the last one counts.
  if (line.starts_with("HTTP/")) {
    ex->raw_headers.clear();
    ex->status_seen = true;
  }
  if (ex->raw_headers.size() + len > kMaxHeaderBytes) {
    ex->headers_too_large = true;
    return 0;
  }
  ex->raw_headers.append(line);
  return len;
}

// CR or LF would start another header line and NUL would cut the text short, as curl takes C
// strings. The explicit length 3 keeps the NUL in the searched set.
bool header_text_ok(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The request as it stands for the next exchange; http_request rewrites it in place after each
// redirect.
struct Hop {
  std::string method;
  HttpTarget target;
  HttpHeaders headers;
  std::optional<std::string> body;
};

// Always writes the port, even a default one, and the path with its query as it was split off.
std::string target_url(const HttpTarget& t) {
  std::string u = t.secure ? "https://" : "http://";
  u += t.host;
  u += ':';
  u += std::to_string(t.port);
  u += t.path;
  return u;
}

// The stage at which a transfer failed, from what it had done so far.
std::string_view failed_stage(CURL* h, const Exchange& ex) {
  if (ex.body_seen) return kStageBody;
  if (ex.status_seen) return kStageReceive;
  long request_size = 0;
  if (curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_size) == CURLE_OK && request_size > 0) return kStageReceive;
  curl_off_t connected = 0;
  if (curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected > 0) return kStageSend;
  return kStageConnect;
}

// Runs one request without following redirects. Any HTTP status is a success here; errors mean
// that no complete answer came back. The timeout limits connecting and stalling, not the whole
// transfer, so a long download that keeps moving may take longer.
base::Result<HttpResponse, std::string> one_exchange(const Hop& hop, std::uint32_t timeout_ms) {
  std::unique_ptr<CURL, EasyFree> h(curl_easy_init());
  if (!h) return base::unexpected(http_error_message(kStageInit, CURLE_FAILED_INIT));
  Exchange ex;
  std::unique_ptr<curl_slist, SlistFree> list;
  auto add_line = [&](const std::string& line) {
    // On failure curl returns null and leaves the list as it was, still owned here. On success it
    // may return the same head, so the old pointer must be released before the reset, which would
    // otherwise free the list just extended.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : hop.headers) {
    // An empty value is sent as an empty header ("Name;"), not as the removal of one.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (!add_line(line)) return base::unexpected(http_error_message(kStagePrepare, CURLE_OUT_OF_MEMORY));
  }
  // No 100-continue round trip before a body.
  if (!add_line("Expect:")) return base::unexpected(http_error_message(kStagePrepare, CURLE_OUT_OF_MEMORY));

  const std::string url = target_url(hop.target);
  const std::string agent = http_user_agent();
  const char* ca_file = std::getenv(kHttpCaFileEnv);
  // Rounded up, because curl's stall limit takes whole seconds: 1500 ms becomes 2.
  const long timeout_s = static_cast<long>((timeout_ms + 999u) / 1000u);
  CURL* c = h.get();
  CURLcode rc = CURLE_OK;
  // Keeps the first failure, so the options can be set in a row and checked once at the end.
  auto set = [&](CURLcode r) {
    if (rc == CURLE_OK) rc = r;
  };
  set(curl_easy_setopt(c, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L));
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str()));
  set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get()));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  // A non-empty variable names the CA file to use in place of curl's default.
  if (ca_file != nullptr && *ca_file != '\0') set(curl_easy_setopt(c, CURLOPT_CAINFO, ca_file));
  // curl takes proxies from the environment, and a proxy could not reach this computer's own
  // loopback address; "*" turns them off for this request.
  if (http_host_is_loopback(hop.target.host)) set(curl_easy_setopt(c, CURLOPT_NOPROXY, "*"));
  set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms)));
  // With a limit of 0 the stall check stays off.
  if (timeout_s > 0) {
    // Less than a byte a second for the whole limit counts as no answer.
    set(curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L));
    set(curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout_s));
  }
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex));
  set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header<Exchange>));
  set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex));
  // curl does not copy these bytes; hop outlives the transfer. The explicit size lets a body
  // contain NUL bytes, and a body that is set but empty is still sent as one.
  if (hop.body) {
    set(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size())));
    set(curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body->data()));
    // Setting a body makes curl send POST, so any other method has to be named.
    if (hop.method != "POST") set(curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str()));
  } else if (hop.method == "HEAD") {
    set(curl_easy_setopt(c, CURLOPT_NOBODY, 1L));
  } else if (hop.method != "GET") {
    set(curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str()));
  }
  if (rc != CURLE_OK) return base::unexpected(http_error_message(kStagePrepare, rc));

  rc = curl_easy_perform(c);
  // Must come before the rc check, since rc holds only the write error caused by on_body.
  if (ex.too_large) return base::unexpected(std::string(kTooLarge));
  if (rc != CURLE_OK) return base::unexpected(http_error_message(failed_stage(c, ex), rc));

  HttpResponse out;
  long status = 0;
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
    out.status = static_cast<std::uint16_t>(static_cast<unsigned long>(status) & 0xFFFFu);
  }
  out.headers = http_parse_headers(base::utf8_lossy(ex.raw_headers));
  // The body passes through utf8_lossy as text; http_get_stream is the way to get unchanged bytes.
  out.body = base::utf8_lossy(ex.body);
  return out;
}

// Where a redirect answer points, resolved against the address it came from; none when it
// points nowhere usable.
std::optional<std::string> redirect_location(const HttpResponse& r, const HttpTarget& from) {
  if (r.status != 301 && r.status != 302 && r.status != 303 && r.status != 307 && r.status != 308) return std::nullopt;
  const std::string* loc = r.header("location");
  if (loc == nullptr || loc->empty()) return std::nullopt;
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return std::nullopt;
  const std::string base = target_url(from);
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, loc->c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* full = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK || full == nullptr) return std::nullopt;
  std::string out(full);
  // curl allocated this text, so curl_free releases it, after the copy.
  curl_free(full);
  return out;
}

// Ports can be compared directly because http_split_url fills in the default: an https address
// with and without ":443" is the same origin.
bool same_origin(const HttpTarget& a, const HttpTarget& b) {
  return a.secure == b.secure && a.port == b.port && base::ascii_iequals(a.host, b.host);
}

constexpr std::string_view kOtherOrigin = "다른 서버로 넘기는 응답은 따르지 않아요: ";

// State of one hop of a stream, made anew for each. The handle and both callbacks are borrowed.
// head_given holds the head to one delivery, and stopped separates a callback's refusal from a
// network failure.
struct StreamExchange {
  std::string raw_headers;
  bool headers_too_large = false;
  bool status_seen = false;
  bool body_seen = false;
  bool head_given = false;
  bool stopped = false;
  bool redirect = false;
  CURL* handle = nullptr;
  const std::function<bool(const HttpStreamHead&)>* head = nullptr;
  const std::function<bool(std::string_view)>* body = nullptr;
  HttpStreamHead answer;
};

// Must list the same codes as redirect_location: give_head holds back the head for these, and the
// stream loop then expects an address from there.
bool is_redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Hands the head over once, unless the answer is a redirect (which the loop follows).
bool give_head(StreamExchange& ex) {
  if (ex.head_given) return true;
  // Set before the callback runs, so later chunks pass straight through.
  ex.head_given = true;
  long status = 0;
  (void)curl_easy_getinfo(ex.handle, CURLINFO_RESPONSE_CODE, &status);
  ex.answer.status = static_cast<std::uint16_t>(static_cast<unsigned long>(status) & 0xFFFFu);
  ex.answer.headers = http_parse_headers(base::utf8_lossy(ex.raw_headers));
  // A redirect status without a Location header cannot be followed, so it goes to the caller as an
  // ordinary answer.
  ex.redirect = is_redirect_status(status) && ex.answer.header("location") != nullptr;
  if (ex.redirect) return true;
  if (!(*ex.head)(ex.answer)) {
    ex.stopped = true;
    return false;
  }
  return true;
}

size_t on_stream_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<StreamExchange*>(user);
  const size_t len = size * n;
  ex->body_seen = true;
  // The first chunk is the sign that the headers are complete, so the head goes out here, ahead of
  // the data.
  if (!give_head(*ex)) return 0;
  // The body of a redirect is read and dropped; reporting it as taken lets the transfer end
  // normally.
  if (ex->redirect) return len;
  if (!(*ex->body)(std::string_view(data, len))) {
    ex->stopped = true;
    return 0;
  }
  return len;
}

}  // namespace

// Names are stored in lowercase, so ask in lowercase. Of repeated headers the first is returned,
// and the pointer lasts as long as this head.
const std::string* HttpStreamHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Both callbacks run inside this call, on the caller's thread, and returning false from either
// ends it with kHttpStreamStopped. The limits on plain http and loopback match those of
// http_request, and chunks arrive as raw bytes of any size.
base::Status<std::string> http_get_stream(std::string_view url, const HttpHeaders& headers,
                                          std::uint32_t timeout_seconds,
                                          const std::function<bool(const HttpStreamHead&)>& head,
                                          const std::function<bool(std::string_view)>& body) {
  auto target = http_split_url(url);
  if (!target) return base::unexpected(std::move(target).error());
  if (!target->secure && !http_host_is_loopback(target->host)) {
    return base::unexpected(std::string(kPlainNotLocal) + std::string(url));
  }
  if (platform::loopback_only() && !http_host_is_loopback(target->host)) {
    return base::unexpected(std::string(kNotLoopback) + std::string(url));
  }
  for (const auto& [name, value] : headers) {
    if (!header_text_ok(name) || !header_text_ok(value) || name.empty()) {
      return base::unexpected(http_error_message(kStagePrepare, CURLE_BAD_FUNCTION_ARGUMENT));
    }
  }
  curl_init_once();
  const std::uint32_t timeout_ms = timeout_seconds * 1000u;
  const long timeout_s = static_cast<long>((timeout_ms + 999u) / 1000u);
  HttpTarget hop = std::move(*target);
  // Each turn is one hop with its own handle, header list and exchange. The caller's headers are
  // sent unchanged each time, which is fine because the origin never changes.
  for (int redirects = 0;; ++redirects) {
    std::unique_ptr<CURL, EasyFree> h(curl_easy_init());
    if (!h) return base::unexpected(http_error_message(kStageInit, CURLE_FAILED_INIT));
    std::unique_ptr<curl_slist, SlistFree> list;
    for (const auto& [name, value] : headers) {
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (next == nullptr) return base::unexpected(http_error_message(kStagePrepare, CURLE_OUT_OF_MEMORY));
      (void)list.release();
      list.reset(next);
    }
    StreamExchange ex;
    ex.handle = h.get();
    ex.head = &head;
    ex.body = &body;
    const std::string full = target_url(hop);
    const std::string agent = http_user_agent();
    const char* ca_file = std::getenv(kHttpCaFileEnv);
    CURL* c = h.get();
    // The same options as in one_exchange, except that no method or body is set, so curl sends a
    // GET.
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLcode r) {
      if (rc == CURLE_OK) rc = r;
    };
    set(curl_easy_setopt(c, CURLOPT_URL, full.c_str()));
    set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L));
    set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str()));
    set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get()));
    set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
    if (ca_file != nullptr && *ca_file != '\0') set(curl_easy_setopt(c, CURLOPT_CAINFO, ca_file));
    if (http_host_is_loopback(hop.host)) set(curl_easy_setopt(c, CURLOPT_NOPROXY, "*"));
    set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms)));
    if (timeout_s > 0) {
      set(curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L));
      set(curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout_s));
    }
    set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_stream_body));
    set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex));
    set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header<StreamExchange>));
    set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex));
    if (rc != CURLE_OK) return base::unexpected(http_error_message(kStagePrepare, rc));
    rc = curl_easy_perform(c);
    // Comes before the rc check, because a refusal by a callback also surfaces as a curl write
    // error.
    if (ex.stopped) return base::unexpected(std::string(kHttpStreamStopped));
    if (rc != CURLE_OK) {
      std::string_view stage = ex.body_seen ? kStageBody : ex.status_seen ? kStageReceive : kStageConnect;
      return base::unexpected(http_error_message(stage, rc));
    }
    // An answer without a body still has its head handed over.
    if (!give_head(ex)) return base::unexpected(std::string(kHttpStreamStopped));
    // Ok means the transfer finished, not that the status was good: a 404 also ends here, and its
    // status has gone through the head callback.
    if (!ex.redirect) return base::Ok{};
    HttpResponse as_response;
    as_response.status = ex.answer.status;
    as_response.headers = ex.answer.headers;
    auto next_url = redirect_location(as_response, hop);
    // A missing address becomes an error with empty text, so both cases meet in the one check
    // below.
    auto next =
        next_url ? http_split_url(*next_url) : base::Result<HttpTarget, std::string>(base::unexpected(std::string()));
    // The download stays on the server the manifest named.
    if (!next || !same_origin(hop, *next)) {
      return base::unexpected(std::string(kOtherOrigin) +
                              (next_url ? base::escape_controls(*next_url) : std::string()));
    }
    // Allows kHttpMaxRedirects hops after the first request; the next one fails.
    if (redirects >= kHttpMaxRedirects) {
      return base::unexpected(http_error_message(kStageReceive, CURLE_TOO_MANY_REDIRECTS));
    }
    hop = std::move(*next);
  }
}

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::string http_user_agent() { return "Plimo-Dozedide/" + std::string(base::kVersion); }

// Decides from the text alone, without a name lookup: "localhost" in any case, the bracketed IPv6
// form exactly as written, or a dotted IPv4 address.
bool http_host_is_loopback(std::string_view host) {
  if (base::ascii_iequals(host, "localhost")) return true;
  if (host == "[::1]") return true;
  const std::string h(host);
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  return false;
}

base::Result<HttpTarget, std::string> http_split_url(std::string_view url) {
  HttpTarget t;
  std::string_view rest;
  if (url.starts_with("https://")) {
    t.secure = true;
    t.port = 443;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    t.secure = false;
    t.port = 80;
    rest = url.substr(7);
  } else {
    return base::unexpected(std::string(kBadScheme) + std::string(url));
  }
  const auto slash = rest.find('/');
  std::string_view host_part = rest.substr(0, slash);
  t.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  // The last colon is the one before the port, which leaves the colons inside a bracketed IPv6
  // host alone when a port follows.
  const auto colon = host_part.rfind(':');
  if (colon == std::string_view::npos) {
    t.host = std::string(host_part);
    return t;
  }
  t.host = std::string(host_part.substr(0, colon));
  std::string_view port = host_part.substr(colon + 1);
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty()) return base::unexpected(std::string(kBadPort) + std::string(url));
  std::uint32_t value = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return base::unexpected(std::string(kBadPort) + std::string(url));
    value = value * 10 + static_cast<std::uint32_t>(ch - '0');
    // Checked after each digit, so value stays below 655360 and cannot overflow however long the
    // text is.
    if (value > 65535) return base::unexpected(std::string(kBadPort) + std::string(url));
  }
  t.port = static_cast<std::uint16_t>(value);
  return t;
}

// Expects one header block with its status line first. Names become lowercase, values are trimmed,
// and repeated headers stay as separate entries in order: "Location: /a" gives ("location", "/a").
HttpHeaders http_parse_headers(std::string_view raw) {
  HttpHeaders out;
  bool first = true;
  while (!raw.empty()) {
    const auto nl = raw.find('\n');
    std::string_view line = raw.substr(0, nl);
    raw = nl == std::string_view::npos ? std::string_view() : raw.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The first line is the status line. The blank line that ends the block has no colon and falls
    // out further down.
    if (first) {
      first = false;
      continue;
    }
    // Splits at the first colon, so a value such as an address keeps its own.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(lower_ascii(base::unicode::trim(line.substr(0, colon))),
                     std::string(base::unicode::trim(line.substr(colon + 1))));
  }
  return out;
}

// Known codes get a text of their own; others are described by the stage. CURLE_TOO_MANY_REDIRECTS
// is not listed, so at the receive stage it reads "응답 받기 실패 (curl 47)". The number is added in
// both cases.
std::string http_error_message(std::string_view stage, int code) {
  std::string_view text;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      text = "시간 안에 응답이 없어요";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      text = "서버 주소를 찾지 못했어요";
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      text = "서버에 연결하지 못했어요";
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      text = "보안 연결(TLS)에 실패했어요. PC 시계가 맞는지 확인해 주세요";
      break;
    default:
      break;
  }
  std::string out;
  if (!text.empty()) {
    out = std::string(text);
  } else {
    out = std::string(stage);
    out += " 실패";
  }
  out += " (curl ";
  out += std::to_string(code);
  out += ')';
  return out;
}

// Returns the last answer, whatever its status. That can be a redirect itself when its target is
// not allowed, so callers must not assume that a 3xx never reaches them.
base::Result<HttpResponse, std::string> http_request(std::string_view method, std::string_view url,
                                                     const HttpHeaders& headers, const std::optional<std::string>& body,
                                                     std::uint32_t timeout_seconds) {
  auto target = http_split_url(url);
  if (!target) return base::unexpected(std::move(target).error());
  // Credentials and tokens never cross the network in the clear.
  if (!target->secure && !http_host_is_loopback(target->host)) {
    return base::unexpected(std::string(kPlainNotLocal) + std::string(url));
  }
  // Tests and demos keep every request on this computer.
  if (platform::loopback_only() && !http_host_is_loopback(target->host)) {
    return base::unexpected(std::string(kNotLoopback) + std::string(url));
  }
  curl_init_once();
  // 32-bit arithmetic, as the limit has always been given.
  const std::uint32_t timeout_ms = timeout_seconds * 1000u;

  Hop hop;
  hop.method = std::string(method);
  hop.target = std::move(*target);
  hop.body = body;
  // A name given twice, in any case, is sent once: the later value wins but keeps the first one's
  // place and spelling.
  for (const auto& [name, value] : headers) {
    if (!header_text_ok(name) || !header_text_ok(value) || name.empty()) {
      return base::unexpected(http_error_message(kStagePrepare, CURLE_BAD_FUNCTION_ARGUMENT));
    }
    bool replaced = false;
    for (auto& [have, old] : hop.headers) {
      if (base::ascii_iequals(have, name)) {
        old = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) hop.headers.emplace_back(name, value);
  }

  for (int redirects = 0;; ++redirects) {
    // The timeout starts afresh with every hop.
    auto answer = one_exchange(hop, timeout_ms);
    if (!answer) return answer;
    auto next_url = redirect_location(*answer, hop.target);
    if (!next_url) return answer;
    auto next = http_split_url(*next_url);
    // Not followed: an address of another kind, a step down from https to http, or plain http
    // away from this computer. The redirect itself is the answer.
    if (!next) return answer;
    // From https no http target is followed, not even on this computer. From http, which is
    // already local, another http target must be local too.
    if (!next->secure && (hop.target.secure || !http_host_is_loopback(next->host))) return answer;
    if (platform::loopback_only() && !http_host_is_loopback(next->host)) return answer;
    if (redirects >= kHttpMaxRedirects) {
      return base::unexpected(http_error_message(kStageReceive, CURLE_TOO_MANY_REDIRECTS));
    }
    if (!same_origin(hop.target, *next)) {
      // Edits the hop's own list, so dropped headers stay dropped even if a later redirect leads
      // back to the first server.
      std::erase_if(hop.headers, [](const auto& h) {
        const std::string name = lower_ascii(h.first);
        for (std::string_view keep : kCrossOriginHeaders) {
          if (name == keep) return false;
        }
        return true;
      });
    }
    // After a 303, or a 301 or 302 to a POST, the next request is a GET without a body. A 307 or
    // 308 repeats method and body, and so does a 301 or 302 to a PUT. HEAD stays HEAD, so that no
    // body is fetched.
    const std::uint16_t s = answer->status;
    if (s == 303 || ((s == 301 || s == 302) && hop.method == "POST")) {
      if (hop.method != "HEAD") hop.method = "GET";
      hop.body.reset();
    }
    // Done last, because the checks above compare the new target with the old one.
    hop.target = std::move(*next);
  }
}

}  // namespace plimo::app

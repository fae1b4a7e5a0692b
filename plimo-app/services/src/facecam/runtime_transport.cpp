/*
 * Carries the facecam runtime's text requests and downloads over the HTTP functions of net/http.
 * It adds the Range header for a resumed download and reads back where the server's part really
 * begins.
 */
#include "plimo/app/services/facecam/runtime_transport.hpp"

#include <charconv>

#include "plimo/app/services/net/http.hpp"

namespace plimo::app {
namespace {

// "bytes <first>-<last>/<total>": the first byte's offset.
std::optional<std::uint64_t> range_start(const std::string* content_range) {
  if (content_range == nullptr) return std::nullopt;
  std::string_view s(*content_range);
  if (!s.starts_with("bytes ")) return std::nullopt;
  s.remove_prefix(6);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data() || end == s.data() + s.size() || *end != '-') return std::nullopt;
  return v;
}

class HttpsTransport final : public facecam::RuntimeTransport {
 public:
  base::Result<facecam::TextAnswer, std::string> get_text(const std::string& url,
                                                          std::uint32_t timeout_seconds) override {
    // An HTTP error status still counts as an answer here; only a failed exchange becomes an
    // error.
    auto r = http_request("GET", url, {}, std::nullopt, timeout_seconds);
    if (!r) return base::unexpected(std::move(r).error());
    return facecam::TextAnswer{r->status, std::move(r->body)};
  }

  base::Status<std::string> stream(const std::string& url, std::uint64_t offset,
                                   const std::function<bool(const facecam::StreamHead&)>& head,
                                   const std::function<bool(std::string_view)>& body,
                                   std::uint32_t timeout_seconds) override {
    HttpHeaders headers;
    // From offset 0 the whole file is wanted, so no range is asked for.
    if (offset > 0) headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
    return http_get_stream(
        url, headers, timeout_seconds,
        [&](const HttpStreamHead& h) {
          facecam::StreamHead out;
          out.status = h.status;
          // Only a 206 carries part of the file. After a 200 no start is read, which tells the
          // caller that the body is the whole file even though a range was asked for.
          if (h.status == 206) out.range_start = range_start(h.header("content-range"));
          return head(out);
        },
        body);
  }
};

}  // namespace

std::shared_ptr<facecam::RuntimeTransport> https_runtime_transport() { return std::make_shared<HttpsTransport>(); }

}  // namespace plimo::app

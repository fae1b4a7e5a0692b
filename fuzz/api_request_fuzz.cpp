// The local API's request-head parser and its query, path and header decoding on arbitrary bytes:
// never a crash; a complete head is complete exactly at its length and nowhere before; a fault
// stays the same fault whatever follows; decoded texts are valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plimo/app/api/events.hpp"
#include "plimo/app/api/http.hpp"
#include "plimo/base/utf8.hpp"

namespace {

using namespace plimo::app::api;

// The trap ends the process at the failed check, so the fuzzer keeps the input that led there.
[[noreturn]] void fault() { __builtin_trap(); }

// Compares by content, so a reason added to the parser must be added here too or its first
// appearance traps.
bool known_reason(std::string_view e) {
  return e == head_error::kHeaderName || e == head_error::kHeaderValue || e == head_error::kNewLine ||
         e == head_error::kToken || e == head_error::kTooManyHeaders || e == head_error::kVersion;
}

// An empty part passes before its pointer is looked at, since an empty view need not point into
// the text.
bool inside(std::string_view outer, std::string_view part) {
  return part.empty() || (part.data() >= outer.data() && part.data() + part.size() <= outer.data() + outer.size());
}

void check_head(std::string_view text) {
  RequestHead head;
  const HeadParse p = parse_request_head(text, head);
  switch (p.status) {
    case HeadStatus::Complete: {
      // Ruling out length 0 here also keeps the length - 1 below from wrapping around.
      if (head.length == 0 || head.length > text.size() || head.header_count > kMaxHeaders) fault();
      if (head.method.empty() || head.target.empty()) fault();
      if (!inside(text, head.method) || !inside(text, head.target)) fault();
      for (std::size_t i = 0; i < head.header_count; ++i) {
        if (head.headers[i].name.empty() || !inside(text, head.headers[i].name)) fault();
        if (!inside(text, head.headers[i].value)) fault();
      }
      RequestHead again;
      const HeadParse exact = parse_request_head(text.substr(0, head.length), again);
      // The parser must stop exactly at the head's end: "GET / HTTP/1.1\r\n\r\n" has 18 bytes, so
      // 18 must read as Complete with length 18, and the first 17 as Incomplete.
      if (exact.status != HeadStatus::Complete || again.length != head.length) fault();
      if (parse_request_head(text.substr(0, head.length - 1), again).status != HeadStatus::Incomplete) fault();
      // The head's own views are raw bytes of the input; the list made from them must have
      // ASCII-lowercase names and valid UTF-8 values.
      for (const auto& [name, value] : header_list(head)) {
        for (char c : name) {
          if (c >= 'A' && c <= 'Z') fault();
        }
        if (!plimo::base::utf8_valid(value)) fault();
      }
      break;
    }
    case HeadStatus::Error: {
      if (!known_reason(p.error)) fault();
      RequestHead more;
      // The suffix closes any open line and brings a whole request, so a parser that skipped past
      // the fault would show up as Complete or with another reason.
      const std::string longer = std::string(text) + "\r\n\r\nGET / HTTP/1.1\r\n\r\n";
      const HeadParse q = parse_request_head(longer, more);
      if (q.status != HeadStatus::Error || q.error != p.error) fault();
      break;
    }
    case HeadStatus::Incomplete:
      if (!p.error.empty()) fault();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_head(text);

  if (auto query = parse_query(text)) {
    for (const auto& [k, v] : *query) {
      if (!plimo::base::utf8_valid(k) || !plimo::base::utf8_valid(v)) fault();
    }
  } else if (query.error().status != 400) {
    fault();
  }
  if (auto segments = path_segments(text)) {
    for (const std::string& s : *segments) {
      if (s.empty() || !plimo::base::utf8_valid(s)) fault();
    }
  }
  if (auto decoded = percent_decode(text)) {
    // An escape shrinks from three bytes to one, so growth would mean bytes were added, as when a
    // stray byte becomes a three-byte replacement character.
    if (!plimo::base::utf8_valid(*decoded) || decoded->size() > text.size()) fault();
  }

  // Header values reach these as valid UTF-8.
  const std::string value = plimo::base::utf8_lossy(text);
  if (auto token = bearer_token(std::string_view(value))) {
    // The token must be one unbroken piece of the header value, not a rebuilt text.
    if (token->empty() || value.find(*token) == std::string::npos) fault();
  }
  (void)host_is_local(std::string_view(value));
  (void)parse_content_length(value);
  (void)read_event_topics(QueryMap{{"topics", value}});
  return 0;
}

// What the local API client reads from a peer and from the command line: whole answers, API
// addresses, and the escapes it writes into request targets. Any bytes must give a value or one of
// the client's texts, never a crash; an answer that reads must write and read back the same, and
// an escaped text must decode back to its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plimo/app/api/client.hpp"
#include "plimo/app/cli/remote_face.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/utf8.hpp"

using namespace plimo;
using namespace plimo::app;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes behind an escaped text, or abort when it holds anything but kept bytes and %XX.
std::string unescape(std::string_view text, std::string_view kept_extra) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
      continue;
    }
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~").find(c) != std::string_view::npos ||
                      kept_extra.find(c) != std::string_view::npos;
    if (!kept) std::abort();
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto answer = api::parse_api_answer(text);
  if (answer) {
    const std::string compact = base::json::to_compact(*answer);
    auto again = base::json::parse(compact);
    if (!again || !(*again == *answer)) std::abort();
  } else {
    const std::string& m = answer.error().message;
    if (answer.error().kind != api::ApiClientErrorKind::BadAnswer || !base::utf8_valid(m)) std::abort();
    constexpr std::string_view kNotJson = "JSON이 아닌 응답이에요 (HTTP ";
    if (m != "HTTP 응답을 읽지 못했어요." && m.substr(0, kNotJson.size()) != kNotJson) std::abort();
  }

  if (auto port = api_url_port(text); port && *port == 0) std::abort();

  // A component escape decodes back to the bytes; a path escape keeps what was already escaped.
  if (unescape(api::percent_encode_component(text), "") != text) std::abort();
  const std::string target = api::build_request_target(text, {{std::string(text), std::string(text)}});
  (void)unescape(target, "/%!$&'()*+,;=:@?");
  if (api::ascii_uppercase_copy(text).size() != text.size()) std::abort();
  return 0;
}

// The raw commands of the command-line client: `request` calls any route and `openapi` prints the
// instance's OpenAPI document. Both print the whole answer, whatever its `ok`, in both modes.
#include <iostream>
#include <optional>
#include <string>

#include "plimo/app/cli/cli_client.hpp"
#include "plimo/app/cli/cli_format.hpp"

namespace plimo::app {

namespace {

constexpr std::uint32_t kOpenapiTimeoutS = 30;

}  // namespace

CliResult cli_command(const ApiClientConfig& config, const remote_command::Request& c) {
  // Refused before anything is read or sent: a line break in it would add header lines.
  if (!api::is_http_method(c.method)) {
    eprint_line(api::kBadMethodMessage);
    return base::unexpected(CliFailure{1});
  }
  if (c.path.empty() || c.path.front() != '/') {
    eprint_line("경로는 /로 시작해야 해요. 예: /v1/state");
    return base::unexpected(CliFailure{1});
  }
  std::optional<json::Value> body;
  if (c.body) {
    body = read_body_arg(*c.body);
    if (!body) return base::unexpected(CliFailure{1});
  }
  std::string_view path = c.path;
  api::QueryPairs query;
  if (const std::size_t q = path.find('?'); q != std::string_view::npos) {
    query = query_pairs_of(path.substr(q + 1));
    path = path.substr(0, q);
  }
  const std::string method = api::ascii_uppercase_copy(c.method);
  // As long as the route may take (a recording stop waits for its take), and a margin.
  PLIMO_TRY_ASSIGN(answer, cli_call(config, method, path, query, body, api::api_call_time_limit_s(method, path)));
  std::cout << pretty_json_text(answer) << '\n';
  // The answer already shows the error; only the status tells it.
  const json::Object* o = answer.if_object();
  const json::Value* ok = o != nullptr ? o->find("ok") : nullptr;
  if (ok != nullptr && ok->if_bool() != nullptr && !*ok->if_bool()) return base::unexpected(CliFailure{1});
  return base::Ok{};
}

CliResult cli_command(const ApiClientConfig& config, const remote_command::Openapi&) {
  PLIMO_TRY_ASSIGN(answer, cli_call(config, "GET", "/openapi.json", {}, std::nullopt, kOpenapiTimeoutS));
  std::cout << pretty_json_text(answer) << '\n';
  return base::Ok{};
}

}  // namespace plimo::app

#include "plimo/app/cli/cli_client.hpp"

#include <iostream>
#include <type_traits>
#include <variant>

#include "plimo/app/cli/cli_format.hpp"
#include "plimo/base/json_write.hpp"

namespace plimo::app {

base::Result<json::Value, CliFailure> cli_call(const ApiClientConfig& config, std::string_view method,
                                               std::string_view path, const api::QueryPairs& query,
                                               const std::optional<json::Value>& body, std::uint32_t timeout_s) {
  auto answer = api::api_client_request(config.target(), method, path, query, body, timeout_s);
  if (!answer) {
    // Also in JSON mode: standard output stays for answers.
    eprint_line(answer.error().message);
    return base::unexpected(CliFailure{answer.error().kind == api::ApiClientErrorKind::Unreachable ? 2 : 1});
  }
  return std::move(*answer);
}

base::Result<json::Value, CliFailure> cli_call_data(const ApiClientConfig& config, std::string_view method,
                                                    std::string_view path, const api::QueryPairs& query,
                                                    const std::optional<json::Value>& body, std::uint32_t timeout_s) {
  PLIMO_TRY_ASSIGN(answer, cli_call(config, method, path, query, body, timeout_s));
  if (config.json) {
    std::cout << pretty_json_text(answer) << '\n' << std::flush;
    return cli_print_error(config, answer);
  }
  // Text mode prints what it reads: names and texts of the answer come escaped.
  return cli_print_error(config, printable_texts(answer));
}

base::Result<json::Value, CliFailure> cli_print_error(const ApiClientConfig& config, const json::Value& answer) {
  const json::Object* envelope = answer.if_object();
  if (envelope != nullptr) {
    const json::Value* ok = envelope->find("ok");
    if (ok != nullptr && ok->if_bool() != nullptr && *ok->if_bool()) {
      const json::Value* data = envelope->find("data");
      return data == nullptr ? json::Value() : *data;
    }
  }
  if (config.json) return base::unexpected(CliFailure{1});

  const json::Object* error = nullptr;
  if (envelope != nullptr) {
    if (const json::Value* e = envelope->find("error")) error = e->if_object();
  }
  auto text_of = [&](std::string_view key, std::string_view fallback) -> std::string {
    if (error != nullptr) {
      if (const json::Value* v = error->find(key); v != nullptr && v->if_string() != nullptr) return *v->if_string();
    }
    return std::string(fallback);
  };
  const std::string message = text_of("message", "알 수 없는 오류예요.");
  const std::string code = text_of("code", "ERROR");
  eprint_line(message + " (" + code + ")");
  if (code == "UNAUTHORIZED") {
    std::visit(
        [](const auto& token) {
          using T = std::decay_t<decltype(token)>;
          if constexpr (std::is_same_v<T, api::token_source::Given>) {
            eprint_line("--token 또는 PLIMO_API_TOKEN으로 준 토큰을 확인해 주세요.");
          } else {
            eprint_line("토큰 파일: " + token.path + " (--data-dir나 PLIMO_API_TOKEN_FILE로 바꿀 수 있어요)");
          }
        },
        config.token);
    return base::unexpected(CliFailure{1});
  }
  if (error != nullptr) {
    if (const json::Value* details = error->find("details"); details != nullptr && !details->is_null()) {
      eprint_line(json::to_compact(*details));
    }
  }
  return base::unexpected(CliFailure{1});
}

}  // namespace plimo::app

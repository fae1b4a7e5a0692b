/*
 * Sends a request to the local API and reduces the answer envelope to its data or to an exit
 * status. cli_call does the transport, cli_call_data adds the JSON output and the unwrapping, and
 * cli_print_error judges the envelope and reports what went wrong. A CliFailure is built from a
 * status alone, 2 when the instance cannot be reached and 1 otherwise, so any message has to be
 * out before one is returned.
 */
#include "plimo/app/cli/cli_client.hpp"

#include <iostream>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "plimo/app/cli/cli_format.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/text_escape.hpp"

namespace plimo::app {

// Returns the whole envelope, even one that reports an error: only a failed request becomes a
// CliFailure here.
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
  // In JSON mode the full envelope goes to standard output, errors included, and cli_print_error
  // then adds only the status: {"ok":false} is printed and ends as status 1.
  if (config.json) {
    std::cout << pretty_json_text(answer) << '\n' << std::flush;
    return cli_print_error(config, answer);
  }
  // Text mode prints what it reads: names and texts of the answer come escaped.
  return cli_print_error(config, printable_texts(answer));
}

namespace {

// A token read from a file and refused: when the listener's /health names another token file, the
// port answers for another instance (another data folder's), which is what the user must hear.
std::optional<std::string> other_instance_text(const ApiClientConfig& config) {
  const auto* file = std::get_if<api::token_source::File>(&config.token);
  if (file == nullptr || !config.token_of_data_folder) return std::nullopt;
  // Asked through api_client_request rather than cli_call, so a failed probe prints nothing and
  // the caller falls back to the ordinary message. The timeout is 5 seconds.
  auto health = api::api_client_request(config.target(), "GET", "/health", {}, std::nullopt, 5);
  if (!health) return std::nullopt;
  const json::Object* envelope = health->if_object();
  const json::Value* data = envelope != nullptr ? envelope->find("data") : nullptr;
  const json::Object* fields = data != nullptr ? data->if_object() : nullptr;
  const json::Value* mark = fields != nullptr ? fields->find("instance") : nullptr;
  // Only a text mark that differs from the one of this token file counts; a missing or non-text
  // mark settles nothing.
  if (mark == nullptr || mark->if_string() == nullptr || *mark->if_string() == api::api_instance_mark(file->path)) {
    return std::nullopt;
  }
  return "포트 " + std::to_string(config.port) + "에서는 다른 데이터 폴더의 Plimo Dozedide가 답해요. 이 토큰 파일(" +
         base::escape_controls(file->path) +
         ")의 인스턴스가 아니에요. 이 데이터 폴더로 실행 중인지, 설정의 API 포트가 겹치지 않는지 확인해 주세요.";
}

}  // namespace

// Success needs ok to be the boolean true; "ok":1 counts as failure. In JSON mode a failure prints
// nothing here, so the caller must have written the answer already.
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
  // Falls back when the error object, the key or a text value is missing, so {"ok":false} still
  // yields the code ERROR.
  auto text_of = [&](std::string_view key, std::string_view fallback) -> std::string {
    if (error != nullptr) {
      if (const json::Value* v = error->find(key); v != nullptr && v->if_string() != nullptr) return *v->if_string();
    }
    return std::string(fallback);
  };
  const std::string message = text_of("message", "알 수 없는 오류예요.");
  const std::string code = text_of("code", "ERROR");
  // The probe runs before anything is printed, because its text replaces the server's message and
  // the token hint.
  if (code == "UNAUTHORIZED") {
    if (auto other = other_instance_text(config)) {
      eprint_line(*other + " (" + code + ")");
      return base::unexpected(CliFailure{1});
    }
  }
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
  // UNAUTHORIZED has returned by now, so details are shown for other codes only.
  if (error != nullptr) {
    if (const json::Value* details = error->find("details"); details != nullptr && !details->is_null()) {
      eprint_line(json::to_compact(*details));
    }
  }
  return base::unexpected(CliFailure{1});
}

}  // namespace plimo::app

#pragma once
// The client of the account service's auth interface (JSON over HTTPS under "/auth/v1"): one
// operation per account action, each turning the service's answer into a result or an
// AuthError that already carries the Korean text to show. It keeps no tokens itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/app/services/net/http.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"

namespace plimo::app {

inline constexpr std::string_view kAccountRemoteLogTarget = "plimo::account::remote";
inline constexpr std::uint32_t kAuthTimeoutSeconds = 15;

struct AuthSession {
  std::string access_token;
  std::string refresh_token;
  std::string user_id;
  std::string email;
};

struct AuthTokens {
  std::string access_token;
  std::string refresh_token;
};

struct AuthError {
  enum class Kind : std::uint8_t {
    Network,         // not reachable, not configured, a server error or an unreadable answer
    SessionExpired,  // the refresh token was refused: the sign-in is over
    Service,         // the service refused the request
  };
  Kind kind = Kind::Network;
  std::string code;  // Service: the service's error code (may be empty)
  std::string text;  // Network: the detail; otherwise the message to show

  static AuthError network(std::string detail) { return {Kind::Network, {}, std::move(detail)}; }
  static AuthError expired(std::string message) { return {Kind::SessionExpired, {}, std::move(message)}; }
  static AuthError service(std::string code, std::string message) {
    return {Kind::Service, std::move(code), std::move(message)};
  }
};

// The text to show: a Network error inside "서버에 연결하지 못했어요. 인터넷 연결을 확인해
// 주세요. (...)", the others their message.
std::string auth_error_text(const AuthError& e);

// Building blocks of the operations.
std::optional<AuthSession> auth_token_parse(const base::json::Value& v);
std::string auth_error_code(const base::json::Value& v);
AuthError auth_error_message(const HttpResponse& r);
base::Result<AuthSession, AuthError> auth_response_handle(const HttpResponse& r);

class AccountBackend {
 public:
  // auth_base: the service address followed by "/auth/v1"; empty when not configured.
  AccountBackend(std::string auth_base, std::string publishable_key)
      : auth_base_(std::move(auth_base)), key_(std::move(publishable_key)) {}

  const std::string& auth_base() const { return auth_base_; }

  // One request: POST/PUT of a compact JSON object to auth_base + "/" + path with the key (and
  // the bearer token when given). Any HTTP answer is returned; only transport fails.
  base::Result<HttpResponse, AuthError> auth_request(std::string_view method, std::string_view path,
                                                     const base::json::Object& body,
                                                     std::optional<std::string_view> bearer = std::nullopt) const;

  base::Result<AuthSession, AuthError> auth_sign_up(std::string_view email, std::string_view password) const;
  base::Result<AuthSession, AuthError> auth_sign_in(std::string_view email, std::string_view password) const;
  base::Status<AuthError> auth_resend_code(std::string_view email) const;
  base::Result<AuthSession, AuthError> auth_verify_signup(std::string_view email, std::string_view code) const;
  base::Status<AuthError> auth_send_reset(std::string_view email) const;
  base::Result<AuthSession, AuthError> auth_reset_password(std::string_view email, std::string_view code,
                                                           std::string_view new_password) const;
  // Best effort: refreshes first, then tells the service to end that session.
  void auth_sign_out(std::string_view refresh_token) const;
  base::Result<AuthTokens, AuthError> auth_refresh(std::string_view refresh_token) const;

 private:
  std::string auth_base_;
  std::string key_;
};

}  // namespace plimo::app

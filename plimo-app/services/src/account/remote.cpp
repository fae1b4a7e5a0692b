/*
 * Turns each account action into an HTTP request to the sign-in server and its answer into a
 * session, a token pair or an AuthError. All actions pass through auth_request, which reports only
 * transport and setup failures; the status and body are judged afterwards. The error kind steers
 * the callers: Network stands for no usable answer, Service carries a code and a text for the
 * user, and the expired kind comes only from auth_refresh. Tokens arrive as arguments and nothing
 * about a session is kept here.
 */
#include "plimo/app/services/account/remote.hpp"

#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/log.hpp"

namespace plimo::app {
namespace json = base::json;

namespace {

constexpr std::string_view kNotConfigured = "로그인 서버 주소가 설정되지 않은 빌드예요";
constexpr std::string_view kUnreadable = "로그인 서버 응답을 읽지 못했어요";
constexpr std::string_view kBusy = "로그인 서버가 잠시 요청을 받지 않아요";
constexpr std::string_view kRefreshRefused = "로그인이 만료됐어요. 다시 로그인해 주세요.";

bool is_2xx(std::uint16_t s) { return s >= 200 && s <= 299; }

// The body as JSON; anything that is not JSON reads as null.
json::Value body_json(const HttpResponse& r) {
  auto v = json::parse(r.body);
  return v ? std::move(v).value() : json::Value();
}

// The pointer leads into v and is good only as long as v lives. Null covers a value that is no
// object, a missing key and a member that is not text.
const std::string* text_at(const json::Value& v, std::string_view key) {
  const json::Object* o = v.if_object();
  if (o == nullptr) return nullptr;
  const json::Value* m = o->find(key);
  return m != nullptr ? m->if_string() : nullptr;
}

json::Object object_of(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.insert_or_assign(std::string(k), json::Value(v));
  return o;
}

// A 2xx answer that must carry a session, else the given Service error.
base::Result<AuthSession, AuthError> session_or(const HttpResponse& r, std::string_view code,
                                                std::string_view message) {
  if (!is_2xx(r.status)) return base::unexpected(auth_error_message(r));
  auto v = json::parse(r.body);
  if (!v) return base::unexpected(AuthError::network(std::string(kUnreadable)));
  auto s = auth_token_parse(*v);
  // The request succeeded but brought no tokens, which for these callers is a regular outcome with
  // its own code and prompt.
  if (!s) return base::unexpected(AuthError::service(std::string(code), std::string(message)));
  return std::move(*s);
}

}  // namespace

// Only Network texts are technical and get a sentence around them; the other kinds already hold
// text for the user.
std::string auth_error_text(const AuthError& e) {
  if (e.kind == AuthError::Kind::Network) {
    return "서버에 연결하지 못했어요. 인터넷 연결을 확인해 주세요. (" + e.text + ")";
  }
  return e.text;
}

// Both tokens must be there and not empty. The user's id and e-mail are optional and stay empty
// when missing; store_session then refuses an empty id and fills in the e-mail.
std::optional<AuthSession> auth_token_parse(const json::Value& v) {
  const std::string* access = text_at(v, "access_token");
  const std::string* refresh = text_at(v, "refresh_token");
  if (access == nullptr || access->empty() || refresh == nullptr || refresh->empty()) return std::nullopt;
  AuthSession s;
  s.access_token = *access;
  s.refresh_token = *refresh;
  // if_object cannot be null here, since the tokens were found in it.
  if (const json::Value* user = v.if_object()->find("user")) {
    if (const std::string* id = text_at(*user, "id")) s.user_id = *id;
    if (const std::string* email = text_at(*user, "email")) s.email = *email;
  }
  return s;
}

// "error_code" wins over "error" when both are texts; with neither the code is empty.
std::string auth_error_code(const json::Value& v) {
  if (const std::string* c = text_at(v, "error_code")) return *c;
  if (const std::string* c = text_at(v, "error")) return *c;
  return {};
}

AuthError auth_error_message(const HttpResponse& r) {
  // A 5xx counts as a connection problem and its body is not read: 503 becomes the Network text
  // "로그인 서버 503".
  if (r.status >= 500) return AuthError::network("로그인 서버 " + std::to_string(r.status));
  const std::string code = auth_error_code(body_json(r));
  std::string message;
  // Tested before the plain 429 below, so a mail limit sent with that status keeps its more exact
  // message.
  if (code == "over_email_send_rate_limit") {
    message = "메일을 너무 자주 보냈어요. 잠시 뒤에 다시 해 주세요.";
  } else if (r.status == 429) {
    message = "시도가 너무 많아요. 잠시 뒤에 다시 해 주세요.";
  } else if (code == "otp_expired") {
    message = "코드가 맞지 않거나 만료됐어요. 메일의 6자리 코드를 다시 확인하거나 새 코드를 받아 주세요.";
  } else if (code == "user_banned") {
    message = "이용이 정지된 계정이에요.";
  } else if (code == "email_exists" || code == "user_already_exists") {
    message = "이미 가입한 이메일이에요. 로그인해 주세요.";
  } else if (code == "invalid_grant" || code == "invalid_credentials") {
    message = "이메일이나 비밀번호가 맞지 않아요.";
  } else if (code == "weak_password") {
    message = "비밀번호가 너무 쉬워요. 8자 이상으로 더 길게 만들어 주세요.";
  } else if (code == "same_password") {
    message = "지금 비밀번호와 다른 비밀번호를 넣어 주세요.";
  } else if (code == "signup_disabled" || code == "email_provider_disabled") {
    message = "지금은 새 가입을 받지 않아요.";
  } else if (code == "email_not_confirmed") {
    message = "메일함에서 가입 확인을 먼저 해 주세요.";
  } else if (code == "email_address_invalid") {
    message = "이메일 형식이 맞지 않아요.";
  } else if (code == "over_request_rate_limit") {
    message = "시도가 너무 많아요. 잠시 뒤에 다시 해 주세요.";
  } else {
    // Unknown codes show status and code for support: 418 with "teapot" ends in "(418 teapot)",
    // and without a code in "(418 )".
    message = "로그인하지 못했어요. (" + std::to_string(r.status) + " " + code + ")";
  }
  return AuthError::service(code, std::move(message));
}

// Unlike session_or, a 2xx without tokens is an unreadable answer here, because these callers
// cannot go on without a session.
base::Result<AuthSession, AuthError> auth_response_handle(const HttpResponse& r) {
  if (!is_2xx(r.status)) return base::unexpected(auth_error_message(r));
  auto v = json::parse(r.body);
  if (!v) return base::unexpected(AuthError::network(std::string(kUnreadable)));
  auto s = auth_token_parse(*v);
  if (!s) return base::unexpected(AuthError::network(std::string(kUnreadable)));
  return std::move(*s);
}

base::Result<HttpResponse, AuthError> AccountBackend::auth_request(std::string_view method, std::string_view path,
                                                                   const json::Object& body,
                                                                   std::optional<std::string_view> bearer) const {
  // Without a base or key no request is sent, and the caller sees a Network error.
  if (auth_base_.empty() || key_.empty()) return base::unexpected(AuthError::network(std::string(kNotConfigured)));
  const std::string url = auth_base_ + "/" + std::string(path);
  HttpHeaders headers = {{"Content-Type", "application/json"}, {"apikey", key_}};
  // The api key goes out with each request; the bearer token only where the call acts for a
  // signed-in user.
  if (bearer) headers.emplace_back("Authorization", "Bearer " + std::string(*bearer));
  auto r = http_request(method, url, headers, json::to_compact(json::Value(body)), kAuthTimeoutSeconds);
  // Only a failed transfer ends here. A 4xx or 5xx is returned as a normal response, so each
  // caller must check the status.
  if (!r) return base::unexpected(AuthError::network(std::move(r).error()));
  return std::move(r).value();
}

base::Result<AuthSession, AuthError> AccountBackend::auth_sign_up(std::string_view email,
                                                                  std::string_view password) const {
  auto r = auth_request("POST", "signup", object_of({{"email", email}, {"password", password}}));
  if (!r) return base::unexpected(std::move(r).error());
  // No session means the address has to be confirmed first; the "needs_verification" code lets the
  // caller ask for the mailed code.
  return session_or(*r, "needs_verification", "메일로 보낸 6자리 코드를 넣어 주세요.");
}

base::Result<AuthSession, AuthError> AccountBackend::auth_sign_in(std::string_view email,
                                                                  std::string_view password) const {
  auto r = auth_request("POST", "token?grant_type=password", object_of({{"email", email}, {"password", password}}));
  if (!r) return base::unexpected(std::move(r).error());
  return auth_response_handle(*r);
}

base::Status<AuthError> AccountBackend::auth_resend_code(std::string_view email) const {
  auto r = auth_request("POST", "resend", object_of({{"type", "signup"}, {"email", email}}));
  if (!r) return base::unexpected(std::move(r).error());
  // Success has nothing to read, so only the status counts.
  if (!is_2xx(r->status)) return base::unexpected(auth_error_message(*r));
  return base::Ok{};
}

base::Result<AuthSession, AuthError> AccountBackend::auth_verify_signup(std::string_view email,
                                                                        std::string_view code) const {
  auto r = auth_request("POST", "verify", object_of({{"type", "email"}, {"email", email}, {"token", code}}));
  if (!r) return base::unexpected(std::move(r).error());
  // The code was accepted but no session came along, so the user is asked to sign in.
  return session_or(*r, "verified_sign_in", "메일을 확인했어요. 로그인해 주세요.");
}

base::Status<AuthError> AccountBackend::auth_send_reset(std::string_view email) const {
  auto r = auth_request("POST", "recover", object_of({{"email", email}}));
  if (!r) return base::unexpected(std::move(r).error());
  if (!is_2xx(r->status)) return base::unexpected(auth_error_message(*r));
  return base::Ok{};
}

// Works in two steps: the mailed code buys a session, and its access token authorises the password
// change. The order is fixed, and the session is returned only after both succeed.
base::Result<AuthSession, AuthError> AccountBackend::auth_reset_password(std::string_view email, std::string_view code,
                                                                         std::string_view new_password) const {
  auto step1 = auth_request("POST", "verify", object_of({{"type", "recovery"}, {"email", email}, {"token", code}}));
  if (!step1) return base::unexpected(std::move(step1).error());
  auto session = auth_response_handle(*step1);
  // Stops before the password request when the code was refused.
  if (!session) return session;
  auto step2 = auth_request("PUT", "user", object_of({{"password", new_password}}), session->access_token);
  if (!step2) return base::unexpected(std::move(step2).error());
  if (!is_2xx(step2->status)) return base::unexpected(auth_error_message(*step2));
  return session;
}

// Sorts failures with care, because an expired result makes error_text end the local sign-in,
// while the other kinds leave it in place for another try.
base::Result<AuthTokens, AuthError> AccountBackend::auth_refresh(std::string_view refresh_token) const {
  auto r = auth_request("POST", "token?grant_type=refresh_token", object_of({{"refresh_token", refresh_token}}));
  if (!r) return base::unexpected(std::move(r).error());
  const json::Value v = body_json(*r);
  if (r->status == 200) {
    auto s = auth_token_parse(v);
    if (!s) return base::unexpected(AuthError::network(std::string(kUnreadable)));
    // The user part is dropped; valid_access_token compares the account itself.
    return AuthTokens{std::move(s->access_token), std::move(s->refresh_token)};
  }
  // Has to come before the test for 400, 401 and 403: a rate limit sent with one of those would
  // otherwise pass for an expired session.
  if (r->status == 429 || auth_error_code(v) == "over_request_rate_limit") {
    return base::unexpected(AuthError::network(std::string(kBusy)));
  }
  if (r->status == 400 || r->status == 401 || r->status == 403) {
    return base::unexpected(AuthError::expired(std::string(kRefreshRefused)));
  }
  return base::unexpected(auth_error_message(*r));
}

// The logout request needs an access token, so the refresh token is traded for one first. This is
// best effort: the local sign-out is already done, and failures to reach the server go only to the
// debug log.
void AccountBackend::auth_sign_out(std::string_view refresh_token) const {
  auto tokens = auth_refresh(refresh_token);
  if (!tokens) {
    base::log_debug(kAccountRemoteLogTarget, "로그아웃을 서버에 알리지 못했어요: " + auth_error_text(tokens.error()));
    return;
  }
  auto r = auth_request("POST", "logout?scope=local", json::Object{}, tokens->access_token);
  if (!r) base::log_debug(kAccountRemoteLogTarget, "로그아웃을 서버에 알리지 못했어요: " + auth_error_text(r.error()));
}

}  // namespace plimo::app

/*
 * Carries out the account actions of the GUI: each checks its input, calls the backend, and turns
 * the result into a service state or a text to show. Sign-up and sign-in may end in a session or
 * in a wait for the mailed code. During that wait the AccountService holds the pending address,
 * which account_verify_email and account_resend_code read, so neither does anything until one of
 * the first two has set it. Failed checks return before the backend is called.
 */
#include "plimo/app/services/gui/account.hpp"

#include "plimo/base/log.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/base/utf8.hpp"

namespace plimo::app {
namespace {

constexpr std::string_view kBadEmail = "이메일 형식이 맞지 않아요.";
constexpr std::string_view kShortPassword = "비밀번호는 8자 이상이어야 해요.";
constexpr std::string_view kEmptyFields = "이메일과 비밀번호를 입력해 주세요.";
constexpr std::string_view kNothingPending = "가입이나 로그인부터 다시 해 주세요.";
constexpr std::string_view kBadCode = "메일로 받은 6자리 숫자를 넣어 주세요.";

// Owns a copy of the text and converts to both result types used here.
base::Unexpected<std::string> fail(std::string_view text) { return base::unexpected(std::string(text)); }

}  // namespace

std::string account_email_cut(std::string_view email) { return std::string(base::unicode::trim(email)); }

// Counts characters, not bytes, and stops at the eighth: 8 Hangul syllables (24 bytes) pass, while
// 7 fail although they take 21 bytes.
bool account_password_long_enough(std::string_view password) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < password.size() && count < 8; ++count) i += base::utf8_decode_at(password, i).len;
  return count >= 8;
}

// Everything but ASCII digits is ignored, so "123 456" pasted from a mail becomes "123456". Five
// or seven digits give nothing.
std::optional<std::string> account_code_digits(std::string_view code) {
  std::string digits;
  for (char c : code) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  if (digits.size() != 6) return std::nullopt;
  return digits;
}

AccountAnswer account_sign_up(AccountService& service, std::string_view email_in, std::string_view password) {
  const std::string email = account_email_cut(email_in);
  if (email.find('@') == std::string::npos) return fail(kBadEmail);
  if (!account_password_long_enough(password)) return fail(kShortPassword);
  auto session = service.backend().auth_sign_up(email, password);
  if (session) {
    base::log_debug(kAccountLogTarget, email + "(으)로 가입했어요");
    return service.store_session(*session, email);
  }
  // The backend reports a sign-up that waits for its mail as an error with this code. Here it is a
  // normal outcome and moves the service into the wait.
  if (session.error().kind == AuthError::Kind::Service && session.error().code == "needs_verification") {
    base::log_debug(kAccountLogTarget, email + "(으)로 가입했어요. 메일 확인을 기다려요");
    return service.await_verification(email);
  }
  return fail(auth_error_text(session.error()));
}

AccountAnswer account_sign_in(AccountService& service, std::string_view email_in, std::string_view password) {
  const std::string email = account_email_cut(email_in);
  // The length rule is left to sign-up and reset; signing in only needs both fields filled.
  if (email.empty() || password.empty()) return fail(kEmptyFields);
  auto session = service.backend().auth_sign_in(email, password);
  if (session) return service.store_session(*session, email);
  if (session.error().kind == AuthError::Kind::Service && session.error().code == "email_not_confirmed") {
    // The account exists but its sign-up was never confirmed: a fresh code goes out.
    auto resent = service.backend().auth_resend_code(email);
    // A failed resend is logged only. The user still reaches the code step, where
    // account_resend_code can try again.
    if (!resent) {
      base::log_warn(kAccountLogTarget, "가입 확인 코드를 보내지 못했어요: " + auth_error_text(resent.error()));
    }
    return service.await_verification(email);
  }
  return fail(auth_error_text(session.error()));
}

AccountAnswer account_verify_email(AccountService& service, std::string_view code) {
  // The address is held in a local copy, because it is still needed after clear_verify_email
  // below.
  const std::optional<std::string> pending = service.verify_email();
  if (!pending) return fail(kNothingPending);
  const auto digits = account_code_digits(code);
  if (!digits) return fail(kBadCode);
  auto session = service.backend().auth_verify_signup(*pending, *digits);
  if (session) {
    // Cleared only once the code was accepted; after an ordinary failure the address stays pending
    // and another code can be tried.
    service.clear_verify_email();
    base::log_debug(kAccountLogTarget, *pending + " 가입 확인을 마쳤어요");
    return service.store_session(*session, *pending);
  }
  // The sign-up is over but no session came with it, so the wait ends and the backend's own text
  // is shown as an error.
  if (session.error().kind == AuthError::Kind::Service && session.error().code == "verified_sign_in") {
    service.clear_verify_email();
    return fail(session.error().text);
  }
  return fail(auth_error_text(session.error()));
}

AccountDone account_resend_code(AccountService& service) {
  const std::optional<std::string> pending = service.verify_email();
  if (!pending) return fail(kNothingPending);
  auto sent = service.backend().auth_resend_code(*pending);
  if (!sent) return fail(auth_error_text(sent.error()));
  return base::Ok{};
}

AccountDone account_send_reset(AccountService& service, std::string_view email_in) {
  const std::string email = account_email_cut(email_in);
  if (email.find('@') == std::string::npos) return fail(kBadEmail);
  auto sent = service.backend().auth_send_reset(email);
  if (!sent) return fail(auth_error_text(sent.error()));
  // Remembered only after the backend accepted the request.
  service.remember_email(email);
  return base::Ok{};
}

// Needs no pending address, since the caller passes the email in. The code is checked before the
// password, so with both wrong the code message is shown.
AccountAnswer account_reset_password(AccountService& service, std::string_view email_in, std::string_view code,
                                     std::string_view password) {
  const std::string email = account_email_cut(email_in);
  const auto digits = account_code_digits(code);
  if (!digits) return fail(kBadCode);
  if (!account_password_long_enough(password)) return fail(kShortPassword);
  auto session = service.backend().auth_reset_password(email, *digits, password);
  if (!session) return fail(auth_error_text(session.error()));
  base::log_debug(kAccountLogTarget, email + " 비밀번호를 바꿨어요");
  return service.store_session(*session, email);
}

AccountView account_sign_out(AccountService& service) { return service.sign_out(); }

// Ends the wait on this side only, without a call to the backend, and returns the view as it then
// stands.
AccountView account_cancel_verification(AccountService& service) {
  service.clear_verify_email();
  return service.view();
}

}  // namespace plimo::app

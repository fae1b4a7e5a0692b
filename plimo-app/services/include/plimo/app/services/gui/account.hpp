#pragma once
// The account operations behind the window application's account commands (account_sign_up,
// account_sign_in, account_verify_email, account_resend_code, account_send_reset,
// account_reset_password, and sign-out). Each checks the user's input before any request,
// calls the auth service through the account service, keeps its state up to date and answers
// the account view (done: nothing) or one Korean sentence. They block on the network: the
// command layer runs them on its blocking pool and answers the page with
// account_view_to_json (done: null).
#include <optional>
#include <string>
#include <string_view>

#include "plimo/app/services/account/mod.hpp"
#include "plimo/base/result.hpp"

namespace plimo::app {

using AccountAnswer = base::Result<AccountView, std::string>;
using AccountDone = base::Status<std::string>;

AccountAnswer account_sign_up(AccountService& service, std::string_view email, std::string_view password);
AccountAnswer account_sign_in(AccountService& service, std::string_view email, std::string_view password);
AccountAnswer account_verify_email(AccountService& service, std::string_view code);
AccountDone account_resend_code(AccountService& service);
AccountDone account_send_reset(AccountService& service, std::string_view email);
AccountAnswer account_reset_password(AccountService& service, std::string_view email, std::string_view code,
                                     std::string_view password);
// Signs out at once; the service hears of it in the background.
AccountView account_sign_out(AccountService& service);
// Gives up waiting for a sign-up code.
AccountView account_cancel_verification(AccountService& service);

// The input rules.
// The e-mail without Unicode White_Space at either end.
std::string account_email_cut(std::string_view email);
// At least 8 Unicode scalar values.
bool account_password_long_enough(std::string_view password);
// The ASCII digits of the text, when there are exactly 6 of them.
std::optional<std::string> account_code_digits(std::string_view code);

}  // namespace plimo::app

#pragma once
// The one object that knows who is signed in: the record in account.json, the sign-in session
// (refresh token in the keyring, access token only in memory) and the e-mail whose sign-up
// waits for its code. It reaches the auth service only through AccountBackend and keeps secrets
// only through CredentialStore. Its operations block; none shows anything itself.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/app/services/account/credential_store.hpp"
#include "plimo/app/services/account/remote.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/core/config/data_paths.hpp"

namespace plimo::app {

inline constexpr std::string_view kAccountLogTarget = "plimo::account";
// Where the account service lives; PLIMO_SUPABASE_URL and PLIMO_SUPABASE_KEY replace these
// defaults when they are set to something other than blanks.
inline constexpr const char* kAccountUrlEnv = "PLIMO_SUPABASE_URL";
inline constexpr const char* kAccountKeyEnv = "PLIMO_SUPABASE_KEY";
inline constexpr std::string_view kAccountServiceUrl = "https://plimo-dozedide.supabase.co";
inline constexpr std::string_view kAccountServiceKey = "sb_publishable_PlimoDozedideBuiltInClientKey01";

// The record of account.json, keys in file order.
struct Account {
  std::optional<std::string> email;       // the signed-in account; none when signed out
  std::optional<std::string> user_id;     // the service's id of that user
  std::uint64_t signed_in_at = 0;         // Unix second of the last sign-in; 0 when signed out
  std::optional<std::string> last_email;  // survives sign-out
  friend bool operator==(const Account&, const Account&) = default;
};

// The record, or none when the file is missing or not exactly that shape (malformed, trailing
// text, a key twice, a known key of the wrong type). A leading byte-order mark is skipped.
std::optional<Account> account_file_read(const std::filesystem::path& path);
// Pretty JSON (two spaces), every key written, nothing after the closing brace.
std::string account_file_text(const Account& a);

struct AccountView {
  std::optional<std::string> email;
  std::optional<std::string> last_email;
  std::uint64_t signed_in_at = 0;
  std::optional<std::string> verify_email;
  friend bool operator==(const AccountView&, const AccountView&) = default;
};

// The answer of every account command: {"email", "last_email", "signed_in_at", "verify_email"}.
std::string account_view_to_json(const AccountView& v);
// The local API's account summary: {"signed_in": bool}.
base::json::Value account_view_build(const AccountView& v);

// The "exp" claim of a token's payload (base64url without padding, a non-negative integer).
std::optional<std::uint64_t> jwt_exp(std::string_view token);

// Unix seconds, 0 before 1970.
using AccountClock = std::function<std::uint64_t()>;
std::uint64_t account_system_clock();

// The service address followed by "/auth/v1" and the publishable key, from the environment or
// the built-in defaults (every trailing "/" of the address removed; empty when nothing is left).
std::string account_auth_base();
std::string account_publishable_key();

// What a service is built from (tests give their own).
struct AccountServiceParts {
  std::shared_ptr<const AccountBackend> backend;
  std::shared_ptr<const CredentialStore> store;        // the refresh token
  std::shared_ptr<const CredentialStore> old_session;  // deleted at start
  AccountClock clock = account_system_clock;
};

class AccountService {
 public:
  // From the environment and the keyring, as the program builds it.
  static std::shared_ptr<AccountService> create(const core::DataPaths& paths);
  static std::shared_ptr<AccountService> create(const core::DataPaths& paths, AccountServiceParts parts);
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  const AccountBackend& backend() const { return *backend_; }
  const CredentialStore& store() const { return *store_; }
  const std::filesystem::path& account_path() const { return account_path_; }

  // Keeps a new sign-in (from sign-in, sign-up, code or password reset): the refresh token in
  // the keyring, the access token in memory, the record saved. The e-mail typed stands in for
  // an empty one in the session.
  base::Result<AccountView, std::string> store_session(const AuthSession& session, std::string_view typed_email);
  // Makes the e-mail the one waiting for its code (and the record's last e-mail).
  AccountView await_verification(std::string_view email);
  AccountView view() const;
  std::optional<std::string> user_id() const;

  // An access token that has more than a minute left, refreshed when needed (one refresh at a
  // time; a waiting caller gets the fresh token).
  base::Result<std::string, AuthError> valid_access_token();
  // The text to show for the error of a request made as that user; a SessionExpired error ends
  // that user's session first.
  std::string error_text(std::string_view user_id, AuthError error);
  // Ends the session of that user: never touches the session of another user who signed in
  // since.
  void session_expired(std::string_view user_id);

  // The e-mail waiting for its code.
  std::optional<std::string> verify_email() const;
  void clear_verify_email();
  // The record's last e-mail, saved (a reset code was sent to it).
  void remember_email(std::string_view email);
  // Signs out: the stored token and the access token go, the record is cleared and saved, and
  // the service is told on the thread "plimo-sign-out".
  AccountView sign_out();
  // Waits for the sign-out notices still running.
  void wait_background();

 private:
  AccountService(const core::DataPaths& paths, AccountServiceParts parts);
  void start_up();
  void clear_sign_in();  // account lock held
  void save();           // account lock held

  std::filesystem::path account_path_;
  std::shared_ptr<const AccountBackend> backend_;
  std::shared_ptr<const CredentialStore> store_;
  std::shared_ptr<const CredentialStore> old_session_;
  AccountClock clock_;

  // Lock order: session, account, store; the verification lock is taken only inside the
  // account lock or alone.
  mutable std::mutex session_mu_;
  std::optional<std::string> access_token_;
  std::uint64_t access_expiry_ = 0;
  std::optional<std::string> refused_token_;  // the refresh token the service last refused

  mutable std::mutex account_mu_;
  Account record_;

  // Writes and deletes of the stored token, so a check of what is stored and the change made
  // after it are one step.
  mutable std::mutex store_mu_;

  mutable std::mutex verify_mu_;
  std::optional<std::string> verify_email_;

  std::mutex background_mu_;
  std::vector<base::NamedThread> background_;
};

std::shared_ptr<AccountService> account_service_new(const core::DataPaths& paths);

// The headless host's account summary: from the service it holds, or from a service built for
// this one call.
base::json::Value api_host_headless_account_status(const core::DataPaths& paths,
                                                   const std::shared_ptr<AccountService>& held);

}  // namespace plimo::app

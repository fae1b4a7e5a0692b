/*
 * Holds the local side of a sign-in: the account record in a JSON file, the refresh token in the
 * keyring and the access token with its expiry in memory. A new session fills all three;
 * valid_access_token then hands out the access token or trades the refresh token for a new pair,
 * and expiry or sign-out empties them again. Where locks nest, the order is session_mu_,
 * account_mu_, store_mu_, and view takes verify_mu_ inside account_mu_; another order can
 * deadlock. Telling the server about a sign-out runs on background threads, which the destructor
 * joins.
 */
#include "plimo/app/services/account/mod.hpp"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "plimo/base/json_read.hpp"
#include "plimo/base/json_record.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/core/config/json_file.hpp"

namespace plimo::app {
namespace json = base::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSignInAgain = "다시 로그인해 주세요.";
constexpr std::string_view kNoUserId = "로그인 서버 응답을 읽지 못했어요.";
// account.json is a few hundred bytes; anything near this is not ours.
constexpr std::uint64_t kAccountFileMaxBytes = 1u << 20;

// Reading and writing the file share this one table, so a field added here takes part in both.
inline constexpr auto kAccountRecord =
    json::record<Account>("Account", json::field("email", &Account::email), json::field("user_id", &Account::user_id),
                          json::field("signed_in_at", &Account::signed_in_at),
                          json::field("last_email", &Account::last_email))
        .without_array_form();

int b64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Collects 6 bits per character and emits a byte as soon as 8 are there. "TQ" is 19 and 16, so 12
// bits: the first 8 give "M" and the last 4 are zero. "TR" leaves 0001 over and is refused. The
// padding sign "=" is refused too.
std::optional<std::string> b64url_decode(std::string_view s) {
  // One character beyond a group of four brings only 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = b64url_value(c);
    if (v < 0) return std::nullopt;
    // Old bits are not masked off; they leave at the top of the unsigned value, and at most the
    // low 12 are still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Bits left over must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// A configured text: the variable when it holds text other than blanks, else the default.
std::string configured(const char* env, std::string_view fallback) {
  const char* v = std::getenv(env);
  if (v == nullptr) return std::string(fallback);
  const std::string_view s(v);
  if (!base::utf8_valid(s) || base::unicode::trim(s).empty()) return std::string(fallback);
  // Trimming serves only the test for blanks; the value keeps its outer white space.
  return std::string(s);
}

void put_optional(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

}  // namespace

// Each failure ends as none, which start_up treats like an empty record.
std::optional<Account> account_file_read(const fs::path& path) {
  auto bytes = core::read_config_file(path, kAccountFileMaxBytes);
  if (!bytes || !bytes->has_value()) return std::nullopt;
  auto record = json::from_text(**bytes, kAccountRecord);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

std::string account_file_text(const Account& a) { return json::to_json_pretty(kAccountRecord, a); }

// Absent texts are written as null, so the keys are there in every state; signed_in_at is 0 when
// signed out.
std::string account_view_to_json(const AccountView& v) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  put_optional(w, "email", v.email);
  put_optional(w, "last_email", v.last_email);
  w.key("signed_in_at");
  w.u64(v.signed_in_at);
  put_optional(w, "verify_email", v.verify_email);
  w.end_object();
  return out;
}

// Gives away only whether someone is signed in, not the address.
json::Value account_view_build(const AccountView& v) {
  json::Object o;
  o.insert_or_assign("signed_in", json::Value(v.email.has_value()));
  return json::Value(std::move(o));
}

// Takes the part after the first dot, decodes it and reads "exp". The callers use it only to time
// the next refresh and assume 300 seconds when this gives none.
std::optional<std::uint64_t> jwt_exp(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  // Without a second dot find gives npos, and substr then keeps the whole rest.
  payload = payload.substr(0, payload.find('.'));
  auto bytes = b64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto v = json::parse(*bytes);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* exp = v->if_object()->find("exp");
  if (exp == nullptr || exp->if_uint() == nullptr) return std::nullopt;
  return *exp->if_uint();
}

std::uint64_t account_system_clock() {
  using namespace std::chrono;
  const auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0; a plain cast would turn the negative count into a huge time.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string account_auth_base() {
  std::string url = configured(kAccountUrlEnv, kAccountServiceUrl);
  while (!url.empty() && url.back() == '/') url.pop_back();
  // An empty base stays empty instead of becoming "/auth/v1", because auth_request recognises a
  // build without a server by it.
  return url.empty() ? std::string() : url + "/auth/v1";
}

std::string account_publishable_key() { return configured(kAccountKeyEnv, kAccountServiceKey); }

std::shared_ptr<AccountService> AccountService::create(const core::DataPaths& paths) {
  AccountServiceParts parts;
  parts.backend = std::make_shared<const AccountBackend>(account_auth_base(), account_publishable_key());
  parts.store = std::make_shared<const CredentialStore>(std::string(kAuthTarget));
  parts.old_session = std::make_shared<const CredentialStore>(std::string(kOldSessionTarget));
  return create(paths, std::move(parts));
}

// start_up runs before the pointer is handed out, which is why it may touch record_ without a
// lock.
std::shared_ptr<AccountService> AccountService::create(const core::DataPaths& paths, AccountServiceParts parts) {
  std::shared_ptr<AccountService> s(new AccountService(paths, std::move(parts)));
  s->start_up();
  return s;
}

AccountService::AccountService(const core::DataPaths& paths, AccountServiceParts parts)
    : account_path_(paths.account),
      backend_(std::move(parts.backend)),
      store_(std::move(parts.store)),
      old_session_(std::move(parts.old_session)),
      clock_(parts.clock ? std::move(parts.clock) : AccountClock(account_system_clock)) {}

// Can block for as long as a sign-out request is still under way.
AccountService::~AccountService() { wait_background(); }

// Brings the record into line with the keyring: a sign-in survives only with an e-mail, a user id
// and a stored refresh token. Corrections stay in memory until a later save.
void AccountService::start_up() {
  if (old_session_) old_session_->cred_delete();
  record_ = account_file_read(account_path_).value_or(Account{});
  if (!record_.email) return;
  if (!record_.user_id) {
    clear_sign_in();
    return;
  }
  auto stored = store_->cred_lookup();
  if (!stored) {
    // A keyring that is locked or away says nothing about the sign-in: it stays.
    base::log_warn(kAccountLogTarget, stored.error());
    return;
  }
  if (!stored->has_value()) clear_sign_in();
}

// The address moves to last_email before it is cleared, so it outlives the sign-in. This does not
// save, and once the service is shared the caller must hold account_mu_.
void AccountService::clear_sign_in() {
  if (record_.email) record_.last_email = record_.email;
  record_.email.reset();
  record_.user_id.reset();
  record_.signed_in_at = 0;
}

// Reads record_, so callers hold account_mu_. A failed write is only logged and the state in
// memory stays in force.
void AccountService::save() {
  auto saved = core::save_json_atomic(account_path_, account_file_text(record_));
  if (!saved) base::log_error(kAccountLogTarget, "계정 정보를 저장하지 못했어요: " + saved.error().text());
}

base::Result<AccountView, std::string> AccountService::store_session(const AuthSession& session,
                                                                     std::string_view typed_email) {
  // Checked before anything is written, so a refused session leaves the earlier sign-in as it was.
  if (session.user_id.empty()) return base::unexpected(std::string(kNoUserId));
  // The server's spelling of the address wins; the typed one only fills a gap.
  const std::string email = session.email.empty() ? std::string(typed_email) : session.email;
  {
    std::lock_guard store_lock(store_mu_);
    // The keyring comes first because it is the step that can fail the sign-in; on failure neither
    // the tokens in memory nor the record have changed.
    auto written = store_->cred_write(session.refresh_token);
    if (!written) return base::unexpected(std::move(written).error());
  }
  const std::uint64_t now = clock_();
  // A token without a readable expiry at time 1000 is taken to last until 1300; with the margin of
  // 60 in valid_access_token it is handed out up to 1239.
  const std::uint64_t expiry = jwt_exp(session.access_token).value_or(now + 300);
  {
    std::lock_guard lock(session_mu_);
    access_token_ = session.access_token;
    access_expiry_ = expiry;
    // A refusal noted for an earlier token must not count against this session.
    refused_token_.reset();
  }
  {
    std::lock_guard lock(account_mu_);
    record_.email = email;
    record_.last_email = email;
    record_.user_id = session.user_id;
    record_.signed_in_at = now;
    save();
  }
  // E-mail addresses only at debug level.
  base::log_debug(kAccountLogTarget, email + "(으)로 로그인했어요");
  // view locks account_mu_ itself, so the block above has to be closed first.
  return view();
}

AccountView AccountService::await_verification(std::string_view email) {
  {
    std::lock_guard lock(verify_mu_);
    // This address lives only in memory; the copy in last_email below is what reaches the file.
    verify_email_ = std::string(email);
  }
  {
    std::lock_guard lock(account_mu_);
    record_.last_email = std::string(email);
    save();
  }
  return view();
}

AccountView AccountService::view() const {
  AccountView v;
  std::lock_guard lock(account_mu_);
  v.email = record_.email;
  v.last_email = record_.last_email;
  v.signed_in_at = record_.signed_in_at;
  std::lock_guard vlock(verify_mu_);
  v.verify_email = verify_email_;
  return v;
}

std::optional<std::string> AccountService::user_id() const {
  std::lock_guard lock(account_mu_);
  return record_.user_id;
}

// Serves the token in memory while it has more than 60 seconds left, else refreshes it. The
// network call runs under session_mu_ but not account_mu_, so view and user_id stay responsive
// meanwhile.
base::Result<std::string, AuthError> AccountService::valid_access_token() {
  const std::uint64_t now = clock_();
  // Held across the refresh: one refresh at a time, and a waiting caller finds its result.
  std::lock_guard lock(session_mu_);
  if (access_token_ && access_expiry_ > now + 60) return *access_token_;
  std::optional<std::string> user;
  {
    std::lock_guard alock(account_mu_);
    // Remembered to find out after the refresh whether the account is still the same.
    user = record_.user_id;
  }
  auto stored = store_->cred_lookup();
  // A keyring failure is a Service error, not an expired session, so error_text does not end the
  // sign-in over it.
  if (!stored) return base::unexpected(AuthError::service("keyring", std::move(stored).error()));
  if (!stored->has_value()) return base::unexpected(AuthError::expired(std::string(kSignInAgain)));
  const std::string refresh = std::move(**stored);
  auto tokens = backend_->auth_refresh(refresh);
  if (!tokens) {
    // Lets session_expired delete exactly this token and spare one stored since.
    if (tokens.error().kind == AuthError::Kind::SessionExpired) refused_token_ = refresh;
    return base::unexpected(std::move(tokens).error());
  }
  {
    std::lock_guard alock(account_mu_);
    // Signed out, or someone else signed in, while the refresh ran: these tokens are nobody's.
    if (!record_.email || !record_.user_id || record_.user_id != user) {
      return base::unexpected(AuthError::expired(std::string(kSignInAgain)));
    }
    std::lock_guard slock(store_mu_);
    // Written while account_mu_ is still held, so a sign-out cannot slip in between the check
    // above and this write and have its deletion undone.
    auto written = store_->cred_write(tokens->refresh_token);
    if (!written) base::log_error(kAccountLogTarget, "새 로그인 정보를 저장하지 못했어요: " + written.error());
  }
  access_token_ = tokens->access_token;
  access_expiry_ = jwt_exp(tokens->access_token).value_or(now + 300);
  return std::move(tokens->access_token);
}

std::string AccountService::error_text(std::string_view user_id, AuthError error) {
  if (error.kind == AuthError::Kind::SessionExpired) session_expired(user_id);
  return auth_error_text(error);
}

void AccountService::session_expired(std::string_view user_id) {
  base::log_info(kAccountLogTarget, "로그인이 만료됐어요. 다시 로그인해야 해요");
  std::lock_guard lock(session_mu_);
  // Taken out at once, so one refusal is used for one cleanup only.
  const std::optional<std::string> refused = std::exchange(refused_token_, std::nullopt);
  std::lock_guard alock(account_mu_);
  if (record_.user_id && *record_.user_id != user_id) {
    // Another user signed in since that session was checked: theirs stays.
    base::log_debug(kAccountLogTarget, "다른 사용자의 로그인은 그대로 둬요");
    return;
  }
  {
    std::lock_guard slock(store_mu_);
    bool remove = true;
    // With no refusal on record the entry is deleted whatever it holds.
    if (refused) {
      // Only the token that was refused; a newer one belongs to a newer sign-in.
      auto stored = store_->cred_lookup();
      // If the keyring cannot be read, the comparison is impossible and the entry stays.
      remove = stored && stored->has_value() && **stored == *refused;
    }
    if (remove) store_->cred_delete();
  }
  access_token_.reset();
  // With nobody signed in the file needs no rewrite.
  if (record_.user_id) {
    clear_sign_in();
    save();
  }
}

std::optional<std::string> AccountService::verify_email() const {
  std::lock_guard lock(verify_mu_);
  return verify_email_;
}

void AccountService::clear_verify_email() {
  std::lock_guard lock(verify_mu_);
  verify_email_.reset();
}

void AccountService::remember_email(std::string_view email) {
  std::lock_guard lock(account_mu_);
  record_.last_email = std::string(email);
  save();
}

// Signs out locally first and tells the server afterwards, so being offline does not hold it up.
// Taking session_mu_ means waiting for a refresh that is already running.
AccountView AccountService::sign_out() {
  std::optional<std::string> token;
  {
    std::lock_guard lock(session_mu_);
    std::lock_guard alock(account_mu_);
    {
      std::lock_guard slock(store_mu_);
      // Read before the deletion, because the server call below needs the token.
      token = store_->cred_read();
      store_->cred_delete();
    }
    access_token_.reset();
    refused_token_.reset();
    clear_sign_in();
    save();
  }
  if (token) {
    std::lock_guard lock(background_mu_);
    // Joins and drops threads that are done, so repeated sign-outs do not pile them up.
    std::erase_if(background_, [](base::NamedThread& t) {
      if (!t.finished()) return false;
      t.join();
      return true;
    });
    // The thread shares ownership of the backend and does not refer to the service.
    auto backend = backend_;
    auto t = base::NamedThread::spawn("plimo-sign-out",
                                      [backend, refresh = std::move(*token)] { backend->auth_sign_out(refresh); });
    // If no thread could start, the server is not told; the local sign-out stands.
    if (t) background_.push_back(std::move(t).value());
  }
  base::log_info(kAccountLogTarget, "로그아웃했어요");
  return view();
}

void AccountService::wait_background() {
  std::vector<base::NamedThread> threads;
  {
    std::lock_guard lock(background_mu_);
    // Moved out under the lock and joined without it, so a slow request does not block a sign_out
    // that wants to add its thread.
    threads.swap(background_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::shared_ptr<AccountService> account_service_new(const core::DataPaths& paths) {
  return AccountService::create(paths);
}

json::Value api_host_headless_account_status(const core::DataPaths& paths,
                                             const std::shared_ptr<AccountService>& held) {
  if (held) return account_view_build(held->view());
  // Building a service runs start_up with its keyring access, so a held one is preferred.
  return account_view_build(account_service_new(paths)->view());
}

}  // namespace plimo::app

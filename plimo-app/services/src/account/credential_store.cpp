/*
 * Keeps one secret per target name in the system keyring, without caching it: cred_lookup tells a
 * keyring that failed apart from an entry that is absent, while cred_read logs the failure and
 * gives none for both.
 */
#include "plimo/app/services/account/credential_store.hpp"

#include "plimo/base/log.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/platform/credentials.hpp"

namespace plimo::app {

std::string decision_key_target(std::string_view provider) {
  return "Plimo Dozedide/decision/" + std::string(provider);
}

base::Result<std::optional<std::string>, std::string> CredentialStore::cred_lookup() const {
  auto found = platform::secret_lookup(target_);
  if (!found) return base::unexpected("로그인 정보를 시스템 키링에서 읽지 못했어요 (" + found.error().text + ")");
  // An entry that is empty or not UTF-8 counts as absent, not as an error.
  if (!found->has_value() || (*found)->empty() || !base::utf8_valid(**found)) return std::optional<std::string>();
  return std::move(found).value();
}

std::optional<std::string> CredentialStore::cred_read() const {
  auto found = cred_lookup();
  if (!found) {
    base::log_warn("plimo::account", found.error(), {{"target", target_}});
    return std::nullopt;
  }
  return std::move(found).value();
}

base::Status<std::string> CredentialStore::cred_write(std::string_view secret) const {
  auto stored = platform::secret_store(target_, kCredentialUser, target_, secret);
  if (!stored) return base::unexpected("로그인 정보를 시스템 키링에 저장하지 못했어요 (" + stored.error().text + ")");
  return base::Ok{};
}

// The outcome is dropped, so a caller cannot learn from here whether the entry is gone.
void CredentialStore::cred_delete() const { (void)platform::secret_clear(target_); }

}  // namespace plimo::app

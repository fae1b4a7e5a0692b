#pragma once
// One secret text of the program under one target name in the desktop's keyring (the Secret
// Service): the account's refresh token, a decision-model provider's key. No cache: every
// operation asks the keyring.
#include <optional>
#include <string>
#include <string_view>

#include "plimo/base/result.hpp"

namespace plimo::app {

// Every entry carries this user name beside its target.
inline constexpr std::string_view kCredentialUser = "Plimo Dozedide";
inline constexpr std::string_view kAuthTarget = "Plimo Dozedide/auth";
// Written by earlier versions; only ever deleted.
inline constexpr std::string_view kOldSessionTarget = "Plimo Dozedide/session";

// "Plimo Dozedide/decision/" and the provider id.
std::string decision_key_target(std::string_view provider);

class CredentialStore {
 public:
  explicit CredentialStore(std::string target) : target_(std::move(target)) {}
  virtual ~CredentialStore() = default;
  const std::string& target() const { return target_; }

  // The stored text; none when nothing is stored, the secret is empty or not UTF-8, or the
  // keyring cannot be read (that is logged, without the secret).
  std::optional<std::string> cred_read() const;
  // The same, but a keyring that cannot be read is an error text instead of "nothing stored".
  virtual base::Result<std::optional<std::string>, std::string> cred_lookup() const;
  // Stores the bytes (callers pass UTF-8 text), replacing the target's entry.
  virtual base::Status<std::string> cred_write(std::string_view secret) const;
  // Removes the entry; reports nothing.
  virtual void cred_delete() const;

 private:
  std::string target_;
};

}  // namespace plimo::app

#pragma once
// Secrets kept by the desktop's Secret Service (GNOME Keyring, KWallet...) through libsecret.
// Every entry is found by two attributes: its target name and the user name it was written
// with. There is no fallback: when the service cannot be reached, the operation fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/base/result.hpp"

namespace plimo::platform {

struct SecretError {
  enum class Kind : std::uint8_t {
    Unavailable,  // no Secret Service on the session bus, or no session bus at all
    Locked,       // the keyring holding the entry (or the one that would) is locked
    Other,
  };
  Kind kind = Kind::Other;
  // A short Korean reason followed by the service's own description; never holds a secret.
  std::string text;
};

// The secret bytes of the entry with these attributes; none when there is no such entry. A
// locked keyring is unlocked through the desktop's prompt when it can show one.
base::Result<std::optional<std::string>, SecretError> secret_lookup(std::string_view target);

// Stores the bytes under the target in the default keyring, replacing an entry of the same
// target. `user` is kept as the entry's second attribute, `label` is what keyring tools show.
base::Status<SecretError> secret_store(std::string_view target, std::string_view user, std::string_view label,
                                       std::string_view secret);

// Removes every entry of the target; a missing entry is no failure.
base::Status<SecretError> secret_clear(std::string_view target);

// The attribute names, for tools that look entries up themselves.
inline constexpr std::string_view kSecretTargetAttribute = "target";
inline constexpr std::string_view kSecretUserAttribute = "user";
// The schema name recorded with every entry.
inline constexpr std::string_view kSecretSchemaName = "org.plimo.Dozedide.Credential";

}  // namespace plimo::platform

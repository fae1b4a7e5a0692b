#pragma once
// The face-tracking runtime's manifest and its minisign signature.
#include <cstdint>
#include <string>
#include <string_view>

#include "plimo/base/result.hpp"

namespace plimo::facecam {

struct Manifest {
  std::uint32_t version = 0;
  std::string url;     // the archive's address
  std::string sha256;  // hexadecimal, either letter case
  std::uint64_t size = 0;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// An object with the four keys (others skipped, a repeated one refused) or an array of exactly
// four values in the order version, url, sha256, size; blanks may surround it. The error is the
// JSON reader's message.
base::Result<Manifest, std::string> manifest_from_json(std::string_view text);

// The checks the reader leaves to the caller: a runtime of version 0 or 1 never counts as
// installed, so it would be fetched again on every synchronisation; the digest must be 64
// hexadecimal digits; the archive address must lie on the manifest's own server. Empty when the
// manifest may be used, else the Korean reason.
std::string manifest_problem(const Manifest& m, std::string_view manifest_url);

// The "https://host[:port]/" prefix of an address, empty when it is not an https address.
std::string https_origin_prefix(std::string_view url);

// Checks a minisign signature file (four lines: untrusted comment, signature, trusted comment,
// global signature) over `message` with a public key given as minisign prints it (the base64
// line, or the whole key file). Both the plain and the prehashed (BLAKE2b-512) forms are taken.
// Empty on success, else why not (Korean, for the log and the user's error text).
std::string minisign_verify(std::string_view message, std::string_view signature_file, std::string_view public_key);

}  // namespace plimo::facecam

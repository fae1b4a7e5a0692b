/*
 * Parses a manifest from JSON, judges its fields against the address it was fetched from, and
 * verifies minisign signatures with libsodium. Parsing settles only the shape of the record, so
 * manifest_problem has to be called on the result before its values are used. Both checking
 * functions return a message for the user, and an empty string means that the check passed. No
 * state is kept between calls.
 */
#include "plimo/facecam/manifest.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

#include "plimo/base/json_record.hpp"

namespace plimo::facecam {
namespace {

namespace json = base::json;

inline constexpr auto kManifest = json::record<Manifest>(
    "Manifest", json::required("version", &Manifest::version), json::required("url", &Manifest::url),
    json::required("sha256", &Manifest::sha256), json::required("size", &Manifest::size));

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The lines of a text file, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, which must outlive them. Blank lines in the middle are kept, so
  // positions stay true, while a final line end adds no empty line: "a\r\n\nb\n" gives "a", "" and
  // "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decodes standard base64 into exactly `want` bytes.
bool decode_exact(std::string_view b64, std::size_t want, std::vector<unsigned char>& out) {
  // Leaves three bytes of room beyond want. Longer data either decodes and fails the length test
  // or overruns the room and fails in libsodium, so both return false. The contents of out count
  // only after true.
  out.assign(want + 3, 0);
  std::size_t len = 0;
  const std::string text(trim(b64));
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  if (len != want) return false;
  out.resize(want);
  return true;
}

constexpr std::size_t kKeyIdBytes = 8;

}  // namespace

base::Result<Manifest, std::string> manifest_from_json(std::string_view text) {
  auto m = json::from_text(text, kManifest);
  if (!m) return base::unexpected(std::move(m).error().message);
  return std::move(*m);
}

std::string https_origin_prefix(std::string_view url) {
  if (!url.starts_with("https://")) return {};
  const auto slash = url.find('/', 8);
  if (slash == std::string_view::npos || slash == 8) return {};
  const std::string_view host = url.substr(8, slash - 8);
  // No user part, no second origin hidden in the host.
  if (host.find_first_of("@\\?#") != std::string_view::npos) return {};
  return std::string(url.substr(0, slash + 1));
}

std::string manifest_problem(const Manifest& m, std::string_view manifest_url) {
  if (m.version < 2) return "목록의 버전이 올바르지 않아요: " + std::to_string(m.version);
  // A SHA-256 is 32 bytes, hence 64 hex digits; upper and lower case both pass.
  if (m.sha256.size() != 64) return "목록의 sha256이 올바르지 않아요";
  for (char c : m.sha256) {
    if (!is_hex(c)) return "목록의 sha256이 올바르지 않아요";
  }
  const std::string origin = https_origin_prefix(manifest_url);
  // The empty test is needed because two unusable addresses would both give an empty prefix and
  // compare equal. The comparison is byte for byte, so a different port or letter case in the host
  // counts as another origin.
  if (origin.empty() || https_origin_prefix(m.url) != origin) return "목록의 주소가 올바르지 않아요";
  return {};
}

std::string minisign_verify(std::string_view message, std::string_view signature_file, std::string_view public_key) {
  // Returns 1 when the library is already initialised, so only a negative value is a failure and
  // repeated calls are fine.
  if (sodium_init() < 0) return "libsodium을 시작하지 못했어요";
  // The key: the base64 line of a key file, or the key file itself.
  std::string_view key_line = trim(public_key);
  // Takes the first line that is neither blank nor a comment. If there is none, key_line stays the
  // whole trimmed text and the decoding below refuses it.
  for (std::string_view l : lines_of(public_key)) {
    l = trim(l);
    if (!l.empty() && !l.starts_with("untrusted comment:")) {
      key_line = l;
      break;
    }
  }
  std::vector<unsigned char> key;
  // Layout: two algorithm bytes, the key id, then the key itself, 2 + 8 + 32 = 42 bytes.
  if (!decode_exact(key_line, 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES, key) || key[0] != 'E' || key[1] != 'd') {
    return "공개 키가 minisign Ed25519 키가 아니에요";
  }
  const std::vector<std::string_view> lines = lines_of(signature_file);
  // The lines are read by position: comment, signature, trusted comment, signature over that
  // comment. Later lines are ignored. The third prefix includes its space because it is cut off by
  // length further down.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: ")) {
    return "minisign 서명이 아니에요";
  }
  std::vector<unsigned char> sig;
  if (!decode_exact(lines[1], 2 + kKeyIdBytes + crypto_sign_BYTES, sig) || sig[0] != 'E' ||
      (sig[1] != 'd' && sig[1] != 'D')) {
    return "minisign 서명이 아니에요";
  }
  // Comparing the key ids only gives a clearer message for the wrong key; the proof is the
  // signature check that follows.
  if (std::memcmp(sig.data() + 2, key.data() + 2, kKeyIdBytes) != 0) return "다른 키로 만든 서명이에요";
  const unsigned char* pk = key.data() + 2 + kKeyIdBytes;
  const unsigned char* s = sig.data() + 2 + kKeyIdBytes;
  int ok = -1;
  // With 'D' the signature covers the 64-byte BLAKE2b hash of the message, with 'd' the message
  // itself.
  if (sig[1] == 'D') {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(s, digest.data(), digest.size(), pk);
  } else {
    ok = crypto_sign_verify_detached(s, reinterpret_cast<const unsigned char*>(message.data()), message.size(), pk);
  }
  if (ok != 0) return "서명이 내용과 맞지 않아요";
  // The trusted comment is signed together with the signature.
  std::vector<unsigned char> global;
  if (!decode_exact(lines[3], crypto_sign_BYTES, global)) return "minisign 서명이 아니에요";
  const std::string_view comment = lines[2].substr(std::strlen("trusted comment: "));
  // The second signature covers the 64 raw signature bytes followed by the comment text. The
  // algorithm bytes, the key id and the "trusted comment: " prefix are not part of it.
  std::vector<unsigned char> signed_part(s, s + crypto_sign_BYTES);
  signed_part.insert(signed_part.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global.data(), signed_part.data(), signed_part.size(), pk) != 0) {
    return "서명의 신뢰 주석이 맞지 않아요";
  }
  return {};
}

}  // namespace plimo::facecam

/*
 * Creates, reads and restricts the file that holds the API's bearer token. A new token starts as
 * 15 random bytes, is spelled out as text, and reaches its path through a temporary file and a
 * rename, so a reader finds the old token or the new one but not half of one. Reading sorts a file
 * into usable, too short or neither, and a separate step narrows the file's permissions.
 */
#include "plimo/app/api/auth.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <system_error>

#include "plimo/base/unicode.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/platform/files.hpp"

namespace plimo::app::api {
namespace fs = std::filesystem;

namespace {

// 32 symbols, one for each five-bit value; the letters I, L, O and U are absent.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// More than any token file needs; a larger file is not a token file.
constexpr std::uint64_t kMaxTokenFileBytes = 64 * 1024;

// getrandom may be interrupted or deliver fewer bytes than asked, so the loop continues behind
// what has arrived.
std::error_code random_bytes(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::system_category());
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// 15 bytes are 120 bits, exactly 24 symbols of five bits, so nothing is padded or dropped. With
// the prefix and five dashes the token has 33 bytes.
std::string api_token_from_bytes(const std::array<std::uint8_t, 15>& bytes) {
  std::string out = "ptk_";
  for (std::size_t k = 0; k < 24; ++k) {
    if (k > 0 && k % 4 == 0) out.push_back('-');
    // Five bits from bit k*5, counted from the most significant bit of the first byte.
    std::uint32_t index = 0;
    // For k = 1 this reads bits 5 to 9: bytes 0x07 0xC0 give 11111, index 31, 'Z'.
    for (std::size_t b = 0; b < 5; ++b) {
      const std::size_t bit = k * 5 + b;
      index = (index << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    out.push_back(kAlphabet[index]);
  }
  return out;
}

namespace {

std::string write_error(const fs::path& path, const std::error_code& ec) {
  return "토큰 파일을 쓰지 못했어요 (" + base::utf8_lossy(path.string()) + "): " + ec.message();
}

std::error_code write_token_file(const fs::path& tmp, std::string_view text) {
  auto fd = platform::open_write_nofollow(tmp, 0600, O_TRUNC);
  if (!fd) return fd.error();
  // A file left behind by an earlier attempt keeps its mode through the truncation.
  if (::fchmod(fd->get(), 0600) != 0) return std::error_code(errno, std::system_category());
  while (!text.empty()) {
    const ssize_t n = ::write(fd->get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::system_category());
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // The result of closing counts too: an error reported only here must still stop the rename.
  return fd->close();
}

}  // namespace

base::Result<std::string, std::string> api_token_generate(const fs::path& path) {
  std::array<std::uint8_t, 15> bytes{};
  if (auto ec = random_bytes(bytes)) return base::unexpected(write_error(path, ec));
  const std::string token = api_token_from_bytes(bytes);
  fs::path tmp = path;
  // "agent-api.token" becomes "agent-api.token.tmp" in the same folder, which lets the rename
  // replace the target in one step.
  tmp.replace_extension("token.tmp");
  if (auto ec = write_token_file(tmp, token + "\n")) return base::unexpected(write_error(path, ec));
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return base::unexpected(write_error(path, ec));
  return token;
}

TokenFileRead api_token_read(const fs::path& path) {
  TokenFileRead out;
  auto text = platform::read_regular_file(path, kMaxTokenFileBytes);
  if (!text || !base::utf8_valid(*text)) return out;
  const std::string_view trimmed = base::unicode::trim(*text);
  if (trimmed.size() < kMinTokenBytes) {
    out.kind = TokenFileRead::Kind::TooShort;
    return out;
  }
  out.kind = TokenFileRead::Kind::Usable;
  out.token = std::string(trimmed);
  return out;
}

TokenFileMode api_token_file_make_private(const fs::path& path) {
  auto made = platform::make_file_private(path);
  if (made) return *made ? TokenFileMode::Narrowed : TokenFileMode::Private;
  if (made.error() == std::errc::too_many_symbolic_link_levels) {
    // A link is kept only when what it leads to is private already: that file is not ours to change.
    struct stat st {};
    // Any group or other bit disqualifies the target: 0600 passes, 0640 does not.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) == 0) {
      return TokenFileMode::Private;
    }
  }
  return TokenFileMode::Open;
}

}  // namespace plimo::app::api

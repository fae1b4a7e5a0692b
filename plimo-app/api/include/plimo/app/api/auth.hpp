#pragma once
// The local API's bearer token and its file "agent-api.token" in the data folder.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/base/result.hpp"

namespace plimo::app::api {

inline constexpr std::string_view kTokenFileName = "agent-api.token";
// A token read from the file is used when it has at least this many bytes after trimming.
inline constexpr std::size_t kMinTokenBytes = 32;

// "ptk_" and 24 characters of "0123456789ABCDEFGHJKMNPQRSTVWXYZ" in six groups of four joined by
// "-": the 120 bits of `bytes`, first byte most significant, five bits per character.
std::string api_token_from_bytes(const std::array<std::uint8_t, 15>& bytes);

// Makes a new token from the system's random source and writes it with one LF to the file at `path` (mode 0600, through
// "<stem>.token.tmp" renamed over it). Error text: "토큰 파일을 쓰지 못했어요 ({path}): {error}".
base::Result<std::string, std::string> api_token_generate(const std::filesystem::path& path);

// What the token file holds.
struct TokenFileRead {
  enum class Kind { Usable, TooShort, Unreadable };
  Kind kind = Kind::Unreadable;
  std::string token;  // trimmed, with Usable
};
TokenFileRead api_token_read(const std::filesystem::path& path);

// Whether only its user may read an existing token file.
enum class TokenFileMode {
  Private,   // it was so already
  Narrowed,  // the group's and others' permissions were taken away
  Open,      // others may read it and that cannot be changed without following a link at the
             // name (or at all): a new token file is due
};
TokenFileMode api_token_file_make_private(const std::filesystem::path& path);

}  // namespace plimo::app::api

#pragma once
// One window application or headless instance per data folder, and the address check of
// release records.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/base/result.hpp"
#include "plimo/core/config/release.hpp"

namespace plimo::app {

inline constexpr std::string_view kInstanceLockPrefix = "PlimoZuzuvuri-";

// 64-bit FNV-1a.
std::uint64_t fnv1a64(std::string_view bytes);

// "PlimoZuzuvuri-" and 16 lower-case hex digits of the FNV-1a hash of the canonical data-folder
// path (the path unchanged when it cannot be resolved, for example when it does not exist).
std::string instance_lock_name(const std::filesystem::path& data_dir);

// True when this process now holds the data folder's lock (kept until the process ends); false
// when another process holds it or the lock cannot be taken. The lock file lies in `lock_dir`,
// by default the user's runtime folder.
bool single_instance_guard(const std::filesystem::path& data_dir);
bool single_instance_guard(const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& lock_dir);

// The release when its url (and download_url, when present) begin with "https://" or
// "http://"; else "릴리스 정보의 주소가 웹 주소가 아니에요".
base::Result<core::Release, std::string> check_update_urls(core::Release release);

}  // namespace plimo::app

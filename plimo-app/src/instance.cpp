/*
 * Keeps one running instance per data folder and checks the addresses of a release. The folder's
 * resolved path is hashed into a lock name, and the lock file of that name is taken in the runtime
 * folder and kept for the life of the process. The address check is independent of the locking and
 * keeps no state.
 */
#include "plimo/app/instance.hpp"

#include <cstdio>
#include <mutex>
#include <vector>

#include "plimo/app/cli_parser.hpp"
#include "plimo/platform/instance_lock.hpp"
#include "plimo/platform/known_folders.hpp"

namespace plimo::app {
namespace fs = std::filesystem;

// FNV-1a: XOR first, then multiply, wrapping at 64 bits. Changing either would rename the locks,
// and instances with different names would not exclude each other.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string instance_lock_name(const fs::path& data_dir) {
  // Linux paths are case-sensitive: the resolved path itself names the folder, unfolded.
  std::error_code ec;
  // A path that cannot be resolved is used as given.
  fs::path canonical = fs::canonical(data_dir, ec);
  const std::string text = cli::utf8_lossy(ec ? data_dir.string() : canonical.string());
  // 16 hex digits and the closing null.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a64(text)));
  return std::string(kInstanceLockPrefix) + hex;
}

bool single_instance_guard(const fs::path& data_dir, const std::optional<fs::path>& lock_dir) {
  if (!lock_dir) return false;
  auto lock = platform::try_instance_lock(*lock_dir / (instance_lock_name(data_dir) + ".lock"));
  if (!lock) return false;
  // Held until the process ends.
  static std::mutex mu;
  // Never deleted, so no static destructor releases the locks during exit.
  static auto* held = new std::vector<platform::InstanceLock>;
  std::lock_guard guard(mu);
  held->push_back(std::move(*lock));
  return true;
}

bool single_instance_guard(const fs::path& data_dir) {
  return single_instance_guard(data_dir, platform::user_runtime_dir());
}

// Returns the release untouched, or an error if either address fails.
base::Result<core::Release, std::string> check_update_urls(core::Release release) {
  auto web = [](std::string_view u) { return u.starts_with("https://") || u.starts_with("http://"); };
  if (!web(release.url) || (release.download_url && !web(*release.download_url))) {
    return base::unexpected(std::string("릴리스 정보의 주소가 웹 주소가 아니에요"));
  }
  return release;
}

}  // namespace plimo::app

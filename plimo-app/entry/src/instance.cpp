/*
 * Lets one process at a time use a data folder, by way of a lock file named after a hash of the
 * folder's resolved path. The runtime folder is tried first, then a private folder inside the data
 * folder. A lock held elsewhere settles the answer at once; other errors are collected as reasons
 * and returned when neither place works. A lock that was taken stays held for the life of the
 * process.
 */
#include "plimo/app/entry/instance.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "plimo/app/common/paths.hpp"
#include "plimo/base/hash.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/config/stale_temps.hpp"
#include "plimo/platform/instance_lock.hpp"
#include "plimo/platform/known_folders.hpp"
#include "plimo/platform/udp.hpp"

namespace plimo::app {
namespace fs = std::filesystem;

// The name is the prefix plus the path's 64-bit FNV-1a hash in hex. A relative path and a link to
// the same folder resolve to one path and so share one lock.
std::string instance_lock_name(const fs::path& data_dir) {
  // Linux paths are case-sensitive: the resolved path itself names the folder, unfolded.
  std::error_code ec;
  // This fails when the folder does not exist. The path is then hashed as given, and two spellings
  // of it get different names.
  fs::path canonical = fs::canonical(data_dir, ec);
  const std::string text = base::utf8_lossy(ec ? data_dir.string() : canonical.string());
  // Sixteen digits, padded with zeros, and the terminator.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(base::fnv1a64(text)));
  return std::string(kInstanceLockPrefix) + hex;
}

namespace {

// Keeps a taken lock until the process ends.
void hold_forever(platform::InstanceLock lock) {
  static std::mutex mu;
  // Allocated and never deleted, so no destructor releases a lock during static destruction.
  static auto* held = new std::vector<platform::InstanceLock>;
  std::lock_guard guard(mu);
  held->push_back(std::move(lock));
}

std::string reason(const fs::path& path, const std::string& what) {
  return base::utf8_lossy(path.string()) + ": " + what;
}

// The fallback folder inside the data folder, made when missing. Only a real folder of this user,
// closed to others, is used: a link or someone else's folder could put the lock where another
// user decides.
base::Result<fs::path, std::string> private_lock_dir(const fs::path& data_dir) {
  const fs::path dir = data_dir / kInstanceLockFallbackDir;
  // Not create_directories: the data folder itself is made by the start-up, never here.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::unexpected(reason(dir, platform::last_sys_error().message));
  }
  struct stat st {};
  // lstat looks at the name itself, so a link fails the folder check below even when it points to
  // a folder.
  if (::lstat(dir.c_str(), &st) != 0) return base::unexpected(reason(dir, platform::last_sys_error().message));
  if (!S_ISDIR(st.st_mode)) return base::unexpected(reason(dir, "폴더가 아니에요"));
  if (st.st_uid != ::geteuid()) return base::unexpected(reason(dir, "다른 사용자의 폴더예요"));
  // Reached only for a folder this user owns. Mode 0755 has bits in common with 0077 and is
  // narrowed to 0700; 0700 is left alone.
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::unexpected(reason(dir, platform::last_sys_error().message));
  }
  return dir;
}

}  // namespace

base::Result<InstanceGuard, InstanceLockFailure> single_instance_guard(const fs::path& data_dir,
                                                                       const std::optional<fs::path>& runtime_dir) {
  return single_instance_guard(data_dir, runtime_dir, nullptr);
}

// lock_path may be null. It is set both when the lock is acquired and when another process holds
// it, and left untouched on failure.
base::Result<InstanceGuard, InstanceLockFailure> single_instance_guard(const fs::path& data_dir,
                                                                       const std::optional<fs::path>& runtime_dir,
                                                                       fs::path* lock_path) {
  const std::string file = instance_lock_name(data_dir) + ".lock";
  InstanceLockFailure failure;
  // An empty result means this place could not be used and the next one may be tried; the reason
  // has been noted by then.
  auto attempt = [&](const fs::path& dir) -> std::optional<InstanceGuard> {
    const fs::path path = dir / file;
    auto lock = platform::try_instance_lock(path);
    if (lock) {
      hold_forever(std::move(*lock));
      if (lock_path != nullptr) *lock_path = path;
      return InstanceGuard::Acquired;
    }
    // The search must end here. Going on to the fallback folder would lock a different file and
    // let a second instance start.
    if (platform::lock_held_elsewhere(lock.error())) {
      if (lock_path != nullptr) *lock_path = path;
      return InstanceGuard::AlreadyRunning;
    }
    failure.reasons.push_back(reason(path, lock.error().message));
    return std::nullopt;
  };
  if (runtime_dir) {
    if (auto got = attempt(*runtime_dir)) return *got;
  } else {
    // Noted as a reason too, so a final failure accounts for both places.
    failure.reasons.push_back("실행 폴더가 없어요");
  }
  auto dir = private_lock_dir(data_dir);
  if (!dir) {
    failure.reasons.push_back(std::move(dir).error());
    return base::unexpected(std::move(failure));
  }
  if (auto got = attempt(*dir)) return *got;
  return base::unexpected(std::move(failure));
}

base::Result<InstanceGuard, InstanceLockFailure> single_instance_guard(const fs::path& data_dir) {
  return single_instance_guard(data_dir, platform::user_runtime_dir());
}

void sweep_left_over_temp_files(const core::DataPaths& paths) {
  std::string configured;
  // Settings that fail to load do not stop the sweep; recordings_dir is then called with an empty
  // string.
  if (auto settings = core::settings_load(paths.settings)) configured = settings->recording.dir;
  const fs::path recordings = recordings_dir(paths, configured);
  for (const fs::path& p : core::sweep_stale_temp_files(paths.data_dir, paths.scenes, recordings)) {
    base::log_info("plimo_app::instance", "남아 있던 임시 파일을 지웠어요: " + base::utf8_lossy(p.native()));
  }
}

}  // namespace plimo::app

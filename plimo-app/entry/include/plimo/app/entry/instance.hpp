#pragma once
// One window application or headless instance per data folder, and the address check of
// release records.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/core/config/data_paths.hpp"
#include "plimo/core/config/release.hpp"

namespace plimo::app {

inline constexpr std::string_view kInstanceLockPrefix = "PlimoDozedide-";
// The private folder inside the data folder that holds the lock when the runtime folder cannot.
inline constexpr std::string_view kInstanceLockFallbackDir = ".locks";
// No lock file could be made anywhere: the start stops with this text and the reasons.
inline constexpr std::string_view kInstanceLockUnavailable = "실행 잠금 파일을 만들 수 없어요";

// "PlimoDozedide-" and 16 lower-case hex digits of the FNV-1a hash of the canonical data-folder
// path (the path unchanged when it cannot be resolved, for example when it does not exist).
std::string instance_lock_name(const std::filesystem::path& data_dir);

enum class InstanceGuard : std::uint8_t {
  Acquired,        // this process now holds the lock, until it ends
  AlreadyRunning,  // another holder has it
};

// Why no lock file could be made: "<path>: <system text>" for each place tried, in order.
struct InstanceLockFailure {
  std::vector<std::string> reasons;
};

// Takes the data folder's lock. The lock file lies in `runtime_dir` (by default the user's
// runtime folder); when no lock file can be made there (no such folder, another user's folder),
// in kInstanceLockFallbackDir inside the data folder, a folder private to this user. Only a lock
// that is really held elsewhere counts as a running instance.
base::Result<InstanceGuard, InstanceLockFailure> single_instance_guard(const std::filesystem::path& data_dir);
base::Result<InstanceGuard, InstanceLockFailure> single_instance_guard(
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& runtime_dir);
// The same, and `lock_path` receives the lock file that decided: the one taken, or the one held
// elsewhere (the window application keeps its present socket beside it).
base::Result<InstanceGuard, InstanceLockFailure> single_instance_guard(
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& runtime_dir,
    std::filesystem::path* lock_path);

// Once the lock is this process's: removes the temporary files that saves, exports and take
// finishes killed half-way left in the data folder and its recordings (core's
// sweep_stale_temp_files), each named in the log. The recordings folder is the one the settings
// file names, else the data folder's own.
void sweep_left_over_temp_files(const core::DataPaths& paths);

}  // namespace plimo::app

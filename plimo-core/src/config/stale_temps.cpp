/*
 * Deletes temporary files that earlier runs left in the data, scenes and recordings folders.
 * sweep_stale_temp_files runs sweep_folder over each folder and one level below the recordings
 * folder, and collects the paths that were really removed. A name that carries a process id is
 * judged by whether that process still lives; a compressed recording carries none and is judged by
 * its folder or its age. Errors on single entries are passed over, so one bad file does not stop
 * the sweep.
 */
#include "plimo/core/config/stale_temps.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "plimo/core/config/json_file.hpp"

namespace plimo::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJsonTemp = ".json.tmp";
constexpr std::string_view kExportPrefix = ".plimo-export-";
constexpr std::string_view kExportSuffix = ".tmp";
constexpr std::string_view kGzTemp = ".ptk.gztmp";

// The limit of 18 digits keeps the sum in pid_and_count from overflowing a 64-bit long, whose
// largest value has 19 digits. An empty string is refused too.
bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<pid>-<n>" to pid.
std::optional<long> pid_and_count(std::string_view s) {
  const std::size_t dash = s.find('-');
  // Both halves must be pure digits: "1234-7" gives 1234, while "1234", "-7" and "12-3-4" give
  // nothing.
  if (dash == std::string_view::npos || !all_digits(s.substr(0, dash)) || !all_digits(s.substr(dash + 1))) {
    return std::nullopt;
  }
  long pid = 0;
  for (char c : s.substr(0, dash)) pid = pid * 10 + (c - '0');
  return pid;
}

// Signal 0 delivers nothing and only checks the target. EPERM means that the process exists but
// belongs to another user, so it counts as alive. Zero and negative ids are refused first because
// kill would take them as process groups.
bool process_alive(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool older_than(const struct stat& st, std::chrono::seconds age) {
  const auto modified =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return std::chrono::system_clock::now() - modified > age;
}

enum class Kinds { Json, Recordings };

// Removes the matching entries of one folder; folders among them stay.
void sweep_folder(const fs::path& folder, Kinds kinds, bool gz_owned, std::vector<fs::path>& removed,
                  std::vector<fs::path>* subfolders) {
  // A folder that cannot be opened, for instance because it does not exist yet, is simply skipped.
  // The unique_ptr closes the handle on every way out.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  const long self = static_cast<long>(::getpid());
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Links are not followed: a link to a folder is not taken for a subfolder, and removing a link
    // leaves its target alone.
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (subfolders != nullptr) subfolders->push_back(folder / e->d_name);
      continue;
    }
    bool stale = false;
    if (kinds == Kinds::Json) {
      if (name.ends_with(kJsonTemp)) {
        const auto pid = temp_file_owner(name);
        // Files of this very process are kept because they may be in the middle of a write. A name
        // without a readable pid is kept as well.
        stale = pid && *pid != self && !process_alive(*pid);
      }
    } else if (name.starts_with(kExportPrefix)) {
      const auto pid = temp_file_owner(name);
      stale = pid && *pid != self && !process_alive(*pid);
    } else if (name.size() > kGzTemp.size() && name.ends_with(kGzTemp)) {
      // These names tell no owner. In an owned folder they go at once, elsewhere only when older
      // than kStaleTempAge, as another program may still be writing them.
      stale = gz_owned || older_than(st, std::chrono::duration_cast<std::chrono::seconds>(kStaleTempAge));
    }
    // The entry is removed relative to the open folder, and only a successful removal is reported.
    if (stale && ::unlinkat(::dirfd(dir.get()), e->d_name, 0) == 0) removed.push_back(folder / e->d_name);
  }
}

// Whether inner is folder or lies inside it, both resolved as far as they exist.
bool inside(const fs::path& inner, const fs::path& folder) {
  std::error_code ec;
  const fs::path a = fs::weakly_canonical(inner, ec);
  if (ec) return false;
  const fs::path b = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  auto ai = a.begin();
  // Compares whole path components, not characters: /data/takes lies inside /data, but /data2 does
  // not. A path that ends before the folder does is outside.
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;  // a trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

}  // namespace

std::optional<long> temp_file_owner(std::string_view name) {
  if (name.starts_with(kExportPrefix) && name.ends_with(kExportSuffix) &&
      name.size() > kExportPrefix.size() + kExportSuffix.size()) {
    return pid_and_count(name.substr(kExportPrefix.size(), name.size() - kExportPrefix.size() - kExportSuffix.size()));
  }
  if (name.size() > kJsonTemp.size() && name.ends_with(kJsonTemp)) {
    const std::string_view rest = name.substr(0, name.size() - kJsonTemp.size());
    // For "settings.12-3.json.tmp" the last dot of "settings.12-3" is at index 8, so "settings."
    // is passed on as the prefix. A dot at index 0 would leave no base name and is refused.
    const std::size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return json_temp_pid(name, name.substr(0, dot + 1));
  }
  return std::nullopt;
}

std::vector<fs::path> sweep_stale_temp_files(const fs::path& data_dir, const fs::path& scenes_dir,
                                             const fs::path& recordings_dir) {
  std::vector<fs::path> removed;
  sweep_folder(data_dir, Kinds::Json, false, removed, nullptr);
  sweep_folder(scenes_dir, Kinds::Json, false, removed, nullptr);
  // Decided once for the recordings folder and applied to its subfolders too.
  const bool owned = inside(recordings_dir, data_dir);
  std::vector<fs::path> takes;
  sweep_folder(recordings_dir, Kinds::Recordings, owned, removed, &takes);
  // Passing nullptr for the subfolders ends the descent after one level.
  for (const fs::path& take : takes) sweep_folder(take, Kinds::Recordings, owned, removed, nullptr);
  return removed;
}

}  // namespace plimo::core

/*
 * Lays out the paths of the program's data below one folder, creates folders that only their owner
 * may enter, and turns scene names into file names and back. scene_file_path passes a name through
 * safe_file_stem, while list_scene_names reads the stem found on disk, so a listed name is the
 * file's stem and not necessarily the name first given. Nothing is kept between calls.
 */
#include "plimo/core/config/data_paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "plimo/base/unicode.hpp"
#include "plimo/core/config/scene_store.hpp"

namespace plimo::core {

namespace fs = std::filesystem;

namespace {
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
}  // namespace

DataPaths data_paths_in(const fs::path& data_dir, bool portable) {
  DataPaths p;
  p.data_dir = data_dir;
  p.settings = data_dir / "settings.json";
  p.state = data_dir / "state.json";
  p.account = data_dir / "account.json";
  p.scenes = data_dir / "scenes";
  p.recordings = data_dir / "recordings";
  p.models = data_dir / "models";
  p.logs = data_dir / "logs";
  p.portable = portable;
  return p;
}

// Recurses up to the nearest folder that exists, then makes the missing ones on the way back down.
// Folders already there keep their permissions; the ones made here get 0700.
std::error_code create_private_dirs(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
  }
  if (errno != ENOENT) return {errno, std::generic_category()};
  const fs::path parent = dir.parent_path();
  // Both ends of the recursion: the parent of "/" is "/" itself, and that of a relative "data" is
  // empty.
  if (!parent.empty() && parent != dir) {
    if (auto ec = create_private_dirs(parent)) return ec;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Someone else made it meanwhile: fine when it is a folder, and it is not ours to change.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return {err, std::generic_category()};
  }
  // The umask may have taken bits away; a link put in its place since is not followed.
  if (::fchmodat(AT_FDCWD, dir.c_str(), 0700, AT_SYMLINK_NOFOLLOW) == 0) return {};
  if (errno != EOPNOTSUPP && errno != ENOTSUP) return {errno, std::generic_category()};
  // Without /proc the C library cannot do that for a folder: through a descriptor instead.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  const int rc = ::fchmod(fd, 0700);
  const int err = errno;
  ::close(fd);
  return rc == 0 ? std::error_code{} : std::error_code{err, std::generic_category()};
}

fs::path scene_file_path(const fs::path& scenes_dir, std::string_view name) {
  std::string file = safe_file_stem(name);
  file += ".json";
  return scenes_dir / file;
}

// The match is case-sensitive and takes the last dot: "a.json" passes, "a.JSON" and "a.json.bak"
// do not. A leading dot starts a hidden name, so ".json" has no extension.
bool has_json_extension(std::string_view file_name) {
  if (file_name == "..") return false;
  std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return file_name.substr(dot + 1) == "json";
}

std::vector<std::string> list_scene_names(const fs::path& scenes_dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(scenes_dir.c_str()));
  if (!dir) return names;
  while (const dirent* e = ::readdir(dir.get())) {
    std::string_view file(e->d_name);
    if (!has_json_extension(file)) continue;
    names.push_back(base::unicode::utf8_lossy(file.substr(0, file.size() - 5)));
  }
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  // std::move only casts here: the pair is built after to_lower has read n, whatever order the
  // arguments are evaluated in.
  for (auto& n : names) keyed.emplace_back(base::unicode::to_lower(n), std::move(n));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  names.clear();
  for (auto& k : keyed) names.push_back(std::move(k.second));
  return names;
}

}  // namespace plimo::core

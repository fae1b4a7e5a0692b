/*
 * Chooses the data folder, prepares it and offers the path and white space helpers around it. The
 * resolve_data_dir overloads end in one that first chooses the paths and then prepares the
 * folders, so the choice itself creates nothing. Preparation tightens an existing data folder,
 * creates the missing folders and then copies model files, in that order. Failures on the way are
 * passed over, and the chosen paths are returned all the same.
 */
#include "plimo/app/common/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "plimo/base/utf8.hpp"
#include "plimo/platform/known_folders.hpp"

namespace plimo::app {
namespace fs = std::filesystem;

namespace {

// Lets unique_ptr close the listing on every way out of folder_names; it is not called for the
// null that a failed opendir gives.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The names in a folder, in listing order; empty when it cannot be listed.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return names;
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view n(e->d_name);
    if (n.empty() || n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  return names;
}

// The code point that starts at s[i] when it is Unicode White_Space, with its length.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // Bytes past the end read as 0, which matches no pattern below, so a sequence cut off at the end
  // of the text is not taken for white space.
  const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c0 = b(0);
  if ((c0 >= 0x09 && c0 <= 0x0D) || c0 == 0x20) return 1;
  // U+0085 and U+00A0.
  if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c0 == 0xE2 && b(1) == 0x80) {
    const unsigned c2 = b(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;
  }
  if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

DataDirPlaces data_dir_places() {
  return DataDirPlaces{platform::executable_dir(), platform::user_data_home(), platform::current_dir()};
}

core::DataPaths choose_data_dir(const std::optional<fs::path>& override, const DataDirPlaces& places) {
  if (override) return core::data_paths_in(*override, false);
  if (places.exe_dir) {
    std::error_code ec;
    // The link itself is looked at, so "portable.txt" counts even as a link to nothing. The "data"
    // check below follows links and wants a folder. An error in either reads as not there.
    const bool marker = fs::exists(fs::symlink_status(*places.exe_dir / "portable.txt", ec));
    const bool data_folder = fs::is_directory(*places.exe_dir / "data", ec);
    if (marker || data_folder) return core::data_paths_in(*places.exe_dir / "data", true);
  }
  if (places.user_data_home) {
    return core::data_paths_in(*places.user_data_home / "Plimo" / "Plimo Dozedide" / "data", false);
  }
  return core::data_paths_in("plimo-data", false);
}

// Check and change go through one descriptor, so both concern the same folder even if the path is
// swapped in between. Mode 0755 has bits in 077, becomes 0700 and is returned as 0755; a folder
// already at 0700 gives none. The mask 07700 keeps the special bits: 02775 becomes 02700.
std::optional<unsigned> make_dir_private(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<unsigned> old;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
      ::fchmod(fd, st.st_mode & 07700) == 0) {
    old = static_cast<unsigned>(st.st_mode & 07777);
  }
  ::close(fd);
  return old;
}

DataDirReport prepare_data_dir(const core::DataPaths& paths, const DataDirPlaces& places) {
  DataDirReport report;
  // Only the data folder itself: a folder that was there before it (a --data-dir inside a
  // shared folder, say) is not ours to change.
  report.tightened_from = make_dir_private(paths.data_dir);
  for (const fs::path* dir : {&paths.data_dir, &paths.scenes, &paths.recordings, &paths.models, &paths.logs}) {
    (void)core::create_private_dirs(*dir);
  }
  // The order decides which copy wins: once a name has been copied from one source, later sources
  // find it taken and skip it.
  std::vector<fs::path> sources;
  if (places.exe_dir) {
    sources.push_back(*places.exe_dir / "models");
    sources.push_back(*places.exe_dir / ".." / ".." / "models");
  }
  if (places.current_dir) sources.push_back(*places.current_dir / "models");
  for (const fs::path& src : sources) {
    for (const std::string& name : folder_names(src)) {
      if (!core::has_json_extension(name)) continue;
      const fs::path dest = paths.models / name;
      // Anything already there (a user's file, a link) stays as it is.
      struct stat st {};
      // lstat does not follow links, so even a link to nothing counts as present and is not
      // written through.
      if (::lstat(dest.c_str(), &st) == 0) continue;
      std::error_code ec;
      fs::copy_file(src / name, dest, fs::copy_options::none, ec);
    }
  }
  return report;
}

core::DataPaths resolve_data_dir(const std::optional<fs::path>& override, const DataDirPlaces& places,
                                 DataDirReport& report) {
  core::DataPaths paths = choose_data_dir(override, places);
  report = prepare_data_dir(paths, places);
  return paths;
}

core::DataPaths resolve_data_dir(const std::optional<fs::path>& override, const DataDirPlaces& places) {
  DataDirReport report;
  return resolve_data_dir(override, places, report);
}

core::DataPaths resolve_data_dir(const std::optional<fs::path>& override) {
  return resolve_data_dir(override, data_dir_places());
}

// readdir promises no order, so the names are sorted. The comparison takes bytes as unsigned,
// which puts names in non-Latin scripts after ASCII ones.
std::vector<std::string> list_model_files(const fs::path& models_dir) {
  std::vector<std::string> out;
  for (const std::string& name : folder_names(models_dir)) {
    if (core::has_json_extension(name)) out.push_back(base::utf8_lossy(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The result is the trimmed text: " /rec " gives "/rec". A relative path stays relative.
fs::path recordings_dir(const core::DataPaths& paths, std::string_view configured) {
  std::string_view t = trim_white_space(configured);
  if (t.empty()) return paths.recordings;
  return fs::path(std::string(t));
}

// " /a/b// " becomes "/a/b". The root "/" becomes an empty text, so the result is for comparing
// and not for opening.
std::string path_normalize_for_compare(std::string_view path) {
  std::string_view t = trim_white_space(path);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

// Gives a view into s, so the text behind s must outlive the result. Text made only of white space
// gives an empty view.
std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t n = white_space_at(s, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = s.size();
  // UTF-8 can only be recognised from its first byte, so each round steps back over continuation
  // bytes. For a trailing U+3000 (E3 80 80) k moves from the last 80 to E3, three bytes match and
  // end drops by 3.
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    std::size_t n = white_space_at(s, k);
    // The match must reach exactly to end: in C2 A0 80 the step back lands on C2, but only two of
    // the three bytes are white space, so nothing is cut.
    if (n == 0 || k + n != end) break;
    end = k;
  }
  return s.substr(start, end - start);
}

}  // namespace plimo::app

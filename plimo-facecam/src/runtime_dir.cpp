/*
 * Finds the folder with the face tracking library and its models, and finds helper programs by
 * name. Candidate folders are tried in order, and the first complete one wins. Tools are looked up
 * in that folder before PATH. The home folder is shared state behind a mutex and has to be set
 * before a lookup can consider it.
 */
#include "plimo/facecam/runtime_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "plimo/platform/known_folders.hpp"

namespace plimo::facecam {
namespace {

std::mutex g_home_mutex;
std::optional<std::filesystem::path> g_home;

// lstat does not follow links, so a symbolic link does not count as a file here, unlike in
// regular_executable.
bool nonempty_regular(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool regular_executable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

void set_runtime_home(const std::filesystem::path& folder) {
  std::lock_guard lock(g_home_mutex);
  // The first call wins; later ones leave the folder as it is.
  if (!g_home) g_home = folder;
}

std::optional<std::filesystem::path> runtime_home() {
  std::lock_guard lock(g_home_mutex);
  return g_home;
}

bool runtime_folder_complete(const std::filesystem::path& folder) {
  if (!nonempty_regular(folder / kOrtLibrary)) return false;
  for (std::string_view m : kModelFiles) {
    if (!nonempty_regular(folder / "models" / m)) return false;
  }
  return true;
}

std::vector<std::filesystem::path> runtime_candidates() {
  std::vector<std::filesystem::path> out;
  if (auto dir = platform::executable_dir()) {
    out.push_back(*dir / "facecam");
    // Two levels above the executable's folder: /a/b/bin leads to /a/facecam. The comparison
    // covers the root, which is its own parent.
    const std::filesystem::path up = dir->parent_path().parent_path();
    if (!up.empty() && up != *dir) out.push_back(up / "facecam");
  }
  if (auto home = runtime_home()) out.push_back(*home);
  return out;
}

std::optional<std::filesystem::path> runtime_dir_among(std::span<const std::filesystem::path> candidates) {
  for (const auto& c : candidates) {
    if (runtime_folder_complete(c)) return c;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> runtime_dir() {
  const auto candidates = runtime_candidates();
  return runtime_dir_among(candidates);
}

std::optional<std::filesystem::path> tool_path_in(std::string_view name,
                                                  const std::optional<std::filesystem::path>& runtime,
                                                  std::string_view path_env) {
  // A name with a slash could point outside the folder being searched.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  if (runtime && regular_executable(*runtime / name)) return *runtime / name;
  while (true) {
    const auto colon = path_env.find(':');
    const std::string_view entry = path_env.substr(0, colon);
    // Empty and relative entries are skipped, so the result does not depend on the working
    // directory. With "/usr/bin::bin:/bin", just /usr/bin and /bin are tried.
    if (entry.starts_with('/')) {
      const std::filesystem::path p = std::filesystem::path(entry) / name;
      if (regular_executable(p)) return p;
    }
    if (colon == std::string_view::npos) break;
    path_env.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> tool_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  return tool_path_in(name, runtime_dir(), path != nullptr ? std::string_view(path) : std::string_view());
}

}  // namespace plimo::facecam

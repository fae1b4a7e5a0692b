/*
 * Finds the folders the program works with, from environment variables, the user database and
 * /proc. Failure comes back as nullopt. Nothing is cached, so a changed variable takes effect at
 * the next call, and user_data_home builds on home_dir when its own variable gives nothing.
 */
#include "plimo/platform/known_folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace plimo::platform {
namespace fs = std::filesystem;

namespace {

// An environment variable that holds an absolute path.
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // An empty or relative value counts as unset, since its meaning would shift with the current
  // folder.
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

}  // namespace

std::optional<fs::path> executable_path() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink cuts long text without saying so, so a result that fills the buffer may be
    // incomplete: 4096 bytes in a buffer of 4096 lead to a retry with 8192.
    if (static_cast<std::size_t>(n) < buf.size()) return fs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
    if (buf.size() >= (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::optional<fs::path> executable_dir() {
  auto exe = executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

std::optional<fs::path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // ERANGE means that the buffer was too small, so it doubles until it reaches 1 MiB.
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  // found stays null when the user has no entry as well as on failure.
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  // pw_dir points into buf, so the text must be copied before buf goes away.
  return fs::path(found->pw_dir);
}

std::optional<fs::path> user_data_home() {
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return xdg;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<fs::path> user_runtime_dir() {
  if (auto xdg = absolute_env("XDG_RUNTIME_DIR")) return xdg;
  fs::path tmp = absolute_env("TMPDIR").value_or(fs::path("/tmp"));
  fs::path dir = tmp / ("plimo-" + std::to_string(::getuid()));
  // A shared temp folder: only a folder of our own, closed to others, is trusted.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  // lstat looks at the name itself, so a link placed there is refused and not followed.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return std::nullopt;
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::nullopt;
  return dir;
}

std::optional<fs::path> current_dir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace plimo::platform

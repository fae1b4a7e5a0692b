/*
 * Makes the program callable by name through a symlink called kUserPathCommand in the user's bin
 * folder, and tells whether PATH leads to it. All functions work on a UserPathEnv, which
 * from_process() fills from the process, so the rest never reads the environment itself.
 * link_state() sorts what stands at the link's name, and the changes rest on that answer: adding
 * creates a link only where nothing is, removing deletes only a link that leads to this program.
 * PATH itself is read but never edited, so a link can be installed while its folder is not on
 * PATH.
 */
#include "plimo/platform/user_path.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "plimo/base/log.hpp"

namespace plimo::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "plimo::cli_path";
constexpr std::string_view kNoProgram = "실행 파일 위치를 알 수 없어요";
constexpr std::string_view kNoFolder = "사용자 환경 변수를 열지 못했어요";
constexpr std::string_view kReadFailed = "사용자 PATH를 읽지 못했어요";
constexpr std::string_view kWriteFailed = "사용자 PATH를 쓰지 못했어요";

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The same file (device and inode), both followed through links.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Any one of the three execute bits is enough; whether this user may run the file is not asked.
// Folders carry execute bits too, hence the check for a regular file.
bool executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Ours is a symlink that ends at the program's own inode. Dangling is a symlink whose target does
// not exist. Foreign is whatever else holds the name, even a plain copy of the program. Unreadable
// means the name itself could not be examined.
enum class LinkState { Missing, Ours, Dangling, Foreign, Unreadable };

LinkState link_state(const fs::path& link, const fs::path& program) {
  struct stat st {};
  // lstat() looks at the link itself; stat() would fail with ENOENT on a dangling link and make
  // the name look free. ENOTDIR, a plain file where a parent folder should be, also counts as
  // Missing.
  if (::lstat(link.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? LinkState::Missing : LinkState::Unreadable;
  if (!S_ISLNK(st.st_mode)) return LinkState::Foreign;
  struct stat target {};
  // Failures other than ENOENT, such as a loop of links, do not prove the target gone, so the link
  // counts as someone else's.
  if (::stat(link.c_str(), &target) != 0) return errno == ENOENT ? LinkState::Dangling : LinkState::Foreign;
  return same_file(link, program) ? LinkState::Ours : LinkState::Foreign;
}

// Keeps empty entries: "/a::/b" gives "/a", "" and "/b", and an empty value gives one empty entry.
// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_path(std::string_view value) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = value.find(':', start);
    out.push_back(value.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return out;
    start = colon + 1;
  }
}

// Comparing the names first lets a folder that does not exist yet match itself; equivalent()
// reports an error there. It is needed for two names of one folder, as through a symlink.
bool same_folder(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code ec;
  const bool eq = fs::equivalent(a, b, ec);
  return !ec && eq;
}

}  // namespace

UserPathEnv UserPathEnv::from_process() {
  UserPathEnv env;
  env.home = env_text("HOME");
  // A HOME that is unset, empty or relative gives way to the password database. That entry is not
  // checked here, so the users of env.home test for a leading slash again.
  if (!env.home || env.home->empty() || env.home->front() != '/') {
    env.home.reset();
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) env.home = pw->pw_dir;
  }
  env.xdg_bin_home = env_text("XDG_BIN_HOME");
  env.path = env_text("PATH");
  return env;
}

// An absolute XDG_BIN_HOME wins; a relative or empty one is ignored. Otherwise home "/home/u"
// gives "/home/u/.local/bin", and without an absolute home there is no folder.
std::optional<fs::path> user_bin_dir(const UserPathEnv& env) {
  if (env.xdg_bin_home && !env.xdg_bin_home->empty() && env.xdg_bin_home->front() == '/') {
    return fs::path(*env.xdg_bin_home).lexically_normal();
  }
  if (!env.home || env.home->empty() || env.home->front() != '/') return std::nullopt;
  return (fs::path(*env.home) / ".local" / "bin").lexically_normal();
}

// With home "/home/u", "~/bin" becomes "/home/u/bin". Entries that are empty, relative or of the
// form "~other/bin" give nothing, since they do not name a fixed folder here.
std::optional<fs::path> path_entry_folder(std::string_view entry, const UserPathEnv& env) {
  std::string text(entry);
  if (text == "~" || text.starts_with("~/")) {
    if (!env.home || env.home->empty() || env.home->front() != '/') return std::nullopt;
    text = *env.home + text.substr(1);
  }
  if (text.empty() || text.front() != '/') return std::nullopt;
  fs::path p = fs::path(text).lexically_normal();
  // "/a/b/" keeps an empty last element after normalising.
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  return p;
}

UserPathStatus user_path_check(const std::optional<fs::path>& program, const UserPathEnv& env) {
  UserPathStatus s;
  if (program) s.dir = program->parent_path().string();
  const std::optional<fs::path> bin = user_bin_dir(env);
  if (bin) s.link = (*bin / kUserPathCommand).string();
  if (program && bin) s.installed = link_state(*bin / kUserPathCommand, *program) == LinkState::Ours;
  // Without a PATH, what was found about the link still stands and the fields about PATH keep
  // their defaults.
  if (!env.path) return s;
  bool shadow_done = false;
  for (std::string_view entry : split_path(*env.path)) {
    const std::optional<fs::path> folder = path_entry_folder(entry, env);
    if (!folder) continue;
    if (bin && same_folder(*folder, *bin)) s.link_dir_on_path = true;
    // Only the first executable of that name matters, as a shell would run that one. The loop
    // still goes on, because the bin folder may come later in PATH.
    if (shadow_done) continue;
    const fs::path candidate = *folder / kUserPathCommand;
    if (!executable_file(candidate)) continue;
    shadow_done = true;
    // With "/usr/bin:/home/u/.local/bin" and another program of this name in /usr/bin, shadowed_by
    // is "/usr/bin". If the first match is this program, under whatever path, it stays empty.
    if (!program || !same_file(candidate, *program)) s.shadowed_by = folder->string();
  }
  return s;
}

base::Status<std::string> user_path_add(const std::optional<fs::path>& program, const UserPathEnv& env) {
  // The program's path becomes the link's text, and a relative one would be resolved from the
  // link's folder, not from the current one.
  if (!program || !program->is_absolute()) return base::unexpected(std::string(kNoProgram));
  const std::optional<fs::path> bin = user_bin_dir(env);
  if (!bin) return base::unexpected(std::string(kNoFolder));
  const fs::path link = *bin / kUserPathCommand;
  switch (link_state(link, *program)) {
    case LinkState::Ours:
      return base::Ok{};
    case LinkState::Unreadable:
      return base::unexpected(std::string(kReadFailed));
    case LinkState::Foreign:
    case LinkState::Dangling:
      // A link to a program that is gone is still the user's (a drive not mounted, a build
      // folder): only one to this program is ours.
      return base::unexpected(link.string() + "에 다른 파일이 있어서 바꾸지 않았어요");
    case LinkState::Missing:
      break;
  }
  std::error_code ec;
  fs::create_directories(*bin, ec);
  if (ec) return base::unexpected(std::string(kWriteFailed));
  // symlink() never follows or replaces what appeared at the name meanwhile.
  if (::symlink(program->c_str(), link.c_str()) != 0) {
    // Something took the name after link_state() saw it free; it gets the same answer as a file
    // found there at the start.
    return errno == EEXIST ? base::unexpected(link.string() + "에 다른 파일이 있어서 바꾸지 않았어요")
                           : base::unexpected(std::string(kWriteFailed));
  }
  base::log_info(kLogTarget, "PATH에 추가했어요: " + link.string());
  return base::Ok{};
}

base::Status<std::string> user_path_remove(const std::optional<fs::path>& program, const UserPathEnv& env) {
  if (!program || !program->is_absolute()) return base::unexpected(std::string(kNoProgram));
  const std::optional<fs::path> bin = user_bin_dir(env);
  if (!bin) return base::unexpected(std::string(kNoFolder));
  const fs::path link = *bin / kUserPathCommand;
  switch (link_state(link, *program)) {
    case LinkState::Ours:
      break;
    case LinkState::Unreadable:
      return base::unexpected(std::string(kReadFailed));
    // Missing, Dangling and Foreign all succeed without a change: no link to this program is there
    // to remove.
    default:
      return base::Ok{};
  }
  // unlink() takes away the link, not the program behind it. ENOENT means it vanished since the
  // check, which is the result wanted.
  if (::unlink(link.c_str()) != 0 && errno != ENOENT) return base::unexpected(std::string(kWriteFailed));
  base::log_info(kLogTarget, "PATH에서 뺐어요: " + link.string());
  return base::Ok{};
}

}  // namespace plimo::platform

#pragma once
// The user PATH store: a link "plimo" in the user's own command folder ($XDG_BIN_HOME, else
// ~/.local/bin) that leads to the running program. Debian's default ~/.profile puts
// ~/.local/bin on PATH at login when the folder exists, so a login shell finds the program by
// name. A file at that name that is not our link is never replaced; removal deletes only our
// link.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/base/result.hpp"

namespace plimo::platform {

// The command name the link carries.
inline constexpr std::string_view kUserPathCommand = "plimo";

// What the store reads from the environment; tests give their own.
struct UserPathEnv {
  std::optional<std::string> home;          // $HOME (or the password database's entry)
  std::optional<std::string> xdg_bin_home;  // $XDG_BIN_HOME
  std::optional<std::string> path;          // the process's PATH as inherited at start

  static UserPathEnv from_process();
};

// $XDG_BIN_HOME when it is an absolute path, else ~/.local/bin; none without an absolute home.
std::optional<std::filesystem::path> user_bin_dir(const UserPathEnv& env);

struct UserPathStatus {
  std::string dir;                         // the program's folder ("" when unknown)
  bool installed = false;                  // the link is there and leads to the program
  std::optional<std::string> shadowed_by;  // the first PATH folder holding another "plimo"
  std::string link;                        // where the link is (or would be); "" when unknown
  bool link_dir_on_path = false;           // the link's folder is on this process's PATH
};

// Never fails: what cannot be read counts as absent.
UserPathStatus user_path_check(const std::optional<std::filesystem::path>& program, const UserPathEnv& env);

// Makes the link (and a missing command folder). Already our link: nothing changes. Any other
// file, folder or link there (one that leads nowhere too) is left alone and refused with its own
// text.
base::Status<std::string> user_path_add(const std::optional<std::filesystem::path>& program, const UserPathEnv& env);

// Deletes the link when it is ours; anything else there stays.
base::Status<std::string> user_path_remove(const std::optional<std::filesystem::path>& program, const UserPathEnv& env);

// A PATH entry as the shell searches it: a leading "~" is the home folder, trailing "/" are
// dropped and the path is lexically normal. None for an empty or relative entry (the shell's
// current-folder entries name no fixed folder).
std::optional<std::filesystem::path> path_entry_folder(std::string_view entry, const UserPathEnv& env);

}  // namespace plimo::platform

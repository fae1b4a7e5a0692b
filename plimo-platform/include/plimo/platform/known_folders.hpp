#pragma once
// Where the program and the user's files live: the program's own path, the per-user data folder
// (XDG base directories), the per-session runtime folder and the current directory.
#include <filesystem>
#include <optional>

namespace plimo::platform {

// The running program's file (/proc/self/exe); none when the system does not tell.
std::optional<std::filesystem::path> executable_path();

// The folder of the running program; none when its path is unknown.
std::optional<std::filesystem::path> executable_dir();

// The user's home folder: $HOME when set and absolute, else the password database's entry.
std::optional<std::filesystem::path> home_dir();

// The per-user data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share;
// none without a home folder.
std::optional<std::filesystem::path> user_data_home();

// A per-user folder for files that live as long as the session: $XDG_RUNTIME_DIR when it is an
// absolute path, else "plimo-<uid>" in the temp folder, made private to the user. None when
// neither can be used (the fallback exists but belongs to someone else or is not a folder).
std::optional<std::filesystem::path> user_runtime_dir();

// The current directory; none when it cannot be read (for example it was removed).
std::optional<std::filesystem::path> current_dir();

}  // namespace plimo::platform

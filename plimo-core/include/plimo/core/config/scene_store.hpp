#pragma once
// The scene files as a collection: their list with a summary of each, and creating, renaming,
// duplicating and deleting them. Every scene file lies directly in the scenes folder under its
// name's file-safe form; no name, however it is made, reaches a file outside that folder.
//
// Operations fail with a text for the user. None replaces an existing scene file: a name that
// is taken is refused, also when another program takes it while the operation runs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/core/config/data_paths.hpp"
#include "plimo/core/config/json_file.hpp"
#include "plimo/core/config/scene.hpp"

namespace plimo::core {

// The file-safe form of a user-given name: letters and digits (any script), space, "-", "."
// and "_" stay, every other character (and every byte that is not valid UTF-8) becomes "_";
// then white space and then dots are trimmed from both ends; "scene" when nothing is left.
std::string safe_file_stem(std::string_view name);

// The file of the scene called `name`, blanks around the name dropped as they are when a name is
// saved: the file whose own name it is, or the one whose scene holds it as its name (an imported
// "Main (imported)" in "Main _imported_.json"). None when the name only leads to another scene's
// file through its file-safe form ("..." to scene.json, " Main. " to Main.json), so opening,
// renaming, copying and deleting act only on the scene that was named. Reads the file only for a
// name that is not a file's own.
std::optional<std::filesystem::path> scene_file_named(const std::filesystem::path& scenes_dir, std::string_view name);

struct SceneFileEntry {
  std::string name;                  // as listed (the file name without ".json")
  std::vector<std::string> actors;   // actor names, in scene order
  std::vector<std::uint16_t> ports;  // first output port of every actor that has one
  std::optional<std::chrono::system_clock::time_point> modified;
  std::optional<std::string> error;  // why the file could not be read
  friend bool operator==(const SceneFileEntry&, const SceneFileEntry&) = default;
};

using StoreResult = base::Result<std::string, std::string>;

// The file-safe form of new_name when no scene file of that name exists yet.
StoreResult scene_file_exists(const std::filesystem::path& scenes_dir, std::string_view new_name);

// Every scene file, newest first; files without a time last. Unreadable files are listed with
// their error. Cannot fail.
std::vector<SceneFileEntry> scene_files_list(const std::filesystem::path& scenes_dir);

// Creates an empty scene; gives its file-safe name.
StoreResult scene_files_create(const std::filesystem::path& scenes_dir, std::string_view name);

// Renames a scene (its file and its name inside) and makes the state file follow it; gives
// the scene's name afterwards.
StoreResult scene_files_rename(const DataPaths& paths, std::string_view current, std::string_view new_name);

// Copies a scene to "<name> 복사본" (or "<name> 복사본 2", 3, ...); gives the copy's name.
StoreResult scene_files_duplicate(const std::filesystem::path& scenes_dir, std::string_view name);

base::Status<std::string> scene_files_delete(const std::filesystem::path& scenes_dir, std::string_view name);

// Writes a scene that came from elsewhere (an import) as a new file, never over an existing
// one: under its own name when that is free, else "<name> (imported)", then
// "<name> (imported) 2", 3, ... Gives the name it was stored under (also set in the file).
StoreResult scene_files_add(const std::filesystem::path& scenes_dir, Scene scene);

// The error of opening a scene whose file could not be read.
std::string scene_read_error(std::string_view name, const ConfigError& error);

}  // namespace plimo::core

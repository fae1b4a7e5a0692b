#pragma once
// The data folder's layout and the scene files in it.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace plimo::core {

struct DataPaths {
  std::filesystem::path data_dir;
  std::filesystem::path settings;    // data_dir / "settings.json"
  std::filesystem::path state;       // data_dir / "state.json"
  std::filesystem::path account;     // data_dir / "account.json"
  std::filesystem::path scenes;      // data_dir / "scenes"
  std::filesystem::path recordings;  // data_dir / "recordings"
  std::filesystem::path models;      // data_dir / "models"
  std::filesystem::path logs;        // data_dir / "logs"
  bool portable = false;
  friend bool operator==(const DataPaths&, const DataPaths&) = default;
};

// The layout inside data_dir; touches no file.
DataPaths data_paths_in(const std::filesystem::path& data_dir, bool portable = false);

// The file of a scene: scenes_dir / (safe_file_stem(name) + ".json"). Always a direct child of
// scenes_dir, whatever the name. Touches no file.
std::filesystem::path scene_file_path(const std::filesystem::path& scenes_dir, std::string_view name);

// The names of the scene files in scenes_dir: every entry whose name ends in the extension
// "json" (after the last dot, that dot not the name's first character), without it, invalid
// UTF-8 replaced by U+FFFD. Sorted by the names' lower-case forms, ties in folder order. A
// folder that cannot be read gives an empty list.
std::vector<std::string> list_scene_names(const std::filesystem::path& scenes_dir);

// Creates the folder and every missing parent with mode 0700 whatever the umask, since the data
// folder holds the API token and the account. Folders that exist already are left as they are.
// Gives the first failure; a non-folder in the way gives errc::not_a_directory.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// True when a file name has the extension "json" in the sense above (".json" and ".." have none).
bool has_json_extension(std::string_view file_name);

}  // namespace plimo::core

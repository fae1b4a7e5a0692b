#pragma once
// Where the data folder lies and how it is prepared: the standard subfolders and the model files
// that ship beside the program. The layout itself (DataPaths), scene file names and the scene
// list belong to the configuration code; the rest of the data-folder helpers live here.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/core/config/data_paths.hpp"

namespace plimo::app {

// The places the data folder rules look at; each none when the system cannot tell.
struct DataDirPlaces {
  std::optional<std::filesystem::path> exe_dir;         // the program's folder
  std::optional<std::filesystem::path> user_data_home;  // $XDG_DATA_HOME or ~/.local/share
  std::optional<std::filesystem::path> current_dir;
};

DataDirPlaces data_dir_places();

// First rule that applies: the override (as given, a relative one stays relative); "data"
// beside the program when "portable.txt" (any entry) or a folder "data" lies there (portable);
// the user data home joined with "Plimo", "Plimo Dozedide", "data"; else "plimo-data".
core::DataPaths choose_data_dir(const std::optional<std::filesystem::path>& override, const DataDirPlaces& places);

// What the preparation changed that the log should mention once logging runs.
struct DataDirReport {
  std::optional<unsigned> tightened_from;  // the data folder's mode before it was made private
};

// Creates data_dir, scenes, recordings, models and logs private to the user (0700, with any
// missing parents), then copies every "*.json" of the program's "models", the program's
// "../../models" and the current directory's "models" into the models folder where nothing of
// that name exists yet. An existing data folder of the user's that others may enter loses its
// group and other permissions; the folders around it and existing folders in it are left as
// they are. Every failure is ignored.
DataDirReport prepare_data_dir(const core::DataPaths& paths, const DataDirPlaces& places);

// Takes group and other permissions from a folder the user owns. Gives the old mode when it
// changed anything; links to the folder are followed (the user may keep the data elsewhere).
std::optional<unsigned> make_dir_private(const std::filesystem::path& dir);

// choose_data_dir, then prepare_data_dir. Never fails; repeating it changes nothing.
core::DataPaths resolve_data_dir(const std::optional<std::filesystem::path>& override);
core::DataPaths resolve_data_dir(const std::optional<std::filesystem::path>& override, const DataDirPlaces& places);
core::DataPaths resolve_data_dir(const std::optional<std::filesystem::path>& override, const DataDirPlaces& places,
                                 DataDirReport& report);

// The file names (".json" included) of the model files in the folder, in byte order; empty
// for a folder that cannot be read.
std::vector<std::string> list_model_files(const std::filesystem::path& models_dir);

// The configured recordings folder when it is not blank (unchanged), else the data folder's.
std::filesystem::path recordings_dir(const core::DataPaths& paths, std::string_view configured);

// The form in which two folder paths are compared: white space trimmed and trailing "/"
// removed. Linux paths are case-sensitive and "\" is an ordinary character in them, so neither
// is folded.
std::string path_normalize_for_compare(std::string_view path);

// s without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view s);

}  // namespace plimo::app

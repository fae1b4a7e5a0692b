#pragma once
// state.json: what one run of the program leaves for the next (the scene that was open last).
#include <filesystem>
#include <optional>
#include <string>

#include "plimo/base/result.hpp"
#include "plimo/core/config/json_file.hpp"

namespace plimo::core {

struct AppStateFile {
  // The name of the scene that was open last (its file is scene_file_path of this name).
  std::optional<std::string> last_scene;
  friend bool operator==(const AppStateFile&, const AppStateFile&) = default;
};

// A missing file gives an empty record (and creates nothing).
base::Result<AppStateFile, ConfigError> app_state_file_load(const std::filesystem::path& path);
// Written in the pretty layout with its one member, null when no scene is remembered.
base::Status<ConfigError> app_state_file_save(const std::filesystem::path& path, const AppStateFile& state);

}  // namespace plimo::core

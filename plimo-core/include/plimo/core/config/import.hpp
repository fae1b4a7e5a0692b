#pragma once
// Import of a previous version's data folder: its settings files and its performer set-ups
// ("mappingConfig.json" and the files of its "scenes" folder) as settings, scenes and notes for
// the user. Only reads; the caller stores what it gets.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plimo/base/json.hpp"
#include "plimo/core/config/legacy_settings.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"

namespace plimo::core {

struct LegacyImport {
  Settings settings;                  // the folder's settings over the defaults
  std::vector<Scene> scenes;          // in the order their files were processed
  std::vector<std::string> warnings;  // Korean texts, in the order they arose
  std::size_t settings_files = 0;     // how many of the six settings files hold settings
  LegacySettingsFiles files;
  // The glove model the set-ups name first, for fingers.default_model.
  std::optional<std::string> finger_model;
};

// Never fails: whatever cannot be used is passed over, and what the user should know becomes a
// warning. A folder that does not exist gives the default settings and nothing else.
LegacyImport import_legacy_config(const std::filesystem::path& folder);

// The folder's settings laid over base: whatever the folder does not hold keeps base's value.
Settings legacy_import_settings(const LegacyImport& imported, Settings base);

// (performer key, model file name) for each text member of a "performerModels" object, in
// member order; the file name is the last component of the text taken as a Windows path, empty
// when that is not a plain name.
std::vector<std::pair<std::string, std::string>> legacy_performer_model_pairs(const json::Object& models);

}  // namespace plimo::core

#pragma once
// The settings files of a previous version's data folder ("globalSettings.json",
// "bodyDevices.json", "faceDevices.json", "fingersConfig.json", "propsConfig.json",
// "vrchatConfig.json", camelCase keys) turned into one Settings record. Only reads.
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/json.hpp"
#include "plimo/core/config/settings.hpp"

namespace plimo::core {

// The JSON document of folder / file_name (a leading byte-order mark skipped); none when the
// file is missing, cannot be read or is not valid JSON.
std::optional<json::Value> legacy_read_json(const std::filesystem::path& folder, std::string_view file_name);

// The six settings documents of a folder as read, in the order they are applied, so that they
// can be laid over any settings. Only a document that holds something the previous version
// writes (an object with at least one of its file's keys) is kept: "{}", "[]" or {"foo": 1} is
// no settings file to import, and none stands in for it.
struct LegacySettingsFiles {
  std::array<std::optional<json::Value>, 6> documents;
  std::size_t with_settings = 0;  // the documents kept
  std::size_t found = 0;          // the files that are there, whatever they hold
};

// Reads the six files. Appends to warnings what the user should know (a file that is there but
// cannot be read, a document that holds no settings, the Manus glove text). Never fails.
LegacySettingsFiles legacy_settings_read(const std::filesystem::path& folder, std::vector<std::string>& warnings);

// base overlaid with every usable value of the documents; what they do not hold keeps base's value.
Settings legacy_settings_apply(const LegacySettingsFiles& files, Settings base);

// settings_default() overlaid with every usable value of the six files, as the two above. Counts
// into `documents` the files that hold something the previous version writes. Never fails.
Settings legacy_settings_from_folder(const std::filesystem::path& folder, std::vector<std::string>& warnings,
                                     std::size_t* documents = nullptr);

// One element of faceDevices.json's "devices"; none when it is not an object with a numeric id.
std::optional<FaceDevice> legacy_face_device_from_json(const json::Value& v);
// One element of propsConfig.json's "props"; none when it is not an object with a numeric id.
std::optional<PropConfig> legacy_prop_from_json(const json::Value& v);

}  // namespace plimo::core

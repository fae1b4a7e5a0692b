#pragma once
// Runtime operations that tie the open scene to files and services outside the live stream: the
// import of a previous version's data folder, the input of the assistant's bone mapping for a
// self-retargeted actor, and a glove finger model written into the models folder. All run with
// the runtime slot locked.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plimo/app/common/skeleton.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/config/data_paths.hpp"
#include "plimo/core/config/import.hpp"

namespace plimo::app {

// What the bone mapping is asked with; the caller sends it after releasing the runtime lock.
struct AiMapRequest {
  std::vector<SkeletonBone> bones;
  std::vector<std::string> roles;
  std::string provider;
  std::string model;
  std::string base_url;
  float auto_apply = 0.9f;
};

// What an import brought in.
struct LegacyImportReport {
  std::vector<std::string> notes;  // for the user, in the order they arose
  bool settings = false;           // the folder's settings were laid over ours
  std::size_t scenes = 0;          // scene files written
  // The settings that changed, each "label(section) = value" as the window's pages name them (the
  // key path in settings.json where no page shows it), in file order.
  std::vector<std::string> changed;
  // Where the settings file from before the import was kept, when one was there and changed.
  std::optional<std::filesystem::path> kept;
  std::vector<std::string> scene_names;  // the scenes written, under the names they got
  // The scene the import opened in place of the one that was open: the user is told it changed.
  std::optional<std::string> opened;
  // The local API's settings now, when the settings changed: the caller's server follows them.
  std::optional<core::ApiSettings> api;
  // The take that ran in the scene open before: opening the imported scene ended and saved it.
  std::optional<core::SavedTake> ended_take;
};

// A previous version's folder as read for an import, before anything of ours changes.
struct LegacyFolder {
  std::filesystem::path folder;
  core::LegacyImport imported;
  std::vector<std::filesystem::path> models;  // finger model files to copy, in copy order
  std::vector<std::string> notes;             // the reader's, then the files passed over
};

// Reads a previous version's folder. A path that is no folder, or a folder with no settings file,
// scene or finger model of its own, is refused with the text for the user. Only reads.
base::Result<LegacyFolder, std::string> legacy_folder_read(const std::filesystem::path& folder);

// Stores what was read into the data folder. Only when the folder has settings files of its own
// are their values laid over our settings (what they do not hold keeps our value); a settings
// file that changes is kept beside it first. Library paths are never taken from the folder (ours
// stay; a note names theirs), and the ChingMu and Vicon sources, which load native code, come in
// turned off unless they were on here. A scene whose name is taken is stored as "{name}
// (imported)", then "(imported 2)" and on. With a runtime (its slot locked), the runtime takes
// the settings as a settings change does and opens the first scene written (unless `open_first`
// is false: the caller opens it with legacy_import_open); without one, the files alone change
// (the settings file must be readable, or nothing changes). The caller applies `api`.
base::Result<LegacyImportReport, std::string> legacy_folder_import(const core::DataPaths& paths, AppRuntime* rt,
                                                                   LegacyFolder read, bool open_first = true);

// Opens the first scene `report` wrote in the runtime (its slot locked), ending a take that ran
// there, and tells so in `report`; with no scene written, nothing opens.
void legacy_import_open(AppRuntime& rt, LegacyImportReport& report);

// legacy_folder_read, then legacy_folder_import into the runtime.
base::Result<LegacyImportReport, std::string> runtime_import_legacy(AppRuntime& rt,
                                                                    const std::filesystem::path& folder);

// The closing line of an import's report: "{folder}에서 설정과 씬 {n}개를 가져왔어요", without
// "설정과 " when the settings stayed.
std::string legacy_import_summary(const std::filesystem::path& folder, const LegacyImportReport& report);
// The lines after it: which settings came in, where the settings file from before was kept, and
// which scenes were added.
std::vector<std::string> legacy_import_details(const LegacyImportReport& report);

// The bones and roles to ask about for a Rigwise actor: the given roles when not empty, else the
// character's ambiguous roles and its missing ones but Spine2 and Spine3.
base::Result<AiMapRequest, std::string> runtime_ai_bone_map_request(
    const AppRuntime& rt, std::uint32_t actor, const std::optional<std::vector<std::string>>& roles);

// Builds the actor's finger model through the hub and writes it into the models folder; gives
// the file name. The hub's name must be a plain ".json" file name.
base::Result<std::string, std::string> runtime_save_finger_model(AppRuntime& rt, std::uint32_t actor);

}  // namespace plimo::app

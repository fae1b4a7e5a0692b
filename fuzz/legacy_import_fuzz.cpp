// A previous version's data folder is outside input: whatever its files hold, the import must
// finish, and the settings and scenes it gives must save and read back (the caller stores them
// right away). The input is split at "\n#\n" into the folder's files.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_folder.hpp"
#include "plimo/core/config/import.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"

using namespace plimo::core;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFiles[] = {
    "globalSettings.json", "bodyDevices.json",   "faceDevices.json", "fingersConfig.json", "propsConfig.json",
    "vrchatConfig.json",   "mappingConfig.json", "scenes/a.json",    "scenes/b b.json",    "scenes/mappingConfig.json",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const plimo::fuzz::FuzzFolder folder("plimo-legacy-fuzz");
  fs::create_directories(folder.path / "scenes");
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : kFiles) {
    if (rest.empty()) break;
    const fs::path p = folder.path / name;
    std::size_t cut = rest.find("\n#\n");
    std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 3);
    std::ofstream(p, std::ios::binary).write(part.data(), static_cast<std::streamsize>(part.size()));
  }

  LegacyImport r = import_legacy_config(folder.path);

  // A value the files' own form cannot hold (an infinity) is written as its field's fallback,
  // so the text settles after the first save.
  const std::string settings_saved = settings_to_json_pretty(r.settings);
  auto settings_back = settings_from_json_text(settings_saved);
  if (!settings_back) std::abort();
  const std::string settings_again = settings_to_json_pretty(*settings_back);
  auto settings_twice = settings_from_json_text(settings_again);
  if (!settings_twice || settings_to_json_pretty(*settings_twice) != settings_again) std::abort();
  for (const Scene& s : r.scenes) {
    if (s.name.empty()) std::abort();
    const std::string scene_saved = scene_to_json_pretty(s);
    auto scene_back = scene_from_json_text(scene_saved);
    if (!scene_back) std::abort();
    const std::string scene_again = scene_to_json_pretty(*scene_back);
    auto scene_twice = scene_from_json_text(scene_again);
    if (!scene_twice || scene_to_json_pretty(*scene_twice) != scene_again) std::abort();
  }
  return 0;
}

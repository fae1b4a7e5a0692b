#pragma once
// The temporary files the program's own saves leave when they are killed half-way, swept once
// when an instance starts with the data folder's lock in hand.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace plimo::core {

// The process id in a temporary name of a JSON save ("<stem>.plimo-<pid>-<n>.json.tmp") or of an
// export (".plimo-export-<pid>-<n>.tmp"); none for any other name, however like these it looks.
std::optional<long> temp_file_owner(std::string_view name);

// Removes, and gives back, the left-over temporary files of the data folder: JSON saves in the
// folder itself and in scenes (their process has ended), and in the recordings folder and each
// take folder directly inside it, exports whose process has ended and compressed takes
// (".ptk.gztmp"). Those have no process in their name: only the holder of the data folder's lock
// records into its own recordings, so they go when the recordings folder lies inside the data
// folder, and elsewhere (a folder other instances may share) only once older than kStaleTempAge.
// Only names of these forms are touched, folders never, links without their targets.
std::vector<std::filesystem::path> sweep_stale_temp_files(const std::filesystem::path& data_dir,
                                                          const std::filesystem::path& scenes_dir,
                                                          const std::filesystem::path& recordings_dir);

}  // namespace plimo::core

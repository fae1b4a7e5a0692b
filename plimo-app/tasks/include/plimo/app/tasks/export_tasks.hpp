#pragma once
// The command line's take exports: `export-bvh`, `export-fbx` and `export-anim` take a take file,
// a take's manifest (each of its actors' files) or a take's name in the data folder's recordings,
// write each file's BVH, FBX or Unity clip (beside the take file unless --out names the file) and
// print what they wrote. A file that could not be exported, or one written from a take that lost
// frames (its manifest names the stretches), makes the task's error.
#include <filesystem>
#include <optional>
#include <ostream>

#include "plimo/app/cli/cli.hpp"
#include "plimo/app/tasks/task.hpp"

namespace plimo::app {

// "BVH로 내보냈어요: <output> (<n> 프레임)" for each file. `data_dir` is --data-dir.
TaskResult run_export_bvh(const command::ExportBvh& task, const std::optional<std::filesystem::path>& data_dir,
                          std::ostream& out);
// "FBX로 내보냈어요: <output> (<n> 프레임, 본 <m>개)", then each note after two blanks, for each file.
TaskResult run_export_fbx(const command::ExportFbx& task, const std::optional<std::filesystem::path>& data_dir,
                          std::ostream& out);
// "Unity .anim으로 내보냈어요: <output> (<n> 프레임, 표정 <m>개)", then each note after two blanks,
// for each file.
TaskResult run_export_anim(const command::ExportAnim& task, const std::optional<std::filesystem::path>& data_dir,
                           std::ostream& out);

}  // namespace plimo::app

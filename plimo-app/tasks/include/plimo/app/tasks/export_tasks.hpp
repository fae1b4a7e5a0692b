#pragma once
// The command line's take exports: `export-bvh`, `export-fbx` and `export-anim` load one take
// file, write its BVH, FBX or Unity clip (beside the take unless --out names the file) and print
// what they wrote.
#include <ostream>

#include "plimo/app/cli/cli.hpp"
#include "plimo/app/tasks/task.hpp"

namespace plimo::app {

// "BVH로 내보냈어요: <output> (<n> 프레임)".
TaskResult run_export_bvh(const command::ExportBvh& task, std::ostream& out);
// "FBX로 내보냈어요: <output> (<n> 프레임, 본 <m>개)", then each note after two blanks.
TaskResult run_export_fbx(const command::ExportFbx& task, std::ostream& out);
// "Unity .anim으로 내보냈어요: <output> (<n> 프레임, 표정 <m>개)", then each note after two blanks.
TaskResult run_export_anim(const command::ExportAnim& task, std::ostream& out);

}  // namespace plimo::app

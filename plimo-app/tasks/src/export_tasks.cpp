#include "plimo/app/tasks/export_tasks.hpp"

#include "plimo/base/utf8.hpp"
#include "plimo/core/recording/anim.hpp"
#include "plimo/core/recording/bvh.hpp"
#include "plimo/core/recording/export.hpp"
#include "plimo/core/recording/fbx/take_export.hpp"
#include "plimo/core/recording/ptk.hpp"

namespace plimo::app {

namespace {

TaskResult task_error(std::string text) { return base::unexpected(TaskError{std::move(text), {}}); }

std::string text_of(const std::filesystem::path& p) { return base::utf8_lossy(p.native()); }

}  // namespace

TaskResult run_export_bvh(const command::ExportBvh& task, std::ostream& out) {
  const std::filesystem::path output = task.out.value_or(core::bvh_export_path(task.take));
  // Checked before anything is read: the export must never replace the take it reads.
  if (core::same_file_path(task.take, output)) return task_error(std::string(core::kExportSameFileMessage));
  auto take = core::ptk_load(task.take);
  if (!take) return task_error(take.error().text());
  auto frames = core::bvh_export(*take, task.fps, output);
  if (!frames) return task_error(frames.error().text());
  out << "BVH로 내보냈어요: " << text_of(output) << " (" << *frames << " 프레임)" << std::endl;
  return base::Ok{};
}

TaskResult run_export_fbx(const command::ExportFbx& task, std::ostream& out) {
  const std::filesystem::path output = task.out.value_or(core::fbx_export_path(task.take, task.character.has_value()));
  auto done = core::fbx_export_take(task.take, core::FbxExportOptions{task.fps, task.character}, output);
  if (!done) return task_error(core::fbx_export_error_text(done.error()));
  out << "FBX로 내보냈어요: " << text_of(output) << " (" << done->frames << " 프레임, 본 " << done->bones << "개)\n";
  for (const std::string& note : done->notes) out << "  " << note << '\n';
  out.flush();
  return base::Ok{};
}

TaskResult run_export_anim(const command::ExportAnim& task, std::ostream& out) {
  const std::filesystem::path output = task.out.value_or(core::export_output_path(task.take, "_face_raw.anim"));
  auto done = core::anim_export(task.take, task.mesh_path, output);
  if (!done) return task_error(done.error().text());
  out << "Unity .anim으로 내보냈어요: " << text_of(output) << " (" << done->frames << " 프레임, 표정 " << done->curves
      << "개)\n";
  for (const std::string& note : done->notes) out << "  " << note << '\n';
  out.flush();
  return base::Ok{};
}

}  // namespace plimo::app

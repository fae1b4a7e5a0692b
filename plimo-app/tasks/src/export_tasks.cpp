#include "plimo/app/tasks/export_tasks.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plimo/app/common/paths.hpp"
#include "plimo/app/runtime/gui/takes.hpp"
#include "plimo/base/text_escape.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/recording/anim.hpp"
#include "plimo/core/recording/bvh.hpp"
#include "plimo/core/recording/export.hpp"
#include "plimo/core/recording/fbx/take_export.hpp"
#include "plimo/core/recording/ptk.hpp"

namespace plimo::app {

namespace {

namespace fs = std::filesystem;

TaskResult task_error(std::string text) { return base::unexpected(TaskError{std::move(text), {}}); }

std::string text_of(const fs::path& p) { return base::utf8_lossy(p.native()); }

// The take files a take on the command line stands for, found as the API finds a take: the file
// or manifest as written, else a take of that name in the data folder's recordings. A manifest
// stands for its track files. Only reads.
struct ExportSource {
  fs::path chosen;
  std::vector<fs::path> files;
};

base::Result<ExportSource, std::string> export_source(const fs::path& take, const std::optional<fs::path>& out,
                                                      const std::optional<fs::path>& data_dir) {
  const core::DataPaths paths = choose_data_dir(data_dir, data_dir_places());
  std::string configured;
  if (auto settings = core::settings_load(paths.settings)) configured = settings->recording.dir;
  const std::string text = text_of(take);
  const fs::path folder = recordings_dir(paths, configured);
  auto chosen = take_find(folder, text);
  if (!chosen) {
    // Where it looked: a name is found only in the recordings of the data folder in use.
    return base::unexpected("'" + base::escape_controls(text) +
                            "' 테이크를 찾지 못했어요: 그런 파일이 없고 녹화 폴더 " +
                            base::escape_controls(text_of(folder)) +
                            "에도 없어요. 다른 데이터 폴더의 테이크라면 --data-dir로 그 폴더를 알려 주세요.");
  }
  auto files = take_export_source(*chosen);
  if (!files) return base::unexpected(text_of(*chosen) + ": " + files.error());
  // One output path for several files would keep only the last of them.
  if (out && files->size() > 1) {
    return base::unexpected("이 테이크는 파일이 " + std::to_string(files->size()) +
                            "개라서 --out 하나에 내보낼 수 없어요. --out 없이 내보내면 파일마다 그 옆에 써요.");
  }
  return ExportSource{std::move(*chosen), std::move(*files)};
}

// What went wrong with the files of one export, in order: a file that could not be exported, and
// a take file written with stretches that hold no data (the export holds one pose over each).
class Problems {
 public:
  explicit Problems(const ExportSource& source) : source_(source) {}

  // A file of a manifest is named, as the API names it; the file given itself needs no name.
  void failed(const fs::path& file, std::string reason) {
    texts_.push_back(file == source_.chosen ? std::move(reason) : text_of(file.filename()) + ": " + reason);
  }
  void written(const fs::path& file) {
    wrote_ = true;
    if (auto note = take_file_lost_note(file)) texts_.push_back(std::move(*note));
  }
  // A track of several with nothing for this export is passed over with a note; false when it
  // is a failure instead. Should no track be written at all, it fails as it would alone.
  bool skipped(const fs::path& file, std::string_view why, const std::string& reason, std::ostream& out) {
    auto note = export_skip_note(file, source_.files.size(), why);
    if (!note) return false;
    out << *note << std::endl;
    skipped_.push_back(text_of(file.filename()) + ": " + reason);
    return true;
  }
  // A take that did not come out whole is no clean export: the status says so, as for a take
  // saved with lost frames.
  TaskResult result() const {
    std::vector<std::string> texts = texts_;
    if (!wrote_) texts.insert(texts.begin(), skipped_.begin(), skipped_.end());
    if (texts.empty()) return base::Ok{};
    std::string text;
    for (const std::string& t : texts) text += (text.empty() ? "" : "\n") + t;
    return task_error(std::move(text));
  }

 private:
  const ExportSource& source_;
  std::vector<std::string> texts_;
  std::vector<std::string> skipped_;
  bool wrote_ = false;
};

}  // namespace

TaskResult run_export_bvh(const command::ExportBvh& task, const std::optional<fs::path>& data_dir, std::ostream& out) {
  auto source = export_source(task.take, task.out, data_dir);
  if (!source) return task_error(std::move(source.error()));
  Problems problems(*source);
  for (const fs::path& file : source->files) {
    const fs::path output = task.out.value_or(core::bvh_export_path(file));
    // Checked before anything is read: the export must never replace the take it reads.
    if (core::same_file_path(file, output)) {
      problems.failed(file, std::string(core::kExportSameFileMessage));
      continue;
    }
    auto take = core::ptk_load(file);
    if (!take) {
      problems.failed(file, take.error().text());
      continue;
    }
    auto done = core::bvh_export(*take, task.fps, output);
    if (!done) {
      if (!problems.skipped(file, done.error().skip_reason(), done.error().text(), out))
        problems.failed(file, done.error().text());
      continue;
    }
    out << "BVH로 내보냈어요: " << text_of(output) << " (" << done->frames << " 프레임)\n";
    for (const std::string& note : done->notes) out << "  " << note << '\n';
    out.flush();
    problems.written(file);
  }
  return problems.result();
}

TaskResult run_export_fbx(const command::ExportFbx& task, const std::optional<fs::path>& data_dir, std::ostream& out) {
  auto source = export_source(task.take, task.out, data_dir);
  if (!source) return task_error(std::move(source.error()));
  Problems problems(*source);
  for (const fs::path& file : source->files) {
    const fs::path output = task.out.value_or(core::fbx_export_path(file, task.character.has_value()));
    auto done = core::fbx_export_take(file, core::FbxExportOptions{task.fps, task.character}, output);
    if (!done) {
      const std::string reason = core::fbx_export_error_text(done.error());
      if (!problems.skipped(file, done.error().skip_reason, reason, out)) problems.failed(file, reason);
      continue;
    }
    out << "FBX로 내보냈어요: " << text_of(output) << " (" << done->frames << " 프레임, 본 " << done->bones << "개)\n";
    for (const std::string& note : done->notes) out << "  " << note << '\n';
    out.flush();
    problems.written(file);
  }
  return problems.result();
}

TaskResult run_export_anim(const command::ExportAnim& task, const std::optional<fs::path>& data_dir,
                           std::ostream& out) {
  auto source = export_source(task.take, task.out, data_dir);
  if (!source) return task_error(std::move(source.error()));
  Problems problems(*source);
  for (const fs::path& file : source->files) {
    const fs::path output = task.out.value_or(core::export_output_path(file, "_face_raw.anim"));
    auto done = core::anim_export(file, task.mesh_path, output);
    if (!done) {
      if (!problems.skipped(file, done.error().skip_reason, done.error().text(), out))
        problems.failed(file, done.error().text());
      continue;
    }
    out << "Unity .anim으로 내보냈어요: " << text_of(output) << " (" << done->frames << " 프레임, 표정 " << done->curves
        << "개)\n";
    for (const std::string& note : done->notes) out << "  " << note << '\n';
    out.flush();
    problems.written(file);
  }
  return problems.result();
}

}  // namespace plimo::app

#pragma once
// What every take export shares: the take's name from its file name, the default output paths
// beside the take, the same-file test that keeps an export from overwriting what it reads, and
// the output itself, streamed through a temporary file that takes the output's name only once
// everything is written.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/core/recording/ptk.hpp"
#include "plimo/platform/files.hpp"

namespace plimo::core {

// A successful export of one take file.
struct ExportDone {
  std::uint64_t frames = 0;
  std::vector<std::string> notes;  // for the user, in order
};

// An export whose output would replace the take it reads.
inline constexpr std::string_view kExportSameFileMessage = "녹화 원본과 다른 저장 경로를 골라 주세요";
// A take without a single frame: nothing to export.
inline constexpr std::string_view kExportEmptyTakeMessage = "테이크에 프레임이 하나도 없어요";

// Notes of exports that leave a kind of channel out.
inline constexpr std::string_view kExportFaceNote =
    "얼굴 표정은 넣지 않았어요. 캐릭터 FBX에 적용하거나 Unity .anim으로 따로 내보내 주세요";
inline constexpr std::string_view kExportDroppedNote = "휴머노이드 본이 아니라서 뺀 본이 있어요: ";

// Why a track of a take with several tracks was passed over: it holds no channel the export
// writes (a face-only track for BVH, a body-only one for a Unity clip). Said as a note, never a
// failure, while another track of the take was written.
inline constexpr std::string_view kExportSkippedNoBody = "몸 녹화가 없는 트랙이라 건너뛰었어요";
inline constexpr std::string_view kExportSkippedNoFace = "얼굴 표정이 없는 트랙이라 건너뛰었어요";
inline constexpr std::string_view kExportSkippedNothingForCharacter =
    "캐릭터에 적용할 몸이나 얼굴 녹화가 없는 트랙이라 건너뛰었어요";

// The time, in ms of the take's frame times, at which every export of the take starts: the
// take's start (frame times count from it), so the files of a take's actors stay in step however
// late each track's first frame came. A take whose frames begin before it (never one the
// recorder wrote) starts at its first frame.
double take_time_base(const PtkTake& take);

// The bones of the take's finger track that never held a value, indexed like fingerBoneNames:
// a glove on one hand lists the other hand's bones too, and every record of those holds the
// untouched pose (no offset, no turn), which no glove joint ever sends.
std::vector<bool> take_finger_bones_unsent(const PtkTake& take);
// "한 번도 들어오지 않은 손가락 본은 넣지 않았어요: 왼손 15개"; none when nothing was left out.
std::optional<std::string> take_unsent_fingers_note(const PtkTake& take, const std::vector<bool>& unsent);

// The take's name: the last path component with one ".ptk.raw" or ".ptk" removed from its end
// (compared ignoring ASCII case); empty when the path has no last component.
std::string take_stem(const std::filesystem::path& path);
// The source's last component replaced by its stem and suffix: the output lands beside the take.
std::filesystem::path export_output_path(const std::filesystem::path& source, std::string_view suffix);
// "_retargeted.fbx" with a character FBX, ".fbx" without.
std::filesystem::path fbx_export_path(const std::filesystem::path& source, bool with_character);
// The take's path with its last extension replaced by "bvh" (added when it has none):
// Take01.ptk gives Take01.bvh, Take01.ptk.raw gives Take01.ptk.bvh.
std::filesystem::path bvh_export_path(const std::filesystem::path& take);

// The canonical path; failing that the absolute one; failing that (an empty path) the path itself.
std::filesystem::path fs_canonical_or_absolute(const std::filesystem::path& path);
// Whether two paths name the same file: their canonical-or-absolute texts compared after full
// Unicode lower-casing (so two spellings that differ in case count as one file).
bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The user's text for an output that could not be written: "<path>에 저장하지 못했어요: <why>".
std::string export_write_error_text(const std::filesystem::path& output, std::error_code ec);

// Text written in pieces, either kept in memory or streamed to a file. The file is a new
// temporary file beside the target (never opened through a link); commit() renames it over the
// target, so the target's name shows either its old content or the whole new text. Dropped
// without a successful commit, the temporary file is removed.
class ExportOutput {
 public:
  static constexpr std::size_t kSpillBytes = 1 << 16;

  // Everything stays in memory (text()).
  ExportOutput() = default;
  // An existing target must be a regular file or a link (the link itself gets replaced);
  // anything else is FileErrc::not_regular.
  static base::Result<ExportOutput, std::error_code> create(const std::filesystem::path& target);

  ExportOutput(ExportOutput&& o) noexcept;
  ExportOutput& operator=(ExportOutput&& o) noexcept;
  ExportOutput(const ExportOutput&) = delete;
  ExportOutput& operator=(const ExportOutput&) = delete;
  ~ExportOutput();

  // Append here, then call spill() now and then.
  std::string& buf() { return buf_; }
  void spill() {
    if (fd_ && buf_.size() >= kSpillBytes) flush();
  }
  // Bytes of text so far.
  std::uint64_t offset() const { return flushed_ + buf_.size(); }
  // Appends a copy of the text [from, from + len) already written.
  void repeat(std::uint64_t from, std::uint64_t len);
  // The first write failure; later writes are dropped.
  std::error_code error() const { return error_; }

  // A file: writes the rest, closes it and renames it over the target. In memory: nothing.
  base::Status<std::error_code> commit();
  const std::string& text() const { return buf_; }
  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  void flush();
  void fail(std::error_code ec);
  void discard();

  std::filesystem::path target_;
  std::filesystem::path temp_;
  platform::UniqueFd fd_;
  std::string buf_;
  std::uint64_t flushed_ = 0;
  std::error_code error_;
};

}  // namespace plimo::core

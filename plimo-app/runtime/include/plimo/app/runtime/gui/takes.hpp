#pragma once
// The recording folder as the user interface and the local API see it: the takes found under it,
// newest first, and the export runners that turn a chosen take (a manifest or a single take file)
// into one result per take file, with the JSON values the frontend commands return.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/recording/export.hpp"
#include "plimo/core/recording/session.hpp"
#include "plimo/core/recording/take_manifest.hpp"

namespace plimo::app {

inline constexpr std::string_view kTakesLogTarget = "plimo::gui::takes";

// At most this many folders are read, the recording folder included, also when links make the
// folder tree loop.
inline constexpr std::size_t kTakesScanMaxFolders = 500;

// A stretch of one track of a take that holds no data (its frames never reached the file).
struct TakeLostSpan {
  std::string track;  // the track's name in the manifest
  core::LostSpan span;
};

struct TakeListEntry {
  std::string path;  // "recovered": the finished take's path (the listed path without ".raw")
  std::string name;
  std::string kind;                  // "multi" (a manifest), "single" (a take file), "recovered" (".ptk.raw")
  std::uint64_t modified;            // last write, whole seconds since 1970 (0 before)
  std::vector<std::string> tracks;   // "multi": the manifest's track names
  double duration_ms = 0.0;          // "multi": the manifest's durationMs
  std::vector<TakeLostSpan> lost{};  // "multi": what the manifest records as lost, track by track
};

// [{"track", "from_ms", "to_ms", "frames"}, ...] of an entry (listed only when not empty).
base::json::Value take_lost_to_value(const std::vector<TakeLostSpan>& lost);
// The user's line for a take with lost stretches: "프레임 <n>개가 빠졌어요: <track> <stretches>; ...".
std::string take_lost_text(const std::vector<TakeLostSpan>& lost);

// The takes under the recording folder, newest first (equal times keep the walk's order). What
// cannot be read is left out; a manifest that cannot be read is listed without tracks. A working
// file that holds not a single frame (a recording killed before its first write) is no take and
// is not listed; the file stays.
std::vector<TakeListEntry> takes_scan(const std::filesystem::path& folder);

// The take a user names (trimmed text): the path as written when a take file, its working file
// or a manifest lies there, else the same below the recording folder, else the path of the listed
// take of that name; none when nothing matches. Where the path leads is not checked here.
std::optional<std::filesystem::path> take_find(const std::filesystem::path& folder, std::string_view text);

// The take files a chosen path stands for: every track file of a manifest ("ptks"), in manifest
// order, or the path itself. A manifest that cannot be read, or lists no track, is an error text
// for the user.
base::Result<std::vector<std::filesystem::path>, std::string> take_export_source(const std::filesystem::path& chosen);

struct ExportReport {
  std::string path;
  std::uint64_t frames = 0;
  std::vector<std::string> notes;
  // A track of the take with nothing for this export, passed over: no path, one note saying why.
  bool skipped = false;
};
// One result of the FBX and Unity animation runners: the report, or "<take file name>: <reason>".
using ExportResult = base::Result<ExportReport, std::string>;
// One result of the BVH runner: the report, or "<take file>: <reason>".
using BvhExportResult = ExportResult;
// "<output> (<frames> 프레임)", then " · <note>" for each note; a skipped track's note alone.
std::string export_report_text(const ExportReport& report);

// A track of a take of several files that holds nothing an export writes (why, from the export's
// error, is not empty) is passed over with the note "<file name>: <why>"; none for a take of one
// file or any other failure.
std::optional<std::string> export_skip_note(const std::filesystem::path& file, std::size_t files, std::string_view why);
// When no track of the take was written at all, the skipped ones fail as they would alone:
// failures holds each skipped result's index and its error text.
void export_settle_skips(std::vector<ExportResult>& results,
                         const std::vector<std::pair<std::size_t, std::string>>& failures);

// The note every export of a take file with lost stretches carries, or none:
// "<file name>: 데이터가 없는 구간이 있어요: <stretches> (프레임 <n>개가 저장되지 못했어요)".
std::optional<std::string> take_file_lost_note(const std::filesystem::path& take_file);

// BVH beside each take file (its last extension replaced by "bvh"), at the take's own rate.
// Writes no log event.
std::vector<BvhExportResult> take_export_bvh(const std::filesystem::path& chosen);

// One coded issue of a take file that does not fit the character (ROOT_TRANSFORM, ...).
struct ExportIssue {
  std::string file;  // the take file's name, as its error text starts
  std::string code;
  std::string message;
};

// An FBX file beside each take file, at each take's own frames: "<stem>.fbx", or
// "<stem>_retargeted.fbx" onto a character FBX. Logs like the clip runner with the label "FBX로".
// `issues`, when given, gets the coded issues of every file the character refused.
std::vector<ExportResult> take_export_fbx(const std::filesystem::path& chosen,
                                          const std::optional<std::filesystem::path>& character,
                                          std::vector<ExportIssue>* issues = nullptr);

// A Unity clip "<stem>_face_raw.anim" beside each take file; the mesh path is trimmed once.
std::vector<ExportResult> take_export_anim(const std::filesystem::path& chosen, std::string_view mesh_path);

// Logs one export's outcome under kTakesLogTarget ("<label> 내보냈어요: <output> (<n> 프레임)" and
// each note, or the warning "<label> 내보내지 못했어요 (<take file name>): <reason>") and shapes
// its result.
ExportResult export_log_result(std::string_view label, const std::filesystem::path& take_file,
                               const std::filesystem::path& output,
                               const base::Result<core::ExportDone, std::string>& outcome);

// null, or {"folder", "files" (how many), "errors"}, with "lost_frames" when frames were lost and
// "message" when nothing was recorded.
base::json::Value saved_take_to_command_value(const std::optional<core::SavedTake>& saved);

// [{"Ok": {"path", "frames", "notes"}} | {"Err": text}, ...]
base::json::Value export_result_to_value(const std::vector<ExportResult>& results);

}  // namespace plimo::app

/*
 * Finds recorded takes under a folder, resolves a chosen take into track files, and runs the BVH,
 * FBX and .anim exporters over them, with the outcomes given as text or JSON. The three exporters
 * follow one path: take_export_source expands a manifest into its tracks, each track adds one
 * result in manifest order, and export_settle_skips runs last because it must see whether anything
 * was written. A source that cannot be resolved gives a single error result. Nothing is kept
 * between calls, so a scan reads the disk afresh.
 */
#include "plimo/app/runtime/gui/takes.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "plimo/base/log.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/core/recording/anim.hpp"
#include "plimo/core/recording/bvh.hpp"
#include "plimo/core/recording/fbx/take_export.hpp"
#include "plimo/core/recording/ptk.hpp"
#include "plimo/core/recording/take_manifest.hpp"

namespace plimo::app {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

constexpr std::string_view kAnimLabel = "Unity .anim으로";
constexpr std::string_view kFbxLabel = "FBX로";
constexpr std::string_view kManifestUnreadable = "테이크 목록을 읽지 못했어요: ";
constexpr std::string_view kManifestEmpty = "테이크 목록에 트랙이 없어요";

// Bytes that are not valid UTF-8 are replaced, so the text can go into messages and JSON but may
// then differ from the path's own bytes.
std::string text_of(const fs::path& p) { return base::utf8_lossy(p.native()); }

// The length is compared first because the subtraction is unsigned and would wrap for a string
// shorter than the suffix.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Removes the suffix as often as it repeats: "a.ptk.ptk" becomes "a". The suffix must not be
// empty, since any string ends with an empty one and the loop would not finish.
std::string strip_all(std::string s, std::string_view suffix) {
  while (ends_with(s, suffix)) s.resize(s.size() - suffix.size());
  return s;
}

std::uint64_t seconds_since_1970(fs::file_time_type t) {
  // The file clock's epoch is left to the library, so the time goes through the system clock,
  // which counts from 1970.
  const auto since = std::chrono::file_clock::to_sys(t).time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A time before 1970 becomes 0. Cast as it is, a negative count would turn into a huge number
  // and put the take at the top of the newest-first list.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// One folder's entries in listing order; an entry that cannot be read ends the listing there.
std::vector<fs::directory_entry> list_folder(const fs::path& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  // The error_code forms are used here and in the increment so that a failed read does not throw.
  // A folder that cannot be opened looks the same to the caller as an empty one.
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

std::string frames_text(std::uint64_t frames) { return " (" + std::to_string(frames) + " 프레임)"; }

}  // namespace

// Walks the folder and its subfolders and lists takes newest first. A manifest (.ptks) stands for
// the track files beside it, so single takes are listed only from folders without one; subfolders
// are judged on their own.
std::vector<TakeListEntry> takes_scan(const fs::path& folder) {
  std::vector<TakeListEntry> out;
  std::vector<fs::path> stack{folder};
  std::size_t read = 0;
  while (!stack.empty()) {
    // The limit counts folders read, not takes found. Folders still on the stack are then left out
    // without a message. It also ends a walk that goes round through a linked folder.
    if (read == kTakesScanMaxFolders) break;
    // Moved out before pop_back destroys the element; the pushes below may also reallocate the
    // stack.
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    ++read;
    const std::vector<fs::directory_entry> entries = list_folder(dir);
    // Decided from the whole listing before the loop, because a track such as "a.ptk" can be
    // listed ahead of the manifest that covers it.
    const bool has_manifest =
        std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.path().extension() == ".ptks"; });
    for (const fs::directory_entry& e : entries) {
      std::error_code ec;
      // Links are followed, so a link to a folder is walked too. If the status cannot be read, the
      // entry is still judged by its name below.
      const fs::file_status st = fs::status(e.path(), ec);
      if (!ec && fs::is_directory(st)) {
        stack.push_back(e.path());
        continue;
      }
      const std::string name = text_of(e.path().filename());
      const auto mtime = e.last_write_time(ec);
      // An unreadable time counts as 0, which sorts the take to the end rather than dropping it.
      const std::uint64_t modified = ec ? 0 : seconds_since_1970(mtime);
      if (ends_with(name, ".ptks")) {
        TakeListEntry entry{text_of(e.path()), strip_all(name, ".ptks"), "multi", modified, {}, 0.0, {}};
        // A manifest that fails to load stays in the list with no tracks and a duration of 0;
        // choosing it for export then gives the reason through take_export_source.
        if (auto manifest = core::take_manifest_load(e.path())) {
          for (const auto& track : manifest->tracks) {
            entry.tracks.push_back(track.name);
            // Spans are added track by track, so those of one track stand next to each other.
            // take_lost_text groups by that adjacency.
            for (const core::LostSpan& s : track.lost) entry.lost.push_back(TakeLostSpan{track.name, s});
          }
          entry.duration_ms = manifest->durationMs;
        }
        out.push_back(std::move(entry));
      } else if (!has_manifest && (ends_with(name, ".ptk") || ends_with(name, ".ptk.raw"))) {
        const bool recovered = ends_with(name, ".ptk.raw");
        // Nothing to play or export: offered as a take, it would only fail.
        if (recovered && core::ptk_file_holds_no_frame(e.path())) continue;
        const std::string path = text_of(e.path());
        // A recovered take is listed under the path it would have had: "x/a.ptk.raw" gives path
        // "x/a.ptk", name "a" and kind "recovered". take_find accepts that path by looking for the
        // ".raw" file as well.
        out.push_back(TakeListEntry{recovered ? strip_all(path, ".raw") : path,
                                    strip_all(strip_all(name, ".raw"), ".ptk"),
                                    recovered ? "recovered" : "single",
                                    modified,
                                    {},
                                    0.0,
                                    {}});
      }
    }
  }
  // Stable, so takes with the same second keep the order in which the walk met them.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.modified > b.modified; });
  return out;
}

// Spans are neither merged nor grouped: one object per span, in the order given.
json::Value take_lost_to_value(const std::vector<TakeLostSpan>& lost) {
  json::Array out;
  out.reserve(lost.size());
  for (const TakeLostSpan& l : lost) {
    json::Object o;
    o.insert_or_assign("track", l.track);
    o.insert_or_assign("from_ms", json::Value(l.span.fromMs));
    o.insert_or_assign("to_ms", json::Value(l.span.toMs));
    o.insert_or_assign("frames", l.span.frames);
    out.emplace_back(std::move(o));
  }
  return out;
}

// Gives the total of lost frames, then the spans grouped by track. Spans for tracks A, A, B give
// two groups, "A ...; B ...", while A, B, A would give three, because only neighbours are joined.
std::string take_lost_text(const std::vector<TakeLostSpan>& lost) {
  std::uint64_t frames = 0;
  for (const TakeLostSpan& l : lost) frames += l.span.frames;
  std::string out = "프레임 " + std::to_string(frames) + "개가 빠졌어요:";
  for (std::size_t i = 0; i < lost.size();) {
    std::vector<core::LostSpan> spans;
    std::size_t j = i;
    // The first pass always matches lost[i] with itself, so j ends above i and the outer loop
    // moves on.
    for (; j < lost.size() && lost[j].track == lost[i].track; ++j) spans.push_back(lost[j].span);
    out += (i == 0 ? " " : "; ") + lost[i].track + " " + core::lost_spans_text(spans);
    i = j;
  }
  return out;
}

// Tries the text as a path on its own, then as a path under the folder, and last as a take name.
// The scan is the costly step and runs only when neither path names a file.
std::optional<fs::path> take_find(const fs::path& folder, std::string_view text) {
  const std::string trimmed(base::unicode::trim(text));
  if (trimmed.empty()) return std::nullopt;
  auto is_regular = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
  };
  for (const fs::path& candidate : {fs::path(trimmed), folder / trimmed}) {
    fs::path raw = candidate;
    // Appends to the name instead of replacing the extension: "a.ptk" becomes "a.ptk.raw". The
    // candidate is returned without ".raw", the form takes_scan also lists.
    raw += ".raw";
    if (is_regular(candidate) || is_regular(raw)) return candidate;
  }
  for (const TakeListEntry& e : takes_scan(folder)) {
    // The list is newest first, so of several takes with one name the latest is chosen. The
    // comparison is exact, including case.
    if (e.name == trimmed) return fs::path(e.path);
  }
  return std::nullopt;
}

// Gives the files to export, in manifest order. A path that is not a manifest is passed on without
// a check, so a missing take is reported by the exporter.
base::Result<std::vector<fs::path>, std::string> take_export_source(const fs::path& chosen) {
  if (chosen.extension() != ".ptks") return std::vector<fs::path>{chosen};
  std::error_code ec;
  // A missing manifest would load as an empty one: nothing exported and nothing said.
  if (!fs::exists(chosen, ec)) {
    // For a path that is simply absent, exists() returns false without setting an error; one is
    // filled in so that the message carries a reason.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return base::unexpected(std::string(kManifestUnreadable) + ec.message());
  }
  auto manifest = core::take_manifest_load(chosen);
  if (!manifest) {
    const core::JsonFileError& e = manifest.error();
    // The load can fail in reading the file or in parsing it, and the text is taken from whichever
    // of the two applies.
    return base::unexpected(std::string(kManifestUnreadable) +
                            (e.kind == core::JsonFileError::Kind::Json ? e.json.text() : e.io.message()));
  }
  if (manifest->tracks.empty()) return base::unexpected(std::string(kManifestEmpty));
  // A bare "take.ptks" has an empty parent path, so its tracks are looked for in the current
  // folder.
  const fs::path folder = chosen.has_parent_path() ? chosen.parent_path() : fs::path(".");
  std::vector<fs::path> files;
  for (const auto& track : manifest->tracks) {
    // The reader already refuses a file that is not one plain name; an empty one names nothing
    // to read and fails on its own.
    files.push_back(core::manifest_track_path(folder, track).value_or(folder / track.file));
  }
  return files;
}

// A failure may be passed over only when the take has several files and the exporter gave a skip
// reason. Otherwise there is no note and the caller reports an error.
std::optional<std::string> export_skip_note(const fs::path& file, std::size_t files, std::string_view why) {
  if (files < 2 || why.empty()) return std::nullopt;
  return text_of(file.filename()) + ": " + std::string(why);
}

// Turns skips back into errors when no file was written, so an export that produced nothing does
// not read as a success. With two tracks, one written and one skipped, the skip stays; with both
// skipped, both become errors.
void export_settle_skips(std::vector<ExportResult>& results,
                         const std::vector<std::pair<std::size_t, std::string>>& failures) {
  const bool written =
      std::any_of(results.begin(), results.end(), [](const ExportResult& r) { return r && !r->skipped; });
  if (written) return;
  for (const auto& [at, text] : failures) {
    // The index was taken when the result was added, so results must not be reordered or erased
    // before this call.
    if (at < results.size()) results[at] = base::unexpected(text);
  }
}

// Unlike the FBX and .anim exports, this one writes nothing to the log here, and its error texts
// carry the full path rather than the file name.
std::vector<BvhExportResult> take_export_bvh(const fs::path& chosen) {
  std::vector<BvhExportResult> results;
  auto files = take_export_source(chosen);
  if (!files) {
    results.emplace_back(base::unexpected(text_of(chosen) + ": " + files.error()));
    return results;
  }
  std::vector<std::pair<std::size_t, std::string>> skips;
  for (const fs::path& file : *files) {
    const fs::path output = core::bvh_export_path(file);
    auto fail = [&](const std::string& reason) { return base::unexpected(text_of(file) + ": " + reason); };
    // A take file already named ".bvh" would be its own output.
    if (core::same_file_path(file, output)) {
      results.emplace_back(fail(std::string(core::kExportSameFileMessage)));
      continue;
    }
    auto take = core::ptk_load(file);
    if (!take) {
      results.emplace_back(fail(take.error().text()));
      continue;
    }
    auto done = core::bvh_export(*take, std::nullopt, output);
    if (!done) {
      if (auto note = export_skip_note(file, files->size(), done.error().skip_reason())) {
        // The size before the next line adds its result is the index that result will have. The
        // full error text is kept beside it in case export_settle_skips needs it.
        skips.emplace_back(results.size(), text_of(file) + ": " + done.error().text());
        results.emplace_back(ExportReport{{}, 0, {std::move(*note)}, true});
        continue;
      }
      results.emplace_back(fail(done.error().text()));
      continue;
    }
    ExportReport report{text_of(output), done->frames, std::move(done->notes), false};
    // Added only after a successful export: the file was written, but the recording itself has
    // gaps the user should know of.
    if (auto note = take_file_lost_note(file)) report.notes.push_back(std::move(*note));
    results.emplace_back(std::move(report));
  }
  export_settle_skips(results, skips);
  return results;
}

// A character changes both the output name and the export options. The issues pointer may be null;
// otherwise issues are appended and what the vector already holds stays.
std::vector<ExportResult> take_export_fbx(const fs::path& chosen, const std::optional<fs::path>& character,
                                          std::vector<ExportIssue>* issues) {
  std::vector<ExportResult> results;
  auto files = take_export_source(chosen);
  if (!files) {
    results.push_back(export_log_result(kFbxLabel, chosen, {}, base::unexpected(files.error())));
    return results;
  }
  std::vector<std::pair<std::size_t, std::string>> skips;
  for (const fs::path& file : *files) {
    const fs::path output = core::fbx_export_path(file, character.has_value());
    auto done = core::fbx_export_take(file, core::FbxExportOptions{std::nullopt, character}, output);
    if (!done) {
      if (auto note = export_skip_note(file, files->size(), done.error().skip_reason)) {
        // Logged here because a skipped file leaves the loop before export_log_result, which logs
        // the other outcomes.
        base::log_info(kTakesLogTarget, *note);
        skips.emplace_back(results.size(), text_of(file.filename()) + ": " + core::fbx_export_error_text(done.error()));
        results.emplace_back(ExportReport{{}, 0, {std::move(*note)}, true});
        continue;
      }
    }
    if (!done && issues != nullptr) {
      for (const core::FbxIssue& i : done.error().issues)
        issues->push_back(ExportIssue{text_of(file.filename()), i.code, i.message});
    }
    // Copies just the ExportDone part of a success and turns a failure into text, so
    // export_log_result can serve both FBX and .anim.
    base::Result<core::ExportDone, std::string> outcome =
        done ? base::Result<core::ExportDone, std::string>(static_cast<const core::ExportDone&>(*done))
             : base::unexpected(core::fbx_export_error_text(done.error()));
    if (outcome) {
      // Must come before export_log_result, which logs the notes and copies them into the report.
      if (auto note = take_file_lost_note(file)) outcome->notes.push_back(std::move(*note));
    }
    results.push_back(export_log_result(kFbxLabel, file, output, outcome));
  }
  export_settle_skips(results, skips);
  return results;
}

std::vector<ExportResult> take_export_anim(const fs::path& chosen, std::string_view mesh_path) {
  // A view into the caller's text, not a copy. A mesh path of blanks alone becomes empty.
  const std::string_view mesh = base::unicode::trim(mesh_path);
  std::vector<ExportResult> results;
  auto files = take_export_source(chosen);
  if (!files) {
    results.push_back(export_log_result(kAnimLabel, chosen, {}, base::unexpected(files.error())));
    return results;
  }
  std::vector<std::pair<std::size_t, std::string>> skips;
  for (const fs::path& file : *files) {
    const fs::path output = core::export_output_path(file, "_face_raw.anim");
    auto done = core::anim_export(file, mesh, output);
    if (!done) {
      if (auto note = export_skip_note(file, files->size(), done.error().skip_reason)) {
        base::log_info(kTakesLogTarget, *note);
        skips.emplace_back(results.size(), text_of(file.filename()) + ": " + done.error().text());
        results.emplace_back(ExportReport{{}, 0, {std::move(*note)}, true});
        continue;
      }
    }
    base::Result<core::ExportDone, std::string> outcome =
        done ? base::Result<core::ExportDone, std::string>(static_cast<const core::ExportDone&>(*done))
             : base::unexpected(done.error().text());
    if (outcome) {
      if (auto note = take_file_lost_note(file)) outcome->notes.push_back(std::move(*note));
    }
    results.push_back(export_log_result(kAnimLabel, file, output, outcome));
  }
  export_settle_skips(results, skips);
  return results;
}

// A written file gives its path, frame count and notes, as in "a.bvh (120 프레임) · note". A skipped
// one has no path or frames, so its notes stand alone and the first takes no separator.
std::string export_report_text(const ExportReport& report) {
  if (report.skipped) {
    std::string out;
    for (const std::string& n : report.notes) out += (out.empty() ? "" : " · ") + n;
    return out;
  }
  std::string out = report.path + frames_text(report.frames);
  for (const std::string& n : report.notes) out += " · " + n;
  return out;
}

// Reads the spans from the take file itself, so it works for a single take that has no manifest.
// No gaps means no note.
std::optional<std::string> take_file_lost_note(const fs::path& take_file) {
  const std::vector<core::LostSpan> lost = core::take_file_lost_spans(take_file);
  if (lost.empty()) return std::nullopt;
  return text_of(take_file.filename()) + ": 데이터가 없는 구간이 있어요: " + core::lost_spans_text(lost) + " (프레임 " +
         std::to_string(core::lost_frames(lost)) + "개가 저장되지 못했어요)";
}

// Logs one outcome and gives it back as a report. The file name is put before the error here, so
// callers pass the bare reason; adding the name themselves would show it twice.
ExportResult export_log_result(std::string_view label, const fs::path& take_file, const fs::path& output,
                               const base::Result<core::ExportDone, std::string>& outcome) {
  if (outcome) {
    base::log_info(kTakesLogTarget,
                   std::string(label) + " 내보냈어요: " + text_of(output) + frames_text(outcome->frames));
    for (const std::string& note : outcome->notes) base::log_info(kTakesLogTarget, note);
    return ExportReport{text_of(output), outcome->frames, outcome->notes, false};
  }
  const std::string name = text_of(take_file.filename());
  base::log_warn(kTakesLogTarget, std::string(label) + " 내보내지 못했어요 (" + name + "): " + outcome.error());
  return base::unexpected(name + ": " + outcome.error());
}

// Null means there was no saved take to report. "lost_frames" and "message" appear only when they
// apply, so a reader must treat both keys as optional.
json::Value saved_take_to_command_value(const std::optional<core::SavedTake>& saved) {
  if (!saved) return nullptr;
  json::Object o;
  o.insert_or_assign("folder", text_of(saved->folder));
  o.insert_or_assign("files", saved->files.size());
  json::Array errors;
  for (const std::string& e : saved->errors) errors.emplace_back(e);
  o.insert_or_assign("errors", std::move(errors));
  if (saved->lost_frames > 0) o.insert_or_assign("lost_frames", saved->lost_frames);
  if (saved->nothing_recorded()) o.insert_or_assign("message", std::string(core::kNothingRecorded));
  return o;
}

// Each item holds one key, "Ok" or "Err". "Ok" is an object for a written file but a plain string
// for a skipped one, so a reader must check its type.
json::Value export_result_to_value(const std::vector<ExportResult>& results) {
  json::Array out;
  out.reserve(results.size());
  for (const ExportResult& r : results) {
    json::Object item;
    if (r && r->skipped) {
      // A passed-over track has no file: its note alone, as the BVH results are given.
      item.insert_or_assign("Ok", export_report_text(*r));
    } else if (r) {
      json::Object report;
      report.insert_or_assign("path", r->path);
      report.insert_or_assign("frames", r->frames);
      json::Array notes;
      for (const std::string& n : r->notes) notes.emplace_back(n);
      report.insert_or_assign("notes", std::move(notes));
      item.insert_or_assign("Ok", std::move(report));
    } else {
      item.insert_or_assign("Err", r.error());
    }
    out.emplace_back(std::move(item));
  }
  return out;
}

}  // namespace plimo::app

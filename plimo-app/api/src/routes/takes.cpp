// The take routes. No lock is held while the folder is scanned, a take looked up or exported,
// beside the engine, a running recording or playback.
#include "plimo/app/api/routes/takes.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "plimo/app/api/routes/recording.hpp"
#include "plimo/app/api/server.hpp"
#include "plimo/app/runtime/gui/takes.hpp"
#include "plimo/base/ascii.hpp"
#include "plimo/base/json_record.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/base/utf8.hpp"
#include "record_body.hpp"

namespace plimo::app::api {

namespace fs = std::filesystem;

namespace {

// Only `take` is required. export_take reads a missing `format` as "bvh", looks at `character`
// only for fbx and at `mesh_path` only for anim.
struct ExportBody {
  std::string take;
  std::optional<std::string> format;
  std::optional<std::string> character;
  std::optional<std::string> mesh_path;
};

// Unknown keys are refused, so a misspelt optional key such as "meshpath" gives an error instead
// of an export that quietly ignores it.
const auto kExportBody = json::record<ExportBody>("ExportBody", json::required("take", &ExportBody::take),
                                                  json::field("format", &ExportBody::format),
                                                  json::field("character", &ExportBody::character),
                                                  json::field("mesh_path", &ExportBody::mesh_path))
                             .refusing_unknown_keys();

std::string path_text(const fs::path& p) { return base::utf8_lossy(p.native()); }

// The error_code overload does not throw for a path that cannot be examined; such a path counts as
// not being a regular file.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// True when `path` is `root` or lies below it, compared component by component (both
// canonical).
bool lies_inside(const fs::path& root, const fs::path& path) {
  // Comparing components avoids the trap of text prefixes: with root /a/rec, the path /a/rec2/x
  // fails at "rec2" although its text starts with the root's. A path that ends before the root
  // does fails too, and the root itself passes.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// Whatever lies at `p` (also a link that leads nowhere) must, followed to its end, lie inside
// `root`; nothing at `p` passes.
bool stays_inside(const fs::path& root, const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the link and not at its target, so a link that leads nowhere still
  // counts as present. canonical then fails on it, and it is refused.
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return true;
  const fs::path real = fs::canonical(p, ec);
  return !ec && lies_inside(root, real);
}

ApiError invalid_path() { return ApiError(ApiErrorCode::InvalidPath, "녹화 폴더 밖의 파일은 쓸 수 없어요."); }

// "{path} ({frames} 프레임)" and the notes of a written file; the error text of a failed one.
void export_result_push(ExportResult result, std::vector<std::string>& files, std::vector<std::string>& notes,
                        std::vector<std::string>& errors) {
  if (!result) {
    errors.push_back(std::move(result).error());
    return;
  }
  // A skipped result adds no file line, but its notes are still passed on below. A written one
  // reads like "walk.bvh (120 프레임)".
  if (!result->skipped) files.push_back(result->path + " (" + std::to_string(result->frames) + " 프레임)");
  for (std::string& n : result->notes) notes.push_back(std::move(n));
}

json::Value text_array(std::vector<std::string> texts) {
  json::Array out;
  out.reserve(texts.size());
  for (std::string& t : texts) out.emplace_back(std::move(t));
  return json::Value(std::move(out));
}

// [{"file", "code", "message"}]: what scripts and agents tell apart by its code.
json::Value issue_array(std::vector<ExportIssue> issues) {
  json::Array out;
  out.reserve(issues.size());
  for (ExportIssue& i : issues) {
    json::Object o;
    o.insert_or_assign("file", std::move(i.file));
    o.insert_or_assign("code", std::move(i.code));
    o.insert_or_assign("message", std::move(i.message));
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

}  // namespace

// Turns what the client typed into a take path that lies in the recordings folder. The search
// comes first, then both the folder and the found path are resolved and compared. The path
// returned is the one take_find gave, not its canonical form.
base::Result<fs::path, ApiError> resolve_take(const fs::path& folder, std::string_view text) {
  const std::string trimmed(base::unicode::trim(text));
  if (trimmed.empty()) {
    return base::unexpected(ApiError(ApiErrorCode::ValidationError, "테이크 이름이나 경로를 적어 주세요."));
  }

  std::optional<fs::path> chosen = take_find(folder, trimmed);
  if (!chosen) {
    return base::unexpected(ApiError(ApiErrorCode::TakeNotFound, "'" + trimmed + "' 테이크를 찾지 못했어요."));
  }

  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return base::unexpected(ApiError(ApiErrorCode::TakeNotFound, "녹화 폴더가 없어요."));
  // Without a parent part there is no folder to resolve and compare with the root.
  if (!chosen->has_parent_path()) return base::unexpected(invalid_path());
  // canonical follows links and removes "..", so the comparison sees the real folder. For example,
  // rec/../x has the parent rec/.., which resolves to the folder above rec and is refused.
  const fs::path parent = fs::canonical(chosen->parent_path(), ec);
  if (ec || !lies_inside(root, parent)) return base::unexpected(invalid_path());
  // Not only the folder: a file that is a link out of the recordings folder, or a working file
  // that is one, would be read (and written beside) just the same.
  fs::path raw = *chosen;
  // += appends to the file name without a separator: "walk.x" becomes "walk.x.raw" beside it. That
  // file need not exist, since stays_inside accepts a missing one.
  raw += ".raw";
  if (!stays_inside(root, *chosen) || !stays_inside(root, raw)) return base::unexpected(invalid_path());
  return std::move(*chosen);
}

base::Result<json::Value, ApiError> list_takes(ApiServer& server, const ApiRequest&) {
  const fs::path folder = api_recordings_dir(server.host());
  json::Array takes;
  for (TakeListEntry& e : takes_scan(folder)) {
    json::Object t;
    t.insert_or_assign("path", std::move(e.path));
    t.insert_or_assign("name", std::move(e.name));
    t.insert_or_assign("kind", std::move(e.kind));
    t.insert_or_assign("modified", e.modified);
    t.insert_or_assign("tracks", text_array(std::move(e.tracks)));
    t.insert_or_assign("duration_ms", json::Value(e.duration_ms));
    // The key is left out when nothing was lost, so its presence alone tells a client that the
    // take is incomplete.
    if (!e.lost.empty()) t.insert_or_assign("lost", take_lost_to_value(e.lost));
    takes.emplace_back(std::move(t));
  }
  json::Object out;
  out.insert_or_assign("root", path_text(folder));
  out.insert_or_assign("takes", std::move(takes));
  return json::Value(std::move(out));
}

// Reads the body, settles the take's path, then runs the exporter for the chosen format. One take
// can give several results, so some may fail while others are written; the reply keeps the written
// files and the errors in separate lists.
base::Result<json::Value, ApiError> export_take(ApiServer& server, const ApiRequest& request) {
  auto body = record_body::read(request, kExportBody);
  if (!body) return base::unexpected(std::move(body).error());
  std::string format = body->format.value_or("bvh");
  // "FBX" and "fbx" choose the same exporter, and the reply repeats the lower-case form.
  std::transform(format.begin(), format.end(), format.begin(), base::ascii_lower);

  auto take = resolve_take(api_recordings_dir(server.host()), body->take);
  if (!take) return base::unexpected(std::move(take).error());

  std::vector<std::string> files;
  std::vector<std::string> notes;
  std::vector<std::string> errors;
  std::vector<ExportIssue> issues;
  if (format == "bvh") {
    for (BvhExportResult& r : take_export_bvh(*take)) export_result_push(std::move(r), files, notes, errors);
  } else if (format == "fbx") {
    const std::string character(base::unicode::trim(body->character.value_or("")));
    // A blank `character` counts as not given. A named file is checked before the exporter starts,
    // so a wrong path is answered as FileNotFound and not as a failed export.
    if (!character.empty() && !is_regular(fs::path(character))) {
      return base::unexpected(ApiError(ApiErrorCode::FileNotFound, "캐릭터 FBX가 없어요: " + character));
    }
    std::optional<fs::path> with;
    if (!character.empty()) with = fs::path(character);
    // Of the three exporters only this one is handed the issues list, so the "issues" key can
    // appear only for fbx.
    for (ExportResult& r : take_export_fbx(*take, with, &issues))
      export_result_push(std::move(r), files, notes, errors);
  } else if (format == "anim") {
    for (ExportResult& r : take_export_anim(*take, body->mesh_path.value_or(""))) {
      export_result_push(std::move(r), files, notes, errors);
    }
  } else {
    return base::unexpected(
        ApiError(ApiErrorCode::ValidationError, "'" + format + "' 형식은 없어요. bvh, fbx, anim 중에서 골라 주세요."));
  }

  // The request fails only when no file was written and there is at least one error. Two files and
  // one error still succeed, with the error listed in "errors"; results that were all skipped
  // succeed with an empty "files".
  if (files.empty() && !errors.empty()) {
    json::Object details;
    details.insert_or_assign("errors", text_array(std::move(errors)));
    if (!issues.empty()) details.insert_or_assign("issues", issue_array(std::move(issues)));
    return base::unexpected(api_error_set_details(api_error_export_failed(), json::Value(std::move(details))));
  }
  json::Object out;
  out.insert_or_assign("take", path_text(*take));
  out.insert_or_assign("format", std::move(format));
  out.insert_or_assign("files", text_array(std::move(files)));
  out.insert_or_assign("notes", text_array(std::move(notes)));
  out.insert_or_assign("errors", text_array(std::move(errors)));
  if (!issues.empty()) out.insert_or_assign("issues", issue_array(std::move(issues)));
  return json::Value(std::move(out));
}

}  // namespace plimo::app::api

/*
 * Defines the JSON layout of a take's manifest, saves, loads and locates it, and builds the Korean
 * text that says which frames a track lost. Writing and reading go through the same codec tables,
 * nested from lost spans to tracks to the whole take, so both directions agree on the keys. A
 * lookup that starts from a track file takes its folder, derives the manifest path, loads the
 * manifest and picks the track with the same file name. Nothing is kept between calls.
 */
#include "plimo/core/recording/take_manifest.hpp"

#include <cstdio>
#include <system_error>

#include "plimo/base/json_record.hpp"

namespace plimo::core {

namespace fs = std::filesystem;

namespace {

// One plain path component: a manifest must never lead a reader out of its take folder. Empty
// is the missing-key default and resolves to nothing.
bool plain_file_name(std::string_view f) {
  // A slash would add a path step, and a NUL would end the name early in calls that take C
  // strings. Dots within a longer name pass: "a..b" is accepted, ".." is not.
  return f != "." && f != ".." && f.find('/') == std::string_view::npos && f.find('\0') == std::string_view::npos;
}

struct TrackFileCodec {
  using value_type = std::string;
  std::string expected() const { return "a file name in the take folder"; }
  bool read(json::TextReader& r, std::string& out) const {
    if (!json::StringCodec{}.read(r, out)) return false;
    return plain_file_name(out) || r.fail(json::invalid_value(json::describe_string(out), expected()));
  }
  // Repeats the check for values read through the other reader, so neither way in skips it.
  template <class V>
  bool read(json::ValueReader& r, V& v, std::string& out) const {
    if (!json::StringCodec{}.read(r, v, out)) return false;
    return plain_file_name(out) || r.fail(json::invalid_value(json::describe_string(out), expected()));
  }
  // Not checked on the way out: the track must already hold a bare file name, or read will refuse
  // the manifest later.
  void write(json::Writer& w, const std::string& v) const { w.string(v); }
  json::Value to_value(const std::string& v) const { return json::Value(v); }
};

constexpr auto kLostSpan =
    json::record<LostSpan>("LostSpan", json::field("fromMs", &LostSpan::fromMs), json::field("toMs", &LostSpan::toMs),
                           json::field("frames", &LostSpan::frames));

bool no_loss(const std::vector<LostSpan>& spans) { return spans.empty(); }

// The quoted keys are the file format; renaming one makes manifests already on disk read
// differently.
constexpr auto kManifestTrack = json::record<ManifestTrack>(
    "ManifestTrack", json::field("performerId", &ManifestTrack::performerId), json::field("name", &ManifestTrack::name),
    json::field("file", &ManifestTrack::file, TrackFileCodec{}),
    json::field("vmcPort", &ManifestTrack::vmcPort).omit_when(json::is_none),
    json::field("lost", &ManifestTrack::lost, json::list(kLostSpan)).omit_when(no_loss));

std::string seconds_text(double ms) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.3f초", ms / 1000.0);
  return buf;
}

// Caps the spans listed in a message, so a track with many gaps still gives a readable line.
constexpr std::size_t kLostSpansShown = 20;

constexpr auto kTakeManifest = json::record<TakeManifest>(
    "TakeManifest", json::field("scene", &TakeManifest::scene), json::field("recordedAt", &TakeManifest::recordedAt),
    json::field("durationMs", &TakeManifest::durationMs),
    json::field("tracks", &TakeManifest::tracks, json::list(kManifestTrack)));

}  // namespace

std::uint64_t lost_frames(const std::vector<LostSpan>& spans) {
  std::uint64_t frames = 0;
  for (const LostSpan& s : spans) frames += s.frames;
  return frames;
}

std::string lost_spans_text(const std::vector<LostSpan>& spans) {
  std::string out;
  for (std::size_t i = 0; i < spans.size() && i < kLostSpansShown; ++i) {
    if (i > 0) out += ", ";
    out += seconds_text(spans[i].fromMs);
    // A span of one frame starts and ends at the same time, so only its start is shown. Spans
    // {1000, 1000, 1} and {2000, 2500, 16} give "1.000초, 2.000초~2.500초".
    if (spans[i].frames > 1) out += "~" + seconds_text(spans[i].toMs);
  }
  // With 25 spans, 20 are listed and " 외 5구간" stands for the rest.
  if (spans.size() > kLostSpansShown) out += " 외 " + std::to_string(spans.size() - kLostSpansShown) + "구간";
  return out;
}

std::string lost_frames_text(std::string_view file, const std::vector<LostSpan>& spans) {
  return std::string(file) + ": 프레임 " + std::to_string(lost_frames(spans)) + "개를 저장하지 못했어요 (" +
         lost_spans_text(spans) + ")";
}

std::string take_manifest_to_json(const TakeManifest& m) { return json::to_json_pretty(kTakeManifest, m); }

base::Result<TakeManifest, json::ReadError> take_manifest_from_json(std::string_view text) {
  return json::from_text(text, kTakeManifest);
}

base::Result<ManifestTrack, json::ReadError> manifest_track_from_json_text(std::string_view text) {
  return json::from_text(text, kManifestTrack);
}

base::Result<TakeManifest, JsonFileError> take_manifest_load(const fs::path& path) {
  return load_json_file(
      path, [](std::string_view text) { return take_manifest_from_json(text); }, [] { return TakeManifest{}; },
      kTakeManifestMaxBytes);
}

base::Status<JsonFileError> take_manifest_save(const fs::path& path, const TakeManifest& m) {
  return save_json_atomic(path, take_manifest_to_json(m));
}

fs::path take_manifest_path(const fs::path& folder) {
  fs::path name = folder.filename();
  // A folder written with a trailing slash has an empty last component: "takes/A/" takes "A" from
  // its parent path and gives "takes/A/A.ptks".
  if (name.empty()) name = folder.parent_path().filename();
  std::string stem = name.empty() || name == "." || name == ".." ? std::string("take") : name.string();
  return folder / (stem + ".ptks");
}

std::optional<fs::path> manifest_track_path(const fs::path& folder, const ManifestTrack& track) {
  // Joining an empty name would yield the folder itself. The name is checked again because a track
  // can be filled in without passing through the codec.
  if (track.file.empty() || !plain_file_name(track.file)) return std::nullopt;
  return folder / track.file;
}

// An empty result means no recorded loss, but also a missing or unreadable manifest or a track it
// does not list; callers cannot tell these apart.
std::vector<LostSpan> take_file_lost_spans(const fs::path& take_file) {
  const fs::path folder = take_file.has_parent_path() ? take_file.parent_path() : fs::path(".");
  const std::string name = take_file.filename().string();
  std::error_code ec;
  const fs::path manifest = take_manifest_path(folder);
  if (!fs::is_regular_file(manifest, ec)) return {};
  auto m = take_manifest_load(manifest);
  if (!m) return {};
  for (ManifestTrack& t : m->tracks) {
    if (t.file == name) return std::move(t.lost);
  }
  return {};
}

}  // namespace plimo::core

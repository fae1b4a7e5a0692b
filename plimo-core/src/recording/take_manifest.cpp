#include "plimo/core/recording/take_manifest.hpp"

#include "plimo/base/json_record.hpp"

namespace plimo::core {

namespace fs = std::filesystem;

namespace {

// One plain path component: a manifest must never lead a reader out of its take folder. Empty
// is the missing-key default and resolves to nothing.
bool plain_file_name(std::string_view f) {
  return f != "." && f != ".." && f.find('/') == std::string_view::npos && f.find('\0') == std::string_view::npos;
}

struct TrackFileCodec {
  using value_type = std::string;
  std::string expected() const { return "a file name in the take folder"; }
  bool read(json::TextReader& r, std::string& out) const {
    if (!json::StringCodec{}.read(r, out)) return false;
    return plain_file_name(out) || r.fail(json::invalid_value(json::describe_string(out), expected()));
  }
  template <class V>
  bool read(json::ValueReader& r, V& v, std::string& out) const {
    if (!json::StringCodec{}.read(r, v, out)) return false;
    return plain_file_name(out) || r.fail(json::invalid_value(json::describe_string(out), expected()));
  }
  void write(json::Writer& w, const std::string& v) const { w.string(v); }
  json::Value to_value(const std::string& v) const { return json::Value(v); }
};

constexpr auto kManifestTrack = json::record<ManifestTrack>(
    "ManifestTrack", json::field("performerId", &ManifestTrack::performerId), json::field("name", &ManifestTrack::name),
    json::field("file", &ManifestTrack::file, TrackFileCodec{}),
    json::field("vmcPort", &ManifestTrack::vmcPort).omit_when(json::is_none));

constexpr auto kTakeManifest = json::record<TakeManifest>(
    "TakeManifest", json::field("scene", &TakeManifest::scene), json::field("recordedAt", &TakeManifest::recordedAt),
    json::field("durationMs", &TakeManifest::durationMs),
    json::field("tracks", &TakeManifest::tracks, json::list(kManifestTrack)));

}  // namespace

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
  if (name.empty()) name = folder.parent_path().filename();
  std::string stem = name.empty() || name == "." || name == ".." ? std::string("take") : name.string();
  return folder / (stem + ".ptks");
}

std::optional<fs::path> manifest_track_path(const fs::path& folder, const ManifestTrack& track) {
  if (track.file.empty() || !plain_file_name(track.file)) return std::nullopt;
  return folder / track.file;
}

}  // namespace plimo::core

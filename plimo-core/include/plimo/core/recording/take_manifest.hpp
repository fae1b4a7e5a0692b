#pragma once
// The take manifest "<take folder name>.ptks": the track files of a take and whom they belong to.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/config/json_file.hpp"

namespace plimo::core {

using JsonFileError = ConfigError;

// A stretch of a track whose frames never reached its file (a full disk): times in ms from the
// take's start, of the first and the last frame lost.
struct LostSpan {
  double fromMs = 0.0;
  double toMs = 0.0;
  std::uint64_t frames = 0;
  bool operator==(const LostSpan&) const = default;
};

struct ManifestTrack {
  std::int64_t performerId = 0;
  std::string name;
  std::string file;  // one path component, resolved against the manifest's folder
  std::optional<std::uint16_t> vmcPort;
  // Left out of the file when empty, so readers that know no loss read the take as before.
  std::vector<LostSpan> lost{};
  bool operator==(const ManifestTrack&) const = default;
};

struct TakeManifest {
  std::string scene;
  std::string recordedAt;
  double durationMs = 0.0;
  std::vector<ManifestTrack> tracks;
};

std::uint64_t lost_frames(const std::vector<LostSpan>& spans);
// "1.000초~2.500초, 4.000초": the first 20 stretches, then " 외 <n>구간".
std::string lost_spans_text(const std::vector<LostSpan>& spans);
// "<file>: 프레임 <n>개를 저장하지 못했어요 (<stretches>)".
std::string lost_frames_text(std::string_view file, const std::vector<LostSpan>& spans);

// Pretty JSON, two-space indent, no line break after the final brace.
std::string take_manifest_to_json(const TakeManifest& m);
base::Result<TakeManifest, base::json::ReadError> take_manifest_from_json(std::string_view text);
base::Result<ManifestTrack, base::json::ReadError> manifest_track_from_json_text(std::string_view text);

// A manifest lists a few tracks; anything larger is not one of ours.
inline constexpr std::uint64_t kTakeManifestMaxBytes = 1u << 20;

// A missing file is an empty manifest, not an error. A track whose file is not one plain path
// component (e.g. "../x.ptk", "/etc/x") is refused as an invalid value; so is anything but a
// regular file, and a file above kTakeManifestMaxBytes.
base::Result<TakeManifest, JsonFileError> take_manifest_load(const std::filesystem::path& path);
base::Status<JsonFileError> take_manifest_save(const std::filesystem::path& path, const TakeManifest& m);

// "<folder>/<folder name>.ptks", or "<folder>/take.ptks" when the folder path has no final component.
std::filesystem::path take_manifest_path(const std::filesystem::path& folder);

// The track's file inside folder, or none when the name is empty or not one plain path
// component (a manifest must never lead a reader out of its take folder).
std::optional<std::filesystem::path> manifest_track_path(const std::filesystem::path& folder,
                                                         const ManifestTrack& track);

// The stretches the take manifest beside a take file records as lost for that file (empty when
// there is no manifest, it cannot be read or it names none).
std::vector<LostSpan> take_file_lost_spans(const std::filesystem::path& take_file);

}  // namespace plimo::core

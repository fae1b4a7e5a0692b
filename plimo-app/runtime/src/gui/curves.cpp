#include "plimo/app/runtime/gui/curves.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "plimo/app/runtime/take_view.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/core/config/json_file.hpp"
#include "plimo/core/euler.hpp"
#include "plimo/core/recording/ptk.hpp"
#include "plimo/core/recording/take_manifest.hpp"

namespace plimo::app {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

constexpr std::uint64_t kMaxBuckets = 4096;

// ---------------------------------------------------------------------------------------------
// Track file

// "ptks" as the text after the last "." of the file name.
bool is_manifest_path(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name == "..") return false;
  const std::size_t dot = name.rfind('.');
  return dot != std::string::npos && std::string_view(name).substr(dot + 1) == "ptks";
}

// Plain name components only: no drive or share, no root, no "." at the start, no ".." anywhere.
// An empty file passes.
bool stays_in_take_folder(const std::string& file) {
  const fs::path p(file);
  if (p.has_root_name() || p.has_root_directory()) return false;
  bool first = true;
  for (const fs::path& c : p) {
    if (c == "..") return false;
    if (first && c == ".") return false;
    first = false;
  }
  return true;
}

std::string track_missing(std::uint64_t track) {
  // track + 1 of the largest index does not fit in 64 bits.
  std::string n = track == std::numeric_limits<std::uint64_t>::max() ? std::string("18446744073709551616")
                                                                     : std::to_string(track + 1);
  return n + "번 트랙이 없어요";
}

std::string outside_folder(const std::string& file) { return "트랙 파일 경로가 테이크 폴더 밖을 가리켜요: " + file; }

// The manifest reader refuses a whole manifest whose track files are not plain names. When the
// track asked for is such a file, the user is told that its path leaves the take folder rather
// than that the manifest is unreadable; nothing of the document is used beyond that text.
std::optional<std::string> refused_track_file(const fs::path& manifest, std::uint64_t track) {
  auto bytes = core::read_config_file(manifest, core::kTakeManifestMaxBytes);
  if (!bytes || !bytes->has_value()) return std::nullopt;
  auto doc = json::parse(**bytes);
  if (!doc) return std::nullopt;
  const json::Object* root = doc->if_object();
  const json::Value* tracks = root ? root->find("tracks") : nullptr;
  const json::Array* list = tracks ? tracks->if_array() : nullptr;
  if (!list || track >= list->size()) return std::nullopt;
  const json::Object* entry = (*list)[static_cast<std::size_t>(track)].if_object();
  const json::Value* file = entry ? entry->find("file") : nullptr;
  const std::string* text = file ? file->if_string() : nullptr;
  if (!text || stays_in_take_folder(*text)) return std::nullopt;
  return *text;
}

struct TrackFile {
  fs::path path;
  std::optional<std::string> display_name;
};

base::Result<TrackFile, std::string> resolve_track_file(const fs::path& path, std::uint64_t track) {
  if (!is_manifest_path(path)) return TrackFile{path, std::nullopt};
  auto manifest = core::take_manifest_load(path);
  if (!manifest) {
    if (manifest.error().kind == core::ConfigError::Kind::Json) {
      if (auto file = refused_track_file(path, track)) return base::unexpected(outside_folder(*file));
    }
    return base::unexpected("테이크 정보를 읽지 못했어요: " + manifest.error().text());
  }
  if (track >= manifest->tracks.size()) return base::unexpected(track_missing(track));
  core::ManifestTrack& t = manifest->tracks[static_cast<std::size_t>(track)];
  if (!stays_in_take_folder(t.file)) return base::unexpected(outside_folder(t.file));
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  return TrackFile{folder / t.file, std::move(t.name)};
}

// ---------------------------------------------------------------------------------------------
// Cache

// The last-write time of the file a load reads: the take file, or its working file when the
// take file is not there (a take whose recording never finished), so that a growing working file
// is not served stale.
struct FileStamp {
  std::optional<fs::file_time_type> time;
  bool working_file = false;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const fs::path& path) {
  std::error_code ec;
  const fs::file_time_type t = fs::last_write_time(path, ec);
  if (!ec) return {t, false};
  const fs::file_time_type raw = fs::last_write_time(core::ptk_raw_path(path), ec);
  if (!ec) return {raw, true};
  return {};
}

struct CacheEntry {
  fs::path path;
  FileStamp stamp;
  std::shared_ptr<const core::PtkTake> take;
};

std::mutex g_cache_mutex;
std::optional<CacheEntry> g_cache;  // guarded by g_cache_mutex
std::atomic<std::uint64_t> g_loads{0};

base::Result<std::shared_ptr<const core::PtkTake>, std::string> load_cached(const fs::path& path) {
  const FileStamp stamp = stamp_of(path);
  // Held across the load: two requests never read a take at the same time.
  std::lock_guard lock(g_cache_mutex);
  if (g_cache && g_cache->path == path && g_cache->stamp == stamp) return g_cache->take;
  g_loads.fetch_add(1, std::memory_order_relaxed);
  auto loaded = core::ptk_load(path);
  if (!loaded) return base::unexpected("테이크를 읽지 못했어요: " + loaded.error().text());
  auto take = std::make_shared<const core::PtkTake>(std::move(loaded).value());
  g_cache = CacheEntry{path, stamp, take};
  return take;
}

// ---------------------------------------------------------------------------------------------
// Scan

struct ChannelScan {
  const TrackSelector* sel = nullptr;
  std::optional<std::array<float, 4>> prev_rotation;
  std::optional<double> prev_angle;
};

std::span<const float> group_of(const core::PtkFrame& f, TrackSelector::Source s) {
  switch (s) {
    case TrackSelector::Source::Body:
      return f.body;
    case TrackSelector::Source::Face:
      return f.blendshapes;
    case TrackSelector::Source::Fingers:
      return f.fingers;
    case TrackSelector::Source::Props:
      return f.props;
  }
  return {};
}

// The Euler angle in degrees about axis (0 x, 1 y, 2 z) of the quaternion x, y, z, w in Unity's
// order (Z, then X, then Y); none when it is not finite or too short to normalise.
std::optional<double> euler_degrees(const float* v, std::uint8_t axis) {
  const auto a = core::quat_to_euler_degrees({v[0], v[1], v[2], v[3]}, core::EulerOrder::ZXY);
  if (!a || axis > 2) return std::nullopt;
  return (*a)[axis];
}

// The channel's value in this frame, advancing its continuity state.
std::optional<float> channel_value(ChannelScan& c, const core::PtkFrame& frame) {
  const TrackSelector& sel = *c.sel;
  const std::span<const float> group = group_of(frame, sel.source);
  const std::uint8_t axis = sel.component.index;
  if (sel.component.kind == TrackSelector::Kind::Scalar) {
    if (sel.index >= group.size()) return std::nullopt;
    const float v = group[sel.index];
    return std::isfinite(v) ? std::optional<float>(v) : std::nullopt;
  }
  if (sel.index >= group.size() / 7) return std::nullopt;
  const float* e = group.data() + 7 * sel.index;
  switch (sel.component.kind) {
    case TrackSelector::Kind::Position: {
      const float v = e[axis];
      return std::isfinite(v) ? std::optional<float>(v) : std::nullopt;
    }
    case TrackSelector::Kind::Rotation: {
      std::array<float, 4> q = {e[3], e[4], e[5], e[6]};
      const bool finite = std::all_of(q.begin(), q.end(), [](float f) { return std::isfinite(f); });
      if (c.prev_rotation) {
        const auto& p = *c.prev_rotation;
        const double dot = double{q[0]} * p[0] + double{q[1]} * p[1] + double{q[2]} * p[2] + double{q[3]} * p[3];
        if (dot < 0) {
          for (float& f : q) f = -f;
        }
      }
      // A broken frame must not become the reference the next frames keep their sign against.
      if (finite) c.prev_rotation = q;
      const float v = q[axis];
      return std::isfinite(v) ? std::optional<float>(v) : std::nullopt;
    }
    case TrackSelector::Kind::Euler: {
      const auto angle = euler_degrees(e + 3, axis);
      if (!angle) return std::nullopt;
      double a = *angle;
      if (c.prev_angle) a += 360.0 * std::round((*c.prev_angle - a) / 360.0);
      if (!std::isfinite(a)) return std::nullopt;
      c.prev_angle = a;
      return static_cast<float>(a);
    }
    case TrackSelector::Kind::Scalar:
      break;
  }
  return std::nullopt;
}

void fold(CurveSeries& s, std::size_t b, float v) {
  std::optional<float>& lo = s.min[b];
  std::optional<float>& hi = s.max[b];
  lo = lo ? std::min(*lo, v) : v;
  hi = hi ? std::max(*hi, v) : v;
}

std::string file_stem_text(const fs::path& p) { return base::utf8_lossy(p.filename().stem().native()); }

}  // namespace

base::Result<TakeCurves, std::string> take_curves_load(const fs::path& path, std::span<const std::string> channels,
                                                       std::uint64_t track, std::uint64_t max_points) {
  auto file = resolve_track_file(path, track);
  if (!file) return base::unexpected(std::move(file).error());
  auto loaded = load_cached(file->path);
  if (!loaded) return base::unexpected(std::move(loaded).error());
  const std::shared_ptr<const core::PtkTake> take = std::move(loaded).value();
  const core::TrackInfo& info = take->header.tracks;

  TakeCurves out;
  const std::size_t frames = take->frames.size();
  out.frames = frames;
  const double first = frames ? take->frames.front().time : 0.0;
  const double last = frames ? take->frames.back().time : 0.0;
  out.start_ms = first;
  out.end_ms = last;
  const std::uint64_t buckets =
      max_points == 0 ? 1 : std::min({max_points, std::max<std::uint64_t>(frames, 1), kMaxBuckets});
  out.bucket_ms = std::max(last - first, 0.001) / static_cast<double>(buckets);

  const std::vector<TrackSelector> selectors = parse_track_selector(channels, info);
  std::vector<ChannelScan> scans(selectors.size());
  out.series.resize(selectors.size());
  for (std::size_t i = 0; i < selectors.size(); ++i) {
    scans[i].sel = &selectors[i];
    out.series[i].id = selectors[i].id;
    out.series[i].min.assign(buckets, std::nullopt);
    out.series[i].max.assign(buckets, std::nullopt);
  }

  if (!selectors.empty()) {
    for (std::size_t f = 0; f < frames; ++f) {
      const core::PtkFrame frame = core::ptk_frame_view(*take, f);
      // Negative, beyond the end, or not a number (times far apart overflow) all clamp.
      const double at = std::floor((frame.time - first) / out.bucket_ms);
      std::size_t b = 0;
      if (at >= static_cast<double>(buckets - 1)) {
        b = buckets - 1;
      } else if (at > 0) {
        b = static_cast<std::size_t>(at);
      }
      for (std::size_t i = 0; i < scans.size(); ++i) {
        if (const auto v = channel_value(scans[i], frame)) fold(out.series[i], b, *v);
      }
    }
  }

  if (file->display_name) {
    out.track = std::move(*file->display_name);
  } else if (take->header.performerName) {
    out.track = *take->header.performerName;
  } else {
    out.track = file_stem_text(file->path);
  }
  out.bones = info.boneNames;
  out.blendshapes = info.blendshapeNames;
  out.fingers = info.fingerBoneNames;
  out.props = info.propNames;
  return out;
}

namespace detail {
std::uint64_t curve_cache_loads() { return g_loads.load(std::memory_order_relaxed); }
}  // namespace detail

}  // namespace plimo::app

#pragma once
// Pieces of the live status snapshot: what the sources found, the actors' stick figures and
// face values, the face and subject receive rates and the props. Values for the local API
// (state, event stream, source list) and compact text for the window's "telemetry" and
// "skeletons" events; both forms write the same keys in the same order. A 32-bit float is
// widened to 64 bits in the value form and shortest 32-bit text in the compact one; one that is
// not finite is null (inside a point or an array too, which keep their length).
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plimo/base/json.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/source_ref.hpp"
#include "plimo/core/engine/status.hpp"
#include "plimo/core/pose.hpp"
#include "plimo/core/source_events.hpp"

namespace plimo::app::views {

namespace json = base::json;

// One list of found items: kind "subjects", "props", "face" or "gloves"; the backend for
// subjects and props, none for the others.
struct SourceDiscovery {
  std::string kind;
  std::optional<core::SourceBackend> backend;
  std::vector<core::events::Discovered> items;
  bool operator==(const SourceDiscovery&) const = default;
};

// The receive rate of one body subject.
struct SubjectRate {
  core::SourceBackend backend = core::SourceBackend::Chingmu;
  std::uint32_t id = 0;
  float hz = 0.0f;
  bool operator==(const SubjectRate&) const = default;
};

// [{"kind", "backend", "items": [{"id", "name", "detail"}]}].
json::Value source_discoveries_to_value(std::span<const SourceDiscovery> lists);

// {"segments": [{"from", "to", "finger", "bone"}], "joints", "head", "hips"}; the caller writes
// the key before it (and null itself when there is no layout).
void skeleton_layout_to_json(json::Writer& w, const core::SkeletonLayout& layout);
// Inserts "skeleton": the layout object, or null.
void skeleton_layout_to_value(json::Object& map, const std::optional<core::SkeletonLayout>& layout);

// Inserts "face": the face values, or null when the actor has none that are current.
void actor_face_to_value(json::Object& map, const std::optional<std::vector<float>>& face);

// "face_hz": {"<source number>": rate}, by ascending number (2 before 10).
void face_rates_to_value(json::Object& map, const std::map<std::uint32_t, float>& rates);
void face_rates_to_json(json::Writer& w, const std::map<std::uint32_t, float>& rates);

// Inserts "props": [{"name", "tracked", "pos", "hz"}].
void prop_statuses_to_value(json::Object& map, std::span<const core::PropStatus> props);

// "subject_hz": [{"backend", "id", "hz"}].
void subject_rates_to_value(json::Object& map, std::span<const SubjectRate> rates);
void subject_rates_to_json(json::Writer& w, std::span<const SubjectRate> rates);

}  // namespace plimo::app::views

/*
 * Converts a skinned surface to compact JSON text and back, and checks the rules that the shape of
 * the JSON cannot express. Constant record tables, nested from an influence up to the whole
 * surface, drive both directions, so the writer and the reader share one set of keys and member
 * pointers. Reading and checking are separate steps: skinned_surface_from_json does not call
 * skinned_surface_check, so a caller that will index by bone or vertex runs the check on the
 * result first. The check stops at the first broken rule and returns its text; nullopt means that
 * no rule was broken.
 */
#include "plimo/rigwise/surface_file.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "plimo/base/json_record.hpp"
#include "plimo/base/json_write.hpp"

namespace plimo::rigwise {
namespace {

namespace json = base::json;

// A blend-shape offset is stored as the pair [shape, [x, y, z]].
struct MorphCodec {
  using value_type = rig::SurfaceMorph;
  using Pair = json::PairCodec<json::IntCodec<std::uint16_t>, json::ArrayCodec<json::F64Codec, 3>>;
  Pair pair{};

  std::string expected() const { return pair.expected(); }
  // Reads into a local pair first, so this codec leaves out untouched when the pair does not read.
  bool read(json::TextReader& r, value_type& out) const {
    Pair::value_type p{};
    if (!pair.read(r, p)) return false;
    out.target = p.first;
    out.offset = p.second;
    return true;
  }
  template <class V>
  bool read(json::ValueReader& r, V& v, value_type& out) const {
    Pair::value_type p{};
    if (!pair.read(r, v, p)) return false;
    out.target = p.first;
    out.offset = p.second;
    return true;
  }
  // The braces fill the pair in the order target, offset, which is the order both readers take it
  // apart in.
  void write(json::Writer& w, const value_type& m) const { pair.write(w, {m.target, m.offset}); }
  json::Value to_value(const value_type& m) const { return pair.to_value({m.target, m.offset}); }
};

// The surface builder leaves a mesh without a post transform unset; the document says -2.
inline constexpr std::int32_t kNoPostTransform = -2;

// Carries an optional bone as a plain integer: unset is written as -2 and -2 reads back as unset.
// -1 is an ordinary set value here, so it survives the round trip and stays distinct from unset.
struct PostBoneCodec {
  using value_type = std::optional<std::int32_t>;
  json::IntCodec<std::int32_t> inner{};

  std::string expected() const { return inner.expected(); }
  // Shared by both readers so that text and value trees treat -2 alike.
  static void settle(std::int32_t v, value_type& out) {
    out = v == kNoPostTransform ? std::nullopt : std::optional<std::int32_t>(v);
  }
  bool read(json::TextReader& r, value_type& out) const {
    std::int32_t v = 0;
    if (!inner.read(r, v)) return false;
    settle(v, out);
    return true;
  }
  template <class V>
  bool read(json::ValueReader& r, V& value, value_type& out) const {
    std::int32_t v = 0;
    if (!inner.read(r, value, v)) return false;
    settle(v, out);
    return true;
  }
  void write(json::Writer& w, const value_type& v) const { inner.write(w, v.value_or(kNoPostTransform)); }
  json::Value to_value(const value_type& v) const { return inner.to_value(v.value_or(kNoPostTransform)); }
};

// Lets a vertex without morphs leave out its "morphs" key instead of writing an empty list.
bool no_morphs(const std::vector<rig::SurfaceMorph>& m) { return m.empty(); }

// The tables run from the inside out, because a list codec takes the finished record of its
// element.
inline constexpr auto kInfluence = json::record<rig::Influence>(
    "Influence", json::required("bone", &rig::Influence::bone), json::required("weight", &rig::Influence::weight),
    json::required("localCm", &rig::Influence::local_cm));

inline constexpr auto kVertex = json::record<rig::SurfaceVertex>(
    "SurfaceVertex", json::required("sourceVertex", &rig::SurfaceVertex::source_vertex),
    json::required("restCm", &rig::SurfaceVertex::rest_cm),
    json::required("influences", &rig::SurfaceVertex::influences, json::list(kInfluence)),
    json::field("morphs", &rig::SurfaceVertex::morphs, json::list(MorphCodec{})).omit_when(&no_morphs),
    json::field("material", &rig::SurfaceVertex::material).omit_when(&json::is_none<std::uint32_t>));

inline constexpr auto kMesh = json::record<rig::SurfaceMesh>(
    "SurfaceMesh", json::required("nodeId", &rig::SurfaceMesh::node_id),
    json::required("name", &rig::SurfaceMesh::name), json::required("triangles", &rig::SurfaceMesh::triangles),
    json::required("vertices", &rig::SurfaceMesh::vertices, json::list(kVertex)),
    json::required("postBone", &rig::SurfaceMesh::post_bone, PostBoneCodec{}),
    json::required("postMatrix", &rig::SurfaceMesh::post_matrix));

inline constexpr auto kRestBone =
    json::record<rig::RestBone>("RestBone", json::required("positionCm", &rig::RestBone::position_cm),
                                json::required("rotation", &rig::RestBone::rotation));

// The key strings are the stored format. Documents already on disk carry them, so renaming a
// required key here makes those documents unreadable.
inline constexpr auto kSurface = json::record<rig::SkinnedSurface>(
    "SkinnedSurface", json::required("version", &rig::SkinnedSurface::version),
    json::required("coordinateSystem", &rig::SkinnedSurface::coordinate_system),
    json::required("assetSha256", &rig::SkinnedSurface::asset_sha256),
    json::required("roles", &rig::SkinnedSurface::roles), json::required("boneIds", &rig::SkinnedSurface::bone_ids),
    json::required("root", &rig::SkinnedSurface::root),
    json::required("restBones", &rig::SkinnedSurface::rest_bones, json::list(kRestBone)),
    json::required("meshes", &rig::SkinnedSurface::meshes, json::list(kMesh)),
    json::required("excludedMeshes", &rig::SkinnedSurface::excluded_meshes),
    json::required("warnings", &rig::SkinnedSurface::warnings));

// False as soon as one value is NaN or infinite; an empty range passes.
template <class T>
bool all_finite(const T& values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Wraps the text as a filled optional, so a failed rule is a single return in the check.
std::optional<std::string> fail(std::string_view text) { return std::string(text); }

}  // namespace

std::string skinned_surface_to_json(const rig::SkinnedSurface& surface) {
  std::string out;
  out.reserve(128);
  json::Writer w(out, json::Style::Compact);
  kSurface.write(w, surface);
  return out;
}

base::Result<rig::SkinnedSurface, base::json::ReadError> skinned_surface_from_json(std::string_view text) {
  return json::from_text(text, kSurface);
}

std::optional<std::string> skinned_surface_check(const rig::SkinnedSurface& s) {
  // roles, bone_ids and rest_bones are parallel lists, one entry per slot. Their common length
  // bounds the bone indices tested below.
  const std::size_t slots = s.roles.size();
  if (s.bone_ids.size() != slots || s.rest_bones.size() != slots) return fail(kTextSurfaceSlots);
  // Without slots no root can pass, so a surface with empty bone lists is refused here.
  if (s.root >= slots) return fail(kTextSurfaceRoot);
  for (const auto& b : s.rest_bones) {
    if (!all_finite(b.position_cm) || !all_finite(b.rotation)) return fail(kTextSurfaceNotFinite);
  }
  // Accepts lowest up to slots - 1. With 21 slots and lowest -1, the values -1 and 0 to 20 pass
  // while -2 and 21 fail. The test for a negative bone comes before the cast, which would turn -1
  // into a huge unsigned number.
  const auto slot_or = [&](std::int64_t bone, std::int64_t lowest) {
    return bone >= lowest && (bone < 0 || static_cast<std::uint64_t>(bone) < slots);
  };
  for (const auto& m : s.meshes) {
    if (m.post_bone && !slot_or(*m.post_bone, -1)) return fail(kTextSurfaceBone);
    if (!all_finite(m.post_matrix)) return fail(kTextSurfaceNotFinite);
    if (m.triangles.size() % 3 != 0) return fail(kTextSurfaceTriangles);
    // The largest valid index is the vertex count less one, so a mesh without vertices may have no
    // triangles either.
    for (std::uint32_t t : m.triangles) {
      if (t >= m.vertices.size()) return fail(kTextSurfaceIndex);
    }
    for (const auto& v : m.vertices) {
      if (v.influences.empty() || v.influences.size() > 4) return fail(kTextSurfaceInfluences);
      if (!all_finite(v.rest_cm)) return fail(kTextSurfaceNotFinite);
      double sum = 0;
      for (const auto& inf : v.influences) {
        if (!slot_or(inf.bone, -1)) return fail(kTextSurfaceBone);
        // Must come before the range test: NaN compares false against both bounds and would slip
        // through it.
        if (!all_finite(inf.local_cm) || !std::isfinite(inf.weight)) return fail(kTextSurfaceNotFinite);
        if (inf.weight < 0 || inf.weight > 1) return fail(kTextSurfaceWeights);
        sum += inf.weight;
      }
      // Rounded weights may miss 1 by up to about 0.001: 0.5 + 0.4995 passes, 0.5 + 0.498 is off
      // by 0.002 and fails.
      if (std::fabs(sum - 1.0) > 0.001) return fail(kTextSurfaceWeights);
      for (const auto& morph : v.morphs) {
        if (!all_finite(morph.offset)) return fail(kTextSurfaceNotFinite);
      }
    }
  }
  return std::nullopt;
}

}  // namespace plimo::rigwise

/*
 * Packs a skinned surface into one binary buffer for the preview. Each mesh is first reduced by
 * merging vertices with equal keys, which gives the counts for the header and the reservations.
 * The merged meshes are then flattened into separate arrays with running offsets for vertices and
 * morphs, and those arrays are written in a fixed order. The merged meshes point into the source
 * surface, which must stay alive and unchanged until the build ends.
 */
#include "plimo/rigwise/display_mesh.hpp"

#include <bit>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>

namespace plimo::rigwise {
namespace {

// The merge key: every byte of what makes two vertices the same for the preview.
std::string vertex_key(const rig::SurfaceVertex& v) {
  std::string key;
  key.reserve(24 + v.influences.size() * 12 + v.morphs.size() * 26 + 5);
  const auto put = [&](const auto& value) {
    char bytes[sizeof(value)];
    // Compares by bit pattern, not by numeric equality: 0.0 and -0.0 give different keys, and no
    // tolerance is applied to near-equal positions.
    std::memcpy(bytes, &value, sizeof(value));
    key.append(bytes, sizeof(value));
  };
  for (double c : v.rest_cm) put(c);
  // The counts go ahead of their lists so that influence bytes can't be mistaken for morph bytes
  // when lists of different lengths are joined.
  put(static_cast<std::uint32_t>(v.influences.size()));
  for (const auto& inf : v.influences) {
    put(inf.bone);
    put(inf.weight);
  }
  put(static_cast<std::uint32_t>(v.morphs.size()));
  for (const auto& m : v.morphs) {
    put(m.target);
    for (double c : m.offset) put(c);
  }
  // The flag separates "no material" from material 0, since both put a zero in the next field.
  put(static_cast<std::uint8_t>(v.material.has_value()));
  put(v.material.value_or(0));
  return key;
}

class Bytes {
 public:
  explicit Bytes(std::size_t reserve) { out_.reserve(reserve); }
  void u32(std::uint32_t v) {
    // Emits the lowest byte first whatever the host's byte order is: 0x0102 becomes 02 01 00 00.
    // Floats take the same path through their bit pattern.
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
  void raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void floats(const std::vector<float>& v) {
    for (float f : v) f32(f);
  }
  DisplayMesh take() { return std::move(out_); }

 private:
  DisplayMesh out_;
};

struct MergedMesh {
  std::vector<const rig::SurfaceVertex*> vertices;
  std::vector<std::uint32_t> triangles;
};

MergedMesh merge(const rig::SurfaceMesh& mesh) {
  MergedMesh out;
  std::unordered_map<std::string, std::uint32_t> seen;
  seen.reserve(mesh.vertices.size());
  std::vector<std::uint32_t> map(mesh.vertices.size());
  // Fills map with the merged index of each source vertex. For vertices A, B, A the map is 0, 1,
  // 0, and the first A stands for both.
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    const auto [it, fresh] =
        seen.try_emplace(vertex_key(mesh.vertices[i]), static_cast<std::uint32_t>(out.vertices.size()));
    if (fresh) out.vertices.push_back(&mesh.vertices[i]);
    map[i] = it->second;
  }
  out.triangles.reserve(mesh.triangles.size());
  // Steps through whole triangles, so one or two leftover indices at the end are ignored.
  for (std::size_t t = 0; t + 3 <= mesh.triangles.size(); t += 3) {
    const std::uint32_t a = mesh.triangles[t];
    const std::uint32_t b = mesh.triangles[t + 1];
    const std::uint32_t c = mesh.triangles[t + 2];
    // Drops a triangle that refers to a vertex the mesh doesn't have; otherwise map would be read
    // out of bounds.
    if (a >= map.size() || b >= map.size() || c >= map.size()) continue;
    out.triangles.insert(out.triangles.end(), {map[a], map[b], map[c]});
  }
  return out;
}

// The material most merged vertices have; the lowest number among equal counts.
std::optional<std::uint32_t> dominant_material(const MergedMesh& m) {
  // The ordered map is what makes ties predictable: numbers come in ascending order and only a
  // strictly larger count replaces the best. With five vertices each for materials 2 and 7, the
  // answer is 2.
  std::map<std::uint32_t, std::uint64_t> counts;
  for (const auto* v : m.vertices) {
    if (v->material) ++counts[*v->material];
  }
  std::optional<std::uint32_t> best;
  std::uint64_t best_count = 0;
  for (const auto& [material, count] : counts) {
    if (count > best_count) {
      best = material;
      best_count = count;
    }
  }
  return best;
}

}  // namespace

DisplayMesh display_mesh_build(const rig::SkinnedSurface& surface) {
  std::vector<MergedMesh> meshes;
  meshes.reserve(surface.meshes.size());
  std::size_t vertex_count = 0;
  std::size_t index_count = 0;
  for (const auto& mesh : surface.meshes) {
    meshes.push_back(merge(mesh));
    vertex_count += meshes.back().vertices.size();
    index_count += meshes.back().triangles.size();
  }
  const auto root = static_cast<std::uint32_t>(surface.root);

  std::vector<float> positions;
  std::vector<float> weights;
  std::vector<float> bones;
  std::vector<float> ranges;
  std::vector<float> morphs;
  std::vector<float> materials;
  std::vector<std::uint32_t> triangles;
  positions.reserve(vertex_count * 12);
  weights.reserve(vertex_count * 4);
  bones.reserve(vertex_count * 4);
  ranges.reserve(vertex_count * 2);
  materials.reserve(vertex_count);
  triangles.reserve(index_count);
  std::uint32_t base = 0;
  std::uint32_t morph_count = 0;
  for (const auto& mesh : meshes) {
    const auto dominant = dominant_material(mesh);
    for (const auto* v : mesh.vertices) {
      // Gives the vertex's first morph record and its record count. If the first vertex has two
      // morphs and the second has one, the pairs are (0, 2) and (2, 1).
      ranges.push_back(static_cast<float>(morph_count));
      ranges.push_back(static_cast<float>(v->morphs.size()));
      // -1 means no material and -2 means the dominant material of this mesh; other vertices carry
      // their material number. The missing case is tested first, so an empty dominant never
      // matches.
      materials.push_back(!v->material ? -1.0f : v->material == dominant ? -2.0f : static_cast<float>(*v->material));
      for (const auto& m : v->morphs) {
        for (double c : m.offset) morphs.push_back(static_cast<float>(c));
        morphs.push_back(static_cast<float>(m.target));
        ++morph_count;
      }
      // Every vertex gets four slots so the arrays have a fixed stride. Influences past the fourth
      // are left out, and unused slots are filled with zeros, including a zero weight.
      for (std::size_t j = 0; j < 4; ++j) {
        if (j < v->influences.size()) {
          const auto& inf = v->influences[j];
          for (double c : inf.local_cm) positions.push_back(static_cast<float>(c));
          weights.push_back(static_cast<float>(inf.weight));
          // A negative bone index means no bone of its own, and the influence is attached to the
          // root.
          bones.push_back(static_cast<float>(inf.bone < 0 ? root : static_cast<std::uint32_t>(inf.bone)));
        } else {
          positions.insert(positions.end(), {0.0f, 0.0f, 0.0f});
          weights.push_back(0.0f);
          bones.push_back(0.0f);
        }
      }
    }
    // Mesh-local indices become global ones. If the first mesh kept 10 vertices, index 3 of the
    // second is written as 13. base may move on only after this mesh's triangles are done.
    for (std::uint32_t t : mesh.triangles) triangles.push_back(t + base);
    base += static_cast<std::uint32_t>(mesh.vertices.size());
  }

  std::string roles;
  for (std::size_t i = 0; i < surface.roles.size(); ++i) {
    if (i > 0) roles.push_back('\n');
    roles += surface.roles[i];
  }
  // 32 covers the four tag bytes and seven 32-bit numbers. 92 per vertex is 48 for positions, 16
  // for weights, 16 for bones, 8 for the morph range and 4 for the material. A new section needs
  // its size added here.
  const std::size_t total = 32 + 92 * vertex_count + 4 * index_count + 16 * surface.rest_bones.size() +
                            16 * std::size_t{morph_count} + roles.size();
  Bytes out(total);
  // The order of the writes from here on is the format itself, so a reader has to follow it
  // exactly.
  out.raw("PVDM");
  out.u32(kDisplayMeshVersion);
  out.u32(static_cast<std::uint32_t>(surface.roles.size()));
  out.u32(root);
  out.u32(static_cast<std::uint32_t>(vertex_count));
  out.u32(static_cast<std::uint32_t>(index_count));
  out.floats(positions);
  out.floats(weights);
  out.floats(bones);
  for (std::uint32_t t : triangles) out.u32(t);
  for (const auto& b : surface.rest_bones) {
    for (double q : b.rotation) out.f32(static_cast<float>(q));
  }
  out.u32(morph_count);
  out.floats(ranges);
  out.floats(morphs);
  // The byte length precedes the joined role names. The materials follow the text with no padding,
  // so their offset need not be a multiple of four.
  out.u32(static_cast<std::uint32_t>(roles.size()));
  out.raw(roles);
  out.floats(materials);
  return out.take();
}

}  // namespace plimo::rigwise

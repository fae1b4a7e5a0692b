#pragma once
// Small skinned surfaces built in memory: bones at fixed places with identity rest rotations, and
// vertices bound to one bone each unless a test gives more influences.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "plimo/rig/surface.hpp"

namespace plimo::rigwise::test {

inline rig::SurfaceVertex vertex_on(const rig::SkinnedSurface& s, std::int32_t bone, rig::Vec3 rest,
                                    std::uint32_t source = 0) {
  rig::SurfaceVertex v;
  v.source_vertex = source;
  v.rest_cm = rest;
  const auto& b = s.rest_bones.at(static_cast<std::size_t>(bone));
  v.influences.push_back(
      {bone, 1.0, {rest[0] - b.position_cm[0], rest[1] - b.position_cm[1], rest[2] - b.position_cm[2]}});
  return v;
}

// Bones named by roles, placed 10 cm apart along x, root "Hips" first.
inline rig::SkinnedSurface surface_with_roles(const std::vector<std::string>& roles) {
  rig::SkinnedSurface s;
  s.asset_sha256 = std::string(64, 'a');
  for (std::size_t i = 0; i < roles.size(); ++i) {
    s.roles.push_back(roles[i]);
    s.bone_ids.push_back(std::to_string(100 + i));
    s.rest_bones.push_back({{10.0 * static_cast<double>(i), 0, 0}, {0, 0, 0, 1}});
  }
  return s;
}

// A strip of `quads` quads (two triangles each) around bone `bone`'s place, sources from `source`.
inline rig::SurfaceMesh strip_mesh(const rig::SkinnedSurface& s, std::string node_id, std::int32_t bone, int quads,
                                   std::uint32_t source = 0) {
  rig::SurfaceMesh m;
  m.node_id = std::move(node_id);
  m.name = "mesh" + m.node_id;
  const auto& p = s.rest_bones.at(static_cast<std::size_t>(bone)).position_cm;
  for (int i = 0; i <= quads; ++i) {
    for (int j = 0; j < 2; ++j) {
      m.vertices.push_back(vertex_on(s, bone, {p[0] + 1.0 * i, p[1] + 2.0 * j, p[2] + 0.25 * i},
                                     source + static_cast<std::uint32_t>(i * 2 + j)));
    }
  }
  for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(quads); ++i) {
    const std::uint32_t a = 2 * i;
    m.triangles.insert(m.triangles.end(), {a, a + 2, a + 1, a + 1, a + 2, a + 3});
  }
  return m;
}

// Hips, Spine, both arms and hands, each with a strip of its own in one mesh per bone.
inline rig::SkinnedSurface small_body() {
  auto s = surface_with_roles({"Hips", "Spine", "Shoulder.L", "UpperArm.L", "LowerArm.L", "Hand.L", "Shoulder.R",
                               "UpperArm.R", "LowerArm.R", "Hand.R"});
  for (std::int32_t b = 0; b < static_cast<std::int32_t>(s.roles.size()); ++b) {
    s.meshes.push_back(strip_mesh(s, std::to_string(1000 + b), b, 3));
  }
  return s;
}

}  // namespace plimo::rigwise::test

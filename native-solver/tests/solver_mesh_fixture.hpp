#pragma once
// Mesh descriptions for the mesh tests, fuzz target and benchmark: spheres skinned to bones,
// triangle soups, and bone poses.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "plimo_solver.h"

namespace plimo::native_solver::test {

struct MeshBuild {
  uint32_t root = 0;
  std::vector<double> bones;  // 3 per bone (rest positions)
  std::vector<MeshVertex> vertices;
  std::vector<uint32_t> triangles;
  std::vector<MeshGroup> groups;

  uint32_t bone_count() const { return static_cast<uint32_t>(bones.size() / 3); }
  uint32_t triangle_count() const { return static_cast<uint32_t>(triangles.size() / 3); }
  MeshDesc desc() const {
    MeshDesc d{};
    d.version = 1;
    d.size = sizeof(MeshDesc);
    d.boneCount = bone_count();
    d.rootBone = root;
    d.vertexCount = static_cast<uint32_t>(vertices.size());
    d.triangleCount = triangle_count();
    d.groupCount = static_cast<uint32_t>(groups.size());
    d.bonePositions = bones.data();
    d.vertices = vertices.data();
    d.triangles = triangles.data();
    d.groups = groups.data();
    return d;
  }

  // Opens a group; the vertices and triangles added until the next call belong to it.
  MeshGroup& begin_group(int32_t bone = -2) {
    MeshGroup g{};
    g.firstVertex = static_cast<uint32_t>(vertices.size());
    g.firstTriangle = triangle_count();
    g.bone = bone;
    const double identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (int i = 0; i < 12; ++i) g.transform[i] = identity[i];
    groups.push_back(g);
    return groups.back();
  }
  void end_group() {
    MeshGroup& g = groups.back();
    g.vertexCount = static_cast<uint32_t>(vertices.size()) - g.firstVertex;
    g.triangleCount = triangle_count() - g.firstTriangle;
  }

  // A vertex at world point p in the rest pose, bound to bone a (weight 1 - blend) and bone b;
  // bone -1 keeps the point itself and follows the root's displacement.
  uint32_t add_vertex(const double p[3], int32_t a, int32_t b = 0, double blend = 0.0) {
    MeshVertex v{};
    const int32_t bs[2] = {a, b};
    const double ws[2] = {1.0 - blend, blend};
    for (int k = 0; k < 2; ++k) {
      v.bones[k] = bs[k];
      v.weights[k] = ws[k];
      for (int i = 0; i < 3; ++i) v.local[k][i] = p[i] - (bs[k] < 0 ? 0.0 : bones[3 * bs[k] + i]);
    }
    vertices.push_back(v);
    return static_cast<uint32_t>(vertices.size() - 1);
  }
  void add_triangle(uint32_t a, uint32_t b, uint32_t c) { triangles.insert(triangles.end(), {a, b, c}); }

  // A closed UV sphere in its own group, skinned to bone a, blending toward b along +y.
  void add_sphere(const double center[3], double radius, uint32_t rings, uint32_t segments, int32_t a, int32_t b = 0,
                  bool blend = false) {
    begin_group();
    const uint32_t first = static_cast<uint32_t>(vertices.size());
    for (uint32_t r = 0; r <= rings; ++r) {
      const double th = M_PI * r / rings;
      for (uint32_t s = 0; s < segments; ++s) {
        const double ph = 2 * M_PI * s / segments;
        const double p[3] = {center[0] + radius * std::sin(th) * std::cos(ph), center[1] + radius * std::cos(th),
                             center[2] + radius * std::sin(th) * std::sin(ph)};
        add_vertex(p, a, b, blend ? 0.5 * (1.0 - std::cos(th)) : 0.0);
      }
    }
    auto at = [&](uint32_t r, uint32_t s) { return first + r * segments + s % segments; };
    for (uint32_t r = 0; r < rings; ++r)
      for (uint32_t s = 0; s < segments; ++s) {
        if (r != 0) add_triangle(at(r, s), at(r + 1, s), at(r, s + 1));
        if (r + 1 != rings) add_triangle(at(r, s + 1), at(r + 1, s), at(r + 1, s + 1));
      }
    end_group();
  }
};

inline MeshBuild bones_only(uint32_t count) {
  MeshBuild m;
  for (uint32_t b = 0; b < count; ++b) m.bones.insert(m.bones.end(), {10.0 * b, 1.0 * b, -2.0 * b});
  return m;
}

// Loose triangles (no shared vertices) in one group, all on bone 0, inside a cube of the given size.
inline MeshBuild triangle_soup(uint32_t count, double size, double edge, uint32_t seed) {
  MeshBuild m = bones_only(1);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> pos(0.0, size), off(-edge, edge);
  m.begin_group();
  for (uint32_t t = 0; t < count; ++t) {
    const double c[3] = {pos(rng), pos(rng), pos(rng)};
    uint32_t idx[3];
    for (uint32_t& i : idx) {
      const double p[3] = {c[0] + off(rng), c[1] + off(rng), c[2] + off(rng)};
      i = m.add_vertex(p, 0);
    }
    m.add_triangle(idx[0], idx[1], idx[2]);
  }
  m.end_group();
  return m;
}

// A body of several spheres on bones 0..bones-1, some blended between neighbours.
inline MeshBuild sphere_body(uint32_t bone_count, uint32_t rings, uint32_t segments) {
  MeshBuild m = bones_only(bone_count);
  for (uint32_t b = 0; b < bone_count; ++b) {
    const double c[3] = {m.bones[3 * b] + 1.0, m.bones[3 * b + 1] + 0.5, m.bones[3 * b + 2]};
    m.add_sphere(c, 4.0 + b % 3, rings, segments, static_cast<int32_t>(b), static_cast<int32_t>((b + 1) % bone_count),
                 b % 2 == 1);
  }
  return m;
}

struct BonePose {
  std::vector<double> positions;
  std::vector<double> rotations;
};

inline BonePose rest_pose(const MeshBuild& m) {
  BonePose p{m.bones, {}};
  for (uint32_t b = 0; b < m.bone_count(); ++b) p.rotations.insert(p.rotations.end(), {0, 0, 0, 1});
  return p;
}

// Rest positions moved by up to `move` and rotations turned by up to `turn` radians.
inline BonePose random_pose(const MeshBuild& m, uint32_t seed, double move = 3.0, double turn = 1.0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  BonePose p{m.bones, {}};
  for (double& x : p.positions) x += move * u(rng);
  for (uint32_t b = 0; b < m.bone_count(); ++b) {
    double axis[3] = {u(rng), u(rng), u(rng)};
    const double len = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]) + 1e-12;
    const double half = 0.5 * turn * u(rng);
    const double s = std::sin(half) / len;
    p.rotations.insert(p.rotations.end(), {axis[0] * s, axis[1] * s, axis[2] * s, std::cos(half)});
  }
  return p;
}

}  // namespace plimo::native_solver::test

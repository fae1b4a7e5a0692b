// One skinned mesh as triangles of independent corners: rest positions, four influences at
// most, blend shape offsets and materials.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "earcut/earcut.hpp"
#include "plimo/rig/names.hpp"
#include "plimo/rig/surface.hpp"

namespace plimo::rig {

namespace {

struct Slot {
  std::uint32_t cluster = 0;
  double weight = 0;
};

struct Corner {
  Vec3 position{};
  std::array<Slot, 4> slots{};
  std::int64_t control_point = 0;
  std::optional<std::uint32_t> material;
};

double f32(double v) { return static_cast<double>(static_cast<float>(v)); }

bool finite3(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// The first three components of M (p, 1) divided by the fourth.
Vec3 project(const Mat4& m, const Vec3& p) {
  double r[4];
  for (std::size_t i = 0; i < 4; ++i) r[i] = m[i * 4] * p[0] + m[i * 4 + 1] * p[1] + m[i * 4 + 2] * p[2] + m[i * 4 + 3];
  return {r[0] / r[3], r[1] / r[3], r[2] / r[3]};
}

// The same for a matrix whose last row is exactly 0, 0, 0, 1: the fourth component of a finite
// point is then exactly 1, and dividing by it changes nothing.
Vec3 project_affine(const Mat4& m, const Vec3& p) {
  return {m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + m[3], m[4] * p[0] + m[5] * p[1] + m[6] * p[2] + m[7],
          m[8] * p[0] + m[9] * p[1] + m[10] * p[2] + m[11]};
}

bool affine(const Mat4& m) { return m[12] == 0 && m[13] == 0 && m[14] == 0 && m[15] == 1; }

// Work a polygon of m corners may take before it counts as too tangled: far above what ear
// clipping needs on any simple loop.
std::uint64_t step_budget(std::size_t m) { return 16 * std::uint64_t{m} * m + 100000; }

}  // namespace

namespace {

void project_into(std::span<const Vec3> p, std::vector<std::array<double, 2>>& out) {
  Vec3 normal{0, 0, 0};
  for (std::size_t i = 0; i < p.size(); ++i) {
    const Vec3& a = p[i];
    const Vec3& b = p[(i + 1) % p.size()];
    normal[0] += (a[1] - b[1]) * (a[2] + b[2]);
    normal[1] += (a[2] - b[2]) * (a[0] + b[0]);
    normal[2] += (a[0] - b[0]) * (a[1] + b[1]);
  }
  const auto unit = [](Vec3 v) {
    const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (len != 0) {
      for (auto& c : v) c /= len;
    }
    return v;
  };
  const auto cross = [](const Vec3& a, const Vec3& b) -> Vec3 {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  };
  const Vec3 n = unit(normal);
  const Vec3 aux = std::abs(n[2]) <= 0.5 ? Vec3{0, 0, 1} : Vec3{0, 1, 0};
  const Vec3 u = unit(cross(aux, n));
  const Vec3 v = unit(cross(n, u));
  out.clear();
  for (const auto& c : p) {
    out.push_back({u[0] * c[0] + u[1] * c[1] + u[2] * c[2], v[0] * c[0] + v[1] * c[1] + v[2] * c[2]});
  }
}

}  // namespace

std::vector<std::array<double, 2>> surface_polygon_project(std::span<const Vec3> p) {
  std::vector<std::array<double, 2>> out;
  project_into(p, out);
  return out;
}

namespace {

// The cut of one polygon into `out`, reusing `points`; false when the polygon is too large.
bool polygon_triangles_into(std::span<const Vec3> corners, std::vector<std::array<double, 2>>& points,
                            std::vector<earcut::Triangle>& out) {
  out.clear();
  const std::size_t m = corners.size();
  if (m < 3) return true;
  if (m == 3) {
    out.push_back({0, 1, 2});
    return true;
  }
  if (m > kMaxPolygonCorners) return false;
  project_into(corners, points);
  if (points.front() == points.back()) points.pop_back();
  if (points.size() < 3) return true;
  return earcut::triangulate(points, step_budget(m), out);
}

}  // namespace

std::optional<std::vector<std::array<std::uint32_t, 3>>> surface_polygon_triangles(std::span<const Vec3> corners) {
  std::vector<std::array<double, 2>> points;
  std::vector<earcut::Triangle> out;
  if (!polygon_triangles_into(corners, points, out)) return std::nullopt;
  return out;
}

MeshBuild surface_mesh_build(const SurfaceMeshInput& in) {
  MeshBuild out;
  const fbx::FbxMesh& geo = *in.geometry;
  const auto& positions = geo.vertices;
  const std::size_t point_count = positions.size() / 3;

  // Weight table, laid out by control point (entries in cluster order, then list order). Only
  // points of the geometry can be looked up, so entries naming others are dropped here.
  std::vector<std::uint32_t> first(point_count + 1, 0);
  for (const auto& cl : in.clusters) {
    const std::size_t n = std::min(cl.indexes.size(), cl.weights.size());
    for (std::size_t k = 0; k < n; ++k) {
      const std::int64_t c = cl.indexes[k];
      if (c >= 0 && static_cast<std::uint64_t>(c) < point_count) ++first[static_cast<std::size_t>(c) + 1];
    }
  }
  for (std::size_t c = 0; c < point_count; ++c) first[c + 1] += first[c];
  std::vector<Slot> entries(first[point_count]);
  {
    std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
    for (std::size_t ci = 0; ci < in.clusters.size(); ++ci) {
      const auto& cl = in.clusters[ci];
      const std::size_t n = std::min(cl.indexes.size(), cl.weights.size());
      for (std::size_t k = 0; k < n; ++k) {
        const std::int64_t c = cl.indexes[k];
        if (c < 0 || static_cast<std::uint64_t>(c) >= point_count) continue;
        entries[fill[static_cast<std::size_t>(c)]++] = {static_cast<std::uint32_t>(ci), cl.weights[k]};
      }
    }
  }

  std::unordered_map<std::int64_t, std::vector<std::pair<std::uint16_t, Vec3>>> morphs;
  if (!in.targets.empty()) {
    std::vector<std::string> target_keys;
    for (const auto& t : in.targets) target_keys.push_back(ascii_name_key(t));
    for (const auto* shape : in.shapes) {
      const std::string_view name = shape->name;
      const auto cut = name.find_last_of(".:");
      const std::string key = ascii_name_key(cut == std::string_view::npos ? name : name.substr(cut + 1));
      std::optional<std::uint16_t> target;
      for (std::size_t t = 0; t < target_keys.size() && t <= std::numeric_limits<std::uint16_t>::max(); ++t) {
        if (target_keys[t] == key) {
          target = static_cast<std::uint16_t>(t);
          break;
        }
      }
      // A shape with fewer than three delta values per index is not read at all.
      if (!target || shape->vertices.size() / 3 < shape->indexes.size()) continue;
      for (std::size_t k = 0; k < shape->indexes.size(); ++k) {
        const Vec3 d{shape->vertices[3 * k], shape->vertices[3 * k + 1], shape->vertices[3 * k + 2]};
        if (std::abs(d[0]) <= 1e-9 && std::abs(d[1]) <= 1e-9 && std::abs(d[2]) <= 1e-9) continue;
        morphs[shape->indexes[k]].emplace_back(*target, d);
      }
    }
  }

  // Polygons: a negative entry ends one. Every index is checked before anything is built; c is
  // compared with the point count so that no product can overflow.
  std::vector<std::pair<std::size_t, std::size_t>> polygons;  // [begin, end) into `points`
  std::vector<std::int64_t> points;
  points.reserve(geo.polygon_vertex_index.size());
  std::size_t begin = 0;
  for (std::int64_t v : geo.polygon_vertex_index) {
    points.push_back(v < 0 ? ~v : v);
    if (v >= 0) continue;
    for (std::size_t k = begin; k < points.size(); ++k) {
      if (static_cast<std::uint64_t>(points[k]) >= point_count) {
        out.outcome = MeshOutcome::BadPolygonIndex;
        return out;
      }
    }
    polygons.emplace_back(begin, points.size());
    begin = points.size();
  }
  // Entries after the last polygon end belong to no polygon.
  points.resize(begin);

  const std::size_t material_count = in.materials.size();
  auto& mesh = out.mesh;
  mesh.node_id = std::to_string(in.model->id);
  mesh.name = in.model->name;
  std::size_t expected = 0;
  for (const auto& [b, e] : polygons) expected += e - b >= 3 ? 3 * (e - b - 2) : 0;
  mesh.vertices.reserve(expected);
  mesh.triangles.reserve(expected);

  std::vector<char> cluster_affine(in.clusters.size());
  for (std::size_t i = 0; i < in.clusters.size(); ++i) cluster_affine[i] = affine(in.clusters[i].skinning);
  std::vector<char> rest_affine(in.rest_inverses.size());
  for (std::size_t i = 0; i < in.rest_inverses.size(); ++i) rest_affine[i] = affine(in.rest_inverses[i]);

  // One vertex of a corner; anything but Built leaves the mesh out.
  const auto add_vertex = [&](const Corner& cr) {
    std::array<double, 4> w{};
    double s = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      w[k] = f32(cr.slots[k].weight);
      s += std::abs(w[k]);
    }
    if (s != 0) {
      for (auto& x : w) x = f32(x / s);
    } else {
      w = {1, 0, 0, 0};
    }
    SurfaceVertex v;
    v.influences.reserve(static_cast<std::size_t>(std::count_if(w.begin(), w.end(), [](double x) { return x != 0; })));
    double sum = 0;
    bool placed = true;
    for (std::size_t k = 0; k < 4; ++k) {
      if (w[k] == 0) continue;
      const std::uint32_t c = cr.slots[k].cluster;
      // NaN weights would pass the sum test below.
      if (c >= in.clusters.size() || !std::isfinite(w[k])) return MeshOutcome::UnusableWeights;
      const auto& cl = in.clusters[c];
      // The corner's position is finite (checked with its polygon).
      Vec3 q = cluster_affine[c] ? project_affine(cl.skinning, cr.position) : project(cl.skinning, cr.position);
      for (auto& x : q) x *= 100;
      Influence inf;
      inf.bone = cl.bone;
      inf.weight = w[k];
      if (cl.bone < 0) {
        inf.local_cm = q;
      } else {
        const auto bone = static_cast<std::size_t>(cl.bone);
        // q may be no number (a skinning matrix of huge values): then the general form, which
        // keeps the NaN the check below looks for.
        inf.local_cm = rest_affine[bone] && finite3(q) ? project_affine(in.rest_inverses[bone], q)
                                                       : project(in.rest_inverses[bone], q);
      }
      placed = placed && finite3(q) && finite3(inf.local_cm);
      for (std::size_t i = 0; i < 3; ++i) v.rest_cm[i] += q[i] * w[k];
      sum += w[k];
      v.influences.push_back(inf);
    }
    if (v.influences.empty() || !(std::abs(sum - 1) <= 0.001)) return MeshOutcome::UnusableWeights;
    if (auto it = morphs.empty() ? morphs.end() : morphs.find(cr.control_point); it != morphs.end()) {
      for (const auto& [target, d] : it->second) {
        Vec3 offset{0, 0, 0};
        for (std::size_t k = 0; k < 4; ++k) {
          if (w[k] == 0) continue;
          const auto& m = in.clusters[cr.slots[k].cluster].skinning;
          const Vec3 moved = project(m, d);
          const Vec3 origin = project(m, {0, 0, 0});
          for (std::size_t i = 0; i < 3; ++i) offset[i] += w[k] * 100 * (moved[i] - origin[i]);
        }
        placed = placed && finite3(offset);
        v.morphs.push_back({target, offset});
      }
    }
    if (!placed || !finite3(v.rest_cm)) return MeshOutcome::NonFinite;
    v.source_vertex = static_cast<std::uint32_t>(mesh.vertices.size());
    v.material = cr.material;
    mesh.triangles.push_back(v.source_vertex);
    mesh.vertices.push_back(std::move(v));
    return MeshOutcome::Built;
  };
  const auto fail = [&](MeshOutcome why) {
    if (out.outcome == MeshOutcome::Built) out.outcome = why;
  };

  // Corners in polygon and triangle order, each made a vertex at once. After the first failure
  // the corners are still visited: a vertex with more than four weights anywhere in the mesh
  // raises the builder's warning.
  std::vector<Vec3> poly;
  std::vector<std::array<double, 2>> projected;
  std::vector<earcut::Triangle> tris;
  for (std::size_t pi = 0; pi < polygons.size(); ++pi) {
    const auto [b, e] = polygons[pi];
    poly.clear();
    bool finite_points = true;
    for (std::size_t k = b; k < e; ++k) {
      const auto c = static_cast<std::size_t>(points[k]);
      poly.push_back({positions[3 * c], positions[3 * c + 1], positions[3 * c + 2]});
      // A point that is no number (or overflows a float) cannot be placed or cut.
      finite_points = finite_points && finite3({f32(poly.back()[0]), f32(poly.back()[1]), f32(poly.back()[2])});
    }
    if (!finite_points) {
      fail(MeshOutcome::NonFinite);
      continue;
    }
    if (!polygon_triangles_into(poly, projected, tris)) {
      fail(MeshOutcome::PolygonTooLarge);
      continue;
    }
    std::optional<std::uint32_t> material;
    std::optional<std::int64_t> slot;
    const auto& layer = geo.material_indices;
    if (layer.size() == 1) {
      slot = layer[0];
    } else if (pi < layer.size()) {
      slot = layer[pi];
    }
    if (slot && *slot >= 0 && static_cast<std::uint64_t>(*slot) < material_count) {
      material = in.materials[static_cast<std::size_t>(*slot)];
    }
    for (const auto& tri : tris) {
      for (std::uint32_t corner : tri) {
        Corner cr;
        cr.control_point = points[b + corner];
        const Vec3& p = poly[corner];
        cr.position = {f32(p[0]), f32(p[1]), f32(p[2])};
        cr.material = material;
        const auto c = static_cast<std::size_t>(cr.control_point);
        const std::span<const Slot> list(entries.data() + first[c], first[c + 1] - first[c]);
        if (list.size() > 4) {
          out.more_than_four = true;
          // The four largest, ties to the earlier entry; weights not above 0 never enter.
          for (const auto& s : list) {
            for (std::size_t k = 0; k < 4; ++k) {
              if (s.weight > cr.slots[k].weight) {
                for (std::size_t j = 3; j > k; --j) cr.slots[j] = cr.slots[j - 1];
                cr.slots[k] = s;
                break;
              }
            }
          }
        } else {
          for (std::size_t k = 0; k < list.size(); ++k) cr.slots[k] = list[k];
        }
        if (out.outcome == MeshOutcome::Built) fail(add_vertex(cr));
      }
    }
  }
  if (out.outcome == MeshOutcome::Built && mesh.vertices.empty()) out.outcome = MeshOutcome::UnusableWeights;
  if (out.outcome != MeshOutcome::Built) mesh = SurfaceMesh{};
  return out;
}

}  // namespace plimo::rig

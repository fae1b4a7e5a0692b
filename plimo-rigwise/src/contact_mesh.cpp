/*
 * Derives from a skinned surface what hand contact needs: sample vertices of each hand, a solver
 * mesh of the whole surface and one of the body without arms. contact_mesh_build sorts vertices by
 * the role of their strongest bone, cuts away triangles that touch an arm, thins the hand vertices
 * with hand_farthest_points and then converts both surfaces. Hand indexes count through all meshes
 * of the source surface in order, so they must not be used on the body, whose vertices are
 * renumbered.
 */
#include "plimo/rigwise/contact_mesh.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "plimo/rigwise/surface_file.hpp"

namespace plimo::rigwise {
namespace {

// The bone of the largest weight; the first among equals.
std::int32_t dominant_bone(const rig::SurfaceVertex& v) {
  // Needs at least one influence, as front() on an empty list is undefined.
  std::int32_t bone = v.influences.front().bone;
  double best = v.influences.front().weight;
  for (const auto& inf : v.influences) {
    if (inf.weight > best) {
      best = inf.weight;
      bone = inf.bone;
    }
  }
  return bone;
}

// The dot is part of the match, so "Hand.L" counts while a longer name such as "HandThumb.L" does
// not.
bool is_arm_role(std::string_view role) {
  return role.starts_with("Shoulder.") || role.starts_with("UpperArm.") || role.starts_with("LowerArm.") ||
         role.starts_with("Hand.");
}

double squared_distance(const rig::Vec3& a, const rig::Vec3& b) {
  const double x = a[0] - b[0];
  const double y = a[1] - b[1];
  const double z = a[2] - b[2];
  return x * x + y * y + z * z;
}

}  // namespace

// Returns distinct indexes spread over the points: first the point nearest the mean, then
// repeatedly the one farthest from all chosen. For x = 0, 1, 2, 3, 10 and limit 3 the mean is 3.2,
// so the picks are 3, 4, 0. A limit above the point count returns them all.
std::vector<std::size_t> hand_farthest_points(std::span<const rig::Vec3> points, std::size_t limit) {
  std::vector<std::size_t> chosen;
  if (points.empty() || limit == 0) return chosen;
  rig::Vec3 mean{0, 0, 0};
  for (const auto& p : points) {
    for (std::size_t k = 0; k < 3; ++k) mean[k] += p[k];
  }
  for (auto& c : mean) c /= static_cast<double>(points.size());
  std::size_t first = 0;
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double d = squared_distance(points[i], mean);
    if (d < best) {
      best = d;
      first = i;
    }
  }
  const std::size_t want = std::min(points.size(), limit);
  chosen.reserve(want);
  chosen.push_back(first);
  std::vector<double> dist(points.size(), std::numeric_limits<double>::infinity());
  while (chosen.size() < want) {
    const auto& last = points[chosen.back()];
    for (std::size_t i = 0; i < points.size(); ++i) {
      const double d = squared_distance(points[i], last);
      // Only the newest pick is compared, because dist already holds the nearest distance to the
      // earlier ones.
      if (!std::isnan(d)) dist[i] = std::min(dist[i], d);
    }
    // -1 lies below any squared distance, so a duplicate point at distance 0 is still taken before
    // a chosen index could repeat.
    for (std::size_t c : chosen) dist[c] = -1;
    std::size_t next = 0;
    for (std::size_t i = 1; i < points.size(); ++i) {
      if (dist[i] > dist[next]) next = i;
    }
    chosen.push_back(next);
  }
  return chosen;
}

base::Result<ContactMesh, std::string> contact_mesh_build(const rig::SkinnedSurface& surface) {
  // A surface from the cache may say anything; the steps below index by what it says.
  if (auto broken = skinned_surface_check(surface)) return base::unexpected(std::move(*broken));

  // Everything but the meshes is copied whole, so bone indexes in the kept vertices still fit the
  // role and bone lists.
  rig::SkinnedSurface body;
  body.version = surface.version;
  body.coordinate_system = surface.coordinate_system;
  body.asset_sha256 = surface.asset_sha256;
  body.roles = surface.roles;
  body.bone_ids = surface.bone_ids;
  body.root = surface.root;
  body.rest_bones = surface.rest_bones;
  body.excluded_meshes = surface.excluded_meshes;
  body.warnings = surface.warnings;

  std::vector<std::uint32_t> left;
  std::vector<std::uint32_t> right;
  std::vector<rig::Vec3> left_rest;
  std::vector<rig::Vec3> right_rest;
  const auto role_of = [&](std::int32_t bone) -> std::string_view {
    // A bone without a role entry gives an empty role, which is neither hand nor arm, so its
    // vertices may stay in the body.
    if (bone < 0 || static_cast<std::size_t>(bone) >= surface.roles.size()) return {};
    return surface.roles[static_cast<std::size_t>(bone)];
  };
  std::uint64_t base = 0;
  std::vector<std::uint8_t> arm;
  for (const auto& mesh : surface.meshes) {
    arm.assign(mesh.vertices.size(), 0);
    for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
      const auto role = role_of(dominant_bone(mesh.vertices[i]));
      const auto global = static_cast<std::uint32_t>(base + i);
      if (role == "Hand.L") {
        left.push_back(global);
        left_rest.push_back(mesh.vertices[i].rest_cm);
      } else if (role == "Hand.R") {
        right.push_back(global);
        right_rest.push_back(mesh.vertices[i].rest_cm);
      }
      // Hand vertices count as arm too, so they are sampled above yet leave the body mesh.
      arm[i] = is_arm_role(role) ? 1 : 0;
    }
    std::vector<std::uint32_t> kept;
    for (std::size_t t = 0; t + 3 <= mesh.triangles.size(); t += 3) {
      const std::uint32_t a = mesh.triangles[t];
      const std::uint32_t b = mesh.triangles[t + 1];
      const std::uint32_t c = mesh.triangles[t + 2];
      // One arm corner is enough to drop a triangle, so those across the shoulder seam go as well.
      if (arm[a] || arm[b] || arm[c]) continue;
      kept.insert(kept.end(), {a, b, c});
    }
    if (!kept.empty()) {
      // Kept triangles {7,2,9} and {9,2,4} give used = {2,4,7,9}, renumbered 0 to 3, and come out
      // as {2,0,3} and {3,0,1}. Unused vertices keep 0 in renumber, which is never read.
      std::vector<std::uint32_t> used = kept;
      std::sort(used.begin(), used.end());
      used.erase(std::unique(used.begin(), used.end()), used.end());
      std::vector<std::uint32_t> renumber(mesh.vertices.size(), 0);
      rig::SurfaceMesh out;
      out.node_id = mesh.node_id;
      out.name = mesh.name;
      out.post_bone = mesh.post_bone;
      out.post_matrix = mesh.post_matrix;
      out.vertices.reserve(used.size());
      for (std::uint32_t v : used) {
        renumber[v] = static_cast<std::uint32_t>(out.vertices.size());
        out.vertices.push_back(mesh.vertices[v]);
      }
      out.triangles.reserve(kept.size());
      for (std::uint32_t v : kept) out.triangles.push_back(renumber[v]);
      body.meshes.push_back(std::move(out));
    }
    // Advances by the full source count even when the mesh was cut or left out: after a mesh of
    // 100 vertices, vertex 5 of the next is 105.
    base += mesh.vertices.size();
  }
  if (left.empty() || right.empty() || body.meshes.empty()) return base::unexpected(std::string(kTextContactNoHands));

  ContactMesh out;
  // left and left_rest were filled together, so a position in one leads to the surface index in
  // the other.
  for (std::size_t i : hand_farthest_points(left_rest, kMaxHandVertices)) out.hand_left.push_back(left[i]);
  for (std::size_t i : hand_farthest_points(right_rest, kMaxHandVertices)) out.hand_right.push_back(right[i]);
  PLIMO_TRY_ASSIGN(whole, surface_to_solver_mesh(surface));
  // On failure `whole` is freed by its owner on the way out.
  PLIMO_TRY_ASSIGN(body_mesh, surface_to_solver_mesh(body));
  // Read before whole is moved away on the next line.
  out.vertex_count = whole.vertex_count;
  out.whole = std::move(whole);
  out.body = std::move(body_mesh);
  return out;
}

}  // namespace plimo::rigwise

// Body regions (how hard a part may be simplified) and patches (edge-connected triangles of one
// region whose vertices use at most 8 bones, four attributes each).
#include <algorithm>
#include <array>

#include "plimo/rig/proxy.hpp"
#include "tables.hpp"

namespace plimo::rig {
namespace {

// At four floats per bone, this caps a vertex in simplify_patch at 32 attributes.
constexpr std::size_t kMaxPatchBones = 8;

// substr shortens the count to what is there, so a string shorter than the prefix compares unequal
// and does not throw.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "Spine" and "Spine2" count, "SpineTwist" does not. The bare name passes because all_of is true
// for an empty range.
bool is_torso(std::string_view r) {
  if (r == "Chest") return true;
  if (!starts_with(r, "Spine")) return false;
  return std::all_of(r.begin() + 5, r.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Sums the influence weights by body part and returns the first region whose threshold is met.
BodyRegion proxy_vertex_region(const SurfaceVertex& vertex, std::span<const std::string> roles) {
  double hand = 0, foot = 0, torso = 0, shoulder = 0, arm = 0, head = 0;
  for (const auto& f : vertex.influences) {
    // Influences without a usable role are left out and the rest is not scaled up, so such a
    // vertex reaches the thresholds less easily.
    if (f.bone < 0 || std::size_t(f.bone) >= roles.size()) continue;
    const std::string_view r = roles[std::size_t(f.bone)];
    if (starts_with(r, "Hand.")) hand += f.weight;
    if (starts_with(r, "Foot.") || starts_with(r, "Toe.") || starts_with(r, "ToeEnd.")) foot += f.weight;
    if (is_torso(r)) torso += f.weight;
    if (starts_with(r, "Shoulder.") || starts_with(r, "UpperArm.")) shoulder += f.weight;
    // Shoulder and upper arm weights count in two sums, shoulder and arm, so the sums can add up
    // to more than the total weight.
    if (starts_with(r, "UpperArm.") || starts_with(r, "LowerArm.") || starts_with(r, "Shoulder.")) arm += f.weight;
    if (r == "Head" || r == "Neck") head += f.weight;
  }
  // The order decides when several tests hold. Hand 0.3 with lower arm 0.7 is Hand, and chest 0.6
  // with upper arm 0.4 is TorsoShoulder although torso alone would pass too.
  if (hand >= 0.25) return BodyRegion::Hand;
  if (foot >= 0.25) return BodyRegion::Foot;
  if (torso >= 0.05 && shoulder >= 0.05) return BodyRegion::TorsoShoulder;
  if (torso >= 0.35) return BodyRegion::Torso;
  if (arm >= 0.35) return BodyRegion::Arm;
  if (head >= 0.5) return BodyRegion::Head;
  return BodyRegion::Other;
}

// Like the version it calls, this changes its arguments: held triangles may be added to the mesh,
// and locks may be set.
ProxyPatches proxy_build_patches(WeldedMesh& mesh, std::span<const std::string> roles, const ProxyParams& params,
                                 std::span<std::uint8_t> locks) {
  return proxy::build_patches(mesh, roles, params, locks, proxy::hash_seed());
}

namespace proxy {

// Gives each triangle a region, holds back those with too many bones, links neighbours over shared
// edges and grows patches across the links. Every triangle that is not held ends up in exactly one
// patch.
ProxyPatches build_patches(WeldedMesh& mesh, std::span<const std::string> roles, const ProxyParams& params,
                           std::span<std::uint8_t> locks, std::uint64_t seed) {
  ProxyPatches out;
  const std::size_t nt = mesh.indices.size() / 3;
  std::vector<BodyRegion> vregion(mesh.vertices.size());
  for (std::size_t v = 0; v < mesh.vertices.size(); ++v) vregion[v] = proxy_vertex_region(mesh.vertices[v], roles);

  // The most demanding corner decides (equal limits: the lower region).
  out.triangle_regions.resize(nt);
  auto tol = [&](BodyRegion r) { return params.region_tolerance[std::size_t(r)]; };
  for (std::size_t t = 0; t < nt; ++t) {
    BodyRegion best = vregion[mesh.indices[3 * t]];
    for (int k = 1; k < 3; ++k) {
      const BodyRegion r = vregion[mesh.indices[3 * t + k]];
      if (tol(r) < tol(best) || (tol(r) == tol(best) && r < best)) best = r;
    }
    out.triangle_regions[t] = best;
  }

  // Bones with a positive weight of each triangle, first seen first.
  std::vector<std::uint8_t> held(nt, 0);
  // Triangles already held on entry are marked first, so the bone test below does not list them
  // twice.
  for (auto t : mesh.held_triangles) held[t] = 1;
  std::vector<std::uint32_t> bone_start(nt + 1, 0);
  std::vector<std::int32_t> bones;
  for (std::uint32_t t = 0; t < nt; ++t) {
    // The duplicate search starts here, so it covers this triangle's bones and not those of
    // earlier ones.
    const auto first = bones.size();
    for (int k = 0; k < 3; ++k)
      for (const auto& f : mesh.vertices[mesh.indices[3 * t + k]].influences)
        if (f.weight > 0 && std::find(bones.begin() + std::ptrdiff_t(first), bones.end(), f.bone) == bones.end())
          bones.push_back(f.bone);
    // Triangle t owns the bones from bone_start[t] up to bone_start[t + 1]. Two triangles with 2
    // and 3 bones give 0, 2, 5.
    bone_start[t + 1] = std::uint32_t(bones.size());
    // Three corners can bring nine or more bones, which no patch could take, so such a triangle is
    // held.
    if (bones.size() - first > kMaxPatchBones && !held[t]) {
      held[t] = 1;
      mesh.held_triangles.push_back(t);
    }
  }

  // Neighbours across edges of exactly two triangles (at most one per edge, so three each).
  std::vector<std::array<std::uint32_t, 3>> nbr(nt);
  std::vector<std::uint8_t> nbr_count(nt, 0);
  {
    std::vector<std::uint64_t> keys;
    std::vector<std::array<std::uint32_t, 2>> first_two;
    std::vector<std::uint32_t> count;
    IdTable table(nt * 3);
    for (std::uint32_t t = 0; t < nt; ++t)
      for (int e = 0; e < 3; ++e) {
        const auto a = mesh.indices[3 * t + e], b = mesh.indices[3 * t + (e + 1) % 3];
        // The smaller index goes in the high half, so 5 to 2 and 2 to 5 give the same key.
        const std::uint64_t k = (std::uint64_t{std::min(a, b)} << 32) | std::max(a, b);
        const auto next = std::uint32_t(keys.size());
        // The stored keys are compared too, so edges whose hashes collide stay apart.
        const auto id = table.find_or_add(hash_u64(k, seed), next, [&](std::uint32_t i) { return keys[i] == k; });
        // A new edge takes the next id, so the three lists must grow together to keep ids equal to
        // positions.
        if (id == next) {
          keys.push_back(k);
          first_two.push_back({t, 0});
          count.push_back(1);
        } else {
          // A third triangle on an edge just raises the count, which rules the edge out below.
          if (count[id] == 1) first_two[id][1] = t;
          count[id]++;
        }
      }
    // Edges are visited as first seen, not in hash order, which keeps the seed out of the
    // neighbour order and so out of the patches.
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (count[k] != 2) continue;
      const auto t0 = first_two[k][0], t1 = first_two[k][1];
      // A triangle has three edges, so it can have no more than three such neighbours.
      if (nbr_count[t0] < 3) nbr[t0][nbr_count[t0]++] = t1;
      if (nbr_count[t1] < 3) nbr[t1][nbr_count[t1]++] = t0;
    }
  }

  // Growth.
  std::vector<std::uint8_t> visited(nt, 0);
  std::vector<std::int32_t> patch_bones;
  for (std::uint32_t s = 0; s < nt; ++s) {
    if (visited[s] || held[s]) continue;
    ProxyPatch p;
    p.region = out.triangle_regions[s];
    patch_bones.assign(bones.begin() + bone_start[s], bones.begin() + bone_start[s + 1]);
    p.triangles.push_back(s);
    visited[s] = 1;
    // The triangle list doubles as the queue and grows during the loop, hence the index instead of
    // iterators.
    for (std::size_t q = 0; q < p.triangles.size(); ++q) {
      const auto cur = p.triangles[q];
      for (std::uint8_t i = 0; i < nbr_count[cur]; ++i) {
        const auto n = nbr[cur][i];
        if (visited[n] || held[n] || out.triangle_regions[n] != p.region) continue;
        std::size_t fresh = 0;
        for (auto j = bone_start[n]; j < bone_start[n + 1]; ++j)
          fresh += std::find(patch_bones.begin(), patch_bones.end(), bones[j]) == patch_bones.end();
        // With 6 bones in the patch, a neighbour bringing 2 new ones fits and one bringing 3 does
        // not. It stays unvisited for a later patch.
        if (patch_bones.size() + fresh > kMaxPatchBones) continue;
        for (auto j = bone_start[n]; j < bone_start[n + 1]; ++j)
          if (std::find(patch_bones.begin(), patch_bones.end(), bones[j]) == patch_bones.end())
            patch_bones.push_back(bones[j]);
        // Marked when queued, so a triangle reached from two sides is added once.
        visited[n] = 1;
        p.triangles.push_back(n);
      }
    }
    // simplify_patch finds bones by binary search, so the order of discovery must not remain.
    std::sort(patch_bones.begin(), patch_bones.end());
    p.bones = patch_bones;
    out.patches.push_back(std::move(p));
  }

  // Held triangles are output unchanged, so patches around them must not move their corners. This
  // has to wait until the bone test has completed the list.
  for (auto t : mesh.held_triangles)
    for (int k = 0; k < 3; ++k) locks[mesh.indices[3 * t + k]] = 1;
  return out;
}

}  // namespace proxy
}  // namespace plimo::rig

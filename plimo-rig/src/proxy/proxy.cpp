/*
 * Builds a lighter copy of a skinned surface, one mesh at a time. Each mesh is welded, split into
 * patches of one body region, simplified patch by patch and put together again with fresh vertex
 * numbers. Lock bytes run through these steps: kept vertices set them first, patch building adds
 * the corners of held triangles, and simplification then reads them. One scratch object serves the
 * patches of all meshes, which relies on its lookup table being reset after use.
 */
#include "plimo/rig/proxy.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <random>

#include "simplify.hpp"
#include "tables.hpp"

namespace plimo::rig {
namespace proxy {

std::uint64_t hash_seed() {
  try {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  } catch (const std::exception&) {
    // No entropy source: any seed gives the same result.
    return std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

namespace {

// floor(triangles x ratio) triangles, at least one; a ratio that is no number aims at one.
std::size_t target_index_count(std::size_t corners, double ratio) {
  // With 30 corners and a ratio of 0.25, 10 triangles become floor(2.5) = 2, so the target is 6
  // indices.
  const double triangles = std::floor(double(corners / 3) * ratio);
  // Written as a negation so that NaN also lands here, along with zero and negative ratios.
  if (!(triangles > 0)) return 3;
  // Ratios of one or more stop here, so a huge or infinite value does not reach the integer
  // conversion below, where it would be undefined.
  if (triangles >= double(corners / 3)) return std::max<std::size_t>(corners / 3 * 3, 3);
  return std::max<std::size_t>(std::size_t(triangles) * 3, 3);
}

}  // namespace

// Copies the patch into a compact local numbering, has simplify_mesh reduce it, and maps the
// result back to welded vertex numbers. The caller's mesh and locks stay as they are.
std::vector<std::uint32_t> simplify_patch(const WeldedMesh& mesh, std::span<const float> positions,
                                          std::span<const std::uint8_t> locks, const ProxyPatch& patch,
                                          const ProxyParams& params, PatchScratch& s) {
  std::vector<std::uint32_t> corners;
  corners.reserve(patch.triangles.size() * 3);
  for (auto t : patch.triangles)
    for (int k = 0; k < 3; ++k) corners.push_back(mesh.indices[3 * std::size_t(t) + k]);
  if (params.triangle_ratio == 1.0) return corners;

  // Only the patch's own vertices get attributes: a mesh of many small patches stays linear.
  if (s.local_of.size() < mesh.vertices.size()) s.local_of.assign(mesh.vertices.size(), ~0u);
  s.welded_of.clear();
  s.corners.clear();
  for (auto w : corners) {
    // ~0u means not yet seen in this patch. Welded corners 7, 9, 7 become local 0, 1, 0, and
    // welded_of keeps 7, 9 for the way back.
    if (s.local_of[w] == ~0u) {
      s.local_of[w] = std::uint32_t(s.welded_of.size());
      s.welded_of.push_back(w);
    }
    s.corners.push_back(s.local_of[w]);
  }
  const std::size_t n = s.welded_of.size();
  const std::size_t b = patch.bones.size();
  s.positions.resize(n * 3);
  s.locks.resize(n);
  // Each vertex has a block of four floats per patch bone. The fill with zeros matters because the
  // scratch still holds the previous patch's values, and zero stands for no influence.
  s.attributes.assign(n * 4 * b, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const auto w = s.welded_of[i];
    for (int k = 0; k < 3; ++k) s.positions[3 * i + k] = positions[3 * std::size_t(w) + k];
    s.locks[i] = locks[w];
    // With 3 bones, the block of vertex 2 starts at float 24, and its bone at list position 1
    // starts at 28.
    float* block = s.attributes.data() + 4 * b * i;
    for (const auto& f : mesh.vertices[w].influences) {
      if (!(f.weight > 0)) continue;
      // The binary search needs patch.bones in ascending order, which build_patches provides.
      const auto it = std::lower_bound(patch.bones.begin(), patch.bones.end(), f.bone);
      if (it == patch.bones.end() || *it != f.bone) continue;
      float* slot = block + 4 * (it - patch.bones.begin());
      // Slot 0 sums the weight, slots 1 to 3 the weighted local position: weight 0.5 at (2, 0, 4)
      // adds 0.5, 1, 0, 2. Repeated influences of one bone add up.
      slot[0] = float(double(slot[0]) + f.weight);
      slot[1] = float(double(slot[1]) + f.weight * f.local_cm[0]);
      slot[2] = float(double(slot[2]) + f.weight * f.local_cm[1]);
      slot[3] = float(double(slot[3]) + f.weight * f.local_cm[2]);
    }
  }
  s.weights.clear();
  // The parameter scales the weight slot alone; the position slots count as they are. If it is not
  // above zero, simplify_mesh leaves the weight slots out of the cost.
  for (std::size_t j = 0; j < b; ++j)
    s.weights.insert(s.weights.end(), {float(params.attribute_weight), 1.f, 1.f, 1.f});

  SimplifyInput in;
  in.indices = s.corners;
  in.positions = s.positions;
  in.attributes = s.attributes;
  in.weights = s.weights;
  in.locks = s.locks;
  in.target_index_count = target_index_count(corners.size(), params.triangle_ratio);
  // The tolerance is in the units of the positions; simplify_mesh divides it by the patch's extent
  // itself.
  in.target_error = float(params.region_tolerance[std::size_t(patch.region)]);
  auto result = simplify_mesh(in);
  for (auto& c : result) c = s.welded_of[c];
  // Puts back just the entries this patch touched, so the next patch finds a clean table without a
  // pass over the whole mesh.
  for (auto w : s.welded_of) s.local_of[w] = ~0u;
  return result;
}

}  // namespace proxy

// Starts with an empty scratch on each call, so a mesh-sized table is filled again every time.
// rig_build_proxy shares one scratch between patches instead.
std::vector<std::uint32_t> proxy_simplify_patch(const WeldedMesh& mesh, std::span<const float> positions,
                                                std::span<const std::uint8_t> locks, const ProxyPatch& patch,
                                                const ProxyParams& params) {
  proxy::PatchScratch scratch;
  return proxy::simplify_patch(mesh, positions, locks, patch, params, scratch);
}

namespace {

// The surface must only name vertices and bones it has.
std::optional<std::string> precondition_error(const SkinnedSurface& surface) {
  // Stops at the first bad index and names its mesh. A negative bone passes; proxy_vertex_region
  // skips such influences.
  for (const auto& mesh : surface.meshes) {
    for (auto c : mesh.triangles)
      if (c >= mesh.vertices.size()) return mesh.name + std::string(kTextProxyBadCorner);
    for (const auto& v : mesh.vertices)
      for (const auto& f : v.influences)
        if (f.bone >= 0 && std::size_t(f.bone) >= surface.roles.size())
          return mesh.name + std::string(kTextProxyBadBone);
  }
  return std::nullopt;
}

}  // namespace

base::Result<ProxyBody, std::string> rig_build_proxy(const SkinnedSurface& surface, const ProxyParams& params,
                                                     const KeptVertices& kept) {
  // Runs before any welding, so on failure the caller gets the message and no partial body.
  if (auto error = precondition_error(surface)) return base::unexpected(std::move(*error));
  const std::uint64_t seed = proxy::hash_seed();

  ProxyBody body;
  SkinnedSurface& out = body.surface;
  out.version = surface.version;
  out.coordinate_system = surface.coordinate_system;
  out.asset_sha256 = surface.asset_sha256;
  out.roles = surface.roles;
  out.bone_ids = surface.bone_ids;
  out.root = surface.root;
  out.rest_bones = surface.rest_bones;
  out.excluded_meshes = surface.excluded_meshes;
  out.meshes.reserve(surface.meshes.size());

  proxy::PatchScratch scratch;
  for (const auto& mesh : surface.meshes) {
    WeldedMesh welded = proxy::weld_mesh(mesh, seed);
    const std::size_t nw = welded.vertices.size();
    std::vector<float> positions(nw * 3);
    for (std::size_t v = 0; v < nw; ++v)
      for (int k = 0; k < 3; ++k) positions[3 * v + k] = float(welded.vertices[v].rest_cm[std::size_t(k)]);
    std::vector<std::uint8_t> locks(nw, 0);
    // The lists are looked up by node id. A mesh with no entry, or an empty one, starts with no
    // locks.
    if (const auto entry = kept.find(mesh.node_id); entry != kept.end() && !entry->second.empty()) {
      std::vector<std::uint32_t> sorted = entry->second;
      std::sort(sorted.begin(), sorted.end());
      // One kept source vertex is enough to lock the welded vertex it went into: sources 4 and 11
      // with 11 kept give a lock.
      for (std::size_t v = 0; v < nw; ++v)
        for (auto sv : welded.source_vertices[v])
          if (std::binary_search(sorted.begin(), sorted.end(), sv)) {
            locks[v] = 1;
            break;
          }
    }
    // Must come before the simplification and the loop over held triangles below, since it can add
    // both locks and held triangles.
    ProxyPatches patches = proxy::build_patches(welded, surface.roles, params, locks, seed);

    std::vector<std::uint32_t> corners;
    ProxyMeshRegions report;
    for (const auto& patch : patches.patches) {
      // An edge with one triangle in each of two patches is open in both, so simplify_mesh leaves
      // its ends in place and the patches still meet.
      const auto got = proxy::simplify_patch(welded, positions, locks, patch, params, scratch);
      corners.insert(corners.end(), got.begin(), got.end());
      report.proxy_triangle_regions.insert(report.proxy_triangle_regions.end(), got.size() / 3, patch.region);
    }
    // Held triangles go in unsimplified after the patches. Corners and regions grow together, so
    // region i belongs to output triangle i.
    for (auto t : welded.held_triangles) {
      for (int k = 0; k < 3; ++k) corners.push_back(welded.indices[3 * std::size_t(t) + k]);
      report.proxy_triangle_regions.push_back(BodyRegion::Other);
    }

    SurfaceMesh pm;
    pm.node_id = mesh.node_id;
    pm.name = mesh.name;
    pm.post_bone = mesh.post_bone;
    pm.post_matrix = mesh.post_matrix;
    // Output numbers follow first use by a corner, so vertices that no remaining triangle uses
    // drop out.
    std::vector<std::uint32_t> final_of(nw, ~0u);
    pm.triangles.reserve(corners.size());
    pm.vertices.reserve(std::min(nw, corners.size()));
    for (auto w : corners) {
      if (final_of[w] == ~0u) {
        final_of[w] = std::uint32_t(pm.vertices.size());
        // The moved vertices must not be read afterwards; the count needed below was saved in nw.
        pm.vertices.push_back(std::move(welded.vertices[w]));  // each welded vertex is taken once
      }
      pm.triangles.push_back(final_of[w]);
    }

    if (welded.nonmanifold_edge_count > 0)
      body.warnings.push_back(mesh.name + std::string(kTextProxyNonManifoldLead) +
                              std::to_string(welded.nonmanifold_edge_count) + std::string(kTextProxyNonManifoldTail));
    // Both sizes count indices, so the 3 is one triangle of slack: 300 indices at ratio 0.5 warn
    // above 153.
    if (double(pm.triangles.size()) > double(mesh.triangles.size()) * params.triangle_ratio + 3)
      body.warnings.push_back(mesh.name + std::string(kTextProxySize));

    report.welded_triangle_regions = std::move(patches.triangle_regions);
    report.welded_vertex_count = nw;
    report.nonmanifold_edge_count = welded.nonmanifold_edge_count;
    out.meshes.push_back(std::move(pm));
    body.regions.push_back(std::move(report));
  }
  // The surface carries the source's warnings followed by the new ones, while body.warnings holds
  // the new ones alone.
  out.warnings = surface.warnings;
  out.warnings.insert(out.warnings.end(), body.warnings.begin(), body.warnings.end());
  return body;
}

}  // namespace plimo::rig

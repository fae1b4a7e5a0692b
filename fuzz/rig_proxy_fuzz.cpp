// Proxy bodies of small random surfaces: whatever the corners, positions, bones and weights, the
// build gives an error text or a proxy that keeps its promises (one mesh and one region record
// per input mesh, whole triangles of vertices it has, no more triangles than given, a region
// per triangle, the same proxy twice), never undefined behaviour.
//
// Input: a byte of options (bits 0-1 the ratio: 0.12, 1, 0.5 or 0; bit 2 a kept vertex; bit 3
// out-of-range corners allowed; bit 4 out-of-range bones allowed), then per vertex 5 bytes
// (x, y, z on a coarse grid so that copies and slivers happen; bone; weight in 255ths) until a
// 0xff byte, then corner bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "plimo/rig/proxy.hpp"

using namespace plimo::rig;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::vector<std::string> kRoles = {"Hips",       "Spine",      "Chest",      "Neck",   "Head",  "Hand.L",
                                         "LowerArm.L", "UpperArm.R", "Shoulder.R", "Foot.L", "Toe.R", "Spine2"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  std::size_t at = 1;
  SurfaceMesh mesh;
  mesh.node_id = "1";
  mesh.name = "m";
  while (at + 5 <= size && data[at] != 0xff && mesh.vertices.size() < 96) {
    SurfaceVertex v;
    v.source_vertex = std::uint32_t(mesh.vertices.size() / 2);
    v.rest_cm = {double(data[at] % 8), double(data[at + 1] % 8), double(data[at + 2] % 4)};
    const int bone_range = (flags & 16) ? 16 : int(kRoles.size());
    const std::int32_t bone = std::int32_t(data[at + 3] % (bone_range + 1)) - 1;
    v.influences.push_back({bone, data[at + 4] / 255.0, {double(data[at + 3] % 5), 1, 2}});
    if (data[at + 4] & 1) v.influences.push_back({std::int32_t(data[at + 4] % kRoles.size()), 0.25, {1, 0, 0}});
    mesh.vertices.push_back(std::move(v));
    at += 5;
  }
  ++at;
  const std::size_t nv = mesh.vertices.size();
  if (nv == 0) return 0;
  for (; at < size && mesh.triangles.size() < 3 * 160; ++at)
    mesh.triangles.push_back((flags & 8) ? data[at] : std::uint32_t(data[at] % nv));

  SkinnedSurface surface;
  surface.roles = kRoles;
  surface.meshes = {mesh, mesh};
  surface.meshes[1].node_id = "2";
  ProxyParams params;
  constexpr double kRatios[4] = {0.12, 1.0, 0.5, 0.0};
  params.triangle_ratio = kRatios[flags & 3];
  KeptVertices kept;
  if (flags & 4) kept["1"] = {0, 3};

  const auto body = rig_build_proxy(surface, params, kept);
  if (!body) return 0;
  check(body->surface.meshes.size() == 2 && body->regions.size() == 2);
  for (std::size_t m = 0; m < 2; ++m) {
    const auto& pm = body->surface.meshes[m];
    const auto& r = body->regions[m];
    check(pm.triangles.size() % 3 == 0);
    check(pm.triangles.size() <= mesh.triangles.size() / 3 * 3);
    check(r.proxy_triangle_regions.size() == pm.triangles.size() / 3);
    check(r.welded_triangle_regions.size() == mesh.triangles.size() / 3);
    for (auto c : pm.triangles) check(c < pm.vertices.size());
    for (auto region : r.proxy_triangle_regions) check(std::size_t(region) < kBodyRegionCount);
  }
  // The same build again gives the same proxy.
  const auto again = rig_build_proxy(surface, params, kept);
  check(again && again->surface == body->surface && again->regions == body->regions);
  return 0;
}

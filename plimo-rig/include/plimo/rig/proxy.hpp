#pragma once
// The proxy body: a reduced copy of a character's skinned surfaces for contact work, whose
// vertices keep their whole skinning. Every mesh is welded along cleanly shared edges, its
// triangles are sorted into body regions and grown into patches of at most 8 bones, and every
// patch is simplified on its own with the skin of its vertices as attributes, within the error
// limit of its region. Triangles the simplifier must not touch (degenerate, on non-manifold
// edges, more than 8 bones) are carried over unchanged.
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/rig/surface.hpp"

namespace plimo::rig {

// How hard a part of the body may be simplified; the tolerances are indexed by it.
enum class BodyRegion : std::uint8_t { Other = 0, Torso = 1, TorsoShoulder = 2, Arm = 3, Hand = 4, Foot = 5, Head = 6 };
inline constexpr std::size_t kBodyRegionCount = 7;

// The character set-up passes the defaults.
struct ProxyParams {
  double triangle_ratio = 0.12;    // share of each patch's triangles to aim for; exactly 1 keeps all
  double attribute_weight = 25.0;  // weight of each skin-weight attribute in the error
  // Error limits in centimetres, one per BodyRegion.
  std::array<double, kBodyRegionCount> region_tolerance{0.3, 0.12, 0.08, 0.15, 0.08, 0.08, 0.15};
};

// Per mesh nodeId, the sourceVertex numbers whose vertices must stay where they are (ascending).
using KeptVertices = std::map<std::string, std::vector<std::uint32_t>, std::less<>>;

struct ProxyMeshRegions {
  std::vector<BodyRegion> welded_triangle_regions;  // one per triangle of the input mesh
  std::vector<BodyRegion> proxy_triangle_regions;   // one per triangle of the proxy mesh
  std::uint64_t welded_vertex_count = 0;
  std::uint64_t nonmanifold_edge_count = 0;
  bool operator==(const ProxyMeshRegions&) const = default;
};

struct ProxyBody {
  SkinnedSurface surface;                 // meshes replaced, warnings extended
  std::vector<ProxyMeshRegions> regions;  // one per mesh, in mesh order
  std::vector<std::string> warnings;      // this build's warnings, also at the end of surface.warnings
};

// Korean notes a build leaves (joined as: name + lead + count + tail; name + size text).
inline constexpr std::string_view kTextProxyNonManifoldLead = ": 여러 삼각형이 겹치는 모서리 ";
inline constexpr std::string_view kTextProxyNonManifoldTail = "개는 단순화하지 않고 그대로 두었어요";
inline constexpr std::string_view kTextProxySize = ": 프록시 메시가 목표 크기보다 많이 커요";
// A surface that breaks the builder's preconditions.
inline constexpr std::string_view kTextProxyBadCorner = ": 삼각형이 없는 정점을 가리켜요";
inline constexpr std::string_view kTextProxyBadBone = ": 정점이 없는 본을 가리켜요";

base::Result<ProxyBody, std::string> rig_build_proxy(const SkinnedSurface& surface, const ProxyParams& params,
                                                     const KeptVertices& kept);

// ---- The stages, for the tests and the inspection tool. ----

// One mesh welded along cleanly shared edges.
struct WeldedMesh {
  std::vector<SurfaceVertex> vertices;
  std::vector<std::vector<std::uint32_t>> source_vertices;  // per welded vertex, in mesh vertex order
  std::vector<std::uint32_t> indices;                       // the welded vertex of every mesh corner
  std::vector<std::uint32_t> held_triangles;                // degenerate and non-manifold, first seen first
  std::uint64_t nonmanifold_edge_count = 0;
};
// Every corner index must be below the vertex count (rig_build_proxy checks it first).
WeldedMesh proxy_weld_mesh(const SurfaceMesh& mesh);

// Every non-negative bone must index roles.
BodyRegion proxy_vertex_region(const SurfaceVertex& vertex, std::span<const std::string> roles);

struct ProxyPatch {
  std::vector<std::uint32_t> triangles;  // growth order, the seed first
  std::vector<std::int32_t> bones;       // ascending, at most 8
  BodyRegion region = BodyRegion::Other;
};
struct ProxyPatches {
  std::vector<BodyRegion> triangle_regions;
  std::vector<ProxyPatch> patches;
};
// Adds triangles of more than 8 bones to mesh.held_triangles and locks the corners of every held
// triangle.
ProxyPatches proxy_build_patches(WeldedMesh& mesh, std::span<const std::string> roles, const ProxyParams& params,
                                 std::span<std::uint8_t> locks);

// The patch's new corners (welded numbering). positions: three floats per welded vertex.
std::vector<std::uint32_t> proxy_simplify_patch(const WeldedMesh& mesh, std::span<const float> positions,
                                                std::span<const std::uint8_t> locks, const ProxyPatch& patch,
                                                const ProxyParams& params);

}  // namespace plimo::rig

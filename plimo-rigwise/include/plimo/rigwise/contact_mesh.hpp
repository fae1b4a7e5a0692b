#pragma once
// The two meshes and two hand vertex lists the solver's mesh contact takes: the whole character,
// and its body without arms and hands, against which a few vertices of each hand are tested.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/rig/surface.hpp"
#include "plimo/rigwise/solver_mesh.hpp"

namespace plimo::rigwise {

struct ContactMesh {
  std::vector<std::uint32_t> hand_left;   // vertices of `whole`, 1 to 32
  std::vector<std::uint32_t> hand_right;  // the same for the right hand
  SolverMeshRecord whole;
  SolverMeshRecord body;
  std::uint32_t vertex_count = 0;  // of `whole`
};

inline constexpr std::size_t kMaxHandVertices = 32;
inline constexpr std::string_view kTextContactNoHands = "캐릭터 메시에 양손 정점이나 몸통 삼각형이 없어요";

// Fails with kTextContactNoHands, with the surface's first broken invariant
// (skinned_surface_check) or with the text of surface_to_solver_mesh; nothing native is left
// allocated on failure.
base::Result<ContactMesh, std::string> contact_mesh_build(const rig::SkinnedSurface& surface);

// Farthest-point sampling of at most `limit` candidates (indices into `points`) by their rest
// positions, starting with the one nearest to their mean. Gives positions in `candidates`.
std::vector<std::size_t> hand_farthest_points(std::span<const rig::Vec3> points, std::size_t limit);

}  // namespace plimo::rigwise

#pragma once
// Skinned surfaces as native solver meshes, and the small helpers around them.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/rig/surface.hpp"
#include "plimo_solver.h"

namespace plimo::rigwise {

struct SolverMeshFree {
  void operator()(SolverMesh* mesh) const { mesh_free(mesh); }
};
using SolverMeshPtr = std::unique_ptr<SolverMesh, SolverMeshFree>;

// A native mesh with its counts; the record owns the mesh.
struct SolverMeshRecord {
  SolverMeshPtr mesh;
  std::uint32_t vertex_count = 0;
  std::uint32_t triangle_count = 0;
};

// The surface in its rest pose as one mesh group per surface mesh (first vertex and triangle the
// running totals, group bone the mesh's postBone or -2, transform its postMatrix); vertices keep
// their influences in order, triangles are offset by their group's first vertex.
base::Result<SolverMeshRecord, std::string> surface_to_solver_mesh(const rig::SkinnedSurface& surface);

// What surface_to_solver_mesh refuses before it asks the native side, or none.
std::optional<std::string> solver_mesh_refusal(const rig::SkinnedSurface& surface);

inline constexpr std::size_t kMaxMeshBones = 64;
inline constexpr std::string_view kTextMeshBones = "스킨 표면의 본 수나 루트 본이 솔버 메시에 맞지 않아요";
inline constexpr std::string_view kTextMeshTriangles = "스킨 표면의 삼각형 인덱스 수가 3의 배수가 아니에요";
inline constexpr std::string_view kTextMeshInfluences = "스킨 표면에 영향 본이 없거나 4개보다 많은 정점이 있어요";
inline constexpr std::string_view kTextMeshIndex = "스킨 표면의 삼각형이 없는 정점을 가리켜요";
inline constexpr std::string_view kTextMeshTooLarge = "스킨 표면이 솔버 메시로 만들기에 너무 커요";
// Followed by the native status and kTextMeshStatusTail.
inline constexpr std::string_view kTextMeshStatusLead = "솔버 메시를 만들 수 없어요 (상태 ";
inline constexpr std::string_view kTextMeshStatusTail = ")";

// Per mesh, the index of its first vertex when all meshes' vertices are laid end to end.
std::vector<std::uint64_t> mesh_start_offsets(std::span<const rig::SurfaceMesh> meshes);

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string rigwise_digest_hex(std::span<const std::uint8_t> bytes);
std::string rigwise_digest_hex(std::string_view bytes);

// Poses the mesh with bone_count positions and unit quaternions (x, y, z, w) and reads every
// skinned vertex back.
base::Result<std::vector<std::array<double, 3>>, std::string> mesh_pose_read(SolverMesh* mesh,
                                                                             std::uint32_t vertex_count,
                                                                             std::uint32_t bone_count,
                                                                             std::span<const double> positions,
                                                                             std::span<const double> rotations);
// Followed by the native status and kTextMeshStatusTail.
inline constexpr std::string_view kTextPoseStatusLead = "스킨 메시를 포즈할 수 없어요 (상태 ";

}  // namespace plimo::rigwise

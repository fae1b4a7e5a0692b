/*
 * Converts a skinned surface into a native solver mesh, reads posed vertex positions back from
 * such a mesh, and computes SHA-256 digests as hex. Conversion first validates the whole surface,
 * then flattens its sub-meshes into one vertex list and one triangle list with a group record per
 * sub-mesh, and finally gives the native mesh to an owning record. Mesh failures come back as
 * text, with a status number when the native call or the pose size check fails.
 */
#include "plimo/rigwise/solver_mesh.hpp"

#include <openssl/evp.h>

#include <limits>
#include <string>
#include <vector>

namespace plimo::rigwise {
namespace {

std::string status_text(std::string_view lead, std::uint32_t status) {
  std::string out(lead);
  out += std::to_string(status);
  out += kTextMeshStatusTail;
  return out;
}

}  // namespace

// Returns the reason for the first problem found, or nullopt when the surface can be converted.
// The conversion relies on these checks and does not repeat them: it divides index counts by three
// and writes up to four influences into the slots of a vertex.
std::optional<std::string> solver_mesh_refusal(const rig::SkinnedSurface& s) {
  const std::size_t bones = s.roles.size();
  // Requiring one rest bone per role matters because the bone count sent later comes from roles
  // while the positions come from rest_bones.
  if (bones < 1 || bones > kMaxMeshBones || s.rest_bones.size() != bones || s.root >= bones) {
    return std::string(kTextMeshBones);
  }
  std::uint64_t vertices = 0;
  std::uint64_t indices = 0;
  for (const auto& m : s.meshes) {
    if (m.triangles.size() % 3 != 0) return std::string(kTextMeshTriangles);
    for (const auto& v : m.vertices) {
      if (v.influences.empty() || v.influences.size() > 4) return std::string(kTextMeshInfluences);
    }
    // Indices are still local to their own sub-mesh here, so they are compared with its vertex
    // count and not with a running total. In a sub-mesh of 3 vertices, index 3 is refused.
    for (std::uint32_t t : m.triangles) {
      if (t >= m.vertices.size()) return std::string(kTextMeshIndex);
    }
    // The sums are 64 bits wide so that a total beyond 32 bits is seen by the check below instead
    // of wrapping.
    vertices += m.vertices.size();
    indices += m.triangles.size();
  }
  // Counts cross the interface as 32 bits; far beyond what the native side takes anyway.
  if (vertices > std::numeric_limits<std::uint32_t>::max() || indices / 3 > std::numeric_limits<std::uint32_t>::max() ||
      s.meshes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::string(kTextMeshTooLarge);
  }
  return std::nullopt;
}

base::Result<SolverMeshRecord, std::string> surface_to_solver_mesh(const rig::SkinnedSurface& s) {
  if (auto refusal = solver_mesh_refusal(s)) return base::unexpected(std::move(*refusal));
  // Three doubles per bone, in rest_bones order, so bone n starts at element 3n.
  std::vector<double> bone_positions;
  bone_positions.reserve(s.rest_bones.size() * 3);
  for (const auto& b : s.rest_bones)
    bone_positions.insert(bone_positions.end(), b.position_cm.begin(), b.position_cm.end());

  std::size_t vertex_total = 0;
  std::size_t index_total = 0;
  for (const auto& m : s.meshes) {
    vertex_total += m.vertices.size();
    index_total += m.triangles.size();
  }
  std::vector<MeshVertex> vertices;
  std::vector<std::uint32_t> triangles;
  std::vector<MeshGroup> groups;
  vertices.reserve(vertex_total);
  triangles.reserve(index_total);
  groups.reserve(s.meshes.size());
  for (const auto& m : s.meshes) {
    MeshGroup g{};
    // The start positions are taken before this sub-mesh is appended, so the current sizes are its
    // first free slots. After a sub-mesh of 100 vertices and 180 indices, the next group gets
    // firstVertex 100 and firstTriangle 60, counted in triangles and not in indices.
    g.firstVertex = static_cast<std::uint32_t>(vertices.size());
    g.vertexCount = static_cast<std::uint32_t>(m.vertices.size());
    g.firstTriangle = static_cast<std::uint32_t>(triangles.size() / 3);
    g.triangleCount = static_cast<std::uint32_t>(m.triangles.size() / 3);
    // A sub-mesh without a post_bone is marked with -2.
    g.bone = m.post_bone.value_or(-2);
    g.reserved = 0;
    for (std::size_t i = 0; i < 12; ++i) g.transform[i] = m.post_matrix[i];
    groups.push_back(g);
    for (const auto& v : m.vertices) {
      // Value-initialised, so a vertex with fewer than four influences has zero weight in the
      // slots it leaves unused.
      MeshVertex mv{};
      for (std::size_t j = 0; j < v.influences.size(); ++j) {
        mv.bones[j] = v.influences[j].bone;
        mv.weights[j] = v.influences[j].weight;
        for (std::size_t k = 0; k < 3; ++k) mv.local[j][k] = v.influences[j].local_cm[k];
      }
      vertices.push_back(mv);
    }
    // Moves a local index into the merged vertex list: local index 5 in a group starting at 100
    // becomes 105.
    for (std::uint32_t t : m.triangles) triangles.push_back(t + g.firstVertex);
  }

  MeshDesc desc{};
  desc.version = 1;
  desc.size = sizeof(MeshDesc);
  desc.boneCount = static_cast<std::uint32_t>(s.roles.size());
  desc.rootBone = static_cast<std::uint32_t>(s.root);
  desc.vertexCount = static_cast<std::uint32_t>(vertices.size());
  desc.triangleCount = static_cast<std::uint32_t>(triangles.size() / 3);
  desc.groupCount = static_cast<std::uint32_t>(groups.size());
  // The descriptor borrows pointers into the local vectors, so they must not be resized or
  // destroyed before mesh_create returns.
  desc.bonePositions = bone_positions.data();
  desc.vertices = vertices.data();
  desc.triangles = triangles.data();
  desc.groups = groups.data();
  SolverMesh* raw = nullptr;
  const std::uint32_t status = mesh_create(&desc, &raw);
  // On failure raw is released here, because no record has taken ownership of it yet.
  if (status != 0) {
    mesh_free(raw);
    return base::unexpected(status_text(kTextMeshStatusLead, status));
  }
  SolverMeshRecord out;
  out.mesh.reset(raw);
  out.vertex_count = desc.vertexCount;
  out.triangle_count = desc.triangleCount;
  return out;
}

// Gives the position of each mesh's first vertex in a merged list, the same numbering as
// firstVertex above. Sizes 10, 20 and 5 give 0, 10 and 30; an empty mesh shares its offset with
// the next one.
std::vector<std::uint64_t> mesh_start_offsets(std::span<const rig::SurfaceMesh> meshes) {
  std::vector<std::uint64_t> out;
  out.reserve(meshes.size());
  std::uint64_t next = 0;
  for (const auto& m : meshes) {
    out.push_back(next);
    next += m.vertices.size();
  }
  return out;
}

// Returns 64 lowercase hex digits, or an empty string if the digest call fails, since len is then
// set to zero.
std::string rigwise_digest_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 of memory we hold cannot fail short of OpenSSL being unusable.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) len = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < len; ++i) {
    // The high four bits go first, so byte 0xaf is written as "af".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// Views the same memory as bytes without copying, so text and raw bytes with equal content give
// equal digests.
std::string rigwise_digest_hex(std::string_view bytes) {
  return rigwise_digest_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

base::Result<std::vector<std::array<double, 3>>, std::string> mesh_pose_read(SolverMesh* mesh,
                                                                             std::uint32_t vertex_count,
                                                                             std::uint32_t bone_count,
                                                                             std::span<const double> positions,
                                                                             std::span<const double> rotations) {
  // Widening to size_t first keeps the products from wrapping in 32 bits. Spans that are too short
  // are reported as status 1 without calling the solver; longer ones are accepted.
  if (positions.size() < std::size_t{bone_count} * 3 || rotations.size() < std::size_t{bone_count} * 4) {
    return base::unexpected(status_text(kTextPoseStatusLead, 1));
  }
  MeshPoseResult result{};
  // The pose call has to come before the read, because the read takes no pose of its own and works
  // on the mesh's current state.
  std::uint32_t status = mesh_pose(mesh, bone_count, positions.data(), rotations.data(), &result);
  if (status != 0) return base::unexpected(status_text(kTextPoseStatusLead, status));
  std::vector<std::array<double, 3>> out(vertex_count, std::array<double, 3>{0, 0, 0});
  // front() on an empty vector is undefined, so a count of zero passes null. Otherwise the triples
  // lie end to end, and the first one's data() serves as the start of the whole output.
  status = mesh_read_positions(mesh, out.empty() ? nullptr : out.front().data(), vertex_count);
  if (status != 0) return base::unexpected(status_text(kTextPoseStatusLead, status));
  return out;
}

}  // namespace plimo::rigwise

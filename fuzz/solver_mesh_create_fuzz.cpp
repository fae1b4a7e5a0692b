// Builds a mesh description from the input (small counts, groups that cover everything, then a
// few raw byte patches anywhere in its arrays) and hands it to mesh_create: a refused description
// gives 1 and no mesh; an accepted one poses and answers with finite values inside its bounds.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plimo_solver.h"
#include "solver_mesh.hpp"
#include "solver_mesh_fixture.hpp"

namespace t = plimo::native_solver::test;

namespace {

// Hands out the input front to back. Once the bytes run out, every read gives 0, so a short or
// empty input still builds a complete description.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
  // Spans -32 to just under 32 in steps of 1/1024. Exhausted input gives -32, not 0.
  double small() { return (static_cast<int>(u16()) - 32768) / 1024.0; }
  // Overwrites at most 8 bytes and stops at the block's end: in a 32-byte block, offset 30 with
  // length 5 changes only bytes 30 and 31.
  void patch(void* block, size_t size) {
    if (size == 0) return;
    const size_t offset = u16() % size;
    const size_t length = byte() % 9;
    for (size_t i = 0; i < length && offset + i < size; ++i) static_cast<uint8_t*>(block)[offset + i] = byte();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Names the broken promise's line before the crash.
void check_at(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "broken promise at line %d\n", line);
  std::abort();
}
// A macro, so that __LINE__ is the line of the failed check. Unlike assert, it stays active under
// NDEBUG.
#define check(ok) check_at((ok), __LINE__)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  t::MeshBuild b;
  const uint32_t bones = 1 + in.byte() % 6;
  for (uint32_t i = 0; i < 3 * bones; ++i) b.bones.push_back(in.small());
  b.root = in.byte() % bones;
  const uint32_t groups = 1 + in.byte() % 4;
  for (uint32_t g = 0; g < groups; ++g) {
    // Gives -2 up to bones - 1, the whole range a group bone may have: with 3 bones, the
    // remainders 0..4 become -2..2.
    b.begin_group(static_cast<int32_t>(in.byte() % (bones + 2)) - 2);
    // Triangles hold absolute vertex indices, so the picks below start from the group's first
    // vertex and stay inside its own vertices.
    const uint32_t first = static_cast<uint32_t>(b.vertices.size());
    const uint32_t vertices = 3 + in.byte() % 12;
    for (uint32_t v = 0; v < vertices; ++v) {
      const double p[3] = {in.small(), in.small(), in.small()};
      const int32_t a = static_cast<int32_t>(in.byte() % (bones + 1)) - 1;
      b.add_vertex(p, a, static_cast<int32_t>(in.byte() % bones), (in.byte() % 5) / 4.0);
    }
    const uint32_t triangles = 1 + in.byte() % 12;
    for (uint32_t k = 0; k < triangles; ++k)
      b.add_triangle(first + in.byte() % vertices, first + in.byte() % vertices, first + in.byte() % vertices);
    b.end_group();
  }
  MeshDesc desc = b.desc();
  for (int patches = in.byte() % 4; patches > 0; --patches) {
    switch (in.byte() % 5) {
      case 0:
        // Only the eight 32-bit fields before the pointers are patched. A changed array pointer
        // would crash the harness itself instead of testing mesh_create.
        in.patch(&desc, 32);
        break;
      case 1:
        in.patch(b.bones.data(), b.bones.size() * sizeof(double));
        break;
      case 2:
        in.patch(b.vertices.data(), b.vertices.size() * sizeof(MeshVertex));
        break;
      case 3:
        in.patch(b.triangles.data(), b.triangles.size() * sizeof(uint32_t));
        break;
      default:
        in.patch(b.groups.data(), b.groups.size() * sizeof(MeshGroup));
        break;
    }
  }
  // The arrays are as long as the counts they were built with; a patched count may only shrink.
  if (desc.boneCount > b.bone_count() || desc.vertexCount > b.vertices.size() ||
      desc.triangleCount > b.triangle_count() || desc.groupCount > b.groups.size())
    return 0;
  SolverMesh* mesh = nullptr;
  const uint32_t created = mesh_create(&desc, &mesh);
  check(created == 0 || created == 1);
  // mesh starts null, so this also catches a refusal that writes the output.
  check((created == 0) == (mesh != nullptr));
  if (mesh == nullptr) return 0;

  std::vector<double> positions(desc.bonePositions, desc.bonePositions + 3 * desc.boneCount);
  std::vector<double> rotations;
  for (uint32_t i = 0; i < desc.boneCount; ++i) {
    // The other terms are multiples of 1/1024 and 0.01 is not, so w never reaches 0 (the closest
    // is about 0.00023) and the division by n is always defined.
    const double q[4] = {in.small(), in.small(), in.small(), in.small() + 0.01};
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (double x : q) rotations.push_back(x / n);
  }
  MeshPoseResult pose{};
  const uint32_t posed = mesh_pose(mesh, desc.boneCount, positions.data(), rotations.data(), &pose);
  check(posed == 0 || posed == 1 || posed == 2);
  if (posed == 0) {
    std::vector<double> read(3 * desc.vertexCount);
    check(mesh_read_positions(mesh, read.data(), desc.vertexCount) == 0);
    for (uint32_t v = 0; v < desc.vertexCount; ++v)
      for (int a = 0; a < 3; ++a) {
        const double x = read[3 * v + a];
        // The bounds must hold exactly, with no tolerance.
        check(std::isfinite(x) && x >= pose.minimum[a] && x <= pose.maximum[a]);
      }
    const double point[3] = {in.small(), in.small(), in.small()};
    const double max_distance = in.byte() * 0.5;
    MeshQueryHit hit{};
    check(mesh_query(mesh, -1, point, 1, max_distance, &hit) == 0);
    // A miss reports the maximum distance itself, so the second bound holds with or without a hit.
    check(hit.found <= 1 && hit.distance <= max_distance);
    if (hit.found) check(hit.triangle >= 0 && static_cast<uint32_t>(hit.triangle) < desc.triangleCount);
  } else {
    std::vector<double> read(3 * desc.vertexCount);
    // This was the mesh's first pose, so after a failure it is still unposed and has no positions
    // to give.
    check(mesh_read_positions(mesh, read.data(), desc.vertexCount) == 1);
  }
  mesh_free(mesh);
  return 0;
}

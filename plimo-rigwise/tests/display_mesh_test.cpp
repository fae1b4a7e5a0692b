// The preview block: its layout read back field by field, vertex merging and material values.
#include "plimo/rigwise/display_mesh.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>

#include "surface_fixture.hpp"

namespace plimo::rigwise {
namespace {

// Reads the block back by its table, checking every length against the total.
struct Decoded {
  // Bone ids, ranges and materials are whole numbers that the block stores as floats, so they stay
  // floats here and the tests compare them exactly.
  std::uint32_t version = 0, bones = 0, root = 0, vertices = 0, indices = 0, morph_count = 0;
  std::vector<float> positions, weights, bone_ids, rotations, ranges, morphs, materials;
  std::vector<std::uint32_t> triangles;
  std::string roles;
};

// Reads in sequence from a block it only refers to, so the block must outlive it. The position
// moves on even when a read runs past the end: a short block gives failed expectations and zeros
// instead of a read out of bounds.
class Reader {
 public:
  explicit Reader(const DisplayMesh& b) : b_(b) {}
  std::uint32_t u32() {
    EXPECT_LE(at_ + 4, b_.size());
    std::uint32_t v = 0;
    if (at_ + 4 <= b_.size()) {
      // Bytes are joined lowest first, so the check holds the block to little-endian whatever the
      // host's own order is.
      for (int i = 0; i < 4; ++i) v |= std::uint32_t{b_[at_ + i]} << (8 * i);
    }
    at_ += 4;
    return v;
  }
  std::vector<float> floats(std::size_t n) {
    std::vector<float> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::bit_cast<float>(u32()));
    return out;
  }
  std::string text(std::size_t n) {
    EXPECT_LE(at_ + n, b_.size());
    std::string s(b_.begin() + static_cast<long>(std::min(at_, b_.size())),
                  b_.begin() + static_cast<long>(std::min(at_ + n, b_.size())));
    at_ += n;
    return s;
  }
  std::size_t at() const { return at_; }

 private:
  const DisplayMesh& b_;
  std::size_t at_ = 0;
};

Decoded decode(const DisplayMesh& block) {
  Reader r(block);
  Decoded d;
  EXPECT_EQ(r.text(4), "PVDM");
  d.version = r.u32();
  d.bones = r.u32();
  d.root = r.u32();
  d.vertices = r.u32();
  d.indices = r.u32();
  // The counts above must be read first, since they set the length of each array from here on.
  // Twelve floats a vertex are four influence slots of three coordinates each.
  d.positions = r.floats(12 * d.vertices);
  d.weights = r.floats(4 * d.vertices);
  d.bone_ids = r.floats(4 * d.vertices);
  for (std::uint32_t i = 0; i < d.indices; ++i) d.triangles.push_back(r.u32());
  d.rotations = r.floats(4 * d.bones);
  d.morph_count = r.u32();
  d.ranges = r.floats(2 * d.vertices);
  d.morphs = r.floats(4 * d.morph_count);
  const std::uint32_t role_bytes = r.u32();
  d.roles = r.text(role_bytes);
  d.materials = r.floats(d.vertices);
  EXPECT_EQ(r.at(), block.size());
  // The fixed 32 bytes are the tag, the five header words, the morph count and the role length.
  // The 92 bytes a vertex are 48 for positions, 16 for weights, 16 for bone ids, 8 for its range
  // and 4 for its material.
  EXPECT_EQ(block.size(), 32 + 92 * std::size_t{d.vertices} + 4 * std::size_t{d.indices} + 16 * std::size_t{d.bones} +
                              16 * std::size_t{d.morph_count} + role_bytes);
  return d;
}

TEST(DisplayMesh, LaysOutEveryFieldByTheTable) {
  auto s = test::surface_with_roles({"Hips", "Spine"});
  s.rest_bones[1].rotation = {0.5, -0.5, 0.5, 0.5};
  s.root = 1;
  rig::SurfaceMesh m;
  rig::SurfaceVertex a;
  a.rest_cm = {1, 2, 3};
  a.influences = {{0, 0.75, {1, 2, 3}}, {-1, 0.25, {4, 5, 6}}};
  a.morphs = {{7, {0.5, 0.25, -1}}};
  rig::SurfaceVertex b = a;
  b.rest_cm = {3, 2, 1};
  b.morphs.clear();
  b.influences = {{1, 1.0, {9, 8, 7}}};
  rig::SurfaceVertex c = b;
  // The three rest positions differ, which keeps the vertices from being merged and the expected
  // counts at three.
  c.rest_cm = {0, 0, 0};
  c.morphs = {{1, {1, 1, 1}}, {2, {2, 2, 2}}};
  m.vertices = {a, b, c};
  m.triangles = {0, 1, 2};
  s.meshes = {m};
  const auto d = decode(display_mesh_build(s));
  EXPECT_EQ(d.version, 2u);
  EXPECT_EQ(d.bones, 2u);
  EXPECT_EQ(d.root, 1u);
  EXPECT_EQ(d.vertices, 3u);
  EXPECT_EQ(d.indices, 3u);
  EXPECT_EQ(std::vector<float>(d.positions.begin(), d.positions.begin() + 12),
            (std::vector<float>{1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<float>(d.weights.begin(), d.weights.begin() + 4), (std::vector<float>{0.75f, 0.25f, 0, 0}));
  // Bone -1 is written as the root.
  EXPECT_EQ(std::vector<float>(d.bone_ids.begin(), d.bone_ids.begin() + 8),
            (std::vector<float>{0, 1, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(d.triangles, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(d.rotations, (std::vector<float>{0, 0, 0, 1, 0.5f, -0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(d.morph_count, 3u);
  // Each pair is the first morph and the number of morphs. The second vertex has none, yet its
  // start is the running total: (0, 1), (1, 0), (1, 2).
  EXPECT_EQ(d.ranges, (std::vector<float>{0, 1, 1, 0, 1, 2}));
  // A morph is its three offsets followed by its index, so the first one ends in 7.
  EXPECT_EQ(d.morphs, (std::vector<float>{0.5f, 0.25f, -1, 7, 1, 1, 1, 1, 2, 2, 2, 2}));
  EXPECT_EQ(d.roles, "Hips\nSpine");
  EXPECT_EQ(d.materials, (std::vector<float>{-1, -1, -1}));
}

TEST(DisplayMesh, MergesEqualVerticesWithinAMeshOnly) {
  auto s = test::surface_with_roles({"Hips"});
  rig::SurfaceMesh m;
  rig::SurfaceVertex a;
  a.rest_cm = {1, 0, 0};
  a.influences = {{0, 1.0, {1, 0, 0}}};
  rig::SurfaceVertex same = a;  // differs only in what the key leaves out
  same.source_vertex = 9;
  same.influences[0].local_cm = {5, 5, 5};
  rig::SurfaceVertex signed_zero = a;
  // Negative zero compares equal to zero, but the merge keeps the two apart.
  signed_zero.rest_cm = {1, -0.0, 0};
  m.vertices = {a, same, signed_zero, a};
  m.triangles = {0, 1, 2, 3, 2, 1};
  s.meshes = {m, m};
  const auto d = decode(display_mesh_build(s));
  EXPECT_EQ(d.vertices, 4u);  // two per mesh
  // Vertices 0, 1 and 3 become 0, and vertex 2 becomes 1. The second mesh is the same again with 2
  // added. Triangles that now repeat a corner stay in the list.
  EXPECT_EQ(d.triangles, (std::vector<std::uint32_t>{0, 0, 1, 0, 1, 0, 2, 2, 3, 2, 3, 2}));
  // The kept vertex carries the first one's data.
  EXPECT_EQ(d.positions[0], 1.0f);
}

TEST(DisplayMesh, MaterialValuesAndTheDominantMaterial) {
  auto s = test::surface_with_roles({"Hips"});
  rig::SurfaceMesh m;
  for (int i = 0; i < 7; ++i) {
    rig::SurfaceVertex v;
    // Distinct positions keep all seven vertices, so the materials can be read off one by one.
    v.rest_cm = {static_cast<double>(i), 0, 0};
    v.influences = {{0, 1.0, {0, 0, 0}}};
    if (i < 3) v.material = 2;
    if (i >= 3 && i < 6) v.material = 1;
    m.vertices.push_back(v);
  }
  m.triangles = {0, 1, 2};
  s.meshes = {m};
  // Three each of 1 and 2: the lower number is dominant.
  const auto d = decode(display_mesh_build(s));
  // Material 2 keeps its number, the dominant material 1 is written as -2, and a vertex without a
  // material as -1. The one triangle touches only material 2, so dominance is counted over
  // vertices, not triangles.
  EXPECT_EQ(d.materials, (std::vector<float>{2, 2, 2, -2, -2, -2, -1}));
}

TEST(DisplayMesh, NoMorphsGiveEmptyRanges) {
  const auto s = test::small_body();
  const auto d = decode(display_mesh_build(s));
  EXPECT_EQ(d.morph_count, 0u);
  for (float r : d.ranges) EXPECT_EQ(r, 0.0f);
  EXPECT_EQ(d.bones, 10u);
  EXPECT_EQ(d.vertices, 80u);
}

}  // namespace
}  // namespace plimo::rigwise

// The native mesh of a surface, and the contact meshes with their hand vertex lists.
#include "plimo/rigwise/contact_mesh.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "plimo/rigwise/solver_mesh.hpp"
#include "plimo/rigwise/surface_file.hpp"
#include "surface_fixture.hpp"

namespace plimo::rigwise {
namespace {

// Poses the mesh with the surface's own rest bones, flattened into one list of positions and one
// of rotations in bone order. A failed read is reported and gives an empty list, on which the
// caller's at() throws instead of reading past the end.
std::vector<std::array<double, 3>> rest_positions(const SolverMeshRecord& m, const rig::SkinnedSurface& s) {
  std::vector<double> pos;
  std::vector<double> rot;
  for (const auto& b : s.rest_bones) {
    pos.insert(pos.end(), b.position_cm.begin(), b.position_cm.end());
    rot.insert(rot.end(), b.rotation.begin(), b.rotation.end());
  }
  auto read = mesh_pose_read(m.mesh.get(), m.vertex_count, static_cast<std::uint32_t>(s.roles.size()), pos, rot);
  EXPECT_TRUE(read) << read.error();
  return read ? *read : std::vector<std::array<double, 3>>{};
}

// One vertex is first changed to hang half on a bone and half on influence -1, the root, so that
// both kinds of influence are covered. The expected counts are summed from the input surface, not
// taken from the result.
TEST(SolverMesh, TheRestPoseGivesBackEveryVertexInMeshOrder) {
  auto s = test::small_body();
  s.meshes[4].vertices[0].influences = {{4, 0.5, {0, 0, 0}}, {-1, 0.5, {0, 0, 0}}};
  // Bone 4 gives 0.5 * 40 = 20 and the root 0.5 * 0 = 0, so the blended place is again x = 20.
  s.meshes[4].vertices[0].rest_cm = {20, 0, 0};  // bone 4 sits at x = 40, the root at 0
  s.meshes[4].vertices[0].influences[1].local_cm = {0, 0, 0};
  auto m = surface_to_solver_mesh(s);
  ASSERT_TRUE(m) << m.error();
  std::uint32_t vertices = 0;
  std::uint32_t triangles = 0;
  for (const auto& mesh : s.meshes) {
    vertices += static_cast<std::uint32_t>(mesh.vertices.size());
    triangles += static_cast<std::uint32_t>(mesh.triangles.size() / 3);
  }
  EXPECT_EQ(m->vertex_count, vertices);
  EXPECT_EQ(m->triangle_count, triangles);
  const auto posed = rest_positions(*m, s);
  const auto starts = mesh_start_offsets(s.meshes);
  ASSERT_EQ(starts.size(), s.meshes.size());
  for (std::size_t k = 0; k < s.meshes.size(); ++k) {
    for (std::size_t i = 0; i < s.meshes[k].vertices.size(); ++i) {
      const auto& want = s.meshes[k].vertices[i];
      // Bone 4 contributes its own place (local zero), the root follows only its displacement.
      const rig::Vec3 expect = (k == 4 && i == 0) ? rig::Vec3{20, 0, 0} : want.rest_cm;
      // The native mesh holds all vertices in one row, so vertex i of mesh k is found at starts[k]
      // + i. A wrong order of meshes would show up here as wrong positions.
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(posed.at(starts[k] + i)[c], expect[c], 1e-9);
    }
  }
}

// Each start is the sum of the vertex counts before it. With mesh 1 cut from 8 to 3 vertices they
// are 0, 8, 8 + 3 = 11 and 11 + 8 = 19; equal counts everywhere would hide a mix-up of meshes.
TEST(SolverMesh, StartOffsetsAreRunningVertexCounts) {
  auto s = test::small_body();
  s.meshes[1].vertices.resize(3);
  s.meshes[1].triangles = {0, 1, 2};
  const auto starts = mesh_start_offsets(s.meshes);
  EXPECT_EQ(starts[0], 0u);
  EXPECT_EQ(starts[1], 8u);
  EXPECT_EQ(starts[2], 11u);
  EXPECT_EQ(starts[3], 19u);
  EXPECT_TRUE(mesh_start_offsets({}).empty());
}

TEST(SolverMesh, DigestIsLowercaseSha256) {
  EXPECT_EQ(rigwise_digest_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(rigwise_digest_hex(std::string_view()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// One way to break a surface: the edit is applied to a fresh small body, and the text is the
// complete error expected for it. Both refusal tests use it, each with its own builder.
struct Refusal {
  std::string name;
  std::function<void(rig::SkinnedSurface&)> edit;
  std::string text;
};

// Every refusal leaves nothing native behind (the sanitizer build watches the leaks).
TEST(SolverMesh, RefusesWithItsTexts) {
  // Each edit breaks one rule. Index 8 is the first past a mesh of eight vertices; it would exist
  // in the joined mesh, so indices have to be checked before they are shifted. The last two cases
  // have no text of their own and end in the status text with the number 1.
  const std::vector<Refusal> cases = {
      {"65 bones",
       [](auto& s) {
         // The three bone lists grow together, so the count of 65 is the reason for the refusal
         // and not lists of different length.
         while (s.roles.size() < 65) {
           s.roles.push_back("Extra" + std::to_string(s.roles.size()));
           s.bone_ids.push_back("1");
           s.rest_bones.push_back({});
         }
       },
       std::string(kTextMeshBones)},
      {"no bones",
       [](auto& s) {
         s.roles.clear();
         s.bone_ids.clear();
         s.rest_bones.clear();
       },
       std::string(kTextMeshBones)},
      {"rest bones shorter", [](auto& s) { s.rest_bones.pop_back(); }, std::string(kTextMeshBones)},
      {"root past the bones", [](auto& s) { s.root = 10; }, std::string(kTextMeshBones)},
      {"a 4-index mesh",
       [](auto& s) {
         s.meshes[2].triangles = {0, 1, 2, 3};
       },
       std::string(kTextMeshTriangles)},
      {"no influence", [](auto& s) { s.meshes[2].vertices[0].influences.clear(); }, std::string(kTextMeshInfluences)},
      {"5 influences",
       [](auto& s) {
         // Five weights of 0.2 add up to 1, so only their number is wrong.
         s.meshes[2].vertices[0].influences.assign(5, rig::Influence{0, 0.2, {0, 0, 0}});
       },
       std::string(kTextMeshInfluences)},
      {"index past its own mesh", [](auto& s) { s.meshes[2].triangles[0] = 8; }, std::string(kTextMeshIndex)},
      {"no meshes", [](auto& s) { s.meshes.clear(); }, std::string(kTextMeshStatusLead) + "1)"},
      {"NaN weight", [](auto& s) { s.meshes[2].vertices[0].influences[0].weight = NAN; },
       std::string(kTextMeshStatusLead) + "1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = test::small_body();
    c.edit(s);
    auto m = surface_to_solver_mesh(s);
    // The error may only be read from a failed result, hence the ASSERT. It also ends the test at
    // the first case that is accepted.
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), c.text);
  }
}

// Two meshes come out of one surface: the whole one, which keeps every vertex, and the body
// without the arms. The hand lists hold indices into the whole mesh, not into the body.
TEST(ContactMesh, SplitsBodyFromArmsAndSamplesTheHands) {
  const auto s = test::small_body();
  auto built = contact_mesh_build(s);
  ASSERT_TRUE(built) << built.error();
  // Meshes 0 and 1 (Hips, Spine) stay; the eight arm meshes go but still count for the indices.
  EXPECT_EQ(built->whole.vertex_count, 80u);
  EXPECT_EQ(built->vertex_count, 80u);
  // Two meshes are left with 8 vertices and 6 triangles each, which makes 16 and 12.
  EXPECT_EQ(built->body.vertex_count, 16u);
  EXPECT_EQ(built->body.triangle_count, 12u);
  // Hand.L is bone 5 with its eight vertices from 40, Hand.R bone 9 from 72: all of them.
  ASSERT_EQ(built->hand_left.size(), 8u);
  ASSERT_EQ(built->hand_right.size(), 8u);
  for (auto v : built->hand_left) EXPECT_TRUE(v >= 40 && v < 48) << v;
  for (auto v : built->hand_right) EXPECT_TRUE(v >= 72 && v < 80) << v;
  // Their mean is (x0 + 1.5, y0 + 1, z0 + 0.375): nearest are the two middle columns' vertices.
  EXPECT_EQ(built->hand_left.front(), 42u);
  EXPECT_EQ(built->hand_right.front(), 74u);
}

// The expected choice is worked out anew for every k from all points and all earlier choices, with
// no distances kept between rounds. The check starts at k = 1 because the first point is chosen by
// another rule.
TEST(ContactMesh, FarthestPointSamplingAgainstABruteForceOfItsRule) {
  std::vector<rig::Vec3> points;
  for (int i = 0; i < 1000; ++i) {
    points.push_back({std::sin(i * 1.3) * 7, std::cos(i * 0.7) * 3, std::fmod(i * 0.37, 5.0)});
  }
  const auto chosen = hand_farthest_points(points, 32);
  ASSERT_EQ(chosen.size(), 32u);
  // Every further choice is the earliest point farthest from all chosen so far.
  for (std::size_t k = 1; k < chosen.size(); ++k) {
    double best = -1;
    std::size_t at = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (std::find(chosen.begin(), chosen.begin() + static_cast<long>(k), i) !=
          chosen.begin() + static_cast<long>(k)) {
        continue;
      }
      // The distance that counts is the one to the nearest chosen point. Squared distances are
      // enough, since only their order is used.
      double nearest = INFINITY;
      for (std::size_t j = 0; j < k; ++j) {
        const auto& q = points[chosen[j]];
        const double d = (points[i][0] - q[0]) * (points[i][0] - q[0]) + (points[i][1] - q[1]) * (points[i][1] - q[1]) +
                         (points[i][2] - q[2]) * (points[i][2] - q[2]);
        nearest = std::min(nearest, d);
      }
      // The strict comparison keeps the earliest point when two are equally far. With >= the
      // latest would win and the lists would differ.
      if (nearest > best) {
        best = nearest;
        at = i;
      }
    }
    EXPECT_EQ(chosen[k], at) << k;
  }
  // When fewer points exist than are asked for, each is returned once and the list is simply
  // shorter.
  const std::vector<rig::Vec3> ten(points.begin(), points.begin() + 10);
  EXPECT_EQ(hand_farthest_points(ten, 32).size(), 10u);
}

// With equal weights of 0.5 the influence listed first decides. Arm first makes the vertex an arm
// vertex, and this one vertex is enough to drop its triangle: 12 - 1 = 11. Spine first keeps all
// 12.
TEST(ContactMesh, ArmVerticesGoByTheFirstLargestInfluence) {
  for (bool arm_first : {true, false}) {
    SCOPED_TRACE(arm_first);
    auto s = test::small_body();
    // A torso triangle whose first vertex is half UpperArm.L (bone 3), half Spine (bone 1).
    auto& v = s.meshes[1].vertices[0];
    rig::Influence arm{3, 0.5, {0, 0, 0}};
    rig::Influence spine{1, 0.5, {0, 0, 0}};
    v.influences = arm_first ? std::vector<rig::Influence>{arm, spine} : std::vector<rig::Influence>{spine, arm};
    auto built = contact_mesh_build(s);
    ASSERT_TRUE(built) << built.error();
    // Vertex 0 is in the strip's first triangle only.
    EXPECT_EQ(built->body.triangle_count, arm_first ? 11u : 12u);
  }
}

TEST(ContactMesh, RefusesWithItsTextsAndLeavesNothingNative) {
  // The surface's own rules are checked first here: four indices or five influences give the
  // surface texts, where surface_to_solver_mesh alone gives the mesh texts. Too many bones still
  // gets the mesh text. Renaming role 5 leaves its vertices in place but without a left hand they
  // could belong to.
  const std::vector<Refusal> cases = {
      {"no left hand vertex", [](auto& s) { s.roles[5] = "HandL"; }, std::string(kTextContactNoHands)},
      {"no right hand vertex", [](auto& s) { s.meshes.erase(s.meshes.begin() + 9); }, std::string(kTextContactNoHands)},
      {"no body triangle",
       [](auto& s) {
         // The vertices stay and only the triangles go, so a body without triangles is refused
         // even though both hands are found.
         s.meshes[0].triangles.clear();
         s.meshes[1].triangles.clear();
       },
       std::string(kTextContactNoHands)},
      {"65 bones",
       [](auto& s) {
         while (s.roles.size() < 65) {
           s.roles.push_back("Extra" + std::to_string(s.roles.size()));
           s.bone_ids.push_back("1");
           s.rest_bones.push_back({});
         }
       },
       std::string(kTextMeshBones)},
      {"a 4-index mesh", [](auto& s) { s.meshes[0].triangles.push_back(0); }, std::string(kTextSurfaceTriangles)},
      {"5 influences",
       [](auto& s) {
         s.meshes[0].vertices[0].influences.assign(5, rig::Influence{0, 0.2, {0, 0, 0}});
       },
       std::string(kTextSurfaceInfluences)},
      {"bad index", [](auto& s) { s.meshes[3].triangles[0] = 4000000000u; }, std::string(kTextSurfaceIndex)},
      {"role lists differ", [](auto& s) { s.bone_ids.pop_back(); }, std::string(kTextSurfaceSlots)},
      {"NaN rest", [](auto& s) { s.meshes[5].vertices[0].rest_cm[0] = NAN; }, std::string(kTextSurfaceNotFinite)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = test::small_body();
    c.edit(s);
    auto built = contact_mesh_build(s);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), c.text);
  }
}

}  // namespace
}  // namespace plimo::rigwise

/*
 * Builds small skinned scenes by hand and checks the surface made from them: corners, weights,
 * bone slots, materials, morphs and warnings. Scene holds the FBX data and the matching rig; a
 * test adds meshes and skins, alters fields where it needs a special case, and calls build(). The
 * outcome is either an error text for the whole build or a surface whose warnings name the meshes
 * left out, so many tests add a second, plain mesh to keep the build going. The matrix inverse and
 * the polygon cutter are also tested directly.
 */
#include "plimo/rig/surface.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "../src/earcut/earcut.hpp"
#include "plimo/rig/texts.hpp"
#include "rig_fixture.hpp"

namespace plimo::rig {
namespace {

using test::model;

// A row-major matrix in FBX file order (column by column).
fbx::FbxMatrix file_order(const Mat4& m) {
  fbx::FbxMatrix out{};
  for (std::size_t r = 0; r < 4; ++r) {
    // Element (r, c) moves from r * 4 + c to c * 4 + r: the x translation goes from index 3 to
    // index 12.
    for (std::size_t c = 0; c < 4; ++c) out[c * 4 + r] = m[r * 4 + c];
  }
  return out;
}

Mat4 translate(double x, double y, double z) { return {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1}; }

// Hips at (0, 100, 0) and Spine 10 above it; meshes bound in place (bind pose identity, each
// cluster's link matrix its bone's global matrix), so a control point p rests at p cm.
struct Scene {
  fbx::FbxScene s;
  SurfaceRig rig;

  Scene() {
    // Model translations are relative to the parent, so Spine's 10 above Hips gives the global
    // height 110. The rig positions below and the link matrices in cluster() repeat these numbers
    // and have to change with them.
    s.models = {model(100, "Hips", std::nullopt, {0, 100, 0}), model(101, "Spine", 100, {0, 10, 0})};
    rig.bone_names = {"Hips", "Spine"};
    rig.bone_ids = {100, 101};
    rig.positions_cm = {{0, 100, 0}, {0, 110, 0}};
    rig.rotations = {kMat3Identity, kMat3Identity};
  }

  // Adds a Mesh model, its geometry under id + 1000, the connection between the two and an
  // identity bind pose. Points are flat x, y, z triples; the last corner of each polygon is stored
  // as its complement. The returned reference points into a vector, so a further mesh() call may
  // invalidate it.
  fbx::FbxMesh& mesh(std::int64_t id, std::string name, std::vector<double> points, std::vector<std::int64_t> polys) {
    s.models.push_back(model(id, std::move(name), std::nullopt, {0, 0, 0}, "Mesh"));
    fbx::FbxMesh g;
    g.id = id + 1000;
    g.vertices = std::move(points);
    g.polygon_vertex_index = std::move(polys);
    s.meshes.push_back(std::move(g));
    s.connections.emplace_back(id + 1000, id);
    s.bind_poses[id] = fbx::kFbxIdentity;
    return s.meshes.back();
  }

  fbx::FbxCluster cluster(std::int64_t bone, std::vector<std::int64_t> idx, std::vector<double> w) {
    fbx::FbxCluster c;
    // The id depends on the number of skins added so far and on the bone, so two clusters on one
    // bone within the same skin get the same id unless the caller changes it.
    c.id = 5000 + static_cast<std::int64_t>(s.skins.size()) * 100 + bone;
    c.model = bone;
    c.indexes = std::move(idx);
    c.weights = std::move(w);
    // Only Hips and Spine get a matching link matrix. For any other bone it is the identity, and a
    // test that places such a bone elsewhere has to set the matrix itself.
    c.transform_link = file_order(bone == 100   ? translate(0, 100, 0)
                                  : bone == 101 ? translate(0, 110, 0)
                                                : kMat4Identity);
    return c;
  }

  // Attaches by geometry id, mesh_id + 1000. Calling it again for the same mesh adds a competing
  // skin and does not replace the first.
  void skin(std::int64_t mesh_id, std::vector<fbx::FbxCluster> clusters) {
    fbx::FbxSkin k;
    k.id = 4000 + static_cast<std::int64_t>(s.skins.size());
    k.geometry = mesh_id + 1000;
    k.clusters = std::move(clusters);
    s.skins.push_back(std::move(k));
  }

  // Leaves the scene unchanged, so a test can build, add to the scene and build again.
  base::Result<SkinnedSurface, std::string> build(std::vector<ExtraBone> extra = {},
                                                  std::vector<std::string> targets = {}) const {
    return rig_build_surfaces(s, rig, "abc", extra, targets);
  }
};

// A unit quad and a triangle, all on Hips.
Scene quad_scene() {
  Scene sc;
  // ~3 closes the quad 0, 1, 2, 3 and ~2 closes the triangle 1, 4, 2. They share points 1 and 2,
  // which shows that corners are not merged.
  sc.mesh(200, "Body", {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 5, 5, 5}, {0, 1, 2, ~3, 1, 4, ~2});
  sc.skin(200, {sc.cluster(100, {0, 1, 2, 3, 4}, {1, 1, 1, 1, 1})});
  return sc;
}

std::string left_out(std::string_view mesh, std::string_view reason) {
  return std::string(mesh) + std::string(kTextMeshLeftOut) + std::string(reason) + std::string(kTextMeshLeftOutEnd);
}

TEST(Surface, QuadAndTriangleGiveIndependentCorners) {
  auto r = quad_scene().build();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, 1u);
  EXPECT_EQ(r->coordinate_system, "CM_Y_UP_CM");
  EXPECT_EQ(r->asset_sha256, "abc");
  EXPECT_EQ(r->roles, (std::vector<std::string>{"Hips", "Spine"}));
  EXPECT_EQ(r->bone_ids, (std::vector<std::string>{"100", "101"}));
  EXPECT_EQ(r->root, 0u);
  EXPECT_EQ(r->rest_bones[1].position_cm, (Vec3{0, 110, 0}));
  EXPECT_EQ(r->rest_bones[1].rotation, (Quat{0, 0, 0, 1}));
  ASSERT_EQ(r->meshes.size(), 1u);
  const auto& m = r->meshes[0];
  EXPECT_EQ(m.node_id, "200");
  EXPECT_EQ(m.name, "Body");
  // The quad gives two triangles and the triangle one, so there are 3 * 3 = 9 vertices although
  // the mesh has only 5 points.
  ASSERT_EQ(m.vertices.size(), 9u);
  EXPECT_EQ(m.triangles, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_FALSE(m.post_bone);
  EXPECT_EQ(m.post_matrix, (std::array<double, 12>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}));
  for (std::uint32_t i = 0; i < 9; ++i) {
    const auto& v = m.vertices[i];
    // source_vertex is the running number of the corner in the output, not the index of the
    // control point: it reaches 8 here.
    EXPECT_EQ(v.source_vertex, i);
    ASSERT_EQ(v.influences.size(), 1u);
    EXPECT_EQ(v.influences[0].bone, 0);
    EXPECT_EQ(v.influences[0].weight, 1.0);
    for (std::size_t k = 0; k < 3; ++k) {
      // Hips rests unrotated at y = 100, so a bone-local position is the rest position with 100
      // taken off y: a corner at y = 1 has local y = -99.
      EXPECT_NEAR(v.influences[0].local_cm[k], v.rest_cm[k] - (k == 1 ? 100 : 0), 1e-9);
    }
  }
  // The triangle polygon comes last, as (0, 1, 2).
  EXPECT_EQ(m.vertices[6].rest_cm, (Vec3{1, 0, 0}));
  EXPECT_EQ(m.vertices[7].rest_cm, (Vec3{5, 5, 5}));
  EXPECT_EQ(m.vertices[8].rest_cm, (Vec3{1, 1, 0}));
  // The quad's two triangles keep its winding: the signed area over (x, y) is positive.
  for (std::size_t t = 0; t < 2; ++t) {
    const auto& a = m.vertices[3 * t].rest_cm;
    const auto& b = m.vertices[3 * t + 1].rest_cm;
    const auto& c = m.vertices[3 * t + 2].rest_cm;
    EXPECT_GT((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]), 0) << t;
  }
}

TEST(Surface, PolygonProjectionAndCornerCases) {
  // The polygon faces along z, so the projection keeps x and y. The next one lies in the plane x =
  // 7 and keeps y and z. Coordinates are copied rather than computed, which is why exact equality
  // holds.
  const std::vector<Vec3> xy = {{0, 0, 3}, {2, 0, 3}, {2, 1, 3}, {0, 1, 3}};
  const auto pxy = surface_polygon_project(xy);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(pxy[i], (std::array<double, 2>{xy[i][0], xy[i][1]}));
  const std::vector<Vec3> yz = {{7, 0, 0}, {7, 2, 0}, {7, 2, 1}, {7, 0, 1}};
  const auto pyz = surface_polygon_project(yz);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(pyz[i], (std::array<double, 2>{yz[i][1], yz[i][2]}));

  // A repeated first corner is cut as if it were not there.
  std::vector<Vec3> closed = xy;
  closed.push_back(xy[0]);
  EXPECT_EQ(surface_polygon_triangles(closed), surface_polygon_triangles(xy));
  // Fewer than three corners is a success with no triangles, not a failure.
  EXPECT_EQ(surface_polygon_triangles(std::vector<Vec3>{{0, 0, 0}, {1, 0, 0}})->size(), 0u);
  // Three corners are (0, 1, 2) whatever they are.
  EXPECT_EQ(surface_polygon_triangles(std::vector<Vec3>{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}),
            (std::vector<std::array<std::uint32_t, 3>>{{0, 1, 2}}));
}

TEST(Surface, FourWeightRuleAndNormalisation) {
  struct Case {
    std::vector<double> weights;                         // one cluster each, on alternating bones
    // The first number is the position of the cluster in the weights list, not a bone slot.
    std::vector<std::pair<std::uint32_t, double>> want;  // (cluster, weight), empty: excluded
    bool warned;
  };
  // With more than four entries the four largest are kept and divided by their sum. In the first
  // case 0.3 + 0.2 + 0.2 + 0.1 = 0.8, so 0.3 becomes 0.375 and 0.1 becomes 0.125. The warning
  // counts entries, zeros included, so five zeros raise it. If all weights are zero the first
  // cluster takes the full weight, while 0.5 and -0.5 cancel and exclude the mesh.
  const std::vector<Case> cases = {
      {{0.3, 0.2, 0.2, 0.1, 0.1, 0.1}, {{0, 0.375}, {1, 0.25}, {2, 0.25}, {3, 0.125}}, true},
      {{0.5, -0.5}, {}, false},
      {{0, 0}, {{0, 1.0}}, false},
      {{0, 0, 0, 0, 0}, {{0, 1.0}}, true},
      {{0.2, 0.2}, {{0, 0.5}, {1, 0.5}}, false},
      // Ties keep the earlier entry; weights not above 0 never enter the four.
      {{0.1, 0.4, 0.4, -1, 0.1, 0.1}, {{1, 0.4}, {2, 0.4}, {0, 0.1}, {4, 0.1}}, true},
  };
  for (const auto& c : cases) {
    Scene sc;
    sc.mesh(200, "Body", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, ~2});
    std::vector<fbx::FbxCluster> clusters;
    for (std::size_t k = 0; k < c.weights.size(); ++k) {
      // Even clusters go to Hips and odd ones to Spine, so the bone check below can tell clusters
      // apart only by parity; the weights do the rest. The id offset keeps clusters on the same
      // bone distinct.
      clusters.push_back(sc.cluster(k % 2 ? 101 : 100, {0, 1, 2}, {c.weights[k], c.weights[k], c.weights[k]}));
      clusters.back().id += static_cast<std::int64_t>(k) * 1000;
    }
    sc.skin(200, clusters);
    // A second mesh keeps the build alive when the first is left out.
    sc.mesh(210, "Spare", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, ~2});
    sc.skin(210, {sc.cluster(100, {0, 1, 2}, {1, 1, 1})});
    auto r = sc.build();
    ASSERT_TRUE(r) << r.error();
    const bool first_is_warning = !r->warnings.empty() && r->warnings[0] == kTextMoreThanFourWeights;
    EXPECT_EQ(first_is_warning, c.warned) << c.weights.size();
    if (c.want.empty()) {
      EXPECT_EQ(r->excluded_meshes, 1u);
      // The exclusion line is read from the back because a four-weight warning would stand in
      // front of it.
      EXPECT_EQ(r->warnings.back(), left_out("Body", kReasonSkinWeights));
      continue;
    }
    ASSERT_EQ(r->meshes.size(), 2u);
    const auto& inf = r->meshes[0].vertices[0].influences;
    ASSERT_EQ(inf.size(), c.want.size());
    for (std::size_t k = 0; k < inf.size(); ++k) {
      EXPECT_NEAR(inf[k].weight, c.want[k].second, 1e-6) << k;
      EXPECT_EQ(inf[k].bone, c.want[k].first % 2 ? 1 : 0) << k;
    }
  }
}

TEST(Surface, UnboundClusterAndBoneLookup) {
  Scene sc;
  // A helper under Spine (not a bone) and a loose node with no bone above it.
  sc.s.models.push_back(model(102, "SpineHelper", 101, {0, 0, 0}, "Null"));
  sc.s.models.push_back(model(103, "Loose", std::nullopt, {0, 0, 0}, "Null"));
  sc.mesh(200, "Body", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, ~2});
  auto helper = sc.cluster(102, {0}, {1});
  // cluster() would give the helper an identity link matrix; this one puts it where Spine is, at
  // height 110.
  helper.transform_link = file_order(translate(0, 110, 0));
  auto loose = sc.cluster(103, {1, 2}, {1, 1});
  sc.skin(200, {helper, loose});
  auto r = sc.build();
  ASSERT_TRUE(r) << r.error();
  const auto& v = r->meshes[0].vertices;
  // The helper has no slot of its own, so its weight passes to its parent Spine, slot 1. The loose
  // node has no parent to fall back on and gets -1.
  EXPECT_EQ(v[0].influences[0].bone, 1);
  EXPECT_EQ(v[1].influences[0].bone, -1);
  // Bone -1: the bone-local position is the rest position itself.
  EXPECT_EQ(v[1].influences[0].local_cm, v[1].rest_cm);
}

TEST(Surface, ExclusionsCountAndOrder) {
  Scene sc;
  sc.mesh(200, "NoPose", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, ~2});
  sc.skin(200, {sc.cluster(100, {0, 1, 2}, {1, 1, 1})});
  sc.s.bind_poses.erase(200);
  sc.mesh(210, "Unlinked", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, ~2});
  // The missing link alone excludes the mesh: this cluster carries no weights, and the other one
  // covers all three points.
  auto unlinked = sc.cluster(100, {}, {});
  unlinked.model.reset();
  sc.skin(210, {sc.cluster(100, {0, 1, 2}, {1, 1, 1}), unlinked});
  sc.mesh(220, "Kept", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, ~2});
  sc.skin(220, {sc.cluster(100, {0, 1, 2}, {1, 1, 1})});
  // No geometry, no skin: skipped without a trace.
  sc.s.models.push_back(model(230, "Bare", std::nullopt, {0, 0, 0}, "Mesh"));
  sc.mesh(240, "NoSkin", {0, 0, 0}, {~0});
  auto r = sc.build();
  ASSERT_TRUE(r) << r.error();
  // Only NoPose and Unlinked count. Their warnings follow the order in which the meshes were
  // added.
  EXPECT_EQ(r->excluded_meshes, 2u);
  EXPECT_EQ(r->warnings,
            (std::vector<std::string>{left_out("NoPose", kReasonBindPose), left_out("Unlinked", kReasonSkinBinding)}));
  ASSERT_EQ(r->meshes.size(), 1u);
  EXPECT_EQ(r->meshes[0].name, "Kept");

  // Only a mesh without bind pose: the build fails, its exclusion line goes with it.
  Scene only;
  only.mesh(200, "NoPose", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, ~2});
  only.skin(200, {only.cluster(100, {0, 1, 2}, {1, 1, 1})});
  only.s.bind_poses.clear();
  EXPECT_EQ(only.build().error(), kTextNoUsableMesh);
}

TEST(Surface, FourWeightWarningComesFirstAlsoFromALeftOutMesh) {
  Scene sc;
  // Five weights on a control point of a mesh whose other point sums to 0: left out, but its
  // five-weight point still raises the warning, ahead of the exclusion line.
  sc.mesh(200, "Body", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, ~2});
  std::vector<fbx::FbxCluster> clusters;
  // Five entries of 0.2 all fall on point 0. The next cluster lists point 1 twice with 0.5 and
  // -0.5, so that point sums to 0.
  for (int k = 0; k < 5; ++k) clusters.push_back(sc.cluster(100, {0}, {0.2}));
  clusters.push_back(sc.cluster(101, {1, 1}, {0.5, -0.5}));
  sc.skin(200, clusters);
  // A skin without clusters: every point falls to the first cluster, which is not there.
  sc.mesh(210, "Empty", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, ~2});
  sc.skin(210, {});
  sc.mesh(220, "Kept", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, ~2});
  sc.skin(220, {sc.cluster(100, {0, 1, 2}, {1, 1, 1})});
  auto r = sc.build();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->excluded_meshes, 2u);
  EXPECT_EQ(r->warnings,
            (std::vector<std::string>{std::string(kTextMoreThanFourWeights), left_out("Body", kReasonSkinWeights),
                                      left_out("Empty", kReasonSkinWeights)}));
}

TEST(Surface, SkinWithMostClustersLaterOnTies) {
  Scene sc;
  sc.mesh(200, "Body", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, ~2});
  sc.skin(200, {sc.cluster(100, {0, 1, 2}, {1, 1, 1})});
  sc.skin(200, {sc.cluster(101, {0, 1, 2}, {1, 1, 1})});
  auto tie = sc.build();
  ASSERT_TRUE(tie);
  // Both skins have one cluster, so the later one decides and the vertex follows Spine.
  EXPECT_EQ(tie->meshes[0].vertices[0].influences[0].bone, 1);
  // This skin has two clusters and beats both earlier ones. The skin added after it has only one,
  // so being last does not help it, and the vertex returns to Hips.
  sc.skin(200, {sc.cluster(100, {0}, {1}), sc.cluster(100, {1, 2}, {1, 1})});
  sc.skin(200, {sc.cluster(101, {0, 1, 2}, {1, 1, 1})});
  auto most = sc.build();
  ASSERT_TRUE(most);
  EXPECT_EQ(most->meshes[0].vertices[0].influences[0].bone, 0);
}

TEST(Surface, WholeBuildFailures) {
  Scene no_hips = quad_scene();
  // The name is matched with its case: "hips" does not count as Hips.
  no_hips.rig.bone_names[0] = "hips";
  EXPECT_EQ(no_hips.build().error(), kTextNoHips);

  Scene singular = quad_scene();
  singular.s.skins[0].clusters[0].transform_link = fbx::FbxMatrix{};
  EXPECT_EQ(singular.build().error(), kTextLinkNotInvertible);

  Scene foreign = quad_scene();
  // No model has the id 999. Unlike a cluster with no model at all, which leaves out one mesh, a
  // link to an unknown id fails the whole build.
  foreign.s.skins[0].clusters[0].model = 999;
  EXPECT_EQ(foreign.build().error(), kTextLinkNotModel);

  Scene rest = quad_scene();
  // An all-zero rotation has no inverse. No vertex is bound to Spine here, yet the build fails, so
  // the rest transforms are checked whether or not a mesh uses them.
  rest.rig.rotations[1] = Mat3{};
  EXPECT_EQ(rest.build().error(), kTextRestNotInvertible);

  // A polygon index beyond the vertices names the mesh, also for a hostile index whose 3c + 2
  // would overflow 64 bits.
  for (const std::int64_t bad :
       {std::int64_t{5}, std::numeric_limits<std::int64_t>::max() / 3 + 1, std::numeric_limits<std::int64_t>::max()}) {
    Scene sc = quad_scene();
    // The mesh has points 0 to 4, so 5 is the first index out of range. The complement marks it as
    // the closing corner of the polygon.
    sc.s.meshes[0].polygon_vertex_index = {0, 1, ~bad};
    EXPECT_EQ(sc.build().error(), std::string(kTextBadPolygonLead) + "Body" + std::string(kTextBadPolygonTail)) << bad;
  }
  // Entries after the last polygon are not a polygon, even when out of range.
  Scene trailing = quad_scene();
  trailing.s.meshes[0].polygon_vertex_index.push_back(77);
  auto t = trailing.build();
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->meshes[0].vertices.size(), 9u);
}

TEST(Surface, ValuesThatAreNoNumbersLeaveTheMeshOut) {
  struct Case {
    const char* what;
    std::function<void(Scene&)> spoil;
    std::string_view reason;
  };
  // Each entry damages one value of Body. vertices[3] and vertices[4] are the x and y of point 1;
  // 1e300 is finite as a double but far beyond the range of float. The projective matrix swaps z
  // and w and is its own inverse, so the corners at z = 0 get w = 0 while the one at z = 5 would
  // still divide.
  const std::vector<Case> cases = {
      {"NaN weight", [](Scene& s) { s.s.skins[0].clusters[0].weights[0] = std::nan(""); }, kReasonSkinWeights},
      {"infinite weight",
       [](Scene& s) { s.s.skins[0].clusters[0].weights[1] = std::numeric_limits<double>::infinity(); },
       kReasonSkinWeights},
      {"NaN point", [](Scene& s) { s.s.meshes[0].vertices[3] = std::nan(""); }, kReasonNonFinite},
      {"point beyond float", [](Scene& s) { s.s.meshes[0].vertices[4] = 1e300; }, kReasonNonFinite},
      {"bind pose without w", [](Scene& s) { s.s.bind_poses[200][15] = 0; }, kReasonNonFinite},
      // Invertible, but it sends the mesh's plane z = 0 to w = 0.
      {"projective link matrix",
       [](Scene& s) {
         s.s.skins[0].clusters[0].transform_link = file_order({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0});
       },
       kReasonNonFinite},
  };
  for (const auto& c : cases) {
    // Body has to stay the first mesh and the first skin, since the spoil functions address index
    // 0; Spare is therefore added after it.
    Scene sc = quad_scene();
    sc.mesh(210, "Spare", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, ~2});
    sc.skin(210, {sc.cluster(100, {0, 1, 2}, {1, 1, 1})});
    c.spoil(sc);
    auto r = sc.build();
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(r->warnings, std::vector<std::string>{left_out("Body", c.reason)}) << c.what;
    ASSERT_EQ(r->meshes.size(), 1u) << c.what;
    EXPECT_EQ(r->meshes[0].name, "Spare");
  }
}

TEST(Surface, PolygonOfTooManyCornersLeavesTheMeshOut) {
  Scene sc = quad_scene();
  std::vector<double> pts;
  std::vector<std::int64_t> poly;
  // One corner above the limit. The corners lie on a circle, so the polygon is convex and simple
  // and only their number can be the reason for leaving it out.
  const std::size_t n = kMaxPolygonCorners + 1;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
    pts.insert(pts.end(), {std::cos(a), std::sin(a), 0});
    poly.push_back(static_cast<std::int64_t>(i));
  }
  poly.back() = ~poly.back();
  sc.mesh(210, "Disc", pts, poly);
  std::vector<std::int64_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = static_cast<std::int64_t>(i);
  sc.skin(210, {sc.cluster(100, all, std::vector<double>(n, 1.0))});
  auto r = sc.build();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->warnings, std::vector<std::string>{left_out("Disc", kReasonPolygon)});

  // One corner fewer is cut into n - 3 triangles.
  poly.pop_back();
  // After the pop the new last index is still positive and has to be complemented, or the polygon
  // would have no end. The point that is no longer used stays in the mesh with its weight.
  poly.back() = ~poly.back();
  Scene ok = quad_scene();
  ok.mesh(210, "Disc", pts, poly);
  ok.skin(210, {ok.cluster(100, all, std::vector<double>(n, 1.0))});
  auto r2 = ok.build();
  ASSERT_TRUE(r2) << r2.error();
  // The disc now has exactly kMaxPolygonCorners corners, so the limit itself is still allowed.
  // Body stays in front of it as mesh 0.
  EXPECT_EQ(r2->meshes[1].vertices.size(), 3 * (kMaxPolygonCorners - 2));
}

TEST(Surface, MorphsMaterialsAndExtraBones) {
  Scene sc = quad_scene();
  auto& body = sc.s.meshes[0];
  // One material slot per polygon: slot 1 for the quad, slot 7 for the triangle. Slots index the
  // model's own list {901, 900}, so slot 1 is material 900, which stands at position 0 in the
  // scene's list; slot 7 is past the end.
  body.material_indices = {1, 7};
  sc.s.materials = {{900, "Skin", {1, 1, 1}}, {901, "Cloth", {1, 1, 1}}};
  sc.s.model_materials[200] = {901, 900};
  // Blend shapes: name parts after the last "." or ":", compared by their ASCII letters and digits.
  const auto shape = [&](std::int64_t id, std::string name, std::vector<std::int64_t> idx, std::vector<double> d) {
    fbx::FbxBlendShapeChannel ch;
    ch.id = id;
    ch.name = std::move(name);
    ch.geometry = body.id;
    ch.indexes = std::move(idx);
    ch.vertices = std::move(d);
    sc.s.blend_shape_channels.push_back(std::move(ch));
  };
  // Point 0 moves by 2 along y. Point 1 moves by only 1e-10 and is expected to give no morph. The
  // next shape also matches jawOpen, so both add to the same target.
  shape(1, "blendShape1.jawOpen", {0, 1}, {0, 2, 0, 1e-10, 0, 1e-10});
  shape(2, "Face:JawOpen", {2}, {1, 0, 0});
  shape(3, "mouthSmile.", {0}, {5, 5, 5});          // trailing separator: an empty name
  shape(4, "Smile:mouthSmile", {0, 1}, {1, 1, 1});  // short deltas: not read
  // Extra bones: a Null below the Spine; ids of rig bones and of no model are dropped.
  sc.s.models.push_back(model(105, "Jaw", 101, {0, 5, 3}, "Null"));
  // 100 is already a rig bone and 999 is no model, so both are dropped. 105 appears under two
  // names and both entries stay: repeats among the extra bones are not merged.
  const std::vector<ExtraBone> extra = {{"Jaw", 105}, {"Again", 100}, {"Ghost", 999}, {"Jaw2", 105}};
  auto r = sc.build(extra, {"eyeBlinkLeft", "jawOpen", "mouthSmile"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->roles, (std::vector<std::string>{"Hips", "Spine", "Jaw", "Jaw2"}));
  EXPECT_EQ(r->bone_ids, (std::vector<std::string>{"100", "101", "105", "105"}));
  // Jaw's offset (0, 5, 3) is added to Spine at (0, 110, 0).
  EXPECT_EQ(r->rest_bones[2].position_cm, (Vec3{0, 115, 3}));
  const auto& v = r->meshes[0].vertices;
  // Quad (polygon 0, slot 1: Skin at scene position 0), triangle (slot 7: none).
  EXPECT_EQ(v[0].material, 0u);
  EXPECT_EQ(v[8].material, std::nullopt);
  for (const auto& x : v) {
    // Corners are recognised by place because the quad and the triangle both use the point (1, 1,
    // 0) and each copy needs the morph. The 1 in the expected morph is the position of jawOpen in
    // the target list.
    std::vector<SurfaceMorph> want;
    if (x.rest_cm == Vec3{0, 0, 0}) want = {{1, {0, 2, 0}}};
    if (x.rest_cm == Vec3{1, 1, 0}) want = {{1, {1, 0, 0}}};
    EXPECT_EQ(x.morphs, want) << x.source_vertex;
  }
  // Without targets, no morphs at all.
  auto plain = sc.build(extra, {});
  ASSERT_TRUE(plain);
  for (const auto& x : plain->meshes[0].vertices) EXPECT_TRUE(x.morphs.empty());
}

TEST(Surface, MorphOffsetsFollowTheSkinningMatrix) {
  // An affine S (scene in metres, Z up): offset = 100 sum w S3 d.
  Scene sc;
  // The rows map (x, y, z) to (x, z, -y), turning the scene's z into the rig's y.
  sc.rig.axes = {1, 0, 0, 0, 0, 1, 0, -1, 0};
  sc.rig.unit_scale = 100;
  sc.mesh(200, "Body", {0, 0, 1, 0.1, 0, 1, 0, 0.1, 1}, {0, 1, ~2});
  // The bind pose shifts the mesh by 0.5 along x. This moves the rest position but must not enter
  // the morph offset, which is a difference of positions.
  sc.s.bind_poses[200] = file_order(translate(0.5, 0, 0));
  auto a = sc.cluster(100, {0, 1, 2}, {0.25, 0.25, 0.25});
  auto b = sc.cluster(101, {0, 1, 2}, {0.75, 0.75, 0.75});
  sc.skin(200, {a, b});
  fbx::FbxBlendShapeChannel ch;
  ch.name = "jawOpen";
  ch.geometry = 1200;
  ch.indexes = {0};
  ch.vertices = {0.01, 0.02, 0.03};
  sc.s.blend_shape_channels.push_back(ch);
  auto r = sc.build({}, {"jawOpen"});
  ASSERT_TRUE(r) << r.error();
  const auto& v0 = r->meshes[0].vertices[0];
  // Scene point (0.5, 0, 1) m -> rig (50, 100, -0) cm.
  EXPECT_NEAR(v0.rest_cm[0], 50, 1e-9);
  EXPECT_NEAR(v0.rest_cm[1], 100, 1e-9);
  EXPECT_NEAR(v0.rest_cm[2], 0, 1e-9);
  // The second influence belongs to Spine at height 110 although its weight of 0.75 is the larger:
  // with four or fewer entries the order of the clusters is kept.
  EXPECT_NEAR(v0.influences[1].local_cm[1], 100 - 110, 1e-9);
  ASSERT_EQ(v0.morphs.size(), 1u);
  // The delta (0.01, 0.02, 0.03) turns into (0.01, 0.03, -0.02) in rig axes, and the factor 100
  // gives (1, 3, -2). The weights 0.25 and 0.75 add up to 1 and leave it unscaled.
  EXPECT_NEAR(v0.morphs[0].offset[0], 1, 1e-9);
  EXPECT_NEAR(v0.morphs[0].offset[1], 3, 1e-9);
  EXPECT_NEAR(v0.morphs[0].offset[2], -2, 1e-9);
}

TEST(Mat4Inverse, InverseAndRefusals) {
  const Mat4 m = {2, 0, 1, 3, 0, 1, 0, -2, 1, 0, 3, 5, 0, 0, 0, 1};
  const auto inv = mat4_inverse(m);
  ASSERT_TRUE(inv);
  const Mat4 id = mat4_mul(m, *inv);
  for (std::size_t k = 0; k < 16; ++k) EXPECT_NEAR(id[k], kMat4Identity[k], 1e-12) << k;
  // A refusal is an empty result. It covers the singular zero matrix, a NaN entry, and finite
  // entries whose product overflows, as 1e308 times 1e308 does below.
  EXPECT_FALSE(mat4_inverse(Mat4{}));
  Mat4 nan = m;
  nan[5] = std::nan("");
  EXPECT_FALSE(mat4_inverse(nan));
  Mat4 huge = m;
  huge[0] = 1e308;
  huge[10] = 1e308;
  EXPECT_FALSE(mat4_inverse(huge));
}

// The sign gives the winding: (0, 0), (1, 0), (0, 1) runs counter-clockwise and yields +1, twice
// its area of 0.5; the reverse order yields -1.
double twice_area(std::span<const earcut::Point> p) {
  double a = 0;
  for (std::size_t i = 0, j = p.size() - 1; i < p.size(); j = i++) a += (p[j][0] - p[i][0]) * (p[i][1] + p[j][1]);
  return a;
}

TEST(Earcut, CoversSimplePolygons) {
  // A comb (concave, many reflex corners) below and above the hashing threshold.
  for (const std::size_t teeth : {std::size_t{5}, std::size_t{60}}) {
    // Each tooth adds two points and the base three more: 5 teeth make 13 points and 60 make 123,
    // one on either side of the threshold of 80.
    std::vector<earcut::Point> p;
    for (std::size_t t = 0; t < teeth; ++t) {
      const auto x = static_cast<double>(2 * t);
      p.push_back({x, 0});
      p.push_back({x + 1, 3});
    }
    p.push_back({static_cast<double>(2 * teeth), 0});
    p.push_back({static_cast<double>(2 * teeth), -1});
    p.push_back({0, -1});
    const auto tris = earcut::triangulate(p, 1'000'000);
    ASSERT_TRUE(tris);
    EXPECT_EQ(tris->size(), p.size() - 2) << teeth;
    double sum = 0;
    for (const auto& t : *tris) {
      const std::array<earcut::Point, 3> tri = {p[t[0]], p[t[1]], p[t[2]]};
      // The comb runs clockwise; every triangle comes out counter-clockwise, as the projection of
      // a polygon around its own normal always is.
      EXPECT_GT(twice_area(tri), 0) << teeth;
      sum += twice_area(tri);
    }
    // With 5 teeth the teeth cover 15 and the base 10, so the triangles sum to 50 in doubled area.
    // The outline itself gives -50 because it runs clockwise, hence the minus sign.
    EXPECT_NEAR(sum, -twice_area(p), 1e-9) << teeth;
  }
}

TEST(Earcut, BudgetEndsATangledLoop) {
  std::vector<earcut::Point> star;
  for (std::size_t i = 0; i < 301; ++i) {
    // Steps of 150 around 301 places visit each place once, since the two numbers share no factor.
    // Each edge runs nearly through the centre, so the edges cross one another heavily.
    const double a = 2 * std::numbers::pi * static_cast<double>(i * 150 % 301) / 301.0;
    star.push_back({std::cos(a), std::sin(a)});
  }
  // When the budget of 1000 is used up the cutter returns an empty result and no partial list of
  // triangles.
  EXPECT_FALSE(earcut::triangulate(star, 1000));
}

}  // namespace
}  // namespace plimo::rig

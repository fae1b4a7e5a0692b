// The proxy body on hand-made surfaces: welding, regions, patches, the simplifier's contract and
// the assembly of the proxy meshes, with the edge cases of each stage.
#include "plimo/rig/proxy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace plimo::rig {
namespace {

const std::vector<std::string> kRoles = {"Hips",       "Spine",      "Chest",      "Neck",   "Head",
                                         "Shoulder.L", "UpperArm.L", "LowerArm.L", "Hand.L", "UpperLeg.L",
                                         "LowerLeg.L", "Foot.L",     "Toe.L",      "Spine2", "UpperArm.R"};

SurfaceVertex vtx(std::uint32_t source, Vec3 p, std::vector<Influence> inf = {{0, 1.0, {0, 0, 0}}}) {
  SurfaceVertex v;
  v.source_vertex = source;
  v.rest_cm = p;
  v.influences = std::move(inf);
  return v;
}

SurfaceMesh mesh_of(std::vector<SurfaceVertex> vertices, std::vector<std::uint32_t> triangles,
                    std::string name = "Body") {
  SurfaceMesh m;
  m.node_id = "7";
  m.name = std::move(name);
  m.vertices = std::move(vertices);
  m.triangles = std::move(triangles);
  return m;
}

// Triangles (A, B, C) and (C', B', D): the second runs along B-C the other way, with its own
// copies of the two shared vertices.
SurfaceMesh two_triangles(SurfaceVertex b_copy, SurfaceVertex c_copy, bool same_winding = false) {
  std::vector<SurfaceVertex> v = {vtx(0, {0, 0, 0}), vtx(1, {1, 0, 0}), vtx(2, {0, 1, 0}), c_copy, b_copy,
                                  vtx(5, {1, 1, 0})};
  if (same_winding) return mesh_of(v, {0, 1, 2, 4, 3, 5});
  return mesh_of(v, {0, 1, 2, 3, 4, 5});
}

TEST(ProxyWeld, CopiesAcrossAnOppositeEdgeBecomeOne) {
  const auto w = proxy_weld_mesh(two_triangles(vtx(4, {1, 0, 0}), vtx(3, {0, 1, 0})));
  EXPECT_EQ(w.vertices.size(), 4u);
  EXPECT_EQ(w.nonmanifold_edge_count, 0u);
  EXPECT_TRUE(w.held_triangles.empty());
  EXPECT_EQ(w.indices, (std::vector<std::uint32_t>{0, 1, 2, 2, 1, 3}));
  EXPECT_EQ(w.source_vertices[1], (std::vector<std::uint32_t>{1, 4}));
  EXPECT_EQ(w.source_vertices[2], (std::vector<std::uint32_t>{2, 3}));
}

TEST(ProxyWeld, KeysDecideWhatMayJoin) {
  struct Case {
    const char* what;
    SurfaceVertex b_copy;
    std::size_t welded;
  };
  const std::vector<Case> cases = {
      {"different weight", vtx(4, {1, 0, 0}, {{0, 0.5, {0, 0, 0}}, {1, 0.5, {0, 0, 0}}}), 6},
      {"an extra influence of weight 0", vtx(4, {1, 0, 0}, {{1, 0.0, {0, 0, 0}}, {0, 1.0, {0, 0, 0}}}), 6},
      {"minus zero", vtx(4, {1, -0.0, -0.0}), 4},
      {"different position", vtx(4, {1, 0, 1e-9}), 6},
  };
  for (const auto& c : cases) {
    const auto w = proxy_weld_mesh(two_triangles(c.b_copy, vtx(3, {0, 1, 0})));
    EXPECT_EQ(w.vertices.size(), c.welded) << c.what;
    EXPECT_EQ(w.nonmanifold_edge_count, 0u) << c.what;
    EXPECT_TRUE(w.held_triangles.empty()) << c.what;
  }
  // The same influences listed in another order weld.
  std::vector<SurfaceVertex> v = {
      vtx(0, {0, 0, 0}), vtx(1, {1, 0, 0}, {{0, 0.25, {1, 2, 3}}, {1, 0.75, {4, 5, 6}}}), vtx(2, {0, 1, 0}),
      vtx(3, {0, 1, 0}), vtx(4, {1, 0, 0}, {{1, 0.75, {4, 5, 6}}, {0, 0.25, {1, 2, 3}}}), vtx(5, {1, 1, 0})};
  EXPECT_EQ(proxy_weld_mesh(mesh_of(v, {0, 1, 2, 3, 4, 5})).vertices.size(), 4u);
}

TEST(ProxyWeld, BadEdgesHoldTheirTriangles) {
  {  // same winding
    const auto w = proxy_weld_mesh(two_triangles(vtx(4, {1, 0, 0}), vtx(3, {0, 1, 0}), true));
    EXPECT_EQ(w.nonmanifold_edge_count, 1u);
    EXPECT_EQ(w.held_triangles, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(w.vertices.size(), 6u);
  }
  {  // three triangles on one edge, held in use order
    std::vector<SurfaceVertex> v = {vtx(0, {0, 0, 0}), vtx(1, {1, 0, 0}), vtx(2, {0, 1, 0}), vtx(3, {0, -1, 0}),
                                    vtx(4, {0, 0, 1})};
    const auto w = proxy_weld_mesh(mesh_of(v, {0, 1, 2, 1, 0, 3, 0, 1, 4}));
    EXPECT_EQ(w.nonmanifold_edge_count, 1u);
    EXPECT_EQ(w.held_triangles, (std::vector<std::uint32_t>{0, 1, 2}));
  }
  {  // zero area (two coinciding corners, and a sliver) is held; its edges still stitch
    std::vector<SurfaceVertex> v = {vtx(0, {0, 0, 0}), vtx(1, {1, 0, 0}), vtx(2, {2, 0, 0}),
                                    vtx(3, {2, 0, 0}), vtx(4, {1, 0, 0}), vtx(5, {1, -1, 0})};
    const auto w = proxy_weld_mesh(mesh_of(v, {0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(w.held_triangles, (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(w.vertices.size(), 4u);
    EXPECT_EQ(w.nonmanifold_edge_count, 0u);
  }
  {  // a T-junction: the edges do not match, nothing joins or is held
    std::vector<SurfaceVertex> v = {vtx(0, {0, 0, 0}), vtx(1, {2, 0, 0}), vtx(2, {1, 1, 0}),
                                    vtx(3, {1, 0, 0}), vtx(4, {0, 0, 0}), vtx(5, {1, -1, 0})};
    const auto w = proxy_weld_mesh(mesh_of(v, {0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(w.vertices.size(), 6u);
    EXPECT_TRUE(w.held_triangles.empty());
  }
  {  // vertices without triangles
    const auto w = proxy_weld_mesh(mesh_of({vtx(0, {0, 0, 0}), vtx(1, {0, 0, 0})}, {}));
    EXPECT_EQ(w.vertices.size(), 2u);
    EXPECT_TRUE(w.indices.empty());
  }
}

TEST(ProxyRegions, VertexRegionsFollowTheTable) {
  struct Case {
    std::vector<std::pair<std::string, double>> weights;
    BodyRegion region;
  };
  const std::vector<Case> cases = {
      {{{"Hand.L", 0.3}, {"LowerArm.L", 0.7}}, BodyRegion::Hand},
      {{{"Hand.L", 0.2}, {"LowerArm.L", 0.8}}, BodyRegion::Arm},
      {{{"Spine2", 0.05}, {"Shoulder.R", 0.05}}, BodyRegion::TorsoShoulder},
      {{{"Spine2", 0.04}, {"UpperArm.R", 0.9}}, BodyRegion::Arm},
      {{{"Spine42", 0.4}}, BodyRegion::Torso},
      {{{"SpineA", 0.4}}, BodyRegion::Other},
      {{{"Chest1", 0.4}}, BodyRegion::Other},
      {{{"UpperChest", 0.4}}, BodyRegion::Other},
      {{{"Toe.L", 0.3}}, BodyRegion::Foot},
      {{{"Toe", 0.3}}, BodyRegion::Other},
      {{{"ToeEnd.R", 0.3}}, BodyRegion::Foot},
      {{{"Head", 0.5}}, BodyRegion::Head},
      {{{"Head", 0.49}, {"Hips", 0.51}}, BodyRegion::Other},
      {{{"HeadTop", 0.9}}, BodyRegion::Other},
      {{{"Neck", 0.6}}, BodyRegion::Head},
      {{}, BodyRegion::Other},
  };
  for (const auto& c : cases) {
    std::vector<std::string> roles;
    SurfaceVertex v;
    for (const auto& [role, w] : c.weights) {
      v.influences.push_back({std::int32_t(roles.size()), w, {0, 0, 0}});
      roles.push_back(role);
    }
    v.influences.push_back({-1, 5.0, {0, 0, 0}});  // no bone: counts nowhere
    EXPECT_EQ(proxy_vertex_region(v, roles), c.region) << (c.weights.empty() ? "" : c.weights[0].first);
  }
}

// A fan of triangles around vertex 0 on the plane z = 0, each outer vertex on its own bone.
WeldedMesh fan(std::size_t triangles) {
  WeldedMesh w;
  w.vertices.push_back(vtx(0, {0, 0, 0}, {{0, 1, {0, 0, 0}}}));
  for (std::size_t i = 0; i <= triangles; ++i) {
    const double a = double(i) * 0.3;
    w.vertices.push_back(
        vtx(std::uint32_t(i + 1), {std::cos(a), std::sin(a), 0}, {{std::int32_t(i + 1), 1, {0, 0, 0}}}));
  }
  for (std::uint32_t i = 0; i < triangles; ++i) w.indices.insert(w.indices.end(), {0, i + 1, i + 2});
  w.source_vertices.resize(w.vertices.size());
  return w;
}

TEST(ProxyPatches, BonesRegionsAndEdgesBoundPatches) {
  std::vector<std::string> roles(20, "Hips");
  const ProxyParams params;
  {  // the ninth bone starts a new patch: bones 0,1,2 then one more per triangle
    auto w = fan(10);
    std::vector<std::uint8_t> locks(w.vertices.size());
    const auto p = proxy_build_patches(w, roles, params, locks);
    ASSERT_EQ(p.patches.size(), 2u);
    EXPECT_EQ(p.patches[0].triangles, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(p.patches[0].bones, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(p.patches[1].triangles, (std::vector<std::uint32_t>{6, 7, 8, 9}));
    EXPECT_TRUE(w.held_triangles.empty());
    EXPECT_EQ(std::count(locks.begin(), locks.end(), 1), 0);
  }
  {  // a triangle of nine bones is held, belongs to no patch and its corners are locked
    auto w = fan(2);
    w.vertices[0].influences = {{10, 0.2, {}}, {11, 0.2, {}}, {12, 0.2, {}}, {13, 0.2, {}},
                                {14, 0.1, {}}, {15, 0.1, {}}, {16, 0.0, {}}};
    w.vertices[1].influences.push_back({17, 0.5, {}});
    w.held_triangles = {1};  // already held by the weld: stays once, in front
    std::vector<std::uint8_t> locks(w.vertices.size());
    const auto p = proxy_build_patches(w, roles, params, locks);
    EXPECT_EQ(w.held_triangles, (std::vector<std::uint32_t>{1, 0}));
    EXPECT_TRUE(p.patches.empty());
    EXPECT_EQ(locks, (std::vector<std::uint8_t>{1, 1, 1, 1}));
  }
  {  // touching at a vertex only, or across an edge of three triangles: separate patches
    WeldedMesh w;
    for (int i = 0; i < 7; ++i) w.vertices.push_back(vtx(std::uint32_t(i), {double(i), double(i * i), 0}));
    w.indices = {0, 1, 2, 0, 3, 4, 5, 6, 0, 6, 5, 1, 5, 6, 2};
    w.source_vertices.resize(7);
    std::vector<std::uint8_t> locks(7);
    const auto p = proxy_build_patches(w, roles, params, locks);
    ASSERT_EQ(p.patches.size(), 5u);
  }
  {  // triangle regions: the most demanding corner, ties to the lower region
    WeldedMesh w;
    const std::vector<std::string> r = {"Hips", "UpperArm.L", "Hand.L"};
    w.vertices = {vtx(0, {0, 0, 0}, {{0, 1, {}}}), vtx(1, {1, 0, 0}, {{1, 1, {}}}), vtx(2, {0, 1, 0}, {{2, 1, {}}})};
    w.indices = {0, 1, 2};
    w.source_vertices.resize(3);
    std::vector<std::uint8_t> locks(3);
    EXPECT_EQ(proxy_build_patches(w, r, params, locks).triangle_regions[0], BodyRegion::Hand);
    ProxyParams flat;
    flat.region_tolerance.fill(0.1);
    EXPECT_EQ(proxy_build_patches(w, r, flat, locks).triangle_regions[0], BodyRegion::Other);
  }
}

// A flat grid of n x n quads, stored as the surface builder stores it: one vertex per corner.
SurfaceMesh grid(int n, double size = 10.0, std::int32_t bone = 0) {
  SurfaceMesh m;
  m.node_id = "42";
  m.name = "Grid";
  auto corner = [&](int i, int j) {
    const auto id = std::uint32_t(m.vertices.size());
    m.vertices.push_back(vtx(std::uint32_t(i * (n + 1) + j), {size * i / n, size * j / n, 0},
                             {{bone, 1.0, {size * i / n, size * j / n, 0}}}));
    return id;
  };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const auto a = corner(i, j), b = corner(i + 1, j), c = corner(i + 1, j + 1);
      const auto d = corner(i, j), e = corner(i + 1, j + 1), f = corner(i, j + 1);
      m.triangles.insert(m.triangles.end(), {a, b, c, d, e, f});
    }
  return m;
}

SkinnedSurface surface_of(std::vector<SurfaceMesh> meshes) {
  SkinnedSurface s;
  s.roles = kRoles;
  s.bone_ids = std::vector<std::string>(kRoles.size(), "1");
  s.rest_bones.resize(kRoles.size());
  s.asset_sha256 = "ab";
  s.warnings = {"earlier"};
  s.excluded_meshes = 2;
  s.meshes = std::move(meshes);
  return s;
}

TEST(ProxyBuild, FlatGridShrinksAndKeepsItsBorder) {
  const auto s = surface_of({grid(12)});
  const auto body = rig_build_proxy(s, {}, {});
  ASSERT_TRUE(body) << body.error();
  const auto& pm = body->surface.meshes[0];
  EXPECT_LT(pm.triangles.size(), s.meshes[0].triangles.size() / 4);
  EXPECT_EQ(pm.triangles.size() % 3, 0u);
  // Every border vertex of the grid stays, unmoved.
  std::set<std::uint32_t> sources;
  for (const auto& v : pm.vertices) sources.insert(v.source_vertex);
  for (int i = 0; i <= 12; ++i)
    for (int j : {0, 12}) {
      EXPECT_TRUE(sources.count(std::uint32_t(i * 13 + j)));
      EXPECT_TRUE(sources.count(std::uint32_t(j * 13 + i)));
    }
  // Everything but meshes and warnings is copied through.
  EXPECT_EQ(body->surface.roles, s.roles);
  EXPECT_EQ(body->surface.asset_sha256, "ab");
  EXPECT_EQ(body->surface.excluded_meshes, 2u);
  EXPECT_EQ(body->surface.meshes[0].node_id, "42");
  EXPECT_EQ(body->regions[0].welded_vertex_count, 169u);
  EXPECT_EQ(body->regions[0].welded_triangle_regions.size(), 288u);
  EXPECT_EQ(body->regions[0].proxy_triangle_regions.size(), pm.triangles.size() / 3);
  EXPECT_EQ(body->surface.warnings.front(), "earlier");

  // A kept source vertex in the middle stays too.
  KeptVertices kept{{"42", {6 * 13 + 6}}, {"no such mesh", {1, 2, 3}}};
  const auto with = rig_build_proxy(s, {}, kept);
  ASSERT_TRUE(with);
  bool found = false;
  for (const auto& v : with->surface.meshes[0].vertices) found |= v.source_vertex == 6 * 13 + 6;
  EXPECT_TRUE(found);
  // A map entry for a mesh nobody has changes nothing.
  const auto other = rig_build_proxy(s, {}, {{"no such mesh", {6 * 13 + 6}}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->surface, body->surface);
}

TEST(ProxyBuild, RatioOneGivesTheWeldedMeshPatchesFirst) {
  ProxyParams keep;
  keep.triangle_ratio = 1.0;
  auto m = grid(3);
  // One triangle stored twice in the same winding: both copies and their twin are held.
  m.triangles.insert(m.triangles.end(), {0, 1, 2});
  const auto body = rig_build_proxy(surface_of({m}), keep, {});
  ASSERT_TRUE(body);
  const auto w = proxy_weld_mesh(m);
  ASSERT_FALSE(w.held_triangles.empty());
  const auto& pm = body->surface.meshes[0];
  EXPECT_EQ(pm.triangles.size(), m.triangles.size());
  // Held triangles come last, each as Other.
  const auto& regions = body->regions[0].proxy_triangle_regions;
  for (std::size_t k = 0; k < w.held_triangles.size(); ++k) {
    const auto t = w.held_triangles[k];
    const auto at = pm.triangles.size() / 3 - w.held_triangles.size() + k;
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(pm.vertices[pm.triangles[3 * at + c]].source_vertex, m.vertices[m.triangles[3 * t + c]].source_vertex);
    EXPECT_EQ(regions[at], BodyRegion::Other);
  }
  // Vertices numbered in order of first use.
  std::uint32_t next = 0;
  for (auto c : pm.triangles) {
    ASSERT_LE(c, next);
    if (c == next) ++next;
  }
  // Nothing was reduced, so nothing is over the budget of a ratio of 1.
  ASSERT_EQ(body->warnings.size(), 1u);
  EXPECT_EQ(body->warnings[0], "Grid" + std::string(kTextProxyNonManifoldLead) +
                                   std::to_string(w.nonmanifold_edge_count) + std::string(kTextProxyNonManifoldTail));
  // One bad edge: one warning with the count 1, before the size warning.
  const auto one = rig_build_proxy(surface_of({two_triangles(vtx(4, {1, 0, 0}), vtx(3, {0, 1, 0}), true)}), {}, {});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->warnings.size(), 2u);
  EXPECT_EQ(one->warnings[0],
            "Body" + std::string(kTextProxyNonManifoldLead) + "1" + std::string(kTextProxyNonManifoldTail));
  EXPECT_EQ(one->surface.warnings, (std::vector<std::string>{"earlier", one->warnings[0], one->warnings[1]}));
}

TEST(ProxyBuild, SmallAndEmptyInputs) {
  {  // one triangle: the target is one triangle, never none
    const auto body = rig_build_proxy(
        surface_of({mesh_of({vtx(0, {0, 0, 0}), vtx(1, {1, 0, 0}), vtx(2, {0, 1, 0})}, {0, 1, 2})}), {}, {});
    ASSERT_TRUE(body);
    EXPECT_EQ(body->surface.meshes[0].triangles.size(), 3u);
    EXPECT_TRUE(body->warnings.empty());
  }
  {  // a mesh without triangles
    const auto body = rig_build_proxy(surface_of({mesh_of({vtx(0, {0, 0, 0}), vtx(1, {1, 0, 0})}, {})}), {}, {});
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->surface.meshes[0].vertices.empty());
    EXPECT_TRUE(body->regions[0].welded_triangle_regions.empty());
    EXPECT_EQ(body->regions[0].welded_vertex_count, 2u);
    EXPECT_TRUE(body->warnings.empty());
  }
  {  // no meshes
    const auto body = rig_build_proxy(surface_of({}), {}, {});
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->surface.meshes.empty());
    EXPECT_TRUE(body->regions.empty());
    EXPECT_EQ(body->surface.warnings, std::vector<std::string>{"earlier"});
  }
  {  // every triangle held (degenerate): carried over in held order, all Other
    const auto m = mesh_of({vtx(0, {0, 0, 0}), vtx(1, {1, 0, 0}), vtx(2, {2, 0, 0}), vtx(3, {3, 0, 0})},
                           {0, 1, 2, 1, 2, 3, 3, 2, 1});
    const auto body = rig_build_proxy(surface_of({m}), {}, {});
    ASSERT_TRUE(body);
    EXPECT_EQ(body->surface.meshes[0].triangles.size(), 9u);
    EXPECT_EQ(body->regions[0].proxy_triangle_regions, std::vector<BodyRegion>(3, BodyRegion::Other));
    EXPECT_EQ(body->warnings.back(), m.name + std::string(kTextProxySize));
  }
}

TEST(ProxyBuild, BrokenPreconditionsAreErrors) {
  auto m = grid(2);
  m.triangles.push_back(999);
  m.triangles.insert(m.triangles.end(), {0, 1});
  auto bad = rig_build_proxy(surface_of({m}), {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Grid" + std::string(kTextProxyBadCorner));
  auto b = grid(2, 10.0, 99);
  bad = rig_build_proxy(surface_of({b}), {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Grid" + std::string(kTextProxyBadBone));
  // Ratios and limits that are no numbers simplify nothing away that they should not.
  ProxyParams odd;
  odd.triangle_ratio = std::nan("");
  odd.region_tolerance.fill(std::nan(""));
  const auto body = rig_build_proxy(surface_of({grid(4)}), odd, {});
  ASSERT_TRUE(body);
  EXPECT_EQ(body->surface.meshes[0].triangles.size(), grid(4).triangles.size());
}

// Random skinned meshes: a bumpy grid of four bones with some faults mixed in.
SurfaceMesh random_mesh(std::mt19937& rng, int n) {
  std::uniform_real_distribution<double> u(0, 1);
  SurfaceMesh m = grid(n);
  for (auto& v : m.vertices) {
    const auto i = v.source_vertex / std::uint32_t(n + 1), j = v.source_vertex % std::uint32_t(n + 1);
    v.rest_cm[2] = std::sin(double(i) * 0.7) * std::cos(double(j) * 0.4) * 2.0;
    const double a = double(i) / n;
    v.influences = {{std::int32_t(1 + (i * 4) / std::uint32_t(n + 1)), 0.5 + 0.5 * a, {1, 2, 3}},
                    {8, 0.5 - 0.5 * a, {double(j), 0, 0}}};
  }
  // Vertices that differ from their twins: seams of the skin.
  for (int k = 0; k < n; ++k) m.vertices[std::size_t(rng() % m.vertices.size())].influences[0].weight += 0.01;
  // A triangle three times, one reversed copy, a sliver.
  const auto t = (rng() % (m.triangles.size() / 3)) * 3;
  m.triangles.insert(m.triangles.end(), {m.triangles[t], m.triangles[t + 1], m.triangles[t + 2]});
  m.triangles.insert(m.triangles.end(), {m.triangles[t + 2], m.triangles[t + 1], m.triangles[t]});
  m.triangles.insert(m.triangles.end(), {m.triangles[0], m.triangles[0], m.triangles[1]});
  return m;
}

TEST(ProxyProperties, RandomMeshes) {
  std::mt19937 rng(7);
  const ProxyParams params;
  for (int round = 0; round < 12; ++round) {
    const auto m = random_mesh(rng, 6 + round);
    auto w = proxy_weld_mesh(m);
    // Joined vertices have equal positions and skin.
    std::vector<std::uint32_t> welded_of(m.vertices.size(), ~0u);
    for (std::size_t c = 0; c < m.triangles.size(); ++c) welded_of[m.triangles[c]] = w.indices[c];
    for (std::size_t v = 0; v < m.vertices.size(); ++v) {
      if (welded_of[v] == ~0u) continue;
      const auto& joined = w.vertices[welded_of[v]];
      EXPECT_EQ(joined.rest_cm, m.vertices[v].rest_cm);
      EXPECT_EQ(joined.influences, m.vertices[v].influences);
    }
    const auto held_by_weld = w.held_triangles;
    std::vector<std::uint8_t> locks(w.vertices.size());
    const auto p = proxy_build_patches(w, kRoles, params, locks);
    // Held: the weld's first, then those over 8 bones; patches cover the rest once.
    EXPECT_TRUE(std::equal(held_by_weld.begin(), held_by_weld.end(), w.held_triangles.begin()));
    std::vector<int> cover(w.indices.size() / 3, 0);
    for (const auto& patch : p.patches) {
      EXPECT_LE(patch.bones.size(), 8u);
      EXPECT_TRUE(std::is_sorted(patch.bones.begin(), patch.bones.end()));
      for (auto t : patch.triangles) {
        cover[t]++;
        EXPECT_EQ(p.triangle_regions[t], patch.region);
      }
    }
    // Each patch is edge-connected through edges of exactly two triangles.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint32_t>> edge_users;
    for (std::uint32_t t = 0; t < w.indices.size() / 3; ++t)
      for (int e = 0; e < 3; ++e) {
        const auto a = w.indices[3 * t + e], b = w.indices[3 * t + (e + 1) % 3];
        edge_users[{std::min(a, b), std::max(a, b)}].push_back(t);
      }
    for (const auto& patch : p.patches) {
      const std::set<std::uint32_t> members(patch.triangles.begin(), patch.triangles.end());
      std::set<std::uint32_t> reached{patch.triangles[0]};
      std::vector<std::uint32_t> todo{patch.triangles[0]};
      while (!todo.empty()) {
        const auto t = todo.back();
        todo.pop_back();
        for (int e = 0; e < 3; ++e) {
          const auto a = w.indices[3 * t + e], b = w.indices[3 * t + (e + 1) % 3];
          const auto& users = edge_users[{std::min(a, b), std::max(a, b)}];
          if (users.size() != 2) continue;
          for (auto u : users)
            if (members.count(u) && reached.insert(u).second) todo.push_back(u);
        }
      }
      EXPECT_EQ(reached.size(), members.size());
    }
    for (auto t : w.held_triangles) cover[t] += 10;
    for (auto c : cover) EXPECT_TRUE(c == 1 || c == 10) << c;
    // Two builds (with fresh hash seeds) agree.
    const auto s = surface_of({m});
    const auto a = rig_build_proxy(s, params, {});
    const auto b = rig_build_proxy(s, params, {});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->surface, b->surface);
    EXPECT_EQ(a->regions, b->regions);
    // The simplifier's contract, patch by patch.
    std::vector<float> pos;
    for (const auto& v : w.vertices)
      for (double x : v.rest_cm) pos.push_back(float(x));
    for (const auto& patch : p.patches) {
      const auto out = proxy_simplify_patch(w, pos, locks, patch, params);
      EXPECT_LE(out.size(), patch.triangles.size() * 3);
      EXPECT_EQ(out.size() % 3, 0u);
      std::set<std::uint32_t> mine, kept(out.begin(), out.end());
      std::set<std::pair<std::uint32_t, std::uint32_t>> half;
      for (auto t : patch.triangles)
        for (int e = 0; e < 3; ++e) {
          mine.insert(w.indices[3 * t + e]);
          half.insert({w.indices[3 * t + e], w.indices[3 * t + (e + 1) % 3]});
        }
      for (auto v : kept) EXPECT_TRUE(mine.count(v));
      for (auto v : mine)
        if (locks[v]) {
          EXPECT_TRUE(kept.count(v));
        }
      for (const auto& [x, y] : half)
        if (!half.count({y, x})) {
          EXPECT_TRUE(kept.count(x) && kept.count(y));
        }
    }
  }
}

TEST(ProxyBuild, ManySeparateQuadsEachStayWhole) {
  // Hair cards: every quad is a patch of its own and all its vertices are on its border.
  SurfaceMesh m;
  m.node_id = "hair";
  m.name = "Hair";
  constexpr std::uint32_t kQuads = 10000;
  for (std::uint32_t q = 0; q < kQuads; ++q) {
    const double x = q % 200, y = q / 200;
    const auto base = std::uint32_t(m.vertices.size());
    for (auto [dx, dy] : {std::pair{0.0, 0.0}, {0.5, 0.0}, {0.5, 0.5}, {0.0, 0.5}})
      m.vertices.push_back(vtx(base, {x + dx, y + dy, 0}, {{std::int32_t(q % 3), 1.0, {x, y, 0}}}));
    m.triangles.insert(m.triangles.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
  }
  const auto body = rig_build_proxy(surface_of({m}), {}, {});
  ASSERT_TRUE(body);
  EXPECT_EQ(body->surface.meshes[0].triangles.size(), m.triangles.size());
}

}  // namespace
}  // namespace plimo::rig

// The limb proxy check on small surfaces whose answers are known, its chunking, and the attempt
// loop of surface set-up with stand-in builders and checks.
#include "plimo/rigwise/proxy_check.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "plimo/rigwise/mesh_setup.hpp"
#include "surface_fixture.hpp"

namespace plimo::rigwise {
namespace {

// Only the roles and their parents are filled in. There is no Chest, and both shoulders hang
// directly from Spine. The rest pose test depends on this: pose 4 then turns Spine and carries
// Shoulder.L with it.
rig::RigSetup small_setup() {
  rig::RigSetup setup;
  setup.role_parents = {
      {"Hips", std::nullopt},       {"Spine", "Hips"},        {"Shoulder.L", "Spine"}, {"UpperArm.L", "Shoulder.L"},
      {"LowerArm.L", "UpperArm.L"}, {"Hand.L", "LowerArm.L"}, {"Shoulder.R", "Spine"}, {"UpperArm.R", "Shoulder.R"},
      {"LowerArm.R", "UpperArm.R"}, {"Hand.R", "LowerArm.R"}};
  return setup;
}

// The proxy is a plain copy of the character with one region for each triangle (three indices make
// one triangle). With every region set to Other, a single tolerance applies to the whole surface,
// which the tolerance test counts on.
rig::ProxyBody same_as(const rig::SkinnedSurface& s) {
  rig::ProxyBody p;
  p.surface = s;
  for (const auto& m : s.meshes) {
    rig::ProxyMeshRegions r;
    r.welded_triangle_regions.assign(m.triangles.size() / 3, rig::BodyRegion::Other);
    r.proxy_triangle_regions = r.welded_triangle_regions;
    p.regions.push_back(r);
  }
  return p;
}

// The solver mesh is made from the character, while the proxy is handed over as it is, so a test
// can alter the proxy alone and see the difference reported.
base::Result<ProxyCheckReport, std::string> check(const rig::SkinnedSurface& s, const rig::ProxyBody& p) {
  auto mesh = surface_to_solver_mesh(s);
  EXPECT_TRUE(mesh) << mesh.error();
  // EXPECT_TRUE records a failure but carries on, so the error has to be returned here before the
  // mesh is dereferenced.
  if (!mesh) return base::unexpected(mesh.error());
  return proxy_check_run(s, *mesh, p, small_setup(), rig::ProxyParams{});
}

TEST(ProxyCheck, AProxyEqualToTheCharacterPasses) {
  const auto s = test::small_body();
  auto report = check(s, same_as(s));
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->passed);
  EXPECT_EQ(report->violations, 0u);
  // The distance comes from floating-point geometry, so even identical surfaces are compared with
  // a small bound and not with zero.
  EXPECT_LT(report->max_distance, 1e-9);
  // The report keeps an entry for each mesh, even one with nothing flagged. The entry is an empty
  // set, not an absent key.
  ASSERT_EQ(report->flagged.size(), s.meshes.size());
  for (const auto& [node, numbers] : report->flagged) EXPECT_TRUE(numbers.empty()) << node;
}

TEST(ProxyCheck, AMissingPartFlagsTheCharacterTrianglesAroundIt) {
  const auto s = test::small_body();
  auto p = same_as(s);
  // The proxy of mesh 2 loses its last quad (triangles 4 and 5: vertices 4 to 7).
  p.surface.meshes[2].triangles.resize(12);
  // Twelve indices leave four triangles, so the proxy's region list must shrink to four as well.
  // The welded list keeps its full length, since it does not follow the proxy's triangles.
  p.regions[2].proxy_triangle_regions.resize(4);
  auto report = check(s, p);
  ASSERT_TRUE(report) << report.error();
  EXPECT_FALSE(report->passed);
  EXPECT_GT(report->violations, 0u);
  // The set holds vertex numbers, not triangle numbers. The removed triangles 4 and 5 use vertices
  // 4 to 7, and the vertices of the remaining quads must stay out of it.
  EXPECT_EQ(report->flagged.at("1002"), (std::set<std::uint32_t>{4, 5, 6, 7}));
  for (const auto& [node, numbers] : report->flagged) {
    if (node != "1002") {
      EXPECT_TRUE(numbers.empty()) << node;
    }
  }
}

// The two cases bracket the slack: 0.3 plus 0.5e-7 still passes and 0.3 plus 2e-7 fails, so the
// slack lies between those two extras.
TEST(ProxyCheck, ATolerancePassesUpToItsSlack) {
  for (const auto& [extra, passes] : {std::pair{0.5e-7, true}, std::pair{2e-7, false}}) {
    SCOPED_TRACE(extra);
    const auto s = test::small_body();
    auto p = same_as(s);
    // Mesh 0 moved off its plane (normal (-0.25, 0, 1)) by the Other tolerance and a little more.
    const double len = std::sqrt(1 + 0.0625);
    // Dividing by the normal's length (about 1.0308) makes the step a unit vector, so each vertex
    // moves by exactly this distance off the plane, and the measured distance can be compared with
    // it directly.
    const double shift = 0.3 + extra;
    for (auto& v : p.surface.meshes[0].vertices) {
      v.rest_cm[0] += -0.25 / len * shift;
      v.rest_cm[2] += 1 / len * shift;
      // The bone-local position must move along with the rest position, or the two would describe
      // different surfaces. The same vector serves for both as long as the bone is unrotated at
      // rest.
      v.influences[0].local_cm[0] += -0.25 / len * shift;
      v.influences[0].local_cm[2] += 1 / len * shift;
    }
    auto report = check(s, p);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->passed, passes);
    // The report gives the full distance, not the part above the tolerance, so it is about 0.3 in
    // the passing case too.
    EXPECT_NEAR(report->max_distance, shift, 1e-9);
  }
}

TEST(ProxyCheck, RestPoseGivesTheRestBonesAndTurnsOnlyTheNamedRoles) {
  const auto s = test::small_body();
  const auto rest = proxy_test_pose(s, small_setup(), 0);
  for (std::size_t i = 0; i < s.roles.size(); ++i) {
    // Poses are flat lists with three position values and four rotation values for each bone, in
    // the order of the surface's roles.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(rest.positions[3 * i + k], s.rest_bones[i].position_cm[k], 1e-12);
    // The fourth value is w. Its sign is ignored because a quaternion and its negative are the
    // same rotation.
    EXPECT_NEAR(std::fabs(rest.rotations[4 * i + 3]), 1.0, 1e-12);
  }
  // Without Chest, pose 4 turns Spine by 35 degrees about y; Spine's children follow.
  const auto turned = proxy_test_pose(s, small_setup(), 4);
  // A quaternion holds the sine of half the angle, hence 360 and not 180: 35 degrees gives
  // sin(17.5 degrees), about 0.301, in the y value of bone 1.
  EXPECT_NEAR(std::fabs(turned.rotations[4 * 1 + 1]), std::sin(35.0 * M_PI / 360.0), 1e-12);
  EXPECT_NEAR(turned.rotations[4 * 0 + 1], 0.0, 1e-12);
  // Shoulder.L (bone 2, 10 cm further along x than Spine) swings about Spine's y axis.
  EXPECT_NEAR(turned.positions[3 * 2 + 0], 10 + 10 * std::cos(35.0 * M_PI / 180.0), 1e-9);
  // A positive turn about y carries +x towards -z, so the 10 cm arm ends near x 18.19 and z -5.74.
  EXPECT_NEAR(turned.positions[3 * 2 + 2], -10 * std::sin(35.0 * M_PI / 180.0), 1e-9);
}

// The last argument is added to each index: triangle 0, 1, 2 reads positions 1, 2, 3, so the (9,
// 9, 9) entry is never sampled. The seventh index does not complete a triangle and is ignored.
TEST(ProxyCheck, SamplePointsAreGroupedByKind) {
  const std::vector<std::array<double, 3>> pos = {{9, 9, 9}, {0, 0, 0}, {3, 0, 0}, {0, 3, 0}, {3, 3, 0}};
  const std::vector<std::uint32_t> tris = {0, 1, 2, 1, 3, 2, 4};
  const auto pts = triangle_sample_points(pos, tris, 1);
  // Two triangles give seven points each: three corners, three edge middles and one centre. Point
  // kind k of triangle t is at 2 * k + t, so index 9 is the second edge (kind 4) of triangle 1.
  ASSERT_EQ(pts.size(), 14u);
  EXPECT_EQ(pts[0], (std::array<double, 3>{0, 0, 0}));
  EXPECT_EQ(pts[1], (std::array<double, 3>{3, 0, 0}));
  EXPECT_EQ(pts[2], (std::array<double, 3>{3, 0, 0}));
  EXPECT_EQ(pts[6], (std::array<double, 3>{1.5, 0, 0}));
  EXPECT_EQ(pts[8], (std::array<double, 3>{1.5, 1.5, 0}));
  EXPECT_EQ(pts[9], (std::array<double, 3>{1.5, 3, 0}));
  EXPECT_EQ(pts[12], (std::array<double, 3>{1, 1, 0}));
}

TEST(ProxyCheck, ChunksAreCappedByThreadsAndByTheQueryLimit) {
  struct Case {
    std::size_t points;
    unsigned cpus;
    std::size_t size, count;
  };
  // 100 points give chunks of 7 on 16 and on 64 processors alike: 14 full ones and a last one of
  // 2. An unknown processor count of 0 acts as one. For 2,000,001 points on 2 processors an even
  // split would need 1,000,001 in a chunk, one over the limit, so a third chunk takes the last
  // point. No points means no chunks.
  for (const auto& c : {Case{3, 8, 1, 3}, Case{100, 16, 7, 15}, Case{100, 64, 7, 15}, Case{10, 0, 10, 1},
                        Case{5'000'000, 1, 1'000'000, 5}, Case{2'000'001, 2, 1'000'000, 3}, Case{0, 4, 0, 0}}) {
    SCOPED_TRACE(std::to_string(c.points) + " on " + std::to_string(c.cpus));
    const auto chunks = proxy_check_chunks(c.points, c.cpus);
    EXPECT_EQ(chunks.size, c.size);
    EXPECT_EQ(chunks.count, c.count);
  }
  EXPECT_GE(proxy_check_cpu_count(), 1u);
}

TEST(ProxyCheck, ParallelQueriesEqualOneQuery) {
  const auto s = test::small_body();
  auto mesh = surface_to_solver_mesh(s);
  ASSERT_TRUE(mesh);
  std::vector<double> pos, rot;
  for (const auto& b : s.rest_bones) {
    pos.insert(pos.end(), b.position_cm.begin(), b.position_cm.end());
    rot.insert(rot.end(), b.rotation.begin(), b.rotation.end());
  }
  // The mesh must be given a pose before it is queried; here it gets the rest bones.
  ASSERT_TRUE(mesh_pose_read(mesh->mesh.get(), mesh->vertex_count, 10, pos, rot));
  std::vector<std::array<double, 3>> points;
  // The points follow a fixed formula, so each run asks the same questions. 997 is not divisible
  // by 7, so the split into seven must cope with chunks of unequal size.
  for (int i = 0; i < 997; ++i) points.push_back({std::fmod(i * 0.37, 100.0) - 5, std::sin(i) * 4, std::cos(i) * 3});
  auto one = proxy_check_parallel(mesh->mesh.get(), -1, points, 2.0, 1);
  auto many = proxy_check_parallel(mesh->mesh.get(), -1, points, 2.0, 7);
  ASSERT_TRUE(one);
  ASSERT_TRUE(many);
  for (std::size_t k = 0; k < points.size(); ++k) {
    EXPECT_EQ((*one)[k].found, (*many)[k].found);
    EXPECT_EQ((*one)[k].triangle, (*many)[k].triangle);
    // Distances are compared exactly, since splitting the list may change neither a point's own
    // calculation nor its place in the result.
    EXPECT_EQ((*one)[k].distance, (*many)[k].distance);
  }
  // A refused query (a distance beyond the native limit) fails the call with its status.
  auto bad = proxy_check_parallel(mesh->mesh.get(), -1, points, 2e9, 4);
  ASSERT_FALSE(bad);
  // Finding the lead text at position 0 means that the message starts with it; what follows may
  // vary.
  EXPECT_EQ(bad.error().rfind(kTextQueryStatusLead, 0), 0u) << bad.error();
}

// ---- Surface set-up's attempts, with stand-ins for the builder and the check ----

struct Script {
  std::vector<rig::KeptVertices> handed;  // what each build got
  std::vector<ProxyCheckReport> reports;  // one per check, in order
  // Counted from 1, because it is compared with the number of builds after the current one is
  // recorded. The default of -1 never matches.
  int fail_build_at = -1;
  int checks = 0;

  // Both steps capture this script by pointer, so it must stay in place and alive until
  // surface_setup has returned.
  SurfaceSetupSteps steps() {
    SurfaceSetupSteps st;
    st.build = [this](const rig::SkinnedSurface& s, const rig::ProxyParams& params,
                      const rig::KeptVertices& kept) -> base::Result<rig::ProxyBody, std::string> {
      EXPECT_EQ(params.triangle_ratio, 0.12);
      EXPECT_EQ(params.region_tolerance[2], 0.08);
      // Recorded before the failure test, so a refused build is counted too.
      handed.push_back(kept);
      if (static_cast<int>(handed.size()) == fail_build_at) return base::unexpected(std::string("builder says no"));
      rig::ProxyBody p;
      p.surface = s;
      return p;
    };
    st.check = [this](const rig::SkinnedSurface&, const SolverMeshRecord& mesh, const rig::ProxyBody&,
                      const rig::RigSetup&, const rig::ProxyParams&) -> base::Result<ProxyCheckReport, std::string> {
      EXPECT_NE(mesh.mesh, nullptr);
      const auto i = static_cast<std::size_t>(checks++);
      // When the list runs out, the last report is repeated. At least one report is therefore
      // needed by a test that reaches the check.
      return i < reports.size() ? reports[i] : reports.back();
    };
    return st;
  }
};

ProxyCheckReport failing(std::map<std::string, std::set<std::uint32_t>, std::less<>> flagged) {
  ProxyCheckReport r;
  r.passed = false;
  r.violations = 1;
  r.flagged = std::move(flagged);
  return r;
}

TEST(SurfaceSetup, AttemptsUntilThePassOrNothingNew) {
  const auto s = test::small_body();
  const auto setup = small_setup();
  {
    Script sc;
    // A default report counts as passed, so the first attempt is the last, and its build gets no
    // kept vertices.
    sc.reports = {ProxyCheckReport{}};
    auto r = surface_setup(s, setup, sc.steps());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->attempts, 1u);
    EXPECT_TRUE(r->report.passed);
    ASSERT_EQ(sc.handed.size(), 1u);
    EXPECT_TRUE(sc.handed[0].empty());
  }
  {
    Script sc;
    sc.reports = {failing({{"A", {7, 3}}, {"B", {}}}), ProxyCheckReport{}};
    auto r = surface_setup(s, setup, sc.steps());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->attempts, 2u);
    ASSERT_EQ(sc.handed.size(), 2u);
    // What the first check flagged reaches the second build in ascending order, and the mesh with
    // an empty set keeps its entry.
    EXPECT_EQ(sc.handed[1], (rig::KeptVertices{{"A", {3, 7}}, {"B", {}}}));
  }
  {
    // The second check marks only what is kept already: done, with its failing report.
    Script sc;
    sc.reports = {failing({{"A", {1, 2}}}), failing({{"A", {2}}})};
    auto r = surface_setup(s, setup, sc.steps());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->attempts, 2u);
    EXPECT_FALSE(r->report.passed);
  }
  {
    // An empty entry for a new mesh counts as a change.
    Script sc;
    // The first check takes the kept list from no entry to an empty entry for A, which earns a
    // second attempt. The second check adds nothing, so the loop ends there.
    sc.reports = {failing({{"A", {}}}), failing({{"A", {}}})};
    auto r = surface_setup(s, setup, sc.steps());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->attempts, 2u);
  }
  {
    Script sc;
    // Each report flags a new vertex, so the loop never settles by itself. Eight reports are more
    // than the six attempts allowed, which shows that the limit stops it and not a repeated
    // report.
    for (std::uint32_t i = 0; i < 8; ++i) sc.reports.push_back(failing({{"A", {i}}}));
    auto r = surface_setup(s, setup, sc.steps());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->attempts, 6u);
    EXPECT_EQ(sc.handed.size(), 6u);
    // The report returned is that of the sixth check, whose vertex is 5.
    EXPECT_EQ(r->report.flagged.at("A"), (std::set<std::uint32_t>{5}));
  }
}

TEST(SurfaceSetup, FailuresEndTheSetUp) {
  const auto s = test::small_body();
  {
    Script sc;
    sc.fail_build_at = 3;
    // Each check must flag something new, or the loop would stop before it reached the third
    // build.
    for (std::uint32_t i = 0; i < 4; ++i) sc.reports.push_back(failing({{"A", {i}}}));
    auto r = surface_setup(s, small_setup(), sc.steps());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "builder says no");
  }
  {
    Script sc;
    sc.reports = {ProxyCheckReport{}};
    auto wide = s;
    // The three lists run in parallel and grow together, so the refusal is about the number of
    // bones and not about lists of different lengths.
    while (wide.roles.size() < 65) {
      wide.roles.push_back("Extra" + std::to_string(wide.roles.size()));
      wide.bone_ids.push_back("1");
      wide.rest_bones.push_back({});
    }
    auto r = surface_setup(wide, small_setup(), sc.steps());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kTextMeshBones);
    // The bone count is refused before the first build is tried.
    EXPECT_TRUE(sc.handed.empty());
  }
}

}  // namespace
}  // namespace plimo::rigwise

// The proxy body of Blender characters against outside references: npm meshoptimizer 1.3.0
// simplifies the very same patches (simplifyWithAttributes with LockBorder, Sparse, ErrorAbsolute
// and RegularizeLight; sparse patches are handed over compacted, which is what Sparse does), and
// our triangle count must stay within 1.25x of its count; a numpy brute-force distance check
// measures how many source vertices lie farther than their region's limit from each proxy, and
// ours may not leave more of them than meshoptimizer does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hands_fixture.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/fbx/scene.hpp"
#include "plimo/rig/character.hpp"
#include "plimo/rig/proxy.hpp"
#include "plimo/rig/surface.hpp"
#include "plimo/testsupport/blender.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::rig {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// Characters with dense bodies (rings of quads around every bone, weights blending into the
// parent along the bone), in two naming schemes.
const testsupport::BlenderOutput& dense() {
  // The static runs the generator at most once per process, and later calls return the same
  // result. A failure is kept in its error field, which characters() checks before using the
  // directory. The name before the colon in a spec is also the stem of the fbx file looked up
  // there.
  static const testsupport::BlenderOutput made = [] {
    const std::string tools = std::string(PLIMO_SOURCE_DIR) + "/plimo-rig/tests/tools/";
    return testsupport::blender_output_once(
        {tools + "make-characters.py", std::string(PLIMO_SOURCE_DIR) + "/plimo-fbx/tests/tools/make_character.py"},
        {"dense_mixamo:scheme=mixamo,verts=10000", "dense_rigify:scheme=rigify,verts=6000"},
        fs::path(PLIMO_BINARY_DIR) / "plimo-rig", "blender-proxy");
  }();
  return made;
}

// Loads a character and builds its skinned surfaces with default options. Fatal gtest assertions
// cannot be used in a function that returns a value, so a failure is recorded and an empty surface
// returned; the comparison test then stops on its check that meshes is not empty.
SkinnedSurface surfaces_of(const fs::path& path) {
  const std::string bytes = testsupport::slurp(path);
  auto rig = rig_load_character(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), {});
  EXPECT_TRUE(rig) << path;
  if (!rig || !rig->setup) return {};
  auto s = rig_build_surfaces(rig->scene, surface_rig_of(*rig->setup), "", {}, {});
  EXPECT_TRUE(s) << (s ? "" : s.error());
  return s ? std::move(*s) : SkinnedSurface{};
}

// One patch as meshoptimizer gets it: its own vertices only, in order of first use.
struct PatchCall {
  // The arrays use local vertex numbers from 0, and welded_of leads from a local number back to
  // the welded vertex. Per vertex there are 3 positions, 1 lock and 4 attributes for each bone of
  // the patch; weights holds one factor per attribute. The target counts indices, not triangles,
  // and the error is a distance in the unit of the positions, centimetres.
  std::size_t mesh = 0;
  BodyRegion region = BodyRegion::Other;
  std::vector<std::uint32_t> welded_of;
  std::vector<std::uint32_t> indices;
  std::vector<float> positions, attributes, weights;
  std::vector<std::uint8_t> locks;
  std::size_t target = 0;
  float error = 0;
};

// What both simplifiers share for one mesh. Positions are the welded rest positions narrowed to
// float, three per vertex, and locks has one entry per welded vertex; both are indexed by welded
// number.
struct MeshWork {
  WeldedMesh welded;
  std::vector<float> positions;
  std::vector<std::uint8_t> locks;
  ProxyPatches patches;
};

// Copies one patch into compact form. Locks must be settled first, so this is called after
// proxy_build_patches has run for the mesh.
PatchCall call_of(std::size_t mesh_index, const MeshWork& m, const ProxyPatch& p, const ProxyParams& params) {
  PatchCall c;
  c.mesh = mesh_index;
  c.region = p.region;
  std::map<std::uint32_t, std::uint32_t> local;
  for (auto t : p.triangles)
    for (int k = 0; k < 3; ++k) {
      const auto w = m.welded.indices[3 * t + k];
      // A vertex seen for the first time gets the next free number, which is the current length of
      // welded_of. Triangles (7, 2, 9) and (2, 9, 5) give welded_of 7, 2, 9, 5 and indices 0, 1,
      // 2, 1, 2, 3.
      auto [it, fresh] = local.try_emplace(w, std::uint32_t(c.welded_of.size()));
      if (fresh) c.welded_of.push_back(w);
      c.indices.push_back(it->second);
    }
  const std::size_t b = p.bones.size();
  // Zero filled, so a bone of the patch that does not move a vertex adds a block of four zeros
  // instead of a gap in the layout.
  c.attributes.assign(c.welded_of.size() * 4 * b, 0.f);
  for (std::size_t i = 0; i < c.welded_of.size(); ++i) {
    const auto w = c.welded_of[i];
    for (int k = 0; k < 3; ++k) c.positions.push_back(m.positions[3 * w + k]);
    c.locks.push_back(m.locks[w]);
    for (const auto& f : m.welded.vertices[w].influences) {
      if (f.weight <= 0) continue;
      // The bone of each positive influence must be listed in the patch, since its place in that
      // list selects the block of four.
      const auto j = std::size_t(std::find(p.bones.begin(), p.bones.end(), f.bone) - p.bones.begin());
      float* slot = &c.attributes[(i * b + j) * 4];
      // Adds rather than assigns, so several influences of one bone on a vertex are summed. A
      // weight of 0.25 at local position (4, 0, 8) adds 0.25, 1, 0 and 2 to the block.
      slot[0] = float(double(slot[0]) + f.weight);
      for (int k = 0; k < 3; ++k) slot[k + 1] = float(double(slot[k + 1]) + f.weight * f.local_cm[k]);
    }
  }
  // The blend weight of each bone is scaled by attribute_weight, while the three weighted
  // coordinates count as they are.
  for (std::size_t j = 0; j < b; ++j)
    c.weights.insert(c.weights.end(), {float(params.attribute_weight), 1.f, 1.f, 1.f});
  // Rounds down to whole triangles and then converts to indices: 101 triangles at a ratio of 0.25
  // give 25 triangles, so 75. The floor of 3 keeps a tiny patch from asking for nothing.
  c.target = std::max<std::size_t>(3, std::size_t(std::floor(double(p.triangles.size()) * params.triangle_ratio)) * 3);
  c.error = float(params.region_tolerance[std::size_t(p.region)]);
  return c;
}

// Passing through double loses nothing for the float, 32-bit and 8-bit values used here, and makes
// the byte-sized locks come out as numbers, not characters.
template <class T>
void numbers(base::json::Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (auto x : v) w.f64(double(x));
  w.end_array();
}

// Runs a helper that prints one JSON document to standard output. On failure it records the reason
// and returns a default Value, so callers must check the type of what they get before reading into
// it.
Value run_json(const std::vector<std::string>& argv, const testsupport::TempDir& dir) {
  auto run = testsupport::run_program(argv, dir.path, {}, std::chrono::minutes(5));
  EXPECT_EQ(run.status, 0) << run.err;
  auto doc = base::json::parse(run.out);
  EXPECT_TRUE(doc) << run.out.substr(0, 500);
  return doc ? std::move(*doc) : Value{};
}

// A generator that fails is recorded as a test failure but does not keep the characters of the
// other one from being tested.
std::vector<fs::path> characters() {
  std::vector<fs::path> out;
  const auto& d = dense();
  EXPECT_TRUE(d.error.empty()) << d.error;
  if (d.error.empty()) out.insert(out.end(), {d.dir / "dense_mixamo.fbx", d.dir / "dense_rigify.fbx"});
  const auto& h = test::hands();
  EXPECT_TRUE(h.error.empty()) << h.error;
  if (h.error.empty())
    for (const char* n : {"mixamo", "biped_ends"}) out.push_back(h.dir / (std::string(n) + ".fbx"));
  return out;
}

// For each character the patches are built once and given to both simplifiers, then both results
// are measured by the same distance script. Missing tools fail the test instead of skipping it,
// and a fatal check inside the loop also ends the characters that follow.
TEST(ProxyOracle, CountAndDistanceAgainstMeshoptimizerAndNumpy) {
  ASSERT_TRUE(testsupport::find_program("node")) << "node is not installed";
  ASSERT_TRUE(fs::exists(fs::path(PLIMO_SOURCE_DIR) / "tests/node/node_modules/meshoptimizer"))
      << "npm meshoptimizer is missing (scripts/setup installs tests/node)";
  ASSERT_TRUE(fs::exists("/usr/bin/python3")) << "Debian's python3 is needed (scripts/setup)";
  const ProxyParams params;
  std::size_t simplified_patches = 0;
  for (const auto& path : characters()) {
    SCOPED_TRACE(path.filename().string());
    const SkinnedSurface surface = surfaces_of(path);
    ASSERT_FALSE(surface.meshes.empty());
    auto built = rig_build_proxy(surface, params, {});
    ASSERT_TRUE(built) << built.error();
    // A second build (another hash seed) gives the same proxy.
    const auto again = rig_build_proxy(surface, params, {});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->surface, built->surface);
    EXPECT_EQ(again->regions, built->regions);

    std::vector<MeshWork> work(surface.meshes.size());
    std::vector<PatchCall> calls;
    for (std::size_t mi = 0; mi < surface.meshes.size(); ++mi) {
      MeshWork& m = work[mi];
      // Repeats the weld and patch steps outside rig_build_proxy to get at the single patches; the
      // triangle count is later compared with the full build to show the two agree.
      m.welded = proxy_weld_mesh(surface.meshes[mi]);
      for (const auto& v : m.welded.vertices)
        for (double x : v.rest_cm) m.positions.push_back(float(x));
      m.locks.assign(m.welded.vertices.size(), 0);
      m.patches = proxy_build_patches(m.welded, surface.roles, params, m.locks);
      // Every triangle is held or in exactly one patch of at most 8 bones and one region.
      std::vector<int> cover(m.welded.indices.size() / 3, 0);
      // Held triangles add 100 and each patch adds 1, so the sum tells the cases apart: 0 is
      // forgotten, 2 is in two patches, 101 is both held and in a patch. Only 1 and 100 are right.
      for (auto t : m.welded.held_triangles) cover[t] += 100;
      for (const auto& p : m.patches.patches) {
        EXPECT_LE(p.bones.size(), 8u);
        for (auto t : p.triangles) {
          cover[t]++;
          EXPECT_EQ(m.patches.triangle_regions[t], p.region);
        }
      }
      for (auto c : cover) EXPECT_TRUE(c == 1 || c == 100) << c;
      // The order, mesh by mesh and patch by patch, is how results are matched later, so the loop
      // that reads them must walk the same way.
      for (const auto& p : m.patches.patches) calls.push_back(call_of(mi, m, p, params));
    }
    testsupport::TempDir dir;
    {
      std::string json;
      base::json::Writer w(json);
      w.begin_object();
      w.key("meshes");
      w.begin_array();
      for (const auto& c : calls) {
        w.begin_object();
        w.key("indices");
        numbers(w, c.indices);
        w.key("positions");
        numbers(w, c.positions);
        w.key("attributes");
        numbers(w, c.attributes);
        w.key("weights");
        numbers(w, c.weights);
        w.key("locks");
        numbers(w, c.locks);
        w.key("target");
        w.u64(c.target);
        w.key("error");
        w.f64(c.error);
        w.end_object();
      }
      w.end_array();
      w.end_object();
      testsupport::write_file(dir.path, "patches.json", json);
    }
    const Value theirs_doc = run_json({"node", std::string(PLIMO_SOURCE_DIR) + "/tests/node/meshopt-simplify.mjs",
                                       (dir.path / "patches.json").string()},
                                      dir);
    const auto* theirs_list = theirs_doc.if_array();
    ASSERT_TRUE(theirs_list);
    // One result per call is required, because results carry no name and are paired by position.
    ASSERT_EQ(theirs_list->size(), calls.size());

    // Both proxies in welded numbering, patch triangles then held ones.
    std::vector<std::vector<std::uint32_t>> ours(work.size()), theirs(work.size());
    // Runs on across meshes and is never reset, since calls is one flat list.
    std::size_t ci = 0;
    for (std::size_t mi = 0; mi < work.size(); ++mi) {
      const MeshWork& m = work[mi];
      for (const auto& p : m.patches.patches) {
        const PatchCall& c = calls[ci];
        // The result is in welded numbering already, unlike the reference result, which uses the
        // local numbers of the call.
        const auto mine = proxy_simplify_patch(m.welded, m.positions, m.locks, p, params);
        ASSERT_LE(mine.size(), c.indices.size());
        ASSERT_EQ(mine.size() % 3, 0u);
        // Locked and open-border vertices of the patch stay.
        std::set<std::pair<std::uint32_t, std::uint32_t>> half;
        // Collects directed edges. In triangles (1, 2, 3) and (3, 2, 4) the edge 2-3 also occurs
        // as 3-2 and is interior, while 1-2 has no partner and lies on the border of the patch.
        for (std::size_t t = 0; t < c.indices.size(); t += 3)
          for (int e = 0; e < 3; ++e)
            half.insert({c.welded_of[c.indices[t + e]], c.welded_of[c.indices[t + (e + 1) % 3]]});
        const std::set<std::uint32_t> kept(mine.begin(), mine.end());
        const std::set<std::uint32_t> patch_vertices(c.welded_of.begin(), c.welded_of.end());
        for (auto v : kept) ASSERT_TRUE(patch_vertices.count(v)) << "a vertex from outside the patch";
        for (const auto& [a, b] : half)
          if (!half.count({b, a})) {
            // Neighbouring patches are simplified separately, so border vertices have to survive
            // on both sides for the patches to keep meeting there.
            EXPECT_TRUE(kept.count(a) && kept.count(b)) << "border edge " << a << "-" << b << " lost a vertex";
          }
        for (auto v : c.welded_of)
          if (m.locks[v]) {
            EXPECT_TRUE(kept.count(v)) << "locked vertex " << v << " removed";
          }
        ours[mi].insert(ours[mi].end(), mine.begin(), mine.end());
        for (const auto& x : *theirs_list->at(ci).if_array())
          theirs[mi].push_back(c.welded_of[std::size_t(x.as_f64())]);
        // Adds 1 for a patch that lost at least one triangle.
        simplified_patches += mine.size() < c.indices.size();
        ++ci;
      }
      // Held triangles skip simplification and go into both lists unchanged, so both stand for the
      // whole mesh in the count and distance checks.
      for (auto t : m.welded.held_triangles)
        for (int k = 0; k < 3; ++k) {
          ours[mi].push_back(m.welded.indices[3 * t + k]);
          theirs[mi].push_back(m.welded.indices[3 * t + k]);
        }
      // The whole build made the same triangles.
      EXPECT_EQ(built->surface.meshes[mi].triangles.size(), ours[mi].size());
      // The limit applies per mesh with held triangles included. Comparing index counts gives the
      // same ratio as comparing triangles: 1250 against 1000 still passes.
      EXPECT_LE(double(ours[mi].size()), 1.25 * double(theirs[mi].size()))
          << surface.meshes[mi].name << ": ours " << ours[mi].size() / 3 << " triangles, meshoptimizer "
          << theirs[mi].size() / 3;
    }

    // Distances of every source vertex (once: its welded vertex has its position and skin) from
    // both proxies.
    std::string json;
    {
      base::json::Writer w(json);
      w.begin_object();
      w.key("meshes");
      w.begin_array();
      for (std::size_t mi = 0; mi < work.size(); ++mi) {
        w.begin_object();
        w.key("points");
        w.begin_array();
        // Source points are written in full precision while the proxies use the float positions,
        // so the rounding is shared by both proxies and favours neither.
        for (const auto& v : work[mi].welded.vertices)
          for (double x : v.rest_cm) w.f64(x);
        w.end_array();
        w.key("limits");
        w.begin_array();
        // One limit per point and in the same order as the points, taken from the region the
        // vertex belongs to.
        for (const auto& v : work[mi].welded.vertices)
          w.f64(params.region_tolerance[std::size_t(proxy_vertex_region(v, surface.roles))]);
        w.end_array();
        w.key("proxies");
        w.begin_array();
        // Ours goes first and the reference second; the rows read back below rely on this order.
        for (const auto* tris : {&ours[mi], &theirs[mi]}) {
          w.begin_object();
          w.key("positions");
          // The full vertex list goes along with either triangle list, since both use welded
          // numbers; vertices that no triangle names just stay in it.
          numbers(w, work[mi].positions);
          w.key("triangles");
          numbers(w, *tris);
          w.end_object();
        }
        w.end_array();
        w.end_object();
      }
      w.end_array();
      w.end_object();
    }
    testsupport::write_file(dir.path, "distances.json", json);
    const Value dist =
        run_json({"/usr/bin/python3", std::string(PLIMO_SOURCE_DIR) + "/plimo-rig/tests/proxy_distance_check.py",
                  (dir.path / "distances.json").string()},
                 dir);
    // A failed run yields a value that may not be an object, so the lookup is guarded and the
    // assertion below reports it.
    const auto* shares = dist.if_object() ? dist.if_object()->find("shares") : nullptr;
    ASSERT_TRUE(shares && shares->if_array());
    for (std::size_t mi = 0; mi < work.size(); ++mi) {
      const auto& row = *shares->if_array()->at(mi).if_array();
      // Compares shares against each other, not against a fixed bound, so vertices beyond their
      // limit are allowed as long as the reference leaves at least as many.
      EXPECT_LE(row.at(0).as_f64(), row.at(1).as_f64())
          << surface.meshes[mi].name << ": share of vertices beyond their limit, ours " << row.at(0).as_f64()
          << ", meshoptimizer " << row.at(1).as_f64();
    }
  }
  // The dense bodies give the simplifier real work.
  EXPECT_GT(simplified_patches, 0u);
}

// Runs the command line tool on one character and compares its JSON with a proxy built in this
// process from the same file. The in-process build uses default ProxyParams, so the two agree only
// while the tool uses equal settings.
TEST(ProxyOracle, RigInspectWritesTheProxy) {
  const auto& h = test::hands();
  ASSERT_TRUE(h.error.empty()) << h.error;
  const fs::path fbx = h.dir / "vrm_ends.fbx";
  testsupport::TempDir dir;
  const auto out = dir.path / "proxy.json";
  auto run = testsupport::run_program(
      {std::string(PLIMO_BINARY_DIR) + "/tools/rig-inspect/rig-inspect", fbx.string(), "--proxy", out.string()},
      dir.path, {}, std::chrono::minutes(5));
  ASSERT_EQ(run.status, 0) << run.err;
  auto doc = base::json::parse(testsupport::slurp(out));
  ASSERT_TRUE(doc);
  const auto direct = rig_build_proxy(surfaces_of(fbx), ProxyParams{}, {});
  ASSERT_TRUE(direct);
  const auto& meshes = *doc->if_object()->find("surface")->if_object()->find("meshes")->if_array();
  const auto& regions = *doc->if_object()->find("regions")->if_array();
  ASSERT_EQ(meshes.size(), direct->surface.meshes.size());
  ASSERT_EQ(regions.size(), direct->regions.size());
  for (std::size_t i = 0; i < meshes.size(); ++i) {
    const auto& tris = *meshes.at(i).if_object()->find("triangles")->if_array();
    // Triangles are compared by number only; the region of each one is compared by value below.
    EXPECT_EQ(tris.size(), direct->surface.meshes[i].triangles.size());
    const auto& pr = *regions.at(i).if_object()->find("proxyTriangleRegions")->if_array();
    ASSERT_EQ(pr.size(), direct->regions[i].proxy_triangle_regions.size());
    for (std::size_t t = 0; t < pr.size(); ++t)
      EXPECT_EQ(pr.at(t).as_f64(), double(direct->regions[i].proxy_triangle_regions[t]));
  }
  // The key must hold an array even when there is nothing to warn about.
  EXPECT_TRUE(doc->if_object()->find("warnings")->if_array());
  // A place it cannot write to is an error.
  run = testsupport::run_program({std::string(PLIMO_BINARY_DIR) + "/tools/rig-inspect/rig-inspect", fbx.string(),
                                  "--proxy", (dir.path / "missing" / "p.json").string()},
                                 dir.path, {}, std::chrono::minutes(5));
  // The parent folder named missing is not created in the fresh temporary directory, so opening
  // the output fails, and the tool must report that with status 1.
  EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace plimo::rig

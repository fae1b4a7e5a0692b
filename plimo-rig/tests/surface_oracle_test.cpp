// Outside references for the finger and surface Parts: npm's earcut cuts the same projected
// polygons, assimp (with LimitBoneWeights) reads the weights of the Blender characters, and scipy
// composes the finger rest rotations.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "../src/earcut/earcut.hpp"
#include "hands_fixture.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/fbx/scene.hpp"
#include "plimo/rig/character.hpp"
#include "plimo/rig/fingers.hpp"
#include "plimo/rig/surface.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "rig_fixture.hpp"

namespace plimo::rig {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// Gives back a shared empty Value when v is not an object or has no such key, so a caller can ask
// for an optional member and test if_array() on the result. A found member is a reference into the
// parsed document, which therefore has to outlive it.
const Value& at(const Value& v, std::string_view key) {
  static const Value none;
  const Value* f = v.if_object() ? v.if_object()->find(key) : nullptr;
  return f ? *f : none;
}

// ASSERT_TRUE returns only from this helper, so after a failed open the calling test runs on and
// fails later, when the child program finds no input.
void write_file(const fs::path& p, const std::string& text) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Random polygons in random planes, star-shaped around their centre; among the small ones some
// have nearly collinear runs, and some corners rounded to a grid (repeats, collinear points,
// touching edges) where the cutters' repair passes take over.
std::vector<std::vector<Vec3>> polygons(std::mt19937& rng, std::size_t count, std::size_t min_n, std::size_t max_n) {
  // u yields values from 0 up to but not including 1. The expressions below draw from the one
  // generator in sequence, so adding, removing or reordering a draw changes all polygons after it.
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::vector<Vec3>> out;
  for (std::size_t i = 0; i < count; ++i) {
    // Both ends are reachable: for 4 to 80 the factor is 77, the truncated product runs from 0 to
    // 76, and n from 4 to 80.
    const std::size_t n = min_n + static_cast<std::size_t>(u(rng) * static_cast<double>(max_n - min_n + 1));
    const Vec3 axis = mat3_apply(mat3_from_rotvec({u(rng) * 6, u(rng) * 6, u(rng) * 6}), {0, 0, 1});
    const Mat3 r = mat3_from_rotvec({axis[0] * u(rng) * 3, axis[1] * u(rng) * 3, axis[2] * u(rng) * 3});
    std::vector<Vec3> p;
    for (std::size_t k = 0; k < n; ++k) {
      // The jitter is at most 0.3 of a step, so neighbouring corners stay at least 0.7 of a step
      // apart and the angles keep rising. That order is what makes the outline star-shaped and
      // free of crossings before any rounding.
      const double a = 2 * std::numbers::pi * (static_cast<double>(k) + 0.3 * u(rng)) / static_cast<double>(n);
      double radius = 0.2 + u(rng);
      if (i % 5 == 1 && k % 4 != 0) radius = 1;  // runs of equal radius: nearly collinear corners
      // The centre lies at (3, -1) on the plane z = 0.5, so neither the polygon nor its plane is
      // centred on the origin before the rotation.
      const Vec3 flat = {radius * std::cos(a) + 3, radius * std::sin(a) - 1, 0.5};
      p.push_back(mat3_apply(r, flat));
      // Round to a coarse grid now and then, so that exact repeats and collinear points occur.
      if (i % 7 == 3 && max_n <= earcut::kHashAbove) {
        // The grid step is 1/8: 3.30 becomes 26.4, rounds to 26 and ends as 3.25. Rounding follows
        // the rotation, so these corners may also leave their common plane slightly.
        for (auto& c : p.back()) c = std::round(c * 8) / 8;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Sends the projected polygons to node in one batch and cuts them here as well. Up to kHashAbove
// points the index lists must be identical, including the order of triangles and corners; larger
// polygons are held only to triangle count and covered area.
TEST(SurfaceOracle, EarcutOfNpmCutsTheSameTriangles) {
  ASSERT_TRUE(testsupport::find_program("node")) << "node is not installed";
  const fs::path script = fs::path(PLIMO_SOURCE_DIR) / "tests/node/earcut-run.mjs";
  ASSERT_TRUE(fs::exists(fs::path(PLIMO_SOURCE_DIR) / "tests/node/node_modules/earcut"))
      << "npm earcut is missing (scripts/setup installs tests/node)";
  std::mt19937 rng(42);
  auto small = polygons(rng, 400, 4, 80);
  // The two size ranges meet at the threshold, 80 and 81, so the small set takes the exact
  // comparison and the large set the area comparison. The count at the end of the test relies on
  // this split.
  auto large = polygons(rng, 60, 81, 400);
  std::vector<std::vector<earcut::Point>> projected;
  for (const auto* set : {&small, &large}) {
    for (const auto& p : *set) {
      auto q = surface_polygon_project(p);
      // Rounding can make the last corner equal the first. It is dropped before both cutters see
      // the polygon, so they number the same points and the expected n - 2 triangles count the
      // shortened list.
      if (q.front() == q.back()) q.pop_back();
      projected.push_back(std::move(q));
    }
  }
  std::string json;
  {
    base::json::Writer w(json, base::json::Style::Compact);
    w.begin_object();
    w.key("polygons");
    w.begin_array();
    for (const auto& q : projected) {
      w.begin_array();
      for (const auto& pt : q) {
        // Coordinates go out as one flat x, y, x, y list, the layout earcut takes for two
        // dimensions. The exact comparison below depends on the doubles surviving the trip through
        // text unchanged.
        w.f64(pt[0]);
        w.f64(pt[1]);
      }
      w.end_array();
    }
    w.end_array();
    w.end_object();
  }
  testsupport::TempDir dir;
  write_file(dir.path / "p.json", json);
  auto run = testsupport::run_program({"node", script.string(), (dir.path / "p.json").string()}, dir.path, {},
                                      std::chrono::minutes(2));
  ASSERT_EQ(run.status, 0) << run.err;
  auto doc = base::json::parse(run.out);
  ASSERT_TRUE(doc);
  const auto& all = *doc->if_array();
  // Results are matched to polygons by position alone, so the counts have to agree before any
  // index is used.
  ASSERT_EQ(all.size(), projected.size());
  std::size_t compared = 0;
  for (std::size_t i = 0; i < projected.size(); ++i) {
    const auto& q = projected[i];
    // The second argument is the work budget; running out gives an empty result. It is set very
    // high here so that the budget does not decide the outcome.
    const auto mine = earcut::triangulate(q, 1'000'000'000);
    ASSERT_TRUE(mine) << i;
    std::vector<std::uint32_t> flat;
    for (const auto& t : *mine) flat.insert(flat.end(), t.begin(), t.end());
    std::vector<std::uint32_t> theirs;
    for (const auto& v : *all.at(i).if_array()) theirs.push_back(static_cast<std::uint32_t>(v.as_f64()));
    if (q.size() <= earcut::kHashAbove) {
      EXPECT_EQ(flat, theirs) << "polygon " << i << " of " << q.size() << " points";
      ++compared;
      continue;
    }
    // Above 80 points both index the points along a z-order curve; both must cover the
    // polygon with m - 2 triangles.
    const auto area = [&](const std::vector<std::uint32_t>& tris) {
      // Sums twice the area of each triangle, without halving. The absolute value stops triangles
      // of opposite winding from cancelling, so an overlap raises the sum above the polygon's own
      // area.
      double sum = 0;
      for (std::size_t k = 0; k + 2 < tris.size(); k += 3) {
        const auto& a = q[tris[k]];
        const auto& b = q[tris[k + 1]];
        const auto& c = q[tris[k + 2]];
        sum += std::abs((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]));
      }
      return sum;
    };
    // The shoelace sum is also twice the area, so both sides compare directly. Its sign depends on
    // the winding, hence the absolute value in the checks.
    double polygon = 0;
    for (std::size_t k = 0, j = q.size() - 1; k < q.size(); j = k++) {
      polygon += (q[j][0] - q[k][0]) * (q[k][1] + q[j][1]);
    }
    EXPECT_EQ(flat.size(), 3 * (q.size() - 2)) << i;
    EXPECT_EQ(theirs.size(), 3 * (q.size() - 2)) << i;
    EXPECT_NEAR(area(flat), std::abs(polygon), 1e-9 * std::abs(polygon) + 1e-12) << i;
    EXPECT_NEAR(area(theirs), std::abs(polygon), 1e-9 * std::abs(polygon) + 1e-12) << i;
  }
  EXPECT_EQ(compared, small.size());
}

// scipy's composition of the rest rotation: pre-rotation, local rotation in the Model's order,
// inverse post-rotation.
TEST(SurfaceOracle, FingerRestRotationsAgreeWithScipy) {
  // Each model's rotation is computed by node_rest_rotation and by scipy from the same Euler
  // angles, then compared as quaternions. The middle angle spans only -90 to 90 degrees, the outer
  // two the full circle.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> deg(-180, 180);
  std::vector<fbx::FbxModel> models;
  for (std::int64_t i = 0; i < 120; ++i) {
    auto m = test::model(i + 1, "b" + std::to_string(i), std::nullopt);
    m.lcl_rotation = {deg(rng), deg(rng) / 2, deg(rng)};
    // Pre-rotation is set for odd i and post-rotation unless i is a multiple of 3. As the order is
    // i % 6, each order always meets the same combination: order 0 has neither, order 3 only the
    // pre-rotation, orders 1 and 5 both.
    if (i % 2) m.pre_rotation = {deg(rng), deg(rng) / 2, deg(rng)};
    if (i % 3) m.post_rotation = {deg(rng), deg(rng) / 2, deg(rng)};
    m.rotation_order = i % 6;
    models.push_back(m);
  }
  std::string json;
  {
    base::json::Writer w(json, base::json::Style::Compact);
    w.begin_array();
    for (const auto& m : models) {
      w.begin_object();
      w.key("order");
      // The order travels as axis letters, so the script needs no knowledge of the numeric codes.
      w.string(rotation_order_axes(m.rotation_order));
      for (const auto& [key, v] :
           {std::pair{"pre", m.pre_rotation}, {"lcl", m.lcl_rotation}, {"post", m.post_rotation}}) {
        w.key(key);
        w.begin_array();
        for (double d : v) w.f64(d);
        w.end_array();
      }
      w.end_object();
    }
    w.end_array();
  }
  testsupport::TempDir dir;
  write_file(dir.path / "m.json", json);
  // "ZYX" is Rz Ry Rx: extrinsic x, then y, then z.
  const std::string code = R"(
import json, sys
from scipy.spatial.transform import Rotation as R
def euler(order, v):
    seq = order.lower()[::-1]
    return R.from_euler(seq, [v["xyz".index(a)] for a in seq], degrees=True)
out = []
for m in json.load(open(sys.argv[1])):
    r = euler("zyx".upper(), m["pre"]) * euler(m["order"], m["lcl"]) * euler("ZYX", m["post"]).inv()
    q = r.as_quat()
    if q[3] < 0: q = -q
    out.append(list(q))
print(json.dumps(out))
)";
  // With -c the file path becomes sys.argv[1]. A missing scipy shows up as a nonzero status with
  // the Python error in run.err.
  auto run = testsupport::run_program({"/usr/bin/python3", "-c", code, (dir.path / "m.json").string()}, dir.path, {},
                                      std::chrono::minutes(2));
  ASSERT_EQ(run.status, 0) << run.err;
  auto doc = base::json::parse(run.out);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->if_array()->size(), models.size());
  for (std::size_t i = 0; i < models.size(); ++i) {
    const auto got = node_rest_rotation(models[i]);
    const auto& want = *doc->if_array()->at(i).if_array();
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(got[k], want.at(k).as_f64(), 2e-6) << i << " " << k;
  }
}

// assimp's reading of the Blender characters, with LimitBoneWeights (the four largest weights,
// renormalised): every surface vertex has the weights assimp gives the vertex at its place.
TEST(SurfaceOracle, AssimpLimitedWeightsMatchTheSurface) {
  ASSERT_TRUE(testsupport::find_program("assimp")) << "assimp is not installed (scripts/setup installs assimp-utils)";
  const auto& made = test::hands();
  ASSERT_TRUE(made.error.empty()) << made.error;
  for (const char* name : {"mixamo", "biped_ends"}) {
    const fs::path fbx = made.dir / (std::string(name) + ".fbx");
    const std::string bytes = testsupport::slurp(fbx);
    auto rig = rig_load_character(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), {});
    ASSERT_TRUE(rig && rig->setup) << name;
    // No extra bones and no morph targets are passed, so the slots are those of the rig's own
    // bones.
    auto surface = rig_build_surfaces(rig->scene, surface_rig_of(*rig->setup), "", {}, {});
    ASSERT_TRUE(surface) << surface.error();

    testsupport::TempDir dir;
    const auto out = dir.path / "c.assjson";
    auto run = testsupport::run_program({"assimp", "export", fbx.string(), out.string(), "-fassjson", "-lbw", "-tri"},
                                        dir.path, {}, std::chrono::minutes(2));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Child nodes are nested inside their parents in this JSON, so each level of the skeleton
    // costs nesting depth; the reader's limit is raised to its maximum for that.
    base::json::ReadOptions deep;
    deep.max_depth = base::json::kMaxDepthLimit;
    auto doc = base::json::parse(testsupport::slurp(out), deep);
    ASSERT_TRUE(doc);

    // Bone name -> surface slot, through the Model parents up to a role bone.
    std::map<std::string, std::int64_t> id_of;
    // These pointers lead into rig->scene.models, so that vector must not change while they are
    // used.
    std::map<std::int64_t, const fbx::FbxModel*> by_id;
    for (const auto& m : rig->scene.models) {
      id_of[m.name] = m.id;
      by_id[m.id] = &m;
    }
    std::map<std::int64_t, std::int32_t> slot;
    for (std::size_t i = 0; i < surface->bone_ids.size(); ++i) {
      slot[std::stoll(surface->bone_ids[i])] = static_cast<std::int32_t>(i);
    }
    // Climbs from a weighted bone to the nearest ancestor with a slot, as with a finger bone that
    // folds into the hand. The bone's name must belong to a Model and its chain must reach a slot,
    // since the parent is dereferenced without a test.
    const auto slot_of = [&](const std::string& bone) {
      std::int64_t id = id_of.at(bone);
      while (!slot.contains(id)) id = *by_id.at(id)->parent;
      return slot.at(id);
    };
    const Mat3 c = *fbx_axis_matrix(axis_settings_of(rig->scene));
    const double unit = rig->scene.unit_scale_factor;

    // assimp's vertices placed by its node tree, in rig axes and centimetres, with their weights.
    struct Placed {
      Vec3 cm;
      std::vector<std::pair<std::int32_t, double>> weights;
    };
    std::vector<Placed> placed;
    // An explicit stack walks the node tree; each entry pairs a node with the global matrix of its
    // parent. The node pointers stay valid because doc is not modified.
    std::vector<std::pair<const Value*, Mat4>> todo = {{&at(*doc, "rootnode"), kMat4Identity}};
    const auto& meshes = *at(*doc, "meshes").if_array();
    while (!todo.empty()) {
      auto [node, above] = todo.back();
      todo.pop_back();
      Mat4 local{};
      const auto& t = *at(*node, "transformation").if_array();
      for (std::size_t i = 0; i < 16; ++i) local[i] = t.at(i).as_f64();
      // The parent's matrix stands on the left, so a point goes through the node's own transform
      // first and then through those above it.
      const Mat4 g = mat4_mul(above, local);
      if (const auto* list = at(*node, "meshes").if_array()) {
        for (const auto& mi : *list) {
          const auto& mesh = meshes.at(static_cast<std::size_t>(mi.as_f64()));
          const auto& v = *at(mesh, "vertices").if_array();
          // Vertex numbers in the bone lists restart at 0 for each mesh, so this offset turns them
          // into positions in placed.
          const std::size_t first = placed.size();
          for (std::size_t k = 0; k + 2 < v.size(); k += 3) {
            const Vec3 p = {v.at(k).as_f64(), v.at(k + 1).as_f64(), v.at(k + 2).as_f64()};
            Vec3 w = mat3_apply(mat4_linear(g), p);
            const Vec3 tr = mat4_translation(g);
            for (std::size_t a = 0; a < 3; ++a) w[a] += tr[a];
            Vec3 cm = mat3_apply(c, w);
            for (auto& x : cm) x *= unit;
            placed.push_back({cm, {}});
          }
          for (const auto& bone : *at(mesh, "bones").if_array()) {
            const std::int32_t s = slot_of(*at(bone, "name").if_string());
            for (const auto& e : *at(bone, "weights").if_array()) {
              const auto k = static_cast<std::size_t>(e.if_array()->at(0).as_f64());
              placed.at(first + k).weights.emplace_back(s, e.if_array()->at(1).as_f64());
            }
          }
        }
      }
      if (const auto* children = at(*node, "children").if_array()) {
        for (const auto& child : *children) todo.emplace_back(&child, g);
      }
    }
    ASSERT_FALSE(placed.empty());

    std::size_t checked = 0;
    for (const auto& mesh : surface->meshes) {
      for (const auto& v : mesh.vertices) {
        // Two control points may share a place: the vertex must agree with one of them. The
        // same bone may come from two clusters (fingers fold into the hand): shares per bone.
        std::map<std::int32_t, double> have;
        for (const auto& i : v.influences) have[i.bone] += i.weight;
        bool found = false, agrees = false;
        for (const auto& p : placed) {
          // A place counts as the same when it differs by less than 0.001 cm on each axis. Places
          // are compared because the two sides number their vertices differently.
          if (std::max({std::abs(p.cm[0] - v.rest_cm[0]), std::abs(p.cm[1] - v.rest_cm[1]),
                        std::abs(p.cm[2] - v.rest_cm[2])}) >= 1e-3) {
            continue;
          }
          found = true;
          // assimp renormalises only the vertices it cut down to four; compare shares.
          double total = 0;
          for (const auto& [b, w] : p.weights) total += w;
          std::map<std::int32_t, double> want;
          for (const auto& [b, w] : p.weights) want[b] += w / total;
          // Equal sizes plus every wanted bone being present make the two bone sets identical, so
          // neither side can hold an extra bone unnoticed.
          bool same = want.size() == have.size();
          for (const auto& [b, w] : want) same = same && have.contains(b) && std::abs(have.at(b) - w) < 2e-6;
          if (same) {
            agrees = true;
            break;
          }
        }
        ASSERT_TRUE(found) << name << " " << mesh.name << " vertex " << v.source_vertex;
        EXPECT_TRUE(agrees) << name << " " << mesh.name << " vertex " << v.source_vertex;
        ++checked;
      }
    }
    // The floor keeps the test from passing when the surface has few or no vertices to compare.
    EXPECT_GT(checked, 1000u) << name;
  }
}

}  // namespace
}  // namespace plimo::rig

// The node transforms against assimp: files written through the editable document with
// pivots, offsets, pre- and post-rotations, every rotation order and non-trivial axes; assimp's
// node tree (assimp export X.fbx X.assjson) gives every node's global matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "plimo/base/json_read.hpp"
#include "plimo/rig/transforms.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "rig_fixture.hpp"

namespace plimo::rig {
namespace {

using base::json::Value;

// Every node's global matrix by name (row-major, column vectors), from assimp's JSON dump.
std::map<std::string, Mat4> assimp_globals(const Value& node, const Mat4& above, std::map<std::string, Mat4> acc = {}) {
  const auto& obj = *node.if_object();
  Mat4 local{};
  const auto& t = *obj.find("transformation")->if_array();
  for (std::size_t i = 0; i < 16; ++i) local[i] = t.at(i).as_f64();
  const Mat4 g = mat4_mul(above, local);
  acc[*obj.find("name")->if_string()] = g;
  if (const Value* children = obj.find("children")) {
    for (const auto& c : *children->if_array()) acc = assimp_globals(c, g, std::move(acc));
  }
  return acc;
}

std::map<std::string, Mat4> assimp_read(const std::vector<std::uint8_t>& bytes, std::string& error) {
  testsupport::TempDir dir;
  const auto fbx = testsupport::write_file(dir.path, "c.fbx",
                                           std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const auto out = dir.path / "c.assjson";
  auto run = testsupport::run_program({"assimp", "export", fbx.string(), out.string(), "-fassjson"}, dir.path, {},
                                      std::chrono::minutes(2));
  if (run.status != 0) {
    error = "assimp export failed: " + run.out + run.err;
    return {};
  }
  // Every pivot, offset and pre- or post-rotation is a helper node of its own: deep trees.
  base::json::ReadOptions deep;
  deep.max_depth = base::json::kMaxDepthLimit;
  auto doc = base::json::parse(testsupport::slurp(out), deep);
  if (!doc) {
    error = "assimp's JSON does not parse: " + doc.error().text();
    return {};
  }
  return assimp_globals(*doc->if_object()->find("rootnode"), kMat4Identity);
}

template <std::size_t N>
double max_diff(const std::array<double, N>& a, const std::array<double, N>& b) {
  double d = 0;
  for (std::size_t i = 0; i < N; ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

// The humanoid with a random rest transform on every bone: rotation in the given order (or a
// different order per bone), pre- and post-rotation, rotation and scaling offsets and pivots.
std::vector<fbx::FbxModel> twisted_humanoid(std::mt19937_64& rng, std::optional<std::int64_t> order) {
  std::uniform_real_distribution<double> angle(-170, 170), offset(-4, 4);
  auto models = test::humanoid(test::scheme("unreal"));
  std::int64_t k = 0;
  for (auto& m : models) {
    const auto v = [&](auto& dist) { return Vec3{dist(rng), dist(rng), dist(rng)}; };
    m.lcl_rotation = v(angle);
    m.pre_rotation = v(angle);
    m.post_rotation = v(angle);
    m.rotation_offset = v(offset);
    m.rotation_pivot = v(offset);
    m.scaling_offset = v(offset);
    m.scaling_pivot = v(offset);
    m.rotation_order = order.value_or(k++ % 6);
  }
  return models;
}

// assimp keeps its matrices in 32-bit floats and composes a dozen helper nodes per bone.
constexpr double kRot = 1e-5, kPos = 1e-3;

struct AxisCase {
  std::string what;
  AxisSettings axes;
};

TEST(RigAssimp, GlobalTransformsOfTwistedRigs) {
  ASSERT_TRUE(testsupport::find_program("assimp")) << "assimp is not installed (scripts/setup installs assimp-utils)";
  std::mt19937_64 rng(40);
  const AxisCase axes[] = {
      {"Y up", test::kYUp}, {"Z up, inches", {2, 1, 1, -1, 0, 1, 2.54}}, {"X up", {0, 1, 2, 1, 1, -1, 1}}};
  // Every order once, each with one of the axis systems; a different order per bone with each.
  std::vector<std::pair<std::int64_t, AxisCase>> cases;
  for (const auto& ax : axes) cases.emplace_back(-1, ax);
  for (std::int64_t order = 0; order < 6; ++order) cases.emplace_back(order, axes[order % 3]);
  for (const auto& [order, ax] : cases) {
    {
      SCOPED_TRACE(ax.what + ", rotation order " + (order < 0 ? std::string("mixed") : std::to_string(order)));
      const auto models = twisted_humanoid(rng, order < 0 ? std::nullopt : std::optional(order));
      std::string error;
      const auto ref = assimp_read(test::fbx_file(models, ax.axes), error);
      ASSERT_TRUE(error.empty()) << error;

      // The resolver's global matrices are the file's.
      ModelIndex index;
      MatrixMap locals, cache;
      for (const auto& m : models) {
        index[m.id] = &m;
        locals[m.id] = fbx_local_matrix(m);
      }
      std::vector<std::int64_t> visited;
      for (const auto& m : models) {
        auto g = rig_global_matrix(m.id, index, locals, cache, visited);
        ASSERT_TRUE(g) << g.error();
        ASSERT_TRUE(ref.contains(m.name)) << m.name;
        EXPECT_LT(max_diff(mat4_linear(*g), mat4_linear(ref.at(m.name))), kRot) << m.name;
        EXPECT_LT(max_diff(mat4_translation(*g), mat4_translation(ref.at(m.name))), kPos) << m.name;
      }

      // The node table in target axes and units.
      auto nodes = rig_node_transform(models, ax.axes, {});
      ASSERT_TRUE(nodes) << nodes.error();
      const Mat3 c = *fbx_axis_matrix(ax.axes);
      for (std::size_t i = 1; i < nodes->size(); ++i) {
        const RigNode& n = (*nodes)[i];
        const Mat4& g = ref.at(n.name);
        Vec3 want = mat3_apply(c, mat4_translation(g));
        for (auto& x : want) x *= ax.axes.unit_scale_factor;
        EXPECT_LT(max_diff(n.global_position, want), kPos * 2.54) << n.name;
        EXPECT_LT(max_diff(n.global_rotation, mat3_mul(c, mat4_linear(g))), kRot) << n.name;
        EXPECT_LT(max_diff(n.global_scale,
                           Vec3{ax.axes.unit_scale_factor, ax.axes.unit_scale_factor, ax.axes.unit_scale_factor}),
                  1e-9)
            << n.name;
      }
    }
  }
}

}  // namespace
}  // namespace plimo::rig

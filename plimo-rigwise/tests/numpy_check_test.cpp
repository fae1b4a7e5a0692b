// The mesh code on Blender's characters against a numpy reference written from the rules
// (rigwise_check.py, run with /usr/bin/python3; PLIMO_SOURCE_DIR names it): the test poses and
// the native skinning, brute-force distances behind the proxy check's verdicts, the contact
// mesh's hand lists and body triangles, and the preview block decoded with struct.
#include <gtest/gtest.h>

#include <fstream>

#include "plimo/base/json_write.hpp"
#include "plimo/fbx/scene.hpp"
#include "plimo/rigwise/character.hpp"
#include "plimo/rigwise/contact_mesh.hpp"
#include "plimo/rigwise/proxy_check.hpp"
#include "plimo/rigwise/surface_file.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "rigwise_blender.hpp"

namespace plimo::rigwise {
namespace {

namespace json = base::json;

// `model` stays null when loading failed or the character has no rig setup, so each test asserts
// it before touching `surface`.
struct Loaded {
  std::shared_ptr<CharacterModel> model;
  rig::SkinnedSurface surface;  // full resolution, no extra bones or shapes
};

// Returns a value, so it can only use EXPECT, not ASSERT, which needs a void function. A failed
// step is recorded here, and the caller's null check on `model` is what ends the test.
Loaded load(const std::filesystem::path& fbx) {
  Loaded out;
  auto model = character_load(fbx, {});
  EXPECT_TRUE(model) << model.error();
  if (!model || !(*model)->setup) return out;
  out.model = *model;
  const std::string bytes = testsupport::slurp(fbx);
  auto scene = fbx::fbx_load_scene({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  EXPECT_TRUE(scene);
  // The two empty lists are the extra bones and the shape names. The preview test at the end fills
  // both.
  auto surface = rig::rig_build_surfaces(*scene, rig::surface_rig_of(*out.model->setup), out.model->sha256, {}, {});
  EXPECT_TRUE(surface) << surface.error();
  if (surface) out.surface = std::move(*surface);
  return out;
}

// The temporary stream is destroyed at the end of the statement, so the file is flushed and closed
// before a later run_check starts Python. Binary mode and the view's explicit length keep every
// byte, zeros included.
void put(const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Takes any range whose elements convert to double, so the same helper writes bone arrays, single
// points, tolerances and the hand lists.
template <class T>
void numbers(json::Writer& w, const T& values) {
  w.begin_array();
  for (double v : values) w.f64(v);
  w.end_array();
}

void points(json::Writer& w, const std::vector<std::array<double, 3>>& pts) {
  w.begin_array();
  for (const auto& p : pts) numbers(w, p);
  w.end_array();
}

// `count` is the number of bones in the pose; callers pass the surface's role count. A failed read
// is recorded and gives an empty list, so the JSON stays well formed.
std::vector<std::array<double, 3>> pose_mesh(const SolverMeshRecord& m, const PosedBones& bones, std::size_t count) {
  auto read =
      mesh_pose_read(m.mesh.get(), m.vertex_count, static_cast<std::uint32_t>(count), bones.positions, bones.rotations);
  EXPECT_TRUE(read) << read.error();
  return read ? *read : std::vector<std::array<double, 3>>{};
}

// The script is told only which check to run and the folder. Each test must therefore have written
// its input files there, under the names the script expects, before calling this.
void run_check(const char* what, const std::filesystem::path& dir) {
  auto run = testsupport::run_program(
      {"/usr/bin/python3", std::string(PLIMO_SOURCE_DIR) + "/plimo-rigwise/tests/rigwise_check.py", what, dir.string()},
      dir, {}, std::chrono::seconds(120));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The exact output is compared as well as the status, so a script that exits with 0 before
  // reaching its verdict still fails.
  EXPECT_EQ(run.out, "ok\n") << run.err;
}

// The parameter is the stem of the FBX file and also picks the exporter run: "fingers" comes from
// blender_fingers(), any other value from blender_characters().
class NumpyCheck : public testsupport::TempDirTest, public ::testing::WithParamInterface<std::string> {
 protected:
  Loaded character() {
    const auto& made = GetParam() == "fingers" ? test::blender_fingers() : test::blender_characters();
    EXPECT_TRUE(made.error.empty()) << made.error;
    return load(made.dir / (GetParam() + ".fbx"));
  }
};

// Each pose's bones are written beside the vertices the native code skinned from those same bones,
// so the script can check the pose and the skinning separately.
TEST_P(NumpyCheck, TestPosesAndSkinning) {
  const auto c = character();
  ASSERT_NE(c.model, nullptr);
  put(dir_ / "surface.json", skinned_surface_to_json(c.surface));
  auto mesh = surface_to_solver_mesh(c.surface);
  ASSERT_TRUE(mesh) << mesh.error();
  std::string out;
  json::Writer w(out, json::Style::Compact);
  w.begin_object();
  w.key("parents");
  w.begin_object();
  for (const auto& [role, parent] : c.model->setup->role_parents) {
    w.key(role);
    // A role without a parent is written as null, not left out, so the script sees every role.
    parent ? w.string(*parent) : w.null();
  }
  w.end_object();
  w.key("poses");
  w.begin_array();
  for (std::uint32_t pose = 0; pose < kTestPoseCount; ++pose) {
    const auto bones = proxy_test_pose(c.surface, *c.model->setup, pose);
    w.begin_object();
    w.key("pose");
    w.u64(pose);
    w.key("positions");
    numbers(w, bones.positions);
    w.key("rotations");
    numbers(w, bones.rotations);
    w.key("vertices");
    points(w, pose_mesh(*mesh, bones, c.surface.roles.size()));
    w.end_object();
  }
  w.end_array();
  w.end_object();
  put(dir_ / "poses.json", out);
  run_check("skin", dir_);
}

// On the plain character only: numpy's all-pairs distances grow with the square of its size.
TEST(NumpyProxyCheck, VerdictsAgainstBruteForceDistances) {
  ASSERT_TRUE(test::blender_characters().error.empty()) << test::blender_characters().error;
  const auto c = load(test::blender_character("plain"));
  ASSERT_NE(c.model, nullptr);
  testsupport::TempDir tmp;
  // A plain TEST has no fixture; the alias gives this body the same folder name as the fixture
  // tests.
  const auto& dir_ = tmp.path;
  // A proxy that lost every third triangle; regions cycle through all seven.
  rig::ProxyBody proxy;
  proxy.surface = c.surface;
  for (std::size_t o = 0; o < c.surface.meshes.size(); ++o) {
    auto& m = proxy.surface.meshes[o];
    std::vector<std::uint32_t> kept;
    for (std::size_t t = 0; t * 3 < m.triangles.size(); ++t) {
      // Keeps triangles 0, 1, 3, 4, 6, 7 and so on, three indices at a time. Of 7 triangles 5
      // remain, and old triangle 3 becomes proxy triangle 2.
      if (t % 3 != 2) kept.insert(kept.end(), m.triangles.begin() + 3 * t, m.triangles.begin() + 3 * t + 3);
    }
    m.triangles = kept;
    rig::ProxyMeshRegions r;
    // Counted on the character's surface, because `m` already holds the shortened list. Each
    // region list needs one entry per triangle of its own mesh.
    for (std::size_t t = 0; t < c.surface.meshes[o].triangles.size() / 3; ++t) {
      r.welded_triangle_regions.push_back(static_cast<rig::BodyRegion>(t % 7));
    }
    for (std::size_t t = 0; t < kept.size() / 3; ++t) {
      // Shifted by 3 against the character's list: triangle 0 is region 0 there and region 3 here,
      // so the two meshes do not simply share their labels.
      r.proxy_triangle_regions.push_back(static_cast<rig::BodyRegion>((t + 3) % 7));
    }
    proxy.regions.push_back(r);
  }
  auto char_mesh = surface_to_solver_mesh(c.surface);
  auto proxy_mesh = surface_to_solver_mesh(proxy.surface);
  ASSERT_TRUE(char_mesh && proxy_mesh);
  const rig::ProxyParams params;
  auto report = proxy_check_run(c.surface, *char_mesh, proxy, *c.model->setup, params);
  ASSERT_TRUE(report) << report.error();
  // The damaged proxy has to fail.
  EXPECT_FALSE(report->passed);

  put(dir_ / "surface.json", skinned_surface_to_json(c.surface));
  put(dir_ / "proxy.json", skinned_surface_to_json(proxy.surface));
  std::string out;
  json::Writer w(out, json::Style::Compact);
  w.begin_object();
  w.key("tolerances");
  // The same tolerances the native check used, so both sides judge by equal limits.
  numbers(w, params.region_tolerance);
  w.key("regions");
  w.begin_array();
  for (const auto& r : proxy.regions) {
    w.begin_array();
    // The order matters, since the pair has no keys: the character's regions first, then the
    // proxy's.
    for (const auto* list : {&r.welded_triangle_regions, &r.proxy_triangle_regions}) {
      w.begin_array();
      for (auto region : *list) w.u64(static_cast<std::uint64_t>(region));
      w.end_array();
    }
    w.end_array();
  }
  w.end_array();
  w.key("poses");
  w.begin_array();
  // Both meshes are posed with the same bones, so any distance between them comes from the missing
  // triangles, not from the pose.
  for (std::uint32_t pose = 0; pose < kTestPoseCount; ++pose) {
    const auto bones = proxy_test_pose(c.surface, *c.model->setup, pose);
    w.begin_object();
    w.key("character");
    points(w, pose_mesh(*char_mesh, bones, c.surface.roles.size()));
    w.key("proxy");
    points(w, pose_mesh(*proxy_mesh, bones, c.surface.roles.size()));
    w.end_object();
  }
  w.end_array();
  w.key("report");
  w.begin_object();
  w.key("violations");
  w.u64(report->violations);
  w.key("maxDistance");
  w.f64(report->max_distance);
  w.key("passed");
  w.boolean(report->passed);
  w.key("flagged");
  w.begin_object();
  // `numbers` here hides the helper function of that name, so the list is written out by hand.
  for (const auto& [node, numbers] : report->flagged) {
    w.key(node);
    w.begin_array();
    for (auto n : numbers) w.u64(n);
    w.end_array();
  }
  w.end_object();
  w.end_object();
  w.end_object();
  put(dir_ / "distances.json", out);
  run_check("distances", dir_);
}

// For the body only the triangle count is compared; the hand lists are compared in full.
TEST_P(NumpyCheck, HandListsAndBodyTriangles) {
  const auto c = character();
  ASSERT_NE(c.model, nullptr);
  auto built = contact_mesh_build(c.surface);
  ASSERT_TRUE(built) << built.error();
  put(dir_ / "surface.json", skinned_surface_to_json(c.surface));
  std::string out;
  json::Writer w(out, json::Style::Compact);
  w.begin_object();
  w.key("left");
  numbers(w, built->hand_left);
  w.key("right");
  numbers(w, built->hand_right);
  w.key("bodyTriangles");
  w.u64(built->body.triangle_count);
  w.end_object();
  put(dir_ / "hands.json", out);
  run_check("hands", dir_);
}

// Both parameterised tests run once per character, four runs in all.
INSTANTIATE_TEST_SUITE_P(Blender, NumpyCheck, ::testing::Values("plain", "fingers"));

TEST(NumpyPreview, ThePreviewBlockDecodedWithStruct) {
  ASSERT_TRUE(test::blender_fingers().error.empty()) << test::blender_fingers().error;
  auto model = character_load(test::blender_fingers().dir / "fingers.fbx", {});
  ASSERT_TRUE(model) << model.error();
  ASSERT_NE((*model)->setup, nullptr);
  // Without finger bones the surface below would gain no extra roles and the role count check
  // would fail.
  ASSERT_FALSE(character_bone_ids(**model).empty());
  auto block = character_display_mesh(**model);
  ASSERT_TRUE(block) << block.error();
  // The same surfaces, built as the preview builds them.
  const std::string bytes = testsupport::slurp((*model)->path);
  auto scene = fbx::fbx_load_scene({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_TRUE(scene);
  std::vector<rig::ExtraBone> extra;
  for (const auto& f : character_bone_ids(**model)) extra.push_back({f.name, f.id});
  // Unlike load(), this passes the finger bones and the face shape names. The script compares the
  // block with this surface, so the inputs must match those of character_display_mesh.
  auto surface = rig::rig_build_surfaces(*scene, rig::surface_rig_of(*(*model)->setup), (*model)->sha256, extra,
                                         arkit_names_sorted());
  ASSERT_TRUE(surface) << surface.error();
  std::size_t morphs = 0;
  for (const auto& m : surface->meshes) {
    for (const auto& v : m.vertices) morphs += v.morphs.size();
  }
  // These two checks make sure the character really has shapes and extra bones; otherwise the
  // comparison could pass without covering them.
  EXPECT_GT(morphs, 0u);
  EXPECT_GT(surface->roles.size(), (*model)->setup->roles.size());
  testsupport::TempDir dir;
  put(dir.path / "display_surface.json", skinned_surface_to_json(*surface));
  put(dir.path / "display.bin", std::string_view(reinterpret_cast<const char*>((*block)->data()), (*block)->size()));
  run_check("pvdm", dir.path);
}

}  // namespace
}  // namespace plimo::rigwise

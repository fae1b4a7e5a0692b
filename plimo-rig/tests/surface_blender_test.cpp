// Characters made by Blender with fingers and skinned meshes (tests/tools/make-hands.py): five
// finger naming schemes with and without Blender's leaf bones; meshes of quads, triangles,
// octagons and a concave 100-corner polygon, two materials, vertices in six groups and ARKit
// shape keys. Through tools/rig-inspect, every finger role must name the bone Blender made for
// it, every finger rest offset must match Blender's bone heads, and every surface vertex must
// match Blender's own vertex: position, top-4 normalised weights, material and shape offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "hands_fixture.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/fbx/scene.hpp"
#include "plimo/rig/fingers.hpp"
#include "plimo/rig/surface.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::rig {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

using Character = test::HandsCharacter;
using test::hands;
using test::kHands;

// Blender's frame (Z up, -Y forward, metres) in the rig's (Y up, Z front, centimetres).
Vec3 cm_of(const Value& v) {
  // (x, y, z) becomes (100x, 100z, -100y): (0.1, -0.2, 1.5) m turns into (10, 150, 20) cm. There
  // is no translation in the mapping, so it serves shape key offsets as well as points. The value
  // must be an array of at least three numbers.
  const auto& a = *v.if_array();
  return {100 * a.at(0).as_f64(), 100 * a.at(2).as_f64(), -100 * a.at(1).as_f64()};
}

// Reads three numbers unchanged, for values the tool already reports in the rig's axes.
Vec3 vec_of(const Value& v) {
  const auto& a = *v.if_array();
  return {a.at(0).as_f64(), a.at(1).as_f64(), a.at(2).as_f64()};
}

// The largest difference on one axis, so the tolerances below apply per axis and not to the
// distance.
double max_diff(const Vec3& a, const Vec3& b) {
  return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

// Shape key names and the target numbers the tool lists them under. A Blender key missing from
// this table is left out of the expected morphs, and the test then requires that the tool reports
// none for it.
const std::map<std::string, std::uint16_t> kArkit = {{"eyeBlinkLeft", 8}, {"jawOpen", 24}, {"mouthSmileLeft", 43}};

// A missing key, or a value that is not an object, gives a shared empty Value, so nested lookups
// can be chained without checks. It is static because the function returns a reference.
const Value& at(const Value& v, std::string_view key) {
  static const Value none;
  const Value* f = v.if_object() ? v.if_object()->find(key) : nullptr;
  return f ? *f : none;
}

// Gathers three views of one character: Blender's own description (desc_), the FBX as the library
// loads it (scene_), and what rig-inspect prints for the same file (out_). The tool names bones by
// id and Blender by name, and names_ joins the two. A fatal failure in SetUp keeps the test body
// from running, so the tests can rely on all of these being filled.
class HandsBlender : public ::testing::TestWithParam<Character> {
 protected:
  void SetUp() override {
    const auto& made = hands();
    ASSERT_TRUE(made.error.empty()) << made.error;
    path_ = made.dir / (GetParam().name + ".fbx");
    auto desc = base::json::parse(testsupport::slurp(made.dir / (GetParam().name + ".json")));
    ASSERT_TRUE(desc);
    desc_ = std::move(*desc);
    // The span passed to the loader only points into this string, so it must outlive the call.
    const std::string bytes = testsupport::slurp(path_);
    auto scene = fbx::fbx_load_scene(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(scene);
    scene_ = std::move(*scene);
    for (const auto& m : scene_.models) names_[m.id] = m.name;
    testsupport::TempDir dir;
    auto run = testsupport::run_program(
        {std::string(PLIMO_BINARY_DIR) + "/tools/rig-inspect/rig-inspect", path_.string(), "--fingers", "--surfaces"},
        dir.path, {}, std::chrono::minutes(5));
    ASSERT_EQ(run.status, 0) << run.err;
    auto doc = base::json::parse(run.out);
    ASSERT_TRUE(doc);
    out_ = std::move(*doc);
    ASSERT_TRUE(*at(out_, "supported").if_bool()) << run.out.substr(0, 2000);
  }

  fs::path path_;
  Value desc_;
  Value out_;
  fbx::FbxScene scene_;
  std::map<std::int64_t, std::string> names_;
};

TEST_P(HandsBlender, FingerRolesAndRests) {
  const bool generic = GetParam().scheme == "vrm";
  // Blender's leaf "<bone>_end" reads as the same finger segment: only the generic reading sees
  // both, and then a Distal role is ambiguous.
  const bool ambiguous = generic && GetParam().ends;
  const auto& f = at(out_, "fingers");
  std::map<std::string, std::string> want;  // role -> bone name
  // Blender's bone-to-role table is inverted here. Two bones sharing a role would overwrite each
  // other, and the count of 30 below would then fail.
  for (const auto& [bone, role] : *at(desc_, "fingers").if_object()) want[*role.if_string()] = bone;
  ASSERT_EQ(want.size(), 30u);
  const auto& bones = *at(f, "roleBones").if_object();
  // The ten Distal roles drop out when they are ambiguous, leaving 20 of 30, and each must raise
  // one issue instead.
  EXPECT_EQ(bones.size(), ambiguous ? 20u : 30u);
  for (const auto& [role, id] : bones) {
    // An unknown id yields an empty name, which matches no bone, so it shows up as a mismatch.
    EXPECT_EQ(names_[static_cast<std::int64_t>(id.as_f64())], want.at(role)) << role;
  }
  std::vector<std::string> issues;
  for (const auto& i : *at(f, "roleIssues").if_array()) issues.push_back(*i.if_string());
  if (ambiguous) {
    ASSERT_EQ(issues.size(), 10u);
    for (const auto& i : issues) EXPECT_NE(i.find(" Distal."), std::string::npos) << i;
  } else {
    EXPECT_TRUE(issues.empty()) << issues.front();
  }
  EXPECT_EQ(at(f, "genericRoles").if_array()->size(), generic ? bones.size() : 0u);
  EXPECT_EQ(at(f, "restRotations").if_object()->size(), bones.size());

  // Offsets from the parent role's bone against Blender's bone heads, in metres.
  std::map<std::string, Vec3> heads;
  for (const auto& b : *at(desc_, "bones").if_array()) heads[*at(b, "name").if_string()] = cm_of(at(b, "head"));
  std::map<std::string, std::string> hand_bone;
  // Body roles by bone name, needed for the finger segments whose parent is not itself a finger
  // role.
  for (const auto& a : *at(at(out_, "roles"), "assignments").if_array()) {
    if (!at(a, "bone").is_null()) hand_bone[*at(a, "role").if_string()] = names_[std::int64_t(at(a, "bone").as_f64())];
  }
  const auto& rest = *at(f, "rest").if_array();
  EXPECT_EQ(rest.size(), ambiguous ? 20u : 30u);
  for (const auto& r : rest) {
    const std::string role = *at(r, "roleName").if_string();
    const std::string parent_role = finger_bone_name_variant(role);
    // The parent is looked up among the finger roles first and among the body roles otherwise.
    const std::string parent = want.contains(parent_role) ? want.at(parent_role) : hand_bone.at(parent_role);
    const Vec3 off = vec_of(at(r, "offsetFromParent"));
    const Vec3& b = heads.at(want.at(role));
    const Vec3& p = heads.at(parent);
    // The tool gives metres and the heads are in centimetres, hence the factor of 100. The plain
    // difference of heads has no parent rotation taken out, so offsets are expected along the
    // rig's global axes.
    EXPECT_LT(max_diff({off[0] * 100, off[1] * 100, off[2] * 100}, {b[0] - p[0], b[1] - p[1], b[2] - p[2]}), 1e-3)
        << role;
    for (const char* key : {"globalRotation", "parentGlobalRotation"}) {
      const auto& m = *at(r, key).if_array();
      for (std::size_t c = 0; c < 3; ++c) {
        double len = 0;
        // Sums the squares down one column of a row-major 3x3 matrix. A length of 1 shows that no
        // scale is left in the rotation.
        for (std::size_t row = 0; row < 3; ++row) len += std::pow(m.at(row * 3 + c).as_f64(), 2);
        EXPECT_NEAR(std::sqrt(len), 1, 1e-6) << role << " " << key;
      }
    }
  }
}

// The surface influence a Blender vertex group gives: the group's bone, or its nearest
// ancestor that fills a role.
struct Want {
  std::int32_t bone;
  double weight;
  // Heavier influences sort first and equal weights go by lower bone, so sorting and then cutting
  // to four keeps the strongest.
  bool operator<(const Want& o) const { return weight != o.weight ? weight > o.weight : bone < o.bone; }
};

// Walks Blender's polygons in order and consumes the tool's vertices in step with them. Each
// output vertex is traced back to a Blender vertex by its position, and that vertex supplies the
// expected weights, material and morphs.
TEST_P(HandsBlender, SurfaceVerticesMatchBlender) {
  const auto& s = at(out_, "surfaces");
  ASSERT_TRUE(s.if_object()) << "no surfaces";
  ASSERT_TRUE(at(s, "error").is_null()) << *at(s, "error").if_string();
  const auto& warnings = *at(s, "warnings").if_array();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*warnings.at(0).if_string(), kTextMoreThanFourWeights);
  EXPECT_EQ(at(s, "excludedMeshes").as_f64(), 0);

  // Bone name -> surface slot, through role bones and then Blender's parents.
  std::map<std::string, std::int32_t> slot;
  const auto& roles = *at(s, "roles").if_array();
  const auto& ids = *at(s, "boneIds").if_array();
  for (std::size_t i = 0; i < roles.size(); ++i) {
    // A surface bone number is an index into the roles list, and boneIds runs parallel to it.
    slot[names_[std::stoll(*ids.at(i).if_string())]] = static_cast<std::int32_t>(i);
  }
  std::map<std::string, std::string> parent;
  for (const auto& b : *at(desc_, "bones").if_array()) {
    if (!at(b, "parent").is_null()) parent[*at(b, "name").if_string()] = *at(b, "parent").if_string();
  }
  // Climbs from a bone without a slot to the nearest ancestor that has one. If there is none,
  // parent.at throws and the test fails.
  const auto slot_of = [&](std::string bone) {
    while (!slot.contains(bone)) bone = parent.at(bone);
    return slot.at(bone);
  };
  std::vector<std::string> materials;
  for (const auto& m : scene_.materials) materials.push_back(m.name);

  std::size_t cut_ngons = 0, six_groups = 0, morphed = 0;
  const auto& meshes = *at(s, "meshes").if_array();
  const auto& blender = *at(desc_, "meshes").if_array();
  ASSERT_EQ(meshes.size(), blender.size());
  for (std::size_t mi = 0; mi < meshes.size(); ++mi) {
    const auto& got = meshes.at(mi);
    // The file lists the meshes in its own order.
    const auto truth_it = std::find_if(blender.begin(), blender.end(), [&](const Value& b) {
      return *at(b, "name").if_string() == *at(got, "name").if_string();
    });
    ASSERT_NE(truth_it, blender.end()) << *at(got, "name").if_string();
    const auto& truth = *truth_it;
    std::vector<Vec3> positions;
    for (const auto& v : *at(truth, "vertices").if_array()) positions.push_back(cm_of(v));
    std::vector<std::vector<Want>> groups(positions.size());
    for (const auto& [name, list] : *at(truth, "weights").if_object()) {
      for (const auto& e : *list.if_array()) {
        groups.at(std::size_t(e.if_array()->at(0).as_f64())).push_back({slot_of(name), e.if_array()->at(1).as_f64()});
      }
    }
    std::vector<std::map<std::uint16_t, Vec3>> shapes(positions.size());
    for (const auto& k : *at(truth, "shape_keys").if_array()) {
      const auto target = kArkit.find(*at(k, "name").if_string());
      if (target == kArkit.end()) continue;
      const auto& idx = *at(k, "indexes").if_array();
      const auto& deltas = *at(k, "deltas").if_array();
      for (std::size_t i = 0; i < idx.size(); ++i) {
        // Only the vertices a key lists get an entry, so a vertex untouched by every key expects
        // no morphs at all.
        shapes.at(std::size_t(idx.at(i).as_f64()))[target->second] = cm_of(deltas.at(i));
      }
    }
    const auto& mats = *at(truth, "materials").if_array();
    const auto& poly_mats = *at(truth, "material_indices").if_array();
    const auto& verts = *at(got, "vertices").if_array();
    std::size_t next = 0;
    const auto& polygons = *at(truth, "polygons").if_array();
    for (std::size_t pi = 0; pi < polygons.size(); ++pi) {
      const auto& poly = *polygons.at(pi).if_array();
      const std::string mat_name = *mats.at(std::size_t(poly_mats.at(pi).as_f64())).if_string();
      // A name that is not found gives materials.size(), one past the last valid index, so the
      // comparison below fails.
      const auto mat = std::find(materials.begin(), materials.end(), mat_name) - materials.begin();
      if (poly.size() > 4) ++cut_ngons;
      // A polygon of n corners is cut into n - 2 triangles: 6 output vertices for a quad, 18 for
      // an octagon, 294 for the 100-corner polygon. next carries on across polygons, so one wrong
      // count shifts everything after it.
      for (std::size_t c = 0; c < 3 * (poly.size() - 2); ++c, ++next) {
        ASSERT_LT(next, verts.size()) << pi;
        const auto& v = verts.at(next);
        EXPECT_EQ(at(v, "sourceVertex").as_f64(), double(next));
        const Vec3 rest = vec_of(at(v, "restCm"));
        std::size_t src = positions.size();
        for (const auto& corner : poly) {
          const auto k = std::size_t(corner.as_f64());
          // Only this polygon's corners are candidates, so an output vertex placed in the wrong
          // polygon is caught unless the two share that corner. The order of corners within the
          // triangles is not checked.
          if (max_diff(positions.at(k), rest) < 1e-3) src = k;
        }
        ASSERT_LT(src, positions.size()) << "mesh " << mi << " polygon " << pi << " corner " << c;
        // Top four by weight, normalised as 32-bit floats.
        std::vector<Want> want = groups.at(src);
        // Counted before the cut to four. These tallies go by output vertex, so a Blender vertex
        // shared by several triangles counts more than once.
        if (want.size() == 6) ++six_groups;
        morphed += shapes.at(src).empty() ? 0 : 1;
        std::sort(want.begin(), want.end());
        if (want.size() > 4) want.resize(4);
        double sum = 0;
        for (auto& w : want) sum += static_cast<float>(w.weight);
        // Weights of 0.3, 0.25, 0.2, 0.15, 0.06 and 0.04 keep the first four, which sum to 0.9,
        // and become about 0.333, 0.278, 0.222 and 0.167.
        for (auto& w : want) w.weight = static_cast<float>(static_cast<float>(w.weight) / sum);
        std::vector<Want> have;
        for (const auto& i : *at(v, "influences").if_array()) {
          have.push_back({std::int32_t(at(i, "bone").as_f64()), at(i, "weight").as_f64()});
        }
        std::sort(have.begin(), have.end());
        ASSERT_EQ(have.size(), want.size()) << "vertex " << src;
        for (std::size_t k = 0; k < want.size(); ++k) {
          EXPECT_NEAR(have[k].weight, want[k].weight, 1e-6) << "vertex " << src;
          // Equal weights may list their bones either way.
          if (k + 1 == want.size() || std::abs(want[k].weight - want[k + 1].weight) > 1e-6) {
            // The bone is compared only where the weight differs from both neighbours: with 0.4,
            // 0.3, 0.3 just the first bone is checked, while all three weights are.
            if (k == 0 || std::abs(want[k].weight - want[k - 1].weight) > 1e-6) {
              EXPECT_EQ(have[k].bone, want[k].bone) << "vertex " << src;
            }
          }
        }
        EXPECT_EQ(at(v, "material").as_f64(), double(mat)) << "polygon " << pi;
        std::map<std::uint16_t, Vec3> morphs;
        if (const auto* list = at(v, "morphs").if_array()) {
          for (const auto& m : *list) {
            morphs[std::uint16_t(m.if_array()->at(0).as_f64())] = vec_of(m.if_array()->at(1));
          }
        }
        // Equal counts, with every expected target present, mean the tool adds no extra shape
        // either.
        ASSERT_EQ(morphs.size(), shapes.at(src).size()) << "vertex " << src;
        for (const auto& [t, d] : shapes.at(src)) {
          ASSERT_TRUE(morphs.contains(t)) << "vertex " << src << " shape " << t;
          EXPECT_LT(max_diff(morphs.at(t), d), 1e-3) << "vertex " << src << " shape " << t;
        }
      }
    }
    // Catches output vertices left over after the last polygon.
    EXPECT_EQ(next, verts.size());
  }
  // The fixture holds what it claims.
  EXPECT_GT(cut_ngons, 10u);
  EXPECT_GT(six_groups, 100u);
  EXPECT_GT(morphed, 100u);
}

// Runs both tests once per character. The character's name becomes the test's suffix, so
// GoogleTest needs it to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Schemes, HandsBlender, ::testing::ValuesIn(kHands),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace plimo::rig

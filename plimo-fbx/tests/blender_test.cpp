// Characters made by Blender (tests/tools/make_character.py) against what Blender says it put in,
// and against assimp's reading of the same files.
#include "plimo/testsupport/blender.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plimo/base/json_read.hpp"
#include "plimo/fbx/scene.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::fbx {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testsupport::find_program;
using testsupport::run_program;

// Y up and -Z forward at Blender's scale; Z up and Y forward at half scale.
const std::vector<std::string> kCharacters = {"yup", "zup"};
// Must stay in step with kCharacters: SetUp opens the parameter plus ".fbx" and ".json" in the
// output folder, so each name there needs a spec here that starts with it.
const std::vector<std::string> kCharacterSpecs = {"yup", "zup:zup,scale=0.5"};

// Made once per build folder (see testsupport/blender.hpp).
const testsupport::BlenderOutput& blender_characters() {
  // The static is filled on the first call in a process and shared by the tests after that. An
  // error is kept too: it is not tried again, and each test then reports it from SetUp.
  static const testsupport::BlenderOutput made =
      testsupport::blender_output_once({std::string(PLIMO_SOURCE_DIR) + "/plimo-fbx/tests/tools/make_character.py"},
                                       kCharacterSpecs, fs::path(PLIMO_BINARY_DIR) / "plimo-fbx", "blender-characters");
  return made;
}

// ---- Small matrix maths (row-major, acting on column vectors) ---------------------------------

using M4 = std::array<std::array<double, 4>, 4>;
using V3 = std::array<double, 3>;

M4 identity() {
  M4 m{};
  for (int i = 0; i < 4; ++i) m[i][i] = 1;
  return m;
}
// With column vectors the right factor acts first: mul(a, b) applied to p is a applied to (b
// applied to p). The result has to start at zero because the inner loop adds into it.
M4 mul(const M4& a, const M4& b) {
  M4 r{};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      for (int k = 0; k < 4; ++k) r[i][j] += a[i][k] * b[k][j];
    }
  }
  return r;
}
M4 translation(const V3& t) {
  M4 m = identity();
  for (int i = 0; i < 3; ++i) m[i][3] = t[i];
  return m;
}
M4 scaling(const V3& s) {
  M4 m = identity();
  for (int i = 0; i < 3; ++i) m[i][i] = s[i];
  return m;
}
// The two axes after the given one, taken cyclically, let one formula serve all three with the
// same right-handed sense. For axis 2 and 90 degrees, a is 0 and b is 1, so (1, 0, 0) turns to (0,
// 1, 0).
M4 axis_rotation(int axis, double degrees) {
  const double r = degrees * M_PI / 180.0, c = std::cos(r), s = std::sin(r);
  M4 m = identity();
  const int a = (axis + 1) % 3, b = (axis + 2) % 3;
  m[a][a] = c;
  m[a][b] = -s;
  m[b][a] = s;
  m[b][b] = c;
  return m;
}
// Rotation order 0 (X first, then Y, then Z).
M4 euler_xyz(const V3& d) { return mul(axis_rotation(2, d[2]), mul(axis_rotation(1, d[1]), axis_rotation(0, d[0]))); }
M4 inverse_rigid_scaled(const M4& m) {
  // General 4x4 inverse by Gauss-Jordan; the matrices here are well conditioned.
  M4 a = m, r = identity();
  // Each pass turns one column of a into that of the identity. The same row operations on r, which
  // starts as the identity, leave the inverse there. The matrix must be invertible.
  for (int c = 0; c < 4; ++c) {
    // Takes the row at or below the diagonal with the largest entry. A quarter turn has zeros on
    // its diagonal, so without the swap the division below would be by zero.
    int p = c;
    for (int i = c + 1; i < 4; ++i) {
      if (std::abs(a[i][c]) > std::abs(a[p][c])) p = i;
    }
    std::swap(a[c], a[p]);
    std::swap(r[c], r[p]);
    // Copied before the loop, which overwrites a[c][c] with 1 halfway; the later elements of the
    // row still need the old value. The same holds for f below.
    const double d = a[c][c];
    for (int j = 0; j < 4; ++j) {
      a[c][j] /= d;
      r[c][j] /= d;
    }
    for (int i = 0; i < 4; ++i) {
      if (i == c) continue;
      const double f = a[i][c];
      for (int j = 0; j < 4; ++j) {
        a[i][j] -= f * a[c][j];
        r[i][j] -= f * r[c][j];
      }
    }
  }
  return r;
}
// FBX arrays keep the translation in elements 12 to 14.
M4 from_fbx(const FbxMatrix& a) {
  M4 m;
  for (int r = 0; r < 4; ++r) {
    // The FBX array runs column by column, so the indexes swap: element 13 is column 3, row 1, and
    // lands in m[1][3], the y translation.
    for (int c = 0; c < 4; ++c) m[r][c] = a[c * 4 + r];
  }
  return m;
}
// Takes a flat array of 16 numbers, row by row, unlike from_fbx: element 7 is m[1][3] here.
M4 from_rows(const Value& v) {
  M4 m;
  const auto& a = *v.if_array();
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) m[r][c] = a.at(r * 4 + c).as_f64();
  }
  return m;
}
V3 v3(const Value& v) {
  const auto& a = *v.if_array();
  return {a.at(0).as_f64(), a.at(1).as_f64(), a.at(2).as_f64()};
}
// w is 1 for a point and 0 for a direction, which drops the translation column. The bottom row is
// not used, so m has to be affine.
V3 transform(const M4& m, const V3& p, double w = 1.0) {
  V3 r;
  for (int i = 0; i < 3; ++i) r[i] = m[i][0] * p[0] + m[i][1] * p[1] + m[i][2] * p[2] + m[i][3] * w;
  return r;
}

double max_diff(const M4& a, const M4& b) {
  double d = 0;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) d = std::max(d, std::abs(a[r][c] - b[r][c]));
  }
  return d;
}
double max_diff(const V3& a, const V3& b) {
  return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

// ---- The scene in Blender's frame ---------------------------------------------------------

class Character {
 public:
  // Keeps a reference to the scene and pointers into its models, so the scene must outlive this
  // object and its model list must not change meanwhile.
  explicit Character(const FbxScene& s) : s_(s) {
    for (const auto& m : s.models) by_id_[m.id] = &m;
    // The file's axes name Blender's right (coord), back (front, as FBX counts it) and up; its
    // unit is UnitScaleFactor centimetres.
    axes_ = M4{};
    axes_[3][3] = 1;
    // Rows are Blender's axes and columns the file's. With right on +0, up on +1 and front on +2,
    // the file's point (1, 2, 3) becomes (1, -3, 2).
    axes_[0][s.coord_axis] = static_cast<double>(s.coord_axis_sign);
    axes_[1][s.front_axis] = -static_cast<double>(s.front_axis_sign);
    axes_[2][s.up_axis] = static_cast<double>(s.up_axis_sign);
    // Metres per file unit: a factor of 1 gives 0.01, a factor of 100 gives 1.
    unit_ = s.unit_scale_factor / 100.0;
  }

  // Gives the first model of that name, or null. The tests look up bones and meshes this way, so
  // names in the characters need to be unique across both.
  const FbxModel* model(const std::string& name) const {
    for (const auto& m : s_.models) {
      if (m.name == name) return &m;
    }
    return nullptr;
  }
  const FbxModel* by_id(std::int64_t id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
  }

  M4 local(const FbxModel& m) const {
    // euler_xyz knows only this order. The check reports another one but does not stop, so the
    // matrix is still computed, as if the order were 0.
    EXPECT_EQ(m.rotation_order, 0) << m.name;
    const M4 rp = translation(m.rotation_pivot), sp = translation(m.scaling_pivot);
    M4 l = translation(m.lcl_translation);
    // The factors are multiplied on from the left, so the last one listed acts on a point first.
    // Each pivot is moved to the origin, used, and moved back: with a scaling pivot of (1, 0, 0),
    // a scale of 2 and nothing else, the point (1, 0, 0) goes to the origin and back to (1, 0, 0).
    for (const M4& f : {translation(m.rotation_offset), rp, euler_xyz(m.pre_rotation), euler_xyz(m.lcl_rotation),
                        inverse_rigid_scaled(euler_xyz(m.post_rotation)), inverse_rigid_scaled(rp),
                        translation(m.scaling_offset), sp, scaling(m.lcl_scaling), inverse_rigid_scaled(sp)}) {
      l = mul(l, f);
    }
    return l;
  }
  M4 global(const FbxModel& m) const {
    M4 g = local(m);
    const FbxModel* p = m.parent ? by_id(*m.parent) : nullptr;
    // Climbs to the root, putting each parent's matrix on the left. An id that names no model ends
    // the climb, and the guard ends it if the parents form a loop.
    for (int guard = 0; p != nullptr && guard < 1000; ++guard) {
      g = mul(local(*p), g);
      p = p->parent ? by_id(*p->parent) : nullptr;
    }
    return g;
  }

  // A file-space matrix as a rigid transform in Blender's frame and metres.
  M4 to_world(const M4& g) const {
    M4 w = mul(axes_, g);
    // Only the three axis columns are brought to length 1, which drops any scale taken over from
    // parents, so that a bone compares as a pure rotation. The translation already has that scale
    // in it and only needs the change to metres below.
    for (int c = 0; c < 3; ++c) {
      const double len = std::sqrt(w[0][c] * w[0][c] + w[1][c] * w[1][c] + w[2][c] * w[2][c]);
      for (int r = 0; r < 3; ++r) w[r][c] /= len;
    }
    for (int r = 0; r < 3; ++r) w[r][3] *= unit_;
    return w;
  }
  // Unlike to_world this keeps the scale in g, since a vertex position depends on it.
  V3 point(const M4& g, const V3& p) const {
    V3 v = transform(mul(axes_, g), p);
    for (auto& x : v) x *= unit_;
    return v;
  }
  // As point, but the translation is left out: a shape key's delta must turn and scale with the
  // mesh, not move with its position. The result is not normalised.
  V3 direction(const M4& g, const V3& d) const {
    V3 v = transform(mul(axes_, g), d, 0.0);
    for (auto& x : v) x *= unit_;
    return v;
  }

  // The mesh geometry linked to a Model.
  const FbxMesh* geometry_of(const FbxModel& m) const {
    // A model has other children too, such as materials and child models; their ids match no mesh
    // and are passed over. The result is null when no mesh is linked.
    for (const auto& [child, parent] : s_.connections) {
      if (parent != m.id) continue;
      for (const auto& g : s_.meshes) {
        if (g.id == child) return &g;
      }
    }
    return nullptr;
  }

 private:
  const FbxScene& s_;
  std::map<std::int64_t, const FbxModel*> by_id_;
  M4 axes_;
  double unit_ = 1;
};

class FbxBlender : public ::testing::TestWithParam<std::string> {
 protected:
  // googletest builds a new fixture for each test, so the files are read and parsed each time
  // while the Blender run is shared. A fatal failure here keeps the test body from running, so the
  // bodies can rely on ch_ being set.
  void SetUp() override {
    const auto& made = blender_characters();
    ASSERT_TRUE(made.error.empty()) << made.error;
    const fs::path fbx = made.dir / (GetParam() + ".fbx");
    bytes_ = testsupport::slurp(fbx);
    ASSERT_FALSE(bytes_.empty()) << fbx;
    auto scene = fbx_load_scene(std::span(reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()));
    ASSERT_TRUE(scene) << scene.error().text();
    scene_ = std::move(*scene);
    auto desc = base::json::parse(testsupport::slurp(made.dir / (GetParam() + ".json")));
    ASSERT_TRUE(desc) << "Blender's description does not parse";
    desc_ = std::move(*desc);
    // Has to come after scene_ has its final contents, because Character points into it.
    ch_ = std::make_unique<Character>(scene_);
  }
  // The key must be present: the result of find is dereferenced directly.
  const Value& at(std::string_view key) const { return *desc_.if_object()->find(key); }
  static const Value& field(const Value& v, std::string_view key) { return *v.if_object()->find(key); }
  static std::string text(const Value& v) { return *v.if_string(); }

  std::string bytes_;
  FbxScene scene_;
  Value desc_;
  std::unique_ptr<Character> ch_;
};

constexpr double kPos = 1e-4;  // metres, and for the columns of rotations

TEST_P(FbxBlender, BonesParentsAndRestTransforms) {
  const std::string armature = text(field(at("armature"), "name"));
  const double scale = at("global_scale").as_f64();
  std::size_t limbs = 0;
  // The loop below goes from Blender's bones to the file, so this count is what notices limb nodes
  // that Blender does not list.
  for (const auto& m : scene_.models) limbs += m.class_name == "LimbNode";
  EXPECT_EQ(limbs, at("bones").if_array()->size());
  for (const Value& b : *at("bones").if_array()) {
    const std::string name = text(field(b, "name"));
    const FbxModel* m = ch_->model(name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(m->class_name, "LimbNode");
    ASSERT_TRUE(m->parent) << name;
    const FbxModel* parent = ch_->by_id(*m->parent);
    ASSERT_NE(parent, nullptr) << name;
    // A bone without a parent in Blender hangs under the armature's own model in the file.
    EXPECT_EQ(parent->name, field(b, "parent").is_null() ? armature : text(field(b, "parent"))) << name;

    M4 expected = from_rows(field(b, "matrix"));
    // Only the translation takes the global scale; the rotation columns are compared at unit
    // length, as to_world leaves them.
    for (int r = 0; r < 3; ++r) expected[r][3] *= scale;
    const M4 got = ch_->to_world(ch_->global(*m));
    EXPECT_LT(max_diff(got, expected), kPos) << name;
  }
}

TEST_P(FbxBlender, MeshVerticesPolygonsAndMaterials) {
  const double scale = at("global_scale").as_f64();
  std::map<std::int64_t, std::string> material_names;
  for (const auto& m : scene_.materials) material_names[m.id] = m.name;
  ASSERT_EQ(scene_.meshes.size(), at("meshes").if_array()->size());
  for (const Value& jm : *at("meshes").if_array()) {
    const std::string name = text(field(jm, "name"));
    const FbxModel* model = ch_->model(name);
    ASSERT_NE(model, nullptr) << name;
    EXPECT_EQ(model->class_name, "Mesh");
    const FbxMesh* g = ch_->geometry_of(*model);
    ASSERT_NE(g, nullptr) << name;
    const M4 world = ch_->global(*model);

    const auto& verts = *field(jm, "vertices").if_array();
    ASSERT_EQ(g->vertices.size(), verts.size() * 3) << name;
    double worst = 0;
    for (std::size_t i = 0; i < verts.size(); ++i) {
      V3 want = v3(verts[i]);
      for (auto& x : want) x *= scale;
      // The worst distance is kept and checked once per mesh, so a wrong transform gives one
      // failure and not one for each vertex.
      worst = std::max(
          worst,
          max_diff(ch_->point(world, {g->vertices[3 * i], g->vertices[3 * i + 1], g->vertices[3 * i + 2]}), want));
    }
    EXPECT_LT(worst, kPos) << name;

    std::vector<std::int64_t> pvi;
    const auto& polys = *field(jm, "polygons").if_array();
    for (const Value& p : polys) {
      const auto& idx = *p.if_array();
      for (std::size_t k = 0; k < idx.size(); ++k) {
        const auto i = static_cast<std::int64_t>(idx[k].as_f64());
        // FBX marks the last corner of a polygon by storing its complement: the triangle 4, 5, 6
        // is kept as 4, 5, -7. Negation would not do, since vertex 0 has to become -1.
        pvi.push_back(k + 1 == idx.size() ? ~i : i);
      }
    }
    EXPECT_EQ(g->polygon_vertex_index, pvi) << name;

    // Per polygon, or one index for all of them.
    const auto& mi = *field(jm, "material_indices").if_array();
    ASSERT_FALSE(g->material_indices.empty()) << name;
    for (std::size_t i = 0; i < mi.size(); ++i) {
      const auto got = g->material_indices.size() == 1 ? g->material_indices[0] : g->material_indices.at(i);
      EXPECT_EQ(got, static_cast<std::int64_t>(mi[i].as_f64())) << name << " polygon " << i;
    }
    std::vector<std::string> linked;
    for (auto id : scene_.model_materials.at(model->id)) linked.push_back(material_names.at(id));
    std::vector<std::string> slots;
    for (const Value& n : *field(jm, "materials").if_array()) slots.push_back(text(n));
    // The order matters as well as the names, because a polygon's material index counts along this
    // list.
    EXPECT_EQ(linked, slots) << name;
  }
  ASSERT_EQ(scene_.materials.size(), at("materials").if_array()->size());
  for (const Value& jm : *at("materials").if_array()) {
    const FbxMaterial* found = nullptr;
    for (const auto& m : scene_.materials) {
      if (m.name == text(field(jm, "name"))) found = &m;
    }
    ASSERT_NE(found, nullptr) << text(field(jm, "name"));
    EXPECT_LT(max_diff(found->diffuse, v3(field(jm, "diffuse"))), 1e-6);
  }
}

TEST_P(FbxBlender, SkinWeightsAndBindMatrices) {
  for (const Value& jm : *at("meshes").if_array()) {
    const std::string name = text(field(jm, "name"));
    const FbxModel* model = ch_->model(name);
    ASSERT_NE(model, nullptr);
    const FbxMesh* g = ch_->geometry_of(*model);
    ASSERT_NE(g, nullptr);
    const FbxSkin* skin = nullptr;
    for (const auto& s : scene_.skins) {
      if (s.geometry == g->id) skin = &s;
    }
    ASSERT_NE(skin, nullptr) << name;
    const M4 mesh_global = ch_->global(*model);
    ASSERT_TRUE(scene_.bind_poses.contains(model->id)) << name;
    // Both matrices are in the file's own space, so no change of axes is needed, and the tolerance
    // is in file units, not metres.
    EXPECT_LT(max_diff(from_fbx(scene_.bind_poses.at(model->id)), mesh_global), 1e-3) << name;

    std::map<std::string, std::map<std::int64_t, double>> got;
    for (const auto& c : skin->clusters) {
      ASSERT_TRUE(c.model) << name;
      const FbxModel* bone = ch_->by_id(*c.model);
      ASSERT_NE(bone, nullptr);
      ASSERT_EQ(c.indexes.size(), c.weights.size());
      // Keyed by bone name and then vertex, so the order of clusters does not matter. A cluster
      // without indexes adds no entry.
      for (std::size_t i = 0; i < c.indexes.size(); ++i) got[bone->name][c.indexes[i]] = c.weights[i];
      // The bone's and the mesh's global transforms when bound: the rest pose here.
      const M4 bone_global = ch_->global(*bone);
      EXPECT_LT(max_diff(from_fbx(c.transform_link), bone_global), 1e-3) << bone->name;
      // The cluster's transform takes the mesh into the bone's space at bind time, so the bone's
      // matrix times it gives the mesh's again. For a mesh at the origin and an unrotated bone at
      // height 10, transform moves by -10 and the product is the identity.
      EXPECT_LT(max_diff(mul(from_fbx(c.transform_link), from_fbx(c.transform)), mesh_global), 1e-3) << bone->name;
      ASSERT_TRUE(scene_.bind_poses.contains(bone->id)) << bone->name;
      EXPECT_LT(max_diff(from_fbx(scene_.bind_poses.at(bone->id)), bone_global), 1e-3) << bone->name;
    }
    std::map<std::string, std::map<std::int64_t, double>> want;
    // Each pair is a vertex index and its weight. A bone with an empty list makes no entry, as an
    // empty cluster makes none above, so the two sizes count only bones that hold weights.
    for (const auto& [bone, list] : *field(jm, "weights").if_object()) {
      for (const Value& pair : *list.if_array()) {
        want[bone][static_cast<std::int64_t>((*pair.if_array())[0].as_f64())] = (*pair.if_array())[1].as_f64();
      }
    }
    for (auto it = got.begin(); it != got.end();) it = it->second.empty() ? got.erase(it) : std::next(it);
    ASSERT_EQ(got.size(), want.size()) << name;
    for (const auto& [bone, weights] : want) {
      ASSERT_TRUE(got.contains(bone)) << name << " " << bone;
      ASSERT_EQ(got[bone].size(), weights.size()) << bone;
      // Indexing a vertex that got lacks would add it with weight 0, which is why the sizes are
      // compared before this.
      for (const auto& [v, w] : weights) EXPECT_NEAR(got[bone][v], w, 1e-6) << bone << " vertex " << v;
    }
  }
}

TEST_P(FbxBlender, ShapeKeyDeltas) {
  const double scale = at("global_scale").as_f64();
  for (const Value& jm : *at("meshes").if_array()) {
    const std::string name = text(field(jm, "name"));
    const FbxModel* model = ch_->model(name);
    ASSERT_NE(model, nullptr);
    const FbxMesh* g = ch_->geometry_of(*model);
    ASSERT_NE(g, nullptr);
    const M4 world = ch_->global(*model);
    std::vector<const FbxBlendShapeChannel*> channels;
    for (const auto& c : scene_.blend_shape_channels) {
      if (c.geometry == g->id) channels.push_back(&c);
    }
    const auto& keys = *field(jm, "shape_keys").if_array();
    ASSERT_EQ(channels.size(), keys.size()) << name;
    // Channels come in id order; Blender's keys are matched by name.
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const std::string key_name = text(field(keys[k], "name"));
      const FbxBlendShapeChannel* found = nullptr;
      for (const auto* c : channels) {
        if (c->name == key_name) found = c;
      }
      ASSERT_NE(found, nullptr) << name << " " << key_name;
      const FbxBlendShapeChannel& c = *found;
      const auto& idx = *field(keys[k], "indexes").if_array();
      const auto& deltas = *field(keys[k], "deltas").if_array();
      // Stops the test on a mismatch, since the loop below indexes both lists by the same i.
      ASSERT_EQ(c.indexes.size(), idx.size()) << c.name;
      double worst = 0;
      for (std::size_t i = 0; i < idx.size(); ++i) {
        EXPECT_EQ(c.indexes[i], static_cast<std::int64_t>(idx[i].as_f64()));
        V3 want = v3(deltas[i]);
        for (auto& x : want) x *= scale;
        // Deltas are packed by entry, not by vertex number: with indexes 7 and 9, vertex 9 has its
        // delta in elements 3 to 5.
        const V3 got = ch_->direction(world, {c.vertices[3 * i], c.vertices[3 * i + 1], c.vertices[3 * i + 2]});
        worst = std::max(worst, max_diff(got, want));
      }
      EXPECT_LT(worst, 1e-5) << c.name;
    }
  }
}

// The number after "label:" on a line of `assimp info`.
std::optional<long> assimp_count(const std::string& out, const std::string& label) {
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // A search limited to position 0 matches only lines that begin with the label. stol skips the
    // padding before the number and stops after its digits. Without such a line the result is
    // empty, which equals no count and fails the test.
    if (line.rfind(label + ":", 0) == 0) return std::stol(line.substr(label.size() + 1));
  }
  return std::nullopt;
}

TEST_P(FbxBlender, AssimpAgreesOnCounts) {
  ASSERT_TRUE(find_program("assimp")) << "assimp is not installed (scripts/setup installs assimp-utils)";
  const fs::path fbx = blender_characters().dir / (GetParam() + ".fbx");
  testsupport::TempDir scratch;
  auto run = run_program({"assimp", "info", fbx.string()}, scratch.path, {}, std::chrono::minutes(2));
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  // assimp makes one mesh per material a mesh uses, each with all of the skin's clusters as
  // bones, and keeps every polygon corner as a vertex; its node tree has a root above the Models.
  long meshes = 0, bones = 0, corners = 0;
  for (const auto& g : scene_.meshes) {
    const std::set<std::int64_t> used(g.material_indices.begin(), g.material_indices.end());
    // A mesh without material indices still counts as one part. With two materials in use and 20
    // clusters, a mesh adds 2 meshes and 40 bones.
    const long parts = std::max<long>(1, static_cast<long>(used.size()));
    meshes += parts;
    for (const auto& s : scene_.skins) {
      if (s.geometry == g.id) bones += parts * static_cast<long>(s.clusters.size());
    }
    // Not multiplied by the parts: each polygon has one material, so its corners land in a single
    // part.
    corners += static_cast<long>(g.polygon_vertex_index.size());
  }
  EXPECT_EQ(assimp_count(run.out, "Nodes"), static_cast<long>(scene_.models.size()) + 1) << run.out;
  EXPECT_EQ(assimp_count(run.out, "Meshes"), meshes) << run.out;
  EXPECT_EQ(assimp_count(run.out, "Bones"), bones) << run.out;
  EXPECT_EQ(assimp_count(run.out, "Vertices"), corners) << run.out;
}

// Runs every test above once per character; the parameter is also the base name of the files that
// SetUp opens.
INSTANTIATE_TEST_SUITE_P(Characters, FbxBlender, ::testing::ValuesIn(kCharacters));

}  // namespace
}  // namespace plimo::fbx

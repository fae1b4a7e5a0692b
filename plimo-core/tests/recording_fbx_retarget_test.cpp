// A take put onto a character FBX document: the lookups over the document, every refusal with its
// coded issues, the motion in the character's axes and frames, the face curves, the write-back of
// the animation into the rest of the file, and hostile characters (huge hierarchies, ids at the
// top of the range, files that are no regular files).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plimo/base/json_read.hpp"
#include "plimo/core/recording/fbx/binary.hpp"
#include "plimo/core/recording/fbx/generate.hpp"
#include "plimo/core/recording/fbx/retarget.hpp"
#include "plimo/core/recording/fbx/take_export.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "support/take_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plimo::core;
using plimo::core::test::TakeBuilder;

FbxDocValue str(std::string s) { return FbxString{std::move(s)}; }

FbxDocNode leaf(std::string name, std::vector<FbxDocValue> properties) {
  return FbxDocNode{std::move(name), std::move(properties), {}, false};
}

// A character in memory: objects and connections, written as Blender and Maya files hold them.
struct Character {
  struct Bone {
    std::int64_t id;
    std::string name;
    std::int64_t parent;  // 0: the scene root
    std::array<double, 3> t{};
    std::string cls = "LimbNode";
    std::array<double, 3> r{}, pre{}, post{}, scale{1, 1, 1};
    std::optional<double> order{};
  };
  std::vector<Bone> bones;
  std::vector<FbxDocNode> extra_objects;
  std::vector<FbxDocNode> extra_connections;
  std::optional<double> unit = 1.0;
  // UpAxis, UpAxisSign, FrontAxis, FrontAxisSign, CoordAxis, CoordAxisSign; only UpAxis without.
  std::optional<std::array<std::int32_t, 6>> axes;
  bool definitions = true;
  std::uint32_t version = 7400;

  Bone& bone(std::string_view name) {
    for (Bone& b : bones) {
      if (b.name == name) return b;
    }
    throw std::logic_error("no bone");
  }

  FbxDoc doc() const {
    FbxDoc d;
    d.version = version;
    std::vector<FbxDocNode> objects, connections;
    auto vec = [](std::string n, const std::array<double, 3>& v) {
      return fbx_property_node(n, "Lcl Translation", "", "A", {v[0], v[1], v[2]});
    };
    for (const Bone& b : bones) {
      std::vector<FbxDocNode> p;
      p.push_back(vec("Lcl Translation", b.t));
      p.push_back(vec("Lcl Rotation", b.r));
      p.push_back(vec("Lcl Scaling", b.scale));
      p.push_back(vec("PreRotation", b.pre));
      p.push_back(vec("PostRotation", b.post));
      if (b.order) p.push_back(fbx_property_node("RotationOrder", "enum", "", "", {*b.order}));
      objects.push_back(FbxDocNode{"Model",
                                   {b.id, fbx_object_name(b.name, "Model"), str(b.cls)},
                                   {FbxDocNode{"Properties70", {}, std::move(p), true}},
                                   true});
      connections.push_back(fbx_connect_objects(b.id, b.parent));
    }
    for (const FbxDocNode& n : extra_objects) objects.push_back(n);
    for (const FbxDocNode& n : extra_connections) connections.push_back(n);
    // An old animation that must go.
    objects.push_back(leaf("AnimationStack", {std::int64_t{900}, fbx_object_name("Old", "AnimStack"), str("")}));
    objects.push_back(leaf("AnimationCurveNode", {std::int64_t{901}, fbx_object_name("T", "AnimCurveNode"), str("")}));
    connections.push_back(fbx_connect_objects(900, 0));
    connections.push_back(fbx_connect_property(901, bones.empty() ? 0 : bones[0].id, "Lcl Translation"));
    std::vector<FbxDocNode> settings;
    if (axes) {
      const char* names[6] = {"UpAxis", "UpAxisSign", "FrontAxis", "FrontAxisSign", "CoordAxis", "CoordAxisSign"};
      for (std::size_t i = 0; i < 6; ++i)
        settings.push_back(fbx_property_node(names[i], "int", "Integer", "", {(*axes)[i]}));
    } else {
      settings.push_back(fbx_property_node("UpAxis", "int", "Integer", "", {std::int32_t{1}}));
    }
    if (unit) settings.push_back(fbx_property_node("UnitScaleFactor", "double", "Number", "", {*unit}));
    settings.push_back(fbx_property_node("TimeMode", "enum", "", "", {std::int32_t{11}}));
    d.nodes.push_back(
        FbxDocNode{"GlobalSettings", {}, {FbxDocNode{"Properties70", {}, std::move(settings), true}}, true});
    if (definitions) {
      std::vector<FbxDocNode> defs;
      defs.push_back(leaf("Count", {std::int32_t{3}}));
      defs.push_back(fbx_object_type_node("Model", bones.size()));
      defs.push_back(fbx_object_type_node("AnimationStack", 1));
      d.nodes.push_back(FbxDocNode{"Definitions", {}, std::move(defs), true});
    }
    d.nodes.push_back(FbxDocNode{"Objects", {}, std::move(objects), true});
    d.nodes.push_back(FbxDocNode{"Connections", {}, std::move(connections), true});
    d.nodes.push_back(FbxDocNode{"Takes", {}, {leaf("Current", {str("Old")})}, true});
    return d;
  }
};

// Recorded local positions (metres, the take's left-handed frame) of the test skeleton.
const std::vector<std::pair<std::string, std::array<float, 3>>> kRecorded = {{"Hips", {0, 0.95f, 0}},
                                                                             {"Spine", {0, 0.1f, 0.01f}},
                                                                             {"Chest", {0, 0.15f, 0}},
                                                                             {"Neck", {0, 0.2f, 0}},
                                                                             {"Head", {0, 0.1f, 0.02f}},
                                                                             {"LeftUpperLeg", {0.1f, -0.05f, 0}},
                                                                             {"RightUpperLeg", {-0.1f, -0.05f, 0}}};

// The same skeleton as the character holds it: centimetres, right-handed, times scale.
Character humanoid(double scale = 1.0) {
  Character c;
  const std::map<std::string, std::string> parent = {{"Spine", "Hips"},        {"Chest", "Spine"},
                                                     {"Neck", "Chest"},        {"Head", "Neck"},
                                                     {"LeftUpperLeg", "Hips"}, {"RightUpperLeg", "Hips"}};
  std::int64_t id = 100;
  std::map<std::string, std::int64_t> ids;
  for (const auto& [name, p] : kRecorded) {
    ids[name] = id;
    const std::int64_t par = name == "Hips" ? 0 : ids.at(parent.at(name));
    const double k = name == "Hips" ? 1.0 : scale;
    c.bones.push_back({id++, name, par, {100 * p[0] * k, 100 * p[1] * k, -100 * p[2] * k}});
  }
  return c;
}

std::vector<float> pose_values(const std::vector<std::array<float, 4>>& rotations = {},
                               std::array<float, 3> hips = {0, 0.95f, 0}) {
  std::vector<float> v;
  for (std::size_t i = 0; i < kRecorded.size(); ++i) {
    const auto p = i == 0 ? hips : kRecorded[i].second;
    const std::array<float, 4> q = i < rotations.size() ? rotations[i] : std::array<float, 4>{0, 0, 0, 1};
    v.insert(v.end(), {p[0], p[1], p[2], q[0], q[1], q[2], q[3]});
  }
  return v;
}

std::vector<std::string> recorded_names() {
  std::vector<std::string> out;
  for (const auto& [n, p] : kRecorded) out.push_back(n);
  return out;
}

PtkTake body_take(std::vector<std::string> shapes = {}, std::vector<float> shape_values = {}) {
  TakeBuilder b(recorded_names(), shapes);
  b.frame(0, pose_values(), shape_values);
  // Hips 0.5 m forward and turned 90 degrees about y (as recorded, left-handed).
  const float h = static_cast<float>(std::sqrt(0.5));
  b.frame(100, pose_values({{0, h, 0, h}, {0.1f, 0, 0, 0.995f}}, {0, 0.95f, 0.5f}), shape_values);
  return b.done();
}

plimo::base::json::Value json(const std::string& text) { return *plimo::base::json::parse(text); }

// Writes the character and runs the whole export road on it, reading the file as a user would.
plimo::base::Result<FbxExport, FbxExportError> export_onto(const PtkTake& take, const Character& c, const fs::path& dir,
                                                           std::optional<double> fps = std::nullopt) {
  const fs::path file = dir / "character.fbx";
  auto bytes = fbx_write_file(c.doc());
  EXPECT_TRUE(bytes);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  return take_to_fbx(take, FbxExportOptions{fps, file});
}

std::vector<std::string> codes(const FbxExportError& e) {
  std::vector<std::string> out;
  for (const FbxIssue& i : e.issues) out.push_back(i.code);
  return out;
}

// The curve values of one property channel of one object in a written file.
struct Curves {
  FbxDoc doc;
  std::vector<double> values(std::int64_t target, std::string_view property, std::string_view channel) const {
    const FbxDocIndex index = fbx_doc_index_build(doc);
    for (const FbxDocConnection& n : index.connections) {
      if (n.parent != target || n.property != std::string(property)) continue;
      for (const FbxDocConnection& c : index.connections) {
        if (c.parent != n.child || c.property != "d|" + std::string(channel)) continue;
        for (const FbxDocNode& k : index.object(c.child)->node->children) {
          if (k.name != "KeyValueFloat") continue;
          auto budget = FbxInflateBudget::unlimited();
          return *fbx_array_as_f64(std::get<FbxArray>(k.properties[0]), budget);
        }
      }
    }
    return {};
  }
};

Curves read_back(const FbxExport& e) { return Curves{*fbx_read_file(e.data)}; }

class FbxRetarget : public plimo::testsupport::TempDirTest {};

// ---- document index ----

TEST(FbxDocIndexTest, NamesConnectionsAndProperties) {
  FbxDoc d;
  auto obj = [](std::int64_t id, std::string name, std::string cls, std::string type = "Model") {
    return leaf(std::move(type), {id, FbxString{std::move(name)}, FbxString{std::move(cls)}});
  };
  std::vector<FbxDocNode> objects;
  objects.push_back(obj(1, std::string("Hips\0\x01Model", 11), "LimbNode"));
  objects.push_back(obj(2, "Model::Hips", "LimbNode"));
  objects.push_back(obj(3, "A::B::C", "Null"));
  objects.push_back(obj(4, std::string("X\0\x01Y::Z", 7), "Null"));
  objects.push_back(leaf("Model", {FbxString{"5"}, FbxString{"string id"}}));
  objects.push_back(obj(6, "first", "Null"));
  objects.push_back(obj(6, "second", "Null"));
  objects.push_back(obj(7, "mesh", "Mesh", "Geometry"));
  std::vector<FbxDocNode> p70;
  p70.push_back(fbx_property_node("Lcl Translation", "Lcl Translation", "", "A", {1.0, 2.0}));
  p70.push_back(leaf("P", {FbxString{"RotationOrder"}, FbxString{"enum"}, FbxString{""}, FbxString{""}}));
  objects[0].children.push_back(FbxDocNode{"Properties70", {}, std::move(p70), true});
  d.nodes.push_back(FbxDocNode{"Objects", {}, std::move(objects), true});
  std::vector<FbxDocNode> conns;
  conns.push_back(leaf("C", {FbxString{"OO"}, std::int64_t{1}}));                  // two properties
  conns.push_back(leaf("C", {FbxString{"OO"}, FbxString{"1"}, std::int64_t{3}}));  // text child
  conns.push_back(fbx_connect_property(1, 2, "Lcl Translation"));                  // property
  conns.push_back(fbx_connect_objects(1, 7));                                      // not a Model
  conns.push_back(fbx_connect_objects(1, 99));                                     // not an object
  conns.push_back(fbx_connect_objects(1, 3));                                      // the Null Model
  conns.push_back(fbx_connect_objects(1, 2));
  d.nodes.push_back(FbxDocNode{"Connections", {}, std::move(conns), true});
  const FbxDocIndex index = fbx_doc_index_build(d);
  EXPECT_EQ(index.object(1)->name, "Hips");
  EXPECT_EQ(index.object(2)->name, "Hips");
  EXPECT_EQ(index.object(3)->name, "B::C");
  EXPECT_EQ(index.object(4)->name, "X");
  EXPECT_EQ(index.object(5), nullptr);
  EXPECT_EQ(index.object(6)->name, "second");
  EXPECT_EQ(index.object(1)->class_name, "LimbNode");
  EXPECT_EQ(index.connections.size(), 5u);
  EXPECT_EQ(fbx_doc_model_parent(index, 1), 3);
  EXPECT_EQ(fbx_doc_model_parent(index, 3), std::nullopt);
  EXPECT_EQ(fbx_doc_object_name_or_none(index, 42), "없음");
  EXPECT_EQ(fbx_doc_object_name_or_none(index, std::nullopt), "없음");
  const FbxDocNode& hips = *index.object(1)->node;
  EXPECT_EQ(fbx_doc_prop_vec3(hips, "Lcl Translation", {0, 0, 0}), (std::array<double, 3>{0, 0, 0}));
  ASSERT_TRUE(fbx_doc_prop_values(hips, "RotationOrder"));
  EXPECT_TRUE(fbx_doc_prop_values(hips, "RotationOrder")->empty());
  EXPECT_FALSE(fbx_doc_prop_values(hips, "PreRotation"));
  EXPECT_TRUE(fbx_doc_is_mesh_object(index, 7, "Geometry"));
  EXPECT_FALSE(fbx_doc_is_mesh_object(index, 7, "Model"));
  EXPECT_EQ(fbx_doc_unit_scale_factor(index), std::nullopt);
}

// ---- alignment ----

TEST(FbxRetargetAlign, AxisFitScaleAndTexts) {
  std::vector<FbxOffsetPair> pairs;
  const std::vector<FbxVec3> offsets = {{1, 2, 3}, {0, 1, 0}, {2, -1, 0.5}, {0.3, 0.2, -1}, {-1, 0, 2}};
  for (const FbxVec3& o : offsets) pairs.push_back({o, {100 * o[0], 100 * o[2], -100 * o[1]}});
  auto fit = retarget_axis_fit(pairs);
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->perm, (std::array<int, 3>{0, 2, 1}));
  EXPECT_EQ(fit->sign, (std::array<int, 3>{1, 1, -1}));
  EXPECT_DOUBLE_EQ(fit->scale, 100);
  EXPECT_NEAR(fit->error, 0, 1e-12);
  // The quaternion performs the mapping.
  for (const FbxOffsetPair& p : pairs) {
    const FbxQuat& q = fit->rotation;
    const FbxVec3 v = p.recorded;
    // v' = q v q*, written out.
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                            {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                            {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(100 * (r[i][0] * v[0] + r[i][1] * v[1] + r[i][2] * v[2]), p.character[static_cast<std::size_t>(i)],
                  1e-9);
  }
  EXPECT_EQ(format_scale_text(1.25), "1.25");
  EXPECT_EQ(format_scale_text(2.0), "2");
  EXPECT_EQ(format_scale_text(0.333333), "0.33333");
  // Four offsets exact and one off by a relative error of 2.5%: refused, shown with one decimal.
  std::vector<FbxOffsetPair> off(5, FbxOffsetPair{{1, 0, 0}, {1, 0, 0}});
  off[4].character = {1, 0.025 * std::sqrt(5 / (1 - 0.025 * 0.025)), 0};
  auto refused = retarget_axis_fit(off);
  ASSERT_FALSE(refused);
  // Every length agrees: the offset points elsewhere, so the rest pose is the cause.
  EXPECT_EQ(refused.error().message,
            "녹화한 리그와 캐릭터 FBX의 기준 자세에서 본 방향이 달라요 (본 길이는 맞고, 본 위치 오차 2.5%). 이 "
            "캐릭터로 리타겟해서 녹화한 테이크인지, 캐릭터의 본이 기준 자세에서 부모 본과 같은 축인지 확인해 주세요");
  off[4].character = {1, 0.019 * std::sqrt(5 / (1 - 0.019 * 0.019)), 0};
  EXPECT_TRUE(retarget_axis_fit(off));
  // One bone 6% longer along its own direction: proportions, named as such, without sending the
  // user to check where the take was recorded.
  std::vector<FbxOffsetPair> longer(5, FbxOffsetPair{{1, 0, 0}, {1, 0, 0}});
  longer[4].character = {1.06, 0, 0};
  auto proportions = retarget_axis_fit(longer);
  ASSERT_FALSE(proportions);
  EXPECT_EQ(proportions.error().code, "RIG_OFFSETS_MISMATCH");
  EXPECT_TRUE(proportions.error().message.starts_with("녹화한 리그와 캐릭터 FBX의 비율이 달라요 (본 위치 오차 2."))
      << proportions.error().message;
  EXPECT_TRUE(proportions.error().message.ends_with(
      "%, 2%까지 받아요). 녹화한 리그와 본 길이의 비율이 같은 캐릭터를 골라 주세요"))
      << proportions.error().message;
  // No candidate with a positive scale: 100.0.
  std::vector<FbxOffsetPair> opposite;
  for (const FbxVec3& o : offsets) opposite.push_back({o, {0, 0, 0}});
  auto none = retarget_axis_fit(opposite);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "녹화한 리그와 캐릭터 FBX의 비율이 달라요 (본 위치 오차 100.0%, 2%까지 받아요). 녹화한 리그와 본 길이의 "
            "비율이 같은 캐릭터를 골라 주세요");
}

// A mesh with a blendshape deformer; returns the geometry id.
std::int64_t add_mesh(Character& c, std::int64_t id, const std::string& name) {
  c.extra_objects.push_back(leaf("Model", {id, fbx_object_name(name, "Model"), str("Mesh")}));
  c.extra_objects.push_back(leaf("Geometry", {id + 1, fbx_object_name(name, "Geometry"), str("Mesh")}));
  c.extra_objects.push_back(leaf("Deformer", {id + 2, fbx_object_name(name, "Deformer"), str("BlendShape")}));
  c.extra_connections.push_back(fbx_connect_objects(id, 0));
  c.extra_connections.push_back(fbx_connect_objects(id + 1, id));
  c.extra_connections.push_back(fbx_connect_objects(id + 2, id + 1));
  return id + 2;
}

// A channel on a blendshape deformer with `shapes` target shapes.
void add_channel(Character& c, std::int64_t id, std::int64_t blendshape, const std::string& name, int shapes = 1,
                 std::optional<double> full_weight = std::nullopt) {
  FbxDocNode ch = leaf("Deformer", {id, fbx_object_name(name, "SubDeformer"), str("BlendShapeChannel")});
  if (full_weight) {
    std::vector<std::uint8_t> raw(8);
    std::memcpy(raw.data(), &*full_weight, 8);
    ch.children.push_back(leaf("FullWeights", {fbx_array_encode('d', 1, raw)}));
  }
  c.extra_objects.push_back(ch);
  c.extra_connections.push_back(fbx_connect_objects(id, blendshape));
  for (int s = 0; s < shapes; ++s) {
    const std::int64_t shape = id * 10 + s;
    c.extra_objects.push_back(leaf("Geometry", {shape, fbx_object_name(name, "Geometry"), str("Shape")}));
    c.extra_connections.push_back(fbx_connect_objects(shape, id));
  }
}

TEST_F(FbxRetarget, BodyMotionGoesOntoTheCharactersBonesAndTheRestOfTheFileStays) {
  const PtkTake take = body_take();
  auto done = export_onto(take, humanoid(), dir_);
  ASSERT_TRUE(done) << fbx_export_error_text(done.error());
  EXPECT_EQ(done->bones, 7u);
  EXPECT_EQ(done->face_channels, 0u);
  EXPECT_EQ(done->frames, 2u);
  EXPECT_EQ(done->notes,
            std::vector<std::string>{"캐릭터 FBX 본 7개 중 7개에 모션을 넣었어요. 나머지 본은 기준 자세 그대로예요"});
  const Curves c = read_back(*done);
  // Hips: the recorded path in centimetres with z mirrored, turned -90 degrees about y.
  EXPECT_EQ(c.values(100, "Lcl Translation", "X"), (std::vector<double>{0, 0}));
  EXPECT_EQ(c.values(100, "Lcl Translation", "Y"), (std::vector<double>{95, 95}));
  EXPECT_EQ(c.values(100, "Lcl Translation", "Z"), (std::vector<double>{0, -50}));
  const auto hips_y = c.values(100, "Lcl Rotation", "Y");
  ASSERT_EQ(hips_y.size(), 2u);
  EXPECT_NEAR(hips_y[1], -90, 1e-4);
  // Spine keeps the character's own offset and turns about x (mirrored sign).
  EXPECT_EQ(c.values(101, "Lcl Translation", "Y"), (std::vector<double>{10, 10}));
  const auto spine_x = c.values(101, "Lcl Rotation", "X");
  ASSERT_EQ(spine_x.size(), 2u);
  EXPECT_NEAR(spine_x[1], -2 * std::atan2(0.1, 0.995) * 180 / M_PI, 1e-4);

  const FbxDoc& doc = c.doc;
  EXPECT_EQ(doc.version, 7400u);
  std::set<std::string> tops;
  for (const FbxDocNode& n : doc.nodes) tops.insert(n.name);
  EXPECT_EQ(tops.count("Takes"), 0u);
  const FbxDocIndex index = fbx_doc_index_build(doc);
  int stacks = 0;
  for (const auto& [id, o] : index.objects) {
    stacks += o.type_name == "AnimationStack";
    if (o.type_name.starts_with("Animation")) {
      EXPECT_GT(id, kFbxCharacterFirstId);
    }
  }
  EXPECT_EQ(stacks, 1);
  EXPECT_EQ(index.object(900), nullptr);
  for (const FbxDocConnection& n : index.connections) {
    EXPECT_NE(n.child, 900);
    EXPECT_NE(n.child, 901);
  }
  // Definitions: the four animation counts, the total as their sum with the rest.
  std::map<std::string, std::int64_t> counts;
  std::int64_t total = -1;
  for (const FbxDocNode& n : doc.nodes) {
    if (n.name != "Definitions") continue;
    for (const FbxDocNode& t : n.children) {
      if (t.name == "Count") total = std::get<std::int32_t>(t.properties[0]);
      if (t.name == "ObjectType")
        counts[std::get<FbxString>(t.properties[0]).bytes] = std::get<std::int32_t>(t.children[0].properties[0]);
    }
  }
  EXPECT_EQ(counts, (std::map<std::string, std::int64_t>{{"Model", 7},
                                                         {"AnimationStack", 1},
                                                         {"AnimationLayer", 1},
                                                         {"AnimationCurveNode", 14},
                                                         {"AnimationCurve", 42}}));
  EXPECT_EQ(total, 7 + 1 + 1 + 14 + 42);
  // GlobalSettings: the axes and unit stay, the time settings are the take's.
  ASSERT_NE(index.global_settings, nullptr);
  EXPECT_EQ(fbx_doc_unit_scale_factor(index), 1.0);
  EXPECT_EQ(std::get<std::int32_t>((*fbx_doc_prop_values(*index.global_settings, "UpAxis"))[0]), 1);
  EXPECT_EQ(std::get<std::int32_t>((*fbx_doc_prop_values(*index.global_settings, "TimeMode"))[0]), 14);
  EXPECT_TRUE(fbx_doc_prop_values(*index.global_settings, "TimeSpanStop"));
}

// ---- the hips in the character's frame ----

FbxQuat qmul(const FbxQuat& a, const FbxQuat& b) {
  return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1], a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
          a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3], a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}
FbxQuat qinv(const FbxQuat& q) { return {-q[0], -q[1], -q[2], q[3]}; }
FbxVec3 qrot(const FbxQuat& q, const FbxVec3& v) {
  const FbxQuat r = qmul(qmul(q, {v[0], v[1], v[2], 0}), qinv(q));
  return {r[0], r[1], r[2]};
}

// The file axes Blender writes: Y up (its default) or Z up.
constexpr std::array<std::int32_t, 6> kYUp = {1, 1, 2, 1, 0, 1};
constexpr std::array<std::int32_t, 6> kZUp = {2, 1, 1, -1, 0, 1};

// The test skeleton as Blender's exporter writes a rig of it (unit metres, the Armature turned -90
// degrees about x when the file is Y up): every bone's offset in its parent bone's axes, each bone
// turned from its parent by `rest` (degrees, XYZ), none by default. The armature's axes hold the
// skeleton with z up and the character's left at +x.
Character blender_rig(bool z_up, const std::map<std::string, FbxVec3>& rest = {}) {
  Character c;
  c.unit = 100.0;
  c.axes = z_up ? kZUp : kYUp;
  c.bones.push_back(Character::Bone{50, "Armature", 0, {}, "Null"});
  if (!z_up) c.bones.back().r = {-90, 0, 0};
  const std::map<std::string, std::string> parent = {{"Spine", "Hips"},        {"Chest", "Spine"},
                                                     {"Neck", "Chest"},        {"Head", "Neck"},
                                                     {"LeftUpperLeg", "Hips"}, {"RightUpperLeg", "Hips"}};
  std::map<std::string, FbxQuat> global;
  std::int64_t id = 100;
  std::map<std::string, std::int64_t> ids;
  for (const auto& [name, p] : kRecorded) {
    ids[name] = id;
    // Recorded (left-handed, y up, facing +z) to the armature's axes.
    const FbxVec3 offset{-p[0], -p[2], p[1]};
    const auto r = rest.find(name);
    const FbxVec3 local_r = r == rest.end() ? FbxVec3{} : r->second;
    const bool root = name == "Hips";
    const FbxQuat above = root ? FbxQuat{0, 0, 0, 1} : global.at(parent.at(name));
    global[name] = qmul(above, euler_xyz_to_quat(local_r));
    c.bones.push_back(
        {id++, name, root ? 50 : ids.at(parent.at(name)), qrot(qinv(above), offset), "LimbNode", local_r});
  }
  return c;
}

// The take a Rigwise actor records on the character: its solver holds the character's own
// bones in the file's axes turned Y up (x right, z front), centimetres; the actor mirrors x on
// the way to the take's left-handed metres. The hips go where `hips` puts them in those axes
// and turn by `turn` there.
PtkTake recorded_on(const Character& c, const std::vector<std::pair<FbxVec3, FbxQuat>>& hips) {
  // The file's axes turned Y up: Blender's Z up file (x right, -y front) turns -90 degrees about x.
  const double h = std::sqrt(0.5);
  const FbxQuat axes = c.axes == kZUp ? FbxQuat{-h, 0, 0, h} : FbxQuat{0, 0, 0, 1};
  std::vector<float> rest;
  FbxQuat hips_rest{0, 0, 0, 1};
  FbxVec3 hips_at{};
  for (const Character::Bone& b : c.bones) {
    if (b.cls != "LimbNode") continue;
    FbxQuat q = euler_xyz_to_quat(b.r);
    FbxVec3 t = {b.t[0] * *c.unit, b.t[1] * *c.unit, b.t[2] * *c.unit};
    if (b.name == "Hips") {
      FbxQuat above{0, 0, 0, 1};
      for (const Character::Bone& a : c.bones) {
        if (a.id == b.parent) above = euler_xyz_to_quat(a.r);
      }
      hips_rest = qmul(qmul(axes, above), q);
      hips_at = qrot(qmul(axes, above), t);
      continue;
    }
    rest.insert(rest.end(), {static_cast<float>(-t[0] / 100), static_cast<float>(t[1] / 100),
                             static_cast<float>(t[2] / 100), static_cast<float>(q[0]), static_cast<float>(-q[1]),
                             static_cast<float>(-q[2]), static_cast<float>(q[3])});
  }
  TakeBuilder b(recorded_names());
  for (std::size_t k = 0; k < hips.size(); ++k) {
    const FbxVec3 p{hips_at[0] + hips[k].first[0], hips_at[1] + hips[k].first[1], hips_at[2] + hips[k].first[2]};
    const FbxQuat q = qmul(hips[k].second, hips_rest);
    std::vector<float> v = {static_cast<float>(-p[0] / 100), static_cast<float>(p[1] / 100),
                            static_cast<float>(p[2] / 100),  static_cast<float>(q[0]),
                            static_cast<float>(-q[1]),       static_cast<float>(-q[2]),
                            static_cast<float>(q[3])};
    v.insert(v.end(), rest.begin(), rest.end());
    b.frame(100.0 * static_cast<double>(k), v);
  }
  return b.done();
}

TEST_F(FbxRetarget, TheHipsKeepTheCharactersRestAndFollowTheTakeInTheCharactersWorld) {
  // Blender characters, Y up and Z up, whose bones keep the armature's axes or turn from their
  // parents as Blender's own bones do (the hips pointing up and rolled); a take from any capture
  // source standing at rest and then stepping 0.5 m forward and turning 90 degrees to its left,
  // and the same as a Rigwise actor records it on each character. At rest the hips get the
  // character's own rest values, and then the same step and turn in its world: the Blender
  // armature's z up, the character facing -y.
  const double h = std::sqrt(0.5);
  const std::map<std::string, FbxVec3> blender_bones = {{"Hips", {90, 0, -30}},
                                                        {"Spine", {-5, 0, 10}},
                                                        {"Chest", {5, 0, 0}},
                                                        {"Neck", {3, 0, -20}},
                                                        {"Head", {-3, 0, 0}},
                                                        {"LeftUpperLeg", {175, 0, 20}},
                                                        {"RightUpperLeg", {-175, 0, -15}}};
  struct Case {
    std::string name;
    Character character;
    bool recorded_on_character;
  };
  std::vector<Case> cases;
  for (const bool z_up : {false, true}) {
    const std::string axes = z_up ? "Z up" : "Y up";
    cases.push_back({axes + ", bones in the armature's axes, any take", blender_rig(z_up), false});
    cases.push_back({axes + ", bones in the armature's axes, recorded on it", blender_rig(z_up), true});
    cases.push_back({axes + ", Blender's own bones, recorded on it", blender_rig(z_up, blender_bones), true});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PtkTake take;
    if (k.recorded_on_character) {
      // In the solver's axes the performer faces +z: forward is +z, a turn to the left is about +y.
      take = recorded_on(k.character, {{{0, 0, 0}, {0, 0, 0, 1}}, {{0, 0, 50}, {0, h, 0, h}}});
    } else {
      // Recorded: facing +z, left-handed, so a turn to the left is -90 degrees about y.
      TakeBuilder b(recorded_names());
      b.frame(0, pose_values());
      const auto hf = static_cast<float>(h);
      b.frame(100, pose_values({{0, -hf, 0, hf}}, {0, 0.95f, 0.5f}));
      take = b.done();
    }
    auto done = export_onto(take, k.character, dir_);
    ASSERT_TRUE(done) << fbx_export_error_text(done.error());
    const Curves curves = read_back(*done);
    const Character::Bone& hips = k.character.bones[1];
    ASSERT_EQ(hips.name, "Hips");
    std::array<std::vector<double>, 3> t, r;
    for (std::size_t i = 0; i < 3; ++i) {
      t[i] = curves.values(hips.id, "Lcl Translation", std::string(1, static_cast<char>('X' + i)));
      r[i] = curves.values(hips.id, "Lcl Rotation", std::string(1, static_cast<char>('X' + i)));
      ASSERT_EQ(t[i].size(), 2u);
      ASSERT_EQ(r[i].size(), 2u);
    }
    // The hips' place and turn in the armature's axes (z up, facing -y) at both keys.
    const FbxQuat rest = euler_xyz_to_quat(hips.r);
    const FbxQuat left = {0, 0, h, h};  // 90 degrees about +z
    const std::pair<FbxVec3, FbxQuat> want[2] = {{{0, 0, 0.95}, rest}, {{0, -0.5, 0.95}, qmul(left, rest)}};
    for (std::size_t key = 0; key < 2; ++key) {
      SCOPED_TRACE(key);
      for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(t[i][key], want[key].first[i], 1e-6) << i;
      const FbxQuat got = euler_xyz_to_quat({r[0][key], r[1][key], r[2][key]});
      const FbxQuat& w = want[key].second;
      EXPECT_NEAR(std::abs(got[0] * w[0] + got[1] * w[1] + got[2] * w[2] + got[3] * w[3]), 1.0, 1e-9);
    }
    // A child keeps its own offset.
    EXPECT_NEAR(curves.values(101, "Lcl Translation", "X")[1], k.character.bones[2].t[0], 1e-6);
  }
}

TEST_F(FbxRetarget, ScaleNoteAndRotationOrderPreAndPostRotation) {
  auto done = export_onto(body_take(), humanoid(1.5), dir_);
  ASSERT_TRUE(done) << fbx_export_error_text(done.error());
  EXPECT_EQ(done->notes.back(), "자식 본 위치를 1.5배로 맞췄어요. 골반 이동은 실제 거리로 저장했어요");
  done = export_onto(body_take(), humanoid(1.004), dir_);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->notes.size(), 1u);
  // Spine with order 4 (ZXY), a PreRotation of 30 degrees about z and a PostRotation: the pose FBX composes,
  // Pre * R(order) * Post^-1, is the recorded turn of -11.48 degrees about x.
  Character c = humanoid();
  c.bone("Spine").order = 4;
  c.bone("Spine").pre = {0, 0, 30};
  c.bone("Spine").post = {0, 15, 5};
  done = export_onto(body_take(), c, dir_);
  ASSERT_TRUE(done) << fbx_export_error_text(done.error());
  const Curves k = read_back(*done);
  const FbxVec3 e{k.values(101, "Lcl Rotation", "X")[1], k.values(101, "Lcl Rotation", "Y")[1],
                  k.values(101, "Lcl Rotation", "Z")[1]};
  // Composed with scipy-free means: rotate the y axis by Pre * R and compare with the recorded turn.
  const FbxQuat pre = euler_xyz_to_quat({0, 0, 30});
  const FbxQuat r = euler_to_quat(e, 4);
  auto mul = [](const FbxQuat& a, const FbxQuat& b) {
    return FbxQuat{
        a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1], a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
        a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3], a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
  };
  const FbxQuat post = euler_xyz_to_quat({0, 15, 5});
  const FbxQuat got = mul(mul(pre, r), {-post[0], -post[1], -post[2], post[3]});
  const double half = -std::atan2(0.1, 0.995);
  EXPECT_NEAR(std::abs(got[0] * std::sin(half) + got[3] * std::cos(half)), 1.0, 1e-6);
}

TEST_F(FbxRetarget, BonesTheTakeHasNotKeepTheirRestBetweenABoneAndItsRecordedParent) {
  // An upper chest the take has not, 5 cm above the chest and turned 30 degrees about z: the
  // neck keeps the character's own offset from it and turns back by what it turned, so the head
  // sits where the take has it; the upper chest gets no curves.
  Character c = humanoid();
  c.bones.push_back({300, "UpperChest", c.bone("Chest").id, {0, 5, 0}, "LimbNode", {0, 0, 30}});
  c.bone("Neck").parent = 300;
  // The recorded neck is 20 cm above the chest.
  const FbxVec3 neck = qrot(qinv(euler_xyz_to_quat({0, 0, 30})), {0, 15, 0});
  c.bone("Neck").t = neck;
  auto done = export_onto(body_take(), c, dir_);
  ASSERT_TRUE(done) << fbx_export_error_text(done.error());
  EXPECT_EQ(done->bones, 7u);
  const Curves k = read_back(*done);
  const std::int64_t id = c.bone("Neck").id;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto t = k.values(id, "Lcl Translation", std::string(1, static_cast<char>('X' + i)));
    ASSERT_EQ(t.size(), 2u);
    EXPECT_NEAR(t[0], neck[i], 1e-5) << i;
    EXPECT_NEAR(t[1], neck[i], 1e-5) << i;
  }
  EXPECT_NEAR(k.values(id, "Lcl Rotation", "Z")[0], -30, 1e-4);
  EXPECT_NEAR(k.values(id, "Lcl Rotation", "X")[0], 0, 1e-4);
  EXPECT_TRUE(k.values(300, "Lcl Rotation", "Z").empty());
}

TEST_F(FbxRetarget, FaceCurvesGoOntoEveryMeshWithTheExpression) {
  Character c = humanoid();
  const std::int64_t face = add_mesh(c, 1000, "Face");
  const std::int64_t teeth = add_mesh(c, 2000, "Teeth");
  add_channel(c, 1100, face, "jawOpen");
  add_channel(c, 2100, teeth, "JawOpen", 1, 100.0);
  add_channel(c, 1101, face, "eyeBlinkLeft");
  TakeBuilder b({}, {"jawOpen", "eyeBlink_L", "mouthSmile"});
  b.frame(0, {}, std::vector<float>{0.25f, 1.0f, 0});
  b.frame(100, {}, std::vector<float>{0.5f, 0.0f, 0});
  auto done = export_onto(b.done(), c, dir_, 20.0);
  ASSERT_TRUE(done) << fbx_export_error_text(done.error());
  EXPECT_EQ(done->bones, 0u);
  EXPECT_EQ(done->face_channels, 3u);
  EXPECT_EQ(done->notes, (std::vector<std::string>{"표정 2개를 메시 2개의 블렌드셰이프에 연결했어요",
                                                   "캐릭터 FBX에 없는 표정 1개는 넣지 않았어요: mouthSmile"}));
  const Curves k = read_back(*done);
  EXPECT_EQ(k.values(1100, "DeformPercent", "DeformPercent"), (std::vector<double>{25, 37.5, 50}));
  EXPECT_EQ(k.values(2100, "DeformPercent", "DeformPercent"), (std::vector<double>{25, 37.5, 50}));
  EXPECT_EQ(k.values(1101, "DeformPercent", "DeformPercent"), (std::vector<double>{100, 50, 0}));

  // Face frames from 500 ms on: earlier keys take the first face frame. Seven missing expressions
  // are named five at a time.
  TakeBuilder late({}, {"jawOpen", "a1", "a2", "a3", "a4", "a5", "a6", "a7"});
  late.frame(0, {}, {});
  late.frame(500, {}, std::vector<float>{0.5f, 0, 0, 0, 0, 0, 0, 0});
  late.frame(600, {}, std::vector<float>{1.0f, 0, 0, 0, 0, 0, 0, 0});
  auto shifted = export_onto(late.done(), c, dir_);
  ASSERT_TRUE(shifted) << fbx_export_error_text(shifted.error());
  EXPECT_EQ(read_back(*shifted).values(1100, "DeformPercent", "DeformPercent"), (std::vector<double>{50, 50, 100}));
  EXPECT_EQ(shifted->notes.back(), "캐릭터 FBX에 없는 표정 7개는 넣지 않았어요: a1, a2, a3, a4, a5 외 2개");

  // Values out of range or not numbers end the export naming the expression.
  TakeBuilder bad({}, {"jawOpen"});
  bad.frame(0, {}, std::vector<float>{1.01f});
  EXPECT_EQ(fbx_export_error_text(export_onto(bad.done(), c, dir_).error()),
            "표정값이 0~1 범위를 벗어났어요: jawOpen. Unity .anim으로는 값 그대로 저장할 수 있어요");
  TakeBuilder nan({}, {"jawOpen"});
  nan.frame(0, {}, std::vector<float>{std::numeric_limits<float>::quiet_NaN()});
  EXPECT_EQ(fbx_export_error_text(export_onto(nan.done(), c, dir_).error()),
            "얼굴 프레임 값이 올바르지 않아요: jawOpen");
  // Face only without a matching channel fails; with a body it is a note.
  TakeBuilder none({}, {"cheekPuff"});
  none.frame(0, {}, std::vector<float>{0.5f});
  EXPECT_EQ(fbx_export_error_text(export_onto(none.done(), c, dir_).error()),
            "캐릭터 FBX에 녹화 표정과 같은 이름의 블렌드셰이프가 없어요");
  auto body = export_onto(body_take({"cheekPuff"}, {0.5f}), c, dir_);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->notes,
            (std::vector<std::string>{
                "캐릭터 FBX 본 7개 중 7개에 모션을 넣었어요. 나머지 본은 기준 자세 그대로예요",
                "캐릭터 FBX에 녹화 표정과 같은 이름의 블렌드셰이프가 없어서 얼굴은 넣지 않았어요. Unity .anim으로 따로 "
                "내보낼 수 있어요",
                "캐릭터 FBX에 없는 표정 1개는 넣지 않았어요: cheekPuff"}));
}

TEST_F(FbxRetarget, EveryMismatchComesBackAsItsCodedIssues) {
  struct Case {
    std::string name;
    std::function<void(Character&, PtkTake&)> change;
    std::vector<std::string> codes;
    std::string first_message;
  };
  auto shapes = [](PtkTake& t, std::vector<std::string> names) {
    TakeBuilder b(recorded_names(), names);
    const std::vector<float> v(names.size(), 0.5f);
    b.frame(0, pose_values(), v);
    t = b.done();
  };
  auto face_set = [](Character& c) { return add_mesh(c, 1000, "Face"); };
  const std::vector<Case> cases = {
      {"two takes names for one expression",
       [&](Character& c, PtkTake& t) {
         add_channel(c, 1100, face_set(c), "jawOpen");
         shapes(t, {"jawOpen", "JawOpen"});
       },
       {"FACE_SOURCE_DUPLICATE"},
       "여러 녹화 표정이 같은 이름으로 이어져요: jawOpen"},
      {"in-between shapes",
       [&](Character& c, PtkTake& t) {
         const auto bs = face_set(c);
         add_channel(c, 1100, bs, "jawOpen", 2);
         add_channel(c, 1101, bs, "eyeBlinkLeft", 1, 50.0);
         shapes(t, {"jawOpen", "eyeBlinkLeft"});
       },
       {"FACE_SHAPE_UNSUPPORTED", "FACE_SHAPE_UNSUPPORTED"},
       "표정 jawOpen: 100%에서 완성되는 블렌드셰이프 하나만 지원해요"},
      {"a channel on no mesh",
       [&](Character& c, PtkTake& t) {
         c.extra_objects.push_back(
             leaf("Deformer", {std::int64_t{1002}, fbx_object_name("B", "Deformer"), str("BlendShape")}));
         add_channel(c, 1100, 1002, "jawOpen");
         shapes(t, {"jawOpen"});
       },
       {"FACE_MESH_INVALID"},
       "표정이 붙은 메시를 확인할 수 없어요: jawOpen"},
      {"two channels of one expression on one mesh",
       [&](Character& c, PtkTake& t) {
         const auto bs = face_set(c);
         add_channel(c, 1100, bs, "jawOpen");
         add_channel(c, 1101, bs, "JawOpen");
         shapes(t, {"jawOpen"});
       },
       {"FACE_CHANNEL_DUPLICATE"},
       "같은 메시에 같은 표정이 여러 개 있어요: JawOpen"},
      {"a recorded bone that is no humanoid bone, twice, after the face",
       [&](Character& c, PtkTake& t) {
         add_channel(c, 1100, face_set(c), "jawOpen");
         TakeBuilder b({"Hips", "Tail", "Tail"}, {"jawOpen", "JawOpen"});
         b.frame(0, std::vector<float>(21, 0.5f), std::vector<float>{0, 0});
         t = b.done();
       },
       {"FACE_SOURCE_DUPLICATE", "UNSUPPORTED_RECORDED_BONE", "UNSUPPORTED_RECORDED_BONE"},
       "여러 녹화 표정이 같은 이름으로 이어져요: jawOpen"},
      {"source names, an empty object",
       [&](Character&, PtkTake& t) { t.header.meta = json(R"({"skeletonSourceNames":{}})"); },
       std::vector<std::string>(7, "SOURCE_NAME_MISSING"), "녹화에 원래 본 이름이 없어요: Hips"},
      {"source names, missing, duplicated, shared and not text",
       [&](Character& c, PtkTake& t) {
         c.bone("Chest").name = "mixamorig:Spine1";
         c.bone("Neck").name = "Twin";
         c.bone("Head").name = "Twin";
         t.header.meta = json(R"({"skeletonSourceNames":{"Hips":"Hips","Spine":"Gone","Chest":"mixamorig:Spine1",
           "Neck":"Twin","Head":7,"LeftUpperLeg":"LeftUpperLeg","RightUpperLeg":"LeftUpperLeg"}})");
       },
       {"BONE_MISSING", "BONE_DUPLICATE", "SOURCE_NAME_MISSING", "SOURCE_NAME_DUPLICATE"},
       "캐릭터 FBX에 본이 없어요: Gone (Spine)"},
      {"humanoid names, missing and two at one depth",
       [&](Character& c, PtkTake&) {
         c.bone("Neck").name = "Tail";
         c.bones.push_back({300, "spine", c.bone("Hips").id, {0, 10, 0}});
       },
       {"BONE_DUPLICATE", "BONE_MISSING"},
       "캐릭터 FBX에 Spine로 볼 수 있는 본이 여러 개 있어요: Spine, spine"},
      {"parents that differ",
       [&](Character& c, PtkTake&) {
         c.bone("Neck").parent = c.bone("LeftUpperLeg").id;
         c.bone("Head").parent = c.bone("Chest").id;
       },
       {"PARENT_MISMATCH", "PARENT_MISMATCH"},
       "부모 본이 달라요: Neck (녹화 Chest, FBX LeftUpperLeg)"},
      {"a bone the take has not that leads to another recorded bone",
       [&](Character& c, PtkTake&) {
         c.bones.push_back({300, "Twist", c.bone("Spine").id, {0, 1, 0}, "Null"});
         c.bone("Chest").parent = 300;
         c.bone("Neck").parent = 300;
       },
       {"PARENT_MISMATCH"},
       "부모 본이 달라요: Neck (녹화 Chest, FBX Twist)"},
      {"four offsets",
       [&](Character& c, PtkTake&) {
         c.bone("Neck").t = {0, 0, 0};
         c.bone("Head").t = {0, 0, 0};
       },
       {"INSUFFICIENT_OFFSETS"},
       "캐릭터 FBX의 축과 단위를 맞춰 볼 몸 본이 부족해요 (5개 이상 필요)"},
      {"another rig",
       [&](Character& c, PtkTake&) {
         c.bone("Chest").t = {40, 0, 0};
       },
       {"RIG_OFFSETS_MISMATCH"},
       ""},
      {"unit 0",
       [&](Character& c, PtkTake&) { c.unit = 0.0; },
       {"INVALID_UNIT"},
       "캐릭터 FBX의 단위 값이 올바르지 않아요"},
      {"unit -1", [&](Character& c, PtkTake&) { c.unit = -1.0; }, {"INVALID_UNIT"}, ""},
      {"a cycle above the hips",
       [&](Character& c, PtkTake&) {
         c.bones.push_back({60, "A", 61, {}, "Null"});
         c.bones.push_back({61, "B", 60, {}, "Null"});
         c.bone("Hips").parent = 60;
       },
       {"HIERARCHY_CYCLE"},
       "캐릭터 FBX의 본 계층이 순환해요"},
      {"an Armature scaled 100",
       [&](Character& c, PtkTake&) {
         c.bones.push_back({60, "Armature", 0, {}, "Null", {}, {}, {}, {100, 100, 100}});
         c.bone("Hips").parent = 60;
       },
       {"ROOT_TRANSFORM"},
       "캐릭터 FBX의 Armature 위치와 스케일을 먼저 적용(Apply Transform)해 주세요 (Blender: FBX 내보내기의 Apply "
       "Scalings를 \"FBX Units Scale\"로)"},
      {"an Armature moved",
       [&](Character& c, PtkTake&) {
         c.bones.push_back({60, "Armature", 0, {0, 0, 0.5}, "Null"});
         c.bone("Hips").parent = 60;
       },
       {"ROOT_TRANSFORM"},
       ""},
      {"spherical and fractional rotation orders",
       [&](Character& c, PtkTake&) {
         c.bone("Spine").order = 6;
         c.bone("Head").order = 2.5;
       },
       {"ROTATION_ORDER", "ROTATION_ORDER"},
       "지원하지 않는 회전 순서예요: Spine"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Character c = humanoid();
    PtkTake t = body_take();
    k.change(c, t);
    auto done = export_onto(t, c, dir_);
    ASSERT_FALSE(done);
    ASSERT_EQ(done.error().kind, FbxExportError::Kind::Mismatch) << fbx_export_error_text(done.error());
    EXPECT_EQ(codes(done.error()), k.codes);
    if (!k.first_message.empty()) {
      EXPECT_EQ(done.error().issues[0].message, k.first_message);
    }
  }
  // Within the limits: an Armature moved by 1e-7 and turned passes.
  Character c = humanoid();
  c.bones.push_back({60, "Armature", 0, {0, 0, 1e-7}, "Null", {-90, 0, 0}});
  c.bone("Hips").parent = 60;
  EXPECT_TRUE(export_onto(body_take(), c, dir_));
}

// What a character alone shows (rig-inspect prints it): what the export refuses of it for a take of
// a rig of its proportions whose bones keep the hips' axes, in the export's own words.
TEST_F(FbxRetarget, TheCharacterAloneShowsWhatTheExportRefuses) {
  struct Case {
    std::string name;
    std::function<void(Character&)> change;
    std::vector<std::string> codes;
  };
  const std::vector<Case> cases = {
      {"bones that keep the axes", [](Character&) {}, {}},
      {"an Armature scaled 100",
       [](Character& c) {
         c.bones.push_back({60, "Armature", 0, {}, "Null", {}, {}, {}, {100, 100, 100}});
         c.bone("Hips").parent = 60;
       },
       {"ROOT_TRANSFORM"}},
      {"unit 0", [](Character& c) { c.unit = 0.0; }, {"INVALID_UNIT"}},
      {"a spherical rotation order", [](Character& c) { c.bone("Neck").order = 6; }, {"ROTATION_ORDER"}},
      // The same body with the spine turned 45 degrees about z at rest: the bones above it keep
      // their places, so their offsets are written turned back.
      {"bones turned at rest",
       [](Character& c) {
         c.bone("Spine").r = {0, 0, 45};
         const double h = std::sqrt(0.5);
         for (const char* name : {"Chest", "Neck", "Head"}) {
           std::array<double, 3>& t = c.bone(name).t;
           t = {h * (t[0] + t[1]), h * (t[1] - t[0]), t[2]};
         }
       },
       {"RIG_OFFSETS_MISMATCH"}},
      // The whole body turned at rest, as an Armature turned with its transforms applied: the turn
      // is the hips' own, and every offset from a parent stays as it was.
      {"the whole body turned about y at rest",
       [](Character& c) {
         c.bone("Hips").r = {0, 45, 0};
       },
       {}},
      {"the whole body tipped about x at rest",
       [](Character& c) {
         c.bone("Hips").r = {30, 0, 0};
       },
       {}},
      {"the whole body turned at rest by a pre-rotation",
       [](Character& c) {
         c.bone("Hips").pre = {0, 0, 30};
       },
       {}},
      {"two bones for the chest",
       [](Character& c) {
         c.bones.push_back({300, "Chest", c.bone("Spine").id, {0, 10, 0}});
       },
       {"BONE_DUPLICATE"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Character c = humanoid();
    k.change(c);
    const std::vector<FbxIssue> issues = fbx_character_export_issues(c.doc());
    std::vector<std::string> got;
    for (const FbxIssue& i : issues) got.push_back(i.code);
    EXPECT_EQ(got, k.codes);
    // A take of the character's own shape is refused with the same first issue, or taken.
    auto done = export_onto(body_take(), c, dir_);
    if (k.codes.empty()) {
      EXPECT_TRUE(done) << fbx_export_error_text(done.error());
      continue;
    }
    ASSERT_FALSE(done);
    ASSERT_FALSE(done.error().issues.empty()) << fbx_export_error_text(done.error());
    ASSERT_FALSE(issues.empty());
    EXPECT_EQ(done.error().issues[0].code, issues[0].code);
    if (k.codes[0] != "RIG_OFFSETS_MISMATCH") {
      EXPECT_EQ(done.error().issues[0].message, issues[0].message);
    }
  }
  // A file without bones: the export's own sentence, without a code.
  Character empty;
  const std::vector<FbxIssue> none = fbx_character_export_issues(empty.doc());
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].code, "");
  EXPECT_EQ(none[0].message, "캐릭터 FBX에 본이 하나도 없어요. 파일이 중간에 끊기지 않았는지 확인해 주세요");
}

TEST_F(FbxRetarget, FullWeightsInflateWithinTheFilesBudget) {
  // 10 MB of weights of 100 that deflate to a few kilobytes: more than a file this small may
  // inflate to. The whole file is refused before anything is copied from it, in the words of the
  // rig reader, which refuses it for the same reason.
  Character c = humanoid();
  add_channel(c, 1100, add_mesh(c, 1000, "Face"), "jawOpen");
  const std::uint32_t n = 1'250'000;
  std::vector<std::uint8_t> raw(8 * std::size_t{n});
  for (std::uint32_t i = 0; i < n; ++i) {
    const double w = 100.0;
    std::memcpy(raw.data() + 8 * std::size_t{i}, &w, 8);
  }
  for (FbxDocNode& o : c.extra_objects) {
    if (o.name == "Deformer" && std::get<std::int64_t>(o.properties[0]) == 1100)
      o.children.push_back(leaf("FullWeights", {fbx_array_encode('d', n, std::move(raw))}));
  }
  TakeBuilder b({}, {"jawOpen"});
  b.frame(0, {}, std::vector<float>{0.5f});
  auto done = export_onto(b.done(), c, dir_);
  ASSERT_FALSE(done);
  EXPECT_EQ(fbx_export_error_text(done.error()), "캐릭터 FBX를 읽지 못했어요: FBX 배열이 크기 한도를 넘어요");
}

TEST_F(FbxRetarget, NewIdsStayInRangeWhenTheFileUsesTheLargestIds) {
  Character c = humanoid();
  c.bone("Hips").id = std::numeric_limits<std::int64_t>::max() - 3;
  for (Character::Bone& b : c.bones) {
    if (b.parent == 100) b.parent = c.bone("Hips").id;
  }
  c.bone("Spine").id = kFbxCharacterFirstId + 2;  // taken: skipped
  c.bone("Chest").parent = kFbxCharacterFirstId + 2;
  auto done = export_onto(body_take(), c, dir_);
  ASSERT_TRUE(done) << fbx_export_error_text(done.error());
  const FbxDocIndex index = fbx_doc_index_build(read_back(*done).doc);
  std::vector<std::int64_t> ids;
  for (const auto& [id, o] : index.objects) {
    if (o.type_name.starts_with("Animation")) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ(ids.size(), 2u + 14 + 42);
  EXPECT_EQ(ids.front(), kFbxCharacterFirstId + 1);
  EXPECT_EQ(ids[1], kFbxCharacterFirstId + 3);
  EXPECT_EQ(ids.back(), kFbxCharacterFirstId + 59);
  EXPECT_EQ(index.object(kFbxCharacterFirstId + 2)->name, "Spine");
}

TEST_F(FbxRetarget, AHugeHierarchyWithManyConnectionsIsMatchedInOnePass) {
  // 1000 bones all named Spine in one chain under the hips, and a million connections that are
  // none of their parents.
  Character c = humanoid();
  std::int64_t parent = c.bone("Hips").id;
  c.bone("Spine").name = "Tail";
  for (std::int64_t i = 0; i < 1000; ++i) {
    c.bones.push_back({10'000 + i, "Spine", parent, {0, 1, 0}});
    parent = 10'000 + i;
  }
  c.extra_connections.reserve(1'000'000);
  for (std::int64_t i = 0; i < 1'000'000; ++i)
    c.extra_connections.push_back(fbx_connect_objects(10'000 + i % 1000, 5'000'000 + i));
  TakeBuilder b({"Hips", "Spine"});
  b.frame(0, std::vector<float>{0, 1, 0, 0, 0, 0, 1, 0, 0.01f, 0, 0, 0, 0, 1});
  auto done = export_onto(b.done(), c, dir_);
  ASSERT_FALSE(done);
  // The shallowest Spine is chosen; then there are too few offsets to fit.
  EXPECT_EQ(codes(done.error()), std::vector<std::string>{"INSUFFICIENT_OFFSETS"});
}

TEST_F(FbxRetarget, VersionsComeBackInTheirOwnVersion) {
  for (const std::uint32_t v : {7300u, 7700u}) {
    Character c = humanoid();
    c.version = v;
    auto done = export_onto(body_take(), c, dir_);
    ASSERT_TRUE(done) << fbx_export_error_text(done.error());
    EXPECT_EQ(read_back(*done).doc.version, v);
  }
  // No Connections and no AnimationCurve definition: both are made.
  Character c = humanoid();
  c.definitions = true;
  FbxDoc d = c.doc();
  std::erase_if(d.nodes, [](const FbxDocNode& n) { return n.name == "Connections"; });
  std::vector<std::string> notes;
  TakeSkeleton skeleton = *take_skeleton_select(body_take());
  auto tl = fbx_timeline_build(body_take(), std::nullopt);
  auto r = fbx_retarget_to_character(body_take(), *tl, skeleton, d, notes);
  // Without connections no bone has a parent.
  ASSERT_FALSE(r);
  EXPECT_EQ(codes(r.error()), std::vector<std::string>(6, "PARENT_MISMATCH"));
}

TEST_F(FbxRetarget, CharacterFilesThatCannotBeReadGiveAClearText) {
  const fs::path fifo = dir_ / "pipe.fbx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = take_to_fbx(body_take(), FbxExportOptions{std::nullopt, fifo});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FbxExportError::Kind::Io);
  EXPECT_EQ(fbx_export_error_text(r.error()),
            "캐릭터 FBX " + fifo.string() + "을(를) 읽지 못했어요: 일반 파일이 아니에요");
  const fs::path huge = dir_ / "huge.fbx";
  std::ofstream(huge).put('x');
  fs::resize_file(huge, kFbxCharacterMaxBytes + 1);  // sparse
  r = take_to_fbx(body_take(), FbxExportOptions{std::nullopt, huge});
  ASSERT_FALSE(r);
  EXPECT_EQ(fbx_export_error_text(r.error()),
            "캐릭터 FBX " + huge.string() + "을(를) 읽지 못했어요: 파일이 너무 커요 (1024MB까지 읽어요)");

  // Files that are no FBX, ASCII FBX, and binary files that hold no bones because they were cut
  // short or are zeros after their header (which reads as a document without objects).
  auto good = fbx_write_file(humanoid().doc());
  ASSERT_TRUE(good);
  std::string random;
  std::uint32_t x = 7;
  for (int i = 0; i < 65536; ++i) random.push_back(static_cast<char>((x = x * 1103515245u + 12345u) >> 24));
  const std::string no_bones = "캐릭터 FBX에 본이 하나도 없어요. 파일이 중간에 끊기지 않았는지 확인해 주세요";
  const std::string not_fbx = "캐릭터 FBX를 읽지 못했어요: FBX 파일이 아니에요";
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;
  };
  const std::string head(good->begin(), good->begin() + 27);
  // The end offset of the first top-level record (a 7.4 file: 32 bits).
  std::size_t first_end = 0;
  for (int i = 0; i < 4; ++i)
    first_end |= static_cast<std::size_t>((*good)[27 + static_cast<std::size_t>(i)]) << (8 * i);
  ASSERT_LT(first_end + 13, good->size());
  const std::vector<Case> cases = {
      {"one letter", "x", not_fbx},
      {"random bytes", random, not_fbx},
      {"zeros", std::string(4 << 20, '\0'), not_fbx},
      {"ASCII FBX", "; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n}\n",
       "캐릭터 FBX를 읽지 못했어요: 바이너리 FBX가 아니에요. ASCII FBX라면 바이너리로 다시 저장해 주세요"},
      {"a header followed by zeros", head + std::string(4 << 20, '\0'), no_bones},
      {"cut within the first record's header", std::string(good->begin(), good->begin() + 39), no_bones},
      {"cut after its first record", std::string(good->begin(), good->begin() + first_end + 5), no_bones},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plimo::testsupport::write_file(dir_, "broken.fbx", c.bytes);
    r = take_to_fbx(body_take(), FbxExportOptions{std::nullopt, dir_ / "broken.fbx"});
    ASSERT_FALSE(r);
    EXPECT_EQ(fbx_export_error_text(r.error()), c.text);
  }
  // A face-only take onto such a file still says what it misses: there are no bones to miss.
  TakeBuilder face({}, {"jawOpen"});
  face.frame(0, {}, std::vector<float>{0.5f});
  r = take_to_fbx(face.done(), FbxExportOptions{std::nullopt, dir_ / "broken.fbx"});
  ASSERT_FALSE(r);
  EXPECT_EQ(fbx_export_error_text(r.error()), "캐릭터 FBX에 녹화 표정과 같은 이름의 블렌드셰이프가 없어요");
}

}  // namespace

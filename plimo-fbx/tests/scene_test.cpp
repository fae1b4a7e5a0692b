/*
 * Checks how FBX bytes become an `FbxScene`. Small helpers build the records of a character file,
 * `File` collects them as settings, objects and connections, and `File::load` writes them out and
 * runs the loader on the bytes. Objects refer to each other only through ids in the connections,
 * child first and parent second, so most tests pair a list of objects with a list of links and
 * compare the resulting scene. Tests of errors call `fbx_load_scene` themselves, and the last test
 * hands a ready-made tree to `fbx_scene_build`, skipping the bytes.
 */
#include "plimo/fbx/scene.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fbx_builder.hpp"

namespace plimo::fbx {
namespace {

using namespace test;
using namespace std::string_literals;

// ---- Building blocks of a character file --------------------------------------------------

Node p_entry(const std::string& name, std::vector<Prop> values) {
  // Four text properties come first, so the values start at the fifth. The type texts are the same
  // for numbers, vectors and flags, so the expected results cannot depend on them.
  std::vector<Prop> props = {p_str(name), p_str("Vector3D"), p_str("Vector"), p_str("A")};
  props.insert(props.end(), values.begin(), values.end());
  return Node{"P", props, {}};
}
Node p_vec(const std::string& name, double x, double y, double z) {
  // Seven properties in all, the count a full vector entry has.
  return p_entry(name, {p_f64(x), p_f64(y), p_f64(z)});
}
Node props70(std::vector<Node> entries) { return Node{"Properties70", {}, std::move(entries)}; }

// The id comes as a `Prop`, so a test can also give it a type that is no valid id.
Node object(const std::string& kind, Prop id, const std::string& name, const std::string& cls,
            std::vector<Node> children = {}) {
  return Node{kind, {std::move(id), p_str(name), p_str(cls)}, std::move(children)};
}
Node model(std::int64_t id, const std::string& name = "Bone", std::vector<Node> entries = {}) {
  std::vector<Node> children;
  // Without entries there is no `Properties70` child at all, so a plain model shows the loader's
  // defaults.
  if (!entries.empty()) children.push_back(props70(std::move(entries)));
  // The `s` suffix keeps the zero byte; a plain literal would end there and lose the class part of
  // the name.
  return object("Model", p_i64(id), name + "\0\x01Model"s, "LimbNode", std::move(children));
}
Node conn(std::int64_t child, std::int64_t parent, const std::string& type = "OO") {
  return Node{"C", {p_str(type), p_i64(child), p_i64(parent)}, {}};
}
// The fourth property, the name of the target property, is what sets this apart from an object
// link. `conn` with type "OP" writes only three.
Node conn_prop(std::int64_t child, std::int64_t parent, const std::string& prop) {
  return Node{"C", {p_str("OP"), p_i64(child), p_i64(parent), p_str(prop)}, {}};
}
Node child_array(const std::string& name, Prop array) { return Node{name, {std::move(array)}, {}}; }
// Doubles are written deflated and integers raw, so ordinary scenes pass through both encodings.
Node f64s(const std::string& name, const std::vector<double>& v) { return child_array(name, p_array('d', v, 1)); }
Node i32s(const std::string& name, const std::vector<std::int32_t>& v) { return child_array(name, p_array('i', v, 0)); }

// The usual three top-level nodes. A default `File` still writes empty `Objects` and `Connections`
// nodes, while `GlobalSettings` appears only when it has entries.
struct File {
  std::vector<Node> globals;
  std::vector<Node> objects;
  std::vector<Node> connections;
  bool with_objects = true;

  Bytes bytes(std::uint32_t version = 7400) const {
    std::vector<Node> top;
    if (!globals.empty()) top.push_back(Node{"GlobalSettings", {}, {props70(globals)}});
    if (with_objects) top.push_back(Node{"Objects", {}, objects});
    top.push_back(Node{"Connections", {}, connections});
    return Writer(version).file(top);
  }
  FbxScene load() const {
    // For scenes that are expected to load. A failure is reported with its text and an empty scene
    // is returned, so the test goes on. The message is evaluated only on failure, so `error()` is
    // not called on a good result.
    auto r = fbx_load_scene(bytes());
    EXPECT_TRUE(r) << r.error().text();
    return r ? std::move(*r) : FbxScene{};
  }
};

std::vector<std::int64_t> model_ids(const FbxScene& s) {
  std::vector<std::int64_t> ids;
  for (const auto& m : s.models) ids.push_back(m.id);
  return ids;
}

// The pointer reaches into `s`, which must outlive it. It is null when no model has the id.
const FbxModel* find_model(const FbxScene& s, std::int64_t id) {
  for (const auto& m : s.models) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// ---- Global settings -------------------------------------------------------------------------

TEST(FbxSceneGlobals, DefaultsWithoutGlobalSettings) {
  const FbxScene s = File{}.load();
  EXPECT_EQ(s.up_axis, 1);
  EXPECT_EQ(s.up_axis_sign, 1);
  EXPECT_EQ(s.front_axis, 2);
  EXPECT_EQ(s.front_axis_sign, -1);
  EXPECT_EQ(s.coord_axis, 0);
  EXPECT_EQ(s.coord_axis_sign, 1);
  EXPECT_EQ(s.unit_scale_factor, 1.0);
}

// Doubles and floats are cut towards zero (2.9 gives 2, -2.9 gives -2, 0.5 gives 0), NaN gives 0,
// and values beyond the 64-bit range stop at its ends. A text or a missing value is no number, so
// the default of 1 stays.
TEST(FbxSceneGlobals, IntegerSettingsFromAnyNumber) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<Prop> values;
    std::int64_t up_axis;
  } cases[] = {
      {"D 2.0", {p_f64(2.0)}, 2},
      {"D 2.9", {p_f64(2.9)}, 2},
      {"D -2.9", {p_f64(-2.9)}, -2},
      {"NaN", {p_f64(nan)}, 0},
      {"huge", {p_f64(1e300)}, std::numeric_limits<std::int64_t>::max()},
      {"minus huge", {p_f64(-1e300)}, std::numeric_limits<std::int64_t>::min()},
      {"I", {p_i32(2)}, 2},
      {"L", {p_i64(-3)}, -3},
      {"F", {p_f32(0.5f)}, 0},
      {"C", {p_bool(1)}, 1},
      {"Y", {p_i16(2)}, 2},
      {"text", {p_str("2")}, 1},
      {"no value (four properties)", {}, 1},
  };
  for (const auto& c : cases) {
    File f;
    f.globals = {p_entry("UpAxis", c.values), p_entry("CoordAxisSign", {p_i32(-1)}),
                 p_entry("UnitScaleFactor", {p_f64(2.54)})};
    const FbxScene s = f.load();
    EXPECT_EQ(s.up_axis, c.up_axis) << c.what;
    EXPECT_EQ(s.coord_axis_sign, -1) << c.what;
    EXPECT_EQ(s.unit_scale_factor, 2.54) << c.what;
    // Not in the file, so the default must hold even though other settings are present.
    EXPECT_EQ(s.front_axis_sign, -1) << c.what;
  }
}

// ---- Models ----------------------------------------------------------------------------------

TEST(FbxSceneModels, TransformPropertiesAndDefaults) {
  File f;
  // The entries mix the ways a property can be given: one name twice, a text inside a vector, a
  // vector one value short, integers and doubles for whole-number fields, and a name the loader
  // does not know, which must not disturb the rest.
  f.objects = {
      model(1, "Hips",
            {p_vec("Lcl Translation", 1, 2, 3), p_entry("Lcl Rotation", {p_f64(1), p_f64(1), p_f64(1)}),
             p_vec("Lcl Rotation", 10, 20, 30), p_entry("Lcl Scaling", {p_f64(2), p_str("x"), p_i32(4)}),
             p_vec("PreRotation", -90, 0, 0), p_vec("PostRotation", 0, 45, 0), p_vec("RotationOffset", 1, 0, 0),
             p_vec("RotationPivot", 0, 1, 0), p_vec("ScalingOffset", 0, 0, 1), p_vec("ScalingPivot", 1, 1, 0),
             p_vec("GeometricTranslation", 5, 6, 7), p_vec("GeometricRotation", 8, 9, 10),
             p_entry("GeometricScaling", {p_f64(2), p_f64(3)}), p_entry("RotationOrder", {p_i32(4)}),
             p_entry("InheritType", {p_f64(2.0)}), p_entry("Lcl Something", {p_f64(1)})}),
      model(2, "Plain")};
  const FbxScene s = f.load();
  ASSERT_EQ(s.models.size(), 2u);
  const FbxModel& m = s.models[0];
  EXPECT_EQ(m.name, "Hips");
  EXPECT_EQ(m.class_name, "LimbNode");
  EXPECT_EQ(m.lcl_translation, (FbxVec3{1, 2, 3}));
  EXPECT_EQ(m.lcl_rotation, (FbxVec3{10, 20, 30}));  // the later entry wins
  EXPECT_EQ(m.lcl_scaling, (FbxVec3{2, 1, 4}));      // the text takes the default's component
  EXPECT_EQ(m.pre_rotation, (FbxVec3{-90, 0, 0}));
  EXPECT_EQ(m.post_rotation, (FbxVec3{0, 45, 0}));
  EXPECT_EQ(m.rotation_offset, (FbxVec3{1, 0, 0}));
  EXPECT_EQ(m.rotation_pivot, (FbxVec3{0, 1, 0}));
  EXPECT_EQ(m.scaling_offset, (FbxVec3{0, 0, 1}));
  EXPECT_EQ(m.scaling_pivot, (FbxVec3{1, 1, 0}));
  EXPECT_EQ(m.geometric_translation, (FbxVec3{5, 6, 7}));
  EXPECT_EQ(m.geometric_rotation, (FbxVec3{8, 9, 10}));
  EXPECT_EQ(m.geometric_scaling, (FbxVec3{1, 1, 1}));  // six properties: no vector
  EXPECT_EQ(m.rotation_order, 4);
  EXPECT_EQ(m.inherit_type, 2);
  // Only the id and the names are set here, so comparing whole models checks the remaining fields
  // against their defaults in one step.
  FbxModel plain;
  plain.id = 2;
  plain.name = "Plain";
  plain.class_name = "LimbNode";
  EXPECT_EQ(s.models[1], plain);
}

// Positive ids up to 4294967294 come first in ascending order; larger and negative ids follow in
// file order. So 30, 10, 5000000000, 20 becomes 10, 20, 30, 5000000000, while 9000000000 stays
// ahead of 5000000000. The last case shows which ids count: the three integer types do, and a
// text, a double or no id at all yields no model.
TEST(FbxSceneModels, Order) {
  struct Case {
    std::vector<Node> objects;
    std::vector<std::int64_t> order;
  } cases[] = {
      {{model(30), model(10), model(5000000000LL), model(20)}, {10, 20, 30, 5000000000LL}},
      {{model(-5), model(7)}, {7, -5}},
      {{model(4294967295LL), model(4294967294LL), model(-1), model(1)}, {1, 4294967294LL, 4294967295LL, -1}},
      {{model(9000000000LL), model(5000000000LL)}, {9000000000LL, 5000000000LL}},
      {{object("Model", p_i32(3), "A", "Null"), object("Model", p_i16(2), "B", "Null"),
        object("Model", p_bool(1), "C", "Null"), object("Model", p_str("4"), "D", "Null"),
        object("Model", p_f64(5), "E", "Null"), Node{"Model", {}, {}}},
       {1, 2, 3}},
  };
  for (const auto& c : cases) {
    File f;
    f.objects = c.objects;
    EXPECT_EQ(model_ids(f.load()), c.order);
  }
}

// For objects the first one with an id wins, the opposite of property entries and links, where the
// later one does.
TEST(FbxSceneModels, FirstOfEachIdOnly) {
  File f;
  f.objects = {model(5, "First"), model(6, "Other"), model(5, "Second")};
  const FbxScene s = f.load();
  ASSERT_EQ(s.models.size(), 2u);
  EXPECT_EQ(s.models[0].name, "First");
}

// One leading "Model::" is removed and no more, and the name ends at the zero byte. A "|" is part
// of the name, and a name that is no text becomes empty.
TEST(FbxSceneModels, Names) {
  struct Case {
    Prop name;
    std::string expected;
  } cases[] = {
      {p_str("Model::Hips"), "Hips"},
      {p_str("Model::Model::Hips"), "Model::Hips"},
      {p_str("Hips\0\x01Model"s), "Hips"},
      {p_str("Armature|Hips"), "Armature|Hips"},
      {p_i32(3), ""},
  };
  for (const auto& c : cases) {
    File f;
    // Built by hand with two properties, so the class is missing and must come out empty.
    f.objects = {Node{"Model", {p_i64(1), c.name}, {}}};
    const FbxScene s = f.load();
    ASSERT_EQ(s.models.size(), 1u);
    EXPECT_EQ(s.models[0].name, c.expected);
    EXPECT_EQ(s.models[0].class_name, "");
  }
}

// The parent is the last usable object link whose target is a model. A later link to an unknown id
// does not clear an earlier good one: after 5 to 7 and 5 to 99 the parent is still 7. Records with
// text ids, too few properties or another name are passed over.
TEST(FbxSceneModels, ParentLinks) {
  struct Case {
    const char* what;
    std::vector<Node> connections;
    std::optional<std::int64_t> parent;
  } cases[] = {
      {"linked to the root", {conn(5, 0)}, std::nullopt},
      {"later link wins", {conn(5, 7), conn(5, 8)}, 8},
      {"link to no Model", {conn(5, 7), conn(5, 99)}, 7},
      {"OP with three properties is an object link", {conn(5, 7, "OP")}, 7},
      {"a property link is not used", {conn_prop(5, 7, "Lcl Translation")}, std::nullopt},
      {"two properties", {Node{"C", {p_str("OO"), p_i64(5)}, {}}}, std::nullopt},
      {"text id", {Node{"C", {p_str("OO"), p_str("5"), p_i64(7)}, {}}}, std::nullopt},
      {"I32 ids", {Node{"C", {p_str("OO"), p_i32(5), p_i32(7)}, {}}}, 7},
      {"not a C record", {Node{"D", {p_str("OO"), p_i64(5), p_i64(7)}, {}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    File f;
    // 7 and 8 are the possible parents; 0 and 99 in the cases belong to no object.
    f.objects = {model(5), model(7), model(8)};
    f.connections = c.connections;
    const FbxScene s = f.load();
    // Model 5 is in each file, so the pointer is not null.
    EXPECT_EQ(find_model(s, 5)->parent, c.parent) << c.what;
  }
}

TEST(FbxSceneModels, ConnectionsInFileOrder) {
  // There are no objects here: the list keeps links whatever their ids refer to, and drops only
  // the four-property one.
  File f;
  f.connections = {conn(3, 4), conn_prop(1, 2, "X"), conn(1, 2, "OP"), conn(-1, 5000000000LL)};
  const FbxScene s = f.load();
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {{3, 4}, {1, 2}, {-1, 5000000000LL}};
  EXPECT_EQ(s.connections, expected);
}

// Only a number equal to zero hides a model. -0.0 equals zero, NaN does not, and the text "0" is
// no number, so the default of visible stays.
TEST(FbxSceneModels, Visibility) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<Node> entries;
    bool visible;
  } cases[] = {
      {{p_entry("Visibility", {p_f64(0.0)})}, false},
      {{p_entry("Visibility", {p_i32(0)})}, false},
      {{p_entry("Visibility", {p_f64(-0.0)})}, false},
      {{p_entry("Visibility", {p_f64(1)})}, true},
      {{p_entry("Visibility", {p_f64(nan)})}, true},
      {{p_entry("Visibility", {p_str("0")})}, true},
      {{}, true},
  };
  for (const auto& c : cases) {
    File f;
    f.objects = {model(1, "M", c.entries)};
    EXPECT_EQ(f.load().models.at(0).visible, c.visible);
  }
}

TEST(FbxSceneModels, OnlyTheFirstObjectsNodeCounts) {
  File f;
  f.objects = {model(1)};
  auto bytes_first = f.bytes();
  // `File` writes at most one `Objects` node, so the top level is put together by hand.
  std::vector<Node> top = {Node{"Objects", {}, {model(1)}}, Node{"Objects", {}, {model(2)}}};
  auto r = fbx_load_scene(Writer(7400).file(top));
  ASSERT_TRUE(r);
  EXPECT_EQ(model_ids(*r), (std::vector<std::int64_t>{1}));
  // The model is still in `f.objects`, but no `Objects` node is written, so the scene has to be
  // empty and not an error.
  f.with_objects = false;
  EXPECT_TRUE(f.load().models.empty());
}

// ---- Geometry ---------------------------------------------------------------------------------

Node mesh(std::int64_t id, std::vector<Node> children, const std::string& cls = "Mesh") {
  // Every geometry gets the same name; the tests tell them apart by id and class.
  return object("Geometry", p_i64(id), "Body\0\x01Geometry"s, cls, std::move(children));
}

TEST(FbxSceneGeometry, Meshes) {
  File f;
  // The arrays come as floats, doubles, 32-bit and 64-bit integers. Vertices are widened to
  // doubles, while indexes accept integer arrays only and keep the negative value that ends a
  // polygon as stored. Geometry 12 has another class and is skipped, so the third mesh is 13.
  f.objects = {
      mesh(10, {child_array("Vertices", p_array('f', std::vector<float>{0.5f, 1, 2})),
                i32s("PolygonVertexIndex", {0, 1, -3}),
                Node{"LayerElementMaterial", {p_i32(0)}, {i32s("Materials", {0, 1})}}}),
      mesh(11, {child_array("Vertices", p_f64(1.0)), f64s("PolygonVertexIndex", {0, 1}),
                Node{"LayerElementMaterial", {}, {}}, Node{"LayerElementMaterial", {}, {i32s("Materials", {1})}}}),
      mesh(12, {f64s("Vertices", {1, 2, 3})}, "Line"),
      mesh(13, {child_array("Vertices", p_array('l', std::vector<std::int64_t>{4, 5, 6})),
                child_array("PolygonVertexIndex", p_array('l', std::vector<std::int64_t>{0, -2}))}),
  };
  const FbxScene s = f.load();
  ASSERT_EQ(s.meshes.size(), 3u);
  EXPECT_EQ(s.meshes[0], (FbxMesh{10, "Body", {0.5, 1, 2}, {0, 1, -3}, {0, 1}}));
  // A single value is no array; doubles are no indexes; only the first layer counts.
  EXPECT_EQ(s.meshes[1], (FbxMesh{11, "Body", {}, {}, {}}));
  EXPECT_EQ(s.meshes[2], (FbxMesh{13, "Body", {4, 5, 6}, {0, -2}, {}}));
}

Node deformer(std::int64_t id, const std::string& name, const std::string& cls, std::vector<Node> children = {}) {
  return object("Deformer", p_i64(id), name, cls, std::move(children));
}
// The class "Shape" keeps this geometry out of the meshes; it is data for a blend shape channel.
Node shape(std::int64_t id, const std::vector<std::int32_t>& indexes, const std::vector<double>& vertices) {
  return mesh(id, {i32s("Indexes", indexes), f64s("Vertices", vertices)}, "Shape");
}

TEST(FbxSceneBlendShapes, ChannelsAndTheirShapes) {
  // Ten indexes need 3 * 10 = 30 coordinates. `v30` just fits, and `v29` is one short.
  std::vector<double> v30(30), v29(29);
  for (int i = 0; i < 30; ++i) v30[i] = i;
  std::vector<std::int32_t> i10 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  File f;
  // A channel is kept only if it has a usable shape and leads through a blend shape to a mesh. 63
  // fails on its 29 coordinates, 65 has no blend shape, 66 no shape, 67 an empty shape, 68 a
  // geometry of the wrong class, and 69 hangs on deformer 51, which no mesh owns. Names keep what
  // follows the last "::", so "a::b::c" gives "c" and "Smile::" gives an empty name without losing
  // the channel.
  f.objects = {
      mesh(1, {}),
      shape(100, {3, 4}, {1, 2, 3, 4, 5, 6}),
      shape(101, i10, v29),
      shape(102, i10, v30),
      shape(103, {}, {}),
      mesh(104, {i32s("Indexes", {1}), f64s("Vertices", {1, 1, 1})}, "Line"),
      deformer(50, "Deformer::Face", "BlendShape"),
      deformer(51, "Face2", "BlendShape"),
      deformer(60, "SubDeformer::Smile", "BlendShapeChannel"),
      deformer(61, "a::b::c", "BlendShapeChannel"),
      deformer(62, "Smile::", "BlendShapeChannel"),
      deformer(63, "Short", "BlendShapeChannel"),
      deformer(64, "Exact", "BlendShapeChannel"),
      deformer(65, "Unlinked", "BlendShapeChannel"),
      deformer(66, "NoShape", "BlendShapeChannel"),
      deformer(67, "EmptyShape", "BlendShapeChannel"),
      deformer(68, "LineShape", "BlendShapeChannel"),
      deformer(69, "Orphan deformer", "BlendShapeChannel"),
  };
  f.connections = {
      conn(50, 1),   conn(100, 60), conn(60, 50),  conn(100, 61), conn(61, 50),  conn(100, 62), conn(62, 50),
      conn(101, 63), conn(63, 50),  conn(102, 64), conn(64, 50),  conn(100, 65), conn(66, 50),  conn(103, 67),
      conn(67, 50),  conn(104, 68), conn(68, 50),  conn(100, 69), conn(69, 51),
  };
  const FbxScene s = f.load();
  std::vector<std::string> names;
  for (const auto& ch : s.blend_shape_channels) names.push_back(ch.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Smile", "c", "", "Exact"}));
  ASSERT_EQ(s.blend_shape_channels.size(), 4u);
  // One shape feeds three channels with the same data.
  EXPECT_EQ(s.blend_shape_channels[0], (FbxBlendShapeChannel{60, "Smile", 1, {3, 4}, {1, 2, 3, 4, 5, 6}}));
  EXPECT_EQ(s.blend_shape_channels[1].vertices, s.blend_shape_channels[0].vertices);
  EXPECT_EQ(s.blend_shape_channels[2].indexes, s.blend_shape_channels[0].indexes);
  EXPECT_EQ(s.blend_shape_channels[3].vertices, v30);
}

TEST(FbxSceneBlendShapes, LinkRulesLaterLinksWin) {
  File f;
  f.objects = {
      mesh(1, {}),
      mesh(2, {}),
      shape(100, {0}, {1, 1, 1}),
      shape(101, {1}, {2, 2, 2}),
      deformer(50, "BS", "BlendShape"),
      deformer(60, "Ch", "BlendShapeChannel"),
  };
  // Two links compete at each end of the chain: shape 101 replaces 100 for the channel, and mesh 2
  // replaces mesh 1 for the blend shape.
  f.connections = {conn(100, 60), conn(101, 60), conn(60, 50), conn(50, 1), conn(50, 2)};
  const FbxScene s = f.load();
  ASSERT_EQ(s.blend_shape_channels.size(), 1u);
  EXPECT_EQ(s.blend_shape_channels[0], (FbxBlendShapeChannel{60, "Ch", 2, {1}, {2, 2, 2}}));
}

// ---- Skins and clusters ----------------------------------------------------------------------

FbxMatrix seq_matrix(double start) {
  // Sixteen different values, so a swapped or transposed element would show in the comparison.
  FbxMatrix m;
  for (int i = 0; i < 16; ++i) m[i] = start + i;
  return m;
}
std::vector<double> as_vector(const FbxMatrix& m) { return {m.begin(), m.end()}; }

TEST(FbxSceneSkins, ClustersInLinkOrder) {
  File f;
  // Cluster 30 carries three weights for two indexes, and both lists must come back at their own
  // lengths. In cluster 31 a single number and a node without properties stand where matrices
  // belong; these count as absent and give identity, not an error.
  f.objects = {
      model(1, "Hips"),
      model(2, "Spine"),
      mesh(10, {}),
      mesh(11, {}, "Shape"),
      deformer(20, "Skin", "Skin"),
      deformer(21, "Skin2", "Skin"),
      deformer(22, "ShapeSkin", "Skin"),
      deformer(30, "A", "Cluster",
               {i32s("Indexes", {0, 1}), f64s("Weights", {0.25, 0.75, 1.0}),
                f64s("Transform", as_vector(seq_matrix(0))), f64s("TransformLink", as_vector(seq_matrix(100)))}),
      deformer(31, "B", "Cluster", {child_array("Transform", p_f64(2)), Node{"TransformLink", {}, {}}}),
      deformer(32, "Free", "Cluster"),
  };
  // Cluster 31 is linked to skin 20 before 30 is, so the skin lists b before a despite the ids.
  // Cluster 30 also serves skin 21, and of its two models the later one, 2, is kept. The links
  // from 32 to an unknown id and from a model to a skin add nothing.
  f.connections = {conn(20, 10), conn(31, 20), conn(30, 20), conn(30, 21), conn(1, 30),
                   conn(2, 30),  conn(2, 31),  conn(22, 11), conn(32, 99), conn(1, 20)};
  const FbxScene s = f.load();
  ASSERT_EQ(s.skins.size(), 3u);
  const FbxCluster a{30, 2, {0, 1}, {0.25, 0.75, 1.0}, seq_matrix(0), seq_matrix(100)};
  const FbxCluster b{31, 2, {}, {}, kFbxIdentity, kFbxIdentity};
  EXPECT_EQ(s.skins[0], (FbxSkin{20, 10, {b, a}}));
  EXPECT_EQ(s.skins[1], (FbxSkin{21, std::nullopt, {a}}));
  // Only mesh geometries count.
  EXPECT_EQ(s.skins[2], (FbxSkin{22, std::nullopt, {}}));
}

TEST(FbxSceneSkins, ClusterMatrixOfTheWrongSize) {
  for (const char* which : {"Transform", "TransformLink"}) {
    for (std::size_t n : {12u, 15u, 17u, 0u}) {
      File f;
      // No skin uses this cluster, yet its matrix is still checked. An empty array is an error as
      // well, unlike a missing one, which gives identity.
      f.objects = {deformer(30, "A", "Cluster", {f64s(which, std::vector<double>(n, 1.0))})};
      auto r = fbx_load_scene(f.bytes());
      ASSERT_FALSE(r) << which << " " << n;
      EXPECT_EQ(r.error(), FbxError::invalid(std::string(kFbxMatrixSize)));
      EXPECT_EQ(r.error().text(), "FBX 내용이 올바르지 않아요: 행렬 값이 16개가 아니에요");
    }
  }
  // Integer arrays are numbers too.
  File f;
  f.objects = {deformer(30, "A", "Cluster", {i32s("TransformLink", std::vector<std::int32_t>(16, 2))})};
  EXPECT_TRUE(fbx_load_scene(f.bytes()));
}

// ---- Bind poses ------------------------------------------------------------------------------

Node pose_node(Prop node, std::vector<Node> more) {
  // The id record goes first and the extra children after it; a pose node without extras has no
  // matrix.
  std::vector<Node> children = {Node{"Node", {std::move(node)}, {}}};
  children.insert(children.end(), more.begin(), more.end());
  return Node{"PoseNode", {}, children};
}

TEST(FbxSceneBindPoses, PoseNodes) {
  File f;
  // Both poses of class "BindPose" feed one map, and the "RestPose" is left out. Node 5 appears
  // twice and the later matrix wins. Node 7 has no matrix and gets identity, whereas node 6 with
  // nine values is dropped without an error, unlike a cluster matrix of the wrong size. The text
  // id "8" is dropped too.
  f.objects = {
      object("Pose", p_i64(70), "Pose::Bind", "BindPose",
             {Node{"Type", {p_str("BindPose")}, {}}, pose_node(p_i64(5), {f64s("Matrix", as_vector(seq_matrix(1)))}),
              pose_node(p_i64(6), {f64s("Matrix", std::vector<double>(9, 1.0))}), pose_node(p_i64(7), {}),
              pose_node(p_str("8"), {f64s("Matrix", as_vector(seq_matrix(8)))}),
              pose_node(p_i64(5), {f64s("Matrix", as_vector(seq_matrix(2)))})}),
      object("Pose", p_i64(71), "Pose::Rest", "RestPose", {pose_node(p_i64(9), {})}),
      object("Pose", p_i64(72), "Pose::Bind2", "BindPose", {pose_node(p_i64(10), {})}),
  };
  const FbxScene s = f.load();
  const std::map<std::int64_t, FbxMatrix> expected = {{5, seq_matrix(2)}, {7, kFbxIdentity}, {10, kFbxIdentity}};
  EXPECT_EQ(s.bind_poses, expected);
}

// ---- Materials -------------------------------------------------------------------------------

Node material(std::int64_t id, const std::string& name, std::vector<Node> entries) {
  // Unlike `model`, this writes a `Properties70` node even when there are no entries.
  return object("Material", p_i64(id), name, "", {props70(std::move(entries))});
}

TEST(FbxSceneMaterials, Diffuse) {
  File f;
  // `Diffuse` is read only when there is no `DiffuseColor` entry at all. Material 40 has one
  // without values, so it becomes white and not 0.5 grey; 41 falls back to `Diffuse`, 42 has both
  // and keeps `DiffuseColor`, and 43 has neither and is white.
  f.objects = {
      material(40, "Material::Skin", {p_entry("DiffuseColor", {}), p_vec("Diffuse", 0.5, 0.5, 0.5)}),
      material(41, "Cloth", {p_vec("Diffuse", 0.5, 0.25, 0.125)}),
      material(42, "a::b::Metal", {p_vec("DiffuseColor", 0.1, 0.2, 0.3), p_vec("Diffuse", 0.5, 0.5, 0.5)}),
      material(43, "Plain", {}),
  };
  const FbxScene s = f.load();
  ASSERT_EQ(s.materials.size(), 4u);
  EXPECT_EQ(s.materials[0], (FbxMaterial{40, "Skin", {1, 1, 1}}));
  EXPECT_EQ(s.materials[1], (FbxMaterial{41, "Cloth", {0.5, 0.25, 0.125}}));
  EXPECT_EQ(s.materials[2], (FbxMaterial{42, "Metal", {0.1, 0.2, 0.3}}));
  EXPECT_EQ(s.materials[3], (FbxMaterial{43, "Plain", {1, 1, 1}}));
}

TEST(FbxSceneMaterials, LinksToModels) {
  File f;
  f.objects = {model(1), model(2), mesh(10, {}), material(40, "A", {}), material(41, "B", {})};
  // Model 1 lists its materials in link order, 41 before 40. Links to a mesh, to an unknown id, or
  // from model to material are not taken.
  f.connections = {conn(41, 1), conn(40, 1), conn(40, 2), conn(40, 10), conn(1, 40), conn(40, 99)};
  const FbxScene s = f.load();
  const std::map<std::int64_t, std::vector<std::int64_t>> expected = {{1, {41, 40}}, {2, {40}}};
  EXPECT_EQ(s.model_materials, expected);
}

TEST(FbxLoadScene, ErrorsOfTheTreeComeThrough) {
  // Ten zero bytes are too short for the header and lack its opening text, so the tree reader
  // fails and its error has to arrive unchanged.
  auto r = fbx_load_scene(Bytes(10, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FbxError::not_fbx());
  // A file of only a header, a null record and a footer is valid and gives an empty scene.
  auto ok = fbx_load_scene(fbx_file({}));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(ok->models.empty());
}

// ---- Many objects and links -----------------------------------------------------------------

FbxTreeNode tree_node(std::string name, std::vector<FbxTreeValue> props, std::vector<FbxTreeNode> children = {}) {
  // Makes the parsed tree's own node type with decoded values, where `Node` holds encoded bytes.
  return FbxTreeNode{std::move(name), std::move(props), std::move(children)};
}

TEST(FbxSceneScale, HundredThousandChannelsAndAMillionLinks) {
  // Every id test of every link is a hash lookup: a search through the lists per link would take
  // about 10^11 steps here, which no test run waits for.
  constexpr std::int64_t kChannels = 100000;
  constexpr std::int64_t kLinks = 1000000;
  std::vector<FbxTreeNode> objects;
  // A pair of objects for each channel, plus the four single ones that follow.
  objects.reserve(2 * kChannels + 4);
  objects.push_back(tree_node("Geometry", {std::int64_t{1}, "Body"s, "Mesh"s}));
  objects.push_back(tree_node("Deformer", {std::int64_t{2}, "Face"s, "BlendShape"s}));
  objects.push_back(tree_node("Material", {std::int64_t{3}, "Skin"s, ""s}));
  objects.push_back(tree_node("Model", {std::int64_t{4}, "Body"s, "Mesh"s}));
  for (std::int64_t i = 0; i < kChannels; ++i) {
    // Channels take the even ids from 10 and their shapes the odd ids from 11, so none collides
    // with another or with ids 1 to 4. The highest is 200009.
    objects.push_back(tree_node("Deformer", {10 + 2 * i, "Ch"s, "BlendShapeChannel"s}));
    // The single index equals the channel's number, which lets the end of the test recognise the
    // last channel.
    objects.push_back(tree_node("Geometry", {11 + 2 * i, "Shape"s, "Shape"s},
                                {tree_node("Indexes", {std::vector<std::int32_t>{static_cast<std::int32_t>(i)}}),
                                 tree_node("Vertices", {std::vector<double>{1, 2, 3}})}));
  }
  std::vector<FbxTreeNode> conns;
  conns.reserve(kLinks);
  const auto c = [&conns](std::int64_t child, std::int64_t parent) {
    conns.push_back(tree_node("C", {"OO"s, child, parent}));
  };
  // These two and the loop below make 200002 links that matter; the remaining 799998 are padding.
  c(2, 1);
  c(3, 4);
  for (std::int64_t i = 0; i < kChannels; ++i) {
    c(11 + 2 * i, 10 + 2 * i);
    c(10 + 2 * i, 2);
  }
  // Links between ids no object has.
  while (static_cast<std::int64_t>(conns.size()) < kLinks) {
    // The current count makes the ids of every padding link different, and they all lie far above
    // the objects' ids.
    const auto n = static_cast<std::int64_t>(conns.size());
    c(1000000000 + n, 2000000000 + n);
  }
  std::vector<FbxTreeNode> top;
  top.push_back(tree_node("Objects", {}, std::move(objects)));
  top.push_back(tree_node("Connections", {}, std::move(conns)));

  // Starts from the finished tree, so writing and parsing bytes take no part in the work.
  auto s = fbx_scene_build(top);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->blend_shape_channels.size(), static_cast<std::size_t>(kChannels));
  // The last channel must still hold its own shape, index 99999, and reach mesh 1 through the
  // shared blend shape.
  EXPECT_EQ(s->blend_shape_channels.back().indexes, (std::vector<std::int64_t>{kChannels - 1}));
  EXPECT_EQ(s->blend_shape_channels.back().geometry, 1);
  EXPECT_EQ(s->connections.size(), static_cast<std::size_t>(kLinks));
  EXPECT_EQ(s->model_materials.at(4), (std::vector<std::int64_t>{3}));
}

}  // namespace
}  // namespace plimo::fbx

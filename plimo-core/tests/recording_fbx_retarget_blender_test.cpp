// The take export onto a character FBX against Blender: Blender makes a character (armature,
// face and teeth meshes with ARKit shape keys), a take is recorded on its rig the way the
// self-retarget engine records it, and Blender imports the exports: every joint where numpy's
// forward kinematics of the take puts it, the shape keys at the take's expressions, the meshes,
// weights, materials and rest pose as in the character. Characters whose bones have other
// rotation orders and pre/post rotations, and other file versions, agree too. Characters of the
// test signal's skeleton, as Blender's own exporter writes them Y up and Z up, at scale 1 and
// 0.01, with mixamorig: and humanoid names, take both the test signal's take and one recorded on
// them, checked the same way and by the hips' raw keys as assimp reads them. Blender's files are
// made, and read, once per build folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/recording/export.hpp"
#include "plimo/core/recording/fbx/binary.hpp"
#include "plimo/core/recording/fbx/generate.hpp"
#include "plimo/core/recording/fbx/retarget.hpp"
#include "plimo/core/recording/fbx/take_export.hpp"
#include "plimo/core/skeleton.hpp"
#include "plimo/testsupport/blender.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "plimo/vmc/arkit.hpp"
#include "plimo/vmc/bones.hpp"
#include "plimo/vmc/test_signal.hpp"
#include "support/take_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = plimo::base::json;
using namespace plimo::core;
using plimo::core::test::TakeBuilder;

constexpr int kKeys = 12;
// Shape key names in the character, and as the take records them.
const std::vector<std::string> kShapeKeys = {"jawOpen", "eyeBlinkLeft", "mouthSmileRight"};
const std::vector<std::string> kRecordedShapes = {"jawOpen", "eyeBlink_L", "mouthSmile_R"};

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  const std::string s = plimo::testsupport::slurp(p);
  return {s.begin(), s.end()};
}

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
  plimo::testsupport::write_file(p.parent_path(), p.filename().string(),
                                 std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

const plimo::testsupport::BlenderOutput& characters() {
  static const plimo::testsupport::BlenderOutput made = plimo::testsupport::blender_output_once(
      {test::tool_path("fbx_retarget_blender.py"),
       std::string(PLIMO_SOURCE_DIR) + "/plimo-fbx/tests/tools/make_character.py"},
      {"make"}, fs::path(PLIMO_BINARY_DIR) / "plimo-core", "fbx-retarget-characters");
  return made;
}

FbxQuat mul(const FbxQuat& a, const FbxQuat& b) {
  return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1], a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
          a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3], a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

FbxVec3 rotate(const FbxQuat& q, const FbxVec3& v) {
  const FbxQuat r = mul(mul(q, {v[0], v[1], v[2], 0}), {-q[0], -q[1], -q[2], q[3]});
  return {r[0], r[1], r[2]};
}

FbxQuat axis_angle(FbxVec3 axis, double degrees) {
  const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  const double h = degrees * M_PI / 360;
  return {axis[0] / n * std::sin(h), axis[1] / n * std::sin(h), axis[2] / n * std::sin(h), std::cos(h)};
}

// Blender writes its files Y up or Z up (x right, -y front); the solver turns them Y up.
FbxQuat file_axes(const FbxDocIndex& index) {
  const auto up = fbx_doc_prop_values(*index.global_settings, "UpAxis");
  if (up && !up->empty() && std::get<std::int32_t>(up->front()) == 2) return axis_angle({1, 0, 0}, -90);
  return {0, 0, 0, 1};
}

struct RecordedTake {
  PtkTake take;
  json::Value reference;  // for the numpy check
};

// A take recorded on this character as a Rigwise actor records it: its bones' offsets and rest
// rotations with a swing of each bone and a walk of the hips, the hips as world values in the
// file's axes turned Y up (the solver's), x mirrored into the take's left-handed frame, the
// expressions moving. Bones are the LimbNodes that `humanoid` names; with `source_names` the take
// also carries each bone's own name.
using NameMatch = std::function<std::optional<plimo::vmc::HumanBone>(std::string_view)>;
RecordedTake record_on(const FbxDoc& character, const NameMatch& humanoid = match_humanoid_bone,
                       bool source_names = false) {
  const FbxDocIndex index = fbx_doc_index_build(character);
  const double u = fbx_doc_unit_scale_factor(index).value_or(1);
  std::vector<const FbxDocObject*> bones;
  for (const auto& [id, o] : index.objects) {
    if (o.type_name == "Model" && o.class_name == "LimbNode" && humanoid(o.name)) bones.push_back(&o);
  }
  if (bones.empty()) return {};
  // Parents before children: by depth.
  std::sort(bones.begin(), bones.end(), [&](const FbxDocObject* a, const FbxDocObject* b) {
    return std::pair(index.model_depth(a->id), a->id) < std::pair(index.model_depth(b->id), b->id);
  });
  std::vector<std::string> names;
  json::Array bone_list;
  std::vector<int> parent;
  // Each bone's rest under its nearest recorded ancestor, through the bones between (which the
  // take has not): its offset and rotation there.
  std::vector<FbxVec3> rest_t;
  std::vector<FbxQuat> rest_q;
  auto lcl = [&](std::int64_t id) {
    const FbxDocNode& n = *index.object(id)->node;
    return std::pair(fbx_doc_prop_vec3(n, "Lcl Translation", {0, 0, 0}),
                     euler_xyz_to_quat(fbx_doc_prop_vec3(n, "Lcl Rotation", {0, 0, 0})));
  };
  for (const FbxDocObject* b : bones) {
    names.emplace_back(plimo::vmc::human_bone_name(*humanoid(b->name)));
    int p = -1;
    auto [t, q] = lcl(b->id);
    for (std::optional<std::int64_t> a = index.model_parent(b->id); a; a = index.model_parent(*a)) {
      const auto at = std::find_if(bones.begin(), bones.end(), [&](const FbxDocObject* x) { return x->id == *a; });
      if (at != bones.end()) {
        p = static_cast<int>(at - bones.begin());
        break;
      }
      if (index.object(*a)->class_name != "LimbNode") break;
      const auto [at_t, at_q] = lcl(*a);
      const FbxVec3 r = rotate(at_q, t);
      t = {at_t[0] + r[0], at_t[1] + r[1], at_t[2] + r[2]};
      q = mul(at_q, q);
    }
    rest_t.push_back(t);
    rest_q.push_back(q);
    parent.push_back(p);
    json::Object o;
    o.insert_or_assign("name", b->name);  // as Blender names the bone
    o.insert_or_assign("parent", p);
    bone_list.push_back(std::move(o));
  }
  // The ancestors' rotation (Blender's Armature) carries the hips into the world, and the file's
  // axes turn that Y up.
  FbxQuat g{0, 0, 0, 1};
  for (std::optional<std::int64_t> a = index.model_parent(bones[0]->id); a; a = index.model_parent(*a)) {
    const FbxDocNode& n = *index.object(*a)->node;
    g = mul(euler_xyz_to_quat(fbx_doc_prop_vec3(n, "Lcl Rotation", {0, 0, 0})), g);
  }
  g = mul(file_axes(index), g);
  TakeBuilder builder(names, kRecordedShapes, 30);
  json::Array frames, shape_values;
  for (int k = 0; k < kKeys; ++k) {
    std::vector<float> v;
    for (std::size_t i = 0; i < bones.size(); ++i) {
      FbxVec3 t = rest_t[i];
      const FbxQuat swing = axis_angle({1.0 + static_cast<double>(i % 3), 0.5, static_cast<double>(i % 2)},
                                       25 * std::sin(0.5 * k + static_cast<double>(i)));
      FbxQuat q = mul(rest_q[i], swing);
      // File units to centimetres: the offsets as recorded at the character's real size.
      for (double& c : t) c *= u;
      if (parent[i] < 0) {
        t[0] += 20 * std::sin(0.4 * k);
        t[1] += 10 * k;
        t = rotate(g, t);
        q = mul(g, q);
      }
      // Centimetres, right-handed, to the take's metres, left-handed.
      v.insert(v.end(), {static_cast<float>(-t[0] / 100), static_cast<float>(t[1] / 100),
                         static_cast<float>(t[2] / 100), static_cast<float>(q[0]), static_cast<float>(-q[1]),
                         static_cast<float>(-q[2]), static_cast<float>(q[3])});
    }
    std::vector<float> shapes;
    for (std::size_t s = 0; s < kRecordedShapes.size(); ++s)
      shapes.push_back(static_cast<float>(0.5 + 0.45 * std::sin(0.7 * k + static_cast<double>(s))));
    builder.frame(k * 1000.0 / 30, v, shapes);
    json::Array fv, sv;
    for (float x : v) fv.push_back(static_cast<double>(x));
    for (float x : shapes) sv.push_back(static_cast<double>(x));
    frames.push_back(std::move(fv));
    shape_values.push_back(std::move(sv));
  }
  PtkTake take = builder.done();
  if (source_names) {
    json::Object sources;
    for (std::size_t i = 0; i < bones.size(); ++i) sources.insert_or_assign(names[i], bones[i]->name);
    json::Object meta;
    meta.insert_or_assign("skeletonSourceNames", std::move(sources));
    take.header.meta = json::Value(std::move(meta));
  }
  json::Object ref;
  ref.insert_or_assign("bones", std::move(bone_list));
  ref.insert_or_assign("frames", std::move(frames));
  ref.insert_or_assign("shape_values", std::move(shape_values));
  ref.insert_or_assign("child_scale", 1.0);
  ref.insert_or_assign("unit", u);
  json::Object shape_of;
  for (std::size_t s = 0; s < kShapeKeys.size(); ++s) shape_of.insert_or_assign(kShapeKeys[s], static_cast<int>(s));
  ref.insert_or_assign("shape_of", std::move(shape_of));
  return {std::move(take), json::Value(std::move(ref))};
}

// Sets a Properties70 entry of one object, replacing an earlier one.
void set_prop(FbxDoc& doc, const std::string& object, FbxDocNode entry) {
  for (FbxDocNode& top : doc.nodes) {
    if (top.name != "Objects") continue;
    for (FbxDocNode& o : top.children) {
      if (o.name != "Model" || o.properties.size() < 2) continue;
      const auto* s = std::get_if<FbxString>(&o.properties[1]);
      if (s == nullptr || s->bytes.substr(0, s->bytes.find('\0')) != object) continue;
      for (FbxDocNode& c : o.children) {
        if (c.name != "Properties70") continue;
        const std::string name = std::get<FbxString>(entry.properties[0]).bytes;
        std::erase_if(c.children, [&](const FbxDocNode& p) {
          return !p.properties.empty() && std::get_if<FbxString>(&p.properties[0]) != nullptr &&
                 std::get<FbxString>(p.properties[0]).bytes == name;
        });
        c.children.push_back(std::move(entry));
        return;
      }
    }
  }
  FAIL() << "no object " << object;
}

class FbxRetargetBlender : public plimo::testsupport::TempDirTest {};

TEST_F(FbxRetargetBlender, ATakeRecordedOnACharacterPlaysBackOnItInBlender) {
  const auto& made = characters();
  ASSERT_TRUE(made.error.empty()) << made.error;
  const fs::path apply = made.dir / "apply.fbx";
  auto character = fbx_read_file(read_bytes(apply));
  ASSERT_TRUE(character) << character.error();
  {
    // What Blender's export with FBX_SCALE_ALL gives.
    const FbxDocIndex index = fbx_doc_index_build(*character);
    EXPECT_EQ(fbx_doc_unit_scale_factor(index), 100.0);
    bool armature = false;
    for (const auto& [id, o] : index.objects) {
      if (o.name != "Armature" || o.type_name != "Model") continue;
      armature = true;
      const FbxVec3 r = fbx_doc_prop_vec3(*o.node, "Lcl Rotation", {0, 0, 0});
      EXPECT_NEAR(r[0], -90, 1e-4);
      EXPECT_EQ(fbx_doc_prop_vec3(*o.node, "Lcl Scaling", {1, 1, 1}), (FbxVec3{1, 1, 1}));
    }
    EXPECT_TRUE(armature);
  }
  RecordedTake recorded = record_on(*character);
  const fs::path take = dir_ / "Take01.ptk";
  ASSERT_TRUE(test::write_take_file(recorded.take, take));
  plimo::testsupport::write_file(dir_, "take.json", json::to_compact(recorded.reference));

  // Variants of the character made through the document: rotation orders 1 to 5 and a
  // PreRotation, active as the FBX SDK wants them. (Blender reads a PostRotation without
  // inverting it and pre/post rotations in the bone's own order, unlike the FBX SDK; those are
  // checked without Blender.)
  FbxDoc orders = *character;
  const char* bones[] = {"Chest", "LeftUpperArm", "RightLowerLeg", "Head", "LeftLowerLeg"};
  for (int i = 0; i < 5; ++i) {
    set_prop(orders, bones[i], fbx_property_node("RotationActive", "bool", "", "", {std::int32_t{1}}));
    set_prop(orders, bones[i], fbx_property_node("RotationOrder", "enum", "", "", {std::int32_t{i + 1}}));
  }
  set_prop(orders, "Spine", fbx_property_node("RotationActive", "bool", "", "", {std::int32_t{1}}));
  set_prop(orders, "Spine", fbx_property_node("PreRotation", "Vector3D", "Vector", "", {10.0, 20.0, 30.0}));
  std::vector<std::pair<std::string, FbxDoc>> variants = {{"apply", *character}, {"orders", orders}};
  for (const std::uint32_t v : {7300u, 7700u}) {
    FbxDoc d = *character;
    d.version = v;
    variants.emplace_back("v" + std::to_string(v), std::move(d));
  }
  // The outputs go where the read's cache can find them again.
  const fs::path out_dir = fs::path(PLIMO_BINARY_DIR) / "plimo-core" / "fbx-retarget-out";
  fs::create_directories(out_dir);
  std::vector<fs::path> inputs = {test::tool_path("fbx_retarget_blender.py"),
                                  std::string(PLIMO_SOURCE_DIR) + "/plimo-fbx/tests/tools/make_character.py", apply};
  std::vector<std::string> args = {"read", "input=" + apply.string() + ":1"};
  for (auto& [name, doc] : variants) {
    SCOPED_TRACE(name);
    const fs::path file = dir_ / (name + ".fbx");
    auto bytes = fbx_write_file(doc);
    ASSERT_TRUE(bytes);
    write_bytes(file, *bytes);
    const fs::path output = fbx_export_path(take, true);
    EXPECT_EQ(output.filename(), "Take01_retargeted.fbx");
    auto done = fbx_export_take(take, FbxExportOptions{std::nullopt, file}, output);
    ASSERT_TRUE(done) << fbx_export_error_text(done.error());
    EXPECT_EQ(done->frames, static_cast<std::uint64_t>(kKeys));
    EXPECT_EQ(done->bones, 21u);
    EXPECT_EQ(done->face_channels, 4u);  // jawOpen on the face and the teeth
    EXPECT_EQ(done->notes.size(), 2u) << done->notes.back();
    auto written = fbx_read_file(read_bytes(output));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->version, doc.version);
    // assimp: the character's meshes as they were, one animation over the 21 bones.
    auto info = [](const fs::path& f) {
      auto r = test::run_command("assimp info " + test::shell_quote(f.string()));
      EXPECT_EQ(r.status, 0) << r.out;
      std::string lines;
      for (const char* key :
           {"Meshes:  ", "Vertices:", "Faces:", "Bones:", "Materials:", "Animations:", "Animation Channels:"}) {
        const std::size_t at = r.out.find(std::string("\n") + key);
        if (at != std::string::npos) lines += r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1) + "\n";
      }
      return lines;
    };
    const std::string before = info(file), after = info(output);
    EXPECT_NE(after.find("Animations:         1\n"), std::string::npos) << after;
    EXPECT_NE(after.find("Animation Channels: 21\n"), std::string::npos) << after;
    auto without_animation = [](std::string s) { return s.substr(0, s.find("Animations:")); };
    EXPECT_EQ(without_animation(after), without_animation(before));
    EXPECT_NE(before.find("Vertices:"), std::string::npos) << before;
    const fs::path kept = out_dir / (name + ".fbx");
    fs::copy_file(output, kept, fs::copy_options::overwrite_existing);
    inputs.push_back(kept);
    args.push_back(name + "=" + kept.string() + ":" + std::to_string(kKeys));
  }
  // Blender's default export keeps the Armature scaled by 100.
  auto refused = fbx_export_take(take, FbxExportOptions{std::nullopt, made.dir / "default.fbx"}, dir_ / "x.fbx");
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().issues.size(), 1u);
  EXPECT_EQ(refused.error().issues[0].code, "ROOT_TRANSFORM");
  EXPECT_FALSE(fs::exists(dir_ / "x.fbx"));

  const auto read = plimo::testsupport::blender_output_once(inputs, args, fs::path(PLIMO_BINARY_DIR) / "plimo-core",
                                                            "fbx-retarget-read");
  ASSERT_TRUE(read.error.empty()) << read.error;
  for (const auto& [name, doc] : variants) {
    SCOPED_TRACE(name);
    auto run = test::run_command("/usr/bin/python3 " + test::shell_quote(test::tool_path("fbx_retarget_check.py")) +
                                 " " + test::shell_quote((dir_ / "take.json").string()) + " " +
                                 test::shell_quote((read.dir / "input.json").string()) + " " +
                                 test::shell_quote((read.dir / (name + ".json")).string()));
    ASSERT_EQ(run.status, 0) << run.out;
    auto result = json::parse(run.out);
    ASSERT_TRUE(result) << run.out;
    const json::Object& r = *result->if_object();
    EXPECT_EQ(r.find("frames")->as_f64(), kKeys);
    EXPECT_EQ(r.find("joints_checked")->as_f64(), kKeys * 21);
    EXPECT_EQ(r.find("shapes_checked")->as_f64(), kKeys * 4);
    EXPECT_LT(r.find("joint")->as_f64(), 1e-4) << run.out;
    EXPECT_LT(r.find("shape")->as_f64(), 1e-5) << run.out;
    EXPECT_LT(r.find("vertices")->as_f64(), 1e-6) << run.out;
    EXPECT_LT(r.find("rest")->as_f64(), 1e-5) << run.out;
    EXPECT_TRUE(*r.find("weights_equal")->if_bool()) << run.out;
    EXPECT_TRUE(*r.find("materials_equal")->if_bool()) << run.out;
    // One take: the armature's action and the shape keys' ones all come from "Take 001".
    const json::Array& actions = *r.find("actions")->if_array();
    int armature = 0;
    for (const json::Value& a : actions) {
      const std::string name = *a.if_string();
      EXPECT_NE(name.find("|Take 001"), std::string::npos) << name;
      armature += name.starts_with("Armature|");
    }
    EXPECT_EQ(armature, 1) << run.out;
  }
}

// VRM's bone names ("J_Bip_L_UpperArm"), which the humanoid name matcher does not know.
std::optional<plimo::vmc::HumanBone> vrm_bone(std::string_view name) {
  if (!name.starts_with("J_Bip_")) return std::nullopt;
  std::string rest(name.substr(8));
  std::string side = name[6] == 'L' ? "Left" : name[6] == 'R' ? "Right" : "";
  if (rest == "ToeBase") rest = "Toes";
  return plimo::vmc::human_bone_from_name(side + rest);
}

TEST_F(FbxRetargetBlender, CharactersOfCommonSourcesAreMatchedByTheirBoneNames) {
  // plimo-rig's characters keep Blender's Armature moved and turned: each scheme's bones match
  // the take recorded on them (by humanoid name, or by the take's own names of the character's
  // bones) and fit, and then the Armature is what is refused. Rigify's "chest.001" names no
  // humanoid bone: the bones hung from it are taken through it.
  struct Case {
    std::string scheme;
    NameMatch humanoid;
    bool source_names;
    std::size_t bones;
    std::vector<std::string> codes;
  };
  const std::vector<Case> cases = {
      {"mixamo", match_humanoid_bone, false, 22, {"ROOT_TRANSFORM"}},
      {"rigify", match_humanoid_bone, false, 21, {"ROOT_TRANSFORM"}},
      {"vrm", vrm_bone, true, 22, {"ROOT_TRANSFORM"}},
  };
  std::vector<std::string> args;
  for (const Case& c : cases) args.push_back(c.scheme + ":scheme=" + c.scheme + ",nomesh");
  const auto made = plimo::testsupport::blender_output_once(
      {std::string(PLIMO_SOURCE_DIR) + "/plimo-rig/tests/tools/make-characters.py",
       std::string(PLIMO_SOURCE_DIR) + "/plimo-fbx/tests/tools/make_character.py"},
      args, fs::path(PLIMO_BINARY_DIR) / "plimo-core", "fbx-retarget-schemes");
  ASSERT_TRUE(made.error.empty()) << made.error;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme);
    const fs::path file = made.dir / (c.scheme + ".fbx");
    auto character = fbx_read_file(read_bytes(file));
    ASSERT_TRUE(character) << character.error();
    const RecordedTake recorded = record_on(*character, c.humanoid, c.source_names);
    ASSERT_EQ(recorded.take.header.tracks.boneNames.size(), c.bones);
    auto r = take_to_fbx(recorded.take, FbxExportOptions{std::nullopt, file});
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind, FbxExportError::Kind::Mismatch);
    std::vector<std::string> codes;
    for (const FbxIssue& i : r.error().issues) codes.push_back(i.code);
    EXPECT_EQ(codes, c.codes) << fbx_export_error_text(r.error());
  }
}

// ---- Characters built from the test signal's skeleton ----

// The test signal's skeleton (every bone's offset, in its first pose) with toes, parents first,
// as the file the humanoid characters are built from. It sits in the build folder so that its
// path, an argument of the characters' Blender run, stays the same from run to run.
fs::path test_signal_skeleton() {
  using plimo::vmc::HumanBone;
  std::map<HumanBone, std::array<float, 3>> offsets;
  for (const auto& b : plimo::vmc::test_signal_pose(0)) offsets[b.bone] = b.position;
  offsets[plimo::vmc::bone::LeftToes] = {0, -0.05f, 0.12f};
  offsets[plimo::vmc::bone::RightToes] = {0, -0.05f, 0.12f};
  json::Array bones;
  for (const HumanBone b : plimo::vmc::kParentsFirstOrder) {
    const auto at = offsets.find(b);
    if (at == offsets.end()) continue;
    HumanBone p = b;
    do {
      p = plimo::vmc::human_bone_parent(p);
    } while (p != plimo::vmc::kNoBone && offsets.count(p) == 0);
    json::Object o;
    o.insert_or_assign("name", std::string(plimo::vmc::human_bone_name(b)));
    o.insert_or_assign(
        "parent", p == plimo::vmc::kNoBone ? json::Value() : json::Value(std::string(plimo::vmc::human_bone_name(p))));
    json::Array offset;
    for (const float v : at->second) offset.push_back(static_cast<double>(v));
    o.insert_or_assign("offset", std::move(offset));
    bones.push_back(std::move(o));
  }
  const fs::path dir = fs::path(PLIMO_BINARY_DIR) / "plimo-core";
  const fs::path path = dir / "test-signal-skeleton.json";
  // Parallel test processes write the same bytes; each renames its own copy into place.
  const fs::path own = plimo::testsupport::write_file(dir, "test-signal-skeleton." + std::to_string(::getpid()),
                                                      json::to_compact(json::Value(std::move(bones))));
  fs::rename(own, path);
  return path;
}

// A take of the test signal as an actor fed by it records it: its bones and ARKit expressions at
// 30 frames a second, the signal stepping 0.2 s a frame so that its slow swings show.
RecordedTake test_signal_take(int keys) {
  using plimo::vmc::HumanBone;
  const auto first = plimo::vmc::test_signal_pose(0);
  std::vector<HumanBone> order;
  for (const HumanBone b : plimo::vmc::kParentsFirstOrder) {
    if (std::any_of(first.begin(), first.end(), [&](const auto& s) { return s.bone == b; })) order.push_back(b);
  }
  std::vector<std::string> names, shapes;
  json::Array bone_list;
  for (const HumanBone b : order) {
    names.emplace_back(plimo::vmc::human_bone_name(b));
    HumanBone p = b;
    std::optional<std::size_t> parent;
    while (!parent && (p = plimo::vmc::human_bone_parent(p)) != plimo::vmc::kNoBone) {
      const auto at = std::find(order.begin(), order.end(), p);
      if (at != order.end()) parent = static_cast<std::size_t>(at - order.begin());
    }
    json::Object o;
    o.insert_or_assign("name", names.back());
    o.insert_or_assign("parent", parent ? static_cast<double>(*parent) : -1.0);
    bone_list.push_back(std::move(o));
  }
  for (std::size_t i = 0; i < plimo::vmc::kArkitCount; ++i) shapes.emplace_back(plimo::vmc::arkit_name(i));
  TakeBuilder builder(names, shapes, 30);
  json::Array frames, shape_values;
  for (int k = 0; k < keys; ++k) {
    const float t = 0.2f * static_cast<float>(k);
    const auto pose = plimo::vmc::test_signal_pose(t);
    std::vector<float> v;
    for (const HumanBone b : order) {
      const auto& s = *std::find_if(pose.begin(), pose.end(), [&](const auto& x) { return x.bone == b; });
      v.insert(v.end(), {s.position[0], s.position[1], s.position[2], s.rotation[0], s.rotation[1], s.rotation[2],
                         s.rotation[3]});
    }
    const auto blends = plimo::vmc::test_signal_blends(t);
    builder.frame(k * 1000.0 / 30, v, blends);
    json::Array fv, sv;
    for (const float x : v) fv.push_back(static_cast<double>(x));
    for (const float x : blends) sv.push_back(static_cast<double>(x));
    frames.push_back(std::move(fv));
    shape_values.push_back(std::move(sv));
  }
  json::Object ref;
  ref.insert_or_assign("bones", std::move(bone_list));
  ref.insert_or_assign("frames", std::move(frames));
  ref.insert_or_assign("shape_values", std::move(shape_values));
  json::Object shape_of;
  for (const std::string& key : kShapeKeys)
    shape_of.insert_or_assign(key, static_cast<double>(*plimo::vmc::arkit_find(key)));
  ref.insert_or_assign("shape_of", std::move(shape_of));
  return {builder.done(), json::Value(std::move(ref))};
}

TEST_F(FbxRetargetBlender, TestSignalAndRigwiseTakesOnCharactersOfBlendersOwnExporter) {
  // Characters of the test signal's skeleton made by Blender's own exporter, Y up (its default)
  // and Z up, at scale 1 and 0.01, with mixamorig: and humanoid names, each with a skinned body
  // of two materials and a face with ARKit shape keys. A take of the test signal and a take
  // recorded on each character through a Rigwise actor go onto it; Blender imports the results:
  // every joint is where numpy's forward kinematics of the take puts it (the take's world being
  // the character's, its axes taken as Unity and the solver take a character file's), the hips'
  // raw keys as assimp reads them agree too, the shape keys show the expressions, and the meshes,
  // weights, materials and rest pose are the character's.
  constexpr int kSignalKeys = 24;
  struct Variant {
    std::string name;
    std::string options;
    double size;  // of the character against the test signal's skeleton
  };
  const std::vector<Variant> variants = {
      {"yup-1-plain", "", 1.0},
      {"yup-1-mixamo", "mixamo", 1.0},
      {"yup-001-plain", "scale=0.01", 0.01},
      {"yup-001-mixamo", "scale=0.01,mixamo", 0.01},
      {"zup-1-plain", "zup", 1.0},
      {"zup-1-mixamo", "zup,mixamo", 1.0},
      {"zup-001-plain", "zup,scale=0.01", 0.01},
      {"zup-001-mixamo", "zup,scale=0.01,mixamo", 0.01},
      // Turned at rest, every transform applied: the turn is in the bones' rest.
      {"yup-1-turn-z45", "turn=z45", 1.0},
      {"yup-1-turn-z90", "turn=z90", 1.0},
      {"yup-1-turn-x30", "turn=x30", 1.0},
      {"zup-1-turn-z45", "zup,turn=z45", 1.0},
  };
  const fs::path skeleton = test_signal_skeleton();
  const std::string script = test::tool_path("fbx_retarget_blender.py");
  const std::string make_character = std::string(PLIMO_SOURCE_DIR) + "/plimo-fbx/tests/tools/make_character.py";
  std::vector<std::string> make_args = {"humanoid", skeleton.string()};
  for (const Variant& v : variants) make_args.push_back(v.name + ":" + v.options);
  const auto made =
      plimo::testsupport::blender_output_once({script, make_character, skeleton}, make_args,
                                              fs::path(PLIMO_BINARY_DIR) / "plimo-core", "fbx-retarget-humanoids");
  ASSERT_TRUE(made.error.empty()) << made.error;

  RecordedTake signal = test_signal_take(kSignalKeys);
  const fs::path signal_file = dir_ / "Signal.ptk";
  ASSERT_TRUE(test::write_take_file(signal.take, signal_file));
  const fs::path out_dir = fs::path(PLIMO_BINARY_DIR) / "plimo-core" / "fbx-retarget-humanoids-out";
  fs::create_directories(out_dir);
  std::vector<fs::path> inputs = {script, make_character};
  std::vector<std::string> read_args = {"read"};
  struct Check {
    std::string output;  // name of Blender's reading
    std::string input;
    fs::path reference;
    fs::path dump;
  };
  std::vector<Check> checks;
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const fs::path character = made.dir / (v.name + ".fbx");
    auto doc = fbx_read_file(read_bytes(character));
    ASSERT_TRUE(doc) << doc.error();
    const FbxDocIndex index = fbx_doc_index_build(*doc);
    const double unit = fbx_doc_unit_scale_factor(index).value_or(1);
    inputs.push_back(character);
    read_args.push_back(v.name + "=" + character.string() + ":1");
    // The test signal's bones under the character's own names.
    std::map<std::string, std::string> own;
    for (const auto& [id, o] : index.objects) {
      if (o.type_name != "Model" || o.class_name != "LimbNode") continue;
      if (const auto b = match_humanoid_bone(o.name)) own[std::string(plimo::vmc::human_bone_name(*b))] = o.name;
    }
    json::Value signal_ref = signal.reference;
    json::Object& sr = *signal_ref.if_object();
    json::Array& bones = *sr.find("bones")->if_array();
    for (json::Value& b : bones) {
      json::Object& o = *b.if_object();
      o.insert_or_assign("name", own.at(*o.find("name")->if_string()));
    }
    sr.insert_or_assign("child_scale", v.size);
    sr.insert_or_assign("unit", unit);
    // A Rigwise actor records the character's role bones; Rigwise reads a bone named UpperChest
    // as another name of the chest, so beside a Chest it has no role and is not recorded.
    RecordedTake rigwise = record_on(*doc, [](std::string_view bone) -> std::optional<plimo::vmc::HumanBone> {
      if (bone == "UpperChest") return std::nullopt;
      return match_humanoid_bone(bone);
    });
    ASSERT_FALSE(rigwise.take.header.tracks.boneNames.empty());
    const std::pair<std::string, std::pair<const PtkTake*, const json::Value*>> takes[] = {
        {"signal", {nullptr, &signal_ref}}, {"rigwise", {&rigwise.take, &rigwise.reference}}};
    for (const auto& [kind, take] : takes) {
      SCOPED_TRACE(kind);
      fs::path take_file = signal_file;
      if (take.first != nullptr) {
        take_file = dir_ / (v.name + "-" + kind + ".ptk");
        ASSERT_TRUE(test::write_take_file(*take.first, take_file));
      }
      const std::string name = v.name + "-" + kind;
      const fs::path output = out_dir / (name + ".fbx");
      auto done = fbx_export_take(take_file, FbxExportOptions{std::nullopt, character}, output);
      ASSERT_TRUE(done) << fbx_export_error_text(done.error());
      const int keys = static_cast<int>(done->frames);
      EXPECT_EQ(keys, take.first == nullptr ? kSignalKeys : kKeys);
      const fs::path reference = dir_ / (name + ".json");
      plimo::testsupport::write_file(dir_, reference.filename().string(), json::to_compact(*take.second));
      const fs::path dump = dir_ / (name + ".assxml");
      auto r = test::run_command("assimp dump " + test::shell_quote(output.string()) + " " +
                                 test::shell_quote(dump.string()));
      ASSERT_EQ(r.status, 0) << r.out;
      inputs.push_back(output);
      read_args.push_back(name + "=" + output.string() + ":" + std::to_string(keys));
      checks.push_back({name, v.name, reference, dump});
    }
  }
  const auto read = plimo::testsupport::blender_output_once(
      inputs, read_args, fs::path(PLIMO_BINARY_DIR) / "plimo-core", "fbx-retarget-humanoids-read");
  ASSERT_TRUE(read.error.empty()) << read.error;
  for (const Check& c : checks) {
    SCOPED_TRACE(c.output);
    auto run = test::run_command(
        "/usr/bin/python3 " + test::shell_quote(test::tool_path("fbx_retarget_check.py")) + " " +
        test::shell_quote(c.reference.string()) + " " + test::shell_quote((read.dir / (c.input + ".json")).string()) +
        " " + test::shell_quote((read.dir / (c.output + ".json")).string()) + " " + test::shell_quote(c.dump.string()));
    ASSERT_EQ(run.status, 0) << run.out;
    auto result = json::parse(run.out);
    ASSERT_TRUE(result) << run.out;
    const json::Object& r = *result->if_object();
    std::printf("%s: largest joint difference %.2e cm over %.0f joints, hips' raw keys %.2e cm\n", c.output.c_str(),
                100 * r.find("joint")->as_f64(), r.find("joints_checked")->as_f64(), 100 * r.find("raw")->as_f64());
    EXPECT_GT(r.find("joints_checked")->as_f64(), 0);
    EXPECT_EQ(r.find("raw_keys")->as_f64(), r.find("frames")->as_f64()) << run.out;
    EXPECT_GT(r.find("shapes_checked")->as_f64(), 0);
    // Within 0.01 cm.
    EXPECT_LT(r.find("joint")->as_f64(), 1e-4) << run.out;
    EXPECT_LT(r.find("raw")->as_f64(), 1e-4) << run.out;
    EXPECT_LT(r.find("shape")->as_f64(), 1e-5) << run.out;
    EXPECT_LT(r.find("vertices")->as_f64(), 1e-6) << run.out;
    EXPECT_LT(r.find("rest")->as_f64(), 1e-5) << run.out;
    EXPECT_TRUE(*r.find("weights_equal")->if_bool()) << run.out;
    EXPECT_TRUE(*r.find("materials_equal")->if_bool()) << run.out;
  }
}

}  // namespace

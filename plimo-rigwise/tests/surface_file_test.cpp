// The skinned-surface document: the exact compact text, reading by the strict record rules, and
// the invariants checked after reading.
#include "plimo/rigwise/surface_file.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "surface_fixture.hpp"

namespace plimo::rigwise {
namespace {

// Builds a one-bone, one-mesh surface whose values are picked for how they look as text: a quote
// in a name, exponents, a negative zero, and set next to unset optional fields. kTinyText is its
// exact written form, so a change here needs the same change there, and the cases that patch that
// text may need it too.
rig::SkinnedSurface tiny() {
  rig::SkinnedSurface s;
  s.asset_sha256 = "ab";
  s.roles = {"Hips"};
  s.bone_ids = {"-7"};
  s.rest_bones = {{{0, 100, 0.5}, {0, 0, 0, 1}}};
  rig::SurfaceMesh m;
  m.node_id = "5";
  m.name = "Bo\"dy";
  m.triangles = {0, 1, 2};
  rig::SurfaceVertex a;
  a.source_vertex = 4;
  a.rest_cm = {1.5e-7, 0, -0.0};
  // The local position 1e16 has to come out as 1e+16, with an explicit plus sign, while 1.5e-7
  // above keeps its short form.
  a.influences = {{0, 1.0, {1e16, 0, 0}}};
  a.morphs = {{2, {0.1, 0, 0}}};
  a.material = 3;
  // Source vertex, morphs and material stay at their defaults. The text then shows
  // "sourceVertex":0 but has no "morphs" or "material" key at all, unlike the first vertex.
  rig::SurfaceVertex b;
  b.rest_cm = {1, 2, 3};
  b.influences = {{-1, 0.25, {0, 0, 0}}, {0, 0.75, {1, 1, 1}}};
  // Using b twice gives three vertices, so the indices 0, 1 and 2 of the single triangle all point
  // at one.
  m.vertices = {a, b, b};
  // -1 is a real value here and differs from an unset post bone, which is written as -2.
  m.post_bone = -1;
  s.meshes = {m};
  s.warnings = {"w"};
  return s;
}

// The raw pieces join into one line without any white space. Version, root, postMatrix and
// excludedMeshes come from the defaults of the types, since tiny() never sets them.
constexpr std::string_view kTinyText =
    R"({"version":1,"coordinateSystem":"CM_Y_UP_CM","assetSha256":"ab","roles":["Hips"],"boneIds":["-7"],"root":0,)"
    R"("restBones":[{"positionCm":[0.0,100.0,0.5],"rotation":[0.0,0.0,0.0,1.0]}],"meshes":[{"nodeId":"5",)"
    R"("name":"Bo\"dy","triangles":[0,1,2],"vertices":[{"sourceVertex":4,"restCm":[1.5e-7,0.0,-0.0],)"
    R"("influences":[{"bone":0,"weight":1.0,"localCm":[1e+16,0.0,0.0]}],"morphs":[[2,[0.1,0.0,0.0]]],"material":3},)"
    R"({"sourceVertex":0,"restCm":[1.0,2.0,3.0],"influences":[{"bone":-1,"weight":0.25,"localCm":[0.0,0.0,0.0]},)"
    R"({"bone":0,"weight":0.75,"localCm":[1.0,1.0,1.0]}]},{"sourceVertex":0,"restCm":[1.0,2.0,3.0],"influences":)"
    R"([{"bone":-1,"weight":0.25,"localCm":[0.0,0.0,0.0]},{"bone":0,"weight":0.75,"localCm":[1.0,1.0,1.0]}]}],)"
    R"("postBone":-1,"postMatrix":[1.0,0.0,0.0,0.0,0.0,1.0,0.0,0.0,0.0,0.0,1.0,0.0]}],"excludedMeshes":0,)"
    R"("warnings":["w"]})";

TEST(SurfaceFile, WritesTheCompactDocumentInFieldOrder) { EXPECT_EQ(skinned_surface_to_json(tiny()), kTinyText); }

TEST(SurfaceFile, ReadsBackWhatItWrites) {
  auto back = skinned_surface_from_json(kTinyText);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, tiny());
  // The equality above cannot tell -0.0 from 0.0, so the sign bit is checked on its own.
  EXPECT_TRUE(std::signbit(back->meshes[0].vertices[0].rest_cm[2]));

  // The second round trip starts from a larger body and changes a different optional or numeric
  // field in several meshes, so a value lost in any one of them breaks the equality.
  auto body = test::small_body();
  body.meshes[1].post_bone = 3;
  body.meshes[2].post_matrix = {0.5, 0.25, 0.125, 7, -1, 3e-9, 2, 8, 1e300, 0, 1, -4};
  // Material 0 must come back as set, not be taken for a missing material.
  body.meshes[3].vertices[1].material = 0;
  // 65535 is the largest morph shape number that fits 16 bits. It stands before shape 0 on
  // purpose: the list has to keep its order instead of being sorted.
  body.meshes[3].vertices[2].morphs = {{65535, {1e-300, -2.5, 3}}, {0, {1, 2, 3}}};
  auto read = skinned_surface_from_json(skinned_surface_to_json(body));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, body);
}

TEST(SurfaceFile, AMeshWithoutPostTransformIsWrittenAsMinusTwoAndReadBackUnset) {
  auto s = tiny();
  s.meshes[0].post_bone.reset();
  const auto text = skinned_surface_to_json(s);
  EXPECT_NE(text.find(R"("postBone":-2,)"), std::string::npos);
  auto back = skinned_surface_from_json(text);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->meshes[0].post_bone);
}

// Replaces only the first match in kTinyText, so a pattern such as "weight":1.0 changes the first
// vertex. A pattern that is not found fails the running test and returns the text unchanged;
// otherwise a case could pass without testing its edit.
std::string edit(std::string_view from, std::string_view to) {
  std::string text(kTinyText);
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// One text to read and what is expected of it. The error is a fragment looked for inside the
// reported text, and check may be null when a successful read is enough.
struct ReadCase {
  std::string name;
  std::string text;
  std::string error;  // empty: reads
  std::function<void(const rig::SkinnedSurface&)> check;
};

TEST(SurfaceFile, ReadsByTheRecordRules) {
  // Must match the first vertex in kTinyText character for character, because edit() searches for
  // it whole.
  const std::string first_vertex = R"({"sourceVertex":4,"restCm":[1.5e-7,0.0,-0.0],)"
                                   R"("influences":[{"bone":0,"weight":1.0,"localCm":[1e+16,0.0,0.0]}],)"
                                   R"("morphs":[[2,[0.1,0.0,0.0]]],"material":3})";
  // The limits sit one past the type: 2147483648 for a signed 32-bit bone, 65536 for a 16-bit
  // morph shape. In the case without version and warnings, replace(1, 12, "") cuts the 12
  // characters of "version":1, after the opening brace, and the error names version, the earlier
  // field. The nested case holds 100000 open brackets under an unknown key, which must be skipped
  // without failing.
  const std::vector<ReadCase> cases = {
      {"vertex as array", edit(first_vertex, "[4,[0.0,1.0,2.0],[]]"), "",
       [](const rig::SkinnedSurface& s) {
         // The array form gives only source, rest position and influences; the morphs and material
         // left off its end read as empty and unset.
         const auto& v = s.meshes[0].vertices[0];
         EXPECT_TRUE(v.influences.empty());
         EXPECT_TRUE(v.morphs.empty());
         EXPECT_FALSE(v.material);
         EXPECT_EQ(v.rest_cm, (rig::Vec3{0, 1, 2}));
       }},
      {"explicit empty morphs and null material",
       edit(R"("morphs":[[2,[0.1,0.0,0.0]]],"material":3)", R"("morphs":[],"material":null)"), "",
       [](const rig::SkinnedSurface& s) {
         // An explicit empty list and an explicit null give the same result as leaving the keys
         // out.
         EXPECT_TRUE(s.meshes[0].vertices[0].morphs.empty());
         EXPECT_FALSE(s.meshes[0].vertices[0].material);
       }},
      {"integer weight", edit(R"("weight":1.0)", R"("weight":1)"), "",
       [](const rig::SkinnedSurface& s) { EXPECT_EQ(s.meshes[0].vertices[0].influences[0].weight, 1.0); }},
      {"other version and coordinates",
       edit(R"("version":1,"coordinateSystem":"CM_Y_UP_CM")", R"("version":2,"coordinateSystem":"M")"), "",
       [](const rig::SkinnedSurface& s) { EXPECT_EQ(s.version, 2u); }},
      {"unknown keys anywhere", edit(R"("root":0,)", R"("x":{"a":[1,"b",null]},"root":0,"y":"z",)"), "", nullptr},
      {"unknown key in a vertex", edit(R"("sourceVertex":4,)", R"("sourceVertex":4,"extra":[1,2],)"), "", nullptr},
      {"fractional source vertex", edit(R"("sourceVertex":4)", R"("sourceVertex":1.0)"), "invalid type", nullptr},
      {"bone beyond i32", edit(R"("bone":0)", R"("bone":2147483648)"), "invalid value", nullptr},
      {"short rest position", edit(R"("restCm":[1.5e-7,0.0,-0.0])", R"("restCm":[1.5e-7,0.0])"),
       "invalid length 2, expected an array of length 3", nullptr},
      {"long rest position", edit(R"("restCm":[1.5e-7,0.0,-0.0])", R"("restCm":[1.5e-7,0.0,0.0,1.0])"),
       "trailing characters", nullptr},
      {"short post matrix", edit(R"(1.0,0.0]}])", R"(1.0]}])"), "expected an array of length 12", nullptr},
      {"null weight", edit(R"("weight":1.0)", R"("weight":null)"), "invalid type: null, expected f64", nullptr},
      {"duplicate root", edit(R"("root":0,)", R"("root":0,"root":0,)"), "duplicate field `root`", nullptr},
      {"excluded meshes as list", edit(R"("excludedMeshes":0)", R"("excludedMeshes":[])"), "invalid type", nullptr},
      {"missing warnings", edit(R"(,"warnings":["w"])", ""), "missing field `warnings`", nullptr},
      {"missing version and warnings", edit(R"(,"warnings":["w"])", "").replace(1, 12, ""), "missing field `version`",
       nullptr},
      {"morph pair too short", edit(R"([[2,[0.1,0.0,0.0]]])", R"([[2]])"), "expected a tuple of size 2", nullptr},
      {"morph shape beyond u16", edit(R"([[2,[0.1)", R"([[65536,[0.1)"), "invalid value", nullptr},
      {"text after the document", std::string(kTinyText) + "x", "trailing characters", nullptr},
      {"blank text", " \n", "EOF while parsing a value", nullptr},
      {"truncated", std::string(kTinyText.substr(0, 200)), "EOF while parsing", nullptr},
      {"surface as number", "3", "invalid type: integer `3`, expected struct SkinnedSurface", nullptr},
      {"surface array too short", "[1]", "expected struct SkinnedSurface with 10 elements", nullptr},
      {"deeply nested unknown value",
       edit(R"("root":0,)", R"("deep":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"root":0,)"), "",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = skinned_surface_from_json(c.text);
    if (c.error.empty()) {
      // A failed ASSERT leaves the whole test, so the cases after it do not run; the trace above
      // names the one that stopped it.
      ASSERT_TRUE(read) << read.error().text();
      if (c.check) c.check(*read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().text().find(c.error), std::string::npos) << read.error().text();
    }
  }
}

TEST(SurfaceFile, NonFiniteNumbersAreWrittenAsNullAndCannotBeReadBack) {
  auto s = tiny();
  // NaN has no JSON form, so the writer puts null, which the reader refuses as a weight. The loss
  // shows up on reading rather than passing as some number.
  s.meshes[0].vertices[1].influences[0].weight = std::numeric_limits<double>::quiet_NaN();
  const auto text = skinned_surface_to_json(s);
  EXPECT_NE(text.find(R"("weight":null)"), std::string::npos);
  EXPECT_FALSE(skinned_surface_from_json(text));
}

// One way to break a valid surface and the full message the check must then return.
struct CheckCase {
  std::string name;
  std::function<void(rig::SkinnedSurface&)> edit;
  std::string_view error;
};

TEST(SurfaceFile, CheckFindsEveryBrokenInvariant) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // small_body() has 10 bones and 10 meshes, each a strip of 3 quads with 8 vertices. Bone 10,
  // root 10 and vertex index 8 are therefore the first values out of range. A NaN weight must be
  // reported as not finite, not as a wrong sum.
  const std::vector<CheckCase> cases = {
      {"roles longer", [](auto& s) { s.roles.push_back("Extra"); }, kTextSurfaceSlots},
      {"bone ids shorter", [](auto& s) { s.bone_ids.pop_back(); }, kTextSurfaceSlots},
      {"rest bones shorter", [](auto& s) { s.rest_bones.pop_back(); }, kTextSurfaceSlots},
      {"root past the slots", [](auto& s) { s.root = s.roles.size(); }, kTextSurfaceRoot},
      {"influence bone past the slots", [](auto& s) { s.meshes[2].vertices[1].influences[0].bone = 10; },
       kTextSurfaceBone},
      {"influence bone -2", [](auto& s) { s.meshes[2].vertices[1].influences[0].bone = -2; }, kTextSurfaceBone},
      {"post bone past the slots", [](auto& s) { s.meshes[0].post_bone = 10; }, kTextSurfaceBone},
      {"post bone -3", [](auto& s) { s.meshes[0].post_bone = -3; }, kTextSurfaceBone},
      {"four indices", [](auto& s) { s.meshes[1].triangles.push_back(0); }, kTextSurfaceTriangles},
      {"index past the vertices", [](auto& s) { s.meshes[1].triangles[4] = 8; }, kTextSurfaceIndex},
      {"no influence", [](auto& s) { s.meshes[3].vertices[0].influences.clear(); }, kTextSurfaceInfluences},
      {"five influences",
       [](auto& s) {
         // Five weights of 0.2 still sum to 1, so the number of influences is the only rule
         // broken.
         s.meshes[3].vertices[0].influences.assign(5, rig::Influence{0, 0.2, {0, 0, 0}});
       },
       kTextSurfaceInfluences},
      {"weights summing to 0.99", [](auto& s) { s.meshes[3].vertices[0].influences[0].weight = 0.99; },
       kTextSurfaceWeights},
      {"negative weight",
       [](auto& s) {
         // 1.5 and -0.5 sum to 1, so only a test of each single weight can find this one.
         s.meshes[3].vertices[0].influences = {{0, 1.5, {0, 0, 0}}, {1, -0.5, {0, 0, 0}}};
       },
       kTextSurfaceWeights},
      {"NaN weight", [nan](auto& s) { s.meshes[3].vertices[0].influences[0].weight = nan; }, kTextSurfaceNotFinite},
      {"NaN local", [nan](auto& s) { s.meshes[3].vertices[0].influences[0].local_cm[1] = nan; }, kTextSurfaceNotFinite},
      {"infinite rest", [](auto& s) { s.meshes[0].vertices[0].rest_cm[0] = INFINITY; }, kTextSurfaceNotFinite},
      {"NaN bone position", [nan](auto& s) { s.rest_bones[1].position_cm[2] = nan; }, kTextSurfaceNotFinite},
      {"NaN bone rotation", [nan](auto& s) { s.rest_bones[1].rotation[3] = nan; }, kTextSurfaceNotFinite},
      {"NaN post matrix", [nan](auto& s) { s.meshes[0].post_matrix[3] = nan; }, kTextSurfaceNotFinite},
      {"NaN morph",
       [nan](auto& s) {
         s.meshes[0].vertices[0].morphs = {{1, {nan, 0, 0}}};
       },
       kTextSurfaceNotFinite},
  };
  // The unedited body has to pass first; otherwise the cases below could fail for a reason other
  // than their edit.
  EXPECT_EQ(skinned_surface_check(test::small_body()), std::nullopt);
  auto shared = test::small_body();
  // 0.5 + 0.5005 = 1.0005, which is 0.0005 off and inside the tolerance, while the 0.99 case above
  // is 0.01 off and outside it.
  shared.meshes[0].vertices[0].influences = {{-1, 0.5, {0, 0, 0}}, {1, 0.5005, {0, 0, 0}}};
  shared.meshes[0].post_bone = -1;
  EXPECT_EQ(skinned_surface_check(shared), std::nullopt) << "bone -1, a sum within 0.001 and postBone -1 are fine";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh body, so one broken rule cannot hide or cause the message of the
    // next.
    auto s = test::small_body();
    c.edit(s);
    EXPECT_EQ(skinned_surface_check(s), std::optional<std::string>(std::string(c.error)));
  }
}

}  // namespace
}  // namespace plimo::rigwise

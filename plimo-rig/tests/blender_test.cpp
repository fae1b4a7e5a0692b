// Characters made by Blender (tests/tools/make-characters.py): one armature named in the usual
// schemes, with and without Blender's leaf bones, Y and Z up, and once with Blender's default
// 100x object scale. Role detection, every bone's global position and the hip height are checked
// against what Blender says it made, the node transforms against assimp's reading of the same
// files, and the whole rig through tools/rig-inspect.
#include "plimo/testsupport/blender.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "plimo/base/json_read.hpp"
#include "plimo/rig/character.hpp"
#include "plimo/rig/texts.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "rig_fixture.hpp"

namespace plimo::rig {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// The name is also the stem of the .fbx and .json files that SetUp reads. The scheme is a key into
// test::scheme and, for characters with leaf bones, into kToeEndKinds, so a new scheme with ends
// needs an entry in both.
struct Character {
  std::string name;
  std::string scheme;
  bool ends = false;
  bool default_scale = false;
};

// Fields left out at the end of a row stay false, so a row with two strings has neither leaf bones
// nor the default scale.
const std::vector<Character> kCharacters = {
    {"mixamo", "mixamo"},
    {"mixamo_ends", "mixamo", true},
    {"rigify", "rigify"},
    {"rigify_ends", "rigify", true},
    {"vrm", "vrm"},
    {"vrm_ends", "vrm", true},
    {"biped", "biped"},
    {"biped_ends", "biped", true},
    {"unreal", "unreal"},
    {"unreal_ends", "unreal", true},
    {"knee", "knee"},
    {"knee_zup_ends", "knee", true},
    {"mixamo_default", "mixamo", false, true},
};

// Builds one argument per character for the Blender script: the name, a colon, then options split
// by commas. The row "knee_zup_ends" with scheme "knee" and ends set becomes
// "knee_zup_ends:scheme=knee,ends,zup".
std::vector<std::string> specs() {
  std::vector<std::string> out;
  for (const auto& c : kCharacters) {
    std::string s = c.name + ":scheme=" + c.scheme;
    if (c.ends) s += ",ends";
    if (c.default_scale) s += ",default";
    // Z up has no field of its own: it is read from the name, so renaming a row can change the
    // axes its file is asked for.
    if (c.name.find("zup") != std::string::npos) s += ",zup";
    out.push_back(s);
  }
  return out;
}

// The function-local static asks for the files on first use, and later tests in the same process
// share the result. A failure stays in its error field, which SetUp checks before it opens a file.
const testsupport::BlenderOutput& characters() {
  static const testsupport::BlenderOutput made =
      testsupport::blender_output_once({std::string(PLIMO_SOURCE_DIR) + "/plimo-rig/tests/tools/make-characters.py",
                                        std::string(PLIMO_SOURCE_DIR) + "/plimo-fbx/tests/tools/make_character.py"},
                                       specs(), fs::path(PLIMO_BINARY_DIR) / "plimo-rig", "blender-characters");
  return made;
}

// Blender's frame (Z up, -Y forward, metres) in the rig's target frame (Y up, Z front, cm).
Vec3 target_of(const Value& head) {
  const auto& a = *head.if_array();
  // Blender's Z becomes Y, and its Y, negated, becomes Z. A head at (0.1, -0.2, 0.9) metres comes
  // out as (10, 90, 20) centimetres.
  return {100 * a.at(0).as_f64(), 100 * a.at(2).as_f64(), -100 * a.at(1).as_f64()};
}

// The largest difference along one axis, not the distance between the points, so a tolerance
// bounds each coordinate separately.
double max_diff(const Vec3& a, const Vec3& b) {
  return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

// Centimetres.
constexpr double kPos = 1e-4;

// What each scheme's leaf bone under the left toe gives ToeEnd.L.
const std::map<std::string, RoleMatchKind> kToeEndKinds = {
    {"mixamo", RoleMatchKind::Suffix}, {"rigify", RoleMatchKind::Exact},   {"vrm", RoleMatchKind::Missing},
    {"biped", RoleMatchKind::Missing}, {"unreal", RoleMatchKind::Missing}, {"knee", RoleMatchKind::Exact},
};

// Holds the FBX bytes a test loads and, as the reference, the bone heads from the JSON file beside
// them.
class RigBlender : public ::testing::TestWithParam<Character> {
 protected:
  // A fatal assertion in SetUp keeps googletest from running the test body, so the tests use
  // bytes_ and heads_ without checking them again.
  void SetUp() override {
    const auto& made = characters();
    ASSERT_TRUE(made.error.empty()) << made.error;
    path_ = made.dir / (GetParam().name + ".fbx");
    const std::string bytes = testsupport::slurp(path_);
    ASSERT_FALSE(bytes.empty()) << path_;
    bytes_.assign(bytes.begin(), bytes.end());
    auto desc = base::json::parse(testsupport::slurp(made.dir / (GetParam().name + ".json")));
    ASSERT_TRUE(desc);
    // Heads are converted on the way in, so heads_ is already in target axes and centimetres and
    // compares directly with what the rig returns.
    for (const Value& b : *desc->if_object()->find("bones")->if_array()) {
      heads_[*b.if_object()->find("name")->if_string()] = target_of(*b.if_object()->find("head"));
    }
    ASSERT_FALSE(heads_.empty());
  }

  const test::NamingScheme& scheme() const { return test::scheme(GetParam().scheme); }

  fs::path path_;
  std::vector<std::uint8_t> bytes_;
  // The transparent comparator lets find take a key of another string type without building a
  // std::string first.
  std::map<std::string, Vec3, std::less<>> heads_;
};

TEST_P(RigBlender, RolesIssuesAndSetup) {
  auto rig = rig_load_character(bytes_, {});
  ASSERT_TRUE(rig) << rig.error();
  const auto& s = scheme();
  // No toe-end key is among the overrides, so the two toe-end roles are absent; ToeEnds covers the
  // count of 25.
  ASSERT_EQ(rig->roles.matches.size(), 23u);
  // A match holds a bone's id while the scheme lists names, so ids are resolved through the
  // scene's models.
  std::map<std::int64_t, std::string> names;
  for (const auto& m : rig->scene.models) names[m.id] = m.name;
  for (const auto& m : rig->roles.matches) {
    const auto& want = s.roles.at(m.role);
    EXPECT_EQ(m.kind, want.kind) << m.role;
    // An empty key means the scheme has no bone for this role, and the match must then carry none.
    if (want.key.empty()) {
      EXPECT_FALSE(m.bone) << m.role;
    } else {
      ASSERT_TRUE(m.bone) << m.role;
      EXPECT_EQ(names[*m.bone], s.names.at(want.key)) << m.role;
    }
  }
  // Checked before the scale case on purpose: role detection must raise no issue even for the
  // scaled armature, whose single issue comes from outside the roles.
  EXPECT_TRUE(rig->roles.issues.empty());
  if (GetParam().default_scale) {
    // Blender's default export scales the armature and the meshes by 100: refused, no setup.
    EXPECT_EQ(rig->issues, std::vector<std::string>{std::string(kTextScaledBone)});
    EXPECT_FALSE(rig->setup);
    return;
  }
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(rig->issues.empty()) << rig->issues.front();
  ASSERT_TRUE(rig->setup);
  const auto& setup = *rig->setup;
  // Index 1 is Y, the up axis of the target frame, so the hip height must equal the height of the
  // Hips head above the origin.
  EXPECT_NEAR(setup.hip_height, heads_.find(s.names.at("Hips"))->second[1], kPos);
  // The setup's roles, bone_names and bone_positions run in parallel: index k means the same bone
  // in all three.
  for (std::size_t k = 0; k < setup.roles.size(); ++k) {
    EXPECT_LT(max_diff(setup.bone_positions[k], heads_.at(setup.bone_names[k])), kPos) << setup.roles[k];
  }
}

TEST_P(RigBlender, EveryBoneWhereBlenderPutIt) {
  if (GetParam().default_scale) GTEST_SKIP() << "the node table refuses the scaled armature";
  auto scene = fbx::fbx_load_scene(bytes_);
  ASSERT_TRUE(scene);
  auto nodes = rig_node_transform(scene->models, axis_settings_of(*scene), {});
  ASSERT_TRUE(nodes) << nodes.error();
  // Nodes without a Blender bone of the same name are skipped silently below, so this count is
  // what reveals a bone that is absent from the node table.
  std::size_t seen = 0;
  for (const auto& n : *nodes) {
    auto it = heads_.find(n.name);
    if (it == heads_.end()) continue;
    ++seen;
    EXPECT_LT(max_diff(n.global_position, it->second), kPos) << n.name;
  }
  EXPECT_EQ(seen, heads_.size());
}

TEST_P(RigBlender, ToeEnds) {
  if (!GetParam().ends || GetParam().default_scale) GTEST_SKIP() << "no leaf bones";
  // One toe-end key switches on both toe-end roles, which raises the matches from 23 to 25. Giving
  // ToeEnd.R no bone leaves ToeEnd.L, at index 23, as the one that detection must fill.
  auto rig = rig_load_character(bytes_, {{"ToeEnd.R", std::nullopt}});
  ASSERT_TRUE(rig) << rig.error();
  ASSERT_EQ(rig->roles.matches.size(), 25u);
  const auto kind = kToeEndKinds.at(GetParam().scheme);
  EXPECT_EQ(rig->roles.matches[23].kind, kind);
  EXPECT_TRUE(rig->issues.empty()) << rig->issues.front();
  ASSERT_TRUE(rig->setup);
  // A missing toe end is no issue and the setup still exists; there is just no leaf bone in it to
  // inspect.
  if (kind == RoleMatchKind::Missing) return;
  // ToeEnd.R was given no bone, so ToeEnd.L closes the role list, and its node and bone are the
  // last ones of the skeleton.
  ASSERT_EQ(rig->setup->roles.back(), "ToeEnd.L");
  const auto& end = rig->setup->skeleton.nodes.back();
  EXPECT_EQ(end.name, std::string(scheme().names.at("ToeL")) + "_end");
  EXPECT_EQ(rig->setup->skeleton.bones.back().offset, end.local_translation);
}

// assimp's node tree of the Blender file: every Model's global position in target axes.
TEST_P(RigBlender, AssimpAgrees) {
  if (GetParam().default_scale) GTEST_SKIP() << "the node table refuses the scaled armature";
  ASSERT_TRUE(testsupport::find_program("assimp")) << "assimp is not installed (scripts/setup installs assimp-utils)";
  testsupport::TempDir dir;
  const auto out = dir.path / "c.assjson";
  auto run = testsupport::run_program({"assimp", "export", path_.string(), out.string(), "-fassjson"}, dir.path, {},
                                      std::chrono::minutes(2));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // assimp can split one node's transform over several helper nodes, which nests the tree deeper
  // than the bones, so the reader's depth limit is raised to its maximum.
  base::json::ReadOptions deep;
  deep.max_depth = base::json::kMaxDepthLimit;
  auto doc = base::json::parse(testsupport::slurp(out), deep);
  ASSERT_TRUE(doc);
  std::map<std::string, Mat4> globals;
  // Walks the tree with an explicit stack. Each entry carries its parent's global matrix, so the
  // order in which nodes are taken does not matter. The pointers lead into doc, which must stay
  // alive and unchanged until the loop ends.
  std::vector<std::pair<const Value*, Mat4>> todo = {{doc->if_object()->find("rootnode"), kMat4Identity}};
  while (!todo.empty()) {
    // The entry is copied out first, because pop_back destroys the element and later pushes may
    // reallocate the vector.
    auto [node, above] = todo.back();
    todo.pop_back();
    Mat4 local{};
    const auto& t = *node->if_object()->find("transformation")->if_array();
    for (std::size_t i = 0; i < 16; ++i) local[i] = t.at(i).as_f64();
    // Vectors are columns, so the parent's matrix goes on the left: the local transform applies
    // first, then everything above it.
    const Mat4 g = mat4_mul(above, local);
    globals[*node->if_object()->find("name")->if_string()] = g;
    if (const Value* c = node->if_object()->find("children")) {
      for (const auto& child : *c->if_array()) todo.emplace_back(&child, g);
    }
  }
  auto scene = fbx::fbx_load_scene(bytes_);
  ASSERT_TRUE(scene);
  auto nodes = rig_node_transform(scene->models, axis_settings_of(*scene), {});
  ASSERT_TRUE(nodes) << nodes.error();
  const Mat3 c = *fbx_axis_matrix(axis_settings_of(*scene));
  // assimp leaves the file's axes and unit alone (and rounds to 32-bit floats).
  for (std::size_t i = 1; i < nodes->size(); ++i) {
    const RigNode& n = (*nodes)[i];
    ASSERT_TRUE(globals.contains(n.name)) << n.name;
    Vec3 want = mat3_apply(c, mat4_translation(globals.at(n.name)));
    // The factor turns file units into centimetres: a height of 0.95 with a factor of 100 becomes
    // 95.
    for (auto& x : want) x *= scene->unit_scale_factor;
    // Ten times wider than kPos, to leave room for assimp's 32-bit rounding.
    EXPECT_LT(max_diff(n.global_position, want), 1e-3) << n.name;
  }
}

// The rig as tools/rig-inspect prints it.
TEST_P(RigBlender, RigInspect) {
  const std::string tool = std::string(PLIMO_BINARY_DIR) + "/tools/rig-inspect/rig-inspect";
  testsupport::TempDir dir;
  auto run = testsupport::run_program({tool, path_.string()}, dir.path, {}, std::chrono::minutes(2));
  // The exit status is 0 for the scaled character too: a rig that loads but is not supported is
  // reported in the JSON, not as a failed run.
  ASSERT_EQ(run.status, 0) << run.err;
  auto doc = base::json::parse(run.out);
  ASSERT_TRUE(doc) << run.out;
  const auto& o = *doc->if_object();
  const auto& s = scheme();
  for (const Value& m : *o.find("roles")->if_object()->find("matches")->if_array()) {
    const auto& mo = *m.if_object();
    const std::string role = *mo.find("role")->if_string();
    const auto& want = s.roles.at(role);
    EXPECT_EQ(*mo.find("kind")->if_string(), role_match_kind_name(want.kind)) << role;
    if (!want.key.empty()) {
      EXPECT_EQ(*mo.find("bone_name")->if_string(), s.names.at(want.key)) << role;
    }
  }
  if (GetParam().default_scale) {
    EXPECT_FALSE(*o.find("supported")->if_bool());
    // The setup key must be present and null, not left out: find is dereferenced without a check.
    EXPECT_TRUE(o.find("setup")->is_null());
    ASSERT_EQ(o.find("issues")->if_array()->size(), 1u);
    EXPECT_EQ(*o.find("issues")->if_array()->at(0).if_string(), kTextScaledBone);
    // The tool names the export setting that makes the file usable, as the README does.
    EXPECT_NE(o.find("issues")->if_array()->at(0).if_string()->find("Apply Scalings를 \"FBX Units Scale\""),
              std::string::npos);
    return;
  }
  EXPECT_TRUE(*o.find("supported")->if_bool());
  EXPECT_TRUE(o.find("issues")->if_array()->empty());
  EXPECT_NEAR(o.find("hipHeightCm")->as_f64(), heads_.find(s.names.at("Hips"))->second[1], kPos);
  const auto& setup = *o.find("setup")->if_object();
  const auto& names = *setup.find("bone_names")->if_array();
  const auto& positions = *setup.find("bone_positions")->if_array();
  // Names and positions are separate arrays matched by index, so unequal lengths must stop the
  // test before the loop reads past one of them.
  ASSERT_EQ(names.size(), positions.size());
  for (std::size_t k = 0; k < names.size(); ++k) {
    const auto& p = *positions[k].if_array();
    const Vec3 got = {p.at(0).as_f64(), p.at(1).as_f64(), p.at(2).as_f64()};
    EXPECT_LT(max_diff(got, heads_.at(*names[k].if_string())), kPos) << *names[k].if_string();
  }
  // Overrides reach the rig: the head declared empty is an issue.
  auto over = testsupport::run_program({tool, path_.string(), "--override", "Head=none"}, dir.path, {},
                                       std::chrono::minutes(2));
  // An override that causes an issue is still a successful run.
  ASSERT_EQ(over.status, 0) << over.err;
  // Searches the raw output instead of parsing it, so the issue text must stand in the JSON
  // without escapes.
  EXPECT_NE(over.out.find("Head: unmapped" + std::string(kTextSelectBone)), std::string::npos);
}

// A character turned half round at rest, with its transforms applied (its bones face Blender's
// +Y): rig-inspect shows no setup, and its issues say which way it faces and which way it must.
TEST(RigInspect, ACharacterNotFacingTheFrontSaysWhichWayItMustFace) {
  const std::string src = PLIMO_SOURCE_DIR;
  const auto made = testsupport::blender_output_once(
      {src + "/plimo-rigwise/tests/tools/make-rigwise.py", src + "/plimo-fbx/tests/tools/make_character.py"},
      {"front", "back:face=180"}, std::filesystem::path(PLIMO_BINARY_DIR) / "plimo-rig", "blender-facing");
  ASSERT_TRUE(made.error.empty()) << made.error;
  const std::string tool = std::string(PLIMO_BINARY_DIR) + "/tools/rig-inspect/rig-inspect";
  // The expected issue is put together from three texts: a head, the direction the character
  // faces, and a tail.
  const std::string why = std::string(kTextFacingHead) + std::string(kTextFacingBack) + std::string(kTextFacingTail);
  // The front-facing character is the control: it comes from the same script and must show no
  // issue, which ties the issue to the half turn.
  for (const char* name : {"front", "back"}) {
    SCOPED_TRACE(name);
    auto run = testsupport::run_program({tool, (made.dir / (std::string(name) + ".fbx")).string()}, made.dir, {},
                                        std::chrono::minutes(2));
    ASSERT_EQ(run.status, 0) << run.err;
    auto doc = base::json::parse(run.out);
    ASSERT_TRUE(doc && doc->if_object()) << run.out;
    const base::json::Value* issues = doc->if_object()->find("issues");
    ASSERT_TRUE(issues && issues->if_array());
    std::vector<std::string> texts;
    // An entry that is not a string becomes an empty one, so it shows up as a mismatch in the
    // comparison instead of a null dereference.
    for (const auto& i : *issues->if_array()) texts.push_back(i.if_string() ? *i.if_string() : "");
    const bool back = std::string(name) == "back";
    EXPECT_EQ(texts, back ? std::vector<std::string>{why} : std::vector<std::string>{});
    EXPECT_EQ(*doc->if_object()->find("supported")->if_bool(), !back);
  }
}

// Wrong arguments exit with 2, files that do not load with 1 and the reason on standard error.
TEST(RigInspect, ArgumentsAndFailures) {
  const std::string tool = std::string(PLIMO_BINARY_DIR) + "/tools/rig-inspect/rig-inspect";
  testsupport::TempDir dir;
  const auto text = testsupport::write_file(dir.path, "text.fbx", "; FBX 7.4.0 project file\n");
  // A file that loads, so the rows that use it can fail only through their arguments.
  const auto good = test::fbx_file(test::humanoid(test::scheme("knee")), test::kYUp);
  const auto fbx = testsupport::write_file(dir.path, "c.fbx", std::string(good.begin(), good.end()));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Malformed arguments give 2 even with a good file. An override that is well formed but names an
  // unknown role, or an id that is no bone's, gives 1. The option is accepted both as two
  // arguments and joined by an equals sign; in "--override=Hips=99" the first one ends the
  // option's name.
  const std::vector<Case> cases = {
      {{}, 2, "usage"},
      {{fbx.string(), "--override"}, 2, "usage"},
      {{fbx.string(), "--override", "Hips"}, 2, "not ROLE=ID"},
      {{fbx.string(), "--override", "Hips=12x"}, 2, "not ROLE=ID"},
      {{fbx.string(), "--override", "=5"}, 2, "not ROLE=ID"},
      {{fbx.string(), "--bogus"}, 2, "usage"},
      {{(dir.path / "missing.fbx").string()}, 1, "missing.fbx"},
      {{text.string()}, 1, "바이너리 FBX 파일이 아니에요"},
      {{fbx.string(), "--override", "Tail=none"}, 1, "Tail" + std::string(kTextUnknownRoleKey)},
      {{fbx.string(), "--override=Hips=99"}, 1, "Hips" + std::string(kTextForeignBone)},
      // A name with a terminal control sequence is printed escaped.
      {{fbx.string(), "--override", "\x1b[31m=none"}, 1, "\\u{1b}[31m"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = testsupport::run_program(argv, dir.path, {}, std::chrono::minutes(2));
    EXPECT_EQ(run.status, c.status) << c.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    // Holds for each row, not just the one with the escape sequence: no raw escape byte may reach
    // standard error.
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
  }
  // The last override of a role wins.
  auto run = testsupport::run_program({tool, fbx.string(), "--override", "Head=99", "--override", "Head=none"},
                                      dir.path, {}, std::chrono::minutes(2));
  // Head=99 taken alone would be a foreign bone, which exits with 1, so a status of 0 shows that
  // the earlier value was dropped.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Head: unmapped"), std::string::npos);
}

// The character's name becomes the suffix of the test name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Characters, RigBlender, ::testing::ValuesIn(kCharacters),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace plimo::rig

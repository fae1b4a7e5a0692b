/*
 * Checks how one scene is read from and written to JSON, as a file, as text and as a parsed value.
 * A full sample document must survive load and save byte for byte, while tables of odd or broken
 * documents fix the error texts and their positions. Reading a file is lenient: missing members
 * take defaults and unknown ones are skipped. The last test covers the strict reader for
 * whole-scene writes, which demands an actor list and refuses what the file reader lets pass.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/scene.hpp"
#include "temp_dir.hpp"

using namespace plimo;
using namespace plimo::core;
namespace fs = std::filesystem;

namespace {

class SceneFileTest : public test::TempDirTest {
 protected:
  // "OK" or the error text without the leading "<path>: ".
  std::string load_outcome(std::string_view bytes) {
    // Each call reuses one file name, so the path prefix stays the same and only the bytes vary.
    fs::path p = write("s.json", bytes);
    auto r = scene_load(p);
    if (r) return "OK";
    std::string t = r.error().text();
    std::string prefix = p.string() + ": ";
    // A search with `rfind` from position 0 can match only at the start, so this tests for a
    // prefix.
    EXPECT_EQ(t.rfind(prefix, 0), 0u) << t;
    EXPECT_EQ(r.error().kind, ConfigError::Kind::Json);
    return t.substr(prefix.size());
  }
};

// A scene with every kind of member, in the exact layout the scene writer produces.
constexpr std::string_view kRichScene = R"({
  "version": 3,
  "name": "무대 \"A\"\t1",
  "actors": [
    {
      "id": 1,
      "name": "Kim",
      "enabled": true,
      "body": {
        "backend": "chingmu",
        "id": 1,
        "name": "Human_1"
      },
      "face": 2,
      "fingers": 1,
      "fingers_left": null,
      "fingers_right": 5,
      "finger_model": "gloves/right.json",
      "finger_amplify": 0.8,
      "thumb_amplify": 1.25,
      "face_amplify": 1.0,
      "outputs": [
        {
          "port": 39539
        },
        {
          "host": "192.168.0.20",
          "port": 39540
        },
        {
          "host": "",
          "port": 0
        }
      ],
      "rigwise": null
    },
    {
      "id": 2,
      "name": "",
      "enabled": false,
      "body": {
        "backend": "rigwise",
        "id": 2
      },
      "face": null,
      "fingers": null,
      "fingers_left": null,
      "fingers_right": null,
      "finger_model": "",
      "finger_amplify": 1e-7,
      "thumb_amplify": null,
      "face_amplify": 1234567.9,
      "outputs": [],
      "rigwise": {
        "human": 4,
        "character": "C:\\chars\\hero.fbx",
        "mapping": {
          "Hips": 1234567890123,
          "ToeEnd.R": null,
          "UpperArm.L": -5
        },
        "controls": {
          "stableHipThreshold": 0.35,
          "effectors": [
            1,
            -2,
            3.5e-9,
            [],
            {}
          ],
          "knee": {
            "on": true,
            "bias": null
          }
        }
      }
    }
  ]
})";

}  // namespace

TEST_F(SceneFileTest, DefaultSceneFileIsFiveLines) {
  fs::path p = dir_ / "Untitled.json";
  ASSERT_TRUE(scene_save(p, scene_default()));
  // No newline follows the closing brace; the text comparison would fail on one.
  EXPECT_EQ(slurp(p), "{\n  \"version\": 1,\n  \"name\": \"Untitled\",\n  \"actors\": []\n}");
}

TEST_F(SceneFileTest, RichSceneRoundTripsByteForByte) {
  // The sample mixes null, empty and absent members, escaped text, very small and large numbers,
  // and nested controls whose keys are not in alphabetical order, so lost order or precision shows
  // up in the saved text.
  fs::path in = write("rich.json", kRichScene);
  auto scene = scene_load(in);
  ASSERT_TRUE(scene) << scene.error().text();
  ASSERT_EQ(scene->actors.size(), 2u);
  EXPECT_EQ(scene->name, "무대 \"A\"\t1");
  EXPECT_EQ(scene->actors[1].rigwise->character, "C:\\chars\\hero.fbx");
  EXPECT_EQ(scene->actors[1].rigwise->mapping.at("UpperArm.L"), -5);

  // Neither `sub` nor `dir` exists yet, so saving has to create the parent folders.
  fs::path out = dir_ / "sub" / "dir" / "rich copy.json";
  ASSERT_TRUE(scene_save(out, *scene));
  EXPECT_EQ(slurp(out), kRichScene);
  EXPECT_EQ(scene_to_json_pretty(*scene), kRichScene);

  // The compact form and the value form hold the same document.
  std::string compact = scene_to_json(*scene);
  // Line breaks inside strings would be written as escapes, so a raw newline could only come from
  // layout.
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  EXPECT_EQ(scene_from_json_text(compact).value(), *scene);
  EXPECT_EQ(scene_from_value(scene_to_value(*scene)).value(), *scene);
  // The sample is also parsed generically and rewritten. Equal text means that the scene writer
  // and the plain JSON value agree on member order and number format.
  EXPECT_EQ(compact, json::to_compact(json::parse(kRichScene).value()));
}

TEST_F(SceneFileTest, MissingFileGivesDefaultAndCreatesNothing) {
  fs::path p = dir_ / "no" / "such.json";
  auto r = scene_load(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, scene_default());
  // Reading must not leave a trace: even the parent folder stays absent.
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_F(SceneFileTest, ByteOrderMarkIsReadNotWritten) {
  const std::string body = R"({"version": 2, "name": "b", "actors": [{"id": 9}]})";
  auto plain = scene_load(write("a.json", body));
  auto marked = scene_load(write("b.json", "\xEF\xBB\xBF" + body));
  ASSERT_TRUE(plain && marked);
  EXPECT_EQ(*plain, *marked);
  ASSERT_TRUE(scene_save(dir_ / "b.json", *marked));
  // The first byte is the brace, so a scene loaded from a marked file is saved without the mark.
  EXPECT_EQ(slurp(dir_ / "b.json").substr(0, 1), "{");
  // A file holding only the mark is empty.
  EXPECT_EQ(load_outcome("\xEF\xBB\xBF"), "EOF while parsing a value at line 1 column 0");
}

TEST_F(SceneFileTest, LoadOutcomes) {
  struct Row {
    std::string bytes;
    std::string outcome;
  };
  // An empty array is a valid scene, since the positional form may stop early and leave the rest
  // at defaults. The version is limited to 32 bits, so 4294967296 is one too many. For `[1, "n",
  // [], 4]` the column is 14, where the surplus fourth element begins.
  const Row rows[] = {
      {"{}", "OK"},
      {"[]", "OK"},
      {"  \r\n\t{}\n\n", "OK"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n  ", "EOF while parsing a value at line 2 column 2"},
      {R"({"version": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {R"({"version": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {R"({"version": 1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 15"},
      {R"({"name": null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"actors": [], "actors": []})", "duplicate field `actors` at line 1 column 23"},
      {R"("scene")", R"(invalid type: string "scene", expected struct Scene at line 1 column 7)"},
      {"42", "invalid type: integer `42`, expected struct Scene at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected struct Scene at line 1 column 4"},
      {"null", "invalid type: null, expected struct Scene at line 1 column 4"},
      {R"([1, "n", [], 4])", "trailing characters at line 1 column 14"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {R"({"actors": [{"id": 1}, ])", "trailing comma at line 1 column 24"},
      {R"({"name": "a)", "EOF while parsing a string at line 1 column 11"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(load_outcome(row.bytes), row.outcome);
  }
}

TEST_F(SceneFileTest, ValuesCarriedThrough) {
  // Any 32-bit version is kept as it is, both ends of the range included; loading neither checks
  // nor raises it.
  for (std::uint32_t version : {0u, 7u, 4294967295u}) {
    Scene s;
    s.version = version;
    s.name = "";
    ASSERT_TRUE(scene_save(dir_ / "v.json", s));
    EXPECT_EQ(scene_load(dir_ / "v.json").value(), s);
  }
  // Array form with one element sets the version only; unknown members vanish on the next save.
  EXPECT_EQ(scene_from_json_text("[5]").value().version, 5u);
  EXPECT_EQ(scene_from_json_text("[5]").value().name, "Untitled");
  fs::path p = write("u.json", R"({"comment": {"deep": [1, 2]}, "name": "n"})");
  auto s = scene_load(p);
  ASSERT_TRUE(s);
  // Saving over the file it came from writes only the members a scene knows, so the comment is
  // gone from then on.
  ASSERT_TRUE(scene_save(p, *s));
  EXPECT_EQ(slurp(p).find("comment"), std::string::npos);
}

TEST_F(SceneFileTest, ValueFormsMatchTextForm) {
  auto v = json::parse(R"([1, "n", [], 4])");
  ASSERT_TRUE(v);
  // The value reader knows the array's full length and reports 4, where the text reader stops at
  // the surplus element and speaks of trailing characters.
  EXPECT_EQ(scene_from_value_ref(*v).error().text(), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(scene_from_value(json::Value("x")).error().text(), R"(invalid type: string "x", expected struct Scene)");
  // Member names match by exact case, so `Name` lands in the same group as unknown keys.
  EXPECT_EQ(scene_field_ident("version"), SceneField::Version);
  EXPECT_EQ(scene_field_ident("actors"), SceneField::Actors);
  EXPECT_EQ(scene_field_ident("Name"), SceneField::Other);
}

TEST_F(SceneFileTest, UnreadablePathIsIoError) {
  fs::create_directory(dir_ / "folder.json");
  // A path that exists but is a folder is an I/O error, unlike a missing one, which gives the
  // default scene. The message says that it is not a regular file.
  auto r = scene_load(dir_ / "folder.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConfigError::Kind::Io);
  EXPECT_EQ(r.error().path, dir_ / "folder.json");
  EXPECT_EQ(r.error().text(), (dir_ / "folder.json").string() + ": 일반 파일이 아니에요");
}

// Every cut of a valid document is an error with a position, never a crash or a partial scene.
TEST_F(SceneFileTest, TruncatedDocumentsFailCleanly) {
  // The loop stops one short of the full length. The sample ends with its closing brace and no
  // trailing blanks, so each shorter cut is incomplete.
  for (std::size_t n = 0; n < kRichScene.size(); ++n) {
    auto r = scene_from_json_text(kRichScene.substr(0, n));
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(r.error().has_position()) << n;
  }
}

TEST_F(SceneFileTest, DeepNestingIsRefused) {
  // Inside a record the nesting limit holds; under an ignored key the value is only skipped.
  std::string deep_controls =
      R"({"actors": [{"rigwise": {"controls": )" + std::string(200, '[') + std::string(200, ']') + "}}]}";
  // `controls` holds free-form JSON that is kept, so its 200 nested arrays must be built and run
  // into the limit.
  auto r = scene_from_json_text(deep_controls);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");

  // Skipping has to cope with 100000 levels without a limit error, so it can't rely on the nesting
  // depth used for kept values.
  std::string deep_ignored = R"({"x": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_TRUE(scene_from_json_text(deep_ignored));
  std::string unclosed = R"({"x": )" + std::string(100000, '[');
  // The opening `{"x": ` takes 6 characters and the brackets 100000, so the text ends at column
  // 100006.
  EXPECT_EQ(scene_from_json_text(unclosed).error().text(), "EOF while parsing a list at line 1 column 100006");
}

// A whole-scene write replaces every actor: it must hold a scene, and a scene a user keeps as a
// file reads as before.
TEST(SceneWrite, HoldsItsActorListAndKeepsTheOpenName) {
  struct Case {
    std::string doc;
    std::string error;  // empty: read
    std::string name = "";
    std::size_t actors = 0;
  };
  // A misspelt `Actors` is reported as unknown instead of being skipped, and the array form is
  // refused outright, even with all three elements. A missing version or name is still accepted.
  const std::vector<Case> cases = {
      {R"({"name":"S"})", "missing field `actors`"},
      {R"({"name":"S","Actors":[{"id":1}]})", "unknown field `Actors`, expected one of `version`, `name`, `actors`"},
      {R"({})", "missing field `actors`"},
      {R"({"version":1})", "missing field `actors`"},
      {R"([])", "invalid type: sequence, expected struct Scene"},
      {R"([1,"S",[]])", "invalid type: sequence, expected struct Scene"},
      {R"(null)", "invalid type: null, expected struct Scene"},
      {R"({"name":"S","actors":[]})", "", "S", 0},
      {R"({"actors":[{"id":1,"name":"A"}]})", "", "Stage", 1},
  };
  for (const Case& c : cases) {
    auto v = base::json::parse(c.doc);
    ASSERT_TRUE(v) << c.doc;
    // The second argument fills in for a missing name: the last row has none and becomes `Stage`,
    // while `S` in the row before is kept.
    auto scene = scene_from_write(*v, "Stage");
    if (c.error.empty()) {
      ASSERT_TRUE(scene) << c.doc << ": " << scene.error().text();
      EXPECT_EQ(scene->name, c.name) << c.doc;
      EXPECT_EQ(scene->actors.size(), c.actors) << c.doc;
    } else {
      ASSERT_FALSE(scene) << c.doc;
      EXPECT_EQ(scene.error().message, c.error) << c.doc;
    }
  }
  // A file keeps its lenient reading: no actor list is an empty scene named "Untitled".
  auto file = scene_from_json_text(R"({"version":1})");
  // The same kind of document that the write reader rejects for its missing `actors` must still
  // load here.
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->actors.empty());
  EXPECT_EQ(file->name, "Untitled");
}

// The editable FBX document against Blender, the outside peer: Blender's files are written back
// byte for byte, and Blender imports what the writer makes, narrow and wide, as it imported the
// original. The fixtures are made once per test program run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/recording/fbx/binary.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = plimo::base::json;
using namespace plimo::core;
using Bytes = std::vector<std::uint8_t>;

// Base names of the files both setup scripts must leave in the folder. Setup checks each for
// existence, and the first two tests loop over the list, so a name added here also needs a script
// that makes its file.
const std::vector<std::string> kFixtures = {"character", "character_zup", "props", "empty"};

Bytes read_bytes(const fs::path& p) {
  const std::string s = plimo::testsupport::slurp(p);
  return Bytes(s.begin(), s.end());
}

// The helper wants folder and file name apart, so the path is split. The view carries its length,
// since a binary file holds zero bytes that would end a plain C string early.
void write_bytes(const fs::path& p, const Bytes& b) {
  plimo::testsupport::write_file(p.parent_path(), p.filename().string(),
                                 std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Blender itself stops reading options at "--" and leaves the rest to the script. The factory
// startup keeps a user's own settings and add-ons out of the result.
plimo::testsupport::RunResult blender(const std::string& script, std::vector<std::string> args, const fs::path& dir) {
  std::vector<std::string> argv = {"blender", "-b", "--factory-startup", "--python", script, "--"};
  argv.insert(argv.end(), args.begin(), args.end());
  return plimo::testsupport::run_program(argv, dir, {}, std::chrono::minutes(10));
}

// The folder and the fixtures are shared by the tests of the suite. Setup stores what went wrong
// as text, and SetUp turns it into a failure of each test before its body runs.
class FbxDocBlender : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = plimo::testsupport::make_temp_dir();
    if (dir_.empty()) {
      problem_ = "cannot make a temporary folder";
      return;
    }
    if (!plimo::testsupport::find_program("blender")) {
      problem_ = "blender is not installed: scripts/setup installs it";
      return;
    }
    const std::string src = PLIMO_SOURCE_DIR;
    // The first argument is the folder, then come the fixtures, with a fixture's options after a
    // colon: character_zup has three, character none.
    auto chars = blender(src + "/plimo-fbx/tests/tools/make_character.py",
                         {dir_.string(), "character", "character_zup:zup,scale=0.01,shapes=4"}, dir_);
    auto props = blender(src + "/plimo-core/tests/tools/fbx_blender.py", {"make", dir_.string()}, dir_);
    for (const auto* r : {&chars, &props}) {
      if (r->status != 0) {
        problem_ = "blender could not make the fixtures: " + r->out + r->err;
        return;
      }
    }
    for (const std::string& name : kFixtures) {
      // Blender can exit with status 0 although its script stopped on an error, so the files are
      // looked for as well. With several missing, the last name stays in the message.
      if (!fs::exists(dir_ / (name + ".fbx"))) problem_ = "blender made no " + name + ".fbx";
    }
  }
  // The path is still empty when no folder could be made, and then there is nothing to remove.
  static void TearDownTestSuite() {
    if (!dir_.empty()) plimo::testsupport::remove_temp_dir(dir_);
  }
  void SetUp() override { ASSERT_TRUE(problem_.empty()) << problem_; }

  static fs::path fixture(const std::string& name) { return dir_ / (name + ".fbx"); }

  // Static because suite setup has no test object and each test gets a new one; inline so that
  // they need no definition outside the class.
  static inline fs::path dir_;
  static inline std::string problem_;
};

TEST_F(FbxDocBlender, WritesBlenderFilesBackByteForByte) {
  for (const std::string& name : kFixtures) {
    SCOPED_TRACE(name);
    const Bytes original = read_bytes(fixture(name));
    auto doc = fbx_read_file(original);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->version, 7400u);  // Blender writes narrow records only
    EXPECT_FALSE(doc->nodes.empty());
    auto out = fbx_write_file(*doc);
    ASSERT_TRUE(out) << out.error();
    // The sizes give a failure two numbers to compare; the full comparison below answers just yes
    // or no and prints no bytes.
    EXPECT_EQ(out->size(), original.size());
    EXPECT_TRUE(*out == original);

    // Wide and back to narrow changes nothing either.
    doc->version = 7500;
    // The version chooses the record layout: from 7500 on, the offsets and counts in a node record
    // take 64 bits, below that 32.
    auto wide = fbx_write_file(*doc);
    ASSERT_TRUE(wide) << wide.error();
    auto wide_doc = fbx_read_file(*wide);
    ASSERT_TRUE(wide_doc) << wide_doc.error();
    EXPECT_TRUE(wide_doc->nodes == doc->nodes);
    // The document read from the wide file carries 7500. Without this line the next write would be
    // wide again and could not match the original.
    wide_doc->version = 7400;
    auto narrow = fbx_write_file(*wide_doc);
    ASSERT_TRUE(narrow) << narrow.error();
    EXPECT_TRUE(*narrow == original);
  }
}

TEST_F(FbxDocBlender, BlenderImportsRewrittenFilesNarrowAndWide) {
  std::vector<std::string> files;
  for (const std::string& name : kFixtures) {
    auto doc = fbx_read_file(read_bytes(fixture(name)));
    ASSERT_TRUE(doc) << doc.error();
    // Written before the version changes, because both files come from the same document object.
    auto narrow = fbx_write_file(*doc);
    ASSERT_TRUE(narrow) << narrow.error();
    doc->version = 7500;
    auto wide = fbx_write_file(*doc);
    ASSERT_TRUE(wide) << wide.error();
    write_bytes(dir_ / (name + ".narrow.fbx"), *narrow);
    write_bytes(dir_ / (name + ".wide.fbx"), *wide);
    for (const char* kind : {".fbx", ".narrow.fbx", ".wide.fbx"}) files.push_back((dir_ / (name + kind)).string());
  }
  // Four fixtures in three forms make twelve paths for a single Blender start.
  std::vector<std::string> args = {"counts"};
  args.insert(args.end(), files.begin(), files.end());
  auto run = blender(std::string(PLIMO_SOURCE_DIR) + "/plimo-core/tests/tools/fbx_blender.py", args, dir_);
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  std::map<std::string, json::Value> counts;
  std::size_t pos = 0;
  // Other output of Blender may surround the lines looked for. The marker is 7 characters long: in
  // "COUNTS {}" the line break is at index 9, so 9 - 0 - 7 = 2 characters from index 7 give "{}".
  // A last line without a break gives npos, which takes the rest of the text and then ends the
  // search.
  while ((pos = run.out.find("COUNTS ", pos)) != std::string::npos) {
    const std::size_t end = run.out.find('\n', pos);
    auto line = json::parse(run.out.substr(pos + 7, end - pos - 7));
    ASSERT_TRUE(line) << run.out.substr(pos, end - pos);
    const json::Object& o = *line->if_object();
    // The key is the path as the script reports it, so it has to come back spelled as it was
    // passed for the lookups below to hit.
    counts[*o.find("file")->if_string()] = *o.find("counts");
    pos = end;
  }
  for (const std::string& name : kFixtures) {
    SCOPED_TRACE(name);
    const std::string base = (dir_ / name).string();
    // Checked first because operator[] on a missing path would quietly add an empty value and make
    // that the expectation. Adding entries later does not move the one that want refers to, as map
    // elements stay in place.
    ASSERT_TRUE(counts.count(base + ".fbx")) << run.out;
    const json::Value& want = counts[base + ".fbx"];
    EXPECT_EQ(counts[base + ".narrow.fbx"], want) << json::to_compact(counts[base + ".narrow.fbx"]);
    EXPECT_EQ(counts[base + ".wide.fbx"], want) << json::to_compact(counts[base + ".wide.fbx"]);
  }
  // The fixtures hold what a character export needs.
  const json::Object& character = *counts[(dir_ / "character.fbx").string()].if_object();
  // Equal counts alone would also hold if all three imports came out empty, so these bounds show
  // that there was something to compare.
  EXPECT_GE(character.find("bones")->as_f64(), 20);
  EXPECT_EQ(character.find("materials")->as_f64(), 2);
  EXPECT_GT(character.find("shape_keys")->as_f64(), 1);
  EXPECT_GT(character.find("vertices")->as_f64(), 100);
  EXPECT_GT(counts[(dir_ / "props.fbx").string()].if_object()->find("keyframes")->as_f64(), 0);
}

TEST_F(FbxDocBlender, InspectPrintsTheDocumentTree) {
  const fs::path tool = fs::path(PLIMO_BINARY_DIR) / "tools" / "fbx-inspect" / "fbx-inspect";
  auto doc = fbx_read_file(read_bytes(fixture("character")));
  ASSERT_TRUE(doc) << doc.error();
  auto run = plimo::testsupport::run_program({tool.string(), fixture("character").string(), "--doc"}, dir_);
  ASSERT_EQ(run.status, 0) << run.err;
  auto tree = json::parse(run.out);
  ASSERT_TRUE(tree) << run.out.substr(0, 200);
  const json::Object& root = *tree->if_object();
  EXPECT_EQ(root.find("version")->as_f64(), 7400);
  EXPECT_EQ(*root.find("footer_id")->if_string(), "fabcab09d0c8d466b176fb831cf7267e");
  const json::Array& nodes = *root.find("nodes")->if_array();
  ASSERT_EQ(nodes.size(), doc->nodes.size());
  // Every array of the document shows as stored, in order.
  std::vector<const FbxArray*> want;
  std::vector<const json::Object*> got;
  // A lambda cannot name itself, so it gets itself as an argument; the written return type is
  // needed for that recursion. A node's own properties come before its children, and collect_json
  // walks in the same order, so index i means the same array in both lists.
  auto collect_doc = [&](auto& self, const std::vector<FbxDocNode>& ns) -> void {
    for (const FbxDocNode& n : ns) {
      for (const FbxDocValue& v : n.properties) {
        if (const auto* a = std::get_if<FbxArray>(&v)) want.push_back(a);
      }
      self(self, n.children);
    }
  };
  auto collect_json = [&](auto& self, const json::Array& ns) -> void {
    for (const json::Value& n : ns) {
      const json::Object& o = *n.if_object();
      for (const json::Value& p : *o.find("properties")->if_array()) {
        // A property printed with a count is taken as an array; the others are passed over. The
        // pointers lead into the parsed tree, which must outlive the list.
        if (p.if_object()->find("count")) got.push_back(p.if_object());
      }
      self(self, *o.find("children")->if_array());
    }
  };
  collect_doc(collect_doc, doc->nodes);
  collect_json(collect_json, nodes);
  ASSERT_EQ(got.size(), want.size());
  // Without this, two empty lists would pass as equal.
  ASSERT_FALSE(want.empty());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(*got[i]->find("type")->if_string(), std::string(1, static_cast<char>(want[i]->type_code)));
    EXPECT_EQ(got[i]->find("count")->as_f64(), want[i]->count);
    EXPECT_EQ(got[i]->find("encoding")->as_f64(), want[i]->encoding);
    EXPECT_EQ(got[i]->find("bytes")->as_f64(), static_cast<double>(want[i]->data.size()));
  }

  // A file that is no binary FBX: the reader's text, exit status 1.
  const fs::path text = plimo::testsupport::write_file(dir_, "ascii.fbx", "; FBX 7.4.0 project file\n");
  auto bad = plimo::testsupport::run_program({tool.string(), text.string(), "--doc"}, dir_);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("바이너리 FBX가 아니에요"), std::string::npos) << bad.err;
}

}  // namespace

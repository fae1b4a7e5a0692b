// The take routes over loopback, and the lookup of the take a request names: real folders with
// links and ".." ways out, takes written by the real take writer, exports read back by assimp,
// an independent BVH reader and a YAML reader of Unity clips.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "api_routes2_support.hpp"
#include "plimo/app/api/routes/takes.hpp"
#include "plimo/app/testsupport/take_files.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"

namespace plimo::app::test {
namespace {

namespace fs = std::filesystem;

// What resolve_take gives, as one comparable text: the path, or "CODE status message".
std::string resolved(const fs::path& folder, std::string_view text) {
  // Both outcomes are flattened into one string so that a table of inputs can be compared with a
  // single EXPECT_EQ. The error text joins code, status and message, so a change in one of the
  // three shows up as a mismatch.
  auto r = api::resolve_take(folder, text);
  if (r) return r->string();
  // Details have no place in the returned text, so a lookup error that carried some would pass
  // unnoticed without this check.
  EXPECT_FALSE(r.error().details) << r.error().message;
  return std::string(r.error().code) + " " + std::to_string(r.error().status) + " " + r.error().message;
}

// Sets the write time relative to now, so a larger number means an older file. Tests that depend
// on age use it because files written within moments of each other have no dependable order.
void touch_at(const fs::path& p, int seconds_ago) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

// Builds one folder tree with takes inside the recordings folder, a real take outside it and links
// between the two, then runs a table of request texts through resolve_take directly, without a
// server. Each row fixes either the exact path or the exact error.
TEST(ApiTakeLookup, TheWholeFileStaysInsideTheRecordingsFolder) {
  testsupport::TempDir tmp;
  const fs::path dir = tmp.path;
  // The recordings folder sits one level below the temporary one, so "../outside.ptk" names a file
  // that really exists. Those refusals therefore come from where the file is and not from its
  // being absent.
  const fs::path root = dir / "rec";
  fs::create_directories(root / "sub");
  fs::create_directories(root / "x");
  fs::create_directories(root / "y");
  ASSERT_TRUE(write_take(root / "a.ptk", 3));
  ASSERT_TRUE(write_take(root / "sub" / "b.ptk", 3));
  ASSERT_TRUE(write_take(root / "sub" / "c.ptk", 3, false));  // only its working file
  ASSERT_TRUE(write_take(root / "x" / "same.ptk", 3));
  ASSERT_TRUE(write_take(root / "y" / "same.ptk", 3));
  // Two takes share the name "same". With ages of 100 and 10 seconds the one under y is the newer,
  // which is why the name "same" must resolve to y/same.ptk below.
  touch_at(root / "x" / "same.ptk", 100);
  touch_at(root / "y" / "same.ptk", 10);
  const fs::path outside = dir / "outside.ptk";
  ASSERT_TRUE(write_take(outside, 3));
  // Each link covers another way out. out_link.ptk is a finished take whose target is outside,
  // while raw_link.ptk has no finished file and leaves the folder only through its ".raw" working
  // file. dir_link makes "dir_link/outside.ptk" read like a path below the folder. in_link.ptk
  // stays inside and must be accepted, so links as such are not refused.
  fs::create_symlink(outside, root / "out_link.ptk");
  fs::create_symlink(root / "a.ptk", root / "in_link.ptk");
  fs::create_symlink(outside, root / "raw_link.ptk.raw");
  fs::create_directory_symlink(dir, root / "dir_link");

  const std::string invalid = "INVALID_PATH 400 녹화 폴더 밖의 파일은 쓸 수 없어요.";
  struct Case {
    std::string text;
    std::string expected;
  };
  // Accepted paths come back as they were asked for: "sub/../a.ptk" keeps its dots and in_link.ptk
  // stays the link instead of becoming its target. Blanks around the text are dropped, also in the
  // message for "  nope ", and a text of nothing but white space counts as empty. An absolute path
  // is fine as long as it leads into the folder.
  const Case cases[] = {
      {"", "VALIDATION_ERROR 400 테이크 이름이나 경로를 적어 주세요."},
      {" \t\n", "VALIDATION_ERROR 400 테이크 이름이나 경로를 적어 주세요."},
      {"a.ptk", (root / "a.ptk").string()},
      {" a.ptk ", (root / "a.ptk").string()},
      {(root / "a.ptk").string(), (root / "a.ptk").string()},
      {"sub/b.ptk", (root / "sub/b.ptk").string()},
      {"sub/../a.ptk", (root / "sub/../a.ptk").string()},
      // By name through the folder scan, also below it; of two with one name the newer.
      {"b", (root / "sub" / "b.ptk").string()},
      {"same", (root / "y" / "same.ptk").string()},
      // A take that was never finished: the path its reader falls back from.
      {"sub/c.ptk", (root / "sub/c.ptk").string()},
      {"c", (root / "sub" / "c.ptk").string()},
      {"in_link.ptk", (root / "in_link.ptk").string()},
      {outside.string(), invalid},
      {"../outside.ptk", invalid},
      {"dir_link/outside.ptk", invalid},
      // The folder is inside, the file is not: a link out, also as the working file.
      {"out_link.ptk", invalid},
      {"raw_link.ptk", invalid},
      {"nope", "TAKE_NOT_FOUND 404 'nope' 테이크를 찾지 못했어요."},
      {"  nope ", "TAKE_NOT_FOUND 404 'nope' 테이크를 찾지 못했어요."},
      // A folder is no take, whatever its name.
      {"sub", "TAKE_NOT_FOUND 404 'sub' 테이크를 찾지 못했어요."},
  };
  for (const Case& c : cases) EXPECT_EQ(resolved(root, c.text), c.expected) << "'" << c.text << "'";

  // Without the folder a name finds nothing, while a file elsewhere is told apart.
  EXPECT_EQ(resolved(dir / "missing", "a"), "TAKE_NOT_FOUND 404 'a' 테이크를 찾지 못했어요.");
  // The file exists but the folder it would have to lie in does not, so the answer speaks of the
  // missing folder, in contrast to the name lookup above.
  EXPECT_EQ(resolved(dir / "missing", outside.string()), "TAKE_NOT_FOUND 404 녹화 폴더가 없어요.");
}

class ApiTakes : public ApiRoutes2Test {
 protected:
  // The base set-up must run first, since it prepares the paths and starts the server. Only the
  // path is remembered here and no folder is created, which the test of a missing folder relies
  // on.
  void SetUp() override {
    ApiRoutes2Test::SetUp();
    root = paths.recordings;
  }
  // The body of a take's FBX export onto a character file.
  static std::string export_onto(std::string_view take, const fs::path& character) {
    // The body goes through the JSON writer so that a character path with quotes or backslashes is
    // escaped. The literal bodies elsewhere in these tests hold fixed text and need no such care.
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("take");
    w.string(take);
    w.key("format");
    w.string("fbx");
    w.key("character");
    w.string(character.string());
    w.end_object();
    return body;
  }
  fs::path root;
};

// A recordings folder that does not exist yet and one that is empty must give the same answer:
// status 200 with the root and an empty list, never an error.
TEST_F(ApiTakes, ListOfAnEmptyOrMissingFolder) {
  const std::string empty = "{\"root\":\"" + root.string() + "\",\"takes\":[]}";
  Response r = get("/v1/takes");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(ok_of(r), std::optional<bool>(true));
  EXPECT_EQ(data_text(r), empty);
  // From here the folder exists but holds nothing, and the expected text is unchanged.
  fs::create_directories(root);
  EXPECT_EQ(data_text(get("/v1/takes")), empty);
}

// Five takes or manifests on disk become three entries, because A and B belong to m.ptks. The ages
// are 50, 100 and 200 seconds for s, lost and m, so that is the order the list must have.
TEST_F(ApiTakes, ListNewestFirstWithEveryKind) {
  fs::create_directories(root / "m");
  ASSERT_TRUE(write_take(root / "m" / "A.ptk", 3));
  ASSERT_TRUE(write_take(root / "m" / "B.ptk", 3));
  ASSERT_TRUE(write_manifest(root / "m" / "m.ptks", {{"Alice", "A.ptk"}, {"Bob", "B.ptk"}}, 1234.5));
  ASSERT_TRUE(write_take(root / "lost.ptk", 3, false));
  ASSERT_TRUE(write_take(root / "s.ptk", 3));
  // Counts whole seconds since the system clock's epoch, the scale on which "modified" is checked
  // further down.
  const auto seconds_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Taken before the files are touched. Together with the time read after the listing it brackets
  // the moment touch_at took as now, however slowly the test runs.
  const auto touched_from = seconds_now();
  touch_at(root / "s.ptk", 50);
  touch_at(root / "m" / "A.ptk", 300);
  touch_at(root / "m" / "B.ptk", 300);
  touch_at(root / "m" / "m.ptks", 200);
  // This take was never finished, so its working file is the one that exists and the one whose
  // time decides its place in the list.
  touch_at(root / "lost.ptk.raw", 100);

  Response r = get("/v1/takes");
  ASSERT_EQ(r.status, 200) << r.raw;
  const json::Value* takes = r.at({"data", "takes"});
  // The entries are dereferenced without further checks below, so a wrong shape has to end the
  // test here.
  ASSERT_TRUE(takes && takes->if_array());
  // The manifest's track files are its tracks, not takes of their own.
  ASSERT_EQ(takes->if_array()->size(), 3u) << r.body;
  // The times cannot be known in advance, so they are read from the answer and put into the
  // expected text. That lets whole entries be compared, while the time itself is checked
  // separately for entry 1 at the end.
  auto modified = [&](std::size_t i) {
    return std::to_string(*(*takes->if_array())[i].if_object()->find("modified")->if_uint());
  };
  // A single take lists no tracks and a duration of 0.0 although it holds three frames. The
  // recovered one does the same, and the multi entry shows the 1234.5 and the track names written
  // into its manifest.
  EXPECT_EQ(compact((*takes->if_array())[0]), "{\"path\":\"" + (root / "s.ptk").string() +
                                                  "\",\"name\":\"s\",\"kind\":\"single\",\"modified\":" + modified(0) +
                                                  ",\"tracks\":[],\"duration_ms\":0.0}");
  EXPECT_EQ(compact((*takes->if_array())[1]), "{\"path\":\"" + (root / "lost.ptk").string() +
                                                  "\",\"name\":\"lost\",\"kind\":\"recovered\",\"modified\":" +
                                                  modified(1) + ",\"tracks\":[],\"duration_ms\":0.0}");
  EXPECT_EQ(compact((*takes->if_array())[2]), "{\"path\":\"" + (root / "m" / "m.ptks").string() +
                                                  "\",\"name\":\"m\",\"kind\":\"multi\",\"modified\":" + modified(2) +
                                                  ",\"tracks\":[\"Alice\",\"Bob\"],\"duration_ms\":1234.5}");
  // The time the file was given, in whole seconds of the listing.
  const auto listed_by = seconds_now();
  // Entry 1 was set to 100 seconds ago. If the touching began at second 1000 and the listing was
  // done by 1002, values from 899 to 903 pass; the extra second on either side absorbs the
  // rounding to whole seconds.
  EXPECT_GE(std::stoll(modified(1)), touched_from - 100 - 1);
  EXPECT_LE(std::stoll(modified(1)), listed_by - 100 + 1);
}

// Runs refused export bodies one after another against a folder with one good take, then checks
// that no BVH file appeared. The table also fixes which complaint wins when a body has more than
// one fault.
TEST_F(ApiTakes, ExportRefusals) {
  fs::create_directories(root);
  ASSERT_TRUE(write_take(root / "a.ptk", 30));
  const fs::path outside = dir_ / "outside.ptk";
  // A real take outside the folder, so that the INVALID_PATH row is refused for its place and not
  // because nothing is there.
  ASSERT_TRUE(write_take(outside, 3));
  struct Case {
    std::optional<std::string> body;
    int status;
    std::string code;
    std::string message;
  };
  // No body, null and an empty object are answered alike, as a missing 'take'. The format is
  // folded to lower case before it is judged, so "Obj" is quoted back as 'obj', but it is not
  // trimmed, so " bvh" is refused. The character path is trimmed, as the message for
  // /nowhere/c.fbx shows.
  const Case cases[] = {
      {std::nullopt, 400, "VALIDATION_ERROR", "본문이 맞지 않아요: 'take' 항목이 있어야 해요."},
      {"null", 400, "VALIDATION_ERROR", "본문이 맞지 않아요: 'take' 항목이 있어야 해요."},
      {"{}", 400, "VALIDATION_ERROR", "본문이 맞지 않아요: 'take' 항목이 있어야 해요."},
      {R"({"take":"a","x":1})", 400, "VALIDATION_ERROR", "본문이 맞지 않아요: 'x' 항목은 없어요."},
      {R"({"take":5})", 400, "VALIDATION_ERROR", "본문이 맞지 않아요: take는 문자열이어야 해요 (받은 값: 5)."},
      {R"({"take":"a","format":1})", 400, "VALIDATION_ERROR",
       "본문이 맞지 않아요: format는 문자열이어야 해요 (받은 값: 1)."},
      {R"("a")", 400, "VALIDATION_ERROR", "본문이 맞지 않아요: JSON 객체여야 해요 (받은 값: \"a\")."},
      {R"({"take":"  "})", 400, "VALIDATION_ERROR", "테이크 이름이나 경로를 적어 주세요."},
      // The take is looked up before the format is judged.
      {R"({"take":"nope","format":"xyz"})", 404, "TAKE_NOT_FOUND", "'nope' 테이크를 찾지 못했어요."},
      {R"({"take":"a.ptk","format":" bvh"})", 400, "VALIDATION_ERROR",
       "' bvh' 형식은 없어요. bvh, fbx, anim 중에서 골라 주세요."},
      {R"({"take":"a.ptk","format":"Obj"})", 400, "VALIDATION_ERROR",
       "'obj' 형식은 없어요. bvh, fbx, anim 중에서 골라 주세요."},
      {"{\"take\":\"" + outside.string() + "\"}", 400, "INVALID_PATH", "녹화 폴더 밖의 파일은 쓸 수 없어요."},
      {R"({"take":"a.ptk","format":"fbx","character":" /nowhere/c.fbx "})", 404, "FILE_NOT_FOUND",
       "캐릭터 FBX가 없어요: /nowhere/c.fbx"},
  };
  for (const Case& c : cases) {
    Response r = post("/v1/takes/export", c.body);
    // The macro compares the whole error object with one built from code and message alone, so an
    // answer with added details would fail too.
    EXPECT_API_ERROR(r, c.status, c.code, c.message);
  }
  // Nothing was written by any of them.
  EXPECT_FALSE(fs::exists(root / "a.bvh"));
}

// Covers FBX export without a character, then the refusal of a character file that is not binary
// FBX. Without a character the output is a.fbx; with one it would be a_retargeted.fbx.
TEST_F(ApiTakes, FbxBesideTheTakeAndACharacterThatIsNoFbx) {
  fs::create_directories(root);
  ASSERT_TRUE(write_take(root / "a.ptk", 3, true, {"jawOpen"}));
  const fs::path fbx = root / "a.fbx";
  // The two bodies must give the same answer: the format is accepted in upper case, and a
  // character of blanks counts as none given.
  for (const char* body : {R"({"take":"a","format":"FBX"})", R"({"take":"a","format":"fbx","character":"  "})"}) {
    Response r = post("/v1/takes/export", body);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(data_text(r), "{\"take\":\"" + (root / "a.ptk").string() + "\",\"format\":\"fbx\",\"files\":[\"" +
                                fbx.string() +
                                " (3 프레임)\"],\"notes\":[\"얼굴 표정은 넣지 않았어요. 캐릭터 FBX에 적용하거나 Unity "
                                ".anim으로 따로 내보내 주세요\"],\"errors\":[]}");
    // An outside reader has to open the file, so the check does not rest on the exporter's own
    // view of it. The line break in the pattern keeps a count such as 20 from passing as 2.
    auto assimp = run_command("assimp info " + shell_quote(fbx.string()));
    EXPECT_EQ(assimp.status, 0) << assimp.out;
    EXPECT_NE(assimp.out.find("Animation Channels: 2\n"), std::string::npos) << assimp.out;
  }
  // Cleared away so that the entry count at the end of the test can show that the refused export
  // wrote nothing.
  fs::remove(fbx);
  // The character road: the file must exist and be a binary FBX (an ASCII one is told apart).
  const fs::path character = root / "c.fbx";
  // The stream is a temporary and closes at the end of the statement, so the text is on disk
  // before the request is sent.
  std::ofstream(character) << "; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n}\n";
  Response r = post("/v1/takes/export", export_onto("a", character));
  // The only track failed, so the whole export is a failure: status 500, with the track's own
  // reason listed in the details.
  EXPECT_EQ(r.status, 500) << r.raw;
  EXPECT_EQ(error_text(r),
            "{\"code\":\"EXPORT_FAILED\",\"message\":\"내보내지 못했어요.\",\"details\":{\"errors\":["
            "\"a.ptk: 캐릭터 FBX를 읽지 못했어요: 바이너리 FBX가 아니에요. ASCII FBX라면 바이너리로 다시 저장해 "
            "주세요\"]}}");
  EXPECT_FALSE(fs::exists(root / "a_retargeted.fbx"));
  // Two entries remain, a.ptk and c.fbx. A partly written or temporary file would raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 2);
}

// Exports a face take onto a generated character and checks the note about linked expressions as
// well as the file itself.
TEST_F(ApiTakes, FbxOntoACharacter) {
  std::string why;
  const fs::path characters = blender_characters(why);
  // Without the character files the test fails with the reason in why; it does not skip.
  ASSERT_FALSE(characters.empty()) << why;
  fs::create_directories(root);
  // The two expression names are what the note counts as 2 below.
  ASSERT_TRUE(write_face_take(root / "f.ptk", 3, {"jawOpen", "eyeBlink_L"}));
  Response r = post("/v1/takes/export", export_onto("f", characters / "apply.fbx"));
  ASSERT_EQ(r.status, 200) << r.raw;
  const fs::path fbx = root / "f_retargeted.fbx";
  EXPECT_EQ(data_text(r), "{\"take\":\"" + (root / "f.ptk").string() + "\",\"format\":\"fbx\",\"files\":[\"" +
                              fbx.string() +
                              " (3 프레임)\"],\"notes\":[\"표정 2개를 메시 2개의 블렌드셰이프에 "
                              "연결했어요\"],\"errors\":[]}");
  auto assimp = run_command("assimp info " + shell_quote(fbx.string()));
  EXPECT_EQ(assimp.status, 0) << assimp.out;
  // The spaces are part of assimp's column layout and have to match exactly. The note speaks of
  // two meshes linked to expressions, and the exported file holds three meshes.
  EXPECT_NE(assimp.out.find("Meshes:             3\n"), std::string::npos) << assimp.out;
}

// The character damaged on disk (a byte flipped in a compressed array): refused with the reason
// rig-inspect gives, and the take's earlier export onto the good one stays as it was.
TEST_F(ApiTakes, FbxOntoADamagedCharacterKeepsTheEarlierExport) {
  std::string why;
  const fs::path characters = blender_characters(why);
  ASSERT_FALSE(characters.empty()) << why;
  fs::create_directories(root);
  ASSERT_TRUE(write_face_take(root / "f.ptk", 3, {"jawOpen", "eyeBlink_L"}));
  Response r = post("/v1/takes/export", export_onto("f", characters / "apply.fbx"));
  ASSERT_EQ(r.status, 200) << r.raw;
  const fs::path fbx = root / "f_retargeted.fbx";
  // Both exports are named after the take and so aim at the same f_retargeted.fbx. The bytes are
  // kept now because the second request could overwrite them.
  const std::string earlier = testsupport::slurp(fbx);
  const fs::path bad = dir_ / "bad.fbx";
  // The helper returns an empty text on success. Comparing with "" prints its reason when the
  // damaged copy could not be made.
  ASSERT_EQ(write_damaged_character(characters / "apply.fbx", bad), "");
  r = post("/v1/takes/export", export_onto("f", bad));
  EXPECT_EQ(r.status, 500) << r.raw;
  EXPECT_EQ(error_text(r),
            "{\"code\":\"EXPORT_FAILED\",\"message\":\"내보내지 못했어요.\",\"details\":{\"errors\":["
            "\"f.ptk: 캐릭터 FBX를 읽지 못했어요: FBX의 압축된 배열을 풀지 못했어요 (손상된 파일)\"]}}");
  // A byte comparison, since a file that merely still exists could have been cut short or written
  // anew.
  EXPECT_EQ(testsupport::slurp(fbx), earlier);
}

// A take of a face track and a body-only track: each export writes the track it has something
// for and names the other as passed over.
TEST_F(ApiTakes, TracksWithNothingForAnExportArePassedOverWithANote) {
  const fs::path mixed = root / "Mixed";
  // The tracks have 4 and 6 frames, so the frame count in each answer also shows which one was
  // exported.
  ASSERT_TRUE(write_face_take(mixed / "Face_1.ptk", 4, {"jawOpen"}));
  ASSERT_TRUE(write_test_signal_take(mixed / "Opti_1.ptk", 6));
  ASSERT_TRUE(write_manifest(mixed / "Mixed.ptks", {{"Face", "Face_1.ptk"}, {"Opti", "Opti_1.ptk"}}));
  Response anim = post("/v1/takes/export", R"({"take":"Mixed","format":"anim"})");
  ASSERT_EQ(anim.status, 200) << anim.raw;
  EXPECT_NE(anim.raw.find("\"files\":[\"" + (mixed / "Face_1_face_raw.anim").string() + " (4 프레임)\"]"),
            std::string::npos)
      << anim.raw;
  EXPECT_NE(anim.raw.find("\"Opti_1.ptk: 얼굴 표정이 없는 트랙이라 건너뛰었어요\""), std::string::npos) << anim.raw;
  // A track that is passed over is reported in the notes and does not count as an error, so the
  // request still succeeds with an empty error list.
  EXPECT_NE(anim.raw.find("\"errors\":[]"), std::string::npos) << anim.raw;
  Response bvh = post("/v1/takes/export", R"({"take":"Mixed","format":"bvh"})");
  ASSERT_EQ(bvh.status, 200) << bvh.raw;
  EXPECT_NE(bvh.raw.find("\"files\":[\"" + (mixed / "Opti_1.bvh").string() + " (6 프레임)\"]"), std::string::npos)
      << bvh.raw;
  EXPECT_NE(bvh.raw.find("\"Face_1.ptk: 몸 녹화가 없는 트랙이라 건너뛰었어요\""), std::string::npos) << bvh.raw;
  // The answers above are text; these two checks confirm on disk that the skipped tracks left no
  // file behind.
  EXPECT_FALSE(fs::exists(mixed / "Opti_1_face_raw.anim"));
  EXPECT_FALSE(fs::exists(mixed / "Face_1.bvh"));
}

// Two requests write the same a.fbx. Both must succeed and the result must be one complete file
// that assimp can read.
TEST_F(ApiTakes, TwoFbxExportsOfOneTakeAtOnceLeaveOneWholeFile) {
  fs::create_directories(root);
  // A long take makes each export last longer, which makes it likely, though not certain, that the
  // two overlap.
  ASSERT_TRUE(write_take(root / "a.ptk", 2000));
  Response answers[2];
  // The threads write to different elements of answers, and they are read after the join, so no
  // lock is needed.
  std::thread other([&] { answers[1] = post("/v1/takes/export", R"({"take":"a","format":"fbx"})"); });
  answers[0] = post("/v1/takes/export", R"({"take":"a","format":"fbx"})");
  other.join();
  for (const Response& r : answers) EXPECT_EQ(r.status, 200) << r.raw;
  auto assimp = run_command("assimp info " + shell_quote((root / "a.fbx").string()));
  EXPECT_EQ(assimp.status, 0) << assimp.out;
  EXPECT_NE(assimp.out.find("Animation Channels: 2\n"), std::string::npos) << assimp.out;
  // Only the take and the one file: no temporary file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 2);
}

// Exports 30 frames to BVH and has the result read by assimp and by a separate Python reader, each
// of which must accept it.
TEST_F(ApiTakes, BvhBesideTheTakeReadByOutsideReaders) {
  fs::create_directories(root);
  ASSERT_TRUE(write_take(root / "a.ptk", 30));
  // Format in any case; a character goes unused with BVH even when it does not exist.
  Response r = post("/v1/takes/export", R"({"take":"a","format":"BVH","character":"/nowhere","mesh_path":null})");
  ASSERT_EQ(r.status, 200) << r.raw;
  const fs::path bvh = root / "a.bvh";
  EXPECT_EQ(data_text(r), "{\"take\":\"" + (root / "a.ptk").string() + "\",\"format\":\"bvh\",\"files\":[\"" +
                              bvh.string() +
                              " (30 프레임)\"],\"notes\":[\"얼굴 표정은 넣지 않았어요. 캐릭터 FBX에 적용하거나 Unity "
                              ".anim으로 따로 내보내 주세요\"],\"errors\":[]}");
  auto assimp = run_command("assimp info " + shell_quote(bvh.string()));
  EXPECT_EQ(assimp.status, 0) << assimp.out;
  EXPECT_NE(assimp.out.find("Animation Channels: 2\n"), std::string::npos) << assimp.out;
  // The numbers 0 and 29 are the first and last index of a take of 30 frames.
  auto fk = run_command("python3 " + shell_quote(core_tool("bvh_fk.py")) + " " + shell_quote(bvh.string()) + " 0 29");
  ASSERT_EQ(fk.status, 0) << fk.out;
  // The reader prints JSON, so its frame count can be compared as a value, and it must agree with
  // the 30 frames that were recorded.
  auto doc = json::parse(fk.out);
  ASSERT_TRUE(doc) << fk.out;
  EXPECT_EQ(compact(*doc->if_object()->find("frames")), "30");
}

// One good and one unreadable track give a 200 with one file and one error. Once the good track is
// gone too, the same manifest gives a 500.
TEST_F(ApiTakes, UnityClipOfEachTrackAndPartialFailures) {
  fs::create_directories(root / "m");
  ASSERT_TRUE(write_take(root / "m" / "A.ptk", 12));
  std::ofstream(root / "m" / "B.ptk") << "not a take";
  ASSERT_TRUE(write_manifest(root / "m" / "m.ptks", {{"Alice", "A.ptk"}, {"Bob", "B.ptk"}}));

  Response r = post("/v1/takes/export", R"({"take":"m","format":"anim","mesh_path":"Body/Face"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  const fs::path clip = root / "m" / "A_face_raw.anim";
  const json::Value* files = r.at({"data", "files"});
  ASSERT_TRUE(files);
  EXPECT_EQ(compact(*files), "[\"" + clip.string() + " (12 프레임)\"]");
  const json::Value* notes = r.at({"data", "notes"});
  ASSERT_TRUE(notes && notes->if_array());
  // The notes are checked by number alone, whereas the file list is compared in full.
  EXPECT_EQ(notes->if_array()->size(), 2u) << r.body;
  const json::Value* errors = r.at({"data", "errors"});
  ASSERT_TRUE(errors && errors->if_array());
  ASSERT_EQ(errors->if_array()->size(), 1u) << r.body;
  // A result of 0 from rfind with start 0 means the text begins with the track's file name. The
  // reason after it is left open.
  EXPECT_EQ((*errors->if_array())[0].if_string()->rfind("B.ptk: ", 0), 0u) << r.body;
  auto yaml = run_command("python3 " + shell_quote(core_tool("anim_load.py")) + " " + shell_quote(clip.string()));
  EXPECT_EQ(yaml.status, 0) << yaml.out;
  // The mesh_path of the request has to come back as the path of the clip's curve.
  EXPECT_NE(yaml.out.find(R"("attribute": "blendShape.jawOpen", "path": "Body/Face")"), std::string::npos) << yaml.out;

  // Every track failing is a failure, with each track's text.
  fs::remove(root / "m" / "A.ptk");
  // With A.ptk removed and B.ptk still unreadable, neither track can be exported. The take is
  // named by its manifest's path this time, not by its name.
  Response all = post("/v1/takes/export", R"({"take":"m/m.ptks","format":"bvh"})");
  EXPECT_EQ(all.status, 500) << all.raw;
  EXPECT_EQ(all.str_at({"error", "code"}), "EXPORT_FAILED");
  EXPECT_EQ(all.str_at({"error", "message"}), "내보내지 못했어요.");
  const json::Value* details = all.at({"error", "details", "errors"});
  ASSERT_TRUE(details && details->if_array()) << all.raw;
  EXPECT_EQ(details->if_array()->size(), 2u) << all.raw;
}

// Changes the settings file twice while the server runs and expects the very next request to
// follow it.
TEST_F(ApiTakes, ExportFollowsTheRecordingsFolderOfTheSettings) {
  // No scene open: the settings file names the folder (trimmed).
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_TRUE(write_take(elsewhere / "t.ptk", 5));
  core::Settings s = core::settings_default();
  // The blanks are deliberate: the root reported below must be the path without them.
  s.recording.dir = "  " + elsewhere.string() + " ";
  ASSERT_TRUE(core::settings_save(paths.settings, s));
  // No format is given, and the file expected below is t.bvh, so BVH is the default.
  Response r = post("/v1/takes/export", R"({"take":"t"})");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(fs::exists(elsewhere / "t.bvh"));
  EXPECT_EQ(get("/v1/takes").str_at({"data", "root"}), elsewhere.string());

  // An unreadable settings file means the default folder, without an error.
  std::ofstream(paths.settings, std::ios::trunc) << "{ not json";
  // The server was not restarted since it answered with the other folder, so the root is worked
  // out anew for the request.
  EXPECT_EQ(get("/v1/takes").str_at({"data", "root"}), root.string());
}

}  // namespace
}  // namespace plimo::app::test

// `plimo export-bvh`, `plimo export-fbx` and `plimo export-anim` as a user runs them, on
// recorded takes, with assimp and PyYAML reading what they write.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "plimo/app/testsupport/take_files.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/core/recording/take_manifest.hpp"
#include "plimo/testsupport/blender.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDirTest;

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

class ExportProgram : public TempDirTest {
 protected:
  // The program with these arguments; `prefix` runs before it in the same shell (limits).
  ProgramRun plimo(const std::vector<std::string>& args, const std::string& prefix = "") {
    std::string cmd = "env -u PLIMO_LOG NO_COLOR=1 PLIMO_LOOPBACK_ONLY=1 " + test::shell_quote(PLIMO_EXE);
    for (const auto& a : args) cmd += " " + test::shell_quote(a);
    const fs::path out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
    cmd += " >" + test::shell_quote(out.string()) + " 2>" + test::shell_quote(err.string());
    if (!prefix.empty()) cmd = prefix + "; exec " + cmd;
    ProgramRun r;
    r.status = test::run_command("bash -c " + test::shell_quote(cmd)).status;
    r.out = slurp(out);
    r.err = slurp(err);
    fs::remove(out);
    fs::remove(err);
    return r;
  }

  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
};

TEST_F(ExportProgram, BvhBesideTheTake) {
  const fs::path take = dir_ / "Take01.ptk";
  ASSERT_TRUE(test::write_take(take, 61));
  ProgramRun r = plimo({"export-bvh", take.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The take's blendshapes have no place in a BVH: said, as the FBX export says it.
  const std::string face = "  얼굴 표정은 넣지 않았어요. 캐릭터 FBX에 적용하거나 Unity .anim으로 따로 내보내 주세요\n";
  EXPECT_EQ(r.out, "BVH로 내보냈어요: " + (dir_ / "Take01.bvh").string() + " (61 프레임)\n" + face);
  EXPECT_EQ(r.err, "");
  auto assimp = test::run_command("assimp info " + test::shell_quote((dir_ / "Take01.bvh").string()));
  EXPECT_EQ(assimp.status, 0) << assimp.out;
  EXPECT_NE(assimp.out.find("Animation Channels: 2\n"), std::string::npos) << assimp.out;
  auto fk = test::run_command("python3 " + test::shell_quote(test::core_tool("bvh_fk.py")) + " " +
                              test::shell_quote((dir_ / "Take01.bvh").string()) + " 0 60");
  EXPECT_EQ(fk.status, 0) << fk.out;

  ProgramRun half = plimo({"export-bvh", take.string(), "--fps", "30", "--out", (dir_ / "half.bvh").string()});
  EXPECT_EQ(half.status, 0) << half.err;
  EXPECT_EQ(half.out, "BVH로 내보냈어요: " + (dir_ / "half.bvh").string() + " (31 프레임)\n" + face);
}

TEST_F(ExportProgram, BvhFailuresAreErrorsWithStatus1) {
  const fs::path take = dir_ / "Take01.ptk";
  ASSERT_TRUE(test::write_take(take, 3));
  const std::string before = slurp(take);
  ASSERT_TRUE(test::write_take(dir_ / "empty.ptk", 0));
  write("broken.ptk", "not a take");
  struct Case {
    std::vector<std::string> args;
    std::string err_prefix;
  };
  const std::vector<Case> cases = {
      {{"export-bvh", take.string(), "--out", take.string()}, "Error: 녹화 원본과 다른 저장 경로를 골라 주세요\n"},
      {{"export-bvh", take.string(), "--out", (dir_ / "TAKE01.ptk").string()},
       "Error: 녹화 원본과 다른 저장 경로를 골라 주세요\n"},
      {{"export-bvh", (dir_ / "empty.ptk").string()}, "Error: 테이크에 프레임이 하나도 없어요\n"},
      {{"export-bvh", (dir_ / "broken.ptk").string()}, "Error: "},
      {{"export-bvh", (dir_ / "missing.ptk").string()}, "Error: "},
      {{"export-bvh", take.string(), "--out", (dir_ / "nowhere" / "x.bvh").string()},
       "Error: " + (dir_ / "nowhere" / "x.bvh").string() + "에 저장하지 못했어요: 저장할 폴더가 없어요 ("},
  };
  for (const Case& c : cases) {
    ProgramRun r = plimo(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
  }
  EXPECT_EQ(slurp(take), before);
  EXPECT_EQ(entries(), 3u);  // the three takes, nothing else
}

TEST_F(ExportProgram, BvhWriteFailingHalfWayLeavesNothingUnderTheName) {
  const fs::path take = dir_ / "Take01.ptk";
  ASSERT_TRUE(test::write_take(take, 2000));
  const fs::path out = write("Take01.bvh", "an earlier export");
  // A file size limit of 64 KiB: the writes past it fail like a full disk.
  ProgramRun r = plimo({"export-bvh", take.string()}, "trap '' XFSZ; ulimit -f 64");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: " + out.string() + "에 저장하지 못했어요: 파일이 너무 커요 (", 0), 0u) << r.err;
  EXPECT_EQ(slurp(out), "an earlier export");
  EXPECT_EQ(entries(), 2u);
}

TEST_F(ExportProgram, AnimClipReadByPyYaml) {
  const fs::path take = dir_ / "Take02.ptk";
  ASSERT_TRUE(test::write_take(take, 10));
  ProgramRun r = plimo({"export-anim", take.string(), "--mesh-path", "Body/Face"});
  EXPECT_EQ(r.status, 0) << r.err;
  const fs::path clip = dir_ / "Take02_face_raw.anim";
  EXPECT_EQ(r.out, "Unity .anim으로 내보냈어요: " + clip.string() +
                       " (10 프레임, 표정 2개)\n"
                       "  표정 이름과 값을 녹화된 그대로 저장했어요. 0~100 배율 변환도 하지 않았어요\n"
                       "  Unity에서 Animator 기준 메시 경로와 실제 블렌드셰이프 이름이 같아야 재생돼요. 몸 모션은 이 "
                       "파일에 들어가지 않아요\n");
  auto yaml = test::run_command("python3 " + test::shell_quote(test::core_tool("anim_load.py")) + " " +
                                test::shell_quote(clip.string()));
  EXPECT_EQ(yaml.status, 0) << yaml.out;
  EXPECT_NE(yaml.out.find(R"("attribute": "blendShape.jawOpen", "path": "Body/Face")"), std::string::npos) << yaml.out;

  ProgramRun out = plimo({"export-anim", take.string(), "--out", (dir_ / "x.anim").string()});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_NE(slurp(dir_ / "x.anim").find("    path: \"\"\n"), std::string::npos);

  ProgramRun bad = plimo({"export-anim", take.string(), "--mesh-path", "Body\\Face"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: Unity 메시 경로는 Animator 기준 상대 경로로 넣어 주세요. 구분자는 / 예요\n");
  ProgramRun same = plimo({"export-anim", take.string(), "--out", take.string()});
  EXPECT_EQ(same.status, 1);
  EXPECT_EQ(same.err, "Error: 녹화 원본과 다른 저장 경로를 골라 주세요\n");
  ASSERT_TRUE(test::write_take(dir_ / "body.ptk", 3, true, {}));
  ProgramRun face = plimo({"export-anim", (dir_ / "body.ptk").string()});
  EXPECT_EQ(face.status, 1);
  EXPECT_EQ(face.err, "Error: 얼굴 표정이 들어 있는 녹화를 골라 주세요\n");
}

TEST_F(ExportProgram, FbxBesideTheTakeReadByAssimp) {
  const fs::path take = dir_ / "Take01.ptk";
  ASSERT_TRUE(test::write_take(take, 61, true, {"jawOpen"}));
  ProgramRun r = plimo({"export-fbx", take.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  const fs::path fbx = dir_ / "Take01.fbx";
  EXPECT_EQ(r.out, "FBX로 내보냈어요: " + fbx.string() +
                       " (61 프레임, 본 2개)\n"
                       "  얼굴 표정은 넣지 않았어요. 캐릭터 FBX에 적용하거나 Unity .anim으로 따로 내보내 주세요\n");
  EXPECT_EQ(r.err, "");
  auto assimp = test::run_command("assimp info " + test::shell_quote(fbx.string()));
  EXPECT_EQ(assimp.status, 0) << assimp.out;
  EXPECT_NE(assimp.out.find("Animation Channels: 2\n"), std::string::npos) << assimp.out;
  EXPECT_NE(assimp.out.find("'Take 001'"), std::string::npos) << assimp.out;

  // At a rate of its own: 1 s of take at 30 keys per second.
  ProgramRun half = plimo({"export-fbx", take.string(), "--fps", "30", "--out", (dir_ / "half.fbx").string()});
  EXPECT_EQ(half.status, 0) << half.err;
  EXPECT_TRUE(half.out.starts_with("FBX로 내보냈어요: " + (dir_ / "half.fbx").string() + " (31 프레임, 본 2개)\n"))
      << half.out;
  EXPECT_EQ(entries(), 3u);
}

TEST_F(ExportProgram, FbxOntoACharacterBesideTheTake) {
  std::string why;
  const fs::path characters = test::blender_characters(why);
  ASSERT_FALSE(characters.empty()) << why;
  const fs::path take = dir_ / "Face01.ptk";
  ASSERT_TRUE(test::write_face_take(take, 4, {"JawOpen", "cheekPuff"}));
  ProgramRun r = plimo({"export-fbx", take.string(), "--character", (characters / "apply.fbx").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  const fs::path fbx = dir_ / "Face01_retargeted.fbx";
  EXPECT_EQ(r.out, "FBX로 내보냈어요: " + fbx.string() +
                       " (4 프레임, 본 0개)\n  표정 1개를 메시 2개의 블렌드셰이프에 연결했어요\n  캐릭터 FBX에 없는 "
                       "표정 1개는 넣지 않았어요: cheekPuff\n");
  EXPECT_EQ(r.err, "");
  auto assimp = test::run_command("assimp info " + test::shell_quote(fbx.string()));
  EXPECT_EQ(assimp.status, 0) << assimp.out;
  EXPECT_NE(assimp.out.find("Meshes:             3\n"), std::string::npos) << assimp.out;
  EXPECT_NE(assimp.out.find("Animations:         1\n"), std::string::npos) << assimp.out;

  // A body take onto Blender's default export: refused with the issue, nothing written.
  const fs::path body = dir_ / "Body01.ptk";
  ASSERT_TRUE(test::write_take(body, 3));
  r = plimo({"export-fbx", body.string(), "--character", (characters / "default.fbx").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "Error: 캐릭터 FBX가 녹화와 맞지 않아요: 캐릭터 FBX의 축과 단위를 맞춰 볼 몸 본이 부족해요 (5개 이상 필요)\n");
  EXPECT_FALSE(fs::exists(dir_ / "Body01_retargeted.fbx"));
}

// Blender's default FBX export writes the unit onto the Armature as a scale of 100 even after every
// transform was applied: the refusal keeps its sentence and names the export setting that works,
// whose file then takes the take. Characters turned at rest as a whole, with every transform
// applied, keep their proportions and are taken; one whose legs are 10% longer than the take's rig
// is not (4.5%: the least-squares error of the test signal's offsets against those, worked out apart).
// rig-inspect reports of each file what the export refuses, in the same words: alone, against a
// rig of the character's own proportions (so only the error of a character whose bones point
// along its limbs differs, its bones' lengths right and their directions not, and longer legs
// are nothing to refuse), and with --take, exactly what the export answers (the Mixamo-named
// armature is of other proportions than the test signal's rig too, and that is said first).
TEST_F(ExportProgram, FbxOntoBlenderCharactersRefusedAsRigInspectSays) {
  std::string why;
  const fs::path humanoids = test::test_signal_characters({"units:", "default:default"}, "export-characters", why);
  ASSERT_FALSE(humanoids.empty()) << why;
  const fs::path others = test::test_signal_characters(
      {"turn-z45:turn=z45", "turn-z90:turn=z90", "turn-x30:turn=x30", "legs-103:legs=1.03", "legs-110:legs=1.1"},
      "export-turned", why);
  ASSERT_FALSE(others.empty()) << why;
  // A Mixamo-named armature as Blender makes it: its bones point along its limbs, and it stands
  // moved and turned.
  const auto along = testsupport::blender_output_once(
      {std::string(PLIMO_SOURCE_DIR) + "/plimo-rig/tests/tools/make-characters.py",
       std::string(PLIMO_SOURCE_DIR) + "/plimo-fbx/tests/tools/make_character.py"},
      {"along:scheme=mixamo,nomesh"}, fs::path(PLIMO_BINARY_DIR) / "plimo-app", "export-along");
  ASSERT_TRUE(along.error.empty()) << along.error;
  const fs::path take = dir_ / "Signal.ptk";
  ASSERT_TRUE(test::write_test_signal_take(take, 12));
  const std::string root =
      "캐릭터 FBX의 Armature 위치와 스케일을 먼저 적용(Apply Transform)해 주세요 (Blender: FBX 내보내기의 Apply "
      "Scalings를 \"FBX Units Scale\"로)";
  // Bones of the right lengths pointing elsewhere, and bones of other lengths: each its own cause.
  const auto rig = [](const std::string& error) {
    return "녹화한 리그와 캐릭터 FBX의 기준 자세에서 본 방향이 달라요 (본 길이는 맞고, 본 위치 오차 " + error +
           "%). 이 캐릭터로 리타겟해서 녹화한 테이크인지, 캐릭터의 본이 기준 자세에서 부모 본과 같은 축인지 확인해 "
           "주세요";
  };
  const auto proportions = [](const std::string& error) {
    return "녹화한 리그와 캐릭터 FBX의 비율이 달라요 (본 위치 오차 " + error +
           "%, 2%까지 받아요). 녹화한 리그와 본 길이의 비율이 같은 캐릭터를 골라 주세요";
  };
  // The error of the offsets' fit against the character's own shape.
  const auto masked = [](const std::string& text) {
    return std::regex_replace(text, std::regex("오차 [0-9]+\\.[0-9]%"), "오차 …%");
  };
  // rig-inspect's exportIssues as code and message each.
  const auto inspect = [&](const fs::path& character, const std::vector<std::string>& more) {
    std::string cmd = test::shell_quote(std::string(PLIMO_BINARY_DIR) + "/tools/rig-inspect/rig-inspect") + " " +
                      test::shell_quote(character.string());
    for (const std::string& a : more) cmd += " " + test::shell_quote(a);
    auto run = test::run_command(cmd + " 2>/dev/null");
    EXPECT_EQ(run.status, 0) << run.out;
    std::vector<std::pair<std::string, std::string>> out;
    auto doc = base::json::parse(run.out);
    const base::json::Value* listed = doc ? doc->if_object()->find("exportIssues") : nullptr;
    EXPECT_TRUE(listed != nullptr && listed->if_array() != nullptr) << run.out;
    if (listed == nullptr || listed->if_array() == nullptr) return out;
    for (const base::json::Value& i : *listed->if_array()) {
      const base::json::Value* code = i.if_object()->find("code");
      out.emplace_back(code->if_string() != nullptr ? *code->if_string() : "null",
                       *i.if_object()->find("message")->if_string());
    }
    return out;
  };
  using Issues = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    fs::path character;
    Issues alone;  // rig-inspect without a take, the error masked
    Issues taken;  // the export's refusal, and rig-inspect's with the take; empty: exported
  };
  const Case cases[] = {
      {humanoids / "default.fbx", {{"ROOT_TRANSFORM", root}}, {{"ROOT_TRANSFORM", root}}},
      {humanoids / "units.fbx", {}, {}},
      {along.dir / "along.fbx",
       {{"RIG_OFFSETS_MISMATCH", rig("…")}, {"ROOT_TRANSFORM", root}},
       {{"RIG_OFFSETS_MISMATCH", proportions("…")}}},
      {others / "turn-z45.fbx", {}, {}},
      {others / "turn-z90.fbx", {}, {}},
      {others / "turn-x30.fbx", {}, {}},
      {others / "legs-103.fbx", {}, {}},
      {others / "legs-110.fbx", {}, {{"RIG_OFFSETS_MISMATCH", proportions("4.5")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.character.string());
    const fs::path out = dir_ / "out.fbx";
    ProgramRun r = plimo({"export-fbx", take.string(), "--character", c.character.string(), "--out", out.string()});
    Issues alone = inspect(c.character, {});
    for (auto& [code, message] : alone) message = masked(message);
    EXPECT_EQ(alone, c.alone);
    const Issues with_take = inspect(c.character, {"--take", take.string()});
    if (c.taken.empty()) {
      EXPECT_EQ(with_take, Issues{});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out.starts_with("FBX로 내보냈어요: " + out.string() + " (12 프레임, 본 20개)\n")) << r.out;
      EXPECT_TRUE(fs::exists(out));
      fs::remove(out);
      continue;
    }
    // The export stops at its first refusal: one issue, in rig-inspect's words with the take.
    Issues shown = with_take;
    for (auto& [code, message] : shown) {
      if (c.taken[0].second.find("…") != std::string::npos) message = masked(message);
    }
    EXPECT_EQ(shown, c.taken);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: 캐릭터 FBX가 녹화와 맞지 않아요: " + (with_take.empty() ? "" : with_take[0].second) + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(out));
  }

  // As the README shows it: the take's own bones-only export is a character of its rig and takes
  // it; a character without the upper chest the test signal records is refused by that bone.
  const fs::path own = dir_ / "own.fbx";
  ASSERT_EQ(plimo({"export-fbx", take.string(), "--out", own.string()}).status, 0);
  const fs::path onto = dir_ / "onto.fbx";
  ProgramRun r = plimo({"export-fbx", take.string(), "--character", own.string(), "--out", onto.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("FBX로 내보냈어요: " + onto.string() + " (12 프레임, 본 20개)\n")) << r.out;
  r = plimo({"export-fbx", take.string(), "--character",
             std::string(PLIMO_SOURCE_DIR) + "/fuzz/corpus/fbx_retarget_fuzz/blender_character.fbx", "--out",
             (dir_ / "none.fbx").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: 캐릭터 FBX가 녹화와 맞지 않아요: 캐릭터 FBX에서 UpperChest에 해당하는 본을 찾지 못했어요\n");
}

TEST_F(ExportProgram, FbxRefusalsWriteNothing) {
  const fs::path take = dir_ / "Take01.ptk";
  ASSERT_TRUE(test::write_take(take, 3));
  const std::string before = slurp(take);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"export-fbx", take.string(), "--character", (dir_ / "c.fbx").string()},
       "Error: 캐릭터 FBX " + (dir_ / "c.fbx").string() + "을(를) 읽지 못했어요: 파일이 없어요\n"},
      {{"export-fbx", take.string(), "--out", take.string()}, "Error: 원본 파일과 다른 저장 경로를 골라 주세요\n"},
      {{"export-fbx", take.string(), "--fps", "1e300"}, "Error: 프레임 수가 너무 많아요. fps를 낮춰 주세요\n"},
      {{"export-fbx", take.string(), "--out", (dir_ / "no" / "x.fbx").string()},
       "Error: " + (dir_ / "no" / "x.fbx").string() +
           "에 저장하지 못했어요: 저장할 폴더가 없어요 (No such file or directory)\n"},
  };
  for (const Case& c : cases) {
    ProgramRun r = plimo(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Without --data-dir a name is looked for in the default data folder's recordings, which the
  // refusal names.
  const fs::path xdg = dir_ / "xdg";
  ProgramRun missing =
      plimo({"export-fbx", (dir_ / "none.ptk").string()}, "export XDG_DATA_HOME=" + test::shell_quote(xdg.string()));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: '" + (dir_ / "none.ptk").string() +
                             "' 테이크를 찾지 못했어요: 그런 파일이 없고 녹화 폴더 " +
                             (xdg / "Plimo" / "Plimo Dozedide" / "data" / "recordings").string() +
                             "에도 없어요. 다른 데이터 폴더의 테이크라면 --data-dir로 그 폴더를 알려 주세요.\n");
  EXPECT_FALSE(fs::exists(xdg));
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(slurp(take), before);
}

// A take whose actor 1 lost frames on a full disk: the manifest beside the files names the
// stretch. Its exports, by the actor's file, by the manifest or by the take's name in the data
// folder, write what there is, name the stretch as the API's exports do and end with status 1, as
// a take saved with lost frames does; actor 2's files come out as well. A whole take by its name
// is a plain success.
TEST_F(ExportProgram, TakesByFileManifestOrNameAndTheStretchesTheyLost) {
  const fs::path data = dir_ / "data";
  const fs::path lossy = data / "recordings" / "Lossy";
  ASSERT_TRUE(test::write_take(lossy / "Actor 1_1.ptk", 61));
  ASSERT_TRUE(test::write_take(lossy / "Actor 2_2.ptk", 61));
  core::TakeManifest manifest;
  manifest.scene = "Stage";
  manifest.durationMs = 1000.0;
  manifest.tracks = {{1, "Actor 1", "Actor 1_1.ptk", 39540, {{500.0, 800.0, 19}}},
                     {2, "Actor 2", "Actor 2_2.ptk", 39541, {}}};
  ASSERT_TRUE(core::take_manifest_save(lossy / "Lossy.ptks", manifest));
  const fs::path clean = data / "recordings" / "Clean";
  ASSERT_TRUE(test::write_take(clean / "Actor 1_1.ptk", 31));
  ASSERT_TRUE(test::write_manifest(clean / "Clean.ptks", {{"Actor 1", "Actor 1_1.ptk"}}));

  const std::string lost =
      "Error: Actor 1_1.ptk: 데이터가 없는 구간이 있어요: 0.500초~0.800초 (프레임 19개가 저장되지 못했어요)\n";
  const std::string in_data = "--data-dir=" + data.string();
  const struct {
    std::vector<std::string> args;
    std::vector<fs::path> written;
  } cases[] = {
      {{"export-bvh", (lossy / "Actor 1_1.ptk").string()}, {lossy / "Actor 1_1.bvh"}},
      {{"export-fbx", (lossy / "Lossy.ptks").string()}, {lossy / "Actor 1_1.fbx", lossy / "Actor 2_2.fbx"}},
      {{in_data, "export-anim", "Lossy"}, {lossy / "Actor 1_1_face_raw.anim", lossy / "Actor 2_2_face_raw.anim"}},
      {{in_data, "export-bvh", "Lossy"}, {lossy / "Actor 1_1.bvh", lossy / "Actor 2_2.bvh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    for (const fs::path& f : c.written) fs::remove(f);
    ProgramRun r = plimo(c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, lost);
    for (const fs::path& f : c.written) {
      EXPECT_TRUE(fs::exists(f)) << f;
      EXPECT_NE(r.out.find("내보냈어요: " + f.string() + " (61 프레임"), std::string::npos) << r.out;
    }
  }

  ProgramRun whole = plimo({in_data, "export-bvh", "Clean"});
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.out, "BVH로 내보냈어요: " + (clean / "Actor 1_1.bvh").string() +
                           " (31 프레임)\n  얼굴 표정은 넣지 않았어요. 캐릭터 FBX에 적용하거나 Unity .anim으로 따로 "
                           "내보내 주세요\n");
  EXPECT_EQ(whole.err, "");

  // One --out cannot hold two actors; an unknown name is said with the name.
  const fs::path one = dir_ / "one.bvh";
  ProgramRun both = plimo({in_data, "export-bvh", "Lossy", "--out", one.string()});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.err,
            "Error: 이 테이크는 파일이 2개라서 --out 하나에 내보낼 수 없어요. --out 없이 내보내면 파일마다 그 옆에 "
            "써요.\n");
  EXPECT_FALSE(fs::exists(one));
  ProgramRun unknown = plimo({in_data, "export-fbx", "Nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error: 'Nope' 테이크를 찾지 못했어요: 그런 파일이 없고 녹화 폴더 " +
                             (data / "recordings").string() +
                             "에도 없어요. 다른 데이터 폴더의 테이크라면 --data-dir로 그 폴더를 알려 주세요.\n");
}

// A take of a face track and a body-only track, by its name: each export writes what the take
// has for it and passes the other track over with a note, a plain success. A take with nothing
// at all for the export still fails.
TEST_F(ExportProgram, TracksWithNothingForAnExportArePassedOverWithANote) {
  const fs::path data = dir_ / "data";
  const fs::path mixed = data / "recordings" / "Mixed";
  ASSERT_TRUE(test::write_face_take(mixed / "Face_1.ptk", 4, {"jawOpen", "cheekPuff"}));
  ASSERT_TRUE(test::write_test_signal_take(mixed / "Opti_1.ptk", 6));
  ASSERT_TRUE(test::write_manifest(mixed / "Mixed.ptks", {{"Face", "Face_1.ptk"}, {"Opti", "Opti_1.ptk"}}));
  const fs::path face_only = data / "recordings" / "FaceOnly";
  ASSERT_TRUE(test::write_face_take(face_only / "Face_1.ptk", 4, {"jawOpen"}));
  ASSERT_TRUE(test::write_manifest(face_only / "FaceOnly.ptks", {{"Face", "Face_1.ptk"}}));
  const std::string in_data = "--data-dir=" + data.string();
  const struct {
    std::string command;
    fs::path written;
    std::string note;
    fs::path not_written;
  } cases[] = {
      {"export-anim", mixed / "Face_1_face_raw.anim", "Opti_1.ptk: 얼굴 표정이 없는 트랙이라 건너뛰었어요\n",
       mixed / "Opti_1_face_raw.anim"},
      {"export-bvh", mixed / "Opti_1.bvh", "Face_1.ptk: 몸 녹화가 없는 트랙이라 건너뛰었어요\n", mixed / "Face_1.bvh"},
      {"export-fbx", mixed / "Opti_1.fbx", "Face_1.ptk: 몸 녹화가 없는 트랙이라 건너뛰었어요\n", mixed / "Face_1.fbx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ProgramRun r = plimo({in_data, c.command, "Mixed"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(c.note), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("내보냈어요: " + c.written.string() + " ("), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(c.written));
    EXPECT_FALSE(fs::exists(c.not_written));
  }
  ProgramRun none = plimo({in_data, "export-bvh", "FaceOnly"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: Face_1.ptk: 테이크에 몸 트랙이 없어요\n");
  EXPECT_FALSE(fs::exists(face_only / "Face_1.bvh"));
}

// One byte flipped inside a compressed array of a good character: the export refuses it with the
// reason rig-inspect gives, and the earlier export onto the good one stays as it was.
TEST_F(ExportProgram, FbxOntoACharacterWithADamagedArrayKeepsTheEarlierExport) {
  std::string why;
  const fs::path humanoids = test::test_signal_characters({"units:", "default:default"}, "export-characters", why);
  ASSERT_FALSE(humanoids.empty()) << why;
  const fs::path take = dir_ / "Signal.ptk";
  ASSERT_TRUE(test::write_test_signal_take(take, 12));
  const fs::path good = humanoids / "units.fbx";
  ProgramRun first = plimo({"export-fbx", take.string(), "--character", good.string()});
  ASSERT_EQ(first.status, 0) << first.err;
  const fs::path out = dir_ / "Signal_retargeted.fbx";
  const std::string earlier = slurp(out);
  ASSERT_FALSE(earlier.empty());

  const fs::path bad = dir_ / "characters" / "bad.fbx";
  ASSERT_EQ(test::write_damaged_character(good, bad), "");

  auto inspect = test::run_command(test::shell_quote(std::string(PLIMO_BINARY_DIR) + "/tools/rig-inspect/rig-inspect") +
                                   " " + test::shell_quote(bad.string()));
  EXPECT_NE(inspect.status, 0);
  EXPECT_NE(inspect.out.find("FBX의 압축된 배열을 풀지 못했어요 (손상된 파일)"), std::string::npos) << inspect.out;
  ProgramRun r = plimo({"export-fbx", take.string(), "--character", bad.string()});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.err, "Error: 캐릭터 FBX를 읽지 못했어요: FBX의 압축된 배열을 풀지 못했어요 (손상된 파일)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(slurp(out), earlier);
}

TEST_F(ExportProgram, FbxOntoABrokenCharacterSaysWhatIsWrongWithIt) {
  const fs::path take = dir_ / "Take01.ptk";
  ASSERT_TRUE(test::write_take(take, 3));
  std::string random;
  std::uint32_t x = 1;
  for (int i = 0; i < 100000; ++i) random.push_back(static_cast<char>((x = x * 1103515245u + 12345u) >> 24));
  // A binary FBX 7.4 header.
  const std::string header = std::string("Kaydara FBX Binary  \0\x1a\0", 23) + std::string("\xe8\x1c\0\0", 4);
  const std::string no_bones = "Error: 캐릭터 FBX에 본이 하나도 없어요. 파일이 중간에 끊기지 않았는지 확인해 주세요\n";
  const struct {
    const char* name;
    std::string bytes;
    std::string err;
  } cases[] = {
      {"random.fbx", random, "Error: 캐릭터 FBX를 읽지 못했어요: FBX 파일이 아니에요\n"},
      {"zeros.fbx", std::string(1 << 20, '\0'), "Error: 캐릭터 FBX를 읽지 못했어요: FBX 파일이 아니에요\n"},
      {"ascii.fbx", "; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n}\n",
       "Error: 캐릭터 FBX를 읽지 못했어요: 바이너리 FBX가 아니에요. ASCII FBX라면 바이너리로 다시 저장해 주세요\n"},
      {"header-and-zeros.fbx", header + std::string(1 << 20, '\0'), no_bones},
      {"cut.fbx", header + std::string(5, '\0'), no_bones},
  };
  const fs::path characters = dir_ / "characters";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::write_file(characters, c.name, c.bytes);
    ProgramRun r = plimo({"export-fbx", take.string(), "--character", (characters / c.name).string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(entries(), 2u);
}

}  // namespace
}  // namespace plimo::app

// Unity animation clip export: the clip text, its refusals, and PyYAML (with a constructor for
// Unity's tags) reading every clip written, checked against the take.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plimo/base/json_read.hpp"
#include "plimo/core/recording/anim.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "support/take_fixtures.hpp"

namespace plimo::core {
namespace {

namespace fs = std::filesystem;
using test::TakeBuilder;
using testsupport::TempDirTest;

// Body values for the single bone "Hips". Tests pass them to make frames that carry body data,
// which must not produce face keys.
const std::vector<float> kHips = {0, 1, 0, 0, 0, 0, 1};

// Restarts one character after each hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(RecordingAnim, OneKeyClipText) {
  PtkTake take = TakeBuilder({}, {"jawOpen"}, 30).frame(0, {}, std::vector<float>{0.25f}).done();
  auto clip = anim_write(take, "Take01_Face_Raw", "Body/Face");
  ASSERT_TRUE(clip) << clip.error();
  // Kept apart because the clip holds the same curve text twice, once under m_FloatCurves and once
  // under m_EditorCurves.
  const std::string curve =
      "  - curve:\n"
      "      serializedVersion: 2\n"
      "      m_Curve:\n"
      "      - serializedVersion: 3\n"
      "        time: 0\n"
      "        value: 0.25\n"
      "        inSlope: 0\n"
      "        outSlope: 0\n"
      "        tangentMode: 69\n"
      "        weightedMode: 0\n"
      "        inWeight: 0.33333334\n"
      "        outWeight: 0.33333334\n"
      "      m_PreInfinity: 2\n"
      "      m_PostInfinity: 2\n"
      "      m_RotationOrder: 4\n"
      "    attribute: \"blendShape.jawOpen\"\n"
      "    path: \"Body/Face\"\n"
      "    classID: 137\n"
      "    script: {fileID: 0}\n";
  // The whole file is compared byte for byte, so a change in field order, indentation or number
  // format shows up here. With one key at time 0, m_StopTime is 0 as well.
  const std::string want =
      "%YAML 1.1\n"
      "%TAG !u! tag:unity3d.com,2011:\n"
      "--- !u!74 &7400000\n"
      "AnimationClip:\n"
      "  m_ObjectHideFlags: 0\n"
      "  m_CorrespondingSourceObject: {fileID: 0}\n"
      "  m_PrefabInstance: {fileID: 0}\n"
      "  m_PrefabAsset: {fileID: 0}\n"
      "  m_Name: \"Take01_Face_Raw\"\n"
      "  serializedVersion: 6\n"
      "  m_Legacy: 0\n"
      "  m_Compressed: 0\n"
      "  m_UseHighQualityCurve: 1\n"
      "  m_RotationCurves: []\n"
      "  m_CompressedRotationCurves: []\n"
      "  m_EulerCurves: []\n"
      "  m_PositionCurves: []\n"
      "  m_ScaleCurves: []\n"
      "  m_FloatCurves:\n" +
      curve +
      "  m_PPtrCurves: []\n"
      "  m_SampleRate: 30\n"
      "  m_WrapMode: 0\n"
      "  m_Bounds:\n"
      "    m_Center: {x: 0, y: 0, z: 0}\n"
      "    m_Extent: {x: 0, y: 0, z: 0}\n"
      "  m_ClipBindingConstant:\n"
      "    genericBindings: []\n"
      "    pptrCurveMapping: []\n"
      "  m_AnimationClipSettings:\n"
      "    serializedVersion: 2\n"
      "    m_AdditiveReferencePoseClip: {fileID: 0}\n"
      "    m_AdditiveReferencePoseTime: 0\n"
      "    m_StartTime: 0\n"
      "    m_StopTime: 0\n"
      "    m_OrientationOffsetY: 0\n"
      "    m_Level: 0\n"
      "    m_CycleOffset: 0\n"
      "    m_HasAdditiveReferencePose: 0\n"
      "    m_LoopTime: 0\n"
      "    m_LoopBlend: 0\n"
      "    m_LoopBlendOrientation: 0\n"
      "    m_LoopBlendPositionY: 0\n"
      "    m_LoopBlendPositionXZ: 0\n"
      "    m_KeepOriginalOrientation: 1\n"
      "    m_KeepOriginalPositionY: 1\n"
      "    m_KeepOriginalPositionXZ: 1\n"
      "    m_HeightFromFeet: 0\n"
      "    m_Mirror: 0\n"
      "  m_EditorCurves:\n" +
      curve +
      "  m_EulerEditorCurves: []\n"
      "  m_HasGenericRootTransform: 0\n"
      "  m_HasMotionFloatCurves: 0\n"
      "  m_Events: []\n";
  EXPECT_EQ(clip->text, want);
  EXPECT_EQ(clip->keys, 1u);
  EXPECT_EQ(clip->curves, 1u);
  // The notes are messages for the user. Their wording and order are fixed by this test.
  ASSERT_EQ(clip->notes.size(), 2u);
  EXPECT_EQ(clip->notes[0], "표정 이름과 값을 녹화된 그대로 저장했어요. 0~100 배율 변환도 하지 않았어요");
  EXPECT_EQ(clip->notes[1],
            "Unity에서 Animator 기준 메시 경로와 실제 블렌드셰이프 이름이 같아야 재생돼요. 몸 모션은 이 파일에 "
            "들어가지 않아요");
}

TEST(RecordingAnim, KeyTimesCountFromTheFirstFrameAndNumbersArePlain) {
  // The frame at 0 ms has body data but no face values, so it makes no key. The first key is at
  // 100 ms and is written as 0.1 s, not moved to 0.
  PtkTake take = TakeBuilder({"Hips"}, {"a"}, 0)
                     .frame(0, kHips)
                     .frame(100, {}, std::vector<float>{-0.0f})
                     .frame(133, {}, std::vector<float>{1e-7f})
                     .frame(166, kHips, std::vector<float>{60.0f})
                     .done();
  auto clip = anim_write(take, "c", "");
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(clip->keys, 3u);
  const std::string& t = clip->text;
  // Two hits for one key, because the curve is written in both the float and the editor section.
  EXPECT_EQ(count_of(t, "        time: 0.1\n"), 2u);
  EXPECT_EQ(count_of(t, "        time: 0.133\n"), 2u);
  EXPECT_EQ(count_of(t, "        time: 0.166\n"), 2u);
  // The stop time is that of the last key, 166 ms.
  EXPECT_NE(t.find("    m_StopTime: 0.166\n"), std::string::npos);
  EXPECT_NE(t.find("  m_SampleRate: 60\n"), std::string::npos);  // fps 0 falls back
  // The sign of negative zero survives, so the value reads back with the same bits.
  EXPECT_NE(t.find("        value: -0\n"), std::string::npos);
  // The float nearest to 1e-7 is written with the few digits that identify it, not its long exact
  // expansion.
  EXPECT_NE(t.find("        value: 0.0000001\n"), std::string::npos);
  EXPECT_NE(t.find("        value: 60\n"), std::string::npos);
  EXPECT_NE(t.find("    path: \"\"\n"), std::string::npos);
  EXPECT_EQ(t.find("e-"), std::string::npos);  // never an exponent
  EXPECT_EQ(t.find("e+"), std::string::npos);
}

TEST(RecordingAnim, SampleRateFallsBackForUnusableFps) {
  // Zero, negative, NaN and infinite rates fall back to 60 rather than being refused or written
  // out.
  for (double fps : {0.0, -30.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    PtkTake take = TakeBuilder({}, {"a"}, fps).frame(0, {}, std::vector<float>{1}).done();
    auto clip = anim_write(take, "c", "");
    ASSERT_TRUE(clip);
    EXPECT_NE(clip->text.find("  m_SampleRate: 60\n"), std::string::npos) << fps;
  }
  // A usable fractional rate is written as it is, without rounding to a whole number.
  PtkTake take = TakeBuilder({}, {"a"}, 59.94).frame(0, {}, std::vector<float>{1}).done();
  EXPECT_NE(anim_write(take, "c", "")->text.find("  m_SampleRate: 59.94\n"), std::string::npos);
}

TEST(RecordingAnim, Refusals) {
  const std::vector<float> one = {0.5f};
  const std::vector<float> two = {0.5f, 0.25f};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    PtkTake take;
    std::string mesh;
    std::string message;
  };
  // Two frames are stored while the header claims three, which is how a take with lost frames is
  // recognised.
  PtkTake missing = TakeBuilder({}, {"a"}).frame(0, {}, one).frame(10, {}, one).done();
  missing.header.totalFrames = 3;
  const std::string kTime = "녹화 프레임 시간이 앞으로 가지 않는 구간이 있어요";
  const std::string kNames = "녹화 표정 이름이 비어 있거나 겹쳐서 Unity 커브를 만들 수 없어요";
  const std::string kMesh = "Unity 메시 경로는 Animator 기준 상대 경로로 넣어 주세요. 구분자는 / 예요";
  // Each case pairs a take and a mesh path with the exact message expected. A take that names a
  // blendshape but has no face frame gets the same answer as one with no names. Times must
  // strictly increase, so 10 followed by 10 fails just as 10 followed by 5 does. For a value that
  // is not a number, the message ends with the name of the blendshape holding it, here the second
  // one.
  std::vector<Case> cases = {
      {"empty take", TakeBuilder({}, {"a"}).done(), "", "테이크에 프레임이 하나도 없어요"},
      {"no face frame", TakeBuilder({"Hips"}, {"a"}).frame(0, kHips).done(), "",
       "얼굴 표정이 들어 있는 녹화를 골라 주세요"},
      {"no blendshape names", TakeBuilder({"Hips"}).frame(0, kHips).done(), "",
       "얼굴 표정이 들어 있는 녹화를 골라 주세요"},
      {"frames missing", missing, "", "녹화 프레임 일부가 빠져 있어요"},
      {"same time twice", TakeBuilder({}, {"a"}).frame(0, {}, one).frame(10, {}, one).frame(10, {}, one).done(), "",
       kTime},
      {"time going back", TakeBuilder({}, {"a"}).frame(10, {}, one).frame(5, {}, one).done(), "", kTime},
      {"repeated name", TakeBuilder({}, {"a", "a"}).frame(0, {}, two).done(), "", kNames},
      {"empty name", TakeBuilder({}, {"a", ""}).frame(0, {}, two).done(), "", kNames},
      {"name with a line feed", TakeBuilder({}, {"a", "b\nc"}).frame(0, {}, two).done(), "", kNames},
      {"value not a number", TakeBuilder({}, {"a", "mouthLeft"}).frame(0, {}, std::vector<float>{0.5f, nan}).done(), "",
       "올바르지 않은 표정값이 있어서 .anim으로도 저장할 수 없어요: mouthLeft"},
      {"mesh path", TakeBuilder({}, {"a"}).frame(0, {}, one).done(), "/Body", kMesh},
  };
  for (const Case& c : cases) {
    auto clip = anim_write(c.take, "c", c.mesh);
    ASSERT_FALSE(clip) << c.what;
    EXPECT_EQ(clip.error(), c.message) << c.what;
  }
}

TEST(RecordingAnim, UnfinishedTakeWithoutIndexIsExportedDespiteItsFrameCount) {
  PtkTake take = TakeBuilder({}, {"a"}).frame(0, {}, std::vector<float>{0.5f}).done();
  // With no_index set, a header count of 0 beside one stored frame is no reason to refuse. Without
  // that flag, the Refusals test expects a header count of 3 beside two frames to be rejected.
  take.header.totalFrames = 0;
  take.no_index = true;
  EXPECT_TRUE(anim_write(take, "c", ""));
}

TEST(RecordingAnim, MeshPathRules) {
  // Dots are fine inside a longer component, so "..c" passes, and so does an empty component in
  // the middle of the path. The empty path is accepted as well.
  for (const std::string& ok :
       std::vector<std::string>{"", "Body/Face", "Body//Face", "Face", "a.b/..c", "얼굴/메시"}) {
    EXPECT_TRUE(anim_mesh_path_check(ok)) << ok;
  }
  // Refused are a leading or trailing slash, a backslash, a component that is exactly "." or "..",
  // NUL and line breaks, and 1025 characters. The NUL case passes its length of 5 explicitly,
  // since the string would otherwise end at "Bo".
  for (const std::string& bad :
       std::vector<std::string>{"/Body", "Body/", "/", "Body\\Face", "Body/../Face", "./Body", "Body/.", "..",
                                std::string("Bo\0dy", 5), "Body\nFace", "Body\rFace", std::string(1025, 'a')}) {
    EXPECT_FALSE(anim_mesh_path_check(bad)) << bad;
  }
  // The longest accepted length, one character below the refused one above.
  EXPECT_TRUE(anim_mesh_path_check(std::string(1024, 'a')));
}

TEST(RecordingAnim, YamlQuote) {
  // Quotes, backslashes and control characters are escaped, while ordinary text such as Korean
  // stays as it is. The cases mark the edge of the escaped range: U+009F is escaped and U+00A0 is
  // kept. U+2028, U+FEFF and U+FFFF are escaped too, and a byte that is not valid UTF-8 becomes
  // U+FFFD. That input is split into two literals because "\xffb" would be read as one longer hex
  // escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"jawOpen", R"("jawOpen")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {"눈깜빡임", "\"눈깜빡임\""},
      {"\xc2\x85|\xc2\x9f|\xc2\xa0", "\"\\u0085|\\u009f|\xc2\xa0\""},
      {"\xe2\x80\xa8\xef\xbb\xbf\xef\xbf\xbf", R"("\u2028\ufeff\uffff")"},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(yaml_quote(in), want) << in;
}

// PyYAML's view of a clip file.
base::json::Value load_with_pyyaml(const fs::path& file) {
  // The script prints the clip as JSON, which is parsed below. Both paths are quoted for the
  // shell, so spaces in them do not split the command.
  auto run = test::run_command("python3 " + test::shell_quote(test::tool_path("anim_load.py")) + " " +
                               test::shell_quote(file.string()));
  // EXPECT is used because ASSERT returns without a value, which does not compile in a function
  // that returns one.
  EXPECT_EQ(run.status, 0) << run.out;
  auto doc = base::json::parse(run.out);
  EXPECT_TRUE(doc) << run.out;
  return doc ? *doc : base::json::Value();
}

// Looks up a key and gives a shared null value when v is not an object or lacks the key, so
// lookups can be chained. Otherwise the reference points into v, which must outlive it.
const base::json::Value& at(const base::json::Value& v, std::string_view key) {
  static const base::json::Value null;
  const auto* o = v.if_object();
  const auto* found = o != nullptr ? o->find(key) : nullptr;
  return found != nullptr ? *found : null;
}

class RecordingAnimFile : public TempDirTest {};

TEST_F(RecordingAnimFile, PyYamlReadsTheCurvesOfTheTake) {
  // The tab, the Korean text and the quotes must come through YAML quoting and the PyYAML reader
  // unchanged.
  const std::vector<std::string> names = {"eyeBlinkLeft", "jaw\tOpen", "눈웃음", "mouth \"O\""};
  TakeBuilder b({"Hips"}, names, 120);
  // Frames 3, 10, 17 and so on up to 45 carry body data only. That is 7 of 50, leaving 43 keys per
  // curve. Slopes must then bridge a gap of two steps, 16.5 ms instead of 8.25.
  for (int f = 0; f < 50; ++f) {
    std::vector<float> v;
    // The last blendshape is scaled by 100, so values far outside 0 to 1 are covered and must not
    // be rescaled or clamped.
    for (std::size_t s = 0; s < names.size(); ++s) v.push_back(std::sin(0.37f * f + s) * (s == 3 ? 100.0f : 1.0f));
    if (f % 7 == 3) {
      b.frame(1000 + f * 8.25, kHips);  // body only: no key
    } else {
      b.frame(1000 + f * 8.25, f % 2 ? kHips : std::vector<float>{}, v);
    }
  }
  const PtkTake take = b.done();
  const fs::path take_path = dir_ / "Take 7.ptk.raw";
  ASSERT_TRUE(test::write_take_file(take, dir_ / "Take 7.ptk"));
  fs::rename(dir_ / "Take 7.ptk", take_path);  // read as it is, whatever its name
  const fs::path out = dir_ / "clip.anim";
  auto done = anim_export(take_path, "Armature/Body", out);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->curves, names.size());
  EXPECT_EQ(done->notes.size(), 2u);

  const auto doc = load_with_pyyaml(out);
  // Both endings are stripped from "Take 7.ptk.raw" before the suffix is added.
  EXPECT_EQ(*at(doc, "name").if_string(), "Take 7_Face_Raw");
  EXPECT_EQ(at(doc, "sample_rate").as_f64(), 120.0);
  // Maps key number to frame number: key j of a curve comes from frame face[j], because body-only
  // frames are skipped.
  std::vector<std::size_t> face;
  for (std::size_t i = 0; i < take.frames.size(); ++i) {
    if (take.frames[i].flags & FLAG_BLENDSHAPES) face.push_back(i);
  }
  ASSERT_EQ(done->frames, face.size());
  // Keys keep the take's own times, from its start: its actors' clips stay in step.
  const double t0 = 0.0;
  // The first frame is built at 1000 ms and the last at 1000 + 49 * 8.25 = 1404.25 ms, so the clip
  // stops at 1.40425 s rather than at its 0.40425 s span.
  EXPECT_EQ(at(doc, "stop_time").as_f64(), take.frames[face.back()].time / 1000.0 - t0);
  // Both sections must hold the same curves, so they go through the same checks.
  for (const char* section : {"float_curves", "editor_curves"}) {
    const auto* curves = at(doc, section).if_array();
    ASSERT_NE(curves, nullptr);
    ASSERT_EQ(curves->size(), names.size());
    for (std::size_t s = 0; s < names.size(); ++s) {
      const auto& c = (*curves)[s];
      EXPECT_EQ(*at(c, "attribute").if_string(), "blendShape." + names[s]);
      EXPECT_EQ(*at(c, "path").if_string(), "Armature/Body");
      EXPECT_EQ(at(c, "class_id").as_f64(), 137);
      const auto& keys = *at(c, "keys").if_array();
      ASSERT_EQ(keys.size(), face.size());
      for (std::size_t j = 0; j < face.size(); ++j) {
        // A key is an array: time at 0, value at 1, incoming slope at 2, outgoing slope at 3 and
        // tangent mode at 4.
        const auto& k = *keys[j].if_array();
        const PtkFrame f = ptk_frame_view(take, face[j]);
        const double t = f.time / 1000.0 - t0;
        // Exact equality on doubles: the decimal text must carry enough digits to read back as the
        // same number.
        EXPECT_EQ(k[0].as_f64(), t) << section << " " << s << " key " << j;
        // Read back to the same 32-bit value.
        EXPECT_EQ(static_cast<float>(k[1].as_f64()), f.blendshapes[s]) << s << " key " << j;
        if (j + 1 < face.size()) {
          const PtkFrame next = ptk_frame_view(take, face[j + 1]);
          // The slope is the change in value per second to the next face key. The values are
          // widened to double before subtracting, and the comparison is exact, so the exporter has
          // to compute in double as well. The next key's incoming slope must equal this key's
          // outgoing one.
          const double slope =
              (static_cast<double>(next.blendshapes[s]) - f.blendshapes[s]) / (next.time / 1000.0 - t0 - t);
          EXPECT_EQ(k[3].as_f64(), slope);
          EXPECT_EQ((*keys[j + 1].if_array())[2].as_f64(), slope);
        }
        EXPECT_EQ(k[4].as_f64(), 69);
        EXPECT_EQ(k[6].as_f64(), 0.33333334);
      }
      // The first key has no neighbour before it and the last has none after it, so those two
      // slopes are 0.
      EXPECT_EQ((*keys.front().if_array())[2].as_f64(), 0);
      EXPECT_EQ((*keys.back().if_array())[3].as_f64(), 0);
    }
  }
}

TEST_F(RecordingAnimFile, KeysTooCloseForASlopeGetAFlatTangent) {
  // The first two keys are 1e-303 s apart, which still counts as moving forward. The slope would
  // be 3e38 / 1e-303, about 3e341, beyond the largest double of about 1.8e308.
  PtkTake take = TakeBuilder({}, {"a"})
                     .frame(0, {}, std::vector<float>{0})
                     .frame(1e-300, {}, std::vector<float>{3e38f})
                     .frame(1, {}, std::vector<float>{1})
                     .done();
  ASSERT_TRUE(test::write_take_file(take, dir_ / "t.ptk"));
  auto done = anim_export(dir_ / "t.ptk", "", dir_ / "t.anim");
  ASSERT_TRUE(done) << done.error().text();
  const std::string text = slurp(dir_ / "t.anim");
  EXPECT_EQ(text.find("inf"), std::string::npos);
  EXPECT_EQ(text.find("nan"), std::string::npos);
  const auto doc = load_with_pyyaml(dir_ / "t.anim");
  const auto& keys = *at((*at(doc, "float_curves").if_array())[0], "keys").if_array();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ((*keys[0].if_array())[3].as_f64(), 0);  // would be infinite
  EXPECT_EQ((*keys[1].if_array())[2].as_f64(), 0);
  EXPECT_EQ((*keys[1].if_array())[0].as_f64(), 1e-300 / 1000.0);  // written without an exponent
}

TEST_F(RecordingAnimFile, RefusedAndFailedExportsLeaveNoFile) {
  PtkTake take = TakeBuilder({}, {"a"}).frame(0, {}, std::vector<float>{0.5f}).done();
  const fs::path take_path = dir_ / "Take01.ptk";
  ASSERT_TRUE(test::write_take_file(take, take_path));
  const std::string before = slurp(take_path);

  // The same file is refused before the mesh path is looked at, also when spelled differently.
  for (const fs::path& out : {take_path, dir_ / "TAKE01.PTK", dir_ / "." / "Take01.ptk"}) {
    // The mesh path is invalid too, so getting the message about the save path shows which check
    // runs first.
    auto r = anim_export(take_path, "/bad", out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AnimExportError::Kind::Refused);
    EXPECT_EQ(r.error().text(), "녹화 원본과 다른 저장 경로를 골라 주세요");
  }
  // A refused export must leave the recording byte for byte as it was.
  EXPECT_EQ(slurp(take_path), before);

  auto bad_mesh = anim_export(take_path, "Body\\Face", dir_ / "a.anim");
  ASSERT_FALSE(bad_mesh);
  EXPECT_EQ(bad_mesh.error().text(), "Unity 메시 경로는 Animator 기준 상대 경로로 넣어 주세요. 구분자는 / 예요");

  write("broken.ptk", "not a take at all");
  auto unreadable = anim_export(dir_ / "broken.ptk", "", dir_ / "b.anim");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, AnimExportError::Kind::ReadFailed);
  // rfind with position 0 matches at the start only, so this checks the prefix and leaves the
  // reader's own reason after it open.
  EXPECT_EQ(unreadable.error().text().rfind("녹화를 읽지 못했어요: ", 0), 0u) << unreadable.error().text();

  PtkTake body_only = TakeBuilder({"Hips"}, {"a"}).frame(0, kHips).done();
  ASSERT_TRUE(test::write_take_file(body_only, dir_ / "body.ptk"));
  auto no_face = anim_export(dir_ / "body.ptk", "", dir_ / "c.anim");
  ASSERT_FALSE(no_face);
  EXPECT_EQ(no_face.error().text(), "얼굴 표정이 들어 있는 녹화를 골라 주세요");

  // The target folder does not exist. The export reports a write failure instead of creating it.
  auto no_folder = anim_export(take_path, "", dir_ / "missing" / "d.anim");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind, AnimExportError::Kind::WriteFailed);

  EXPECT_FALSE(fs::exists(dir_ / "a.anim"));
  EXPECT_FALSE(fs::exists(dir_ / "b.anim"));
  EXPECT_FALSE(fs::exists(dir_ / "c.anim"));
  // Take01.ptk, broken.ptk and body.ptk remain. Counting entries also catches a leftover temporary
  // file or a newly made folder, which the checks by name would miss.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);  // the three takes
}

}  // namespace
}  // namespace plimo::core

/*
 * Exercises the take manifest, the JSON file that sits in a take's folder and lists its recorded
 * tracks. One group of tests writes a manifest to text or disk, loads it and compares the fields,
 * so writer and reader must agree. Another feeds hand-written text to the loader and pins down
 * which input it accepts and the error text for what it refuses. The rest cover path building,
 * which keeps track files in the take folder, and looking up a track's lost frames from its file
 * path.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plimo/core/recording/take_manifest.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using namespace plimo::core;

namespace {

using test::TempDir;

// Binary mode keeps the bytes as given, including a byte order mark, and truncation matters
// because one path is rewritten for each case. The stream closes on return, so a load that follows
// sees the full text.
void write_text(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

}  // namespace

TEST(RecordingTakeManifest, WritesPrettyTextAndReadsItBack) {
  TakeManifest m;
  m.scene = "무대";
  m.recordedAt = "2026-01-02T03:04:05Z";
  m.durationMs = 12;
  // The second track has no port, so its vmcPort key is left out of the text rather than written
  // as null, while its empty name is still written.
  m.tracks = {{-1, "A", "A_-1.ptk", 39539}, {7, "", "_7.ptk", std::nullopt}};
  const std::string text = take_manifest_to_json(m);
  // The match is exact: two-space indent, fixed key order, Korean text unescaped, and the whole
  // number 12 written as 12.0 because the duration is a floating-point value.
  EXPECT_EQ(
      text,
      "{\n  \"scene\": \"무대\",\n  \"recordedAt\": \"2026-01-02T03:04:05Z\",\n  \"durationMs\": 12.0,\n"
      "  \"tracks\": [\n    {\n      \"performerId\": -1,\n      \"name\": \"A\",\n      \"file\": \"A_-1.ptk\",\n"
      "      \"vmcPort\": 39539\n    },\n    {\n      \"performerId\": 7,\n      \"name\": \"\",\n"
      "      \"file\": \"_7.ptk\"\n    }\n  ]\n}");
  TempDir dir;
  // The folder name is reused as the file name. Nothing here creates that folder, so the save has
  // to.
  fs::path path = take_manifest_path(dir.path / "Take 1");
  EXPECT_EQ(path, dir.path / "Take 1" / "Take 1.ptks");
  ASSERT_TRUE(take_manifest_save(path, m));
  auto back = take_manifest_load(path);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->scene, m.scene);
  EXPECT_EQ(back->durationMs, 12.0);
  EXPECT_EQ(back->tracks, m.tracks);
  EXPECT_FALSE(fs::exists(dir.path / "Take 1" / "Take 1.json.tmp"));

  TakeManifest empty;
  EXPECT_NE(take_manifest_to_json(empty).find("\"tracks\": []"), std::string::npos);
}

TEST(RecordingTakeManifest, ReaderRules) {
  struct Case {
    std::string text;
    bool ok;
    std::string want;  // error text suffix, or the first track's file
  };
  // Accepted input includes a byte order mark, unknown keys, absent fields and arrays that give
  // fields by position. An error's column is where the reader stood when it refused: in the port
  // case the number fills columns 23 to 27, so 70000 is reported at column 27.
  const std::vector<Case> cases = {
      {"{}", true, ""},
      {"\xEF\xBB\xBF{\"scene\":\"s\"}", true, ""},
      {R"({"comment":{"a":1},"tracks":[{"file":"a.ptk","x":{"y":[]}}]})", true, "a.ptk"},
      {R"({"tracks":[{"file":"a.ptk","vmcPort":null}]})", true, "a.ptk"},
      {R"(["s","t",1.5,[[-1,"n","b.ptk",9000]]])", true, "b.ptk"},
      {R"(["s"])", true, ""},
      {R"({"tracks":[{"vmcPort":70000}]})", false, "invalid value: integer `70000`, expected u16 at line 1 column 27"},
      {R"({"durationMs":null})", false, "invalid type: null, expected f64 at line 1 column 18"},
      {R"({"scene":"a","scene":"b"})", false, "duplicate field `scene` at line 1 column 20"},
      {R"({} x)", false, "trailing characters at line 1 column 4"},
      {R"(["s","t",1,[],5])", false, "trailing characters at line 1 column 15"},
      {R"({"tracks":[{"file":"../x.ptk"}]})", false,
       "invalid value: string \"../x.ptk\", expected a file name in the take folder at line 1 column 29"},
      {R"(["s","t",0,[[1,"n","/etc/passwd"]]])", false,
       "invalid value: string \"/etc/passwd\", expected a file name in the take folder at line 1 column 32"},
      {R"("text")", false, "invalid type: string \"text\", expected struct TakeManifest at line 1 column 6"},
  };
  TempDir dir;
  fs::path p = dir.path / "t.ptks";
  for (const auto& c : cases) {
    write_text(p, c.text);
    auto r = take_manifest_load(p);
    if (c.ok) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      if (!c.want.empty()) {
        ASSERT_FALSE(r->tracks.empty());
        EXPECT_EQ(r->tracks[0].file, c.want);
        // Only the positional case holds 9000, so a null or absent port must load as no value.
        EXPECT_EQ(r->tracks[0].vmcPort.has_value(), c.text.find("9000") != std::string::npos);
      }
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), p.string() + ": " + c.want) << c.text;
    }
  }
  // A manifest that doesn't exist loads as an empty one, not as an error.
  auto missing = take_manifest_load(dir.path / "none.ptks");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->tracks.empty());
  EXPECT_EQ(missing->durationMs, 0.0);
}

TEST(RecordingTakeManifest, TrackFilesStayInsideTheTakeFolder) {
  const fs::path folder = "/takes/t1";
  EXPECT_EQ(manifest_track_path(folder, {1, "a", "a_1.ptk", {}}), folder / "a_1.ptk");
  // The last name needs its explicit length of 3, since a plain literal would end at the NUL and
  // become the valid name "a".
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "../x.ptk", "/etc/passwd", "sub/a.ptk", std::string("a\0b", 3)}) {
    EXPECT_FALSE(manifest_track_path(folder, {1, "a", bad, {}})) << bad;
  }
}

TEST(RecordingTakeManifest, ManifestNameWithoutFinalComponent) {
  // With no usable last component, as in "/" or "a/..", the name falls back to "take"; a trailing
  // slash is ignored, so "x/T/" still gives T.
  EXPECT_EQ(take_manifest_path("/"), fs::path("/take.ptks"));
  EXPECT_EQ(take_manifest_path("a/.."), fs::path("a/../take.ptks"));
  EXPECT_EQ(take_manifest_path("x/T/"), fs::path("x/T/T.ptks"));
}

// A take that lost frames keeps the stretches in its manifest, beside the track they belong to;
// a whole take's manifest reads as it always did, and so does one written before losses were kept.
TEST(RecordingTakeManifest, LostStretchesStayWithTheirTrack) {
  TakeManifest m;
  m.scene = "S";
  m.recordedAt = "2026-01-02T03:04:05Z";
  m.durationMs = 9000;
  // The second stretch starts and ends at 7000.0, a single lost frame, which the summary shows as
  // one time instead of a range.
  m.tracks = {{1, "A", "A_1.ptk", std::nullopt, {{1000.0, 3400.5, 145}, {7000.0, 7000.0, 1}}},
              {2, "B", "B_2.ptk", std::nullopt, {}}};
  const std::string text = take_manifest_to_json(m);
  EXPECT_NE(text.find("\"lost\": [\n        {\n          \"fromMs\": 1000.0,\n          \"toMs\": 3400.5,\n"
                      "          \"frames\": 145\n        },"),
            std::string::npos)
      << text;
  // Only the track that lost frames carries the key.
  EXPECT_EQ(text.find("\"lost\""), text.rfind("\"lost\"")) << text;

  TempDir dir;
  const fs::path folder = dir.path / "T";
  const fs::path path = take_manifest_path(folder);
  ASSERT_TRUE(take_manifest_save(path, m));
  auto back = take_manifest_load(path);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->tracks, m.tracks);
  // The track files are never written; the lookup needs only the manifest in the same folder and
  // an entry with that file name. A track without losses, an unlisted file and a folder without a
  // manifest each give an empty list.
  EXPECT_EQ(take_file_lost_spans(folder / "A_1.ptk"), m.tracks[0].lost);
  EXPECT_TRUE(take_file_lost_spans(folder / "B_2.ptk").empty());
  EXPECT_TRUE(take_file_lost_spans(folder / "C_3.ptk").empty());
  EXPECT_TRUE(take_file_lost_spans(dir.path / "elsewhere" / "A_1.ptk").empty());
  // 145 + 1 frames over the two stretches. In the text below, 3400.5 ms is rounded to 3.401
  // seconds.
  EXPECT_EQ(lost_frames(m.tracks[0].lost), 146u);
  EXPECT_EQ(lost_frames_text("A_1.ptk", m.tracks[0].lost),
            "A_1.ptk: 프레임 146개를 저장하지 못했어요 (1.000초~3.401초, 7.000초)");

  auto old = take_manifest_from_json(
      R"({"scene":"S","recordedAt":"x","durationMs":1,"tracks":[{"performerId":1,"name":"A","file":"A_1.ptk"}]})");
  ASSERT_TRUE(old) << old.error().text();
  EXPECT_TRUE(old->tracks.at(0).lost.empty());
  // A broken stretch is refused like any other wrong value, not taken as no loss.
  EXPECT_FALSE(take_manifest_from_json(
      R"({"scene":"S","recordedAt":"x","durationMs":1,"tracks":[{"performerId":1,"name":"A","file":"A_1.ptk","lost":[{"fromMs":"a"}]}]})"));
}

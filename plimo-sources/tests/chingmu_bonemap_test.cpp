// Saved bone maps: the file name, what is written (atomically), and what a read accepts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plimo/sources/chingmu/bonemap.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::sources::chingmu {
namespace {

namespace fs = std::filesystem;

// Writes bone maps into a temporary folder and reads them back, checking the file name, the exact
// JSON text and the rows that come out. Saved maps start from one fixed table of 150 rows. The
// read tests instead build JSON by hand with small text helpers and write it under the very name
// that the loader derives from host and human, so save and load are also checked apart from each
// other. A load yields either a full table of rows or nothing.
class BoneMap : public testsupport::TempDirTest {};

// Only the first nine of the 150 rows get a name. A parent of -1 leaves the optional unset, so
// Hips and the unnamed rows have no parent, while row 5 hangs from row 2.
std::vector<core::SegmentRow> body_rows() {
  std::vector<core::SegmentRow> rows(150);
  const char* names[] = {"Hips",   "Spine",        "Chest",        "Neck",    "Head",
                         "L_Hand", "LeftUpperLeg", "LeftLowerLeg", "LeftFoot"};
  const int parents[] = {-1, 0, 1, 2, 3, 2, 0, 6, 7};
  for (std::size_t i = 0; i < 9; ++i) {
    rows[i].name = names[i];
    if (parents[i] >= 0) rows[i].parent = static_cast<std::uint32_t>(parents[i]);
  }
  return rows;
}

TEST(BoneMapName, HostMadeFileSafe) {
  // The colon becomes an underscore, but '@', dots and, in the next case, Hangul and '-' stay.
  EXPECT_EQ(bone_map_file_name("MCAvatar@127.0.0.1:3883", 2), "MCAvatar@127.0.0.1_3883_human2.bone_map.json");
  EXPECT_EQ(bone_map_file_name("MCServer@호스트-1:4", 0), "MCServer@호스트-1_4_human0.bone_map.json");
  // Each separator or space becomes one underscore, so the name cannot lead out of its folder; the
  // dots may stay because no slash is left beside them.
  EXPECT_EQ(bone_map_file_name("a/../b\\c d", 7), "a_.._b_c_d_human7.bone_map.json");
  // A lone 0xFF byte is not valid UTF-8 and is replaced by a single underscore.
  EXPECT_EQ(bone_map_file_name(std::string("x\xFFy", 3), 1), "x_y_human1.bone_map.json");
}

TEST_F(BoneMap, SavedPrettyInOrderAndReadBack) {
  const fs::path folder = dir_ / "boneMaps";
  ASSERT_TRUE(bone_map_save(folder, "MCAvatar@127.0.0.1:3883", 2, body_rows()));
  const fs::path file = folder / "MCAvatar@127.0.0.1_3883_human2.bone_map.json";
  const std::string text = slurp(file);
  // The time differs from run to run, so this check stops at its opening quote and the next one
  // resumes at its closing quote.
  ASSERT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n  \"generatedAt\": \"")) << text.substr(0, 80);
  EXPECT_NE(
      text.find(
          "\",\n  \"host\": \"MCAvatar@127.0.0.1:3883\",\n  \"humanId\": 2,\n  \"baseSensor\": 600,\n  \"rows\": [\n"),
      std::string::npos);
  // Row 0: no parent; row 5: its bone's name beside its own; an unnamed row has no vmcName.
  EXPECT_NE(text.find("{\n      \"boneIndex\": 0,\n      \"sensor\": 600,\n      \"parentSensor\": null,\n"
                      "      \"parentIndex\": -1,\n      \"name\": \"Hips\",\n      \"vmcName\": \"Hips\"\n    }"),
            std::string::npos);
  // Sensors are baseSensor plus the row index: row 5 gives 600 + 5 = 605 and its parent, row 2,
  // gives 602.
  EXPECT_NE(
      text.find("\"boneIndex\": 5,\n      \"sensor\": 605,\n      \"parentSensor\": 602,\n      \"parentIndex\": 2,\n"
                "      \"name\": \"L_Hand\",\n      \"vmcName\": \"LeftHand\"\n"),
      std::string::npos);
  EXPECT_NE(
      text.find(
          "\"boneIndex\": 149,\n      \"sensor\": 749,\n      \"parentSensor\": null,\n      \"parentIndex\": -1,\n"
          "      \"name\": \"\"\n    }\n  ]\n}"),
      std::string::npos);
  EXPECT_TRUE(text.ends_with("]\n}"));
  // Nothing but the file is left in the folder.
  std::size_t files = 0;
  // A temporary file left behind by the save would raise this count to 2.
  for (const auto& e : fs::directory_iterator(folder)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);

  auto rows = bone_map_load(folder, "MCAvatar@127.0.0.1:3883", 2);
  ASSERT_TRUE(rows);
  std::vector<core::SegmentRow> want = body_rows();
  want[5].name = "LeftHand";  // read back by its bone's name
  // Compares all 150 rows, so missing parents and empty names must survive the round trip too.
  EXPECT_EQ(*rows, want);
  EXPECT_FALSE(bone_map_load(folder, "MCAvatar@127.0.0.1:3883", 3));  // another human
}

TEST_F(BoneMap, AFailedSaveKeepsTheOldFile) {
  const fs::path folder = dir_ / "boneMaps";
  ASSERT_TRUE(bone_map_save(folder, "h", 1, body_rows()));
  const fs::path file = folder / "h_human1.bone_map.json";
  const std::string before = slurp(file);
  // A file where the folder should be.
  write("plain", "x");
  // The folder path names a regular file, so no map can be written inside it, and the error has to
  // mention that path.
  auto failed = bone_map_save(dir_ / "plain", "h", 1, body_rows());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("plain"), std::string::npos) << failed.error();
  EXPECT_EQ(slurp(file), before);
}

// A file with `rows` (the text of the rows array's elements) and optional other top-level keys.
std::string file_text(const std::string& rows, const std::string& extra = "\"schemaVersion\": 1,") {
  // `extra` goes in right before the rows key, so it must be empty or end with its own comma.
  return "{" + extra + "\"rows\": [" + rows + "]}";
}

// Names are pasted in without JSON escaping, so they must hold no quotes or backslashes. An empty
// `vmc` leaves the key out altogether.
std::string row(int index, int parent, const std::string& name, const std::string& vmc = "") {
  std::string r = "{\"boneIndex\": " + std::to_string(index) + ", \"parentIndex\": " + std::to_string(parent) +
                  ", \"name\": \"" + name + "\"";
  if (!vmc.empty()) r += ", \"vmcName\": \"" + vmc + "\"";
  return r + "}";
}

// Eight mappable rows as text.
std::string eight() {
  // Eight is the smallest number of mappable rows a read accepts; the case with seven is refused.
  return row(0, -1, "Hips") + "," + row(1, 0, "Spine") + "," + row(2, 1, "Chest") + "," + row(3, 2, "Neck") + "," +
         row(4, 3, "Head") + "," + row(5, 0, "LeftUpperLeg") + "," + row(6, 5, "LeftLowerLeg") + "," +
         row(7, 6, "LeftFoot");
}

TEST_F(BoneMap, WhatAReadAccepts) {
  struct Case {
    std::string name;
    std::string text;
    bool loads;
  };
  // In "seven mappable" the added row reuses index 7, so Marker replaces LeftFoot and one bone too
  // few is left. Index 200 only loses its own row, whereas -1 refuses the whole file. The sensor
  // 3000000000 is above 2147483647, the largest signed 32-bit value.
  const std::vector<Case> cases = {
      {"plain", file_text(eight()), true},
      {"no schema version", file_text(eight(), ""), true},
      {"unknown top-level key", file_text(eight(), "\"comment\": [1, {\"a\": 2}],"), true},
      {"rows missing", "{\"schemaVersion\": 1}", false},
      {"rows empty", file_text(""), false},
      {"seven mappable", file_text(eight() + "," + row(7, 6, "Marker")), false},
      {"a bone index out of the rows is skipped", file_text(eight() + "," + row(200, 0, "Head")), true},
      {"a negative bone index", file_text(eight() + "," + row(-1, 0, "Head")), false},
      {"a fractional bone index", file_text(eight() + ",{\"boneIndex\": 1.5}"), false},
      {"a repeated key", "{\"rows\": [" + eight() + "], \"rows\": []}", false},
      {"a wrong type", file_text(eight(), "\"humanId\": \"two\","), false},
      {"out of range", file_text(eight(), "\"humanId\": -1,"), false},
      {"sensor out of range", file_text(eight() + ",{\"boneIndex\": 9, \"sensor\": 3000000000}"), false},
      {"text after the object", file_text(eight()) + " x", false},
      {"not JSON", "rows", false},
      {"array form", "[1, \"t\", \"h\", 0, 300, [" + eight() + "]]", true},
      {"row as a short array", file_text(eight() + ",[9, 309]"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same file, named as the loader expects for host "h" and human 0.
    write("m/h_human0.bone_map.json", c.text);
    EXPECT_EQ(bone_map_load(dir_ / "m", "h", 0).has_value(), c.loads);
  }
  EXPECT_FALSE(bone_map_load(dir_ / "none", "h", 0));  // no file
}

TEST_F(BoneMap, RowsAsRead) {
  const std::string text = file_text(eight() + "," +
                                     // vmcName wins only when it is exactly a bone name.
                                     row(8, 2, "L_Hand", "LeftHand") + "," + row(9, 2, "R_Hand", "righthand") + "," +
                                     // A later row with the same index replaces the earlier one.
                                     row(10, 0, "First") + "," + row(10, 4, "Second") + "," +
                                     // Parents: -1, 150 and null are no parent.
                                     row(11, 150, "A") + "," + "{\"boneIndex\": 12, \"parentIndex\": null}");
  write("m/h_human0.bone_map.json", text);
  auto rows = bone_map_load(dir_ / "m", "h", 0);
  ASSERT_TRUE(rows);
  // The text holds 14 entries for 13 different indices, yet the table has its full 150 rows.
  ASSERT_EQ(rows->size(), 150u);
  EXPECT_EQ((*rows)[8].name, "LeftHand");
  // "righthand" differs from the bone name in case, so the row keeps its own name.
  EXPECT_EQ((*rows)[9].name, "R_Hand");
  // The later entry replaces the parent as well as the name: 4, not 0.
  EXPECT_EQ((*rows)[10], (core::SegmentRow{4, "Second"}));
  EXPECT_FALSE((*rows)[0].parent);
  // Valid parents end at 149, so 150 is dropped while the row itself stays.
  EXPECT_FALSE((*rows)[11].parent);
  // With a null parent and no name, the entry equals a row the file never mentions, such as 149.
  EXPECT_EQ((*rows)[12], core::SegmentRow{});
  EXPECT_EQ((*rows)[149], core::SegmentRow{});
}

}  // namespace
}  // namespace plimo::sources::chingmu

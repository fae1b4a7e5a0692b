// BVH export: the hierarchy and motion text, the resampling, the failures, and two outside
// readers of every file written: assimp, and a small BVH reader in Python that recomputes the
// joints' world positions for comparison with the take's own forward kinematics (Blender's
// importer as well for the poses at the poles).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>

#include "plimo/base/json_read.hpp"
#include "plimo/core/pose.hpp"
#include "plimo/core/recording/bvh.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "support/take_fixtures.hpp"

namespace plimo::core {
namespace {

namespace fs = std::filesystem;
using test::TakeBuilder;
using testsupport::TempDirTest;

// Both feed the number formatter directly and also go into recorded positions and a quaternion,
// where the exporter has to keep them out of the written text.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// 7 body values: position, then rotation.
std::vector<float> bone(float px, float py, float pz, float qx = 0, float qy = 0, float qz = 0, float qw = 1) {
  // The position comes first and the quaternion last, with w at the end. BonePose takes the
  // quaternion first, so the tests that build a pose from these values have to reorder them. The
  // default rotation is the identity.
  return {px, py, pz, qx, qy, qz, qw};
}

// The values carry no bone names, so the parts must come in the same order as the names given to
// TakeBuilder, one part of 7 values per bone.
std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Rotation of deg degrees about the take's z axis.
std::vector<float> hips_turned_z(float deg) {
  // Dividing by 360 instead of 180 gives the half angle a quaternion needs: 90 degrees makes h
  // about 0.785, so z and w are both about 0.7071.
  const float h = deg * 3.14159265358979f / 360.0f;
  return bone(0, 1, 0, 0, 0, std::sin(h), std::cos(h));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the line end and yields no extra empty line after a final newline, so the end of
  // a BVH file does not turn into an empty motion row.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The motion lines (after "Frame Time:") as numbers.
std::vector<std::vector<double>> motion(const std::string& text) {
  std::vector<std::vector<double>> out;
  auto lines = lines_of(text);
  std::size_t i = 0;
  while (i < lines.size() && lines[i].rfind("Frame Time:", 0) != 0) ++i;
  // The first increment steps over the "Frame Time:" line itself. If that line is absent, i is
  // already past the end and the result is empty.
  for (++i; i < lines.size(); ++i) {
    std::vector<double> row;
    std::istringstream in(lines[i]);
    // Reading stops at the first token that is not a number, so a malformed line gives a shorter
    // row rather than an error. The row is kept even when empty, so the row count stays the line
    // count.
    for (double v; in >> v;) row.push_back(v);
    out.push_back(row);
  }
  return out;
}

std::string line_starting(const std::string& text, const std::string& prefix) {
  for (const auto& l : lines_of(text)) {
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test. The first matching line wins, and no match gives an empty string.
    if (l.rfind(prefix, 0) == 0) return l;
  }
  return {};
}

// assimp reads the file and finds one animation channel per joint.
void expect_assimp_loads(const fs::path& file, std::size_t joints) {
  auto r = test::run_command("assimp info " + test::shell_quote(file.string()));
  EXPECT_EQ(r.status, 0) << "assimp could not read " << file << ":\n" << r.out;
  // The newline in the searched text ends the number: without it, an expected count of 1 would
  // also be found in "Animation Channels: 16".
  EXPECT_NE(r.out.find("Animation Channels: " + std::to_string(joints) + "\n"), std::string::npos) << r.out;
}

TEST(RecordingBvh, FixedNumbersMatchTheExactDecimalRounding) {
  // The fixed seed repeats the same values on each run of a build, so a failing value can be
  // reproduced.
  std::mt19937 rng(7);
  // Picked by hand for the edges: negative zero, tiny negatives that round to zero but keep their
  // minus sign, an exact tie (1.03125 at 4 digits), and values close to the largest float.
  // 0.00005f is not exactly 0.00005, so its stored binary value decides the rounding, not its
  // decimal spelling.
  std::vector<float> values = {0.0f,      -0.0f,    0.5f,      -0.5f,   1.03125f, 1.00005f, 0.00005f,
                               -0.00005f, 123.456f, 1e-7f,     -1e-7f,  9e14f,    -9e14f,   3.4e38f,
                               -3.4e38f,  1e20f,    0.000049f, 2.5e-5f, 1.5e-4f,  0.12345f};
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exp(-12, 30);
  // Scaling by a random power of two spreads the values over many magnitudes, from below 2^-12 up
  // to 2^30. A plain uniform range would hardly ever produce small ones.
  for (int i = 0; i < 20000; ++i) values.push_back(std::ldexp(unit(rng), exp(rng)));
  for (float v : values) {
    for (int digits : {4, 6}) {
      char want[128];
      // printf is the reference. Widening a float to double loses nothing, so it rounds the exact
      // stored value. The longest text, for -3.4e38 at 6 digits, has 39 digits before the point
      // and 47 characters in all, well within the buffer.
      std::snprintf(want, sizeof want, "%.*f", digits, static_cast<double>(v));
      std::string got;
      // The function appends, so each check starts from an empty string. The comparison is on
      // text, which also tells "-0.0000" from "0.0000".
      bvh_append_fixed(got, v, digits);
      ASSERT_EQ(got, want) << "value " << v << " digits " << digits;
    }
  }
  for (auto [v, want] : std::vector<std::pair<float, std::string>>{{kNaN, "NaN"}, {kInf, "inf"}, {-kInf, "-inf"}}) {
    std::string got;
    bvh_append_fixed(got, v, 4);
    EXPECT_EQ(got, want);
  }
}

TEST(RecordingBvh, HipsOnlyTakeWritesRootAndEndSite) {
  PtkTake take = TakeBuilder({"Hips"}).frame(0, bone(0.1f, 1, 0.25f)).done();
  auto text = bvh_write(take, std::nullopt);
  ASSERT_TRUE(text) << text.error().text();
  // The root's OFFSET is zero because its position travels in the channels of each row. A root
  // without children has no bone length to go by and gets an End Site 5 cm up.
  const std::string want_head =
      "HIERARCHY\n"
      "ROOT Hips\n"
      "{\n"
      "\tOFFSET 0.000000 0.000000 0.000000\n"
      "\tCHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation\n"
      "\tEnd Site\n"
      "\t{\n"
      "\t\tOFFSET 0.000000 5.000000 0.000000\n"
      "\t}\n"
      "}\n"
      "MOTION\n"
      "Frames: 1\n"
      "Frame Time: 0.016667\n";
  ASSERT_EQ(text->substr(0, want_head.size()), want_head);
  const std::string last = text->substr(want_head.size());
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back(), '\n');
  EXPECT_NE(last[last.size() - 2], ' ');  // no blank before the line end
  auto rows = motion(*text);
  ASSERT_EQ(rows.size(), 1u);
  // Channel order: x, y, z, then the Z, X, Y angles. Metres become centimetres and z changes sign,
  // so (0.1, 1, 0.25) turns into (10, 100, -25).
  const std::vector<double> want = {10, 100, -25, 0, 0, 0};
  ASSERT_EQ(rows[0].size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ(rows[0][i], want[i]) << i;
}

TEST(RecordingBvh, FrameCountAndFrameTimeFollowTheRate) {
  struct Case {
    // The take's own rate, used when no rate is asked for. Zero, negative, NaN and infinite values
    // fall back to 60.
    double fps;
    // The rate asked of the export, which wins over the take's. An unusable one falls back to 60
    // and not to the take's rate: 120 fps with -5 asked gives 61 frames, not 121.
    std::optional<double> rate;
    double span_ms;
    std::string frames;
    std::string frame_time;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The count is the last frame's time in periods, rounded to the nearest, plus one. The first
  // frame lies at 5 ms, so a span of 1000 ms ends at 1005 ms: 60.3 periods at 60 fps gives 60 + 1
  // = 61, and 30.15 at 30 fps gives 31. With 999.9 ms at 120 fps the end is 120.588 periods, so
  // 121 + 1 = 122.
  const std::vector<Case> cases = {
      {60, std::nullopt, 0, "Frames: 1", "Frame Time: 0.016667"},
      {60, std::nullopt, 1000, "Frames: 61", "Frame Time: 0.016667"},
      {60, 30.0, 1000, "Frames: 31", "Frame Time: 0.033333"},
      {0, std::nullopt, 1000, "Frames: 61", "Frame Time: 0.016667"},
      {-24, std::nullopt, 1000, "Frames: 61", "Frame Time: 0.016667"},
      {std::nan(""), std::nullopt, 1000, "Frames: 61", "Frame Time: 0.016667"},
      {120, -5.0, 1000, "Frames: 61", "Frame Time: 0.016667"},
      {120, inf, 1000, "Frames: 61", "Frame Time: 0.016667"},
      {inf, std::nullopt, 1000, "Frames: 61", "Frame Time: 0.016667"},
      // From the take's start at 0 to the row nearest the last frame at 1004.9 ms.
      {120, std::nullopt, 999.9, "Frames: 122", "Frame Time: 0.008333"},
  };
  for (const Case& c : cases) {
    PtkTake take = TakeBuilder({"Hips"}, {}, c.fps).frame(5, bone(0, 1, 0)).frame(5 + c.span_ms, bone(0, 1, 0)).done();
    auto text = bvh_write(take, c.rate);
    ASSERT_TRUE(text);
    EXPECT_EQ(line_starting(*text, "Frames:"), c.frames) << "fps " << c.fps << " span " << c.span_ms;
    EXPECT_EQ(line_starting(*text, "Frame Time:"), c.frame_time) << "fps " << c.fps;
    // The 8 skipped characters are "Frames: ". The number in the header must equal the rows that
    // really follow, since a reader relies on it.
    EXPECT_EQ(motion(*text).size(), std::stoul(c.frames.substr(8)));
  }
}

TEST(RecordingBvh, BoneWithoutItsParentHangsUnderTheNearestRecordedAncestor) {
  // LeftHand without LeftLowerArm; LeftUpperArm without LeftShoulder, UpperChest or Chest.
  PtkTake take = TakeBuilder({"Hips", "LeftHand", "Spine", "LeftUpperArm"})
                     .frame(0, join({bone(0, 1, 0), bone(0.5f, 0, 0.01f), bone(0, 0.1f, 0), bone(0.2f, 0.3f, -0.02f)}))
                     .done();
  // The take lists LeftHand before its ancestors, so the nesting in the output has to come from
  // the skeleton and not from the recorded order.
  auto text = bvh_write(take, std::nullopt);
  ASSERT_TRUE(text);
  // A recorded z of 0 prints as -0.000000 because z is negated, and 0.3 m prints as 30.000002
  // because the scaling is done in float. The last joint's End Site is half its own offset: (50,
  // 0, -1) gives (25, 0, -0.5). Offsets are copied from the recorded values, with nothing added
  // for the skipped bones.
  const std::string want =
      "HIERARCHY\n"
      "ROOT Hips\n"
      "{\n"
      "\tOFFSET 0.000000 0.000000 0.000000\n"
      "\tCHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation\n"
      "\tJOINT Spine\n"
      "\t{\n"
      "\t\tOFFSET 0.000000 10.000000 -0.000000\n"
      "\t\tCHANNELS 3 Zrotation Xrotation Yrotation\n"
      "\t\tJOINT LeftUpperArm\n"
      "\t\t{\n"
      "\t\t\tOFFSET 20.000000 30.000002 2.000000\n"
      "\t\t\tCHANNELS 3 Zrotation Xrotation Yrotation\n"
      "\t\t\tJOINT LeftHand\n"
      "\t\t\t{\n"
      "\t\t\t\tOFFSET 50.000000 0.000000 -1.000000\n"
      "\t\t\t\tCHANNELS 3 Zrotation Xrotation Yrotation\n"
      "\t\t\t\tEnd Site\n"
      "\t\t\t\t{\n"
      "\t\t\t\t\tOFFSET 25.000000 0.000000 -0.500000\n"
      "\t\t\t\t}\n"
      "\t\t\t}\n"
      "\t\t}\n"
      "\t}\n"
      "}\n"
      "MOTION\n";
  EXPECT_EQ(text->substr(0, want.size()), want);
}

TEST(RecordingBvh, AnglesStayContinuousAndZeroQuaternionIsNoRotation) {
  // At 10 fps the rows fall exactly on the frames at 0, 100, 200 and 300 ms, so row i shows frame
  // i.
  PtkTake take = TakeBuilder({"Hips"}, {}, 10)
                     .frame(0, hips_turned_z(179))
                     .frame(100, hips_turned_z(-179))  // 181 degrees
                     .frame(200, hips_turned_z(-90))   // 270
                     .frame(300, bone(0, 1, 0, 0, 0, 0, 0))
                     .done();
  auto text = bvh_write(take, std::nullopt);
  ASSERT_TRUE(text);
  auto rows = motion(*text);
  ASSERT_EQ(rows.size(), 4u);
  // Each angle is written as the equivalent closest to the row before. After 179, -179 becomes
  // 181, a step of 2 degrees instead of 358, and -90 then becomes 270. Otherwise a program that
  // interpolates between rows would spin the body almost a full turn.
  EXPECT_NEAR(rows[0][3], 179, 1e-3);
  EXPECT_NEAR(rows[1][3], 181, 1e-3);
  EXPECT_NEAR(rows[2][3], 270, 1e-3);
  // No rotation is the angle nearest to 270 among the multiples of 360.
  EXPECT_NEAR(rows[3][3], 360, 1e-3);
  EXPECT_NEAR(rows[3][4], 0, 1e-9);
  EXPECT_NEAR(rows[3][5], 0, 1e-9);
}

TEST(RecordingBvh, RowsStartAtTheTakesStartAndTakeTheNearestBodyFrame) {
  const std::vector<float> face = {0.5f};
  // An empty first argument makes a frame with face values only. Such a frame still counts for the
  // take's time but has no body to copy. The x of each body frame tells which one a row was taken
  // from.
  PtkTake take = TakeBuilder({"Hips"}, {"jawOpen"}, 10)
                     .frame(0, {}, face)               // before any body frame
                     .frame(100, bone(1, 1, 0), face)  // first body frame
                     .frame(200, {}, face)             // never a source frame
                     .frame(250, bone(9, 1, 0))        // the nearest to the row at 200
                     .frame(300, bone(3, 1, 0))
                     .done();
  auto text = bvh_write(take, std::nullopt);
  ASSERT_TRUE(text);
  auto rows = motion(*text);
  ASSERT_EQ(rows.size(), 4u);         // 0 .. 300 ms at 10 fps: the take's time, not the track's
  EXPECT_DOUBLE_EQ(rows[0][0], 100);  // before the track's first frame: that frame
  EXPECT_DOUBLE_EQ(rows[1][0], 100);
  // The row at 200 ms has body frames at 100, 250 and 300 to choose from. The one at 250 is
  // closest, so its x of 9 m appears as 900.
  EXPECT_DOUBLE_EQ(rows[2][0], 900);
  EXPECT_DOUBLE_EQ(rows[3][0], 300);
}

// A 60 fps take of distinct poses whose frame times stray from the grid (by 0.007 ms or by a few
// ms, before and after it), starting late in the take: each frame is written once, in order, and
// the rows before the track's first frame hold that frame.
TEST(RecordingBvh, AtTheTakesOwnRateEveryFrameIsWrittenOnce) {
  const double kPeriod = 1000.0 / 60.0;
  // Every stray is below half a period (8.333 ms), so each frame stays closest to its own row. The
  // tightest pair is +8 followed by -8: the two frames are only 0.667 ms apart, yet the earlier
  // row is 8 ms from its own frame and 8.667 ms from the next.
  const double kStray[] = {0.007, -0.007, 3.0, -3.0, 6.5, -6.5, 0.0, 8.0, -8.0};
  TakeBuilder b({"Hips"}, {}, 60);
  const int kFirst = 19, kFrames = 300;
  for (int k = 0; k < kFrames; ++k) {
    const double t = (kFirst + k) * kPeriod + kStray[static_cast<std::size_t>(k) % std::size(kStray)];
    // x is k / 100 metres, which the file shows as k centimetres, so the first column of a row
    // reads directly as the index of its source frame.
    b.frame(t, bone(static_cast<float>(k) / 100.0f, 1, 0));
  }
  auto text = bvh_write(b.done(), std::nullopt);
  ASSERT_TRUE(text);
  const auto rows = motion(*text);
  // Rows count from the take's time 0, so the 19 periods before the first frame add 19 rows to the
  // 300 recorded ones.
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kFirst + kFrames));
  for (int r = 0; r < kFirst + kFrames; ++r) {
    const double want = r < kFirst ? 0.0 : static_cast<double>(r - kFirst);
    ASSERT_NEAR(rows[static_cast<std::size_t>(r)][0], want, 1e-3) << "row " << r;
  }
}

TEST(RecordingBvh, PositionsThatAreNotNumbersKeepTheLastWrittenValue) {
  PtkTake take = TakeBuilder({"Hips", "Spine"}, {}, 10)
                     .frame(0, join({bone(0.5f, 1, 0), bone(kNaN, 0.1f, kInf)}))
                     .frame(100, join({bone(kNaN, kInf, -kInf, kNaN, 0, 0, 1), bone(0, 0.1f, 0)}))
                     .frame(200, join({bone(0.7f, 3e37f, 0), bone(0, 0.1f, 0)}))
                     .done();
  auto text = bvh_write(take, std::nullopt);
  ASSERT_TRUE(text);
  std::string lower = *text;
  // Lower case catches every spelling the formatter might give, such as "NaN". The cast to
  // unsigned char is needed because tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(lower.find("nan"), std::string::npos) << *text;
  EXPECT_EQ(lower.find("inf"), std::string::npos) << *text;
  // Spine's first position is (NaN, 0.1, infinity): the bad parts become 0 one by one and the good
  // y is kept. The z prints without a minus sign, unlike a recorded 0, which is negated to
  // -0.000000.
  EXPECT_NE(text->find("\t\tOFFSET 0.000000 10.000000 0.000000\n"), std::string::npos) << *text;
  auto rows = motion(*text);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][0], 50);   // held
  EXPECT_EQ(rows[1][1], 100);  // held
  EXPECT_EQ(rows[1][2], -0.0);
  EXPECT_EQ(rows[1][3], 0);  // a quaternion with a NaN is no rotation
  // Each component is held on its own: x moves on to 70 in the same row where y keeps its old
  // value.
  EXPECT_EQ(rows[2][0], 70);
  EXPECT_EQ(rows[2][1], 100);  // 3e37 * 100 overflows: held again
}

// Gives each test a folder of its own through dir_. The checks that count the folder's entries
// rely on nothing else being written there.
class RecordingBvhFile : public TempDirTest {};

TEST_F(RecordingBvhFile, FailuresCreateNoFile) {
  struct Case {
    PtkTake take;
    BvhError::Kind kind;
    std::string text;
  };
  const std::vector<float> face = {0.1f};
  // Naming Hips is not enough: a take whose frames all lack body values counts as having no body
  // track. The bone name must match exactly, so "hips" and "Hips " are refused. In the last case
  // 1e15 ms at 60 fps is 6e13 periods, plus one for the first row, which gives the number in the
  // message.
  std::vector<Case> cases = {
      {TakeBuilder({"Hips"}).done(), BvhError::Kind::EmptyTake, "테이크에 프레임이 하나도 없어요"},
      {TakeBuilder({}, {"jawOpen"}).frame(0, {}, face).done(), BvhError::Kind::NoBodyTrack,
       "테이크에 몸 트랙이 없어요"},
      {TakeBuilder({"Spine"}).frame(0, bone(0, 1, 0)).done(), BvhError::Kind::NoHips, "테이크에 Hips 본이 없어요"},
      {TakeBuilder({"hips", "Hips "}).frame(0, join({bone(0, 1, 0), bone(0, 1, 0)})).done(), BvhError::Kind::NoHips,
       "테이크에 Hips 본이 없어요"},
      {TakeBuilder({"Hips"}, {"jawOpen"}).frame(0, {}, face).frame(10, {}, face).done(), BvhError::Kind::NoBodyTrack,
       "테이크에 몸 트랙이 없어요"},
      {TakeBuilder({"Hips"}).frame(0, bone(0, 1, 0)).frame(1e15, bone(0, 1, 0)).done(), BvhError::Kind::TooManyFrames,
       "BVH로 내보내기에는 프레임이 너무 많아요 (60000000000001 프레임)"},
  };
  const fs::path out = dir_ / "out.bvh";
  for (const Case& c : cases) {
    auto r = bvh_export(c.take, std::nullopt, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text(), c.text);
    // Checked after every case, because all of them share one output path and a leftover would
    // hide which case made it. An empty folder also rules out a stray temporary file.
    EXPECT_TRUE(fs::is_empty(dir_)) << "a refused export left a file";
  }
}

TEST_F(RecordingBvhFile, ReplacesAnExistingFileAndALinkButNeverWritesThroughTheLink) {
  PtkTake take = TakeBuilder({"Hips"}).frame(0, bone(0, 1, 0)).frame(1000, bone(0, 1, 0)).done();
  const fs::path old = write("old.bvh", "old content");
  auto r = bvh_export(take, std::nullopt, old);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->frames, 61u);
  EXPECT_EQ(slurp(old).rfind("HIERARCHY\n", 0), 0u);

  const fs::path victim = write("victim.txt", "keep me");
  fs::create_symlink(victim, dir_ / "link.bvh");
  // The export must replace the link itself. Opening the path for writing would follow the link
  // and overwrite victim.txt, which the next checks would show.
  ASSERT_TRUE(bvh_export(take, std::nullopt, dir_ / "link.bvh"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "link.bvh"));
  EXPECT_EQ(slurp(victim), "keep me");
  // The same take must give the same bytes, whatever stood at the target path before.
  EXPECT_EQ(slurp(dir_ / "link.bvh"), slurp(old));
  expect_assimp_loads(old, 1);
  // Only the three files: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

TEST_F(RecordingBvhFile, MissingFolderIsAClearError) {
  PtkTake take = TakeBuilder({"Hips"}).frame(0, bone(0, 1, 0)).done();
  const fs::path out = dir_ / "no-such-folder" / "x.bvh";
  auto r = bvh_export(take, std::nullopt, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BvhError::Kind::WriteFailed);
  // Only the start of the message is compared, up to the opening bracket; what follows the bracket
  // is left open.
  EXPECT_EQ(r.error().text().rfind(out.string() + "에 저장하지 못했어요: 저장할 폴더가 없어요 (", 0), 0u)
      << r.error().text();
}

// A random unit quaternion.
std::array<float, 4> random_rotation(std::mt19937& rng) {
  // Four normally distributed components, scaled to length 1, cover all rotations evenly; uniform
  // components would favour some directions.
  std::normal_distribution<float> n(0, 1);
  std::array<float, 4> q{};
  float len = 0;
  // len starts at 0 so that the loop draws at least once. It draws again when the vector is too
  // short to be divided by its length without losing accuracy.
  while (len < 1e-3f) {
    for (float& c : q) c = n(rng);
    len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  }
  for (float& c : q) c /= len;
  return q;
}

TEST_F(RecordingBvhFile, AnIndependentReaderFindsTheTakesJointPositions) {
  // A body without shoulders, upper chest or left lower arm, and one finger: bones hang under
  // their nearest recorded ancestor. Bone lengths stay fixed, as on a real performer.
  const std::vector<std::pair<std::string, std::array<float, 3>>> skeleton = {
      {"Hips", {0, 0.95f, 0}},
      {"Spine", {0, 0.1f, 0.01f}},
      {"Chest", {0, 0.15f, -0.01f}},
      {"Neck", {0, 0.25f, 0}},
      {"Head", {0, 0.1f, 0.02f}},
      {"LeftUpperArm", {-0.18f, 0.2f, 0}},
      {"LeftHand", {-0.5f, 0, 0.01f}},
      {"LeftIndexProximal", {-0.08f, -0.01f, 0.02f}},
      {"RightUpperArm", {0.18f, 0.2f, 0}},
      {"RightLowerArm", {0.27f, 0, 0}},
      {"RightHand", {0.25f, 0, 0}},
      {"LeftUpperLeg", {-0.09f, -0.05f, 0}},
      {"LeftLowerLeg", {0, -0.42f, 0}},
      {"LeftFoot", {0, -0.4f, -0.01f}},
      {"RightUpperLeg", {0.09f, -0.05f, 0}},
      {"RightLowerLeg", {0, -0.42f, 0}},
  };
  std::vector<std::string> names;
  for (const auto& [name, pos] : skeleton) names.push_back(name);
  TakeBuilder b(names, {}, 50);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> drift(-0.3f, 0.3f);
  const int kFrames = 40;
  for (int f = 0; f < kFrames; ++f) {
    std::vector<float> body;
    for (std::size_t i = 0; i < skeleton.size(); ++i) {
      auto p = skeleton[i].second;
      // Only the hips move. Other joints have no position channels in the file, just one fixed
      // OFFSET, so a changing offset could not be read back and the comparison would fail.
      if (i == 0) p = {p[0] + drift(rng), p[1] + drift(rng), p[2] + drift(rng)};
      const auto q = random_rotation(rng);
      body.insert(body.end(), {p[0], p[1], p[2], q[0], q[1], q[2], q[3]});
    }
    // 20 ms is one period at 50 fps, so row f of the file is frame f of the take and both can be
    // looked up by the same number.
    b.frame(f * 20.0, body);
  }
  const PtkTake take = b.done();
  const fs::path out = dir_ / "fk.bvh";
  auto r = bvh_export(take, std::nullopt, out);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->frames, static_cast<std::uint64_t>(kFrames));
  expect_assimp_loads(out, skeleton.size());

  const std::vector<int> check = {0, 1, 17, 39};
  // The reader takes the file and then the frame numbers, and prints JSON. Its "positions" are
  // keyed by the frame number as text and then by joint name.
  std::string cmd =
      "python3 " + test::shell_quote(test::tool_path("bvh_fk.py")) + " " + test::shell_quote(out.string());
  for (int f : check) cmd += " " + std::to_string(f);
  auto run = test::run_command(cmd);
  ASSERT_EQ(run.status, 0) << run.out;
  auto doc = base::json::parse(run.out);
  ASSERT_TRUE(doc) << run.out;
  const auto* positions = doc->if_object()->find("positions")->if_object();
  ASSERT_NE(positions, nullptr);
  EXPECT_EQ(doc->if_object()->find("joints")->if_array()->size(), skeleton.size());
  for (int f : check) {
    HumanoidPose pose;
    const PtkFrame frame = ptk_frame_view(take, static_cast<std::size_t>(f));
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Each bone takes 7 floats in the order of names, so bone i starts at 7 * i. The reordering
      // below puts the rotation, stored last, in front as BonePose expects.
      const float* v = frame.body.data() + 7 * i;
      pose.set(*vmc::human_bone_from_name(names[i]), BonePose{v[3], v[4], v[5], v[6], v[0], v[1], v[2]});
    }
    const GlobalPose global = humanoid_pose_to_global(pose);
    const auto* joints = positions->find(std::to_string(f))->if_object();
    ASSERT_NE(joints, nullptr);
    for (const auto& name : names) {
      const auto bone_id = *vmc::human_bone_from_name(name);
      const Vec3 want = global.bones[bone_id]->position;
      const auto* got = joints->find(name)->if_array();
      ASSERT_NE(got, nullptr) << name;
      // Centimetres, z mirrored; angles carry 4 decimals of a degree.
      EXPECT_NEAR((*got)[0].as_f64(), want.x * 100.0, 0.01) << name << " frame " << f;
      EXPECT_NEAR((*got)[1].as_f64(), want.y * 100.0, 0.01) << name << " frame " << f;
      EXPECT_NEAR((*got)[2].as_f64(), want.z * -100.0, 0.01) << name << " frame " << f;
    }
  }
}

}  // namespace
}  // namespace plimo::core

namespace plimo::core {
namespace {

// The joints' world positions in chosen frames of a BVH file, by the independent reader.
const base::json::Object* fk_positions(const fs::path& file, const std::vector<int>& frames, base::json::Value& doc) {
  // The returned pointer points into doc, so the caller must keep doc alive while using it. Output
  // that cannot be parsed gives a null pointer. Failures are recorded with EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  std::string cmd =
      "python3 " + test::shell_quote(test::tool_path("bvh_fk.py")) + " " + test::shell_quote(file.string());
  for (int f : frames) cmd += " " + std::to_string(f);
  auto run = test::run_command(cmd);
  EXPECT_EQ(run.status, 0) << run.out;
  auto parsed = base::json::parse(run.out);
  if (!parsed) return nullptr;
  doc = std::move(*parsed);
  return doc.if_object()->find("positions")->if_object();
}

// Compares the reader's joints of frame f with the take's own forward kinematics.
void expect_joints_match(const base::json::Object& positions, int f, const HumanoidPose& pose,
                         const std::vector<std::string>& names) {
  // Every name must have a bone in the pose, since its global entry is dereferenced without a
  // check. A failed ASSERT leaves only this helper, and the calling test goes on.
  const GlobalPose global = humanoid_pose_to_global(pose);
  const auto* joints = positions.find(std::to_string(f))->if_object();
  ASSERT_NE(joints, nullptr);
  for (const auto& name : names) {
    const Vec3 want = global.bones[*vmc::human_bone_from_name(name)]->position;
    const auto* got = joints->find(name)->if_array();
    ASSERT_NE(got, nullptr) << name;
    EXPECT_NEAR((*got)[0].as_f64(), want.x * 100.0, 0.01) << name << " frame " << f;
    EXPECT_NEAR((*got)[1].as_f64(), want.y * 100.0, 0.01) << name << " frame " << f;
    EXPECT_NEAR((*got)[2].as_f64(), want.z * -100.0, 0.01) << name << " frame " << f;
  }
}

std::array<double, 4> qmul(const std::array<double, 4>& a, const std::array<double, 4>& b) {
  // Hamilton product with components in x, y, z, w order. The result turns by b first and then by
  // a.
  return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1], a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
          a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3], a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

std::array<double, 4> about(int axis, double degrees) {
  // 57.29577951308232 is the number of degrees in a radian, and the further division by 2 gives
  // the half angle. Axis 0 is x, 1 is y and 2 is z, matching the component it fills.
  std::array<double, 4> q{0, 0, 0, std::cos(degrees / 57.29577951308232 / 2)};
  q[static_cast<std::size_t>(axis)] = std::sin(degrees / 57.29577951308232 / 2);
  return q;
}

// Hips and Spine at the file's poles (X at +-90 in its mirrored Z, X, Y order) and near them,
// the recorded half turn about (0, 1, 1) among them: the independent reader and Blender find
// every joint where the take's own forward kinematics puts it.
TEST_F(RecordingBvhFile, PosesAtAndNearThePolesReadBackAsRecorded) {
  // Mirrored into the file's space, the first becomes (0, -0.7071, 0.7071, 0). The sine of its X
  // angle is 2(yz + wx) = -1, so X is -90. The second gives +1 and X = 90.
  std::vector<std::array<float, 4>> rotations = {{0, 0.7071068f, 0.7071068f, 0}, {0, -0.7071068f, 0.7071068f, 0}};
  // At X = 90 or -90 the Z and Y turns share one axis, so only their combination is defined; close
  // to it they are very sensitive to rounding. The values step away from the pole by growing
  // amounts to cover both sides of any special handling.
  const double middles[] = {90, -90, 89.9999, -89.999, 89.99, 89.3, 89.19};
  const double outers[][2] = {{0, 0}, {45, 0}, {0, 45}, {30, -60}, {180, 0}, {-135, 120}};
  for (const double x : middles) {
    for (const auto& zy : outers) {
      // Built in the file's mirrored space as Rz Rx Ry, then mirrored back along z.
      const auto m = qmul(about(2, zy[0]), qmul(about(0, x), about(1, zy[1])));
      // Mirroring along z reverses the turns about x and y and keeps the one about z, so the
      // quaternion's x and y change sign while z and w stay.
      rotations.push_back(
          {static_cast<float>(-m[0]), static_cast<float>(-m[1]), static_cast<float>(m[2]), static_cast<float>(m[3])});
    }
  }
  const std::vector<std::string> names = {"Hips", "Spine", "Chest", "Neck"};
  const std::vector<std::array<float, 3>> offsets = {
      {0, 0.95f, 0}, {0, 0.1f, 0.02f}, {0.01f, 0.15f, 0}, {0, 0.2f, -0.03f}};
  TakeBuilder b(names, {}, 50);
  std::vector<HumanoidPose> poses;
  for (std::size_t f = 0; f < rotations.size(); ++f) {
    std::vector<float> body;
    HumanoidPose pose;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto p = offsets[i];
      // Spine uses the rotation after the one Hips has, wrapping at the end, so poles also meet
      // other poles along the chain. Chest and Neck stay unrotated: a joint's own rotation does
      // not move it, so Spine's errors only show in the joints below it.
      const auto q = i < 2 ? rotations[(f + i) % rotations.size()] : std::array<float, 4>{0, 0, 0, 1};
      body.insert(body.end(), {p[0], p[1], p[2], q[0], q[1], q[2], q[3]});
      pose.set(*vmc::human_bone_from_name(names[i]), BonePose{q[0], q[1], q[2], q[3], p[0], p[1], p[2]});
    }
    b.frame(static_cast<double>(f) * 20.0, body);
    poses.push_back(pose);
  }
  const fs::path out = dir_ / "poles.bvh";
  auto r = bvh_export(b.done(), std::nullopt, out);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->frames, rotations.size());
  expect_assimp_loads(out, names.size());
  std::vector<int> frames;
  for (std::size_t f = 0; f < rotations.size(); ++f) frames.push_back(static_cast<int>(f));
  base::json::Value doc;
  const auto* positions = fk_positions(out, frames, doc);
  ASSERT_NE(positions, nullptr);
  for (int f : frames) expect_joints_match(*positions, f, poses[static_cast<std::size_t>(f)], names);

  // Blender's importer too (Y up becomes Z up: x, -z, y of the file's centimetres).
  const fs::path read = dir_ / "blender.json";
  // Blender leaves everything after "--" to the script. Factory startup keeps the user's own
  // settings and add-ons out of the result. The positions come back through the JSON file, while
  // the console output serves only the failure messages.
  std::string cmd = "blender -b --factory-startup --python " + test::shell_quote(test::tool_path("bvh_blender.py")) +
                    " -- " + test::shell_quote(out.string()) + " " + test::shell_quote(read.string());
  for (int f : frames) cmd += " " + std::to_string(f);
  auto run = test::run_command(cmd);
  ASSERT_EQ(run.status, 0) << run.out;
  auto blender = base::json::parse(slurp(read));
  ASSERT_TRUE(blender) << run.out;
  for (int f : frames) {
    const GlobalPose global = humanoid_pose_to_global(poses[static_cast<std::size_t>(f)]);
    const auto* joints = blender->if_object()->find(std::to_string(f))->if_object();
    ASSERT_NE(joints, nullptr);
    for (const auto& name : names) {
      const Vec3 want = global.bones[*vmc::human_bone_from_name(name)]->position;
      const auto* got = joints->find(name)->if_array();
      ASSERT_NE(got, nullptr) << name;
      EXPECT_NEAR((*got)[0].as_f64(), want.x * 100.0, 0.02) << name << " frame " << f;
      // The two changes of sign cancel: the file's z is -100 times the take's, and Blender's y is
      // minus the file's z, so the take's z appears here with a plus.
      EXPECT_NEAR((*got)[1].as_f64(), want.z * 100.0, 0.02) << name << " frame " << f;
      EXPECT_NEAR((*got)[2].as_f64(), want.y * 100.0, 0.02) << name << " frame " << f;
    }
  }
}

// A glove on the left hand, switched on after the first frame: its fingers come in the take's
// finger track, which lists the right hand's too. The BVH holds the left fingers where the take
// puts them (their offsets from the first frame that has them), leaves out the right ones that
// never came, and says so.
TEST_F(RecordingBvhFile, GloveFingersAreWrittenAndUnsentOnesLeftOutWithANote) {
  const std::vector<std::string> body_names = {"Hips", "LeftHand", "RightHand"};
  std::vector<std::string> finger_names;
  // The code below counts on the first 15 names being the left hand's and the next 15 the right
  // hand's.
  for (vmc::HumanBone b = vmc::bone::LeftThumbProximal; b < vmc::bone::RightThumbProximal + 15; ++b)
    finger_names.emplace_back(vmc::human_bone_name(b));
  TakeBuilder b(body_names, {}, 30);
  b.finger_bones(finger_names);
  std::vector<HumanoidPose> poses;
  for (int f = 0; f < 4; ++f) {
    // A turn about y leaves x and z at zero, so only y and w vary. The hand turns 20 degrees more
    // in each frame, which carries all its fingers along and tests the chain above them.
    const auto hand_turn = about(1, 20.0 * f);
    const std::vector<float> body = join({bone(0, 1, 0),
                                          bone(-0.6f, 0.3f, 0, static_cast<float>(hand_turn[0]),
                                               static_cast<float>(hand_turn[1]), 0, static_cast<float>(hand_turn[3])),
                                          bone(0.6f, 0.3f, 0)});
    std::vector<float> fingers;
    HumanoidPose pose;
    for (std::size_t i = 0; i < body_names.size(); ++i) {
      const float* v = body.data() + 7 * i;
      pose.set(*vmc::human_bone_from_name(body_names[i]), BonePose{v[3], v[4], v[5], v[6], v[0], v[1], v[2]});
    }
    for (std::size_t i = 0; i < finger_names.size(); ++i) {
      if (i < 15 && f > 0) {
        // The angle differs per frame and per finger bone, for example 23 degrees for i = 3 in
        // frame 2, so mixed-up bones or frames would not go unnoticed. The position depends on i
        // alone, as a fixed OFFSET requires.
        const auto q = about(2, 10.0 * f + static_cast<double>(i));
        const std::vector<float> v = bone(-0.03f, 0, 0.01f * static_cast<float>(i % 5), static_cast<float>(q[0]), 0,
                                          static_cast<float>(q[2]), static_cast<float>(q[3]));
        fingers.insert(fingers.end(), v.begin(), v.end());
        pose.set(*vmc::human_bone_from_name(finger_names[i]), BonePose{v[3], v[4], v[5], v[6], v[0], v[1], v[2]});
      } else {
        // A finger that has not come still takes its 7 values, zero position and no rotation, to
        // keep the later ones aligned. The pose leaves it out. In frame 0 this holds for the left
        // fingers too, so offsets taken from that frame would collapse them onto the hand.
        const std::vector<float> v = bone(0, 0, 0);
        fingers.insert(fingers.end(), v.begin(), v.end());
      }
    }
    b.frame_with_fingers(f * 1000.0 / 30.0, body, fingers);
    poses.push_back(pose);
  }
  const fs::path out = dir_ / "glove.bvh";
  auto r = bvh_export(b.done(), std::nullopt, out);
  ASSERT_TRUE(r) << r.error().text();
  // One note covers the whole right hand with its count. The left fingers are missing only in the
  // first frame and so are not mentioned.
  EXPECT_EQ(r->notes, std::vector<std::string>{"한 번도 들어오지 않은 손가락 본은 넣지 않았어요: 오른손 15개"});
  const std::string text = slurp(out);
  EXPECT_NE(text.find("JOINT LeftIndexDistal\n"), std::string::npos);
  EXPECT_EQ(text.find("JOINT RightIndexProximal\n"), std::string::npos);
  // 3 body bones and 15 left fingers make 18 channels, so a right finger written by mistake would
  // also show up here.
  expect_assimp_loads(out, body_names.size() + 15);
  std::vector<std::string> check = body_names;
  check.insert(check.end(), finger_names.begin(), finger_names.begin() + 15);
  base::json::Value doc;
  // Frame 0 is left out because its pose has no fingers, and the comparison needs a global
  // position for every name in check.
  const auto* positions = fk_positions(out, {1, 3}, doc);
  ASSERT_NE(positions, nullptr);
  for (int f : {1, 3}) expect_joints_match(*positions, f, poses[static_cast<std::size_t>(f)], check);
}

}  // namespace
}  // namespace plimo::core

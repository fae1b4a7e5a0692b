// Take exports to FBX against outside peers: Blender imports each file and plays it back as the
// take (world positions and rotations of every joint at every key, worked out from the take file
// by numpy and scipy), assimp reads the joint tree and one animation, and scipy checks the Euler
// curves. Blender runs once for all files of this program run. Also the export entry's file
// handling: refusals, a link to the take, a failed write, two exports of one take at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/euler.hpp"
#include "plimo/core/recording/fbx/binary.hpp"
#include "plimo/core/recording/fbx/generate.hpp"
#include "plimo/core/recording/fbx/take_export.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "support/take_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = plimo::base::json;
using namespace plimo::core;
using plimo::core::test::TakeBuilder;

// A full path, so another python3 earlier in PATH is not picked up. The scripts need numpy and
// scipy from this interpreter.
constexpr const char* kPython = "/usr/bin/python3";

// Rotation about an axis, as recorded (x, y, z, w).
std::array<float, 4> quat(double ax, double ay, double az, double degrees) {
  // Dividing by the length lets callers give an axis of any length except zero. The angle is
  // halved and turned into radians: 90 degrees about (0, 1, 0) gives h = 0.785 and (0, 0.707, 0,
  // 0.707).
  const double n = std::sqrt(ax * ax + ay * ay + az * az);
  const double h = degrees / 57.29577951308232 / 2;
  const double s = std::sin(h) / n;
  return {static_cast<float>(ax * s), static_cast<float>(ay * s), static_cast<float>(az * s),
          static_cast<float>(std::cos(h))};
}

// The order counts: kOffsets and body_at go by the same index, so a bone added here needs an
// offset at the same place.
const std::vector<std::string> kBones = {"Hips",         "Spine",        "Chest",        "Neck",
                                         "Head",         "LeftUpperLeg", "LeftLowerLeg", "RightUpperLeg",
                                         "LeftUpperArm", "LeftLowerArm", "Tail"};
// Bone offsets from the parent (metres), as a humanoid's.
const std::vector<std::array<float, 3>> kOffsets = {
    {0, 0.95f, 0},      {0, 0.1f, 0.01f},   {0, 0.12f, 0},      {0, 0.2f, -0.02f}, {0, 0.1f, 0}, {-0.09f, -0.05f, 0},
    {0, -0.42f, 0.01f}, {0.09f, -0.05f, 0}, {-0.15f, 0.15f, 0}, {-0.27f, 0, 0},    {0, 0, -0.3f}};

// Every bone turns by its own large amount per frame; Spine turns about Y through +-180.
std::vector<float> body_at(double t) {
  // The time is in seconds. Each bone adds seven floats, position and then rotation, so the eleven
  // bones give 77 numbers in the order of kBones.
  std::vector<float> v;
  for (std::size_t b = 0; b < kBones.size(); ++b) {
    std::array<float, 3> p = kOffsets[b];
    // Hips alone changes its position, swaying along x and moving along z at half a metre per
    // second; the other bones keep their offsets and just turn.
    if (b == 0) {
      p[0] += static_cast<float>(0.3 * std::sin(t * 2));
      p[2] += static_cast<float>(0.5 * t);
    }
    const double phase = t * 3 + static_cast<double>(b);
    // Spine starts at 150 degrees and reaches 180 at t = 0.15, which is frame 9 at 60 Hz, so its
    // track crosses the place where an angle would flip sign. The fixed 0.4 keeps the other bones'
    // axis from having length zero.
    const std::array<float, 4> q = b == 1 ? quat(0.1, 1, 0.05, 150 + 200 * t)
                                          : quat(std::sin(phase), std::cos(phase * 0.7), 0.4, 70 * std::sin(phase));
    v.insert(v.end(), p.begin(), p.end());
    v.insert(v.end(), q.begin(), q.end());
  }
  return v;
}

// One export and what it must give. The name is the stem of the take, the FBX and the JSON files;
// no fps means the take's own frames; the size of parents is also the expected number of bones.
struct PeerCase {
  std::string name;
  std::optional<double> fps;
  std::size_t keys = 0;
  std::map<std::string, std::optional<std::string>> parents;
};

// The tree expected in the export, with no parent for the root. Tail is recorded but has no entry,
// which leaves ten bones of eleven.
const std::map<std::string, std::optional<std::string>> kParents = {{"Hips", std::nullopt},
                                                                    {"Spine", "Hips"},
                                                                    {"Chest", "Spine"},
                                                                    {"Neck", "Chest"},
                                                                    {"Head", "Neck"},
                                                                    {"LeftUpperLeg", "Hips"},
                                                                    {"LeftLowerLeg", "LeftUpperLeg"},
                                                                    {"RightUpperLeg", "Hips"},
                                                                    {"LeftUpperArm", "Chest"},
                                                                    {"LeftLowerArm", "LeftUpperArm"}};

// Setup writes the takes, exports each case and then hands all files to one Blender run, whose
// findings lie next to each FBX as a .fbx.json file. The tests read these results and the exported
// files from the shared folder.
class FbxTakeExportPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = plimo::testsupport::make_temp_dir();
    if (dir_.empty()) {
      problem_ = "cannot make a temporary folder";
      return;
    }
    // 60 Hz, one key per frame, and the same take at 30 Hz.
    TakeBuilder walk(kBones, {}, 60);
    // The builder takes milliseconds and body_at seconds, so frame i is given as i * 16.67 for the
    // one and i / 60 for the other.
    for (int i = 0; i < 40; ++i) walk.frame(i * (1000.0 / 60), body_at(i / 60.0));
    // 60 Hz body frames with face-only frames between them, and Head hung from Spine by the take's
    // own parents; keys at 120 Hz fall halfway between the body frames.
    TakeBuilder gaps(kBones, {"jawOpen"}, 60);
    const std::vector<float> shape = {0.3f};
    // The face-only frame comes 4 ms after its body frame, well before the next one at 16.67 ms,
    // so the times keep rising. Its empty body means that no pose was recorded then.
    for (int i = 0; i < 30; ++i) {
      gaps.frame(i * (1000.0 / 60), body_at(i / 60.0), shape);
      gaps.frame(i * (1000.0 / 60) + 4, {}, shape);
    }
    PtkTake gaps_take = gaps.done();
    gaps_take.header.meta = *json::parse(R"({"skeletonParents":{"Head":"Spine"}})");
    // A copy, since the other two cases keep Head under Neck. The expected tree changes along with
    // the take's meta.
    auto gaps_parents = kParents;
    gaps_parents["Head"] = "Spine";

    // Forty frames give 40 keys. At 30 Hz the last frame, at 650 ms, lies at 19.5 steps, so keys 0
    // to 19 fit: 20. In gaps the last body frame, at 483.3 ms, is step 58 at 120 Hz: 59 keys.
    cases_ = {{"walk", std::nullopt, 40, kParents}, {"half", 30.0, 20, kParents}, {"gaps", 120.0, 59, gaps_parents}};
    const PtkTake walk_take = walk.done();
    if (!test::write_take_file(walk_take, dir_ / "walk.ptk") || !test::write_take_file(gaps_take, dir_ / "gaps.ptk")) {
      problem_ = "cannot write the takes";
      return;
    }
    // The output is expected under the take's own name, so the 30 Hz case gets a copy of the take
    // and does not meet walk.fbx.
    fs::copy_file(dir_ / "walk.ptk", dir_ / "half.ptk");
    std::vector<std::string> args = {
        "blender", "-b", "--factory-startup", "--python", test::tool_path("fbx_take_blender.py"), "--"};
    for (const PeerCase& c : cases_) {
      const fs::path take = dir_ / (c.name + ".ptk");
      auto done = fbx_export_take(take, {c.fps, std::nullopt}, fbx_export_path(take, false));
      if (!done) {
        problem_ = c.name + ": " + fbx_export_error_text(done.error());
        return;
      }
      // A wrong number of keys or bones stops setup here, before the long Blender run, and names
      // the case.
      if (done->frames != c.keys || done->bones != c.parents.size()) {
        problem_ = c.name + ": " + std::to_string(done->frames) + " keys, " + std::to_string(done->bones) + " bones";
        return;
      }
      // The script gets each file with its number of keys after a colon.
      args.push_back((dir_ / (c.name + ".fbx")).string() + ":" + std::to_string(c.keys));
    }
    // Looked for after the exports, so an export that fails is reported as such even where Blender
    // is missing.
    if (!plimo::testsupport::find_program("blender")) {
      problem_ = "blender is not installed: scripts/setup installs it";
      return;
    }
    auto run = plimo::testsupport::run_program(args, dir_, {}, std::chrono::minutes(10));
    if (run.status != 0) problem_ = "blender failed: " + run.out + run.err;
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) plimo::testsupport::remove_temp_dir(dir_);
  }
  // Setup is common to the class, so a missing Blender fails the assimp test too.
  void SetUp() override { ASSERT_TRUE(problem_.empty()) << problem_; }

  static inline fs::path dir_;
  static inline std::string problem_;
  static inline std::vector<PeerCase> cases_;
};

TEST_F(FbxTakeExportPeers, BlenderPlaysEachFileAsTheTake) {
  for (const PeerCase& c : cases_) {
    SCOPED_TRACE(c.name);
    json::Object parents;
    // A root is written as JSON null, not left out, so the script can tell it from a bone that is
    // not expected.
    for (const auto& [bone, parent] : c.parents)
      parents.insert_or_assign(bone, parent ? json::Value(*parent) : json::Value(nullptr));
    json::Object want;
    want.insert_or_assign("fps", c.fps ? json::Value(*c.fps) : json::Value(nullptr));
    want.insert_or_assign("keys", c.keys);
    want.insert_or_assign("parents", std::move(parents));
    const fs::path want_file =
        plimo::testsupport::write_file(dir_, c.name + ".want.json", json::to_compact(json::Value(std::move(want))));
    // The script gets the take, Blender's findings and the expectations. It computes the pose from
    // the take by itself, so a fault in the exporter cannot hide in the expected values.
    auto run = plimo::testsupport::run_program(
        {kPython, test::tool_path("fbx_take_fk.py"), (dir_ / (c.name + ".ptk")).string(),
         (dir_ / (c.name + ".fbx.json")).string(), want_file.string()},
        dir_);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    auto out = json::parse(run.out);
    ASSERT_TRUE(out) << run.out;
    const json::Object& o = *out->if_object();
    // Compared as text, so a failure prints the problems themselves.
    EXPECT_EQ(json::to_compact(*o.find("problems")), "[]");
    // Both rates come from the script, as a case without fps states none of its own to compare
    // with.
    EXPECT_EQ(o.find("fps")->as_f64(), o.find("want_fps")->as_f64());
    // A hundredth of a millimetre at most, over all joints and keys.
    EXPECT_LT(o.find("max_pos_m")->as_f64(), 1e-5) << run.out;
    EXPECT_LT(o.find("max_rot")->as_f64(), 1e-5) << run.out;
    // Searched for as part of the text, because Blender builds an action's name from more than the
    // take's name.
    EXPECT_EQ(json::to_compact(*o.find("actions")).find("Take 001") != std::string::npos, true) << run.out;
  }
}

TEST_F(FbxTakeExportPeers, AssimpReadsTheJointTreeAndOneTake) {
  // Unlike Blender, whose absence fails the suite, assimp may be missing.
  if (!plimo::testsupport::find_program("assimp")) GTEST_SKIP() << "assimp is not installed";
  const fs::path file = dir_ / "walk.fbx";
  auto run = plimo::testsupport::run_program({"assimp", "info", file.string()}, dir_);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string& out = run.out;
  // Returns what stands after a key on its line. The line break before the key makes "Animations:"
  // miss the line "Named Animations:". From "Animations:   1" the spaces are skipped and "1" is
  // left.
  auto field = [&](const std::string& key) {
    const std::size_t at = out.find("\n" + key);
    if (at == std::string::npos) return std::string("(none)");
    const std::size_t from = out.find_first_not_of(' ', at + 1 + key.size());
    return out.substr(from, out.find('\n', from) - from);
  };
  EXPECT_EQ(field("Animations:"), "1") << out;
  // One channel for each exported joint, so Tail must have none.
  EXPECT_EQ(field("Animation Channels:"), "10") << out;
  EXPECT_NE(out.find("Named Animations:\n     'Take 001'\n"), std::string::npos) << out;
  // The joint tree as recorded; Tail is no humanoid bone and left out.
  const char* tree =
      "Node hierarchy:\n"
      "RootNode\n"
      "\u2514\u2574Hips\n"
      "  \u251c\u2574Spine\n"
      "  \u2502 \u2514\u2574Chest\n"
      "  \u2502   \u251c\u2574Neck\n"
      "  \u2502   \u2502 \u2514\u2574Head\n"
      "  \u2502   \u2514\u2574LeftUpperArm\n"
      "  \u2502     \u2514\u2574LeftLowerArm\n"
      "  \u251c\u2574LeftUpperLeg\n"
      "  \u2502 \u2514\u2574LeftLowerLeg\n"
      "  \u2514\u2574RightUpperLeg\n";
  // The tree is matched as one piece of text, so a changed depth, name or order of siblings fails.
  // Siblings stand in the order of kBones: Spine, LeftUpperLeg, RightUpperLeg.
  EXPECT_NE(out.find(tree), std::string::npos) << out;
}

// Smooth random tracks (with a few jumps) through all six orders: every key's angles give the
// quaternion's rotation, and no angle moves by half a turn from one key to the next.
TEST(FbxEulerScipy, AllSixOrdersGiveTheSameRotationWithoutJumps) {
  plimo::testsupport::TempDir dir;
  // A fixed seed, so a failure comes back on the next run.
  std::mt19937 rng(7);
  std::normal_distribution<double> normal;
  json::Array cases;
  for (int order = 0; order < 6; ++order) {
    for (int track = 0; track < 4; ++track) {
      std::array<double, 4> q{normal(rng), normal(rng), normal(rng), normal(rng)};
      std::vector<FbxRotation> quats;
      for (int k = 0; k < 400; ++k) {
        // Keys 50, 147, 244 and 341 take a step twenty times as large as the others.
        const double step = k % 97 == 50 ? 0.6 : 0.03;
        // The walk goes on from the unscaled numbers; just the copy stored below is brought to
        // length one.
        for (double& v : q) v += step * normal(rng);
        double n = 0;
        for (double v : q) n += v * v;
        n = std::sqrt(n);
        // Now and then the same rotation with the other sign.
        const double sign = k % 13 == 0 ? -1.0 : 1.0;
        quats.push_back({sign * q[0] / n, sign * q[1] / n, sign * q[2] / n, sign * q[3] / n});
      }
      // The whole track goes in at once, since an angle can be kept near the one before it only if
      // the neighbours are known.
      const EulerCurves e = quat_track_to_euler_curves(quats, order);
      json::Array qs, angles;
      for (std::size_t k = 0; k < quats.size(); ++k) {
        qs.emplace_back(json::Array{quats[k][0], quats[k][1], quats[k][2], quats[k][3]});
        // The angles are listed by axis, x, y, z, whatever the order of turning; the order number
        // stored below tells the script how to compose them.
        angles.emplace_back(json::Array{e.x[k], e.y[k], e.z[k]});
      }
      json::Object c;
      c.insert_or_assign("order", order);
      c.insert_or_assign("quats", std::move(qs));
      c.insert_or_assign("angles", std::move(angles));
      cases.emplace_back(std::move(c));
    }
  }
  const fs::path file =
      plimo::testsupport::write_file(dir.path, "euler.json", json::to_compact(json::Value(std::move(cases))));
  auto run = plimo::testsupport::run_program({kPython, test::tool_path("euler_check.py"), file.string()}, dir.path);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  auto out = json::parse(run.out);
  ASSERT_TRUE(out) << run.out;
  EXPECT_LT(out->if_object()->find("max_rot")->as_f64(), 1e-5) << run.out;
  // A step of half a turn or more would mean that a curve took the other of two equal angles
  // between neighbouring keys.
  EXPECT_LT(out->if_object()->find("max_step")->as_f64(), 180.0) << run.out;
}

// The exact poles and their neighbours, as quaternions of 32-bit floats: the one decomposition
// every writer of angles uses, and the FBX curves made with it, compose back to the pose in all
// six orders (scipy recomposes them).
TEST(FbxEulerScipy, PolesAndTheirNeighboursComposeBackInEveryOrder) {
  plimo::testsupport::TempDir dir;
  // The axes in the order they are turned about, one row per order number. A row must match the
  // EulerOrder of the same number: otherwise the middle angles below would no longer land on that
  // order's poles, and the test would pass without trying them.
  constexpr int kAxes[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 2, 0}, {1, 0, 2}, {2, 0, 1}, {2, 1, 0}};
  // A turn about one main axis: about(1, 90) is (0, 0.707, 0, 0.707).
  auto about = [](int axis, double degrees) {
    std::array<double, 4> q{0, 0, 0, std::cos(degrees / 57.29577951308232 / 2)};
    q[static_cast<std::size_t>(axis)] = std::sin(degrees / 57.29577951308232 / 2);
    return q;
  };
  // The quaternion product with w last. The right factor turns first, so mul(a, b) is b followed
  // by a.
  auto mul = [](const std::array<double, 4>& a, const std::array<double, 4>& b) {
    return std::array<double, 4>{
        a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1], a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
        a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3], a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
  };
  // At a middle angle of 90 or -90 the first and third axes fall on one line, so the two outer
  // angles are no longer determined one by one. The list holds both poles, steps away from them
  // starting at 0.00001 degrees, and a few plain angles.
  const double middles[] = {90,   -90,   89.99999, -89.99999, 89.9999, 89.999, 89.99, 89.9,
                            89.3, 89.19, -89.3,    88,        60,      0,      -45};
  // The first and the third turn. With fifteen middle angles and nine pairs here, plus the four
  // recorded rotations, each order gets 139 quaternions.
  const double outers[][2] = {{0, 0},   {45, 0},     {0, 45},  {30, -60}, {180, 0},
                              {0, 180}, {-135, 120}, {90, 90}, {-90, 170}};
  // Recorded as they came: a half turn about (0, 1, 1), a quarter turn about x, and two corners.
  const std::vector<std::array<double, 4>> recorded = {
      {0, 0.7071068, 0.7071068, 0}, {0.7071068, 0, 0, 0.7071068}, {0.5, 0.5, 0.5, 0.5}, {0.5, -0.5, 0.5, 0.5}};
  json::Array cases;
  for (int order = 0; order < 6; ++order) {
    std::vector<FbxRotation> quats;
    for (const double b : middles) {
      for (const auto& ac : outers) {
        // Built from the inside out: first axis, then middle, then third. The middle axis gets b,
        // which puts the pose on the pole or at the chosen distance from it.
        const auto q =
            mul(about(kAxes[order][2], ac[1]), mul(about(kAxes[order][1], b), about(kAxes[order][0], ac[0])));
        // Rounding to 32-bit floats moves the rotation a little, so a pose meant for the pole can
        // land just beside it.
        quats.push_back(
            {static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]), static_cast<float>(q[3])});
      }
    }
    for (const auto& q : recorded) quats.push_back({q[0], q[1], q[2], q[3]});
    json::Array qs, single, curve;
    // Neighbours in this list have nothing to do with each other, so the curves may jump here. The
    // test therefore looks at max_rot and leaves max_step alone.
    const EulerCurves e = quat_track_to_euler_curves(quats, order);
    for (std::size_t k = 0; k < quats.size(); ++k) {
      qs.emplace_back(json::Array{quats[k][0], quats[k][1], quats[k][2], quats[k][3]});
      // Each key is decomposed alone, with no look at the one before, unlike the curves made
      // above.
      const auto a =
          quat_to_euler_degrees({quats[k][0], quats[k][1], quats[k][2], quats[k][3]}, static_cast<EulerOrder>(order));
      ASSERT_TRUE(a);
      // As the writers keep them: 32-bit floats.
      single.emplace_back(
          json::Array{static_cast<float>((*a)[0]), static_cast<float>((*a)[1]), static_cast<float>((*a)[2])});
      curve.emplace_back(json::Array{e.x[k], e.y[k], e.z[k]});
    }
    // Two sets of angles for the same rotations, so twelve cases in all. The quaternions are
    // copied because both need them; the angles are moved.
    for (json::Array* angles : {&single, &curve}) {
      json::Object c;
      c.insert_or_assign("order", order);
      c.insert_or_assign("quats", qs);
      c.insert_or_assign("angles", std::move(*angles));
      cases.emplace_back(std::move(c));
    }
  }
  const fs::path file =
      plimo::testsupport::write_file(dir.path, "poles.json", json::to_compact(json::Value(std::move(cases))));
  auto run = plimo::testsupport::run_program({kPython, test::tool_path("euler_check.py"), file.string()}, dir.path);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  auto out = json::parse(run.out);
  ASSERT_TRUE(out) << run.out;
  // About 2e-4 degrees: float angles near 180 are exact to about 1e-5 degrees, and at a pole
  // what a quaternion's rounding leaves of the first angle is dropped.
  EXPECT_LT(out->if_object()->find("max_rot")->as_f64(), 4e-6) << run.out;
}

// --- the export entry's files ---

class FbxExportFiles : public plimo::testsupport::TempDirTest {
 protected:
  fs::path take_file(const std::string& name = "Take01.ptk") {
    TakeBuilder b({"Hips", "Spine"}, {}, 60);
    // Ten frames, 10 ms apart: i * 10 in milliseconds is i / 100 in seconds.
    for (int i = 0; i < 10; ++i) b.frame(i * 10.0, body_at(i / 100.0));
    const fs::path p = dir_ / name;
    // EXPECT and not ASSERT, because an ASSERT returns without a value and does not compile in a
    // function that returns a path.
    EXPECT_TRUE(test::write_take_file(b.done(), p));
    return p;
  }
};

TEST_F(FbxExportFiles, RefusesAnOutputNamingTheTakeOrTheCharacter) {
  const fs::path take = take_file();
  const std::string before = slurp(take);
  // On a file system that tells case apart this names a file that does not exist, and it is
  // refused all the same.
  const fs::path upper = dir_ / "TAKE01.PTK";
  for (const auto& [output, character] :
       std::vector<std::pair<fs::path, std::optional<fs::path>>>{{take, std::nullopt},
                                                                 {upper, std::nullopt},
                                                                 {fs::relative(take), std::nullopt},
                                                                 {dir_ / "c.fbx", dir_ / "c.fbx"}}) {
    // In the last pair neither the output nor the character exists, yet the answer is the one
    // about equal paths, so that check comes before the character is read.
    auto r = fbx_export_take(take, {std::nullopt, character}, output);
    ASSERT_FALSE(r);
    EXPECT_EQ(fbx_export_error_text(r.error()), "원본 파일과 다른 저장 경로를 골라 주세요");
  }
  EXPECT_EQ(slurp(take), before);
  EXPECT_FALSE(fs::exists(dir_ / "c.fbx"));
}

TEST_F(FbxExportFiles, AnOutputLinkedToTheTakeLeavesTheTakeWhole) {
  const fs::path take = take_file();
  const std::string before = slurp(take);
  const fs::path hard = dir_ / "hard.fbx";
  const fs::path soft = dir_ / "soft.fbx";
  // A hard link is a second name for the take's own data. Writing into the existing file would
  // change the take as well; the export has to put a new file under the output's name.
  fs::create_hard_link(take, hard);
  fs::create_symlink(take, soft);
  for (const fs::path& out : {hard, soft}) {
    auto r = fbx_export_take(take, {}, out);
    // A symbolic link to the take names the take itself: refused.
    if (out == soft) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << fbx_export_error_text(r.error());
    const std::string bytes = slurp(out);
    EXPECT_TRUE(fbx_read_file(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
  }
  EXPECT_EQ(slurp(take), before);
}

TEST_F(FbxExportFiles, FailuresLeaveNoFileAndAnExistingOutputIsReplacedWhole) {
  const fs::path take = take_file();
  auto missing = fbx_export_take(take, {}, dir_ / "no" / "out.fbx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FbxExportError::Kind::Io);
  // A search backwards from position 0 can match only at the start, so this tests the beginning of
  // the message. The system's reason after the colon is left open.
  EXPECT_EQ(
      fbx_export_error_text(missing.error()).rfind((dir_ / "no" / "out.fbx").string() + "에 저장하지 못했어요: ", 0),
      0u)
      << fbx_export_error_text(missing.error());
  // The folder exists here and the take does not, so the failure must be told as one of reading
  // the take, not of writing.
  auto unread = fbx_export_take(dir_ / "none.ptk", {}, dir_ / "none.fbx");
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().kind, FbxExportError::Kind::Take);
  EXPECT_EQ(fbx_export_error_text(unread.error()).rfind("녹화를 읽지 못했어요: ", 0), 0u);

  // A file already at the output path. The refused export must leave its bytes alone, and the good
  // one must leave a file that reads as FBX with none of the old content around it.
  const fs::path out = write("Take01.fbx", std::string(100000, 'x'));
  auto bad = fbx_export_take(take, {1e300, std::nullopt}, out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(slurp(out), std::string(100000, 'x'));
  auto r = fbx_export_take(take, {}, out);
  ASSERT_TRUE(r) << fbx_export_error_text(r.error());
  EXPECT_EQ(r->frames, 10u);
  EXPECT_EQ(r->bones, 2u);
  const std::string bytes = slurp(out);
  EXPECT_TRUE(fbx_read_file(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
  // Nothing but the take and the output is left in the folder.
  std::size_t files = 0;
  // The count also covers the failed exports above: a temporary file left by one of them would
  // make it three.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 2u);
}

TEST_F(FbxExportFiles, TwoExportsOfOneTakeAtOnceLeaveOneWholeFile) {
  TakeBuilder b({"Hips", "Spine", "Chest"}, {}, 120);
  // About 25 seconds of frames, to make it likely that the two exports overlap.
  for (int i = 0; i < 3000; ++i) b.frame(i * (1000.0 / 120), body_at(i / 120.0));
  const fs::path take = dir_ / "Long.ptk";
  ASSERT_TRUE(test::write_take_file(b.done(), take));
  const fs::path out = dir_ / "Long.fbx";
  // One slot per thread, read after both joins, so no lock is needed. The checks stay in the main
  // thread.
  std::optional<std::string> errors[2];
  std::thread t0([&] {
    auto r = fbx_export_take(take, {}, out);
    if (!r) errors[0] = fbx_export_error_text(r.error());
  });
  std::thread t1([&] {
    auto r = fbx_export_take(take, {}, out);
    if (!r) errors[1] = fbx_export_error_text(r.error());
  });
  t0.join();
  t1.join();
  // The message is evaluated only when the check fails, which is when the slot holds a text.
  EXPECT_FALSE(errors[0]) << *errors[0];
  EXPECT_FALSE(errors[1]) << *errors[1];
  const std::string bytes = slurp(out);
  auto doc = fbx_read_file(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  ASSERT_TRUE(doc) << doc.error();
  auto again = fbx_write_file(*doc);
  ASSERT_TRUE(again);
  // Bytes of the other export left behind the end of the document would make the file longer than
  // what the writer makes of it.
  EXPECT_EQ(again->size(), bytes.size());
}

}  // namespace

namespace {

// Takes as the take writer stores them, with what real recordings hold: gaps, frames of the face
// alone, values that are not numbers, empty rotations, times out of order or repeated, and parents
// of the take's own that loop.
TEST_F(FbxExportFiles, RecordedTakesWithFaultsAsTheWriterStoresThem) {
  // Two bones of seven numbers each, with no rotation. The faulty copies change one place: nan the
  // first position of Hips, inf the last rotation number of Spine, and zero leaves Spine a
  // rotation of four zeros.
  const std::vector<float> good = {0, 1, 0, 0, 0, 0, 1, 0, 0.1f, 0, 0, 0, 0, 1};
  const std::vector<float> nan = {std::nanf(""), 1, 0, 0, 0, 0, 1, 0, 0.1f, 0, 0, 0, 0, 1};
  const std::vector<float> inf = {0, 1, 0, 0, 0, 0, 1, 0, 0.1f, 0, 0, 0, 0, -INFINITY};
  const std::vector<float> zero = {0, 1, 0, 0, 0, 0, 1, 0, 0.1f, 0, 0, 0, 0, 0};
  const std::vector<float> shape = {0.5f};
  // The pointer leads to one of the vectors above, which must therefore outlive the table.
  struct Frame {
    double t;
    const std::vector<float>* body;  // null: the face alone
  };
  // For a refused case the error is the whole message; otherwise it is not looked at.
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::optional<double> fps;
    const char* meta;
    std::uint64_t keys;  // 0: refused
    const char* error;
  };
  // At 100 fps a key falls every 10 ms. A take ending at 2015 ms holds steps 0 to 201, so 202
  // keys. The bad value at 5 ms lies between the keys at 0 and 10 and does no harm. For times 0,
  // 20, 10 the two keys fit an end at the last stored frame, 10 ms; the largest time would give
  // three. Frames of the face alone before the first pose still count: four keys. Parents that
  // loop among recorded bones are accepted, while Spine hung from Chest, which the take lacks, is
  // refused.
  const Case cases[] = {
      {"gap of two seconds", {{0, &good}, {10, &good}, {2010, &good}}, std::nullopt, nullptr, 3, ""},
      {"gap resampled", {{0, &good}, {10, &good}, {2015, &good}}, 100.0, nullptr, 202, ""},
      {"face first", {{0, nullptr}, {5, nullptr}, {10, &good}, {15, nullptr}}, std::nullopt, nullptr, 4, ""},
      {"face only", {{0, nullptr}, {5, nullptr}}, std::nullopt, nullptr, 0, "본 데이터가 없는 녹화예요: Hips"},
      {"nan", {{0, &good}, {10, &nan}}, std::nullopt, nullptr, 0, "본 데이터에 올바르지 않은 값이 있어요: Hips"},
      {"inf in a later bone",
       {{0, &good}, {10, &inf}},
       std::nullopt,
       nullptr,
       0,
       "본 데이터에 올바르지 않은 값이 있어요: Spine"},
      {"nan between keys", {{0, &good}, {5, &nan}, {10, &good}}, 100.0, nullptr, 2, ""},
      {"zero rotation", {{0, &zero}}, std::nullopt, nullptr, 0, "회전 값이 비어 있는 본이 있어요: Spine"},
      {"out of order",
       {{0, &good}, {20, &good}, {10, &good}},
       std::nullopt,
       nullptr,
       0,
       "녹화 프레임 시간이 앞으로 가지 않는 구간이 있어요. fps를 지정해 다시 내보내 주세요"},
      {"out of order resampled", {{0, &good}, {20, &good}, {10, &good}}, 100.0, nullptr, 2, ""},
      {"repeated time",
       {{0, &good}, {10, &good}, {10, &good}},
       std::nullopt,
       nullptr,
       0,
       "녹화 프레임 시간이 앞으로 가지 않는 구간이 있어요. fps를 지정해 다시 내보내 주세요"},
      {"parents loop", {{0, &good}}, std::nullopt, R"({"skeletonParents":{"Spine":"Spine","Hips":"Spine"}})", 1, ""},
      {"parents loop through a missing bone",
       {{0, &good}},
       std::nullopt,
       R"({"skeletonParents":{"Spine":"Chest"}})",
       0,
       "골반(Hips)에 이어지지 않는 녹화 본이 있어요"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TakeBuilder b({"Hips", "Spine"}, {"jawOpen"}, 60);
    for (const Frame& f : c.frames)
      b.frame(f.t, f.body ? std::span<const float>(*f.body) : std::span<const float>(), shape);
    PtkTake take = b.done();
    if (c.meta) take.header.meta = *json::parse(c.meta);
    const fs::path file = dir_ / "t.ptk";
    // The cases share one file name, so the take of the case before is removed and cannot stand in
    // for this one.
    fs::remove(file);
    ASSERT_TRUE(test::write_take_file(take, file));
    const fs::path out = dir_ / "t.fbx";
    auto r = fbx_export_take(file, {c.fps, std::nullopt}, out);
    if (c.keys == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(fbx_export_error_text(r.error()), c.error);
      // This holds only because each successful case removes its output at the end of the loop.
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    ASSERT_TRUE(r) << fbx_export_error_text(r.error());
    EXPECT_EQ(r->frames, c.keys);
    const std::string bytes = slurp(out);
    EXPECT_TRUE(fbx_read_file(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
    fs::remove(out);
  }
}

}  // namespace

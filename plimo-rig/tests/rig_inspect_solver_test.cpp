// tools/rig-inspect's solver inputs: every Blender character with calibration frames of three
// performers prints a skeleton description of the solver's sizes, and controls or frames that a
// user gets wrong are reported.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "plimo/base/json.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/rig/calibration_input.hpp"
#include "plimo/rig/controls.hpp"
#include "plimo/testsupport/blender.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "solver_fixture.hpp"

namespace plimo::rig {
namespace {

namespace fs = std::filesystem;
using base::json::Array;
using base::json::Object;
using base::json::Value;

// Runs the rig-inspect program as a child process and checks its exit status and the JSON it
// prints. The entries here pair a character name with options for the Blender scripts; the name
// before the colon is also the file stem that the fixture's character() turns into a path.
// Calibration frames are random poses of a synthetic performer, written as JSON into the test's
// temporary directory. The first test crosses the characters with three performer sizes, the
// second gives one character faulty controls and frames. Both look into the printed document
// through path(), which answers null for anything absent.
const std::vector<std::string> kCharacterSpecs = {"mixamo:scheme=mixamo",
                                                  "mixamo_ends:scheme=mixamo,ends",
                                                  "rigify:scheme=rigify",
                                                  "rigify_ends:scheme=rigify,ends",
                                                  "vrm:scheme=vrm",
                                                  "vrm_ends:scheme=vrm,ends",
                                                  "biped:scheme=biped",
                                                  "biped_ends:scheme=biped,ends",
                                                  "unreal:scheme=unreal",
                                                  "unreal_ends:scheme=unreal,ends",
                                                  "knee:scheme=knee",
                                                  "knee_zup_ends:scheme=knee,ends,zup",
                                                  "mixamo_default:scheme=mixamo,default"};

// The program is run from the build tree, so it has to be built before these tests start.
const std::string kTool = std::string(PLIMO_BINARY_DIR) + "/tools/rig-inspect/rig-inspect";

Value numbers(std::span<const double> v) {
  Array a;
  for (double x : v) a.emplace_back(x);
  return a;
}

// Eight frames of a performer, each under another world pose.
std::string frames_json(double size, std::uint32_t seed, int bad_status_frame = -1) {
  // A fixed seed repeats the same poses on every run, while one generator shared by the eight
  // frames gives them different poses.
  std::mt19937 rng(seed);
  Array frames;
  for (int i = 0; i < 8; ++i) {
    // The offsets depend on the size alone, so the frames show one body in different poses; the
    // near-zero deviation expected below rests on that.
    auto c = test::pose_performer(test::performer_offsets(size), rng, 1.0);
    // The default of -1 equals no frame number, so all frames stay whole unless a caller picks one
    // from 0 to 7 to lose a status entry.
    if (i == bad_status_frame) c.status[4] = 0;
    Object f;
    f.insert_or_assign("positions", numbers(c.positions));
    f.insert_or_assign("rotations", numbers(c.rotations));
    Array status;
    for (auto s : c.status) status.emplace_back(s);
    f.insert_or_assign("status", std::move(status));
    frames.push_back(std::move(f));
  }
  return base::json::to_compact(Value(std::move(frames)));
}

// Follows object keys down from a value and gives null when a key is absent or a step is not an
// object, so absence can be tested as well as presence. The result points into the document passed
// in, which must outlive it.
const Value* path(const Value& v, std::initializer_list<std::string_view> keys) {
  const Value* at = &v;
  for (auto k : keys) {
    if (at == nullptr || at->if_object() == nullptr) return nullptr;
    at = at->if_object()->find(k);
  }
  return at;
}

// Accepts finite numbers and booleans at any depth and rejects strings and nulls. An empty array
// or object passes, which is why the array sizes are checked separately.
bool all_numbers(const Value& v) {
  if (v.is_number()) return std::isfinite(v.as_f64());
  if (const auto* a = v.if_array()) {
    for (const auto& x : *a) {
      if (!all_numbers(x)) return false;
    }
    return true;
  }
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) {
      if (!all_numbers(m.value)) return false;
    }
    return true;
  }
  return v.is_bool();
}

class RigInspectSolver : public ::testing::Test {
 protected:
  static fs::path character(const std::string& name) {
    // A function-local static: the first call makes the characters and later calls in the same
    // process reuse them, whichever test comes first.
    static const testsupport::BlenderOutput made = testsupport::blender_output_once(
        {std::string(PLIMO_SOURCE_DIR) + "/plimo-rig/tests/tools/make-characters.py",
         std::string(PLIMO_SOURCE_DIR) + "/plimo-fbx/tests/tools/make_character.py"},
        kCharacterSpecs, fs::path(PLIMO_BINARY_DIR) / "plimo-rig", "blender-characters");
    // An expectation, not an assertion, since a function that returns a value cannot use gtest's
    // fatal checks. The path is still returned after a failure.
    EXPECT_TRUE(made.error.empty()) << made.error;
    return made.dir / (name + ".fbx");
  }
  testsupport::TempDir dir_;
};

TEST_F(RigInspectSolver, EveryCharacterAndPerformerPrintsADescription) {
  const std::vector<double> sizes = {0.8, 1.0, 1.25};
  std::vector<fs::path> frame_files;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    // The files are written once per performer, with seeds 10, 11 and 12, and then shared by all
    // characters.
    frame_files.push_back(
        testsupport::write_file(dir_.path, "frames" + std::to_string(k) + ".json", frames_json(sizes[k], 10 + k)));
  }
  int described = 0;
  for (const auto& spec : kCharacterSpecs) {
    // "mixamo_ends:scheme=mixamo,ends" gives "mixamo_ends", the stem of its FBX file.
    const std::string name = spec.substr(0, spec.find(':'));
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      SCOPED_TRACE(name + " performer " + std::to_string(sizes[k]));
      const auto run = testsupport::run_program(
          {kTool, character(name).string(), "--calibration", frame_files[k].string()}, dir_.path);
      ASSERT_EQ(run.status, 0) << run.err;
      const auto doc = base::json::parse(run.out);
      ASSERT_TRUE(doc) << doc.error().text();
      const Value* inputs = path(*doc, {"solverInputs"});
      ASSERT_NE(inputs, nullptr);
      EXPECT_NE(path(*inputs, {"controls", "valid"}), nullptr);
      const Value* calibration = path(*inputs, {"calibration"});
      ASSERT_NE(calibration, nullptr);
      // A usable frame carries "ok"; an unusable one carries "error" instead, as the second test
      // shows.
      for (const auto& f : *path(*calibration, {"frames"})->if_array()) EXPECT_NE(path(f, {"ok"}), nullptr);
      EXPECT_LT(path(*calibration, {"largestDeviationMm"})->as_f64(), 1e-6);
      // Hip height grows linearly with the performer: 80 for size 0.8 and 125 for size 1.25.
      EXPECT_NEAR(path(*calibration, {"source", "hipHeight"})->as_f64(), 100 * sizes[k], 1e-6);
      // The full description is only demanded when role detection and setup raised no issue;
      // otherwise an error must stand in its place.
      if (path(*doc, {"issues"})->if_array()->empty()) {
        const Value* d = path(*calibration, {"description"});
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(path(*d, {"error"}), nullptr) << base::json::to_compact(*d);
        const auto n = static_cast<std::size_t>(path(*d, {"jointCount"})->as_f64());
        EXPECT_GE(n, 21u);
        // The tables are flat and grow with the joint count: 21 joints give 21 * 27 = 567 and 21 *
        // 48 = 1008 numbers. The source offsets keep one length for any character.
        EXPECT_EQ(path(*d, {"characterFrames"})->if_array()->size(), n * 27);
        EXPECT_EQ(path(*d, {"restTables"})->if_array()->size(), n * 48);
        EXPECT_EQ(path(*d, {"sourceOffsets"})->if_array()->size(), 69u);
        EXPECT_TRUE(all_numbers(*d));
        EXPECT_TRUE(all_numbers(*path(*inputs, {"targets"})));
        EXPECT_EQ(path(*inputs, {"effectorTargets", "entries"})->if_array()->size(), 6u);
        EXPECT_EQ(path(*inputs, {"params"})->if_array()->size(), 20u);
        ++described;
      } else {
        // The 100x object scale: no rest setup, said in the description's place.
        EXPECT_NE(path(*calibration, {"description", "error"}), nullptr);
      }
    }
  }
  // 13 characters times 3 performers make 39 runs. At least 36 must be described, so at most one
  // character's three runs can take the error branch without failing the test.
  EXPECT_GE(described, 12 * 3);
}

TEST_F(RigInspectSolver, ControlsAndFramesAUserGetsWrong) {
  const std::string fbx = character("mixamo").string();
  Controls wide = controls_default();
  // A scale of 20 is well-formed JSON but out of range. Such an error is reported inside the
  // document with exit status 0, unlike an unreadable file, which ends the run with status 1.
  wide.character_scale = 20;
  const auto bad_controls = testsupport::write_file(dir_.path, "wide.json", controls_to_json(wide));
  auto run = testsupport::run_program({kTool, fbx, "--controls", bad_controls.string()}, dir_.path);
  ASSERT_EQ(run.status, 0) << run.err;
  auto doc = base::json::parse(run.out);
  ASSERT_TRUE(doc);
  EXPECT_EQ(path(*doc, {"solverInputs", "controls", "error"})->if_string() != nullptr, true);
  EXPECT_EQ(*path(*doc, {"solverInputs", "controls", "error"})->if_string(), controls_text::kCharacterScale);
  // With refused controls the params are left out altogether, while the targets repeat the reason.
  EXPECT_EQ(path(*doc, {"solverInputs", "params"}), nullptr);
  EXPECT_EQ(*path(*doc, {"solverInputs", "targets", "error"})->if_string(), controls_text::kCharacterScale);

  // A partial tree: the rest at its defaults; footOutwardCm reaches the foot offsets.
  const auto partial = testsupport::write_file(dir_.path, "partial.json", R"({"footOutwardCm": 7})");
  run = testsupport::run_program({kTool, fbx, "--controls", partial.string()}, dir_.path);
  ASSERT_EQ(run.status, 0) << run.err;
  doc = base::json::parse(run.out);
  ASSERT_TRUE(doc);
  const auto& offsets = *path(*doc, {"solverInputs", "targets", "offsets"})->if_array();
  double sum = 0;
  // Absolute values keep opposite signs from cancelling: 7 for each foot sums to 14, which also
  // shows that the other offsets stayed at 0.
  for (const auto& v : offsets) sum += std::abs(v.as_f64());
  EXPECT_DOUBLE_EQ(sum, 14.0);

  const auto frames = testsupport::write_file(dir_.path, "frames.json", frames_json(1.0, 3, 2));
  run = testsupport::run_program({kTool, fbx, "--calibration", frames.string()}, dir_.path);
  ASSERT_EQ(run.status, 0) << run.err;
  doc = base::json::parse(run.out);
  ASSERT_TRUE(doc);
  const auto& checks = *path(*doc, {"solverInputs", "calibration", "frames"})->if_array();
  ASSERT_EQ(checks.size(), 8u);
  EXPECT_EQ(*path(checks[2], {"error"})->if_string(), calibration_text::kIncomplete);
  // One incomplete frame out of eight is marked but does not prevent the description.
  EXPECT_NE(path(*doc, {"solverInputs", "calibration", "description", "jointCount"}), nullptr);

  // The message is a part of the expected error output, and the flag chooses between the controls
  // and the calibration option.
  struct Bad {
    std::string name, text, message;
    bool controls;
  };
  // The cases cover broken syntax, a wrong value type, a wrong top-level type, a frame without all
  // its arrays, and a list that is never closed.
  const std::vector<Bad> bad = {
      {"broken.json", "{\"enabled\": tru", "broken.json", true},
      {"kind.json", "{\"sourceScale\": \"big\"}", "f64", true},
      {"frames1.json", "{\"frames\": 3}", "expected an array of frames", false},
      {"frames2.json", "[{\"positions\": [1, 2]}]", "frame 0 needs", false},
      {"frames3.json", "[{\"positions\": [], \"rotations\": [], \"status\": []}", "calibration frames:", false},
  };
  for (const Bad& b : bad) {
    const auto file = testsupport::write_file(dir_.path, b.name, b.text);
    run = testsupport::run_program({kTool, fbx, b.controls ? "--controls" : "--calibration", file.string()}, dir_.path);
    EXPECT_EQ(run.status, 1) << b.name;
    EXPECT_NE(run.err.find(b.message), std::string::npos) << b.name << ": " << run.err;
  }
  // An option without its value is a usage error with status 2, kept apart from the status 1 of a
  // bad file.
  run = testsupport::run_program({kTool, fbx, "--controls"}, dir_.path);
  EXPECT_EQ(run.status, 2);
  run = testsupport::run_program({kTool, fbx, "--calibration", (dir_.path / "missing.json").string()}, dir_.path);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("missing.json"), std::string::npos);
}

}  // namespace
}  // namespace plimo::rig

// The solver inputs against a numpy/scipy reference written from the rules
// (tests/solver_inputs_check.py): rotation offsets against scipy's Euler angles, synthetic
// performers whose frames must give back their known offsets, numpy's median, and the source
// skeleton and calibration values of every Blender character at three performer sizes.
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
#include "plimo/rig/character.hpp"
#include "plimo/rig/controls.hpp"
#include "plimo/rig/solver_skeleton.hpp"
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

// The Blender characters of the rig tests (same script and arguments, so the same made files).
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

// Flattens a run of doubles into a JSON array in the same order. A Vec3 gives 3 entries and a set
// of performer offsets gives 69, so one helper serves both shapes sent to the script.
Value numbers(std::span<const double> v) {
  Array a;
  for (double x : v) a.emplace_back(x);
  return a;
}

// The reverse of numbers(). The pointer from if_array() is used unchecked, so the value must be an
// array. The length is not checked here either, so callers that index the result rely on the
// script's output having the expected shape.
std::vector<double> doubles(const Value& v) {
  std::vector<double> out;
  for (const auto& x : *v.if_array()) out.push_back(x.as_f64());
  return out;
}

// Returns a reference into v, so the parsed document must stay alive while the result is used. The
// key must be present, because the result of find() is dereferenced directly.
const Value& at(const Value& v, std::string_view key) { return *v.if_object()->find(key); }

TEST(SolverInputsReference, AgainstNumpyAndScipy) {
  // The script is later started by this absolute path, so its absence is reported here with a
  // hint, before the slow character files are made.
  ASSERT_TRUE(fs::exists("/usr/bin/python3")) << "Debian's python3 is needed (scripts/setup)";
  const auto made =
      testsupport::blender_output_once({std::string(PLIMO_SOURCE_DIR) + "/plimo-rig/tests/tools/make-characters.py",
                                        std::string(PLIMO_SOURCE_DIR) + "/plimo-fbx/tests/tools/make_character.py"},
                                       kCharacterSpecs, fs::path(PLIMO_BINARY_DIR) / "plimo-rig", "blender-characters");
  ASSERT_TRUE(made.error.empty()) << made.error;

  std::vector<SolverSkeleton> characters;
  std::vector<double> hips;
  for (const auto& spec : kCharacterSpecs) {
    // The part before the colon is also the file name: "knee_zup_ends:scheme=knee,ends,zup" is
    // read from knee_zup_ends.fbx.
    const std::string name = spec.substr(0, spec.find(':'));
    const std::string bytes = testsupport::slurp(made.dir / (name + ".fbx"));
    ASSERT_FALSE(bytes.empty()) << name;
    const auto rig = rig_load_character(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), {});
    ASSERT_TRUE(rig) << name << ": " << rig.error();
    // The armature at Blender's default 100x object scale is refused with an issue: no setup.
    if (!rig->setup) continue;
    auto skeleton = rig_skeleton_copy(*rig->setup);
    ASSERT_TRUE(skeleton) << name << ": " << skeleton.error();
    // Skeleton and hip height are pushed together, so one index reads both lists. A refused
    // character is in neither, which means that this index need not match the position in
    // kCharacterSpecs.
    characters.push_back(std::move(*skeleton));
    hips.push_back(rig->setup->hip_height);
  }

  // Only one of the 13 characters may drop out through the `continue` above. Without this bound, a
  // loader that refused more of them would just make the test smaller and still pass.
  ASSERT_GE(characters.size(), kCharacterSpecs.size() - 1);
  // A fixed seed gives the same engine output on each run, so a failure can be repeated.
  std::mt19937 rng(41);
  std::uniform_real_distribution<double> angle(-360, 360);
  // The fixed angles cover no turn, a quarter turn about each axis alone, full turns in both
  // directions with a negative zero, and a mixed case. The middle angle at 90 is where Euler
  // angles become singular, which a matrix comparison does not mind. With the 50 random ones there
  // are 56.
  std::vector<Vec3> angles = {{0, 0, 0}, {90, 0, 0}, {0, 90, 0}, {0, 0, 90}, {-360, 360, -0.0}, {30, 45, 60}};
  for (int i = 0; i < 50; ++i) angles.push_back({angle(rng), angle(rng), angle(rng)});
  const std::vector<double> sizes = {0.85, 1.0, 1.2};

  Object doc;
  doc.insert_or_assign("seed", 41);
  Array rotations, performers, calibrations;
  for (const Vec3& a : angles) rotations.push_back(numbers(a));
  for (double k : sizes) performers.push_back(numbers(test::performer_offsets(k)));
  // The C++ side's record of one calibration request. `character` indexes the loaded skeletons and
  // `hips`, not kCharacterSpecs.
  struct Case {
    std::size_t character;
    double size, scale;
    bool bind;
  };
  std::vector<Case> cases;
  for (std::size_t c = 0; c < characters.size(); ++c) {
    for (double k : sizes) {
      // The three combinations are bind at scale 1, no bind at scale 1, and no bind at scale 1.7.
      // With 12 loaded characters and 3 sizes that makes 12 * 3 * 3 = 108 cases.
      for (const auto& [scale, bind] : std::vector<std::pair<double, bool>>{{1.0, true}, {1.0, false}, {1.7, false}}) {
        // Pushed in the same iteration as the JSON object below, so cases[i] and calibrations[i]
        // describe the same request. The comparison at the end pairs them by index alone.
        cases.push_back({c, k, scale, bind});
        Object ch;
        Array ids, parents, offsets;
        for (std::uint64_t id : characters[c].ids) ids.emplace_back(id);
        for (std::int32_t p : characters[c].parents) parents.emplace_back(p);
        for (const Vec3& o : characters[c].offsets) offsets.push_back(numbers(o));
        ch.insert_or_assign("ids", std::move(ids));
        ch.insert_or_assign("parents", std::move(parents));
        ch.insert_or_assign("offsets", std::move(offsets));
        Object one;
        one.insert_or_assign("character", std::move(ch));
        // The body goes out unscaled with the scale beside it. The C++ side likewise builds its
        // source from unscaled offsets and multiplies afterwards, so scaling here as well would
        // apply it twice.
        one.insert_or_assign("body", numbers(test::performer_offsets(k)));
        one.insert_or_assign("scale", scale);
        one.insert_or_assign("hip_height", hips[c]);
        one.insert_or_assign("bind", bind);
        calibrations.push_back(std::move(one));
      }
    }
  }
  doc.insert_or_assign("rotations", std::move(rotations));
  doc.insert_or_assign("performers", std::move(performers));
  doc.insert_or_assign("calibrations", std::move(calibrations));

  testsupport::TempDir dir;
  const auto input = testsupport::write_file(dir.path, "input.json", base::json::to_compact(Value(std::move(doc))));
  // One run of the script answers all requests, so Python and scipy start only once. The results
  // come back on standard output, and standard error is kept for the failure message below.
  const auto run = testsupport::run_program(
      {"/usr/bin/python3", std::string(PLIMO_SOURCE_DIR) + "/plimo-rig/tests/solver_inputs_check.py", input.string()},
      dir.path, {}, std::chrono::seconds(300));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto out = base::json::parse(run.out);
  ASSERT_TRUE(out) << out.error().text();

  // Rotation offsets: scipy's intrinsic XYZ is Rx Ry Rz.
  const auto& rot = *at(*out, "rotations").if_array();
  // The sizes must agree before the loop indexes the answer. A short answer would otherwise be
  // read past its end.
  ASSERT_EQ(rot.size(), angles.size());
  for (std::size_t i = 0; i < angles.size(); ++i) {
    const Mat3 m = rotation_offset_matrix(angles[i]);
    const auto want = doubles(rot[i]);
    for (std::size_t k = 0; k < 9; ++k) EXPECT_NEAR(m[k], want[k], 1e-14) << i;
  }

  // Synthetic performers: every frame gives back the known offsets; the median is numpy's.
  const auto& perf = *at(*out, "performers").if_array();
  ASSERT_EQ(perf.size(), sizes.size());
  for (std::size_t p = 0; p < sizes.size(); ++p) {
    const Body23Offsets want = test::performer_offsets(sizes[p]);
    for (const auto& frame : *at(perf[p], "frames").if_array()) {
      const auto positions = doubles(at(frame, "positions"));
      const auto quats = doubles(at(frame, "rotations"));
      // 23 joints give 23 * 3 = 69 position numbers and 23 * 4 = 92 quaternion numbers. The copies
      // below do not check bounds, so a frame must hold no more than that.
      std::array<double, 69> pos{};
      std::array<double, 92> q{};
      std::copy(positions.begin(), positions.end(), pos.begin());
      std::copy(quats.begin(), quats.end(), q.begin());
      std::array<std::int32_t, 23> status;
      // All 23 joints get the same status, so no frame here differs from another by its status
      // values.
      status.fill(1);
      const auto got = body23_frame_check(pos, q, status);
      ASSERT_TRUE(got) << got.error();
      for (std::size_t i = 0; i < 69; ++i) EXPECT_NEAR((*got)[i], want[i], 1e-9) << p << " " << i;
    }
    std::vector<Body23Offsets> noisy;
    for (const auto& n : *at(perf[p], "noisy").if_array()) {
      const auto v = doubles(n);
      Body23Offsets o{};
      std::copy(v.begin(), v.end(), o.begin());
      noisy.push_back(o);
    }
    // The median is taken over the noisy frames and compared value by value, with a tighter bound
    // than the frame check above, which has to recover offsets from positions and rotations first.
    const auto median = body23_median_pose(noisy);
    const auto want_median = doubles(at(perf[p], "median"));
    for (std::size_t i = 0; i < 69; ++i) EXPECT_NEAR(median[i], want_median[i], 1e-12) << i;
  }

  // Source skeleton and the 69 values of every character and performer.
  const auto& cal = *at(*out, "calibrations").if_array();
  ASSERT_EQ(cal.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("character " + std::to_string(c.character) + " size " + std::to_string(c.size) + " scale " +
                 std::to_string(c.scale) + (c.bind ? " bind" : ""));
    const auto source = rig_source_from_body23(test::performer_offsets(c.size), std::nullopt);
    ASSERT_TRUE(source) << source.error();
    const auto want_source = doubles(at(cal[i], "source"));
    // The script's source list is flat: joint j starts at j * 3, so joint 2's offset is entries 6,
    // 7 and 8. This comparison comes before any scaling.
    for (std::size_t j = 0; j < 23; ++j) {
      for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(source->skeleton.offsets[j][k], want_source[j * 3 + k], 1e-12);
    }
    EXPECT_NEAR(source->hip_height, at(cal[i], "hip").as_f64(), 1e-12);
    // A copy is scaled so that `source` keeps its unscaled values. The hip height passed below
    // takes the same factor as the offsets; scaling only one of them would describe a body whose
    // height does not fit its bones.
    SolverSkeleton scaled = source->skeleton;
    for (Vec3& o : scaled.offsets) o = {o[0] * c.scale, o[1] * c.scale, o[2] * c.scale};
    const auto values = rig_solver_calibration(characters[c.character], scaled, source->hip_height * c.scale,
                                               hips[c.character], c.bind);
    ASSERT_TRUE(values) << values.error();
    const auto want = doubles(at(cal[i], "values"));
    // Checked before the loop reads 69 entries from `want`.
    ASSERT_EQ(want.size(), 69u);
    // The message counts from 1, so a mismatch at index 67 is reported as value 68.
    for (std::size_t k = 0; k < 69; ++k) EXPECT_NEAR((*values)[k], want[k], 1e-9) << "value " << k + 1;
  }
}

}  // namespace
}  // namespace plimo::rig

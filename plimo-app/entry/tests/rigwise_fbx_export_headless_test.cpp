// Takes recorded by a real `plimo headless` put back onto characters with `plimo export-fbx
// --character`: the test signal's actor and two Rigwise actors solved onto characters of the test
// signal's skeleton that Blender's own exporter wrote Y up with mixamorig: names and Z up with
// humanoid names (whose UpperChest Rigwise does not record). Blender imports every result: each
// joint is where numpy's forward kinematics of the take puts it, and assimp reads the hips' raw
// keys where they belong (plimo-core's fbx_retarget_check.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>

#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/app/testsupport/take_files.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/recording/fbx/binary.hpp"
#include "plimo/core/recording/fbx/retarget.hpp"
#include "plimo/core/recording/fbx/take_export.hpp"
#include "plimo/core/recording/ptk.hpp"
#include "plimo/core/skeleton.hpp"
#include "plimo/rig/controls.hpp"
#include "plimo/testsupport/blender.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "plimo/vmc/bones.hpp"

namespace plimo::app::test {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

const std::string kSource = PLIMO_SOURCE_DIR;
// Has to stay equal to the `--fps 30` given to `export-fbx` below: the reference poses are sampled
// on this timeline and compared key by key with the exported file.
constexpr double kFps = 30;

// The static inside makes the characters on the first call and hands the same result to later
// ones. Each `name:variant` argument leads to a `name.fbx` in the output's `dir`, which the test
// opens as `yup.fbx` and `zup.fbx`. A failure is not reported here but left in `error`, so a
// caller checks that before it uses a path.
const testsupport::BlenderOutput& characters() {
  static const testsupport::BlenderOutput made = [] {
    const fs::path skeleton = test_signal_skeleton();
    return testsupport::blender_output_once({kSource + "/plimo-core/tests/tools/fbx_retarget_blender.py",
                                             kSource + "/plimo-fbx/tests/tools/make_character.py", skeleton},
                                            {"humanoid", skeleton.string(), "yup:mixamo", "zup:zup"},
                                            fs::path(PLIMO_BINARY_DIR) / "plimo-app", "rigwise-fbx-characters");
  }();
  return made;
}

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  const std::string s = testsupport::slurp(p);
  return {s.begin(), s.end()};
}

// What numpy needs of a take exported at kFps: every key's values as the export samples them (in
// the take's metres and left-handed frame), the bones under the character's own names with their
// parents, and the character's unit.
std::string reference(const fs::path& take_path, const fs::path& character, std::size_t& keys) {
  // The checks are EXPECT with an early return because an ASSERT cannot be used in a function that
  // returns a value. On each of these failures the result is an empty string and `keys` keeps the
  // caller's 0, which the caller's minimum of 20 keys then turns into a fatal failure.
  auto take = core::ptk_load(take_path);
  EXPECT_TRUE(take);
  if (!take) return {};
  auto skeleton = core::take_skeleton_select(*take);
  auto timeline = core::fbx_timeline_build(*take, kFps);
  EXPECT_TRUE(skeleton && timeline);
  if (!skeleton || !timeline) return {};
  auto motion = core::take_skeleton_build(*take, *timeline, skeleton->bones);
  EXPECT_TRUE(motion);
  if (!motion) return {};
  auto doc = core::fbx_read_file(read_bytes(character));
  EXPECT_TRUE(doc);
  if (!doc) return {};
  const core::FbxDocIndex index = core::fbx_doc_index_build(*doc);
  // Maps the humanoid bone name, as the take spells it, to the name the character gives that bone.
  // Only `LimbNode` models are looked at, so a mesh or another node with a bone-like name cannot
  // take a bone's place.
  std::map<std::string, std::string> own;
  for (const auto& [id, o] : index.objects) {
    if (o.type_name != "Model" || o.class_name != "LimbNode") continue;
    if (const auto b = core::match_humanoid_bone(o.name)) own[std::string(vmc::human_bone_name(*b))] = o.name;
  }
  json::Array bones, frames;
  for (const core::TakeSkeletonBone& b : skeleton->bones) {
    json::Object o;
    // A take bone the character has no match for keeps its humanoid name, so the list stays as
    // long as the skeleton and the parent indices below still point at the right entries.
    o.insert_or_assign("name", own.count(b.name) ? own.at(b.name) : b.name);
    // Parents are indices into this same list; -1 marks a bone without one.
    o.insert_or_assign("parent", b.parent ? static_cast<double>(*b.parent) : -1.0);
    bones.push_back(std::move(o));
  }
  // Set only once everything has loaded, so a count above 0 also tells the caller that the
  // reference is complete.
  keys = timeline->key_times.size();
  for (std::size_t k = 0; k < keys; ++k) {
    json::Array v;
    for (std::size_t i = 0; i < skeleton->bones.size(); ++i) {
      // The motion is stored by bone and then key, while the reference wants one flat row per key,
      // so the indices swap here.
      const auto& p = motion->positions[i][k];
      const auto& q = motion->rotations[i][k];
      // Seven numbers a bone: position, then quaternion with w last. The export's values are
      // centimetres in a right-handed frame, so the position is divided by 100 and mirrored in z:
      // (10, 95, -3) becomes (0.1, 0.95, 0.03). The same mirror turns a rotation's x and y around
      // and leaves z and w; changing only one of the two would bend every chain the wrong way.
      for (const double x : {p[0] / 100, p[1] / 100, -p[2] / 100, -q[0], -q[1], q[2], q[3]}) v.push_back(x);
    }
    frames.push_back(std::move(v));
  }
  json::Object ref;
  ref.insert_or_assign("bones", std::move(bones));
  ref.insert_or_assign("frames", std::move(frames));
  ref.insert_or_assign("child_scale", 1.0);
  // A character file that states no unit scale counts as 1.
  ref.insert_or_assign("unit", core::fbx_doc_unit_scale_factor(index).value_or(1.0));
  return json::to_compact(json::Value(std::move(ref)));
}

class RigwiseFbxExportHeadless : public testsupport::TempDirTest {};

TEST_F(RigwiseFbxExportHeadless, RecordedTakesGoBackOntoBlenderCharactersWhereTheyWereRecorded) {
  const auto& made = characters();
  ASSERT_TRUE(made.error.empty()) << made.error;
  const fs::path data = dir_ / "data";
  prepare_data_dir(data, testsupport::free_port());
  // Used twice and must agree: the VMC listener in the settings is bound to it and the
  // `test-signal` child sends to it.
  const std::uint16_t signal_port = testsupport::free_port();

  // The performer stands for the calibration until both actors stream (at most two minutes), then
  // raises its arms for the rest of the run.
  const fs::path until = dir_ / "streaming";
  const auto script =
      testsupport::run_program({"/usr/bin/python3", kSource + "/tools/rigwise-performer/rigwise-performer", "--motion",
                                "arms", "--seconds", "160", "--calibrate", "120", "--until", until.string()},
                               dir_);
  ASSERT_EQ(script.status, 0) << script.err;
  fs::create_directories(dir_ / "cm");
  fs::copy_file(fs::path(PLIMO_BINARY_DIR) / "tools" / "sim-chingmu" / "libCMVrpn.so", dir_ / "cm" / "libCMVrpn.so");
  // The temporary stream closes at the end of the statement, so the script is completely on disk
  // before the instance starts.
  std::ofstream(dir_ / "cm" / "sim-chingmu.script", std::ios::binary) << script.out;
  auto settings = core::settings_load(data / "settings.json");
  ASSERT_TRUE(settings);
  settings->chingmu.enabled = true;
  settings->chingmu.dll_path = (dir_ / "cm" / "libCMVrpn.so").string();
  settings->chingmu.fps = 120;
  settings->vmc_in.enabled = true;
  // Listener id 1 is what the Signal actor's body source refers to below.
  settings->vmc_in.listeners = {core::VmcInListener{1, "Signal", signal_port}};
  ASSERT_TRUE(core::settings_save(data / "settings.json", *settings));

  core::Scene scene;
  scene.name = "Stage";
  core::Actor signal = core::actor_default();
  signal.id = 1;
  signal.name = "Signal";
  signal.body = core::BodySource{core::SourceBackend::VmcIn, 1, ""};
  // No outputs: the test needs the recorded take, not a stream.
  signal.outputs = {};
  scene.actors.push_back(signal);
  const std::vector<std::string> kinds = {"yup", "zup"};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    core::Actor a = core::actor_default();
    // Ids follow the signal's 1, so yup is 2 and zup is 3. Name and id together make the take's
    // file name, `yup_2.ptk` and `zup_3.ptk`, which the export list below spells out.
    a.id = static_cast<std::uint32_t>(2 + i);
    a.name = kinds[i];
    a.body = core::BodySource{core::SourceBackend::Rigwise, a.id, ""};
    a.outputs = {};
    core::RigwiseActor r;
    // Both actors follow the same performer, so the two takes differ by the character solved onto
    // and not by the motion.
    r.human = 0;
    r.character = (made.dir / (kinds[i] + ".fbx")).string();
    r.controls = rig::controls_to_value(rig::controls_default());
    a.rigwise = r;
    scene.actors.push_back(a);
  }
  ASSERT_TRUE(core::scene_files_add(data / "scenes", scene));

  testsupport::ChildOptions o;
  o.out = dir_ / "signal.out";
  o.err = dir_ / "signal.err";
  testsupport::ChildProcess test_signal({PLIMO_EXE, "test-signal", "--to", "127.0.0.1:" + std::to_string(signal_port)},
                                        o);
  HeadlessInstance instance;
  ASSERT_EQ(instance.start(dir_, data, {"--scene", "Stage"}), "");
  // The data folder goes in front of the subcommand, so each command reaches this test's instance.
  auto plimo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data.string()});
    return run_plimo(dir_, std::move(args));
  };
  // Both Rigwise actors are calibrated and stream before the take starts; then the arms move.
  auto solved = [&] {
    // Every level is checked because this is polled while the instance comes up; an answer that is
    // not yet the expected JSON just means "not yet". The pointers reach into `state`, which has
    // to outlive them.
    auto state = json::parse(plimo({"--json", "request", "GET", "/v1/rigwise"}).out);
    const json::Value* actors = state && state->if_object() ? state->if_object()->find("data") : nullptr;
    actors = actors && actors->if_object() ? actors->if_object()->find("actors") : nullptr;
    // The size check also keeps an empty list from passing, since `all_of` is true for no
    // elements.
    if (!actors || !actors->if_array() || actors->if_array()->size() != kinds.size()) return false;
    return std::all_of(actors->if_array()->begin(), actors->if_array()->end(), [](const json::Value& a) {
      const json::Value* state = a.if_object() ? a.if_object()->find("state") : nullptr;
      return state && state->if_string() && *state->if_string() == "streaming";
    });
  };
  // The limit is longer than the two minutes the performer can stand, so a slow start shows up as
  // a timeout with the instance's output.
  ASSERT_TRUE(testsupport::wait_until(solved, 180s)) << instance.output();
  // The file's mere existence ends the standing start; it must not appear before both actors
  // stream, or they would lose the pose they calibrate on.
  testsupport::write_file(dir_, until.filename().string(), "");
  const auto start = plimo({"record", "start", "--name", "take"});
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  auto frames = [&] {
    auto r = json::parse(plimo({"--json", "request", "GET", "/v1/recording"}).out);
    const json::Value* d = r && r->if_object() ? r->if_object()->find("data") : nullptr;
    const json::Value* rec = d && d->if_object() ? d->if_object()->find("recording") : nullptr;
    const json::Value* n = rec && rec->if_object() ? rec->if_object()->find("frames") : nullptr;
    // A missing count reads as 0, which keeps the wait going.
    return n ? n->as_f64() : 0.0;
  };
  // A second of the take's own frames for each of its three tracks (the count is of all tracks'
  // frames, at the default 60 a second); the exports below need at least 20 keys at 30 a second.
  ASSERT_TRUE(testsupport::wait_until([&] { return frames() >= 3 * 60; }, 300s)) << instance.output();
  // The recording is stopped before the instance, and the test signal last, so no track loses its
  // source while the take is still running.
  ASSERT_EQ(plimo({"record", "stop"}).status, 0);
  EXPECT_EQ(instance.stop(), std::optional<int>(0)) << instance.output();
  test_signal.stop(SIGTERM);

  // The test signal's take onto both characters, each Rigwise actor's onto its own.
  const fs::path takes = data / "recordings" / "take";
  // `name` is the stem of the exported FBX, its reference and its assimp dump; `character` picks
  // both the target file and, later, Blender's reading of that untouched character.
  struct Export {
    std::string name;
    fs::path take;
    std::string character;
  };
  const std::vector<Export> exports = {{"signal-yup", takes / "Signal_1.ptk", "yup"},
                                       {"signal-zup", takes / "Signal_1.ptk", "zup"},
                                       {"rigwise-yup", takes / "yup_2.ptk", "yup"},
                                       {"rigwise-zup", takes / "zup_3.ptk", "zup"}};
  std::vector<fs::path> inputs = {kSource + "/plimo-core/tests/tools/fbx_retarget_blender.py",
                                  kSource + "/plimo-fbx/tests/tools/make_character.py"};
  std::vector<std::string> args = {"read"};
  for (const std::string& k : kinds) {
    inputs.push_back(made.dir / (k + ".fbx"));
    // Each argument is `name=path:frames`. The characters themselves are read too, for one frame,
    // as the checker compares every export with the character it was made from.
    args.push_back(k + "=" + (made.dir / (k + ".fbx")).string() + ":1");
  }
  for (const Export& e : exports) {
    SCOPED_TRACE(e.name);
    const fs::path character = made.dir / (e.character + ".fbx");
    const fs::path out = dir_ / (e.name + ".fbx");
    const ProgramRun run =
        plimo({"export-fbx", e.take.string(), "--character", character.string(), "--out", out.string(), "--fps", "30"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::size_t keys = 0;
    testsupport::write_file(dir_, e.name + ".json", reference(e.take, character, keys));
    // Checked per export because the wait above counted the frames of all tracks together, and one
    // track could have lagged behind.
    ASSERT_GE(keys, 20u);
    const auto dump =
        testsupport::run_program({"assimp", "dump", out.string(), (dir_ / (e.name + ".assxml")).string()}, dir_);
    ASSERT_EQ(dump.status, 0) << dump.out << dump.err;
    inputs.push_back(out);
    args.push_back(e.name + "=" + out.string() + ":" + std::to_string(keys));
  }
  // One Blender run reads all six files, the two characters and the four exports, which is why it
  // comes between two loops over the exports.
  const auto read = testsupport::blender_output_once(inputs, args, dir_, "read");
  ASSERT_TRUE(read.error.empty()) << read.error;
  for (const Export& e : exports) {
    SCOPED_TRACE(e.name);
    // The checker takes its files by position: the reference, Blender's reading of the character,
    // Blender's reading of the export, then assimp's dump.
    const auto check =
        testsupport::run_program({"/usr/bin/python3", kSource + "/plimo-core/tests/tools/fbx_retarget_check.py",
                                  (dir_ / (e.name + ".json")).string(), (read.dir / (e.character + ".json")).string(),
                                  (read.dir / (e.name + ".json")).string(), (dir_ / (e.name + ".assxml")).string()},
                                 dir_);
    ASSERT_EQ(check.status, 0) << check.out << check.err;
    auto result = json::parse(check.out);
    ASSERT_TRUE(result) << check.out;
    const json::Object& r = *result->if_object();
    // The checker's distances are metres, hence the factor 100: its limit of 1e-4 prints as
    // 1.00e-02 cm.
    std::printf("%s: largest joint difference %.2e cm over %.0f joints, hips' raw keys %.2e cm\n", e.name.c_str(),
                100 * r.find("joint")->as_f64(), r.find("joints_checked")->as_f64(), 100 * r.find("raw")->as_f64());
    // Without this, a check that matched no joint by name would report no difference and pass.
    EXPECT_GT(r.find("joints_checked")->as_f64(), 0);
    // Counts must agree exactly, so an export that leaves out hips keys fails even if the
    // remaining ones are in place.
    EXPECT_EQ(r.find("raw_keys")->as_f64(), r.find("frames")->as_f64()) << check.out;
    // Within 0.01 cm.
    EXPECT_LT(r.find("joint")->as_f64(), 1e-4) << check.out;
    EXPECT_LT(r.find("raw")->as_f64(), 1e-4) << check.out;
    EXPECT_LT(r.find("vertices")->as_f64(), 1e-6) << check.out;
    EXPECT_LT(r.find("rest")->as_f64(), 1e-5) << check.out;
    EXPECT_TRUE(*r.find("weights_equal")->if_bool()) << check.out;
    EXPECT_TRUE(*r.find("materials_equal")->if_bool()) << check.out;
  }
}

}  // namespace
}  // namespace plimo::app::test

// Self-retargeting end to end: a real `plimo headless` whose ChingMu source (the stand-in SDK of
// tools/sim-chingmu) plays performers written by tools/rigwise-performer, a Rigwise actor on a
// Blender character, and its VMC stream received on loopback and checked with numpy
// (rigwise_vmc_check.py, PLIMO_SOURCE_DIR names it) against the performer's own truth.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/rig/controls.hpp"
#include "plimo/testsupport/blender.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSource = PLIMO_SOURCE_DIR;

// Blender's plain humanoid (no upper chest: 21 body bones) and plimo-rig's mixamo humanoid with
// fingers (Spine2 as upper chest: all 22), as the Rigwise tests make them.
fs::path plain_character() {
  static const testsupport::BlenderOutput made = testsupport::blender_output_once(
      {kSource + "/plimo-rigwise/tests/tools/make-rigwise.py", kSource + "/plimo-fbx/tests/tools/make_character.py"},
      {"plain", "many:bones=70", "nohands:nohands"}, fs::path(PLIMO_BINARY_DIR) / "plimo-rigwise", "blender-rigwise");
  return made.dir / "plain.fbx";
}

fs::path fingers_character() {
  const std::string tools = kSource + "/plimo-rig/tests/tools/";
  static const testsupport::BlenderOutput made = testsupport::blender_output_once(
      {tools + "make-hands.py", tools + "make-characters.py", kSource + "/plimo-fbx/tests/tools/make_character.py"},
      {"fingers:scheme=mixamo"}, fs::path(PLIMO_BINARY_DIR) / "plimo-rigwise", "blender-fingers");
  return made.dir / "fingers.fbx";
}

class RigwiseHeadless : public testsupport::TempDirTest {
 protected:
  // Plays the performer and checks the actor's stream; gives the checker's last line.
  std::string run(const fs::path& fbx, int bones, const std::string& motion) {
    EXPECT_TRUE(fs::exists(fbx)) << fbx;
    const fs::path data = dir_ / "data";
    const std::uint16_t vmc_port = testsupport::free_port();
    prepare_data_dir(data, testsupport::free_port());

    // The performer: standing still (start, character load and calibration) until the test has
    // seen the actor stream and the checker has its standing bundles, at most two minutes; then one
    // second of the motion (the arms go all the way up).
    const std::string calibrate = "120";
    const fs::path until = dir_ / "streaming";
    std::vector<std::string> argv = {"/usr/bin/python3", kSource + "/tools/rigwise-performer/rigwise-performer",
                                     "--motion",         motion,
                                     "--seconds",        "121",
                                     "--calibrate",      calibrate,
                                     "--until",          until.string(),
                                     "--truth",          (dir_ / "truth.json").string()};
    const auto script = testsupport::run_program(argv, dir_);
    EXPECT_EQ(script.status, 0) << script.err;
    fs::create_directories(dir_ / "cm");
    fs::copy_file(fs::path(PLIMO_BINARY_DIR) / "tools" / "sim-chingmu" / "libCMVrpn.so", dir_ / "cm" / "libCMVrpn.so");
    std::ofstream(dir_ / "cm" / "sim-chingmu.script", std::ios::binary) << script.out;

    auto settings = core::settings_load(data / "settings.json");
    EXPECT_TRUE(settings);
    core::Settings s = settings ? *settings : core::settings_default();
    s.chingmu.enabled = true;
    s.chingmu.dll_path = (dir_ / "cm" / "libCMVrpn.so").string();
    s.chingmu.fps = 120;
    EXPECT_TRUE(core::settings_save(data / "settings.json", s));

    core::Scene scene;
    scene.name = "Stage";
    core::Actor a = core::actor_default();
    a.id = 1;
    a.name = "Hero";
    a.body = core::BodySource{core::SourceBackend::Rigwise, 1, ""};
    a.outputs = {core::OutputTarget{std::string("127.0.0.1"), vmc_port}};
    core::RigwiseActor r;
    r.human = 0;
    r.character = fbx.string();
    r.controls = rig::controls_to_value(rig::controls_default());
    a.rigwise = r;
    scene.actors.push_back(a);
    EXPECT_TRUE(core::scene_files_add(data / "scenes", scene));

    testsupport::ChildOptions o;
    o.out = dir_ / "check.out";
    o.err = dir_ / "check.err";
    testsupport::ChildProcess check(
        {"/usr/bin/python3", kSource + "/plimo-app/entry/tests/rigwise_vmc_check.py", std::to_string(vmc_port),
         (dir_ / "truth.json").string(), motion, calibrate, std::to_string(bones)},
        o);
    EXPECT_TRUE(
        testsupport::wait_until([&] { return slurp(dir_ / "check.out").find("ready") != std::string::npos; }, 180s))
        << slurp(dir_ / "check.err");
    HeadlessInstance instance;
    EXPECT_EQ(instance.start(dir_, data, {"--scene", "Stage"}), "");

    // The engine reports the actor's rate while it streams.
    bool rate_seen = false;
    testsupport::wait_until(
        [&] {
          auto state = run_plimo(dir_, {"--data-dir", data.string(), "--json", "request", "GET", "/v1/state"}).out;
          std::erase_if(state, [](char c) { return c == ' ' || c == '\n'; });
          const std::string key = R"("backend":"rigwise","id":1,"hz":)";
          const auto at = state.find(key);
          rate_seen = at != std::string::npos && std::strtod(state.c_str() + at + key.size(), nullptr) > 0.0;
          return rate_seen;
        },
        120s);
    // The motion starts once the checker has read the standing pose.
    EXPECT_TRUE(
        testsupport::wait_until([&] { return slurp(dir_ / "check.out").find("standing") != std::string::npos; }, 180s))
        << slurp(dir_ / "check.out") << slurp(dir_ / "check.err");
    testsupport::write_file(dir_, until.filename().string(), "");
    const auto status = check.wait_for(300s);
    EXPECT_EQ(instance.stop(), std::optional<int>(0)) << instance.output();
    const std::string out = slurp(dir_ / "check.out");
    EXPECT_EQ(status, std::optional<int>(0)) << out << slurp(dir_ / "check.err") << instance.output();
    EXPECT_TRUE(rate_seen) << instance.output();
    return out;
  }
};

TEST_F(RigwiseHeadless, AStandingPerformerStreamsEveryBodyBoneFinite) {
  const std::string out = run(fingers_character(), 22, "standing");
  EXPECT_NE(out.find("ok bundles="), std::string::npos) << out;
}

TEST_F(RigwiseHeadless, RaisedArmsTurnTheCharactersArmsWithThePerformers) {
  const std::string out = run(plain_character(), 21, "arms");
  EXPECT_NE(out.find("arm.L="), std::string::npos) << out;
}

}  // namespace
}  // namespace plimo::app::test

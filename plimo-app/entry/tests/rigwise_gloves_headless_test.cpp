// Glove fingers and the Rigwise status end to end: a real `plimo headless` self-retargets a
// performer of tools/sim-chingmu onto the Blender character with fingers; liblo's oscsend plays a
// data glove to its glove source; the actor's VMC stream on loopback bends the left index finger
// by the built-in model's quarter turn; and GET /v1/rigwise fetched with curl passes
// python3-jsonschema against the status schema (plimo-rigwise/tests, found by PLIMO_SOURCE_DIR).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/base/json_read.hpp"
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
namespace json = base::json;
using namespace std::chrono_literals;

const std::string kSource = PLIMO_SOURCE_DIR;

fs::path fingers_character() {
  const std::string tools = kSource + "/plimo-rig/tests/tools/";
  static const testsupport::BlenderOutput made = testsupport::blender_output_once(
      {tools + "make-hands.py", tools + "make-characters.py", kSource + "/plimo-fbx/tests/tools/make_character.py"},
      {"fingers:scheme=mixamo"}, fs::path(PLIMO_BINARY_DIR) / "plimo-rigwise", "blender-fingers");
  return made.dir / "fingers.fbx";
}

// One glove frame: argument 0, the performer, the hand, then arguments 3 to 25; argument 9 is
// indexBend1. The stream is read while oscsend runs: the finger bundle follows the glove frame at
// once, and a receiver that waited for oscsend to end first would, on a busy machine, find its
// socket's buffer full of body frames and lose it.
std::vector<Message> glove(VmcReceiver& out, std::uint16_t port, float index_bend, const fs::path& dir) {
  std::vector<std::string> argv = {
      "oscsend", "127.0.0.1", std::to_string(port), "/v1/animation/slider/all", "iii" + std::string(23, 'f'), "0",
      "7",       "1"};
  for (int arg = 3; arg <= 25; ++arg) argv.push_back(arg == 9 ? std::to_string(index_bend) : "0");
  testsupport::ChildOptions o;
  o.out = dir / "oscsend.out";
  o.err = dir / "oscsend.err";
  testsupport::ChildProcess sender(argv, o);
  EXPECT_TRUE(sender.started());
  std::vector<Message> seen;
  std::optional<int> status;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!status && std::chrono::steady_clock::now() < end) {
    for (Message& m : out.read_for(20ms)) seen.push_back(std::move(m));
    status = sender.wait_for(0ms);
  }
  EXPECT_EQ(status, std::optional<int>(0)) << testsupport::slurp(dir / "oscsend.err");
  for (Message& m : out.read_for(100ms)) seen.push_back(std::move(m));
  return seen;
}

// The newest rotation of a bone in the stream (x, y, z, w) once `done` holds for it, gloves being
// sent all the while (a glove frame takes effect whenever the program gets to it); the last one
// seen when `done` never held within two minutes.
std::optional<std::array<float, 4>> bone_rotation(VmcReceiver& out, const std::string& bone, std::uint16_t glove_port,
                                                  float index_bend, const fs::path& dir,
                                                  const std::function<bool(const std::array<float, 4>&)>& done) {
  std::optional<std::array<float, 4>> last;
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < end) {
    for (const Message& m : glove(out, glove_port, index_bend, dir)) {
      if (m.address == "/VMC/Ext/Bone/Pos" && m.name == bone && m.nums.size() == 7) {
        last = std::array<float, 4>{m.nums[3], m.nums[4], m.nums[5], m.nums[6]};
      }
    }
    if (last && done(*last)) break;
  }
  return last;
}

double degrees_between(const std::array<float, 4>& a, const std::array<float, 4>& b) {
  const double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
  return 2.0 * std::acos(std::min(1.0, std::abs(dot))) * 180.0 / M_PI;
}

TEST(RigwiseGlovesHeadless, AGloveBendsTheIndexFingerAndTheStatusPassesItsSchema) {
  testsupport::TempDir tmp;
  const fs::path dir = tmp.path;
  const fs::path fbx = fingers_character();
  ASSERT_TRUE(fs::exists(fbx)) << fbx;
  const fs::path data = dir / "data";
  prepare_data_dir(data, testsupport::free_port());
  const std::uint16_t glove_port = testsupport::free_port();

  const auto script =
      testsupport::run_program({"/usr/bin/python3", kSource + "/tools/rigwise-performer/rigwise-performer", "--motion",
                                "standing", "--seconds", "600", "--calibrate", "3"},
                               dir);
  ASSERT_EQ(script.status, 0) << script.err;
  fs::create_directories(dir / "cm");
  fs::copy_file(fs::path(PLIMO_BINARY_DIR) / "tools" / "sim-chingmu" / "libCMVrpn.so", dir / "cm" / "libCMVrpn.so");
  std::ofstream(dir / "cm" / "sim-chingmu.script", std::ios::binary) << script.out;

  auto loaded = core::settings_load(data / "settings.json");
  ASSERT_TRUE(loaded);
  core::Settings s = *loaded;
  s.chingmu.enabled = true;
  s.chingmu.dll_path = (dir / "cm" / "libCMVrpn.so").string();
  s.chingmu.fps = 120;
  s.fingers.enabled = true;
  s.fingers.listen_port = glove_port;
  ASSERT_TRUE(core::settings_save(data / "settings.json", s));

  VmcReceiver out;
  core::Scene scene;
  scene.name = "Stage";
  core::Actor a = core::actor_default();
  a.id = 1;
  a.name = "Hero";
  a.body = core::BodySource{core::SourceBackend::Rigwise, 1, ""};
  a.fingers = 7;
  a.outputs = {core::OutputTarget{std::string("127.0.0.1"), out.port}};
  core::RigwiseActor r;
  r.human = 0;
  r.character = fbx.string();
  r.controls = rig::controls_to_value(rig::controls_default());
  a.rigwise = r;
  scene.actors.push_back(a);
  ASSERT_TRUE(core::scene_files_add(data / "scenes", scene));

  HeadlessInstance instance;
  ASSERT_EQ(instance.start(dir, data, {"--scene", "Stage"}), "");
  ASSERT_TRUE(out.wait_message(is_hips, 120s)) << instance.output();

  // Open: the first finger rotation the stream shows (fingers come with the first glove frame).
  const auto open = bone_rotation(out, "LeftIndexProximal", glove_port, 0.0f, dir, [](const auto&) { return true; });
  ASSERT_TRUE(open) << instance.output();
  const auto bent = bone_rotation(out, "LeftIndexProximal", glove_port, 1.0f, dir,
                                  [&](const auto& q) { return std::abs(degrees_between(*open, q) - 90.0) <= 1.0; });
  ASSERT_TRUE(bent) << instance.output();
  EXPECT_NEAR(degrees_between(*open, *bent), 90.0, 1.0);

  const fs::path answer = dir / "rigwise.json";
  const auto fetched =
      testsupport::run_program({"curl", "-s", "-f", "-o", answer.string(), "-H",
                                "Authorization: Bearer " + instance.token(), instance.url() + "/v1/rigwise"},
                               dir);
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  const auto checked =
      testsupport::run_program({"/usr/bin/python3", kSource + "/plimo-rigwise/tests/status_check.py",
                                kSource + "/plimo-rigwise/tests/rigwise_status.schema.json", answer.string()},
                               dir);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  std::ifstream f(answer, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto v = json::parse(text);
  ASSERT_TRUE(v) << text;
  const json::Value* body = v->if_object() ? v->if_object()->find("data") : nullptr;
  const json::Value* actors = body && body->if_object() ? body->if_object()->find("actors") : nullptr;
  ASSERT_TRUE(actors && actors->if_array() && actors->if_array()->size() == 1) << text;
  const json::Object& hero = *(*actors->if_array())[0].if_object();
  EXPECT_EQ(*hero.find("state"), json::Value("streaming")) << text;
  EXPECT_TRUE(hero.find("character")->is_object()) << text;
  EXPECT_GT(hero.find("inputHz")->as_f64(), 0.0) << text;
  EXPECT_EQ(instance.stop(), std::optional<int>(0)) << instance.output();
}

}  // namespace
}  // namespace plimo::app::test

// Contact between self-retargeted actors end to end, the pieces connected: a real `plimo headless`
// plays two performers of tools/rigwise-performer through tools/sim-chingmu, standing side by side
// with their facing hands about 24 cm apart, onto two Rigwise actors of one Blender character,
// whose VMC streams are received on loopback. `lab.contact_blend` switched on by PATCH
// /v1/settings mid-stream partners the actors in GET /v1/rigwise and the lean reaches both
// streams; switched off, contact leaves the status and the hips go back. (How far the hips lean
// and where the hands meet is checked on the hub, with the performers' frames replayed one by
// one: plimo-rigwise's rigwise_hub_contact_test.cpp.)
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <map>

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
using Vec = std::array<double, 3>;

const std::string kSource = PLIMO_SOURCE_DIR;

fs::path plain_character() {
  static const testsupport::BlenderOutput made = testsupport::blender_output_once(
      {kSource + "/plimo-rigwise/tests/tools/make-rigwise.py", kSource + "/plimo-fbx/tests/tools/make_character.py"},
      {"plain", "many:bones=70", "nohands:nohands"}, fs::path(PLIMO_BINARY_DIR) / "plimo-rigwise", "blender-rigwise");
  return made.dir / "plain.fbx";
}

Vec operator-(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double norm(const Vec& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

// The newest hips position of a stream (metres, VMC axes): what arrived within a short read,
// waiting for the next hips when none did; none when no hips came for a minute.
std::optional<Vec> hips(VmcReceiver& rx) {
  std::optional<Vec> newest;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!newest && std::chrono::steady_clock::now() < end) {
    for (const Message& m : rx.read_for(100ms)) {
      if (is_hips(m) && m.nums.size() == 7) newest = Vec{m.nums[0], m.nums[1], m.nums[2]};
    }
  }
  return newest;
}

// Hips that hold still: two reads in a row within 0.1 mm of each other.
std::optional<Vec> still_hips(VmcReceiver& rx) {
  std::optional<Vec> last = hips(rx);
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (last && std::chrono::steady_clock::now() < end) {
    const std::optional<Vec> next = hips(rx);
    if (next && norm(*next - *last) < 1e-4) return next;
    last = next;
  }
  return std::nullopt;
}

const json::Object* object_at(const json::Value* v, std::string_view key) {
  const json::Value* x = v && v->if_object() ? v->if_object()->find(key) : nullptr;
  return x ? x->if_object() : nullptr;
}

class RigwiseContactHeadless : public testsupport::TempDirTest {
 protected:
  std::string request(const fs::path& data, std::vector<std::string> args) {
    std::vector<std::string> argv = {"--data-dir", data.string(), "--json", "request"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_plimo(dir_, argv).out;
  }
  // The contact entries of GET /v1/rigwise by actor id (null entries as empty objects).
  std::map<std::uint32_t, std::optional<json::Object>> contacts(const fs::path& data) {
    std::map<std::uint32_t, std::optional<json::Object>> out;
    auto v = json::parse(request(data, {"GET", "/v1/rigwise"}));
    if (!v) return out;
    const json::Object* body = object_at(&*v, "data");
    const json::Value* actors = body ? body->find("actors") : nullptr;
    if (!actors || !actors->if_array()) return out;
    for (const json::Value& a : *actors->if_array()) {
      const json::Object* o = a.if_object();
      if (!o || !o->find("actor")) continue;
      const json::Value* c = o->find("contact");
      out[static_cast<std::uint32_t>(o->find("actor")->as_f64())] =
          c && c->if_object() ? std::optional<json::Object>(*c->if_object()) : std::nullopt;
    }
    return out;
  }
  void set_contact(const fs::path& data, bool on) {
    const std::string body = std::string(R"({"patch":{"lab":{"contact_blend":)") + (on ? "true" : "false") + "}}}";
    const std::string out = request(data, {"PATCH", "/v1/settings", "--body", body});
    EXPECT_NE(out.find(R"("contact_blend": )" + std::string(on ? "true" : "false")), std::string::npos) << out;
  }
};

TEST_F(RigwiseContactHeadless, SwitchedOnMidStreamTheActorsPartnerAndTheLeanReachesTheirStreams) {
  const fs::path fbx = plain_character();
  ASSERT_TRUE(fs::exists(fbx)) << fbx;
  const fs::path data = dir_ / "data";
  prepare_data_dir(data, testsupport::free_port());

  // Two performers standing with their arms out, 1.5 m apart: the first's left hand and the
  // second's (0.9 times as tall) right hand face each other. The take outlasts the test even on a
  // loaded machine (once it ends, no new frames reach the actors).
  const auto script = testsupport::run_program(
      {"/usr/bin/python3", kSource + "/tools/rigwise-performer/rigwise-performer", "--motion", "standing", "--seconds",
       "1800", "--fps", "30", "--human", "0", "--second-human", "1", "--second-scale", "0.9"},
      dir_);
  ASSERT_EQ(script.status, 0) << script.err;
  fs::create_directories(dir_ / "cm");
  fs::copy_file(fs::path(PLIMO_BINARY_DIR) / "tools" / "sim-chingmu" / "libCMVrpn.so", dir_ / "cm" / "libCMVrpn.so");
  std::ofstream(dir_ / "cm" / "sim-chingmu.script", std::ios::binary) << script.out;

  auto settings = core::settings_load(data / "settings.json");
  ASSERT_TRUE(settings);
  core::Settings s = *settings;
  s.chingmu.enabled = true;
  s.chingmu.dll_path = (dir_ / "cm" / "libCMVrpn.so").string();
  s.chingmu.fps = 120;
  s.lab.contact_blend = false;
  ASSERT_TRUE(core::settings_save(data / "settings.json", s));

  VmcReceiver first, second;
  core::Scene scene;
  scene.name = "Stage";
  for (std::uint32_t id : {1u, 2u}) {
    core::Actor a = core::actor_default();
    a.id = id;
    a.name = id == 1 ? "Left" : "Right";
    a.body = core::BodySource{core::SourceBackend::Rigwise, id, ""};
    a.outputs = {core::OutputTarget{std::string("127.0.0.1"), id == 1 ? first.port : second.port}};
    core::RigwiseActor r;
    r.human = id - 1;
    r.character = fbx.string();
    r.controls = rig::controls_to_value(rig::controls_default());
    a.rigwise = r;
    scene.actors.push_back(a);
  }
  ASSERT_TRUE(core::scene_files_add(data / "scenes", scene));

  HeadlessInstance instance;
  ASSERT_EQ(instance.start(dir_, data, {"--scene", "Stage"}), "");
  ASSERT_TRUE(first.wait_message(is_hips, 120s)) << instance.output();
  ASSERT_TRUE(second.wait_message(is_hips, 120s)) << instance.output();

  // Off: no contact in the status; the hips where the solve puts the standing performers.
  const std::optional<Vec> off1 = still_hips(first), off2 = still_hips(second);
  ASSERT_TRUE(off1 && off2) << instance.output();
  for (const auto& [id, c] : contacts(data)) EXPECT_FALSE(c) << id;

  // On: the actors partner each other, and the lean (about 12 cm at rest) moves both streams' hips.
  set_contact(data, true);
  std::map<std::uint32_t, std::optional<json::Object>> on_status;
  const auto partnered = [&] {
    on_status = contacts(data);
    if (on_status.size() != 2 || !on_status[1] || !on_status[2]) return false;
    for (auto& [id, c] : on_status) {
      const json::Value* partner = c->find("partner");
      if (!partner || !partner->is_number() || partner->as_f64() != (id == 1 ? 2.0 : 1.0)) return false;
    }
    return true;
  };
  ASSERT_TRUE(testsupport::wait_until(partnered, 120s)) << instance.output();
  std::optional<Vec> on1, on2;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        on1 = hips(first);
        on2 = hips(second);
        return on1 && on2 && norm(*on1 - *off1) > 0.01 && norm(*on2 - *off2) > 0.01;
      },
      120s))
      << instance.output();

  // Off again: the status drops contact and the hips go back to where they were.
  set_contact(data, false);
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        auto c = contacts(data);
        return c.size() == 2 && !c[1] && !c[2];
      },
      120s));
  std::optional<Vec> back1, back2;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        back1 = hips(first);
        back2 = hips(second);
        return back1 && back2 && norm(*back1 - *off1) < 0.001 && norm(*back2 - *off2) < 0.001;
      },
      120s))
      << (back1 ? norm(*back1 - *off1) : -1.0) << " " << (back2 ? norm(*back2 - *off2) : -1.0);
  EXPECT_EQ(instance.stop(), std::optional<int>(0)) << instance.output();
}

}  // namespace
}  // namespace plimo::app::test

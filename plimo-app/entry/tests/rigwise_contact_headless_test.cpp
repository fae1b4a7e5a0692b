// Contact between self-retargeted actors end to end: a real `plimo headless` plays two
// performers of tools/rigwise-performer through tools/sim-chingmu, standing side by side with
// their facing hands about 24 cm apart, onto two Rigwise actors of one Blender character. Their
// VMC streams are received on loopback and the characters' hands found by forward kinematics
// over the streams' own local rotations and offsets. With `lab.contact_blend` switched on by
// PATCH /v1/settings mid-stream the actors partner, the hips shift by the status's lean and the
// characters' facing hands come to the performers' gap; switched off, everything goes back.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <tuple>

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
using Quat = std::array<double, 4>;  // x, y, z, w

const std::string kSource = PLIMO_SOURCE_DIR;

fs::path plain_character() {
  static const testsupport::BlenderOutput made = testsupport::blender_output_once(
      {kSource + "/plimo-rigwise/tests/tools/make-rigwise.py", kSource + "/plimo-fbx/tests/tools/make_character.py"},
      {"plain", "many:bones=70", "nohands:nohands"}, fs::path(PLIMO_BINARY_DIR) / "plimo-rigwise", "blender-rigwise");
  return made.dir / "plain.fbx";
}

Vec operator+(const Vec& a, const Vec& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec operator-(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec operator*(const Vec& a, double k) { return {a[0] * k, a[1] * k, a[2] * k}; }
double norm(const Vec& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }
Vec cross(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Quat qmul(const Quat& a, const Quat& b) {
  return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1], a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
          a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3], a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}
Vec qrot(const Quat& q, const Vec& v) {
  const Vec u = {q[0], q[1], q[2]};
  const Vec t = cross(u, v) * 2.0;
  return v + t * q[3] + cross(u, t);
}

using Bundle = std::map<std::string, std::array<float, 7>>;  // bone: position, rotation

// Parents of the bones on the way to the hands (the plain character has no upper chest).
const std::map<std::string, std::string> kParent = {{"Spine", "Hips"},
                                                    {"Chest", "Spine"},
                                                    {"LeftShoulder", "Chest"},
                                                    {"RightShoulder", "Chest"},
                                                    {"LeftUpperArm", "LeftShoulder"},
                                                    {"RightUpperArm", "RightShoulder"},
                                                    {"LeftLowerArm", "LeftUpperArm"},
                                                    {"RightLowerArm", "RightUpperArm"},
                                                    {"LeftHand", "LeftLowerArm"},
                                                    {"RightHand", "RightLowerArm"}};

// World position (metres, VMC axes) of a bone of one bundle; none when a bone on the way is missing.
std::optional<Vec> world(const Bundle& b, const std::string& bone, Quat* rotation = nullptr) {
  auto it = b.find(bone);
  if (it == b.end()) return std::nullopt;
  const auto& v = it->second;
  const Vec p = {v[0], v[1], v[2]};
  const Quat q = {v[3], v[4], v[5], v[6]};
  auto parent = kParent.find(bone);
  if (parent == kParent.end()) {
    if (rotation) *rotation = q;
    return p;
  }
  Quat qp{};
  auto pp = world(b, parent->second, &qp);
  if (!pp) return std::nullopt;
  if (rotation) *rotation = qmul(qp, q);
  return *pp + qrot(qp, p);
}

// The newest complete bundles of one stream: a bone seen again starts the next bundle.
struct Stream {
  VmcReceiver rx;
  Bundle current;
  std::vector<Bundle> bundles;
  void read(std::chrono::milliseconds span) {
    for (const Message& m : rx.read_for(span)) {
      if (m.address != "/VMC/Ext/Bone/Pos" || m.nums.size() != 7) continue;
      if (current.count(m.name) != 0) {
        bundles.push_back(std::move(current));
        current.clear();
      }
      std::array<float, 7> v{};
      std::copy(m.nums.begin(), m.nums.end(), v.begin());
      current[m.name] = v;
    }
  }
};

// Means of the hips and of the facing hand over the last bundles; every value finite.
struct Sample {
  Vec hips{};
  Vec hand{};
};
Sample sample(Stream& s, const std::string& hand) {
  s.bundles.clear();
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (s.bundles.size() < 30 && std::chrono::steady_clock::now() < end) s.read(100ms);
  Sample out;
  std::size_t n = 0;
  for (const Bundle& b : s.bundles) {
    for (const auto& [name, v] : b) {
      for (float x : v) EXPECT_TRUE(std::isfinite(x)) << name;
    }
    auto h = world(b, "Hips");
    auto w = world(b, hand);
    if (!h || !w) continue;
    out.hips = out.hips + *h;
    out.hand = out.hand + *w;
    n += 1;
  }
  EXPECT_GT(n, 10u);
  if (n != 0) {
    out.hips = out.hips * (1.0 / static_cast<double>(n));
    out.hand = out.hand * (1.0 / static_cast<double>(n));
  }
  return out;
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

TEST_F(RigwiseContactHeadless, SwitchedOnMidStreamTheCharactersHandsMeetWhereThePerformersDo) {
  const fs::path fbx = plain_character();
  ASSERT_TRUE(fs::exists(fbx)) << fbx;
  const fs::path data = dir_ / "data";
  prepare_data_dir(data, testsupport::free_port());

  // Two performers standing with their arms out, 1.5 m apart: the first's left hand and the
  // second's (0.9 times as tall) right hand face each other. The take outlasts the test even on a
  // loaded machine (once it ends, no new frames reach the actors); the truth of one second is
  // enough, as they stand still.
  const auto performers = [&](const std::string& seconds, std::vector<std::string> more) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     kSource + "/tools/rigwise-performer/rigwise-performer",
                                     "--motion",
                                     "standing",
                                     "--seconds",
                                     seconds,
                                     "--fps",
                                     "30",
                                     "--human",
                                     "0",
                                     "--second-human",
                                     "1",
                                     "--second-scale",
                                     "0.9"};
    argv.insert(argv.end(), more.begin(), more.end());
    return testsupport::run_program(argv, dir_);
  };
  const auto script = performers("1800", {});
  ASSERT_EQ(script.status, 0) << script.err;
  const auto truth_run = performers("1", {"--truth", (dir_ / "truth.json").string()});
  ASSERT_EQ(truth_run.status, 0) << truth_run.err;
  fs::create_directories(dir_ / "cm");
  fs::copy_file(fs::path(PLIMO_BINARY_DIR) / "tools" / "sim-chingmu" / "libCMVrpn.so", dir_ / "cm" / "libCMVrpn.so");
  std::ofstream(dir_ / "cm" / "sim-chingmu.script", std::ios::binary) << script.out;

  // The performers' facing hands from the truth: capture millimetres to VMC metres (x mirrored).
  Vec performer_gap{};
  {
    auto truth = json::parse(testsupport::slurp(dir_ / "truth.json"));
    ASSERT_TRUE(truth);
    const json::Value* frames = truth->if_object()->find("frames");
    const json::Object* humans = object_at(&(*frames->if_array())[0], "humans");
    ASSERT_TRUE(humans);
    const auto joint = [&](std::string_view human, std::size_t j) {
      const json::Value& p = (*humans->find(human)->if_object()->find("positions_mm")->if_array())[j];
      const json::Array& xyz = *p.if_array();
      // capture (x, y, z) mm -> contact (-x, z, y) cm -> VMC (x, z, y) / 1000
      return Vec{xyz[0].as_f64() / 1000.0, xyz[2].as_f64() / 1000.0, xyz[1].as_f64() / 1000.0};
    };
    performer_gap = joint("0", 10) - joint("1", 14);
  }

  auto settings = core::settings_load(data / "settings.json");
  ASSERT_TRUE(settings);
  core::Settings s = *settings;
  s.chingmu.enabled = true;
  s.chingmu.dll_path = (dir_ / "cm" / "libCMVrpn.so").string();
  s.chingmu.fps = 120;
  s.lab.contact_blend = false;
  ASSERT_TRUE(core::settings_save(data / "settings.json", s));

  Stream first, second;
  core::Scene scene;
  scene.name = "Stage";
  for (std::uint32_t id : {1u, 2u}) {
    core::Actor a = core::actor_default();
    a.id = id;
    a.name = id == 1 ? "Left" : "Right";
    a.body = core::BodySource{core::SourceBackend::Rigwise, id, ""};
    a.outputs = {core::OutputTarget{std::string("127.0.0.1"), id == 1 ? first.rx.port : second.rx.port}};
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
  ASSERT_TRUE(first.rx.wait_message(is_hips, 120s)) << instance.output();
  ASSERT_TRUE(second.rx.wait_message(is_hips, 120s)) << instance.output();

  // Off: no contact in the status.
  const Sample off1 = sample(first, "LeftHand");
  const Sample off2 = sample(second, "RightHand");
  for (const auto& [id, c] : contacts(data)) EXPECT_FALSE(c) << id;

  // On: the actors partner and the pose settles.
  set_contact(data, true);
  std::map<std::uint32_t, std::optional<json::Object>> on_status;
  const auto settled = [&] {
    on_status = contacts(data);
    if (on_status.size() != 2 || !on_status[1] || !on_status[2]) return false;
    for (auto& [id, c] : on_status) {
      const json::Value* partner = c->find("partner");
      if (!partner || !partner->is_number() || partner->as_f64() != (id == 1 ? 2.0 : 1.0)) return false;
    }
    return true;
  };
  ASSERT_TRUE(testsupport::wait_until(settled, 60s)) << instance.output();
  // The lean and the hand corrections come to rest within a second or so of solved frames; on a
  // slow machine the blend takes longer, so the pose counts as settled only once both actors'
  // status shows the blend in and three samples in a row agree.
  Sample on1, on2;
  double last_gap = 1e9;
  std::array<double, 2> last_lean{-1.0, -1.0};
  int still_count = 0;
  const auto blended = [&] {
    on_status = contacts(data);
    for (std::uint32_t id : {1u, 2u}) {
      if (!on_status[id]) return false;
      const json::Value* w = on_status[id]->find("weight");
      const json::Value* lean = on_status[id]->find("leanCm");
      if (!w || !w->is_number() || w->as_f64() <= 0.5 || !lean || !lean->is_number() || lean->as_f64() <= 1.0)
        return false;
    }
    return true;
  };
  // Both actors' lean in the last status read (blended() has checked it is there).
  const auto leans = [&] {
    return std::array<double, 2>{on_status[1]->find("leanCm")->as_f64(), on_status[2]->find("leanCm")->as_f64()};
  };
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        if (!blended()) {
          still_count = 0;
          return false;
        }
        const std::array<double, 2> lean_before = leans();
        on1 = sample(first, "LeftHand");
        on2 = sample(second, "RightHand");
        // The status read after the samples: the lean it shows must be the one they were taken at.
        if (!blended()) {
          still_count = 0;
          return false;
        }
        const std::array<double, 2> lean = leans();
        const double gap = norm((on1.hand - on2.hand) - performer_gap);
        bool still = std::abs(gap - last_gap) < 0.001;
        for (std::size_t i = 0; i < 2; ++i) {
          still = still && std::abs(lean[i] - lean_before[i]) < 0.02 && std::abs(lean[i] - last_lean[i]) < 0.02;
        }
        still_count = still ? still_count + 1 : 0;
        last_gap = gap;
        last_lean = lean;
        return still_count >= 3;
      },
      240s))
      << instance.output();
  ASSERT_TRUE(on_status[1] && on_status[2]);

  // Off, the characters (the same size, the performers not) hold their hands far from the
  // performers' gap; on, they meet it to within a couple of centimetres.
  const double off_error = norm((off1.hand - off2.hand) - performer_gap);
  const double on_error = norm((on1.hand - on2.hand) - performer_gap);
  EXPECT_GT(off_error, 0.1);
  EXPECT_LT(on_error, 0.02) << "off " << off_error;
  // Standing still there is no drift: the hips move by the lean alone, level, as the status says.
  for (const auto& [id, on, off] : {std::tuple{1u, on1, off1}, std::tuple{2u, on2, off2}}) {
    const json::Object& c = *on_status[id];
    EXPECT_EQ(c.find("driftCm")->as_f64(), 0.0) << id;
    EXPECT_GT(c.find("weight")->as_f64(), 0.5) << id;
    const double lean = c.find("leanCm")->as_f64();
    const Vec shift = on.hips - off.hips;
    EXPECT_GT(lean, 1.0) << id;
    EXPECT_NEAR(norm(shift) * 100.0, lean, 0.1 + 0.02 * lean) << id;
    EXPECT_NEAR(shift[1], 0.0, 1e-4) << id;
    EXPECT_GT(c.find("handCm")->as_f64(), 0.0) << id;
    EXPECT_LT(c.find("handCm")->as_f64(), 40.0) << id;  // below the cap
  }

  // Off again: the status drops contact and the pose goes back to where it was.
  set_contact(data, false);
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        auto c = contacts(data);
        return c.size() == 2 && !c[1] && !c[2];
      },
      60s));
  Sample back1, back2;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        back1 = sample(first, "LeftHand");
        back2 = sample(second, "RightHand");
        return norm(back1.hips - off1.hips) < 0.001 && norm(back2.hips - off2.hips) < 0.001 &&
               norm(back1.hand - off1.hand) < 0.002 && norm(back2.hand - off2.hand) < 0.002;
      },
      60s))
      << norm(back1.hips - off1.hips) << " " << norm(back1.hand - off1.hand);
  EXPECT_EQ(instance.stop(), std::optional<int>(0)) << instance.output();
}

}  // namespace
}  // namespace plimo::app::test

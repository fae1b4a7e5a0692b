// The automatic size fit end to end: a real `plimo headless` whose ChingMu source (the stand-in
// SDK of tools/sim-chingmu) plays a performer of tools/rigwise-performer raising its arms, a
// Rigwise actor on a Blender character with characterScale 2 and autoSize on. Once 20 s of input
// are there the runtime fits by itself and writes characterScale times the recommended scale,
// rounded to three decimals, into the scene file, once; `plimo request` reads the fit's status.
// (The character is made by PLIMO_SOURCE_DIR's scripts in PLIMO_BINARY_DIR.)
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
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

fs::path plain_character() {
  static const testsupport::BlenderOutput made = testsupport::blender_output_once(
      {kSource + "/plimo-rigwise/tests/tools/make-rigwise.py", kSource + "/plimo-fbx/tests/tools/make_character.py"},
      {"plain", "many:bones=70", "nohands:nohands"}, fs::path(PLIMO_BINARY_DIR) / "plimo-rigwise", "blender-rigwise");
  return made.dir / "plain.fbx";
}

// The actor's stored sourceScale in the scene file, none while unreadable.
std::optional<double> stored_source_scale(const fs::path& file) {
  auto v = json::parse(testsupport::slurp(file));
  if (!v) return std::nullopt;
  const json::Value* actors = v->if_object() ? v->if_object()->find("actors") : nullptr;
  if (actors == nullptr || !actors->is_array() || actors->if_array()->empty()) return std::nullopt;
  const json::Object* a = (*actors->if_array())[0].if_object();
  const json::Value* r = a ? a->find("rigwise") : nullptr;
  const json::Value* c = r && r->if_object() ? r->if_object()->find("controls") : nullptr;
  const json::Value* s = c && c->if_object() ? c->if_object()->find("sourceScale") : nullptr;
  if (s == nullptr || !s->is_number()) return std::nullopt;
  return s->as_f64();
}

class RigwiseSizeFitHeadless : public testsupport::TempDirTest {};

TEST_F(RigwiseSizeFitHeadless, TheAutomaticFitAppliesOnceToTheSceneFile) {
  const fs::path fbx = plain_character();
  ASSERT_TRUE(fs::exists(fbx)) << fbx;
  const fs::path data = dir_ / "data";
  prepare_data_dir(data, testsupport::free_port());

  // Standing (load and calibration) until the actor streams, at most two minutes, then 24 s of
  // arm raises, at 10 frames a second so the fit's replays stay short.
  const fs::path until = dir_ / "streaming";
  const auto script = testsupport::run_program(
      {"/usr/bin/python3", kSource + "/tools/rigwise-performer/rigwise-performer", "--motion", "arms", "--seconds",
       "144", "--calibrate", "120", "--until", until.string(), "--fps", "10", "--scale", "0.9"},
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
  ASSERT_TRUE(core::settings_save(data / "settings.json", s));

  core::Scene scene;
  scene.name = "Stage";
  core::Actor a = core::actor_default();
  a.id = 1;
  a.name = "Hero";
  a.body = core::BodySource{core::SourceBackend::Rigwise, 1, ""};
  a.outputs = {core::OutputTarget{std::string("127.0.0.1"), testsupport::free_port()}};
  core::RigwiseActor r;
  r.human = 0;
  r.character = fbx.string();
  rig::Controls controls = rig::controls_default();
  controls.auto_size = true;
  controls.character_scale = 2.0;
  controls.source_scale = 2.0;
  r.controls = rig::controls_to_value(controls);
  a.rigwise = r;
  scene.actors.push_back(a);
  ASSERT_TRUE(core::scene_files_add(data / "scenes", scene));
  const fs::path scene_file = core::scene_file_path(data / "scenes", "Stage");
  ASSERT_EQ(stored_source_scale(scene_file), 2.0);

  HeadlessInstance instance;
  ASSERT_EQ(instance.start(dir_, data, {"--scene", "Stage"}), "");
  // The fit's status object as `plimo request` prints it (the envelope's data).
  const auto status = [&] {
    auto out =
        run_plimo(dir_, {"--data-dir", data.string(), "--json", "request", "GET", "/v1/actors/1/rigwise/size-fit"}).out;
    auto v = json::parse(out);
    if (!v || !v->if_object()) return json::Object();
    const json::Value* d = v->if_object()->find("data");
    if (d != nullptr) return d->if_object() ? *d->if_object() : json::Object();
    return *v->if_object();
  };
  // The arms start once the actor streams, so the whole motion reaches its history.
  const auto streaming = [&] {
    auto out = run_plimo(dir_, {"--data-dir", data.string(), "--json", "request", "GET", "/v1/rigwise"}).out;
    std::erase_if(out, [](char c) { return c == ' ' || c == '\n'; });
    return out.find(R"("state":"streaming")") != std::string::npos;
  };
  ASSERT_TRUE(testsupport::wait_until(streaming, 180s)) << instance.output();
  testsupport::write_file(dir_, until.filename().string(), "");
  // The automatic fit starts by itself once the history holds 19.5 s, and is applied.
  std::optional<double> applied;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        applied = stored_source_scale(scene_file);
        return applied && *applied != 2.0;
      },
      600s))
      << json::to_compact(json::Value(status())) << instance.output();

  const json::Object st = status();
  const json::Object* fit = &st;
  ASSERT_TRUE(fit->find("state")) << json::to_compact(json::Value(st));
  EXPECT_EQ(json::to_compact(*fit->find("state")), R"("complete")");
  EXPECT_EQ(json::to_compact(*fit->find("auto")), "true");
  const json::Object* result = fit->find("result")->if_object();
  ASSERT_TRUE(result) << json::to_compact(json::Value(st));
  const double best = result->find("best")->if_object()->find("physical")->as_f64();
  const double cm = result->find("best")->if_object()->find("cmUnits")->as_f64();
  EXPECT_EQ(*applied, std::round(2.0 * best * 1000.0) / 1000.0);
  char note[64];
  std::snprintf(note, sizeof note, "\"자동으로 %.2f로 맞췄어요\"", cm);
  EXPECT_EQ(json::to_compact(*fit->find("autoNote")), note);

  // Once: the same performer and character start no second fit.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(stored_source_scale(scene_file), applied);
  const json::Object later = status();
  ASSERT_TRUE(later.find("state"));
  EXPECT_EQ(json::to_compact(*later.find("state")), R"("complete")");
  EXPECT_EQ(instance.stop(), std::optional<int>(0)) << instance.output();
}

}  // namespace
}  // namespace plimo::app::test

// Webcam face tracking end to end through a real `plimo headless`: the face source is a video of
// a coloured square, the face-tracking runtime holds the tiny face models and the real ONNX
// Runtime. A face registered with curl drives its actor's blendshapes, which oscdump receives
// over VMC; after a restart the person is known again from "facecam_people.json".
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "plimo/app/testsupport/api_test_support.hpp"
#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::api {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

const fs::path kOrt = fs::path(PLIMO_SOURCE_DIR) / "tests" / "ort" / "node_modules" / "onnxruntime-node" / "bin" /
                      "napi-v6" / "linux" / "x64" / "libonnxruntime.so.1";
const fs::path kMakeModels = fs::path(PLIMO_SOURCE_DIR) / "plimo-facecam" / "tests" / "tools" / "make_face_models.py";

class FacecamProgram : public testsupport::TempDirTest {
 protected:
  // GET /v1/facecam's data.
  json::Value facecam(const test::HeadlessInstance& instance) {
    const auto r = testing::round_trip(
        instance.port(), "GET /v1/facecam HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(instance.port()) +
                             "\r\nAuthorization: Bearer " + instance.token() + "\r\n\r\n");
    const json::Value* d = r.at({"data"});
    return d ? *d : json::Value();
  }
  // The first row of the status that matches.
  std::optional<json::Object> row(const test::HeadlessInstance& instance,
                                  const std::function<bool(const json::Object&)>& match) {
    const json::Value v = facecam(instance);
    const json::Object* o = v.if_object();
    if (o == nullptr) return std::nullopt;
    const json::Value* people = o->find("people");
    if (people == nullptr || people->if_array() == nullptr) return std::nullopt;
    for (const json::Value& p : *people->if_array()) {
      if (p.if_object() != nullptr && match(*p.if_object())) return *p.if_object();
    }
    return std::nullopt;
  }
  // Blendshape values oscdump has printed so far.
  std::size_t blend_lines(const fs::path& dump, std::size_t from = 0) {
    const std::string text = slurp(dump);
    std::size_t n = 0;
    for (auto at = text.find("/VMC/Ext/Blend/Val", from); at != std::string::npos;
         at = text.find("/VMC/Ext/Blend/Val", at + 1)) {
      ++n;
    }
    return n;
  }
};

bool flag(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v != nullptr && v->if_bool() != nullptr && *v->if_bool();
}

TEST_F(FacecamProgram, ARegisteredFaceDrivesTheActorOverVmcAndSurvivesARestart) {
  for (const char* tool : {"ffmpeg", "curl", "oscdump", "/usr/bin/python3"}) {
    if (!testsupport::find_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (!fs::is_regular_file(kOrt)) GTEST_SKIP() << "tests/ort has no onnxruntime-node (scripts/setup runs npm ci)";
  testsupport::LoopbackOnly loopback;
  const fs::path data = dir_ / "data";

  // The face-tracking runtime as an installation leaves it.
  auto made = testsupport::run_program({"/usr/bin/python3", kMakeModels.string(), (dir_ / "gen").string()}, dir_);
  ASSERT_EQ(made.status, 0) << made.err;
  fs::create_directories(data / "facecam" / "ort");
  fs::create_directories(data / "facecam" / "models");
  fs::copy_file(kOrt, data / "facecam" / "ort" / "libonnxruntime.so.1");
  for (const char* m : {"yunet.onnx", "face_landmarks_detector.onnx", "face_blendshapes.onnx", "sface.onnx"}) {
    fs::copy_file(dir_ / "gen" / m, data / "facecam" / "models" / m);
  }
  write("data/facecam/version.txt", "2\n");

  // A green square on black, two seconds, played in a loop.
  const fs::path video = dir_ / "face.nut";
  auto enc =
      testsupport::run_program({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=640x360:r=30:d=2",
                                "-f", "lavfi", "-i", "color=c=0x00ff00:s=110x110:r=30:d=2", "-filter_complex",
                                "[0][1]overlay=265:125,format=rgb24", "-c:v", "rawvideo", video.string()},
                               dir_);
  ASSERT_EQ(enc.status, 0) << enc.err;

  const std::uint16_t vmc_port = testsupport::free_port();
  core::Settings s = core::settings_default();
  s.api.port = testsupport::free_port();
  s.face.enabled = true;
  s.face.source = core::FaceSource::Camera;
  s.face.camera.file = video.string();
  fs::create_directories(data / "scenes");
  ASSERT_TRUE(core::settings_save(data / "settings.json", s));
  core::Scene scene;
  scene.name = "Stage";
  core::Actor actor = core::actor_default();
  actor.id = 1;
  actor.face = 3;  // the face of slot 2
  actor.outputs = {core::OutputTarget{std::string("127.0.0.1"), vmc_port}};
  scene.actors = {actor};
  ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Stage"), scene));

  testsupport::ChildOptions dump_options;
  dump_options.out = dir_ / "oscdump.txt";
  dump_options.err = dir_ / "oscdump.err";
  testsupport::ChildProcess dump({"oscdump", "-L", std::to_string(vmc_port)}, dump_options);

  // ONNX Runtime is not instrumented: sanitizer findings inside it are noise (the same list the
  // sanitizer pass gives every program).
  const fs::path tsan_supp = fs::path(PLIMO_SOURCE_DIR) / "testsupport" / "tsan-onnxruntime.supp";
  write("lsan.supp", "leak:libonnxruntime.so\n");
  auto joined = [](const char* name, const std::string& more) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0' ? std::string(v) + ":" : std::string()) + more;
  };
  const test::ProgramEnv env = {
      {"TSAN_OPTIONS", joined("TSAN_OPTIONS", "suppressions=" + tsan_supp.string())},
      {"LSAN_OPTIONS", joined("LSAN_OPTIONS", "suppressions=" + (dir_ / "lsan.supp").string())}};

  std::uint32_t track = 0;
  {
    test::HeadlessInstance instance;
    ASSERT_EQ(instance.start(dir_, data, {"--scene", "Stage"}, env), "");
    std::optional<json::Object> face;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          face = row(instance, [](const json::Object& p) { return !flag(p, "registered") && flag(p, "tracked"); });
          return face.has_value();
        },
        120s))
        << json::to_compact(facecam(instance)) << instance.output() << slurp(dir_ / "headless.err");
    const json::Value status = facecam(instance);
    EXPECT_EQ(json::to_compact(*status.if_object()->find("running")), "true");
    EXPECT_EQ(json::to_compact(*status.if_object()->find("runtime")->if_object()->find("phase")), "\"ready\"");
    EXPECT_EQ(json::to_compact(*status.if_object()->find("source")), json::to_compact(json::Value(video.string())));
    track = static_cast<std::uint32_t>(face->find("track_id")->as_f64());
    EXPECT_EQ(json::to_compact(*face->find("name")), "\"Track " + std::to_string(track) + "\"");
    EXPECT_EQ(blend_lines(dump_options.out), 0u);  // an unregistered face drives nothing

    const auto curl =
        testsupport::run_program({"curl", "-s", "-X", "POST", "-H", "Authorization: Bearer " + instance.token(), "-H",
                                  "Content-Type: application/json", "--data",
                                  R"({"track_id": )" + std::to_string(track) + R"(, "name": "민지", "slot": 2})",
                                  instance.url() + "/v1/facecam/register"},
                                 dir_);
    ASSERT_EQ(curl.status, 0) << curl.err;
    EXPECT_TRUE(curl.out.starts_with(R"({"ok":true,"data":{"registered":true})")) << curl.out;

    ASSERT_TRUE(testsupport::wait_until([&] { return blend_lines(dump_options.out) >= 52 * 3; }, 60s))
        << slurp(dump_options.out) << instance.output();
    const std::string vmc = slurp(dump_options.out);
    for (const char* name : {"eyeBlinkLeft", "jawOpen", "tongueOut", "browDownLeft", "mouthSmileRight"}) {
      EXPECT_NE(vmc.find(std::string("/VMC/Ext/Blend/Val sf \"") + name + "\""), std::string::npos) << name;
    }
    EXPECT_NE(vmc.find("/VMC/Ext/Blend/Apply"), std::string::npos);
    std::optional<json::Object> me;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          me = row(instance, [&](const json::Object& p) {
            return p.find("track_id")->as_f64() == static_cast<double>(track) && flag(p, "registered");
          });
          return me.has_value();
        },
        30s))
        << instance.output();
    EXPECT_EQ(json::to_compact(*me->find("person_id")), "\"p" + std::to_string(track) + "\"");
    EXPECT_EQ(json::to_compact(*me->find("slot")), "2");
    // The command-line client reaches the same route.
    const auto cli = test::run_plimo(dir_, {"--data-dir", data.string(), "request", "GET", "/v1/facecam"}, env);
    EXPECT_EQ(cli.status, 0) << cli.err;
    EXPECT_NE(cli.out.find("\"name\": \"민지\""), std::string::npos) << cli.out;
    EXPECT_EQ(instance.stop(), std::optional<int>(0)) << instance.output() << slurp(dir_ / "headless.err");
  }
  const std::string people = slurp(data / "facecam_people.json");
  EXPECT_NE(people.find(R"("name":"민지","slot":2)"), std::string::npos) << people;

  // Stopped, the person is listed from the file; started again, known again by the face.
  const std::size_t before = slurp(dump_options.out).size();
  // The second instance writes its own output files.
  fs::rename(dir_ / "headless.out", dir_ / "headless-1.out");
  fs::rename(dir_ / "headless.err", dir_ / "headless-1.err");
  {
    test::HeadlessInstance instance;
    ASSERT_EQ(instance.start(dir_, data, {"--scene", "Stage"}, env), "") << slurp(dir_ / "headless.err");
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          const auto me = row(instance, [&](const json::Object& p) {
            return p.find("track_id")->as_f64() == static_cast<double>(track);
          });
          return me && flag(*me, "registered") && flag(*me, "tracked");
        },
        120s))
        << json::to_compact(facecam(instance)) << instance.output() << slurp(dir_ / "headless.err");
    ASSERT_TRUE(testsupport::wait_until([&] { return blend_lines(dump_options.out, before) >= 52; }, 60s))
        << instance.output();
    EXPECT_EQ(instance.stop(), std::optional<int>(0)) << instance.output() << slurp(dir_ / "headless.err");
  }
  dump.stop(SIGTERM);
}

// Offline, with the camera as the face source and no runtime: the download fails, and the API,
// `plimo status` and the face status all say so, with the reason and when it is tried again.
TEST_F(FacecamProgram, AFailedDownloadIsToldAsItIsAndTriedAgainLater) {
  testsupport::LoopbackOnly loopback;
  const fs::path data = dir_ / "data";
  core::Settings s = core::settings_default();
  s.api.port = testsupport::free_port();
  s.face.enabled = true;
  s.face.source = core::FaceSource::Camera;
  s.face.camera.file = (dir_ / "face.nut").string();
  // A server that is not there.
  s.face.camera.runtime_manifest =
      "https://127.0.0.1:" + std::to_string(testsupport::free_port()) + "/plimo/facecam/runtime.json";
  fs::create_directories(data / "scenes");
  ASSERT_TRUE(core::settings_save(data / "settings.json", s));
  core::Scene scene;
  scene.name = "Stage";
  ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Stage"), scene));

  test::HeadlessInstance instance;
  ASSERT_EQ(instance.start(dir_, data, {"--scene", "Stage"}), "") << slurp(dir_ / "headless.err");
  json::Value runtime;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const json::Value v = facecam(instance);
        const json::Object* o = v.if_object();
        const json::Value* r = o != nullptr ? o->find("runtime") : nullptr;
        if (r == nullptr || r->if_object() == nullptr) return false;
        runtime = *r;
        const json::Value* phase = r->if_object()->find("phase");
        return phase != nullptr && phase->if_string() != nullptr && *phase->if_string() == "error";
      },
      60s))
      << json::to_compact(facecam(instance)) << instance.output();
  const json::Object& rt = *runtime.if_object();
  const std::string error = *rt.find("error")->if_string();
  EXPECT_TRUE(error.starts_with("목록을 받지 못했어요: ")) << error;
  ASSERT_TRUE(rt.find("retry_in")->is_number()) << json::to_compact(runtime);
  const double retry_in = rt.find("retry_in")->as_f64();
  EXPECT_GE(retry_in, 0);
  EXPECT_LE(retry_in, 60);
  const std::string text = *rt.find("text")->if_string();
  EXPECT_TRUE(text.starts_with("얼굴 추적 파일을 받지 못했어요: 목록을 받지 못했어요: ")) << text;
  EXPECT_NE(text.find("다시 받아요"), std::string::npos) << text;

  // The face source and `plimo status` tell the same.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const json::Value v = facecam(instance);
        const json::Value* e = v.if_object() != nullptr ? v.if_object()->find("error") : nullptr;
        return e != nullptr && e->if_string() != nullptr &&
               e->if_string()->starts_with("얼굴 추적 파일을 받지 못했어요");
      },
      60s))
      << json::to_compact(facecam(instance));
  // The status's source list is the engine's, taken at its next status tick: it may show the
  // face source a moment after the face route does.
  test::ProgramRun status;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        status = test::run_plimo(dir_, {"--data-dir", data.string(), "status"});
        return status.status == 0 &&
               status.out.find("얼굴 추적 파일을 받지 못했어요: 목록을 받지 못했어요") != std::string::npos;
      },
      60s))
      << status.status << "\n"
      << status.out << status.err;
  EXPECT_EQ(instance.stop(), std::optional<int>(0)) << instance.output() << slurp(dir_ / "headless.err");
}

}  // namespace
}  // namespace plimo::app::api

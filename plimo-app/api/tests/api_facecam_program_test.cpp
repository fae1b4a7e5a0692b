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
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "plimo/testsupport/tiny_elf.hpp"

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
  // The face-tracking runtime as an installation leaves it under `data`: the tiny face models and,
  // with `with_library`, the real ONNX Runtime library.
  void install_face_runtime(const fs::path& data, bool with_library) {
    auto made = testsupport::run_program({"/usr/bin/python3", kMakeModels.string(), (dir_ / "gen").string()}, dir_);
    ASSERT_EQ(made.status, 0) << made.err;
    fs::create_directories(data / "facecam" / "ort");
    fs::create_directories(data / "facecam" / "models");
    if (with_library) fs::copy_file(kOrt, data / "facecam" / "ort" / "libonnxruntime.so.1");
    for (const char* m : {"yunet.onnx", "face_landmarks_detector.onnx", "face_blendshapes.onnx", "sface.onnx"}) {
      fs::copy_file(dir_ / "gen" / m, data / "facecam" / "models" / m);
    }
    testsupport::write_file(data, "facecam/version.txt", "2\n");
  }
  // ONNX Runtime is not instrumented: sanitizer findings inside it are noise (the same list the
  // sanitizer pass gives every program).
  test::ProgramEnv onnxruntime_sanitizer_env() {
    const fs::path tsan_supp = fs::path(PLIMO_SOURCE_DIR) / "testsupport" / "tsan-onnxruntime.supp";
    write("lsan.supp", "leak:libonnxruntime.so\n");
    auto joined = [](const char* name, const std::string& more) {
      const char* v = std::getenv(name);
      return (v != nullptr && *v != '\0' ? std::string(v) + ":" : std::string()) + more;
    };
    return {{"TSAN_OPTIONS", joined("TSAN_OPTIONS", "suppressions=" + tsan_supp.string())},
            {"LSAN_OPTIONS", joined("LSAN_OPTIONS", "suppressions=" + (dir_ / "lsan.supp").string())}};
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
  ASSERT_NO_FATAL_FAILURE(install_face_runtime(data, true));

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

  const test::ProgramEnv env = onnxruntime_sanitizer_env();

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

// Two registered faces that swap places, then a stranger who takes one of their places, in a
// video that loops: green left and blue right (12 s), swapped (12 s), red in blue's place (10 s).
// Swapped, each face is found again as itself and both actors' faces go on over VMC; the
// stranger is listed as a face of its own, and registering the absent person's track under the
// stranger's name is refused and changes nothing.
TEST_F(FacecamProgram, FacesThatTakeAnothersPlaceAreFoundAgainAsThemselves) {
  for (const char* tool : {"ffmpeg", "oscdump", "/usr/bin/python3"}) {
    if (!testsupport::find_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (!fs::is_regular_file(kOrt)) GTEST_SKIP() << "tests/ort has no onnxruntime-node (scripts/setup runs npm ci)";
  testsupport::LoopbackOnly loopback;
  const fs::path data = dir_ / "data";
  ASSERT_NO_FATAL_FAILURE(install_face_runtime(data, true));
  const fs::path video = dir_ / "faces.mkv";
  const std::string left = "x=if(lt(t\\,12)\\,100\\,430):y=125";
  const std::string right = "x=if(lt(t\\,12)\\,430\\,100):y=125";
  auto enc = testsupport::run_program(
      {"ffmpeg",
       "-loglevel",
       "error",
       "-f",
       "lavfi",
       "-i",
       "color=c=black:s=640x360:r=30:d=34",
       "-f",
       "lavfi",
       "-i",
       "color=c=0x00ff00:s=110x110:r=30:d=34",
       "-f",
       "lavfi",
       "-i",
       "color=c=0x0000ff:s=110x110:r=30:d=34",
       "-f",
       "lavfi",
       "-i",
       "color=c=0xff0000:s=110x110:r=30:d=34",
       "-filter_complex",
       "[0][1]overlay=" + left + "[a];[a][2]overlay=" + right +
           ":enable='lt(t\\,24)'[b];[b][3]overlay=x=100:y=125:enable='gte(t\\,24)',format=bgr0",
       "-c:v",
       "ffv1",
       video.string()},
      dir_);
  ASSERT_EQ(enc.status, 0) << enc.err;

  const std::uint16_t green_port = testsupport::free_port();
  const std::uint16_t blue_port = testsupport::free_port();
  core::Settings s = core::settings_default();
  s.api.port = testsupport::free_port();
  s.face.enabled = true;
  s.face.source = core::FaceSource::Camera;
  s.face.camera.file = video.string();
  fs::create_directories(data / "scenes");
  ASSERT_TRUE(core::settings_save(data / "settings.json", s));
  core::Scene scene;
  scene.name = "Stage";
  core::Actor green_actor = core::actor_default();
  green_actor.id = 1;
  green_actor.face = 3;  // slot 2
  green_actor.outputs = {core::OutputTarget{std::string("127.0.0.1"), green_port}};
  core::Actor blue_actor = core::actor_default();
  blue_actor.id = 2;
  blue_actor.name = "Blue";
  blue_actor.face = 4;  // slot 3
  blue_actor.outputs = {core::OutputTarget{std::string("127.0.0.1"), blue_port}};
  scene.actors = {green_actor, blue_actor};
  ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Stage"), scene));

  testsupport::ChildOptions green_dump;
  green_dump.out = dir_ / "green.txt";
  green_dump.err = dir_ / "green.err";
  testsupport::ChildProcess green_osc({"oscdump", "-L", std::to_string(green_port)}, green_dump);
  testsupport::ChildOptions blue_dump;
  blue_dump.out = dir_ / "blue.txt";
  blue_dump.err = dir_ / "blue.err";
  testsupport::ChildProcess blue_osc({"oscdump", "-L", std::to_string(blue_port)}, blue_dump);

  const test::ProgramEnv env = onnxruntime_sanitizer_env();

  test::HeadlessInstance instance;
  ASSERT_EQ(instance.start(dir_, data, {"--scene", "Stage"}, env), "");
  const auto centre_x = [](const json::Object& p) {
    const json::Value* b = p.find("bbox");
    if (b == nullptr || b->if_array() == nullptr || b->if_array()->size() != 4) return -1.0;
    return (*b->if_array())[0].as_f64() + (*b->if_array())[2].as_f64() / 2;
  };
  const auto at_left = [&](const json::Object& p) { return centre_x(p) > 100 && centre_x(p) < 210; };
  const auto at_right = [&](const json::Object& p) { return centre_x(p) > 430 && centre_x(p) < 540; };
  const auto register_track = [&](double track, const std::string& name, int slot) {
    const std::string body = R"({"track_id": )" + std::to_string(static_cast<std::uint32_t>(track)) + R"(, "name": ")" +
                             name + R"(", "slot": )" + std::to_string(slot) + "}";
    return testing::round_trip(
        instance.port(), "POST /v1/facecam/register HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(instance.port()) +
                             "\r\nAuthorization: Bearer " + instance.token() +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body);
  };

  // Green on the left and blue on the right, each registered with its slot.
  std::optional<json::Object> g, b;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        g = row(instance,
                [&](const json::Object& p) { return !flag(p, "registered") && flag(p, "tracked") && at_left(p); });
        b = row(instance,
                [&](const json::Object& p) { return !flag(p, "registered") && flag(p, "tracked") && at_right(p); });
        return g && b;
      },
      120s))
      << json::to_compact(facecam(instance)) << instance.output() << slurp(dir_ / "headless.err");
  const double green_track = g->find("track_id")->as_f64();
  const double blue_track = b->find("track_id")->as_f64();
  EXPECT_EQ(register_track(green_track, "green", 2).status, 200);
  EXPECT_EQ(register_track(blue_track, "blue", 3).status, 200);

  // Swapped: each is found again as itself, on the other side, with its slot.
  const auto is = [&](double track, int slot, const std::function<bool(const json::Object&)>& where) {
    return [&, track, slot, where](const json::Object& p) {
      return p.find("track_id")->as_f64() == track && flag(p, "registered") && flag(p, "tracked") &&
             p.find("slot")->as_f64() == slot && where(p);
    };
  };
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        return row(instance, is(green_track, 2, at_right)).has_value() &&
               row(instance, is(blue_track, 3, at_left)).has_value();
      },
      120s))
      << json::to_compact(facecam(instance)) << instance.output();
  // Both actors' faces go on over VMC.
  const auto applies = [&](const fs::path& dump) {
    const std::string text = slurp(dump);
    std::size_t n = 0;
    for (auto at = text.find("/VMC/Ext/Blend/Apply"); at != std::string::npos;
         at = text.find("/VMC/Ext/Blend/Apply", at + 1)) {
      ++n;
    }
    return n;
  };
  const std::size_t green_before = applies(green_dump.out);
  const std::size_t blue_before = applies(blue_dump.out);
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return applies(green_dump.out) >= green_before + 15 && applies(blue_dump.out) >= blue_before + 15; }, 60s))
      << applies(green_dump.out) << " " << applies(blue_dump.out);

  // Red in blue's place: listed as a face of its own while blue is not tracked.
  std::optional<json::Object> red;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        red = row(instance,
                  [&](const json::Object& p) { return !flag(p, "registered") && flag(p, "tracked") && at_left(p); });
        const auto blue_row =
            row(instance, [&](const json::Object& p) { return p.find("track_id")->as_f64() == blue_track; });
        return red && blue_row && !flag(*blue_row, "tracked");
      },
      120s))
      << json::to_compact(facecam(instance)) << instance.output();
  EXPECT_NE(red->find("track_id")->as_f64(), blue_track);
  // Who is registered under which name and slot; the tracker keeps refining the faces' data in
  // the same file meanwhile.
  const auto registered = [&] {
    std::string out;
    auto doc = json::parse(slurp(data / "facecam_people.json"));
    const json::Object* root = doc ? doc->if_object() : nullptr;
    const json::Value* people = root ? root->find("people") : nullptr;
    if (people == nullptr || people->if_array() == nullptr) return std::string("unreadable");
    for (const json::Value& p : *people->if_array()) {
      const json::Object* o = p.if_object();
      if (o == nullptr) return std::string("unreadable");
      for (const char* key : {"id", "name", "slot"}) {
        const json::Value* v = o->find(key);
        out += v == nullptr ? std::string("-") : json::to_compact(*v);
        out += ' ';
      }
      out += '\n';
    }
    return out;
  };
  const std::string before = registered();
  const auto refused = register_track(blue_track, "red", 6);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("의 얼굴이 지금 보이지 않아요"), std::string::npos) << refused.body;
  EXPECT_EQ(registered(), before);
  EXPECT_EQ(instance.stop(), std::optional<int>(0)) << instance.output() << slurp(dir_ / "headless.err");
  green_osc.stop(SIGTERM);
  blue_osc.stop(SIGTERM);
}

// A runtime whose ONNX Runtime library is damaged (cut to half its size, or no library at all):
// the program keeps running without face tracking, and the face status names the file and why,
// whether face tracking was on at the start or turned on later from the command line. A whole
// library that needs one that is not there is not damaged: the reason is told as it is and the
// runtime stays ready (a download would not mend it).
TEST_F(FacecamProgram, ADamagedRuntimeLibraryIsNamedAndTheProgramGoesOn) {
  for (const char* tool : {"ffmpeg", "/usr/bin/python3"}) {
    if (!testsupport::find_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (!fs::is_regular_file(kOrt)) GTEST_SKIP() << "tests/ort has no onnxruntime-node (scripts/setup runs npm ci)";
  testsupport::LoopbackOnly loopback;
  const fs::path data = dir_ / "data";
  ASSERT_NO_FATAL_FAILURE(install_face_runtime(data, false));
  const fs::path video = dir_ / "face.nut";
  auto enc = testsupport::run_program({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                                       "color=c=black:s=640x360:r=30:d=2", "-c:v", "rawvideo", video.string()},
                                      dir_);
  ASSERT_EQ(enc.status, 0) << enc.err;
  const std::string whole = slurp(kOrt);

  struct Case {
    const char* name;
    std::string library;
    const char* reason;
    bool enable_later;
    bool damaged;  // false: the file is whole, something it needs is not there
  };
  testsupport::TinyElf needs;
  needs.needed = "libplimo-absent-test.so.7";
  const Case cases[] = {
      {"half", whole.substr(0, whole.size() / 2), "(file is truncated: ", false, true},
      {"half, turned on later", whole.substr(0, whole.size() / 2), "(file is truncated: ", true, true},
      {"text", std::string(8192, 'x'), "(invalid ELF header)", false, true},
      // A download would not mend it: said as it is, and the runtime stays ready.
      {"needs a missing library", testsupport::tiny_elf(needs),
       "(libplimo-absent-test.so.7: cannot open shared object file: No such file or directory)", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(data / "facecam" / "ort" / "libonnxruntime.so.1");
    write("data/facecam/ort/libonnxruntime.so.1", c.library);
    core::Settings s = core::settings_default();
    s.api.port = testsupport::free_port();
    s.face.enabled = !c.enable_later;
    s.face.source = core::FaceSource::Camera;
    s.face.camera.file = video.string();
    fs::create_directories(data / "scenes");
    ASSERT_TRUE(core::settings_save(data / "settings.json", s));
    core::Scene scene;
    scene.name = "Stage";
    ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Stage"), scene));
    fs::remove(dir_ / "headless.out");
    fs::remove(dir_ / "headless.err");

    test::HeadlessInstance instance;
    ASSERT_EQ(instance.start(dir_, data, {"--scene", "Stage"}), "") << slurp(dir_ / "headless.err");
    if (c.enable_later) {
      const auto set =
          test::run_plimo(dir_, {"--data-dir", data.string(), "settings", "set", R"({"face":{"enabled":true}})"});
      EXPECT_EQ(set.status, 0) << set.out << set.err;
    }
    const std::string want = std::string(c.damaged ? "얼굴 추적 라이브러리 파일이 손상됐어요: libonnxruntime.so.1 "
                                                   : "얼굴 추적 라이브러리를 불러오지 못했어요: libonnxruntime.so.1 ") +
                             c.reason;
    json::Value status;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          status = facecam(instance);
          const json::Object* o = status.if_object();
          const json::Value* r = o != nullptr ? o->find("runtime") : nullptr;
          const json::Value* phase =
              r != nullptr && r->if_object() != nullptr ? r->if_object()->find("phase") : nullptr;
          const json::Value* e = o != nullptr ? o->find("error") : nullptr;
          return phase != nullptr && phase->if_string() != nullptr &&
                 *phase->if_string() == (c.damaged ? "error" : "ready") && e != nullptr && e->if_string() != nullptr &&
                 e->if_string()->starts_with(want);
        },
        60s))
        << json::to_compact(status) << instance.output() << slurp(dir_ / "headless.err");
    const json::Object& rt = *status.if_object()->find("runtime")->if_object();
    if (c.damaged) {
      EXPECT_TRUE(rt.find("error")->if_string()->starts_with(want)) << json::to_compact(status);
      EXPECT_TRUE(rt.find("text")->if_string()->starts_with(want)) << json::to_compact(status);
    } else {
      EXPECT_EQ(json::to_compact(*rt.find("error")), "null") << json::to_compact(status);
    }
    // Still serving, and ends as usual.
    const auto cli = test::run_plimo(dir_, {"--data-dir", data.string(), "request", "GET", "/v1/facecam"});
    EXPECT_EQ(cli.status, 0) << cli.err;
    EXPECT_EQ(instance.stop(), std::optional<int>(0)) << instance.output() << slurp(dir_ / "headless.err");
    EXPECT_NE(slurp(data / "logs" / "plimo.log").find("failed to load ONNX Runtime from "), std::string::npos);
  }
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

// The Face page in Debian's chromium through the real `plimo --ui-bridge`, the open scene's face
// tracker fed by a video file with the tiny face models on the real ONNX Runtime: the page agrees
// with `GET /v1/facecam`, its preview decodes as a JPEG of the frame's size, a face registered on
// the page is listed by the API and kept in facecam_people.json, a name or slot typed and not
// changed is kept by the question on leaving, and the preview is asked for only while the page is
// shown and visible. The Devices page's pickers answer null there (no dialog)
// and leave the paths alone. Any page error fails.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>

#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/core/config/actor.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "support/face_fixture.hpp"

namespace plimo::app::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::slurp;
using testsupport::wait_until;

class FacePageProgram : public testsupport::TempDirTest {
 protected:
  void TearDown() override {
    if (child && child->running()) child->stop(SIGTERM);
    TempDirTest::TearDown();
  }
  std::optional<testsupport::ChildProcess> child;
};

TEST_F(FacePageProgram, FacePageInChromiumAgreesWithTheApiAndRegistersAFace) {
  const fs::path script = fs::path(PLIMO_SOURCE_DIR) / "tests/node/ui-face-check.mjs";
  if (!fs::exists(script.parent_path() / "node_modules/playwright-core") || !fs::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "playwright-core or chromium is not set up (scripts/setup)";
  }
  const fs::path data = dir_ / "data";
  const test::FaceFixture face = test::make_face_fixture(dir_, data);
  if (!face.skip.empty()) GTEST_SKIP() << face.skip;
  ASSERT_EQ(face.error, "");
  testsupport::LoopbackOnly loopback;

  fs::create_directories(data / "scenes");
  core::Settings s = core::settings_default();
  s.api.port = testsupport::free_port();
  s.face.enabled = true;
  s.face.source = core::FaceSource::Camera;
  s.face.camera.file = face.video.string();
  ASSERT_TRUE(core::settings_save(data / "settings.json", s));
  core::Scene scene;
  scene.name = "Stage";
  core::Actor actor = core::actor_default();
  actor.id = 1;
  actor.face = 3;  // the face of slot 2
  actor.outputs = {core::OutputTarget{std::string("127.0.0.1"), testsupport::free_port()}};
  scene.actors = {actor};
  ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Stage"), scene));

  testsupport::ChildOptions o = app::test::program_options(dir_, "bridge");
  test::add_onnx_sanitizer_env(o.env, dir_);
  child.emplace(std::vector<std::string>{PLIMO_EXE, "--data-dir", data.string(), "--ui-bridge", "127.0.0.1:0"}, o);
  std::smatch m;
  const std::regex line(R"(http://127\.0\.0\.1:\d+/index\.html\?token=[0-9a-f]+)");
  std::string out;
  ASSERT_TRUE(wait_until(
      [&] {
        out = slurp(dir_ / "bridge.out");
        return std::regex_search(out, m, line);
      },
      90s))
      << out << slurp(dir_ / "bridge.err");
  const std::string url = m[0].str();
  app::test::ProgramRun opened = app::test::run_plimo(dir_, {"--data-dir", data.string(), "scenes", "open", "Stage"});
  ASSERT_EQ(opened.status, 0) << opened.out << opened.err;

  testsupport::RunResult r =
      testsupport::run_program({"node", script.string(), url, PLIMO_EXE, data.string(), dir_.string()}, dir_,
                               app::test::program_env(dir_), 400s);
  EXPECT_EQ(r.status, 0) << r.out << r.err << slurp(dir_ / "bridge.err");
  for (const char* step :
       {"face-status-agrees-with-api", "preview-decodes-as-jpeg", "face-registered-from-page",
        "typed-face-kept-on-leaving", "preview-polled-only-while-visible", "pickers-null-through-bridge"}) {
    EXPECT_NE(r.out.find(std::string("{\"step\":\"") + step + "\""), std::string::npos) << step << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("problem"), std::string::npos) << r.out;
  // The registration is the tracker's, kept where a restart finds it.
  EXPECT_TRUE(wait_until([&] { return slurp(data / "facecam_people.json").find("민지") != std::string::npos; }, 30s))
      << slurp(data / "facecam_people.json");
}

}  // namespace
}  // namespace plimo::app::window

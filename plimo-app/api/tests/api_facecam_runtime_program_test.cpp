// Choosing the webcam as the face source through the local API of a real `plimo headless` starts
// the face-tracking runtime download, which reports under plimo::facecam_runtime.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "plimo/app/testsupport/api_test_support.hpp"
#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FacecamRuntimeProgram : public testsupport::TempDirTest {};

TEST_F(FacecamRuntimeProgram, CameraAsFaceSourceStartsTheDownload) {
  testsupport::LoopbackOnly loopback;
  const fs::path data = dir_ / "data";
  core::Settings s = core::settings_default();
  s.api.port = testsupport::free_port();
  // Nothing listens at the manifest's address (set in the file, as only the person at the
  // program may): the download fails at its first step.
  s.face.camera.runtime_manifest =
      "https://127.0.0.1:" + std::to_string(testsupport::free_port()) + "/plimo/facecam/runtime.json";
  fs::create_directories(data / "scenes");
  ASSERT_TRUE(core::settings_save(data / "settings.json", s));
  test::HeadlessInstance instance;
  ASSERT_EQ(instance.start(dir_, data), "");
  EXPECT_EQ(instance.output().find("얼굴 추적 파일"), std::string::npos);
  auto patch = [&](const std::string& body) {
    const std::string request = "PATCH /v1/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(instance.port()) +
                                "\r\nAuthorization: Bearer " + instance.token() +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    return testing::round_trip(instance.port(), request);
  };

  // Where the runtime comes from is not the API's to choose.
  for (const char* key : {"runtime_manifest", "runtime_key"}) {
    const auto refused = patch(std::string(R"({"patch": {"face": {"camera": {")") + key + R"(": "x"}}}})");
    EXPECT_EQ(refused.status, 400) << refused.raw;
    EXPECT_NE(refused.message().find(std::string("face.camera.") + key), std::string::npos) << refused.raw;
  }
  EXPECT_EQ(instance.output().find("얼굴 추적 파일"), std::string::npos);

  const auto r = patch(R"({"patch": {"face": {"enabled": true, "source": "camera"}}})");
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        return instance.output().find("얼굴 추적 파일을 받지 못했어요: 목록을 받지 못했어요: ") != std::string::npos;
      },
      60s))
      << instance.output();
  EXPECT_FALSE(fs::exists(data / "facecam"));
  EXPECT_EQ(instance.stop(), 0) << instance.output();
  // The log file names the target.
  const std::string log = testsupport::slurp(data / "logs" / "plimo.log");
  EXPECT_NE(log.find("plimo::facecam_runtime"), std::string::npos) << log;
}

}  // namespace
}  // namespace plimo::app::api

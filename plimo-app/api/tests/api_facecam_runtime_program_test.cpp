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
  fs::create_directories(data / "scenes");
  ASSERT_TRUE(core::settings_save(data / "settings.json", s));
  // Nothing listens at the manifest's address: the download fails at its first step.
  const std::string manifest =
      "https://127.0.0.1:" + std::to_string(testsupport::free_port()) + "/plimo/facecam/runtime.json";
  test::HeadlessInstance instance;
  ASSERT_EQ(instance.start(dir_, data, {}, {{"PLIMO_FACECAM_MANIFEST_URL", manifest}}), "");
  EXPECT_EQ(instance.output().find("얼굴 추적 파일"), std::string::npos);

  const std::string body = R"({"patch": {"face": {"enabled": true, "source": "camera"}}})";
  const std::string request = "PATCH /v1/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(instance.port()) +
                              "\r\nAuthorization: Bearer " + instance.token() +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  const auto r = testing::round_trip(instance.port(), request);
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        return instance.output().find("얼굴 추적 파일을 받지 못했어요: 목록을 받지 못했어요: ") != std::string::npos;
      },
      60s))
      << instance.output();
  EXPECT_FALSE(fs::exists(data / "facecam"));
  EXPECT_EQ(instance.stop(), 0);
  // The log file names the target.
  const std::string log = testsupport::slurp(data / "logs" / "plimo.log");
  EXPECT_NE(log.find("plimo::facecam_runtime"), std::string::npos) << log;
}

}  // namespace
}  // namespace plimo::app::api
